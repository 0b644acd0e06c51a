/*
 * Chooses and runs the discovery scanners. With no protocol, a port check decides which links
 * exist, and any_protocol tries Halvex CAN FD, Halvex CAN, ZQWL CAN FD, ZQWL CAN, Modbus and
 * protobuf in that order, appending what each finds. With a protocol, only that protocol's
 * scanners run. The scanners and the port check arrive as std::function values, so any step can be
 * replaced. Without scan_all, the first scanner that finds something ends the any-protocol scan.
 * For CAN and CAN FD, the ZQWL scanner runs only when the Halvex one found nothing, whatever
 * scan_all says.
 */
#include "connect/auto_detect.h"

#include <exception>
#include <iterator>
#include <variant>

#include "connect/adapter_scan.h"
#include "connect/serial_scan.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/text.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceScanner;
// Ports whose names start with this prefix are skipped by the port check, so they count neither as
// ZQWL nor as serial.
constexpr std::string_view kApplePrefix = "/dev/tty.";


std::string protocol_debug(ProtocolType p) {
  // Values up to 5 are printed as their enumerator names. Any other byte, which a host record may
  // carry, is printed as its number: 9 gives "9".
  if (static_cast<uint8_t>(p) <= 5) return std::string(enum_name(p));
  return std::to_string(static_cast<unsigned>(p));
}

// Gives Some(...) around the quoted name, or None, for the start-of-scan log line.
std::string optional_port(const std::optional<std::string>& port) {
  return port ? "Some(" + debug_quoted(*port) + ")" : "None";
}

std::string optional_protocol(const std::optional<ProtocolType>& p) {
  return p ? "Some(" + protocol_debug(*p) + ")" : "None";
}

// Elements are moved out of `from`, keeping their order after those already in `to`.
void append(std::vector<DetectedDevice>& to, std::vector<DetectedDevice> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Each link flag gates a pair of scanners, and CAN FD is tried before CAN on each adapter.
// has_socketcan is only logged; no scanner depends on it. The protobuf probe takes no scan_all and
// runs last, so nothing follows it that would need a check.
std::vector<DetectedDevice> any_protocol(bool scan_all, const std::optional<std::string>& port,
                                         const Scanners& s, const std::function<PortFlags()>& check) {
  const PortFlags flags = check();
  if (flags.has_socketcan) log_info(kTarget, "SocketCAN is available");
  if (flags.has_halvex) log_info(kTarget, "Halvex is available");
  if (flags.has_serial) log_info(kTarget, "Serial is available");
  if (flags.has_zqwl) log_info(kTarget, "ZQWL is available");

  std::vector<DetectedDevice> found;
  // Without scan_all the first scanner that found something ends the scan.
  auto done = [&] { return !scan_all && !found.empty(); };
  if (flags.has_halvex) {
    append(found, s.halvex_canfd(scan_all));
    if (done()) return found;
    append(found, s.halvex_can(scan_all));
    if (done()) return found;
  }
  if (flags.has_zqwl) {
    append(found, s.zqwl_canfd(port, scan_all));
    if (done()) return found;
    append(found, s.zqwl_can(port, scan_all));
    if (done()) return found;
  }
  if (flags.has_serial) {
    append(found, s.modbus(port, scan_all));
    if (done()) return found;
    // Reached with scan_all false only when nothing was found so far, since done() would have
    // returned earlier.
    append(found, s.protobuf(port));
  }
  return found;
}

}  // namespace

std::vector<DetectedDevice> default_scan_modbus(const std::optional<std::string>& port, bool scan_all) {
  return scan_modbus(port, scan_all);
}
std::vector<DetectedDevice> default_scan_protobuf(const std::optional<std::string>& port) {
  return scan_protobuf(port);
}

