/*
 * Writes the motor settings of one slave: the unit mode, per-finger limits, lock and protected
 * currents, and the force level. Each operation validates its arguments, then hands its forms to
 * dispatch. The limits are register-only writes of a finger index and a value, while the currents
 * and the unit mode also have a CAN 2.0 parameter form. set_finger_unit_mode also updates the
 * context's per-slave unit mode, which scales_motor_values reads to decide whether motor values
 * are divided by 10.
 */
#include "ops/motor_config.h"

#include <array>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/motor_values.h"
#include "ops/protobuf_form.h"
#include "ops/register_map.h"
#include "proto/requests.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiMotorConfig;
constexpr bool kRetry = true;  // settings writes get a second attempt
// The CAN 2.0 lock-current write clamps to this value, while the register form writes the value as
// given: 1500 goes out as 1000 on CAN 2.0 and as 1500 on registers.
constexpr uint16_t kMaxCanLockCurrent = 1000;

// Low byte first: 300 gives {0x2C, 0x01}.
std::array<uint8_t, 2> little_endian(uint16_t v) {
  return {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)};
}

void check_unit_mode(FingerUnitMode mode) {
  // Converts the mode to its byte and fails when finger_unit_mode_from_u8 does not accept that
  // byte back.
  if (!finger_unit_mode_from_u8(to_u8(mode))) fail("invalid unit mode: {} (must be 0-1)", to_u8(mode));
}

// One operation, four register pairs: [finger index, value].
void set_finger_limit(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value, uint16_t address,
                      std::string_view what, std::string_view value_name) {
  check_finger(finger);
  dispatch(ctx, kNoForm, kNoForm, [&] {
    log_debug(kTarget, "{}: {}, {}: {}", what, finger, value_name, value);
    // Two consecutive registers at the operation's address: the finger index, then the value.
    const std::array<uint16_t, 2> values = {reg::finger_index(finger), value};
    write_multiple_registers(ctx, slave_id, address, std::span<const uint16_t>(values), kRetry);
  });
}

}  // namespace

std::string_view force_level_name(HandForceLevel level) {
  switch (level) {
    case HandForceLevel::Small: return "Small";
    case HandForceLevel::Normal: return "Normal";
    case HandForceLevel::Full: return "Full";
  }
  // Reached only for values outside the three enumerators; set_force_level treats "?" as an
  // invalid level.
  return "?";
}

void set_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id, FingerUnitMode mode) {
  // The mode and the slave id are checked before anything is cached or sent.
  check_unit_mode(mode);
  log_info(kTarget, "set_finger_unit_mode, slave_id: {}, mode: {}", slave_id, mode);
  check_slave_id(slave_id);
  // The protobuf link has no form of it, but the slave keeps the mode; its
  // commands there carry percent whatever the mode.
  if (ctx.has_protobuf_ctx()) ctx.set_unit_mode(slave_id, mode);
  // No protobuf form is offered, so on a protobuf context this fails with the link error unless a
  // CAN 2.0 or register link is also present; the mode cached above stays in place.
  dispatch(
      ctx, kNoForm, [&] { set_can_param_byte(slave_id, CanParamAddress::UnitMode, to_u8(mode)); },
      [&] { write_single_register(ctx, slave_id, reg::kUnitMode, to_u8(mode), kRetry); });
  // Cached only once the hand took it, so commands are never scaled for a
  // mode the hand is not in.
  ctx.set_unit_mode(slave_id, mode);
}

void set_finger_max_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value) {
  set_finger_limit(ctx, slave_id, finger, value, reg::kSetMaxSpeed, "set_finger_max_speed", "speed");
}

void set_finger_max_current(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value) {
  set_finger_limit(ctx, slave_id, finger, value, reg::kSetMaxCurrent, "set_finger_max_current", "current");
}

void set_finger_max_position(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value) {
  set_finger_limit(ctx, slave_id, finger, value, reg::kSetMaxPosition, "set_finger_max_position", "position");
}

void set_finger_min_position(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t value) {
  set_finger_limit(ctx, slave_id, finger, value, reg::kSetMinPosition, "set_finger_min_position", "position");
}

void set_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id, uint16_t current) {
  dispatch(
      ctx, kNoForm,
      [&] {
        const uint16_t v = current > kMaxCanLockCurrent ? kMaxCanLockCurrent : current;
        set_can_params(slave_id, CanParamAddress::LockCurrentThumbAux, little_endian(v));
      },
      [&] {
        log_debug(kTarget, "set_thumb_aux_lock_current, addr: {}, lock_current: {}", reg::kThumbAuxLockCurrent,
                  current);
        write_single_register(ctx, slave_id, reg::kThumbAuxLockCurrent, current, kRetry);
      });
}

void set_finger_protected_current(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t current) {
  check_finger(finger);
  dispatch(
      ctx, kNoForm,
      [&] {
        // 15 plus the finger's to_u8 value, the same parameter that get_finger_protected_current
        // reads.
        const auto address = static_cast<CanParamAddress>(15 + to_u8(finger));
        set_can_params(slave_id, address, little_endian(current));
      },
      [&] {
        const uint16_t address = reg::protected_current(finger);
        log_debug(kTarget, "set_finger_protected_current, finger: {}, addr: {}, protected_current: {}", finger,
                  address, current);
        write_single_register(ctx, slave_id, address, current, kRetry);
      });
}

void set_force_level(DeviceContext& ctx, uint8_t slave_id, HandForceLevel level) {
  // The level is checked before dispatch, so an invalid level such as 0 or 4 fails on every link.
  if (force_level_name(level) == "?") fail("invalid force level: {} (must be 1-3)", to_u8(level));
  // There is no CAN 2.0 form, so a CAN 2.0 context without protobuf takes the register form, and
  // the register operation chooses the transport.
  dispatch_registers_on_any_link(
      ctx,
      [&] {
        // Sent without waiting for a reply.
        pb_form::link(ctx).send_without_response(proto::encode_force_level_request(slave_id, to_u8(level)));
      },
      [&] {
        // Tesso2 layouts fail here, after the link has been chosen.
        if (!uses_tesso1_layout(ctx, slave_id)) fail("Operation requires Tesso1 device");
        log_info(targets::kApiPeripheral, "set_force_level: {}", force_level_name(level));
        write_single_register(ctx, slave_id, reg::kForceLevel, to_u8(level), kRetry);
      });
}

}  // namespace nimbal::ops
