/*
 * Sends one firmware-update command and returns the slave's reply, choosing the link from the
 * context. A context holding a CAN FD master id goes through canfd_transaction_blocking in raw
 * mode with the current CAN registry generation; a CAN 2.0 context sends one frame and waits for
 * the addressed slave's identifier; any other context fails.
 */
#include "device/can_dfu_command.h"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "device/canfd_context.h"
#include "device/value_conversion.h"
#include "foundation/can_registry.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {
namespace {

// Only slave ids 0 to 15 are accepted; the identifier is slave id x 128, so slave 3 uses 384
// (0x180) both for the request and for the reply it waits for.
std::vector<uint8_t> can2_command(uint8_t slave_id, std::span<const uint8_t> command) {
  if (slave_id > 15) fail("Invalid slave ID");
  const uint32_t can_id = uint32_t{slave_id} * 128;
  send_can_frame(slave_id, can_id, std::vector<uint8_t>(command.begin(), command.end()));
  // Other nodes' traffic on the bus is no answer: only the addressed slave's
  // identifier is, within the reply window.
  const auto until = std::chrono::steady_clock::now() + kCanDfuReplyWindow;
  for (;;) {
    CanFrame reply = receive_can_frame(slave_id, 0, 1);
    log_debug(targets::kDeviceCtx, "CAN DFU response from slave {}: ID=0x{:X}, data={}", slave_id, reply.id,
              fmt::join(bytes_to_hex_strings(reply.data), ", "));
    // Identifier 0 or empty data means nothing arrived, which fails at once without waiting out
    // the window.
    if (reply.id == 0 || reply.data.empty()) fail("No response from slave");
    if (reply.id == can_id) return std::move(reply.data);
    // The window is checked only after a frame with another identifier, so skipped traffic can
    // delay the failure by at most one more receive.
    if (std::chrono::steady_clock::now() >= until) fail("No response from slave");
  }
}

}  // namespace

std::vector<uint8_t> send_can_dfu_command(const DeviceContext& ctx, uint8_t slave_id,
                                          std::span<const uint8_t> command) {
  // Checked before the protocol, so any context carrying a CAN FD master id takes the CAN FD path.
  if (auto master = ctx.canfd_master_id()) {
    const uint64_t generation = current_can_generation();
    return canfd_transaction_blocking(*master, CanFdMode::Raw, slave_id, command, generation);
  }
  if (ctx.protocol() == ProtocolType::Can) return can2_command(slave_id, command);
  fail("CAN interface not available");
}

}  // namespace nimbal
