// The ZQWL adapter scanners.
#include <array>
#include <exception>

#include "connect/adapter_scan.h"
#include "connect/can_scan.h"
#include "connect/zqwl_list.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/zqwl/zqwl_driver.h"
#include "links/zqwl/zqwl_ports.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceScanner;
// Arbitration rate used by both scans, 1 Mbit/s; the CAN 2.0 scan also uses it as its data rate.
constexpr uint32_t kArbBaud = 1'000'000;
constexpr std::array<uint8_t, 2> kCanIds{1, 2};
constexpr std::array<uint8_t, 2> kCanFdIds{126, 127};
// CAN FD data rates tried fastest first; the first rate at which any hand answers ends the search.
constexpr std::array<uint32_t, 4> kCanFdDataRates{5'000'000, 4'000'000, 2'000'000, 1'000'000};

// An enumeration failure is logged at debug level only and gives nullopt, so the calling scan
// returns an empty result instead of failing.
std::optional<std::vector<ZqwlPortInfo>> listed_adapters(const AdapterScanOptions& options) {
  try {
    return list_zqwl_ports(options.enumerate);
  } catch (const std::exception& e) {
    log_debug(kTarget, "Failed to list ZQWL devices: {}", error_message(e));
    return std::nullopt;
  }
}

}  // namespace

// Picks one adapter, opens it for CAN 2.0 at 1 Mbit/s, and probes ids 1 and 2 one at a time; each
// hand found is recorded with data rate 0, and without scan_all the first answer stops the
// probing.
std::vector<DetectedDevice> scan_zqwl_can(const std::optional<std::string>& port, bool scan_all,
                                          const AdapterScanOptions& options) {
  std::vector<DetectedDevice> found;
  const auto adapters = listed_adapters(options);
  if (!adapters) return found;
  const ZqwlPortInfo* chosen = nullptr;
  for (const ZqwlPortInfo& a : *adapters) {
    // With no port given, the first listed adapter is taken whether or not it supports CAN FD.
    if (!port || a.port_name == *port) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) {
    log_debug(kTarget, "No ZQWL device found");
    return found;
  }
  const std::string& name = chosen->port_name;
  log_info(kTarget, "🔍 Trying CAN 2.0 on {}...", name);
  // An adapter already open there would keep its running rates; start afresh
  // so the hands found are at the rates recorded.
  close_zqwl_device();
  try {
    init_zqwl_device(name, kArbBaud, kArbBaud, false);
  } catch (const std::exception& e) {
    log_warn(kTarget, "Failed to initialize CAN: {}", error_message(e));
    return found;
  }
  for (uint8_t id : kCanIds) {
    if (!scan_can_ids(std::vector<uint8_t>{id}, options.probe_limit_ms)) continue;
    DeviceContext ctx = DeviceContext::create(ProtocolType::Can, 0);
    found.push_back(adapter_hand_record(ctx, ProtocolType::Can, name, id, 0));
    log_info(kTarget, "✅ Found CAN device: ID={}", id);
    if (!scan_all) break;
  }
  // The adapter is closed after probing so a later scan opens it at its own rates.
  close_zqwl_device();
  return found;
}

// Like the CAN scan, but only a CAN FD-capable adapter is used, and the device is reopened at each
// data rate in turn until some hand answers.
std::vector<DetectedDevice> scan_zqwl_canfd(const std::optional<std::string>& port, bool scan_all,
                                            const AdapterScanOptions& options) {
  std::vector<DetectedDevice> found;
  const auto adapters = listed_adapters(options);
  if (!adapters) return found;
  const ZqwlPortInfo* chosen = nullptr;
  for (const ZqwlPortInfo& a : *adapters) {
    // A named port ends the search on its match: an adapter there without CAN FD leaves chosen
    // null, and no other adapter is used in its place.
    if (port) {
      if (a.port_name != *port) continue;
      if (zqwl_model(a.device_type).canfd) chosen = &a;
      break;
    }
    if (zqwl_model(a.device_type).canfd) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) {
    log_debug(kTarget, "No CANFD-capable ZQWL device found");
    return found;
  }
  const std::string& name = chosen->port_name;
  log_info(kTarget, "🔍 Trying CANFD on {}...", name);
  // The first rate must be applied, not the rates of an adapter already open.
  close_zqwl_device();
  // Example: hands running at 2 Mbit/s give no answer at 5 and 4 Mbit/s, so the device is closed
  // and reopened twice before 2 Mbit/s answers and ends the loop; an init failure at one rate only
  // skips that rate.
  for (uint32_t rate : kCanFdDataRates) {
    log_info(kTarget, "🔍 Trying CANFD data baudrate: {} bps...", rate);
    try {
      init_zqwl_device(name, kArbBaud, rate, true);
    } catch (const std::exception& e) {
      log_warn(kTarget, "Failed to initialize CANFD at {} bps: {}", rate, error_message(e));
      continue;
    }
    bool answered = false;
    {
      // The context uses master id 1 and lives only for this rate's probes.
      DeviceContext ctx = DeviceContext::create(ProtocolType::CanFd, 1);
      for (uint8_t id : kCanFdIds) {
        if (!scan_canfd_ids(ctx, std::vector<uint8_t>{id}, options.probe_limit_ms)) continue;
        answered = true;
        found.push_back(adapter_hand_record(ctx, ProtocolType::CanFd, name, id, rate));
        log_info(kTarget, "✅ Found CANFD device: ID=0x{:02X} at data_baud={} bps", id, rate);
        if (!scan_all) break;
      }
    }
    if (answered) {
      log_info(kTarget, "✅ CANFD connected at data baudrate: {} bps", rate);
      break;
    }
    // A reused connection would keep the old rates: the next rate starts afresh.
    close_zqwl_device();
  }
  if (found.empty()) log_debug(kTarget, "No CANFD device found at any data baudrate");
  // Closed again on every path out of the loop, including after a successful rate.
  close_zqwl_device();
  return found;
}

}  // namespace nimbal
