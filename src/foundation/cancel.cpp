#include "foundation/cancel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/error.h"

namespace nimbal {

CancellationToken::CancellationToken() {
  int fds[2];
  // Close-on-exec from the start: a fork elsewhere must not inherit them.
  if (pipe2(fds, O_CLOEXEC) != 0) fail("Failed to create a cancellation pipe: {}", std::strerror(errno));
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

CancellationToken::~CancellationToken() {
  close(read_fd_);
  close(write_fd_);
}

void CancellationToken::cancel() noexcept {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  // One byte, never read: the read end stays readable for every poll().
  const char byte = 1;
  ssize_t n;
  do {
    n = write(write_fd_, &byte, 1);
  } while (n < 0 && errno == EINTR);
}

}  // namespace nimbal
