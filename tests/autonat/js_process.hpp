// A js-libp2p script from tests/interop as a child process whose JSON output lines are read
// asynchronously, so that our node keeps running on the same io_context meanwhile.
#pragma once

#include "../support/async_node_process.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vellumark::test {

class JsProcess : public testing::AsyncNodeProcess {
 public:
  // Why the js peers cannot run here (node or node_modules missing), or nullopt.
  static std::optional<std::string> unavailable() {
    return testing::NodeProcess::unavailable(VK_NODE_EXECUTABLE, VK_INTEROP_DIR);
  }

  JsProcess(boost::asio::any_io_executor ex, const std::string& script, std::vector<std::string> args)
      : AsyncNodeProcess(ex, VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/" + script, std::move(args)) {}
};

}  // namespace vellumark::test
