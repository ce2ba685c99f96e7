// Gossipsub against js-libp2p (@chainsafe/libp2p-gossipsub, StrictSign): our signed message
// reaches a js subscriber, a js message reaches us and passes our validation, and the two form
// a mesh. Skipped when node or tests/interop/node_modules is missing.
#include "gossip_host.hpp"

#include "../support/async_node_process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <stdexcept>

namespace vellumark::libp2p::gossipsub::testing {
namespace {

std::optional<std::string> js_unavailable() {
  return vellumark::testing::NodeProcess::unavailable(VK_NODE_EXECUTABLE, VK_INTEROP_DIR);
}

// The js peer as a child process; its JSON lines are read asynchronously.
class JsGossipPeer {
 public:
  explicit JsGossipPeer(asio::any_io_executor ex)
      : process_(ex, VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/gossipsub-peer.mjs") {}

  // The next line whose "event" is `event`.
  asio::awaitable<boost::json::object> next(std::string_view event) {
    auto o = co_await process_.next_event(event);
    if (!o) throw std::runtime_error("js peer ended or fell silent before \"" + std::string(event) + "\"");
    co_return std::move(*o);
  }

  asio::awaitable<void> command(std::string line) {
    if (!process_.send_line(line)) throw std::runtime_error("cannot write to the js peer");
    co_return;
  }

 private:
  vellumark::testing::AsyncNodeProcess process_;
};

const std::string kJsTopic(kHeartbeatTopic);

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
        EXPECT_EQ(sub.topic, kJsTopic);
        for (;;) {
          auto mesh = co_await js.next("mesh");
          bool found = false;
          for (const auto& p : mesh["peers"].as_array()) found = found || p.as_string() == us.peer.to_string();
          if (found) break;
        }
        for (int i = 0; i < 200 && us.gossip->router().mesh_peers(kJsTopic).empty(); ++i) {
          co_await sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(us.gossip->router().mesh_peers(kJsTopic).size(), 1u);

        auto id = us.gossip->publish(kJsTopic, {'v', 'k'});
        EXPECT_TRUE(id);
        auto msg = co_await js.next("message");
        EXPECT_EQ(msg["from"].as_string(), us.peer.to_string());
        EXPECT_EQ(msg["topic"].as_string(), kJsTopic);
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
