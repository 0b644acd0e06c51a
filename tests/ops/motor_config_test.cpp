// Motor settings over every link, against the simulated hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/motor_config.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using sim::RegisterKind;

namespace {

// Slave id every case and expected write is built on; the logged "slave_id: 1" line in UnitMode
// depends on it too, so changing it means changing those strings.
constexpr uint8_t kSlave = 1;
// The refusal a link gives when it has no form for a setting: CAN 2.0 in the table, and a context
// with no link at all in UnitModeRefusals.
const std::string kNoFormError = "Operation requires Modbus or CAN FD protocol";

using Op = std::function<void(DeviceContext&, uint8_t)>;

// One row per setting: regs and reg_error are expected on every link except CAN 2.0, can and
// can_error on CAN 2.0 only; an empty error string means the call must succeed.
struct Case {
  const char* name;
  HardwareType hw;
  Op op;
  std::vector<HeardWrite> regs;
  std::string reg_error;
  std::vector<sim::SimCanFrame> can;
  std::string can_error;
};

// Expected block write to kSlave starting at address. In the rows below, a per-finger setting
// writes the finger number first: Thumb 0, ThumbAux 1, Index 2, Pinky 5.
HeardWrite w(uint16_t address, std::vector<uint16_t> values) { return {kSlave, address, std::move(values)}; }
// Pads the payload with zeros to eight bytes, so {13, 1} becomes {13, 1, 0, 0, 0, 0, 0, 0}. In the
// rows below the first byte differs per setting, and a 16-bit value follows low byte first: 300 =
// 0x012C is sent as 0x2C, 0x01.
sim::SimCanFrame param(std::vector<uint8_t> data) {
  data.resize(8, 0);
  return frame(kSlave, cmd::ParamConfig, kAllChannel, std::move(data));
}

const std::vector<Case>& cases() {
  constexpr auto T1 = HardwareType::Tesso1Basic;
  constexpr auto T2 = HardwareType::Tesso2Basic;
  // Built once and shared by every link. Lock current 1500 goes raw to register 936 but travels as
  // 0x03E8 = 1000 on CAN. Protected current 2000 (0x07D0) is not clamped. Its register is 930 plus
  // the finger number (Thumb 930, Pinky 935). Force level is refused for anything but Tesso1Basic
  // before any write.
  static const std::vector<Case> all = {
      {"unit mode", T2, [](auto& x, auto s) { set_finger_unit_mode(x, s, FingerUnitMode::Physical); },
       {w(937, {1})}, "", {param({13, 1})}, ""},
      {"max speed", T2, [](auto& x, auto s) { set_finger_max_speed(x, s, Finger::Index, 500); },
       {w(942, {2, 500})}, "", {}, kNoFormError},
      {"max current", T1, [](auto& x, auto s) { set_finger_max_current(x, s, Finger::Pinky, 65535); },
       {w(944, {5, 65535})}, "", {}, kNoFormError},
      {"max position", T2, [](auto& x, auto s) { set_finger_max_position(x, s, Finger::Thumb, 1000); },
       {w(940, {0, 1000})}, "", {}, kNoFormError},
      {"min position", T2, [](auto& x, auto s) { set_finger_min_position(x, s, Finger::ThumbAux, 20); },
       {w(938, {1, 20})}, "", {}, kNoFormError},
      {"lock current clamped on CAN only", T2, [](auto& x, auto s) { set_thumb_aux_lock_current(x, s, 1500); },
       {w(936, {1500})}, "", {param({12, 0xE8, 0x03})}, ""},
      {"lock current", T1, [](auto& x, auto s) { set_thumb_aux_lock_current(x, s, 300); },
       {w(936, {300})}, "", {param({12, 0x2C, 0x01})}, ""},
      {"protected current", T2, [](auto& x, auto s) { set_finger_protected_current(x, s, Finger::Pinky, 300); },
       {w(935, {300})}, "", {param({21, 0x2C, 0x01})}, ""},
      {"protected current unclamped", T2,
       [](auto& x, auto s) { set_finger_protected_current(x, s, Finger::Thumb, 2000); },
       {w(930, {2000})}, "", {param({16, 0xD0, 0x07})}, ""},
      {"force level", T1, [](auto& x, auto s) { set_force_level(x, s, HandForceLevel::Full); },
       {w(1002, {3})}, "", {}, "Modbus RTU context is not initialized"},
      {"force level Tesso2", T2, [](auto& x, auto s) { set_force_level(x, s, HandForceLevel::Full); },
       {}, "Operation requires Tesso1 device", {}, "Operation requires Tesso1 device"},
      {"force level Tesso1Advanced", HardwareType::Tesso1Advanced,
       [](auto& x, auto s) { set_force_level(x, s, HandForceLevel::Small); },
       {}, "Operation requires Tesso1 device", {}, "Operation requires Tesso1 device"},
  };
  return all;
}

class SettingsTable : public ::testing::TestWithParam<LinkKind> {};

// Each case gets a fresh HandLink, so recorded writes and frames never carry over between rows.
TEST_P(SettingsTable, HandReceivesExactlyTheSetting) {
  const LinkKind kind = GetParam();
  for (const Case& k : cases()) {
    SCOPED_TRACE(fmt::format("{} over {}", k.name, kind));
    HandLink link(kind, {{kSlave, k.hw}});
    const std::string err = error_of([&] { k.op(link.ctx(), kSlave); });
    // CAN 2.0 must produce only frames, and the others only register writes, so a row leaking onto
    // the wrong transport fails here.
    if (kind == LinkKind::Can2) {
      EXPECT_EQ(err, k.can_error);
      EXPECT_EQ(link.can_frames(), k.can) << describe(link.can_frames());
      EXPECT_TRUE(link.writes().empty());
    } else {
      EXPECT_EQ(err, k.reg_error);
      EXPECT_EQ(link.writes(), k.regs) << describe(link.writes());
      EXPECT_TRUE(link.can_frames().empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, SettingsTable, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// A parameter written over CAN 2.0 lands in the same state its register shows.
TEST(SettingsCan, ParametersReachTheHandsRegisters) {
  // Reads the hand model's holding registers afterwards. The lock current shows the CAN clamp
  // (1500 becomes 1000), and Middle's protected current lands at 933, between Thumb's 930 and
  // Pinky's 935.
  HandLink link(LinkKind::Can2, {{kSlave, HardwareType::Tesso2Basic}});
  set_thumb_aux_lock_current(link.ctx(), kSlave, 1500);
  set_finger_protected_current(link.ctx(), kSlave, Finger::Middle, 777);
  set_finger_unit_mode(link.ctx(), kSlave, FingerUnitMode::Physical);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 936), 1000);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 933), 777);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 937), 1);
}

