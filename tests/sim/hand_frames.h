// Hand frames as the simulated first-generation hand reads and writes them,
// with code of its own: "QxRd", destination, source, big-endian length,
// payload, zero padding to a multiple of 4, big-endian CRC-32/MPEG-2 taken
// over each 4-byte group read as a little-endian word.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nimbal::sim {

using Bytes = std::vector<uint8_t>;

struct HandFrame {
  uint8_t destination = 0;
  uint8_t source = 0;
  Bytes payload;
};

// Bitwise CRC over whole 4-byte groups; trailing bytes are left out.
uint32_t hand_frame_crc(std::span<const uint8_t> data);

Bytes build_hand_frame(uint8_t source, uint8_t destination, std::span<const uint8_t> payload);

// Collects received bytes and takes whole frames out of them. Bytes before a
// magic are skipped; a frame with a wrong CRC is skipped from just after its
// magic.
class HandFrameReader {
 public:
  void append(std::span<const uint8_t> bytes);
  std::optional<HandFrame> next();
  size_t bad_frames() const { return bad_frames_; }
  size_t skipped_bytes() const { return skipped_bytes_; }

 private:
  Bytes buffer_;
  size_t bad_frames_ = 0;
  size_t skipped_bytes_ = 0;
};

}  // namespace nimbal::sim
