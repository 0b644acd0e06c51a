// Opening a handle from a detected-device record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "connect/detected_device.h"
#include "device/device_context.h"

namespace nimbal {

// The Halvex channel a CAN port name selects: "halvex" is channel 0, and
// "halvex:N" channel N (decimal 0 to 255, optional "+"; anything else 0).
// No value: the name is a ZQWL adapter's serial port.
std::optional<uint8_t> halvex_channel(std::string_view port_name);

// Opens the port or adapter the record names and builds its context, with a
// known hardware type recorded for the record's slave. Throws on failure.
DeviceContext open_from_detected(const DetectedDevice& device);

}  // namespace nimbal
