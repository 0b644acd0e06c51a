// Modbus requests carried by the host: a whole RTU request frame goes to the
// host's operation callback, and the host hands the reply back, on any
// thread, through complete_modbus_operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbal {

// Hands `request` (an RTU frame with its CRC) to the host and blocks the
// calling thread, without a time limit, until the host completes it. Returns
// the register values of a read reply (0x03, 0x04), an empty list for a write
// (0x06, 0x10). Throws Error when the host refuses, reports a status or sends
// a reply that does not answer the request.
std::vector<uint16_t> call_modbus_operation_callback(std::vector<uint8_t> request);

// The completion function handed to the host with each request. `context` is
// an id into the table of pending requests; an id that is not pending (already
// completed, refused, abandoned or never issued) is ignored. The host calls
// it through a C function pointer, so it has C language linkage.
extern "C" void complete_modbus_operation(const uint8_t* response, int32_t response_len, int32_t status, void* context) noexcept;

// Requests handed to the host whose completion has not arrived yet.
size_t pending_modbus_operation_count();

}  // namespace nimbal
