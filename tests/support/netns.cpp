/*
 * Builds test networks by running the `ip` and `nft` tools as child processes, and moves threads
 * into a namespace with setns. A namespace has to exist before addresses, routes, links, threads
 * or processes can refer to it, and its handle deletes it again on destruction. Short commands go
 * through run_command, which waits for the exit and collects the output. Long-lived programs go
 * through Process, which keeps the pipe ends and the pid until the child is reaped. The PID in
 * each namespace name is what lets a later process recognise and delete leftovers.
 */
#include "netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace vellumark::test::netns {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kNetnsDir = "/var/run/netns";

// The first '-' ends the PID, so remove_stale_namespaces can parse it back even when the tag
// itself contains dashes.
std::string prefix_of(pid_t pid) { return fmt::format("vkt{}-", pid); }

struct Pipe {
  int fds[2] = {-1, -1};
  Result<void> open() {
    // With O_CLOEXEC the child keeps only the copies that dup2 puts on 0, 1 and 2. If it inherited
    // the write end of its own input, it would never see end of file there.
    if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(fmt::format("pipe: {}", os_error_text(errno)));
    return {};
  }
  // Marking the slot -1 makes a second call harmless, so the destructor can run after ends were
  // closed early or handed to another owner.
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// The result borrows the strings' storage: `argv` must outlive it and stay unmodified until the
// spawn returns. The closing nullptr is the terminator that the exec family requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads all of `fd` until end of file.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of file and read errors other than EINTR both land here, with whatever was read so
      // far.
      return out;
    }
  }
}

// Follows the shell convention for signals: a child ended by SIGKILL (9) gives 128 + 9 = 137.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string join_argv(const std::vector<std::string>& argv) {
  std::string s;
  for (auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The tag becomes part of a file name under kNetnsDir and of command arguments, so '/', spaces and
// the empty string are refused.
bool valid_tag(const std::string& tag) {
  if (tag.empty() || tag.size() > 20) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Namespaces named by test processes that are gone.
void remove_stale_namespaces() {
  DIR* d = ::opendir(kNetnsDir);
  if (!d) return;
  // Names are collected first and deleted after closedir, so the directory does not change while
  // it is being read.
  std::vector<std::string> stale;
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("vkt", 0) != 0) continue;
    auto dash = name.find('-');
    // For "vkt1234-a" the dash is at 7 and the PID is the 4 characters from index 3. A dash at 3
    // means there are no digits.
    if (dash == std::string::npos || dash <= 3) continue;
    pid_t pid = 0;
    try {
      pid = static_cast<pid_t>(std::stol(name.substr(3, dash - 3)));
    } catch (...) {
      continue;
    }
    // kill() gives zero and negative pids a special meaning (process groups), so they must not
    // reach the check below.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 only tests for existence. Just ESRCH proves the owner is gone; EPERM means it is
    // alive under another user.
    if (::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
  }
  ::closedir(d);
  for (auto& name : stale) (void)run_command({"ip", "netns", "delete", name});
}

}  // namespace

Result<std::string> run_command(const std::vector<std::string>& argv, const std::string& stdin_text) {
  if (argv.empty()) return make_error("run_command: empty argv");
  Pipe in, out, err;
  if (auto r = in.open(); !r) return r.error();
  if (auto r = out.open(); !r) return r.error();
  if (auto r = err.open(); !r) return r.error();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fds[1], 2);
  auto args = c_argv(argv);
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence os_error_text(rc) below.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return make_error(fmt::format("cannot start {}: {}", argv[0], os_error_text(rc)));
  // The parent must drop its copies of the child's ends: while it held a write end of `out` or
  // `err`, drain would never reach end of file.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  // Inputs are small scripts: one write fits the pipe buffer, so no deadlock with the reads.
  if (!stdin_text.empty()) {
    [[maybe_unused]] auto n = ::write(in.fds[1], stdin_text.data(), stdin_text.size());
  }
  // Signals end of input. A child such as `nft -f -` reads until then, so this has to come before
  // waiting for its output.
  in.close_end(1);
  std::string out_text = drain(out.fds[0]);
  std::string err_text = drain(err.fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int code = exit_code_of(status);
  if (code != 0) {
    while (!err_text.empty() && (err_text.back() == '\n' || err_text.back() == '\r')) err_text.pop_back();
    return make_error(fmt::format("`{}` failed with status {}: {}", join_argv(argv), code, err_text));
  }
  return out_text;
}

