// The auto-detect dispatcher: its protocol matrix, scan order and early stop
// with recording scanners, then with the scanners of the simulated adapters,
// and nimbal_auto_detect for hosts.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "connect/adapter_rig.h"
#include "connect/adapter_scan.h"
#include "connect/auto_detect.h"
#include "connect/serial_detect_fixture.h"
#include "foundation/can_registry.h"
#include "foundation/logging.h"
#include "links/halvex/driver.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"
#include "support/listed_ports.h"
#include "sim/halvex_adapter.h"
#include "sim/protobuf_hand.h"
#include "sim/zqwl_adapter_sim.h"

namespace n = nimbal;
using n::DetectedDevice;
using n::Level;
using n::LogCapture;
using n::PortFlags;
using n::test::hand_record;
using n::test::HandBus;
using n::test::kAmple;
using n::test::kZqwlVid;
using n::test::listing;
using n::test::usb_port;
using P = n::ProtocolType;
using Names = std::vector<std::string>;
using Records = std::vector<DetectedDevice>;
using Port = std::optional<std::string>;

namespace {

// Tests auto_detect, which picks scanners by protocol, runs them in a fixed order and either joins
// their records or stops at the first find. Also tests port_check, which turns the port listing
// and the Halvex device list into PortFlags. Recorder supplies stub scanners that log their calls
// and arguments, plus a port check that returns preset flags, so order and early stopping can be
// read off its lists. AutoDetectLinks swaps the adapter stubs for the real scanners over simulated
// adapters. The NimbalAutoDetect tests go through the C entry point, whose list the caller frees
// with free_detected_device_list.
constexpr const char* kScanner = "qz_nimbal_sdk::nimbal::device_scanner";

// Scanners that record their calls and return, for each scanner that has
// one, a record whose port name is the scanner's name.
struct Recorder {
  Names calls;      // scanner names in call order
  Names arguments;  // "name port scan_all"
  // Scanners mapped to true return one record. Looking up a name that is absent inserts false.
  std::map<std::string, bool> finds;
  // Counts how often the port-check callback ran; one-protocol runs must leave it at 0.
  int checks = 0;

  // Records the call and its arguments. A missing port or a missing scan_all both print as "-", so
  // "zqwl_can - first" means no port and scan_all false.
  Records answer(const std::string& name, const Port& port, std::optional<bool> all) {
    calls.push_back(name);
    arguments.push_back(name + " " + port.value_or("-") + " " + (all ? (*all ? "all" : "first") : "-"));
    Records out;
    if (finds[name]) {
      DetectedDevice d;
      d.port_name = name;
      out.push_back(d);
    }
    return out;
  }
  // Binds each scanner slot to answer under a fixed name. The protobuf slot takes no scan_all and
  // the Halvex slots take no port, which shows in the argument strings.
  n::Scanners scanners() {
    n::Scanners s;
    s.modbus = [this](const Port& p, bool a) { return answer("modbus", p, a); };
    s.protobuf = [this](const Port& p) { return answer("protobuf", p, std::nullopt); };
    s.zqwl_can = [this](const Port& p, bool a) { return answer("zqwl_can", p, a); };
    s.zqwl_canfd = [this](const Port& p, bool a) { return answer("zqwl_canfd", p, a); };
    s.halvex_can = [this](bool a) { return answer("halvex_can", std::nullopt, a); };
    s.halvex_canfd = [this](bool a) { return answer("halvex_canfd", std::nullopt, a); };
    return s;
  }
  // Runs the dispatcher with these scanners and a port check that counts its calls and returns
  // flags. The flags default to all false.
  Records run(bool scan_all, const Port& port, std::optional<P> protocol, PortFlags flags = {}) {
    return n::auto_detect(scan_all, port, protocol, scanners(), [this, flags] {
      ++checks;
      return flags;
    });
  }
};

Names names(const Records& r) {
  Names out;
  for (const auto& d : r) out.push_back(d.port_name);
  return out;
}

// Level and message of one scanner log record, comparable so whole sequences can be matched.
struct Line {
  Level level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};
// gtest printer, so a failed comparison shows the level number and the message.
void PrintTo(const Line& l, std::ostream* os) { *os << static_cast<int>(l.level) << " " << l.message; }

// Every scanner-target record, at every level, in log order.
std::vector<Line> scanner_lines(const LogCapture& cap) {
  std::vector<Line> out;
  for (const auto& r : cap.records()) {
    if (r.target == kScanner) out.push_back({r.level, r.message});
  }
  return out;
}

// Fields in the order has_zqwl, has_serial, has_socketcan, has_halvex, as the flags lines print
// them: every link except SocketCAN.
constexpr PortFlags kEverything{true, true, false, true};

}  // namespace

