/*
 * Counts active updates over CAN in one atomic; begin increments and end decrements.
 */
#include "foundation/ota_flag.h"

#include <atomic>

namespace nimbal {

namespace {
std::atomic<uint32_t> g_active{0};
}

bool ota_over_can_active() noexcept { return g_active.load(std::memory_order_acquire) > 0; }

uint32_t ota_over_can_count() noexcept { return g_active.load(std::memory_order_acquire); }

void begin_ota_over_can() noexcept { g_active.fetch_add(1, std::memory_order_acq_rel); }

// The compare-exchange loop decrements only from a nonzero value, so an unmatched end never wraps
// the unsigned count.
void end_ota_over_can() noexcept {
  uint32_t n = g_active.load(std::memory_order_acquire);
  while (n > 0 && !g_active.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
  }
}

}  // namespace nimbal
