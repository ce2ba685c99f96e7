/*
 * Starts programs as child processes, waits for their end on an Asio executor and can collect
 * their output. spawn() makes the pipes, picks fork and exec or posix_spawn, records the pid as
 * owned and wraps it in a ChildProcess. wait() first learns of the exit without reaping, so that
 * reap() can still signal the group through the zombie's id, and only then collects the status.
 * run_capture() ties this together: it reads both streams at once, then waits, while a timer and a
 * stop latch may kill the child. reaped_ is the shared guard, since after reaping the pid may
 * belong to another process.
 */
#include "worker/process/child_process.hpp"

#include "worker/process/fork_exec.hpp"
#include "worker/process/strays.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstring>

namespace vellumark::worker {

namespace asio = boost::asio;

namespace {

// Gives nullptr for a number without a case here, such as a real-time signal, and the callers then
// print the number alone. The conditional cases are signals that not every platform defines.
const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "SIGSTKFLT";
#endif
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
#if defined(SIGPWR)
    case SIGPWR: return "SIGPWR";
#endif
    case SIGSYS: return "SIGSYS";
#if defined(SIGEMT)
    case SIGEMT: return "SIGEMT";
#endif
#if defined(SIGINFO)
    case SIGINFO: return "SIGINFO";
#endif
    default: return nullptr;
  }
}

// posix_spawn attribute and file-action sets, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // Each flag is set only after its init call succeeded, because destroying an uninitialised set
  // is undefined. If the second init fails, just the attributes are released.
  bool attr_ok = false;
  bool actions_ok = false;
  ~SpawnSetup() {
    if (attr_ok) posix_spawnattr_destroy(&attr);
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
  }
};