// For one protocol, only that protocol's scanners run. CAN and CAN FD run the Halvex scanner first
// and the ZQWL one only if Halvex found nothing, whether or not scan_all is set.
TEST(AutoDetect, OneProtocol) {
  struct Case {
    const char* what;
    P protocol;
    std::map<std::string, bool> finds;
    Names calls;
  };
  const Case cases[] = {
      {"modbus", P::Modbus, {{"modbus", true}}, {"modbus"}},
      {"modbus, nothing", P::Modbus, {}, {"modbus"}},
      {"protobuf", P::Protobuf, {{"protobuf", true}}, {"protobuf"}},
      {"can behind both adapters", P::Can, {{"halvex_can", true}, {"zqwl_can", true}}, {"halvex_can"}},
      {"can, no Halvex hand", P::Can, {{"zqwl_can", true}}, {"halvex_can", "zqwl_can"}},
      {"can fd behind both adapters", P::CanFd, {{"halvex_canfd", true}, {"zqwl_canfd", true}}, {"halvex_canfd"}},
      {"can fd, no Halvex hand", P::CanFd, {{"zqwl_canfd", true}}, {"halvex_canfd", "zqwl_canfd"}},
      {"can fd, none", P::CanFd, {}, {"halvex_canfd", "zqwl_canfd"}},
  };
  for (const Case& c : cases) {
    for (bool all : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (all ? " scan_all" : ""));
      Recorder r;
      r.finds = c.finds;
      LogCapture cap;
      const Records found = r.run(all, std::string("/dev/ttyUSB3"), c.protocol, kEverything);
      EXPECT_EQ(r.calls, c.calls);
      EXPECT_EQ(r.checks, 0) << "no port check for one protocol";
      // The last scanner called gives the result. For example, "can, no Halvex hand" calls
      // halvex_can then zqwl_can and returns zqwl_can's record.
      const bool any = c.finds.count(c.calls.back()) > 0;
      EXPECT_EQ(names(found), any ? Names{c.calls.back()} : Names{}) << "the last scanner run gives the result";
      // Each scanner gets its arguments.
      for (const auto& a : r.arguments) {
        // Text from the first space on, that is, the port and mode parts of the argument string.
        const std::string rest = a.substr(a.find(' '));
        const std::string mode = all ? "all" : "first";
        if (a.starts_with("halvex")) {
          EXPECT_EQ(rest, " - " + mode);
        } else if (a.starts_with("protobuf")) {
          EXPECT_EQ(rest, " /dev/ttyUSB3 -");
        } else {
          EXPECT_EQ(rest, " /dev/ttyUSB3 " + mode);
        }
      }
      const auto lines = scanner_lines(cap);
      ASSERT_FALSE(lines.empty());
      // The final scanner line gives the outcome: Warn with no devices, Info with the count.
      const Line last = found.empty() ? Line{Level::Warn, "❌ Auto-detect: No devices found"}
                                      : Line{Level::Info, "✅ Auto-detect: Found 1 device(s)"};
      EXPECT_EQ(lines.back(), last);
    }
  }
}

TEST(AutoDetect, UnsupportedProtocols) {
  struct Case { uint8_t value; const char* shown; };
  // Value 4 prints by its name, EtherCAT, and the other unsupported values as bare numbers. None
  // reaches a scanner or the port check, even with every stub ready to find.
  const Case cases[] = {{4, "EtherCAT"}, {6, "6"}, {9, "9"}, {254, "254"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Recorder r;
    r.finds = {{"modbus", true}, {"protobuf", true}, {"zqwl_can", true}, {"zqwl_canfd", true}, {"halvex_can", true},
               {"halvex_canfd", true}};
    LogCapture cap;
    EXPECT_TRUE(r.run(true, std::nullopt, static_cast<P>(c.value), kEverything).empty());
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.checks, 0);
    EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{
                                      {Level::Info, fmt::format("🔍 Auto-detect: scan_all=true, port=None, protocol=Some({})", c.shown)},
                                      {Level::Warn, fmt::format("Unsupported protocol for auto-detect: {}", c.shown)},
                                      {Level::Warn, "❌ Auto-detect: No devices found"},
                                  }));
  }
}

