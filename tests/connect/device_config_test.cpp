// The device-config detection entry points over simulated hands: given
// ports, listed ports, and the record handed to the host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connect/serial_detect_fixture.h"
#include "sim/protobuf_hand.h"
#include "sim/pty_device.h"
#include "support/listed_ports.h"
#include "qz_nimbal_sdk.h"

namespace n = nimbal;
using n::HardwareType;
using n::Level;
using n::LogCapture;
using n::test::Line;
using n::test::lines_of;
using n::test::RatedHand;

namespace {

// Log target that every lines_of query in this file filters on, so lines logged under other
// targets never enter the expected lists.
constexpr auto kCtx = n::test::kDeviceCtxTarget;

// Plain copy of the fields a CDeviceConfig carries; the defaulted equality lets one EXPECT_EQ
// compare protocol, port, rate and id together, and wrapping it in std::optional lets a NULL
// result compare equal to std::nullopt.
struct Record {
  uint8_t protocol;
  std::string port;
  uint32_t baudrate;
  uint8_t slave_id;
  friend bool operator==(const Record&, const Record&) = default;
};

// gtest calls this to print a Record when a comparison fails; protocol and slave_id are uint8_t,
// so they are widened to int to print as numbers rather than as raw characters.
void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << int(r.protocol) << ", " << r.port << ", " << r.baudrate << ", " << int(r.slave_id) << "}";
}

// The record's contents, released; nullopt for NULL.
std::optional<Record> take(CDeviceConfig* c) {
  // A NULL result means the search found nothing, so it maps to nullopt.
  if (c == nullptr) return std::nullopt;
  // port_name is copied into a std::string here, before the release below, because it points into
  // the record that free_device_config releases.
  Record r{c->protocol, c->port_name, c->baudrate, c->slave_id};
  // Every non-null result passes through this release, so tests that wrap each call in take leave
  // no record behind.
  free_device_config(c);
  return r;
}

// Rates tried by the Modbus detections, in order ("Tesso2 Baud460800").
std::vector<std::string> rates_tried(const LogCapture& cap) {
  std::vector<std::string> out;
  // substr(7) drops the seven characters of "Trying ", so a line reading "Trying Tesso2 baudrate:
  // Baud460800" becomes "Tesso2 baudrate: Baud460800", the form kQuickBoth holds.
  for (const auto& l : lines_of(cap, kCtx, {"Trying Tesso"})) out.push_back(l.message.substr(7));
  return out;
}

// Order of the quick search over both generations: three Tesso2 rates, then two Tesso1 rates.
// Tests use prefixes of it to show how far a search got; a Tesso1 hand at 115200 answers at the
// fourth entry, so only four are tried.
const std::vector<std::string> kQuickBoth{"Tesso2 baudrate: Baud460800", "Tesso2 baudrate: Baud1Mbps",
                                          "Tesso2 baudrate: Baud2Mbps", "Tesso1 baudrate: Baud115200",
                                          "Tesso1 baudrate: Baud460800"};

// With the quick flag set, a Tesso2 hand at 2 Mbps with id 127 is found by both the Tesso2-only
// search and the any-device search, and both report Modbus, the hand's path, that rate and that
// id.
TEST(DeviceConfig, Tesso2HandAtItsRateAndId) {
  RatedHand hand(2000000, {{127, HardwareType::Tesso2Basic}});
  EXPECT_EQ(take(auto_detect_modbus_tesso2(hand.path().c_str(), true)),
            (Record{PROTOCOL_MODBUS, hand.path(), 2000000, 127}));
  EXPECT_EQ(take(auto_detect_device(hand.path().c_str(), true)),
            (Record{PROTOCOL_MODBUS, hand.path(), 2000000, 127}));
}

