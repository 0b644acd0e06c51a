// Process-wide logging facade: records carry a level, a target and a message.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace nimbal {

// Facade numbering: 1 Error ... 5 Trace (0 is "off" as a filter).
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name_upper(Level l);

// True when a record at this level and target would go anywhere.
bool log_enabled(Level level, std::string_view target) noexcept;
void log_write(Level level, std::string_view target, std::string_view message) noexcept;

template <typename... A>
void log_at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) noexcept {
  if (!log_enabled(level, target)) return;
  try {
    log_write(level, target, fmt::format(f, std::forward<A>(args)...));
  } catch (...) {
  }
}

template <typename... A>
void log_error(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept {
  log_at(Level::Error, t, f, std::forward<A>(a)...);
}
template <typename... A>
void log_warn(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept {
  log_at(Level::Warn, t, f, std::forward<A>(a)...);
}
template <typename... A>
void log_info(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept {
  log_at(Level::Info, t, f, std::forward<A>(a)...);
}
template <typename... A>
void log_debug(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept {
  log_at(Level::Debug, t, f, std::forward<A>(a)...);
}
template <typename... A>
void log_trace(std::string_view t, fmt::format_string<A...> f, A&&... a) noexcept {
  log_at(Level::Trace, t, f, std::forward<A>(a)...);
}

// Installation (the bodies of the exported init functions).
void setup_logging(uint8_t level);
void setup_logging_with_options(uint8_t level, bool log_to_file);

// Line formats; `unix_ns` is the record's wall-clock time.
std::string format_console_line(Level level, std::string_view message, int64_t unix_ns);
std::string format_file_line(Level level, std::string_view message, int64_t unix_ns);
bool is_noisy_target(std::string_view target);
// The log file path for a given local time: logs/tesso2_%Y%m%d_%H%M%S_%3f.log
std::string log_file_path(int64_t unix_ns);

// Test sink: while alive, receives every record of every level and target,
// whether or not a logger is installed.
struct LogRecord {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  bool contains(std::string_view message) const;
  bool contains(Level level, std::string_view message) const;
  size_t count(std::string_view message) const;
  void clear();

  void push(LogRecord r);

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

}  // namespace nimbal
