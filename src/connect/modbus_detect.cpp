/*
 * Supplies rate and slave-id lists for each hand generation and uses them to find one hand over
 * Modbus. detect_modbus_on_port opens the port at each rate and asks each id for its serial
 * number. The first id that answers is returned, with the hardware type derived from its serial
 * number stored on the context.
 */
#include "connect/modbus_detect.h"

#include <array>
#include <exception>
#include <optional>

#include "device/device_context.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/text.h"
#include "links/serial_port.h"
#include "ops/device_info.h"

namespace nimbal {

namespace {

constexpr auto kTarget = targets::kDeviceCtx;

constexpr std::array kTesso2Rates{Baudrate::Baud460800, Baudrate::Baud1Mbps, Baudrate::Baud2Mbps};
constexpr std::array kTesso1Rates{Baudrate::Baud115200, Baudrate::Baud460800};
constexpr std::array<uint8_t, 2> kTesso2QuickIds{126, 127};
constexpr std::array<uint8_t, 5> kTesso1QuickIds{1, 2, 10, 126, 127};

// Fills ids 1 to kMaxSlaveId at compile time: ids[0] is 1 and ids[246] is 247.
constexpr std::array<uint8_t, kMaxSlaveId> all_slave_ids() {
  std::array<uint8_t, kMaxSlaveId> ids{};
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint8_t>(i + 1);
  return ids;
}
constexpr auto kAllIds = all_slave_ids();

}  // namespace

std::span<const Baudrate> detection_rates(HandGeneration generation) {
  if (generation == HandGeneration::Tesso2) return kTesso2Rates;
  return kTesso1Rates;
}

std::span<const uint8_t> detection_slave_ids(HandGeneration generation, bool quick) {
  if (!quick) return kAllIds;
  if (generation == HandGeneration::Tesso2) return kTesso2QuickIds;
  return kTesso1QuickIds;
}

bool port_inaccessible(const std::string& open_error) {
  // Plain substring checks on the open error's text, so any other wording counts as a failure at
  // that rate only.
  return open_error.find("Permission denied") != std::string::npos || open_error.find("busy") != std::string::npos;
}


DeviceConfig detect_modbus_on_port(const std::string& port, HandGeneration generation, bool quick) {
  for (Baudrate rate : detection_rates(generation)) {
    log_debug(kTarget, "Trying {} baudrate: {}", generation, rate);
    const uint32_t bps = baudrate_to_bps(rate);
    std::optional<DeviceContext> ctx;
    try {
      // Each rate gets a fresh open of the port, with master id 1.
      ctx.emplace(DeviceContext::from_serial_stream(open_serial_port(port, bps), port, bps, 1));
    } catch (const std::exception& e) {
      const std::string message = error_message(e);
      if (port_inaccessible(message)) {
        log_debug(kTarget, "Port {} is completely inaccessible ({}). Skipping...", port, message);
        // Leaves the rate loop at once, so no later rate is tried and the call ends in the
        // detection failure.
        break;
      }
      log_debug(kTarget, "Failed to open port {} with {}: {}", port, rate, message);
      continue;
    }
    for (uint8_t id : detection_slave_ids(generation, quick)) {
      log_debug(kTarget, "Trying slave_id: 0x{:X}", id);
      std::string serial_number;
      try {
        // A failed serial-number read means no hand at this id, and the next id is tried.
        serial_number = ops::read_serial_number_registers(*ctx, id);
      } catch (const std::exception& e) {
        log_debug(kTarget, "No response from slave_id: 0x{:X} @ {}: {}", id, rate, error_message(e));
        continue;
      }
      log_info(kTarget, "Found device at baudrate {}, slave_id: 0x{:X}", rate, id);
      // Set before the firmware read, which reports its own failure only as a warning and still
      // returns the hand.
      ctx->set_hw_type(id, hardware_type_from_sn(serial_number));
      log_info(kTarget, "Device SN: {}, hw_type: {}", debug_quoted(serial_number), ctx->get_hw_type(id));
      try {
        const std::string firmware = ops::read_firmware_version_registers(*ctx, id);
        log_info(kTarget, "Device FW Version: {}", debug_quoted(firmware));
      } catch (const std::exception& e) {
        log_warn(kTarget, "Failed to get firmware version: {}", error_message(e));
      }
      ctx->close();
      return DeviceConfig{port, ProtocolType::Modbus, rate, id};
    }
    // No id answered at this rate, so the port is closed before it is reopened at the next rate.
    ctx->close();
  }
  fail("Failed to detect {} device on port: {}", generation, port);
}

}  // namespace nimbal
