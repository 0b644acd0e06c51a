// start_dfu and stop_dfu: the choice of update procedure per link and
// hardware type, and the observers that carry its course to the host's DFU
// callbacks.
#include <chrono>
#include <cstdint>
#include <string>

#include "connect/device_handler.h"
#include "dfu/device_registry.h"
#include "dfu/dfu_control.h"
#include "dfu/dfu_tesso1.h"
#include "dfu/dfu_tesso2.h"
#include "foundation/c_guard.h"
#include "foundation/callbacks.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "qz_nimbal_sdk.h"

namespace nimbal {
namespace {

using targets::kDeviceOta;
using targets::kModbusCFactory;

// Each state is logged and then forwarded as its uint8 value. On Completed, the elapsed time is
// truncated to whole seconds, so 95.7 seconds is logged as 95.
DfuStateObserver make_state_observer(uint8_t slave_id, std::chrono::steady_clock::time_point started) {
  return [slave_id, started](DfuState state) {
    log_info(kModbusCFactory, "DFU state: {}", state);
    if (state == DfuState::Completed) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      log_info(kModbusCFactory, "DFU completed successfully, {} seconds elapsed", secs.count());
    }
    call_dfu_state_callback(slave_id, static_cast<uint8_t>(state));
  };
}

DfuProgressObserver make_progress_observer(uint8_t slave_id) {
  // Progress goes to the host callback unchanged, tagged with the slave id.
  return [slave_id](float progress) { call_dfu_progress_callback(slave_id, progress); };
}

void run_start_dfu(DeviceContext& ctx, uint8_t slave_id, const std::string& path, uint64_t ota_wait_secs,
                   std::chrono::steady_clock::time_point started) {
  // Both observers are built before any branch and moved into exactly one procedure. On the
  // invalid-id path they are dropped without firing.
  DfuStateObserver on_state = make_state_observer(slave_id, started);
  DfuProgressObserver on_progress = make_progress_observer(slave_id);
  // A protobuf context goes to the tesso1 procedure before the slave id check, so an out-of-range
  // id is not rejected here.
  if (ctx.has_protobuf_ctx()) {
    log_debug(kDeviceOta, "start_dfu, but is protobuf device, close context and use protobuf dfu");
    start_dfu_tesso1_on_context(ctx, path, std::move(on_state), std::move(on_progress), ota_wait_secs, slave_id,
                                dfu_tesso1_timing());
    return;
  }
  // An id above kMaxSlaveId is only logged, so the host callbacks receive no state.
  if (slave_id > kMaxSlaveId) {
    log_error(kDeviceOta, "start_dfu, invalid slave id: {} (0 to {})", slave_id, kMaxSlaveId);
    return;
  }
  const HardwareType hw = ctx.get_hw_type(slave_id);
  log_debug(kDeviceOta, "start_dfu, hw_type: {}", hw);
  // Underlying values are compared, so every type numbered at or above Tesso1Advanced takes the
  // tesso2 procedure, and lower types fall through to tesso1.
  if (static_cast<uint8_t>(hw) >= static_cast<uint8_t>(HardwareType::Tesso1Advanced)) {
    log_debug(kDeviceOta, "start_dfu_tesso2");
    start_dfu_tesso2(ctx, slave_id, path, std::move(on_state), std::move(on_progress));
    return;
  }
  log_debug(kDeviceOta, "start_dfu_tesso1");
  start_dfu_tesso1_on_context(ctx, path, std::move(on_state), std::move(on_progress), ota_wait_secs, slave_id,
                              dfu_tesso1_timing());
}

}  // namespace
}  // namespace nimbal

extern "C" {

NIMBAL_API void start_dfu(DeviceHandler* handle, uint8_t slave_id, const char* firmware_path,
                          uint64_t ota_wait_secs) {
  // A null handle or path returns without any callback.
  if (handle == nullptr || firmware_path == nullptr) return;
  nimbal::c_guard_void([&] {
    // The start time is taken before waiting on the runtime and the lock, so the completion time
    // includes that wait.
    const auto started = std::chrono::steady_clock::now();
    // The path's bytes name the file as the host gave them.
    const std::string path(firmware_path);
    // The call works on its own copy of the handle's shared context.
    nimbal::SharedContext ctx = handle->ctx;
    nimbal::block_on_runtime([&] {
      // run_start_dfu runs inside the context's with_lock, and start_dfu returns only after
      // block_on_runtime finishes.
      ctx->with_lock([&](nimbal::DeviceContext& c) { nimbal::run_start_dfu(c, slave_id, path, ota_wait_secs, started); });
    });
  });
}

NIMBAL_API void stop_dfu(uint8_t slave_id) {
  // There is no handle here; the update is stopped by slave id alone through nimbal::stop_dfu.
  nimbal::c_guard_void([&] { nimbal::block_on_runtime([&] { nimbal::stop_dfu(slave_id); }); });
}

}  // extern "C"
