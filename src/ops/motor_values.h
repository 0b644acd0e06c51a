// Rules shared by every wire form of the motor operations: per-finger list
// checks, clamping, scaling by 10 and the percent packing of the Tesso2
// position registers. Pure functions. The one-byte values of CAN 2.0 frames
// come from the device value conversion.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "foundation/enums.h"

namespace nimbal::ops {

inline constexpr size_t kFingers = 6;
inline constexpr uint16_t kMaxPosition = 1000;
inline constexpr int16_t kMaxSigned = 1000;
inline constexpr uint16_t kMaxDurationMs = 1000;

template <typename T>
using PerFinger = std::array<T, kFingers>;

// "{name} must contain exactly 6 values, got {n}".
void check_six(std::string_view name, size_t count);

template <typename T>
PerFinger<T> six_values(std::string_view name, std::span<const T> values) {
  check_six(name, values.size());
  PerFinger<T> out{};
  for (size_t i = 0; i < kFingers; ++i) out[i] = values[i];
  return out;
}

// Fingers arrive from the host as raw bytes cast to Finger: anything other
// than 1..6 fails with "invalid finger: {} (must be 1-6)".
void check_finger(Finger f);

constexpr uint16_t clamp_position(uint16_t v) { return v > kMaxPosition ? kMaxPosition : v; }
constexpr int16_t clamp_signed(int16_t v) { return v > kMaxSigned ? kMaxSigned : (v < -kMaxSigned ? -kMaxSigned : v); }

// Clamped, then divided by 10 (toward zero) when `divide`.
constexpr int16_t scale_signed(int16_t v, bool divide) {
  int16_t c = clamp_signed(v);
  return divide ? static_cast<int16_t>(c / 10) : c;
}

// Percent forms, whatever the unit mode: 0..100 and -100..100.
constexpr uint8_t percent_position(uint16_t v) { return static_cast<uint8_t>(clamp_position(v) / 10); }
constexpr uint8_t duration_steps(uint16_t ms) { return static_cast<uint8_t>((ms > kMaxDurationMs ? kMaxDurationMs : ms) / 10); }

// Tesso2 packed positions: three registers, percent of finger 2k+1 in the
// low byte and of finger 2k+2 in the high byte.
std::array<uint16_t, 3> packed_percent_positions(const PerFinger<uint16_t>& positions);

// Interleaves two lists: a0, b0, a1, b1, ... (raw 16-bit patterns).
std::array<uint16_t, 12> interleave(const PerFinger<uint16_t>& a, const PerFinger<uint16_t>& b);

}  // namespace nimbal::ops
