// State of the one ZQWL adapter connection of the process and the operations
// on it. Every operation expects the caller to hold the device's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "links/serial_port.h"
#include "links/zqwl/zqwl_frame.h"
#include "links/zqwl/zqwl_rx.h"

namespace nimbal {

// The adapter's serial link runs at this rate.
inline constexpr uint32_t kZqwlSerialRate = 6'000'000;

struct ZqwlDevice {
  ZqwlDevice() { rx_buffer.reserve(1024); }

  std::vector<uint8_t> rx_buffer;
  ZqwlConfigQueue config_queue;
  std::optional<std::string> port_name;
  std::chrono::milliseconds read_timeout{10};
  ZqwlFrameBuffer frame_buffer;
  SerialStreamPtr port;
};

// The process's adapter state behind its (blocking) lock; created on first
// use, never destroyed.
struct ZqwlDeviceSlot {
  std::mutex mu;
  ZqwlDevice device;
};
ZqwlDeviceSlot& zqwl_device_slot();

// Opens the port exclusively as a blocking port; the previous port, if any,
// is closed once the new one is open. Throws ZqwlError IoError.
void open_zqwl_port(ZqwlDevice& dev, const std::string& port_name, uint32_t baud_rate);
// Closes the port, forgets its name and empties the receive and frame
// buffers (configuration replies stay). Nothing without an open port.
void close_zqwl_port(ZqwlDevice& dev);
// Discards the port's pending input and output; errors are ignored.
void discard_zqwl_port(ZqwlDevice& dev) noexcept;

// Throws ZqwlError DeviceNotOpen or IoError.
void write_frame(ZqwlDevice& dev, const ZqwlFrame& frame);

struct ZqwlRead {
  std::optional<ZqwlFrame> frame;
  bool bytes = false;  // a frame was buffered or the port delivered bytes
};
// A buffered frame (of `filter`'s identifier, or any), else a read of up to
// 1024 bytes within the read time limit, continued within that limit while
// a packet is incomplete. Throws ZqwlError.
ZqwlRead read_frame(ZqwlDevice& dev, std::optional<uint32_t> filter);
void send_config_frame(ZqwlDevice& dev, const ConfigFrame& frame);
// The next configuration reply; Timeout after the read time limit.
ConfigFrame read_config_frame(ZqwlDevice& dev);
// Channel configuration (0x42) and start (0x44); a missing reply is no error.
void config_can_channel(ZqwlDevice& dev, uint8_t channel, uint8_t arb_code, uint8_t data_code);
void start_can(ZqwlDevice& dev, bool can0, bool can1);

}  // namespace nimbal
