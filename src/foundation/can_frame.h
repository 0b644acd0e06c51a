// A CAN identifier with its data bytes, as every CAN path of the library
// carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbal {

// Largest data field of one CAN FD frame.
inline constexpr size_t kCanFdMaxData = 64;
// Size of the buffer the host's CAN receive callback fills.
inline constexpr size_t kCanRxBufferSize = 512;

// One frame (at most 64 data bytes), or the data of a multi-frame read one
// frame after another. The empty frame (id 0, no data) stands for "nothing
// usable arrived".
struct CanFrame {
  uint32_t id = 0;
  std::vector<uint8_t> data;

  bool empty() const { return id == 0 && data.empty(); }
  friend bool operator==(const CanFrame&, const CanFrame&) = default;
};

}  // namespace nimbal
