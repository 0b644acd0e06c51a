// Turbo, calibration, resets and backlash against the simulated hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "ops/factory.h"
#include "ops/peripheral.h"
#include "ops/register_map.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using sim::RegisterKind;

namespace {

constexpr uint8_t kSlave = 1;
constexpr auto T1 = HardwareType::Tesso1Basic;
constexpr auto T2 = HardwareType::Tesso2Basic;
// Same refusal text as in the dispatch tests; CAN 2.0 rows that have no CAN form expect it.
const std::string kNoFormError = "Operation requires Modbus or CAN FD protocol";
// The confirmation word that both reset writes carry.
constexpr uint16_t kWord = reg::kResetConfirmation;

// Builds the register write the hand is expected to hear, always addressed to `kSlave`.
HeardWrite w(uint16_t address, std::vector<uint16_t> values) { return {kSlave, address, std::move(values)}; }
// Pads the `ParamConfig` payload with zeros to 8 bytes, so rows list only the leading parameter id
// and value bytes; the frame goes to all channels.
sim::SimCanFrame param(std::vector<uint8_t> data) {
  data.resize(8, 0);
  return frame(kSlave, cmd::ParamConfig, kAllChannel, std::move(data));
}

// One table row: the operation, the writes and error expected over register links, and the frames
// and error expected over CAN 2.0. An empty error means the call must not throw.
struct Case {
  const char* name;
  HardwareType hw;
  std::function<void(DeviceContext&)> op;
  std::vector<HeardWrite> regs;
  std::string reg_error;
  std::vector<sim::SimCanFrame> can;
  std::string can_error;
};

const std::vector<Case>& cases() {
  static const std::vector<uint16_t> six = {1, 2, 3, 4, 5, 65535};
  static const std::vector<uint16_t> five = {1, 2, 3, 4, 5};
  // Built once and shared by every parameter. Tesso1 rows use registers 1030–1034 and Tesso2 rows
  // 1065–1069. In the CAN turbo config, each value goes low byte first, second value first:
  // 0x5678, 0x1234 becomes 0x78 0x56 0x34 0x12, and 513, 1027 becomes 1 2 3 4. The `five` list
  // must be refused before any write.
  static const std::vector<Case> all = {
      {"turbo on Tesso1", T1, [](auto& c) { set_turbo_mode_enabled(c, kSlave, true); }, {w(1030, {1})}, "",
       {param({3, 1})}, ""},
      {"turbo off Tesso2", T2, [](auto& c) { set_turbo_mode_enabled(c, kSlave, false); }, {w(1065, {0})}, "",
       {param({3, 0})}, ""},
      {"turbo config Tesso2", T2, [](auto& c) { set_turbo_config(c, kSlave, 0x1234, 0x5678); },
       {w(1066, {0x1234, 0x5678})}, "", {param({4, 0x78, 0x56, 0x34, 0x12})}, ""},
      {"turbo config Tesso1", T1, [](auto& c) { set_turbo_config(c, kSlave, 1027, 513); }, {w(1031, {1027, 513})},
       "", {param({4, 1, 2, 3, 4})}, ""},
      {"auto calibration Tesso1Touch reboots", HardwareType::Tesso1Touch,
       [](auto& c) { set_auto_calibration(c, kSlave, true); }, {w(1033, {1}), w(1009, {1})}, "", {param({5, 1})}, ""},
      {"auto calibration Tesso2Touch", HardwareType::Tesso2Touch,
       [](auto& c) { set_auto_calibration(c, kSlave, false); }, {w(1068, {0})}, "", {param({5, 0})}, ""},
      {"calibrate Tesso1", T1, [](auto& c) { send_calibrate_position(c, kSlave); }, {w(1034, {1})}, "",
       {param({6, 1})}, ""},
      {"calibrate Tesso2", T2, [](auto& c) { send_calibrate_position(c, kSlave); }, {w(1069, {1})}, "",
       {param({6, 1})}, ""},
      {"reset gesture", T2, [](auto& c) { reset_default_gesture(c, kSlave); }, {w(902, {kWord})}, "", {},
       kNoFormError},
      {"reset settings", T1, [](auto& c) { reset_default_settings(c, kSlave); }, {w(903, {kWord})}, "",
       {param({11, 1})}, ""},
      {"backlash", T2, [](auto& c) { factory_set_backlash(c, kSlave, six); }, {w(980, six)}, "", {}, kNoFormError},
      {"backlash five values", T2, [](auto& c) { factory_set_backlash(c, kSlave, five); }, {},
       "backlash values must have 6 elements", {}, kNoFormError},
      {"self check 5", T2, [](auto& c) { factory_backlash_self_check(c, kSlave, 5); }, {w(986, {5})}, "", {},
       kNoFormError},
      {"self check 0", T1, [](auto& c) { factory_backlash_self_check(c, kSlave, 0); }, {w(986, {0})}, "", {},
       kNoFormError},
      {"self check 6", T2, [](auto& c) { factory_backlash_self_check(c, kSlave, 6); }, {},
       "finger_id must be 0-5, got 6", {}, kNoFormError},
  };
  return all;
}

}  // namespace

