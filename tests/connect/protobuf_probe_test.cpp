// The protobuf probe and scan against the simulated first-generation hand on
// a pseudo-terminal, bound to 115200 bit/s.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connect/protobuf_probe.h"
#include "connect/serial_detect_fixture.h"
#include "foundation/error.h"
#include "connect/serial_scan.h"
#include "links/serial_port.h"
#include "sim/hand_frames.h"
#include "sim/protobuf_hand.h"
#include "support/listed_ports.h"

namespace n = nimbal;
using n::Level;
using n::LogCapture;
using n::sim::Bytes;
using n::test::Line;
using n::test::lines_of;
using std::chrono::milliseconds;

namespace {

// The probe logs under the device target and the scan under the scanner target; each test filters
// on the one it checks.
constexpr auto kCtx = n::test::kDeviceCtxTarget;
constexpr auto kScanner = n::test::kScannerTarget;

// Turns text into bytes for scripted replies. The length comes from the string_view, so literals
// are taken up to their first NUL.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The request as the hand must see it: magic, to module 10 from the app (3),
// length 4 big-endian, hand_info_req { req: true }, then the CRC big-endian.
Bytes expected_request() {
  // The length 0x00,0x04 covers the four payload bytes 1A 02 08 01. The CRC is computed over these
  // twelve bytes, and the loop appends it highest byte first (shifts 24, 16, 8, 0), giving sixteen
  // bytes in all.
  Bytes frame{'Q', 'x', 'R', 'd', 10, 3, 0x00, 0x04, 0x1A, 0x02, 0x08, 0x01};
  const uint32_t crc = n::sim::hand_frame_crc(frame);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<uint8_t>(crc >> shift));
  return frame;
}

class ProtobufSim : public ::testing::Test {
 protected:
  // The simulated hand then answers only at 115200, so any probe at another rate finds nothing.
  ProtobufSim() { hand.device().set_line_rate(115200); }
  n::sim::ProtobufHand hand;
};

TEST_F(ProtobufSim, SendsTheSixteenByteRequestAndFindsAnAnsweringHand) {
  LogCapture cap;
  // A successful probe reports Protobuf at 115200 with slave id 10.
  const n::DeviceConfig config = n::get_motorboard_info(hand.path());
  EXPECT_EQ(config, (n::DeviceConfig{hand.path(), n::ProtocolType::Protobuf, n::Baudrate::Baud115200, 10}));
  const Bytes request = expected_request();
  ASSERT_EQ(request.size(), 16u);
  EXPECT_EQ(n::motorboard_info_request(), request);
  // The hand received exactly one request, byte for byte equal both to the frame built here and to
  // the library's own request.
  EXPECT_EQ(hand.received(), request);
  EXPECT_EQ(hand.device().line_settings().output_rate, 115200u);

  const auto lines = lines_of(cap, kCtx, {"Sending", "Sent", "Received", "Detected"});
  ASSERT_EQ(lines.size(), 4u);
  // The sent frame is logged as lowercase 0x-hex bytes joined by bare commas. Its last four CRC
  // bytes are formatted from the computed request.
  EXPECT_EQ(lines[0], (Line{Level::Debug, "Sending get_motorboard_info command, 0x51,0x78,0x52,0x64,0x0a,0x03,0x00,"
                                          "0x04,0x1a,0x02,0x08,0x01," +
                                              fmt::format("0x{:02x},0x{:02x},0x{:02x},0x{:02x}", request[12],
                                                          request[13], request[14], request[15])}));
  EXPECT_EQ(lines[1], (Line{Level::Debug, "Sent get_motorboard_info command to " + hand.path()}));
  EXPECT_TRUE(lines[2].message.starts_with("Received ")) << lines[2].message;
  // The received bytes use ", " between them, unlike the sent line; only the magic prefix and the
  // port are checked.
  EXPECT_TRUE(lines[2].message.find(" bytes from " + hand.path() + ": 0x51, 0x78, 0x52, 0x64, ") !=
              std::string::npos)
      << lines[2].message;
  EXPECT_EQ(lines[3], (Line{Level::Info, "Detected Protobuf protocol on port: " + hand.path() +
                                             ", Baudrate: 115200, slave_id: 10"}));
  EXPECT_NO_THROW(n::open_serial_port(hand.path(), 115200));
}

