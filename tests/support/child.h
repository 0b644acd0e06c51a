// Runs a function in a forked child with its own working directory and
// returns what it wrote to standard output.
#pragma once

#include <functional>
#include <string>

namespace nimbal::testing {

struct ChildResult {
  int exit_code = -1;
  std::string out;
};

// A fresh empty directory under the system's temporary folder.
std::string make_scratch_dir();

ChildResult run_in_child(const std::string& workdir, const std::function<void()>& body);

std::string read_file(const std::string& path);

}  // namespace nimbal::testing
