// The ZQWL and Halvex adapter scanners over the simulated adapters, with
// CAN 2.0 and CAN FD hands on the simulated buses behind them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/adapter_rig.h"
#include "connect/adapter_scan.h"
#include "connect/detected_device.h"
#include "foundation/can_registry.h"
#include "foundation/logging.h"
#include "links/halvex/driver.h"
#include "links/port_listing.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_hand.h"
#include "sim/canfd_hand.h"
#include "sim/halvex_adapter.h"
#include "sim/modbus_hand_model.h"
#include "sim/sim_can_bus.h"
#include "sim/zqwl_adapter_sim.h"

namespace n = nimbal;
using n::DetectedDevice;
using n::HardwareType;
using n::Level;
using n::LogCapture;
using P = n::ProtocolType;
using n::SkuType;
using Records = std::vector<DetectedDevice>;
using Lines = std::vector<std::string>;
using n::test::bare_record;
using n::test::hand_record;
using n::test::HandBus;
using n::test::kAmple;
using n::test::kZqwlVid;
using n::test::listing;
using n::test::usb_port;

namespace {

// Drives the ZQWL and Halvex CAN 2.0 and CAN FD scanners against simulated adapters whose buses
// carry simulated hands. Each test checks the records returned, the rates or bit timings the host
// configured, the scanner's progress lines and how often the adapter was closed. ZqwlScan gives
// the ZQWL scanners a one-adapter port listing and closes the process-wide ZQWL device after each
// test. HalvexScan installs the simulated adapter as the process-wide Halvex USB backend for its
// lifetime. Many tests also expect CAN ownership back at External, which shows each scan released
// what it opened; the last test uses the real USB library and listing.
constexpr const char* kScanner = "qz_nimbal_sdk::nimbal::device_scanner";
// The scanner's own progress and outcome lines (the id scans' lines left out).
Lines progress(const LogCapture& cap) {
  Lines out;
  for (const auto& r : cap.records()) {
    if (r.target != kScanner) continue;
    const std::string& m = r.message;
    if (m.starts_with("🔍 Trying") || m.starts_with("🔍 Scanning") || m.starts_with("✅ Found") ||
        m.starts_with("✅ CANFD") || m.starts_with("✅ Halvex") || m.starts_with("Failed") || m.starts_with("No ")) {
      out.push_back(m);
    }
  }
  return out;
}

// Counts exact whole-message matches over every captured message, whatever its target or level; a
// substring does not count.
size_t count(const LogCapture& cap, std::string_view message) {
  size_t c = 0;
  for (const auto& m : cap.messages()) c += m == message ? 1 : 0;
  return c;
}

// Data rates the host configured on the ZQWL adapter, in order.
std::vector<uint32_t> zqwl_rates(const n::sim::ZqwlAdapterSim& a) {
  // Index i holds the rate for code i in the low nibble of byte 6. Codes 4 to 15 map to 0, so an
  // unknown code shows up as a 0 entry instead of being skipped.
  static const uint32_t rates[] = {5'000'000, 4'000'000, 2'000'000, 1'000'000};
  std::vector<uint32_t> out;
  for (const auto& p : a.config_packets()) {
    // Only packets with 0x42 at byte 2 count as a data-rate setting. For example, byte 6 of 0x12
    // has low nibble 2 and yields 2'000'000.
    if (p[2] == 0x42) out.push_back((p[6] & 0x0F) < 4 ? rates[p[6] & 0x0F] : 0);
  }
  return out;
}

// Fixture with one simulated ZQWL adapter on the hands' bus. TearDown closes the process-wide ZQWL
// device so no test starts with it already open.
class ZqwlScan : public ::testing::Test {
 protected:
  void TearDown() override { n::close_zqwl_device(); }
  // Lists only this adapter, as a USB port with the ZQWL vendor id. The default product id 0x0100
  // is the CAN FD-capable model here; CanOnlyModel passes 0x0103, which the CAN FD scanner
  // rejects.
  n::AdapterScanOptions one_adapter(uint16_t pid = 0x0100) { return listing({usb_port(zqwl.path(), kZqwlVid, pid)}); }

  HandBus hands;
  // Declared after hands so the bus it attaches to already exists when it is constructed.
  n::sim::ZqwlAdapterSim zqwl{hands.bus};
};

}  // namespace

