/*
 * Builds one simulated hand behind a chosen link and records what reached it. The constructor
 * makes the Modbus hand and both CAN hands on one register model, then opens a DeviceContext for
 * the link kind and registers each slave's hardware type. It ends with clear(), which sets the
 * baseline that writes(), can_frames() and nothing_sent() measure against.
 */
#include "support/hand_links.h"

namespace nimbal::testing {

std::string_view link_name(LinkKind k) {
  switch (k) {
    case LinkKind::Rtu: return "RTU";
    case LinkKind::HostCallbacks: return "host callbacks";
    case LinkKind::HostOperation: return "host operation callback";
    case LinkKind::Can2: return "CAN 2.0";
    case LinkKind::CanFd: return "CAN FD";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "?";
}

HandLink::HandLink(LinkKind kind, std::initializer_list<std::pair<uint8_t, HardwareType>> slaves)
    : kind_(kind), hand_(std::make_unique<sim::SimModbusHand>(slaves)) {
  // Both CAN hands are made for every link kind, and clear() resets both unconditionally.
  can_hand_ = std::make_unique<sim::CanHand>(hand_->model());
  canfd_hand_ = std::make_unique<sim::CanFdHand>(hand_->model());
  for (const auto& [id, hw] : slaves) {
    // Tesso1 hands keep their motor values in percent.
    can_hand_->set_percent_registers(id, to_u8(hw) < 3);
  }
  switch (kind) {
    case LinkKind::Rtu:
      ctx_ = std::make_unique<DeviceContext>(DeviceContext::open(hand_->path(), 115200));
      break;
    case LinkKind::HostCallbacks:
      ctx_ = std::make_unique<DeviceContext>(DeviceContext::open(hand_->path(), 115200));
      // The host front serves the same register model through the host's callbacks instead of the
      // pseudo-terminal opened above.
      host_front_ = std::make_unique<sim::ModbusHostFront>(hand_->model(), sim::ModbusHostFront::Mode::ReadWriteCallbacks);
      break;
    case LinkKind::HostOperation:
      ctx_ = std::make_unique<DeviceContext>(DeviceContext::open(hand_->path(), 115200));
      host_front_ = std::make_unique<sim::ModbusHostFront>(hand_->model(), sim::ModbusHostFront::Mode::OperationCallback);
      break;
    case LinkKind::Can2:
      ctx_ = std::make_unique<DeviceContext>(DeviceContext::create(ProtocolType::Can, 0));
      can_bus_ = std::make_unique<sim::CanHostBus>(*can_hand_);
      break;
    case LinkKind::CanFd:
      ctx_ = std::make_unique<DeviceContext>(DeviceContext::create(ProtocolType::CanFd, kCanFdMaster));
      can_bus_ = std::make_unique<sim::CanHostBus>(*canfd_hand_);
      break;
  }
  for (const auto& [id, hw] : slaves) ctx_->set_hw_type(id, hw);
  clear();
}

HandLink::~HandLink() = default;

std::vector<HeardWrite> HandLink::writes() const {
  std::vector<HeardWrite> out;
  for (const auto& r : hand_->model().requests()) {
    // Only function codes 0x06 and 0x10, the Modbus register writes, are kept; reads are left out.
    if (r.fc == 0x06 || r.fc == 0x10) out.push_back({r.slave, r.address, r.values});
  }
  return out;
}

std::vector<sim::SimCanFrame> HandLink::can_frames() const {
  std::vector<sim::SimCanFrame> out;
  // Register links have no CAN bus, so they report no frames.
  if (!can_bus_) return out;
  for (const auto& c : can_bus_->sent()) out.push_back({c.id, c.data});
  return out;
}

bool HandLink::nothing_sent() const {
  // RTU frames are compared with the count taken at the last clear(), since the front's list is
  // never emptied; tx_attempts also counts attempts that left no entry in sent().
  return hand_->model().request_count() == 0 && hand_->front().frames().size() == rtu_frames_before_ &&
         can_frames().empty() && (!can_bus_ || can_bus_->tx_attempts() == 0);
}

void HandLink::clear() {
  hand_->model().clear_requests();
  // The front keeps its frame history, so its current length becomes the baseline.
  rtu_frames_before_ = hand_->front().frames().size();
  if (can_bus_) can_bus_->clear();
  can_hand_->clear_received();
  canfd_hand_->clear_received();
}

}  // namespace nimbal::testing
