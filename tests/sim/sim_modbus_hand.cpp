/*
 * Wires the hand together: each listed slave joins the model, and the pty handler feeds received
 * chunks to the RTU front end, returning the undelayed replies joined together and queuing the
 * delayed ones through send.
 */
#include "sim/sim_modbus_hand.h"

#include <utility>

namespace nimbal::sim {

SimModbusHand::SimModbusHand(std::initializer_list<std::pair<uint8_t, HardwareType>> slaves) {
  for (auto [id, hw] : slaves) model_.add_slave(id, hw);
  pty_.set_handler([this](std::span<const uint8_t> received) {
    Bytes now;
    for (auto& reply : front_.on_bytes(received)) {
      if (reply.delay.count() > 0) {
        pty_.send(std::exchange(now, {}));  // what is due at once leaves ahead of it
        pty_.send(std::move(reply.bytes), reply.delay);
      } else {
        now.insert(now.end(), reply.bytes.begin(), reply.bytes.end());
      }
    }
    return now;
  });
}

}  // namespace nimbal::sim
