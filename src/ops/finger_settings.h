// Reads of the motor settings a hand stores per finger: position, speed and
// current limits, protected currents, the thumb-aux lock current and the unit
// mode. Raw device values, never scaled; the cached unit mode is not touched.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "foundation/enums.h"

namespace nimbal::ops {

// Register link only.
uint16_t get_finger_min_position(DeviceContext& ctx, uint8_t slave_id, Finger finger);
uint16_t get_finger_max_position(DeviceContext& ctx, uint8_t slave_id, Finger finger);
uint16_t get_finger_max_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger);
uint16_t get_finger_max_current(DeviceContext& ctx, uint8_t slave_id, Finger finger);

// CAN 2.0 (two value bytes, low first), then registers.
uint16_t get_finger_protected_current(DeviceContext& ctx, uint8_t slave_id, Finger finger);
uint16_t get_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id);

// The mode the hand holds: Physical when its value byte is 1.
FingerUnitMode get_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id);

}  // namespace nimbal::ops