class FactoryTable : public ::testing::TestWithParam<LinkKind> {};

// Each row runs on a fresh `HandLink`, so traffic from one row never leaks into the next. A CAN
// 2.0 link must send only frames and no register writes; every other link must do the reverse.
TEST_P(FactoryTable, HandReceivesExactlyTheCommand) {
  const LinkKind kind = GetParam();
  for (const Case& k : cases()) {
    SCOPED_TRACE(fmt::format("{} over {}", k.name, kind));
    HandLink link(kind, {{kSlave, k.hw}});
    const std::string err = error_of([&] { k.op(link.ctx()); });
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

// The suite repeats for every link kind, with test names taken from `link_test_name`.
INSTANTIATE_TEST_SUITE_P(Links, FactoryTable, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// The hand resets only behind its confirmation word, and both sides agree on it.
TEST(FactoryResets, TheHandPerformsThem) {
  HandLink link(LinkKind::Rtu, {{kSlave, T2}});
  // Presetting 904 and 905 to 0 and 1 and expecting 1 and 0 afterwards shows the simulated resets
  // change those registers as well as their counters.
  link.model().set(kSlave, RegisterKind::Holding, 904, 0);
  link.model().set(kSlave, RegisterKind::Holding, 905, 1);
  reset_default_settings(link.ctx(), kSlave);
  reset_default_gesture(link.ctx(), kSlave);
  EXPECT_EQ(link.model().system(kSlave).settings_resets, 1);
  EXPECT_EQ(link.model().system(kSlave).gesture_resets, 1);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 904), 1);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 905), 0);

  // Over CAN 2.0 the settings reset also reaches the hand, through the `param({11, 1})` frame from
  // the table.
  HandLink can(LinkKind::Can2, {{kSlave, T2}});
  reset_default_settings(can.ctx(), kSlave);
  EXPECT_EQ(can.model().system(kSlave).settings_resets, 1);
}

TEST(FactoryResets, SettingsResetIsOneAttemptGestureResetIsRetried) {
  HandLink link(LinkKind::Rtu, {{kSlave, T2}});
  // With the hand silent, the settings reset fails after exactly one request, with no retry.
  link.model().add_fault(kSlave, sim::Fault::silence());
  EXPECT_NE(error_of([&] { reset_default_settings(link.ctx(), kSlave); }), "");
  EXPECT_EQ(link.model().request_count(), 1u);
  // Clears what the link recorded, so the write list checked below holds only the gesture reset's
  // traffic.
  link.clear();
  link.model().add_fault(kSlave, sim::Fault::silence());
  EXPECT_EQ(error_of([&] { reset_default_gesture(link.ctx(), kSlave); }), "");
  // Despite the silence, the gesture reset succeeds and the hand hears the 902 write twice, the
  // second attempt after the unanswered first.
  EXPECT_EQ(link.writes(), (std::vector<HeardWrite>{w(902, {kWord}), w(902, {kWord})}));
}

