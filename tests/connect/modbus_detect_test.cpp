// Modbus detection on one port against simulated hands on pseudo-terminals
// that answer only at their own bit rate.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connect/modbus_detect.h"
#include "connect/serial_detect_fixture.h"
#include "foundation/error.h"
#include "foundation/text.h"
#include "links/serial_port.h"
#include "sim/pty_device.h"

namespace n = nimbal;
using n::Baudrate;
using n::HandGeneration;
using n::HardwareType;
using n::Level;
using n::LogCapture;
using n::test::Line;
using n::test::lines_of;
using n::test::RatedHand;

namespace {

// Log target that the Modbus detection writes to; walk and each lines_of call below filter on it,
// so lines from other targets never enter the comparisons.
constexpr auto kCtx = n::test::kDeviceCtxTarget;

// Runs f and returns the what() text of any std::exception it throws, or "<no error>" when it
// returns normally, so a detection that unexpectedly succeeds shows up as a plain string mismatch
// in EXPECT_EQ.
std::string caught_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The rates tried and the slave ids asked, as the detection logged them:
// "460800:7E" style entries in order.
std::vector<std::string> walk(const LogCapture& cap) {
  std::vector<std::string> out;
  std::string rate;
  // Rate lines keep only the text after their last space, so "Trying Tesso2 baudrate: Baud1Mbps"
  // gives "Baud1Mbps". Id lines drop the "Trying slave_id: 0x" prefix and keep the upper-case hex
  // digits, so id 10 gives "A" and id 127 gives "7F".
  for (const auto& l : lines_of(cap, kCtx, {"Trying Tesso", "Trying slave_id: 0x"})) {
    if (l.message.starts_with("Trying Tesso")) {
      rate = l.message.substr(l.message.rfind(' ') + 1);
      out.push_back(rate);
    } else {
      out.push_back(l.message.substr(std::string_view("Trying slave_id: 0x").size()));
    }
  }
  return out;
}

// Succeeds only if detection closed its handle. BusyPortStopsAfterOneRate shows that a handle
// still held open makes a later open of the same path fail as busy.
void expect_port_free(const std::string& path) {
  EXPECT_NO_THROW(n::open_serial_port(path, 115200)) << path;
}

// The hand answers only at hand_rate and only as slave hand_id. expected_walk lists the rates and
// hex ids that detection logs, in order, up to and including the id that answered.
struct FindCase {
  const char* name;
  HandGeneration generation;
  uint32_t hand_rate;
  uint8_t hand_id;
  HardwareType hw;
  Baudrate expected_rate;
  std::vector<std::string> expected_walk;
};

class DetectFinds : public ::testing::TestWithParam<FindCase> {};

// Checks all three results of one detection: the returned config, the order of rates and ids it
// asked, and that the port is free again afterwards.
TEST_P(DetectFinds, TheHandAtItsRateAndIdAfterAskingTheEarlierOnes) {
  const FindCase& c = GetParam();
  RatedHand hand(c.hand_rate, {{c.hand_id, c.hw}});
  LogCapture cap;
  const n::DeviceConfig config = n::detect_modbus_on_port(hand.path(), c.generation, true);
  EXPECT_EQ(config, (n::DeviceConfig{hand.path(), n::ProtocolType::Modbus, c.expected_rate, c.hand_id}));
  EXPECT_EQ(walk(cap), c.expected_walk);
  expect_port_free(hand.path());
}

// These cases give the quick lists. Tesso2 tries 460800, 1M and 2M bit/s with ids 0x7E and 0x7F.
// Tesso1 tries 115200 and 460800 with ids 1, 2, 0xA, 0x7E and 0x7F. A Tesso1 hand at 460800 as id
// 127 therefore costs five misses at 115200, then five asks at 460800: twelve entries. Each walk
// stops at the id that answered.
INSTANTIATE_TEST_SUITE_P(
    QuickLists, DetectFinds,
    ::testing::Values(
        FindCase{"Tesso2First", HandGeneration::Tesso2, 460800, 126, HardwareType::Tesso2Basic, Baudrate::Baud460800,
                 {"Baud460800", "7E"}},
        FindCase{"Tesso2SecondRateSecondId", HandGeneration::Tesso2, 1000000, 127, HardwareType::Tesso2Touch,
                 Baudrate::Baud1Mbps, {"Baud460800", "7E", "7F", "Baud1Mbps", "7E", "7F"}},
        FindCase{"Tesso2LastRate", HandGeneration::Tesso2, 2000000, 126, HardwareType::Tesso2Basic,
                 Baudrate::Baud2Mbps, {"Baud460800", "7E", "7F", "Baud1Mbps", "7E", "7F", "Baud2Mbps", "7E"}},
        FindCase{"Tesso1First", HandGeneration::Tesso1, 115200, 1, HardwareType::Tesso1Basic, Baudrate::Baud115200,
                 {"Baud115200", "1"}},
        FindCase{"Tesso1IdTen", HandGeneration::Tesso1, 115200, 10, HardwareType::Tesso1Touch, Baudrate::Baud115200,
                 {"Baud115200", "1", "2", "A"}},
        FindCase{"Tesso1SecondRate", HandGeneration::Tesso1, 460800, 127, HardwareType::Tesso1Advanced,
                 Baudrate::Baud460800,
                 {"Baud115200", "1", "2", "A", "7E", "7F", "Baud460800", "1", "2", "A", "7E", "7F"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each miss is logged at Debug with the rate and the SN read timeout as its reason. The hit is
// logged at Info, followed by the serial number and hardware type the simulated hand reports, then
// its firmware version.
TEST(Detect, LogsWhereAndWhatItFound) {
  RatedHand hand(1000000, {{127, HardwareType::Tesso2Touch}});
  LogCapture cap;
  n::detect_modbus_on_port(hand.path(), HandGeneration::Tesso2, true);
  // "Failed" is among the prefixes so that any failure line would break the exact comparison.
  const auto lines = lines_of(cap, kCtx, {"Trying", "No response", "Found", "Device", "Failed"});
  const std::string timeout = "Timeout while reading SN";
  const std::vector<Line> expected{
      {Level::Debug, "Trying Tesso2 baudrate: Baud460800"},
      {Level::Debug, "Trying slave_id: 0x7E"},
      {Level::Debug, "No response from slave_id: 0x7E @ Baud460800: " + timeout},
      {Level::Debug, "Trying slave_id: 0x7F"},
      {Level::Debug, "No response from slave_id: 0x7F @ Baud460800: " + timeout},
      {Level::Debug, "Trying Tesso2 baudrate: Baud1Mbps"},
      {Level::Debug, "Trying slave_id: 0x7E"},
      {Level::Debug, "No response from slave_id: 0x7E @ Baud1Mbps: " + timeout},
      {Level::Debug, "Trying slave_id: 0x7F"},
      {Level::Info, "Found device at baudrate Baud1Mbps, slave_id: 0x7F"},
      {Level::Info, "Device SN: \"QZXTR2401100127\", hw_type: Tesso2Touch"},
      {Level::Info, "Device FW Version: \"V2.0.9\""},
  };
  EXPECT_EQ(lines, expected);
}

// Ids 3 and 5 are in neither quick list. With the third argument true, detection throws n::Error.
// With false, it asks every id from 1 upward at the hand's rate until one answers.
TEST(Detect, FullListAsksIdsOutsideTheQuickList) {
  struct Case {
    HandGeneration generation;
    uint32_t rate;
    uint8_t id;
    HardwareType hw;
    Baudrate expected;
  };
  for (const Case& c : {Case{HandGeneration::Tesso2, 460800, 3, HardwareType::Tesso2Basic, Baudrate::Baud460800},
                        Case{HandGeneration::Tesso1, 115200, 5, HardwareType::Tesso1Basic, Baudrate::Baud115200}}) {
    RatedHand hand(c.rate, {{c.id, c.hw}});
    EXPECT_THROW(n::detect_modbus_on_port(hand.path(), c.generation, true), n::Error);
    // The capture is created after the failing call, so walk sees only the successful full-list
    // run.
    LogCapture cap;
    const auto config = n::detect_modbus_on_port(hand.path(), c.generation, false);
    EXPECT_EQ(config.baudrate, c.expected);
    EXPECT_EQ(config.slave_id, c.id);
    std::vector<std::string> expected_walk{std::string(n::enum_name(c.expected))};
    // "{:X}" gives the same upper-case hex as the log, so for id 5 the expected walk is the rate,
    // then "1" through "5".
    for (int id = 1; id <= c.id; ++id) expected_walk.push_back(fmt::format("{:X}", id));
    EXPECT_EQ(walk(cap), expected_walk);
  }
}

// With no hand at all, Tesso1 detection asks all five quick ids at both of its rates, then throws.
TEST(Detect, NoHandTriesEveryRateWithTheQuickListThenFails) {
  n::sim::PtyDevice silent;
  LogCapture cap;
  const std::string message =
      caught_message([&] { n::detect_modbus_on_port(silent.path(), HandGeneration::Tesso1, true); });
  EXPECT_EQ(message, "Failed to detect Tesso1 device on port: " + silent.path());
  const std::vector<std::string> ids{"1", "2", "A", "7E", "7F"};
  std::vector<std::string> expected{"Baud115200"};
  expected.insert(expected.end(), ids.begin(), ids.end());
  expected.push_back("Baud460800");
  expected.insert(expected.end(), ids.begin(), ids.end());
  EXPECT_EQ(walk(cap), expected);
  // The failure is carried only by the exception; neither "Found" nor "Failed to detect" appears
  // in the log.
  EXPECT_TRUE(lines_of(cap, kCtx, {"Found", "Failed to detect"}).empty()) << "the failure is returned, not logged";
  // The pty's last output rate is 460800, which shows the last rate tried was actually set on the
  // line.
  EXPECT_EQ(silent.line_settings().output_rate, 460800u);
  expect_port_free(silent.path());
}

// Each failed open is logged at Debug and detection goes on to the next rate. The size check of
// three also proves no "Port ... inaccessible" line was logged.
TEST(Detect, MissingPortTriesEveryRate) {
  const std::string path = "/dev/nimbal-no-such-port";
  LogCapture cap;
  const std::string message = caught_message([&] { n::detect_modbus_on_port(path, HandGeneration::Tesso2, true); });
  EXPECT_EQ(message, "Failed to detect Tesso2 device on port: " + path);
  const auto lines = lines_of(cap, kCtx, {"Failed to open port", "Port "});
  ASSERT_EQ(lines.size(), 3u);
  const char* rates[] = {"Baud460800", "Baud1Mbps", "Baud2Mbps"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].level, Level::Debug);
    EXPECT_TRUE(lines[i].message.starts_with(fmt::format("Failed to open port {} with {}: ", path, rates[i])))
        << lines[i].message;
  }
}

// A handle held open makes the open at the first rate fail as busy. Detection treats that as
// inaccessible and skips the remaining rates, so walk holds only "Baud460800".
TEST(Detect, BusyPortStopsAfterOneRate) {
  RatedHand hand(460800, {{126, HardwareType::Tesso2Basic}});
  auto held = n::open_serial_port(hand.path(), 460800);
  LogCapture cap;
  const std::string message =
      caught_message([&] { n::detect_modbus_on_port(hand.path(), HandGeneration::Tesso2, true); });
  EXPECT_EQ(message, "Failed to detect Tesso2 device on port: " + hand.path());
  EXPECT_EQ(walk(cap), std::vector<std::string>{"Baud460800"});
  const auto lines = lines_of(cap, kCtx, {"Failed to open port", "Port "});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("Port " + hand.path() + " is completely inaccessible ("));
  EXPECT_TRUE(lines[0].message.ends_with("busy). Skipping...")) << lines[0].message;
  // Once the held handle is released, detection finds id 126, so the earlier failure came only
  // from the busy port.
  held.reset();
  EXPECT_EQ(n::detect_modbus_on_port(hand.path(), HandGeneration::Tesso2, true).slave_id, 126);
}

// Matching is exact and case-sensitive: "Device or resource busy" and "Permission denied" count as
// inaccessible, while "Device Busy" and "permission denied" do not. Missing files and empty text
// do not count either.
TEST(Detect, OnlyTheExactWordsMakeAPortInaccessible) {
  struct Case {
    const char* message;
    bool inaccessible;
  };
  for (const Case& c : {Case{"Unable to acquire exclusive lock on serial port: Device or resource busy", true},
                        Case{"Permission denied (os error 13)", true}, Case{"Device Busy", false},
                        Case{"permission denied", false}, Case{"No such file or directory", false},
                        Case{"", false}}) {
    EXPECT_EQ(n::port_inaccessible(c.message), c.inaccessible) << c.message;
  }
}

TEST(Detect, ExceptionReplySkipsTheId) {
  RatedHand hand(115200, {{1, HardwareType::Tesso1Basic}, {2, HardwareType::Tesso1Basic}});
  // Slave 1 answers with an exception reply instead of data. Detection logs it as a "No response"
  // line and moves on to id 2 at the same rate.
  hand.model().add_fault(1, n::sim::Fault::exception(2));
  LogCapture cap;
  const auto config = n::detect_modbus_on_port(hand.path(), HandGeneration::Tesso1, true);
  EXPECT_EQ(config.slave_id, 2);
  EXPECT_EQ(config.baudrate, Baudrate::Baud115200);
  const auto lines = lines_of(cap, kCtx, {"No response"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("No response from slave_id: 0x1 @ Baud115200: ")) << lines[0].message;
  EXPECT_EQ(walk(cap), (std::vector<std::string>{"Baud115200", "1", "2"}));
}

TEST(Detect, FirmwareVersionFailureStillFindsTheHand) {
  RatedHand hand(460800, {{126, HardwareType::Tesso2Basic}});
  // Faults apply to successive requests of slave 126. The zero delay lets the serial number read
  // through unchanged, so the silence falls on the firmware version read.
  hand.model().add_fault(126, n::sim::Fault::delayed(std::chrono::milliseconds(0)));  // serial number
  hand.model().add_fault(126, n::sim::Fault::silence());                              // firmware version
  LogCapture cap;
  const auto config = n::detect_modbus_on_port(hand.path(), HandGeneration::Tesso2, true);
  EXPECT_EQ(config.slave_id, 126);
  // A firmware version failure is only a Warn line; detection still returns the config and logs no
  // "Device FW" line.
  EXPECT_EQ(lines_of(cap, kCtx, {"Failed to get firmware version", "Device FW"}),
            (std::vector<Line>{{Level::Warn, "Failed to get firmware version: Timeout while reading FW version"}}));
}

TEST(Detect, EmptySerialNumberStillCountsAsFound) {
  RatedHand hand(460800, {{127, HardwareType::Tesso2Touch}});
  const std::vector<uint16_t> zeros(10, 0);
  // Overwrites ten input registers from 3010 with zeros. The serial number then reads as empty and
  // the logged hw_type becomes Tesso2Basic, although the hand was set up as Tesso2Touch, so both
  // are read from these registers.
  hand.model().set_range(127, n::sim::RegisterKind::Input, 3010, zeros);
  LogCapture cap;
  const auto config = n::detect_modbus_on_port(hand.path(), HandGeneration::Tesso2, true);
  EXPECT_EQ(config.slave_id, 127);
  EXPECT_EQ(lines_of(cap, kCtx, {"Device SN"}),
            (std::vector<Line>{{Level::Info, "Device SN: \"\", hw_type: Tesso2Basic"}}));
}

TEST(Detect, SerialNumberIsQuotedWithEscapes) {
  EXPECT_EQ(n::debug_quoted("QZ\"1\\\n\t"), "\"QZ\\\"1\\\\\\n\\t\"");
  EXPECT_EQ(n::debug_quoted(std::string("a\x01", 2)), "\"a\\u{1}\"");
}

}  // namespace
