// The circuit relay client against js-libp2p (relay_peer.mjs) on loopback: a reservation at a
// js relay server (limits as js writes them, renewal), relayed connections between our host and
// a js peer in both directions, and between two of our hosts, all carrying job-protocol
// requests over the real stack (Noise, Yamux).
#include "../support/node_process.hpp"
#include "../swarm/test_host.hpp"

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

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// relay_peer.mjs as a child process: JSON commands on its stdin, JSON events from its stdout.
class JsProcess {
 public:
  // Gives the reason the tests cannot run here, or nullopt when they can. Each test asks this
  // before it starts a child process and turns a reason into a skip, so a machine without node or
  // the npm modules does not report failures.
  static std::optional<std::string> unavailable() {
    if (std::string(VK_NODE_EXECUTABLE).empty()) return "node is not installed";
    if (!std::filesystem::exists(std::filesystem::path(VK_INTEROP_DIR) / "node_modules" / "@libp2p" /
                                 "circuit-relay-v2")) {
      return "tests/interop/node_modules lacks @libp2p/circuit-relay-v2 (run scripts/setup)";
    }
    return std::nullopt;
  }

  explicit JsProcess(std::vector<std::string> args)
      : node_(VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/relay_peer.mjs", std::move(args)) {}

  void send(const json::object& cmd) {
    if (!node_.send_line(json::serialize(cmd))) throw std::runtime_error("cannot write to the js peer");
  }

  // The next event named `name` (others are skipped); throws after the timeout.
  json::object expect(std::string_view name, std::chrono::milliseconds timeout = 30s) {
    // One deadline covers the whole call: skipped events use up the same budget instead of
    // restarting the wait. Once it has passed, the remainder is clamped to 0 ms, never negative.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto o = node_.next(left.count() > 0 ? left : 0ms);
      if (!o) throw std::runtime_error("no '" + std::string(name) + "' event from the js peer");
      // Skipped events are consumed, not put back, so callers must expect events in the order the
      // js side emits them.
      if (!o->contains("event")) continue;
      // The name is compared before the error check, so expect("error") returns that event, while
      // an error met during any other wait ends it at once with the js text instead of running
      // into the timeout.
      if (o->at("event").as_string() == name) return std::move(*o);
      if (o->at("event").as_string() == "error") throw std::runtime_error("js peer: " + json::serialize(*o));
    }
  }

 private:
  testing::NodeProcess node_;
};

// A js node and what it said when it started.
struct JsNode {
  // Members are initialised in declaration order and each needs the one before: hello is read from
  // process, then peer and addr come out of hello. Keep this order.
  JsProcess process;
  json::object hello;
  PeerId peer;
  std::string addr;  // its TCP address with /p2p

  // Blocks until the child reports "listening", so a constructed JsNode can be dialed right away;
  // a child that never does makes the constructor throw. Only the first listed address is used.
  explicit JsNode(std::vector<std::string> args)
      : process(std::move(args)),
        hello(process.expect("listening")),
        peer(PeerId::from_string(std::string(hello.at("peer").as_string())).value()),
        addr(hello.at("addrs").as_array().at(0).as_string()) {}
};

