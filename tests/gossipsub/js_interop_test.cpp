// Gossipsub against js-libp2p (@chainsafe/libp2p-gossipsub, StrictSign): our signed message
// reaches a js subscriber, a js message reaches us and passes our validation, and the two form
// a mesh. Skipped when node or tests/interop/node_modules is missing.
#include "gossip_host.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace vellumark::libp2p::gossipsub::testing {
namespace {

std::optional<std::string> js_unavailable() {
  if (std::string(VK_NODE_EXECUTABLE).empty()) return "node is not installed";
  if (!std::filesystem::exists(std::filesystem::path(VK_INTEROP_DIR) / "node_modules")) {
    return "tests/interop/node_modules is missing (run scripts/setup)";
  }
  return std::nullopt;
}

// The js peer as a child process; its JSON lines are read asynchronously.
class JsGossipPeer {
 public:
  explicit JsGossipPeer(asio::any_io_executor ex) : out_(ex), in_(ex) {
    int o[2], i[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(i, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    std::string node = VK_NODE_EXECUTABLE, script = std::string(VK_INTEROP_DIR) + "/gossipsub-peer.mjs";
    char* argv[] = {node.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(o[1]);
    close(i[0]);
    out_.assign(o[0]);
    in_.assign(i[1]);
  }
  ~JsGossipPeer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int k = 0; k < 30 && waitpid(pid_, &status, WNOHANG) == 0; ++k) usleep(100 * 1000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }

  // The next line whose "event" is `event`.
  asio::awaitable<boost::json::object> next(std::string_view event) {
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(out_, asio::dynamic_buffer(buffer_), '\n',
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) throw std::runtime_error("js peer ended: " + ec.message());
      std::string line = buffer_.substr(0, n);
      buffer_.erase(0, n);
      auto obj = boost::json::parse(line).as_object();
      if (obj["event"].as_string() == event) co_return obj;
    }
  }

  asio::awaitable<void> command(std::string line) {
    line.push_back('\n');
    co_await asio::async_write(in_, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  }

 private:
  pid_t pid_ = -1;
  asio::posix::stream_descriptor out_, in_;
  std::string buffer_;
};

const std::string kTopic(kHeartbeatTopic);

TEST(GossipsubJsInterop, SignedMessagesFlowBothWaysOverAMesh) {
  if (auto why = js_unavailable()) GTEST_SKIP() << *why;
  run_test(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        JsGossipPeer js(ex);
        auto hello = co_await js.next("listening");
        std::string js_id(hello["peerId"].as_string());
        std::string js_addr(hello["addrs"].as_array()[0].as_string());
        if (js_addr.find("/p2p/") == std::string::npos) js_addr += "/p2p/" + js_id;

        GossipHost us(ex);
        EXPECT_TRUE(us.swarm->dial(Multiaddr::parse(js_addr).value()));
        auto sub = co_await us.next<PeerSubscribed>();
        EXPECT_EQ(sub.peer.to_string(), js_id);
        EXPECT_EQ(sub.topic, kTopic);
        for (;;) {
          auto mesh = co_await js.next("mesh");
          bool found = false;
          for (const auto& p : mesh["peers"].as_array()) found = found || p.as_string() == us.peer.to_string();
          if (found) break;
        }
        for (int i = 0; i < 200 && us.gossip->router().mesh_peers(kTopic).empty(); ++i) {
          co_await sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(us.gossip->router().mesh_peers(kTopic).size(), 1u);

        auto id = us.gossip->publish(kTopic, {'v', 'k'});
        EXPECT_TRUE(id);
        auto msg = co_await js.next("message");
        EXPECT_EQ(msg["from"].as_string(), us.peer.to_string());
        EXPECT_EQ(msg["topic"].as_string(), kTopic);
        EXPECT_EQ(msg["data"].as_string(), "766b");
        EXPECT_EQ(msg["seqno"].as_string().size(), 16u);
        // (js fills the message's key from the author id itself, so "hasKey" tells nothing here;
        // that our messages leave `key` out is checked in the unit tests.)

        co_await js.command("publish 6a73");
        auto got = co_await us.next<MessageReceived>();
        EXPECT_EQ(got.author.to_string(), js_id);
        EXPECT_EQ(got.data, (Bytes{0x6a, 0x73}));
        EXPECT_EQ(us.gossip->router().stats().messages_rejected, 0u);
        us.stop();
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace vellumark::libp2p::gossipsub::testing