TEST(AutoDetect, AnyProtocolOrderAndJoining) {
  Recorder r;
  r.finds = {{"modbus", true}, {"protobuf", true}, {"zqwl_can", true}, {"zqwl_canfd", true}, {"halvex_can", true},
             {"halvex_canfd", true}};
  LogCapture cap;
  const Records found = r.run(true, std::string("/dev/ttyACM0"), std::nullopt, kEverything);
  const Names order{"halvex_canfd", "halvex_can", "zqwl_canfd", "zqwl_can", "modbus", "protobuf"};
  // Any protocol with scan_all runs all six scanners in this order and concatenates their records
  // in the same order.
  EXPECT_EQ(r.calls, order);
  EXPECT_EQ(names(found), order);
  EXPECT_EQ(r.checks, 1);
  // The availability lines follow their own order, Halvex, serial, ZQWL, not the scan order.
  EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{
                                    {Level::Info, "🔍 Auto-detect: scan_all=true, port=Some(\"/dev/ttyACM0\"), protocol=None"},
                                    {Level::Info, "Halvex is available"},
                                    {Level::Info, "Serial is available"},
                                    {Level::Info, "ZQWL is available"},
                                    {Level::Info, "✅ Auto-detect: Found 6 device(s)"},
                                }));
  EXPECT_EQ(r.arguments[0], "halvex_canfd - all") << "a port does not keep the Halvex scanners from running";
  EXPECT_EQ(r.arguments[2], "zqwl_canfd /dev/ttyACM0 all");
}

TEST(AutoDetect, AnyProtocolStopsAtTheFirstFinderWithoutScanAll) {
  const Names order{"halvex_canfd", "halvex_can", "zqwl_canfd", "zqwl_can", "modbus", "protobuf"};
  for (size_t first = 0; first < order.size(); ++first) {
    SCOPED_TRACE(order[first]);
    Recorder r;
    // Scanners from index first onward would find, and the earlier ones find nothing, so the run
    // must pass them and stop right after the first finder.
    for (size_t i = first; i < order.size(); ++i) r.finds[order[i]] = true;
    EXPECT_EQ(names(r.run(false, std::nullopt, std::nullopt, kEverything)), Names{order[first]});
    // calls is the prefix of order ending at the finder. For example, first = 2 gives
    // halvex_canfd, halvex_can, zqwl_canfd.
    EXPECT_EQ(r.calls, Names(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(first) + 1));
  }
  // Nothing anywhere: every scanner runs.
  Recorder r;
  LogCapture cap;
  EXPECT_TRUE(r.run(false, std::nullopt, std::nullopt, kEverything).empty());
  EXPECT_EQ(r.calls, order);
  EXPECT_EQ(scanner_lines(cap).back(), (Line{Level::Warn, "❌ Auto-detect: No devices found"}));
}

TEST(AutoDetect, AnyProtocolRunsOnlyTheLinksPresent) {
  struct Case { const char* what; PortFlags flags; Names calls; Names available; };
  // Each flag enables its pair of scanners. The SocketCAN flag is logged as available yet runs
  // none.
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"only a ZQWL adapter", {true, false, false, false}, {"zqwl_canfd", "zqwl_can"}, {"ZQWL is available"}},
      {"only serial", {false, true, false, false}, {"modbus", "protobuf"}, {"Serial is available"}},
      {"only Halvex", {false, false, false, true}, {"halvex_canfd", "halvex_can"}, {"Halvex is available"}},
      {"SocketCAN flag", {false, false, true, false}, {}, {"SocketCAN is available"}},
      {"Halvex and serial", {false, true, false, true}, {"halvex_canfd", "halvex_can", "modbus", "protobuf"},
       {"Halvex is available", "Serial is available"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder r;
    LogCapture cap;
    EXPECT_TRUE(r.run(true, std::nullopt, std::nullopt, c.flags).empty());
    EXPECT_EQ(r.calls, c.calls);
    Names available;
    for (const auto& l : scanner_lines(cap)) {
      if (l.message.ends_with(" is available")) available.push_back(l.message);
    }
    EXPECT_EQ(available, c.available);
  }
}

