/*
 * Implements a ticket lock that admits waiting threads in arrival order and refuses re-entry, plus
 * a serial queue per handle. spawn appends work and starts a runner task only when none is active.
 * drain runs queued items one by one under lock(). It hands itself to another runtime when the
 * front item came from there, and after every kBatch items it yields to that runtime's other
 * queued tasks.
 */
#include "foundation/handle_lock.h"

#include "foundation/error.h"

namespace nimbal {

namespace {
// Operations a runner runs before it checks whether other tasks wait.
constexpr size_t kBatch = 64;
}  // namespace

HandleLock::Guard HandleLock::lock() {
  std::unique_lock l(mu_);
  const std::thread::id me = std::this_thread::get_id();
  // Checked before a ticket is drawn, so a refused call never takes a ticket that no unlock would
  // serve.
  if (owner_ == me) throw Error("Device handle is already locked by this thread");
  const uint64_t ticket = next_ticket_++;
  // Example: with next_ticket_ 5 and serving_ 3, this caller waits for two unlocks.
  if (serving_ != ticket) {
    ++waiting_;
    cv_.wait(l, [&] { return serving_ == ticket; });
    --waiting_;
  }
  owner_ = me;
  return Guard(this);
}

void HandleLock::unlock() noexcept {
  std::lock_guard l(mu_);
  owner_ = std::thread::id();
  // Advancing serving_ admits the next ticket; notify_all wakes every waiter because each one
  // checks only its own ticket.
  ++serving_;
  cv_.notify_all();
}

bool HandleLock::held_by_this_thread() const {
  std::lock_guard l(mu_);
  return owner_ == std::this_thread::get_id();
}

size_t HandleLock::waiting() const {
  std::lock_guard l(mu_);
  return waiting_;
}

void HandleLock::spawn(std::shared_ptr<HandleLock> self, Task op) {
  Runtime* rt = current_runtime();
  if (rt == nullptr) rt = &main_runtime();
  bool start = false;
  {
    std::lock_guard l(self->queue_mu_);
    self->queue_.push_back(Item{rt, std::move(op)});
    // Only the call that finds no active runner starts one; later calls just append.
    start = !self->draining_;
    self->draining_ = true;
  }
  if (start) start_runner(self, rt);
}

void HandleLock::start_runner(const std::shared_ptr<HandleLock>& self, Runtime* rt) {
  try {
    Task runner = [self, rt] { drain(self, rt); };
    rt->spawn(std::move(runner));
  } catch (...) {
    // No runner: the next spawn starts one for everything still queued.
    std::lock_guard l(self->queue_mu_);
    // The op stays queued and the error goes to spawn's caller.
    self->draining_ = false;
    throw;
  }
}

void HandleLock::drain(const std::shared_ptr<HandleLock>& self, Runtime* rt) {
  HandleLock& h = *self;
  size_t since_check = 0;
  for (;;) {
    Item item;
    Runtime* hand_over = nullptr;
    {
      std::lock_guard l(h.queue_mu_);
      if (h.queue_.empty()) {
        h.draining_ = false;
        return;
      }
      // The front item stays in place; a runner started on its runtime picks it up.
      if (h.queue_.front().runtime != rt) {
        hand_over = h.queue_.front().runtime;
      } else if (++since_check > kBatch) {
        since_check = 0;
        if (rt->queued() > 0) hand_over = rt;  // let the waiting tasks in first
      }
      if (hand_over == nullptr) {
        item = std::move(h.queue_.front());
        h.queue_.pop_front();
      }
    }
    if (hand_over != nullptr) {
      start_runner(self, hand_over);
      return;
    }
    // Errors from op and from lock() are both dropped, and the guard is released before the next
    // item.
    try {
      HandleLock::Guard guard = h.lock();
      item.op();
    } catch (...) {
    }
  }
}

}  // namespace nimbal
