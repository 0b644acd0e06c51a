// The Modbus port scan over simulated hands bound to their bit rates, on a
// given port and over listed ports (hands, silent, missing and busy ports).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connect/serial_detect_fixture.h"
#include "connect/serial_scan.h"
#include "links/serial_port.h"
#include "sim/pty_device.h"
#include "support/listed_ports.h"

namespace n = nimbal;
using n::HardwareType;
using n::Level;
using n::LogCapture;
using n::test::Line;
using n::test::lines_of;
using n::test::RatedHand;
using std::chrono::milliseconds;

namespace {

// Log target of the scan; plan_walk and each line check below filter on it.
constexpr auto kScanner = n::test::kScannerTarget;
// Zero pauses, so the scans below spend no time waiting between steps.
const n::SerialScanPauses kNoPause{milliseconds(0), milliseconds(0)};

// "rate" for each plan entry tried and "id" for each id probed, in order.
std::vector<std::string> plan_walk(const LogCapture& cap) {
  std::vector<std::string> out;
  // Entry lines such as "🔍 Trying Modbus on P at Baud460800..." keep the text between " at " and
  // the trailing three dots. The per-port line has no " at " and is dropped. Probe lines keep two
  // hex digits, so id 1 gives "01".
  for (const auto& l : lines_of(cap, kScanner, {"🔍 Trying Modbus on", "Probing Modbus ID 0x"})) {
    if (l.message.starts_with("Probing")) {
      out.push_back(l.message.substr(std::string_view("Probing Modbus ID 0x").size(), 2));
    } else if (auto at = l.message.find(" at "); at != std::string::npos) {
      out.push_back(l.message.substr(at + 4, l.message.size() - at - 4 - 3));
    }
  }
  return out;
}

// Reduces each device to its port and slave id so lists can be compared in one expectation.
std::vector<std::pair<std::string, uint8_t>> where(const std::vector<n::DetectedDevice>& found) {
  std::vector<std::pair<std::string, uint8_t>> out;
  for (const auto& d : found) out.emplace_back(d.port_name, d.slave_id);
  return out;
}

TEST(ModbusScan, SecondGenerationHandAtTheFirstEntry) {
  RatedHand hand(460800, {{126, HardwareType::Tesso2Touch}});
  // Holding register 901 set to 2; the test expects it reported as SkuType::MediumLeft.
  hand.model().set(126, n::sim::RegisterKind::Holding, 901, 2);
  LogCapture cap;
  const auto found = n::scan_modbus(hand.path(), false, kNoPause);
  ASSERT_EQ(found.size(), 1u);
  const auto& d = found[0];
  EXPECT_EQ(d.protocol, n::ProtocolType::Modbus);
  EXPECT_EQ(d.port_name, hand.path());
  EXPECT_EQ(d.slave_id, 126);
  EXPECT_EQ(d.baudrate, 460800u);
  EXPECT_EQ(d.data_baudrate, 0u);
  EXPECT_EQ(d.sku_type, n::SkuType::MediumLeft);
  EXPECT_EQ(d.serial_number, "QZXTR2401100126");
  EXPECT_EQ(d.firmware_version, "V2.0.9");
  ASSERT_TRUE(d.hardware_type);
  // Only the start of the name is checked, so it must begin with "Tesso2Touch".
  const std::string hw(n::enum_name(*d.hardware_type));
  EXPECT_TRUE(hw.starts_with("Tesso2Touch")) << hw;
  const std::string p = hand.path();
  // Each port gets a line of its own, then one line per plan entry tried, one per id probed, a
  // presence line and a Found line.
  EXPECT_EQ(lines_of(cap, kScanner),
            (std::vector<Line>{{Level::Info, "🔍 Trying Modbus on " + p + "..."},
                               {Level::Info, "🔍 Trying Modbus on " + p + " at Baud460800..."},
                               {Level::Debug, "Probing Modbus ID 0x7E..."},
                               {Level::Debug, "Device exists at slave_id=126, getting full info..."},
                               {Level::Info, "✅ Found Modbus device: port=" + p +
                                                 ", ID=0x7E, baudrate=Baud460800, hw=" + hw}}));
  EXPECT_NO_THROW(n::open_serial_port(p, 115200));
}

struct EntryCase {
  const char* name;
  uint32_t rate;
  uint8_t id;
  std::vector<std::string> walk;
};

class ModbusScanEntries : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ModbusScanEntries, FindTheHandOnlyAtItsEntry) {
  const EntryCase& c = GetParam();
  RatedHand hand(c.rate, {{c.id, HardwareType::Tesso2Basic}});
  LogCapture cap;
  const auto found = n::scan_modbus(hand.path(), false, kNoPause);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].slave_id, c.id);
  EXPECT_EQ(found[0].baudrate, c.rate);
  EXPECT_EQ(plan_walk(cap), c.walk);
}