// The adapter scanners take a third, defaulted options argument. Default arguments are not part of
// a function's type, so they are wrapped in lambdas to fit the two- and one-argument std::function
// signatures, and the default options apply.
Scanners::Scanners()
    : zqwl_can([](const std::optional<std::string>& port, bool all) { return scan_zqwl_can(port, all); }),
      zqwl_canfd([](const std::optional<std::string>& port, bool all) { return scan_zqwl_canfd(port, all); }),
      halvex_can([](bool all) { return scan_halvex_can(all); }),
      halvex_canfd([](bool all) { return scan_halvex_canfd(all); }) {}

// Several matching ports just set the same flag, so two ZQWL adapters give the same result as one.
// A throwing Halvex listing clears only has_halvex and keeps the serial flags. has_socketcan is
// never set here.
PortFlags port_check(const PortEnumerator& enumerate, const HalvexLister& list_halvex) {
  PortFlags flags;
  std::vector<SerialPortInfo> ports;
  try {
    ports = enumerate();
  } catch (const std::exception&) {
    return flags;
  }
  for (const SerialPortInfo& p : ports) {
    // get_if gives nullptr for a port that is not USB, and such ports are skipped.
    const auto* usb = std::get_if<UsbPortInfo>(&p.port_type);
    if (usb == nullptr || p.port_name.starts_with(kApplePrefix)) continue;
    if (usb->vid == 0x3562) {
      flags.has_zqwl = true;
    } else {
      flags.has_serial = true;
    }
  }
  try {
    flags.has_halvex = !list_halvex().empty();
  } catch (const std::exception&) {
    flags.has_halvex = false;
  }
  log_debug(kTarget, "Port check: has_zqwl={}, has_serial={}, has_socketcan={}, has_halvex={}", flags.has_zqwl,
            flags.has_serial, flags.has_socketcan, flags.has_halvex);
  return flags;
}

std::optional<ProtocolType> auto_detect_protocol(uint8_t value) {
  // Every other byte is cast unchecked. For example, 9 becomes a ProtocolType that auto_detect's
  // switch sends to its default branch and logs as unsupported.
  if (value == 0 || value == 255) return std::nullopt;
  return static_cast<ProtocolType>(value);
}

std::vector<DetectedDevice> auto_detect(bool scan_all, const std::optional<std::string>& port,
                                        std::optional<ProtocolType> protocol, const Scanners& scanners,
                                        const std::function<PortFlags()>& check) {
  log_info(kTarget, "🔍 Auto-detect: scan_all={}, port={}, protocol={}", scan_all, optional_port(port),
           optional_protocol(protocol));
  // Stays empty for an unsupported protocol, so the warning below is logged and an empty list is
  // returned.
  std::vector<DetectedDevice> found;
  if (!protocol) {
    found = any_protocol(scan_all, port, scanners, check);
  } else {
    switch (*protocol) {
      case ProtocolType::Modbus:
        found = scanners.modbus(port, scan_all);
        break;
      case ProtocolType::Can:
        // The ZQWL adapter only when nothing answered behind the Halvex one.
        found = scanners.halvex_can(scan_all);
        if (found.empty()) found = scanners.zqwl_can(port, scan_all);
        break;
      case ProtocolType::CanFd:
        // As with CAN, scan_all does not make both adapters run here: a ZQWL result replaces an
        // empty Halvex one rather than adding to it.
        found = scanners.halvex_canfd(scan_all);
        if (found.empty()) found = scanners.zqwl_canfd(port, scan_all);
        break;
      case ProtocolType::Protobuf:
        found = scanners.protobuf(port);
        break;
      default:
        log_warn(kTarget, "Unsupported protocol for auto-detect: {}", protocol_debug(*protocol));
        break;
    }
  }
  if (found.empty()) {
    log_warn(kTarget, "❌ Auto-detect: No devices found");
  } else {
    log_info(kTarget, "✅ Auto-detect: Found {} device(s)", found.size());
  }
  return found;
}

}  // namespace nimbal
