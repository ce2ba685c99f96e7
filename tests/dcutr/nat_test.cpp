// Hole punching through two NATs. Hosts A and B sit behind separate routers (nft masquerade,
// unsolicited inbound connections dropped) and reach each other only through a relay in the
// "internet" namespace. DCUtR over the relayed connection must end in a direct connection between
// the routers' public addresses, made by a TCP simultaneous open (each side's SYN opens its own
// NAT for the other's). Dials leave from the listen port (TCP port reuse), which the NAT keeps.
//
// Two relays: a bare TCP splice that pairs B's standing connection with A's dial (the hosts
// offer the addresses it observed), and a circuit relay v2 server driven by our relay client and
// transport (the hosts offer the address the relay's identify observed).
#include "mini_relay.hpp"
#include "support/multiaddr_text.hpp"
#include "stand_in_relay.hpp"
#include "support/netns.hpp"

#include "libp2p/core/notifier.hpp"
#include "libp2p/dcutr/dcutr.hpp"
#include "libp2p/relay/client.hpp"
#include "libp2p/relay/transport.hpp"
#include "libp2p/transport/transport_set.hpp"
#include "libp2p/transport/tcp_stream.hpp"
#include "libp2p/transport/tcp_transport.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
using dcutr::Dcutr;

using vellumark::test::ma;

constexpr std::string_view kRelayIp = "100.64.1.1";
constexpr std::uint16_t kRelayPort = 7000;

Multiaddr relay_circuit() {
  return ma(fmt::format("/ip4/{}/tcp/{}/p2p-circuit", kRelayIp, kRelayPort));
}

// What the threads share; each field is written by one thread.
struct Shared {
  std::mutex m;
  std::optional<Multiaddr> observed_b, observed_a;  // by the relay, in order of arrival
  std::optional<PeerId> peer_b;
  std::optional<dcutr::Event> result_a, result_b;
  std::atomic<bool> relay_ready{false}, reserved{false}, b_ready{false}, stop{false};
  std::atomic<int> done{0};
};

asio::awaitable<void> wait_for(const std::atomic<bool>& flag) {
  while (!flag.load()) co_await sleep_for(10ms);
}

// ---- the stand-in relay ----------------------------------------------------------------------

asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// Pairs the first connection (B's reservation) with the second (A's dial) and splices them.
asio::awaitable<void> run_relay(Shared& sh) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address(kRelayIp), kRelayPort));
  sh.relay_ready = true;
  auto b = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
  {
    std::lock_guard lock(sh.m);
    sh.observed_b = tcp_addr(b->remote_endpoint());
  }
  sh.reserved = true;
  auto a = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
  {
    std::lock_guard lock(sh.m);
    sh.observed_a = tcp_addr(a->remote_endpoint());
  }
  asio::co_spawn(ex, pump(a, b), asio::detached);
  asio::co_spawn(ex, pump(b, a), asio::detached);
  co_await wait_for(sh.stop);
}

// ---- the hosts' transport --------------------------------------------------------------------

// Direct addresses go to TCP (with port reuse). Dialing the circuit address reaches the relay;
// "listening" on it makes one connection to the relay that stands for the reservation, and
// hands it out as the accepted relayed connection.
class NatRelayTransport final : public transport::Transport {
 public:
  explicit NatRelayTransport(asio::any_io_executor ex)
      : tcp_(std::make_shared<transport::TcpTransport>(
            ex, transport::TcpOptions{.connect_timeout = 3s, .port_reuse = true})) {}

  bool can_dial(const Multiaddr& a) const override {
    return tcp_->can_dial(StandInRelayTransport::circuit(a) ? StandInRelayTransport::underlying(a) : a);
  }
  bool can_listen(const Multiaddr& a) const override { return can_dial(a); }
  asio::awaitable<Result<transport::Connection>> dial(Multiaddr addr) override {
    if (!StandInRelayTransport::circuit(addr)) co_return co_await tcp_->dial(std::move(addr));
    auto c = co_await tcp_->dial(StandInRelayTransport::underlying(addr));
    if (c) c->remote_addr = addr.without_peer_id();
    co_return c;
  }
  Result<transport::ListenerPtr> listen(const Multiaddr& addr) override {
    if (!StandInRelayTransport::circuit(addr)) return tcp_->listen(addr);
    return transport::ListenerPtr(std::make_unique<Reservation>(tcp_, addr));
  }

