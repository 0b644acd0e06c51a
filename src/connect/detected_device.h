// One hand found by discovery, and its flat C form handed to hosts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/enums.h"
#include "qz_nimbal_sdk.h"

namespace nimbal {

struct DetectedDevice {
  ProtocolType protocol = ProtocolType::Auto;  // from a host record: any byte
  std::string port_name;                       // "halvex:N" for a Halvex channel
  uint8_t slave_id = 0;
  uint32_t baudrate = 0;
  uint32_t data_baudrate = 0;
  std::optional<HardwareType> hardware_type;
  std::optional<SkuType> sku_type;
  std::optional<std::string> serial_number;
  std::optional<std::string> firmware_version;
  friend bool operator==(const DetectedDevice&, const DetectedDevice&) = default;
};

// Strings are malloc'ed; a port name holding a NUL becomes "", any other
// text holding one becomes NULL. Out of memory aborts.
CDetectedDevice detected_device_to_c(const DetectedDevice& device);

enum class DetectedRefusal { NullPortName, HardwareTypeOutOfRange };

struct DetectedFromC {
  std::optional<DetectedDevice> device;
  DetectedRefusal refusal = DetectedRefusal::NullPortName;  // when no device
};

// Reads a host record (not NULL); invalid UTF-8 becomes U+FFFD.
DetectedFromC detected_device_from_c(const CDetectedDevice& device);

// One record per device, in order. Never NULL; out of memory aborts.
CDetectedDeviceList* new_detected_device_list(const std::vector<DetectedDevice>& devices);

}  // namespace nimbal
