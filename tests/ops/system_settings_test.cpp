// Link settings, restarts and peripheral switches against the simulated hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/peripheral.h"
#include "ops/system_settings.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using sim::RegisterKind;

namespace {

// Runs the system-settings operations over a HandLink against the simulated hand, then checks what
// the link recorded: register writes, CAN frames, log lines, simulated register contents and
// reboot counts. The operations covered are rate tables, rate and slave-id setters, the restart
// command, the LED, buzzer and vibration switches, and first-generation voltage and force-level
// reads. On register links the tests expect holding register 1000 for the slave id, 1001 for the
// serial rate, 1002 for the CAN FD rate and 1009 for a restart; CAN 2.0 uses parameter-config and
// parameter-read frames instead. Each case builds a fresh link or calls clear(), so traffic from
// an earlier call never reaches a later expectation.
constexpr uint8_t kSlave = 1;
constexpr auto T1 = HardwareType::Tesso1Basic;
constexpr auto T2 = HardwareType::Tesso2Basic;
const std::string kNoFormError = "Operation requires Modbus or CAN FD protocol";

// Builds an expected write to kSlave, so case tables list only the address and the register
// values.
HeardWrite w(uint16_t address, std::vector<uint16_t> values) { return {kSlave, address, std::move(values)}; }
// resize keeps the given bytes and pads with zeros to eight, so {2, 3} compares equal to the full
// eight-byte frame the operation sends.
sim::SimCanFrame param_write(uint8_t slave, std::vector<uint8_t> data) {
  data.resize(8, 0);
  return frame(slave, cmd::ParamConfig, kAllChannel, std::move(data));
}
// The parameter address goes in byte 0 of an otherwise zero eight-byte payload.
sim::SimCanFrame param_read(uint8_t slave, uint8_t address) {
  std::vector<uint8_t> data(8, 0);
  data[0] = address;
  return frame(slave, cmd::ParamRead, kAllChannel, std::move(data));
}
// The expected restart over CAN: a parameter-config frame carrying 0x07, 0x01, unpadded.
sim::SimCanFrame reboot_frame(uint8_t slave) { return frame(slave, cmd::ParamConfig, kAllChannel, {0x07, 0x01}); }

}  // namespace

// Every listed rate must map to its code and back; codes do not follow rate order, e.g. 460800 is
// code 3 and 3000000 is code 9.
TEST(RateTables, BothWays) {
  const std::pair<uint32_t, uint8_t> rs485[] = {{115200, 0}, {57600, 1},   {19200, 2},   {460800, 3},  {1000000, 4},
                                                {2000000, 5}, {5000000, 6}, {6000000, 7}, {4000000, 8}, {3000000, 9}};
  for (auto [bps, code] : rs485) {
    SCOPED_TRACE(bps);
    ASSERT_TRUE(rs485_baudrate_from_bps(bps).has_value());
    EXPECT_EQ(to_u8(*rs485_baudrate_from_bps(bps)), code);
    EXPECT_EQ(baudrate_to_bps(static_cast<Baudrate>(code)), bps);
  }
  // Rates off the table, including 115201 (one above a valid rate) and the largest uint32_t, give
  // no value.
  for (uint32_t unknown : {0u, 9600u, 115201u, 38400u, 4294967295u}) {
    EXPECT_FALSE(rs485_baudrate_from_bps(unknown).has_value()) << unknown;
  }

  // CAN FD rates are given in kbit/s with codes 0 to 10 in ascending order; each code's name
  // string is checked too.
  const std::tuple<uint32_t, uint8_t, std::string_view> canfd[] = {
      {100, 0, "Baud100Kbps"}, {125, 1, "Baud125Kbps"}, {200, 2, "Baud200Kbps"},  {250, 3, "Baud250Kbps"},
      {400, 4, "Baud400Kbps"}, {500, 5, "Baud500Kbps"}, {800, 6, "Baud800Kbps"},  {1000, 7, "Baud1Mbps"},
      {2000, 8, "Baud2Mbps"},  {4000, 9, "Baud4Mbps"},  {5000, 10, "Baud5Mbps"}};
  for (auto [kbps, code, name] : canfd) {
    SCOPED_TRACE(kbps);
    ASSERT_TRUE(canfd_baudrate_from_kbps(kbps).has_value());
    EXPECT_EQ(to_u8(*canfd_baudrate_from_kbps(kbps)), code);
    EXPECT_EQ(canfd_baudrate_kbps(static_cast<CanFdBaudrate>(code)), kbps);
    EXPECT_EQ(canfd_baudrate_name(static_cast<CanFdBaudrate>(code)), name);
  }
  for (uint32_t unknown : {0u, 999u, 1001u, 1000000u}) EXPECT_FALSE(canfd_baudrate_from_kbps(unknown)) << unknown;

  // Only the low byte of the register is decoded: 0x0105 gives 0x05, which is Baud500Kbps.
  EXPECT_EQ(canfd_baudrate_from_register(0x0105), CanFdBaudrate::Baud500Kbps);  // low byte only
  EXPECT_EQ(canfd_baudrate_from_register(10), CanFdBaudrate::Baud5Mbps);
  // 11 lies past the last code (10) and reads as Baud100Kbps, the code-0 rate.
  EXPECT_EQ(canfd_baudrate_from_register(11), CanFdBaudrate::Baud100Kbps);
}

