/*
 * Tests the request encoders in proto/requests.h: exact frame bytes for fixed requests, payloads
 * that carry out-of-range arguments unchanged, and the destination and source bytes derived from
 * the slave id and the encoder used. Other tests capture log records to check the debug line each
 * encoder writes, as JSON or as a text form fallback. The last test runs the encoders in child
 * processes at each log level to show that rendering happens only when Debug is enabled for the
 * builder target.
 */
#include <string>

#include <gtest/gtest.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "proto/requests.h"
#include "proto_test_util.h"
#include "support/child.h"

using namespace nimbal;
using namespace nimbal::proto;

namespace {

// parse_protobuf_frame strips the header and CRC, so assertions compare only the protobuf payload.
Bytes payload_of(const Bytes& frame) { return parse_protobuf_frame(frame).payload; }

// Records of the encoders (the builder's own line on first use left aside).
std::vector<LogRecord> encoder_records(const LogCapture& cap) {
  std::vector<LogRecord> out;
  for (LogRecord& r : cap.records()) {
    if (r.target != targets::kProtoMsgBuilder) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

TEST(Requests, FixedRequestFrames) {
  struct Case {
    const char* name;
    Bytes frame;
    Bytes want;
  };
  // Source byte 03 marks the app encoder and 01 the main-board encoder. Payloads are padded with
  // zeros to a multiple of four before the CRC, while the length field keeps the unpadded size: 6
  // bytes become 8 and 14 become 16.
  const Case cases[] = {
      {"enter update mode", encode_enter_ota_request(10),
       {0x51, 0x78, 0x52, 0x64, 0x0A, 0x03, 0x00, 0x04, 0x0A, 0x02, 0x08, 0x01, 0x5F, 0xA1, 0xBC, 0xEC}},
      {"finger positions", encode_finger_positions_request(10, {1, 2, 3, 4, 5, 6}),
       {0x51, 0x78, 0x52, 0x64, 0x0A, 0x01, 0x00, 0x0E, 0x12, 0x0C, 0x08, 0x01, 0x12, 0x08,
        0x0A, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x00, 0xB4, 0x19, 0xFE, 0x7C}},
      {"force level 2", encode_force_level_request(10, 2),
       {0x51, 0x78, 0x52, 0x64, 0x0A, 0x03, 0x00, 0x06, 0x22, 0x04, 0x32, 0x02, 0x08, 0x02, 0x00, 0x00, 0x26, 0x0B,
        0x59, 0x40}},
      {"force level 0", encode_force_level_request(10, 0),
       {0x51, 0x78, 0x52, 0x64, 0x0A, 0x03, 0x00, 0x04, 0x22, 0x02, 0x32, 0x00, 0x16, 0x0C, 0x18, 0xA5}},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.frame), hex(c.want)) << c.name;
}

TEST(Requests, PayloadsKeepTheirArgumentsUnchecked) {
  EXPECT_EQ(hex(payload_of(encode_finger_positions_request(2, {255, 0, 9, 100, 7, 1}))),
            "12 0C 08 01 12 08 0A 06 FF 00 09 64 07 01");
  // 77 is encoded as the single varint byte 4D; no range check is applied.
  EXPECT_EQ(hex(payload_of(encode_force_level_request(3, 77))), "22 04 32 02 08 4D");
  // A negative int32 is sign-extended to a ten-byte varint (nine FF bytes and then 01), so the
  // inner lengths grow to 0B and 0D.
  EXPECT_EQ(hex(payload_of(encode_force_level_request(3, -1))),
            "22 0D 32 0B 08 FF FF FF FF FF FF FF FF FF 01");
  auto decoded = decode_envelope<np::UMainToMtr>(payload_of(encode_finger_positions_request(10, {6, 5, 4, 3, 2, 1})));
  EXPECT_EQ(decoded.mtr_cmd().ctrl_mode(), np::CtrlMode::POSITION);
  EXPECT_EQ(hex(as_bytes(decoded.mtr_cmd().expect_status().positions())), "06 05 04 03 02 01");
  EXPECT_FALSE(decoded.mtr_cmd().lock_fingers());
}

TEST(Requests, ModuleBytesFromTheSlaveId) {
  np::UAppToMtr info;
  info.mutable_hand_info_req()->set_req(true);
  struct Case {
    uint8_t slave;
    uint8_t destination;
  };
  // Slave ids 0 to 9 all go to the motor board (2), and ids 10 and up are used as they are, up to
  // 255.
  for (Case c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{9, 2}, Case{10, 10}, Case{12, 12}, Case{253, 253},
                 Case{254, 254}, Case{255, 255}}) {
    Bytes app = encode_app_to_mtr(info, c.slave);
    EXPECT_EQ(app[4], c.destination) << int(c.slave);
    EXPECT_EQ(app[5], 3) << int(c.slave);
    EXPECT_EQ(hex(payload_of(app)), "1A 02 08 01");
    Bytes mcu = encode_mcu_to_mtr(np::UMainToMtr{}, c.slave);
    EXPECT_EQ(mcu[4], c.destination) << int(c.slave);
    EXPECT_EQ(mcu[5], 1) << int(c.slave);
    // An empty UMainToMtr has no payload, so the frame is only the 8-byte header plus the 4-byte
    // CRC.
    EXPECT_EQ(mcu.size(), 12u);
  }
}

TEST(Requests, DebugLinesCarryTheJson) {
  LogCapture cap;
  encode_enter_ota_request(10);
  encode_finger_positions_request(11, {1, 2, 3, 4, 5, 6});
  encode_force_level_request(10, 0);
  auto records = encoder_records(cap);
  ASSERT_EQ(records.size(), 3u);
  for (const LogRecord& r : records) {
    EXPECT_EQ(r.level, Level::Debug);
    EXPECT_EQ(r.target, targets::kProtoNimbalMsgBuilder);
  }
  EXPECT_EQ(records[0].message, R"~(encode_app_to_mtr: {"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})~");
  EXPECT_EQ(records[1].message,
            R"~(encode_mcu_to_mtr: {"mtrCmd":{"ctrlMode":"POSITION","expectStatus":{"positions":"AQIDBAUG"}}})~");
  EXPECT_EQ(records[2].message, R"~(encode_app_to_mtr: {"factoryReq":{"setForceControlParas":{}}})~");
}