TEST(FactoryCalibration, FailedWriteSendsNoRestart) {
  HandLink link(LinkKind::Rtu, {{kSlave, T1}});
  // With the calibration write refused by a Modbus exception, the call fails and must not go on to
  // the 1009 write; the hand's reboot count stays 0.
  link.model().add_fault(kSlave, sim::Fault::exception(4), 2);
  EXPECT_NE(error_of([&] { set_auto_calibration(link.ctx(), kSlave, true); }), "");
  EXPECT_EQ(link.model().system(kSlave).reboots, 0);
  for (const auto& wr : link.writes()) EXPECT_NE(wr.address, 1009);
}

TEST(FactoryCan, FailedReplyFailsTheCommand) {
  HandLink link(LinkKind::Can2, {{kSlave, T2}});
  // Silencing the `ParamConfig` reply makes both the config setter and the reset fail, so CAN
  // commands depend on the hand's answer.
  link.can_hand().silence(cmd::ParamConfig);
  EXPECT_NE(error_of([&] { set_turbo_config(link.ctx(), kSlave, 1, 2); }), "");
  EXPECT_NE(error_of([&] { reset_default_settings(link.ctx(), kSlave); }), "");
}

// ---- Getters ---------------------------------------------------------------

class FactoryReadings : public ::testing::TestWithParam<LinkKind> {};

TEST_P(FactoryReadings, TurboAndCalibrationAsTheHandHoldsThem) {
  HandLink link(GetParam(), {{kSlave, HardwareType::Tesso2Touch}});
  // A set-then-get round trip on each link, using the Tesso1 example values 1027 and 513.
  set_turbo_config(link.ctx(), kSlave, 1027, 513);
  const TurboConfig t = get_turbo_config(link.ctx(), kSlave);
  EXPECT_EQ(t.turbo_value_1, 1027);
  EXPECT_EQ(t.turbo_value_2, 513);
  // The hand holds the two turbo values in 1066 and 1067 in call order, whichever link wrote them.
  EXPECT_EQ(link.model().get_range(kSlave, RegisterKind::Holding, 1066, 2), (std::vector<uint16_t>{1027, 513}));
  // Both states are checked in turn, so a getter that returns a constant would fail one of them.
  for (bool on : {true, false}) {
    set_turbo_mode_enabled(link.ctx(), kSlave, on);
    set_auto_calibration(link.ctx(), kSlave, on);
    EXPECT_EQ(get_turbo_mode_enabled(link.ctx(), kSlave), on);
    EXPECT_EQ(get_auto_calibration_enabled(link.ctx(), kSlave), on);
  }
  // A stored 2: on through a register, off through a CAN value byte.
  link.model().set(kSlave, RegisterKind::Holding, 1068, 2);
  // The expected result depends on the link, per the comment above.
  EXPECT_EQ(get_auto_calibration_enabled(link.ctx(), kSlave), GetParam() != LinkKind::Can2);
}

