/*
 * Lets a simulated second-generation hand switch from normal operation to its bootloader.
 * heard_enter_ota scans the Modbus requests a model heard for the enter-update write. The serial
 * and CAN hands route traffic to the hand emulation until that write or the CAN 2.0 entry frame is
 * seen, then to Tesso2Bootloader. in_boot_ is atomic because the bus or device thread reads it
 * while tests may clear it.
 */
#include "sim/tesso2_hands.h"

namespace nimbal::sim {

bool heard_enter_ota(const ModbusHandModel& model, uint8_t slave, size_t from) {
  const auto requests = model.requests();
  for (size_t i = from; i < requests.size(); ++i) {
    const HeardRequest& r = requests[i];
    // Function codes 0x06 and 0x10 are the Modbus single and multiple register writes; only a
    // first value of 1 counts.
    if (r.slave == slave && r.address == 900 && (r.fc == 0x06 || r.fc == 0x10) && !r.values.empty() &&
        r.values[0] == 1) {
      return true;
    }
  }
  return false;
}

Tesso2SerialHand::Tesso2SerialHand(uint8_t slave, uint16_t guard)
    : slave_(slave), boot_(slave, guard, 64), hand_({{slave, HardwareType::Tesso2Basic}}) {
  hand_.pty().set_handler([this](std::span<const uint8_t> received) -> Bytes {
    if (!in_boot_.load()) {
      // Only requests heard during this chunk are scanned, so the reply to the entering write
      // still comes from the hand.
      const size_t before = hand_.model().request_count();
      Bytes now;
      for (auto& reply : hand_.front().on_bytes(received)) {
        if (reply.delay.count() > 0) {
          hand_.pty().send(std::move(reply.bytes), reply.delay);
        } else {
          now.insert(now.end(), reply.bytes.begin(), reply.bytes.end());
        }
      }
      if (heard_enter_ota(hand_.model(), slave_, before)) in_boot_.store(true);
      return now;
    }
    auto parts = boot_.on_serial(received);
    // A single part is returned directly; several are sent 10 ms apart, starting at once.
    if (parts.size() == 1) return std::move(parts[0]);
    // Parts leave in order, apart.
    for (size_t i = 0; i < parts.size(); ++i) hand_.pty().send(std::move(parts[i]), milliseconds(10 * i));
    return {};
  });
}

Tesso2CanHand::Tesso2CanHand(bool fd, uint8_t slave, uint16_t guard)
    : fd_(fd), slave_(slave), boot_(slave, guard, fd ? 64 : 8) {
  model_.add_slave(slave, HardwareType::Tesso2Basic);
  node_ = bus_.add_node(0, 0, [this](const SimCanFrame& f) { return on_frame(f); });
  host_ = std::make_unique<CanHostBus>(bus_, fd);
}

Tesso2CanHand::~Tesso2CanHand() {
  // The host goes first, then the hand's node; bus_ is destroyed only after this body.
  host_.reset();
  bus_.remove_node(node_);
}

std::vector<SimCanFrame> Tesso2CanHand::on_frame(const SimCanFrame& f) {
  if (!fd_) {
    if (f.fd) return {};
    // Each slave owns a 128-wide block of CAN 2.0 identifiers; the bootloader listens only on its
    // first one.
    const uint32_t base = uint32_t{slave_} * 128;
    if (!in_boot_.load()) {
      // The entering frame is echoed back unchanged and never reaches the hand emulation.
      if (f.id == base + 0x4E && f.data.size() >= 2 && f.data[0] == 0x0E && f.data[1] == 1) {
        in_boot_.store(true);
        return {{f.id, f.data}};
      }
      return can_hand_.on_frame(f.id, f.data);
    }
    if (f.id != base) return {};
    auto reply = boot_.on_command(f.data);
    if (!reply) return {};
    std::vector<SimCanFrame> out;
    // The foreign reply uses the next slave's base identifier, so the host must skip it.
    if (foreign_.load()) out.push_back({base + 128, {0xF2, 0x00, 0x00, 0x04}});
    out.push_back({base, std::move(*reply)});
    return out;
  }
  // Only CAN FD frames with a slave field above bit 15 are taken in this mode.
  if (!f.fd || f.id <= 0xFFFF) return {};
  if (!in_boot_.load()) {
    const size_t before = model_.request_count();
    auto replies = canfd_hand_.on_frame(f);
    if (heard_enter_ota(model_, slave_, before)) in_boot_.store(true);
    return replies;
  }
  // The identifier carries slave, master and payload length; the length must fit the padded data,
  // and only that many bytes reach the bootloader.
  const uint8_t slave = static_cast<uint8_t>(f.id >> 16);
  const uint8_t master = static_cast<uint8_t>(f.id >> 8);
  const size_t length = f.id & 0xFF;
  if (slave != slave_ || length == 0 || length > f.data.size()) return {};
  auto reply = boot_.on_command(std::span(f.data.data(), length));
  if (!reply) return {};
  auto make = [master](uint8_t from, std::vector<uint8_t> data) {
    const uint32_t id = uint32_t{from} << 16 | uint32_t{master} << 8 | static_cast<uint32_t>(data.size());
    // The identifier keeps the true length while the data is padded to a valid CAN FD size.
    data.resize(canfd_padded_length(data.size()), 0);
    return SimCanFrame{id, std::move(data), true, true};
  };
  std::vector<SimCanFrame> out;
  if (foreign_.load()) out.push_back(make(static_cast<uint8_t>(slave_ + 1), {0xF2, 0x00, 0x00, 0x04}));
  out.push_back(make(slave_, std::move(*reply)));
  return out;
}

}  // namespace nimbal::sim
