/*
 * Builds and parses hand frames. build_hand_frame lays out the header, payload and zero padding,
 * then appends the CRC that hand_frame_crc takes over everything before it. HandFrameReader
 * buffers what append gives it, and next resynchronises on the magic, waits for a whole frame and
 * checks its CRC before handing it out.
 */
#include "sim/hand_frames.h"

#include <algorithm>

namespace nimbal::sim {

namespace {

constexpr uint8_t kMagic[4] = {'Q', 'x', 'R', 'd'};

// Rounds up to a multiple of 4: 5 gives 8, while 8 and 0 stay as they are.
size_t padded(size_t n) { return (n + 3) / 4 * 4; }

}  // namespace

uint32_t hand_frame_crc(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t w = 0; w + 4 <= data.size(); w += 4) {
    // Bytes of each group go in from the last to the first, which reads the group as a
    // little-endian word.
    for (size_t k = 4; k-- > 0;) {
      crc ^= static_cast<uint32_t>(data[w + k]) << 24;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
  }
  return crc;
}

Bytes build_hand_frame(uint8_t source, uint8_t destination, std::span<const uint8_t> payload) {
  Bytes f(std::begin(kMagic), std::end(kMagic));
  f.push_back(destination);
  f.push_back(source);
  f.push_back(static_cast<uint8_t>(payload.size() >> 8));
  f.push_back(static_cast<uint8_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  // Padding makes the CRC cover every payload byte; a 5-byte payload gives 8 + 8 bytes before the
  // 4 CRC bytes, 20 in all.
  f.resize(8 + padded(payload.size()), 0);
  uint32_t crc = hand_frame_crc(f);
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(crc >> shift));
  return f;
}

void HandFrameReader::append(std::span<const uint8_t> bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<HandFrame> HandFrameReader::next() {
  for (;;) {
    auto at = std::search(buffer_.begin(), buffer_.end(), std::begin(kMagic), std::end(kMagic));
    size_t skip = static_cast<size_t>(at - buffer_.begin());
    // With no magic found, the last 3 bytes stay, since they may begin a magic split across
    // appends.
    if (at == buffer_.end()) skip = buffer_.size() > 3 ? buffer_.size() - 3 : 0;  // keep a partial magic
    skipped_bytes_ += skip;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(skip));
    if (buffer_.size() < 8) return std::nullopt;
    size_t n = static_cast<size_t>(buffer_[6]) << 8 | buffer_[7];
    size_t covered = 8 + padded(n);
    if (buffer_.size() < covered + 4) return std::nullopt;
    uint32_t stored = static_cast<uint32_t>(buffer_[covered]) << 24 |
                      static_cast<uint32_t>(buffer_[covered + 1]) << 16 |
                      static_cast<uint32_t>(buffer_[covered + 2]) << 8 | buffer_[covered + 3];
    if (hand_frame_crc(std::span<const uint8_t>(buffer_).first(covered)) != stored) {
      ++bad_frames_;
      // Dropping only the magic lets a real frame that starts inside the bad one's bytes be found
      // on the next pass.
      buffer_.erase(buffer_.begin(), buffer_.begin() + 4);
      continue;
    }
    HandFrame frame{buffer_[4], buffer_[5],
                    Bytes(buffer_.begin() + 8, buffer_.begin() + 8 + static_cast<std::ptrdiff_t>(n))};
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(covered + 4));
    return frame;
  }
}

}  // namespace nimbal::sim
