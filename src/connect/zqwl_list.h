// The C list of ZQWL adapters handed to hosts.
#pragma once

#include <cstdint>

#include "links/port_listing.h"
#include "qz_nimbal_sdk.h"

namespace nimbal {

struct ZqwlModel {
  bool canfd;
  uint8_t channel_count;
};

// What the model with this USB product id offers.
ZqwlModel zqwl_model(uint16_t product_id);

// Lists the adapters among the enumerated ports, one row each in listing
// order. A failed enumeration is logged and gives an empty list. Never NULL.
CZqwlDeviceList* new_zqwl_device_list(const PortEnumerator& enumerate);

}  // namespace nimbal
