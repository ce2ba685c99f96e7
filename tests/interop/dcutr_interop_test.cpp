// Hole punching with js-libp2p (dcutr_peer.mjs) behind NATs, in network namespaces: a js relay
// (circuit relay v2 server, AutoNAT service) on the "internet", a js peer behind router A, our
// host behind router B. The two hosts first meet over the relay; DCUtR must then leave them a
// direct connection that carries job-protocol requests.
//
// The address plan avoids every range js counts as private (RFC 1918, 100.64/10, the
// documentation nets): js's DCUtR offers and dials public addresses only.
//
// Routers: A drops every unsolicited inbound connection (address- and port-dependent filtering).
// js dials from ephemeral ports and never from its listen port, so no peer can reach js through
// such a router, and no TCP simultaneous open with js can line up either. B stands in for an
// endpoint-independent ("full cone") router: our connections leave from our listen port (port
// reuse) and masquerade keeps it, so the mapping our relay connection opened is B's public
// address at that port, and a full-cone router passes any peer's packets to it. nft has no such
// filter, so a forward of that one port plays its part.
//
// In both roles the direct connection is js's dial reaching our listener. As the side that
// starts the exchange, js asks its dial to upgrade as the listener (initiator: false), but its
// dial queue drops that option, so it upgrades as the dialer: right for landing on a listener,
// though in a true simultaneous open with a peer following the protocol both would dial.
#include "../support/netns.hpp"
#include "netns_js_node.hpp"
#include "../swarm/test_host.hpp"

#include "libp2p/dcutr/dcutr.hpp"
#include "libp2p/relay/client.hpp"
#include "libp2p/relay/transport.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/transport_set.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>
#include <typeinfo>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr std::string_view kPunchRelayIp = "5.0.1.1";
constexpr std::uint16_t kPunchRelayPort = 7000;
constexpr std::string_view kRouterAIp = "5.0.1.2";
constexpr std::string_view kRouterBIp = "5.0.2.2";
// Our host's listen port, which its dials leave from too.
constexpr std::uint16_t kOurPort = 4001;

std::optional<std::string> punch_unavailable() {
  if (auto why = netns::unavailable_reason()) return why;
  if (std::string(VK_NODE_EXECUTABLE).empty()) return "node is not installed";
  if (!std::filesystem::exists(std::filesystem::path(VK_INTEROP_DIR) / "node_modules" / "@libp2p" / "dcutr")) {
    return "tests/interop/node_modules lacks @libp2p/dcutr (run scripts/setup)";
  }
  if (auto r = netns::run_command({"nft", "--version"}); !r) return "nft is not installed";
  return std::nullopt;
}

// ---- the namespaces -------------------------------------------------------------------------

Result<void> punch_router(netns::Namespace& router, const std::string& wan_gateway,
                          std::optional<std::string> cone_host) {
  if (auto r = router.add_route("default", wan_gateway); !r) return r;
  if (auto r = router.enable_forwarding(); !r) return r;
  if (auto r = router.masquerade("wan"); !r) return r;
  std::string forward;
  if (cone_host) {
    if (auto r = router.nft(fmt::format("table ip vkt_cone {{\n"
                                        "  chain prerouting {{ type nat hook prerouting priority dstnat; "
                                        "iifname \"wan\" tcp dport {} dnat to {}:{}; }}\n"
                                        "}}\n",
                                        kOurPort, *cone_host, kOurPort));
        !r)
      return r;
    forward = "ct status dnat accept; ";
  }
  // Dropped, not refused: a reset would end the other side's dial at once.
  return router.nft(fmt::format(
      "table inet vkt_fw {{\n"
      "  chain input {{ type filter hook input priority 0; policy accept; iifname \"wan\" ct state new drop; }}\n"
      "  chain forward {{ type filter hook forward priority 0; policy accept; {}iifname \"wan\" ct state new drop; }}\n"
      "}}\n",
      forward));
}

struct PunchLab {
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
    steps.push_back(netns::link(**ra, "wan", fmt::format("{}/24", kRouterAIp), *net, "ra", "5.0.1.1/24"));
    steps.push_back(netns::link(**rb, "wan", fmt::format("{}/24", kRouterBIp), *net, "rb", "5.0.2.1/24"));
    steps.push_back(netns::link(*ha, "eth0", "10.0.1.2/24", **ra, "lan", "10.0.1.1/24"));
    steps.push_back(netns::link(*hb, "eth0", "10.0.2.2/24", **rb, "lan", "10.0.2.1/24"));
    steps.push_back(net->enable_forwarding());
    steps.push_back(ha->add_route("default", "10.0.1.1"));
    steps.push_back(hb->add_route("default", "10.0.2.1"));
    steps.push_back(punch_router(**ra, "5.0.1.1", std::nullopt));
    steps.push_back(punch_router(**rb, "5.0.2.1", "10.0.2.2"));
    for (auto& r : steps) {
      if (!r) return r;
    }
    return {};
  }
};

