// The process-wide CAN registry: every CAN 2.0 and CAN FD frame of the library
// passes through send_can_frame / receive_can_frame. By default they reach the
// host's CAN callbacks; an open adapter installs its own handlers and owns the
// link until it unregisters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/can_frame.h"

namespace nimbal {

// Who carries CAN traffic: the host's C callbacks or one of the adapters.
enum class CanOwner : uint8_t { External, Zqwl, Halvex };
std::string_view can_owner_tag(CanOwner owner);  // "external", "zqwl", "halvex"

// Handlers installed by an adapter driver; they report failure by throwing.
// They run on the calling thread and must accept concurrent calls.
using CanTxHandler = std::function<void(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data)>;
using CanRxHandler = std::function<CanFrame(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames)>;

// Sends one frame (an empty data list goes out as the single byte 0).
void send_can_frame(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data);
// Receives the reply with `expected_id` (0: any); `expected_frames` 0 asks
// for a multi-frame read.
CanFrame receive_can_frame(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames);

// Counts a call in flight. Fails with "CAN callbacks are stopping" while an
// adapter is being removed, and with "CAN connection changed while the
// transaction was pending" when `generation` is given and no longer current.
// Every successful enter must be matched by one leave_can_callback.
void enter_can_callback(std::optional<uint64_t> generation = std::nullopt);
void leave_can_callback() noexcept;

// enter_can_callback for the scope's lifetime.
class CanCallScope {
 public:
  explicit CanCallScope(std::optional<uint64_t> generation = std::nullopt) { enter_can_callback(generation); }
  ~CanCallScope() { leave_can_callback(); }
  CanCallScope(const CanCallScope&) = delete;
  CanCallScope& operator=(const CanCallScope&) = delete;
};

// Changes whenever the CAN link changes (owner, handlers, host callbacks).
uint64_t current_can_generation();
// Who carries CAN traffic now.
CanOwner current_can_owner();
// Calls counted in flight now (entered and not yet left).
uint64_t can_calls_in_flight();

// Called when the host registers a CAN callback (under that slot's lock).
void note_c_can_callback_changed();

// Holds the registry's registration lock and its stopping flag; releasing it
// (destruction or release()) clears the flag, then the lock. May be released
// on any thread.
class CanStopGuard {
 public:
  CanStopGuard(CanStopGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  CanStopGuard& operator=(CanStopGuard&& other) noexcept {
    if (this != &other) {
      release();
      active_ = std::exchange(other.active_, false);
    }
    return *this;
  }
  CanStopGuard(const CanStopGuard&) = delete;
  ~CanStopGuard() { release(); }
  void release() noexcept;

 private:
  friend std::optional<CanStopGuard> unregister_can_adapter(CanOwner owner);
  CanStopGuard() = default;
  bool active_ = true;
};

// For adapter drivers. When `owner` owns the link: stops new calls, waits for
// the calls in flight (without a time limit), hands the link back to the host
// and empties both handler slots, returning the guard. Otherwise changes
// nothing and returns no guard. Called on a thread that is itself inside a
// CAN call, it would wait for itself: it throws Error and changes nothing.
std::optional<CanStopGuard> unregister_can_adapter(CanOwner owner);
void set_can_owner(CanOwner owner);
void install_can_tx_handler(CanTxHandler handler);
void install_can_rx_handler(CanRxHandler handler);

}  // namespace nimbal
