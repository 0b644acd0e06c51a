// The hand's LED, buzzer and vibration switches, its supply voltage, the
// grip force level of first-generation hands, the LED's colour and mode and
// the button event.
#pragma once

#include <cstdint>

#include "device/device_context.h"
#include "ops/motor_config.h"

namespace nimbal::ops {

enum class Switch : uint8_t { Led, Buzzer, Vibration };

// CAN 2.0: parameter 8, 9 or 10 <- 1 or 0; registers: 904, 905 or 906 <- 1
// or 0, with retry. No form on the protobuf link.
void set_switch_enabled(DeviceContext& ctx, uint8_t slave_id, Switch which, bool enabled);
void set_led_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);
void set_buzzer_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);
void set_vibration_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled);

// CAN 2.0: on when the first value byte is 1; registers: on when not 0.
bool get_switch_enabled(DeviceContext& ctx, uint8_t slave_id, Switch which);

// Protobuf: the battery voltage in millivolts (0..65535); otherwise input
// register 2024 of a hand of hardware type below 3.
uint16_t get_voltage(DeviceContext& ctx, uint8_t slave_id);
// Protobuf: the force level of the hand information; otherwise the low byte
// of register 1002 of a hand of hardware type below 3. 2 Normal, 3 Full,
// anything else Small.
HandForceLevel get_force_level(DeviceContext& ctx, uint8_t slave_id);

struct LedInfo {
  uint8_t color = 0;  // 0..7
  uint8_t mode = 0;   // 0..6
};
// Register link only: 1022 or 1064 by layout; out-of-range bytes read as 0.
LedInfo get_led_info(DeviceContext& ctx, uint8_t slave_id);

struct ButtonEvent {
  uint32_t timestamp = 0;
  uint8_t press_status = 0;  // 1 single, 2 dual, else 0
};
// Protobuf: the hand's button event; registers: input register 2025,
// timestamp 0.
ButtonEvent get_button_event(DeviceContext& ctx, uint8_t slave_id);

}  // namespace nimbal::ops
