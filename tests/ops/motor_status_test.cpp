// Motor status over every link equals the simulated hand's state.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/motor_status.h"
#include "ops_test_util.h"
#include "qz_nimbal_sdk.h"
#include "sim/rtu_wire.h"

using namespace nimbal;
using namespace nimbal::testing;
using ops::get_motor_status;
using ops::MotorStatusData;
using sim::RegisterKind;

namespace {

// Slave id of the simulated hand in every test here; it also appears as slave[2] in the expected
// RTU error text.
constexpr uint8_t kSlave = 2;

// Positions, speeds, currents and states of the six fingers, as get_motor_status must return them.
// Every motion value is a multiple of ten, so seed can divide by ten for percent hands and the
// read multiplies back exactly: 990 is stored as 99 and read as 990.
const MotorStatusData kExpected = {
    {1000, 0, 500, 250, 990, 10},
    {-100, 100, 0, 0, 0, 0},
    {10, 20, 0, 0, 0, 0},
    {0, 1, 2, 3, 255, 2},
};

// The hand's motor state in its own registers: 0..1000 on Tesso2 hands,
// percent on Tesso1 hands.
void seed(sim::ModbusHandModel& m, HardwareType hw) {
  // Hardware codes below 3 are seeded in percent, so their values are divided by ten; the comment
  // above ties these codes to Tesso1 hands.
  const bool percent = to_u8(hw) < 3;
  std::vector<uint16_t> regs;
  for (uint16_t p : kExpected.positions) regs.push_back(percent ? p / 10 : p);
  // Negative speeds and currents go in as two's-complement registers: -100 becomes 65436, or -10
  // (65526) on a percent hand.
  for (int16_t s : kExpected.speeds) regs.push_back(static_cast<uint16_t>(percent ? s / 10 : s));
  for (int16_t c : kExpected.currents) regs.push_back(static_cast<uint16_t>(percent ? c / 10 : c));
  // State registers are stored raw. The expected states show 4 reading back as 255 and 258 reading
  // back as 2.
  for (uint16_t st : {0, 1, 2, 3, 4, 258}) regs.push_back(st);
  // The 24 registers sit one after another from input register 2000: six positions, six speeds,
  // six currents and six states, the layout the RTU test checks as a single read.
  m.set_range(kSlave, RegisterKind::Input, 2000, regs);
}

// Parameterised over LinkKind, so the same expectation runs on every link in kAllLinks.
class MotorStatusLinks : public ::testing::TestWithParam<LinkKind> {};

TEST_P(MotorStatusLinks, EqualsTheHandsState) {
  // Both register scales and both unit modes must give the same kExpected, so the unit mode does
  // not change what the status returns.
  for (nimbal::HardwareType hw : {nimbal::HardwareType::Tesso2Basic, nimbal::HardwareType::Tesso1Basic}) {
    for (nimbal::FingerUnitMode mode : {nimbal::FingerUnitMode::Normalized, nimbal::FingerUnitMode::Physical}) {
      SCOPED_TRACE(fmt::format("{} {} over {}", hw, mode, GetParam()));
      // A fresh link for each combination keeps seeded registers and the cached unit mode from
      // leaking between iterations.
      HandLink link(GetParam(), {{kSlave, hw}});
      seed(link.model(), hw);
      link.ctx().set_unit_mode(kSlave, mode);
      EXPECT_EQ(get_motor_status(link.ctx(), kSlave), kExpected);
    }
  }
}

// The name generator gives each instantiation a readable suffix such as Rtu or CanFd instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Links, MotorStatusLinks, ::testing::ValuesIn(kAllLinks),
                         [](const auto& info) { return link_test_name(info.param); });

// On RTU the status is a single function-code 0x04 (read input registers) request covering all 24
// registers at 2000.
TEST(MotorStatusRegisters, ReadsTwentyFourInputRegistersOnce) {
  HandLink link(LinkKind::Rtu, {{kSlave, nimbal::HardwareType::Tesso2Basic}});
  seed(link.model(), nimbal::HardwareType::Tesso2Basic);
  get_motor_status(link.ctx(), kSlave);
  const auto reqs = link.model().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].fc, 0x04);
  EXPECT_EQ(reqs[0].address, 2000);
  EXPECT_EQ(reqs[0].count, 24);

  // One attempt only: a silent hand fails the read at once.
  link.clear();
  // A silenced hand answers nothing. request_count staying at 1 shows the read is not retried, and
  // the error text carries the slave, address and count.
  link.model().add_fault(kSlave, sim::Fault::silence());
  EXPECT_EQ(error_of([&] { get_motor_status(link.ctx(), kSlave); }),
            "slave[2] read_input_registers(address: 2000, count: 24) failed");
  EXPECT_EQ(link.model().request_count(), 1u);
}