// ---- a js node in a namespace -----------------------------------------------------------------

class JsPunchNode : public NetnsJsNode {
 public:
  JsPunchNode(const netns::Namespace& ns, std::vector<std::string> args)
      : NetnsJsNode(ns, "dcutr_peer.mjs", std::move(args)) {}
};

bool has_circuit(const json::object& o) {
  return std::string_view(o.at("addr").as_string()).find("/p2p-circuit") != std::string_view::npos;
}

// ---- our host in a namespace ------------------------------------------------------------------

// TCP with port reuse, the relay transport and client, DCUtR; offering the address the relay's
// identify observed for us, as the worker does once peers agree on it. Runs on a thread inside
// the namespace; the test thread drives it through its strand.
class OurPunchHost {
 public:
  OurPunchHost(const netns::Namespace& ns, PeerId relay_peer)
      : strand_(asio::make_strand(io_)),
        work_(io_.get_executor()),
        relay_events_(strand_, 64),
        dcutr_events_(strand_, 8) {
    std::promise<Result<void>> entered;
    thread_ = std::thread([this, &ns, &entered] {
      auto r = ns.enter();
      const bool ok = r.has_value();
      entered.set_value(std::move(r));
      if (ok) io_.run();
    });
    if (auto r = entered.get_future().get(); !r) {
      thread_.join();
      throw std::runtime_error(r.error().chain());
    }
    call([&] {
      auto rt = relay::RelayTransport::create();
      NodeOptions opts;
      opts.noise = true;
      opts.with_ping = false;
      opts.swarm.setup_timeout = 5s;
      opts.job.request_timeout = 10s;
      opts.transport = std::make_shared<transport::TransportSet>(std::vector<transport::TransportPtr>{
          std::make_shared<transport::TcpTransport>(strand_,
                                                    transport::TcpOptions{.connect_timeout = 3s, .port_reuse = true}),
          rt});
      node_ = std::make_unique<TestNode>(strand_, opts);
      client_ = relay::Client::create(node_->swarm, rt, relay::Config{}, sink_into<relay::Event>(relay_events_));
      dcutr::Config config;
      config.exchange_timeout = 5s;
      config.direct_wait = 3s;
      // Kept, so that the tests see which connection a new stream takes.
      config.close_relayed_after = std::nullopt;
      identify::Identify* id = node_->identify.get();
      config.local_addresses = [id, relay_peer] {
        const identify::Info* info = id->info(relay_peer);
        if (!info || !info->observed_addr) return std::vector<Multiaddr>{};
        return std::vector<Multiaddr>(1, info->observed_addr->without_peer_id());
      };
      dcutr_ = dcutr::Dcutr::create(node_->swarm, config, sink_into<dcutr::Event>(dcutr_events_));
      auto l = node_->swarm->listen(Multiaddr::parse(fmt::format("/ip4/10.0.2.2/tcp/{}", kOurPort)).value());
      if (!l) throw std::runtime_error("listen: " + l.error().chain());
    });
  }
  ~OurPunchHost() {
    call([&] {
      client_->shutdown();
      node_->stop();
      relay_events_.close();
      dcutr_events_.close();
      dcutr_.reset();
      client_.reset();
      node_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class F>
  std::invoke_result_t<F> call(F f) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(strand_, [task] { (*task)(); });
    return fut.get();
  }
  template <class T>
  T await(asio::awaitable<T> op, std::string_view what, std::chrono::seconds timeout = 20s) {
    auto wrap = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> {
      T v = co_await std::move(o);
      co_return std::optional<T>(std::move(v));
    };
    auto fut = asio::co_spawn(strand_, wrap(std::move(op)), asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("our host: no " + std::string(what) + " in time");
    return std::move(*fut.get());
  }
  template <class T, class Event>
  T next_of(EventQueue<Event>& queue) {
    auto wait = [](EventQueue<Event> q) -> asio::awaitable<T> {
      for (;;) {
        auto e = co_await q.receive();
        if (!e) throw std::runtime_error("event queue closed");
        if (auto* t = std::get_if<T>(&*e)) co_return std::move(*t);
      }
    };
    return await(wait(queue), typeid(T).name());
  }
  dcutr::Event dcutr_event() {
    auto wait = [](EventQueue<dcutr::Event> q) -> asio::awaitable<dcutr::Event> {
      auto e = co_await q.receive();
      if (!e) throw std::runtime_error("event queue closed");
      co_return std::move(*e);
    };
    return await(wait(dcutr_events_), "DCUtR outcome");
  }

  TestNode& node() { return *node_; }

  relay::ReservationAccepted reserve_at(const Multiaddr& relay_addr) {
    auto r = call([&] { return node_->swarm->listen(Multiaddr::parse(relay_addr.to_string() + "/p2p-circuit").value()); });
    if (!r) throw std::runtime_error("listen through the relay: " + r.error().chain());
    return next_of<relay::ReservationAccepted>(relay_events_);
  }

  // Connects to the relay and waits for its identify, which tells us our address as it sees it.
  void meet_relay(const Multiaddr& relay_addr, const PeerId& relay_peer) {
    if (auto r = call([&] { return node_->swarm->dial(relay_addr); }); !r) {
      throw std::runtime_error("dial the relay: " + r.error().chain());
    }
    await(node_->identify_event<identify::Received>([&](const identify::Received& e) { return e.peer == relay_peer; }),
          "identify from the relay");
  }

  // Answers the next job request (the bytes reversed); returns the connection it arrived on.
  swarm::ConnectionInfo answer_request() {
    auto req = await(node_->job_event<request_response::Request>(), "job request");
    auto info = call([&] { return node_->swarm->connection(req.connection); });
    request_response::Bytes answer(req.request.rbegin(), req.request.rend());
    if (!call([&] { return bool(node_->job->respond(std::move(req.channel), answer)); })) {
      throw std::runtime_error("respond failed");
    }
    if (!info) throw std::runtime_error("the request's connection is gone");
    return *info;
  }

  // Sends a job request to `peer`; the answer.
  request_response::Bytes request(const PeerId& peer, request_response::Bytes data) {
    auto id = call([&] { return node_->job->send_request(peer, std::move(data)); });
    auto outcome = await(node_->next<request_response::Event, request_response::Event>(
                             [id](const request_response::Event& e) {
                               if (auto* r = std::get_if<request_response::Response>(&e)) return r->request_id == id;
                               if (auto* f = std::get_if<request_response::OutboundFailure>(&e)) return f->request_id == id;
                               return false;
                             }),
                         "job answer");
    if (auto* f = std::get_if<request_response::OutboundFailure>(&outcome)) {
      throw std::runtime_error("job request failed: " + f->error);
    }
    return std::get<request_response::Response>(outcome).response;
  }

  std::vector<swarm::ConnectionInfo> connections(const PeerId& peer) {
    return call([&] { return node_->swarm->connections(peer); });
  }

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  EventQueue<relay::Event> relay_events_;
  EventQueue<dcutr::Event> dcutr_events_;
  std::unique_ptr<TestNode> node_;
  std::shared_ptr<relay::Client> client_;
  std::shared_ptr<dcutr::Dcutr> dcutr_;
};

Multiaddr punch_relay_addr(const PeerId& relay) {
  return Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}/p2p/{}", kPunchRelayIp, kPunchRelayPort, relay.to_string()))
      .value();
}

struct PunchSetup {
  PunchLab nat;
  std::unique_ptr<JsPunchNode> relay;

  void start() {
    auto built = nat.build();
    if (!built) throw std::runtime_error(built.error().chain());
    relay = std::make_unique<JsPunchNode>(
        *nat.net, std::vector<std::string>{"relay", "--listen", fmt::format("/ip4/{}/tcp/{}", kPunchRelayIp, kPunchRelayPort)});
  }
};

// The js peer reaches us through our reservation; we accepted the relayed connection, so we
// start the exchange and js answers. js's dial reaches our listener; a job request then runs over
// the direct connection both ways, with the relayed one still open.
TEST(DcutrWithJs, JsDialsThroughTheRelayAndWeStartTheHolePunch) {
  if (auto why = punch_unavailable()) GTEST_SKIP() << *why;
  PunchSetup lab;
  lab.start();
  OurPunchHost us(*lab.nat.hb, lab.relay->peer());
  auto reservation = us.reserve_at(punch_relay_addr(lab.relay->peer()));
  EXPECT_EQ(reservation.relay_peer, lab.relay->peer());

  JsPunchNode js(*lab.nat.ha, {"peer", "--listen", "/ip4/10.0.1.2/tcp/0"});
  auto ours = punch_relay_addr(lab.relay->peer()).to_string() + "/p2p-circuit/p2p/" + us.node().peer.to_string();
  js.send({{"cmd", "request"}, {"addr", ours}, {"data", "0102"}, {"timeout_ms", 15000}});
  auto relayed = us.answer_request();
  EXPECT_TRUE(relayed.remote_addr.contains(multiaddr::Code::P2pCircuit));
  EXPECT_EQ(js.expect("response").at("data").as_string(), "0201");

  auto e = us.dcutr_event();
  auto* ok = std::get_if<dcutr::Succeeded>(&e);
  ASSERT_TRUE(ok) << std::get<dcutr::Failed>(e).error;
  EXPECT_TRUE(ok->initiator);
  EXPECT_EQ(ok->peer, js.peer());
  // js's dial, from router A's public address.
  EXPECT_EQ(ok->address.front().value_text(), kRouterAIp);
  EXPECT_FALSE(ok->address.contains(multiaddr::Code::P2pCircuit));
  js.expect("connection", [&](const json::object& o) {
    return o.at("peer").as_string() == us.node().peer.to_string() && !o.at("limited").as_bool();
  });

  // js closes the relayed connection once its dial succeeded; requests from either side run
  // over the direct one.
  EXPECT_EQ(us.request(js.peer(), {7, 8, 9}), (request_response::Bytes{9, 8, 7}));
  auto at_js = js.expect("request");
  EXPECT_FALSE(has_circuit(at_js)) << json::serialize(at_js);
  js.send({{"cmd", "request"}, {"peer", us.node().peer.to_string()}, {"data", "0a0b"}, {"timeout_ms", 10000}});
  auto direct = us.answer_request();
  EXPECT_FALSE(direct.remote_addr.contains(multiaddr::Code::P2pCircuit)) << direct.remote_addr.to_string();
  EXPECT_EQ(js.expect("response").at("data").as_string(), "0b0a");
}

// We reach the js peer through its reservation; js accepted the relayed connection, so js starts
// the exchange (we announce no public address, so js does not try a plain dial first) and we
// answer. js's dial reaches our listener; job requests then run over the direct connection.
TEST(DcutrWithJs, WeDialThroughTheRelayAndJsStartsTheHolePunch) {
  if (auto why = punch_unavailable()) GTEST_SKIP() << *why;
  PunchSetup lab;
  lab.start();
  auto relay_addr = punch_relay_addr(lab.relay->peer());
  JsPunchNode js(*lab.nat.ha,
                 {"peer", "--listen", "/ip4/10.0.1.2/tcp/0", "--reserve", relay_addr.to_string() + "/p2p-circuit"});
  js.expect("reserved");
  OurPunchHost us(*lab.nat.hb, lab.relay->peer());
  us.meet_relay(relay_addr, lab.relay->peer());
  auto theirs = Multiaddr::parse(relay_addr.to_string() + "/p2p-circuit/p2p/" + js.peer().to_string()).value();
  ASSERT_TRUE(us.call([&] { return bool(us.node().swarm->dial(theirs)); }));
  // A request over the relayed connection while the exchange runs.
  EXPECT_EQ(us.request(js.peer(), {1, 2}), (request_response::Bytes{2, 1}));
  EXPECT_TRUE(has_circuit(js.expect("request")));

  auto e = us.dcutr_event();
  auto* ok = std::get_if<dcutr::Succeeded>(&e);
  ASSERT_TRUE(ok) << std::get<dcutr::Failed>(e).error;
  EXPECT_FALSE(ok->initiator);
  EXPECT_EQ(ok->peer, js.peer());
  EXPECT_EQ(ok->address.front().value_text(), kRouterAIp);
  auto direct = us.call([&] { return us.node().swarm->connection(ok->direct_connection); });
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->role, swarm::Role::Listener);  // js's dial, accepted
  js.expect("connection", [&](const json::object& o) {
    return o.at("peer").as_string() == us.node().peer.to_string() && !o.at("limited").as_bool();
  });

  EXPECT_EQ(us.request(js.peer(), {3, 4, 5}), (request_response::Bytes{5, 4, 3}));
  auto at_js = js.expect("request");
  EXPECT_FALSE(has_circuit(at_js)) << json::serialize(at_js);
  js.send({{"cmd", "request"}, {"peer", us.node().peer.to_string()}, {"data", "0c0d"}, {"timeout_ms", 10000}});
  auto at_us = us.answer_request();
  EXPECT_FALSE(at_us.remote_addr.contains(multiaddr::Code::P2pCircuit)) << at_us.remote_addr.to_string();
  EXPECT_EQ(js.expect("response").at("data").as_string(), "0d0c");
}

}  // namespace
}  // namespace vellumark::test
