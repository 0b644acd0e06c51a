/*
 * Tests the layer that picks the envelope message type from a source and destination module
 * number, decodes the payload as that type, and reports failures as ProtoDecodeError.
 * expected_variant restates the pair table independently, and the dispatch test checks it against
 * every one of the 65536 byte pairs. Further tests check the single log line emitted on payload
 * errors, that decode_envelope does not log, and the encoding order of envelopes. They also check
 * the text, JSON and debug forms of ProtoMessage, DeviceMessage and ProtoDecodeError. LogCapture
 * collects the log records emitted while it exists.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "proto/envelope.h"
#include "proto_test_util.h"

using namespace nimbal;
using namespace nimbal::proto;
using Variant = ProtoMessage::Variant;

namespace {

// The pair table written out by module kinds: 1 main board, 2 or 10..253
// motor board, 3 app.
std::optional<Variant> expected_variant(int source, int destination) {
  // Sources 2 and 10 through 253 count as a motor board, so 254, 255 and 4 through 9 do not.
  bool src_motor = source == 2 || (source >= 10 && source <= 253);
  if (source == 1 && destination == 2) return Variant::Mcu2Mtr;
  if (source == 1 && destination == 3) return Variant::Mcu2AppStd;
  if (src_motor && destination == 1) return Variant::Mtr2Mcu;
  if (src_motor && destination == 3) return Variant::Mtr2App;
  if (source == 3 && destination == 1) return Variant::App2McuStd;
  if (source == 3 && destination == 2) return Variant::App2Mtr;
  // Every other pair has no envelope. Examples are 1 to 1, motor to motor, and app to motor
  // numbers 10 and above.
  return std::nullopt;
}

}  // namespace

TEST(Dispatch, EveryModulePair) {
  LogCapture cap;
  for (int s = 0; s < 256; ++s) {
    for (int d = 0; d < 256; ++d) {
      auto src = static_cast<uint8_t>(s);
      auto dst = static_cast<uint8_t>(d);
      std::optional<Variant> want = expected_variant(s, d);
      try {
        // An empty payload decodes to an empty envelope of the chosen type.
        ProtoMessage m = decode_message(src, dst, {});
        ASSERT_TRUE(want.has_value()) << s << " -> " << d << " gave " << m.variant_name();
        ASSERT_EQ(m.variant(), *want) << s << " -> " << d;
        ASSERT_EQ(m.message().ByteSizeLong(), 0u);
      } catch (const ProtoDecodeError& e) {
        ASSERT_FALSE(want.has_value()) << s << " -> " << d << ": " << e.debug();
        ASSERT_EQ(e.kind(), ProtoDecodeError::Kind::InvalidModule);
        ASSERT_EQ(e.debug(), fmt::format("InvalidModule(Nimbal, {}, {})", s, d));
        // The error carries both module numbers in source, destination order.
        ASSERT_EQ(e.numbers(), (std::vector<uint8_t>{src, dst}));
      }
    }
  }
  // Only payload decoding errors write a log record, as shown below. A rejected module pair does
  // not.
  EXPECT_TRUE(cap.records().empty());  // invalid pairs are not logged here
}

TEST(Dispatch, NamedCases) {
  EXPECT_EQ(decode_message(2, 3, {}).variant_name(), "Mtr2App");
  EXPECT_EQ(decode_message(12, 3, {}).variant_name(), "Mtr2App");
  EXPECT_EQ(decode_message(12, 1, {}).variant_name(), "Mtr2Mcu");
  EXPECT_EQ(decode_message(1, 2, {}).variant_name(), "Mcu2Mtr");
  EXPECT_EQ(decode_message(3, 2, {}).variant_name(), "App2Mtr");
  EXPECT_EQ(decode_message(3, 1, {}).variant_name(), "App2McuStd");
  EXPECT_EQ(decode_message(1, 3, {}).variant_name(), "Mcu2AppStd");
  // Each pair sits next to a boundary. 3 to 12 is refused because app-to-motor needs destination
  // exactly 2, while a motor source may be 10 to 253. 254, 255, 4, 9 and 0 are outside every
  // source range.
  for (auto [s, d] : {std::pair{3, 12}, {1, 1}, {254, 3}, {255, 3}, {4, 3}, {9, 3}, {0, 3}, {1, 10}, {2, 2}}) {
    try {
      decode_message(static_cast<uint8_t>(s), static_cast<uint8_t>(d), {});
      ADD_FAILURE() << s << " -> " << d;
    } catch (const ProtoDecodeError& e) {
      EXPECT_EQ(e.debug(), fmt::format("InvalidModule(Nimbal, {}, {})", s, d));
    }
  }
}

TEST(Dispatch, PayloadIsDecodedAsTheChosenEnvelope) {
  // An unknown field 20 before ota_resp (cmd_code 1) is skipped.
  Bytes payload = {0xA0, 0x01, 0x05, 0x0A, 0x02, 0x08, 0x01};
  ProtoMessage m = decode_message(2, 3, payload);
  const auto* app = m.get_if<np::UMtrToApp>();
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->has_ota_resp());
  EXPECT_EQ(app->ota_resp().cmd_code(), np::OtaCmd::OTACMD_ENTER_OTA);

  // 2A is field 5 with length 2; hand_type 1 reads as REGULAR_RIGHT.
  ProtoMessage main = decode_message(12, 1, Bytes{0x2A, 0x02, 0x08, 0x01});
  const auto* mtr = main.get_if<np::UMtrToMain>();
  ASSERT_NE(mtr, nullptr);
  EXPECT_EQ(mtr->hand_type_resp().hand_type(), np::HandType::REGULAR_RIGHT);
}

TEST(Dispatch, UndecodablePayloadLogsAndFails) {
  struct Case {
    uint8_t source, destination;
    Bytes payload;
    std::string line;
    std::string text;
  };
  // In the second case, mtr_cmd (field 2) holds a fixed32 key where ctrl_mode expects a varint;
  // the path lists the innermost field first. In the third case, field 4 claims 3 bytes but only
  // one follows.
  const Case cases[] = {
      {2, 3, {0x00, 0x01},
       "Decoding error for type qz_nimbal_sdk::generated::nimbal_proto::UMtrToApp: [0, 1]",
       R"~(DecodingError(DecodeError { description: "invalid tag value: 0", path: [] }))~"},
      {1, 2, {0x12, 0x05, 0x0D, 0x00, 0x00, 0x80, 0x3F},
       "Decoding error for type qz_nimbal_sdk::generated::nimbal_proto::UMainToMtr: [18, 5, 13, 0, 0, 128, 63]",
       R"~(DecodingError(DecodeError { description: "invalid wire type: ThirtyTwoBit (expected Varint)", )~"
       R"~(path: [("MtrCmd", "ctrl_mode"), ("UMainToMtr", "mtr_cmd")] }))~"},
      {3, 1, {0x22, 0x03, 0x01},
       "Decoding error for type qz_nimbal_sdk::generated::nimbal_proto::UAppToMainStd: [34, 3, 1]",
       R"~(DecodingError(DecodeError { description: "buffer underflow", )~"
       R"~(path: [("UAppToMainStd", "training_param_write")] }))~"},
  };
  for (const Case& c : cases) {
    // A new capture for each case lets the test require exactly one record per failure.
    LogCapture cap;
    try {
      decode_message(c.source, c.destination, c.payload);
      ADD_FAILURE() << c.line;
    } catch (const ProtoDecodeError& e) {
      EXPECT_EQ(e.kind(), ProtoDecodeError::Kind::DecodingError);
      ASSERT_TRUE(e.decode_error().has_value());
      EXPECT_EQ(e.debug(), c.text);
      // what() returns the same text as debug().
      EXPECT_STREQ(e.what(), c.text.c_str());
    }
    auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, targets::kProtoEnums);
    // The log line names the envelope type and lists the payload bytes in decimal.
    EXPECT_EQ(records[0].message, c.line);
  }
}

TEST(Envelope, DirectDecodeDoesNotLog) {
  LogCapture cap;
  // decode_envelope throws the plain DecodeError instead of wrapping it, and writes no log record.
  EXPECT_THROW(decode_envelope<np::UMtrToApp>(Bytes{0x00}), DecodeError);
  EXPECT_THROW(decode_envelope<np::UMtrToMain>(Bytes{0x22, 0x05, 0x0D}), DecodeError);
  EXPECT_TRUE(cap.records().empty());
  auto reply = decode_envelope<np::UMtrToMain>(Bytes{0x2A, 0x02, 0x08, 0x01});
  ASSERT_TRUE(reply.has_hand_type_resp());
  EXPECT_EQ(reply.hand_type_resp().hand_type(), np::HandType::REGULAR_RIGHT);
}

TEST(Envelope, EncodingWritesPresentEmptySubMessagesInTagOrder) {
  np::UMainToMtr req;
  req.mutable_still_current_limit()->set_limit_m_a(300);
  req.mutable_bat_volt_req();
  req.mutable_hand_type_req()->set_req(true);
  // Fields come out in tag order (4, 6, 13), whatever order they were set in. The empty
  // bat_volt_req is still written as 22 00.
  EXPECT_EQ(hex(encode_envelope(req)), "22 00 32 02 08 01 6A 03 08 AC 02");

  np::UAppToMtr app;
  app.mutable_hand_info_req()->set_req(true);
  EXPECT_EQ(hex(encode_envelope(app)), "1A 02 08 01");
  // An envelope with nothing set encodes to no bytes.
  EXPECT_EQ(hex(encode_envelope(np::UAppToMtr{})), "");
}

TEST(Envelope, TextForms) {
  np::UMtrToApp app;
  app.mutable_ota_resp()->set_cmd_code(np::OtaCmd::OTACMD_ENTER_OTA);
  ProtoMessage m(app);
  // The text form lists every field. Absent sub-messages appear as None, present ones are wrapped
  // in Some, and enum values use CamelCase names.
  EXPECT_EQ(fmt::format("{}", m),
            "Mtr2App(UMtrToApp { ota_resp: Some(MtrOtaResp { cmd_code: OtacmdEnterOta, cmd_status: Unused, "
            "cmd_extra_info: None }), sys_log: None, device_info_feedback: None, factory_resp: None, "
            "hand_info_resp: None })");

  np::UMainToAppStd std_msg;
  // message_id is a scalar, so it appears as its number rather than None.
  std_msg.set_message_id(4000000000u);
  EXPECT_EQ(fmt::format("{}", DeviceMessage{ProtoMessage(std_msg)}),
            "Nimbal(Mcu2AppStd(UMainToAppStd { factory_resp: None, emg_data: None, imu_data: None, "
            "training_param_resp: None, mainboard_status: None, mainboard_info: None, message_id: 4000000000, "
            "hand_config: None, vibration_config: None }))");

  EXPECT_EQ(text_form(ProtoMessage(np::UAppToMainPrem{})),
            "App2McuPrem(UAppToMainPrem { dev_info_req: None, factory_req: None, mainboard_status: None, "
            "mode_config: None, imu_config: None, emg_config: None, gesture_config: None, model_config: None, "
            "pi_ota: None, message_id: 0, ota_reset_main: None })");
}

TEST(Envelope, VariantsInOrderWithTheirJson) {
  const std::pair<ProtoMessage, const char*> cases[] = {
      {ProtoMessage(np::UAppToMtr{}), "App2Mtr"},         {ProtoMessage(np::UAppToMainStd{}), "App2McuStd"},
      {ProtoMessage(np::UAppToMainPrem{}), "App2McuPrem"}, {ProtoMessage(np::UMtrToApp{}), "Mtr2App"},
      {ProtoMessage(np::UMainToAppStd{}), "Mcu2AppStd"},  {ProtoMessage(np::UMainToAppPrem{}), "Mcu2AppPrem"},
      {ProtoMessage(np::UMainToMtr{}), "Mcu2Mtr"},        {ProtoMessage(np::UMtrToMain{}), "Mtr2Mcu"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [m, name] = cases[i];
    // The variant values follow the order of this table, from 0 to 7.
    EXPECT_EQ(static_cast<size_t>(m.variant()), i);
    EXPECT_EQ(m.variant_name(), name);
    // The doubled braces are fmt escapes. An empty envelope gives {"Name":{}}, and DeviceMessage
    // wraps that in {"Nimbal":...}.
    EXPECT_EQ(to_json(m), fmt::format("{{\"{}\":{{}}}}", name));
    EXPECT_EQ(to_json(DeviceMessage{m}), fmt::format("{{\"Nimbal\":{{\"{}\":{{}}}}}}", name));
  }
  // Copies are deep.
  np::UMtrToMain reply;
  reply.mutable_hand_type_resp()->set_hand_type(np::HandType::REGULAR_RIGHT);
  ProtoMessage original(reply);
  ProtoMessage copy = original;
  // The JSON uses camelCase field names and the enum's own value names.
  EXPECT_EQ(to_json(DeviceMessage{copy}), R"~({"Nimbal":{"Mtr2Mcu":{"handTypeResp":{"handType":"REGULAR_RIGHT"}}}})~");
  // The copy holds its own message object, so changing one cannot affect the other.
  EXPECT_NE(&copy.message(), &original.message());
}

TEST(Envelope, DecodeErrorTextForms) {
  EXPECT_EQ(ProtoDecodeError::unknown_proto_type(ProtoType::Kind3).debug(), "UnknownProtoType(Kind3)");
  EXPECT_EQ(ProtoDecodeError::unsupported_header_version(ProtoType::Kind1, 1).debug(),
            "UnsupportedHeaderVersion(Kind1, 1)");
  EXPECT_EQ(ProtoDecodeError::unsupported_payload_version(ProtoType::Nimbal, 7).debug(),
            "UnsupportedPayloadVersion(Nimbal, 7)");
  EXPECT_EQ(ProtoDecodeError::invalid_source_module(ProtoType::Nimbal, 254).debug(),
            "InvalidSourceModule(Nimbal, 254)");
  EXPECT_EQ(ProtoDecodeError::invalid_destination_module(ProtoType::Nimbal, 0).debug(),
            "InvalidDestinationModule(Nimbal, 0)");
  auto invalid = ProtoDecodeError::invalid_module(ProtoType::Nimbal, 4, 3);
  EXPECT_EQ(invalid.debug(), "InvalidModule(Nimbal, 4, 3)");
  EXPECT_EQ(fmt::format("{}", invalid), "InvalidModule(Nimbal, 4, 3)");
  EXPECT_EQ(invalid.proto_type(), ProtoType::Nimbal);
  EXPECT_EQ(ProtoDecodeError::json_error(JsonError("Invalid variant 5")).debug(),
            R"~(JsonError(Error("Invalid variant 5", line: 0, column: 0)))~");
  DecodeError quoted("a \"b\" \\ c");
  // push adds an (Outer, field) entry to the path. The debug text escapes the quotes and
  // backslashes in the description.
  quoted.push("Outer", "field");
  EXPECT_EQ(ProtoDecodeError::decoding_error(quoted).debug(),
            R"~(DecodingError(DecodeError { description: "a \"b\" \\ c", path: [("Outer", "field")] }))~");
}
