// The sans-I/O client and server: probe schedule, confidence and status flips, server choice,
// and the server's refusals and rate limits. Time is simulated.
#include "libp2p/autonat/client_state.hpp"
#include "support/multiaddr_text.hpp"
#include "libp2p/autonat/server_state.hpp"

#include "common/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::libp2p::autonat {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

const TimePoint t0 = TimePoint{} + 10h;

using vellumark::test::ma;
PeerId random_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

const std::vector<Multiaddr> kOurs{ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/100.20.0.2/tcp/4001")};

// ---- client ------------------------------------------------------------------------------------

TEST(AutonatClientState, ProbesAfterTheBootDelayAndRetriesWithoutServer) {
  Config cfg;
  ClientState c(cfg, t0, 1);
  EXPECT_EQ(c.next_probe_at(), t0 + 15s);
  auto plan = c.start_probe(t0 + 15s, kOurs);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().chain(), "no AutoNAT server available");
  EXPECT_FALSE(c.probe_running());
  EXPECT_EQ(c.next_probe_at(), t0 + 15s + 90s);
  EXPECT_TRUE(c.status().is_unknown());

  // With a server but only private addresses there is nothing to ask about.
  c.add_server(random_peer());
  auto none = c.start_probe(t0 + 105s, {ma("/ip4/10.0.0.2/tcp/1"), ma("/ip4/127.0.0.1/tcp/1")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "no public address to probe");
  EXPECT_EQ(c.next_probe_at(), t0 + 105s + 90s);

  auto ok = c.start_probe(t0 + 195s, kOurs);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->addresses, std::vector<Multiaddr>{ma("/ip4/100.20.0.2/tcp/4001")});
  EXPECT_TRUE(c.probe_running());
  // An answer that never comes still leaves the next probe scheduled.
  EXPECT_EQ(c.next_probe_at(), t0 + 195s + 90s);
}

// Each step is one probe outcome; the status flips only when confidence has run down to 0.
TEST(AutonatClientState, ConfidenceAndFlips) {
  const Multiaddr a = ma("/ip4/100.20.0.2/tcp/4001");
  const Multiaddr b = ma("/ip4/100.20.0.2/tcp/4002");
  enum class Next { Retry, Refresh };
  struct Step {
    ProbeVerdict verdict;
    Multiaddr addr;
    std::string status_after;
    std::size_t confidence_after;
    bool flips;
    Next next;
  };
  const std::string pa = "Public(" + a.to_string() + ")";
  const std::string pb = "Public(" + b.to_string() + ")";
  const std::vector<Step> steps = {
      {ProbeVerdict::Inconclusive, {}, "Unknown", 0, false, Next::Retry},
      {ProbeVerdict::Reachable, a, pa, 0, true, Next::Retry},
      {ProbeVerdict::Reachable, a, pa, 1, false, Next::Retry},
      {ProbeVerdict::Reachable, a, pa, 2, false, Next::Retry},
      {ProbeVerdict::Reachable, a, pa, 3, false, Next::Refresh},
      {ProbeVerdict::Reachable, a, pa, 3, false, Next::Refresh},  // capped at 3
      {ProbeVerdict::Reachable, b, pb, 3, false, Next::Retry},    // moved, still public
      {ProbeVerdict::Unreachable, {}, pb, 2, false, Next::Retry},
      {ProbeVerdict::Inconclusive, {}, pb, 2, false, Next::Retry},
      {ProbeVerdict::Unreachable, {}, pb, 1, false, Next::Retry},
      {ProbeVerdict::Unreachable, {}, pb, 0, false, Next::Retry},
      {ProbeVerdict::Unreachable, {}, "Private", 0, true, Next::Retry},
      {ProbeVerdict::Unreachable, {}, "Private", 1, false, Next::Retry},
      {ProbeVerdict::Reachable, a, "Private", 0, false, Next::Retry},
      {ProbeVerdict::Reachable, a, pa, 0, true, Next::Retry},
  };
  Config cfg;
  cfg.throttle_server_period = 1s;
  ClientState c(cfg, t0, 1);
  c.add_server(random_peer());
  TimePoint now = t0 + 15s;
  NatStatus before = c.status();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    ASSERT_TRUE(c.start_probe(now, kOurs)) << "step " << i;
    auto change = c.finish_probe(now + 2s, ProbeOutcome{s.verdict, s.addr});
    EXPECT_EQ(to_string(c.status()), s.status_after) << "step " << i;
    EXPECT_EQ(c.confidence(), s.confidence_after) << "step " << i;
    ASSERT_EQ(change.has_value(), s.flips) << "step " << i;
    if (change) {
      EXPECT_EQ(change->old_status, before) << "step " << i;
      EXPECT_EQ(change->new_status, c.status()) << "step " << i;
    }
    // Intervals count from the start of the probe.
    EXPECT_EQ(c.next_probe_at(), now + (s.next == Next::Retry ? seconds(90) : seconds(900))) << "step " << i;
    before = c.status();
    now = c.next_probe_at();
  }
  // An outcome without a running probe is ignored.
  EXPECT_FALSE(c.finish_probe(now, ProbeOutcome{ProbeVerdict::Unreachable, {}}));
  EXPECT_EQ(c.confidence(), 0u);
}