// ---- Setters on every register link ----------------------------------------

struct SetterCase {
  const char* name;
  HardwareType hw;
  // Runs one setter on the link's context.
  std::function<void(DeviceContext&)> op;
  std::vector<HeardWrite> writes;  // empty: refused, nothing sent
  // The expected message from error_of; empty when the operation succeeds.
  std::string error;
};

// Parameterised over kRegisterLinks, so the same case table runs on every link that carries
// register writes.
class SystemSetters : public ::testing::TestWithParam<LinkKind> {};

TEST_P(SystemSetters, ExactWritesAndRebootsOrNothing) {
  // On Tesso1Basic, rate and id writes are followed by a restart write to 1009; Tesso1Advanced and
  // Tesso2 get none. 3 Mbit/s has a table code (9), yet the setter refuses it.
  const std::vector<SetterCase> cases = {
      {"rs485 Tesso2", T2, [](auto& c) { set_serialport_baudrate(c, kSlave, 460800); }, {w(1001, {3})}, ""},
      {"rs485 115200", T2, [](auto& c) { set_serialport_baudrate(c, kSlave, 115200); }, {w(1001, {0})}, ""},
      {"rs485 Tesso1 reboots", T1, [](auto& c) { set_serialport_baudrate(c, kSlave, 2000000); },
       {w(1001, {5}), w(1009, {1})}, ""},
      {"rs485 Tesso1Advanced no reboot", HardwareType::Tesso1Advanced,
       [](auto& c) { set_serialport_baudrate(c, kSlave, 4000000); }, {w(1001, {8})}, ""},
      {"rs485 unknown refused", T1, [](auto& c) { set_serialport_baudrate(c, kSlave, 9600); }, {},
       "unsupported RS-485 baud rate: 9600"},
      {"rs485 3 Mbit/s refused", T2, [](auto& c) { set_serialport_baudrate(c, kSlave, 3000000); }, {},
       "Baudrate 3Mbps not supported by Tesso1/2"},
      {"canfd 5000", T2, [](auto& c) { set_canfd_baudrate(c, kSlave, 5000); }, {w(1002, {10})}, ""},
      {"canfd 1000", HardwareType::Tesso2Touch, [](auto& c) { set_canfd_baudrate(c, kSlave, 1000); },
       {w(1002, {7})}, ""},
      {"canfd unknown refused", T2, [](auto& c) { set_canfd_baudrate(c, kSlave, 999); }, {},
       "unsupported CAN FD baud rate: 999 kbps"},
      {"canfd on a force-level hand refused", HardwareType::Tesso1Touch,
       [](auto& c) { set_canfd_baudrate(c, kSlave, 500); }, {},
       "set_canfd_baudrate is not supported by Tesso1Touch"},
      {"slave id Tesso2", T2, [](auto& c) { set_slave_id(c, kSlave, 5); }, {w(1000, {5})}, ""},
      {"slave id Tesso1 reboots at the old id", T1, [](auto& c) { set_slave_id(c, kSlave, 247); },
       {w(1000, {247}), w(1009, {1})}, ""},
      {"slave id 0 refused", T1, [](auto& c) { set_slave_id(c, kSlave, 0); }, {}, "invalid slave id: 0"},
      {"slave id 248 refused", T1, [](auto& c) { set_slave_id(c, kSlave, 248); }, {}, "invalid slave id: 248"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh link per case, so recorded writes and the reboot count start empty.
    HandLink link(GetParam(), {{kSlave, k.hw}});
    EXPECT_EQ(error_of([&] { k.op(link.ctx()); }), k.error);
    EXPECT_EQ(link.writes(), k.writes) << describe(link.writes());
    if (k.writes.empty()) {
      EXPECT_TRUE(link.nothing_sent());
    }
    // Two expected writes mean the setting plus the restart, so exactly one reboot is counted; a
    // single write or a refusal must leave the count at zero.
    EXPECT_EQ(link.model().system(kSlave).reboots, k.writes.size() == 2 ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, SystemSetters, ::testing::ValuesIn(kRegisterLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// Pins the retry rule: a rate write may be repeated, while slave-id and restart writes get one
// attempt.
TEST(SystemSetters, RateWritesRetrySlaveIdAndRebootAreOneAttempt) {
  HandLink link(LinkKind::Rtu, {{kSlave, T1}});
  link.model().add_fault(kSlave, sim::Fault::silence());
  set_serialport_baudrate(link.ctx(), kSlave, 57600);
  // With one unanswered request, the rate write goes out twice and the restart once.
  EXPECT_EQ(link.writes(), (std::vector<HeardWrite>{w(1001, {1}), w(1001, {1}), w(1009, {1})}));

  // A failed id write ends the operation before any restart.
  link.clear();
  link.model().add_fault(kSlave, sim::Fault::silence());
  // The id write is not retried, so the error surfaces after a single write and no restart
  // follows.
  EXPECT_NE(error_of([&] { set_slave_id(link.ctx(), kSlave, 9); }), "");
  EXPECT_EQ(link.writes(), std::vector<HeardWrite>{w(1000, {9})});

  // A restart that is not answered fails after the setting was written.
  link.clear();
  // The zero-delay fault is queued ahead of the silence, so the id write is answered and the
  // restart is the request left unanswered.
  link.model().add_fault(kSlave, sim::Fault::delayed(std::chrono::milliseconds(0)));
  link.model().add_fault(kSlave, sim::Fault::silence());
  EXPECT_NE(error_of([&] { set_slave_id(link.ctx(), kSlave, 9); }), "");
  EXPECT_EQ(link.writes(), (std::vector<HeardWrite>{w(1000, {9}), w(1009, {1})}));
}

// After a rate change and an id change, the context still reports 115200 and keeps kSlave as T1.
// Id 7 was never registered and reports T2, so the table does not follow the hand to its new id,
// although the model's register 1000 holds 7.
TEST(SystemSetters, ContextKeepsItsRatesAndSlaveTable) {
  HandLink link(LinkKind::Rtu, {{kSlave, T1}});
  set_serialport_baudrate(link.ctx(), kSlave, 1000000);
  set_slave_id(link.ctx(), kSlave, 7);
  EXPECT_EQ(link.ctx().serial_baudrate(), 115200u);
  EXPECT_EQ(link.ctx().get_hw_type(kSlave), T1);
  EXPECT_EQ(link.ctx().get_hw_type(7), T2);
  EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, 1000), 7);
}

// Every message on the kApiSystemConfig target is logged at Warn. Each Tesso1 change is followed
// by "send reboot command"; the Tesso2 CAN FD change has no restart line.
TEST(SystemSetters, LogLines) {
  HandLink link(LinkKind::Rtu, {{kSlave, T1}});
  LogCapture cap;
  set_serialport_baudrate(link.ctx(), kSlave, 460800);
  set_slave_id(link.ctx(), kSlave, 12);
  HandLink t2(LinkKind::Rtu, {{kSlave, T2}});
  set_canfd_baudrate(t2.ctx(), kSlave, 5000);
  std::vector<std::string> lines;
  for (const auto& r : cap.records()) {
    // Records from other targets are skipped, so only this target's order is compared.
    if (r.target != targets::kApiSystemConfig) continue;
    EXPECT_EQ(r.level, Level::Warn) << r.message;
    lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"set_serialport_baudrate: Baud460800", "send reboot command",
                                             "set_slave_id: 12", "send reboot command",
                                             "set_canfd_baudrate: Baud5Mbps"}));
}

// ---- CAN 2.0 ---------------------------------------------------------------

TEST(SlaveIdCan, SetReadBackAndRestartAtTheOldId) {
  // Expected CAN 2.0 sequence: write parameter 2 with the new id, read parameter 2 back, then
  // restart still addressed to the old id 14.
  HandLink link(LinkKind::Can2, {{14, T2}});
  LogCapture cap;
  EXPECT_EQ(error_of([&] { set_slave_id(link.ctx(), 14, 3); }), "");
  EXPECT_EQ(link.can_frames(), (std::vector<sim::SimCanFrame>{param_write(14, {2, 3}), param_read(14, 2),
                                                               reboot_frame(14)}))
      << describe(link.can_frames());
  EXPECT_TRUE(cap.contains(Level::Info, "verify new_id from can: 3"));
  EXPECT_EQ(link.model().get(14, RegisterKind::Holding, 1000), 3);
  EXPECT_EQ(link.model().system(14).reboots, 1);
}

TEST(SlaveIdCan, RefusalsAndFailedReadBackSendNoRestart) {
  {
    HandLink link(LinkKind::Can2, {{kSlave, T2}});
    // CAN 2.0 ids are limited to 0-14, and both the current and the new id are checked before
    // anything is sent.
    EXPECT_EQ(error_of([&] { set_slave_id(link.ctx(), 15, 3); }), "slave id 15 is out of range for CAN 2.0 (0-14)");
    EXPECT_EQ(error_of([&] { set_slave_id(link.ctx(), kSlave, 15); }),
              "new slave id 15 is out of range for CAN 2.0 (0-14)");
    EXPECT_TRUE(link.nothing_sent());
  }
  {
    // The hand acknowledges but keeps its id: the read-back tells.
    HandLink link(LinkKind::Can2, {{kSlave, T2}});
    // The hand ignores parameter 2, so the read-back still returns 1; the error ends the operation
    // after two frames, without a restart.
    link.can_hand().ignore_param(2);
    EXPECT_EQ(error_of([&] { set_slave_id(link.ctx(), kSlave, 4); }), "slave id read back is 1, expected 4");
    EXPECT_EQ(link.can_frames(), (std::vector<sim::SimCanFrame>{param_write(kSlave, {2, 4}), param_read(kSlave, 2)}));
    EXPECT_EQ(link.model().system(kSlave).reboots, 0);
  }
  {
    // A read-back reply without a value byte.
    HandLink link(LinkKind::Can2, {{kSlave, T2}});
    // The ParamRead reply is cut to one byte, so the read-back has no value and fails before the
    // restart frame.
    link.can_hand().truncate_reply(cmd::ParamRead, 1);
    EXPECT_EQ(error_of([&] { set_slave_id(link.ctx(), kSlave, 4); }), "verify new_id from can: no value in the reply");
    EXPECT_EQ(link.can_frames().size(), 2u);
    EXPECT_EQ(link.model().system(kSlave).reboots, 0);
  }
}

// Serial and CAN FD rate getters and setters have no CAN 2.0 form; all four are refused with the
// same message and send nothing.
TEST(SlaveIdCan, RatesHaveNoCanForm) {
  HandLink link(LinkKind::Can2, {{kSlave, T1}});
  EXPECT_EQ(error_of([&] { set_serialport_baudrate(link.ctx(), kSlave, 460800); }), kNoFormError);
  EXPECT_EQ(error_of([&] { set_canfd_baudrate(link.ctx(), kSlave, 500); }), kNoFormError);
  EXPECT_EQ(error_of([&] { (void)get_serial_port_baudrate(link.ctx(), kSlave); }), kNoFormError);
  EXPECT_EQ(error_of([&] { (void)get_canfd_baudrate(link.ctx(), kSlave); }), kNoFormError);
  EXPECT_TRUE(link.nothing_sent());
}

TEST(Reboot, FrameAndRegister) {
  HandLink can(LinkKind::Can2, {{9, T2}});
  send_reboot_command(can.ctx(), 9);
  EXPECT_EQ(can.can_frames(), std::vector<sim::SimCanFrame>{reboot_frame(9)});
  // Expected CAN id for slave 9: 9<<7 is 1152, 9<<3 is 72, plus 6 gives 1230.
  EXPECT_EQ(can.can_frames()[0].id, (9u << 7) | (9u << 3) | 6u);
  EXPECT_EQ(can.model().system(9).reboots, 1);

  // Over RTU, an unanswered restart write fails after one attempt, with no retry.
  HandLink rtu(LinkKind::Rtu, {{kSlave, T2}});
  rtu.model().add_fault(kSlave, sim::Fault::silence());
  EXPECT_NE(error_of([&] { send_reboot_command(rtu.ctx(), kSlave); }), "");
  EXPECT_EQ(rtu.writes(), std::vector<HeardWrite>{w(1009, {1})});  // one attempt
}

// ---- Rate readings ---------------------------------------------------------

TEST(RateReadings, RegisterValuesByHardwareType) {
  struct Case {
    HardwareType hw;
    uint16_t value;
    Baudrate expected;
  };
  // The same register value decodes differently by hardware type: 9 is 460800 on Tesso2 but 115200
  // on Tesso1Basic, 12 is 460800 on Tesso1Advanced, and 0xFFFF falls to 115200 on Tesso1Protobuf.
  const Case cases[] = {{T2, 8, Baudrate::Baud4Mbps},
                        {T2, 9, Baudrate::Baud460800},
                        {T1, 9, Baudrate::Baud115200},
                        {HardwareType::Tesso1Advanced, 12, Baudrate::Baud460800},
                        {HardwareType::Tesso1Protobuf, 0xFFFF, Baudrate::Baud115200},
                        {T1, 6, Baudrate::Baud5Mbps}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.hw, k.value));
    HandLink link(LinkKind::Rtu, {{kSlave, k.hw}});
    link.model().set(kSlave, RegisterKind::Holding, 1001, k.value);
    EXPECT_EQ(get_serial_port_baudrate(link.ctx(), kSlave), k.expected);
  }
  // CAN FD readings over host callbacks follow the rules of the table test: low byte only, and 11
  // falls back to Baud100Kbps.
  HandLink link(LinkKind::HostCallbacks, {{kSlave, T2}});
  link.model().set(kSlave, RegisterKind::Holding, 1002, 0x0105);
  EXPECT_EQ(get_canfd_baudrate(link.ctx(), kSlave), CanFdBaudrate::Baud500Kbps);
  link.model().set(kSlave, RegisterKind::Holding, 1002, 11);
  EXPECT_EQ(get_canfd_baudrate(link.ctx(), kSlave), CanFdBaudrate::Baud100Kbps);
}

