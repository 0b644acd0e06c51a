/*
 * Connects the library's host CAN callbacks to a simulated responder. The constructor publishes
 * itself in g_bus and registers the static on_tx and on_rx, which reach the instance through that
 * pointer; the destructor clears both. on_tx records the frame, may fail on purpose, then asks
 * respond_ for replies and queues them. on_rx takes queued replies one frame at a time, or all of
 * them for a multi-frame read. In the SimCanBus form, respond_ only transmits, and a bus listener
 * queues whatever the nodes send back.
 */
#include "sim/can_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "qz_nimbal_sdk.h"

namespace nimbal::sim {

namespace {
// One instance at a time: constructing a second one redirects the callbacks, and the first one's
// destructor then sets this back to null.
std::atomic<CanHostBus*> g_bus{nullptr};
constexpr size_t kRxBuffer = 512;
}  // namespace

// A CAN 2.0 hand replies at once, inside the transmit call.
CanHostBus::CanHostBus(CanHand& hand)
    : CanHostBus([&hand](uint32_t id, const std::vector<uint8_t>& data) { return hand.on_frame(id, data); }, true) {}

CanHostBus::CanHostBus(CanFdHand& hand)
    : CanHostBus([&hand](uint32_t id, const std::vector<uint8_t>& data) { return hand.on_frame({id, data, true, true}); },
                 false) {}

CanHostBus::CanHostBus(Responder respond, bool match_id) : respond_(std::move(respond)), match_id_(match_id) {
  g_bus.store(this);
  set_can_tx_callback(&CanHostBus::on_tx);
  set_can_rx_callback(&CanHostBus::on_rx);
}

CanHostBus::CanHostBus(SimCanBus& bus, bool fd)
    : CanHostBus(
          [&bus, fd](uint32_t id, const std::vector<uint8_t>& data) {
            bus.transmit({id, data, fd, fd});
            return std::vector<SimCanFrame>{};
          },
          !fd) {
  bus_ = &bus;
  // The listener takes mu_, because replies can arrive from the bus thread while the test reads
  // them.
  listener_ = bus.attach([this](const SimCanFrame& f) {
    std::lock_guard lock(mu_);
    replies_.push_back(f);
  });
}

CanHostBus::~CanHostBus() {
  if (bus_) bus_->detach(listener_);
  set_can_tx_callback(nullptr);
  set_can_rx_callback(nullptr);
  g_bus.store(nullptr);
}

std::vector<HostCanCall> CanHostBus::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

size_t CanHostBus::tx_attempts() const {
  std::lock_guard lock(mu_);
  return tx_attempts_;
}

void CanHostBus::clear() {
  std::lock_guard lock(mu_);
  sent_.clear();
  tx_attempts_ = 0;
  replies_.clear();
}

void CanHostBus::clear_sent() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

void CanHostBus::fail_tx_from(size_t nth) {
  std::lock_guard lock(mu_);
  fail_from_ = nth;
}

std::thread::id CanHostBus::tx_thread() const {
  std::lock_guard lock(mu_);
  return tx_thread_;
}

void CanHostBus::push_reply(uint32_t id, std::vector<uint8_t> data) {
  std::lock_guard lock(mu_);
  replies_.push_back({id, std::move(data)});
}

int CanHostBus::on_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len) {
  CanHostBus* bus = g_bus.load();
  if (!bus) return -1;
  std::vector<uint8_t> bytes(data, data + len);
  {
    std::lock_guard lock(bus->mu_);
    ++bus->tx_attempts_;
    // A failing attempt is still counted but not recorded. With fail_tx_from(3), attempts 1 and 2
    // go through and every attempt from 3 on returns -1.
    if (bus->fail_from_ != 0 && bus->tx_attempts_ >= bus->fail_from_) return -1;
    bus->sent_.push_back({slave_id, can_id, bytes});
    bus->tx_thread_ = std::this_thread::get_id();
  }
  // respond_ runs after mu_ is released, since the bus listener may take mu_ while the frame is
  // being transmitted.
  std::vector<SimCanFrame> replies = bus->respond_(can_id, bytes);
  std::lock_guard lock(bus->mu_);
  for (auto& r : replies) bus->replies_.push_back(std::move(r));
  return 0;
}

int CanHostBus::on_rx(uint8_t, uint32_t expected_id, uint8_t expected_frames, uint32_t* out_id, uint8_t* out_data,
                      size_t* out_len) {
  CanHostBus* bus = g_bus.load();
  if (!bus) return -1;
  // The hook runs before the lock, so it can call back into this bus, for example push_reply.
  if (bus->receive_hook_) bus->receive_hook_();
  std::lock_guard lock(bus->mu_);
  auto matches = [&](const SimCanFrame& f) { return !bus->match_id_ || expected_id == 0 || f.id == expected_id; };
  *out_id = 0;
  *out_len = 0;
  if (expected_frames == 0) {
    // Multi-frame read: every matching frame, 8 bytes each, in order.
    size_t len = 0;
    for (auto it = bus->replies_.begin(); it != bus->replies_.end();) {
      if (!matches(*it)) {
        ++it;
        continue;
      }
      uint8_t frame[8] = {};
      std::memcpy(frame, it->data.data(), std::min<size_t>(8, it->data.size()));
      // The copy stops at 512 bytes, which is 64 frames; any further frames stay queued for the
      // next receive.
      if (len + 8 > kRxBuffer) break;
      std::memcpy(out_data + len, frame, 8);
      len += 8;
      *out_id = it->id;
      it = bus->replies_.erase(it);
    }
    *out_len = len;
    return 0;
  }
  auto it = std::find_if(bus->replies_.begin(), bus->replies_.end(), matches);
  // With no matching frame the call still returns 0, with out_len left at 0.
  if (it == bus->replies_.end()) return 0;  // nothing received
  *out_id = it->id;
  *out_len = std::min(it->data.size(), kRxBuffer);
  if (*out_len != 0) std::memcpy(out_data, it->data.data(), *out_len);
  bus->replies_.erase(it);
  return 0;
}

}  // namespace nimbal::sim
