// Device information, touch vendor, hardware-type predicates and the release
// functions of the device-information and detected-configuration records.
#include <cstdlib>
#include <memory>

#include "capi/export_frame.h"
#include "foundation/enums.h"
#include "foundation/text.h"
#include "ops/device_info.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// Bit n of each mask stands for hardware type n, and in_mask reads it.
constexpr uint16_t kTouchTypes = 0x7814;        // 2, 4, 11..14
constexpr uint16_t kTesso2MotorTypes = 0x7C18;  // 3, 4, 10..14
constexpr uint16_t kTesso2TouchTypes = 0x6800;  // 11, 13, 14

// Types 16 and above return false before the shift, so the shift stays within the 16-bit mask.
bool in_mask(uint8_t type, uint16_t mask) { return type < 16 && ((mask >> type) & 1u) != 0; }

// This lets the unique_ptr dispose of a partly built record through free_device_info.
struct InfoDeleter {
  void operator()(CDeviceInfo* info) const { free_device_info(info); }
};

CDeviceInfo* to_record(const ops::DeviceInfo& info) {
  // calloc zeroes the record, so its string pointers start null. If a later step throws, the
  // deleter frees only the strings already set, because std::free ignores null.
  std::unique_ptr<CDeviceInfo, InfoDeleter> out(static_cast<CDeviceInfo*>(std::calloc(1, sizeof(CDeviceInfo))));
  // A failed allocation yields a null record.
  if (!out) return nullptr;
  out->sku_type = nimbal::to_u8(info.sku_type);
  out->hand_type = nimbal::to_u8(info.hand_type);
  out->hardware_type = nimbal::to_u8(nimbal::hardware_type_to_c(info.hardware_type));
  out->serial_number = nimbal::to_c_string(info.serial_number);
  out->firmware_version = nimbal::to_c_string(info.firmware_version);
  out->hardware_version = nimbal::to_c_string(info.hardware_version);
  // Ownership passes to the caller, who must hand the record back to free_device_info.
  return out.release();
}

}  // namespace

extern "C" {

NIMBAL_API CDeviceInfo* nimbal_get_device_info(DeviceHandler* handle, uint8_t slave_id) {
  // to_record converts the operation's DeviceInfo into the C record. The null is cast so that the
  // default value carries the CDeviceInfo* type.
  return nimbal::blocking_call(
      handle, static_cast<CDeviceInfo*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_device_info(ctx, slave_id); }, to_record);
}

NIMBAL_API TouchVendor nimbal_get_touch_vendor(DeviceHandler* handle, uint8_t slave_id) {
  // TouchVendor{0} is the default value, and the converter narrows the internal vendor enum to its
  // u8 value.
  return nimbal::blocking_call(
      handle, TouchVendor{0}, [&](DeviceContext& ctx) { return ops::get_touch_vendor(ctx, slave_id); },
      [](nimbal::TouchVendor v) { return nimbal::to_u8(v); });
}

// A null record is ignored. Each string and the record are released with std::free, which matches
// the calloc in to_record.
NIMBAL_API void free_device_info(CDeviceInfo* info) {
  if (info == nullptr) return;
  std::free(info->serial_number);
  std::free(info->firmware_version);
  std::free(info->hardware_version);
  std::free(info);
}

// A null config is ignored. The port name is freed before the record that holds it.
NIMBAL_API void free_device_config(CDeviceConfig* config) {
  if (config == nullptr) return;
  std::free(config->port_name);
  std::free(config);
}

NIMBAL_API bool device_info_is_touch(const CDeviceInfo* info) {
  // A null record counts as not touch.
  return info != nullptr && in_mask(info->hardware_type, kTouchTypes);
}

NIMBAL_API bool device_info_uses_tesso1_motor_api(const CDeviceInfo* info) {
  // Only types 0, 1 and 2 pass, and a null record is false.
  return info != nullptr && info->hardware_type < 3;
}

NIMBAL_API bool device_info_uses_tesso1_touch_api(const CDeviceInfo* info) {
  return info != nullptr && (info->hardware_type == 2 || info->hardware_type == 4);
}

NIMBAL_API bool device_info_uses_tesso2_motor_api(const CDeviceInfo* info) {
  return info != nullptr && in_mask(info->hardware_type, kTesso2MotorTypes);
}

NIMBAL_API bool device_info_uses_tesso2_touch_api(const CDeviceInfo* info) {
  // Every type from 11 up passes; the bare-type variant below checks the mask instead.
  return info != nullptr && info->hardware_type >= 11;
}

// Same threshold as the record variant, but taking the raw type value.
NIMBAL_API bool nimbal_uses_tesso1_motor_api(uint8_t hardware_type) { return hardware_type < 3; }

NIMBAL_API bool nimbal_uses_tesso1_touch_api(uint8_t hardware_type) {
  return hardware_type == 2 || hardware_type == 4;
}

NIMBAL_API bool nimbal_uses_tesso2_touch_api(uint8_t hardware_type) {
  return hardware_type < 15 && in_mask(hardware_type, kTesso2TouchTypes);
}

// Only type 12 passes.
NIMBAL_API bool nimbal_uses_pressure_touch_api(uint8_t hardware_type) { return hardware_type == 12; }

}  // extern "C"