// The any-device search passes the three Tesso2 rates and finds the hand at the first Tesso1 rate,
// so it tries exactly four entries; this path logs no "Successfully" line under kCtx, and the
// Tesso1-only search then finds the same record.
TEST(DeviceConfig, AnyDeviceFindsAFirstGenerationModbusHandWithoutASuccessLine) {
  RatedHand hand(115200, {{1, HardwareType::Tesso1Basic}});
  LogCapture cap;
  EXPECT_EQ(take(auto_detect_device(hand.path().c_str(), true)), (Record{PROTOCOL_MODBUS, hand.path(), 115200, 1}));
  EXPECT_EQ(rates_tried(cap), (std::vector<std::string>{kQuickBoth[0], kQuickBoth[1], kQuickBoth[2], kQuickBoth[3]}));
  EXPECT_TRUE(lines_of(cap, kCtx, {"Successfully"}).empty());
  EXPECT_EQ(take(auto_detect_modbus_tesso1(hand.path().c_str(), true)),
            (Record{PROTOCOL_MODBUS, hand.path(), 115200, 1}));
}

// A protobuf hand is reported as PROTOCOL_PROTOBUF at 115200 with slave id 10 by both the
// any-device and the Tesso1 searches, while the Tesso2 search returns NULL.
TEST(DeviceConfig, ProtobufHandIsFoundByTheProbe) {
  n::sim::ProtobufHand hand;
  hand.device().set_line_rate(115200);
  EXPECT_EQ(take(auto_detect_device(hand.path().c_str(), true)), (Record{PROTOCOL_PROTOBUF, hand.path(), 115200, 10}));
  EXPECT_EQ(take(auto_detect_modbus_tesso1(hand.path().c_str(), true)),
            (Record{PROTOCOL_PROTOBUF, hand.path(), 115200, 10}));
  // Request count taken just before the Tesso2 search, so the comparison below measures that one
  // call alone.
  const size_t probes = hand.requests().size();
  EXPECT_EQ(take(auto_detect_modbus_tesso2(hand.path().c_str(), true)), std::nullopt);
  EXPECT_EQ(hand.requests().size(), probes) << "the Tesso2 search makes no probe";
}

// On a port that never answers, the quick search tries all five entries and returns NULL; id 1 is
// asked exactly twice.
TEST(DeviceConfig, QuickSearchOfASilentPortMakesNoFullScan) {
  n::sim::PtyDevice silent;
  LogCapture cap;
  EXPECT_EQ(take(auto_detect_device(silent.path().c_str(), true)), std::nullopt);
  EXPECT_EQ(rates_tried(cap), kQuickBoth);
  EXPECT_EQ(lines_of(cap, kCtx, {"Trying slave_id: 0x1"}).size(), 2u)
      << "id 1 is asked only by the Tesso1 quick list, once per rate";
  // The probe's failure, alone on a debug line.
  EXPECT_EQ(lines_of(cap, kCtx, {"deadline"}), (std::vector<Line>{{Level::Debug, "deadline has elapsed"}}));
}

// The Tesso1-only search tries just the two Tesso1 entries of the quick list, and its failure
// shows as the same single debug line.
TEST(DeviceConfig, Tesso1SearchOfASilentPortLogsTheProbeFailure) {
  n::sim::PtyDevice silent;
  LogCapture cap;
  EXPECT_EQ(take(auto_detect_modbus_tesso1(silent.path().c_str(), true)), std::nullopt);
  EXPECT_EQ(rates_tried(cap), (std::vector<std::string>{kQuickBoth[3], kQuickBoth[4]}));
  EXPECT_EQ(lines_of(cap, kCtx, {"deadline"}), (std::vector<Line>{{Level::Debug, "deadline has elapsed"}}));
}

