// Motor status: position, speed, current and state of the six finger motors
// of one slave, in Finger order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"

namespace nimbal::ops {

struct MotorStatusData {
  std::vector<uint16_t> positions;
  std::vector<int16_t> speeds;
  std::vector<int16_t> currents;
  std::vector<uint8_t> states;  // 0..3 as reported, 255 for any other value
  friend bool operator==(const MotorStatusData&, const MotorStatusData&) = default;
};

MotorStatusData get_motor_status(DeviceContext& ctx, uint8_t slave_id);

// A reported state: 0..3 kept, anything else 255.
constexpr uint8_t motor_state(uint16_t reported) {
  const uint8_t low = static_cast<uint8_t>(reported & 0xFF);
  return low <= 3 ? low : 255;
}

// The four CAN 2.0 replies (position, speed, current, state reads): each must
// hold 8 bytes; bytes 2..7 carry the fingers, motor values in tenths.
MotorStatusData motor_status_from_can(std::span<const uint8_t> positions, std::span<const uint8_t> speeds,
                                      std::span<const uint8_t> currents, std::span<const uint8_t> states);

}  // namespace nimbal::ops
