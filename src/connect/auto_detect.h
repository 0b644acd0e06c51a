// Auto-detect over every link: which scanners run, in which order, and how
// their findings are joined.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "connect/detected_device.h"
#include "foundation/enums.h"
#include "links/halvex/driver.h"
#include "links/port_listing.h"

namespace nimbal {

// Which links the machine offers.
struct PortFlags {
  bool has_zqwl = false;
  bool has_serial = false;
  bool has_socketcan = false;  // never on this platform
  bool has_halvex = false;
  friend bool operator==(const PortFlags&, const PortFlags&) = default;
};

using HalvexLister = std::function<std::vector<halvex::HalvexDeviceInfo>()>;

// USB serial ports (names not beginning with "/dev/tty."): vendor 0x3562 is a
// ZQWL adapter, any other a serial link; a non-empty Halvex list sets
// has_halvex. A failed port listing gives four false flags. Never fails.
PortFlags port_check(const PortEnumerator& enumerate = enumerate_serial_ports,
                     const HalvexLister& list_halvex = halvex::list_halvex_devices);

using PortScanner = std::function<std::vector<DetectedDevice>(const std::optional<std::string>& port, bool scan_all)>;
using SerialProbe = std::function<std::vector<DetectedDevice>(const std::optional<std::string>& port)>;
using AdapterScanner = std::function<std::vector<DetectedDevice>(bool scan_all)>;

// The Modbus and protobuf scans of the serial ports.
std::vector<DetectedDevice> default_scan_modbus(const std::optional<std::string>& port, bool scan_all);
std::vector<DetectedDevice> default_scan_protobuf(const std::optional<std::string>& port);

// The six scanners the dispatcher runs.
struct Scanners {
  PortScanner modbus = default_scan_modbus;
  SerialProbe protobuf = default_scan_protobuf;
  PortScanner zqwl_can;
  PortScanner zqwl_canfd;
  AdapterScanner halvex_can;
  AdapterScanner halvex_canfd;
  Scanners();
};

// Runs the scanners that `protocol` names (nullopt: any protocol, after a
// port check) one after another and joins their findings. Never fails.
std::vector<DetectedDevice> auto_detect(bool scan_all, const std::optional<std::string>& port,
                                        std::optional<ProtocolType> protocol, const Scanners& scanners = {},
                                        const std::function<PortFlags()>& check = [] { return port_check(); });

// The C entry point's protocol byte: 0 and 255 mean any protocol.
std::optional<ProtocolType> auto_detect_protocol(uint8_t value);

}  // namespace nimbal
