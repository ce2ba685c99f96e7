// Starts tests/interop/peer.mjs as a child process and reads its JSON lines.
#pragma once

#include "../support/node_process.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vellumark::testing {

class JsPeer : public NodeProcess {
 public:
  // Why the js peer cannot run here (node or node_modules missing), or nullopt.
  static std::optional<std::string> unavailable() { return NodeProcess::unavailable(VK_NODE_EXECUTABLE, VK_INTEROP_DIR); }

  explicit JsPeer(std::vector<std::string> args = {})
      : NodeProcess(VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/peer.mjs", std::move(args)) {}
};

}  // namespace vellumark::testing
