// The searches behind the device-config entry points: Modbus detections and
// the protobuf probe on one given port, or on every candidate port in turn,
// ending at the first hand found.
#pragma once

#include <optional>
#include <string>

#include "connect/modbus_detect.h"
#include "connect/serial_scan.h"

namespace nimbal {

// Second generation, first generation, then the probe (quick lists); unless
// quick, then full Tesso2 and Tesso1 detections. Throws Error when nothing
// answered.
DeviceConfig detect_any_device(const std::optional<std::string>& port, bool quick,
                               const SerialScanPauses& pauses = {});
// A first-generation hand over Modbus, then the probe.
DeviceConfig detect_tesso1_device(const std::optional<std::string>& port, bool quick,
                                  const SerialScanPauses& pauses = {});
// A second-generation hand over Modbus.
DeviceConfig detect_tesso2_device(const std::optional<std::string>& port, bool quick);

}  // namespace nimbal
