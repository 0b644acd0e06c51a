// The choice of wire form.
#include <gtest/gtest.h>

#include "ops/dispatch.h"
#include "sim/protobuf_hand.h"
#include "ops_test_util.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;

namespace {

// The exact error text that `select_wire_form` and `dispatch` throw when no allowed form fits the
// context; the tests compare whole messages against it.
const std::string kNoFormError = "Operation requires Modbus or CAN FD protocol";

// Turns the selection into a short name, or into the thrown message, so one `EXPECT_EQ` can check
// both a chosen form and a refusal. `"?"` is reached only if the result matches none of the three
// cases.
std::string chosen(const DeviceContext& ctx, FormSet forms) {
  try {
    switch (select_wire_form(ctx, forms)) {
      case WireForm::Protobuf: return "protobuf";
      case WireForm::Can2: return "can2";
      case WireForm::Registers: return "registers";
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "?";
}

TEST(Dispatch, FirstFormThatAppliesWins) {
  // As the cases below show, the first three flags allow protobuf, CAN 2.0 and registers in that
  // order. The fourth flag lets registers serve contexts that would otherwise refuse them.
  const FormSet all{true, true, true};
  const FormSet no_can{true, false, true};
  const FormSet can_only{false, true, false};
  const FormSet any_link{true, false, true, true};

  DeviceContext can = DeviceContext::create(ProtocolType::Can, 0);
  EXPECT_EQ(chosen(can, all), "can2");
  // A CAN context never falls back to registers on the third flag alone: `no_can` allows registers
  // and still fails.
  EXPECT_EQ(chosen(can, no_can), kNoFormError);
  // With the fourth flag, the same CAN context takes registers instead of failing.
  EXPECT_EQ(chosen(can, any_link), "registers");

  DeviceContext canfd = DeviceContext::create(ProtocolType::CanFd, 0);
  // CAN FD gets registers even when CAN 2.0 is also allowed.
  EXPECT_EQ(chosen(canfd, all), "registers");
  EXPECT_EQ(chosen(canfd, can_only), kNoFormError);

  // Auto and EtherCAT contexts offer no form of their own and reach registers only through the
  // fourth flag.
  for (ProtocolType p : {ProtocolType::Auto, ProtocolType::EtherCAT}) {
    DeviceContext none = DeviceContext::create(p, 0);
    EXPECT_EQ(chosen(none, all), kNoFormError);
    EXPECT_EQ(chosen(none, any_link), "registers");
  }

  HandLink rtu(LinkKind::Rtu, {{1, HardwareType::Tesso2Basic}});
  EXPECT_EQ(chosen(rtu.ctx(), all), "registers");
  EXPECT_EQ(chosen(rtu.ctx(), can_only), kNoFormError);
}

TEST(Dispatch, RunsOnlyTheChosenForm) {
  DeviceContext can = DeviceContext::create(ProtocolType::Can, 0);
  int ran = 0;
  // `dispatch` runs only the callable in the chosen slot. For a CAN context that is the second
  // one, so it returns 2 and `ran` never becomes 3.
  EXPECT_EQ(dispatch(can, ops::kNoForm, [&] { ran = 2; return 2; }, [&] { ran = 3; return 3; }), 2);
  EXPECT_EQ(ran, 2);
  // An empty (`kNoForm`) CAN 2.0 slot makes the call throw `Error` without touching the register
  // callable, so `ran` keeps its 2.
  EXPECT_THROW(dispatch(can, ops::kNoForm, ops::kNoForm, [&] { ran = 3; }), Error);
  EXPECT_EQ(ran, 2);
}

// Over RTU, Tesso1 motor values are scaled in the default mode and Tesso2 values are not.
// Switching the finger's unit mode to `Physical` turns Tesso1 scaling off.
TEST(Dispatch, ScalingFollowsModeLayoutAndLink) {
  HandLink rtu(LinkKind::Rtu, {{1, HardwareType::Tesso1Basic}, {2, HardwareType::Tesso2Basic}});
  EXPECT_TRUE(scales_motor_values(rtu.ctx(), 1));
  EXPECT_FALSE(scales_motor_values(rtu.ctx(), 2));
  rtu.ctx().set_unit_mode(1, FingerUnitMode::Physical);
  EXPECT_FALSE(scales_motor_values(rtu.ctx(), 1));

  DeviceContext can = DeviceContext::create(ProtocolType::Can, 0);
  // A CAN context scales both for a slave with no type set and for one set to Tesso1.
  EXPECT_TRUE(scales_motor_values(can, 7));
  can.set_hw_type(7, HardwareType::Tesso1Basic);
  EXPECT_TRUE(scales_motor_values(can, 7));

  // A CAN FD context has no RTU client: Tesso1 values pass unscaled.
  DeviceContext canfd = DeviceContext::create(ProtocolType::CanFd, 0);
  canfd.set_hw_type(1, HardwareType::Tesso1Basic);
  EXPECT_FALSE(scales_motor_values(canfd, 1));
  // Slave id 248 makes both queries throw rather than answer.
  EXPECT_ANY_THROW(scales_motor_values(canfd, 248));
  EXPECT_ANY_THROW(uses_tesso1_layout(canfd, 248));
}

TEST(Dispatch, ProtobufContextTakesItsFormOrNone) {
  sim::ProtobufHand hand;
  DeviceContext pb = DeviceContext::open_protobuf_with_slave_and_baudrate(hand.path(), 10, 115200);
  // An open protobuf context picks protobuf whenever the first flag allows it, whatever else is
  // set.
  EXPECT_EQ(chosen(pb, {true, true, true}), "protobuf");
  EXPECT_EQ(chosen(pb, {true, false, true, true}), "protobuf");
  EXPECT_EQ(chosen(pb, {false, true, true}), kNoFormError);
  // No falling through to the host's Modbus callbacks on a protobuf hand.
  EXPECT_EQ(chosen(pb, {false, false, true, true}), kNoFormError);
  pb.close();
  // Once the context is closed, the same flags that were refused while open now reach registers
  // through the fourth flag.
  EXPECT_EQ(chosen(pb, {false, false, true, true}), "registers");
}

}  // namespace