// Sole owner of one descriptor, with -1 meaning none. A move leaves -1 behind, so a pipe end is
// closed once even when an early return unwinds halfway through spawn().
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Gives the descriptor up without closing it, for a new owner such as an Asio stream descriptor.
  int release() { return std::exchange(fd, -1); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The first of the pair is the read end, which the worker keeps, and the second is the write end,
// which goes to the child.
Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (auto p = open_cloexec_pipe(fds); !p) return p.error();
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// A negative result covers both a platform without the call and a kernel that refuses it. spawn()
// then leaves pidfd_ empty, and waiting falls back to SIGCHLD.
int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

std::string spawn_error_text(int err) { return os_error_text(err); }

// Whether posix_spawn here can close every descriptor above 2 in the child: glibc's
// closefrom action, or macOS's close-on-exec default. Elsewhere children are started
// through fork and exec, which close them one by one.
#if (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))) || defined(__APPLE__)
constexpr bool kSpawnClosesDescriptors = true;
#else
constexpr bool kSpawnClosesDescriptors = false;
#endif

// posix_spawnp with the options; stdout_fd / stderr_fd are pipe ends or -1 (/dev/null).
Result<pid_t> posix_spawn_child(const SpawnOptions& opt, int stdout_fd, int stderr_fd) {
  SpawnSetup s;
  if (int rc = posix_spawnattr_init(&s.attr); rc != 0) return make_error(spawn_error_text(rc));
  s.attr_ok = true;
  if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0) return make_error(spawn_error_text(rc));
  s.actions_ok = true;

  // Default dispositions and an empty mask: the worker ignores SIGPIPE, and ignored
  // signals would otherwise be inherited across exec.
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  for (int sig = 1; sig < NSIG; ++sig) {
    // The dispositions of these two cannot be changed, so they stay out of the set.
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // Group 0 means a new group whose id equals the child's own pid. kill() and reap() rely on this
  // when they signal -pid_.
  if (opt.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
#if defined(__APPLE__)
  // Only the descriptors the actions below name survive the exec.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&s.attr, flags);

  if (opt.stdin_mode == StdinMode::Null) {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
#if defined(__APPLE__)
    posix_spawn_file_actions_addinherit_np(&s.actions, 0);
#endif
  }
  // The copy dup2 makes has no close-on-exec flag, so it survives the exec while the pipe's
  // original descriptor does not. File actions run in the order they are added, so these copies
  // must come before any action that closes descriptors from 3 up.
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(&s.actions, stderr_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // No descriptor of the worker (sockets, key file) reaches the child, CLOEXEC or not.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
#endif
  std::string cwd;
  if (opt.cwd) {
    cwd = opt.cwd->string();
    posix_spawn_file_actions_addchdir_np(&s.actions, cwd.c_str());
  }

  // The pointers are collected only once all strings are in place, since a growing vector would
  // move short strings and leave pointers dangling. Program "ls" with args {"-l"} becomes {"ls",
  // "-l", nullptr}.
  std::vector<std::string> argv_store;
  argv_store.reserve(opt.args.size() + 1);
  argv_store.push_back(opt.program);
  for (const auto& a : opt.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // An empty list gives the child no variables at all, not the worker's own.
  std::vector<std::string> env_store = opt.environment;
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is used for the text and not errno.
  int rc = posix_spawnp(&pid, opt.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return make_error(spawn_error_text(rc));
  return pid;
}

}  // namespace

std::optional<int> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

std::string describe_wait_status(int status) {
  // The macros must be asked in this way because the raw status packs several cases: exit(3) reads
  // "exit status: 3", while a signal without a name here, say 40, reads just "signal: 40".
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* name = signal_name(sig)) text += std::string(" (") + name + ")";
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return text;
  }
  if (WIFSTOPPED(status)) {
    int sig = WSTOPSIG(status);
    std::string text = "stopped (not terminated) by signal: " + std::to_string(sig);
    if (const char* name = signal_name(sig)) text += std::string(" (") + name + ")";
    return text;
  }
  return "unrecognized wait status: " + std::to_string(status);
}

ChildProcess::ChildProcess(const asio::any_io_executor& ex, pid_t pid, bool group) : ex_(ex), pid_(pid), group_(group) {}

Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(const asio::any_io_executor& ex, const SpawnOptions& opt) {
  // Both pipes exist before any process does, so a failure here has no child to clean up, and the
  // Fd destructors close whatever was opened.
  std::optional<std::pair<Fd, Fd>> out_pipe, err_pipe;
  if (opt.capture_stdout) {
    auto p = make_pipe();
    if (!p) return p.error();
    out_pipe.emplace(std::move(*p));
  }
  if (opt.capture_stderr) {
    auto p = make_pipe();
    if (!p) return p.error();
    err_pipe.emplace(std::move(*p));
  }

  pid_t pid = 0;
  // Started and recorded under the lock, so no sweep for strays takes it for one.
  auto owned_lock = lock_owned_children();
  // The optionals are tested for presence, not value: an oom_score_adj of 0 still selects fork and
  // exec.
  const bool job_settings = opt.die_with_worker || opt.oom_score_adj || opt.data_limit_bytes;
  if (opt.run_as || job_settings || !kSpawnClosesDescriptors) {
    ForkExecPlan plan;
    plan.program = opt.program;
    plan.argv.push_back(opt.program);
    plan.argv.insert(plan.argv.end(), opt.args.begin(), opt.args.end());
    plan.envp = opt.environment;
    if (opt.cwd) plan.cwd = opt.cwd->string();
    // -1 stands for /dev/null; standard input is otherwise the worker's own.
    plan.stdin_fd = opt.stdin_mode == StdinMode::Null ? -1 : 0;
    plan.stdout_fd = out_pipe ? out_pipe->second.fd : -1;
    plan.stderr_fd = err_pipe ? err_pipe->second.fd : -1;
    plan.own_process_group = opt.own_process_group;
    plan.run_as = opt.run_as;
    if (opt.die_with_worker) {
      plan.parent_death_signal = SIGKILL;
      plan.parent_pid = ::getpid();
    }
    plan.oom_score_adj = opt.oom_score_adj;
    plan.data_limit_bytes = opt.data_limit_bytes;
    auto forked = fork_exec(plan);
    if (!forked) return forked.error();
    pid = *forked;
  } else {
    auto spawned = posix_spawn_child(opt, out_pipe ? out_pipe->second.fd : -1, err_pipe ? err_pipe->second.fd : -1);
    if (!spawned) return spawned.error();
    pid = *spawned;
  }
  add_owned_child(pid);
  owned_lock.unlock();

  // From here the object answers for the process: if it is dropped without a wait, its destructor
  // kills and reaps. The constructor is private, so make_shared cannot be used.
  std::shared_ptr<ChildProcess> child(new ChildProcess(ex, pid, opt.own_process_group));
  // The pid cannot have been reused yet even if the child has already ended, because nothing has
  // reaped it.
  if (int pfd = open_pidfd(pid); pfd >= 0) child->pidfd_.emplace(ex, pfd);
  if (out_pipe) {
    // While the worker holds a write end, the pipe never reports end of file, and a reader would
    // hang even after the child had gone.
    out_pipe->second.reset();  // our copy of the write end
    child->stdout_.emplace(ex, out_pipe->first.release());
  }
  if (err_pipe) {
    err_pipe->second.reset();
    child->stderr_.emplace(ex, err_pipe->first.release());
  }
  return child;
}

// Blocks the thread in waitpid until the killed child is gone, retrying when a signal interrupts
// the call. A child already collected by wait() costs nothing here.
ChildProcess::~ChildProcess() {
  if (reaped_) return;
  kill();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  remove_owned_child(pid_);
}

// Does nothing after reaping, when the id could name a stranger. The child is also signalled
// directly, so its end does not depend on the group call finding a group.
void ChildProcess::kill() {
  if (reaped_) return;
  if (group_) {
    ::kill(-pid_, SIGKILL);
  }
  ::kill(pid_, SIGKILL);
}

asio::awaitable<Result<void>> ChildProcess::wait_for_exit_event() {
  if (pidfd_) {
    // A pidfd turns readable when its process terminates. Nothing is read from it, and the zombie
    // stays for reap().
    auto [ec] = co_await pidfd_->async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec.message());
    co_return Result<void>{};
  }
  // Without a pidfd: look (without reaping) after each SIGCHLD. The set is registered
  // before the first look, so an exit between the two cannot be missed.
  asio::signal_set sigchld(ex_, SIGCHLD);
  for (;;) {
    siginfo_t info;
    // With WNOHANG, a child that is still running also makes waitid return 0. Zeroing first keeps
    // si_pid from matching pid_ by leftover bytes.
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the zombie in place; without it the status would be consumed here and the
    // waitpid in reap() would fail.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      co_return make_error(os_error_text(errno));
    }
    if (info.si_pid == pid_) co_return Result<void>{};
    // SIGCHLD may be about another child, and several may merge into one, so a wake-up only leads
    // to another look.
    auto [ec, sig] = co_await sigchld.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec.message());
  }
}

