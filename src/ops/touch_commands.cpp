/*
 * Runs the touch sensor commands enable, reset and calibrate for a bit mask of fingers, choosing
 * the path by protocol and then by hardware type. On CAN 2.0 the mask becomes a list of parameter
 * frames, each exchanged and acknowledged in turn. On the register links, touch_register_write
 * picks a start address and values for the hardware type, and these are written in one
 * multi-register write. In a block write, register i gets bit i of the mask. The three public
 * commands differ only in the TouchCommand they pass to run_touch_command.
 */
#include "ops/touch_commands.h"

#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/device_info.h"
#include "ops/dispatch.h"
#include "ops/register_map.h"
#include "ops/touch_sensor.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiTouchSensor;
// Bits 0..4, one per finger; a mask with all five set is treated as all fingers.
constexpr uint8_t kAllFingers = 0x1F;
constexpr uint8_t kSingleReply = 1;

// Register i gets bit i%8 as 0 or 1. For example, bits 0b00101 with count 5 give {1,0,1,0,0}.
std::vector<uint16_t> mask_values(uint8_t bits, uint16_t count) {
  std::vector<uint16_t> values(count);
  for (uint16_t i = 0; i < count; ++i) values[i] = (bits >> (i % 8)) & 1u;
  return values;
}

TouchRegisterWrite block(uint16_t address, uint8_t bits, uint16_t count) {
  return {TouchRegisterWrite::Kind::Block, address, mask_values(bits, count)};
}

std::string_view command_word(TouchCommand command) {
  switch (command) {
    case TouchCommand::Enable: return "enable";
    case TouchCommand::Reset: return "reset";
    case TouchCommand::Calibrate: return "calibrate";
  }
  // The trailing returns in these switches only cover values outside the enum.
  return "enable";
}

std::string_view operation_name(TouchCommand command) {
  switch (command) {
    case TouchCommand::Enable: return "touch_sensor_setup";
    case TouchCommand::Reset: return "touch_sensor_reset";
    case TouchCommand::Calibrate: return "touch_sensor_calibrate";
  }
  return "touch_sensor_setup";
}

std::string_view can_form_name(TouchCommand command) {
  switch (command) {
    case TouchCommand::Enable: return "can_touch_sensor_switch";
    case TouchCommand::Reset: return "can_touch_sensor_reset";
    case TouchCommand::Calibrate: return "can_touch_sensor_calibrate";
  }
  return "can_touch_sensor_switch";
}

void log_acknowledged(TouchCommand command, const TouchCanFrame& f) {
  const bool all = f.channel == can2::Channel::All;
  const std::string_view finger = channel_name(f.channel);
  switch (command) {
    case TouchCommand::Enable:
      if (all) {
        log_debug(kTarget, "CAN touch sensor switch: All fingers {}", f.value ? "enabled" : "disabled");
      } else {
        log_debug(kTarget, "CAN touch sensor switch: {} {}", finger, f.value ? "enabled" : "disabled");
      }
      break;
    case TouchCommand::Reset:
      if (all) {
        log_debug(kTarget, "CAN touch sensor reset: All fingers");
      } else {
        log_debug(kTarget, "CAN touch sensor reset: {}", finger);
      }
      break;
    case TouchCommand::Calibrate:
      if (all) {
        log_debug(kTarget, "CAN touch sensor calibrate: All fingers");
      } else {
        log_debug(kTarget, "CAN touch sensor calibrate: {}", finger);
      }
      break;
  }
}

// Each frame is sent and acknowledged before the next; the first failure ends
// the command.
void can_touch_command(TouchCommand command, uint8_t slave_id, uint8_t bits) {
  for (const TouchCanFrame& f : touch_can_frames(command, bits)) {
    const uint32_t id = can2::identifier(slave_id, CanCommand::ParamConfig, f.channel);
    // A zeroed full-length frame carrying the parameter address in byte 0 and the frame's value in
    // byte 1.
    std::vector<uint8_t> data(can2::kFrameLen, 0);
    data[0] = to_u8(touch_param_address(command));
    data[1] = f.value;
    const CanFrame reply = can_exchange(slave_id, id, std::move(data), kSingleReply);
    // Empty reply data counts as no acknowledgement. The id in the message is the reply's id.
    if (reply.data.empty()) {
      fail("{}: no response for {}, can_id: {:X}", can_form_name(command), channel_name(f.channel), reply.id);
    }
    log_acknowledged(command, f);
  }
}

void register_touch_command(DeviceContext& ctx, TouchCommand command, uint8_t slave_id, HardwareType hw,
                            uint8_t bits) {
  const TouchRegisterWrite w = touch_register_write(command, hw, bits);
  // A block goes through touch_sensor_write, which rechecks the tactile type and rebuilds the
  // values from the bits and the block length. The two ArrayPressure kinds only log here, then
  // fall through to the write of their single value.
  switch (w.kind) {
    case TouchRegisterWrite::Kind::Block:
      touch_sensor_write(ctx, slave_id, command_word(command), w.address, bits,
                         static_cast<uint16_t>(w.values.size()));
      return;
    case TouchRegisterWrite::Kind::ArrayPressureGlobal:
      log_info(kTarget, "touch_sensor_setup: ArrayPressure global={} (address=0x{:04X})", w.values.at(0), w.address);
      break;
    case TouchRegisterWrite::Kind::ArrayPressureZeroAll:
      log_info(kTarget, "ArrayPressure {}: using global ZeroAll (8010)", operation_name(command));
      break;
  }
  write_multiple_registers(ctx, slave_id, w.address, w.values, true);
}

