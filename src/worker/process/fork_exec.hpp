// Starting a program through fork and exec, for what posix_spawn cannot do: switching to
// another account (supplementary groups dropped, then group, then user) and closing every
// inherited descriptor where the platform's posix_spawn has no action for it. Between its
// start and exec the child calls only async-signal-safe functions: everything it needs is
// prepared before it starts. On Linux it is started as posix_spawn starts one, sharing the
// parent's memory until exec, with the parent's thread waiting.
#pragma once

#include "common/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::worker {

// The upper end of the descriptor scan where no close_range is available, whatever the
// descriptor limit says.
inline constexpr int kMaxDescriptorScan = 1 << 20;

struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct ForkExecPlan {
  std::string program;  // looked up on envp's PATH unless it contains "/"
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> envp;  // "NAME=VALUE"
  std::optional<std::string> cwd;
  int stdin_fd = -1;   // -1: /dev/null
  int stdout_fd = -1;  // -1: /dev/null
  int stderr_fd = -1;  // -1: /dev/null
  bool own_process_group = true;
  std::optional<RunAs> run_as;
  // Linux: the signal the child gets when the worker dies (0: none), set after the account
  // switch (a switch clears it); `parent_pid` is the worker's pid, to catch a worker that
  // died before the signal was armed.
  int parent_death_signal = 0;
  pid_t parent_pid = 0;
  // Linux: written to the child's /proc/self/oom_score_adj before the account switch.
  std::optional<int> oom_score_adj;
  // RLIMIT_DATA of the child (soft and hard), in bytes.
  std::optional<std::uint64_t> data_limit_bytes;
};

// The new child's pid once it has reached exec; an error (the failed step and the system's
// reason) when it could not, in which case the child has been reaped.
Result<pid_t> fork_exec(const ForkExecPlan& plan);

// The paths exec would try for the program on `path_list` (a PATH value), in order: each entry
// holding an executable file of that name; the program itself when it contains "/". The child
// tries them in turn after its account switch, so an entry the job account cannot reach (a
// PATH through root's home, say) is passed over as execvp passes it over.
std::vector<std::string> executables_on_path(const std::string& program, const char* path_list);

// Closes every descriptor from `lowest` on except `keep` (-1: none): close_range where the
// system has it, else one by one up to `scan_end`. Async-signal-safe.
void close_descriptors_from(int lowest, int keep, int scan_end) noexcept;

// A pipe whose both ends close on exec (pipe2 where there is one).
Result<void> open_cloexec_pipe(int (&fds)[2]);

// The scan end for close_descriptors_from: the descriptor limit, at most kMaxDescriptorScan.
int descriptor_scan_end();

}  // namespace vellumark::worker
