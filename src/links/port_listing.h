// Listing the machine's serial ports and narrowing the list to USB serial
// ports and to the USB-to-serial bridges hands are connected through.
// The filters are pure functions over port records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/error.h"

namespace nimbal {

struct UsbPortInfo {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
};
struct PciPort {};
struct BluetoothPort {};
struct UnknownPort {};

using SerialPortType = std::variant<UsbPortInfo, PciPort, BluetoothPort, UnknownPort>;

struct SerialPortInfo {
  std::string port_name;
  SerialPortType port_type = UnknownPort{};
};

// The record's debug text, e.g.
// SerialPortInfo { port_name: "/dev/ttyUSB0", port_type: UsbPort(UsbPortInfo { vid: 1027,
// pid: 24577, serial_number: Some("A1"), manufacturer: None, product: None }) }
std::string debug_text(const SerialPortInfo& port);

// A failed port enumeration.
class PortListError : public Error {
 public:
  PortListError(std::string kind, std::string description);
  const std::string& kind() const { return kind_; }
  const std::string& description() const { return description_; }
  // Error { kind: Unknown, description: "..." }
  std::string debug() const;

 private:
  std::string kind_;
  std::string description_;
};

// Enumerates every serial port of the machine, in the system's order.
// Throws PortListError.
using PortEnumerator = std::function<std::vector<SerialPortInfo>()>;
std::vector<SerialPortInfo> enumerate_serial_ports();

// Makes enumerate_serial_ports return what `enumerate` gives instead of the
// system's listing, for the whole process (tests run scans over
// pseudo-terminals this way); an empty function restores the system's.
void replace_port_enumerator(PortEnumerator enumerate);

// USB ports whose name does not contain "/dev/cu.".
bool is_usb_serial_port(const SerialPortInfo& port);

// The enumerated ports that pass is_usb_serial_port, in order, with the Debug
// lines on how many and which were kept.
std::vector<SerialPortInfo> filter_usb_serial_ports(const std::vector<SerialPortInfo>& ports);

// USB ports of a known USB-to-serial bridge whose name begins with "/dev/tty".
std::vector<SerialPortInfo> filter_known_usb_serial_ports(const std::vector<SerialPortInfo>& ports);

// Enumerates and keeps the USB serial ports; never fails: a failed enumeration
// is logged at Info and gives an empty list.
std::vector<SerialPortInfo> list_usb_serial_ports(
    const PortEnumerator& enumerate = enumerate_serial_ports);

// list_usb_serial_ports narrowed to the known bridges.
std::vector<SerialPortInfo> list_known_serial_ports(
    const PortEnumerator& enumerate = enumerate_serial_ports);

}  // namespace nimbal
