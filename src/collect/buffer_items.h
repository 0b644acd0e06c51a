// The items the ring buffers keep, stored inline (fixed arrays plus counts),
// and their conversion into the records handed to the host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ops/array_pressure.h"
#include "ops/motor_status.h"
#include "ops/touch_sensor.h"
#include "qz_nimbal_sdk.h"

namespace nimbal {

inline constexpr size_t kMotorItemValues = 6;
inline constexpr size_t kArrayPressureItemValues = 25;
inline constexpr size_t kPressureChannels = 6;
inline constexpr size_t kPressureDetailedValues = 46;

// A motor status as read, up to six values per list; entries beyond a list's
// count are 0.
struct MotorItem {
  uint16_t positions[kMotorItemValues] = {};
  int16_t speeds[kMotorItemValues] = {};
  int16_t currents[kMotorItemValues] = {};
  uint8_t states[kMotorItemValues] = {};
  uint8_t position_count = 0, speed_count = 0, current_count = 0, state_count = 0;
};

// An array-pressure reading, up to 25 values; entries beyond `count` are 0.
struct ArrayPressureItem {
  uint16_t status = 0;
  bool flag = false;
  uint16_t count = 0;
  uint16_t values[kArrayPressureItemValues] = {};
};

MotorItem motor_item(const ops::MotorStatusData& status);
CMotorStatusData motor_status_to_c_data(const MotorItem& item);

ArrayPressureItem array_pressure_item(const ops::ArrayPressureTouchData& data);
CArrayPressureTouchData array_pressure_to_c_data(const ArrayPressureItem& item);

CTouchFingerItem touch_item_to_c_data(const ops::TouchFingerItem& item);

}  // namespace nimbal
