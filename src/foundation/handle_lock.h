// The lock in front of each handle's context: first come, first served; a
// thread that already holds it is refused instead of deadlocking; and a
// serial queue through which work spawned on the handle runs in call order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "foundation/runtime.h"

namespace nimbal {

class HandleLock {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }

   private:
    friend class HandleLock;
    explicit Guard(HandleLock* lock) : lock_(lock) {}
    HandleLock* lock_;
  };

  HandleLock() = default;
  HandleLock(const HandleLock&) = delete;
  HandleLock& operator=(const HandleLock&) = delete;

  // Waits for the lock; waiting threads get it in the order they asked.
  // Throws Error("Device handle is already locked by this thread") when the
  // calling thread holds it already.
  [[nodiscard]] Guard lock();
  bool held_by_this_thread() const;
  // Threads waiting for the lock now.
  size_t waiting() const;

  // Queues `op` behind the work spawned on this handle before it and returns
  // at once. The queued work runs one operation at a time, each under the
  // lock, in the order queued, on the runtime of the thread that queued it
  // (the main runtime for host threads); it occupies at most one worker and
  // lets other tasks in between long bursts. Exceptions are dropped. `self`
  // (possibly sharing ownership of a larger object) is kept alive until the
  // queued work has run.
  static void spawn(std::shared_ptr<HandleLock> self, Task op);

 private:
  struct Item {
    Runtime* runtime = nullptr;
    Task op;
  };

  void unlock() noexcept;
  static void drain(const std::shared_ptr<HandleLock>& self, Runtime* rt);
  static void start_runner(const std::shared_ptr<HandleLock>& self, Runtime* rt);

  // The lock: tickets served in order.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
  size_t waiting_ = 0;
  std::thread::id owner_;

  // The serial queue; `draining_` while a runner task is queued or running.
  std::mutex queue_mu_;
  std::deque<Item> queue_;
  bool draining_ = false;
};

// A context behind its handle lock. Made with std::make_shared and shared by
// the handle and by the work spawned on it, so a context outlives a closed
// handle until that work has run.
template <typename Ctx>
class LockedContext : public std::enable_shared_from_this<LockedContext<Ctx>> {
 public:
  template <typename... A>
  explicit LockedContext(A&&... args) : ctx_(std::forward<A>(args)...) {}

  // Runs op(ctx) under the lock on the calling thread and returns its result.
  template <typename F>
  decltype(auto) with_lock(F&& op) {
    HandleLock::Guard guard = lock_.lock();
    return std::forward<F>(op)(ctx_);
  }

  // Queues op(ctx) on the handle's serial queue and returns at once.
  void spawn(std::function<void(Ctx&)> op) {
    std::shared_ptr<LockedContext> self = this->shared_from_this();
    HandleLock::spawn(std::shared_ptr<HandleLock>(self, &lock_),
                      [this, op = std::move(op)] { op(ctx_); });
  }

  HandleLock& handle_lock() noexcept { return lock_; }

 private:
  HandleLock lock_;
  Ctx ctx_;
};

}  // namespace nimbal
