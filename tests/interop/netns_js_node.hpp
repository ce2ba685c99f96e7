// A js-libp2p node of tests/interop (a script speaking JSON lines: commands in, events out) run
// in a network namespace. Its first event, "listening", names its peer id. Needs
// VK_NODE_EXECUTABLE and VK_INTEROP_DIR from the test's build definitions.
#pragma once

#include "../support/netns.hpp"

#include "common/peer_id.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::test {

class NetnsJsNode {
 public:
  NetnsJsNode(const netns::Namespace& ns, std::string_view script, std::vector<std::string> args) {
    std::vector<std::string> argv{VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/" + std::string(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = netns::Process::start(ns, argv);
    if (!p) throw std::runtime_error("start js node: " + p.error().chain());
    process_ = std::move(*p);
    peer_text_ = std::string(expect("listening").at("peer").as_string());
    auto id = PeerId::from_string(peer_text_);
    if (!id) throw std::runtime_error("js node: bad peer id " + peer_text_);
    peer_ = std::move(*id);
  }

  void send(const boost::json::object& cmd) {
    if (auto r = process_->write_line(boost::json::serialize(cmd)); !r) {
      throw std::runtime_error("js node: " + r.error().chain());
    }
  }

  // The next event named `name` for which `pred` holds (others are skipped); an "error" event
  // or the timeout throws.
  boost::json::object expect(std::string_view name, std::function<bool(const boost::json::object&)> pred = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = process_->read_line(left.count() > 0 ? left : std::chrono::milliseconds(0));
      if (!line) throw std::runtime_error("no '" + std::string(name) + "' event from the js node: " + line.error().chain());
      boost::system::error_code ec;
      auto v = boost::json::parse(*line, ec);
      if (ec || !v.is_object() || !v.as_object().contains("event")) continue;
      auto& o = v.as_object();
      const auto event = std::string_view(o.at("event").as_string());
      if (event == "error") throw std::runtime_error("js node: " + *line);
      if (event == name && (!pred || pred(o))) return std::move(o);
    }
  }

  void kill() { process_->kill_now(); }
  const PeerId& peer() const { return *peer_; }
  const std::string& peer_text() const { return peer_text_; }

 private:
  std::unique_ptr<netns::Process> process_;
  std::string peer_text_;
  std::optional<PeerId> peer_;  // from the first event
};

}  // namespace vellumark::test
