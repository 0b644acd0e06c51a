// Turbo, calibration, resets, backlash, LED information and the button event.
#include <array>
#include <cstdlib>
#include <vector>

#include "capi/export_frame.h"
#include "ops/factory.h"
#include "ops/peripheral.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// nimbal_factory_set_backlash refuses any host array whose count is not exactly this value.
// nimbal_factory_get_backlash does not check the count it receives against it.
constexpr uint32_t kBacklashCount = 6;

// Returns one zero-filled record from calloc, so any field left unassigned reads as 0. On
// allocation failure it returns null, and the exported getter passes that null to the caller as
// its failure value.
template <typename T>
T* new_record() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

}  // namespace

extern "C" {

// The caller owns the returned record and releases it with free_led_info. The result is null for a
// NULL handle, for any error in the device read, or when the allocation fails.
NIMBAL_API CLedInfo* nimbal_get_led_info(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, static_cast<CLedInfo*>(nullptr), [&](DeviceContext& ctx) { return ops::get_led_info(ctx, slave_id); },
      [](const ops::LedInfo& info) {
        CLedInfo* out = new_record<CLedInfo>();
        if (out != nullptr) *out = CLedInfo{info.color, info.mode};
        return out;
      });
}

// The caller owns the returned record and releases it with free_button_event.
NIMBAL_API CButtonEvent* nimbal_get_button_event(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, static_cast<CButtonEvent*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_button_event(ctx, slave_id); },
      [](const ops::ButtonEvent& event) {
        CButtonEvent* out = new_record<CButtonEvent>();
        // Only the timestamp and the press status come from the device. The middle field is always
        // written as 0.
        if (out != nullptr) *out = CButtonEvent{event.timestamp, 0, event.press_status};
        return out;
      });
}

// The caller owns the returned record and releases it with free_turbo_config.
NIMBAL_API CTurboConfig* nimbal_get_turbo_config(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, static_cast<CTurboConfig*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_turbo_config(ctx, slave_id); },
      [](const ops::TurboConfig& config) {
        CTurboConfig* out = new_record<CTurboConfig>();
        if (out != nullptr) *out = CTurboConfig{config.turbo_value_1, config.turbo_value_2};
        return out;
      });
}

// The failure value false is the same as a reply of "disabled", so the caller cannot tell the two
// apart.
NIMBAL_API bool nimbal_get_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_value(handle, false,
                                [&](DeviceContext& ctx) { return ops::get_turbo_mode_enabled(ctx, slave_id); });
}

NIMBAL_API bool nimbal_get_auto_calibration(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_value(handle, false,
                                [&](DeviceContext& ctx) { return ops::get_auto_calibration_enabled(ctx, slave_id); });
}

// *out_count is written only when the read succeeds. For a NULL handle, an error or a failed
// malloc it keeps its old value, so callers should test the pointer, not the count. Example: a
// reply of six values yields a 12-byte buffer and *out_count = 6.
NIMBAL_API uint16_t* nimbal_factory_get_backlash(DeviceHandler* handle, uint8_t slave_id, uint16_t* out_count) {
  return nimbal::blocking_call(
      handle, static_cast<uint16_t*>(nullptr),
      [&](DeviceContext& ctx) { return ops::factory_get_backlash(ctx, slave_id); },
      [&](const std::vector<uint16_t>& values) -> uint16_t* {
        // An empty reply reports count 0 and returns null, just as a failure does.
        if (values.empty()) {
          if (out_count != nullptr) *out_count = 0;
          return nullptr;
        }
        auto* out = static_cast<uint16_t*>(std::malloc(values.size() * sizeof(uint16_t)));
        if (out == nullptr) return nullptr;
        std::copy(values.begin(), values.end(), out);
        if (out_count != nullptr) *out_count = static_cast<uint16_t>(values.size());
        return out;
      });
}

// The command is queued and the function returns before the device sees it. No result comes back
// to the caller.
NIMBAL_API void nimbal_set_turbo_config(DeviceHandler* handle, uint8_t slave_id, uint16_t turbo_value_1,
                                        uint16_t turbo_value_2) {
  nimbal::spawn_command(handle, [slave_id, turbo_value_1, turbo_value_2](DeviceContext& ctx) {
    ops::set_turbo_config(ctx, slave_id, turbo_value_1, turbo_value_2);
  });
}

NIMBAL_API void nimbal_set_turbo_mode_enabled(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
  nimbal::spawn_command(handle, [slave_id, enabled](DeviceContext& ctx) {
    ops::set_turbo_mode_enabled(ctx, slave_id, enabled);
  });
}

NIMBAL_API void nimbal_set_auto_calibration(DeviceHandler* handle, uint8_t slave_id, bool enabled) {
  nimbal::spawn_command(handle, [slave_id, enabled](DeviceContext& ctx) {
    ops::set_auto_calibration(ctx, slave_id, enabled);
  });
}

NIMBAL_API void nimbal_send_calibrate_position(DeviceHandler* handle, uint8_t slave_id) {
  nimbal::spawn_command(handle, [slave_id](DeviceContext& ctx) { ops::send_calibrate_position(ctx, slave_id); });
}

NIMBAL_API void nimbal_reset_default_gesture(DeviceHandler* handle, uint8_t slave_id) {
  nimbal::spawn_command(handle, [slave_id](DeviceContext& ctx) { ops::reset_default_gesture(ctx, slave_id); });
}

NIMBAL_API void nimbal_reset_default_settings(DeviceHandler* handle, uint8_t slave_id) {
  nimbal::spawn_command(handle, [slave_id](DeviceContext& ctx) { ops::reset_default_settings(ctx, slave_id); });
}

NIMBAL_API void nimbal_factory_set_backlash(DeviceHandler* handle, uint8_t slave_id, const uint16_t* values,
                                            uint32_t count) {
  // Any count other than six, or a NULL array, drops the request silently. For example, count 5
  // queues nothing.
  if (handle == nullptr || values == nullptr || count != kBacklashCount) return;
  std::array<uint16_t, kBacklashCount> copy;
  // The values are copied here because the queued operation runs after this function returns, when
  // the caller's buffer may no longer exist.
  std::copy(values, values + kBacklashCount, copy.begin());
  nimbal::spawn_command(handle, [slave_id, copy](DeviceContext& ctx) {
    ops::factory_set_backlash(ctx, slave_id, copy);
  });
}

NIMBAL_API void nimbal_factory_backlash_self_check(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_id) {
  nimbal::spawn_command(handle, [slave_id, finger_id](DeviceContext& ctx) {
    ops::factory_backlash_self_check(ctx, slave_id, finger_id);
  });
}

// std::free accepts null, so passing a failed getter's result is harmless.
NIMBAL_API void free_led_info(CLedInfo* info) { std::free(info); }

NIMBAL_API void free_button_event(CButtonEvent* event) { std::free(event); }

NIMBAL_API void free_turbo_config(CTurboConfig* config) { std::free(config); }

}  // extern "C"
