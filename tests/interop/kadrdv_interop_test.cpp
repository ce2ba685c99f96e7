// Our Kademlia and rendezvous clients against the js-libp2p local master on 127.0.0.1, and the
// refusal of inbound Kademlia streams.
#include "../support/node_process.hpp"

#include "libp2p/kademlia/kademlia.hpp"
#include "libp2p/rendezvous/client.hpp"
#include "libp2p/swarm/standard_upgrader.hpp"
#include "libp2p/core/stream_io.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/transport/tcp_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vellumark::libp2p {
namespace {

namespace asio = boost::asio;
// The network's DHT protocol, as the local master serves it.
constexpr std::string_view kKadProtocol = "/vellumark/kad/1.0.0";
using testing::NodeProcess;

// Checked first by each test that starts the js master; the last test runs two of our own nodes
// and needs no such check.
std::optional<std::string> master_unavailable() { return NodeProcess::unavailable(VK_NODE_EXECUTABLE, VK_INTEROP_DIR); }

// The child process belongs to script, so a test must keep its Master for as long as it talks to
// the server or reads its output.
struct Master {
  std::unique_ptr<NodeProcess> script;
  // PeerId is given a value here so that a Master can be built before the script has spoken;
  // start_master overwrites it before returning.
  PeerId peer = PeerId::from_public_key(Ed25519PublicKey({}));
  Multiaddr tcp;
};

std::optional<Master> start_master(std::vector<std::string> extra) {
  // Both ports are 0, so the system picks free ones and the real address has to be read from the
  // script's output. A test's own options follow these.
  std::vector<std::string> args{"--port", "0", "--ws-port", "0", "--print-json"};
  args.insert(args.end(), extra.begin(), extra.end());
  Master m;
  m.script = std::make_unique<NodeProcess>(VK_NODE_EXECUTABLE, std::string(VK_INTEROP_DIR) + "/master.mjs", args);
  // Reads at most 20 lines, waiting up to 30 s for each, and passes over events other than
  // "listening". Silence, the end of output or an address that does not parse gives nullopt, which
  // the tests report as a master that did not start.
  for (int i = 0; i < 20; ++i) {
    auto line = m.script->next(std::chrono::seconds(30));
    if (!line) return std::nullopt;
    if (line->at("event").as_string() != "listening") continue;
    auto peer = PeerId::from_string(std::string(line->at("peer_id").as_string()));
    auto addr = Multiaddr::parse(std::string(line->at("tcp").as_string()));
    if (!peer || !addr) return std::nullopt;
    m.peer = *peer;
    // The peer id is stored apart from the address, since add_address and the address book take
    // the two as separate arguments.
    m.tcp = addr->without_peer_id();
    return m;
  }
  return std::nullopt;
}

struct Node {
  // The key is declared before the swarm because the swarm's peer id and its Noise upgrader are
  // both made from it. Swarm events are discarded: the tests watch the Kademlia or rendezvous
  // events instead.
  explicit Node(asio::io_context& ctx)
      : key(*Ed25519KeyPair::generate()),
        swarm(swarm::Swarm::create(ctx.get_executor(), PeerId::from_public_key(key.public_key()),
                                   std::make_shared<transport::TcpTransport>(ctx.get_executor()),
                                   swarm::make_noise_yamux_upgrader(key), discard_sink<swarm::SwarmEvent>())) {}
  Ed25519KeyPair key;
  std::shared_ptr<swarm::Swarm> swarm;
};

// Runs `body` on the context, bounded in time; fails the test when it does not finish.
void run(asio::io_context& ctx, std::function<asio::awaitable<void>()> body) {
  bool done = false;
  std::string failure;
  // The coroutine refers to locals of run, which is sound during run_for because they outlive that
  // call.
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    // With asio::detached an escaping exception would be dropped without a trace, so its text is
    // kept and checked after the loop.
    try {
      co_await body();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Set after a failure as well, so "did not finish" means that the time ran out and a non-empty
    // text means that the body threw.
    done = true;
  }, asio::detached);
  // run_for returns early once the context has no work left. The bodies shut down their client and
  // swarm at the end, so that pending timers and reads need not hold it for the full 60 s.
  ctx.run_for(std::chrono::seconds(60));
  EXPECT_TRUE(done) << "did not finish";
  EXPECT_EQ(failure, "");
}