// parts are pieces of the reply, each sent after its own delay. error is compared only when found
// is false.
struct ReplyCase {
  const char* name;
  std::vector<n::sim::AnswerPart> parts;
  bool found;
  const char* error;  // when not found; "%s" stands for the port
};

class ProbeReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ProbeReplies, DecideOnTheFirstFourBytesOfOneRead) {
  const ReplyCase& c = GetParam();
  n::sim::ProtobufHand hand;
  hand.script({n::sim::HandAnswer{c.parts, false, milliseconds(0)}});
  std::string error;
  std::optional<n::DeviceConfig> config;
  try {
    config = n::get_motorboard_info(hand.path());
  } catch (const n::Error& e) {
    error = e.what();
  }
  if (c.found) {
    ASSERT_TRUE(config) << error;
    EXPECT_EQ(config->slave_id, 10);
  } else {
    EXPECT_FALSE(config);
    std::string expected = c.error;
    // Only the first "%s" is replaced with the port path.
    if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, hand.path());
    EXPECT_EQ(error, expected);
  }
  // Every outcome, success or error, must leave the port openable.
  EXPECT_NO_THROW(n::open_serial_port(hand.path(), 115200)) << "the probe leaves the port free";
}

const char* const kNotDetected = "No Protobuf protocol detected on port: %s";

