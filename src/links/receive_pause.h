// The pause of the adapters' polling receives after an attempt that brought
// nothing. Tests replace it to count the pauses.
#pragma once

#include <chrono>

namespace nimbal {

using ReceivePauseFn = void (*)(std::chrono::milliseconds);

// nullptr restores the thread sleep.
void set_receive_pause(ReceivePauseFn pause);
void receive_pause(std::chrono::milliseconds duration);

}  // namespace nimbal
