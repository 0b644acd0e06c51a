/*
 * Serves Modbus RTU requests carried in CAN FD frames. on_frame reads slave, master and length
 * from the identifier, checks the CRC and the address byte, passes the request to the model and
 * wraps the reply in a padded frame. The chatter frames are copied under the lock and sent ahead
 * of the reply.
 */
#include "sim/canfd_hand.h"

#include "sim/modbus_rtu_front.h"
#include "sim/rtu_wire.h"

namespace nimbal::sim {

// Length 9 becomes 12 and 50 becomes 64. Anything above 64 also gives 64, without any check.
size_t canfd_padded_length(size_t n) {
  static constexpr size_t kLengths[] = {12, 16, 20, 24, 32, 48, 64};
  if (n <= 8) return n;
  for (size_t len : kLengths) {
    if (n <= len) return len;
  }
  return 64;
}

std::vector<SimCanFrame> CanFdHand::on_frame(const SimCanFrame& frame) {
  std::vector<SimCanFrame> chatter;
  {
    std::lock_guard lock(mu_);
    received_.push_back(frame);
    chatter = chatter_;
  }
  const uint8_t slave = static_cast<uint8_t>(frame.id >> 16);
  const uint8_t master = static_cast<uint8_t>(frame.id >> 8);
  const size_t length = frame.id & 0xFF;
  // The shortest RTU request is address, function and two CRC bytes, so lengths below 4 or beyond
  // the payload are ignored.
  if (length < 4 || length > frame.data.size()) return {};
  const std::vector<uint8_t> request(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(length));
  if (!rtu_crc_ok(request) || request[0] != slave) return {};

  const HeardRequest heard = rtu_heard_request(request);
  const Outcome outcome = model_.serve(heard);
  if (!model_.has_slave(slave) || outcome.silent) return {};
  std::vector<uint8_t> reply = rtu_reply_bytes(heard, outcome);
  // The reply identifier counts the unpadded length; the padding added next is zeros.
  const uint32_t id = uint32_t{slave} << 16 | uint32_t{master} << 8 | static_cast<uint32_t>(reply.size());
  reply.resize(canfd_padded_length(reply.size()), 0);
  chatter.push_back({id, std::move(reply), true, true});
  return chatter;
}

int CanFdHand::attach(SimCanBus& bus) {
  return bus.add_node(0, 0, [this](const SimCanFrame& f) -> std::vector<SimCanFrame> {
    // Classic frames and identifiers at or below 0xFFFF are ignored.
    if (!f.fd || f.id <= 0xFFFF) return {};
    return on_frame(f);
  });
}

void CanFdHand::set_chatter(std::vector<SimCanFrame> frames) {
  std::lock_guard lock(mu_);
  chatter_ = std::move(frames);
}

std::vector<SimCanFrame> CanFdHand::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void CanFdHand::clear_received() {
  std::lock_guard lock(mu_);
  received_.clear();
}

}  // namespace nimbal::sim