// ---- LED, buzzer and vibration ---------------------------------------------

class Switches : public ::testing::TestWithParam<LinkKind> {};

// Each switch is set on, off, on; the register (904, 905, 906) or CAN parameter (8, 9, 10), the
// traffic and the getter must all agree after each step.
TEST_P(Switches, RoundTripThroughTheHand) {
  HandLink link(GetParam(), {{kSlave, T2}});
  const std::tuple<Switch, uint16_t, uint8_t> rows[] = {
      {Switch::Led, 904, 8}, {Switch::Buzzer, 905, 9}, {Switch::Vibration, 906, 10}};
  for (auto [which, address, param] : rows) {
    SCOPED_TRACE(address);
    for (bool on : {true, false, true}) {
      // Clearing before each set limits the comparison to that one call's traffic.
      link.clear();
      set_switch_enabled(link.ctx(), kSlave, which, on);
      const uint16_t v = on ? 1 : 0;
      EXPECT_EQ(link.model().get(kSlave, RegisterKind::Holding, address), v);
      if (GetParam() == LinkKind::Can2) {
        EXPECT_EQ(link.can_frames(), std::vector<sim::SimCanFrame>{param_write(kSlave, {param, u8(v)})});
      } else {
        EXPECT_EQ(link.writes(), std::vector<HeardWrite>{w(address, {v})});
      }
      EXPECT_EQ(get_switch_enabled(link.ctx(), kSlave, which), on);
    }
  }
  // A stored 2: on through a register, off through a CAN value byte.
  link.model().set(kSlave, RegisterKind::Holding, 905, 2);
  // Expected: true on register links, false on Can2.
  EXPECT_EQ(get_switch_enabled(link.ctx(), kSlave, Switch::Buzzer), GetParam() != LinkKind::Can2);
}

