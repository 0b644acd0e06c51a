// The ZQWL adapter's entry points.
#include <cstdlib>
#include <exception>
#include <string>

#include "connect/zqwl_list.h"
#include "foundation/c_guard.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/text.h"
#include "links/zqwl/zqwl_driver.h"
#include "qz_nimbal_sdk.h"

using namespace nimbal;

namespace {

// Log target shared by every ZQWL entry point in this file.
constexpr auto kTarget = targets::kConnectionZqwl;

// Shared by the CAN and CAN FD entry points: a null port returns -1 before c_guard runs; the name
// goes through utf8_lossy, and an exception from init_zqwl_device is logged and becomes -1, while
// success logs the rates and returns 0.
int32_t init_zqwl(const char* port, uint32_t arb_baudrate, uint32_t data_baudrate, bool can_fd) {
  if (port == nullptr) {
    log_error(kTarget, "Port name is null");
    return -1;
  }
  return c_guard<int32_t>(-1, [&]() -> int32_t {
    const std::string name = utf8_lossy(port);
    try {
      init_zqwl_device(name, arb_baudrate, data_baudrate, can_fd);
    } catch (const std::exception& e) {
      log_error(kTarget, "Failed to initialize ZQWL {} device: {}", can_fd ? "CANFD" : "CAN", e.what());
      return -1;
    }
    if (can_fd) {
      log_info(kTarget, "ZQWL CANFD device initialized: port={}, arb_baud={}, data_baud={}", name, arb_baudrate,
               data_baudrate);
    } else {
      log_info(kTarget, "ZQWL CAN device initialized: port={}, baudrate={}", name, arb_baudrate);
    }
    return 0;
  });
}

}  // namespace

extern "C" {

// CAN 2.0 uses the arbitration rate as the data rate as well, with can_fd false.
NIMBAL_API int32_t init_zqwl_can(const char* port, uint32_t arb_baudrate) {
  return init_zqwl(port, arb_baudrate, arb_baudrate, false);
}

NIMBAL_API int32_t init_zqwl_canfd(const char* port, uint32_t arb_baudrate, uint32_t data_baudrate) {
  return init_zqwl(port, arb_baudrate, data_baudrate, true);
}

// Logs only when close_zqwl_device returns true, so closing with nothing open is silent.
NIMBAL_API void close_zqwl(void) {
  if (close_zqwl_device()) log_debug(kTarget, "ZQWL device closed");
}

NIMBAL_API CZqwlDeviceList* list_zqwl_devices(void) {
  // Allocation failure aborts, so the list is never NULL.
  return c_guard<CZqwlDeviceList*>(nullptr, [] { return new_zqwl_device_list(enumerate_serial_ports); });
}

// Mirrors new_zqwl_device_list: each port_name, the rows and the list are calloc'd there, so all
// are released with free; NULL is accepted.
NIMBAL_API void free_zqwl_device_list(CZqwlDeviceList* list) {
  if (list == nullptr) return;
  if (list->devices != nullptr && list->count != 0) {
    for (size_t i = 0; i < list->count; ++i) std::free(list->devices[i].port_name);
    std::free(list->devices);
  }
  std::free(list);
}

}  // extern "C"
