// Every exported function runs its body through one of these, so that no
// exception ever crosses the C boundary.
#pragma once

#include <utility>

namespace nimbal {

template <typename R, typename F>
R c_guard(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return failure;
  }
}

template <typename F>
void c_guard_void(F&& body) noexcept {
  try {
    std::forward<F>(body)();
  } catch (...) {
  }
}

}  // namespace nimbal
