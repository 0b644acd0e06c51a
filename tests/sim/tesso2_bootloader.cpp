/*
 * Simulates a second-generation bootloader as a state machine behind one mutex. on_command takes a
 * bare payload, as the CAN forms deliver it. on_serial buffers raw bytes, cuts out checksummed
 * frames for its address and answers each one. Both paths go through answer_locked, which applies
 * the BootloaderScript faults, fills image_ from in-order chunks and keeps totals_. A
 * start-upgrade command must come before any chunk is stored.
 */
#include "sim/tesso2_bootloader.h"

namespace nimbal::sim {

namespace {

uint32_t be24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

void put24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

Tesso2Bootloader::Tesso2Bootloader(uint8_t address, uint16_t guard, uint8_t data_limit)
    : address_(address), guard_(guard), data_limit_(data_limit) {}

void Tesso2Bootloader::set_script(BootloaderScript script) {
  std::lock_guard l(mu_);
  script_ = std::move(script);
}

void Tesso2Bootloader::set_versions(std::vector<uint8_t> firmware, std::vector<uint8_t> hardware) {
  std::lock_guard l(mu_);
  firmware_ = std::move(firmware);
  hardware_ = std::move(hardware);
}

std::vector<uint8_t> Tesso2Bootloader::image() const {
  std::lock_guard l(mu_);
  return image_;
}

bool Tesso2Bootloader::accepted() const {
  std::lock_guard l(mu_);
  return accepted_;
}

BootloaderTotals Tesso2Bootloader::totals() const {
  std::lock_guard l(mu_);
  return totals_;
}

// CRC-32/MPEG-2 over little-endian 32-bit words, bit by bit; a short last
// word is filled with zeros.
uint32_t Tesso2Bootloader::image_crc(std::span<const uint8_t> data) {
  // Starts from all ones with no final inversion, so empty data returns 0xFFFFFFFF; bytes 01 02 03
  // form the word 0x00030201.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < data.size(); i += 4) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4; ++b) {
      if (i + b < data.size()) word |= uint32_t{data[i + b]} << (8 * b);
    }
    crc ^= word;
    for (int bit = 0; bit < 32; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

std::vector<uint8_t> Tesso2Bootloader::frame(uint8_t address, std::span<const uint8_t> payload) {
  std::vector<uint8_t> f{0xA5, address, static_cast<uint8_t>(payload.size())};
  // gcc 12 at -O3 misreads the grow path of vector::insert as out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  f.insert(f.end(), payload.begin(), payload.end());
#pragma GCC diagnostic pop
  // Sum of start byte, address, length and payload modulo 256: address 1 with payload F0 gives
  // 0xA5+0x01+0x01+0xF0 = 0x197, sent as 0x97.
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

std::optional<std::vector<uint8_t>> Tesso2Bootloader::on_command(std::span<const uint8_t> payload) {
  std::lock_guard l(mu_);
  return answer_locked(payload);
}

std::optional<std::vector<uint8_t>> Tesso2Bootloader::answer_locked(std::span<const uint8_t> p) {
  // Empty or oversized payloads are dropped before counting, so they appear in no total.
  if (p.empty() || p.size() > data_limit_) return std::nullopt;
  if (exited_) ++totals_.commands_after_exit;
  // The silence check comes before the increment: silent_after 3 answers commands 1 to 3 and no
  // later ones.
  if (script_.silent_after && totals_.commands >= *script_.silent_after) return std::nullopt;
  ++totals_.commands;
  // Counts include unknown codes, since the code is only read after counting.
  if (script_.unknown_reply_at && totals_.commands == *script_.unknown_reply_at) {
    return std::vector<uint8_t>{0x55, 0x00, 0x00, 0x00};
  }
  const uint8_t code = p[0];
  switch (code) {
    case 0xF0: {
      // With the default versions the reply is F0 01 02 03 04 05 06.
      std::vector<uint8_t> r{0xF0};
      r.insert(r.end(), firmware_.begin(), firmware_.end());
      r.insert(r.end(), hardware_.begin(), hardware_.end());
      return r;
    }
    case 0xF1: {
      // Layout: code, 24-bit big-endian size, 16-bit big-endian guard, one further byte. A wrong
      // length gives status 2 and a wrong guard status 1; otherwise any earlier image is discarded
      // and replaced by a zero-filled one.
      if (p.size() != 7) return std::vector<uint8_t>{0xF1, 2};
      const uint16_t guard = static_cast<uint16_t>(p[4] << 8 | p[5]);
      if (guard != guard_) return std::vector<uint8_t>{0xF1, 1};
      declared_size_ = be24(&p[1]);
      image_.assign(declared_size_, 0);
      next_offset_ = 0;
      started_ = true;
      return std::vector<uint8_t>{0xF1, 0};
    }
    case 0xF2: {
      // A short chunk or one before a successful start gets an exit-upgrade reply with reason 4.
      if (p.size() < 4 || !started_) return std::vector<uint8_t>{0xF4, 4};
      ++totals_.chunks;
      const uint32_t offset = be24(&p[1]);
      const size_t n = p.size() - 4;
      // The size is recorded even when the scripted exit below ends the command.
      totals_.chunk_sizes.push_back(n);
      if (script_.exit_at_chunk && totals_.chunks == script_.exit_at_chunk->first) {
        exited_ = true;
        return std::vector<uint8_t>{0xF4, script_.exit_at_chunk->second};
      }
      const bool dropped = script_.repeat_chunk_at && totals_.chunks == *script_.repeat_chunk_at;
      // Only the chunk at the expected offset that fits the declared size is stored; any other is
      // ignored but still answered. Example: size 100, 40 bytes at offset 0 gives F2 00 00 28.
      if (!dropped && offset == next_offset_ && offset + n <= declared_size_) {
        std::copy(p.begin() + 4, p.end(), image_.begin() + offset);
        next_offset_ = static_cast<uint32_t>(offset + n);
      }
      std::vector<uint8_t> r{0xF2};
      put24(r, script_.repeat_first_offset ? 0 : next_offset_);
      return r;
    }
    case 0xF3: {
      if (p.size() < 5) return std::vector<uint8_t>{0xF3, 2};
      ++totals_.done_commands;
      const uint32_t crc = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
      // Acceptance needs every declared byte received in order and the big-endian CRC matching the
      // whole image; a scripted status also blocks acceptance.
      const bool whole = started_ && next_offset_ == declared_size_ && crc == image_crc(image_);
      accepted_ = whole && !script_.done_status;
      const uint8_t status = script_.done_status ? *script_.done_status : (whole ? 0 : 1);
      return std::vector<uint8_t>{0xF3, status};
    }
    case 0xF4: {
      totals_.exit_values.push_back(p.size() > 1 ? p[1] : 0);
      exited_ = true;
      // Without a reason byte, 0 is recorded but the reply reports 4.
      return std::vector<uint8_t>{0xF4, static_cast<uint8_t>(p.size() > 1 ? p[1] : 4)};
    }
    default:
      return std::nullopt;
  }
}

std::vector<std::vector<uint8_t>> Tesso2Bootloader::on_serial(std::span<const uint8_t> bytes) {
  std::lock_guard l(mu_);
  // Bytes are kept across calls, so a frame split over several writes is still parsed once
  // complete.
  rx_.insert(rx_.end(), bytes.begin(), bytes.end());
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> out;
  if (script_.echo) out.assign(bytes.begin(), bytes.end());
  size_t at = 0;
  // Four bytes is the smallest frame, with an empty payload.
  while (rx_.size() - at >= 4) {
    if (rx_[at] != 0xA5) {
      ++at;
      continue;
    }
    const size_t n = rx_[at + 2];
    if (rx_.size() - at < n + 4) break;
    uint8_t sum = 0;
    for (size_t i = 0; i < n + 3; ++i) sum = static_cast<uint8_t>(sum + rx_[at + i]);
    // A bad start byte or sum skips just one byte, so a real frame starting inside the rejected
    // bytes is still found.
    if (sum != rx_[at + n + 3]) {
      ++at;
      continue;
    }
    const uint8_t address = rx_[at + 1];
    std::vector<uint8_t> payload(rx_.begin() + static_cast<std::ptrdiff_t>(at + 3),
                                 rx_.begin() + static_cast<std::ptrdiff_t>(at + 3 + n));
    at += n + 4;
    // Frames for other addresses are consumed without reply.
    if (address != address_) continue;
    auto reply = answer_locked(payload);
    if (!reply) continue;
    if (script_.foreign_replies) {
      std::vector<uint8_t> foreign{0xF2, 0x00, 0x00, 0x08};
      auto f = frame(static_cast<uint8_t>(address_ + 1), foreign);
      out.insert(out.end(), f.begin(), f.end());
    }
    if (script_.garbage_before_replies) {
      out.push_back(0x00);
      out.push_back(0x11);
    }
    std::vector<uint8_t> f = frame(address_, *reply);
    // answer_locked has already counted this command, so the count matches the command being
    // answered.
    if (script_.bad_checksum_at && totals_.commands == *script_.bad_checksum_at) {
      std::vector<uint8_t> broken = f;
      broken.back() = static_cast<uint8_t>(broken.back() + 1);
      out.insert(out.end(), broken.begin(), broken.end());
    }
    if (script_.split_replies) {
      // The first half closes a part together with anything queued before it, and the second half
      // opens the next part; after the loop the last second half is pushed as the final part.
      const size_t cut = f.size() / 2;
      out.insert(out.end(), f.begin(), f.begin() + static_cast<std::ptrdiff_t>(cut));
      parts.push_back(std::exchange(out, {}));
      out.assign(f.begin() + static_cast<std::ptrdiff_t>(cut), f.end());
    } else {
      out.insert(out.end(), f.begin(), f.end());
    }
  }
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(at));
  if (!out.empty()) parts.push_back(std::move(out));
  return parts;
}

}  // namespace nimbal::sim
