/*
 * Lists serial ports through libserialport, or through an enumerator installed at run time, and
 * narrows them down to USB serial ports. Each libserialport entry is copied into a SerialPortInfo
 * whose port type follows its transport. list_usb_serial_ports turns enumeration failures into an
 * Info record and an empty result. It then keeps the USB ports whose name lacks "/dev/cu.".
 * list_known_serial_ports also requires a listed vendor/product pair and a "/dev/tty" name.
 * debug_text and PortListError::debug render records field by field for log output.
 */
#include "links/port_listing.h"

#include <libserialport.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/text.h"

namespace nimbal {

namespace {

// Known USB-to-serial bridges: (vendor id, product id).
constexpr std::array<std::pair<uint16_t, uint16_t>, 5> kKnownBridges{{
    {0x10C4, 0xEA60},
    {0x0403, 0x6001},
    {0x0403, 0x6010},
    {0x0403, 0x6015},
    {0x067B, 0x2303},
}};


// Gives Some("…") with the text quoted, or None when empty.
std::string optional_text(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quoted(*s) + ")" : "None";
}

std::string type_text(const SerialPortType& t) {
  if (const auto* usb = std::get_if<UsbPortInfo>(&t)) {
    return fmt::format(
        "UsbPort(UsbPortInfo {{ vid: {}, pid: {}, serial_number: {}, manufacturer: {}, product: {} }})",
        usb->vid, usb->pid, optional_text(usb->serial_number), optional_text(usb->manufacturer),
        optional_text(usb->product));
  }
  if (std::holds_alternative<PciPort>(t)) return "PciPort";
  if (std::holds_alternative<BluetoothPort>(t)) return "BluetoothPort";
  // Any other alternative, such as UnknownPort, prints as Unknown.
  return "Unknown";
}

std::optional<std::string> optional_c_text(const char* s) {
  // A null pointer becomes nullopt, since a std::string cannot be built from null.
  if (!s) return std::nullopt;
  return std::string(s);
}

PortListError libserialport_error(sp_return code) {
  switch (code) {
    case SP_ERR_ARG:
      return PortListError("InvalidInput", "invalid argument");
    case SP_ERR_MEM:
      return PortListError("Unknown", "out of memory");
    case SP_ERR_SUPP:
      return PortListError("Unknown", "port enumeration is not supported on this system");
    // Codes without fixed wording use libserialport's last error message, copied before it is
    // freed, with a fallback text when none is given.
    default: {
      char* msg = sp_last_error_message();
      std::string text = msg ? msg : "port enumeration failed";
      sp_free_error_message(msg);
      return PortListError("Unknown", text);
    }
  }
}

SerialPortInfo port_record(const sp_port* port) {
  SerialPortInfo info;
  info.port_name = sp_get_port_name(port);
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: {
      UsbPortInfo usb;
      int vid = 0;
      int pid = 0;
      // vid and pid stay 0 when libserialport cannot report them.
      if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
        usb.vid = static_cast<uint16_t>(vid);
        usb.pid = static_cast<uint16_t>(pid);
      }
      usb.serial_number = optional_c_text(sp_get_port_usb_serial(port));
      usb.manufacturer = optional_c_text(sp_get_port_usb_manufacturer(port));
      usb.product = optional_c_text(sp_get_port_usb_product(port));
      info.port_type = std::move(usb);
      break;
    }
    case SP_TRANSPORT_BLUETOOTH:
      info.port_type = BluetoothPort{};
      break;
    default:
      // Built-in and PCI ports alike; the enumeration does not tell them apart.
      info.port_type = UnknownPort{};
      break;
  }
  return info;
}

// Held only to copy or swap the enumerator pointer, never while an enumeration runs.
std::mutex g_enumerator_mu;
std::shared_ptr<const PortEnumerator> g_enumerator;  // null: the system's listing

std::vector<SerialPortInfo> system_serial_ports() {
  sp_port** list = nullptr;
  sp_return rc = sp_list_ports(&list);
  if (rc != SP_OK) throw libserialport_error(rc);
  std::vector<SerialPortInfo> ports;
  try {
    // The list ends at a null entry; if building a record throws, the list is freed before
    // rethrowing.
    for (sp_port** p = list; *p; ++p) ports.push_back(port_record(*p));
  } catch (...) {
    sp_free_port_list(list);
    throw;
  }
  sp_free_port_list(list);
  return ports;
}