TEST(Requests, UnrenderableMessageIsStillSentAndShownInTextForm) {
  LogCapture cap;
  // Even when the log line cannot show the message as JSON, the frame is built as usual, and the
  // line falls back to the text_form layout.
  Bytes frame = encode_force_level_request(10, 5);
  EXPECT_EQ(hex(payload_of(frame)), "22 04 32 02 08 05");
  auto records = encoder_records(cap);
  ASSERT_EQ(records.size(), 1u);
  const std::string& line = records[0].message;
  EXPECT_EQ(line.rfind("encode_app_to_mtr: UAppToMtr { ota_operation_request: None, ", 0), 0u) << line;
  EXPECT_NE(line.find("force_level: 5,"), std::string::npos) << line;
}

// With Debug off nothing is rendered; with Debug on each encoder renders
// once. Each runs in a child with its own installed logger.
TEST(Requests, RendersOnlyWhenDebugIsOn) {
  auto run = [](uint8_t level) {
    // Each run gets a fresh process and scratch directory, so setup_logging can install a logger
    // at a new level without affecting this process or the other runs.
    return nimbal::testing::run_in_child(nimbal::testing::make_scratch_dir(), [level] {
      setup_logging(level);
      bool debug = log_enabled(Level::Debug, targets::kProtoNimbalMsgBuilder);
      uint64_t before = json_render_count();
      Bytes a = encode_enter_ota_request(10);
      Bytes b = encode_force_level_request(10, 2);
      Bytes c = encode_finger_positions_request(10, {1, 2, 3, 4, 5, 6});
      Bytes d = encode_mcu_to_mtr(np::UMainToMtr{}, 3);
      uint64_t renders = json_render_count() - before;
      // 16, 20, 28 and 12 are the frame sizes for the four requests, so a logger that breaks
      // encoding would show up as frames_ok=false.
      bool frames_ok = a.size() == 16 && b.size() == 20 && c.size() == 28 && d.size() == 12;
      fmt::print("debug={} renders={} frames_ok={}\n", debug, renders, frames_ok);
      // The line is flushed so that it reaches the captured output before the child ends.
      std::fflush(stdout);
    });
  };
  for (uint8_t level : {0, 1, 2}) {  // Error, Warn, Info
    nimbal::testing::ChildResult r = run(level);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("debug=false renders=0 frames_ok=true"), std::string::npos) << int(level) << r.out;
  }
  for (uint8_t level : {3, 4}) {  // Debug, Trace
    nimbal::testing::ChildResult r = run(level);
    EXPECT_EQ(r.exit_code, 0);
    // Four renders means exactly one JSON rendering per encoder call at Debug and Trace.
    EXPECT_NE(r.out.find("debug=true renders=4 frames_ok=true"), std::string::npos) << int(level) << r.out;
    EXPECT_NE(r.out.find(R"~(encode_app_to_mtr: {"otaOperationRequest":{"cmdCode":"OTACMD_ENTER_OTA"}})~"),
              std::string::npos)
        << r.out;
  }
}
