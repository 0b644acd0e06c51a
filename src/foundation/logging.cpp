/*
 * Installs a process-wide level filter and an optional log file once, then writes each record to
 * the console and, when a file is open, to the file, under one lock. The console line is coloured
 * and stamped to the millisecond; the file line is plain and stamped to the microsecond. g_filter
 * stays 0 until installation, so before then only LogCapture objects receive records. Each capture
 * is counted in g_capture_count and listed under g_capture_mu. log_enabled and log_write check
 * that count first, so a live capture sees every record whatever the filter. Targets matching
 * kNoisyPrefixes are limited to Error and Warn.
 */
#include "foundation/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "foundation/enums.h"
#include "foundation/log_targets.h"

namespace nimbal {
namespace {

// 0 while no logger is installed; otherwise the level filter (1..5).
std::atomic<int> g_filter{0};
// Number of live LogCapture objects; any nonzero value makes log_enabled true for every record.
std::atomic<int> g_capture_count{0};
// Makes installation happen at most once; later setup calls keep the first filter and file.
std::once_flag g_install_once;

std::mutex g_sink_mu;
// Descriptor of the open log file, or -1 while file output is off; touched only under g_sink_mu.
int g_file_fd = -1;

std::mutex g_capture_mu;
std::vector<LogCapture*> g_captures;

// A target is noisy when it starts with any of these prefixes.
constexpr std::string_view kNoisyPrefixes[] = {
    targets::kPlatformWorkers, targets::kPlatformIo, targets::kPlatformRtu,
    targets::kPlatformUsb,     targets::kPlatformPorts,
};

int64_t now_unix_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[37m";
  }
  return "";
}

std::string utc_stamp(int64_t unix_ns, bool micros) {
  time_t secs = static_cast<time_t>(unix_ns / 1'000'000'000);
  int64_t frac = unix_ns % 1'000'000'000;
  // Division truncates toward zero, so a negative time needs a borrow: unix_ns = -1 gives secs 0
  // and frac -1, then secs -1 and frac 999999999, stamped 1969-12-31T23:59:59.999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  if (micros) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, frac / 1000);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac / 1'000'000);
}

bool passes_filter(Level level, std::string_view target, int filter) {
  // Filter 0 drops everything; otherwise a level numbered above the filter is dropped, so filter 3
  // keeps Error, Warn and Info.
  if (filter == 0 || static_cast<int>(level) > filter) return false;
  // Noisy targets keep only Error and Warn even when the filter allows more.
  if (is_noisy_target(target) && level > Level::Warn) return false;
  return true;
}

// Loops over partial writes and retries on EINTR; any other error drops the rest of the line
// without a report.
void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

int open_log_file(const std::string& path) {
  // Tries the open up to two times; -1 leaves file output off while console output goes on.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
  }
  return -1;
}

void init_logger_once(bool log_to_file, int filter) {
  if (log_to_file) {
    ::mkdir("logs", 0777);  // errors ignored: the open decides
    // The file name comes from the local time at installation.
    int fd = open_log_file(log_file_path(now_unix_ns()));
    std::lock_guard lk(g_sink_mu);
    g_file_fd = fd;
  }
  // Stored after the descriptor is set, so filtering starts only once the file sink is in place.
  g_filter.store(filter, std::memory_order_release);
}

}  // namespace

