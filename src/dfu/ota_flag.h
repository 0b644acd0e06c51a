// Process-wide flag: a firmware update over CAN or CAN FD is putting a hand
// into update mode. The CAN FD receive handlers read it to poll longer.
#pragma once

#include <atomic>

namespace nimbal {

extern std::atomic<bool> ota_over_can_active;

}  // namespace nimbal