// Two lower-case digits per byte, the form in which the js peer's events carry data: {0x0c}
// becomes "0c", with its leading zero kept.
std::string relay_hex(const request_response::Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Our node (Noise, Yamux, TCP and the relay transport) on its own thread; the test thread drives
// it through its strand.
class OurRelayClient {
 public:
  // The work guard keeps run() from returning while nothing is posted yet. The thread starts first
  // because the rest of the setup goes through call(), which needs someone running io_; this way
  // node_ and client_ are built on the strand that later uses them.
  explicit OurRelayClient(relay::Config relay_config = {})
      : strand_(asio::make_strand(io_)), work_(io_.get_executor()), relay_events_(strand_, 64) {
    thread_ = std::thread([this] { io_.run(); });
    call([&] {
      // The same RelayTransport goes into the swarm's transport set and into the relay client.
      // That link is what makes a /p2p-circuit listen or dial on the swarm show up as events in
      // relay_events_.
      auto rt = relay::RelayTransport::create();
      NodeOptions opts;
      opts.noise = true;
      opts.with_ping = false;
      opts.job.request_timeout = 10s;
      opts.transport = std::make_shared<transport::TransportSet>(
          std::vector<transport::TransportPtr>{std::make_shared<transport::TcpTransport>(strand_), rt});
      node_ = std::make_unique<TestNode>(strand_, opts);
      client_ = relay::Client::create(node_->swarm, rt, relay_config, sink_into<relay::Event>(relay_events_));
      node_->listen();
    });
  }
  // Shutdown, stop and destruction run on the strand, so they cannot overlap with handlers of the
  // node. The client goes before the node because it was created on the node's swarm.
  ~OurRelayClient() {
    call([&] {
      client_->shutdown();
      node_->stop();
      relay_events_.close();
      client_.reset();
      node_.reset();
    });
    work_.reset();
    // stop() makes run() return even if operations are still pending. The join has to come before
    // the members are destroyed, since the thread uses io_ and a joinable std::thread terminates
    // the program when destroyed.
    io_.stop();
    thread_.join();
  }

  // Runs f on the strand and blocks for its result; an exception from f is rethrown here by get().
  // Lambdas may capture the caller's locals by reference because the caller waits. Never use it
  // from the io thread: that is the only thread running io_, so it would wait for itself.
  template <class F>
  std::invoke_result_t<F> call(F f) {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(strand_, [task] { (*task)(); });
    return fut.get();
  }
  template <class T>
  T await(asio::awaitable<T> op, std::chrono::seconds timeout = 30s) {
    // co_spawn passes a default-constructed value along with an exception, so the result is
    // wrapped in an optional and T itself needs no default constructor.
    auto wrap = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> {
      T v = co_await std::move(o);
      co_return std::optional<T>(std::move(v));
    };
    auto fut = asio::co_spawn(strand_, wrap(std::move(op)), asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("our host: no event in time");
    return std::move(*fut.get());
  }
  template <class T>
  T relay_event() {
    // The queue is a parameter, not a capture: parameters are kept in the coroutine frame, while
    // captures would die with the lambda if await() gave up first.
    auto wait = [](EventQueue<relay::Event> q) -> asio::awaitable<T> {
      for (;;) {
        auto e = co_await q.receive();
        if (!e) throw std::runtime_error("relay event queue closed");
        // Events of other types are dropped on the way, so ask for relay events in the order they
        // happen.
        if (auto* t = std::get_if<T>(&*e)) co_return std::move(*t);
      }
    };
    return await(wait(relay_events_));
  }
  TestNode& node() { return *node_; }

  // Listens through the relay and waits for the reservation.
  relay::ReservationAccepted reserve_at(const std::string& relay_addr) {
    auto listen = Multiaddr::parse(relay_addr + "/p2p-circuit").value();
    auto r = call([&] { return node_->swarm->listen(listen); });
    // A refused listen is reported here with its cause, rather than as a missing event 30 s later.
    if (!r) throw std::runtime_error("listen through the relay: " + r.error().chain());
    return relay_event<relay::ReservationAccepted>();
  }

 private:
  // io_ stays first: the strand, the work guard and the queue are built from it and must be
  // destroyed before it.
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  EventQueue<relay::Event> relay_events_;
  std::unique_ptr<TestNode> node_;
  std::shared_ptr<relay::Client> client_;
};

// Sends a job request from `from` to `to` and answers it there; checks both ends.
void request_between(OurRelayClient& from, OurRelayClient& to, request_response::Bytes data, request_response::Bytes answer) {
  auto id = from.call([&] { return from.node().job->send_request(to.node().peer, data); });
  // Requests and responses come from each host's own job events, so the request has to be taken
  // and answered at `to` before waiting for the response at `from`.
  auto req = to.await(to.node().job_event<request_response::Request>());
  EXPECT_EQ(req.peer, from.node().peer);
  EXPECT_EQ(req.request, data);
  EXPECT_TRUE(to.call([&] { return bool(to.node().job->respond(std::move(req.channel), answer)); }));
  auto resp = from.await(from.node().job_event<request_response::Response>());
  EXPECT_EQ(resp.request_id, id);
  EXPECT_EQ(resp.response, answer);
}

TEST(RelayWithJs, ReservationAndRelayedConnectionsWithAJsPeerBothWays) {
  if (auto why = JsProcess::unavailable()) GTEST_SKIP() << *why;
  JsNode relay_node({"relay"});
  JsNode js({"peer", relay_node.addr + "/p2p-circuit"});
  // The js peer can be reached through the relay only once it holds a reservation, so wait for
  // that before dialing it below.
  js.process.expect("reserved");
  OurRelayClient us;

  // Our reservation at the js relay, with the limits js grants by default: two minutes (written
  // as 120000 in milliseconds) and 128 KiB.
  auto accepted = us.reserve_at(relay_node.addr);
  EXPECT_EQ(accepted.relay_peer, relay_node.peer);
  EXPECT_FALSE(accepted.renewed);
  EXPECT_EQ(accepted.limit.duration, std::chrono::seconds(120));
  EXPECT_EQ(accepted.limit.data, 131072u);
  EXPECT_FALSE(accepted.relay_addrs.empty());
  auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch()).count());
  // expire is an absolute Unix time in seconds. Asking for more than one of the two hours leaves
  // ample room for rounding and elapsed time.
  EXPECT_GT(accepted.expire, now + 3600);  // js grants two hours

  // We dial the js peer through the relay and send it a request.
  auto circuit = Multiaddr::parse(relay_node.addr + "/p2p-circuit/p2p/" + js.peer.to_string()).value();
  // A true result only means that the dial was started; the outcome arrives as events. ASSERT
  // stops here because the waits below would otherwise run to their timeouts.
  ASSERT_TRUE(us.call([&] { return bool(us.node().swarm->dial(circuit)); }));
  auto out = us.relay_event<relay::OutboundCircuitEstablished>();
  EXPECT_EQ(out.destination, js.peer);
  EXPECT_EQ(out.limit.duration, std::chrono::seconds(120));
  // The filter is needed because our swarm is also connected to the relay itself, and that
  // connection must not be taken for the relayed one.
  auto est = us.await(us.node().swarm_event<swarm::ConnectionEstablished>(
      [&](const swarm::ConnectionEstablished& e) { return e.peer == js.peer; }));
  EXPECT_EQ(est.role, swarm::Role::Dialer);
  EXPECT_TRUE(est.address.contains(multiaddr::Code::P2pCircuit));
  // The event may concern another peer, so read on until one names us.
  auto conn = js.process.expect("connection");
  while (conn.at("peer").as_string() != us.node().peer.to_string()) conn = js.process.expect("connection");
  EXPECT_TRUE(conn.at("limited").as_bool());
  auto id = us.call([&] { return us.node().job->send_request(js.peer, {1, 2, 3}); });
  auto resp = us.await(us.node().job_event<request_response::Response>());
  EXPECT_EQ(resp.request_id, id);
  // The js peer answers with the bytes reversed, so {1, 2, 3} comes back as {3, 2, 1} and a plain
  // echo would not pass.
  EXPECT_EQ(resp.response, (request_response::Bytes{3, 2, 1}));
  auto js_req = js.process.expect("request");
  EXPECT_NE(std::string(js_req.at("addr").as_string()).find("/p2p-circuit"), std::string::npos);

  // A second js peer, with no reservation of its own, dials us through our reservation.
  JsNode js2({"peer"});
  auto ours = relay_node.addr + "/p2p-circuit/p2p/" + us.node().peer.to_string();
  // "0a0b" is hex for the two bytes checked below. The 20 s limit is shorter than our own 30 s
  // waits.
  js2.process.send({{"cmd", "request"}, {"addr", ours}, {"data", "0a0b"}, {"timeout_ms", 20000}});
  auto in = us.relay_event<relay::InboundCircuitEstablished>();
  EXPECT_EQ(in.source, js2.peer);
  EXPECT_EQ(in.relay_peer, relay_node.peer);
  auto req = us.await(us.node().job_event<request_response::Request>());
  EXPECT_EQ(req.peer, js2.peer);
  EXPECT_EQ(req.request, (request_response::Bytes{0x0a, 0x0b}));
  auto info = us.call([&] { return us.node().swarm->connections(js2.peer); });
  // ASSERT, because info[0] is read next.
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].role, swarm::Role::Listener);
  EXPECT_TRUE(info[0].remote_addr.contains(multiaddr::Code::P2pCircuit));
  EXPECT_TRUE(us.call([&] { return bool(us.node().job->respond(std::move(req.channel), {0x0c})); }));
  auto js_resp = js2.process.expect("response");
  EXPECT_EQ(js_resp.at("data").as_string(), relay_hex({0x0c}));
}