 private:
  class Reservation final : public transport::Listener {
   public:
    Reservation(std::shared_ptr<transport::TcpTransport> tcp, Multiaddr addr)
        : tcp_(std::move(tcp)), addr_(std::move(addr)) {}
    const Multiaddr& local_addr() const override { return addr_; }
    asio::awaitable<Result<transport::Connection>> accept() override {
      if (!used_) {
        used_ = true;
        auto c = co_await tcp_->dial(StandInRelayTransport::underlying(addr_));
        if (c) c->remote_addr = addr_;
        co_return c;
      }
      // One relayed connection per reservation; then nothing until closed.
      // Held by this frame only: close() after the frame is gone (run-time teardown) finds nothing.
      auto forever = std::make_shared<Notifier>(co_await asio::this_coro::executor);
      closed_ = forever;
      co_await forever->wait();
      co_return make_error("closed");
    }
    void close() override {
      if (auto t = closed_.lock()) t->notify();
    }

   private:
    std::shared_ptr<transport::TcpTransport> tcp_;
    Multiaddr addr_;
    bool used_ = false;
    std::weak_ptr<Notifier> closed_;
  };

  std::shared_ptr<transport::TcpTransport> tcp_;
};

// ---- one host --------------------------------------------------------------------------------

struct HostSetup {
  std::string lan_ip;
  bool is_b;
};

asio::awaitable<void> run_host(asio::any_io_executor ex, Shared& sh, HostSetup setup) {
  NodeOptions opts;
  opts.noise = true;
  opts.transport = std::make_shared<NatRelayTransport>(ex);
  opts.swarm.setup_timeout = 5s;
  TestNode node(ex, opts);
  CO_ASSERT(node.swarm->listen(ma("/ip4/" + setup.lan_ip + "/tcp/0")).has_value());

  EventQueue<dcutr::Event> events(ex, 8);
  dcutr::Config config;
  config.exchange_timeout = 5s;
  config.direct_wait = 3s;
  config.close_relayed_after = std::nullopt;
  config.local_addresses = [&sh, is_b = setup.is_b] {
    std::lock_guard lock(sh.m);
    auto& o = is_b ? sh.observed_b : sh.observed_a;
    return o ? std::vector<Multiaddr>{*o} : std::vector<Multiaddr>{};
  };
  auto d = Dcutr::create(node.swarm, config, sink_into<dcutr::Event>(events));

  if (setup.is_b) {
    {
      std::lock_guard lock(sh.m);
      sh.peer_b = node.peer;
    }
    CO_ASSERT(node.swarm->listen(relay_circuit()).has_value());
    sh.b_ready = true;
  } else {
    co_await wait_for(sh.reserved);
    std::optional<PeerId> b;
    {
      std::lock_guard lock(sh.m);
      b = sh.peer_b;
    }
    CO_ASSERT(b.has_value());
    CO_ASSERT(node.swarm->dial(ma(relay_circuit().to_string() + "/p2p/" + b->to_string())).has_value());
  }
  auto e = co_await events.receive();
  {
    std::lock_guard lock(sh.m);
    (setup.is_b ? sh.result_b : sh.result_a) = e;
  }
  // Both keep their connections until both have their outcome.
  ++sh.done;
  while (sh.done.load() < 2) co_await sleep_for(10ms);
  node.stop();
}

