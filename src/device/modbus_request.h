// Modbus RTU request frames: the exact bytes handed to the host's operation
// callback and carried in CAN FD frames.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nimbal {

struct ModbusRequest {
  enum class Kind : uint8_t {
    ReadHoldingRegisters,
    ReadInputRegisters,
    WriteSingleRegister,
    WriteMultipleRegisters,
  };

  Kind kind;
  uint16_t address = 0;
  uint16_t count = 0;                 // reads
  uint16_t value = 0;                 // single write
  std::span<const uint16_t> values;  // multiple write; borrowed from the caller

  static ModbusRequest read_holding(uint16_t address, uint16_t count) {
    return {Kind::ReadHoldingRegisters, address, count, 0, {}};
  }
  static ModbusRequest read_input(uint16_t address, uint16_t count) {
    return {Kind::ReadInputRegisters, address, count, 0, {}};
  }
  static ModbusRequest write_single(uint16_t address, uint16_t value) {
    return {Kind::WriteSingleRegister, address, 0, value, {}};
  }
  static ModbusRequest write_multiple(uint16_t address, std::span<const uint16_t> values) {
    return {Kind::WriteMultipleRegisters, address, 0, 0, values};
  }
};

uint8_t function_code(ModbusRequest::Kind kind);

// Slave id, function code, big-endian fields, CRC-16/MODBUS low byte first.
// The quantity keeps the low 16 bits of the number of values and the byte
// count its low 8 bits. Fails with "Unsupported Modbus Request type" for a
// kind outside the four above.
std::vector<uint8_t> encode_modbus_rtu_request(const ModbusRequest& request, uint8_t slave_id);

}  // namespace nimbal
