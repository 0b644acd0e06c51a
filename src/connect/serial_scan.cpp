/*
 * Scans serial ports for hands, either one given port or every known USB serial adapter.
 * scan_modbus walks each port through a fixed plan of rate and id pairs and checks presence
 * cheaply before reading full device info. scan_protobuf runs the protobuf probe on each port. The
 * pauses set the settle time after each open and the probe's reply wait.
 */
#include "connect/serial_scan.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "device/device_context.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/port_listing.h"
#include "links/serial_port.h"
#include "ops/device_info.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceScanner;

// One plan step: a rate and the two ids probed at it.
struct PlanEntry {
  Baudrate rate;
  std::array<uint8_t, 2> ids;
};

// Plan order for each port: 460800 with ids 126 and 127, then 115200 and 460800 with ids 1 and 2,
// then 1 and 2 Mbit/s with 126 and 127. 460800 appears twice so that both id pairs are tried at
// that rate.
constexpr std::array<PlanEntry, 5> kModbusPlan{{
    {Baudrate::Baud460800, {126, 127}},
    {Baudrate::Baud115200, {1, 2}},
    {Baudrate::Baud460800, {1, 2}},
    {Baudrate::Baud1Mbps, {126, 127}},
    {Baudrate::Baud2Mbps, {126, 127}},
}};

enum class Timed { Done, Failed, TimedOut };

// Runs one read of the scan on the calling thread. The read cannot be cut
// short, so one that ends after the limit is taken as timed out and its
// result dropped.
template <typename F>
Timed run_within(std::chrono::milliseconds limit, F&& read, std::string& error) {
  const auto start = std::chrono::steady_clock::now();
  try {
    read();
  } catch (const std::exception& e) {
    error = error_message(e);
    // Elapsed time overrides the outcome, so a throw that comes after the limit counts as a
    // timeout.
    return std::chrono::steady_clock::now() - start > limit ? Timed::TimedOut : Timed::Failed;
  }
  // Example: with a limit of 100 ms, a read that succeeds after 150 ms returns TimedOut and its
  // result is ignored.
  return std::chrono::steady_clock::now() - start > limit ? Timed::TimedOut : Timed::Done;
}

// Used on every exit from scan_modbus, so a close error never ends the scan.
void close_quietly(DeviceContext& ctx) {
  try {
    ctx.close();
  } catch (const std::exception&) {
  }
}

std::vector<std::string> ports_to_scan(const std::optional<std::string>& port) {
  if (port) return {*port};
  return candidate_serial_ports();
}

}  // namespace

std::vector<std::string> candidate_serial_ports() {
  std::vector<std::string> paths;
  // Only ports that pass the known-USB filter are scanned.
  for (const auto& record : filter_known_usb_serial_ports(list_usb_serial_ports())) paths.push_back(record.port_name);
  return paths;
}

