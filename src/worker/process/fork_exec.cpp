#include "worker/process/fork_exec.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>

namespace vellumark::worker {

namespace {

// What the child reports through its close-on-exec pipe when a step fails.
enum class Step : int { Dup, Chdir, Groups, Gid, Uid, Exec, ParentGone };

const char* step_name(Step s) {
  switch (s) {
    case Step::Dup: return "set up standard streams";
    case Step::Chdir: return "change to working directory";
    case Step::Groups: return "drop supplementary groups";
    case Step::Gid: return "switch group";
    case Step::Uid: return "switch user";
    case Step::Exec: return "exec";
    case Step::ParentGone: return "the worker ended before the child started";
  }
  return "start";
}

struct Report {
  int step;
  int err;
};

[[noreturn]] void fail_in_child(int report_fd, Step step) {
  Report r{static_cast<int>(step), errno};
  ssize_t ignored = ::write(report_fd, &r, sizeof r);
  (void)ignored;
  ::_exit(127);
}

// Credential changes as plain system calls on Linux: glibc's wrappers would try to apply
// them to every thread of the parent, which the child does not have.
int drop_groups() {
#if defined(__linux__)
  return static_cast<int>(::syscall(SYS_setgroups, 0, nullptr));
#else
  return ::setgroups(0, nullptr);
#endif
}
int set_gid(gid_t gid) {
#if defined(__linux__)
  return static_cast<int>(::syscall(SYS_setgid, gid));
#else
  return ::setgid(gid);
#endif
}
int set_uid(uid_t uid) {
#if defined(__linux__)
  return static_cast<int>(::syscall(SYS_setuid, uid));
#else
  return ::setuid(uid);
#endif
}

bool move_to(int from, int to, const char* null_mode_path, int null_flags) {
  if (from < 0) {
    int fd = ::open(null_mode_path, null_flags);
    if (fd < 0) return false;
    if (fd == to) return true;
    int r = ::dup2(fd, to);
    ::close(fd);
    return r >= 0;
  }
  return ::dup2(from, to) >= 0;  // the copy at `to` is not close-on-exec
}

// The child's PATH: the first "PATH=" entry, as getenv would find it; null without one.
const char* path_of(const std::vector<std::string>& envp) {
  for (const auto& e : envp) {
    if (e.starts_with("PATH=")) return e.c_str() + 5;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> executables_on_path(const std::string& program, const char* path_list) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> found;
  std::string_view list = path_list ? path_list : "/bin:/usr/bin";
  while (true) {
    auto colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    std::string candidate = dir.empty() ? program : std::string(dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      found.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return found;
}

Result<void> open_cloexec_pipe(int (&fds)[2]) {
#if defined(__linux__)
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error("pipe: " + os_error_text(errno));
#else
  if (::pipe(fds) != 0) return make_error("pipe: " + os_error_text(errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

int descriptor_scan_end() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
      rl.rlim_cur > static_cast<rlim_t>(kMaxDescriptorScan)) {
    return kMaxDescriptorScan;
  }
  return static_cast<int>(rl.rlim_cur);
}

void close_descriptors_from(int lowest, int keep, int scan_end) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  bool done;
  if (keep < lowest) {
    done = ::syscall(SYS_close_range, lowest, ~0U, 0) == 0;
  } else {
    done = (keep == lowest || ::syscall(SYS_close_range, lowest, keep - 1, 0) == 0) &&
           ::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0;
  }
  if (done) return;
#endif
  for (int fd = lowest; fd < scan_end; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

namespace {

// What the child needs, all of it made before the child starts.
struct ChildPlan {
  const ForkExecPlan* plan;
  const char* oom_text;  // the oom_score_adj value as text, or null
  const char* const* paths;  // tried in order; null-terminated
  char* const* argv;
  char* const* envp;
  const char* cwd;
  int scan_end;
  int report_fd;
};

// The child's side, from its start to exec. Async-signal-safe calls only: on Linux it runs in
// the parent's memory (see start_child).
[[noreturn]] void run_child(const ChildPlan& c) {
  const ForkExecPlan& plan = *c.plan;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.own_process_group) ::setpgid(0, 0);
  if (!move_to(plan.stdin_fd, 0, "/dev/null", O_RDONLY) || !move_to(plan.stdout_fd, 1, "/dev/null", O_WRONLY) ||
      !move_to(plan.stderr_fd, 2, "/dev/null", O_WRONLY)) {
    fail_in_child(c.report_fd, Step::Dup);
  }
  // The directory is entered before the switch, so the account needs no way through
  // the worker's directories to reach it.
  if (c.cwd && ::chdir(c.cwd) != 0) fail_in_child(c.report_fd, Step::Chdir);
  // Before the switch: the worker is not dumpable, so after it the account could not open
  // its own /proc entries. A failure only leaves the worker's score in place.
  if (c.oom_text) {
    int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, c.oom_text, ::strlen(c.oom_text));
      (void)ignored;
      ::close(fd);
    }
  }
  if (plan.data_limit_bytes) {
    struct rlimit rl {};
    rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(*plan.data_limit_bytes);
    ::setrlimit(RLIMIT_DATA, &rl);
  }
  if (plan.run_as) {
    if (drop_groups() != 0) fail_in_child(c.report_fd, Step::Groups);
    if (set_gid(plan.run_as->gid) != 0) fail_in_child(c.report_fd, Step::Gid);
    if (set_uid(plan.run_as->uid) != 0) fail_in_child(c.report_fd, Step::Uid);
  }
#if defined(__linux__)
  // After the switch, which clears it. A worker already gone would never send it.
  if (plan.parent_death_signal != 0) {
    ::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal, 0, 0, 0);
    if (::getppid() != plan.parent_pid) fail_in_child(c.report_fd, Step::ParentGone);
  }
#endif
  close_descriptors_from(3, c.report_fd, c.scan_end);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a candidate this account may not run or reach is passed over; if none runs,
  // a denial is the error worth reporting.
  int error = ENOENT;
  for (const char* const* path = c.paths; *path; ++path) {
    ::execve(*path, c.argv, c.envp);
    if (errno == EACCES) {
      error = EACCES;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
      error = errno;
      break;
    }
  }
  errno = error;
  fail_in_child(c.report_fd, Step::Exec);
}

// Sanitizer runtimes keep per-thread state that a child sharing the parent's memory on a stack
// of its own would corrupt (AddressSanitizer aborts in it), so sanitized builds fork.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VK_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VK_SANITIZED_BUILD 1
#endif
#endif
#if defined(__linux__) && !defined(VK_SANITIZED_BUILD)
#define VK_CHILD_SHARES_MEMORY 1
#endif

#if defined(VK_CHILD_SHARES_MEMORY)
// The child's stack while it shares the parent's memory; what it runs needs far less.
constexpr std::size_t kChildStackBytes = 64 * 1024;

int child_entry(void* arg) { run_child(*static_cast<const ChildPlan*>(arg)); }
#endif

// Starts the child; its pid, or -1 with errno set. On Linux the child shares the parent's
// memory and the parent waits until it has called exec or exited, as posix_spawn does: no copy
// of the worker's page tables is made for a process that replaces them at once, which costs
// milliseconds per job. The child has a stack of its own, and no other thread of the parent
// runs its handlers in it: all signals are blocked around the start.
pid_t start_child(ChildPlan& c) {
#if defined(VK_CHILD_SHARES_MEMORY)
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
  int err = errno;
  ::munmap(stack, kChildStackBytes);
  errno = err;
  return pid;
#else
  pid_t pid = ::fork();
  if (pid == 0) run_child(c);
  return pid;
#endif
}

}  // namespace

Result<pid_t> fork_exec(const ForkExecPlan& plan) {
  // Everything the child touches is made here, before it starts.
  const std::vector<std::string> paths = executables_on_path(plan.program, path_of(plan.envp));
  if (paths.empty()) return make_error(os_error_text(ENOENT));
  std::vector<const char*> path_ptrs;
  for (const auto& p : paths) path_ptrs.push_back(p.c_str());
  path_ptrs.push_back(nullptr);
  std::vector<std::string> argv_store = plan.argv;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = plan.envp;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  int report[2];
  if (auto p = open_cloexec_pipe(report); !p) return p.error();
  const std::string oom_text = plan.oom_score_adj ? std::to_string(*plan.oom_score_adj) : std::string();
  ChildPlan child{&plan,
                  plan.oom_score_adj ? oom_text.c_str() : nullptr,
                  path_ptrs.data(),
                  argv.data(),
                  envp.data(),
                  plan.cwd ? plan.cwd->c_str() : nullptr,
                  descriptor_scan_end(),
                  report[1]};

  // No handler of the worker may run in the child: signals stay blocked until the child
  // has reset every disposition.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = start_child(child);
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return make_error("fork: " + os_error_text(fork_err));
  }

  Report r{};
  ssize_t n;
  do {
    n = ::read(report[0], &r, sizeof r);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return pid;  // the pipe closed on exec
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof r)) return make_error("the child failed before exec");
  const Step step = static_cast<Step>(r.step);
  if (step == Step::Exec) return make_error(os_error_text(r.err));
  return make_error(fmt::format("{}: {}", step_name(step), os_error_text(r.err)));
}

}  // namespace vellumark::worker
