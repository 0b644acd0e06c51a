// Turbo, motor calibration and the hand's factory procedures: resets,
// backlash values and the backlash self check. No protobuf form.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"

namespace nimbal::ops {

struct TurboConfig {
  uint16_t turbo_value_1 = 0;
  uint16_t turbo_value_2 = 0;
};

// CAN 2.0 payload of TurboParam: value 2 then value 1, each low byte first.
std::vector<uint8_t> turbo_param_bytes(const TurboConfig& config);

void set_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);
void set_turbo_config(DeviceContext& ctx, uint8_t slave_id, uint16_t turbo_value_1, uint16_t turbo_value_2);
// Registers: then a reboot on hardware types below 3. CAN 2.0: no reboot.
void set_auto_calibration(DeviceContext& ctx, uint8_t slave_id, bool enabled);
void send_calibrate_position(DeviceContext& ctx, uint8_t slave_id);
// Register link only: 902 <- the reset confirmation word, with retry.
void reset_default_gesture(DeviceContext& ctx, uint8_t slave_id);
// CAN 2.0: ResetSettings <- 1; registers: 903 <- the confirmation word, once.
void reset_default_settings(DeviceContext& ctx, uint8_t slave_id);
// Register link only: exactly six values from 980.
void factory_set_backlash(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> values);
// Register link only: 986 <- finger id 0..5.
void factory_backlash_self_check(DeviceContext& ctx, uint8_t slave_id, uint8_t finger_id);

TurboConfig get_turbo_config(DeviceContext& ctx, uint8_t slave_id);
bool get_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id);
bool get_auto_calibration_enabled(DeviceContext& ctx, uint8_t slave_id);
// Register link only: the six values from 980 as read.
std::vector<uint16_t> factory_get_backlash(DeviceContext& ctx, uint8_t slave_id);

}  // namespace nimbal::ops
