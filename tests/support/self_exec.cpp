/*
 * Reruns the current test binary with a gtest filter and an altered environment, capturing its
 * combined standard output and error and its exit status. The child gets NIMBAL_TEST_CHILD=1,
 * which in_self_child() checks, so a test can tell whether it runs as the parent or as the spawned
 * copy.
 */
#include "support/self_exec.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace nimbal::testing {

namespace {

// The name is everything before the first '='; an entry without '=' is all name.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

SelfRun run_self(const std::string& gtest_filter, const std::vector<std::string>& env) {
  char exe[PATH_MAX] = {};
  // readlink writes no terminator, so the zeroed buffer keeps one byte back for it.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) throw std::runtime_error("readlink /proc/self/exe failed");

  std::vector<std::string> changes = env;
  changes.push_back("NIMBAL_TEST_CHILD=1");
  // ThreadSanitizer otherwise sleeps a second at exit while threads run.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  // Existing TSAN_OPTIONS are kept with atexit_sleep_ms=0 appended; with none set the value begins
  // with ':'.
  changes.push_back(std::string("TSAN_OPTIONS=") + (tsan ? tsan : "") + ":atexit_sleep_ms=0");
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Any inherited variable whose name matches a change is dropped, whatever its value.
    for (const auto& c : changes) replaced = replaced || name_of(c) == name_of(entry);
    if (!replaced) vars.push_back(entry);
  }
  for (const auto& c : changes) {
    // A change without '=' only removes that variable from the child's environment.
    if (c.find('=') != std::string::npos) vars.push_back(c);
  }
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<char*> argv{exe, filter.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The child closes both original pipe ends after duplicating, so only its standard output and
  // error hold the write end.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets the read loop end once the child exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  SelfRun r;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

bool in_self_child() {
  const char* v = std::getenv("NIMBAL_TEST_CHILD");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace nimbal::testing
