// Register reads and writes on a DeviceContext. Each picks its transport
// at every call: CAN FD (reads first, writes after the host's callbacks), the
// host's Modbus callbacks, then the context's Modbus RTU client with its
// attempts and time limits. The caller holds the context's handle lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_context.h"

namespace nimbal {

inline constexpr std::chrono::milliseconds kRtuAttemptTimeLimit = kRtuReplyWindow;
inline constexpr uint16_t kCanFdReadChunk = 29;
inline constexpr uint16_t kCanFdWriteChunk = 27;
inline constexpr uint16_t kOperationCallbackInputChunk = 1024;

// Modbus function 0x03; two attempts on the RTU client.
std::vector<uint16_t> read_holding_registers(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t count);
// Modbus function 0x04; two attempts on the RTU client with `retry`, else one.
std::vector<uint16_t> read_input_registers(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t count,
                                           bool retry);
// Modbus function 0x06; two attempts on the RTU client with `retry`, else one.
void write_single_register(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t value, bool retry);
// Modbus function 0x10. On the RTU client an exception ends the write at once,
// and with one attempt a time-out or a client error counts as done.
void write_multiple_registers(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                              std::span<const uint16_t> values, bool retry);

// The attempt loop on the RTU client: each attempt runs `request` with a
// deadline 100 ms after its start. One attempt fails with "{label} failed",
// several with "{label} failed after {n} attempts"; details go to the log.
std::vector<uint16_t> execute_with_retry(std::string_view label, int attempts,
                                         const std::function<std::vector<uint16_t>(SteadyTime)>& request);

// Wrappers the device operations call.
uint16_t read_holding_register(DeviceContext& ctx, uint8_t slave_id, uint16_t address);
bool read_holding_register_bool(DeviceContext& ctx, uint8_t slave_id, uint16_t address);
uint16_t read_input_register(DeviceContext& ctx, uint8_t slave_id, uint16_t address);
std::vector<uint16_t> read_input_registers_with_retry(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                      uint16_t count);
std::vector<uint16_t> read_input_registers_without_retry(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                         uint16_t count);
std::string read_input_registers_as_string(DeviceContext& ctx, uint8_t slave_id, uint16_t address, uint16_t count);

// One attempt on the RTU client only (scanning, raw register access); every
// failure is "Read failed (silent mode for scanning)". Nothing is logged.
std::vector<uint16_t> read_holding_registers_silent(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                    uint16_t count);
std::vector<uint16_t> read_input_registers_silent(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                                  uint16_t count);

// Function 0x10 with one attempt on the RTU client, where a time-out or a
// client error is a failure (it may or may not have been applied): for
// writes that must not be repeated and whose loss must be reported.
void write_multiple_registers_once(DeviceContext& ctx, uint8_t slave_id, uint16_t address,
                                   std::span<const uint16_t> values);

namespace detail {
// The CAN FD request split: count and address-space checks, then requests
// of at most `chunk` registers, one after the other; the first failure ends
// the operation.
using ChunkRead = std::function<std::vector<uint16_t>(uint16_t address, uint16_t count)>;
using ChunkWrite = std::function<void(uint16_t address, std::span<const uint16_t> values)>;
std::vector<uint16_t> canfd_read_chunked(uint16_t address, uint16_t count, const ChunkRead& read);
void canfd_write_chunked(uint16_t address, std::span<const uint16_t> values, const ChunkWrite& write);
}  // namespace detail

}  // namespace nimbal
