// Starts a node script (the local master) as a child process and reads its JSON lines.
#pragma once

#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Runs a node script as a child process and turns its standard output into JSON objects, one per
// line. The constructor joins the child to two pipes, next() collects bytes in a buffer until a
// whole line is there, and the destructor ends the child and closes the pipes. Output is read only
// inside next(), so nothing is consumed between calls. The environ declared here passes our
// environment on to the child.
extern char** environ;

namespace vellumark::testing {

class NodeScript {
 public:
  // Why the js peer cannot run here (node or node_modules missing), or nullopt.
  static std::optional<std::string> unavailable() {
    if (std::string(VK_NODE_EXECUTABLE).empty() || !std::filesystem::exists(VK_NODE_EXECUTABLE)) {
      return "node is not installed";
    }
    if (!std::filesystem::exists(std::filesystem::path(VK_INTEROP_DIR) / "node_modules")) {
      return "tools/local-master/node_modules is missing (run scripts/setup)";
    }
    return std::nullopt;
  }

  NodeScript(std::string script, std::vector<std::string> args) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the copies made by dup2 are not, so the child keeps only
    // descriptors 0 and 1 of them.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_s{VK_NODE_EXECUTABLE, script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argv_s, which must not change from here until the spawn.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VK_NODE_EXECUTABLE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Our copy of the write end has to go, or reading would never see the end of output after the
    // child exits.
    close(out[1]);
    close(in[0]);
    stdout_ = out[0];
    stdin_ = in[1];
  }

  ~NodeScript() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      // Give it a moment to stop cleanly, then make sure it is gone.
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
    if (stdin_ >= 0) close(stdin_);
  }

  NodeScript(const NodeScript&) = delete;
  NodeScript& operator=(const NodeScript&) = delete;

  // The next JSON line, or nullopt after the timeout or at the end of output.
  std::optional<boost::json::object> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines are served before the deadline is looked at, since one read can bring
      // several. A line that is not a JSON object is skipped.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (!ec && v.is_object()) return v.as_object();
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[4096];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The first line: {"peerId": ..., "addrs": [...]}.
  std::vector<std::string> addrs(const boost::json::object& hello) {
    std::vector<std::string> out;
    if (auto* a = hello.if_contains("addrs"); a && a->is_array()) {
      for (const auto& v : a->as_array()) out.emplace_back(v.as_string());
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
  std::string buffer_;
};

}  // namespace vellumark::testing
