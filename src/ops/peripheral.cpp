/*
 * Provides on/off switches, voltage, force level, LED information and button events for one slave.
 * Each public call hands one lambda per supported link to dispatch, or to
 * dispatch_registers_on_any_link, and passes kNoForm where a link has no form. The three switches
 * share one table row from row_of, which holds the register address, the CAN parameter and the
 * getter name used in messages. Voltage and force level read registers only on first-generation
 * layouts, and require_tesso1 is checked before the read.
 */
#include "ops/peripheral.h"

#include <string_view>
#include <vector>

#include "device/register_ops.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/can_comm.h"
#include "ops/dispatch.h"
#include "ops/protobuf_form.h"
#include "ops/register_map.h"

namespace nimbal::ops {

namespace {

constexpr auto kTarget = targets::kApiPeripheral;
// Switch writes are passed to write_single_register with retry enabled.
constexpr bool kRetry = true;

struct SwitchRow {
  uint16_t address;
  CanParamAddress param;
  std::string_view getter;
};

// Maps a switch to its register, CAN parameter and log name, keeping the setter and getter on the
// same addresses.
SwitchRow row_of(Switch which) {
  switch (which) {
    case Switch::Led: return {reg::kLedEnabled, CanParamAddress::LedSwitch, "get_led_enabled"};
    case Switch::Buzzer: return {reg::kBuzzerEnabled, CanParamAddress::BuzzerSwitch, "get_buzzer_enabled"};
    case Switch::Vibration:
      return {reg::kVibrationEnabled, CanParamAddress::VibrationSwitch, "get_vibration_enabled"};
  }
  // Reached only for a value outside the three enumerators.
  fail("unknown switch");
}

void require_tesso1(DeviceContext& ctx, uint8_t slave_id) {
  if (!uses_tesso1_layout(ctx, slave_id)) fail("Operation requires Tesso1 device");
}

}  // namespace

void set_switch_enabled(DeviceContext& ctx, uint8_t slave_id, Switch which, bool enabled) {
  const SwitchRow row = row_of(which);
  const uint8_t value = enabled ? 1 : 0;
  // No protobuf form, a CAN parameter byte, or a single register write of 1 or 0.
  dispatch(
      ctx, kNoForm, [&] { set_can_param_byte(slave_id, row.param, value); },
      [&] { write_single_register(ctx, slave_id, row.address, value, kRetry); });
}

void set_led_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
  set_switch_enabled(ctx, slave_id, Switch::Led, enabled);
}

void set_buzzer_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
  set_switch_enabled(ctx, slave_id, Switch::Buzzer, enabled);
}

void set_vibration_enabled(DeviceContext& ctx, uint8_t slave_id, bool enabled) {
  set_switch_enabled(ctx, slave_id, Switch::Vibration, enabled);
}

bool get_switch_enabled(DeviceContext& ctx, uint8_t slave_id, Switch which) {
  const SwitchRow row = row_of(which);
  return dispatch(
      ctx, kNoForm,
      [&] {
        const std::vector<uint8_t> data = get_can_params(slave_id, row.param);
        // An empty parameter reply throws with the getter's name, rather than indexing past the
        // end.
        if (data.empty()) fail("{}: no value in the reply", row.getter);
        // Only a first byte of exactly 1 means on, so 2 reads as off. The register form treats any
        // non-zero value as on.
        return data[0] == 1;
      },
      [&] {
        const bool on = read_holding_register(ctx, slave_id, row.address) != 0;
        log_debug(kTarget, "{}: {}", row.getter, on);
        return on;
      });
}

namespace {

// Volts as millivolts, held to 0..65535 and truncated toward zero.
uint16_t millivolts(float volts) {
  const double mv = static_cast<double>(volts) * 1000.0;
  // The negated comparison also sends NaN to 0, along with zero and negative volts.
  if (!(mv > 0)) return 0;  // NaN too
  if (mv >= 65535.0) return 65535;
  // Truncates, so 12.3456 V becomes 12345 mV, while 70 V is held at 65535.
  return static_cast<uint16_t>(mv);
}

HandForceLevel force_level_from(uint32_t value) {
  // Only the low byte counts. For example, 0x0102 gives Normal, and 0, 1 or 4 give Small.
  switch (value & 0xFF) {
    case 2: return HandForceLevel::Normal;
    case 3: return HandForceLevel::Full;
    default: return HandForceLevel::Small;
  }
}

}  // namespace

