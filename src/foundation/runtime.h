// The library's two runtimes (named worker pools) and the helpers through
// which every C entry point runs its operation.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace nimbal {

using Task = std::function<void()>;

class Runtime;

// Built once on first use, never destroyed.
Runtime& main_runtime();
Runtime& collector_runtime();

// The runtime the calling thread belongs to (workers, collector threads and
// threads inside block_on_runtime), or nullptr for a plain host thread.
Runtime* current_runtime() noexcept;

namespace detail {
// Marks the calling thread as inside a runtime for its lifetime; restores the
// previous mark on destruction. Used by block_on_runtime.
class RuntimeScope {
 public:
  RuntimeScope();
  ~RuntimeScope();
  RuntimeScope(const RuntimeScope&) = delete;
  RuntimeScope& operator=(const RuntimeScope&) = delete;

 private:
  Runtime* previous_;
  bool was_worker_;
};
}  // namespace detail

// Runs the operation to completion on the calling thread and returns its
// result: no thread switch, no allocation.
template <typename F>
decltype(auto) block_on_runtime(F&& op) {
  detail::RuntimeScope scope;
  return std::forward<F>(op)();
}

// Queues the operation on the calling thread's runtime (the main runtime for
// host threads) and returns at once; its outcome, exceptions included, is dropped.
void spawn_on_runtime(Task op);

}  // namespace nimbal
