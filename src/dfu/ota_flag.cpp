/*
 * Defines the over-CAN update flag, initially false.
 */
#include "dfu/ota_flag.h"

namespace nimbal {

std::atomic<bool> ota_over_can_active{false};

}  // namespace nimbal
