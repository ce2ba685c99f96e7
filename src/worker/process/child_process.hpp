// Child processes driven by Asio: posix_spawn (or fork and exec, see fork_exec.hpp), piped
// output as stream descriptors and an exit that is awaited without blocking a thread (a
// pidfd on Linux, SIGCHLD elsewhere). A child gets descriptors 0 to 2 and nothing else of
// the worker's.
#pragma once

#include "common/error.hpp"
#include "worker/process/fork_exec.hpp"
#include "worker/process/latch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker {

// A wait status in the platform's words: "exit status: 3", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)".
std::string describe_wait_status(int status);

// The exit code of a normal exit; nullopt when a signal ended the process.
std::optional<int> exit_code_of(int status);

enum class StdinMode { Null, Inherit };

struct SpawnOptions {
  // Looked up on PATH unless it contains "/": posix_spawnp reads the worker's own, fork and
  // exec take the one in `environment` (start-up copies it from the worker's).
  std::string program;
  std::vector<std::string> args;   // without the program name
  // The child's whole environment, "NAME=VALUE" entries (start-up's, secrets removed).
  std::vector<std::string> environment;
  std::optional<std::filesystem::path> cwd;
  StdinMode stdin_mode = StdinMode::Null;
  bool capture_stdout = true;      // else /dev/null
  bool capture_stderr = true;      // else /dev/null
  // The child leads a process group of its own, so kill() and the end of the child
  // reach everything it started (unless a descendant left the group on purpose).
  bool own_process_group = true;
  // Run under this account (the worker must be root). The child then starts through
  // fork and exec, which can drop the groups and switch the user on its way.
  std::optional<RunAs> run_as;
  // What a job's process gets (each starts it through fork and exec): killed when the
  // worker dies (Linux), its OOM score, and a bound on its data segment.
  bool die_with_worker = false;
  std::optional<int> oom_score_adj;
  std::optional<std::uint64_t> data_limit_bytes;
};

// One spawned child. Use from one strand. Destroying a child that was not reaped kills
// it (with its group) and reaps it, so nothing outlives its owner unsupervised.
class ChildProcess {
 public:
  static Result<std::shared_ptr<ChildProcess>> spawn(const boost::asio::any_io_executor& ex,
                                                     const SpawnOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The read ends of the captured streams; taken once each (empty when not captured).
  std::optional<boost::asio::posix::stream_descriptor> take_stdout() { return std::move(stdout_); }
  std::optional<boost::asio::posix::stream_descriptor> take_stderr() { return std::move(stderr_); }

  // Waits for the child to end and reaps it; returns the raw wait status. With its own
  // process group, what is left of the group is killed while the leader is a zombie
  // (its id cannot have been reused yet), so leftovers do not hold the pipes open.
  boost::asio::awaitable<Result<int>> wait();

  // SIGKILL to the child (its whole group when it has one); nothing once reaped.
  void kill();

  bool reaped() const { return reaped_; }

 private:
  ChildProcess(const boost::asio::any_io_executor& ex, pid_t pid, bool group);
  boost::asio::awaitable<Result<void>> wait_for_exit_event();
  Result<int> reap();

  boost::asio::any_io_executor ex_;
  pid_t pid_;
  bool group_;
  bool reaped_ = false;
  int status_ = 0;
  std::optional<boost::asio::posix::stream_descriptor> pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> stdout_;
  std::optional<boost::asio::posix::stream_descriptor> stderr_;
};

// The result of a program run to completion with its output captured.
struct CapturedRun {
  int status = 0;           // raw wait status
  std::string out;          // standard output (at most max_bytes; the rest is read and dropped)
  std::string err;          // standard error (likewise)
  bool timed_out = false;   // killed at the time limit
  bool stopped = false;     // killed because `stop` was set
};

// Runs a program to its end, capturing both streams. An error only when it cannot be
// started (or waited for). With a time limit the process group is killed when it runs out,
// and likewise when `stop` is set.
boost::asio::awaitable<Result<CapturedRun>> run_capture(SpawnOptions options,
                                                        std::optional<std::chrono::seconds> time_limit = std::nullopt,
                                                        std::size_t max_bytes = 4 * 1024 * 1024,
                                                        std::shared_ptr<Latch> stop = nullptr);

}  // namespace vellumark::worker
