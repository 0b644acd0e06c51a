// Touch sensor commands: register blocks per hardware type and finger mask,
// CAN 2.0 frames in order, and what stops or refuses them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "ops/touch_commands.h"
#include "ops_test_util.h"
#include "sim/modbus_host_front.h"
#include "sim/sim_modbus_hand.h"

using namespace nimbal;
using namespace nimbal::testing;
using namespace nimbal::ops;
using H = nimbal::HardwareType;
using T = nimbal::ops::TouchCommand;
using sim::RegisterKind;

namespace {

// Every hand in these tests answers on slave 1; the helper w addresses its writes to it, and the
// CAN identifier check at the end of FramesInOrder depends on it being 1.
constexpr uint8_t kSlave = 1;

// Maps a TouchCommand onto its ops function so that tables can name the command as data; an
// enumerator outside these three cases runs nothing.
void run(T command, DeviceContext& ctx, uint8_t slave, uint8_t bits) {
  switch (command) {
    case T::Enable: touch_sensor_setup(ctx, slave, bits); break;
    case T::Reset: touch_sensor_reset(ctx, slave, bits); break;
    case T::Calibrate: touch_sensor_calibrate(ctx, slave, bits); break;
  }
}

// Expected register write to kSlave: start address and the values written from there on.
HeardWrite w(uint16_t address, std::vector<uint16_t> values) { return {kSlave, address, std::move(values)}; }

// Reading the table: bit i of the mask becomes value i, low bit first. For example, Tesso2Touch
// Enable 0x05 (0b00101) gives {1, 0, 1, 0, 0}. Tesso2TouchPressure has six values, so 0xE0 keeps
// only bit 5 and gives {0, 0, 0, 0, 0, 1}. Force3D takes four, so 0x09 gives {1, 0, 0, 1}.
TEST(TouchCommandRegisters, BlockPerTypeAndMask) {
  struct Case {
    H hw;
    T command;
    uint8_t bits;
    HeardWrite want;
  };
  // For ArrayPressure, Enable writes a single value at 8000: 0x02 gives 1 and 0xE0 gives 0. Reset
  // and Calibrate with all five low bits set (0x1F, 0xFF) write one global 1 at 8010. Any other
  // mask (0x0F, 0x10) writes five per-finger values at 8011.
  const std::vector<Case> cases = {
      {H::Tesso1Touch, T::Enable, 0x1F, w(4110, {1, 1, 1, 1, 1})},
      {H::Tesso1Touch, T::Reset, 0x01, w(4100, {1, 0, 0, 0, 0})},
      {H::Tesso1AdvancedTouch, T::Calibrate, 0x12, w(4105, {0, 1, 0, 0, 1})},
      {H::Tesso2Touch, T::Enable, 0x05, w(4000, {1, 0, 1, 0, 0})},
      {H::Tesso2Touch, T::Reset, 0x1F, w(4005, {1, 1, 1, 1, 1})},
      {H::Tesso2Touch, T::Calibrate, 0x00, w(4010, {0, 0, 0, 0, 0})},
      {H::Tesso2TouchPressure, T::Enable, 0x25, w(6200, {1, 0, 1, 0, 0, 1})},
      {H::Tesso2TouchPressure, T::Enable, 0xE0, w(6200, {0, 0, 0, 0, 0, 1})},
      {H::Tesso2TouchPressure, T::Reset, 0x3F, w(4005, {1, 1, 1, 1, 1, 1})},
      {H::Tesso2TouchPressure, T::Calibrate, 0x02, w(6310, {0, 1, 0, 0, 0, 0})},
      {H::Tesso2TouchForce3D, T::Enable, 0x1F, w(7001, {1, 1, 1, 1})},
      {H::Tesso2TouchForce3D, T::Reset, 0x09, w(7006, {1, 0, 0, 1})},
      {H::Tesso2TouchForce3D, T::Calibrate, 0x04, w(7006, {0, 0, 1, 0})},
      {H::Tesso2TouchArrayPressure, T::Enable, 0x02, w(8000, {1})},
      {H::Tesso2TouchArrayPressure, T::Enable, 0xE0, w(8000, {0})},
      {H::Tesso2TouchArrayPressure, T::Calibrate, 0x1F, w(8010, {1})},
      {H::Tesso2TouchArrayPressure, T::Reset, 0xFF, w(8010, {1})},
      {H::Tesso2TouchArrayPressure, T::Calibrate, 0x0F, w(8011, {1, 1, 1, 1, 0})},
      {H::Tesso2TouchArrayPressure, T::Reset, 0x10, w(8011, {0, 0, 0, 0, 1})},
  };
  // Each case gets a fresh HandLink, so the writes and register contents checked below belong to
  // that case alone.
  for (LinkKind link_kind : kRegisterLinks) {
    for (const auto& c : cases) {
      HandLink link(link_kind, {{kSlave, c.hw}});
      run(c.command, link.ctx(), kSlave, c.bits);
      const std::string what = fmt::format("{} type {} command {} bits {:#x}", link_kind, to_u8(c.hw),
                                           static_cast<int>(c.command), c.bits);
      // Exactly one write is expected; a split or repeated write would fail here even if the
      // registers ended up right.
      EXPECT_EQ(link.writes(), std::vector<HeardWrite>{c.want}) << what << ": " << describe(link.writes());
      // Reads the simulated hand's holding registers back, which shows the write landed at that
      // address and not just that it was sent.
      EXPECT_EQ(link.model().get_range(kSlave, RegisterKind::Holding, c.want.address,
                                       static_cast<uint16_t>(c.want.values.size())),
                c.want.values)
          << what;
      // touch_register_write computes the same block without a link; it must agree with what the
      // ops functions put on the wire.
      EXPECT_EQ(touch_register_write(c.command, c.hw, c.bits).values, c.want.values) << what;
    }
  }
}

// 0x1F40 is 8000 and 0x1F4B is 8011. Reset with 0x1F takes the global 8010 path. Calibrate with
// 0x03 is not all five fingers, so it writes the per-finger block at 8011 with [1, 1, 0, 0, 0].
// Masks are logged as five binary digits.
TEST(TouchCommandRegisters, LogLines) {
  HandLink link(LinkKind::Rtu, {{kSlave, H::Tesso2TouchArrayPressure}});
  LogCapture cap;
  touch_sensor_setup(link.ctx(), kSlave, 0x02);
  touch_sensor_reset(link.ctx(), kSlave, 0x1F);
  touch_sensor_calibrate(link.ctx(), kSlave, 0x03);
  EXPECT_TRUE(cap.contains(Level::Info, "touch_sensor_setup: slave_id=1, bits=0b00010"));
  EXPECT_TRUE(cap.contains(Level::Info, "touch_sensor_setup: ArrayPressure global=1 (address=0x1F40)"));
  EXPECT_TRUE(cap.contains(Level::Info, "ArrayPressure touch_sensor_reset: using global ZeroAll (8010)"));
  EXPECT_TRUE(cap.contains(Level::Info, "touch_sensor_calibrate: slave_id=1, address=0x1F4B, bits=0b00011, values=[1, 1, 0, 0, 0]"));
}

// Over CAN 2.0 a mask becomes ParamConfig frames. Channel 6 stands for all fingers, and bits 0 to
// 4 map to channels 0, 2, 3, 4 and 5. For example, Enable 0x05 sends one frame per finger carrying
// its own bit. Enable with all or none of the low five bits sends one channel 6 frame. Calibrate
// and Reset send frames only for set bits, none for an empty mask, and one channel 6 frame when
// all five are set.
TEST(TouchCommandCan, FramesInOrder) {
  struct Case {
    T command;
    uint8_t bits;
    std::vector<sim::SimCanFrame> want;
  };
  // Expected ParamConfig frame: the first data byte is the parameter address, the second the
  // value, and the other six are zero.
  auto f = [](uint8_t channel, uint8_t address, uint8_t value) {
    return frame(kSlave, cmd::ParamConfig, channel, {address, value, 0, 0, 0, 0, 0, 0});
  };
  // Parameter addresses carried in the first data byte by Enable, Calibrate and Reset.
  constexpr uint8_t kSwitch = 33, kCalibrate = 32, kReset = 34;
  const std::vector<Case> cases = {
      {T::Enable, 0x1F, {f(6, kSwitch, 1)}},
      {T::Enable, 0x00, {f(6, kSwitch, 0)}},
      {T::Enable, 0xE0, {f(6, kSwitch, 0)}},
      {T::Enable, 0x05, {f(0, kSwitch, 1), f(2, kSwitch, 0), f(3, kSwitch, 1), f(4, kSwitch, 0), f(5, kSwitch, 0)}},
      {T::Calibrate, 0x00, {}},
      {T::Calibrate, 0xE0, {}},
      {T::Calibrate, 0x11, {f(0, kCalibrate, 1), f(5, kCalibrate, 1)}},
      {T::Calibrate, 0xFF, {f(6, kCalibrate, 1)}},
      {T::Reset, 0x1F, {f(6, kReset, 1)}},
      {T::Reset, 0x0E, {f(2, kReset, 1), f(3, kReset, 1), f(4, kReset, 1)}},
      {T::Reset, 0x00, {}},
  };
  // Both types must give identical frames, and no register request may reach the model over this
  // link.
  for (H hw : {H::Tesso1AdvancedTouch, H::Tesso2TouchForce3D}) {
    for (const auto& c : cases) {
      HandLink link(LinkKind::Can2, {{kSlave, hw}});
      run(c.command, link.ctx(), kSlave, c.bits);
      EXPECT_EQ(link.can_frames(), c.want) << static_cast<int>(c.command) << " bits " << int(c.bits) << ": "
                                           << describe(link.can_frames());
      EXPECT_EQ(link.model().request_count(), 0u);
    }
  }
  // The identifier of an All frame of slave 1: 1 << 7 | 0x4E.
  EXPECT_EQ(f(6, kSwitch, 1).id, 0xCEu);
}

// With ParamConfig unanswered, setup 0x05 fails on its first frame, the Thumb one, and sends
// nothing more. Reset 0x1F fails on its single All frame.
TEST(TouchCommandCan, StopsAtTheFirstUnacknowledgedFrame) {
  HandLink link(LinkKind::Can2, {{kSlave, H::Tesso1AdvancedTouch}});
  link.can_hand().silence(cmd::ParamConfig);
  EXPECT_EQ(error_of([&] { touch_sensor_setup(link.ctx(), kSlave, 0x05); }),
            "can_touch_sensor_switch: no response for Thumb, can_id: 0");
  EXPECT_EQ(link.can_frames().size(), 1u);
  link.clear();
  EXPECT_EQ(error_of([&] { touch_sensor_reset(link.ctx(), kSlave, 0x1F); }),
            "can_touch_sensor_reset: no response for All, can_id: 0");
  link.clear();
  // A reply without data bytes is no acknowledgement either.
  link.can_hand().clear_faults();
  // Calibrate 0x18 (0b11000) targets channels 4 and 5; the first, Ring, gets an empty reply, so
  // only its frame goes out.
  link.can_hand().truncate_reply(cmd::ParamConfig, 0);
  EXPECT_EQ(error_of([&] { touch_sensor_calibrate(link.ctx(), kSlave, 0x18); }),
            "can_touch_sensor_calibrate: no response for Ring, can_id: CC");
  EXPECT_EQ(link.can_frames().size(), 1u);

  // A failed send ends the sequence: the third frame never goes out.
  link.clear();
  link.can_hand().clear_faults();
  // Setup 0x01 sends five per-finger frames, so the failure on the third send falls mid-sequence.
  link.can_bus().fail_tx_from(3);
  EXPECT_NE(error_of([&] { touch_sensor_setup(link.ctx(), kSlave, 0x01); }), "");
  EXPECT_EQ(link.can_frames().size(), 2u);
  // Three attempts against two frames recorded: the failed send is not retried and nothing follows
  // it.
  EXPECT_EQ(link.can_bus().tx_attempts(), 3u);
}

// Setup 0x01 logs one line per finger frame, enabled or disabled by its bit; calibrate 0x1F logs
// once for the All frame.
TEST(TouchCommandCan, AcknowledgedFramesAreLogged) {
  HandLink link(LinkKind::Can2, {{kSlave, H::Tesso2Touch}});
  LogCapture cap;
  touch_sensor_setup(link.ctx(), kSlave, 0x01);
  touch_sensor_calibrate(link.ctx(), kSlave, 0x1F);
  EXPECT_TRUE(cap.contains(Level::Debug, "CAN touch sensor switch: Thumb enabled"));
  EXPECT_TRUE(cap.contains(Level::Debug, "CAN touch sensor switch: Pinky disabled"));
  EXPECT_TRUE(cap.contains(Level::Debug, "CAN touch sensor calibrate: All fingers"));
}

// Tesso2Basic is not tactile, so every command is refused on both links before anything is sent.
// With slave 248 the range error is reported instead.
TEST(TouchCommands, Refusals) {
  for (LinkKind link_kind : {LinkKind::Rtu, LinkKind::Can2}) {
    HandLink link(link_kind, {{kSlave, H::Tesso2Basic}});
    for (T c : {T::Enable, T::Reset, T::Calibrate}) {
      EXPECT_EQ(error_of([&] { run(c, link.ctx(), kSlave, 0x1F); }), "Operation requires Tactile sensor device");
      EXPECT_EQ(error_of([&] { run(c, link.ctx(), 248, 0x1F); }), "Invalid slave ID: 248 (must be 0-247)");
    }
    // touch_sensor_write is called directly with a label, start address, mask and value count; it
    // applies the same tactile-device check.
    EXPECT_EQ(error_of([&] { touch_sensor_write(link.ctx(), kSlave, "enable", 4000, 0x1F, 5); }),
              "Operation requires Tactile sensor device");
    EXPECT_TRUE(link.nothing_sent());
  }
  // touch_register_write on its own also refuses Tesso2VisionTouch.
  EXPECT_NE(error_of([] { touch_register_write(T::Enable, H::Tesso2VisionTouch, 1); }), "");
}

TEST(TouchCommands, ResetAloneNeedsARegisterLink) {
  // A context without Modbus RTU client or CAN FD whose host serves Modbus.
  sim::SimModbusHand hand({{kSlave, H::Tesso2Touch}});
  // Kept alive for the whole test: the context has no link of its own, so the writes checked below
  // can reach the model only through this front's read and write callbacks.
  sim::ModbusHostFront front(hand.model(), sim::ModbusHostFront::Mode::ReadWriteCallbacks);
  DeviceContext ctx = DeviceContext::create(ProtocolType::Auto, 0);
  ctx.set_hw_type(kSlave, H::Tesso2Touch);
  // Reset is refused before any request is made, while setup and calibrate go through the host
  // callbacks.
  EXPECT_EQ(error_of([&] { touch_sensor_reset(ctx, kSlave, 0x1F); }), "Operation requires Modbus or CAN FD protocol");
  EXPECT_EQ(hand.model().request_count(), 0u);
  touch_sensor_setup(ctx, kSlave, 0x03);
  touch_sensor_calibrate(ctx, kSlave, 0x04);
  const auto requests = hand.model().requests();
  // Setup 0x03 writes {1, 1, 0, 0, 0} at 4000 and calibrate 0x04 writes {0, 0, 1, 0, 0} at 4010,
  // both in the Tesso2Touch layout from BlockPerTypeAndMask.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].address, 4000);
  EXPECT_EQ(requests[0].values, (std::vector<uint16_t>{1, 1, 0, 0, 0}));
  EXPECT_EQ(requests[1].address, 4010);
  EXPECT_EQ(requests[1].values, (std::vector<uint16_t>{0, 0, 1, 0, 0}));
}

}  // namespace
