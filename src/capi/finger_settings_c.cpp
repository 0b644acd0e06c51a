// Finger settings: raw device values in both directions, never scaled.
#include <optional>

#include "capi/export_frame.h"
#include "foundation/enums.h"
#include "ops/finger_settings.h"
#include "ops/motor_config.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// Getter of one finger's setting: 0 for a NULL handle or a finger outside 1..6.
template <typename Op>
uint16_t finger_getter(DeviceHandler* handle, uint8_t finger, Op op) {
  // A finger byte outside what finger_from_u8 accepts yields 0 without reaching the device. That 0
  // looks the same as a genuine reading of 0.
  std::optional<nimbal::Finger> f = nimbal::finger_from_u8(finger);
  if (handle == nullptr || !f) return 0;
  // Capturing f by reference works here because blocking_value finishes before this frame returns.
  return nimbal::blocking_value(handle, uint16_t{0}, [&](DeviceContext& ctx) { return op(ctx, *f); });
}

// Setter of one finger's setting: starts nothing for a finger outside 1..6.
template <typename Op>
void finger_setter(DeviceHandler* handle, uint8_t finger, Op op) {
  std::optional<nimbal::Finger> f = nimbal::finger_from_u8(finger);
  if (handle == nullptr || !f) return;
  // The op and the validated finger are captured by value, since the queued command outlives this
  // call.
  nimbal::spawn_command(handle, [op, f = *f](DeviceContext& ctx) { op(ctx, f); });
}

}  // namespace

extern "C" {

// The C Finger value is checked by finger_getter. For example, finger 0 or 7 returns 0 and sends
// nothing.
NIMBAL_API uint16_t nimbal_get_finger_min_position(DeviceHandler* handle, uint8_t slave_id, Finger finger) {
  return finger_getter(handle, finger, [slave_id](DeviceContext& ctx, nimbal::Finger f) {
    return ops::get_finger_min_position(ctx, slave_id, f);
  });
}

NIMBAL_API uint16_t nimbal_get_finger_max_position(DeviceHandler* handle, uint8_t slave_id, Finger finger) {
  return finger_getter(handle, finger, [slave_id](DeviceContext& ctx, nimbal::Finger f) {
    return ops::get_finger_max_position(ctx, slave_id, f);
  });
}

NIMBAL_API uint16_t nimbal_get_finger_max_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger) {
  return finger_getter(handle, finger, [slave_id](DeviceContext& ctx, nimbal::Finger f) {
    return ops::get_finger_max_speed(ctx, slave_id, f);
  });
}

NIMBAL_API uint16_t nimbal_get_finger_max_current(DeviceHandler* handle, uint8_t slave_id, Finger finger) {
  return finger_getter(handle, finger, [slave_id](DeviceContext& ctx, nimbal::Finger f) {
    return ops::get_finger_max_current(ctx, slave_id, f);
  });
}

NIMBAL_API uint16_t nimbal_get_finger_protected_current(DeviceHandler* handle, uint8_t slave_id, Finger finger) {
  return finger_getter(handle, finger, [slave_id](DeviceContext& ctx, nimbal::Finger f) {
    return ops::get_finger_protected_current(ctx, slave_id, f);
  });
}

// This setting covers the thumb as a whole and takes no finger, so no finger check is made.
NIMBAL_API uint16_t nimbal_get_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_value(handle, uint16_t{0}, [&](DeviceContext& ctx) {
    return ops::get_thumb_aux_lock_current(ctx, slave_id);
  });
}

// The internal mode is turned into its byte with to_u8. The failure value 0 is also a valid mode,
// so an error reads as mode 0.
NIMBAL_API FingerUnitMode nimbal_get_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, FingerUnitMode{0}, [&](DeviceContext& ctx) { return ops::get_finger_unit_mode(ctx, slave_id); },
      [](nimbal::FingerUnitMode m) { return nimbal::to_u8(m); });
}

// The command is queued and returns at once. An invalid finger or a NULL handle makes it a silent
// no-op.
NIMBAL_API void nimbal_set_finger_min_position(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                               uint16_t value) {
  finger_setter(handle, finger, [slave_id, value](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_min_position(ctx, slave_id, f, value);
  });
}

NIMBAL_API void nimbal_set_finger_max_position(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                               uint16_t value) {
  finger_setter(handle, finger, [slave_id, value](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_max_position(ctx, slave_id, f, value);
  });
}

NIMBAL_API void nimbal_set_finger_max_speed(DeviceHandler* handle, uint8_t slave_id, Finger finger, uint16_t value) {
  finger_setter(handle, finger, [slave_id, value](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_max_speed(ctx, slave_id, f, value);
  });
}

NIMBAL_API void nimbal_set_finger_max_current(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                              uint16_t value) {
  finger_setter(handle, finger, [slave_id, value](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_max_current(ctx, slave_id, f, value);
  });
}

// The C argument is named current, but it goes through the same finger check and queue as the
// other setters.
NIMBAL_API void nimbal_set_finger_protected_current(DeviceHandler* handle, uint8_t slave_id, Finger finger,
                                                    uint16_t current) {
  finger_setter(handle, finger, [slave_id, current](DeviceContext& ctx, nimbal::Finger f) {
    ops::set_finger_protected_current(ctx, slave_id, f, current);
  });
}

// There is no finger to validate, and the current is passed on unchecked.
NIMBAL_API void nimbal_set_thumb_aux_lock_current(DeviceHandler* handle, uint8_t slave_id, uint16_t current) {
  nimbal::spawn_command(handle, [slave_id, current](DeviceContext& ctx) {
    ops::set_thumb_aux_lock_current(ctx, slave_id, current);
  });
}

NIMBAL_API void nimbal_set_finger_unit_mode(DeviceHandler* handle, uint8_t slave_id, FingerUnitMode mode) {
  // A byte that names no mode is refused: the slave table holds only 0 and 1.
  std::optional<nimbal::FingerUnitMode> m = nimbal::finger_unit_mode_from_u8(mode);
  // A NULL handle is tested after the mode conversion. Either failure drops the request.
  if (handle == nullptr || !m) return;
  nimbal::spawn_command(handle, [slave_id, m = *m](DeviceContext& ctx) {
    ops::set_finger_unit_mode(ctx, slave_id, m);
  });
}

}  // extern "C"