// Call only after wait_for_exit_event() succeeded; otherwise the group kill would hit a running
// child and waitpid would block the thread.
Result<int> ChildProcess::reap() {
  // The leader is a zombie here, so its id still names the group: clear the leftovers.
  if (group_) ::kill(-pid_, SIGKILL);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return make_error(os_error_text(errno));
  remove_owned_child(pid_);
  // From here kill() and the destructor do nothing, and later wait() calls return the stored
  // status.
  reaped_ = true;
  status_ = st;
  pidfd_.reset();
  return st;
}

asio::awaitable<Result<int>> ChildProcess::wait() {
  if (reaped_) co_return status_;
  auto ev = co_await wait_for_exit_event();
  if (!ev) co_return ev.error();
  // Another coroutine may have reaped the child while this one was suspended, and a second waitpid
  // would find no such child.
  if (reaped_) co_return status_;
  co_return reap();
}

namespace {

// Reads a stream to its end, keeping at most max_bytes; a stop request ends it early.
asio::awaitable<void> read_all(asio::posix::stream_descriptor& pipe, std::string& into, std::size_t max_bytes) {
  char buf[8192];
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Reading goes on past the limit, because a full pipe would block the child. With max_bytes
    // 10000, a first read of 8192 is kept whole, a second of 8192 adds 1808, and the rest is
    // dropped.
    if (n > 0 && into.size() < max_bytes) into.append(buf, std::min(n, max_bytes - into.size()));
    // End of file arrives as an error too, so a normal end and a cancelled read leave the loop
    // alike, keeping what was read.
    if (ec) break;
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
}

}  // namespace

asio::awaitable<Result<CapturedRun>> run_capture(SpawnOptions options, std::optional<std::chrono::seconds> time_limit,
                                                 std::size_t max_bytes, std::shared_ptr<Latch> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  // Forced on whatever the caller set, since both streams are dereferenced below without a check.
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto spawned = ChildProcess::spawn(ex, options);
  if (!spawned) co_return spawned.error();

  // Shared with the time-limit handler, which may run after this frame is gone.
  struct Ctx {
    std::shared_ptr<ChildProcess> child;
    std::optional<asio::posix::stream_descriptor> out, err;
    CapturedRun run;
    bool done = false;
  };
  auto ctx = std::make_shared<Ctx>();
  ctx->child = *spawned;
  ctx->out = ctx->child->take_stdout();
  ctx->err = ctx->child->take_stderr();

  asio::steady_timer timer(ex);
  if (time_limit) {
    timer.expires_after(*time_limit);
    // Runs on this strand, so it never interleaves with the reads below.
    timer.async_wait([ctx](boost::system::error_code ec) {
      // cancel() reports an error to a waiting handler but cannot recall one already queued as
      // expired; `done` stops that one from marking a finished run as timed out.
      if (ec || ctx->done) return;
      ctx->run.timed_out = true;
      ctx->child->kill();
      // A descendant that left the group may still hold the pipes.
      boost::system::error_code ignored;
      // read_all() closes its pipe when it finishes, so one stream may already be closed while the
      // other is still being read.
      if (ctx->out->is_open()) ctx->out->cancel(ignored);
      if (ctx->err->is_open()) ctx->err->cancel(ignored);
    });
  }
  Latch::Registration on_stop;
  if (stop) {
    on_stop = stop->on_set(ex, [ctx] {
      if (ctx->done) return;
      ctx->run.stopped = true;
      ctx->child->kill();
      boost::system::error_code ignored;
      if (ctx->out->is_open()) ctx->out->cancel(ignored);
      if (ctx->err->is_open()) ctx->err->cancel(ignored);
    });
  }
  // Both streams are drained together: reading them in turn could deadlock with a child blocked on
  // the full pipe of the other.
  co_await (read_all(*ctx->out, ctx->run.out, max_bytes) && read_all(*ctx->err, ctx->run.err, max_bytes));
  // The timer and the stop handler are still armed here, so a child that closes its output early
  // but keeps running can still be killed.
  auto st = co_await ctx->child->wait();
  ctx->done = true;
  timer.cancel();
  on_stop.reset();
  if (!st) co_return st.error();
  // A killed run is still a value, not an error: SIGKILL gives raw status 9, and timed_out or
  // stopped tells why.
  ctx->run.status = *st;
  co_return std::move(ctx->run);
}

}  // namespace vellumark::worker
