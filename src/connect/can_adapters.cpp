/*
 * Closes the Halvex adapter first, then the ZQWL adapter.
 */
#include "connect/can_adapters.h"

#include "links/halvex/driver.h"
#include "links/zqwl/zqwl_driver.h"

namespace nimbal {

void close_can_adapters() noexcept {
  halvex::close_halvex_device();
  close_zqwl_device();
}

}  // namespace nimbal
