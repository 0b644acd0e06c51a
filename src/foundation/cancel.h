// Cancellation token: an atomic flag plus a wake-up descriptor that becomes
// readable once the token is cancelled, so blocking waits can poll() on it.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "foundation/error.h"

namespace nimbal {

class CancellationToken {
 public:
  CancellationToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) fail("{}", std::strerror(errno));
  }
  ~CancellationToken() { ::close(fd_); }
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  // Wakes every waiter; stays cancelled.
  void cancel() noexcept {
    if (!cancelled_.exchange(true)) {
      uint64_t one = 1;
      while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }
  bool is_cancelled() const noexcept { return cancelled_.load(); }
  // Readable (POLLIN) from the moment of cancellation on.
  int wake_fd() const noexcept { return fd_; }

 private:
  std::atomic<bool> cancelled_{false};
  int fd_;
};

}  // namespace nimbal
