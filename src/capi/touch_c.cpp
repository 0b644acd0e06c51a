// Touch sensor readings, their records, the sensor-type predicates and the
// touch sensor commands.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "capi/export_frame.h"
#include "foundation/enums.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "ops/touch_commands.h"
#include "ops/touch_sensor.h"
#include "qz_nimbal_sdk.h"

using nimbal::DeviceContext;
namespace ops = nimbal::ops;

namespace {

// Bit n set means hardware type n is a touch device. For example, type 11 gives 0x7814 >> 11 =
// 0xF, whose low bit is 1, while type 3 gives 0xF02, whose low bit is 0. The table below is
// indexed by type minus 2 and is nonzero exactly for the types whose bits are set here.
constexpr uint16_t kTouchTypes = 0x7814;  // 2, 4, 11..14
// TouchSensorType of hardware types 2..14.
constexpr uint8_t kSensorTypes[13] = {1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};

// calloc zero-fills the record, so any field left unwritten reads 0, and it yields null when
// allocation fails. Records made here must be released with std::free, which is what the
// free_touch_* functions do.
template <typename T>
T* new_record() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// The brace list fills CTouchFingerItem by position, so its order has to follow that struct's
// field order. touch_item_to_c_data in the collector code uses the same list.
CTouchFingerItem to_c(const ops::TouchFingerItem& i) {
  return {i.normal1,         i.normal2,         i.normal3,          i.tangential1, i.tangential2,
          i.tangential3,     i.dir1,            i.dir2,             i.dir3,        i.self_proximity1,
          i.self_proximity2, i.mutual_proximity, i.status};
}

CTouchFingerData* to_finger_data(const std::vector<ops::TouchFingerItem>& items) {
  // A reading that doesn't have exactly one item per finger yields null rather than a partly
  // filled record.
  if (items.size() != ops::kTouchFingers) return nullptr;
  CTouchFingerData* out = new_record<CTouchFingerData>();
  if (out == nullptr) return nullptr;
  for (size_t f = 0; f < ops::kTouchFingers; ++f) out->items[f] = to_c(items[f]);
  return out;
}

// Yields null only when allocation fails.
CTouchFingerItem* to_finger_item(const ops::TouchFingerItem& item) {
  CTouchFingerItem* out = new_record<CTouchFingerItem>();
  if (out != nullptr) *out = to_c(item);
  return out;
}

template <size_t N>
void copy_channels(uint32_t (&dst)[N], const std::vector<uint32_t>& src) {
  // Copies min(N, source length) values. Slots past the source's length keep the 0 from calloc.
  std::copy_n(src.begin(), std::min(N, src.size()), dst);
}

bool counts_are(const ops::TouchRawData& d, std::initializer_list<size_t> want) {
  // std::equal checks want's length of entries against the counts in thumb, index, middle, ring,
  // pinky order.
  const size_t got[] = {d.thumb.size(), d.index.size(), d.middle.size(), d.ring.size(), d.pinky.size()};
  return std::equal(want.begin(), want.end(), std::begin(got));
}

CTouchRawData* to_raw_data(const ops::TouchRawData& d) {
  // Only two layouts are accepted: 6 channels on every finger, or 7/11/11/11/7. For example,
  // counts 7/11/11/11/6 match neither, so a warning is logged and null is returned.
  if (!counts_are(d, {6, 6, 6, 6, 6}) && !counts_are(d, {7, 11, 11, 11, 7})) {
    nimbal::log_warn(nimbal::targets::kMotorV1V2, "nimbal_get_touch_raw_data: invalid channel counts");
    return nullptr;
  }
  CTouchRawData* out = new_record<CTouchRawData>();
  if (out == nullptr) return nullptr;
  copy_channels(out->thumb, d.thumb);
  copy_channels(out->index, d.index);
  copy_channels(out->middle, d.middle);
  copy_channels(out->ring, d.ring);
  copy_channels(out->pinky, d.pinky);
  return out;
}

template <typename Op>
int32_t status_call(DeviceHandler* handle, Op op) {
  // The caller gets 0 once op has run through. Otherwise it gets the -1 handed to blocking_call as
  // its fallback result. The converter ignores its input, so any completion maps to 0.
  return nimbal::blocking_call(
      handle, int32_t{-1},
      [&](DeviceContext& ctx) {
        op(ctx);
        return 0;
      },
      [](int) { return int32_t{0}; });
}

}  // namespace