std::optional<std::string> unavailable_reason() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  // Concurrent first callers block until the probe is done, and later calls return the stored
  // answer. The probe namespace is deleted when the lambda returns.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "network namespaces need root";
      return;
    }
    auto ns = Namespace::create("probe");
    if (!ns) reason = "network namespaces are not available: " + ns.error().chain();
  });
  return reason;
}

// ---- Namespace ------------------------------------------------------------------------------

Result<std::unique_ptr<Namespace>> Namespace::create(const std::string& tag) {
  if (!valid_tag(tag)) return make_error(fmt::format("bad namespace tag '{}'", tag));
  remove_stale_namespaces();
  std::string name = prefix_of(::getpid()) + tag;
  // The handle is made only after this succeeds. A tag already in use by this process fails here,
  // and the existing namespace stays untouched.
  if (auto r = run_command({"ip", "netns", "add", name}); !r) return r.error().context("create namespace " + name);
  std::unique_ptr<Namespace> ns(new Namespace(name));  // deletes it again on failure below
  if (auto r = run_command({"ip", "-n", name, "link", "set", "lo", "up"}); !r) return r.error();
  return ns;
}

Namespace::~Namespace() { (void)run_command({"ip", "netns", "delete", name_}); }

Result<std::string> Namespace::exec(const std::vector<std::string>& argv, const std::string& stdin_text) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, stdin_text);
}

Result<void> Namespace::add_address(const std::string& iface, const std::string& cidr) const {
  // `ip -n` acts on the namespace from outside, so no program has to be started inside it as exec
  // does.
  auto r = run_command({"ip", "-n", name_, "addr", "add", cidr, "dev", iface});
  if (!r) return r.error();
  return {};
}

Result<void> Namespace::add_route(const std::string& destination, const std::string& gateway) const {
  auto r = run_command({"ip", "-n", name_, "route", "add", destination, "via", gateway});
  if (!r) return r.error();
  return {};
}

Result<void> Namespace::enable_forwarding() const {
  // /proc/sys/net shows the namespace of the process that opens it.
  auto r = exec({"sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"});
  if (!r) return r.error();
  return {};
}

Result<void> Namespace::nft(const std::string& script) const {
  // The file name "-" makes nft read the script from standard input, so no temporary file is
  // needed.
  auto r = exec({"nft", "-f", "-"}, script);
  if (!r) return r.error();
  return {};
}

Result<void> Namespace::masquerade(const std::string& out_iface) const {
  // Doubled braces are fmt escapes for single ones. The table family `ip` covers IPv4 only, and
  // the rule matches the outgoing interface by name, such as "wan".
  return nft(fmt::format(
      "table ip vkt_nat {{\n"
      "  chain postrouting {{\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"{}\" masquerade\n"
      "  }}\n"
      "}}\n",
      out_iface));
}

Result<void> Namespace::enter() const {
  std::string path = std::string(kNetnsDir) + "/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(fmt::format("open {}: {}", path, os_error_text(errno)));
  // setns affects only the calling thread. CLONE_NEWNET makes the call fail if the descriptor is
  // not a network namespace.
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved at once because close() may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return make_error(fmt::format("setns {}: {}", name_, os_error_text(err)));
  return {};
}

Result<void> link(const Namespace& a, const std::string& a_iface, const std::string& a_cidr, const Namespace& b,
                  const std::string& b_iface, const std::string& b_cidr) {
  // Created inside `a` with the peer placed straight into `b`: the host's own namespace never
  // sees the pair.
  if (auto r = run_command({"ip", "-n", a.name(), "link", "add", a_iface, "type", "veth", "peer", "name", b_iface,
                            "netns", b.name()});
      !r)
    return r.error().context("create veth pair");
  // An early return from here on leaves the pair in place; it disappears with the namespaces.
  if (auto r = a.add_address(a_iface, a_cidr); !r) return r;
  if (auto r = b.add_address(b_iface, b_cidr); !r) return r;
  if (auto r = run_command({"ip", "-n", a.name(), "link", "set", a_iface, "up"}); !r) return r.error();
  if (auto r = run_command({"ip", "-n", b.name(), "link", "set", b_iface, "up"}); !r) return r.error();
  return {};
}

// ---- Lab ------------------------------------------------------------------------------------

Lab::~Lab() {
  while (!namespaces_.empty()) namespaces_.pop_back();
}

