// A first-in first-out queue of plain items in one growable ring of slots.
// Room reserved up front is used before anything is allocated again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace nimbal {

template <typename T>
class RingQueue {
  static_assert(std::is_trivially_copyable_v<T>, "queue items are copied as bytes");

 public:
  // Largest number of slots whose byte size fits the address space.
  static constexpr size_t kMaxSlots = static_cast<size_t>(PTRDIFF_MAX) / sizeof(T);

  RingQueue() = default;
  RingQueue(RingQueue&&) noexcept = default;
  RingQueue& operator=(RingQueue&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }

  // Makes room for at least n items; throws std::bad_alloc when it cannot.
  void reserve(size_t n) {
    if (n <= cap_) return;
    if (n > kMaxSlots) throw std::bad_alloc();
    auto slots = std::make_unique_for_overwrite<T[]>(n);
    copy_out(size_, slots.get());
    slots_ = std::move(slots);
    cap_ = n;
    head_ = 0;
  }

  void push_back(const T& item) {
    if (size_ == cap_) reserve(cap_ < 8 ? 16 : (cap_ > kMaxSlots / 2 ? kMaxSlots : cap_ * 2));
    slots_[(head_ + size_) % cap_] = item;
    ++size_;
  }

  void drop_front() {
    if (size_ == 0) return;
    head_ = (head_ + 1) % cap_;
    --size_;
  }

  // Copies the n oldest items (n <= size()) to out, oldest first, and removes them.
  void take_front(size_t n, T* out) {
    n = std::min(n, size_);
    copy_out(n, out);
    head_ = n == size_ ? 0 : (head_ + n) % cap_;
    size_ -= n;
  }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

 private:
  void copy_out(size_t n, T* out) const {
    if (n == 0) return;
    const size_t first = std::min(n, cap_ - head_);
    std::memcpy(out, &slots_[head_], first * sizeof(T));
    std::memcpy(out + first, &slots_[0], (n - first) * sizeof(T));
  }

  std::unique_ptr<T[]> slots_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

// The one way a collector appends (with the buffer's lock held): at `limit`
// items the oldest is dropped first, so a full queue keeps its length.
// Returns whether an item was dropped.
template <typename T>
bool push_bounded(RingQueue<T>& queue, const T& item, size_t limit) {
  const bool drop = !queue.empty() && queue.size() >= limit;
  if (drop) queue.drop_front();
  queue.push_back(item);
  return drop;
}

}  // namespace nimbal
