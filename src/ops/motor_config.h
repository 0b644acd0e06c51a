// Motor settings of one slave: unit mode, per-finger limits, lock and
// protected currents, and the grip force level of Tesso1 hands.
#pragma once

#include <cstdint>
#include <string_view>

#include "device/device_context.h"
#include "foundation/enums.h"

namespace nimbal::ops {

enum class HandForceLevel : uint8_t { Small = 1, Normal = 2, Full = 3 };
std::string_view force_level_name(HandForceLevel level);

// Writes the mode to the hand and, once the write succeeded, caches it in
// the slave table, where it decides the scaling of motor commands.
void set_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id, FingerUnitMode mode);

void set_finger_max_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value);
void set_finger_max_current(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value);
void set_finger_max_position(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value);
void set_finger_min_position(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value);

void set_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id, uint16_t current);
void set_finger_protected_current(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t current);

// Tesso1 hands only (hardware type below 3) on the register link.
void set_force_level(DeviceContext& ctx, uint8_t slave_id, HandForceLevel level);

}  // namespace nimbal::ops
