// Modbus requests carried in CAN FD frames. One request runs at a time in the
// whole process: a register request holds the request lock from before its
// transaction until the transaction returns, and every transaction (raw
// firmware-update commands too) holds the transaction lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nimbal {

enum class CanFdMode : uint8_t {
  Modbus,  // the payload is a Modbus RTU request; the reply is matched and checked
  Raw,     // any payload; the first frame from the slave to this master is the reply
};

// Identifier of a request frame: slave id in bits 16-23, master id in bits
// 8-15, payload length (before padding) in bits 0-7.
uint32_t canfd_request_id(uint8_t master_id, uint8_t slave_id, size_t payload_length);
// The CAN FD frame length that carries a payload of 1 to 64 bytes.
size_t canfd_frame_length(size_t payload_length);

std::vector<uint16_t> canfd_read_holding_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                                   uint16_t count);
std::vector<uint16_t> canfd_read_input_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                                 uint16_t count);
void canfd_write_multiple_registers(uint8_t master_id, uint8_t slave_id, uint16_t address,
                                    std::span<const uint16_t> values);
// Sends a complete Modbus request frame; no response at all counts as done.
void canfd_write_request(uint8_t master_id, uint8_t slave_id, std::span<const uint8_t> request);
// Sends a complete Modbus request frame and returns the registers of the
// response (none for a write). The transaction runs as a job on the blocking
// pool; the calling thread waits for it.
std::vector<uint16_t> canfd_request(uint8_t master_id, uint8_t slave_id, std::span<const uint8_t> request);

// One exchange on the calling thread: drains stale replies when the previous
// exchange on this connection was left unanswered, sends one frame and
// receives the reply. `generation` is the CAN registry generation captured
// before waiting for any lock; a change since fails the exchange. Returns the
// register bytes of a read response, nothing for a write acknowledgement, or
// in raw mode the whole data of the reply frame.
std::vector<uint8_t> canfd_transaction_blocking(uint8_t master_id, CanFdMode mode, uint8_t slave_id,
                                                std::span<const uint8_t> payload, uint64_t generation);

}  // namespace nimbal
