// Carries one firmware-update command to a slave over the context's CAN link
// (CAN FD or CAN 2.0) and returns the slave's reply. Blocks the calling
// thread for the exchange; the bytes are not looked into.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "device/device_context.h"

namespace nimbal {

// CAN 2.0: how long frames of other nodes are skipped while the reply of the
// addressed slave is awaited.
inline constexpr std::chrono::milliseconds kCanDfuReplyWindow{1000};

// CAN FD: a raw transaction (the whole data of the slave's reply frame).
// CAN 2.0: one frame to identifier slave id x 128, and the data of the next
// frame that carries that identifier. Other contexts fail with "CAN
// interface not available".
std::vector<uint8_t> send_can_dfu_command(const DeviceContext& ctx, uint8_t slave_id,
                                          std::span<const uint8_t> command);

}  // namespace nimbal
