// A node script as a child process: lines to its standard input, JSON lines from its standard
// output. Used for the js-libp2p peers and the local master.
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
#include <string_view>
#include <vector>

extern char** environ;

namespace vellumark::testing {

class NodeProcess {
 public:
  // Why `node` cannot run the scripts in `dir` here (node or node_modules missing), or nullopt.
  static std::optional<std::string> unavailable(const std::string& node, const std::filesystem::path& dir) {
    if (node.empty() || !std::filesystem::exists(node)) return "node is not installed";
    if (!std::filesystem::exists(dir / "node_modules")) {
      return (dir / "node_modules").string() + " is missing (run scripts/setup)";
    }
    return std::nullopt;
  }

  NodeProcess(std::string node, std::string script, std::vector<std::string> args = {}) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(in, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> argv_s{node, std::move(script)};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    stdout_ = out[0];
    stdin_ = in[1];
  }

  // Ends the input (scripts that read commands stop on it), then SIGTERM, then SIGKILL after 5 s.
  ~NodeProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Writes one line (a newline is added); false when the script no longer reads.
  bool send_line(std::string_view line) {
    std::string l = std::string(line) + "\n";
    return stdin_ >= 0 && ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }

  // The next JSON object line (other lines are skipped), or nullopt after the timeout or at the
  // end of output.
  std::optional<boost::json::object> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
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
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The "addrs" array of a hello line such as {"peerId": ..., "addrs": [...]}.
  static std::vector<std::string> addrs(const boost::json::object& hello) {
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
