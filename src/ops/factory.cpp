/*
 * Turbo, automatic and manual calibration, reset and backlash operations for one slave. Each
 * operation hands its CAN 2.0 and register forms to dispatch, which picks one by the context's
 * link and fails with the link error when none applies. Register forms choose Tesso1 or Tesso2
 * addresses through by_layout. The gesture reset and backlash operations offer only a register
 * form, so on a link without registers they fail before any argument is checked. The flag reads
 * share read_flag; get_auto_calibration_enabled selects its form itself so it can log the outcome
 * of the register read.
 */
#include "ops/factory.h"

#include <array>
#include <optional>
#include <string>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/register_map.h"
#include "ops/system_settings.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiMotorConfig;
// Passed as the retry flag of the register writes; only reset_default_settings passes kOnce
// instead.
constexpr bool kRetry = true;
constexpr bool kOnce = false;
constexpr size_t kBacklashCount = 6;
constexpr uint8_t kMaxFingerId = 5;

// Returns the Tesso1 address for a Tesso1-layout slave and the Tesso2 address otherwise; the
// slave's hardware type is looked up on every call.
uint16_t by_layout(DeviceContext& ctx, uint8_t slave_id, uint16_t tesso1, uint16_t tesso2) {
  return uses_tesso1_layout(ctx, slave_id) ? tesso1 : tesso2;
}

// A register-only operation: the link comes first, whatever the arguments.
template <typename F>
void on_registers(DeviceContext& ctx, F&& body) {
  dispatch(ctx, kNoForm, kNoForm, std::forward<F>(body));
}

// The switch reads of turbo mode and automatic calibration.
bool read_flag(DeviceContext& ctx, uint8_t slave_id, CanParamAddress param, uint16_t tesso1, uint16_t tesso2) {
  // CAN 2.0: true only when the first reply byte is exactly 1, so a byte of 2 reads false; an
  // empty reply fails with the parameter named in the message. Registers: the flag at the layout's
  // address.
  return dispatch(
      ctx, kNoForm,
      [&] {
        const std::vector<uint8_t> data = get_can_params(slave_id, param);
        if (data.empty()) fail("{}: no value in the reply", param);
        return data[0] == 1;
      },
      [&] { return read_holding_register_bool(ctx, slave_id, by_layout(ctx, slave_id, tesso1, tesso2)); });
}

}  // namespace

std::vector<uint8_t> turbo_param_bytes(const TurboConfig& c) {
  // Example: value 1 = 0x0102 and value 2 = 0x0304 give {0x04, 0x03, 0x02, 0x01}; get_turbo_config
  // decodes this order back.
  return {static_cast<uint8_t>(c.turbo_value_2 & 0xFF), static_cast<uint8_t>(c.turbo_value_2 >> 8),
          static_cast<uint8_t>(c.turbo_value_1 & 0xFF), static_cast<uint8_t>(c.turbo_value_1 >> 8)};
}

void set_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
  log_debug(kTarget, "set_turbo_mode_enabled, slave_id: {}, enabled: {}", slave_id, enabled);
  const uint8_t value = enabled ? 1 : 0;
  dispatch(
      ctx, kNoForm, [&] { set_can_param_byte(slave_id, CanParamAddress::TurboSwitch, value); },
      [&] {
        const uint16_t address = by_layout(ctx, slave_id, reg::kT1TurboMode, reg::kT2TurboMode);
        write_single_register(ctx, slave_id, address, value, kRetry);
      });
}

void set_turbo_config(DeviceContext& ctx, uint8_t slave_id, uint16_t turbo_value_1, uint16_t turbo_value_2) {
  dispatch(
      ctx, kNoForm,
      [&] { set_can_params(slave_id, CanParamAddress::TurboParam, turbo_param_bytes({turbo_value_1, turbo_value_2})); },
      [&] {
        const uint16_t address = by_layout(ctx, slave_id, reg::kT1TurboConfig, reg::kT2TurboConfig);
        // The registers take value 1 then value 2, the reverse of the order in the CAN 2.0
        // payload.
        const std::array<uint16_t, 2> values = {turbo_value_1, turbo_value_2};
        write_multiple_registers(ctx, slave_id, address, values, kRetry);
      });
}

void set_auto_calibration(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
  const uint8_t value = enabled ? 1 : 0;
  dispatch(
      ctx, kNoForm, [&] { set_can_param_byte(slave_id, CanParamAddress::AutoCalibration, value); },
      [&] {
        const bool tesso1 = uses_tesso1_layout(ctx, slave_id);
        write_single_register(ctx, slave_id, tesso1 ? reg::kT1AutoCalibration : reg::kT2AutoCalibration, value,
                              kRetry);
        // If the write throws, no reboot is sent; the CAN 2.0 form never sends one.
        if (tesso1) send_reboot_command(ctx, slave_id);
      });
}

