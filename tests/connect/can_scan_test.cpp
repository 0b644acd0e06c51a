// The CAN id scans over the simulated bus, behind the simulated ZQWL adapter
// or the host's CAN callbacks, and scan_can_devices for hosts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "connect/can_scan.h"
#include "device/device_context.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"
#include "sim/can_hand.h"
#include "sim/can_host.h"
#include "sim/canfd_hand.h"
#include "sim/modbus_hand_model.h"
#include "sim/sim_can_bus.h"
#include "sim/zqwl_adapter_sim.h"

using nimbal::Level;
using nimbal::LogCapture;
namespace n = nimbal;
using Ids = std::vector<uint8_t>;

// Limit for scans that must reach a hand behind the adapter: far above any
// exchange, so a loaded machine cannot turn an answer into a timeout.
constexpr uint64_t kAmple = 20'000;

namespace {

constexpr const char* kScanner = "qz_nimbal_sdk::nimbal::device_scanner";

// One captured log record reduced to its level and message, compared as a whole through the
// defaulted operator== so a test can match a line in a single expectation.
struct Line {
  Level level;
  std::string message;
  friend bool operator==(const Line&, const Line&) = default;
};

// Lets gtest print a Line in a failure message as the numeric level followed by the message text.
void PrintTo(const Line& l, std::ostream* os) { *os << static_cast<int>(l.level) << " " << l.message; }

// Keeps only records whose target equals kScanner, in recorded order, so logging from other
// modules during a scan cannot shift the indices the tests check.
std::vector<Line> scanner_lines(const LogCapture& cap) {
  std::vector<Line> out;
  for (const auto& r : cap.records()) {
    if (r.target == kScanner) out.push_back({r.level, r.message});
  }
  return out;
}

// Slave ids of the parameter reads the bus carried, in order.
Ids asked(const std::vector<n::sim::SimCanFrame>& frames) {
  Ids out;
  // Each frame id is decoded with parse_can_id and only its slave field is kept, so a scan that
  // tries 1 and then 2 yields {1, 2}.
  for (const auto& f : frames) out.push_back(n::sim::parse_can_id(f.id).slave);
  return out;
}

// CAN 2.0 hands on a bus behind the simulated ZQWL adapter.
class CanScan : public ::testing::Test {
 protected:
  // The node at 0, 0 passes every frame to the CAN hand, and the hand's return value is what the
  // bus answers. It is registered in the constructor, so it exists before open() starts the
  // adapter.
  CanScan() {
    bus.add_node(0, 0, [this](const n::sim::SimCanFrame& f) { return hand.on_frame(f.id, f.data); });
  }
  // Closes the adapter after each test so that the next test's init_zqwl_device starts from a
  // closed device.
  void TearDown() override { n::close_zqwl_device(); }

  // Slaves must be in the model before the device opens. Clearing the bus afterwards drops frames
  // sent while opening, so transmitted() holds only the scan's requests.
  void open(std::initializer_list<uint8_t> slaves) {
    for (uint8_t s : slaves) model.add_slave(s);
    // Both bitrates are 1'000'000 and the last argument is false, unlike the CAN FD fixture, which
    // passes 5'000'000 and true.
    n::init_zqwl_device(adapter.path(), 1'000'000, 1'000'000, false);
    bus.clear_transmitted();
  }

