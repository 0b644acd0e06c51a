// Finger motion commands over every link, against the simulated hand.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/motor_control.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using ops::set_finger_current;
using ops::set_finger_currents;
using ops::set_finger_position;
using ops::set_finger_position_with_millis;
using ops::set_finger_position_with_speed;
using ops::set_finger_positions;
using ops::set_finger_positions_and_durations;
using ops::set_finger_positions_and_speeds;
using ops::set_finger_pwm;
using ops::set_finger_pwms;
using ops::set_finger_speed;
using ops::set_finger_speeds;

namespace {

// Slave id for every row; it appears in the expected "slave[2]" failure text in MotionRegisters.
constexpr uint8_t kSlave = 2;
constexpr auto T1 = HardwareType::Tesso1Basic;
constexpr auto T2 = HardwareType::Tesso2Basic;
// Unit mode is set on the context before each row, so the same call can expect different writes in
// N and P.
constexpr auto N = FingerUnitMode::Normalized;
constexpr auto P = FingerUnitMode::Physical;
// Refused only by the CAN 2.0 link and by contexts with no link at all; register links never use
// it.
const std::string kNoFormError = "Operation requires Modbus or CAN FD protocol";

using Op = std::function<void(DeviceContext&, uint8_t)>;

// MotionTable requires every non-CAN 2.0 link to succeed with regs, so only the CAN 2.0 link may
// refuse a row.
struct Case {
  const char* name;
  HardwareType hw;
  FingerUnitMode mode;
  Op op;
  std::vector<HeardWrite> regs;  // what a register link writes
  std::vector<sim::SimCanFrame> can;
  std::string can_error;  // the CAN 2.0 link refuses instead
};

HeardWrite w(uint16_t address, std::vector<uint16_t> values) { return {kSlave, address, std::move(values)}; }
// Expected frame to kSlave. Single-finger commands use the finger's channel (Thumb 0, Index 2,
// Middle 3, Pinky 5), and all-finger commands use channel 6.
sim::SimCanFrame c(uint8_t command, uint8_t channel, std::vector<uint8_t> data) {
  return frame(kSlave, command, channel, std::move(data));
}
// Single-finger payload: the value sits in byte 2 and bytes 0-1 stay zero, matching the all-finger
// frames, which carry their six values in bytes 2-7.
std::vector<uint8_t> b2(uint8_t v) { return {0, 0, v, 0, 0, 0, 0, 0}; }

// Casts each int, so negative literals wrap into uint16_t or stay signed in int16_t, as the called
// API's list type needs.
template <typename T>
std::vector<T> list(std::initializer_list<int> v) {
  std::vector<T> out;
  for (int x : v) out.push_back(static_cast<T>(x));
  return out;
}

const std::vector<Case>& cases() {
  // Tesso2 single position writes finger, position and a 1000 ms duration at 1052. Tesso1 writes
  // 1010 plus the finger, scaled to tenths in N (700 to 70, 5000 clamped to 100) and clamped to
  // 1000 in P. Tesso2 positions pack two percent bytes per register, low byte first: {1000, 0}
  // gives 100, {500, 500} gives 50 + 50 * 256 = 12850, {10, 20} gives 513. Millis writes raw at
  // 1052 on both layouts, while CAN caps 3000 ms at 100 steps.
  static const std::vector<Case> all = {
      // set_finger_position
      {"position T2", T2, N, [](auto& x, auto s) { set_finger_position(x, s, Finger::Middle, 700); },
       {w(1052, {3, 700, 1000})}, {c(cmd::Position, 3, b2(70))}, ""},
      {"position T2 physical", T2, P, [](auto& x, auto s) { set_finger_position(x, s, Finger::Middle, 700); },
       {w(1052, {3, 700, 1000})}, {}, "position 700 does not fit in one CAN 2.0 byte in Physical unit mode (0-255)"},
      {"position T2 physical fits", T2, P, [](auto& x, auto s) { set_finger_position(x, s, Finger::Middle, 200); },
       {w(1052, {3, 200, 1000})}, {c(cmd::Position, 3, b2(200))}, ""},
      {"position T1 scaled", T1, N, [](auto& x, auto s) { set_finger_position(x, s, Finger::Middle, 700); },
       {w(1013, {70})}, {c(cmd::Position, 3, b2(70))}, ""},
      {"position T1 physical", T1, P, [](auto& x, auto s) { set_finger_position(x, s, Finger::Middle, 700); },
       {w(1013, {700})}, {}, "position 700 does not fit in one CAN 2.0 byte in Physical unit mode (0-255)"},
      {"position T1 clamped", T1, N, [](auto& x, auto s) { set_finger_position(x, s, Finger::Thumb, 5000); },
       {w(1010, {100})}, {c(cmd::Position, 0, b2(100))}, ""},
      {"position T1 physical clamped", T1, P, [](auto& x, auto s) { set_finger_position(x, s, Finger::Pinky, 5000); },
       {w(1015, {1000})}, {}, "position 5000 does not fit in one CAN 2.0 byte in Physical unit mode (0-255)"},

      // set_finger_positions
      {"positions T2 packed", T2, N,
       [](auto& x, auto s) { set_finger_positions(x, s, list<uint16_t>({1000, 0, 500, 500, 10, 20})); },
       {w(1070, {100, 50 + 50 * 256, 1 + 2 * 256})}, {c(cmd::Position, 6, {0, 0, 100, 0, 50, 50, 1, 2})}, ""},
      {"positions T2 physical", T2, P,
       [](auto& x, auto s) { set_finger_positions(x, s, list<uint16_t>({1000, 0, 500, 500, 10, 20})); },
       {w(1070, {100, 50 + 50 * 256, 1 + 2 * 256})}, {},
       "position 1000 does not fit in one CAN 2.0 byte in Physical unit mode (0-255)"},
      {"positions T1 scaled and clamped", T1, N,
       [](auto& x, auto s) { set_finger_positions(x, s, list<uint16_t>({1200, 1000, 999, 5, 0, 500})); },
       {w(1010, {100, 100, 99, 0, 0, 50})}, {c(cmd::Position, 6, {0, 0, 100, 100, 99, 0, 0, 50})}, ""},
      {"positions T1 physical", T1, P,
       [](auto& x, auto s) { set_finger_positions(x, s, list<uint16_t>({255, 0, 100, 7, 200, 3})); },
       {w(1010, {255, 0, 100, 7, 200, 3})}, {c(cmd::Position, 6, {0, 0, 255, 0, 100, 7, 200, 3})}, ""},

      // set_finger_position_with_millis: capped at 1000 ms in 10 ms steps on CAN, raw in registers
      {"millis T2", T2, N, [](auto& x, auto s) { set_finger_position_with_millis(x, s, Finger::Index, 500, 3000); },
       {w(1052, {2, 500, 3000})}, {c(cmd::PositionWithDuration, 2, {0x11, 50, 100, 0, 0, 0, 0, 0})}, ""},
      {"millis T1 physical", T1, P,
       [](auto& x, auto s) { set_finger_position_with_millis(x, s, Finger::Index, 200, 250); },
       {w(1052, {2, 200, 250})}, {c(cmd::PositionWithDuration, 2, {0x11, 200, 25, 0, 0, 0, 0, 0})}, ""},

      // set_finger_position_with_speed: no CAN 2.0 form
      {"with speed", T2, N, [](auto& x, auto s) { set_finger_position_with_speed(x, s, Finger::Ring, 400, 300); },
       {w(1055, {4, 400, 300})}, {}, kNoFormError},
      {"with speed T1", T1, P, [](auto& x, auto s) { set_finger_position_with_speed(x, s, Finger::Ring, 4000, 30000); },
       {w(1055, {4, 4000, 30000})}, {}, kNoFormError},

      // set_finger_positions_and_speeds: Tesso1 takes the positions alone
      {"positions and speeds T2", T2, N,
       [](auto& x, auto s) {
         // Tesso2 interleaves position and speed pairs from 1022; CAN 2.0 has no form for this.
         set_finger_positions_and_speeds(x, s, list<uint16_t>({100, 200, 300, 400, 500, 600}),
                                         list<uint16_t>({10, 20, 30, 40, 50, 60}));
       },
       {w(1022, {100, 10, 200, 20, 300, 30, 400, 40, 500, 50, 600, 60})}, {}, kNoFormError},
      {"positions and speeds T1", T1, N,
       [](auto& x, auto s) {
         // Tesso1 scales the positions to tenths (100 to 10) and drops the speeds. On CAN it sends
         // the same Position frame set_finger_positions would.
         set_finger_positions_and_speeds(x, s, list<uint16_t>({100, 200, 300, 400, 500, 600}),
                                         list<uint16_t>({10, 20, 30, 40, 50, 60}));
       },
       {w(1010, {10, 20, 30, 40, 50, 60})}, {c(cmd::Position, 6, {0, 0, 10, 20, 30, 40, 50, 60})}, ""},

      // set_finger_positions_and_durations: two frames over CAN, percent and 10 ms steps in any mode
      {"positions and durations T2", T2, N,
       [](auto& x, auto s) {
         // Registers interleave raw position and duration pairs from 1010. CAN sends six percent
         // positions in the first frame (5000 clamped to 100, 10 to 1) and six 10 ms durations in
         // the second (3000 capped to 100, 999 to 99); only the leading byte tells the two frames
         // apart.
         set_finger_positions_and_durations(x, s, list<uint16_t>({1000, 0, 500, 250, 5000, 10}),
                                            list<uint16_t>({3000, 1000, 500, 10, 0, 999}));
       },
       {w(1010, {1000, 3000, 0, 1000, 500, 500, 250, 10, 5000, 0, 10, 999})},
       {c(cmd::PositionWithDuration, 6, {0x12, 0, 100, 0, 50, 25, 100, 1}),
        c(cmd::PositionWithDuration, 6, {0x22, 0, 100, 100, 50, 1, 0, 99})},
       ""},
      {"positions and durations T2 physical", T2, P,
       [](auto& x, auto s) {
         // Physical mode changes neither form; the expected writes and frames equal the Normalized
         // row.
         set_finger_positions_and_durations(x, s, list<uint16_t>({1000, 0, 500, 250, 5000, 10}),
                                            list<uint16_t>({3000, 1000, 500, 10, 0, 999}));
       },
       {w(1010, {1000, 3000, 0, 1000, 500, 500, 250, 10, 5000, 0, 10, 999})},
       {c(cmd::PositionWithDuration, 6, {0x12, 0, 100, 0, 50, 25, 100, 1}),
        c(cmd::PositionWithDuration, 6, {0x22, 0, 100, 100, 50, 1, 0, 99})},
       ""},
      {"positions and durations T1", T1, N,
       [](auto& x, auto s) {
         // Tesso1 drops the durations and writes percent positions at 1010, and CAN sends one
         // Position frame instead of two.
         set_finger_positions_and_durations(x, s, list<uint16_t>({1000, 0, 500, 250, 5000, 10}),
                                            list<uint16_t>({3000, 1000, 500, 10, 0, 999}));
       },
       {w(1010, {100, 0, 50, 25, 100, 1})}, {c(cmd::Position, 6, {0, 0, 100, 0, 50, 25, 100, 1})}, ""},

      // set_finger_speed
      {"speed T2 raw", T2, N, [](auto& x, auto s) { set_finger_speed(x, s, Finger::Index, -555); },
       {w(1058, {2, u16(-555)})}, {c(cmd::Speed, 2, b2(u8(-55)))}, ""},
      {"speed T1 scaled", T1, N, [](auto& x, auto s) { set_finger_speed(x, s, Finger::Index, -555); },
       {w(1018, {u16(-55)})}, {c(cmd::Speed, 2, b2(u8(-55)))}, ""},
      {"speed T1 physical", T1, P, [](auto& x, auto s) { set_finger_speed(x, s, Finger::Index, -555); },
       {w(1018, {u16(-555)})}, {}, "speed -555 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},
      {"speed T1 clamped", T1, N, [](auto& x, auto s) { set_finger_speed(x, s, Finger::Index, -30000); },
       {w(1018, {u16(-100)})}, {c(cmd::Speed, 2, b2(u8(-100)))}, ""},
      {"speed toward zero", T1, N, [](auto& x, auto s) { set_finger_speed(x, s, Finger::Index, -15); },
       {w(1018, {u16(-1)})}, {c(cmd::Speed, 2, b2(u8(-1)))}, ""},
      {"speed T2 physical fits", T2, P, [](auto& x, auto s) { set_finger_speed(x, s, Finger::Index, -100); },
       {w(1058, {2, u16(-100)})}, {c(cmd::Speed, 2, b2(u8(-100)))}, ""},

      // set_finger_speeds: raw over registers, converted over CAN
      {"speeds T2", T2, N,
       [](auto& x, auto s) { set_finger_speeds(x, s, list<int16_t>({30000, -15, -995, 0, 1000, -1000})); },
       {w(1034, {30000, u16(-15), u16(-995), 0, 1000, u16(-1000)})},
       {c(cmd::Speed, 6, {0, 0, 100, u8(-1), u8(-99), 0, 100, u8(-100)})}, ""},
      {"speeds T1", T1, N,
       [](auto& x, auto s) { set_finger_speeds(x, s, list<int16_t>({30000, -15, -995, 0, 1000, -1000})); },
       {w(1016, {30000, u16(-15), u16(-995), 0, 1000, u16(-1000)})},
       {c(cmd::Speed, 6, {0, 0, 100, u8(-1), u8(-99), 0, 100, u8(-100)})}, ""},
      {"speeds T1 physical", T1, P,
       [](auto& x, auto s) { set_finger_speeds(x, s, list<int16_t>({127, -128, 0, 1, -1, 1000})); },
       {w(1016, {127, u16(-128), 0, 1, u16(-1), 1000})}, {},
       "speed 1000 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},

      // set_finger_current
      {"current T1 scaled", T1, N, [](auto& x, auto s) { set_finger_current(x, s, Finger::Thumb, 300); },
       {w(1023, {30})}, {c(cmd::Current, 0, b2(30))}, ""},
      {"current T2", T2, N, [](auto& x, auto s) { set_finger_current(x, s, Finger::Thumb, 300); },
       {w(1060, {0, 300})}, {c(cmd::Current, 0, b2(30))}, ""},
      {"current T2 physical", T2, P, [](auto& x, auto s) { set_finger_current(x, s, Finger::Thumb, 300); },
       {w(1060, {0, 300})}, {}, "current 300 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},

      // set_finger_currents
      {"currents T1", T1, N,
       [](auto& x, auto s) { set_finger_currents(x, s, list<int16_t>({100, 200, 300, 400, 500, 600})); },
       {w(1023, {100, 200, 300, 400, 500, 600})}, {c(cmd::Current, 6, {0, 0, 10, 20, 30, 40, 50, 60})}, ""},
      {"currents T2", T2, N,
       [](auto& x, auto s) { set_finger_currents(x, s, list<int16_t>({100, 200, 300, 400, 500, 600})); },
       {w(1040, {100, 200, 300, 400, 500, 600})}, {c(cmd::Current, 6, {0, 0, 10, 20, 30, 40, 50, 60})}, ""},

      // set_finger_pwm and set_finger_pwms: the same registers on both layouts
      {"pwm T2", T2, N, [](auto& x, auto s) { set_finger_pwm(x, s, Finger::Pinky, -200); },
       {w(1062, {5, u16(-200)})}, {c(cmd::Pwm, 5, b2(u8(-20)))}, ""},
      {"pwm T1 physical", T1, P, [](auto& x, auto s) { set_finger_pwm(x, s, Finger::Pinky, 100); },
       {w(1062, {5, 100})}, {c(cmd::Pwm, 5, b2(100))}, ""},
      {"pwms T1", T1, N,
       [](auto& x, auto s) { set_finger_pwms(x, s, list<int16_t>({-1000, 1000, 0, 1, -1, 500})); },
       {w(1046, {u16(-1000), 1000, 0, 1, u16(-1), 500})}, {c(cmd::Pwm, 6, {0, 0, u8(-100), 100, 0, 0, 0, 50})}, ""},
      {"pwms T2 physical", T2, P,
       [](auto& x, auto s) { set_finger_pwms(x, s, list<int16_t>({-1000, 1000, 0, 1, -1, 500})); },
       {w(1046, {u16(-1000), 1000, 0, 1, u16(-1), 500})}, {},
       "pwm -1000 does not fit in one CAN 2.0 byte in Physical unit mode (-128-127)"},
  };
  // Above, speeds divide by ten and truncate toward zero on conversion (-555 to -55, -15 to -1)
  // and clamp to +/-100 (-30000 to -100). Tesso2 single speed and all speed lists stay raw in
  // registers, while only the CAN bytes are converted. Tesso1 single current scales 300 to 30 at
  // 1023, but currents write raw from 1023. PWM uses 1062 and 1046 on both layouts, with CAN bytes
  // in tenths (-200 to -20, 1 and -1 to 0).
  return all;
}

class MotionTable : public ::testing::TestWithParam<LinkKind> {};

TEST_P(MotionTable, HandReceivesExactlyTheCommand) {
  const LinkKind kind = GetParam();
  for (const Case& k : cases()) {
    SCOPED_TRACE(fmt::format("{} over {}", k.name, kind));
    HandLink link(kind, {{kSlave, k.hw}});
    // Setting the mode touches only the context, so the recorded traffic holds just the command.
    link.ctx().set_unit_mode(kSlave, k.mode);
    const std::string err = error_of([&] { k.op(link.ctx(), kSlave); });
    if (kind == LinkKind::Can2) {
      EXPECT_EQ(err, k.can_error);
      EXPECT_EQ(link.can_frames(), k.can) << describe(link.can_frames());
      // A refused row must leave no traffic at all, not merely no matching frames.
      if (!k.can_error.empty()) {
        EXPECT_TRUE(link.nothing_sent());
      }
      EXPECT_TRUE(link.writes().empty());
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(link.writes(), k.regs) << describe(link.writes());
      EXPECT_TRUE(link.can_frames().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, MotionTable, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// Refusals that happen before anything reaches the hand, on every link.
class MotionRefusals : public ::testing::TestWithParam<LinkKind> {};

// Length and finger checks must fail before any traffic and before the motor-control log line,
// which is why no kApiMotorControl record may appear.
TEST_P(MotionRefusals, NothingIsSentOrLogged) {
  const LinkKind kind = GetParam();
  struct Refusal {
    const char* name;
    Op op;
    std::string error;
  };
  const auto five = list<uint16_t>({1, 2, 3, 4, 5});
  const auto six = list<uint16_t>({1, 2, 3, 4, 5, 6});
  const auto seven_s = list<int16_t>({1, 2, 3, 4, 5, 6, 7});
  const auto seven = list<uint16_t>({1, 2, 3, 4, 5, 6, 7});
  // "positions before durations" passes two bad lists and expects the positions error, so
  // positions are checked first.
  const std::vector<Refusal> refusals = {
      {"5 positions", [&](auto& x, auto s) { set_finger_positions(x, s, five); },
       "positions must contain exactly 6 values, got 5"},
      {"7 speeds", [&](auto& x, auto s) { set_finger_speeds(x, s, seven_s); },
       "speeds must contain exactly 6 values, got 7"},
      {"7 currents", [&](auto& x, auto s) { set_finger_currents(x, s, seven_s); },
       "currents must contain exactly 6 values, got 7"},
      {"7 pwms", [&](auto& x, auto s) { set_finger_pwms(x, s, seven_s); }, "pwms must contain exactly 6 values, got 7"},
      {"positions before durations", [&](auto& x, auto s) { set_finger_positions_and_durations(x, s, five, seven); },
       "positions must contain exactly 6 values, got 5"},
      {"7 durations", [&](auto& x, auto s) { set_finger_positions_and_durations(x, s, six, seven); },
       "durations must contain exactly 6 values, got 7"},
      {"5 speeds with positions", [&](auto& x, auto s) { set_finger_positions_and_speeds(x, s, six, five); },
       "speeds must contain exactly 6 values, got 5"},
      {"finger 0", [](auto& x, auto s) { set_finger_position(x, s, static_cast<Finger>(0), 10); },
       "invalid finger: 0 (must be 1-6)"},
      {"finger 7", [](auto& x, auto s) { set_finger_pwm(x, s, static_cast<Finger>(7), 10); },
       "invalid finger: 7 (must be 1-6)"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(fmt::format("{} over {}", r.name, kind));
    HandLink link(kind, {{kSlave, T2}});
    LogCapture cap;
    EXPECT_EQ(error_of([&] { r.op(link.ctx(), kSlave); }), r.error);
    EXPECT_TRUE(link.nothing_sent());
    for (const auto& rec : cap.records()) EXPECT_NE(rec.target, targets::kApiMotorControl) << rec.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, MotionRefusals, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// CAN 2.0 identifiers only name slaves 0-15.
TEST(MotionCan2, SlaveIdsAboveFifteenAreRefusedWithNothingSent) {
  // Slave 19 would otherwise move slave 3.
  HandLink link(LinkKind::Can2, {{3, T2}});
  const std::string refusal = "slave id 19 is out of range for CAN 2.0 (0-15)";
  EXPECT_EQ(error_of([&] { set_finger_position(link.ctx(), 19, Finger::Index, 100); }), refusal);
  EXPECT_EQ(error_of([&] { set_finger_speeds(link.ctx(), 19, list<int16_t>({1, 2, 3, 4, 5, 6})); }), refusal);
  EXPECT_EQ(error_of([&] { set_finger_position_with_millis(link.ctx(), 19, Finger::Index, 100, 10); }), refusal);
  // With slave 19's hardware type known, the refusal must still come from the id check alone.
  link.ctx().set_hw_type(19, T2);
  EXPECT_EQ(error_of([&] {
              set_finger_positions_and_durations(link.ctx(), 19, list<uint16_t>({1, 2, 3, 4, 5, 6}),
                                                 list<uint16_t>({1, 2, 3, 4, 5, 6}));
            }),
            refusal);
  EXPECT_TRUE(link.nothing_sent());
  // Slave 15 is the last one the identifier can name.
  link.ctx().set_hw_type(15, T2);
  set_finger_position(link.ctx(), 15, Finger::Index, 100);
  // Index uses channel 2, and 100 in N travels as 10.
  EXPECT_EQ(link.can_frames(), std::vector<sim::SimCanFrame>{frame(15, cmd::Position, 2, b2(10))});
}

TEST(MotionCan2, PositionsAndDurationsStopAtTheFirstFailedFrame) {
  HandLink link(LinkKind::Can2, {{kSlave, T2}});
  // The expected error with a single attempt shows the second duration frame is never tried once
  // the first fails.
  link.can_bus().fail_tx_from(1);
  EXPECT_EQ(error_of([&] {
              set_finger_positions_and_durations(link.ctx(), kSlave, list<uint16_t>({1, 2, 3, 4, 5, 6}),
                                                 list<uint16_t>({1, 2, 3, 4, 5, 6}));
            }),
            "CAN TX callback error");
  EXPECT_EQ(link.can_bus().tx_attempts(), 1u);
}

TEST(MotionRegisters, SlaveIdAbove247FailsBeforeSendingWhereTheTableIsRead) {
  // Slave 248 lies outside the table each register link reads, so every call fails and nothing
  // goes out.
  for (LinkKind kind : kRegisterLinks) {
    SCOPED_TRACE(link_name(kind));
    HandLink link(kind, {{kSlave, T2}});
    EXPECT_NE(error_of([&] { set_finger_position(link.ctx(), 248, Finger::Index, 100); }), "");
    EXPECT_NE(error_of([&] { set_finger_speed(link.ctx(), 248, Finger::Index, 100); }), "");
    EXPECT_NE(error_of([&] { set_finger_positions(link.ctx(), 248, list<uint16_t>({1, 2, 3, 4, 5, 6})); }), "");
    EXPECT_TRUE(link.nothing_sent());
  }
}

// Unlike settings, which retry once, a silenced motion write fails after one request. The message
// shows Tesso1's scaled value: Middle 700 becomes 70 at 1013.
TEST(MotionRegisters, MotionWritesMakeOneAttempt) {
  HandLink link(LinkKind::Rtu, {{kSlave, T1}});
  link.model().add_fault(kSlave, sim::Fault::silence());
  EXPECT_EQ(error_of([&] { set_finger_position(link.ctx(), kSlave, Finger::Middle, 700); }),
            "slave[2] write_single_register(address: 1013, value: 70) failed");
  EXPECT_EQ(link.model().request_count(), 1u);
}

TEST(MotionLinks, NoLinkMeansNoForm) {
  for (ProtocolType p : {ProtocolType::Auto, ProtocolType::EtherCAT}) {
    DeviceContext ctx = DeviceContext::create(p, 0);
    EXPECT_EQ(error_of([&] { set_finger_position(ctx, 1, Finger::Index, 1); }), kNoFormError);
    EXPECT_EQ(error_of([&] { set_finger_pwms(ctx, 1, list<int16_t>({1, 2, 3, 4, 5, 6})); }), kNoFormError);
  }
}

// Collects only motor-control lines and requires each at Debug level.
std::vector<std::string> motion_lines(const LogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& r : cap.records()) {
    if (r.target == targets::kApiMotorControl) {
      EXPECT_EQ(r.level, Level::Debug) << r.message;
      out.push_back(r.message);
    }
  }
  return out;
}

TEST(MotionLogs, RegisterFormLines) {
  using V = std::vector<std::string>;
  HandLink t2(LinkKind::Rtu, {{kSlave, T2}});
  {
    LogCapture cap;
    // Logs the input, then the packed registers, matching the 100, 12850, 513 derived above.
    set_finger_positions(t2.ctx(), kSlave, list<uint16_t>({1000, 0, 500, 500, 10, 20}));
    EXPECT_EQ(motion_lines(cap), (V{"set_finger_positions: [1000, 0, 500, 500, 10, 20]",
                                    "set_finger_positions, positions: [1000, 0, 500, 500, 10, 20], reg_values: "
                                    "[100, 12850, 513]"}));
  }
  {
    LogCapture cap;
    set_finger_position(t2.ctx(), kSlave, Finger::Middle, 700);
    // The second line names the 1000 ms default that the register write carries.
    EXPECT_EQ(motion_lines(cap), (V{"set_finger_position, finger: Middle, position: 700",
                                    "set_finger_position, finger: Middle, position: 700, milliseconds: 1000ms"}));
  }
  {
    LogCapture cap;
    set_finger_speeds(t2.ctx(), kSlave, list<int16_t>({1, -2, 3, 4, 5, 6}));
    // Logged twice with the same text on the register form.
    EXPECT_EQ(motion_lines(cap), (V{"set_finger_speeds: [1, -2, 3, 4, 5, 6]", "set_finger_speeds: [1, -2, 3, 4, 5, 6]"}));
  }
  {
    LogCapture cap;
    set_finger_speed(t2.ctx(), kSlave, Finger::Index, -555);
    set_finger_current(t2.ctx(), kSlave, Finger::Thumb, 300);
    set_finger_currents(t2.ctx(), kSlave, list<int16_t>({1, 2, 3, 4, 5, 6}));
    set_finger_pwm(t2.ctx(), kSlave, Finger::Pinky, -200);
    set_finger_pwms(t2.ctx(), kSlave, list<int16_t>({1, 2, 3, 4, 5, 6}));
    set_finger_position_with_speed(t2.ctx(), kSlave, Finger::Ring, 400, 300);
    set_finger_positions_and_speeds(t2.ctx(), kSlave, list<uint16_t>({1, 2, 3, 4, 5, 6}),
                                    list<uint16_t>({7, 8, 9, 10, 11, 12}));
    set_finger_positions_and_durations(t2.ctx(), kSlave, list<uint16_t>({1, 2, 3, 4, 5, 6}),
                                       list<uint16_t>({7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(motion_lines(cap), (V{"set_finger_speed, finger: Index, speed: -555",
                                    "set_finger_current: Thumb, current: 300",
                                    "set_finger_currents: [1, 2, 3, 4, 5, 6]",
                                    "set_finger_pwm: Pinky, pwm: -200",
                                    "set_finger_pwms: [1, 2, 3, 4, 5, 6]",
                                    "set_finger_position, finger: Ring, position: 400, speed: 300",
                                    "set_finger_positions: [1, 2, 3, 4, 5, 6], speeds: [7, 8, 9, 10, 11, 12]",
                                    "set_finger_positions: [1, 2, 3, 4, 5, 6], durations: [7, 8, 9, 10, 11, 12]"}));
  }
}

// On CAN 2.0, only positions and speeds produce motor-control lines; currents and the single
// position log none.
TEST(MotionLogs, CanFormLines) {
  using V = std::vector<std::string>;
  HandLink link(LinkKind::Can2, {{kSlave, T2}});
  LogCapture cap;
  set_finger_positions(link.ctx(), kSlave, list<uint16_t>({1, 2, 3, 4, 5, 6}));
  set_finger_speeds(link.ctx(), kSlave, list<int16_t>({1, 2, 3, 4, 5, 6}));
  set_finger_currents(link.ctx(), kSlave, list<int16_t>({1, 2, 3, 4, 5, 6}));
  set_finger_position(link.ctx(), kSlave, Finger::Index, 10);
  EXPECT_EQ(motion_lines(cap), (V{"set_finger_positions: [1, 2, 3, 4, 5, 6]", "set_finger_speeds: [1, 2, 3, 4, 5, 6]"}));
}

}  // namespace
