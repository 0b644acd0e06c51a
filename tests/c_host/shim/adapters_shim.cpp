#include "adapters_shim.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>

#include "links/halvex/driver.h"
#include "sim/halvex_adapter.h"
#include "sim/sim_can_bus.h"

#define SHIM_API extern "C" __attribute__((visibility("default")))

namespace {

int run(char* err, size_t err_size, const std::function<void()>& body) {
  try {
    body();
    if (err && err_size) err[0] = '\0';
    return 0;
  } catch (const std::exception& e) {
    if (err && err_size) {
      size_t n = std::min(std::strlen(e.what()), err_size - 1);
      std::memcpy(err, e.what(), n);
      err[n] = '\0';
    }
    return -1;
  }
}

struct HalvexRig {
  nimbal::sim::SimCanBus bus;
  nimbal::sim::HalvexSimAdapter adapter;  // after the bus: detaches from it first
};
std::unique_ptr<HalvexRig> g_rig;

}  // namespace

SHIM_API int shim_open_halvex_sim_canfd(ShimBusNode node, uint32_t arb_baud, uint32_t data_baud, char* err,
                                        size_t err_size) {
  return run(err, err_size, [&] {
    g_rig = std::make_unique<HalvexRig>();
    g_rig->bus.add_node(0, 0, [node](const nimbal::sim::SimCanFrame& f) {
      node(f.id, f.data.data(), f.data.size());
      return std::vector<nimbal::sim::SimCanFrame>{};
    });
    nimbal::halvex::set_halvex_usb_backend(&g_rig->adapter);
    g_rig->adapter.connect_bus(0, g_rig->bus);
    nimbal::halvex::init_halvex_device(0, true, arb_baud, data_baud);
  });
}

SHIM_API void shim_bus_emit(uint32_t id, const uint8_t* data, size_t len) {
  if (g_rig) g_rig->bus.emit({id, std::vector<uint8_t>(data, data + len), true, true});
}

SHIM_API void shim_close_halvex_sim(void) {
  nimbal::halvex::close_halvex_device();
  nimbal::halvex::set_halvex_usb_backend(nullptr);
  g_rig.reset();
}
