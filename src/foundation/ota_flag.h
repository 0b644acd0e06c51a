// Process-wide count of firmware updates over CAN or CAN FD that are putting
// a hand into update mode or transferring to it. The CAN FD receive handlers
// poll longer while any is active.
#pragma once

#include <cstdint>

namespace nimbal {

// True while at least one update over CAN or CAN FD is active.
bool ota_over_can_active() noexcept;
// The number of active updates over CAN or CAN FD.
uint32_t ota_over_can_count() noexcept;

// One update begins or ends; each end matches one begin. An end without a
// begin leaves the count at zero.
void begin_ota_over_can() noexcept;
void end_ota_over_can() noexcept;

}  // namespace nimbal
