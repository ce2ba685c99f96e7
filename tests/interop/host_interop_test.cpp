// Our host against js-libp2p (host_peer.mjs), over TCP and over WebSocket, both directions:
// Noise, Yamux, identify each way, ping, and job-protocol requests from either side including
// one never answered (timeout) and one whose stream the peer resets.
#include "../support/node_process.hpp"
#include "../swarm/test_host.hpp"

#include "libp2p/transport/dns_resolver.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "libp2p/transport/transport_set.hpp"
#include "libp2p/transport/websocket_transport.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <type_traits>
#include <future>
#include <thread>

namespace vellumark::test {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// host_peer.mjs as a child process: JSON commands on its stdin, JSON events from its stdout.
class HostJsPeer {
 public:
  // The tests call this before they construct a HostJsPeer and skip with the returned text, so a
  // machine without node or its modules reports a skip and not a failure.
  static std::optional<std::string> unavailable() {
    return testing::NodeProcess::unavailable(VK_NODE_EXECUTABLE, VK_INTEROP_DIR);
  }

  // One command goes out as one line of JSON. A failed write throws, which ends the test at the
  // command that was lost and not at a later wait.
  void send(const json::object& cmd) {
    if (!proc_.send_line(json::serialize(cmd))) throw std::runtime_error("cannot write to the js peer");
  }

  // The next event named `name` (others are skipped); throws after the timeout.
  json::object expect(std::string_view name, std::chrono::milliseconds timeout = 20s) {
    // The deadline is fixed once for the whole call, so a stream of unrelated events cannot extend
    // the wait. Skipped events are dropped, not queued: callers must ask for events in the order
    // the peer prints them.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The remaining time is clamped because it turns negative once the deadline has passed.
      auto o = proc_.next(std::max(left, std::chrono::milliseconds(0)));
      if (!o) throw std::runtime_error("no '" + std::string(name) + "' event from the js peer (timed out or it ended)");
      if (!o->contains("event")) continue;
      // The name is compared before the error check, so a caller could wait for "error" itself; in
      // any other wait an error event throws with its full JSON.
      if (o->at("event").as_string() == name) return std::move(*o);
      if (o->at("event").as_string() == "error") throw std::runtime_error("js peer: " + json::serialize(*o));
    }
  }

