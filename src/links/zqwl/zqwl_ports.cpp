/*
 * Picks the ZQWL adapters out of the enumerated serial ports. list_zqwl_ports turns any
 * std::exception from the enumerator into an Error via fail.
 */
#include "links/zqwl/zqwl_ports.h"

#include "foundation/error.h"

namespace nimbal {

std::vector<ZqwlPortInfo> filter_zqwl_ports(const std::vector<SerialPortInfo>& ports) {
  std::vector<ZqwlPortInfo> out;
  for (const auto& p : ports) {
    const auto* usb = std::get_if<UsbPortInfo>(&p.port_type);
    if (!usb || usb->vid != kZqwlVendorId || usb->pid < 0x0100 || usb->pid > 0x0105) continue;
    if (p.port_name.starts_with("/dev/tty.")) continue;
    // device_type and pid both take the USB product id.
    out.push_back(ZqwlPortInfo{p.port_name, usb->serial_number, usb->pid, usb->vid, usb->pid});
  }
  return out;
}

std::vector<ZqwlPortInfo> list_zqwl_ports(const PortEnumerator& enumerate) {
  std::vector<SerialPortInfo> ports;
  try {
    ports = enumerate();
  } catch (const std::exception& e) {
    fail("Failed to list ports: {}", e.what());
  }
  return filter_zqwl_ports(ports);
}

}  // namespace nimbal