INSTANTIATE_TEST_SUITE_P(Links, Switches, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// An RTU read logs its result at Debug under the get_led_enabled name. A CAN reply cut to one byte
// has no value byte and raises an error.
TEST(Switches, RegisterReadLogsAndCanReplyWithoutValueFails) {
  HandLink rtu(LinkKind::Rtu, {{kSlave, T2}});
  LogCapture cap;
  EXPECT_TRUE(get_switch_enabled(rtu.ctx(), kSlave, Switch::Led));
  EXPECT_TRUE(cap.contains(Level::Debug, "get_led_enabled: true"));

  HandLink can(LinkKind::Can2, {{kSlave, T2}});
  can.can_hand().truncate_reply(cmd::ParamRead, 1);
  EXPECT_NE(error_of([&] { (void)get_switch_enabled(can.ctx(), kSlave, Switch::Vibration); }), "");
}

// ---- Voltage and force level -----------------------------------------------

TEST(FirstGeneration, VoltageAndForceLevel) {
  HandLink link(LinkKind::Rtu, {{kSlave, T1}});
  // The simulated Tesso1 reports 12100 from the voltage read.
  EXPECT_EQ(get_voltage(link.ctx(), kSlave), 12100);
  // Register 1002 values 0, 1 and 4 all give Small. 0x0102 gives Normal, as 2 does, so only its
  // low byte is used.
  const std::pair<uint16_t, HandForceLevel> levels[] = {{0, HandForceLevel::Small},  {1, HandForceLevel::Small},
                                                        {4, HandForceLevel::Small},  {2, HandForceLevel::Normal},
                                                        {3, HandForceLevel::Full},   {0x0102, HandForceLevel::Normal}};
  for (auto [value, level] : levels) {
    link.model().set(kSlave, RegisterKind::Holding, 1002, value);
    EXPECT_EQ(get_force_level(link.ctx(), kSlave), level) << value;
  }

  // Tesso1Advanced is refused as not a Tesso1 device, before any request is sent.
  HandLink t2(LinkKind::Rtu, {{kSlave, HardwareType::Tesso1Advanced}});
  EXPECT_EQ(error_of([&] { (void)get_voltage(t2.ctx(), kSlave); }), "Operation requires Tesso1 device");
  EXPECT_EQ(error_of([&] { (void)get_force_level(t2.ctx(), kSlave); }), "Operation requires Tesso1 device");
  EXPECT_TRUE(t2.nothing_sent());
}