TEST(AutonatClientState, ServerChoice) {
  Config cfg;
  const PeerId added = random_peer();
  const PeerId public_peer = random_peer();
  const PeerId loopback_peer = random_peer();
  const PeerId relayed_peer = random_peer();
  auto setup = [&](ClientState& c) {
    c.add_server(added);
    c.on_connection_established(public_peer, 1, ma("/ip4/100.30.0.1/tcp/4001"));
    c.on_connection_established(loopback_peer, 2, ma("/ip4/127.0.0.1/tcp/4001"));
    c.on_connection_established(relayed_peer, 3,
                                ma("/ip4/100.30.0.1/tcp/1/p2p/" + random_peer().to_string() + "/p2p-circuit"));
  };
  auto sorted = [](std::vector<PeerId> v) {
    std::sort(v.begin(), v.end());
    return v;
  };

  ClientState c(cfg, t0, 7);
  setup(c);
  EXPECT_EQ(c.eligible_servers(t0), sorted({added, public_peer}));

  // A server asked is left alone for the throttle period.
  auto first = c.start_probe(t0, kOurs).value().server;
  c.finish_probe(t0 + 1s, {});
  auto second = c.start_probe(t0 + 2s, kOurs).value().server;
  c.finish_probe(t0 + 3s, {});
  EXPECT_NE(first, second);
  EXPECT_FALSE(c.start_probe(t0 + 4s, kOurs));
  EXPECT_EQ(c.eligible_servers(t0 + 90s), std::vector<PeerId>{first});
  EXPECT_EQ(c.eligible_servers(t0 + 92s), sorted({added, public_peer}));

  // A closed connection takes the peer out, unless it has another qualifying one.
  c.on_connection_established(public_peer, 4, ma("/ip4/100.30.0.1/tcp/4002"));
  c.on_connection_closed(public_peer, 1);
  EXPECT_EQ(c.eligible_servers(t0 + 92s), sorted({added, public_peer}));
  c.on_connection_closed(public_peer, 4);
  EXPECT_EQ(c.eligible_servers(t0 + 92s), std::vector<PeerId>{added});

  Config no_connected;
  no_connected.use_connected = false;
  ClientState only_added(no_connected, t0, 7);
  setup(only_added);
  EXPECT_EQ(only_added.eligible_servers(t0), std::vector<PeerId>{added});

  Config any_ip;
  any_ip.only_global_ips = false;
  ClientState all(any_ip, t0, 7);
  setup(all);
  EXPECT_EQ(all.eligible_servers(t0), sorted({added, public_peer, loopback_peer}));
}

