// The frame every exported device function runs in: the call takes its own
// reference to the handle's context before it waits for the lock (so a close
// of the handle meanwhile cannot free it), holds the lock for the whole
// operation, and turns every failure into the function's failure value.
// Nothing is logged here.
#pragma once

#include <utility>

#include "connect/device_handler.h"
#include "foundation/c_guard.h"
#include "foundation/runtime.h"

namespace nimbal {

// Blocking getter, record getter or status function: runs op(ctx) to
// completion on the calling thread and converts its value with `done`
// (after the lock is released); `failure` for a NULL handle or any error.
template <typename R, typename Op, typename Done>
R blocking_call(DeviceHandler* handle, R failure, Op&& op, Done&& done) noexcept {
  if (handle == nullptr) return failure;
  return c_guard(failure, [&]() -> R {
    SharedContext ctx = handle->ctx;
    auto value = block_on_runtime([&] { return ctx->with_lock(std::forward<Op>(op)); });
    return std::forward<Done>(done)(std::move(value));
  });
}

// Blocking call whose value crosses unchanged (or converted implicitly).
template <typename R, typename Op>
R blocking_value(DeviceHandler* handle, R failure, Op&& op) noexcept {
  return blocking_call(handle, failure, std::forward<Op>(op), [](auto v) -> R { return static_cast<R>(v); });
}

// Spawned command: queues op(ctx) on the handle's serial queue and returns at
// once. `op` owns copies of everything it uses; its outcome is dropped.
template <typename Op>
void spawn_command(DeviceHandler* handle, Op&& op) noexcept {
  if (handle == nullptr) return;
  c_guard_void([&] { handle->ctx->spawn(std::forward<Op>(op)); });
}

}  // namespace nimbal
