// Detached writes: the only serial code that needs the runtime.
#include <vector>

#include <fmt/ranges.h>

#include "foundation/dfu_log_mask.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"
#include "foundation/runtime.h"
#include "links/serial_port.h"

namespace nimbal {

// Copies the bytes first, because the caller's span may be gone by the time the task runs. The
// task owns the copy and a reference to the writer, which keeps the port open until the write
// ends. Errors thrown as std::exception are only logged.
void serial_write_spawn(SerialWriter writer, std::span<const uint8_t> bytes) {
  std::vector<uint8_t> copy(bytes.begin(), bytes.end());
  log_debug(targets::kSerialPort, "serial_write_spawn called with {} bytes: {}", copy.size(),
            logged_bytes(copy));
  spawn_on_runtime([writer = std::move(writer), copy = std::move(copy)] {
    try {
      serial_write(writer, copy);
    } catch (const std::exception& e) {
      log_error(targets::kSerialPort, "serial_write failed: {}", error_message(e));
    }
  });
}

}  // namespace nimbal