 private:
  testing::NodeProcess proc_{VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/host_peer.mjs"};
};

std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  for (auto& e : v.as_array()) out.emplace_back(e.as_string());
  return out;
}
bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }
// Two lower-case digits per byte, so {0x0c} becomes "0c", the form the js peer uses in its "data"
// fields.
std::string hex(const request_response::Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Our node on its own thread; the test thread drives it through its strand.
class OurSide {
 public:
  // The strand and the work guard are both built from io_, so io_ must stay declared before them.
  // The guard keeps io_.run() from returning while nothing is queued yet.
  OurSide(request_response::Config job) : strand_(asio::make_strand(io_)), work_(io_.get_executor()) {
    thread_ = std::thread([this] { io_.run(); });
    // The node is built on the strand, and call() blocks until that is done, so the constructor
    // returns with both listeners bound and node_, tcp_ and ws_ set.
    call([&] {
      NodeOptions opts;
      opts.noise = true;
      opts.job = job;
      opts.ping.interval = 1s;  // the test waits for a ping after identify
      auto dns = transport::DnsResolver::create(strand_).value();
      opts.transport = std::make_shared<transport::TransportSet>(std::vector<transport::TransportPtr>{
          std::make_shared<transport::TcpTransport>(strand_),
          std::make_shared<transport::WebSocketTransport>(strand_, dns)});
      node_ = std::make_unique<TestNode>(strand_, opts);
      // Port 0 lets the system choose a free port. The address that listen returns is kept,
      // because the tests dial it and compare it with what js learns through identify.
      tcp_ = node_->swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value()).value();
      ws_ = node_->swarm->listen(Multiaddr::parse("/ip4/127.0.0.1/tcp/0/ws").value()).value();
    });
  }
  ~OurSide() {
    // The node is stopped and destroyed on its strand while the io thread still runs. Only then is
    // the context stopped and the thread joined; the other way round this call would never be
    // executed and would block.
    call([&] {
      node_->stop();
      node_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <class F>
  std::invoke_result_t<F> call(F f) {
    // The packaged_task carries the result of f, or its exception, back to the waiting thread.
    // Call this from the test thread only: on the strand, get() would block the single thread that
    // has to run the task.
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(strand_, [task] { (*task)(); });
    return fut.get();
  }
  template <class T>
  T await(asio::awaitable<T> op, std::chrono::seconds timeout = 20s) {
    // use_future needs a default-constructible result.
    auto wrap = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> {
      // The wrapper captures nothing and takes the operation by value, so the coroutine frame owns
      // all it needs after this function's lambda is gone.
      T v = co_await std::move(o);
      co_return std::optional<T>(std::move(v));
    };
    auto fut = asio::co_spawn(strand_, wrap(std::move(op)), asio::use_future);
    // Gives up after the timeout with an exception, so an event that never comes fails the test
    // and does not hang it. An exception thrown by the operation comes out of get() below.
    if (fut.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("our host: no event in time");
    return std::move(*fut.get());
  }
  TestNode& node() { return *node_; }
  // Read from the test thread without the strand: both addresses are written only during
  // construction, before call() returns there.
  const Multiaddr& addr(bool ws) const { return ws ? ws_ : tcp_; }

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<TestNode> node_;
  Multiaddr tcp_, ws_;
};

struct Case {
  const char* name;
  bool websocket;
};

class HostWithJs : public ::testing::TestWithParam<Case> {
 protected:
  // The 2 s limit is what ends the request that js leaves unanswered in exercise, well inside the
  // 20 s that await allows.
  static request_response::Config job_config() {
    request_response::Config c{{std::string(kJobProtocol)}};
    c.request_timeout = 2s;
    return c;
  }
  std::string js_addr(const json::object& hello) {
    for (auto& a : strings(hello.at("addrs"))) {
      if ((a.find("/ws/") != std::string::npos) == GetParam().websocket) return a;
    }
    throw std::runtime_error("js peer has no such address");
  }
};

// The checks shared by both directions once a connection exists.
void exercise(OurSide& us, HostJsPeer& js, const PeerId& js_peer) {
  auto& node = us.node();
  // Identify, our view of js.
  auto got = us.await(node.identify_event<identify::Received>());
  EXPECT_EQ(got.peer, js_peer);
  EXPECT_EQ(got.info.agent_version, "js-interop/1.0.0");
  EXPECT_EQ(got.info.protocol_version, "/js-interop/id/1.0.0");
  EXPECT_TRUE(contains(got.info.protocols, kJobProtocol));
  EXPECT_TRUE(contains(got.info.protocols, "/ipfs/ping/1.0.0"));
  EXPECT_FALSE(got.info.listen_addrs.empty());
  EXPECT_TRUE(got.info.observed_addr.has_value());
  // Identify, js's view of us.
  auto id = js.expect("identify");
  EXPECT_EQ(id.at("peer").as_string(), node.peer.to_string());
  EXPECT_EQ(id.at("agent").as_string(), "worker/0.1.0");
  EXPECT_EQ(id.at("protocolVersion").as_string(), "/vellumark/identify/1.0.0");
  auto protocols = strings(id.at("protocols"));
  EXPECT_TRUE(contains(protocols, kJobProtocol));
  EXPECT_TRUE(contains(protocols, "/ipfs/id/1.0.0"));
  EXPECT_TRUE(contains(protocols, "/ipfs/ping/1.0.0"));
  auto listen = strings(id.at("listenAddrs"));
  // Js must be told of both listeners, whichever transport this connection uses.
  EXPECT_TRUE(contains(listen, us.addr(false).to_string()));
  EXPECT_TRUE(contains(listen, us.addr(true).to_string()));

  // Ping both ways.
  auto p = us.await(node.ping_event());
  EXPECT_TRUE(p.result.has_value()) << p.result.error().chain();
  js.send({{"cmd", "ping"}, {"peer", node.peer.to_string()}});
  js.expect("pong");
  // js resets a kept ping stream 1.5 s after it opened; pings a second apart go on succeeding.
  for (int i = 0; i < 4; ++i) {
    auto next = us.await(node.ping_event());
    EXPECT_TRUE(next.result.has_value()) << "ping " << i << ": " << next.result.error().chain();
  }

  // Our requests: answered, never answered, reset by js.
  auto id1 = us.call([&] { return node.job->send_request(js_peer, {1, 2, 3}); });
  auto resp = us.await(node.job_event<request_response::Response>());
  EXPECT_EQ(resp.request_id, id1);
  EXPECT_EQ(resp.response, (request_response::Bytes{3, 2, 1}));
  auto id2 = us.call([&] { return node.job->send_request(js_peer, {2}); });
  auto timeout = us.await(node.job_event<request_response::OutboundFailure>());
  EXPECT_EQ(timeout.request_id, id2);
  EXPECT_EQ(timeout.kind, request_response::OutboundFailureKind::Timeout);
  auto id3 = us.call([&] { return node.job->send_request(js_peer, {3}); });
  auto reset = us.await(node.job_event<request_response::OutboundFailure>());
  EXPECT_EQ(reset.request_id, id3);
  // Only a timeout is ruled out: the reset must be noticed as such and not by waiting out the 2 s
  // limit.
  EXPECT_NE(reset.kind, request_response::OutboundFailureKind::Timeout);

  // js's requests: answered (js half-closes after the request), never answered, reset.
  js.send({{"cmd", "request"}, {"peer", node.peer.to_string()}, {"data", "0a0b"}});
  auto req = us.await(node.job_event<request_response::Request>());
  EXPECT_EQ(req.request, (request_response::Bytes{0x0a, 0x0b}));
  // The response channel is moved into respond, on the strand like every other use of the node's
  // job protocol here.
  EXPECT_TRUE(us.call([&] { return bool(node.job->respond(std::move(req.channel), {0x0c})); }));
  auto js_resp = js.expect("response");
  EXPECT_EQ(js_resp.at("data").as_string(), hex({0x0c}));
  us.await(node.job_event<request_response::ResponseSent>());

  // Js gives up after 1 s, before our own 2 s limit, so the failure starts on its side.
  js.send({{"cmd", "request"}, {"peer", node.peer.to_string()}, {"data", "ff"}, {"timeout_ms", 1000}});
  // Keeping held alive keeps its response channel open. The inbound failure checked below must
  // therefore not be a ResponseOmission.
  auto held = us.await(node.job_event<request_response::Request>());
  auto failed = js.expect("request_failed");
  EXPECT_TRUE(failed.at("timeout").as_bool());
  auto in_fail = us.await(node.job_event<request_response::InboundFailure>());
  EXPECT_NE(in_fail.kind, request_response::InboundFailureKind::ResponseOmission);
  // Moving the channel into a local of the lambda makes it die on the strand and not on the test
  // thread at the end of exercise.
  us.call([&] { request_response::ResponseChannel gone = std::move(held.channel); });

  js.send({{"cmd", "request_reset"}, {"peer", node.peer.to_string()}});
  js.expect("reset_done");
  auto in_reset = us.await(node.job_event<request_response::InboundFailure>());
  EXPECT_EQ(in_reset.kind, request_response::InboundFailureKind::Io);
}

TEST_P(HostWithJs, WeDialJs) {
  if (auto why = HostJsPeer::unavailable()) GTEST_SKIP() << *why;
  HostJsPeer js;
  auto hello = js.expect("listening");
  auto js_peer = PeerId::from_string(std::string(hello.at("peer").as_string())).value();
  // Declared after js, so it is destroyed first: our node shuts down while the child process is
  // still there.
  OurSide us(job_config());
  auto target = Multiaddr::parse(js_addr(hello)).value();
  // A true result only means that the dial was started; the connection itself is reported by the
  // event awaited next.
  ASSERT_TRUE(us.call([&] { return bool(us.node().swarm->dial(target)); }));
  auto est = us.await(us.node().swarm_event<swarm::ConnectionEstablished>());
  EXPECT_EQ(est.peer, js_peer);
  EXPECT_EQ(est.role, swarm::Role::Dialer);
  exercise(us, js, js_peer);
}

TEST_P(HostWithJs, JsDialsUs) {
  if (auto why = HostJsPeer::unavailable()) GTEST_SKIP() << *why;
  HostJsPeer js;
  auto hello = js.expect("listening");
  auto js_peer = PeerId::from_string(std::string(hello.at("peer").as_string())).value();
  OurSide us(job_config());
  // The listen address does not name our peer, so /p2p/ and our id are appended for js to dial.
  auto ours = us.addr(GetParam().websocket).to_string() + "/p2p/" + us.node().peer.to_string();
  js.send({{"cmd", "dial"}, {"addr", ours}});
  auto est = us.await(us.node().swarm_event<swarm::ConnectionEstablished>());
  EXPECT_EQ(est.peer, js_peer);
  EXPECT_EQ(est.role, swarm::Role::Listener);
  js.expect("dialed");
  exercise(us, js, js_peer);
}

// The case name becomes the end of the test name, as in Transports/HostWithJs.WeDialJs/tcp.
INSTANTIATE_TEST_SUITE_P(Transports, HostWithJs, ::testing::Values(Case{"tcp", false}, Case{"websocket", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumark::test
