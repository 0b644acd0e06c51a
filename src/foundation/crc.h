#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace nimbal {

// CRC-32/MPEG-2 fed one little-endian 32-bit word at a time; trailing 1-3
// bytes that do not fill a word are ignored.
uint32_t crc32_mpeg2_words(std::span<const uint8_t> data);

// CRC-16/MODBUS (sent low byte first in RTU frames).
uint16_t crc16_modbus(std::span<const uint8_t> data);

}  // namespace nimbal
