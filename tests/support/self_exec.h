// Runs this test program again in a fresh process with one test selected,
// for behaviour that happens once per process (first use, environment read
// at start-up).
#pragma once

#include <string>
#include <vector>

namespace nimbal::testing {

struct SelfRun {
  int exit_code = -1;
  std::string out;  // standard output and standard error
};

// `env` entries "NAME=value" set a variable, "NAME" alone removes it. The
// child also gets NIMBAL_TEST_CHILD=1.
SelfRun run_self(const std::string& gtest_filter, const std::vector<std::string>& env = {});

// True inside a process started by run_self.
bool in_self_child();

}  // namespace nimbal::testing