std::vector<DetectedDevice> scan_modbus(std::optional<std::string> port, bool scan_all,
                                        const SerialScanPauses& pauses) {
  std::vector<DetectedDevice> found;
  const std::vector<std::string> ports = ports_to_scan(port);
  if (ports.empty()) {
    log_debug(kTarget, "No serial ports found");
    return found;
  }
  for (const std::string& name : ports) {
    log_info(kTarget, "🔍 Trying Modbus on {}...", name);
    // Both are reset for each port. Once a hand is found, only plan steps at that rate run: a hit
    // at 460800 on id 126 skips 115200 but still tries 460800 with ids 1 and 2.
    std::optional<Baudrate> found_rate;
    std::vector<uint8_t> found_ids;
    for (const PlanEntry& entry : kModbusPlan) {
      if (found_rate && *found_rate != entry.rate) continue;
      log_info(kTarget, "🔍 Trying Modbus on {} at {}...", name, entry.rate);
      const uint32_t bps = baudrate_to_bps(entry.rate);
      std::optional<DeviceContext> ctx;
      try {
        ctx.emplace(DeviceContext::from_serial_stream(open_serial_port(name, bps), name, bps, 1));
      } catch (const std::exception& e) {
        const std::string message = error_message(e);
        if (port_inaccessible(message)) {
          log_debug(kTarget, "Port {} is completely inaccessible ({}). Skipping...", name, message);
          break;
        }
        log_debug(kTarget, "Failed to open {} at {}: {}, skip this baudrate", name, entry.rate, message);
        continue;
      }
      // Waits pauses.settle after each open, before the first probe.
      std::this_thread::sleep_for(pauses.settle);
      for (uint8_t id : entry.ids) {
        // An id already found on this port is not probed again at a later step.
        if (std::find(found_ids.begin(), found_ids.end(), id) != found_ids.end()) continue;
        log_debug(kTarget, "Probing Modbus ID 0x{:02X}...", id);
        std::string error;
        // A cheap presence check comes first. A failure or a late answer skips the id silently,
        // before any slower full-info read.
        if (run_within(kScanPresenceLimit, [&] { ops::get_sku_type_silent(*ctx, id); }, error) != Timed::Done)
          continue;
        log_debug(kTarget, "Device exists at slave_id={}, getting full info...", id);
        ops::DeviceInfo info;
        // Full info has its own limit, and a timeout or failure drops the id with a warning,
        // leaving it unrecorded.
        switch (run_within(kScanDeviceInfoLimit, [&] { info = ops::get_device_info(*ctx, id); }, error)) {
          case Timed::TimedOut:
            log_warn(kTarget, "Timeout getting device info for ID 0x{:02X}", id);
            continue;
          case Timed::Failed:
            log_warn(kTarget, "Failed to get device info for ID 0x{:02X}: {}", id, error);
            continue;
          case Timed::Done:
            break;
        }
        DetectedDevice device;
        device.protocol = ProtocolType::Modbus;
        device.port_name = name;
        device.slave_id = id;
        // baudrate is stored in bit/s, not as the Baudrate enum, and Modbus records carry
        // data_baudrate 0.
        device.baudrate = bps;
        device.data_baudrate = 0;
        device.hardware_type = info.hardware_type;
        device.sku_type = info.sku_type;
        device.serial_number = info.serial_number;
        device.firmware_version = info.firmware_version;
        log_info(kTarget, "✅ Found Modbus device: port={}, ID=0x{:02X}, baudrate={}, hw={}", name, id, entry.rate,
                 info.hardware_type);
        found.push_back(std::move(device));
        found_ids.push_back(id);
        found_rate = entry.rate;
        // Without scan_all, the first hand ends the whole scan, across all ports.
        if (!scan_all) {
          close_quietly(*ctx);
          return found;
        }
      }
      close_quietly(*ctx);
    }
  }
  return found;
}

// Returns at most one device: the first port where the probe succeeds.
std::vector<DetectedDevice> scan_protobuf(std::optional<std::string> port, const SerialScanPauses& pauses) {
  const std::vector<std::string> ports = ports_to_scan(port);
  if (ports.empty()) {
    log_debug(kTarget, "No serial ports found for Protobuf detection");
    return {};
  }
  for (const std::string& name : ports) {
    log_info(kTarget, "🔍 Trying Protobuf on {}...", name);
    DeviceConfig config;
    try {
      config = get_motorboard_info(name, pauses.probe_reply_wait);
    } catch (const std::exception& e) {
      log_debug(kTarget, "No Protobuf device on {}: {}", name, error_message(e));
      continue;
    }
    DetectedDevice device;
    device.protocol = config.protocol;
    device.port_name = name;
    device.slave_id = config.slave_id;
    device.baudrate = kProtobufProbeRate;
    device.data_baudrate = 0;
    // Any protobuf answer is recorded as Tesso1Protobuf, and the slave id comes from the probe's
    // config.
    device.hardware_type = HardwareType::Tesso1Protobuf;
    log_info(kTarget, "✅ Found Protobuf device: port={}, ID={}", name, config.slave_id);
    return {device};
  }
  return {};
}

}  // namespace nimbal
