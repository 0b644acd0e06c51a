// Enable, reset and calibrate the touch sensors of chosen fingers, for every
// tactile kind: ParamConfig frames on a finger channel or All over CAN 2.0,
// register blocks that differ by hardware type on every other link.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "device/device_context.h"
#include "foundation/enums.h"
#include "ops/can_frames.h"

namespace nimbal::ops {

enum class TouchCommand : uint8_t { Enable, Reset, Calibrate };

// ---- Plans (pure) --------------------------------------------------------------

// One register write of a touch command.
struct TouchRegisterWrite {
  enum class Kind : uint8_t { Block, ArrayPressureGlobal, ArrayPressureZeroAll };
  Kind kind = Kind::Block;
  uint16_t address = 0;
  std::vector<uint16_t> values;
  friend bool operator==(const TouchRegisterWrite&, const TouchRegisterWrite&) = default;
};

// The write of a tactile hardware type; fails for any other type.
TouchRegisterWrite touch_register_write(TouchCommand command, HardwareType type, uint8_t bits);

// One CAN 2.0 command frame: the channel and its value byte.
struct TouchCanFrame {
  can2::Channel channel;
  uint8_t value;
  friend bool operator==(const TouchCanFrame&, const TouchCanFrame&) = default;
};

// The frames of a command over CAN 2.0, in sending order (only bits 0..4
// count): enable always sends, reset and calibrate send nothing for no finger.
std::vector<TouchCanFrame> touch_can_frames(TouchCommand command, uint8_t bits);
CanParamAddress touch_param_address(TouchCommand command);

// ---- Operations ----------------------------------------------------------------

// Values v[i] = bit (i mod 8) of `bits`, written from `address` in one request.
void touch_sensor_write(DeviceContext& ctx, uint8_t slave_id, std::string_view name, uint16_t address, uint8_t bits,
                        uint16_t count);

void touch_sensor_setup(DeviceContext& ctx, uint8_t slave_id, uint8_t bits);
void touch_sensor_reset(DeviceContext& ctx, uint8_t slave_id, uint8_t bits);
void touch_sensor_calibrate(DeviceContext& ctx, uint8_t slave_id, uint8_t bits);

}  // namespace nimbal::ops
