// Reachability verdicts on real networks: hosts in network namespaces made by the test, with
// public addresses (100.20.0.0/24 and 100.30.0.0/24 lie outside every special-purpose range, so
// the strict public-address rules apply unchanged) and a home router doing NAT.
#include "autonat_node.hpp"
#include "support/multiaddr_text.hpp"
#include "support/netns.hpp"

#include <boost/asio/detached.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using autonat::InboundProbe;
using autonat::NatStatus;
using autonat::ResponseStatus;
using autonat::StatusChanged;

using vellumark::test::ma;

#define SKIP_WITHOUT_NETNS()                                            \
  do {                                                                  \
    if (auto why = netns::unavailable_reason()) GTEST_SKIP() << *why;  \
  } while (0)

// Our node as an AutoNAT server inside a namespace, until `stop` is set.
class ServerThread {
 public:
  ServerThread(const netns::Namespace& ns, std::string listen)
      : thread_(ns, [this, listen] { run(listen); }) {}
  ~ServerThread() { stop_ = true; }

  PeerId peer() { return peer_future_.get(); }
  // Waits for the first served probe (its event follows the answer), then stops.
  std::vector<InboundProbe> stop_and_collect() {
    {
      std::unique_lock lock(mutex_);
      served_cv_.wait_for(lock, 10s, [&] { return !served_.empty(); });
    }
    stop_ = true;
    if (auto r = thread_.join(); !r) ADD_FAILURE() << r.error().chain();
    std::lock_guard lock(mutex_);
    return served_;
  }

 private:
  void run(const std::string& listen) {
    asio::io_context io;
    AutonatNode server(io.get_executor(), fast_autonat_config());
    server.autonat->stop();  // serves only
    server.listen(listen);
    peer_promise_.set_value(server.peer);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto probe = co_await server.next<InboundProbe>();
            std::lock_guard lock(mutex_);
            served_.push_back(std::move(probe));
            served_cv_.notify_all();
          }
        },
        [](std::exception_ptr) {});  // ends when the queue closes
    while (!stop_) io.run_for(20ms);
    server.stop();
    io.run_for(100ms);
  }

  std::atomic<bool> stop_{false};
  std::promise<PeerId> peer_promise_;
  std::shared_future<PeerId> peer_future_{peer_promise_.get_future()};
  std::mutex mutex_;
  std::condition_variable served_cv_;
  std::vector<InboundProbe> served_;
  netns::Thread thread_;  // last: starts once the members above exist
};

// What the client concluded.
struct ClientResult {
  std::optional<StatusChanged> changed;
  std::vector<Multiaddr> external;
  std::string error;
  std::string probes;  // each probe's verdict and error
};

// Our node as an AutoNAT client inside a namespace, set up as the worker does with its bootstrap
// peer: connects to the server, takes the address identify says the server saw it at as an
// external address, registers the server, and waits for the first status change.
ClientResult run_client(const netns::Namespace& ns, const PeerId& server, const Multiaddr& server_addr) {
  ClientResult result;
  netns::Thread t(ns, [&] {
    try {
      run_io([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        AutonatNode client(ex, fast_autonat_config());
        client.listen("/ip4/0.0.0.0/tcp/4001");
        if (auto r = client.swarm->dial(server_addr.encapsulate(ma("/p2p/" + server.to_string()))); !r) {
          throw std::runtime_error(r.error().chain());
        }
        client.autonat->add_server(server, server_addr);
        // Outcomes of the probes before the change explain a failure.
        while (!result.changed) {
          auto e = co_await client.events.receive();
          if (!e) break;
          if (auto* id = std::get_if<identify::Event>(&*e)) {
            if (auto* r = std::get_if<identify::Received>(id); r && r->info.observed_addr) {
              client.swarm->add_external_address(*r->info.observed_addr);
            }
          }
          auto* a = std::get_if<autonat::Event>(&*e);
          if (!a) continue;
          if (auto* p = std::get_if<autonat::OutboundProbe>(a)) {
            result.probes += fmt::format("[{} {}] ", autonat::verdict_name(p->verdict), p->error);
          }
          if (auto* c = std::get_if<StatusChanged>(a)) result.changed = *c;
        }
        result.external = client.swarm->external_addresses();
        client.stop();
      });
    } catch (const std::exception& e) {
      result.error = e.what();
    }
  });
  if (auto r = t.join(); !r) result.error = r.error().chain();
  return result;
}

TEST(AutonatNetns, ClientWithAPublicAddressIsReachable) {
  SKIP_WITHOUT_NETNS();
  netns::Lab lab;
  auto& srv = *lab.add("srv").value();
  auto& cli = *lab.add("cli").value();
  ASSERT_TRUE(netns::link(srv, "eth0", "100.20.0.1/24", cli, "eth0", "100.20.0.2/24"));

  ServerThread server(srv, "/ip4/100.20.0.1/tcp/4001");
  auto result = run_client(cli, server.peer(), ma("/ip4/100.20.0.1/tcp/4001"));
  ASSERT_EQ(result.error, "") << result.probes;
  ASSERT_TRUE(result.changed) << result.probes;
  const Multiaddr reached = ma("/ip4/100.20.0.2/tcp/4001");
  EXPECT_EQ(result.changed->old_status, NatStatus::unknown());
  EXPECT_EQ(result.changed->new_status, NatStatus::public_at(reached));
  EXPECT_NE(std::find(result.external.begin(), result.external.end(), reached), result.external.end());

  auto served = server.stop_and_collect();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.front().status, ResponseStatus::Ok) << served.front().error;
  EXPECT_EQ(served.front().address, reached);
}