void send_calibrate_position(DeviceContext& ctx, uint8_t slave_id) {
  dispatch(
      ctx, kNoForm,
      [&] {
        // The CAN 2.0 payload is the single byte 1.
        const uint8_t one[1] = {1};
        set_can_params(slave_id, CanParamAddress::ManualCalibration, one);
      },
      [&] {
        const uint16_t address = by_layout(ctx, slave_id, reg::kT1CalibratePosition, reg::kT2CalibratePosition);
        write_single_register(ctx, slave_id, address, 1, kRetry);
      });
}

void reset_default_gesture(DeviceContext& ctx, uint8_t slave_id) {
  on_registers(ctx, [&] {
    write_single_register(ctx, slave_id, reg::kResetDefaultGesture, reg::kResetConfirmation, kRetry);
  });
}

// The register form passes kOnce, unlike the other settings writes here.
void reset_default_settings(DeviceContext& ctx, uint8_t slave_id) {
  dispatch(
      ctx, kNoForm, [&] { set_can_param_byte(slave_id, CanParamAddress::ResetSettings, 1); },
      [&] { write_single_register(ctx, slave_id, reg::kResetDefaultSettings, reg::kResetConfirmation, kOnce); });
}

void factory_set_backlash(DeviceContext& ctx, uint8_t slave_id, std::span<const uint16_t> values) {
  on_registers(ctx, [&] {
    // Checked inside the body, so on a link without registers the link error comes first; a span
    // of 5 or 7 values fails here before any write.
    if (values.size() != kBacklashCount) fail("backlash values must have 6 elements");
    write_multiple_registers(ctx, slave_id, reg::kBacklash, values, kRetry);
  });
}

void factory_backlash_self_check(DeviceContext& ctx, uint8_t slave_id, uint8_t finger_id) {
  on_registers(ctx, [&] {
    // Accepts 0 through 5 inclusive; 6 fails before the write.
    if (finger_id > kMaxFingerId) fail("finger_id must be 0-5, got {}", finger_id);
    write_single_register(ctx, slave_id, reg::kBacklashSelfCheck, finger_id, kRetry);
  });
}

TurboConfig get_turbo_config(DeviceContext& ctx, uint8_t slave_id) {
  return dispatch(
      ctx, kNoForm,
      [&] {
        const std::vector<uint8_t> d = get_can_params(slave_id, CanParamAddress::TurboParam);
        // Bytes 2-3 are value 1 and bytes 0-1 are value 2, each low byte first; bytes past the
        // fourth are ignored. Example: {0x04, 0x03, 0x02, 0x01} gives value 1 = 0x0102 and value 2
        // = 0x0304.
        if (d.size() < 4) fail("Invalid TurboConfig length: {}", d.size());
        return TurboConfig{static_cast<uint16_t>(d[2] | (d[3] << 8)), static_cast<uint16_t>(d[0] | (d[1] << 8))};
      },
      [&] {
        const uint16_t address = by_layout(ctx, slave_id, reg::kT1TurboConfig, reg::kT2TurboConfig);
        const std::vector<uint16_t> v = read_holding_registers(ctx, slave_id, address, 2);
        // v[0] is value 1 and v[1] is value 2, the order set_turbo_config writes.
        if (v.size() < 2) fail("Invalid TurboConfig length: {}", v.size());
        return TurboConfig{v[0], v[1]};
      });
}

bool get_turbo_mode_enabled(DeviceContext& ctx, uint8_t slave_id) {
  return read_flag(ctx, slave_id, CanParamAddress::TurboSwitch, reg::kT1TurboMode, reg::kT2TurboMode);
}

bool get_auto_calibration_enabled(DeviceContext& ctx, uint8_t slave_id) {
  // Only the CAN 2.0 and register forms are offered, so a context with neither fails here with the
  // link error, before anything is read.
  if (select_wire_form(ctx, {false, true, true}) == WireForm::Can2) {
    // read_flag dispatches again and picks CAN 2.0 once more on this context, so the zero register
    // addresses are never used.
    return read_flag(ctx, slave_id, CanParamAddress::AutoCalibration, 0, 0);
  }
  std::optional<bool> value;
  std::string error;
  // Any std::exception from the layout lookup or the read is caught so the outcome can be logged.
  // It is then raised again through fail with the same message, so callers get whatever fail
  // throws, not the original exception type.
  try {
    const uint16_t address = by_layout(ctx, slave_id, reg::kT1AutoCalibration, reg::kT2AutoCalibration);
    value = read_holding_register_bool(ctx, slave_id, address);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (value) {
    log_debug(kTarget, "get_auto_calibration_enabled: Ok({})", *value);
    return *value;
  }
  log_debug(kTarget, "get_auto_calibration_enabled: Err({})", error);
  fail("{}", error);
}

std::vector<uint16_t> factory_get_backlash(DeviceContext& ctx, uint8_t slave_id) {
  return dispatch(ctx, kNoForm, kNoForm, [&] {
    // Six holding registers from kBacklash, returned without a length check.
    return read_holding_registers(ctx, slave_id, reg::kBacklash, static_cast<uint16_t>(kBacklashCount));
  });
}

}  // namespace nimbal::ops
