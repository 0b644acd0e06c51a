// The queues of one ring buffer under one lock. The lock is held only while
// items move in or out; copying into the host's arrays happens after it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "collect/ring_queue.h"

namespace nimbal {

template <typename T, size_t N>
class QueueSet {
 public:
  using Item = T;
  static constexpr size_t kQueues = N;
  using Queues = std::array<RingQueue<T>, N>;

  // Room for `capacity` items in each queue; throws std::bad_alloc when it
  // cannot be had.
  explicit QueueSet(size_t capacity) {
    for (RingQueue<T>& q : queues_) q.reserve(capacity);
  }

  // Runs f(queues) under the lock; appends go through push_bounded inside.
  template <typename F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard<std::mutex> lock(mu_);
    return f(queues_);
  }

  std::array<size_t, N> lengths() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::array<size_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = queues_[i].size();
    return out;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    for (RingQueue<T>& q : queues_) q.clear();
  }

  // Moves at most want[i] of the oldest items of every queue i into got[i],
  // oldest first, in one acquisition of the lock; the rest stay queued.
  void take(const std::array<size_t, N>& want, std::array<std::vector<T>, N>& got) {
    const std::array<size_t, N> seen = lengths();
    for (size_t i = 0; i < N; ++i) got[i].resize(std::min(want[i], seen[i]));
    std::lock_guard<std::mutex> lock(mu_);
    std::array<size_t, N> n{};
    for (size_t i = 0; i < N; ++i) {  // any allocation happens before an item moves
      n[i] = std::min(want[i], queues_[i].size());
      got[i].resize(n[i]);
    }
    for (size_t i = 0; i < N; ++i) queues_[i].take_front(n[i], got[i].data());
  }

  // As take, for queue `index` alone; the other queues are not touched.
  void take_one(size_t index, size_t want, std::vector<T>& got) {
    got.resize(std::min(want, lengths()[index]));
    std::lock_guard<std::mutex> lock(mu_);
    const size_t n = std::min(want, queues_[index].size());
    got.resize(n);
    queues_[index].take_front(n, got.data());
  }

  // Bytes of item storage held by the queues now (reserved room included).
  size_t storage_bytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t bytes = 0;
    for (const RingQueue<T>& q : queues_) bytes += q.capacity() * sizeof(T);
    return bytes;
  }

 private:
  mutable std::mutex mu_;
  Queues queues_;
};

}  // namespace nimbal
