/*
 * Runs the CAN bootloader dialogue as a loop driven by the last reply: each parsed reply picks the
 * next command, and the loop ends only on a transfer-done or exit-upgrade reply, or when a send,
 * the parser or a stop check throws. Image offsets come from the device's transfer-data replies,
 * so a device that reports an earlier offset gets that part again. Each state change takes the
 * control lock for that change only.
 */
#include "dfu/dfu_can_transfer.h"

#include <algorithm>
#include <variant>

#include "device/can_dfu_command.h"
#include "dfu/dfu_frames.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {

namespace {

using targets::kDeviceOta;

void set_state(DfuControl& c, DfuState s) {
  DfuControlLock lock(c.mu);
  set_dfu_state(c, s);
}

}  // namespace

size_t dfu_can_chunk(ProtocolType protocol) noexcept { return protocol == ProtocolType::Can ? 4 : 60; }

void run_can_dfu_transfer(const DeviceContext& ctx, uint8_t slave_id, ProtocolType protocol, const DfuImage& image,
                          const std::shared_ptr<DfuControl>& control, std::vector<uint8_t> reply) {
  DfuControl& c = *control;
  const size_t chunk = dfu_can_chunk(protocol);
  const uint32_t size = image.size;
  // Sends one command and returns its reply, unless a stop request came in.
  auto exchange = [&](const std::vector<uint8_t>& command) {
    // Checked before every send, so a stop waits at most for the exchange in progress.
    if (c.stop_requests.load(std::memory_order_acquire) > 0) {
      log_info(kDeviceOta, "[{}] stop_dfu requested, transfer ended", slave_id);
      set_state(c, DfuState::Aborted);
      fail("dfu stopped");
    }
    return send_can_dfu_command(ctx, slave_id, command);
  };

  for (;;) {
    const DfuResponse response = parse_dfu_payload(slave_id, reply);
    if (auto* v = std::get_if<DfuVersionInfo>(&response)) {
      log_info(kDeviceOta, "Device ID: {:#04x}, Firmware Version: {}, Hardware Version: {}", v->slave_id,
               v->firmware_version, v->hardware_version);
      set_state(c, DfuState::Starting);
      // The version reply leads to a start-upgrade command announcing the full image size.
      reply = exchange(build_start_upgrade(slave_id, size, protocol));
    } else if (auto* st = std::get_if<DfuStartUpgrade>(&response)) {
      log_info(kDeviceOta, "Device ID: {:#04x}, Start Upgrade: {}", st->slave_id, st->status);
      if (st->status == 0) {
        log_info(kDeviceOta, "Start Upgrade: success");
        set_state(c, DfuState::Started);
        // The first chunk starts at offset 0; an image shorter than one chunk, such as 3 bytes
        // over CAN 2.0, goes in a single command.
        const size_t n = std::min<size_t>(size, chunk);
        reply = exchange(build_transfer_data(slave_id, 0, std::span(image.data.data(), n), protocol));
      } else {
        // A nonzero start status gets an exit-upgrade command; the loop then ends on the device's
        // exit reply.
        reply = exchange(build_exit_upgrade(slave_id, 4, protocol));
      }
    } else if (auto* td = std::get_if<DfuTransferData>(&response)) {
      log_trace(kDeviceOta, "Device ID: {:#04x}, Transfer Data: {}/{}", td->slave_id, td->offset, size);
      // An offset at or past the end means the whole image has arrived, so the CRC-32 of
      // image.data is sent.
      if (td->offset >= size) {
        log_info(kDeviceOta, "Send Transfer Done");
        reply = exchange(build_transfer_done(slave_id, dfu_image_crc32(image.data), protocol));
      } else {
        // With size 10, chunk 4 and reported offset 8, n is 2 and the progress reported is 10/10 =
        // 1.0.
        const size_t n = std::min<size_t>(size - td->offset, chunk);
        reply = exchange(build_transfer_data(slave_id, td->offset, std::span(image.data.data() + td->offset, n),
                                             protocol));
        // Progress is reported after the send returns and counts the chunk just sent.
        DfuControlLock lock(c.mu);
        set_dfu_state(c, DfuState::Transfer);
        notify_dfu_progress(c, static_cast<float>(td->offset + n) / static_cast<float>(size));
      }
    } else if (auto* done = std::get_if<DfuTransferDone>(&response)) {
      log_info(kDeviceOta, "Device ID: {:#04x}, Transfer Done, status: {}", done->slave_id, done->status);
      DfuControlLock lock(c.mu);
      finish_dfu_transfer(c, done->status);
      return;
    } else if (auto* ex = std::get_if<DfuExitUpgrade>(&response)) {
      log_info(kDeviceOta, "Device ID: {:#04x}, Exit Upgrade: {}", ex->slave_id, ex->status);
      set_state(c, DfuState::Aborted);
      return;
    }
  }
}

}  // namespace nimbal
