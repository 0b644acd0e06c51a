// The opaque handle handed to hosts: a heap cell holding one shared reference
// to a context behind its handle lock. Work spawned on the handle and data
// collectors take references of their own, so a context outlives its handle.
#pragma once

#include <memory>
#include <string>

#include "device/device_context.h"
#include "foundation/handle_lock.h"

namespace nimbal {
using SharedContext = std::shared_ptr<LockedContext<DeviceContext>>;
}  // namespace nimbal

struct DeviceHandler {
  nimbal::SharedContext ctx;
};

namespace nimbal {

// Wraps a new context in its lock and a new handle cell.
DeviceHandler* wrap_context(DeviceContext ctx);

// Frees the cell and drops its reference.
void release_handle(DeviceHandler* handle) noexcept;

// Locks the context (after the work that reached the lock first) and closes
// it; a close error is dropped. Holds its own reference while it waits.
void close_context(SharedContext ctx) noexcept;

}  // namespace nimbal
