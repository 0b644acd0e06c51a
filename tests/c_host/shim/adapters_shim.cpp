/*
 * Keeps one global rig, a simulated CAN bus plus a Halvex adapter, for the library to use as its
 * USB backend. Attach registers the host's callback as a node on that bus and connects the
 * adapter's channel 0 to it. Emit feeds host frames onto the bus while a rig exists. Detach tears
 * everything down.
 */
#include "adapters_shim.h"

#include <memory>
#include <vector>

#include "links/halvex/driver.h"
#include "sim/halvex_adapter.h"
#include "sim/sim_can_bus.h"

#define SHIM_API extern "C" __attribute__((visibility("default")))

namespace {

struct HalvexRig {
  nimbal::sim::SimCanBus bus;
  nimbal::sim::HalvexSimAdapter adapter;  // after the bus: detaches from it first
};
std::unique_ptr<HalvexRig> g_rig;

}  // namespace

SHIM_API void shim_attach_halvex_sim(ShimBusNode node) {
  g_rig = std::make_unique<HalvexRig>();
  // The node returns no frames of its own, so any answer from the host arrives later through
  // shim_bus_emit.
  g_rig->bus.add_node(0, 0, [node](const nimbal::sim::SimCanFrame& f) {
    node(f.id, f.data.data(), f.data.size());
    return std::vector<nimbal::sim::SimCanFrame>{};
  });
  nimbal::halvex::set_halvex_usb_backend(&g_rig->adapter);
  g_rig->adapter.connect_bus(0, g_rig->bus);
}

SHIM_API void shim_bus_emit(uint32_t id, const uint8_t* data, size_t len) {
  // Before attach or after detach there is no rig, and the frame is dropped.
  if (g_rig) g_rig->bus.emit({id, std::vector<uint8_t>(data, data + len), true, true});
}

SHIM_API void shim_detach_halvex_sim(void) {
  // The device is closed while the backend is still installed, and the backend is cleared before
  // the rig is destroyed, so the library never keeps a pointer to a freed adapter.
  nimbal::halvex::close_halvex_device();
  nimbal::halvex::set_halvex_usb_backend(nullptr);
  g_rig.reset();
}