Result<Namespace*> Lab::add(const std::string& tag) {
  auto ns = Namespace::create(tag);
  if (!ns) return ns.error();
  // The vector may reallocate as it grows, but the Namespace objects stay where they are, so
  // returned pointers remain valid until the Lab is destroyed.
  namespaces_.push_back(std::move(*ns));
  return namespaces_.back().get();
}

// ---- Thread ---------------------------------------------------------------------------------

Thread::Thread(const Namespace& ns, std::function<void()> fn) {
  // Started in the body, not the initializer list, because error_ is declared after thread_ and
  // must exist before the thread can write it. `ns` is captured by reference and has to live until
  // enter() returns. An exception escaping `fn` would terminate the process.
  thread_ = std::thread([this, &ns, fn = std::move(fn)] {
    if (auto r = ns.enter(); !r) {
      // Needs no lock: join() reads it only after the thread has ended. Returning here keeps `fn`
      // from running in the wrong namespace.
      error_ = r.error();
      return;
    }
    fn();
  });
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.join();
}

Result<void> Thread::join() {
  // The joinable check allows repeated calls, which give the same result, and a destructor call
  // after join().
  if (thread_.joinable()) thread_.join();
  if (error_) return *error_;
  return {};
}

// ---- Process --------------------------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::start(const Namespace& ns, const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) {
  if (argv.empty()) return make_error("Process::start: empty argv");
  Pipe in, out;
  if (auto r = in.open(); !r) return r.error();
  if (auto r = out.open(); !r) return r.error();
  std::vector<std::string> full{"ip", "netns", "exec", ns.name()};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<std::string> envs;
  // The child receives exactly the list passed to the spawn, so this process's environment has to
  // be copied in explicitly.
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fds[1], 1);
  auto args = c_argv(full);
  auto envp = c_argv(envs);
  pid_t pid = -1;
  // `ip netns exec` execs the program in place, so the pid is the program's.
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Covers only the start of `ip` itself. A program that `ip` cannot execute shows up later as a
  // nonzero exit status.
  if (rc != 0) return make_error(fmt::format("cannot start {}: {}", argv[0], os_error_text(rc)));
  in.close_end(0);
  out.close_end(1);
  auto p = std::unique_ptr<Process>(new Process(pid, out.fds[0], in.fds[1]));
  // The Process owns these two descriptors now; -1 stops the Pipe destructors from closing them.
  out.fds[0] = -1;
  in.fds[1] = -1;
  return p;
}

Process::~Process() {
  if (in_fd_ >= 0) ::close(in_fd_);
  kill_now();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void Process::kill_now() {
  // Once reaped, the pid may be reused by the kernel, and a signal could hit an unrelated process.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Result<std::string> Process::read_line(milliseconds timeout) {
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the clock or the pipe is looked at. After a read of
    // "a\nb\nc" the first call returns "a" and leaves "b\nc" for the next ones.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_fd_ < 0) return make_error("end of output");
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as expired. A negative value must not
    // reach poll, which would wait without limit.
    if (left.count() <= 0) return make_error("no output line in time");
    pollfd p{out_fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return make_error(fmt::format("poll: {}", os_error_text(errno)));
    if (rc == 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(out_fd_);
      out_fd_ = -1;
      // A last line without a newline is still delivered. With nothing buffered, the next pass
      // reports the end of output.
      if (!buffer_.empty()) {
        std::string line = std::move(buffer_);
        buffer_.clear();
        return line;
      }
    }
  }
}

Result<void> Process::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::size_t done = 0;
  while (done < text.size()) {
    if (in_fd_ < 0) return make_error("standard input closed");
    // A pipe may accept only part of the data, so `done` tracks the progress and the loop sends
    // the rest.
    ssize_t n = ::write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(fmt::format("write: {}", os_error_text(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<int> Process::wait(milliseconds timeout) {
  if (reaped_) return make_error("already reaped");
  auto deadline = steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The check comes before the deadline test, so even a
    // zero timeout notices a child that has already exited.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return exit_code_of(status);
    }
    if (r < 0 && errno != EINTR) return make_error(fmt::format("waitpid: {}", os_error_text(errno)));
    // Nothing is changed on this path: the process keeps running and wait() can be called again.
    if (steady_clock::now() >= deadline) return make_error("still running");
    std::this_thread::sleep_for(milliseconds(10));
  }
}

}  // namespace vellumark::test::netns