TEST(AutoDetect, FirstLineShowsTheArguments) {
  struct Case { bool all; Port port; std::optional<P> protocol; std::string line; };
  // The port's double quote, backslash and newline are shown escaped. An empty port still prints
  // as Some(""), distinct from None.
  const Case cases[] = {
      {false, std::nullopt, std::nullopt, "🔍 Auto-detect: scan_all=false, port=None, protocol=None"},
      {true, std::string("/dev/ttyUSB0"), P::Can, "🔍 Auto-detect: scan_all=true, port=Some(\"/dev/ttyUSB0\"), protocol=Some(Can)"},
      {false, std::string("a\"b\\c\n"), P::CanFd, "🔍 Auto-detect: scan_all=false, port=Some(\"a\\\"b\\\\c\\n\"), protocol=Some(CanFd)"},
      {false, std::string(""), P::Modbus, "🔍 Auto-detect: scan_all=false, port=Some(\"\"), protocol=Some(Modbus)"},
      {false, std::nullopt, P::Protobuf, "🔍 Auto-detect: scan_all=false, port=None, protocol=Some(Protobuf)"},
  };
  for (const Case& c : cases) {
    Recorder r;
    LogCapture cap;
    // The result is ignored; only the first log line matters here.
    r.run(c.all, c.port, c.protocol);
    const auto lines = scanner_lines(cap);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), (Line{Level::Info, c.line}));
  }
}

// Host bytes 0 and 255 mean any protocol. Every other value tried, supported or not, is cast
// through unchanged, so rejecting 4, 6 or 254 is left to auto_detect.
TEST(AutoDetect, ProtocolByteFromHosts) {
  EXPECT_EQ(n::auto_detect_protocol(0), std::nullopt);
  EXPECT_EQ(n::auto_detect_protocol(255), std::nullopt);
  for (uint8_t v : {1, 2, 3, 4, 5, 6, 254}) EXPECT_EQ(n::auto_detect_protocol(v), std::optional<P>(static_cast<P>(v)));
}

