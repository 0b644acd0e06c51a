// The second-generation bootloader dialogue over CAN 2.0 and CAN FD: one
// command and its reply at a time, from the device-information answer to
// the device's verdict on the image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "device/device_context.h"
#include "dfu/dfu_control.h"
#include "dfu/dfu_image.h"
#include "foundation/enums.h"

namespace nimbal {

// Image bytes in one transfer-data command: 4 over CAN 2.0, 60 over CAN FD.
size_t dfu_can_chunk(ProtocolType protocol) noexcept;

// Drives the update from `reply` (the answer to the device-information
// query) until the device accepts or refuses the image. Returns normally
// when the device accepts it or exits the upgrade; throws the link's or the
// parser's error, "Device rejected firmware completion: status 0x.." when
// it refuses, and "dfu stopped" when a stop request arrives between two
// exchanges (the state is then Aborted).
void run_can_dfu_transfer(const DeviceContext& ctx, uint8_t slave_id, ProtocolType protocol, const DfuImage& image,
                          const std::shared_ptr<DfuControl>& control, std::vector<uint8_t> reply);

}  // namespace nimbal
