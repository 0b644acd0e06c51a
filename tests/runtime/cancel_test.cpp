/*
 * Tests CancellationToken through its wake descriptor. A fresh token must stay unreadable. Cancel
 * must make the descriptor readable for every blocked poller and keep it readable. Tokens must not
 * share state, and a token descriptor made on another thread must never reach a forked child
 * without close-on-exec. Every test probes through readable, whose timeout makes a missed wake
 * fail instead of hang.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "foundation/cancel.h"

using namespace nimbal;
using namespace std::chrono;

namespace {

// True only when poll reports exactly one ready descriptor with POLLIN set. A timeout of 0 checks
// without waiting. A timeout, an error, or readiness without POLLIN all count as not readable.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

TEST(CancellationToken, QuietUntilCancelled) {
  auto token = CancellationToken::make();
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_GE(token->wake_fd(), 0);
  EXPECT_FALSE(readable(token->wake_fd(), 20));
}

TEST(CancellationToken, CancelWakesEveryWaiter) {
  auto token = CancellationToken::make();
  constexpr int kWaiters = 6;
  std::atomic<int> woken{0};
  std::atomic<int> started{0};
  std::vector<std::thread> waiters;
  auto t0 = steady_clock::now();
  for (int i = 0; i < kWaiters; ++i) {
    // Each waiter captures token by value, so the thread keeps its own reference. The 20-second
    // poll bounds a missed wake.
    waiters.emplace_back([&, token] {
      ++started;
      if (readable(token->wake_fd(), 20'000) && token->is_cancelled()) ++woken;
    });
  }
  while (started < kWaiters) std::this_thread::yield();
  // The pause gives the started waiters time to block inside poll, so cancel has to wake threads
  // already waiting and not only late arrivals.
  std::this_thread::sleep_for(milliseconds(20));
  token->cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, kWaiters);
  EXPECT_LT(steady_clock::now() - t0, seconds(10));

  // Later waits, and a second cancel, see the same state.
  token->cancel();
  EXPECT_TRUE(token->is_cancelled());
  // Two zero-timeout polls both succeed, so readiness after cancel persists and no single observer
  // uses it up.
  EXPECT_TRUE(readable(token->wake_fd(), 0));
  EXPECT_TRUE(readable(token->wake_fd(), 0));
}

TEST(CancellationToken, TokensAreIndependent) {
  auto a = CancellationToken::make();
  auto b = CancellationToken::make();
  a->cancel();
  EXPECT_TRUE(readable(a->wake_fd(), 0));
  EXPECT_FALSE(b->is_cancelled());
  EXPECT_FALSE(readable(b->wake_fd(), 0));
}

// A process forked while tokens are being made (by another thread) never
// inherits a token descriptor without close-on-exec: an exec there would
// carry it into another program.
TEST(CancellationToken, DescriptorsAreCloseOnExecFromTheStart) {
  constexpr int kFds = 1024;
  static bool foreign[kFds];  // open without close-on-exec before the test
  for (int fd = 0; fd < kFds; ++fd) {
    int flags = fcntl(fd, F_GETFD);
    // Descriptors already open without close-on-exec are recorded, and the child ignores them;
    // only descriptors opened during the test can count as leaks.
    foreign[fd] = flags >= 0 && (flags & FD_CLOEXEC) == 0;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> made{0};
  std::thread maker([&] {
    while (!stop) {
      CancellationToken token;
      ++made;
    }
  });
  while (made == 0) std::this_thread::yield();
  int leaked = 0;
  for (int i = 0; i < 30; ++i) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only async-signal-safe calls here.
      for (int fd = 0; fd < kFds; ++fd) {
        int flags = fcntl(fd, F_GETFD);
        struct stat st;
        // A descriptor counts as leaked only if it lacks close-on-exec, was not recorded before
        // the test, and is a FIFO or pipe, which is the kind of descriptor this check attributes
        // to a token.
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && !foreign[fd] && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
          _exit(1);
        }
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    leaked += WEXITSTATUS(status);
  }
  stop = true;
  maker.join();
  EXPECT_EQ(leaked, 0);
}