std::string_view level_name_upper(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

bool is_noisy_target(std::string_view target) {
  return std::any_of(std::begin(kNoisyPrefixes), std::end(kNoisyPrefixes),
                     [&](std::string_view p) { return target.substr(0, p.size()) == p; });
}

// The level name is wrapped in its level's escape sequence followed by a reset; the stamp has
// milliseconds.
std::string format_console_line(Level level, std::string_view message, int64_t unix_ns) {
  return fmt::format("{}[{}{}\x1b[0m] {}", utc_stamp(unix_ns, false), level_colour(level), level_name_upper(level),
                     message);
}

std::string format_file_line(Level level, std::string_view message, int64_t unix_ns) {
  return fmt::format("{}[{}] {}", utc_stamp(unix_ns, true), level_name_upper(level), message);
}

std::string log_file_path(int64_t unix_ns) {
  time_t secs = static_cast<time_t>(unix_ns / 1'000'000'000);
  // Milliseconds within the second: unix_ns = 12'345'678'901 gives 12345 % 1000 = 345, so the name
  // ends in _345.log.
  int64_t ms = (unix_ns / 1'000'000) % 1000;
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return fmt::format("logs/tesso2_{}_{:03}.log", buf, ms);
}

bool log_enabled(Level level, std::string_view target) noexcept {
  // A live capture wants every record, so the filter is bypassed.
  if (g_capture_count.load(std::memory_order_acquire) > 0) return true;
  return passes_filter(level, target, g_filter.load(std::memory_order_acquire));
}

void log_write(Level level, std::string_view target, std::string_view message) noexcept {
  // Any exception, from allocation or formatting, drops the record, as the function must not
  // throw.
  try {
    // Captures get a copy of target and message before the filter is applied, one push per
    // registered capture.
    if (g_capture_count.load(std::memory_order_acquire) > 0) {
      std::lock_guard lk(g_capture_mu);
      for (LogCapture* c : g_captures) c->push(LogRecord{level, std::string(target), std::string(message)});
    }
    if (!passes_filter(level, target, g_filter.load(std::memory_order_acquire))) return;
    // One timestamp serves both lines, so console and file agree.
    int64_t now = now_unix_ns();
    std::string console = format_console_line(level, message, now);
    console += '\n';
    // One lock around both writes keeps lines from concurrent threads from interleaving and keeps
    // console and file in the same order.
    std::lock_guard lk(g_sink_mu);
    write_all(STDOUT_FILENO, console);
    if (g_file_fd >= 0) {
      std::string file = format_file_line(level, message, now);
      file += '\n';
      write_all(g_file_fd, file);
    }
  } catch (...) {
  }
}

void setup_logging(uint8_t level) { setup_logging_with_options(level, false); }

void setup_logging_with_options(uint8_t level, bool log_to_file) {
  // Levels above Trace are taken as Trace: the table has five entries.
  LogLevel lv = log_level_from_u8(level).value_or(LogLevel::Trace);
  // The filter is the LogLevel value plus one, matching Level's numbering from 1: a LogLevel of
  // value 2 gives filter 3, which passes Error, Warn and Info.
  int filter = static_cast<int>(lv) + 1;
  // Only the first call installs; later calls still emit the two Info records below, filtered by
  // the first call's level.
  std::call_once(g_install_once, [&] { init_logger_once(log_to_file, filter); });
  log_info(targets::kLoggingDesktop, "qz_nimbal_sdk version: 2.0.9");
  log_info(targets::kConfig, "Logging initialized with level: {}", lv);
}

// Registers before counting, so once the count is nonzero this capture is already in the list.
LogCapture::LogCapture() {
  std::lock_guard lk(g_capture_mu);
  g_captures.push_back(this);
  g_capture_count.fetch_add(1, std::memory_order_release);
}

// Unregisters under g_capture_mu, the lock log_write holds while pushing, so no push reaches this
// object after removal.
LogCapture::~LogCapture() {
  std::lock_guard lk(g_capture_mu);
  g_captures.erase(std::remove(g_captures.begin(), g_captures.end(), this), g_captures.end());
  g_capture_count.fetch_sub(1, std::memory_order_release);
}

void LogCapture::push(LogRecord r) {
  std::lock_guard lk(mu_);
  records_.push_back(std::move(r));
}

// Returns a copy made under the lock, so callers can read it while other threads keep logging.
std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

// Matches the message only, at any level.
bool LogCapture::contains(std::string_view message) const { return count(message) > 0; }

bool LogCapture::contains(Level level, std::string_view message) const {
  std::lock_guard lk(mu_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const LogRecord& r) { return r.level == level && r.message == message; });
}

size_t LogCapture::count(std::string_view message) const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(), [&](const LogRecord& r) { return r.message == message; }));
}

void LogCapture::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

}  // namespace nimbal
