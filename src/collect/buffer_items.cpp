/*
 * Converts device readings into fixed-size ring-buffer items, and those items back into host
 * records. On the way in, each list is cut to its array's capacity and the kept length is stored
 * as a count. On the way out, only that many values are copied into a zeroed record, so its
 * trailing slots read 0.
 */
#include "collect/buffer_items.h"

#include <algorithm>
#include <vector>

namespace nimbal {

namespace {

// Copies at most N leading values and returns how many were kept. For example, 8 speeds into the
// 6-slot array copy 6 and return 6, and the other 2 are dropped. An empty source copies nothing
// and returns 0.
template <typename T, size_t N>
uint8_t copy_head(T (&dst)[N], const std::vector<T>& src) {
  const size_t n = std::min(N, src.size());
  std::copy_n(src.begin(), n, dst);
  return static_cast<uint8_t>(n);
}

}  // namespace

MotorItem motor_item(const ops::MotorStatusData& status) {
  MotorItem item;
  item.position_count = copy_head(item.positions, status.positions);
  item.speed_count = copy_head(item.speeds, status.speeds);
  item.current_count = copy_head(item.currents, status.currents);
  item.state_count = copy_head(item.states, status.states);
  return item;
}

CMotorStatusData motor_status_to_c_data(const MotorItem& item) {
  CMotorStatusData out{};
  std::copy_n(item.positions, item.position_count, out.positions);
  std::copy_n(item.speeds, item.speed_count, out.speeds);
  std::copy_n(item.currents, item.current_count, out.currents);
  std::copy_n(item.states, item.state_count, out.states);
  return out;
}

ArrayPressureItem array_pressure_item(const ops::ArrayPressureTouchData& data) {
  ArrayPressureItem item;
  item.status = data.status;
  item.flag = data.flag;
  item.count = copy_head(item.values, data.values);
  return item;
}

CArrayPressureTouchData array_pressure_to_c_data(const ArrayPressureItem& item) {
  CArrayPressureTouchData out{};
  out.status = item.status;
  out.flag = item.flag;
  // The count is clamped again here, so a count above 25 can never copy past the 25-slot values
  // array.
  out.count = std::min<uint16_t>(item.count, kArrayPressureItemValues);
  std::copy_n(item.values, out.count, out.values);
  return out;
}

CTouchFingerItem touch_item_to_c_data(const ops::TouchFingerItem& i) {
  return {i.normal1,         i.normal2,         i.normal3,          i.tangential1, i.tangential2,
          i.tangential3,     i.dir1,            i.dir2,             i.dir3,        i.self_proximity1,
          i.self_proximity2, i.mutual_proximity, i.status};
}

}  // namespace nimbal