extern "C" {

NIMBAL_API CTouchFingerData* nimbal_get_touch_status(DeviceHandler* handle, uint8_t slave_id) {
  // The reading is converted by to_finger_data, so a wrong item count comes back as null, just
  // like a failed call. Release the result with free_touch_finger_data.
  return nimbal::blocking_call(
      handle, static_cast<CTouchFingerData*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_touch_sensor_status(ctx, slave_id); }, to_finger_data);
}

NIMBAL_API CTouchFingerItem* nimbal_get_single_touch_status(DeviceHandler* handle, uint8_t slave_id, uint8_t index) {
  // The index is checked before any device work: an index past the last finger returns null
  // without calling blocking_call.
  if (index >= ops::kTouchFingers) return nullptr;
  return nimbal::blocking_call(
      handle, static_cast<CTouchFingerItem*>(nullptr),
      [&](DeviceContext& ctx) { return ops::get_single_touch_sensor_status(ctx, slave_id, index); }, to_finger_item);
}

NIMBAL_API CTouchRawData* nimbal_get_touch_raw_data(DeviceHandler* handle, uint8_t slave_id) {
  // Readings whose channel counts fit neither accepted layout are rejected in to_raw_data and come
  // back as null. Release the result with free_touch_raw_data.
  return nimbal::blocking_call(
      handle, static_cast<CTouchRawData*>(nullptr),
      [&](DeviceContext& ctx) { return ops::nimbal_get_touch_sensor_raw_data(ctx, slave_id); }, to_raw_data);
}

// These pair with the calloc in new_record. std::free on null does nothing.
NIMBAL_API void free_touch_finger_data(CTouchFingerData* data) { std::free(data); }
NIMBAL_API void free_touch_finger_item(CTouchFingerItem* item) { std::free(item); }
NIMBAL_API void free_touch_raw_data(CTouchRawData* data) { std::free(data); }

NIMBAL_API TouchSensorType nimbal_get_touch_sensor_type(uint8_t hardware_type) {
  // For example, type 13 maps to kSensorTypes[11] = 3 and type 2 to kSensorTypes[0] = 1. Types
  // below 2 or above 14 map to 0.
  return hardware_type >= 2 && hardware_type <= 14 ? kSensorTypes[hardware_type - 2] : 0;
}

NIMBAL_API bool nimbal_is_touch_device(uint8_t hardware_type) {
  // The bound keeps the shift inside the 16-bit mask, so types 15 and above return false.
  return hardware_type < 15 && ((kTouchTypes >> hardware_type) & 1u) != 0;
}

NIMBAL_API void nimbal_enable_touch_sensor(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_mask) {
  // Nothing reaches the caller here. The slave id and mask are captured by value, while the
  // _with_status forms capture by reference inside a blocking call.
  nimbal::spawn_command(handle, [slave_id, finger_mask](DeviceContext& ctx) {
    ops::touch_sensor_setup(ctx, slave_id, finger_mask);
  });
}

NIMBAL_API int32_t nimbal_enable_touch_sensor_with_status(DeviceHandler* handle, uint8_t slave_id,
                                                          uint8_t finger_mask) {
  // Returns 0 after the setup has run, else -1, as status_call describes.
  return status_call(handle, [&](DeviceContext& ctx) { ops::touch_sensor_setup(ctx, slave_id, finger_mask); });
}

NIMBAL_API void nimbal_calibrate_touch_sensor(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_mask) {
  // Same fire-and-forget form as nimbal_enable_touch_sensor, with calibration as the command.
  nimbal::spawn_command(handle, [slave_id, finger_mask](DeviceContext& ctx) {
    ops::touch_sensor_calibrate(ctx, slave_id, finger_mask);
  });
}

NIMBAL_API int32_t nimbal_calibrate_touch_sensor_with_status(DeviceHandler* handle, uint8_t slave_id,
                                                             uint8_t finger_mask) {
  // Blocking form of the calibration, with 0 or -1 as in status_call.
  return status_call(handle, [&](DeviceContext& ctx) { ops::touch_sensor_calibrate(ctx, slave_id, finger_mask); });
}

NIMBAL_API void nimbal_reset_touch_sensor(DeviceHandler* handle, uint8_t slave_id, uint8_t finger_mask) {
  // Fire-and-forget only: no status form of the reset appears here.
  nimbal::spawn_command(handle, [slave_id, finger_mask](DeviceContext& ctx) {
    ops::touch_sensor_reset(ctx, slave_id, finger_mask);
  });
}

}  // extern "C"