bool is_known_bridge(const UsbPortInfo& usb) {
  for (const auto& [vid, pid] : kKnownBridges)
    if (usb.vid == vid && usb.pid == pid) return true;
  return false;
}

}  // namespace

std::string debug_text(const SerialPortInfo& port) {
  return fmt::format("SerialPortInfo {{ port_name: {}, port_type: {} }}", debug_quoted(port.port_name),
                     type_text(port.port_type));
}

PortListError::PortListError(std::string kind, std::string description)
    : Error(description), kind_(std::move(kind)), description_(std::move(description)) {}

std::string PortListError::debug() const {
  return fmt::format("Error {{ kind: {}, description: {} }}", kind_, debug_quoted(description_));
}

std::vector<SerialPortInfo> enumerate_serial_ports() {
  std::shared_ptr<const PortEnumerator> replaced;
  {
    std::lock_guard lk(g_enumerator_mu);
    // Copying the shared_ptr under the lock lets the enumerator run unlocked, and keeps it alive
    // even if replace_port_enumerator swaps in another meanwhile.
    replaced = g_enumerator;
  }
  if (replaced) return (*replaced)();
  return system_serial_ports();
}

void replace_port_enumerator(PortEnumerator enumerate) {
  std::shared_ptr<const PortEnumerator> next;
  // An empty function leaves next null, which restores the system listing.
  if (enumerate) next = std::make_shared<const PortEnumerator>(std::move(enumerate));
  std::lock_guard lk(g_enumerator_mu);
  g_enumerator = std::move(next);
}

bool is_usb_serial_port(const SerialPortInfo& port) {
  // The check avoids building debug_text when Trace is off.
  if (log_enabled(Level::Trace, targets::kSerialPort))
    log_trace(targets::kSerialPort, "port: {}", debug_text(port));
  if (!std::holds_alternative<UsbPortInfo>(port.port_type)) return false;
  // A USB port is kept unless its name contains "/dev/cu.".
  return port.port_name.find("/dev/cu.") == std::string::npos;
}

std::vector<SerialPortInfo> filter_usb_serial_ports(const std::vector<SerialPortInfo>& ports) {
  std::vector<SerialPortInfo> kept;
  for (const auto& port : ports)
    if (is_usb_serial_port(port)) kept.push_back(port);
  if (kept.size() > 1) log_debug(targets::kSerialPort, "Found multiple USB ports: {}", kept.size());
  // Built only when Debug is on; the record is written even when nothing was kept.
  if (log_enabled(Level::Debug, targets::kSerialPort)) {
    std::string listing;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) listing += '\n';
      listing += debug_text(kept[i]);
    }
    log_debug(targets::kSerialPort, "usb ports:\n{}", listing);
  }
  return kept;
}

std::vector<SerialPortInfo> filter_known_usb_serial_ports(const std::vector<SerialPortInfo>& ports) {
  std::vector<SerialPortInfo> kept;
  for (const auto& port : ports) {
    if (log_enabled(Level::Trace, targets::kSerialPort))
      log_trace(targets::kSerialPort, "Checking port: {}", debug_text(port));
    const auto* usb = std::get_if<UsbPortInfo>(&port.port_type);
    // All three must hold: USB transport, a vid/pid pair from kKnownBridges, and a name starting
    // "/dev/tty"; e.g. vid 0x0403, pid 0x6001 at "/dev/ttyUSB0" is kept.
    if (usb && is_known_bridge(*usb) && port.port_name.starts_with("/dev/tty")) kept.push_back(port);
  }
  return kept;
}

std::vector<SerialPortInfo> list_usb_serial_ports(const PortEnumerator& enumerate) {
  std::vector<SerialPortInfo> ports;
  try {
    ports = enumerate();
  } catch (const PortListError& e) {
    log_info(targets::kSerialPort, "Error getting available ports: {}", e.debug());
    return {};
  } catch (const std::exception& e) {
    log_info(targets::kSerialPort, "Error getting available ports: {}",
             PortListError("Unknown", e.what()).debug());
    return {};
  }
  return filter_usb_serial_ports(ports);
}

std::vector<SerialPortInfo> list_known_serial_ports(const PortEnumerator& enumerate) {
  // The USB filter runs first, so its Debug listing covers ports the bridge filter later drops.
  return filter_known_usb_serial_ports(list_usb_serial_ports(enumerate));
}

}  // namespace nimbal