// The ASSERT macros of googletest contain a plain return, which a coroutine may not have. This one
// throws instead, and run turns the exception into a test failure that quotes the condition.
#define CO_CHECK(cond) \
  do { if (!(cond)) throw std::runtime_error("check failed: " #cond); } while (0)

template <class E>
asio::awaitable<std::optional<E>> next_event(EventQueue<E>& q) {
  auto e = co_await q.receive();
  co_return e;
}

TEST(KadRendezvousInterop, BootstrapAgainstJsDhtFillsTheRoutingTable) {
  if (auto why = master_unavailable()) GTEST_SKIP() << *why;
  auto master = start_master({});
  ASSERT_TRUE(master) << "local master did not start";
  asio::io_context ctx;
  Node node(ctx);
  EventQueue<kademlia::Event> events(ctx.get_executor(), 64);
  kademlia::Config cfg;
  cfg.protocol = std::string(kKadProtocol);
  cfg.automatic_bootstrap_delay = {};  // only the bootstrap we start
  auto kad = kademlia::Kademlia::create(node.swarm, cfg, sink_into<kademlia::Event>(events));
  run(ctx, [&]() -> asio::awaitable<void> {
    // With an empty routing table the bootstrap is refused at once, by the return value and not by
    // an event.
    auto refused = kad->bootstrap();
    CO_CHECK(!refused && refused.error().message() == "no known peers");
    auto u = kad->add_address(master->peer, master->tcp);
    CO_CHECK(u.inserted);
    auto id = kad->bootstrap();
    CO_CHECK(id.has_value());
    bool routing_seen = false;
    // Routing updates and bootstrap steps share one queue, so updates are noted in passing until
    // the step with nothing remaining ends the loop. An event of another type makes std::get
    // throw, which fails the test.
    for (;;) {
      auto e = co_await next_event(events);
      CO_CHECK(e.has_value());
      if (auto* r = std::get_if<kademlia::RoutingUpdated>(&*e)) {
        if (r->peer == master->peer) routing_seen = true;
        continue;
      }
      auto& step = std::get<kademlia::BootstrapStep>(*e);
      if (step.error) throw std::runtime_error("bootstrap step failed: " + *step.error);
      if (step.remaining == 0) break;
    }
    CO_CHECK(routing_seen);
    // The event alone is not enough: the table must hold the master and mark it as connected after
    // the bootstrap.
    const auto* entry = kad->routing_table().find(master->peer);
    CO_CHECK(entry != nullptr);
    CO_CHECK(entry->connected);
    kad->shutdown();
    node.swarm->shutdown();
  });
}

TEST(KadRendezvousInterop, RegistrationIsAcceptedByTheJsServer) {
  if (auto why = master_unavailable()) GTEST_SKIP() << *why;
  auto master = start_master({"--rendezvous-ttl", "60"});
  ASSERT_TRUE(master) << "local master did not start";
  asio::io_context ctx;
  Node node(ctx);
  EventQueue<rendezvous::Event> events(ctx.get_executor(), 16);
  auto rdv = rendezvous::Client::create(node.swarm, node.key, {}, sink_into<rendezvous::Event>(events));
  run(ctx, [&]() -> asio::awaitable<void> {
    // No external address has been added yet, so there is nothing to register and the call fails
    // before any event.
    auto refused = rdv->register_at("workers", master->peer, 7200);
    CO_CHECK(!refused && refused.error().message() == rendezvous::kNoExternalAddresses);
    auto bound = node.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    CO_CHECK(bound.has_value());
    node.swarm->add_external_address(*bound);
    // register_at names the master only by its peer id; the address book tells the swarm where to
    // dial.
    node.swarm->address_book().add(master->peer, master->tcp);
    CO_CHECK(rdv->register_at("workers", master->peer, 7200).has_value());
    auto e = co_await next_event(events);
    CO_CHECK(e.has_value());
    auto* ok = std::get_if<rendezvous::Registered>(&*e);
    // When the event is not Registered, std::get takes the error text from RegisterFailed, so the
    // test output shows the server's reason.
    if (!ok) throw std::runtime_error("not registered: " + std::get<rendezvous::RegisterFailed>(*e).error);
    CO_CHECK(ok->ns == "workers");
    CO_CHECK(ok->ttl == 60);  // clamped by the server
    CO_CHECK(ok->node == master->peer);
    rdv->shutdown();
    node.swarm->shutdown();
  });
  // The server saw our signed record with our address.
  bool seen = false;
  // The context has finished by now, and the lines the script printed meanwhile are read here. Up
  // to 20 are searched, and a wait of 5 s without a line ends the search.
  for (int i = 0; i < 20 && !seen; ++i) {
    auto line = master->script->next(std::chrono::seconds(5));
    if (!line) break;
    if (line->at("event").as_string() == "rendezvous_registered") {
      seen = true;
      EXPECT_EQ(line->at("peer_id").as_string(), PeerId::from_public_key(node.key.public_key()).to_string());
    }
  }
  EXPECT_TRUE(seen);
}

TEST(KadRendezvousInterop, RegistrationExpiresWhenNotRefreshed) {
  if (auto why = master_unavailable()) GTEST_SKIP() << *why;
  // The server grants 1 s although 7200 is requested below, so the expiry arrives within the
  // test's time.
  auto master = start_master({"--rendezvous-ttl", "1"});
  ASSERT_TRUE(master) << "local master did not start";
  asio::io_context ctx;
  Node node(ctx);
  EventQueue<rendezvous::Event> events(ctx.get_executor(), 16);
  auto rdv = rendezvous::Client::create(node.swarm, node.key, {}, sink_into<rendezvous::Event>(events));
  run(ctx, [&]() -> asio::awaitable<void> {
    // Nothing listens on this port. The address only has to exist, since registering without an
    // external one is refused.
    node.swarm->add_external_address(*Multiaddr::parse("/ip4/127.0.0.1/tcp/9999"));
    node.swarm->address_book().add(master->peer, master->tcp);
    CO_CHECK(rdv->register_at("workers", master->peer, 7200).has_value());
    auto e = co_await next_event(events);
    CO_CHECK(e.has_value());
    auto* ok = std::get_if<rendezvous::Registered>(&*e);
    CO_CHECK(ok != nullptr && ok->ttl == 1);
    // No second register_at is made, so the next event must be the expiry of the first
    // registration, for the same namespace and peer.
    auto x = co_await next_event(events);
    CO_CHECK(x.has_value());
    auto* expired = std::get_if<rendezvous::Expired>(&*x);
    CO_CHECK(expired != nullptr);
    CO_CHECK(expired->ns == "workers" && expired->peer == master->peer);
    rdv->shutdown();
    node.swarm->shutdown();
  });
}

TEST(KadRendezvousInterop, RefusedRegistrationCarriesTheServerStatus) {
  if (auto why = master_unavailable()) GTEST_SKIP() << *why;
  auto master = start_master({"--rendezvous-reject", "E_NOT_AUTHORIZED"});
  ASSERT_TRUE(master) << "local master did not start";
  asio::io_context ctx;
  Node node(ctx);
  EventQueue<rendezvous::Event> events(ctx.get_executor(), 16);
  auto rdv = rendezvous::Client::create(node.swarm, node.key, {}, sink_into<rendezvous::Event>(events));
  run(ctx, [&]() -> asio::awaitable<void> {
    node.swarm->add_external_address(*Multiaddr::parse("/ip4/127.0.0.1/tcp/9999"));
    node.swarm->address_book().add(master->peer, master->tcp);
    // The call succeeds because the request could be started; the server's refusal comes later, as
    // an event.
    CO_CHECK(rdv->register_at("workers", master->peer, 7200).has_value());
    auto e = co_await next_event(events);
    CO_CHECK(e.has_value());
    auto* f = std::get_if<rendezvous::RegisterFailed>(&*e);
    CO_CHECK(f != nullptr);
    // The status must arrive as the typed value and also lead the error text, which is what a log
    // reader would see.
    CO_CHECK(f->status == rendezvous::ResponseStatus::NotAuthorized);
    CO_CHECK(f->error.starts_with("E_NOT_AUTHORIZED"));
    CO_CHECK(f->node == master->peer);
    rdv->shutdown();
    node.swarm->shutdown();
  });
}

TEST(KadRendezvousInterop, InboundKademliaStreamsAreRefused) {
  asio::io_context ctx;
  Node us(ctx);
  // Both nodes share one context, so a single run drives the two ends of the connection.
  Node other(ctx);
  kademlia::Config cfg;
  cfg.protocol = std::string(kKadProtocol);
  auto kad = kademlia::Kademlia::create(us.swarm, cfg, discard_sink<kademlia::Event>());
  run(ctx, [&]() -> asio::awaitable<void> {
    auto bound = us.swarm->listen(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    CO_CHECK(bound.has_value());
    us.swarm->add_external_address(*bound);  // refused even with a confirmed address
    other.swarm->address_book().add(us.swarm->local_peer_id(), *bound);
    CO_CHECK(!kad->routing_table().size());
    // The address is known and the listener is up, so the stream can fail only at the protocol:
    // our Kademlia opens streams but does not accept them.
    auto s = co_await other.swarm->open_stream(us.swarm->local_peer_id(), protocol_list(kKadProtocol));
    CO_CHECK(!s.has_value());
    // The protocol must also be missing from the swarm's own list, not just refused when asked
    // for.
    auto protos = us.swarm->protocols();
    CO_CHECK(std::find(protos.begin(), protos.end(), std::string(kKadProtocol)) == protos.end());
    kad->shutdown();
    us.swarm->shutdown();
    other.swarm->shutdown();
  });
}

}  // namespace
}  // namespace vellumark::libp2p
