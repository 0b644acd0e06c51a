// Modbus requests carried in CAN FD frames: the entry points the register
// operations call on a CAN FD context.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace nimbal {

std::vector<uint16_t> canfd_read_holding_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                                   uint16_t count);
std::vector<uint16_t> canfd_read_input_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                                 uint16_t count);
void canfd_write_multiple_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                    std::span<const uint16_t> values);
// Sends a complete Modbus request frame; no response at all counts as done.
void canfd_write_request(uint8_t master_id, uint8_t slave_id, std::span<const uint8_t> request);

}  // namespace nimbal
