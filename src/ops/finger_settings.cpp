/*
 * Reads the per-finger motor limits, the currents and the unit mode from one slave as raw device
 * values. The limit reads have only a register form and share read_finger_limit. The protected
 * current, the thumb-aux lock current and the unit mode also have a CAN 2.0 form, which reads a
 * parameter and decodes its first bytes. Finger arguments are checked before dispatch, so a bad
 * finger fails on any link.
 */
#include "ops/finger_settings.h"

#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/motor_values.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiMotorConfig;
constexpr uint8_t kProtectedCurrentParamBase = 15;  // + finger: 16..21

// Callers check for at least two bytes first; bytes past the second are ignored. Example: {0x2C,
// 0x01} gives 300.
uint16_t little_endian(const std::vector<uint8_t>& bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The caller computes the address from the finger; what only names the caller in the debug log.
uint16_t read_finger_limit(DeviceContext& ctx, uint8_t slave_id, Finger finger, uint16_t address,
                           std::string_view what) {
  check_finger(finger);
  return dispatch(ctx, kNoForm, kNoForm, [&] {
    log_debug(kTarget, "{}: {}", what, finger);
    return read_holding_register(ctx, slave_id, address);
  });
}

}  // namespace

uint16_t get_finger_min_position(DeviceContext& ctx, uint8_t slave_id, Finger finger) {
  return read_finger_limit(ctx, slave_id, finger, reg::min_position(finger), "get_finger_min_position");
}

uint16_t get_finger_max_position(DeviceContext& ctx, uint8_t slave_id, Finger finger) {
  return read_finger_limit(ctx, slave_id, finger, reg::max_position(finger), "get_finger_max_position");
}

uint16_t get_finger_max_speed(DeviceContext& ctx, uint8_t slave_id, Finger finger) {
  return read_finger_limit(ctx, slave_id, finger, reg::max_speed(finger), "get_finger_max_speed");
}

uint16_t get_finger_max_current(DeviceContext& ctx, uint8_t slave_id, Finger finger) {
  return read_finger_limit(ctx, slave_id, finger, reg::max_current(finger), "get_finger_max_current");
}

uint16_t get_finger_protected_current(DeviceContext& ctx, uint8_t slave_id, Finger finger) {
  check_finger(finger);
  return dispatch(
      ctx, kNoForm,
      [&] {
        // The CAN parameter is base 15 plus the finger's to_u8 value, the same parameter that
        // set_finger_protected_current writes.
        const auto address = static_cast<CanParamAddress>(kProtectedCurrentParamBase + to_u8(finger));
        const std::vector<uint8_t> data = get_can_params(slave_id, address);
        if (data.size() < 2) fail("get_finger_protected_current, data length mismatch, expected: 2, got: {}", data);
        const uint16_t value = little_endian(data);
        log_debug(kTarget, "get_finger_protected_current: {}, value: {}", finger, value);
        return value;
      },
      [&] {
        const uint16_t address = reg::protected_current(finger);
        log_debug(kTarget, "get_finger_protected_current: {}, addr: {}", finger, address);
        return read_holding_register(ctx, slave_id, address);
      });
}

uint16_t get_thumb_aux_lock_current(DeviceContext& ctx, uint8_t slave_id) {
  return dispatch(
      ctx, kNoForm,
      [&] {
        const std::vector<uint8_t> data = get_can_params(slave_id, CanParamAddress::LockCurrentThumbAux);
        // An empty reply and a one-byte reply fail with different messages; a one-byte reply is
        // logged at info level before it fails.
        if (data.empty()) fail("get_thumb_aux_lock_current: no response data");
        log_info(kTarget, "get_thumb_aux_lock_current, data: {}", data);
        if (data.size() < 2) fail("get_thumb_aux_lock_current, data length mismatch, expected: 2, got: {}", data);
        const uint16_t value = little_endian(data);
        log_debug(kTarget, "get_thumb_aux_lock_current: {}", value);
        return value;
      },
      [&] {
        log_debug(kTarget, "get_thumb_aux_lock_current, addr: {}", reg::kThumbAuxLockCurrent);
        return read_holding_register(ctx, slave_id, reg::kThumbAuxLockCurrent);
      });
}

FingerUnitMode get_finger_unit_mode(DeviceContext& ctx, uint8_t slave_id) {
  const FingerUnitMode mode = dispatch(
      ctx, kNoForm,
      [&] {
        const std::vector<uint8_t> data = get_can_params(slave_id, CanParamAddress::UnitMode);
        if (data.empty()) fail("get_finger_unit_mode: no response data");
        // Any first byte other than 1, including 0 and 2, reads as Normalized.
        return data[0] == 1 ? FingerUnitMode::Physical : FingerUnitMode::Normalized;
      },
      [&] {
        const uint16_t value = read_holding_register(ctx, slave_id, reg::kUnitMode);
        // Only the low byte counts: 0x0101 reads Physical and 0x0002 reads Normalized.
        return (value & 0xFF) == 1 ? FingerUnitMode::Physical : FingerUnitMode::Normalized;
      });
  log_debug(kTarget, "get_finger_unit_mode: {}", mode);
  return mode;
}

}  // namespace nimbal::ops
