// Thread names through pthreads: Linux keeps 15 bytes and names any thread,
// macOS keeps 63 and names only the calling thread.
#include "foundation/thread_name.h"

#include <pthread.h>

namespace nimbal {

size_t max_thread_name_length() noexcept {
#if defined(__APPLE__)
  return 63;
#else
  return 15;
#endif
}

void set_current_thread_name(std::string_view name) noexcept {
  char cut[64] = {};
  name.copy(cut, max_thread_name_length());
#if defined(__APPLE__)
  pthread_setname_np(cut);
#else
  pthread_setname_np(pthread_self(), cut);
#endif
}

std::string current_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace nimbal
