// The ZQWL USB-CAN adapter driver: opens and configures the adapter and, while
// it is open, carries the library's CAN traffic in place of the host's
// callbacks (registry owner "zqwl").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/can_frame.h"

namespace nimbal {

// Opens the adapter on `port_name` (or keeps the one already open there),
// configures channel 0 for the two rates and starts it, then installs the CAN
// handlers (CAN FD or CAN 2.0). Throws ZqwlError.
void init_zqwl_device(const std::string& port_name, uint32_t arb_baud, uint32_t data_baud, bool can_fd);
// Removes the handlers (when "zqwl" owns the link) and closes the adapter.
// False when refused from inside a CAN call: the adapter stays open.
bool close_zqwl_device() noexcept;

// The registry handlers. Senders throw Error("ZQWL send error: ...") /
// ("ZQWL CANFD send error: ..."); receivers never fail: nothing usable gives
// the empty frame.
void zqwl_can_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);
void zqwl_canfd_send(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);
CanFrame zqwl_can_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t expected_frames);
CanFrame zqwl_canfd_receive(uint8_t slave_id, uint32_t expected_can_id, uint8_t expected_frames);

}  // namespace nimbal
