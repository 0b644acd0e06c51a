// Finding one hand of a given generation on one serial port over Modbus RTU:
// each of the generation's bit rates in turn, each slave id of a list asked
// for its serial number; the first that answers is the hand.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "foundation/enums.h"

namespace nimbal {

// Where a detection found a hand.
struct DeviceConfig {
  std::string port_name;
  ProtocolType protocol = ProtocolType::Modbus;
  Baudrate baudrate = Baudrate::Baud115200;
  uint8_t slave_id = 0;
  friend bool operator==(const DeviceConfig&, const DeviceConfig&) = default;
};

// Tesso2: 460800, 1 Mbit/s, 2 Mbit/s; Tesso1: 115200, 460800.
std::span<const Baudrate> detection_rates(HandGeneration generation);
// Quick: 126, 127 (Tesso2) or 1, 2, 10, 126, 127 (Tesso1); else 1 to 247.
std::span<const uint8_t> detection_slave_ids(HandGeneration generation, bool quick);

// True for an open failure after which no other rate is worth trying.
bool port_inaccessible(const std::string& open_error);

// Opens the port at each rate and closes it again before the next rate or
// the return. Throws Error "Failed to detect {} device on port: {}" when no
// slave answered, or the error of closing the port.
DeviceConfig detect_modbus_on_port(const std::string& port, HandGeneration generation, bool quick);

}  // namespace nimbal