// The hand lives at slave 3, and 19 is 3 plus 16. Checking slave 3's cached unit mode as well as
// 19's catches a refused write that still touched the table.
TEST(SettingsCan, SlaveIdAboveFifteenIsRefusedWithNothingSent) {
  HandLink link(LinkKind::Can2, {{3, HardwareType::Tesso2Basic}});
  const std::string refusal = "slave id 19 is out of range for CAN 2.0 (0-15)";
  EXPECT_EQ(error_of([&] { set_thumb_aux_lock_current(link.ctx(), 19, 10); }), refusal);
  EXPECT_EQ(error_of([&] { set_finger_protected_current(link.ctx(), 19, Finger::Index, 10); }), refusal);
  EXPECT_EQ(error_of([&] { set_finger_unit_mode(link.ctx(), 19, FingerUnitMode::Physical); }), refusal);
  EXPECT_EQ(link.ctx().get_unit_mode(19), FingerUnitMode::Normalized);
  EXPECT_EQ(link.ctx().get_unit_mode(3), FingerUnitMode::Normalized);
  EXPECT_TRUE(link.nothing_sent());
}

class UnitMode : public ::testing::TestWithParam<LinkKind> {};

TEST_P(UnitMode, CachedOnlyAfterTheHandTookIt) {
  HandLink link(GetParam(), {{kSlave, HardwareType::Tesso2Basic}});
  // Capture starts before the first call so its info line is recorded.
  LogCapture cap;
  set_finger_unit_mode(link.ctx(), kSlave, FingerUnitMode::Physical);
  EXPECT_EQ(link.ctx().get_unit_mode(kSlave), FingerUnitMode::Physical);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 937), 1);
  EXPECT_TRUE(cap.contains(Level::Info, "set_finger_unit_mode, slave_id: 1, mode: Physical"));

  // A write that fails leaves the cache as it was.
  if (GetParam() == LinkKind::Can2) {
    link.can_hand().silence(cmd::ParamConfig);
  } else {
    link.model().add_fault(kSlave, sim::Fault::exception(4), sim::kAlways);
  }
  EXPECT_NE(error_of([&] { set_finger_unit_mode(link.ctx(), kSlave, FingerUnitMode::Normalized); }), "");
  EXPECT_EQ(link.ctx().get_unit_mode(kSlave), FingerUnitMode::Physical);
}

