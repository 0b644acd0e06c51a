// Naming the calling thread (what ps, top and debuggers show).
#pragma once

#include <string>
#include <string_view>

namespace nimbal {

// The longest name the platform keeps, in bytes (without the terminating NUL).
size_t max_thread_name_length() noexcept;

// Names the calling thread, cut to what the platform keeps. Best effort.
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name as the platform reports it.
std::string current_thread_name();

}  // namespace nimbal
