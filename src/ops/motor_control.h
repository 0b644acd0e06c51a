// Finger motion commands. Each takes the handle's context, already locked by
// the caller, and the slave id; it returns once its frame or register write
// went out (register writes await their acknowledgement) and throws the
// first error it meets.
#pragma once

#include <cstdint>
#include <span>

#include "device/device_context.h"
#include "foundation/enums.h"

namespace nimbal::ops {

void set_finger_position(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t position);
void set_finger_positions(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> positions);
void set_finger_position_with_millis(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t position,
                                     uint16_t milliseconds);
void set_finger_position_with_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t position,
                                    uint16_t speed);
void set_finger_positions_and_speeds(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> positions,
                                     std::span<const uint16_t> speeds);
void set_finger_positions_and_durations(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> positions,
                                        std::span<const uint16_t> durations);
void set_finger_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger, int16_t speed);
void set_finger_speeds(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> speeds);
void set_finger_current(DeviceContext& ctx, uint8_t slave_id, Finger finger, int16_t current);
void set_finger_currents(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> currents);
void set_finger_pwm(DeviceContext& ctx, uint8_t slave_id, Finger finger, int16_t pwm);
void set_finger_pwms(DeviceContext& ctx, uint8_t slave_id, std::span<const int16_t> pwms);

}  // namespace nimbal::ops