// The walks spell out the plan. Entry 1 is 460800 with 7E and 7F. Entry 2 is 115200 with 01 and
// 02. Entry 3 is 460800 with 01 and 02. Entry 4 is 1M with 7E and 7F. Entry 5 is 2M with 7E and
// 7F. Entry 5's walk ends at 7F, where id 127 answered.
INSTANTIATE_TEST_SUITE_P(
    Plan, ModbusScanEntries,
    ::testing::Values(EntryCase{"Entry2", 115200, 1, {"Baud460800", "7E", "7F", "Baud115200", "01"}},
                      EntryCase{"Entry3", 460800, 2, {"Baud460800", "7E", "7F", "Baud115200", "01", "02",
                                                      "Baud460800", "01", "02"}},
                      EntryCase{"Entry5", 2000000, 127,
                                {"Baud460800", "7E", "7F", "Baud115200", "01", "02", "Baud460800", "01", "02",
                                 "Baud1Mbps", "7E", "7F", "Baud2Mbps", "7E", "7F"}}),
    [](const auto& info) { return std::string(info.param.name); });

// After finding id 126 in entry 1, the scan-all run tries only entry 3, which has the same rate.
// It skips entries 2, 4 and 5 and reports both hands in the order found.
TEST(ModbusScan, ScanAllStaysAtTheRateOfTheFirstHand) {
  RatedHand hand(460800, {{126, HardwareType::Tesso2Basic}, {1, HardwareType::Tesso2Basic}});
  LogCapture cap;
  const auto found = n::scan_modbus(hand.path(), true, kNoPause);
  EXPECT_EQ(where(found), (std::vector<std::pair<std::string, uint8_t>>{{hand.path(), 126}, {hand.path(), 1}}));
  EXPECT_EQ(plan_walk(cap), (std::vector<std::string>{"Baud460800", "7E", "7F", "Baud460800", "01", "02"}));
}

TEST(ModbusScan, FailedDeviceInfoIsNotReportedAndTheScanGoesOn) {
  RatedHand hand(460800, {{126, HardwareType::Tesso2Basic}, {127, HardwareType::Tesso2Basic}});
  // The zero delay lets the presence read pass. From then on every request to 126 stays silent, so
  // its device info fails, it is left out of the result, and id 127 is still found.
  hand.model().add_fault(126, n::sim::Fault::delayed(milliseconds(0)));  // presence read
  hand.model().add_fault(126, n::sim::Fault::silence(), n::sim::kAlways);
  LogCapture cap;
  const auto found = n::scan_modbus(hand.path(), false, kNoPause);
  EXPECT_EQ(where(found), (std::vector<std::pair<std::string, uint8_t>>{{hand.path(), 127}}));
  const auto warns = lines_of(cap, kScanner, {"Failed to get device info", "Timeout getting"});
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, Level::Warn);
  EXPECT_TRUE(warns[0].message.starts_with("Failed to get device info for ID 0x7E: ")) << warns[0].message;
}

// Each info read succeeds on its second attempt after a 40 ms delay, but together they run past
// the info time limit. The result is a timeout Warn rather than a failure Warn, and 126 is not
// reported.
TEST(ModbusScan, DeviceInfoSlowerThanItsLimitIsNotReported) {
  RatedHand hand(460800, {{126, HardwareType::Tesso2Basic}, {127, HardwareType::Tesso2Basic}});
  hand.model().add_fault(126, n::sim::Fault::delayed(milliseconds(0)));  // presence read
  // Every read of the device information needs its second attempt.
  for (int i = 0; i < 8; ++i) {
    hand.model().add_fault(126, n::sim::Fault::silence());
    hand.model().add_fault(126, n::sim::Fault::delayed(milliseconds(40)));
  }
  LogCapture cap;
  const auto found = n::scan_modbus(hand.path(), false, kNoPause);
  EXPECT_EQ(where(found), (std::vector<std::pair<std::string, uint8_t>>{{hand.path(), 127}}));
  EXPECT_EQ(lines_of(cap, kScanner, {"Failed to get device info", "Timeout getting"}),
            (std::vector<Line>{{Level::Warn, "Timeout getting device info for ID 0x7E"}}));
}

