/*
 * Turns a detected-device record into a live handle. The C entry point converts and checks the
 * record, then open_from_detected runs on the runtime and opens the serial port, protobuf link, or
 * Halvex or ZQWL CAN adapter the record names. The resulting context is wrapped in a handle. Zero
 * rates in the record fall back to defaults, and a known hardware type is stored for the record's
 * slave.
 */
#include "connect/init_from_detected.h"

#include <exception>
#include <string>

#include "connect/device_handler.h"
#include "foundation/c_guard.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "links/halvex/driver.h"
#include "links/serial_port.h"
#include "links/zqwl/zqwl_driver.h"

namespace nimbal {

namespace {

constexpr auto kScanner = targets::kDeviceScanner;
constexpr auto kAutodetect = targets::kConnectionAutodetect;

constexpr uint32_t kProtobufBaud = 115200;
constexpr uint32_t kCanArbBaud = 1000000;
constexpr uint32_t kCanFdDataBaud = 5000000;

// Zero means unset: or_default(0, 115200) gives 115200, and or_default(460800, 115200) gives
// 460800.
uint32_t or_default(uint32_t rate, uint32_t fallback) { return rate == 0 ? fallback : rate; }

// Records the hardware type; serial and ZQWL contexts also set the touch
// vendor it implies and log the line.
void record_hardware_type(DeviceContext& ctx, const DetectedDevice& d, bool halvex) {
  if (!d.hardware_type) return;
  const HardwareType hw = *d.hardware_type;
  ctx.set_hw_type(d.slave_id, hw);
  // Halvex contexts stop after storing the type, with no touch vendor and no log line; serial and
  // ZQWL contexts go on to cache the vendor the type implies.
  if (halvex) return;
  if (hw == HardwareType::Tesso2TouchPressure) {
    ctx.set_cached_touch_vendor(d.slave_id, TouchVendor::Pressure);
  } else if (hw == HardwareType::Tesso2Touch) {
    ctx.set_cached_touch_vendor(d.slave_id, TouchVendor::Capacitive);
  }
  log_info(kScanner, "Initialized context for {} device (slave 0x{:02X})", hw, d.slave_id);
}

std::string protocol_text(ProtocolType p) {
  // Values up to 5 are printed by name; any other raw value, such as 9, prints as its number.
  if (static_cast<uint8_t>(p) <= 5) return std::string(enum_name(p));
  return std::to_string(static_cast<unsigned>(p));
}

}  // namespace

// Examples: "halvex:+12" gives 12, "halvex:" gives 0, "halvex:300" passes 255 at the third digit
// and gives 0, and "COM3" gives no value.
std::optional<uint8_t> halvex_channel(std::string_view name) {
  constexpr std::string_view kBase = "halvex";
  constexpr std::string_view kPrefix = "halvex:";
  if (name == kBase) return 0;
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return 0;
  unsigned value = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return 0;
    value = value * 10 + static_cast<unsigned>(ch - '0');
    // Checked after each digit, so the value stops long before uint8 or unsigned overflow could
    // matter.
    if (value > 255) return 0;
  }
  return static_cast<uint8_t>(value);
}

DeviceContext open_from_detected(const DetectedDevice& d) {
  switch (d.protocol) {
    case ProtocolType::Modbus: {
      SerialStreamPtr stream = open_serial_port(d.port_name, d.baudrate);
      // Modbus opens the serial port at the record's own baudrate, with no default, and builds the
      // context on that stream with master id 1.
      DeviceContext ctx = DeviceContext::from_serial_stream(std::move(stream), d.port_name, d.baudrate, 1);
      record_hardware_type(ctx, d, false);
      return ctx;
    }
    case ProtocolType::Protobuf: {
      DeviceContext ctx = DeviceContext::open_protobuf_with_slave_and_baudrate(
          d.port_name, d.slave_id, or_default(d.baudrate, kProtobufBaud));
      record_hardware_type(ctx, d, false);
      return ctx;
    }
    case ProtocolType::Can:
    case ProtocolType::CanFd: {
      const bool fd = d.protocol == ProtocolType::CanFd;
      const uint32_t arb = or_default(d.baudrate, kCanArbBaud);
      // CAN 2.0 uses one rate for both phases. A CAN FD record with baudrate 0 and data_baudrate 0
      // gets 1000000 and 5000000.
      const uint32_t data = fd ? or_default(d.data_baudrate, kCanFdDataBaud) : arb;
      const std::optional<uint8_t> channel = halvex_channel(d.port_name);
      if (channel) {
        // The adapter is initialised before any context exists, so an init throw leaves
        // open_from_detected with nothing built.
        halvex::init_halvex_device(*channel, fd, arb, data);
        if (fd) {
          log_info(kScanner, "Halvex CANFD initialized: channel={}, arb_baud={}, data_baud={}", *channel, arb, data);
        } else {
          log_info(kScanner, "Halvex CAN initialized: channel={}, baudrate={}", *channel, arb);
        }
      } else {
        init_zqwl_device(d.port_name, arb, data, fd);
        if (fd) {
          log_info(kScanner, "ZQWL CANFD initialized: port={}, arb_baud={}, data_baud={}", d.port_name, arb, data);
        } else {
          log_info(kScanner, "ZQWL CAN initialized: port={}, baudrate={}", d.port_name, arb);
        }
      }
      // CAN contexts are built from only the protocol and master id 1; the port name is used only
      // to pick and initialise the adapter above.
      DeviceContext ctx = DeviceContext::create(d.protocol, 1);
      record_hardware_type(ctx, d, channel.has_value());
      return ctx;
    }
    default:
      // Any protocol outside the four handled cases throws here, naming it through protocol_text.
      fail("Unsupported protocol: {}", protocol_text(d.protocol));
  }
}

}  // namespace nimbal

using namespace nimbal;

extern "C" NIMBAL_API DeviceHandler* init_from_detected(const CDetectedDevice* device) {
  if (device == nullptr) {
    log_error(kAutodetect, "Device pointer is null");
    return nullptr;
  }
  return c_guard<DeviceHandler*>(nullptr, [&]() -> DeviceHandler* {
    DetectedFromC converted = detected_device_from_c(*device);
    // A refused conversion is logged by its cause: a null port name, or otherwise an unknown
    // hardware type.
    if (!converted.device) {
      if (converted.refusal == DetectedRefusal::NullPortName) {
        log_error(kAutodetect, "Failed to convert CDetectedDevice: port_name is null");
      } else {
        log_error(kAutodetect, "Invalid hardware type in CDetectedDevice: {}", device->hardware_type);
      }
      return nullptr;
    }
    const DetectedDevice& d = *converted.device;
    // An out-of-range slave id is refused only when it will be used: when a hardware type is to be
    // recorded for it, or for Protobuf, which opens with it.
    if (d.slave_id > kMaxSlaveId && (d.hardware_type || d.protocol == nimbal::ProtocolType::Protobuf)) {
      log_error(kAutodetect, "Invalid slave id in CDetectedDevice: {} (0 to {})", d.slave_id, kMaxSlaveId);
      return nullptr;
    }
    std::optional<DeviceContext> ctx;
    try {
      // Opening runs on the runtime. Any std::exception becomes a logged error and a null handle
      // here rather than reaching c_guard.
      ctx.emplace(block_on_runtime([&] { return open_from_detected(d); }));
    } catch (const std::exception& e) {
      log_error(kAutodetect, "Failed to initialize device: {}", error_message(e));
      return nullptr;
    }
    return wrap_context(std::move(*ctx));
  });
}
