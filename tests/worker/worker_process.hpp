// Runs the real worker binary as a child process for process-level tests.
#pragma once

#include "../support/child_process.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::testing {

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit code or signal number
};

class WorkerProcess {
 public:
  // Starts the binary with exactly `env` ("NAME=value") as its environment, in `cwd`.
  WorkerProcess(const std::string& binary, std::vector<std::string> env, const std::string& cwd,
                bool close_stdout = false);
  ~WorkerProcess();  // kills the child if it still runs

  // Waits until standard output contains `text`; false on timeout or exit.
  bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
  void signal(int sig);
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout);

  std::string stdout_text() const;
  std::string stderr_text() const;
  pid_t pid() const { return child_.pid(); }

 private:
  std::string out_path_, err_path_;
  Child child_;
};

// A fresh empty directory under /tmp, removed by the caller.
std::string make_temp_dir();

}  // namespace vellumark::testing