TEST(PortCheck, FlagsFromTheListedPorts) {
  n::SerialPortInfo pci;
  pci.port_name = "/dev/ttyS0";
  pci.port_type = n::PciPort{};
  n::SerialPortInfo bt;
  bt.port_name = "/dev/rfcomm0";
  bt.port_type = n::BluetoothPort{};
  struct Case {
    const char* what;
    std::vector<n::SerialPortInfo> ports;
    size_t halvex_count;
    PortFlags flags;
  };
  // A ZQWL vendor id sets has_zqwl whatever the product id, and any other USB vendor sets
  // has_serial. Names starting /dev/tty. are skipped, while /dev/cu. and a bare /dev/tty count.
  // PCI and Bluetooth ports set neither; has_halvex follows a non-empty Halvex list.
  const Case cases[] = {
      {"nothing", {}, 0, {}},
      {"a ZQWL adapter", {usb_port("/dev/ttyACM0", kZqwlVid, 0x0100)}, 0, {true, false, false, false}},
      {"a ZQWL adapter of an unknown model", {usb_port("/dev/ttyACM0", kZqwlVid, 0x0999)}, 0, {true, false, false, false}},
      {"a serial bridge", {usb_port("/dev/ttyUSB0", 0x0403, 0x6001)}, 0, {false, true, false, false}},
      {"any other USB vendor", {usb_port("/dev/ttyUSB0", 0x1234, 0x5678)}, 0, {false, true, false, false}},
      {"both and Halvex", {usb_port("/dev/ttyUSB0", 0x0403, 0x6001), usb_port("/dev/ttyACM0", kZqwlVid, 0x0100)}, 1,
       {true, true, false, true}},
      {"tty. names", {usb_port("/dev/tty.usbmodem1", kZqwlVid, 0x0100), usb_port("/dev/tty.x", 0x0403, 0x6001)}, 0, {}},
      {"cu. names count", {usb_port("/dev/cu.usbmodem1", kZqwlVid, 0x0100)}, 0, {true, false, false, false}},
      {"short tty names count", {usb_port("/dev/tty", 0x0403, 0x6001)}, 0, {false, true, false, false}},
      {"not USB", {pci, bt}, 2, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    LogCapture cap;
    const PortFlags flags = n::port_check([&] { return c.ports; },
                                          [&] {
                                            ++asked;
                                            return std::vector<n::halvex::HalvexDeviceInfo>(c.halvex_count);
                                          });
    EXPECT_EQ(flags, c.flags);
    // The Halvex lister runs exactly once per check, even when no serial port is listed.
    EXPECT_EQ(asked, 1);
    // Each check logs one Debug line, and has_socketcan is false in every case here.
    EXPECT_EQ(scanner_lines(cap),
              (std::vector<Line>{{Level::Debug, fmt::format("Port check: has_zqwl={}, has_serial={}, has_socketcan=false, has_halvex={}",
                                                            c.flags.has_zqwl, c.flags.has_serial, c.flags.has_halvex)}}));
  }
}

TEST(PortCheck, FailuresGiveFalseFlags) {
  int asked = 0;
  LogCapture cap;
  const PortFlags none = n::port_check([]() -> std::vector<n::SerialPortInfo> { throw n::PortListError("Unknown", "x"); },
                                       [&] {
                                         ++asked;
                                         return std::vector<n::halvex::HalvexDeviceInfo>(1);
                                       });
  // A throwing port listing yields all-false flags and logs nothing, not even the flags line.
  EXPECT_EQ(none, PortFlags{});
  EXPECT_EQ(asked, 0) << "the Halvex list is not asked after a failed listing";
  EXPECT_TRUE(scanner_lines(cap).empty());
  const PortFlags usb_failed = n::port_check([] { return std::vector<n::SerialPortInfo>{usb_port("/dev/ttyUSB0", 1, 2)}; },
                                             []() -> std::vector<n::halvex::HalvexDeviceInfo> {
                                               throw n::Error("USB error: Input/Output Error");
                                             });
  // A throwing Halvex list clears only has_halvex. has_serial from the vendor-1 USB port survives,
  // and the flags line is still logged.
  EXPECT_EQ(usb_failed, (PortFlags{false, true, false, false}));
  EXPECT_EQ(scanner_lines(cap).size(), 1u) << "only the flags line";
}

namespace {

// Every simulated link: the Halvex adapter (hands on channel 0), a ZQWL
// adapter on a pseudo-terminal listed as a USB port, and a serial port whose
// Modbus and protobuf hands are reported by recording scanners.
class AutoDetectLinks : public ::testing::Test {
 protected:
  // Installs the simulated Halvex backend with one channel carrying halvex_hands. It lists the
  // ZQWL pseudo-terminal as a ZQWL USB port next to a non-ZQWL USB port, so port_check sees ZQWL,
  // serial and Halvex.
  AutoDetectLinks() {
    n::halvex::set_halvex_usb_backend(&halvex);
    halvex.connect_bus(0, halvex_hands.bus);
    halvex.set_channel_count(1);
    zqwl_options = listing({usb_port(zqwl.path(), kZqwlVid, 0x0100), usb_port("/dev/ttyUSB5", 0x0403, 0x6001)});
  }
  // Closes both process-wide devices, the Halvex one while the simulated backend is still
  // installed, then restores the default backend.
  ~AutoDetectLinks() override {
    n::close_zqwl_device();
    n::halvex::close_halvex_device();
    n::halvex::set_halvex_usb_backend(nullptr);
  }

  // Modbus and protobuf stay the Recorder's stubs. The adapter slots call the real scanners: the
  // ZQWL ones over zqwl_options' listing, the Halvex ones over the simulated backend.
  n::Scanners scanners() {
    n::Scanners s = serial.scanners();
    n::AdapterScanOptions ample;
    ample.probe_limit_ms = kAmple;
    s.halvex_can = [ample](bool all) { return n::scan_halvex_can(all, ample); };
    s.halvex_canfd = [ample](bool all) { return n::scan_halvex_canfd(all, ample); };
    s.zqwl_can = [this](const Port& p, bool all) { return n::scan_zqwl_can(p, all, zqwl_options); };
    s.zqwl_canfd = [this](const Port& p, bool all) { return n::scan_zqwl_canfd(p, all, zqwl_options); };
    return s;
  }
  // The port check is the real one, over the same listing and the real Halvex lister, which goes
  // through the installed backend.
  Records run(bool scan_all, const Port& port, std::optional<P> protocol) {
    return n::auto_detect(scan_all, port, protocol, scanners(),
                          [this] { return n::port_check(zqwl_options.enumerate, n::halvex::list_halvex_devices); });
  }

  Recorder serial;  // the Modbus and protobuf scanners
  HandBus halvex_hands;
  HandBus zqwl_hands;
  n::sim::ZqwlAdapterSim zqwl{zqwl_hands.bus};
  n::sim::HalvexSimAdapter halvex;
  // Filled by the constructor; read by both ZQWL scanners and by the port check.
  n::AdapterScanOptions zqwl_options;
};

// Matches what the Recorder's serial stubs return: a record holding only the scanner name as its
// port.
DetectedDevice serial_record(const std::string& name) {
  DetectedDevice d;
  d.port_name = name;
  return d;
}

}  // namespace

TEST_F(AutoDetectLinks, AnyProtocolOrderWithEveryLinkPresent) {
  // Each adapter bus gets ids 1 and 126. Each link yields one CAN FD record at 126 and one CAN
  // record at 1.
  for (HandBus* h : {&halvex_hands, &zqwl_hands}) {
    h->model.add_slave(1);
    h->model.add_slave(126);
  }
  serial.finds = {{"modbus", true}, {"protobuf", true}};
  LogCapture cap;
  const Records found = run(true, std::nullopt, std::nullopt);
  // Halvex CAN FD and CAN come first, then ZQWL CAN FD and CAN, then the serial stubs: the stub
  // order of AnyProtocolOrderAndJoining, now with real records.
  EXPECT_EQ(found, (Records{
                       hand_record(P::CanFd, "halvex:0", 126, 5'000'000),
                       hand_record(P::Can, "halvex:0", 1, 0),
                       hand_record(P::CanFd, zqwl.path(), 126, 5'000'000),
                       hand_record(P::Can, zqwl.path(), 1, 0),
                       serial_record("modbus"),
                       serial_record("protobuf"),
                   }));
  EXPECT_TRUE(cap.contains(Level::Debug, "Port check: has_zqwl=true, has_serial=true, has_socketcan=false, has_halvex=true"));
  EXPECT_TRUE(cap.contains(Level::Info, "✅ Auto-detect: Found 6 device(s)"));
  EXPECT_EQ(halvex.open_handles(), 0u);
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External) << "every adapter closed again";
}