void run_in(const netns::Namespace& ns, std::function<asio::awaitable<void>(asio::any_io_executor)> body,
            std::string& failure) {
  netns::Thread t(ns, [&] {
    try {
      run_test(body, 40s);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (auto r = t.join(); !r) failure = r.error().chain();
}

Result<void> nat_router(netns::Namespace& router, const std::string& wan_gateway) {
  if (auto r = router.add_route("default", wan_gateway); !r) return r;
  if (auto r = router.enable_forwarding(); !r) return r;
  if (auto r = router.masquerade("wan"); !r) return r;
  // Unsolicited connections from outside are dropped, not refused: a reset would kill the
  // other side's half of a simultaneous open that arrives a moment early.
  return router.nft(
      "table inet vkt_fw {\n"
      "  chain input { type filter hook input priority 0; policy accept; iifname \"wan\" ct state new drop; }\n"
      "  chain forward { type filter hook forward priority 0; policy accept; iifname \"wan\" ct state new drop; }\n"
      "}\n");
}

// The internet ("net", where the relay runs), two NAT routers and a host behind each.
struct NatLab {
  netns::Lab lab;
  netns::Namespace *net = nullptr, *ha = nullptr, *hb = nullptr;

  Result<void> build() {
    auto n = lab.add("net"), ra = lab.add("rta"), rb = lab.add("rtb"), a = lab.add("ha"), b = lab.add("hb");
    for (auto* r : {&n, &ra, &rb, &a, &b}) {
      if (!*r) return r->error();
    }
    net = *n;
    ha = *a;
    hb = *b;
    std::vector<Result<void>> steps;
    steps.push_back(netns::link(**ra, "wan", "100.64.1.2/24", *net, "ra", "100.64.1.1/24"));
    steps.push_back(netns::link(**rb, "wan", "100.64.2.2/24", *net, "rb", "100.64.2.1/24"));
    steps.push_back(netns::link(*ha, "eth0", "10.0.1.2/24", **ra, "lan", "10.0.1.1/24"));
    steps.push_back(netns::link(*hb, "eth0", "10.0.2.2/24", **rb, "lan", "10.0.2.1/24"));
    steps.push_back(net->enable_forwarding());
    steps.push_back(ha->add_route("default", "10.0.1.1"));
    steps.push_back(hb->add_route("default", "10.0.2.1"));
    steps.push_back(nat_router(**ra, "100.64.1.1"));
    steps.push_back(nat_router(**rb, "100.64.2.1"));
    for (auto& r : steps) {
      if (!r) return r;
    }
    return {};
  }
};

TEST(DcutrNat, HolePunchesThroughTwoNats) {
  if (auto why = netns::unavailable_reason()) GTEST_SKIP() << *why;
  NatLab nat;
  auto built = nat.build();
  ASSERT_TRUE(built) << built.error().chain();
  auto& net = *nat.net;
  auto& ha = *nat.ha;
  auto& hb = *nat.hb;

  Shared sh;
  std::string relay_failure, a_failure, b_failure;
  std::thread relay([&] { run_in(net, [&](asio::any_io_executor) { return run_relay(sh); }, relay_failure); });
  while (!sh.relay_ready.load() && relay_failure.empty()) std::this_thread::sleep_for(10ms);
  std::thread host_b([&] {
    run_in(hb, [&](asio::any_io_executor ex) { return run_host(ex, sh, HostSetup{"10.0.2.2", true}); }, b_failure);
  });
  std::thread host_a([&] {
    run_in(ha, [&](asio::any_io_executor ex) { return run_host(ex, sh, HostSetup{"10.0.1.2", false}); }, a_failure);
  });
  host_a.join();
  host_b.join();
  sh.stop = true;
  relay.join();
  ASSERT_EQ(a_failure, "");
  ASSERT_EQ(b_failure, "");
  ASSERT_EQ(relay_failure, "");

  // The relay saw each host at its router's public address, from the host's listen port.
  ASSERT_TRUE(sh.observed_a && sh.observed_b);
  EXPECT_EQ(sh.observed_a->front().value_text(), "100.64.1.2");
  EXPECT_EQ(sh.observed_b->front().value_text(), "100.64.2.2");
  ASSERT_TRUE(sh.result_a && sh.result_b);
  auto* a = std::get_if<dcutr::Succeeded>(&*sh.result_a);
  auto* b = std::get_if<dcutr::Succeeded>(&*sh.result_b);
  ASSERT_TRUE(a) << std::get<dcutr::Failed>(*sh.result_a).error;
  ASSERT_TRUE(b) << std::get<dcutr::Failed>(*sh.result_b).error;
  EXPECT_TRUE(b->initiator);
  EXPECT_FALSE(a->initiator);
  // Direct, router to router: not through the relay's address.
  EXPECT_EQ(a->address, *sh.observed_b);
  EXPECT_EQ(b->address, *sh.observed_a);
}

// ---- the same over the circuit relay v2 client -----------------------------------------------

struct RelayShared {
  std::mutex m;
  std::optional<PeerId> relay_peer, peer_b;
  std::optional<dcutr::Event> result_a, result_b;
  std::optional<Multiaddr> listen_a, listen_b;
  std::atomic<bool> relay_ready{false}, b_ready{false}, stop{false};
  std::atomic<int> done{0};
};

asio::awaitable<void> run_mini_relay(asio::any_io_executor ex, RelayShared& sh) {
  MiniRelay r(ex, fmt::format("/ip4/{}/tcp/{}", kRelayIp, kRelayPort));
  {
    std::lock_guard lock(sh.m);
    sh.relay_peer = r.node.peer;
  }
  sh.relay_ready = true;
  co_await wait_for(sh.stop);
  r.stop();
}

// A host with TCP (port reuse) and the relay transport and client; it offers the address the
// relay's identify observed for it.
asio::awaitable<void> run_relayed_host(asio::any_io_executor ex, RelayShared& sh, HostSetup setup) {
  auto rt = relay::RelayTransport::create();
  NodeOptions opts;
  opts.noise = true;
  opts.with_ping = false;
  opts.swarm.setup_timeout = 5s;
  opts.transport = std::make_shared<transport::TransportSet>(std::vector<transport::TransportPtr>{
      std::make_shared<transport::TcpTransport>(ex, transport::TcpOptions{.connect_timeout = 3s, .port_reuse = true}),
      rt});
  TestNode node(ex, opts);
  auto listen = node.swarm->listen(ma("/ip4/" + setup.lan_ip + "/tcp/0"));
  CO_ASSERT(listen.has_value());
  std::optional<PeerId> relay_peer;
  {
    std::lock_guard lock(sh.m);
    relay_peer = sh.relay_peer;
    (setup.is_b ? sh.listen_b : sh.listen_a) = *listen;
  }
  CO_ASSERT(relay_peer.has_value());
  EventQueue<relay::Event> relay_events(ex, 64);
  auto client = relay::Client::create(node.swarm, rt, relay::Config{}, sink_into<relay::Event>(relay_events));

  EventQueue<dcutr::Event> events(ex, 8);
  dcutr::Config config;
  config.exchange_timeout = 5s;
  config.direct_wait = 3s;
  config.close_relayed_after = std::nullopt;
  identify::Identify* id = node.identify.get();
  config.local_addresses = [id, rp = *relay_peer] {
    const identify::Info* info = id->info(rp);
    if (!info || !info->observed_addr) return std::vector<Multiaddr>{};
    return std::vector<Multiaddr>(1, *info->observed_addr);
  };
  auto d = Dcutr::create(node.swarm, config, sink_into<dcutr::Event>(events));

  Multiaddr circuit = ma(fmt::format("/ip4/{}/tcp/{}/p2p/{}/p2p-circuit", kRelayIp, kRelayPort, relay_peer->to_string()));
  if (setup.is_b) {
    CO_ASSERT(node.swarm->listen(circuit).has_value());
    for (;;) {
      auto e = co_await relay_events.receive();
      CO_ASSERT(e.has_value());
      if (std::holds_alternative<relay::ReservationAccepted>(*e)) break;
    }
    {
      std::lock_guard lock(sh.m);
      sh.peer_b = node.peer;
    }
    sh.b_ready = true;
  } else {
    co_await wait_for(sh.b_ready);
    std::optional<PeerId> b;
    {
      std::lock_guard lock(sh.m);
      b = sh.peer_b;
    }
    CO_ASSERT(node.swarm->dial(ma(circuit.to_string() + "/p2p/" + b->to_string())).has_value());
  }
  auto e = co_await events.receive();
  {
    std::lock_guard lock(sh.m);
    (setup.is_b ? sh.result_b : sh.result_a) = e;
  }
  ++sh.done;
  while (sh.done.load() < 2) co_await sleep_for(10ms);
  client->shutdown();
  node.stop();
  relay_events.close();
}

TEST(DcutrNat, HolePunchesOverTheRelayClient) {
  if (auto why = netns::unavailable_reason()) GTEST_SKIP() << *why;
  NatLab nat;
  auto built = nat.build();
  ASSERT_TRUE(built) << built.error().chain();
  RelayShared sh;
  std::string relay_failure, a_failure, b_failure;
  std::thread relay_thread(
      [&] { run_in(*nat.net, [&](asio::any_io_executor ex) { return run_mini_relay(ex, sh); }, relay_failure); });
  while (!sh.relay_ready.load() && relay_failure.empty()) std::this_thread::sleep_for(10ms);
  std::thread host_b([&] {
    run_in(*nat.hb, [&](asio::any_io_executor ex) { return run_relayed_host(ex, sh, HostSetup{"10.0.2.2", true}); },
           b_failure);
  });
  std::thread host_a([&] {
    run_in(*nat.ha, [&](asio::any_io_executor ex) { return run_relayed_host(ex, sh, HostSetup{"10.0.1.2", false}); },
           a_failure);
  });
  host_a.join();
  host_b.join();
  sh.stop = true;
  relay_thread.join();
  ASSERT_EQ(a_failure, "");
  ASSERT_EQ(b_failure, "");
  ASSERT_EQ(relay_failure, "");
  ASSERT_TRUE(sh.result_a && sh.result_b && sh.listen_a && sh.listen_b);
  auto* a = std::get_if<dcutr::Succeeded>(&*sh.result_a);
  auto* b = std::get_if<dcutr::Succeeded>(&*sh.result_b);
  ASSERT_TRUE(a) << std::get<dcutr::Failed>(*sh.result_a).error;
  ASSERT_TRUE(b) << std::get<dcutr::Failed>(*sh.result_b).error;
  EXPECT_TRUE(b->initiator);
  // Router to router, at each host's listen port.
  auto port = [](const Multiaddr& m) { return *m.components()[1].port_value(); };
  EXPECT_EQ(a->address.front().value_text(), "100.64.2.2");
  EXPECT_EQ(port(a->address), port(*sh.listen_b));
  EXPECT_EQ(b->address.front().value_text(), "100.64.1.2");
  EXPECT_EQ(port(b->address), port(*sh.listen_a));
}

}  // namespace
}  // namespace vellumark::test
