// Small helpers shared by the fuzz targets: a hard check, a byte reader over
// the input, and a bitwise CRC-16/MODBUS kept apart from the library's table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <span>
#include <vector>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) abort();
}

inline uint16_t crc16_bitwise(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
  }
  return crc;
}

// Appends the CRC, low byte first.
inline void append_crc(std::vector<uint8_t>& frame) {
  uint16_t crc = crc16_bitwise(frame);
  frame.push_back(static_cast<uint8_t>(crc));
  frame.push_back(static_cast<uint8_t>(crc >> 8));
}

inline bool crc_ok(std::span<const uint8_t> frame) {
  if (frame.size() < 2) return false;
  size_t n = frame.size() - 2;
  return crc16_bitwise(frame.first(n)) == static_cast<uint16_t>(frame[n] | frame[n + 1] << 8);
}

// Takes bytes off the front of the input; zeros once it runs dry.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : rest_(data, size) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() { return static_cast<uint16_t>(byte() << 8 | byte()); }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, rest_.size());
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  std::span<const uint8_t> rest() const { return rest_; }
  bool empty() const { return rest_.empty(); }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace fuzz
