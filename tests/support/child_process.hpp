// A child process of a test: spawned with its standard streams piped, sent to files, /dev/null or
// left as ours; stopped and reaped when it goes out of scope. Every test that runs a program
// (the worker binary, node scripts) starts it through this.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vellumark::testing {

// Where one of the child's standard streams goes.
struct ChildStdio {
  enum Kind { Inherit, Null, Pipe, File, Closed };
  Kind kind = Inherit;
  std::string path;  // for File: created or truncated, mode 0600

  static ChildStdio inherit() { return {Inherit, {}}; }
  static ChildStdio null() { return {Null, {}}; }
  static ChildStdio pipe() { return {Pipe, {}}; }
  static ChildStdio file(std::string p) { return {File, std::move(p)}; }
  static ChildStdio closed() { return {Closed, {}}; }
};

struct ChildSpec {
  std::vector<std::string> argv;                // argv[0] is the program's path
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt: ours
  std::string cwd;                              // empty: ours
  ChildStdio in = ChildStdio::null();
  ChildStdio out = ChildStdio::pipe();
  ChildStdio err = ChildStdio::inherit();
};

class Child {
 public:
  // Throws when the program cannot be started.
  explicit Child(ChildSpec spec) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (spec.in.kind == ChildStdio::Pipe && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (spec.out.kind == ChildStdio::Pipe && ::pipe2(out, O_CLOEXEC) != 0) {
      close_pair(in);
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    add_stdio(&fa, 0, spec.in, in[0]);
    add_stdio(&fa, 1, spec.out, out[1]);
    add_stdio(&fa, 2, spec.err, -1);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, spec.cwd.c_str());
    std::vector<char*> argv;
    for (auto& a : spec.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (spec.env) {
      for (auto& e : *spec.env) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    int rc = spec.argv.empty() ? EINVAL
                               : posix_spawn(&pid_, spec.argv[0].c_str(), &fa, nullptr, argv.data(),
                                             spec.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      close_fd(stdin_);
      close_fd(stdout_);
      throw std::runtime_error("cannot start " + (spec.argv.empty() ? std::string("nothing") : spec.argv[0]));
    }
  }

  // Stops it as stop() does.
  ~Child() {
    stop();
    close_fd(stdout_);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  // The read end of a piped standard output (-1 otherwise, or once released).
  int stdout_fd() const { return stdout_; }
  // Hands the read end over (to an asio descriptor, say); the caller closes it.
  int release_stdout() { return std::exchange(stdout_, -1); }

  // Writes all of `text` to a piped standard input; false once the child no longer reads.
  bool write_all(std::string_view text) {
    while (!text.empty()) {
      if (stdin_ < 0) return false;
      ssize_t n = ::write(stdin_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_stdin() { close_fd(stdin_); }

  void signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
  }

  // The wait status (as waitpid gives it) once the child has exited; nullopt after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto st = try_reap()) return st;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::optional<int> try_reap() {
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    status_ = st;
    return st;
  }

  // Ends it: its input closed (scripts that read commands stop on that), SIGTERM, then SIGKILL
  // after `grace`. The wait status; nullopt when it had to be killed.
  std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5)) {
    close_stdin();
    if (pid_ <= 0) return std::nullopt;
    if (reaped_) return status_;
    signal(SIGTERM);
    if (auto st = wait_exit(grace)) return st;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = st;
    return std::nullopt;
  }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  static void close_pair(int (&p)[2]) {
    close_fd(p[0]);
    close_fd(p[1]);
  }
  static void add_stdio(posix_spawn_file_actions_t* fa, int target, const ChildStdio& s, int pipe_end) {
    switch (s.kind) {
      case ChildStdio::Inherit:
        break;
      case ChildStdio::Null:
        posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case ChildStdio::Pipe:
        posix_spawn_file_actions_adddup2(fa, pipe_end, target);
        break;
      case ChildStdio::File:
        posix_spawn_file_actions_addopen(fa, target, s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case ChildStdio::Closed:
        posix_spawn_file_actions_addclose(fa, target);
        break;
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Complete lines read from a blocking descriptor, each within a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its newline; nullopt after the timeout or at the end of output.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !read_some(left)) return std::nullopt;
    }
  }

  // Appends what arrives within `timeout` to the buffer; false at the end of output or on time-out.
  bool read_some(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  bool ended() const { return ended_; }

 private:
  int fd_;
  bool ended_ = false;
  std::string buffer_;
};

// The JSON object a line holds, or nullopt for any other line.
inline std::optional<boost::json::object> json_object_line(const std::string& line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

}  // namespace vellumark::testing
