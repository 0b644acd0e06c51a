/*
 * Builds two 256-entry lookup tables at compile time, then computes CRC-32/MPEG-2 over
 * little-endian 32-bit words and CRC-16/MODBUS byte by byte, each with no final XOR.
 */
#include "foundation/crc.h"

#include <array>

namespace nimbal {
namespace {

// MSB-first table for polynomial 0x04C11DB7: entry i puts i in the top byte and applies eight
// shift-and-XOR steps.
constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[i] = r;
  }
  return t;
}

// LSB-first table using 0xA001, the bit-reversed form of the MODBUS polynomial 0x8005.
constexpr std::array<uint16_t, 256> make_crc16_table() {
  std::array<uint16_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t r = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) r = (r & 1u) ? static_cast<uint16_t>((r >> 1) ^ 0xA001u) : static_cast<uint16_t>(r >> 1);
    t[i] = r;
  }
  return t;
}

constexpr auto kCrc32Table = make_crc32_table();
constexpr auto kCrc16Table = make_crc16_table();

}  // namespace

uint32_t crc32_mpeg2_words(std::span<const uint8_t> data) {
  uint32_t reg = 0xFFFFFFFFu;
  // For example, 6 bytes give one word, and the last 2 bytes never reach the register. Empty input
  // returns 0xFFFFFFFF.
  size_t words = data.size() / 4;
  for (size_t w = 0; w < words; ++w) {
    const uint8_t* p = data.data() + w * 4;
    uint32_t word = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    reg ^= word;
    for (int i = 0; i < 4; ++i) reg = (reg << 8) ^ kCrc32Table[reg >> 24];
  }
  return reg;
}

uint16_t crc16_modbus(std::span<const uint8_t> data) {
  uint16_t reg = 0xFFFF;
  // Empty input returns the initial 0xFFFF.
  for (uint8_t b : data) reg = static_cast<uint16_t>((reg >> 8) ^ kCrc16Table[(reg ^ b) & 0xFF]);
  return reg;
}

}  // namespace nimbal