// Percent registers are multiplied by ten even in Physical mode, and the product saturates instead
// of wrapping. regs[2] 7000 gives 70000, capped at 65535. regs[12] 4000 gives 40000, capped at
// 32767. regs[13] -4000 gives -40000, capped at -32768.
TEST(MotorStatusRegisters, Tesso1ReadingsAreTenfoldWhateverTheMode) {
  HandLink link(LinkKind::Rtu, {{kSlave, nimbal::HardwareType::Tesso1Basic}});
  // Indexes follow the 24-register layout: 0-5 are positions, 6-11 speeds, 12-17 currents and
  // 18-23 states.
  std::vector<uint16_t> regs(24, 0);
  regs[0] = 100;
  regs[1] = 4000;   // unsigned: 40000, beyond the signed range
  regs[2] = 7000;   // saturates at the unsigned limit
  regs[3] = 40000;  // a register above 32767 is a large position, not a negative one
  regs[6] = static_cast<uint16_t>(-100);
  regs[12] = 4000;  // signed: saturates instead of wrapping
  regs[13] = static_cast<uint16_t>(-4000);
  link.model().set_range(kSlave, RegisterKind::Input, 2000, regs);
  link.ctx().set_unit_mode(kSlave, nimbal::FingerUnitMode::Physical);
  const MotorStatusData d = get_motor_status(link.ctx(), kSlave);
  EXPECT_EQ(d.positions, (std::vector<uint16_t>{1000, 40000, 65535, 65535, 0, 0}));
  EXPECT_EQ(d.speeds[0], -1000);
  EXPECT_EQ(d.currents[0], 32767);
  EXPECT_EQ(d.currents[1], -32768);
}

// A host whose operation callback answers every input read with 23 registers.
int short_reply(const uint8_t* request, uint32_t, ModbusCompletionFn complete, void* context) {
  // One value short of the 24 that the status read asks for; each value is 7, so only the length
  // can fail.
  std::vector<uint16_t> values(23, 7);
  // Echoes the slave (request[0]) and function code (request[1]) of the request, so the reply
  // frame matches it.
  const auto frame = sim::rtu_read_response(request[0], request[1], values);
  // Answers synchronously through the completion callback with the frame's length and a zero
  // status, before returning.
  complete(frame.data(), static_cast<int32_t>(frame.size()), 0, context);
  return 0;
}

TEST(MotorStatusRegisters, TooFewValuesFail) {
  HandLink link(LinkKind::Rtu, {{kSlave, nimbal::HardwareType::Tesso2Basic}});
  // The operation callback is registered globally. It is removed right after the call, which
  // error_of keeps from throwing, so it never outlives this test.
  set_modbus_operation_callback(&short_reply);
  const std::string err = error_of([&] { get_motor_status(link.ctx(), kSlave); });
  set_modbus_operation_callback(nullptr);
  EXPECT_EQ(err, "get_motor_status: invalid values length, 23");
}

// On CAN 2.0 the status takes four read commands (position, speed, current and state), each on
// kAllChannel with a single zero byte.
TEST(MotorStatusCan, FourReadCommandsOnChannelAll) {
  HandLink link(LinkKind::Can2, {{kSlave, nimbal::HardwareType::Tesso2Basic}});
  seed(link.model(), nimbal::HardwareType::Tesso2Basic);
  LogCapture cap;
  get_motor_status(link.ctx(), kSlave);
  const std::vector<sim::SimCanFrame> expected = {
      frame(kSlave, cmd::PositionRead, kAllChannel, {0}), frame(kSlave, cmd::SpeedRead, kAllChannel, {0}),
      frame(kSlave, cmd::CurrentRead, kAllChannel, {0}), frame(kSlave, cmd::StateRead, kAllChannel, {0})};
  EXPECT_EQ(link.can_frames(), expected) << describe(link.can_frames());
  // The debug log shows the raw 8-byte replies. Bytes 0-1 are zero and bytes 2-7 hold the six
  // fingers in percent; for example, speed byte 246 is -10 as a signed byte.
  EXPECT_TRUE(cap.contains(Level::Debug,
                           "create_motor_status_from_can, finger_positions: [0, 0, 100, 0, 50, 25, 99, 1], "
                           "finger_speeds: [0, 0, 246, 10, 0, 0, 0, 0], finger_currents: [0, 0, 1, 2, 0, 0, 0, 0], "
                           "finger_states: [0, 0, 0, 1, 2, 3, 4, 2]"));
}

