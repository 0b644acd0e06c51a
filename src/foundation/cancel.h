// A cancellation token: a flag plus a descriptor that becomes readable when
// the token is cancelled, so blocking waits can poll() on it beside their
// own descriptor. Shared through std::shared_ptr by whoever cancels and
// whoever waits.
#pragma once

#include <atomic>
#include <memory>

namespace nimbal {

class CancellationToken {
 public:
  // Throws Error when no descriptor can be made.
  CancellationToken();
  ~CancellationToken();
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  static std::shared_ptr<CancellationToken> make() { return std::make_shared<CancellationToken>(); }

  // Sets the flag and wakes every waiter, present and future. Idempotent.
  void cancel() noexcept;
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Readable (POLLIN) once cancelled, and stays readable. Never read from it.
  int wake_fd() const noexcept { return read_fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace nimbal