// The hand answers only while the adapter runs at 2 Mbit/s, so the scan must step through 5, 4 and
// 2 Mbit/s and stop at the first rate that answers. With scan_all false, the 1 Mbit/s step is
// never reached.
TEST_F(ZqwlScan, CanFdHandOnlyAtOneDataRate) {
  hands.model.add_slave(127);
  hands.fd_hears = [this] { return zqwl.data_rate() == 2'000'000u; };
  LogCapture cap;
  const Records found = n::scan_zqwl_canfd(std::nullopt, false, one_adapter());
  EXPECT_EQ(found, Records{hand_record(P::CanFd, zqwl.path(), 127, 2'000'000)});
  // Closed after each silent rate, so each rate was applied; 1 Mbit/s never tried.
  EXPECT_EQ(zqwl_rates(zqwl), (std::vector<uint32_t>{5'000'000, 4'000'000, 2'000'000}));
  // Three closes over three tried rates: the two silent ones plus the close after the find.
  EXPECT_EQ(count(cap, "ZQWL CAN device closed"), 3u);
  const std::string p = zqwl.path();
  EXPECT_EQ(progress(cap), (Lines{
                               "🔍 Trying CANFD on " + p + "...",
                               "🔍 Trying CANFD data baudrate: 5000000 bps...",
                               "🔍 Trying CANFD data baudrate: 4000000 bps...",
                               "🔍 Trying CANFD data baudrate: 2000000 bps...",
                               "✅ Found CANFD device: ID=0x7F at data_baud=2000000 bps",
                               "✅ CANFD connected at data baudrate: 2000000 bps",
                           }));
  // External ownership means the scanner released the adapter before returning.
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST_F(ZqwlScan, AnAdapterAlreadyOpenIsRestartedAtTheScanRates) {
  // A handle left the adapter running at 2 Mbit/s; the hand hears only at 5.
  n::init_zqwl_device(zqwl.path(), 1'000'000, 2'000'000, true);
  hands.model.add_slave(126);
  hands.fd_hears = [this] { return zqwl.data_rate() == 5'000'000u; };
  // Drops the packets from the init above so zqwl_rates sees only what the scan sends. The single
  // 5 Mbit/s entry shows the open adapter was reconfigured instead of used at 2 Mbit/s.
  zqwl.clear_received();
  const Records found = n::scan_zqwl_canfd(std::nullopt, true, one_adapter());
  EXPECT_EQ(found, Records{hand_record(P::CanFd, zqwl.path(), 126, 5'000'000)});
  EXPECT_EQ(zqwl_rates(zqwl), std::vector<uint32_t>{5'000'000});

  // The same for CAN 2.0: the record's 1 Mbit/s is what the adapter runs.
  hands.model.add_slave(1);
  // Slave 126 is still on the bus, yet the CAN 2.0 scan without scan_all reports only slave 1.
  n::init_zqwl_device(zqwl.path(), 500'000, 1'000'000, false);
  zqwl.clear_received();
  LogCapture cap;
  EXPECT_EQ(n::scan_zqwl_can(std::nullopt, false, one_adapter()), Records{hand_record(P::Can, zqwl.path(), 1, 0)});
  ASSERT_FALSE(zqwl.config_packets().empty());
  // The high nibble of byte 6 in the first config packet is checked. The test expects 0, the code
  // its message gives for 1 Mbit/s, which matches the record, not the arbitration rate of the
  // earlier init.
  EXPECT_EQ(zqwl.config_packets().front()[6] & 0xF0, 0x00) << "arbitration code of 1 Mbit/s";
  // The scan restarts the adapter instead of logging that it reuses the open connection.
  EXPECT_FALSE(cap.contains(fmt::format("ZQWL device already open on {}, reusing connection", zqwl.path())));
}

// Two CAN 2.0 hands, ids 1 and 2. Without scan_all the scan stops at id 1; with it both come back
// in id order. Either way the progress is one Trying line plus one Found line per record, and the
// adapter closes exactly once.
TEST_F(ZqwlScan, CanHandsWithAndWithoutScanAll) {
  hands.model.add_slave(1);
  hands.model.add_slave(2);
  struct Case { bool scan_all; Records expected; };
  const Case cases[] = {
      {false, {hand_record(P::Can, zqwl.path(), 1, 0)}},
      {true, {hand_record(P::Can, zqwl.path(), 1, 0), hand_record(P::Can, zqwl.path(), 2, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scan_all);
    LogCapture cap;
    EXPECT_EQ(n::scan_zqwl_can(std::nullopt, c.scan_all, one_adapter()), c.expected);
    Lines expected_lines{"🔍 Trying CAN 2.0 on " + zqwl.path() + "..."};
    for (const auto& d : c.expected) expected_lines.push_back(fmt::format("✅ Found CAN device: ID={}", d.slave_id));
    EXPECT_EQ(progress(cap), expected_lines);
    EXPECT_EQ(count(cap, "ZQWL CAN device closed"), 1u);
    EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
  }
}

// Only slave 126 is on the bus, and it answers at the first rate, 5 Mbit/s. scan_all makes the
// scanner still ask candidate 127, but no further rate is tried after a find.
TEST_F(ZqwlScan, CanFdScanAllTriesBothCandidatesAtTheFirstRateThatAnswers) {
  hands.model.add_slave(126);
  LogCapture cap;
  EXPECT_EQ(n::scan_zqwl_canfd(std::nullopt, true, one_adapter()),
            Records{hand_record(P::CanFd, zqwl.path(), 126, 5'000'000)});
  EXPECT_EQ(zqwl_rates(zqwl), std::vector<uint32_t>{5'000'000});
  // The per-candidate id-scan line is logged at Debug and is filtered out by progress(), so it is
  // checked directly.
  EXPECT_TRUE(cap.contains(Level::Debug, "尝试设备 ID 0x7F...")) << "127 asked though silent";
  EXPECT_EQ(count(cap, "ZQWL CAN device closed"), 1u);
}

TEST_F(ZqwlScan, CanOnlyModel) {
  hands.model.add_slave(1);
  hands.model.add_slave(126);
  const auto options = one_adapter(0x0103);
  {
    LogCapture cap;
    // Whether the port names the adapter or no port is given, the CAN FD scanner rejects a 0x0103
    // adapter before opening it and logs one line per call.
    EXPECT_TRUE(n::scan_zqwl_canfd(zqwl.path(), true, options).empty());
    EXPECT_TRUE(n::scan_zqwl_canfd(std::nullopt, true, options).empty());
    EXPECT_EQ(progress(cap), (Lines{"No CANFD-capable ZQWL device found", "No CANFD-capable ZQWL device found"}));
    EXPECT_TRUE(zqwl.config_packets().empty()) << "nothing opened";
  }
  // The same adapter still serves the CAN 2.0 scan. Id 126 is on the bus, but only id 1 comes back
  // without scan_all.
  EXPECT_EQ(n::scan_zqwl_can(zqwl.path(), false, options), Records{hand_record(P::Can, zqwl.path(), 1, 0)});
}

TEST_F(ZqwlScan, TwoAdapters) {
  // The first listed is a CAN 2.0-only model with its own bus and hands.
  HandBus other;
  other.model.add_slave(2);
  other.model.add_slave(127);
  n::sim::ZqwlAdapterSim first{other.bus};
  hands.model.add_slave(1);
  hands.model.add_slave(126);
  // Each adapter sees only its own bus, so which hand comes back shows which adapter was scanned.
  // The first port has product id 0x0102, the second 0x0105.
  const auto options = listing({usb_port(first.path(), kZqwlVid, 0x0102), usb_port(zqwl.path(), kZqwlVid, 0x0105)});

  // Without a port, the CAN 2.0 scan uses only the first listed adapter, even with scan_all, and
  // never opens the second.
  EXPECT_EQ(n::scan_zqwl_can(std::nullopt, true, options), Records{hand_record(P::Can, first.path(), 2, 0)});
  EXPECT_TRUE(zqwl.config_packets().empty());
  EXPECT_EQ(n::scan_zqwl_canfd(std::nullopt, true, options),
            Records{hand_record(P::CanFd, zqwl.path(), 126, 5'000'000)})
      << "the first CAN FD-capable adapter, second in the list";
  // The first adapter's only data-rate packet decodes to 1 Mbit/s; the CAN FD scan sent it
  // nothing.
  EXPECT_EQ(zqwl_rates(first), std::vector<uint32_t>{1'000'000}) << "only the CAN 2.0 scan used the first";
  // A port picks its adapter.
  EXPECT_EQ(n::scan_zqwl_can(zqwl.path(), true, options), Records{hand_record(P::Can, zqwl.path(), 1, 0)});
  first.clear_received();
  zqwl.clear_received();
  // A port that names no adapter: nothing opened.
  LogCapture cap;
  // A path that only extends a listed path by one character matches no adapter, so both scanners
  // log their not-found lines and open nothing.
  const std::string other_port = zqwl.path() + "0";
  EXPECT_TRUE(n::scan_zqwl_can(other_port, true, options).empty());
  EXPECT_TRUE(n::scan_zqwl_canfd(other_port, true, options).empty());
  EXPECT_EQ(progress(cap), (Lines{"No ZQWL device found", "No CANFD-capable ZQWL device found"}));
  EXPECT_TRUE(first.config_packets().empty());
  EXPECT_TRUE(zqwl.config_packets().empty());
}

TEST_F(ZqwlScan, FailedDeviceInfoReadStillReportsTheHand) {
  hands.model.add_slave(1);
  hands.model.add_slave(127);
  hands.model.set_text(127, 3010, 10, "");  // no serial number: the information read fails
  hands.can_hand.silence(11);                 // multi-frame reads go unanswered
  EXPECT_EQ(n::scan_zqwl_canfd(std::nullopt, false, one_adapter()),
            Records{bare_record(P::CanFd, zqwl.path(), 127, 5'000'000)});
  const Records can = n::scan_zqwl_can(std::nullopt, false, one_adapter());
  ASSERT_EQ(can, Records{bare_record(P::Can, zqwl.path(), 1, 0)});
  // At the C boundary: unknown hardware type 0, SKU 1, no texts.
  CDetectedDevice c = n::detected_device_to_c(can[0]);
  EXPECT_EQ(c.hardware_type, 0);
  EXPECT_EQ(c.sku_type, 1);
  EXPECT_EQ(c.serial_number, nullptr);
  EXPECT_EQ(c.firmware_version, nullptr);
  EXPECT_EQ(std::string(c.port_name), zqwl.path());
  std::free(c.port_name);
}

// With no hand at all, the CAN FD scan runs all four data rates in order and ends with the
// no-device line. The CAN 2.0 scan that follows also finds nothing and leaves ownership External.
TEST_F(ZqwlScan, NothingAnswers) {
  LogCapture cap;
  EXPECT_TRUE(n::scan_zqwl_canfd(std::nullopt, true, one_adapter()).empty());
  EXPECT_EQ(zqwl_rates(zqwl), (std::vector<uint32_t>{5'000'000, 4'000'000, 2'000'000, 1'000'000}));
  EXPECT_EQ(progress(cap).back(), "No CANFD device found at any data baudrate");
  EXPECT_EQ(count(cap, "ZQWL CAN device closed"), 4u) << "after each rate; the last close finds it closed";
  EXPECT_TRUE(n::scan_zqwl_can(std::nullopt, true, one_adapter()).empty());
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST(ZqwlScanFailures, ListingAndInitialisation) {
  {
    LogCapture cap;
    n::AdapterScanOptions o;
    // A listing function that throws makes each scanner log a single Failed line and return empty,
    // before any Trying line.
    o.enumerate = []() -> std::vector<n::SerialPortInfo> { throw n::PortListError("Unknown", "no udev"); };
    EXPECT_TRUE(n::scan_zqwl_can(std::nullopt, true, o).empty());
    EXPECT_TRUE(n::scan_zqwl_canfd(std::nullopt, true, o).empty());
    const Lines lines = progress(cap);
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_TRUE(l.starts_with("Failed to list ZQWL devices: Failed to list ports: ")) << l;
  }
  {
    // The adapter is listed but its port cannot be opened.
    LogCapture cap;
    // The ZQWL vendor entry's device path does not exist, so every open fails with an IO error.
    const auto o = listing({usb_port("/dev/nimbal-no-such-adapter", kZqwlVid, 0x0100)});
    EXPECT_TRUE(n::scan_zqwl_can(std::nullopt, true, o).empty());
    EXPECT_TRUE(n::scan_zqwl_canfd(std::nullopt, true, o).empty());
    const Lines lines = progress(cap);
    ASSERT_EQ(lines.size(), 12u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_TRUE(lines[1].starts_with("Failed to initialize CAN: IO error: ")) << lines[1];
    for (size_t i = 0; i < 4; ++i) {
      const uint32_t rate = std::vector<uint32_t>{5'000'000, 4'000'000, 2'000'000, 1'000'000}[i];
      EXPECT_EQ(lines[3 + 2 * i], fmt::format("🔍 Trying CANFD data baudrate: {} bps...", rate));
      EXPECT_TRUE(lines[4 + 2 * i].starts_with(fmt::format("Failed to initialize CANFD at {} bps: IO error: ", rate)))
          << lines[4 + 2 * i];
    }
    EXPECT_EQ(cap.count("No CANFD device found at any data baudrate"), 1u);
  }
}

namespace {

// The simulated Halvex adapter (two channels by default) with a bus of hands
// on each channel.
class HalvexScan : public ::testing::Test {
 protected:
  // Installs the simulated adapter as the Halvex backend before any scan, and wires ch0 and ch1 to
  // channels 0 and 1. Records are named halvex:0 and halvex:1 after these channels.
  HalvexScan() {
    n::halvex::set_halvex_usb_backend(&halvex);
    halvex.connect_bus(0, ch0.bus);
    halvex.connect_bus(1, ch1.bus);
  }
  ~HalvexScan() override {
    // Closes the device while the simulated backend is still installed, then restores the default
    // backend for later tests.
    n::halvex::close_halvex_device();
    n::halvex::set_halvex_usb_backend(nullptr);
  }
  static n::AdapterScanOptions ample() {
    n::AdapterScanOptions o;
    // Raises probe_limit_ms to kAmple so slow answers on a loaded machine are not taken as
    // silence.
    o.probe_limit_ms = kAmple;
    return o;
  }
  // Channels whose bit timings the host set, in order (1: arbitration, 7: data).
  std::vector<std::pair<uint8_t, uint32_t>> data_timings() const {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    for (const auto& r : halvex.control_requests()) {
      // Only request 7 with a 20-byte payload counts as a timing write; its value field carries
      // the channel.
      if (r.request != 7 || r.data.size() != 20) continue;
      auto rd = [&](size_t at) {
        return uint32_t(r.data[at]) | uint32_t(r.data[at + 1]) << 8 | uint32_t(r.data[at + 2]) << 16 |
               uint32_t(r.data[at + 3]) << 24;
      };
      // Reads little-endian words. The rate is 80,000,000 divided by the word at 16 times one plus
      // the words at 0, 4 and 8. For example, words 7, 6, 2 and 1 give 80,000,000 / (1 × 16) =
      // 5,000,000.
      out.emplace_back(static_cast<uint8_t>(r.value), 80'000'000u / (rd(16) * (1 + rd(0) + rd(4) + rd(8))));
    }
    return out;
  }
  // True when any request 1, 2 or 7 was sent with this channel as its value. Scans that stop early
  // must leave channel 1 untouched.
  bool channel_touched(uint8_t channel) const {
    for (const auto& r : halvex.control_requests()) {
      if ((r.request == 1 || r.request == 2 || r.request == 7) && r.value == channel) return true;
    }
    return false;
  }

  HandBus ch0;
  HandBus ch1;
  n::sim::HalvexSimAdapter halvex;  // after the buses: detaches from them first
};

}  // namespace

TEST_F(HalvexScan, CanHandsOnTwoChannels) {
  ch0.model.add_slave(1);
  ch1.model.add_slave(1);
  {
    LogCapture cap;
    EXPECT_EQ(n::scan_halvex_can(true, ample()),
              (Records{hand_record(P::Can, "halvex:0", 1, 0), hand_record(P::Can, "halvex:1", 1, 0)}));
    EXPECT_EQ(progress(cap), (Lines{
                                 "🔍 Trying Halvex CAN 2.0 on Bus 003 Device 007...",
                                 "🔍 Scanning Halvex CAN 2.0 channel 0...",
                                 "✅ Found Halvex CAN device: channel=0 ID=1",
                                 "🔍 Scanning Halvex CAN 2.0 channel 1...",
                                 "✅ Found Halvex CAN device: channel=1 ID=1",
                             }));
    // Closed after the channel count and after each channel.
    EXPECT_EQ(count(cap, "Halvex CAN device closed"), 3u);
    EXPECT_EQ(halvex.open_handles(), 0u);
  }
  // Clears the recorded control requests so channel_touched reflects only the next scan.
  halvex.clear_records();
  LogCapture cap;
  // Without scan_all the scan stops after channel 0, leaving only two closes: the count query's
  // and channel 0's.
  EXPECT_EQ(n::scan_halvex_can(false, ample()), Records{hand_record(P::Can, "halvex:0", 1, 0)});
  EXPECT_FALSE(channel_touched(1)) << "channel 1 never initialised";
  EXPECT_EQ(count(cap, "Halvex CAN device closed"), 2u);
  EXPECT_EQ(halvex.open_handles(), 0u);
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External);
}

TEST_F(HalvexScan, CanFdHandOnlyAtOneDataRate) {
  ch0.model.add_slave(127);
  // Only channel 0 has a hand, heard only at 2 Mbit/s. With scan_all, channel 1's scan still runs
  // all three of its rates and finds nothing.
  ch0.fd_hears = [this] { return halvex.data_bitrate(0) == 2'000'000u; };
  LogCapture cap;
  EXPECT_EQ(n::scan_halvex_canfd(true, ample()), Records{hand_record(P::CanFd, "halvex:0", 127, 2'000'000)});
  using T = std::pair<uint8_t, uint32_t>;
  EXPECT_EQ(data_timings(), (std::vector<T>{{0, 5'000'000}, {0, 2'000'000}, {1, 5'000'000}, {1, 2'000'000}, {1, 1'000'000}}))
      << "no 4 Mbit/s; 1 Mbit/s not tried on channel 0; channel 1 from 5 Mbit/s again";
  EXPECT_EQ(progress(cap), (Lines{
                               "🔍 Trying Halvex CANFD on Bus 003 Device 007...",
                               "🔍 Scanning Halvex CANFD channel 0...",
                               "🔍 Trying Halvex CANFD channel=0 data baudrate: 5000000 bps...",
                               "🔍 Trying Halvex CANFD channel=0 data baudrate: 2000000 bps...",
                               "✅ Found Halvex CANFD device: channel=0 ID=0x7F at data_baud=2000000 bps",
                               "✅ Halvex CANFD channel=0 connected at data baudrate: 2000000 bps",
                               "🔍 Scanning Halvex CANFD channel 1...",
                               "🔍 Trying Halvex CANFD channel=1 data baudrate: 5000000 bps...",
                               "🔍 Trying Halvex CANFD channel=1 data baudrate: 2000000 bps...",
                               "🔍 Trying Halvex CANFD channel=1 data baudrate: 1000000 bps...",
                           }));
  // Count query, the silent 5 Mbit/s, end of channel 0, three silent rates and end of channel 1.
  EXPECT_EQ(count(cap, "Halvex CAN device closed"), 7u);
  EXPECT_EQ(halvex.open_handles(), 0u);
}

TEST_F(HalvexScan, CanFdTwoChannelsWithAndWithoutScanAll) {
  ch0.model.add_slave(126);
  ch1.model.add_slave(126);
  {
    LogCapture cap;
    EXPECT_EQ(n::scan_halvex_canfd(true, ample()),
              (Records{hand_record(P::CanFd, "halvex:0", 126, 5'000'000),
                       hand_record(P::CanFd, "halvex:1", 126, 5'000'000)}));
    EXPECT_TRUE(cap.contains(Level::Info, "✅ Halvex CANFD channel=0 connected at data baudrate: 5000000 bps"));
    EXPECT_TRUE(cap.contains(Level::Info, "✅ Halvex CANFD channel=1 connected at data baudrate: 5000000 bps"));
    EXPECT_EQ(cap.count("尝试设备 ID 0x7F..."), 2u) << "both candidates on each channel";
  }
  halvex.clear_records();
  LogCapture cap;
  // Without scan_all, the first hand on channel 0 ends the whole scan: candidate 127 is not asked
  // and channel 1 is never initialised.
  EXPECT_EQ(n::scan_halvex_canfd(false, ample()), Records{hand_record(P::CanFd, "halvex:0", 126, 5'000'000)});
  EXPECT_EQ(progress(cap), (Lines{
                               "🔍 Trying Halvex CANFD on Bus 003 Device 007...",
                               "🔍 Scanning Halvex CANFD channel 0...",
                               "🔍 Trying Halvex CANFD channel=0 data baudrate: 5000000 bps...",
                               "✅ Found Halvex CANFD device: channel=0 ID=0x7E at data_baud=5000000 bps",
                           }));
  EXPECT_FALSE(cap.contains("尝试设备 ID 0x7F..."));
  EXPECT_FALSE(channel_touched(1));
  EXPECT_EQ(halvex.open_handles(), 0u);
}

TEST_F(HalvexScan, FailedDeviceInfoReadStillReportsTheHand) {
  ch1.model.add_slave(2);
  ch1.can_hand.silence(11);  // multi-frame reads go unanswered
  ch0.model.add_slave(126);
  ch0.model.set_text(126, 3010, 10, "");
  // Channel 0 holds only slave 126, which the CAN 2.0 scan does not report. The first CAN record
  // is therefore slave 2 on channel 1, whose silenced multi-frame reads leave it a bare record.
  EXPECT_EQ(n::scan_halvex_can(false, ample()), Records{bare_record(P::Can, "halvex:1", 2, 0)});
  // The CAN FD scan stops at channel 0, where the empty serial text makes the information read
  // fail.
  EXPECT_EQ(n::scan_halvex_canfd(false, ample()), Records{bare_record(P::CanFd, "halvex:0", 126, 5'000'000)});
}

TEST_F(HalvexScan, ChannelCountUnknownScansChannelZero) {
  ch1.model.add_slave(1);
  // Claiming the interface fails with the busy text, so the channel count cannot be read. The
  // scanners then try channel 0 alone, which is why channel 1's hand is never found.
  halvex.fail_claim(n::sim::HalvexSimAdapter::kBusyText);
  LogCapture cap;
  EXPECT_TRUE(n::scan_halvex_can(true, ample()).empty());
  EXPECT_TRUE(n::scan_halvex_canfd(true, ample()).empty());
  const Lines lines = progress(cap);
  ASSERT_EQ(lines.size(), 12u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[1], "🔍 Scanning Halvex CAN 2.0 channel 0...");
  EXPECT_TRUE(lines[2].starts_with("Failed to initialize Halvex CAN channel 0: USB error: ")) << lines[2];
  EXPECT_EQ(lines[4], "🔍 Scanning Halvex CANFD channel 0...");
  EXPECT_TRUE(lines[6].starts_with("Failed to initialize Halvex CANFD channel=0 at 5000000 bps: USB error: ")) << lines[6];
  EXPECT_EQ(lines[11], "No Halvex CANFD device found on any channel at any data baudrate");
}

TEST_F(HalvexScan, NoAdapterOrNoListing) {
  ch0.model.add_slave(1);
  halvex.set_present(false);
  {
    LogCapture cap;
    EXPECT_TRUE(n::scan_halvex_can(true, ample()).empty());
    EXPECT_TRUE(n::scan_halvex_canfd(true, ample()).empty());
    EXPECT_EQ(progress(cap), (Lines{"No Halvex USB2CANFD device found", "No Halvex USB2CANFD device found"}));
  }
  halvex.set_present(true);
  // The adapter is present again, but listing devices fails, so each scanner logs the listing
  // error instead of the not-found line.
  halvex.fail_device_list(n::sim::HalvexSimAdapter::kIoText);
  LogCapture cap;
  EXPECT_TRUE(n::scan_halvex_can(true, ample()).empty());
  EXPECT_TRUE(n::scan_halvex_canfd(true, ample()).empty());
  EXPECT_EQ(progress(cap), (Lines{"Failed to list Halvex devices: USB error: Input/Output Error",
                                  "Failed to list Halvex devices: USB error: Input/Output Error"}));
  EXPECT_TRUE(halvex.calls().empty()) << "nothing opened";
}

// The machine has no adapter: the real USB library and port listing find none.
TEST(AdapterScanReal, NoAdapterFindsNothing) {
  // Restores the real USB backend. With no adapter attached and default options, all four scanners
  // return empty.
  n::halvex::set_halvex_usb_backend(nullptr);
  EXPECT_TRUE(n::scan_halvex_can(true).empty());
  EXPECT_TRUE(n::scan_halvex_canfd(true).empty());
  EXPECT_TRUE(n::scan_zqwl_can(std::nullopt, true).empty());
  EXPECT_TRUE(n::scan_zqwl_canfd(std::nullopt, true).empty());
}
