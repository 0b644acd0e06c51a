// The device-config detection entry points.
#include <cstdlib>
#include <optional>
#include <string>

#include "connect/device_config_detect.h"
#include "foundation/c_guard.h"
#include "foundation/runtime.h"
#include "foundation/text.h"
#include "qz_nimbal_sdk.h"

using namespace nimbal;

namespace {

// Shared by the three entry points. It runs the given search on the library runtime, blocking the
// caller, and copies the found config into one malloc'ed record. A failed search or a failed
// record allocation gives NULL. On the allocation path, the port string already built is freed
// first so it does not leak.
template <typename Walk>
CDeviceConfig* detect_config(const char* port, Walk&& walk) {
  return c_guard<CDeviceConfig*>(nullptr, [&]() -> CDeviceConfig* {
    std::optional<std::string> name;
    if (port != nullptr) name = utf8_lossy(port);
    const DeviceConfig config = block_on_runtime([&] { return walk(name); });
    char* port_name = to_c_string(config.port_name);
    auto* record = static_cast<CDeviceConfig*>(std::malloc(sizeof(CDeviceConfig)));
    if (record == nullptr) {
      std::free(port_name);
      return nullptr;
    }
    record->port_name = port_name;
    record->protocol = to_u8(config.protocol);
    // The record holds the rate in bits per second, converted from the config's baudrate value.
    record->baudrate = baudrate_to_bps(config.baudrate);
    record->slave_id = config.slave_id;
    return record;
  });
}

}  // namespace

extern "C" {

NIMBAL_API CDeviceConfig* auto_detect_device(const char* port, bool quick) {
  // `quick` is passed through to the search unchanged. The NULL-port case is handled in
  // detect_config.
  return detect_config(port, [&](const std::optional<std::string>& p) { return detect_any_device(p, quick); });
}

NIMBAL_API CDeviceConfig* auto_detect_modbus_tesso1(const char* port, bool quick) {
  return detect_config(port, [&](const std::optional<std::string>& p) { return detect_tesso1_device(p, quick); });
}

NIMBAL_API CDeviceConfig* auto_detect_modbus_tesso2(const char* port, bool quick) {
  return detect_config(port, [&](const std::optional<std::string>& p) { return detect_tesso2_device(p, quick); });
}

}  // extern "C"
