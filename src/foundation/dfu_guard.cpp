/*
 * Returns the build-time start-upgrade guard, narrowed to an unsigned 16-bit value.
 */
#include "foundation/dfu_guard.h"

#ifndef NIMBAL_DFU_START_GUARD
#error "NIMBAL_DFU_START_GUARD must be defined by the build"
#endif

namespace nimbal {

uint16_t dfu_start_guard() noexcept { return static_cast<uint16_t>(NIMBAL_DFU_START_GUARD); }

}  // namespace nimbal
