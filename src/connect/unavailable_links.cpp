// SocketCAN and EtherCAT entry points: the links are not offered by this build.
#include <cstdlib>

#include "foundation/c_guard.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "links/port_listing.h"
#include "qz_nimbal_sdk.h"

namespace {

// Message logged by every SocketCAN entry point in this build; init_socketcan_can and
// init_socketcan_canfd log it as an error, list_socketcan_devices and close_socketcan at debug
// level.
constexpr const char* kSocketcanText = "SocketCAN is only available on Linux";
constexpr const char* kEthercatText = "EtherCAT is only supported on Linux with the 'ethercat' feature enabled";

// Shared body of the EtherCAT entry points: a null master returns silently, any other master only
// gets the text logged as an error under the auto-detect target, and nothing is started or
// reserved.
void ethercat_unavailable(void* master, const char* text) {
  if (master == nullptr) return;
  nimbal::log_error(nimbal::targets::kConnectionAutodetect, "{}", text);
}

}  // namespace

extern "C" {

// Fixed at false here, so a host can check this before calling the other SocketCAN entry points,
// which cannot succeed.
NIMBAL_API bool is_socketcan_available(void) { return false; }

// Hands back a zero-filled list (count 0, devices null) from calloc; allocation failure aborts;
// c_guard is given nullptr as its fallback result.
NIMBAL_API CSocketcanDeviceList* list_socketcan_devices(void) {
  return nimbal::c_guard<CSocketcanDeviceList*>(nullptr, [] {
    nimbal::log_debug(nimbal::targets::kConnectionSocketcan, "{}", kSocketcanText);
    auto* list = static_cast<CSocketcanDeviceList*>(std::calloc(1, sizeof(CSocketcanDeviceList)));
    if (list == nullptr) std::abort();
    return list;
  });
}

// Accepts NULL; releases per-row names, then the row array, then the list, all with free, matching
// the calloc allocation.
NIMBAL_API void free_socketcan_device_list(CSocketcanDeviceList* list) {
  if (list == nullptr) return;
  if (list->devices != nullptr && list->count != 0) {
    for (size_t i = 0; i < list->count; ++i) std::free(list->devices[i].name);
    std::free(list->devices);
  }
  std::free(list);
}

// The arguments are ignored and -1 is always returned after an error log.
NIMBAL_API int32_t init_socketcan_can(const char*, uint32_t) {
  nimbal::log_error(nimbal::targets::kConnectionSocketcan, "{}", kSocketcanText);
  return -1;
}

NIMBAL_API int32_t init_socketcan_canfd(const char*, uint32_t, uint32_t) {
  nimbal::log_error(nimbal::targets::kConnectionSocketcan, "{}", kSocketcanText);
  return -1;
}

// Nothing was opened, so there is nothing to close; only a debug message is written.
NIMBAL_API void close_socketcan(void) {
  nimbal::log_debug(nimbal::targets::kConnectionSocketcan, "{}", kSocketcanText);
}

NIMBAL_API void ethercat_reserve_master(void* master) { ethercat_unavailable(master, kEthercatText); }

NIMBAL_API void ethercat_setup_sdo(void* master) {
  ethercat_unavailable(master, "EtherCAT SDO setup is only supported on Linux with the 'ethercat' feature enabled");
}

NIMBAL_API void ethercat_start_loop(void* master) { ethercat_unavailable(master, kEthercatText); }

NIMBAL_API void ethercat_stop_loop(void* master) { ethercat_unavailable(master, kEthercatText); }

NIMBAL_API void ethercat_start_dfu(void* master) {
  ethercat_unavailable(master, "EtherCAT DFU is only supported on Linux with the 'ethercat' feature enabled");
}

// Runs the serial-port listing under c_guard_void, the one entry point here that does real work.
NIMBAL_API void list_available_ports(void) {
  nimbal::c_guard_void([] { nimbal::list_known_serial_ports(); });
}

}  // extern "C"