// A hand at slave id 5 is outside every quick list: only the full walk,
// which asks the ids from 1 up, finds it.
TEST(DeviceConfig, FullWalkFindsAHandOutsideTheQuickLists) {
  // One row per search entry point: the rate the hand runs at, the hand's type, and the rate
  // entries the log must show in order.
  struct Case {
    const char* name;
    CDeviceConfig* (*call)(const char*, bool);
    uint32_t rate;
    HardwareType hw;
    std::vector<std::string> rates;  // tried, in order
  };
  // With the quick flag false, the any-device row shows all five quick entries and then the first
  // Tesso2 rate again, where the walk finds id 5; the Tesso1 and Tesso2 rows each show only the
  // one entry at which the hand answers.
  const Case cases[] = {
      {"any device", auto_detect_device, 460800, HardwareType::Tesso2Basic,
       {kQuickBoth[0], kQuickBoth[1], kQuickBoth[2], kQuickBoth[3], kQuickBoth[4], kQuickBoth[0]}},
      {"Tesso1", auto_detect_modbus_tesso1, 115200, HardwareType::Tesso1Basic, {kQuickBoth[3]}},
      {"Tesso2", auto_detect_modbus_tesso2, 460800, HardwareType::Tesso2Basic, {kQuickBoth[0]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RatedHand hand(c.rate, {{5, c.hw}});
    LogCapture cap;
    EXPECT_EQ(take(c.call(hand.path().c_str(), false)), (Record{PROTOCOL_MODBUS, hand.path(), c.rate, 5}));
    EXPECT_EQ(rates_tried(cap), c.rates);
    // The last rate's ids, asked from 1 up to the hand.
    std::vector<std::string> ids;
    // Each "Trying Tesso" line clears the list, so after the loop it holds only the slave-id lines
    // logged after the last rate line, for example 0x1 through 0x5 for the hand at id 5.
    for (const auto& l : lines_of(cap, kCtx, {"Trying "})) {
      if (l.message.starts_with("Trying Tesso")) {
        ids.clear();
      } else {
        ids.push_back(l.message);
      }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"Trying slave_id: 0x1", "Trying slave_id: 0x2", "Trying slave_id: 0x3",
                                             "Trying slave_id: 0x4", "Trying slave_id: 0x5"}));
  }
}

// The given name ends in byte 0xFF, which is not valid UTF-8; the search reports the name with
// that byte replaced by U+FFFD. A symlink under the replaced name points to the hand, so the
// converted path is the one that opens.
TEST(DeviceConfig, NonUtf8PortNameComesBackWithReplacementCharacters) {
  RatedHand hand(460800, {{126, HardwareType::Tesso2Basic}});
  // mkdtemp rewrites the XXXXXX in place and creates a fresh directory, so runs do not collide
  // over the link name.
  char dir_template[] = "/tmp/nimbal-detect-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string converted = dir + "/port\xEF\xBF\xBD";  // U+FFFD
  ASSERT_EQ(symlink(hand.path().c_str(), converted.c_str()), 0);
  const std::string given = dir + "/port\xFF";
  EXPECT_EQ(take(auto_detect_modbus_tesso2(given.c_str(), true)), (Record{PROTOCOL_MODBUS, converted, 460800, 126}));
  // The link goes before the directory, since rmdir removes only empty directories.
  unlink(converted.c_str());
  rmdir(dir.c_str());
}

TEST(DeviceConfig, NoCandidatePortGivesNullAtOnce) {
  // With no port listed and a null port name, each of the three searches returns NULL and logs no
  // "Trying" line, so nothing is probed.
  n::test::NoListedPorts none;
  LogCapture cap;
  EXPECT_EQ(take(auto_detect_device(nullptr, true)), std::nullopt);
  EXPECT_EQ(take(auto_detect_modbus_tesso1(nullptr, true)), std::nullopt);
  EXPECT_EQ(take(auto_detect_modbus_tesso2(nullptr, true)), std::nullopt);
  EXPECT_TRUE(lines_of(cap, kCtx, {"Trying"}).empty());
}

