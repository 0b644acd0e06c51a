// The narrow USB interface the Halvex driver talks through. The real
// implementation sits on libusb-1.0 (usb_libusb.cpp); tests put a simulated
// adapter behind the same classes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace nimbal::usb {

enum class Status : uint8_t { Completed, Timeout, Interrupted, Failed };

// A failing USB call; the message is the USB library's description of its error.
class UsbCallError : public Error {
 public:
  UsbCallError(Status status, const std::string& text) : Error(text), status_(status) {}
  Status status() const { return status_; }

 private:
  Status status_;
};

// Outcome of a bulk transfer: bytes can move before a time-out or a failure.
struct TransferResult {
  Status status = Status::Completed;
  size_t transferred = 0;
  std::string error_text;  // the library's description unless Completed
};

struct DeviceDescriptor {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  uint8_t manufacturer_index = 0;
  uint8_t product_index = 0;
  uint8_t serial_number_index = 0;
};

inline constexpr uint8_t kTransferTypeMask = 0x03;
inline constexpr uint8_t kTransferTypeBulk = 0x02;
inline constexpr uint8_t kEndpointDirIn = 0x80;

struct EndpointDescriptor {
  uint8_t address = 0;     // bit 7 set: IN
  uint8_t attributes = 0;  // bits 0-1: transfer type
};

struct AltSetting {
  uint8_t interface_number = 0;
  uint8_t alternate_setting = 0;
  std::vector<EndpointDescriptor> endpoints;
};

struct Interface {
  std::vector<AltSetting> alt_settings;
};

struct ConfigDescriptor {
  std::vector<Interface> interfaces;
};

// An open device; destroying it closes the device.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual void reset_device() = 0;
  // Lets claim_interface detach a kernel driver bound to the interface (and
  // release_interface re-attach it). False where the platform has no such thing.
  virtual bool set_auto_detach_kernel_driver(bool enable) = 0;
  virtual void claim_interface(uint8_t number) = 0;
  virtual void release_interface(uint8_t number) = 0;
  virtual std::string string_descriptor_ascii(uint8_t index) = 0;
  // Direction from bit 7 of request_type; returns the bytes moved.
  virtual size_t control_transfer(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                                  std::span<uint8_t> data, std::chrono::milliseconds timeout) = 0;
  // Direction from bit 7 of the endpoint address. Never throws.
  virtual TransferResult bulk_transfer(uint8_t endpoint, std::span<uint8_t> data,
                                       std::chrono::milliseconds timeout) = 0;
};

// One entry of a device list.
class Device {
 public:
  virtual ~Device() = default;
  virtual DeviceDescriptor device_descriptor() = 0;
  virtual ConfigDescriptor active_config_descriptor() = 0;
  virtual uint8_t bus_number() = 0;
  virtual uint8_t device_address() = 0;
  virtual std::unique_ptr<DeviceHandle> open() = 0;
};

// A USB library session. Devices and handles stay valid after it is gone.
class Context {
 public:
  virtual ~Context() = default;
  virtual std::vector<std::shared_ptr<Device>> device_list() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::unique_ptr<Context> create_context() = 0;
};

// Every call throws UsbCallError on failure, except bulk_transfer.
Backend& libusb_backend();

}  // namespace nimbal::usb