INSTANTIATE_TEST_SUITE_P(Links, FactoryReadings, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

TEST(FactoryReadings, ShortRepliesAreRefused) {
  HandLink can(LinkKind::Can2, {{kSlave, T2}});
  can.can_hand().truncate_reply(cmd::ParamRead, 4);  // address and three bytes
  // The reported length counts only value bytes, not the echoed address: 4 reply bytes leave 3,
  // one short of the two values.
  EXPECT_EQ(error_of([&] { (void)get_turbo_config(can.ctx(), kSlave); }), "Invalid TurboConfig length: 3");
  // One byte leaves only the address, so even the single-value turbo flag read fails.
  can.can_hand().truncate_reply(cmd::ParamRead, 1);
  EXPECT_NE(error_of([&] { (void)get_turbo_mode_enabled(can.ctx(), kSlave); }), "");
}

TEST(FactoryReadings, AutoCalibrationLogsTheOutcome) {
  HandLink link(LinkKind::Rtu, {{kSlave, T1}});
  LogCapture cap;
  // The default simulated Tesso1 reports auto calibration on, and success is logged at Debug as
  // `Ok(true)`.
  EXPECT_TRUE(get_auto_calibration_enabled(link.ctx(), kSlave));
  EXPECT_TRUE(cap.contains(Level::Debug, "get_auto_calibration_enabled: Ok(true)"));
  link.model().add_fault(kSlave, sim::Fault::exception(2), 2);
  EXPECT_NE(error_of([&] { (void)get_auto_calibration_enabled(link.ctx(), kSlave); }), "");
  bool err = false;
  // `rfind` at position 0 is a prefix test: a failure must log a message that starts with `Err(`.
  for (const auto& m : cap.messages()) err = err || m.rfind("get_auto_calibration_enabled: Err(", 0) == 0;
  EXPECT_TRUE(err);
}

TEST(FactoryReadings, BacklashOnRegistersOnly) {
  HandLink link(LinkKind::HostOperation, {{kSlave, T2}});
  // The default simulated hand answers the backlash read with six values of 12.
  EXPECT_EQ(factory_get_backlash(link.ctx(), kSlave), std::vector<uint16_t>(6, 12));
  HandLink can(LinkKind::Can2, {{kSlave, T2}});
  EXPECT_EQ(error_of([&] { (void)factory_get_backlash(can.ctx(), kSlave); }), kNoFormError);
  // CAN 2.0 refuses the read before sending anything.
  EXPECT_TRUE(can.nothing_sent());
}

TEST(LedInfo, BytesAndRegisterByType) {
  struct Case {
    HardwareType hw;
    uint16_t address;
    uint16_t value;
    uint8_t color, mode;
  };
  // Tesso2 and Tesso1Advanced keep the LED word in 1064, Tesso1Basic in 1022. Color is the low
  // byte and mode the high byte, so 0x0305 gives color 5 and mode 3. 0x0708 decodes to 0 and 0,
  // while 0x0607 keeps 7 and 6.
  const Case cases[] = {{T2, 1064, 0x0305, 5, 3},
                        {T2, 1064, 0x0708, 0, 0},
                        {T2, 1064, 0x0607, 7, 6},
                        {T1, 1022, 0x0102, 2, 1},
                        {HardwareType::Tesso1Advanced, 1064, 0x0201, 1, 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {:#x}", k.hw, k.value));
    HandLink link(LinkKind::Rtu, {{kSlave, k.hw}});
    link.model().set(kSlave, RegisterKind::Holding, k.address, k.value);
    LogCapture cap;
    const LedInfo info = get_led_info(link.ctx(), kSlave);
    EXPECT_EQ(info.color, k.color);
    EXPECT_EQ(info.mode, k.mode);
    EXPECT_EQ(link.model().requests().at(0).address, k.address);
    // The log records the raw bytes even when the decoded values are zeroed, for example 8 and 7
    // for 0x0708.
    EXPECT_TRUE(cap.contains(Level::Debug, fmt::format("get_led_info color: {}, mode: {}", k.value & 0xFF, k.value >> 8)));
  }
  HandLink can(LinkKind::Can2, {{kSlave, T2}});
  EXPECT_EQ(error_of([&] { (void)get_led_info(can.ctx(), kSlave); }), kNoFormError);
  EXPECT_TRUE(can.nothing_sent());
}

TEST(ButtonEvent, PressStatusFromTheLowByte) {
  HandLink link(LinkKind::HostCallbacks, {{kSlave, T2}});
  // Press status comes from the low byte of input register 2025. 0x0101 gives 1 and 2 gives 2, but
  // 3 gives 0, and 0x0200 gives 0 because its low byte is 0.
  const std::pair<uint16_t, uint8_t> cases[] = {{0x0101, 1}, {2, 2}, {3, 0}, {0, 0}, {0x0200, 0}};
  for (auto [value, press] : cases) {
    link.model().set(kSlave, RegisterKind::Input, 2025, value);
    const ButtonEvent e = get_button_event(link.ctx(), kSlave);
    EXPECT_EQ(e.press_status, press) << value;
    // The timestamp is expected to be 0 for every value.
    EXPECT_EQ(e.timestamp, 0u);
  }
  HandLink can(LinkKind::Can2, {{kSlave, T2}});
  EXPECT_EQ(error_of([&] { (void)get_button_event(can.ctx(), kSlave); }), kNoFormError);
}
