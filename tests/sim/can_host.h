// A test host that carries CAN frames through the library's host CAN
// callbacks to a simulated hand. One bus may be installed at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/can_hand.h"
#include "sim/canfd_hand.h"
#include "sim/sim_can_bus.h"

namespace nimbal::sim {

struct HostCanCall {
  uint8_t slave_id;  // the slave id argument the library passed
  uint32_t id;
  std::vector<uint8_t> data;
};

class CanHostBus {
 public:
  // Registers the host CAN callbacks; the destructor clears them. CAN 2.0:
  // a receive takes the first queued reply with the expected identifier.
  explicit CanHostBus(CanHand& hand);
  // CAN FD: a receive takes the first queued frame, whatever its identifier
  // (matching the reply is the library's work).
  explicit CanHostBus(CanFdHand& hand);
  // Frames go onto `bus` (as CAN FD frames with extended identifiers when
  // `fd`); whatever its nodes put on the bus is queued as replies. CAN 2.0
  // receives match the expected identifier, CAN FD ones take any frame.
  CanHostBus(SimCanBus& bus, bool fd);
  ~CanHostBus();
  CanHostBus(const CanHostBus&) = delete;
  CanHostBus& operator=(const CanHostBus&) = delete;

  // Every frame the library handed to the transmit callback.
  std::vector<HostCanCall> sent() const;
  // Calls of the transmit callback, failed ones included.
  size_t tx_attempts() const;
  void clear();
  // Forgets the frames sent; queued replies stay.
  void clear_sent();

  // The transmit callback returns non-zero from the n-th frame on (1-based).
  void fail_tx_from(size_t nth);
  // Thread of the latest transmit call.
  std::thread::id tx_thread() const;
  // Queues a reply as if the hand had sent it.
  void push_reply(uint32_t id, std::vector<uint8_t> data);
  // Runs at the start of every receive callback, on its thread, before a
  // reply is taken. Set it before the library receives.
  void set_receive_hook(std::function<void()> hook) { receive_hook_ = std::move(hook); }

 private:
  static int on_tx(uint8_t slave_id, uint32_t can_id, const uint8_t* data, size_t len);
  static int on_rx(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames, uint32_t* out_id,
                   uint8_t* out_data, size_t* out_len);

  using Responder = std::function<std::vector<SimCanFrame>(uint32_t id, const std::vector<uint8_t>& data)>;
  CanHostBus(Responder respond, bool match_id);

  Responder respond_;
  bool match_id_;
  std::function<void()> receive_hook_;
  mutable std::mutex mu_;
  std::vector<HostCanCall> sent_;
  std::deque<SimCanFrame> replies_;
  size_t fail_from_ = 0;
  size_t tx_attempts_ = 0;
  std::thread::id tx_thread_;
  SimCanBus* bus_ = nullptr;
  int listener_ = 0;
};

}  // namespace nimbal::sim
