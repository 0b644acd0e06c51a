// Listing the ZQWL adapters present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "links/port_listing.h"

namespace nimbal {

inline constexpr uint16_t kZqwlVendorId = 0x3562;

struct ZqwlPortInfo {
  std::string port_name;
  std::optional<std::string> serial_number;
  uint16_t device_type = 0;  // the adapter model: its USB product id
  uint16_t vid = 0;
  uint16_t pid = 0;

  friend bool operator==(const ZqwlPortInfo&, const ZqwlPortInfo&) = default;
};

// The adapters among enumerated ports, in order: vendor 0x3562, product
// 0x0100-0x0105, names not beginning with "/dev/tty." (an adapter listed
// under a tty. and a cu. name appears once).
std::vector<ZqwlPortInfo> filter_zqwl_ports(const std::vector<SerialPortInfo>& ports);

// Throws Error "Failed to list ports: {}" when the enumeration fails.
std::vector<ZqwlPortInfo> list_zqwl_ports(const PortEnumerator& enumerate = enumerate_serial_ports);

}  // namespace nimbal