  // Declaration order matters: members are built in this order, so model exists before hand refers
  // to it and bus exists before adapter refers to it.
  n::sim::ModbusHandModel model;
  n::sim::CanHand hand{model};
  n::sim::SimCanBus bus;
  n::sim::ZqwlAdapterSim adapter{bus};
};

// With no candidate list the scan tries 1 and then 2. Only slave 2 is in the model, so id 1 fails
// and id 2 answers with the 3 stored in holding register 901.
TEST_F(CanScan, DefaultsFindAHandAtTheSecondId) {
  open({2});
  model.set(2, n::sim::RegisterKind::Holding, 901, 3);
  LogCapture cap;
  EXPECT_EQ(n::scan_can_ids(std::nullopt, kAmple), std::optional<uint8_t>(2));
  EXPECT_EQ(asked(bus.transmitted()), (Ids{1, 2}));
  const auto lines = scanner_lines(cap);
  // Five lines: the candidate list, the attempt and the failure for id 1, the attempt for id 2,
  // and the found line.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Line{Level::Info, "扫描 CAN 设备，候选 ID: [1, 2]"}));
  EXPECT_EQ(lines[1], (Line{Level::Debug, "尝试设备 ID 1..."}));
  EXPECT_EQ(lines[2].level, Level::Debug);
  // Id 1 has no slave behind it, so its failure may be reported either as an error or as a
  // timeout; both forms are accepted.
  EXPECT_TRUE(lines[2].message.starts_with("设备 ID 1 错误: ") || lines[2].message == "设备 ID 1 超时")
      << lines[2].message;
  EXPECT_EQ(lines[3], (Line{Level::Debug, "尝试设备 ID 2..."}));
  // The reply after its echoed address: the SKU byte and the padding.
  EXPECT_EQ(lines[4], (Line{Level::Info, "✅ 找到设备 ID 2, SkuType: [03, 00, 00, 00, 00, 00, 00]"}))
      << lines[4].message;
}

// Slave 1 answers the first request, so the scan stops there and id 2 never reaches the bus.
TEST_F(CanScan, FirstOfTwoHandsAnswersAndTheSecondIsNeverAsked) {
  open({1, 2});
  model.set(1, n::sim::RegisterKind::Holding, 901, 2);
  LogCapture cap;
  // The largest limit is no limit at all, not an overflow into a small one.
  EXPECT_EQ(n::scan_can_ids(Ids{1, 2}, UINT64_MAX), std::optional<uint8_t>(1));
  EXPECT_EQ(asked(bus.transmitted()), (Ids{1}));
  EXPECT_TRUE(cap.contains(Level::Info, "✅ 找到设备 ID 1, SkuType: [02, 00, 00, 00, 00, 00, 00]"));
}

// With an empty model no id answers, so every candidate is tried and the scan returns nullopt.
TEST_F(CanScan, NoHandAnswers) {
  open({});
  LogCapture cap;
  EXPECT_EQ(n::scan_can_ids(Ids{4, 5, 6}, kAmple), std::nullopt);
  // The last request may still be on its way through the simulated adapter.
  bus.wait_transmitted(3, std::chrono::seconds(10));
  EXPECT_EQ(asked(bus.transmitted()), (Ids{4, 5, 6}));
  const auto lines = scanner_lines(cap);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), (Line{Level::Info, "扫描 CAN 设备，候选 ID: [4, 5, 6]"}));
  EXPECT_EQ(lines.back(), (Line{Level::Debug, "未找到任何 CAN 设备"}));
  // Eight lines: the candidate line, an attempt and a failure for each of the three ids, and the
  // nothing-found line, 1 + 3 × 2 + 1.
  EXPECT_EQ(lines.size(), 8u);
}

// Slave 1 exists, yet an empty list sends no frame and logs only the candidate line and the
// nothing-found line.
TEST_F(CanScan, EmptyListTriesNothing) {
  open({1});
  LogCapture cap;
  EXPECT_EQ(n::scan_can_ids(Ids{}, kAmple), std::nullopt);
  EXPECT_TRUE(bus.transmitted().empty());
  EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{{Level::Info, "扫描 CAN 设备，候选 ID: []"},
                                                   {Level::Debug, "未找到任何 CAN 设备"}}));
}

// A zero limit leaves no time for an answer through the adapter, so both default ids time out even
// though slaves 1 and 2 exist.
TEST_F(CanScan, ZeroLimitThroughTheAdapterTimesOut) {
  open({1, 2});
  LogCapture cap;
  EXPECT_EQ(n::scan_can_ids(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{{Level::Info, "扫描 CAN 设备，候选 ID: [1, 2]"},
                                                   {Level::Debug, "尝试设备 ID 1..."},
                                                   {Level::Debug, "设备 ID 1 超时"},
                                                   {Level::Debug, "尝试设备 ID 2..."},
                                                   {Level::Debug, "设备 ID 2 超时"},
                                                   {Level::Debug, "未找到任何 CAN 设备"}}));
}

// A candidate above 15 would reach the hand at its low four bits (19 -> 3).
TEST_F(CanScan, CandidatesAbove15AreSkipped) {
  open({3});
  LogCapture cap;
  // Ids 19, 255 and 16 are skipped before any frame is sent; only 3 is tried, and it is found.
  EXPECT_EQ(n::scan_can_ids(Ids{19, 255, 16, 3}, kAmple), std::optional<uint8_t>(3));
  EXPECT_EQ(asked(bus.transmitted()), (Ids{3}));
  const auto lines = scanner_lines(cap);
  // Six lines: the candidate list, three skips, the attempt for 3, and the found line.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], (Line{Level::Info, "扫描 CAN 设备，候选 ID: [19, 255, 16, 3]"}));
  EXPECT_EQ(lines[1], (Line{Level::Debug, "设备 ID 19 超出 CAN 2.0 的 ID 范围 (0-15)，跳过"}));
  EXPECT_EQ(lines[2], (Line{Level::Debug, "设备 ID 255 超出 CAN 2.0 的 ID 范围 (0-15)，跳过"}));
  EXPECT_EQ(lines[3], (Line{Level::Debug, "设备 ID 16 超出 CAN 2.0 的 ID 范围 (0-15)，跳过"}));
  EXPECT_EQ(lines[4], (Line{Level::Debug, "尝试设备 ID 3..."}));

  // Clears both the log and the bus record so that the second scan is checked on its own.
  cap.clear();
  bus.clear_transmitted();
  EXPECT_EQ(n::scan_can_ids(Ids{19}, kAmple), std::nullopt) << "never reports an id it did not reach";
  EXPECT_TRUE(bus.transmitted().empty());
}