TEST(MotorStatusCan, DecodesTheRepliesAsTenths) {
  // Only bytes 2-7 carry fingers. Positions multiply by ten (10 gives 100, 1 gives 10). Speeds and
  // currents are read as signed bytes first, so 128 gives -1280, 127 gives 1270 and 255 gives -10.
  // States 4 and 200 both come back as 255.
  const std::vector<uint8_t> pos = {0, 0, 100, 0, 50, 10, 0, 1};
  const std::vector<uint8_t> spd = {0, 0, 246, 10, 0, 0, 0, 0};
  const std::vector<uint8_t> cur = {0, 0, 128, 127, 255, 0, 0, 0};
  const std::vector<uint8_t> st = {0, 0, 0, 1, 2, 3, 4, 200};
  const MotorStatusData d = ops::motor_status_from_can(pos, spd, cur, st);
  EXPECT_EQ(d, (MotorStatusData{{1000, 0, 500, 100, 0, 10},
                                {-100, 100, 0, 0, 0, 0},
                                {-1280, 1270, -10, 0, 0, 0},
                                {0, 1, 2, 3, 255, 255}}));
}

TEST(MotorStatusCan, ShortRepliesAndSilenceFail) {
  HandLink link(LinkKind::Can2, {{kSlave, nimbal::HardwareType::Tesso2Basic}});
  // A state reply of 7 bytes fails after all four commands went out.
  link.can_hand().truncate_reply(cmd::StateRead, 7);
  EXPECT_EQ(error_of([&] { get_motor_status(link.ctx(), kSlave); }), "assertion failed: finger_states.len() == 8");
  // Four frames sent shows that the length checks run only after every reply has been collected.
  EXPECT_EQ(link.can_frames().size(), 4u);

  // The first short reply in position, speed, current order names the failure.
  link.clear();
  // StateRead is still truncated from above, so two replies are short at once.
  link.can_hand().truncate_reply(cmd::SpeedRead, 3);
  EXPECT_EQ(error_of([&] { get_motor_status(link.ctx(), kSlave); }), "assertion failed: finger_speeds.len() == 8");

  // A silent SpeedRead ends the operation before CurrentRead is sent.
  link.clear();
  // clear_faults undoes both truncations, so only the silence below is in effect.
  link.can_hand().clear_faults();
  link.can_hand().silence(cmd::SpeedRead);
  EXPECT_EQ(error_of([&] { get_motor_status(link.ctx(), kSlave); }),
            "send_can_cmd, no response data\uff0ccan_id: 0, cmd: SpeedRead");
  EXPECT_EQ(link.can_frames().size(), 2u);
}

TEST(MotorStatusCan, SlaveIdAboveFifteenIsRefused) {
  HandLink link(LinkKind::Can2, {{3, nimbal::HardwareType::Tesso2Basic}});
  // CAN 2.0 ids only span 0-15, so 19 is refused before anything is sent, even though the link was
  // built for slave 3.
  EXPECT_EQ(error_of([&] { get_motor_status(link.ctx(), 19); }), "slave id 19 is out of range for CAN 2.0 (0-15)");
  EXPECT_TRUE(link.nothing_sent());
}

TEST(MotorStatusLinks, NoLinkMeansNoForm) {
  // A context created with ProtocolType::Auto refuses the status with the generic protocol error.
  DeviceContext ctx = DeviceContext::create(nimbal::ProtocolType::Auto, 0);
  EXPECT_EQ(error_of([&] { get_motor_status(ctx, 1); }), "Operation requires Modbus or CAN FD protocol");
}

}  // namespace
