// USB primitives of the Halvex adapter: bulk frames and control requests.
// They keep no state and do no locking: the driver calls them with its
// device state while it holds the device lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "links/halvex/frame_buffer.h"
#include "links/halvex/host_frame.h"
#include "links/halvex/usb_port.h"

namespace nimbal::halvex {

inline constexpr std::chrono::milliseconds kControlTimeout{1000};
inline constexpr std::chrono::milliseconds kBulkOutTimeout{100};
inline constexpr size_t kBulkInBufferSize = 4096;

// The driver's device state; a present handle means "open".
struct HalvexDevice {
  std::unique_ptr<usb::Context> context;
  std::unique_ptr<usb::DeviceHandle> handle;
  uint8_t interface_number = 0;
  uint8_t ep_in = 0x81;
  uint8_t ep_out = 0x02;
  uint8_t channel_count = 2;
  std::chrono::milliseconds bulk_in_timeout{10};
  FrameBuffer frame_buffer;
};

// Each throws HalvexError: DeviceNotOpen without a handle, UsbError when a
// USB call fails.
void write_host_frame(HalvexDevice& dev, const GsHostFrame& frame);
std::vector<GsHostFrame> read_host_frames(HalvexDevice& dev);
void set_bittiming(HalvexDevice& dev, uint8_t channel, std::span<const uint8_t, 20> timing);
void set_data_bittiming(HalvexDevice& dev, uint8_t channel, std::span<const uint8_t, 20> timing);
void start_channel(HalvexDevice& dev, uint8_t channel, bool fd, bool hw_timestamps);
void configure_bitrates(HalvexDevice& dev, uint8_t channel, uint32_t arb_rate, uint32_t data_rate);
// The channel count from the device configuration.
uint8_t read_device_config(usb::DeviceHandle& handle);

}  // namespace nimbal::halvex
