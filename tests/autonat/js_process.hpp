// A js-libp2p script from tests/interop as a child process whose JSON output lines are read
// asynchronously, so that our node keeps running on the same io_context meanwhile.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vellumark::test {

class JsProcess {
 public:
  // Why the js peers cannot run here (node or node_modules missing), or nullopt.
  static std::optional<std::string> unavailable() {
    if (std::string(VK_NODE_EXECUTABLE).empty() || !std::filesystem::exists(VK_NODE_EXECUTABLE)) {
      return "node is not installed";
    }
    if (!std::filesystem::exists(std::filesystem::path(VK_INTEROP_DIR) / "node_modules")) {
      return "tests/interop/node_modules is missing (run scripts/setup)";
    }
    return std::nullopt;
  }

  JsProcess(boost::asio::any_io_executor ex, const std::string& script, std::vector<std::string> args)
      : out_(ex) {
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
    std::vector<std::string> argv_s{VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/" + script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, VK_NODE_EXECUTABLE, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    out_.assign(out[0]);
    stdin_ = in[1];
  }

  ~JsProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100 * 1000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    if (stdin_ >= 0) close(stdin_);
  }

  JsProcess(const JsProcess&) = delete;
  JsProcess& operator=(const JsProcess&) = delete;

  // The next JSON object line; nullopt at the end of output or after `timeout`.
  boost::asio::awaitable<std::optional<boost::json::object>> next(
      std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    using namespace boost::asio::experimental::awaitable_operators;
    namespace asio = boost::asio;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        boost::system::error_code ec;
        auto v = boost::json::parse(line, ec);
        if (!ec && v.is_object()) co_return v.as_object();
        continue;
      }
      if (!out_.is_open()) co_return std::nullopt;
      asio::steady_timer timer(out_.get_executor(), deadline);
      char buf[4096];
      auto op = out_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto result = co_await std::move(op);
      if (result.index() == 1) co_return std::nullopt;  // timed out
      auto [ec, n] = std::get<0>(result);
      if (ec) co_return std::nullopt;
      buffer_.append(buf, n);
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  boost::asio::posix::stream_descriptor out_;
  std::string buffer_;
};

}  // namespace vellumark::test
