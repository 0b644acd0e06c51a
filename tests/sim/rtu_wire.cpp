/*
 * Builds and parses Modbus RTU frames for the simulated devices. Every builder ends with rtu_seal,
 * which appends the CRC-16 from rtu_crc (start 0xFFFF, reflected polynomial 0xA001), and
 * rtu_crc_ok recomputes that CRC over all but the last two bytes. A reader calls
 * rtu_request_length to learn when a request is whole, then rtu_parse_request decodes it.
 */
#include "sim/rtu_wire.h"

#include <limits>

namespace nimbal::sim {

uint16_t rtu_crc(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

void rtu_seal(std::vector<uint8_t>& frame) {
  uint16_t crc = rtu_crc(frame);
  frame.push_back(crc & 0xFF);
  frame.push_back(crc >> 8);
}

bool rtu_crc_ok(std::span<const uint8_t> frame) {
  // A valid frame needs at least one byte of content before its two CRC bytes.
  if (frame.size() < 3) return false;
  size_t n = frame.size() - 2;
  return rtu_crc(frame.first(n)) == (frame[n] | frame[n + 1] << 8);
}

std::vector<uint8_t> rtu_read_response(uint8_t slave, uint8_t fc, std::span<const uint16_t> values) {
  std::vector<uint8_t> f{slave, fc, static_cast<uint8_t>(values.size() * 2)};
  for (uint16_t v : values) {
    f.push_back(v >> 8);
    f.push_back(v & 0xFF);
  }
  rtu_seal(f);
  return f;
}

std::vector<uint8_t> rtu_write_echo(uint8_t slave, uint8_t fc, uint16_t address, uint16_t value_or_count) {
  std::vector<uint8_t> f{slave, fc, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF),
                         static_cast<uint8_t>(value_or_count >> 8), static_cast<uint8_t>(value_or_count & 0xFF)};
  rtu_seal(f);
  return f;
}

std::vector<uint8_t> rtu_exception(uint8_t slave, uint8_t fc, uint8_t code) {
  std::vector<uint8_t> f{slave, static_cast<uint8_t>(fc | 0x80), code};
  rtu_seal(f);
  return f;
}

size_t rtu_request_length(std::span<const uint8_t> head) {
  if (head.size() < 2) return 0;
  switch (head[1]) {
    case 0x03:
    case 0x04:
    case 0x06:
      return 8;
    case 0x10:
      // Write Multiple is 7 header bytes, the byte count found at index 6, then 2 CRC bytes, so a
      // byte count of 4 gives a length of 13. Until index 6 has arrived, the length is unknown
      // (0).
      return head.size() < 7 ? 0 : size_t{head[6]} + 9;
    default:
      return std::numeric_limits<size_t>::max();
  }
}

std::optional<RtuRequest> rtu_parse_request(std::span<const uint8_t> f) {
  auto be = [&](size_t i) { return static_cast<uint16_t>(f[i] << 8 | f[i + 1]); };
  if (f.size() < 8) return std::nullopt;
  RtuRequest r;
  r.slave = f[0];
  r.fc = f[1];
  r.address = be(2);
  switch (r.fc) {
    case 0x03:
    case 0x04:
      r.count = be(4);
      return r;
    case 0x06:
      r.value = be(4);
      return r;
    case 0x10: {
      r.count = be(4);
      size_t n = f[6];
      if (f.size() != n + 9) return std::nullopt;
      // A byte count that disagrees with the quantity is flagged, not rejected; the values follow
      // the byte count, n/2 of them rounded down.
      r.byte_count_ok = n == size_t{r.count} * 2;
      for (size_t i = 0; i + 1 < n; i += 2) r.values.push_back(be(7 + i));
      return r;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace nimbal::sim