INSTANTIATE_TEST_SUITE_P(Links, UnitMode, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// A context made with Auto and 0 has no link. The refusal still logs the info line, so logging
// happens before the protocol check. Slave 248 on RTU also logs, yet sends nothing.
TEST(UnitModeRefusals, NoFormAndSlave248LeaveTheTableAlone) {
  DeviceContext ctx = DeviceContext::create(ProtocolType::Auto, 0);
  LogCapture cap;
  EXPECT_EQ(error_of([&] { set_finger_unit_mode(ctx, 5, FingerUnitMode::Physical); }), kNoFormError);
  EXPECT_EQ(ctx.get_unit_mode(5), FingerUnitMode::Normalized);
  EXPECT_TRUE(cap.contains(Level::Info, "set_finger_unit_mode, slave_id: 5, mode: Physical"));

  HandLink link(LinkKind::Rtu, {{kSlave, HardwareType::Tesso2Basic}});
  EXPECT_NE(error_of([&] { set_finger_unit_mode(link.ctx(), 248, FingerUnitMode::Physical); }), "");
  EXPECT_TRUE(cap.contains(Level::Info, "set_finger_unit_mode, slave_id: 248, mode: Physical"));
  EXPECT_TRUE(link.nothing_sent());
}

TEST(SettingsRegisters, SettingsWritesRetryOnce) {
  HandLink link(LinkKind::Rtu, {{kSlave, HardwareType::Tesso2Basic}});
  // The fault has no kAlways, so only the first request goes unanswered; two requests mean one
  // retry that succeeded.
  link.model().add_fault(kSlave, sim::Fault::silence());
  set_finger_unit_mode(link.ctx(), kSlave, FingerUnitMode::Physical);
  EXPECT_EQ(link.model().request_count(), 2u);
  EXPECT_EQ(link.ctx().get_unit_mode(kSlave), FingerUnitMode::Physical);
  // Clears recorded traffic and the request count, and the fault is added again, so the second
  // setting's count starts from zero.
  link.clear();
  link.model().add_fault(kSlave, sim::Fault::silence());
  set_finger_max_speed(link.ctx(), kSlave, Finger::Index, 500);
  EXPECT_EQ(link.model().request_count(), 2u);
  EXPECT_EQ(link.writes().back(), w(942, {2, 500}));
}

// Settings log under kApiMotorConfig, force level under kApiPeripheral at Info. The lock current
// line shows the raw 1500, not a clamped value.
TEST(SettingsLogs, ExactLines) {
  HandLink t1(LinkKind::Rtu, {{kSlave, HardwareType::Tesso1Basic}});
  LogCapture cap;
  set_finger_min_position(t1.ctx(), kSlave, Finger::Ring, 10);
  set_finger_max_position(t1.ctx(), kSlave, Finger::Ring, 900);
  set_finger_max_speed(t1.ctx(), kSlave, Finger::Ring, 800);
  set_finger_max_current(t1.ctx(), kSlave, Finger::Ring, 700);
  set_thumb_aux_lock_current(t1.ctx(), kSlave, 1500);
  set_finger_protected_current(t1.ctx(), kSlave, Finger::Pinky, 300);
  set_force_level(t1.ctx(), kSlave, HandForceLevel::Normal);
  std::vector<std::string> config, peripheral;
  for (const auto& r : cap.records()) {
    if (r.target == targets::kApiMotorConfig) config.push_back(r.message);
    if (r.target == targets::kApiPeripheral) {
      EXPECT_EQ(r.level, Level::Info);
      peripheral.push_back(r.message);
    }
  }
  EXPECT_EQ(config, (std::vector<std::string>{
                        "set_finger_min_position: Ring, position: 10",
                        "set_finger_max_position: Ring, position: 900",
                        "set_finger_max_speed: Ring, speed: 800",
                        "set_finger_max_current: Ring, current: 700",
                        "set_thumb_aux_lock_current, addr: 936, lock_current: 1500",
                        "set_finger_protected_current, finger: Pinky, addr: 935, protected_current: 300",
                    }));
  EXPECT_EQ(peripheral, std::vector<std::string>{"set_force_level: Normal"});
}

// Each bad enum value is refused with its range before anything is sent.
TEST(SettingsRefusals, BadArgumentsSendNothing) {
  HandLink link(LinkKind::Rtu, {{kSlave, HardwareType::Tesso1Basic}});
  EXPECT_EQ(error_of([&] { set_finger_max_speed(link.ctx(), kSlave, static_cast<Finger>(9), 1); }),
            "invalid finger: 9 (must be 1-6)");
  EXPECT_EQ(error_of([&] { set_force_level(link.ctx(), kSlave, static_cast<HandForceLevel>(4)); }),
            "invalid force level: 4 (must be 1-3)");
  EXPECT_EQ(error_of([&] { set_finger_unit_mode(link.ctx(), kSlave, static_cast<FingerUnitMode>(2)); }),
            "invalid unit mode: 2 (must be 0-1)");
  EXPECT_TRUE(link.nothing_sent());
}

}  // namespace
