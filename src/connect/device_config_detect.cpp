/*
 * Searches serial ports for a hand and returns its DeviceConfig, throwing Error when none answers.
 * With a given port, every try runs on that port alone. Without one, candidate_serial_ports
 * supplies the list, and each port gets its whole sequence of tries before the next port is
 * touched. Failed tries are swallowed by attempt, so the caller sees only the last unwrapped
 * step's error or a fail message. The quick flag selects the short Modbus detections, and in
 * detect_any_device it also decides whether the slower full detections run at all.
 */
#include "connect/device_config_detect.h"

#include <exception>
#include <functional>
#include <vector>

#include "connect/protobuf_probe.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceCtx;

using Try = std::function<DeviceConfig()>;

// Candidate ports for a search without a given port; Error when none.
std::vector<std::string> search_candidates() {
  std::vector<std::string> ports = candidate_serial_ports();
  // Every search without a given port throws here before trying anything when no candidate port
  // exists.
  if (ports.empty()) fail("No available port found");
  if (ports.size() > 1) log_warn(kTarget, "Found multiple USB ports, will try each one");
  return ports;
}

// The try's config, or nothing when it failed (its error dropped).
std::optional<DeviceConfig> attempt(const Try& t) {
  try {
    return t();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The probe's config; its failure is logged at debug with its causes.
std::optional<DeviceConfig> probe_logging_failure(const std::string& port, const SerialScanPauses& pauses) {
  try {
    return get_motorboard_info(port, pauses.probe_reply_wait);
  } catch (const std::exception& e) {
    log_debug(kTarget, "{}", error_chain(e));
    return std::nullopt;
  }
}

// Every Modbus detection goes through here. generation picks the hand generation and quick the
// style of scan.
DeviceConfig detect(const std::string& port, HandGeneration generation, bool quick) {
  return detect_modbus_on_port(port, generation, quick);
}

}  // namespace

DeviceConfig detect_any_device(const std::optional<std::string>& port, bool quick, const SerialScanPauses& pauses) {
  if (port) {
    // The first two tries always use the quick form, even when quick is false. The full detections
    // come only after the protobuf probe.
    if (auto c = attempt([&] { return detect(*port, HandGeneration::Tesso2, true); })) return *c;
    if (auto c = attempt([&] { return detect(*port, HandGeneration::Tesso1, true); })) return *c;
    if (auto c = probe_logging_failure(*port, pauses)) return *c;
    if (quick) fail("Failed to detect Modbus slaves on port: {}", *port);
    if (auto c = attempt([&] { return detect(*port, HandGeneration::Tesso2, false); })) return *c;
    // Not wrapped, so its error is what the caller gets when every earlier try failed.
    return detect(*port, HandGeneration::Tesso1, false);
  }
  for (const std::string& path : search_candidates()) {
    log_info(kTarget, "Trying port: {}", path);
    if (auto c = attempt([&] { return detect(path, HandGeneration::Tesso2, true); })) {
      log_info(kTarget, "Successfully detected Tesso2 device on port: {}", path);
      return *c;
    }
    if (auto c = attempt([&] { return detect(path, HandGeneration::Tesso1, true); })) {
      log_info(kTarget, "Successfully detected Tesso1 device on port: {}", path);
      return *c;
    }
    if (auto c = attempt([&] { return get_motorboard_info(path, pauses.probe_reply_wait); })) {
      log_info(kTarget, "Successfully detected Protobuf device on port: {}", path);
      return *c;
    }
    // With quick, the full detections are skipped and the next candidate port is tried.
    if (quick) continue;
    if (auto c = attempt([&] { return detect(path, HandGeneration::Tesso2, false); })) {
      log_info(kTarget, "Successfully detected Tesso2 device (full scan) on port: {}", path);
      return *c;
    }
    if (auto c = attempt([&] { return detect(path, HandGeneration::Tesso1, false); })) {
      log_info(kTarget, "Successfully detected Tesso1 device (full scan) on port: {}", path);
      return *c;
    }
  }
  // Reached only after every candidate port failed every try.
  fail("Failed to detect device on any available port");
}

DeviceConfig detect_tesso1_device(const std::optional<std::string>& port, bool quick,
                                  const SerialScanPauses& pauses) {
  if (port) {
    // Unlike detect_any_device, the caller's quick flag is passed straight through, and there is
    // only one Modbus try before the probe.
    if (auto c = attempt([&] { return detect(*port, HandGeneration::Tesso1, quick); })) return *c;
    if (auto c = probe_logging_failure(*port, pauses)) return *c;
    fail("Failed to detect device on port: {}", *port);
  }
  for (const std::string& path : search_candidates()) {
    log_info(kTarget, "Trying port: {}", path);
    if (auto c = attempt([&] { return detect(path, HandGeneration::Tesso1, quick); })) {
      log_info(kTarget, "Successfully detected Tesso1 device on port: {}", path);
      return *c;
    }
    if (auto c = attempt([&] { return get_motorboard_info(path, pauses.probe_reply_wait); })) {
      log_info(kTarget, "Successfully detected Protobuf device on port: {}", path);
      return *c;
    }
  }
  fail("Failed to detect Modbus Tesso1 slaves on any available port");
}

// No protobuf probe runs here. With a given port, the detection's own error reaches the caller
// unchanged.
DeviceConfig detect_tesso2_device(const std::optional<std::string>& port, bool quick) {
  if (port) return detect(*port, HandGeneration::Tesso2, quick);
  for (const std::string& path : search_candidates()) {
    log_info(kTarget, "Trying port: {}", path);
    try {
      DeviceConfig config = detect(path, HandGeneration::Tesso2, quick);
      log_info(kTarget, "Successfully detected device on port: {}", path);
      return config;
    } catch (const std::exception& e) {
      // Logs only the error's message, without the cause chain that error_chain adds elsewhere,
      // and moves on to the next port.
      log_debug(kTarget, "Failed to detect device on port {}: {}", path, error_message(e));
    }
  }
  fail("Failed to detect Modbus Tesso2 slaves on any available port");
}

}  // namespace nimbal
