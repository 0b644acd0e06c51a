// A broadcast channel with a fixed number of slots: every receiver sees every
// item sent after it subscribed, in order. Sending never waits; an item stays
// in its slot until the channel wraps around and reuses the slot, so a
// receiver that falls more than the capacity behind is told how many items it
// missed and goes on with the oldest item still held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/error.h"

namespace nimbal {

template <typename T>
class Broadcast {
  struct Shared {
    explicit Shared(size_t capacity) : slots(capacity) {}
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::shared_ptr<const T>> slots;
    uint64_t tail = 0;  // position of the next item sent
    bool closed = false;
  };

 public:
  using Clock = std::chrono::steady_clock;

  enum class Status : uint8_t {
    Item,      // `item` holds the next item
    Lagged,    // `missed` items were overwritten before this receiver read them
    Closed,    // the sender is gone and every item was read
    TimedOut,  // the deadline passed with nothing to read
  };

  struct Received {
    Status status;
    std::shared_ptr<const T> item;
    uint64_t missed = 0;
  };

  // One reader of the channel; use it from one thread at a time.
  class Receiver {
   public:
    // The next event, waiting for an item until `deadline`.
    Received recv(Clock::time_point deadline = Clock::time_point::max()) {
      std::unique_lock lock(shared_->mu);
      for (;;) {
        const uint64_t capacity = shared_->slots.size();
        if (shared_->tail > capacity && next_ < shared_->tail - capacity) {
          uint64_t oldest = shared_->tail - capacity;
          uint64_t missed = oldest - next_;
          next_ = oldest;
          return {Status::Lagged, nullptr, missed};
        }
        if (next_ < shared_->tail) {
          auto item = shared_->slots[next_ % capacity];
          ++next_;
          return {Status::Item, std::move(item), 0};
        }
        if (shared_->closed) return {Status::Closed, nullptr, 0};
        if (deadline == Clock::time_point::max()) {
          shared_->cv.wait(lock);
        } else if (shared_->cv.wait_until(lock, deadline) == std::cv_status::timeout && next_ >= shared_->tail &&
                   !shared_->closed) {
          return {Status::TimedOut, nullptr, 0};
        }
      }
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> shared, uint64_t next) : shared_(std::move(shared)), next_(next) {}
    std::shared_ptr<Shared> shared_;
    uint64_t next_;
  };

  explicit Broadcast(size_t capacity) : shared_(make_shared_state(capacity)) {}
  // Closes the channel: receivers read what is left, then see Closed.
  ~Broadcast() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->closed = true;
    }
    shared_->cv.notify_all();
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  size_t capacity() const noexcept { return shared_->slots.size(); }

  void send(T item) {
    auto stored = std::make_shared<const T>(std::move(item));
    std::shared_ptr<const T> replaced;  // released outside the lock
    {
      std::lock_guard lock(shared_->mu);
      auto& slot = shared_->slots[shared_->tail % shared_->slots.size()];
      replaced = std::exchange(slot, std::move(stored));
      ++shared_->tail;
    }
    shared_->cv.notify_all();
  }

  // A receiver starting at the next item sent.
  Receiver subscribe() const {
    std::lock_guard lock(shared_->mu);
    return Receiver(shared_, shared_->tail);
  }

 private:
  static std::shared_ptr<Shared> make_shared_state(size_t capacity) {
    if (capacity == 0) throw Error("broadcast channel needs at least one slot");
    return std::make_shared<Shared>(capacity);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace nimbal
