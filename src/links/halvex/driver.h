// The Halvex USB CAN FD adapter driver: one adapter connection per process.
// While a channel is initialised its handlers own the CAN callback registry
// under "halvex". Operations block the calling thread; no thread is started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/can_frame.h"
#include "links/halvex/usb_port.h"

namespace nimbal::halvex {

struct HalvexDeviceInfo {
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  uint8_t bus_number = 0;
  uint8_t device_address = 0;
};

// The USB implementation the driver uses: libusb unless a test installs
// another (nullptr restores libusb). Install it while the adapter is closed.
void set_halvex_usb_backend(usb::Backend* backend);

// The adapters on the bus, in enumeration order. Own USB context; no device lock.
std::vector<HalvexDeviceInfo> list_halvex_devices();
// Opens the adapter unless open; returns its channel count.
uint8_t ensure_halvex_open();
// Opens (or reuses) the adapter, configures and starts `channel`, and installs
// the handlers of the mode in the CAN registry.
void init_halvex_device(uint8_t channel, bool fd, uint32_t arb_baud, uint32_t data_baud);
void close_halvex_device() noexcept;

// The registry handlers, bound to a channel when installed.
void halvex_can_send(uint8_t channel, uint8_t slave_id, uint32_t can_id, const std::vector<uint8_t>& data);
void halvex_canfd_send(uint8_t channel, uint8_t slave_id, uint32_t can_id, const std::vector<uint8_t>& data);
CanFrame halvex_can_receive(uint8_t channel, uint8_t slave_id, uint32_t expected_can_id, uint8_t expected_frames);
CanFrame halvex_canfd_receive(uint8_t channel, uint8_t slave_id, uint32_t expected_can_id, uint8_t expected_frames);

}  // namespace nimbal::halvex