// The hand echoes address 8 instead of the requested one, so each default id ends in an error that
// names an address mismatch, and nothing is found.
TEST_F(CanScan, ReplyForAnotherParameterIsAnError) {
  open({1, 2});
  hand.echo_wrong_address(8);
  LogCapture cap;
  EXPECT_EQ(n::scan_can_ids(std::nullopt, kAmple), std::nullopt);
  const auto lines = scanner_lines(cap);
  // Six lines, with the errors for ids 1 and 2 at indices 2 and 4.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_TRUE(lines[2].message.starts_with("设备 ID 1 错误: ")) << lines[2].message;
  EXPECT_NE(lines[2].message.find("address mismatch"), std::string::npos) << lines[2].message;
  EXPECT_TRUE(lines[4].message.starts_with("设备 ID 2 错误: ")) << lines[4].message;
}

// The host's CAN callbacks: a hand that answers inside the transmit callback
// answers at once, so even a zero limit takes it.
class CanScanHost : public ::testing::Test {
 protected:
  // No adapter is opened here, so the fixture has no TearDown. host is declared after hand, so it
  // is built from a hand that already exists.
  n::sim::ModbusHandModel model;
  n::sim::CanHand hand{model};
  n::sim::CanHostBus host{hand};
};

TEST_F(CanScanHost, DefaultCandidatesAndLimit) {
  model.add_slave(1);
  LogCapture cap;
  // With both arguments nullopt the defaults apply: candidates 1 and 2, and the default limit.
  // Slave 1 answers the first request.
  EXPECT_EQ(n::scan_can_ids(std::nullopt, std::nullopt), std::optional<uint8_t>(1));
  EXPECT_EQ(scanner_lines(cap).front(), (Line{Level::Info, "扫描 CAN 设备，候选 ID: [1, 2]"}));
  // Exactly one frame is sent, because the first candidate answers.
  ASSERT_EQ(host.sent().size(), 1u);
  EXPECT_EQ(host.sent()[0].id, 0xD6u) << "parameter read of slave 1, all channels";
  EXPECT_EQ(host.sent()[0].data, (Ids{1, 0, 0, 0, 0, 0, 0, 0}));
}

// A zero limit still finds slave 2, because the host hand answers inside the transmit callback. Id
// 1 ends in an error rather than a timeout.
TEST_F(CanScanHost, ZeroLimitWithAnImmediateAnswer) {
  model.add_slave(2);
  LogCapture cap;
  EXPECT_EQ(n::scan_can_ids(Ids{1, 2}, 0), std::optional<uint8_t>(2));
  const auto lines = scanner_lines(cap);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[2].message.starts_with("设备 ID 1 错误: ")) << lines[2].message;
  EXPECT_TRUE(lines[4].message.starts_with("✅ 找到设备 ID 2, SkuType: ")) << lines[4].message;
}