TEST_F(AutoDetectLinks, AnyProtocolStopsAtTheHalvexCanFdHand) {
  halvex_hands.model.add_slave(126);
  zqwl_hands.model.add_slave(126);
  serial.finds = {{"modbus", true}};
  // Without scan_all the first scanner, Halvex CAN FD, finds 126 and the run stops there.
  EXPECT_EQ(run(false, std::nullopt, std::nullopt), Records{hand_record(P::CanFd, "halvex:0", 126, 5'000'000)});
  EXPECT_TRUE(zqwl.config_packets().empty()) << "the ZQWL adapter never opened";
  EXPECT_TRUE(serial.calls.empty());
}

TEST_F(AutoDetectLinks, OneProtocolOverTheAdapters) {
  for (HandBus* h : {&halvex_hands, &zqwl_hands}) {
    h->model.add_slave(1);
    h->model.add_slave(126);
  }
  // CAN: the Halvex hand only, also with scan_all.
  EXPECT_EQ(run(true, std::nullopt, P::Can), Records{hand_record(P::Can, "halvex:0", 1, 0)});
  EXPECT_TRUE(zqwl.config_packets().empty());
  // No Halvex adapter: the ZQWL adapter of the port given.
  halvex.set_present(false);
  EXPECT_EQ(run(false, zqwl.path(), P::CanFd), Records{hand_record(P::CanFd, zqwl.path(), 126, 5'000'000)});
  EXPECT_EQ(run(false, std::string("/dev/ttyUSB5"), P::Can), Records{}) << "that port is no ZQWL adapter";
  // One-protocol CAN and CAN FD runs never reach the Modbus or protobuf stubs.
  EXPECT_TRUE(serial.calls.empty());
}

TEST(NimbalAutoDetect, UnsupportedProtocolGivesAnEmptyList) {
  LogCapture cap;
  // The C entry point returns an allocated list even when nothing is found: null devices and count
  // 0, released with free_detected_device_list.
  CDetectedDeviceList* list = nimbal_auto_detect(true, nullptr, PROTOCOL_ETHERCAT);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->devices, nullptr);
  EXPECT_EQ(list->count, 0u);
  free_detected_device_list(list);
  // The same three lines the dispatcher writes for value 4 in UnsupportedProtocols.
  EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{
                                    {Level::Info, "🔍 Auto-detect: scan_all=true, port=None, protocol=Some(EtherCAT)"},
                                    {Level::Warn, "Unsupported protocol for auto-detect: EtherCAT"},
                                    {Level::Warn, "❌ Auto-detect: No devices found"},
                                }));
}

