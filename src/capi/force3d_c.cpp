// Three-axis force and array-pressure readings, their records, and the
// array-pressure sleep command.
#include <algorithm>
#include <cstdlib>

#include "capi/export_frame.h"
#include "ops/array_pressure.h"
#include "ops/force3d.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// Returns a zero-filled record from calloc. Array slots beyond the copied count therefore stay 0.
template <typename T>
T* new_record() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// The capacity comes from the C struct's fixed array, so resizing that array in the header changes
// how many entries are kept.
constexpr size_t kArrayEntries = sizeof(CForce3dFingerArray::values) / sizeof(CForce3dFingerArray::values[0]);
constexpr size_t kPressureValues =
    sizeof(CArrayPressureTouchData::values) / sizeof(CArrayPressureTouchData::values[0]);

CForce3dFingerArray* to_finger_array(const ops::Force3dFingerArray& values) {
  CForce3dFingerArray* out = new_record<CForce3dFingerArray>();
  if (out == nullptr) return nullptr;
  // Longer replies are cut to the capacity of the record, and count records how many entries were
  // actually filled.
  const size_t n = std::min(kArrayEntries, values.size());
  for (size_t i = 0; i < n; ++i) {
    // Each packed 32-bit value is split into halves. For example, 0x00120034 becomes high 0x0012
    // and low 0x0034.
    const uint32_t v = values[i].packed();
    out->values[i].high = static_cast<uint16_t>(v >> 16);
    out->values[i].low = static_cast<uint16_t>(v & 0xFFFF);
  }
  out->count = static_cast<uint16_t>(n);
  return out;
}

CForce3dTouchSummary* to_summary(const ops::Force3dTouchSummary& summary) {
  CForce3dTouchSummary* out = new_record<CForce3dTouchSummary>();
  if (out == nullptr) return nullptr;
  for (size_t k = 0; k < ops::kForce3dSummaryEntries; ++k) {
    // The bytes go out of order: high_byte takes bits 16–23 and low_byte takes bits 24–31. For
    // example, 0xAABB1234 gives high_byte 0xBB, low_byte 0xAA and value 0x1234.
    const uint32_t v = summary.entries[k].summary.packed();
    out->items[k].high_byte = static_cast<uint8_t>(v >> 16);
    out->items[k].low_byte = static_cast<uint8_t>(v >> 24);
    out->items[k].value = static_cast<uint16_t>(v & 0xFFFF);
  }
  return out;
}

CArrayPressureTouchData* to_pressure_data(const ops::ArrayPressureTouchData& data) {
  CArrayPressureTouchData* out = new_record<CArrayPressureTouchData>();
  if (out == nullptr) return nullptr;
  out->status = data.status;
  out->flag = data.flag;
  // As with the finger array, values beyond the record's capacity are dropped and count holds the
  // number copied.
  const size_t n = std::min(kPressureValues, data.values.size());
  std::copy_n(data.values.begin(), n, out->values);
  out->count = static_cast<uint16_t>(n);
  return out;
}

}  // namespace

extern "C" {

// The finger byte is passed on as a raw number, with no finger_from_u8 check. The caller frees the
// result with free_force3d_finger_array.
NIMBAL_API CForce3dFingerArray* nimbal_get_force3d_finger_array(DeviceHandler* handle, uint8_t slave_id,
                                                                uint8_t finger) {
  return nimbal::blocking_call(
      handle, static_cast<CForce3dFingerArray*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_force3d_finger_array(ctx, slave_id, finger); }, to_finger_array);
}

NIMBAL_API CForce3dTouchSummary* nimbal_get_force3d_touch_summary(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, static_cast<CForce3dTouchSummary*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_force3d_touch_summary(ctx, slave_id); }, to_summary);
}

// The caller releases the returned record with free_array_pressure_touch_data.
NIMBAL_API CArrayPressureTouchData* nimbal_get_array_pressure_touch_data(DeviceHandler* handle, uint8_t slave_id) {
  return nimbal::blocking_call(
      handle, static_cast<CArrayPressureTouchData*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_array_pressure_status(ctx, slave_id); }, to_pressure_data);
}

// The command is queued and no outcome is reported.
NIMBAL_API void nimbal_set_array_pressure_sleep(DeviceHandler* handle, uint8_t slave_id, bool sleep) {
  nimbal::spawn_command(handle,
                        [slave_id, sleep](DeviceContext& ctx) { ops::set_array_pressure_sleep(ctx, slave_id, sleep); });
}

// Each free function accepts the null that a failed getter returns.
NIMBAL_API void free_force3d_finger_array(CForce3dFingerArray* data) { std::free(data); }
NIMBAL_API void free_force3d_touch_summary(CForce3dTouchSummary* data) { std::free(data); }
NIMBAL_API void free_array_pressure_touch_data(CArrayPressureTouchData* data) { std::free(data); }

}  // extern "C"
