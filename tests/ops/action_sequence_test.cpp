// Storing and running action sequences on the simulated hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/action_sequence.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;

namespace {

constexpr uint8_t kSlave = 1;
constexpr auto T1 = HardwareType::Tesso1Basic;
constexpr auto T2 = HardwareType::Tesso2Basic;

// An expected register write to the test slave.
HeardWrite w(uint16_t address, std::vector<uint16_t> values) { return {kSlave, address, std::move(values)}; }

// Fills count rows of length values with 100 * r + i, so every row differs and a misordered or
// repeated row shows in the comparison.
std::vector<std::vector<uint16_t>> rows_of(size_t count, size_t length) {
  std::vector<std::vector<uint16_t>> rows(count, std::vector<uint16_t>(length));
  for (size_t r = 0; r < count; ++r) {
    for (size_t i = 0; i < length; ++i) rows[r][i] = static_cast<uint16_t>(100 * r + i);
  }
  return rows;
}

}  // namespace

// Identifiers 1 to 6 are the default gestures, 7 to 9 map to CustomGesture22 to 24, and 10 to 30
// map to CustomGesture1 to 21. Anything else prints as ActionId(n).
TEST(ActionNames, EveryRangeAndOutside) {
  const std::pair<uint8_t, const char*> names[] = {
      {1, "DefaultGestureOpen"}, {2, "DefaultGestureFist"},     {3, "DefaultGesturePinchTwo"},
      {4, "DefaultGesturePinchThree"}, {5, "DefaultGesturePinchSide"}, {6, "DefaultGesturePoint"},
      {7, "CustomGesture22"},    {9, "CustomGesture24"},        {10, "CustomGesture1"},
      {30, "CustomGesture21"},   {0, "ActionId(0)"},            {31, "ActionId(31)"}};
  for (auto [id, name] : names) EXPECT_EQ(action_id_name(id), name) << int(id);
}

class ActionStore : public ::testing::TestWithParam<LinkKind> {};

// A store writes register 1098 with a step in the high byte and the id in the low byte (0x010C to
// start id 12, 0x020C to finish). Between those it writes the row count to 1099, then each row to
// 1100 in order. Afterwards the simulated hand holds the rows under that id.
TEST_P(ActionStore, WriteOrderAndTheHandKeepsTheRows) {
  HandLink link(GetParam(), {{kSlave, T2}});
  const auto rows = rows_of(3, 27);
  transfer_action_sequence(link.ctx(), kSlave, 12, rows);
  EXPECT_EQ(link.writes(), (std::vector<HeardWrite>{w(1098, {0x010C}), w(1099, {3}), w(1100, rows[0]),
                                                    w(1100, rows[1]), w(1100, rows[2]), w(1098, {0x020C})}))
      << describe(link.writes());
  const auto sys = link.model().system(kSlave);
  ASSERT_EQ(sys.sequences.count(12), 1u);
  EXPECT_EQ(sys.sequences.at(12), rows);

  // An empty sequence: start, zero rows, finish.
  link.clear();
  // Id 30 is 0x1E, so the start and finish words are 0x011E and 0x021E.
  transfer_action_sequence(link.ctx(), kSlave, 30, {});
  EXPECT_EQ(link.writes(), (std::vector<HeardWrite>{w(1098, {0x011E}), w(1099, {0}), w(1098, {0x021E})}));
}

INSTANTIATE_TEST_SUITE_P(Links, ActionStore, ::testing::Values(LinkKind::Rtu, LinkKind::HostCallbacks,
                                                               LinkKind::HostOperation, LinkKind::CanFd),
                         [](const auto& info) { return link_test_name(info.param); });

// A Tesso1Basic hand takes rows of exactly 20 values. A 27-value row is refused with an error
// logged and nothing written. Two 20-value rows go through as start, count, two rows and finish:
// five writes.
TEST(ActionStore, RefusedBeforeAnythingIsSent) {
  {
    HandLink link(LinkKind::Rtu, {{kSlave, T1}});
    LogCapture cap;
    EXPECT_EQ(error_of([&] { transfer_action_sequence(link.ctx(), kSlave, 3, rows_of(1, 27)); }),
              "Each sequence must have exactly 20 elements");
    EXPECT_TRUE(cap.contains(Level::Error, "Each sequence must have exactly 20 elements"));
    EXPECT_TRUE(link.nothing_sent());
    transfer_action_sequence(link.ctx(), kSlave, 3, rows_of(2, 20));
    EXPECT_EQ(link.writes().size(), 5u);
  }
  // Ids outside 1..30 would overwrite a gesture nobody named.
  for (uint8_t id : {0, 31, 255}) {
    HandLink link(LinkKind::Rtu, {{kSlave, T2}});
    EXPECT_EQ(error_of([&] { transfer_action_sequence(link.ctx(), kSlave, id, rows_of(1, 27)); }),
              fmt::format("invalid action id: {} (must be 1-30)", id));
    EXPECT_TRUE(link.nothing_sent());
    EXPECT_TRUE(link.model().system(kSlave).sequences.empty());
  }
  HandLink link(LinkKind::Rtu, {{kSlave, T2}});
  // For slave 248 only a non-empty error is required, and still nothing may be sent.
  EXPECT_NE(error_of([&] { transfer_action_sequence(link.ctx(), 248, 1, {}); }), "");
  EXPECT_TRUE(link.nothing_sent());
}