TEST(AutonatNetns, ClientBehindNatIsPrivate) {
  SKIP_WITHOUT_NETNS();
  netns::Lab lab;
  auto& cli = *lab.add("cli").value();
  auto& rt = *lab.add("rt").value();
  auto& srv = *lab.add("srv").value();
  ASSERT_TRUE(netns::link(cli, "eth0", "10.1.0.2/24", rt, "lan", "10.1.0.1/24"));
  ASSERT_TRUE(netns::link(rt, "wan", "100.30.0.1/24", srv, "eth0", "100.30.0.2/24"));
  ASSERT_TRUE(cli.add_route("default", "10.1.0.1"));
  ASSERT_TRUE(rt.enable_forwarding());
  ASSERT_TRUE(rt.masquerade("wan"));

  ServerThread server(srv, "/ip4/100.30.0.2/tcp/4001");
  auto result = run_client(cli, server.peer(), ma("/ip4/100.30.0.2/tcp/4001"));
  ASSERT_EQ(result.error, "") << result.probes;
  ASSERT_TRUE(result.changed) << result.probes;
  EXPECT_EQ(result.changed->old_status, NatStatus::unknown());
  EXPECT_EQ(result.changed->new_status, NatStatus::private_());

  // The server tried to dial back and failed.
  auto served = server.stop_and_collect();
  ASSERT_FALSE(served.empty());
  EXPECT_EQ(served.back().status, ResponseStatus::DialError);
}

// js-libp2p on a public network. Its AutoNAT client asks our server to verify its address, which
// we do on a fresh connection. Its server (2.0.38) answers our requests over the connection we
// already have with a check that fails and then closes that connection before answering; our
// client must take that as no answer at all, never as proof that we are unreachable, and leave
// that server alone afterwards instead of cutting the connection again at every probe.
TEST(AutonatNetns, JsPeerOnAPublicNetwork) {
  SKIP_WITHOUT_NETNS();
  const std::string node = VK_NODE_EXECUTABLE;
  if (node.empty() || !std::filesystem::exists(std::string(VK_INTEROP_DIR) + "/node_modules")) {
    GTEST_SKIP() << "node or tests/interop/node_modules is missing";
  }
  netns::Lab lab;
  auto& srv = *lab.add("srv").value();
  auto& cli = *lab.add("cli").value();
  ASSERT_TRUE(netns::link(srv, "eth0", "100.20.0.1/24", cli, "eth0", "100.20.0.2/24"));

  auto js = netns::Process::start(
      srv, {node, std::string(VK_INTEROP_DIR) + "/autonat-peer.mjs", "--listen", "/ip4/100.20.0.1/tcp/4001"});
  ASSERT_TRUE(js) << js.error().chain();
  auto hello = (*js)->read_line(30s);
  ASSERT_TRUE(hello) << hello.error().chain();
  auto peer_id = boost::json::parse(*hello).as_object().at("peerId").as_string();
  const PeerId js_peer = PeerId::from_string(std::string(peer_id)).value();
  const Multiaddr js_addr = ma("/ip4/100.20.0.1/tcp/4001");

  std::optional<InboundProbe> served;
  std::vector<autonat::OutboundProbe> probes;
  NatStatus final_status;
  std::string error;
  netns::Thread t(cli, [&] {
    try {
      run_io([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto cfg = fast_autonat_config();
        cfg.boot_delay = 1s;  // js asks first, right after identify
        AutonatNode client(ex, cfg);
        client.listen("/ip4/0.0.0.0/tcp/4001");
        if (auto r = client.swarm->dial(js_addr.encapsulate(ma("/p2p/" + js_peer.to_string()))); !r) {
          throw std::runtime_error(r.error().chain());
        }
        client.autonat->add_server(js_peer, js_addr);
        while (!served || probes.size() < 3) {
          auto e = co_await client.events.receive();
          if (!e) break;
          auto* a = std::get_if<autonat::Event>(&*e);
          if (!a) continue;
          if (auto* in = std::get_if<InboundProbe>(a); in && !served) served = *in;
          if (auto* out = std::get_if<autonat::OutboundProbe>(a)) probes.push_back(*out);
        }
        final_status = client.autonat->status();
        client.stop();
      }, 60s);
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  ASSERT_TRUE(t.join());
  ASSERT_EQ(error, "");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->peer, js_peer);
  EXPECT_EQ(served->status, ResponseStatus::Ok) << served->error;
  EXPECT_EQ(served->address, js_addr);
  for (const auto& p : probes) EXPECT_EQ(p.verdict, autonat::ProbeVerdict::Inconclusive) << p.error;
  ASSERT_GE(probes.size(), 3u);
  EXPECT_EQ(probes[0].server, js_peer);
  EXPECT_TRUE(probes[0].error.starts_with("the server hung up")) << probes[0].error;
  // The only server hung up: the later probes find none to ask.
  for (std::size_t i = 1; i < probes.size(); ++i) EXPECT_FALSE(probes[i].server) << probes[i].error;
  EXPECT_EQ(final_status, NatStatus::unknown());
}

}  // namespace
}  // namespace vellumark::test