// No adapter: the real USB library, and an empty port listing.
TEST(NimbalAutoDetect, NoAdapterOnTheMachine) {
  // Uses the real USB library with no adapter and, through NoListedPorts, an empty listing, so
  // every protocol tried comes back empty.
  n::halvex::set_halvex_usb_backend(nullptr);
  n::test::NoListedPorts none;  // whatever this machine has plugged in
  for (uint8_t protocol : {0, 255, 2, 3}) {
    SCOPED_TRACE(static_cast<int>(protocol));
    LogCapture cap;
    CDetectedDeviceList* list = nimbal_auto_detect(true, nullptr, protocol);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->devices, nullptr);
    EXPECT_EQ(list->count, 0u);
    free_detected_device_list(list);
    // Only the any-protocol bytes log a port check. Its line shows every flag false, so no scanner
    // runs.
    if (protocol == 0 || protocol == 255) {
      EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{
                                        {Level::Info, "🔍 Auto-detect: scan_all=true, port=None, protocol=None"},
                                        {Level::Debug, "Port check: has_zqwl=false, has_serial=false, has_socketcan=false, has_halvex=false"},
                                        {Level::Warn, "❌ Auto-detect: No devices found"},
                                    }));
    }
  }
}

TEST(NimbalAutoDetect, PortTextFromTheHost) {
  n::halvex::set_halvex_usb_backend(nullptr);
  LogCapture cap;
  // The leading 0xFF is not valid UTF-8. The logged port shows it as the replacement character
  // U+FFFD, bytes EF BF BD, before the readable rest.
  const char port[] = "\xFF/dev/nimbal-none";
  CDetectedDeviceList* list = nimbal_auto_detect(false, port, PROTOCOL_CAN);
  ASSERT_NE(list, nullptr);
  // /dev/nimbal-none is not a listed adapter, so the CAN scan finds nothing.
  EXPECT_EQ(list->count, 0u);
  free_detected_device_list(list);
  const auto lines = scanner_lines(cap);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "🔍 Auto-detect: scan_all=false, port=Some(\"\xEF\xBF\xBD/dev/nimbal-none\"), protocol=Some(Can)");
}

TEST_F(AutoDetectLinks, HostsGetTheHalvexHands) {
  halvex_hands.model.add_slave(2);
  // Slave 2 keeps the default type, which hosts see as HW_TESSO2_BASIC. Slave 127 is given the
  // touch-pressure type and is the one the CAN FD scan reports.
  halvex_hands.model.add_slave(127, n::HardwareType::Tesso2TouchPressure);
  struct Case { uint8_t protocol; bool all; size_t count; };
  // Any protocol without scan_all stops at the CAN FD hand; CAN finds the other.
  const Case cases[] = {{0, false, 1}, {255, false, 1}, {PROTOCOL_CAN, true, 1}, {0, true, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    CDetectedDeviceList* list = nimbal_auto_detect(c.all, nullptr, c.protocol);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, c.count);
    // For the any-protocol cases devices[0] is the CAN FD hand, because the Halvex CAN FD scan
    // runs first; for the CAN case it is slave 2.
    const CDetectedDevice& d = list->devices[0];
    if (c.protocol == PROTOCOL_CAN) {
      EXPECT_EQ(d.protocol, PROTOCOL_CAN);
      EXPECT_STREQ(d.port_name, "halvex:0");
      EXPECT_EQ(d.slave_id, 2);
      EXPECT_EQ(d.data_baudrate, 0u);
      EXPECT_EQ(d.hardware_type, HW_TESSO2_BASIC);
    } else {
      EXPECT_EQ(d.protocol, PROTOCOL_CAN_FD);
      EXPECT_STREQ(d.port_name, "halvex:0");
      EXPECT_EQ(d.slave_id, 127);
      // A 1 Mbit/s arbitration rate alongside the 5 Mbit/s data rate the scan found.
      EXPECT_EQ(d.baudrate, 1'000'000u);
      EXPECT_EQ(d.data_baudrate, 5'000'000u);
      EXPECT_EQ(d.hardware_type, HW_TESSO2_TOUCH_PRESSURE);
      EXPECT_EQ(d.sku_type, SKU_MEDIUM_RIGHT);
      EXPECT_STREQ(d.serial_number, "QZXTR2401100127");
      EXPECT_STREQ(d.firmware_version, "V2.0.9");
    }
    // With scan_all, the CAN record for slave 2 follows the CAN FD one.
    if (c.count == 2) {
      EXPECT_EQ(list->devices[1].slave_id, 2);
    }
    free_detected_device_list(list);
  }
}

