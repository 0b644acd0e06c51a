// Array-pressure sensor: a status word, a flag and 25 pressure values read
// as input registers, and its sleep switch. Register form only.
#pragma once

#include <cstdint>
#include <vector>

#include "device/device_context.h"

namespace nimbal::ops {

inline constexpr uint16_t kArrayPressureValueCount = 25;

struct ArrayPressureTouchData {
  uint16_t status = 0;
  bool flag = false;             // the flag register reads exactly 1
  std::vector<uint16_t> values;  // as many as the read returned
  friend bool operator==(const ArrayPressureTouchData&, const ArrayPressureTouchData&) = default;
};

ArrayPressureTouchData get_array_pressure_status(DeviceContext& ctx, uint8_t slave_id);
void set_array_pressure_sleep(DeviceContext& ctx, uint8_t slave_id, bool sleep);

}  // namespace nimbal::ops
