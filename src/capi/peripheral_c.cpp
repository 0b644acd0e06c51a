// LED, buzzer and vibration switches, supply voltage and force level.
#include "capi/export_frame.h"
#include "ops/motor_config.h"
#include "ops/peripheral.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// The failure value false is the same as a reply of "disabled", so a NULL handle reads as switched
// off.
bool switch_getter(DeviceHandler* handle, uint8_t slave_id, ops::Switch which) {
  return nimbal::blocking_value(handle, false, [&](DeviceContext& ctx) {
    return ops::get_switch_enabled(ctx, slave_id, which);
  });
}

// The switch and the flag are captured by value. The write is queued and its outcome dropped.
void switch_setter(DeviceHandler* handle, uint8_t slave_id, ops::Switch which, bool enabled) {
  nimbal::spawn_command(handle, [slave_id, which, enabled](DeviceContext& ctx) {
    ops::set_switch_enabled(ctx, slave_id, which, enabled);
  });
}

}  // namespace

extern "C" {

// This and the two getters below differ only in which switch they pass.
NIMBAL_API bool get_led_enabled(DeviceHandler* handle, uint8_t slave_id) {
  return switch_getter(handle, slave_id, ops::Switch::Led);
}

NIMBAL_API bool get_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id) {
  return switch_getter(handle, slave_id, ops::Switch::Buzzer);
}

NIMBAL_API bool get_vibration_enabled(DeviceHandler* handle, uint8_t slave_id) {
  return switch_getter(handle, slave_id, ops::Switch::Vibration);
}

// This and the two setters below queue a write and return at once.
NIMBAL_API void set_led_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
  switch_setter(handle, slave_id, ops::Switch::Led, enabled);
}

NIMBAL_API void set_buzzer_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
  switch_setter(handle, slave_id, ops::Switch::Buzzer, enabled);
}

NIMBAL_API void set_vibration_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
  switch_setter(handle, slave_id, ops::Switch::Vibration, enabled);
}

// 0 is returned both for a failure and for a reading of 0.
NIMBAL_API uint16_t nimbal_get_voltage(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_value(handle, uint16_t{0}, [&](DeviceContext& ctx) { return ops::get_voltage(ctx, slave_id); });
}

// The internal level is cast straight to the C value. Failure yields 0, which lies outside the
// accepted range of 1 to 3.
NIMBAL_API HandForceLevel nimbal_get_force_level(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, HandForceLevel{0}, [&](DeviceContext& ctx) { return ops::get_force_level(ctx, slave_id); },
      [](ops::HandForceLevel level) { return static_cast<HandForceLevel>(level); });
}

NIMBAL_API void nimbal_set_force_level(DeviceHandler* handle, uint8_t slave_id, HandForceLevel level) {
  // Only levels 1 to 3 are accepted. For example, 0 or 4 is dropped without any command.
  if (handle == nullptr || level < 1 || level > 3) return;
  nimbal::spawn_command(handle, [slave_id, level](DeviceContext& ctx) {
    ops::set_force_level(ctx, slave_id, static_cast<ops::HandForceLevel>(level));
  });
}

}  // extern "C"