TEST(ModbusScan, MissingGivenPortSkipsEveryRate) {
  const std::string path = "/dev/nimbal-no-such-port";
  LogCapture cap;
  EXPECT_TRUE(n::scan_modbus(path, true, kNoPause).empty());
  const auto lines = lines_of(cap, kScanner, {"Failed to open", "Port "});
  // One Debug line per plan entry, in plan order, so 460800 appears twice. The wording differs
  // from detection's: "Failed to open ... at ..., skip this baudrate".
  const char* rates[] = {"Baud460800", "Baud115200", "Baud460800", "Baud1Mbps", "Baud2Mbps"};
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lines[i].level, Level::Debug);
    EXPECT_TRUE(lines[i].message.starts_with(fmt::format("Failed to open {} at {}: ", path, rates[i])));
    EXPECT_TRUE(lines[i].message.ends_with(", skip this baudrate"));
  }
}

// Ports in listing order: a hand at 1 Mbit/s id 127, a silent port, a
// missing one, a busy one (a hand held open), a hand of an unknown bridge,
// and a hand at 115200 bit/s id 2.
class ModbusScanPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes first, so no port is held open when listing is unavailable.
    if (!ports.available()) GTEST_SKIP() << "cannot list pseudo-terminals under /dev/tty names here";
    // Holding the busy hand's port makes every open the scan tries on it fail as busy.
    held = n::open_serial_port(busy.path(), 460800);
  }

  // Members are built in declaration order, so every simulated port exists before ports lists its
  // path.
  RatedHand first{1000000, {{127, HardwareType::Tesso2Basic}}};
  n::sim::PtyDevice silent;
  RatedHand busy{460800, {{126, HardwareType::Tesso2Basic}}};
  RatedHand unknown_bridge{460800, {{126, HardwareType::Tesso2Basic}}};
  RatedHand last{115200, {{2, HardwareType::Tesso1Basic}}};
  n::test::ListedPorts ports{{{first.path()},
                              {silent.path()},
                              {""},
                              {busy.path()},
                              {unknown_bridge.path(), 0x1A86, 0x7523},
                              {last.path()}}};
  // Keeps the busy port open for the whole test; it is released when the fixture is destroyed.
  n::SerialStreamPtr held;
};

TEST_F(ModbusScanPorts, ScanAllReportsEveryHandInPortOrder) {
  LogCapture cap;
  const auto found = n::scan_modbus(std::nullopt, true, kNoPause);
  EXPECT_EQ(where(found),
            (std::vector<std::pair<std::string, uint8_t>>{{ports.name(0), 127}, {ports.name(5), 2}}));
  EXPECT_EQ(found[0].baudrate, 1000000u);
  EXPECT_EQ(found[1].baudrate, 115200u);
  EXPECT_EQ(found[1].hardware_type, HardwareType::Tesso1Basic);
  // 5 + 6 + 6 + 2 + 3 = 22 lines: each count is the port's own line plus one per entry tried.
  EXPECT_EQ(lines_of(cap, kScanner, {"🔍 Trying Modbus on /dev/ttyNimbalSim"}).size(), 5u + 6 + 6 + 2 + 3)
      << "per port its own line and one per entry tried: entries 1-4 on the first (entry 5 is at another rate),"
         " all five on the silent and the missing port, one on the busy port, entries 1-2 on the last";
  const auto busy_lines = lines_of(cap, kScanner, {"Port "});
  ASSERT_EQ(busy_lines.size(), 1u);
  // The busy port logs one inaccessible line and none of its other entries are tried.
  EXPECT_TRUE(busy_lines[0].message.starts_with("Port " + ports.name(3) + " is completely inaccessible ("));
  EXPECT_TRUE(unknown_bridge.model().requests().empty());
  EXPECT_TRUE(unknown_bridge.pty().received().empty()) << "an unknown bridge is never opened";
  // Every port where a hand was found must be closed again after the scan.
  for (const auto& d : found) EXPECT_NO_THROW(n::open_serial_port(d.port_name, 115200));
}

TEST_F(ModbusScanPorts, FirstHandEndsTheScan) {
  LogCapture cap;
  const auto found = n::scan_modbus(std::nullopt, false, kNoPause);
  EXPECT_EQ(where(found), (std::vector<std::pair<std::string, uint8_t>>{{ports.name(0), 127}}));
  // Without scan-all the scan stops after the first port, so neither the silent port nor the last
  // hand is touched.
  EXPECT_TRUE(silent.received().empty()) << "later ports are not tried";
  EXPECT_TRUE(last.pty().received().empty());
}

TEST(ModbusScan, NoCandidatePorts) {
  n::test::NoListedPorts none;
  LogCapture cap;
  EXPECT_TRUE(n::scan_modbus(std::nullopt, true, kNoPause).empty());
  // With no candidate ports, only this Debug line is logged, and its wording differs from the
  // Protobuf scan's.
  EXPECT_EQ(lines_of(cap, kScanner), (std::vector<Line>{{Level::Debug, "No serial ports found"}}));
}

}  // namespace