void run_touch_command(DeviceContext& ctx, TouchCommand command, uint8_t slave_id, uint8_t bits) {
  const HardwareType hw = ctx.get_hw_type(slave_id);
  if (!is_tactile(hw)) fail("Operation requires Tactile sensor device");
  log_info(kTarget, "{}: slave_id={}, bits=0b{:05b}", operation_name(command), slave_id, bits);
  // CAN 2.0 is handled first and returns. The register-link check below applies to Reset only.
  if (ctx.protocol() == ProtocolType::Can) {
    can_touch_command(command, slave_id, bits);
    return;
  }
  if (command == TouchCommand::Reset && !has_register_link(ctx)) {
    fail("Operation requires Modbus or CAN FD protocol");
  }
  register_touch_command(ctx, command, slave_id, hw, bits);
}

}  // namespace

TouchRegisterWrite touch_register_write(TouchCommand command, HardwareType type, uint8_t bits) {
  const bool enable = command == TouchCommand::Enable;
  const bool reset = command == TouchCommand::Reset;
  switch (type) {
    case HardwareType::Tesso1Touch:
    case HardwareType::Tesso1AdvancedTouch:
      // The nested conditionals pick enable, then reset, else calibrate. For example, a
      // Tesso1Touch reset writes five values at 4100.
      return block(enable ? reg::kT1TouchEnable : reset ? reg::kT1TouchReset : reg::kT1TouchCalibrate, bits, 5);
    case HardwareType::Tesso2Touch:
      return block(enable ? reg::kT2TouchEnable : reset ? reg::kT2TouchReset : reg::kT2TouchCalibrate, bits, 5);
    case HardwareType::Tesso2TouchPressure:
      // TouchPressure has its own enable and calibrate blocks but resets at the Tesso2 touch reset
      // address with six values. For example, bits 0b111111 give six ones at 4005.
      return block(enable ? reg::kPressureEnable : reset ? reg::kT2TouchReset : reg::kPressureCalibrate, bits, 6);
    case HardwareType::Tesso2TouchForce3D:
      // Reset and calibrate share one address here, so both write the same four values at 7006.
      return block(enable ? reg::kForce3dEnable : reg::kForce3dResetCalibrate, bits, 4);
    case HardwareType::Tesso2TouchArrayPressure:
      if (enable) {
        // Enable is a single global switch: any finger bit set writes 1 to 8000, so 0b00100
        // enables it and 0 disables it.
        return {TouchRegisterWrite::Kind::ArrayPressureGlobal, reg::kArrayPressureEnable,
                {static_cast<uint16_t>((bits & kAllFingers) != 0 ? 1 : 0)}};
      }
      // With all five bits set, the global zero register 8010 is used. A partial mask zeroes the
      // chosen fingers in the five-value block at 8011.
      if ((bits & kAllFingers) == kAllFingers) {
        return {TouchRegisterWrite::Kind::ArrayPressureZeroAll, reg::kArrayPressureZeroAll, {1}};
      }
      return block(reg::kArrayPressureZeroFingers, bits, 5);
    default:
      break;
  }
  // Any other hardware type ends here with a failure.
  fail("Operation requires Tactile sensor device");
}

std::vector<TouchCanFrame> touch_can_frames(TouchCommand command, uint8_t bits) {
  // Bits above the five fingers are dropped before the mask is read.
  const uint8_t m = bits & kAllFingers;
  // With all five set, one All frame with value 1 is sent, whatever the command.
  if (m == kAllFingers) return {{can2::Channel::All, 1}};
  if (m == 0) {
    // With no finger set, enable sends one All frame with 0, while reset and calibrate send
    // nothing.
    if (command == TouchCommand::Enable) return {{can2::Channel::All, 0}};
    return {};
  }
  std::vector<TouchCanFrame> frames;
  // For a partial mask, enable sends every finger its 0 or 1, so unselected fingers are switched
  // off; reset and calibrate only send selected fingers. For example, calibrate with 0b00011 gives
  // two frames, for fingers 0 and 1, each with 1.
  for (size_t f = 0; f < kTouchFingers; ++f) {
    const uint8_t on = (m >> f) & 1u;
    if (command == TouchCommand::Enable || on) frames.push_back({touch_channel(f), on});
  }
  return frames;
}

CanParamAddress touch_param_address(TouchCommand command) {
  switch (command) {
    case TouchCommand::Enable: return CanParamAddress::TouchSwitch;
    case TouchCommand::Reset: return CanParamAddress::TouchReset;
    case TouchCommand::Calibrate: return CanParamAddress::TouchCalibration;
  }
  return CanParamAddress::TouchSwitch;
}

void touch_sensor_write(DeviceContext& ctx, uint8_t slave_id, std::string_view name, uint16_t address, uint8_t bits,
                        uint16_t count) {
  // This write checks the type itself, so the check also covers direct calls to this function.
  if (!is_tactile(ctx.get_hw_type(slave_id))) fail("Operation requires Tactile sensor device");
  const std::vector<uint16_t> values = mask_values(bits, count);
  log_info(kTarget, "touch_sensor_{}: slave_id={}, address=0x{:04X}, bits=0b{:05b}, values={}", name, slave_id,
           address, bits, values);
  write_multiple_registers(ctx, slave_id, address, values, true);
}

void touch_sensor_setup(DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
  run_touch_command(ctx, TouchCommand::Enable, slave_id, bits);
}

void touch_sensor_reset(DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
  run_touch_command(ctx, TouchCommand::Reset, slave_id, bits);
}

void touch_sensor_calibrate(DeviceContext& ctx, uint8_t slave_id, uint8_t bits) {
  run_touch_command(ctx, TouchCommand::Calibrate, slave_id, bits);
}

}  // namespace nimbal::ops
