/*
 * Encodes and moves gs-style host frames over the bulk endpoints, and sends the control requests
 * that set bit timing and start a channel. Each function first checks that the device has a
 * handle, and turns USB failures into HalvexError. configure_bitrates sets both timings through
 * the two bittiming calls; the driver then calls start_channel.
 */
#include "links/halvex/adapter_io.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/dfu_log_mask.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/halvex/halvex_error.h"

namespace nimbal::halvex {

namespace {

usb::DeviceHandle& open_handle(HalvexDevice& dev) {
  if (!dev.handle) throw HalvexError::device_not_open();
  return *dev.handle;
}

void control_out(HalvexDevice& dev, uint8_t request, uint8_t channel, std::span<const uint8_t> payload) {
  usb::DeviceHandle& h = open_handle(dev);
  // The payload is copied into a vector of its own before the transfer.
  std::vector<uint8_t> buf(payload.begin(), payload.end());
  try {
    h.control_transfer(kRequestTypeOut, request, channel, 0, buf, kControlTimeout);
  } catch (const usb::UsbCallError& e) {
    throw HalvexError::usb(e.what());
  }
}

// The text of a bulk write that the adapter completes without taking a byte.
constexpr const char* kNoProgressText = "Bulk transfer completed without sending data";

// A timeout or interruption still counts as progress when some bytes moved. The callers check for
// that.
bool progress_status(usb::Status s) { return s == usb::Status::Timeout || s == usb::Status::Interrupted; }

}  // namespace

void write_host_frame(HalvexDevice& dev, const GsHostFrame& frame) {
  usb::DeviceHandle& h = open_handle(dev);
  log_debug(targets::kHalvex, "Halvex TX: can_id=0x{:08X}, channel={}, data={}", frame.can_id, frame.channel,
            logged_bytes(frame.data));
  auto bytes = encode_host_frame(frame);
  size_t sent = 0;
  // A bulk write may take only part of the encoded frame, so the loop resends the rest until every
  // byte has gone.
  while (sent < bytes.size()) {
    auto r = h.bulk_transfer(dev.ep_out, std::span<uint8_t>(bytes).subspan(sent), kBulkOutTimeout);
    // The result is clamped so that a reported count larger than what remains cannot push sent
    // past the end.
    size_t moved = std::min(r.transferred, bytes.size() - sent);
    if (r.status != usb::Status::Completed && !(progress_status(r.status) && moved > 0)) {
      throw HalvexError::usb(r.error_text);
    }
    // A transfer that completes without moving a byte would repeat forever.
    if (moved == 0) throw HalvexError::usb(kNoProgressText);
    sent += moved;
  }
}

std::vector<GsHostFrame> read_host_frames(HalvexDevice& dev) {
  usb::DeviceHandle& h = open_handle(dev);
  std::vector<uint8_t> buf(kBulkInBufferSize, 0);
  auto r = h.bulk_transfer(dev.ep_in, buf, dev.bulk_in_timeout);
  // The byte count is clamped to the buffer so that the decode loop below cannot read past it.
  size_t count = std::min(r.transferred, buf.size());
  if (r.status != usb::Status::Completed) {
    // A timeout with no bytes is the normal case when nothing has arrived, so it yields no frames
    // rather than an error.
    if (r.status == usb::Status::Timeout && count == 0) return {};
    if (!(progress_status(r.status) && count > 0)) throw HalvexError::usb(r.error_text);
  }
  std::vector<GsHostFrame> frames;
  size_t off = 0;
  // The buffer is split into fixed-size frames. For example, with 2.5 frames' worth of bytes, two
  // full frames are decoded here.
  for (; count - off >= kHostFrameSize; off += kHostFrameSize) {
    frames.push_back(decode_host_frame(std::span<const uint8_t>(buf).subspan(off, kHostFrameSize)));
  }
  // A trailing piece of at least a header's length is decoded as a short frame; a piece shorter
  // than that is dropped.
  if (count - off >= kHostFrameHeaderSize) {
    frames.push_back(decode_host_frame(std::span<const uint8_t>(buf).subspan(off, count - off)));
  }
  return frames;
}

void set_bittiming(HalvexDevice& dev, uint8_t channel, std::span<const uint8_t, 20> timing) {
  control_out(dev, kRequestBitTiming, channel, timing);
  log_debug(targets::kHalvex, "Halvex set_bittiming: channel={}, timing={::02X}", channel, timing);
}

void set_data_bittiming(HalvexDevice& dev, uint8_t channel, std::span<const uint8_t, 20> timing) {
  control_out(dev, kRequestDataBitTiming, channel, timing);
  log_debug(targets::kHalvex, "Halvex set_data_bittiming: channel={}, timing={::02X}", channel, timing);
}

void start_channel(HalvexDevice& dev, uint8_t channel, bool fd, bool hw_timestamps) {
  // Both flags are optional bits on the start mode. The driver always asks for hardware
  // timestamps.
  GsDeviceMode mode{kModeStart, (fd ? kModeFlagFd : 0) | (hw_timestamps ? kModeFlagHwTimestamp : 0)};
  control_out(dev, kRequestMode, channel, mode.to_bytes());
  log_info(targets::kHalvex, "Halvex channel {} started (fd={}, hw_ts={})", channel, fd, hw_timestamps);
}

void configure_bitrates(HalvexDevice& dev, uint8_t channel, uint32_t arb_rate, uint32_t data_rate) {
  set_bittiming(dev, channel, arbitration_timing(arb_rate).to_bytes());
  set_data_bittiming(dev, channel, data_timing(data_rate).to_bytes());
  log_info(targets::kHalvex, "Halvex baudrate configured: arb={}Mbps, data={}Mbps", arb_rate / 1000000,
           data_rate / 1000000);
}

uint8_t read_device_config(usb::DeviceHandle& handle) {
  std::array<uint8_t, kDeviceConfigSize> buf{};
  try {
    handle.control_transfer(kRequestTypeIn, kRequestDeviceConfig, 0, 0, buf, kControlTimeout);
  } catch (const usb::UsbCallError& e) {
    throw HalvexError::usb(e.what());
  }
  // Byte 3 of the configuration holds the channel count less one.
  return static_cast<uint8_t>(buf[3] + 1);
}

}  // namespace nimbal::halvex
