// A plain blocking mutex that knows which thread holds it, so a caller can
// tell "held by me" (a callback re-entering) from "held by someone else".
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace nimbal {

class OwnedMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id{}, std::memory_order_release);
    mu_.unlock();
  }
  bool held_by_this_thread() const noexcept {
    return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace nimbal