TEST_F(CanScanHost, ScanCanDevicesForHosts) {
  model.add_slave(2);
  // The table checks the following: a nullptr list or a count of 0 falls back to the defaults [1,
  // 2]; two_first with count 2 asks only 2, which answers; none returns 0; above sends no frame at
  // all.
  const uint8_t two_first[] = {2, 1};
  const uint8_t none[] = {5, 6};
  const uint8_t above[] = {18};  // 18 & 0xF == 2: skipped
  struct Case {
    const uint8_t* ids;
    size_t count;
    // 0 means that no device was found.
    uint8_t want;
    Ids asked;
    const char* info;
  };
  const Case cases[] = {
      {nullptr, 0, 2, {1, 2}, "扫描 CAN 设备，候选 ID: [1, 2]"},
      {nullptr, 3, 2, {1, 2}, "扫描 CAN 设备，候选 ID: [1, 2]"},
      {two_first, 0, 2, {1, 2}, "扫描 CAN 设备，候选 ID: [1, 2]"},
      {two_first, 2, 2, {2}, "扫描 CAN 设备，候选 ID: [2, 1]"},
      {none, 2, 0, {5, 6}, "扫描 CAN 设备，候选 ID: [5, 6]"},
      {above, 1, 0, {}, "扫描 CAN 设备，候选 ID: [18]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // Clears the host's record of sent frames so that each case's asked list is checked alone.
    host.clear();
    LogCapture cap;
    EXPECT_EQ(scan_can_devices(c.ids, c.count, 0), c.want);
    Ids sent;
    for (const auto& call : host.sent()) sent.push_back(n::sim::parse_can_id(call.id).slave);
    EXPECT_EQ(sent, c.asked);
    EXPECT_TRUE(cap.contains(Level::Info, c.info));
  }
}

// CAN FD: a hand at one of the default ids behind the simulated adapter.
class CanFdScan : public ::testing::Test {
 protected:
  // The FD hand attaches itself to the bus instead of being added as a node, as the CAN 2.0
  // fixture does.
  CanFdScan() { fd_hand.attach(bus); }
  void TearDown() override { n::close_zqwl_device(); }

  void open(std::initializer_list<uint8_t> slaves) {
    for (uint8_t s : slaves) model.add_slave(s);
    // A data bitrate of 5'000'000 and true open the adapter for CAN FD.
    n::init_zqwl_device(adapter.path(), 1'000'000, 5'000'000, true);
    bus.clear_transmitted();
  }

  n::sim::ModbusHandModel model;
  n::sim::CanFdHand fd_hand{model};
  n::sim::SimCanBus bus;
  n::sim::ZqwlAdapterSim adapter{bus};
  // One context serves every scan_canfd_ids call within a test.
  n::DeviceContext ctx = n::DeviceContext::create(n::ProtocolType::CanFd, 1);
};

// The FD defaults are 126 and 127, logged in hex. Only 127 is in the model, so 0x7E fails and 0x7F
// answers; the 4 stored in register 901 is logged as a SkuType name.
TEST_F(CanFdScan, DefaultsFindTheHandAt127) {
  open({127});
  model.set(127, n::sim::RegisterKind::Holding, 901, 4);
  LogCapture cap;
  EXPECT_EQ(n::scan_canfd_ids(ctx, std::nullopt, kAmple), std::optional<uint8_t>(127));
  const auto lines = scanner_lines(cap);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], (Line{Level::Info, "扫描 CANFD 设备，候选 ID: [126, 127]"}));
  EXPECT_EQ(lines[1], (Line{Level::Debug, "尝试设备 ID 0x7E..."}));
  EXPECT_TRUE(lines[2].message.starts_with("设备 ID 0x7E 错误: ") || lines[2].message == "设备 ID 0x7E 超时")
      << lines[2].message;
  EXPECT_EQ(lines[3], (Line{Level::Debug, "尝试设备 ID 0x7F..."}));
  EXPECT_EQ(lines[4], (Line{Level::Info, "✅ 找到 CANFD 设备 ID 0x7F, SkuType: SmallLeft"}));
}

TEST_F(CanFdScan, TwoHandsNoneAndZeroLimit) {
  // Slaves 5 and 6 both exist, and the four blocks below all run against the same open device.
  open({5, 6});
  {
    LogCapture cap;
    EXPECT_EQ(n::scan_canfd_ids(ctx, Ids{6, 5}, kAmple), std::optional<uint8_t>(6));
    // The slave is taken from bits 16 to 23 of each frame id the FD hand received. Since 6 is
    // listed first and answers, every frame must carry 6.
    for (const auto& f : fd_hand.received()) EXPECT_EQ((f.id >> 16) & 0xFF, 6u) << "5 is never asked";
  }
  {
    LogCapture cap;
    EXPECT_EQ(n::scan_canfd_ids(ctx, Ids{}, kAmple), std::nullopt);
    EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{{Level::Info, "扫描 CANFD 设备，候选 ID: []"},
                                                     {Level::Debug, "未找到任何 CANFD 设备"}}));
  }
  {
    LogCapture cap;
    // Id 9 is not in the model, which gives four lines: the candidates, one attempt, its failure,
    // and the nothing-found line.
    EXPECT_EQ(n::scan_canfd_ids(ctx, Ids{9}, kAmple), std::nullopt);
    const auto lines = scanner_lines(cap);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines.back(), (Line{Level::Debug, "未找到任何 CANFD 设备"}));
  }
  {
    LogCapture cap;
    // A zero limit through the adapter times out both existing slaves, just as in the CAN 2.0
    // zero-limit test.
    EXPECT_EQ(n::scan_canfd_ids(ctx, Ids{5, 6}, 0), std::nullopt);
    EXPECT_EQ(scanner_lines(cap), (std::vector<Line>{{Level::Info, "扫描 CANFD 设备，候选 ID: [5, 6]"},
                                                     {Level::Debug, "尝试设备 ID 0x05..."},
                                                     {Level::Debug, "设备 ID 0x05 超时"},
                                                     {Level::Debug, "尝试设备 ID 0x06..."},
                                                     {Level::Debug, "设备 ID 0x06 超时"},
                                                     {Level::Debug, "未找到任何 CANFD 设备"}}));
  }
}

}  // namespace
