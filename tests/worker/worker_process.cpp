/*
 * Runs a binary through Child with its standard output and error going to two files in the working
 * directory, and answers every question about its output by reading those files afresh. The names
 * are fixed, so one directory serves one running process at a time. Waiting is polling, and the
 * destructor kills without waiting for a clean end.
 */
#include "worker_process.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vellumark::testing {
namespace {
std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string, the result when standard output was closed
  // and no log exists.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

std::string make_temp_dir() {
  char tmpl[] = "/tmp/vk-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

namespace {
ChildSpec worker_spec(const std::string& binary, std::vector<std::string> env, const std::string& cwd,
                      bool close_stdout) {
  ChildSpec s;
  s.argv = {binary};
  s.env = std::move(env);
  s.cwd = cwd;
  s.out = close_stdout ? ChildStdio::closed() : ChildStdio::file(cwd + "/stdout.log");
  s.err = ChildStdio::file(cwd + "/stderr.log");
  return s;
}
}  // namespace

WorkerProcess::WorkerProcess(const std::string& binary, std::vector<std::string> env, const std::string& cwd,
                             bool close_stdout)
    : out_path_(cwd + "/stdout.log"),
      err_path_(cwd + "/stderr.log"),
      child_(worker_spec(binary, std::move(env), cwd, close_stdout)) {}

// Killed outright: a test that wants the worker's own shutdown signals it and waits.
WorkerProcess::~WorkerProcess() { child_.signal(SIGKILL); }

bool WorkerProcess::wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stdout_text().find(text) != std::string::npos) return true;
    // Once the child has ended it writes no more, so this last read catches text that arrived
    // between the read above and the exit.
    if (child_.try_reap()) return stdout_text().find(text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void WorkerProcess::signal(int sig) { child_.signal(sig); }

// Empty on timeout. A child killed by SIGKILL gives {false, 9}.
std::optional<ExitStatus> WorkerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto st = child_.wait_exit(timeout);
  if (!st) return std::nullopt;
  if (WIFEXITED(*st)) return ExitStatus{true, WEXITSTATUS(*st)};
  return ExitStatus{false, WTERMSIG(*st)};
}

std::string WorkerProcess::stdout_text() const { return read_file(out_path_); }
std::string WorkerProcess::stderr_text() const { return read_file(err_path_); }

}  // namespace vellumark::testing