// A row is appended by the hand: it goes out once, and a lost one fails the store.
TEST(ActionStore, EachRowIsSentOnceAndItsLossReported) {
  HandLink link(LinkKind::Rtu, {{kSlave, T2}});
  const auto rows = rows_of(2, 27);
  // As the expected writes show, the zero-delay fault lets the start and count writes through, and
  // the silence lands on the first row. The store then fails without resending that row or writing
  // the finish.
  link.model().add_fault(kSlave, sim::Fault::delayed(std::chrono::milliseconds(0)), 2);
  link.model().add_fault(kSlave, sim::Fault::silence());  // the first row's reply is lost
  EXPECT_NE(error_of([&] { transfer_action_sequence(link.ctx(), kSlave, 8, rows); }), "");
  EXPECT_EQ(link.writes(), (std::vector<HeardWrite>{w(1098, {0x0108}), w(1099, {2}), w(1100, rows[0])}))
      << describe(link.writes());
  EXPECT_EQ(link.model().system(kSlave).sequences.count(8), 0u);

  link.clear();
  // Here three writes pass and the fourth, the second row, gets an exception reply. So four writes
  // go out and no finish.
  link.model().add_fault(kSlave, sim::Fault::delayed(std::chrono::milliseconds(0)), 3);
  link.model().add_fault(kSlave, sim::Fault::exception(4));
  EXPECT_NE(error_of([&] { transfer_action_sequence(link.ctx(), kSlave, 8, rows); }), "");
  EXPECT_EQ(link.writes().size(), 4u);
}

TEST(ActionStore, CanLinkHasNoRegistersToWrite) {
  // A CAN 2.0 link refuses to store sequences and puts no frame on the bus.
  HandLink link(LinkKind::Can2, {{kSlave, T2}});
  EXPECT_NE(error_of([&] { transfer_action_sequence(link.ctx(), kSlave, 1, {}); }), "");
  EXPECT_TRUE(link.can_frames().empty());
}

// On CAN 2.0 a run is one ParamConfig frame with data {22, id} padded to 8 bytes; on the other
// links it is the word 0x0605 to register 1098. Either way the model records the run.
TEST(ActionRun, EveryLink) {
  for (LinkKind kind : kAllLinks) {
    SCOPED_TRACE(link_name(kind));
    HandLink link(kind, {{kSlave, T1}});
    run_action_sequence(link.ctx(), kSlave, 5);
    if (kind == LinkKind::Can2) {
      std::vector<uint8_t> data = {22, 5};
      data.resize(8, 0);
      EXPECT_EQ(link.can_frames(), std::vector<sim::SimCanFrame>{frame(kSlave, cmd::ParamConfig, kAllChannel, data)});
    } else {
      EXPECT_EQ(link.writes(), std::vector<HeardWrite>{w(1098, {0x0605})});
    }
    EXPECT_EQ(link.model().system(kSlave).runs, std::vector<uint8_t>{5});
  }
}

// Only kApiAction lines are compared. The store logs its start, its row count and its finish, but
// no line per row.
TEST(ActionRun, LogLines) {
  HandLink link(LinkKind::Rtu, {{kSlave, T2}});
  LogCapture cap;
  run_action_sequence(link.ctx(), kSlave, 5);
  transfer_action_sequence(link.ctx(), kSlave, 10, rows_of(1, 27));
  std::vector<std::string> lines;
  for (const auto& r : cap.records()) {
    if (r.target == targets::kApiAction) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "run_action_sequence: DefaultGesturePinchSide",
                       "Slave[1], set_action_cmd: Run, DefaultGesturePinchSide",
                       "transfer_action_sequence: CustomGesture1",
                       "Slave[1], set_action_cmd: SetStart, CustomGesture1",
                       "transfer_action_sequence len: 1, CustomGesture1",
                       "Slave[1], set_action_cmd: SetFinish, CustomGesture1",
                   }));
}
