// A node script as a child process: lines to its standard input, JSON lines from its standard
// output. Used for the js-libp2p peers and the local master.
#pragma once

#include "child_process.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // `node script args...` with piped input and output.
  static ChildSpec spec(std::string node, std::string script, std::vector<std::string> args = {}) {
    ChildSpec s;
    s.argv = {std::move(node), std::move(script)};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    s.in = ChildStdio::pipe();
    return s;
  }

  NodeProcess(std::string node, std::string script, std::vector<std::string> args = {})
      : child_(spec(std::move(node), std::move(script), std::move(args))), lines_(child_.stdout_fd()) {}

  // Ends the input (scripts that read commands stop on it), then SIGTERM, then SIGKILL after 5 s.
  ~NodeProcess() = default;

  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Writes one line (a newline is added); false when the script no longer reads.
  bool send_line(std::string_view line) { return child_.write_all(std::string(line) + "\n"); }

  // The next JSON object line (other lines are skipped), or nullopt after the timeout or at the
  // end of output.
  std::optional<boost::json::object> next(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = lines_.next(left.count() > 0 ? left : std::chrono::milliseconds(0));
      if (!line) return std::nullopt;
      if (auto o = json_object_line(*line)) return o;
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

  Child& child() { return child_; }

 private:
  Child child_;
  LineReader lines_;
};

}  // namespace vellumark::testing