// A server that hangs up instead of answering (js-libp2p's AutoNAT 2.0 closes the connection the
// request came on) is left alone for the hung-up period; a timeout or a refusal is not a hang-up.
TEST(AutonatClientState, ServerThatHungUpIsLeftAlone) {
  Config cfg;
  cfg.max_hung_up_servers = 2;
  const std::vector<PeerId> servers{random_peer(), random_peer(), random_peer()};
  ClientState c(cfg, t0, 3);
  for (const auto& s : servers) c.add_server(s);
  // Each probe here goes to a server of its own (the others are throttled or out).
  auto probe = [&](TimePoint at, ProbeOutcome outcome) {
    PeerId server = c.start_probe(at, kOurs).value().server;
    c.finish_probe(at + 1s, outcome);
    return server;
  };
  const PeerId timed_out = probe(t0, {});
  const PeerId hung_up = probe(t0 + 2s, ProbeOutcome{ProbeVerdict::Inconclusive, {}, true});
  // After the throttle period the one that timed out is back, the one that hung up is not.
  auto eligible = c.eligible_servers(t0 + 100s);
  EXPECT_NE(std::find(eligible.begin(), eligible.end(), timed_out), eligible.end());
  EXPECT_EQ(std::find(eligible.begin(), eligible.end(), hung_up), eligible.end());
  EXPECT_EQ(eligible.size(), 2u);
  // An answer is never a hang-up, whatever the flag says.
  const PeerId refused_flagged = probe(t0 + 100s, {ProbeVerdict::Unreachable, {}, true});
  EXPECT_NE(refused_flagged, hung_up);
  // Back once the period is over.
  eligible = c.eligible_servers(t0 + 2s + 1s + cfg.hung_up_server_period);
  EXPECT_EQ(eligible.size(), servers.size());

  // Bounded: with every server hanging up, the one kept out longest is let back first.
  ClientState d(cfg, t0, 3);
  for (const auto& s : servers) d.add_server(s);
  std::vector<PeerId> order;
  for (int i = 0; i < 3; ++i) {
    auto plan = d.start_probe(t0 + std::chrono::seconds(i), kOurs);
    ASSERT_TRUE(plan);
    order.push_back(plan->server);
    d.finish_probe(t0 + std::chrono::seconds(i), ProbeOutcome{ProbeVerdict::Inconclusive, {}, true});
  }
  EXPECT_EQ(d.eligible_servers(t0 + 1h), std::vector<PeerId>{order.front()});
}

// ---- server ------------------------------------------------------------------------------------

struct ServerFixture {
  Config cfg;
  ServerState server{cfg};
  PeerId client = random_peer();
  Multiaddr remote = ma("/ip4/100.20.0.2/tcp/50000");
  std::vector<Multiaddr> addrs{ma("/ip4/100.20.0.2/tcp/4001")};

  std::variant<Refusal, DialBack> ask(TimePoint now, const PeerId& from, const Multiaddr& via,
                                      std::vector<Multiaddr> a,
                                      const std::function<bool(const Multiaddr&)>& dialable = nullptr) {
    return server.on_request(now, from, via, DialRequest{from, std::move(a)}, dialable);
  }
};

std::string refusal_text(const std::variant<Refusal, DialBack>& d) {
  if (auto* r = std::get_if<Refusal>(&d)) return status_text(r->status) + ": " + r->text;
  return "dial back";
}