TEST(RelayWithJs, OurHostsReachEachOtherThroughAJsRelay) {
  if (auto why = JsProcess::unavailable()) GTEST_SKIP() << *why;
  JsNode relay_node({"relay"});
  OurRelayClient a, b;
  // Only a reserves; b needs no slot of its own to dial. The reservation must be in place before b
  // dials.
  a.reserve_at(relay_node.addr);
  auto circuit = Multiaddr::parse(relay_node.addr + "/p2p-circuit/p2p/" + a.node().peer.to_string()).value();
  ASSERT_TRUE(b.call([&] { return bool(b.node().swarm->dial(circuit)); }));
  auto est = b.await(b.node().swarm_event<swarm::ConnectionEstablished>(
      [&](const swarm::ConnectionEstablished& e) { return e.peer == a.node().peer; }));
  EXPECT_TRUE(est.address.contains(multiaddr::Code::P2pCircuit));
  auto in = a.relay_event<relay::InboundCircuitEstablished>();
  EXPECT_EQ(in.source, b.node().peer);
  request_between(b, a, {1, 2}, {3});
  // This request travels against the direction of the dial: b opened the connection, yet a can use
  // it to send. The count below shows that no second connection was made for it.
  request_between(a, b, {4}, {5, 6});
  // Only the relayed connection joins them.
  EXPECT_EQ(a.call([&] { return a.node().swarm->connections(b.node().peer).size(); }), 1u);
}

TEST(RelayWithJs, RenewsTheReservationBeforeTheJsRelayDropsIt) {
  if (auto why = JsProcess::unavailable()) GTEST_SKIP() << *why;
  JsNode relay_node({"relay", R"({"reservationTtl":4000})"});
  relay::Config cfg;
  // Going by a renewal at three quarters of the lifetime, a 4 s reservation is due after 3 s. The
  // minimum delay must lie below that, or the renewal would come too late.
  cfg.schedule.min_renewal_delay = 500ms;
  OurRelayClient us(cfg);
  auto first = us.reserve_at(relay_node.addr);
  EXPECT_FALSE(first.renewed);
  auto second = us.relay_event<relay::ReservationAccepted>();
  EXPECT_TRUE(second.renewed);
  // Renewal must not move the expiry backwards; equality is allowed as the value has whole-second
  // resolution.
  EXPECT_GE(second.expire, first.expire);
}

}  // namespace
}  // namespace vellumark::test