uint16_t get_voltage(DeviceContext& ctx, uint8_t slave_id) {
  // Takes a protobuf lambda and a register lambda. The register lambda serves the other links.
  return dispatch_registers_on_any_link(
      ctx,
      [&] {
        const auto reply = pb_form::ask_main(ctx, slave_id, pb_form::bat_volt_request(), pb_form::kStatusLimitMs);
        if (!reply || !reply->has_bat_volt_resp()) fail("Failed to parse voltage response");
        return millivolts(reply->bat_volt_resp().bat_volt());
      },
      [&] {
        // Fails before any read on a hand that does not use the Tesso1 layout.
        require_tesso1(ctx, slave_id);
        log_debug(kTarget, "get_voltage");
        const uint16_t value = read_input_register(ctx, slave_id, reg::kT1Voltage);
        log_debug(kTarget, "get_voltage: {}", value);
        return value;
      });
}

HandForceLevel get_force_level(DeviceContext& ctx, uint8_t slave_id) {
  return dispatch_registers_on_any_link(
      ctx,
      [&] {
        const auto reply = pb_form::ask_app(ctx, slave_id, pb_form::hand_info_request(), pb_form::kHandInfoLimitMs);
        if (!reply || !reply->has_hand_info_resp() || !reply->hand_info_resp().has_force_control_paras()) {
          fail("Failed to parse force level response");
        }
        return force_level_from(static_cast<uint32_t>(reply->hand_info_resp().force_control_paras().force_level()));
      },
      [&] {
        require_tesso1(ctx, slave_id);
        return force_level_from(read_holding_register(ctx, slave_id, reg::kForceLevel));
      });
}

LedInfo get_led_info(DeviceContext& ctx, uint8_t slave_id) {
  // Checked before dispatch so the protobuf link gets this specific message.
  if (ctx.has_protobuf_ctx()) fail("get_led_info is not supported for Protobuf protocol. Use set_led_info instead.");
  return dispatch(ctx, kNoForm, kNoForm, [&] {
    // The register address depends on the slave's layout.
    const uint16_t address = uses_tesso1_layout(ctx, slave_id) ? reg::kT1LedInfo : reg::kT2LedInfo;
    const uint16_t value = read_holding_register(ctx, slave_id, address);
    const uint8_t color = static_cast<uint8_t>(value & 0xFF);
    const uint8_t mode = static_cast<uint8_t>(value >> 8);
    log_debug(kTarget, "get_led_info color: {}, mode: {}", color, mode);
    // Low byte is colour, high byte is mode, and out-of-range values become 0. For example, 0x0305
    // gives colour 5 and mode 3, and 0x0A09 gives 0 and 0.
    return LedInfo{static_cast<uint8_t>(color < 8 ? color : 0), static_cast<uint8_t>(mode < 7 ? mode : 0)};
  });
}

ButtonEvent get_button_event(DeviceContext& ctx, uint8_t slave_id) {
  // Shared by both forms: only a low byte of 1 or 2 survives, and anything else becomes 0.
  const auto press_status = [](uint32_t press) {
    const uint8_t low = static_cast<uint8_t>(press & 0xFF);
    return static_cast<uint8_t>(low == 1 || low == 2 ? low : 0);
  };
  return dispatch(
      ctx,
      [&] {
        const auto reply = pb_form::ask_main(ctx, slave_id, pb_form::button_request(), pb_form::kStatusLimitMs);
        if (!reply || !reply->has_button_event()) fail("Failed to parse button event response");
        const auto& event = reply->button_event();
        return ButtonEvent{event.timestamp(), press_status(static_cast<uint32_t>(event.press_status()))};
      },
      kNoForm,
      [&] { return ButtonEvent{0, press_status(read_input_register(ctx, slave_id, reg::kButtonEvent))}; });
}

}  // namespace nimbal::ops
