/*
 * Turns a ModbusRequest into the bytes of a Modbus RTU request frame. function_code maps the kind
 * to its function code. encode_modbus_rtu_request writes the slave id, that code and the kind's
 * fields through put_u16, then the CRC over every byte before it.
 */
#include "device/modbus_request.h"

#include "foundation/crc.h"
#include "foundation/error.h"

namespace nimbal {
namespace {

// Appends v high byte first, so 0x1234 becomes 0x12, 0x34.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

}  // namespace

uint8_t function_code(ModbusRequest::Kind kind) {
  switch (kind) {
    case ModbusRequest::Kind::ReadHoldingRegisters: return 0x03;
    case ModbusRequest::Kind::ReadInputRegisters: return 0x04;
    case ModbusRequest::Kind::WriteSingleRegister: return 0x06;
    case ModbusRequest::Kind::WriteMultipleRegisters: return 0x10;
  }
  // Reached only for a Kind value outside the four enumerators, because the switch returns for
  // each of them.
  fail("Unsupported Modbus Request type");
}

std::vector<uint8_t> encode_modbus_rtu_request(const ModbusRequest& request, uint8_t slave_id) {
  const uint8_t fc = function_code(request.kind);
  std::vector<uint8_t> out;
  // Exact frame size. A multiple write is slave 1 + code 1 + address 2 + quantity 2 + byte count 1
  // + 2 per value + CRC 2, which is 9 + 2n. The other kinds carry one 2-byte field after the
  // address, 8 bytes in all.
  out.reserve(request.kind == ModbusRequest::Kind::WriteMultipleRegisters ? 9 + 2 * request.values.size() : 8);
  out.push_back(slave_id);
  out.push_back(fc);
  put_u16(out, request.address);
  switch (request.kind) {
    case ModbusRequest::Kind::ReadHoldingRegisters:
    case ModbusRequest::Kind::ReadInputRegisters:
      put_u16(out, request.count);
      break;
    case ModbusRequest::Kind::WriteSingleRegister:
      put_u16(out, request.value);
      break;
    case ModbusRequest::Kind::WriteMultipleRegisters: {
      const auto quantity = static_cast<uint16_t>(request.values.size());
      put_u16(out, quantity);
      // Three values give quantity 0x0003 and byte count 0x06.
      out.push_back(static_cast<uint8_t>(quantity * 2));
      for (uint16_t v : request.values) put_u16(out, v);
      break;
    }
  }
  const uint16_t crc = crc16_modbus(out);
  out.push_back(static_cast<uint8_t>(crc & 0xFF));
  out.push_back(static_cast<uint8_t>(crc >> 8));
  return out;
}

}  // namespace nimbal
