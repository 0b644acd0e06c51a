// Three-axis force sensors: a four-entry summary and, per force finger, an
// array of 31 values, each value built from a pair of input registers.
// Register form only: the register operations choose the transport.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"

namespace nimbal::ops {

inline constexpr size_t kForce3dSummaryEntries = 4;
inline constexpr size_t kForce3dArrayValues = 31;
inline constexpr uint8_t kForce3dFingers = 4;

// One value from the register pair (first, second).
struct Force3dValue {
  uint8_t first_high = 0;  // high byte of the first register
  uint8_t first_low = 0;   // low byte of the first register
  uint16_t second = 0;
  // The first register byte-swapped in the high half, the second in the low.
  uint32_t packed() const { return uint32_t{first_low} << 24 | uint32_t{first_high} << 16 | second; }
  friend bool operator==(const Force3dValue&, const Force3dValue&) = default;
};

using Force3dFingerArray = std::vector<Force3dValue>;

struct Force3dSummaryEntry {
  Force3dValue summary;
  Force3dFingerArray values;  // always empty in the summary read
  friend bool operator==(const Force3dSummaryEntry&, const Force3dSummaryEntry&) = default;
};

struct Force3dTouchSummary {
  std::array<Force3dSummaryEntry, kForce3dSummaryEntries> entries;
};

// Values of register pairs first..end-1 (pair p = registers 2p, 2p+1); fails
// when the list holds fewer than 2 * end registers.
std::vector<Force3dValue> pack_register_pairs_u32(std::span<const uint16_t> registers, size_t first, size_t end);

Force3dTouchSummary get_force3d_touch_summary(DeviceContext& ctx, uint8_t slave_id);
Force3dFingerArray get_force3d_finger_array(DeviceContext& ctx, uint8_t slave_id, uint8_t finger);

}  // namespace nimbal::ops