// Only the "QxRd" prefix decides the result; no CRC or length is checked. A reply 150 ms late
// still counts. Three bytes, a different magic, or the magic split across two reads 700 ms apart
// all fail. Silence fails with the read deadline error rather than the not-detected message.
INSTANTIATE_TEST_SUITE_P(
    Variants, ProbeReplies,
    ::testing::Values(
        ReplyCase{"MagicAlone", {{text_bytes("QxRd"), milliseconds(0)}}, true, ""},
        ReplyCase{"MagicThenAnything", {{text_bytes("QxRd\x01\x02garbage, no CRC"), milliseconds(0)}}, true, ""},
        ReplyCase{"ArrivesLateInThePause", {{text_bytes("QxRd"), milliseconds(150)}}, true, ""},
        ReplyCase{"ThreeBytes", {{text_bytes("QxR"), milliseconds(0)}}, false, kNotDetected},
        ReplyCase{"OtherMagic", {{text_bytes("ZTQM\x00\x01"), milliseconds(0)}}, false, kNotDetected},
        ReplyCase{"MagicSplitAcrossReads",
                  {{text_bytes("Qx"), milliseconds(0)}, {text_bytes("Rd"), milliseconds(700)}}, false,
                  kNotDetected},
        ReplyCase{"Silence", {}, false, "deadline has elapsed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The open failure is passed on as is, so its text carries the system's "No such file or
// directory".
TEST(ProtobufProbe, MissingPortGivesTheOpenError) {
  const std::string path = "/dev/nimbal-no-such-port";
  try {
    n::get_motorboard_info(path);
    FAIL() << "no error";
  } catch (const n::Error& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

TEST(ProtobufProbe, BusyPortIsNotOpened) {
  n::sim::ProtobufHand hand;
  auto held = n::open_serial_port(hand.path(), 115200);
  EXPECT_THROW(n::get_motorboard_info(hand.path()), n::Error);
  // Nothing reaches the hand, so the request is never written when the open fails.
  EXPECT_TRUE(hand.received().empty());
}

// A scan of a given port wraps the probe: it reports the hand as Tesso1Protobuf at 115200 with id
// 10 and logs exactly two Info lines.
TEST_F(ProtobufSim, ScanOfAGivenPortReportsTheHand) {
  LogCapture cap;
  const auto found = n::scan_protobuf(hand.path());
  n::DetectedDevice expected;
  expected.protocol = n::ProtocolType::Protobuf;
  expected.port_name = hand.path();
  expected.slave_id = 10;
  expected.baudrate = 115200;
  expected.hardware_type = n::HardwareType::Tesso1Protobuf;
  EXPECT_EQ(found, std::vector<n::DetectedDevice>{expected});
  EXPECT_EQ(lines_of(cap, kScanner),
            (std::vector<Line>{{Level::Info, "🔍 Trying Protobuf on " + hand.path() + "..."},
                               {Level::Info, "✅ Found Protobuf device: port=" + hand.path() + ", ID=10"}}));
}

TEST(ProtobufScan, GivenPortWithoutHandLogsWhyAndFindsNothing) {
  n::sim::PtyDevice silent;
  const std::string missing = "/dev/nimbal-no-such-port";
  struct Case {
    std::string port;
    std::string reason_prefix;
  };
  // A silent port fails with the read deadline error. For the missing port, the empty prefix
  // checks only the common part of the Debug line, since the open error text follows it.
  for (const Case& c : {Case{silent.path(), "deadline has elapsed"}, Case{missing, ""}}) {
    LogCapture cap;
    EXPECT_TRUE(n::scan_protobuf(c.port).empty());
    const auto lines = lines_of(cap, kScanner);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Line{Level::Info, "🔍 Trying Protobuf on " + c.port + "..."}));
    EXPECT_EQ(lines[1].level, Level::Debug);
    EXPECT_TRUE(lines[1].message.starts_with("No Protobuf device on " + c.port + ": " + c.reason_prefix))
        << lines[1].message;
  }
}

TEST(ProtobufScan, ListedPortsStopAtTheFirstHand) {
  n::sim::ProtobufHand first;
  n::sim::ProtobufHand second;
  n::sim::ProtobufHand unknown_bridge;
  n::sim::PtyDevice silent;
  // Listing order: a hand behind a bridge the scan ignores, a silent port, a missing path, then
  // two hands. Probing starts at index 1 and ends at index 3, the first hand that answers.
  n::test::ListedPorts ports({{unknown_bridge.path(), 0x2E8A, 0x000A},
                              {silent.path()},
                              {"" /* missing */},
                              {first.path()},
                              {second.path()}});
  // Skipped before any probing when pseudo-terminals cannot be listed here.
  if (!ports.available()) GTEST_SKIP() << "cannot list pseudo-terminals under /dev/tty names here";
  LogCapture cap;
  const auto found = n::scan_protobuf(std::nullopt);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].port_name, ports.name(3));
  // The scan stops at the first hand, so the second one never receives a request.
  EXPECT_TRUE(second.received().empty()) << "ports after the first hand are not probed";
  EXPECT_TRUE(unknown_bridge.received().empty()) << "only known USB-to-serial bridges are candidates";
  // The silent port was written to, which proves probing went on past it.
  EXPECT_FALSE(silent.received().empty());
  EXPECT_EQ(lines_of(cap, kScanner, {"🔍"}),
            (std::vector<Line>{{Level::Info, "🔍 Trying Protobuf on " + ports.name(1) + "..."},
                               {Level::Info, "🔍 Trying Protobuf on " + ports.name(2) + "..."},
                               {Level::Info, "🔍 Trying Protobuf on " + ports.name(3) + "..."}}));
}

TEST(ProtobufScan, NoCandidatePorts) {
  n::test::NoListedPorts none;
  LogCapture cap;
  EXPECT_TRUE(n::scan_protobuf(std::nullopt).empty());
  // With no candidate ports, the scan returns empty and logs only this Debug line.
  EXPECT_EQ(lines_of(cap, kScanner),
            (std::vector<Line>{{Level::Debug, "No serial ports found for Protobuf detection"}}));
}

}  // namespace