// Parameters of one walk over two listed ports: the search to call, which hand sits on the second
// port, and the lines expected from the walk.
struct ListedCase {
  const char* name;
  std::function<CDeviceConfig*()> call;
  bool protobuf_hand;  // else a Tesso2 hand at 460800, id 126
  std::vector<Line> lines;  // "{0}" and "{1}" stand for the listed names
};

class DeviceConfigListed : public ::testing::TestWithParam<ListedCase> {};

// A silent port, then the hand's.
TEST_P(DeviceConfigListed, TriesEachPortInTurn) {
  const ListedCase& c = GetParam();
  n::sim::PtyDevice silent;
  // Only one of these two is built in each case; the unique_ptrs keep that hand alive to the end
  // of the test and leave the other one empty.
  std::unique_ptr<RatedHand> modbus;
  std::unique_ptr<n::sim::ProtobufHand> protobuf;
  std::string hand_path;
  if (c.protobuf_hand) {
    protobuf = std::make_unique<n::sim::ProtobufHand>();
    hand_path = protobuf->path();
  } else {
    modbus = std::make_unique<RatedHand>(460800, std::initializer_list<std::pair<uint8_t, HardwareType>>{
                                                     {126, HardwareType::Tesso2Basic}});
    hand_path = modbus->path();
  }
  // The silent port is listed first and the hand second, so every search must pass the silent port
  // before reaching the hand; when the listing cannot be made the test is skipped, not failed.
  n::test::ListedPorts ports({{silent.path()}, {hand_path}});
  if (!ports.available()) GTEST_SKIP() << "cannot list pseudo-terminals under /dev/tty names here";
  LogCapture cap;
  const auto record = take(c.call());
  ASSERT_TRUE(record);
  // The reported port is the listed name of the hand, not its pseudo-terminal path.
  EXPECT_EQ(record->port, ports.name(1));
  std::vector<Line> expected;
  // fmt::runtime is needed because the message is a runtime string; {0} and {1} are filled with
  // the two listed names.
  for (const auto& l : c.lines) expected.push_back({l.level, fmt::format(fmt::runtime(l.message), ports.name(0),
                                                                         ports.name(1))});
  // Only these four kinds of line are compared, so per-rate and per-id probe lines do not enter
  // the expected list.
  EXPECT_EQ(lines_of(cap, kCtx, {"Found multiple", "Trying port", "Successfully", "Failed to detect device"}),
            expected);
}

const Line kMultiple{Level::Warn, "Found multiple USB ports, will try each one"};
const Line kTry0{Level::Info, "Trying port: {0}"};
const Line kTry1{Level::Info, "Trying port: {1}"};

// Only the Tesso2 search logs a Debug failure line for the silent port, and its success line names
// no device kind; the other searches go straight from the first port's line to the second's. The
// last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Walks, DeviceConfigListed,
    ::testing::Values(
        ListedCase{"AnyDeviceTesso2", [] { return auto_detect_device(nullptr, true); }, false,
                   {kMultiple, kTry0, kTry1, {Level::Info, "Successfully detected Tesso2 device on port: {1}"}}},
        ListedCase{"AnyDeviceProtobuf", [] { return auto_detect_device(nullptr, true); }, true,
                   {kMultiple, kTry0, kTry1, {Level::Info, "Successfully detected Protobuf device on port: {1}"}}},
        ListedCase{"Tesso1Protobuf", [] { return auto_detect_modbus_tesso1(nullptr, true); }, true,
                   {kMultiple, kTry0, kTry1, {Level::Info, "Successfully detected Protobuf device on port: {1}"}}},
        ListedCase{"Tesso2", [] { return auto_detect_modbus_tesso2(nullptr, true); }, false,
                   {kMultiple,
                    kTry0,
                    {Level::Debug, "Failed to detect device on port {0}: Failed to detect Tesso2 device on port: {0}"},
                    kTry1,
                    {Level::Info, "Successfully detected device on port: {1}"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
