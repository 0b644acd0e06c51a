#include "connect/can_adapters.h"

#include "links/zqwl/zqwl_driver.h"

namespace nimbal {

void close_can_adapters() noexcept {
  close_zqwl_device();
}

}  // namespace nimbal
