/*
 * Wraps device contexts in shared, lock-guarded handle cells, frees those cells, and closes a
 * context on the runtime while swallowing every error.
 */
#include "connect/device_handler.h"

#include "foundation/runtime.h"

namespace nimbal {

DeviceHandler* wrap_context(DeviceContext ctx) {
  auto shared = std::make_shared<LockedContext<DeviceContext>>(std::move(ctx));
  return new DeviceHandler{std::move(shared)};
}

void release_handle(DeviceHandler* handle) noexcept { delete handle; }

void close_context(SharedContext ctx) noexcept {
  try {
    // with_lock waits behind earlier holders of the lock, and the catch-all keeps the noexcept
    // promise.
    block_on_runtime([&] { ctx->with_lock([](DeviceContext& c) { c.close(); }); });
  } catch (...) {
  }
}

}  // namespace nimbal
