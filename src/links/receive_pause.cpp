/*
 * Sends each receive pause to a replaceable function pointer held in an atomic, or falls back to a
 * thread sleep when none is set.
 */
#include "links/receive_pause.h"

#include <atomic>
#include <thread>

namespace nimbal {

namespace {

std::atomic<ReceivePauseFn> g_pause{nullptr};

}  // namespace

void set_receive_pause(ReceivePauseFn pause) { g_pause.store(pause); }

void receive_pause(std::chrono::milliseconds duration) {
  if (ReceivePauseFn pause = g_pause.load()) {
    pause(duration);
    return;
  }
  std::this_thread::sleep_for(duration);
}

}  // namespace nimbal
