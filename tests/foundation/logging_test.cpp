/*
 * Checks console and file line formats, then checks logger installation from start to end. Each
 * installing test runs in a child process with its own scratch directory, because the first
 * install fixes the level and file settings for the rest of the process. The tests check the
 * banner lines printed at Info, level filtering, the one log file under "logs", fallback to the
 * console alone when that path is a plain file, the limits on noisy targets, silence before
 * install, and a single install when several threads call at once.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "foundation/logging.h"
#include "qz_nimbal_sdk.h"
#include "support/child.h"

using namespace nimbal;
using nimbal::testing::run_in_child;

namespace {

MATCHER_P(MatchesRegex, pattern, "matches " + std::string(pattern)) {
  // regex_match must match the whole string, so each pattern has to account for the entire line.
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

// Splits on newlines. A final newline adds no empty element, but empty lines between others are
// kept.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A directory that is missing or cannot be opened gives an empty list, and the "." and ".."
// entries are skipped.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

// Console stamps are UTC with milliseconds. File lines use six fractional digits instead.
const char* kStamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)";

}  // namespace

TEST(Logging, LineFormats) {
  // 2025-01-31T08:15:02.042117Z
  int64_t ns = 1738311302LL * 1'000'000'000 + 42'117'000;
  EXPECT_EQ(format_console_line(Level::Error, "boom", ns), "2025-01-31T08:15:02.042Z[\x1b[31mERROR\x1b[0m] boom");
  EXPECT_EQ(format_console_line(Level::Warn, "w", ns), "2025-01-31T08:15:02.042Z[\x1b[33mWARN\x1b[0m] w");
  EXPECT_EQ(format_console_line(Level::Info, "i", ns), "2025-01-31T08:15:02.042Z[\x1b[32mINFO\x1b[0m] i");
  EXPECT_EQ(format_console_line(Level::Debug, "d", ns), "2025-01-31T08:15:02.042Z[\x1b[34mDEBUG\x1b[0m] d");
  EXPECT_EQ(format_console_line(Level::Trace, "t", ns), "2025-01-31T08:15:02.042Z[\x1b[37mTRACE\x1b[0m] t");
  EXPECT_EQ(format_file_line(Level::Info, "i", ns), "2025-01-31T08:15:02.042117Z[INFO] i");
}

TEST(Logging, ConsoleBannerAndLevel) {
  auto dir = nimbal::testing::make_scratch_dir();
  auto r = run_in_child(dir, [] {
    init_logging(LOG_LEVEL_INFO);
    log_debug("qz_nimbal_sdk::x", "hidden debug");
    log_info("qz_nimbal_sdk::x", "shown info");
  });
  ASSERT_EQ(r.exit_code, 0);
  auto ls = lines(r.out);
  // At Info the two banner lines come first, followed by the one message that passed the filter.
  // The debug line is dropped.
  ASSERT_EQ(ls.size(), 3u) << r.out;
  EXPECT_THAT(ls[0], MatchesRegex(std::string(kStamp) + "\\[\x1b\\[32mINFO\x1b\\[0m\\] qz_nimbal_sdk version: 2\\.0\\.9"));
  EXPECT_THAT(ls[1], MatchesRegex(std::string(kStamp) +
                                  "\\[\x1b\\[32mINFO\x1b\\[0m\\] Logging initialized with level: Info"));
  EXPECT_THAT(ls[2], ::testing::EndsWith("] shown info"));
  // Without file logging, nothing is written to the working directory.
  EXPECT_TRUE(files_in(dir).empty());
}

TEST(Logging, ErrorLevelHidesBanner) {
  auto dir = nimbal::testing::make_scratch_dir();
  auto r = run_in_child(dir, [] {
    init_logging(LOG_LEVEL_ERROR);
    log_warn("qz_nimbal_sdk::x", "a warning");
    log_error("qz_nimbal_sdk::x", "an error");
  });
  auto ls = lines(r.out);
  // At the Error level the Info banner and the warning are both filtered out, so one line remains.
  ASSERT_EQ(ls.size(), 1u) << r.out;
  EXPECT_THAT(ls[0], ::testing::EndsWith("[\x1b[31mERROR\x1b[0m] an error"));
}

TEST(Logging, SecondCallKeepsFirstSettings) {
  auto dir = nimbal::testing::make_scratch_dir();
  auto r = run_in_child(dir, [] {
    init_logging(LOG_LEVEL_INFO);
    init_logging_with_options(LOG_LEVEL_TRACE, true);
    log_debug("qz_nimbal_sdk::x", "still hidden");
  });
  auto ls = lines(r.out);
  // The second call still prints its banner and its own level line, as ls[3] shows, but the first
  // call's Info level stays in force, and file logging is not turned on.
  ASSERT_EQ(ls.size(), 4u) << r.out;
  EXPECT_THAT(ls[3], ::testing::EndsWith("] Logging initialized with level: Trace"));
  EXPECT_TRUE(files_in(dir).empty()) << "no log file or folder expected";
}

TEST(Logging, FileLogging) {
  auto dir = nimbal::testing::make_scratch_dir();
  auto r = run_in_child(dir, [] {
    init_logging_with_options(LOG_LEVEL_DEBUG, true);
    log_debug("qz_nimbal_sdk::x", "to both");
  });
  ASSERT_EQ(lines(r.out).size(), 3u) << r.out;
  auto logs = files_in(dir + "/logs");
  ASSERT_EQ(logs.size(), 1u);
  // The log file name must be fully matched by this pattern, which fixes its prefix, digit groups
  // and extension.
  EXPECT_THAT(logs[0], MatchesRegex(R"(tesso2_\d{8}_\d{6}_\d{3}\.log)"));
  auto fl = lines(nimbal::testing::read_file(dir + "/logs/" + logs[0]));
  // File lines carry the same three lines as the console, without colour codes.
  ASSERT_EQ(fl.size(), 3u);
  const std::string us = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";
  EXPECT_THAT(fl[0], MatchesRegex(us + R"(\[INFO\] qz_nimbal_sdk version: 2\.0\.9)"));
  EXPECT_THAT(fl[1], MatchesRegex(us + R"(\[INFO\] Logging initialized with level: Debug)"));
  EXPECT_THAT(fl[2], MatchesRegex(us + R"(\[DEBUG\] to both)"));
}

TEST(Logging, PlainFileNamedLogsKeepsConsole) {
  auto dir = nimbal::testing::make_scratch_dir();
  { std::ofstream(dir + "/logs") << "not a folder"; }
  auto r = run_in_child(dir, [] {
    init_logging_with_options(LOG_LEVEL_DEBUG, true);
    log_info("qz_nimbal_sdk::x", "console only");
  });
  // File logging is dropped, but the process still exits normally and keeps logging to the
  // console, and the existing file is left unchanged.
  EXPECT_EQ(r.exit_code, 0);
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 3u) << r.out;
  EXPECT_THAT(ls[2], ::testing::EndsWith("] console only"));
  EXPECT_EQ(nimbal::testing::read_file(dir + "/logs"), "not a folder");
}

TEST(Logging, NoisyTargetsOnlyWarnAndError) {
  auto dir = nimbal::testing::make_scratch_dir();
  auto r = run_in_child(dir, [] {
    init_logging(LOG_LEVEL_TRACE);
    log_info("nimbal_platform::workers", "noisy info");
    log_debug("nimbal_platform::io::poll", "noisy debug");
    log_warn("nimbal_platform::workers", "noisy warn");
    log_error("nimbal_platform::rtu", "noisy error");
    log_trace("qz_nimbal_sdk::serial::base", "own trace");
  });
  auto ls = lines(r.out);
  ASSERT_EQ(ls.size(), 5u) << r.out;
  EXPECT_THAT(ls[2], ::testing::EndsWith("] noisy warn"));
  EXPECT_THAT(ls[3], ::testing::EndsWith("] noisy error"));
  EXPECT_THAT(ls[4], ::testing::EndsWith("] own trace"));
}

TEST(Logging, NothingBeforeInstall) {
  auto dir = nimbal::testing::make_scratch_dir();
  // Logging calls made before any install print nothing.
  auto r = run_in_child(dir, [] { log_error("qz_nimbal_sdk::x", "dropped"); });
  EXPECT_EQ(r.out, "");
}

TEST(Logging, ConcurrentFirstCallsInstallOnce) {
  auto dir = nimbal::testing::make_scratch_dir();
  auto r = run_in_child(dir, [] {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([] { init_logging_with_options(LOG_LEVEL_INFO, true); });
    for (auto& t : ts) t.join();
  });
  // Each of the eight calls prints its two banner lines, giving 16, yet only one log file is
  // created.
  EXPECT_EQ(lines(r.out).size(), 16u);
  EXPECT_EQ(files_in(dir + "/logs").size(), 1u);
}
