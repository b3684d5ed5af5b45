// Running other programs: a command with a time limit whose output is captured (port cleanup,
// network probe), and a detached process that outlives this one (browser opener, updater).
// Stateless; any thread may call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kovra::process {

struct CommandResult {
  bool started = false;    // false: the program could not be run (missing, not executable)
  bool timed_out = false;  // the time limit was reached and the child was killed
  int exit_code = -1;
  std::string output;      // standard output
  std::string error;       // why it did not start, when !started
};

// Runs argv[0] (looked up on PATH) with the arguments; standard error is discarded.
CommandResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Starts a process in a new session with no inherited descriptors besides /dev/null for the
// standard streams; it is not waited for. Returns its pid, or nullopt with the reason. A
// non-empty `cwd` becomes its working directory.
std::optional<int> spawn_detached(const std::vector<std::string>& argv, std::string* error = nullptr,
                                  const std::string& cwd = {});

int current_pid();

}  // namespace kovra::process
