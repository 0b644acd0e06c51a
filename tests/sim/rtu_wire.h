// The simulated devices' own Modbus RTU wire helpers, written apart from the
// library's codec: CRC, response builders and request parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nimbal::sim {

uint16_t rtu_crc(std::span<const uint8_t> bytes);
// Appends the CRC, low byte first.
void rtu_seal(std::vector<uint8_t>& frame);
bool rtu_crc_ok(std::span<const uint8_t> frame);

std::vector<uint8_t> rtu_read_response(uint8_t slave, uint8_t fc, std::span<const uint16_t> values);
std::vector<uint8_t> rtu_write_echo(uint8_t slave, uint8_t fc, uint16_t address, uint16_t value_or_count);
std::vector<uint8_t> rtu_exception(uint8_t slave, uint8_t fc, uint8_t code);

struct RtuRequest {
  uint8_t slave = 0;
  uint8_t fc = 0;
  uint16_t address = 0;
  uint16_t count = 0;            // reads; quantity of 0x10
  uint16_t value = 0;            // 0x06
  std::vector<uint16_t> values;  // 0x10
  bool byte_count_ok = true;     // 0x10: byte count equals 2 x quantity
};

// Length of the request frame that starts with `head`; 0 while unknown,
// SIZE_MAX for a function code this parser does not know.
size_t rtu_request_length(std::span<const uint8_t> head);
// Parses one complete request frame (CRC already checked).
std::optional<RtuRequest> rtu_parse_request(std::span<const uint8_t> frame);

}  // namespace nimbal::sim
