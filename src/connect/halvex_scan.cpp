// The Halvex adapter scanners. Each channel's first initialisation starts
// from a closed adapter.
#include <array>
#include <exception>

#include <fmt/format.h>

#include "connect/adapter_scan.h"
#include "connect/can_scan.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/halvex/driver.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceScanner;
// The arbitration rate for every probe; in CAN 2.0 mode it is also passed as the data rate.
constexpr uint32_t kArbBaud = 1'000'000;
constexpr std::array<uint8_t, 2> kCanIds{1, 2};
constexpr std::array<uint8_t, 2> kCanFdIds{126, 127};
// Data rates are tried fastest first, 5, 2 and then 1 Mbit/s, and the first rate at which any id
// answers is kept for that channel.
constexpr std::array<uint32_t, 3> kCanFdDataRates{5'000'000, 2'000'000, 1'000'000};

// The port name recorded for a found device: channel 1 gives "halvex:1", which halvex_channel
// parses back to channel 1 when the handle is opened.
std::string channel_port(uint8_t channel) { return fmt::format("halvex:{}", channel); }

// The first listed adapter, or nothing (logged) when none can be listed.
std::optional<halvex::HalvexDeviceInfo> first_adapter() {
  std::vector<halvex::HalvexDeviceInfo> adapters;
  try {
    adapters = halvex::list_halvex_devices();
  } catch (const std::exception& e) {
    log_debug(kTarget, "Failed to list Halvex devices: {}", error_message(e));
    return std::nullopt;
  }
  if (adapters.empty()) {
    log_debug(kTarget, "No Halvex USB2CANFD device found");
    return std::nullopt;
  }
  return adapters.front();
}

// The adapter's channel count (1 when it cannot be asked); leaves it closed.
uint8_t channel_count() {
  // Starts at 1 so that one channel is still scanned when the adapter cannot be opened.
  uint8_t count = 1;
  try {
    count = halvex::ensure_halvex_open();
  } catch (const std::exception&) {
    count = 1;
  }
  // Runs whether or not the open succeeded, so the first channel's init begins from a closed
  // adapter.
  halvex::close_halvex_device();
  return count;
}

}  // namespace

// For each channel, initialises CAN 2.0 at 1 Mbit/s and probes ids 1 and then 2. When scan_all is
// false, the adapter is closed and the first hit is returned.
std::vector<DetectedDevice> scan_halvex_can(bool scan_all, const AdapterScanOptions& options) {
  std::vector<DetectedDevice> found;
  const auto adapter = first_adapter();
  if (!adapter) return found;
  log_info(kTarget, "🔍 Trying Halvex CAN 2.0 on Bus {:03} Device {:03}...", adapter->bus_number,
           adapter->device_address);
  const uint8_t channels = channel_count();
  for (unsigned ch = 0; ch < channels; ++ch) {
    const auto channel = static_cast<uint8_t>(ch);
    log_info(kTarget, "🔍 Scanning Halvex CAN 2.0 channel {}...", channel);
    try {
      // A failed init closes the adapter before the next channel, so that channel also starts
      // closed.
      halvex::init_halvex_device(channel, false, kArbBaud, kArbBaud);
    } catch (const std::exception& e) {
      log_warn(kTarget, "Failed to initialize Halvex CAN channel {}: {}", channel, error_message(e));
      halvex::close_halvex_device();
      continue;
    }
    for (uint8_t id : kCanIds) {
      // Probes one id per call, so each answering id gets its own record.
      if (!scan_can_ids(std::vector<uint8_t>{id}, options.probe_limit_ms)) continue;
      // The record is built from a fresh context with master id 0, because scan_can_ids is given
      // no context.
      DeviceContext ctx = DeviceContext::create(ProtocolType::Can, 0);
      found.push_back(adapter_hand_record(ctx, ProtocolType::Can, channel_port(channel), id, 0));
      log_info(kTarget, "✅ Found Halvex CAN device: channel={} ID={}", channel, id);
      if (!scan_all) {
        halvex::close_halvex_device();
        return found;
      }
    }
    halvex::close_halvex_device();
  }
  return found;
}

// For each channel, walks the data rates in order. The first rate at which any id answers ends
// that channel's rate loop, and the adapter stays open at that rate until the close after the
// loop.
std::vector<DetectedDevice> scan_halvex_canfd(bool scan_all, const AdapterScanOptions& options) {
  std::vector<DetectedDevice> found;
  const auto adapter = first_adapter();
  if (!adapter) return found;
  log_info(kTarget, "🔍 Trying Halvex CANFD on Bus {:03} Device {:03}...", adapter->bus_number,
           adapter->device_address);
  const uint8_t channels = channel_count();
  bool stop = false;
  // stop is set on the first hit when scan_all is false and ends both loops; the close after the
  // rate loop still runs before the channel loop exits.
  for (unsigned ch = 0; ch < channels && !stop; ++ch) {
    const auto channel = static_cast<uint8_t>(ch);
    log_info(kTarget, "🔍 Scanning Halvex CANFD channel {}...", channel);
    for (uint32_t rate : kCanFdDataRates) {
      log_info(kTarget, "🔍 Trying Halvex CANFD channel={} data baudrate: {} bps...", channel, rate);
      try {
        halvex::init_halvex_device(channel, true, kArbBaud, rate);
      } catch (const std::exception& e) {
        log_warn(kTarget, "Failed to initialize Halvex CANFD channel={} at {} bps: {}", channel, rate,
                 error_message(e));
        // A failed init moves on to the next rate without closing the adapter.
        continue;
      }
      bool answered = false;
      {
        // One context with master id 1 serves both id probes at this rate and goes to the record
        // builder. Its scope ends before the adapter is closed.
        DeviceContext ctx = DeviceContext::create(ProtocolType::CanFd, 1);
        for (uint8_t id : kCanFdIds) {
          if (!scan_canfd_ids(ctx, std::vector<uint8_t>{id}, options.probe_limit_ms)) continue;
          answered = true;
          found.push_back(adapter_hand_record(ctx, ProtocolType::CanFd, channel_port(channel), id, rate));
          log_info(kTarget, "✅ Found Halvex CANFD device: channel={} ID=0x{:02X} at data_baud={} bps", channel,
                   id, rate);
          if (!scan_all) {
            stop = true;
            break;
          }
        }
      }
      if (stop) break;
      if (answered) {
        log_info(kTarget, "✅ Halvex CANFD channel={} connected at data baudrate: {} bps", channel, rate);
        break;
      }
      // No id answered at this rate, so the adapter is closed and the next rate's init starts from
      // a closed adapter.
      halvex::close_halvex_device();
    }
    halvex::close_halvex_device();
  }
  if (found.empty()) log_debug(kTarget, "No Halvex CANFD device found on any channel at any data baudrate");
  return found;
}

}  // namespace nimbal