// Every link through the real scanners and the process-wide port listing: the
// ZQWL adapter, a second-generation Modbus hand at 1 Mbit/s and a protobuf hand
// are listed as USB serial ports; the Halvex adapter sits on the USB bus.
TEST(AutoDetectEveryLink, AnyProtocolOrderThroughTheRealScanners) {
  HandBus halvex_hands;
  HandBus zqwl_hands;
  n::sim::ZqwlAdapterSim zqwl{zqwl_hands.bus};
  n::sim::HalvexSimAdapter halvex;
  n::halvex::set_halvex_usb_backend(&halvex);
  halvex.connect_bus(0, halvex_hands.bus);
  halvex.set_channel_count(1);
  for (HandBus* h : {&halvex_hands, &zqwl_hands}) {
    h->model.add_slave(1);
    h->model.add_slave(126);
  }
  n::test::RatedHand modbus_hand{1'000'000, {{127, n::HardwareType::Tesso2Basic}}};
  n::sim::ProtobufHand protobuf_hand;
  // Lists the ZQWL pseudo-terminal with the ZQWL vendor and product ids, and the two serial hands'
  // terminals, through the process-wide listing.
  n::test::ListedPorts ports({{zqwl.path(), kZqwlVid, 0x0100}, {modbus_hand.path()}, {protobuf_hand.path()}});
  if (!ports.available()) GTEST_SKIP() << "cannot list pseudo-terminals under /dev/tty names here";

  // The real scanners, with the adapters' per-candidate limit widened for a
  // loaded machine.
  n::Scanners s;
  n::AdapterScanOptions ample;
  ample.probe_limit_ms = kAmple;
  s.halvex_can = [ample](bool all) { return n::scan_halvex_can(all, ample); };
  s.halvex_canfd = [ample](bool all) { return n::scan_halvex_canfd(all, ample); };
  s.zqwl_can = [ample](const Port& p, bool all) { return n::scan_zqwl_can(p, all, ample); };
  s.zqwl_canfd = [ample](const Port& p, bool all) { return n::scan_zqwl_canfd(p, all, ample); };

  LogCapture cap;
  // The Modbus and protobuf slots stay as Scanners default-constructs them, and no port check is
  // passed. The Debug flags line checked below shows every link was found anyway.
  const Records found = n::auto_detect(true, std::nullopt, std::nullopt, s);
  ASSERT_EQ(found.size(), 6u);
  // The first four records come from the adapters in scan order. The serial records follow, Modbus
  // then protobuf, on listing entries 1 and 2.
  const Records adapters(found.begin(), found.begin() + 4);
  EXPECT_EQ(adapters, (Records{
                          hand_record(P::CanFd, "halvex:0", 126, 5'000'000),
                          hand_record(P::Can, "halvex:0", 1, 0),
                          hand_record(P::CanFd, ports.name(0), 126, 5'000'000),
                          hand_record(P::Can, ports.name(0), 1, 0),
                      }));
  EXPECT_EQ(found[4].protocol, P::Modbus);
  EXPECT_EQ(found[4].port_name, ports.name(1));
  EXPECT_EQ(found[4].slave_id, 127u);
  EXPECT_EQ(found[4].baudrate, 1'000'000u);
  EXPECT_EQ(found[4].hardware_type, n::HardwareType::Tesso2Basic);
  EXPECT_EQ(found[5].protocol, P::Protobuf);
  EXPECT_EQ(found[5].port_name, ports.name(2));
  EXPECT_TRUE(cap.contains(Level::Debug, "Port check: has_zqwl=true, has_serial=true, has_socketcan=false, has_halvex=true"));
  EXPECT_EQ(halvex.open_handles(), 0u);
  EXPECT_EQ(n::current_can_owner(), n::CanOwner::External) << "every adapter closed again";
  // Closes both devices and removes the simulated backend here, since this test has no fixture
  // teardown.
  n::close_zqwl_device();
  n::halvex::close_halvex_device();
  n::halvex::set_halvex_usb_backend(nullptr);
}
