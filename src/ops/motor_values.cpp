/*
 * Holds the checks and packing helpers shared by the motor operations. Each works only on its
 * arguments.
 */
#include "ops/motor_values.h"

#include "foundation/error.h"

namespace nimbal::ops {

void check_six(std::string_view name, size_t count) {
  if (count != kFingers) fail("{} must contain exactly 6 values, got {}", name, count);
}

void check_finger(Finger f) {
  // Round-trips the finger through its byte value, so a byte cast to Finger outside 1..6 throws.
  if (!finger_from_u8(to_u8(f))) fail("invalid finger: {} (must be 1-6)", to_u8(f));
}

std::array<uint16_t, 3> packed_percent_positions(const PerFinger<uint16_t>& positions) {
  std::array<uint16_t, 3> out{};
  for (size_t k = 0; k < 3; ++k) {
    // Fingers 1 and 2 share the first register, and so on. For example, positions 1000 and 455
    // pack as 100 | 45 << 8 = 11620.
    out[k] = static_cast<uint16_t>(percent_position(positions[2 * k]) |
                                   (percent_position(positions[2 * k + 1]) << 8));
  }
  return out;
}

std::array<uint16_t, 12> interleave(const PerFinger<uint16_t>& a, const PerFinger<uint16_t>& b) {
  std::array<uint16_t, 12> out{};
  for (size_t i = 0; i < kFingers; ++i) {
    // Even slots take a and odd slots take b, so finger i owns slots 2i and 2i+1.
    out[2 * i] = a[i];
    out[2 * i + 1] = b[i];
  }
  return out;
}

}  // namespace nimbal::ops
