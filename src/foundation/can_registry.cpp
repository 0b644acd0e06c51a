/*
 * Routes every CAN send and receive either to a handler an adapter installed or, when none is
 * installed, to the host's C callback. One mutex guards the owner, a generation counter, the count
 * of calls in flight and a stopping flag. Every call enters through CanCallScope, which counts it
 * globally and per thread. Unregistering takes the registration lock, sets stopping, bumps the
 * generation, waits for the calls in flight to drain, hands the link back to External and empties
 * both handler slots. The returned guard keeps new calls failing until it is released. Handlers
 * are shared_ptr snapshots, so a running call keeps its handler alive even after the slot is
 * emptied.
 */
#include "foundation/can_registry.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/ranges.h>

#include "foundation/callbacks.h"
#include "foundation/dfu_log_mask.h"
#include "foundation/error.h"
#include "foundation/log_targets.h"
#include "foundation/logging.h"

namespace nimbal {
namespace {

// A lock that may be released on another thread than the one that took it.
class RegistrationLock {
 public:
  // A flag plus a condition variable rather than a bare mutex, because unlocking a std::mutex on
  // another thread than its locker is not allowed.
  void lock() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

template <typename H>
struct HandlerSlot {
  std::shared_mutex mu;
  std::shared_ptr<const H> handler;

  // The returned copy keeps the handler alive for the whole call, even if install or unregister
  // replaces the slot meanwhile.
  std::shared_ptr<const H> share() {
    std::shared_lock l(mu);
    return handler;
  }
};

struct Registry {
  // State lock and what it guards.
  std::mutex mu;
  std::condition_variable idle;  // in_flight has dropped to 0
  CanOwner owner = CanOwner::External;
  uint64_t in_flight = 0;
  uint64_t generation = 0;
  bool stopping = false;

  RegistrationLock registration;
  HandlerSlot<CanTxHandler> tx;
  HandlerSlot<CanRxHandler> rx;
};

// CAN calls in flight on this thread (entered and not yet left).
thread_local uint64_t calls_on_this_thread = 0;

// Never destroyed: calls may still run while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// previous is declared before both locks, so the old handler is destroyed only after the registry
// and slot locks are released. The lock order here, slot then registry, matches the C callback
// registrations. Nothing checks the owner or the stopping flag.
template <typename H>
void install(HandlerSlot<H>& slot, H handler) {
  auto next = std::make_shared<const H>(std::move(handler));
  std::shared_ptr<const H> previous;
  std::unique_lock l(slot.mu);
  previous = std::exchange(slot.handler, std::move(next));
  Registry& r = registry();
  std::lock_guard state(r.mu);
  ++r.generation;
}

}  // namespace

std::string_view can_owner_tag(CanOwner owner) {
  switch (owner) {
    case CanOwner::External: return "external";
    case CanOwner::Zqwl: return "zqwl";
    case CanOwner::Halvex: return "halvex";
  }
  return "external";
}

// Stopping is checked before the generation, and both counters rise only on success, so a failed
// enter needs no leave. For example, if the generation was captured as 5 and set_can_owner has
// since moved it to 6, enter(5) fails.
void enter_can_callback(std::optional<uint64_t> generation) {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  if (r.stopping) fail("CAN callbacks are stopping");
  if (generation && *generation != r.generation) fail("CAN connection changed while the transaction was pending");
  ++r.in_flight;
  ++calls_on_this_thread;
}

// The thread-local count needs no lock. Reaching zero wakes unregister_can_adapter, which waits on
// idle.
void leave_can_callback() noexcept {
  --calls_on_this_thread;
  Registry& r = registry();
  std::lock_guard l(r.mu);
  if (--r.in_flight == 0) r.idle.notify_all();
}

uint64_t current_can_generation() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  return r.generation;
}

CanOwner current_can_owner() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  return r.owner;
}

uint64_t can_calls_in_flight() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  return r.in_flight;
}

// Only counts while the host owns the link: under an adapter, the host callbacks are not what
// carries traffic.
void note_c_can_callback_changed() {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  if (r.owner == CanOwner::External) ++r.generation;
}

void set_can_owner(CanOwner owner) {
  Registry& r = registry();
  std::lock_guard l(r.mu);
  r.owner = owner;
  ++r.generation;
}

void install_can_tx_handler(CanTxHandler handler) { install(registry().tx, std::move(handler)); }
void install_can_rx_handler(CanRxHandler handler) { install(registry().rx, std::move(handler)); }

// The registration lock is taken before the state lock, which serialises concurrent
// unregistrations. On both early exits it is released again, so nothing changes.
std::optional<CanStopGuard> unregister_can_adapter(CanOwner owner) {
  Registry& r = registry();
  r.registration.lock();
  {
    std::unique_lock l(r.mu);
    if (r.owner != owner) {
      l.unlock();
      r.registration.unlock();
      return std::nullopt;
    }
    // Waiting for the calls in flight would wait for this thread's own.
    if (calls_on_this_thread != 0) {
      l.unlock();
      r.registration.unlock();
      fail("Cannot remove the {} CAN adapter from inside a CAN call", can_owner_tag(owner));
    }
    // Setting stopping before the wait makes new enters fail, so in_flight can only fall. The
    // generation bump fails transactions still holding the old value.
    r.stopping = true;
    ++r.generation;
    r.idle.wait(l, [&] { return r.in_flight == 0; });
    r.owner = CanOwner::External;
  }
  // Release the handlers outside the slot locks.
  std::shared_ptr<const CanRxHandler> rx;
  std::shared_ptr<const CanTxHandler> tx;
  {
    std::unique_lock l(r.rx.mu);
    rx = std::move(r.rx.handler);
  }
  {
    std::unique_lock l(r.tx.mu);
    tx = std::move(r.tx.handler);
  }
  // The guard starts active, keeping stopping set and the registration lock held until it is
  // released.
  return CanStopGuard();
}

// The exchange makes a second release, or one on a moved-from guard, do nothing. Stopping is
// cleared before the lock opens, so the next unregistration starts from a cleared flag.
void CanStopGuard::release() noexcept {
  if (!std::exchange(active_, false)) return;
  Registry& r = registry();
  {
    std::lock_guard l(r.mu);
    r.stopping = false;
  }
  r.registration.unlock();
}

// The scope is entered first, so a send during unregistration fails before anything is logged or
// sent. The host callback receives a span of data; a handler gets the vector moved in.
void send_can_frame(uint8_t slave_id, uint32_t can_id, std::vector<uint8_t> data) {
  CanCallScope scope;
  if (data.empty()) data.push_back(0);
  log_debug(targets::kCallback, "CAN write: slave_id=0x{:X}, can_id=0x{:X}, data={}", slave_id, can_id,
            logged_bytes(data));
  if (auto handler = registry().tx.share()) {
    (*handler)(slave_id, can_id, std::move(data));
  } else {
    call_can_tx_callback(slave_id, can_id, data);
  }
}

// With no handler installed, the host callback is used whatever the current owner.
CanFrame receive_can_frame(uint8_t slave_id, uint32_t expected_id, uint8_t expected_frames) {
  CanCallScope scope;
  if (auto handler = registry().rx.share()) return (*handler)(slave_id, expected_id, expected_frames);
  return call_can_rx_callback(slave_id, expected_id, expected_frames);
}

}  // namespace nimbal