TEST(AutonatServerState, Refusals) {
  ServerFixture f;
  const PeerId other = random_peer();
  struct Case {
    const char* name;
    std::function<std::variant<Refusal, DialBack>()> ask;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"asks for another peer",
       [&] { return f.server.on_request(t0, f.client, f.remote, DialRequest{other, f.addrs}); },
       "E_BAD_REQUEST: peer id mismatch"},
      {"comes from a private IP", [&] { return f.ask(t0, f.client, ma("/ip4/10.0.0.2/tcp/5"), f.addrs); },
       "E_DIAL_REFUSED: refusing to dial peer with blocked observed address"},
      {"comes from loopback", [&] { return f.ask(t0, f.client, ma("/ip4/127.0.0.1/tcp/5"), f.addrs); },
       "E_DIAL_REFUSED: refusing to dial peer with blocked observed address"},
      {"comes through a relay",
       [&] {
         return f.ask(t0, f.client, ma("/ip4/100.30.0.1/tcp/1/p2p/" + other.to_string() + "/p2p-circuit"), f.addrs);
       },
       "E_DIAL_REFUSED: refusing to dial peer with blocked observed address"},
      {"names no IP address", [&] { return f.ask(t0, f.client, f.remote, {ma("/dns4/example.com/tcp/1")}); },
       "E_DIAL_REFUSED: no dialable addresses"},
      {"names nothing", [&] { return f.ask(t0, f.client, f.remote, {}); }, "E_DIAL_REFUSED: no dialable addresses"},
      {"names only what we cannot dial",
       [&] { return f.ask(t0, f.client, f.remote, f.addrs, [](const Multiaddr&) { return false; }); },
       "E_DIAL_REFUSED: no dialable addresses"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_text(c.ask()), c.expect) << c.name;
  EXPECT_EQ(f.server.ongoing(), 0u);  // refusals do not count
}

TEST(AutonatServerState, AcceptsAtMostSixteenAddressesAtTheObservedIp) {
  ServerFixture f;
  std::vector<Multiaddr> many;
  for (int port = 1; port <= 20; ++port) many.push_back(ma("/ip4/8.8.8.8/tcp/" + std::to_string(port)));
  many.insert(many.begin(), ma("/ip4/8.8.8.8/udp/1/quic-v1"));  // we take TCP only here
  auto d = f.ask(t0, f.client, f.remote, many,
                 [](const Multiaddr& a) { return a.contains(multiaddr::Code::Tcp); });
  auto* dial = std::get_if<DialBack>(&d);
  ASSERT_NE(dial, nullptr) << refusal_text(d);
  ASSERT_EQ(dial->addresses.size(), 16u);
  EXPECT_EQ(dial->addresses.front(), ma("/ip4/100.20.0.2/tcp/1/p2p/" + f.client.to_string()));
  EXPECT_EQ(dial->addresses.back(), ma("/ip4/100.20.0.2/tcp/16/p2p/" + f.client.to_string()));
  // One dial-back per peer at a time.
  EXPECT_EQ(refusal_text(f.ask(t0, f.client, f.remote, f.addrs)), "E_DIAL_REFUSED: dial-back already ongoing");
  f.server.dial_back_done(f.client);
  EXPECT_EQ(refusal_text(f.ask(t0, f.client, f.remote, f.addrs)), "dial back");
}

TEST(AutonatServerState, RateLimitsPerPeerAndOverall) {
  ServerFixture f;
  // Three per peer within one second, then again after the period.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(refusal_text(f.ask(t0 + i * 100ms, f.client, f.remote, f.addrs)), "dial back") << i;
    f.server.dial_back_done(f.client);
  }
  EXPECT_EQ(refusal_text(f.ask(t0 + 900ms, f.client, f.remote, f.addrs)), "E_DIAL_REFUSED: too many dials for peer");
  EXPECT_EQ(refusal_text(f.ask(t0 + 1001ms, f.client, f.remote, f.addrs)), "dial back");
  f.server.dial_back_done(f.client);

  // Thirty overall within one second.
  ServerFixture g;
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(refusal_text(g.ask(t0, random_peer(), g.remote, g.addrs)), "dial back") << i;
  }
  EXPECT_EQ(refusal_text(g.ask(t0 + 999ms, random_peer(), g.remote, g.addrs)), "E_DIAL_REFUSED: too many total dials");
  EXPECT_EQ(refusal_text(g.ask(t0 + 1s, random_peer(), g.remote, g.addrs)), "dial back");
}

}  // namespace
}  // namespace vellumark::libp2p::autonat
