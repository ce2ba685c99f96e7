// Which observed addresses become external addresses: how many distinct peers reported them
// (whatever the connection's direction), how long they stay, and the bound on the set.
#include "common/keys.hpp"
#include "worker/p2p/observed_addresses.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vellumark::worker::p2p {
namespace {

using libp2p::Multiaddr;
using namespace std::chrono_literals;
using Clock = ObservedAddresses::Clock;

PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(seed).public_key());
}

Multiaddr addr(const std::string& text) { return Multiaddr::parse(text).value(); }

const Clock::time_point kT0{};

struct Report {
  std::uint8_t reporter;
  std::string addr;
};

struct ObservedCase {
  const char* name;
  std::vector<Report> reports;
  std::vector<std::string> taken;  // in the order taken
};

TEST(ObservedAddresses, WhichReportsBecomeExternalAddresses) {
  const std::string ephemeral = "/ip4/203.0.113.7/tcp/53124";
  const std::string listen = "/ip4/203.0.113.7/tcp/9020";
  const std::vector<ObservedCase> cases = {
      {"one peer", {{1, ephemeral}}, {}},
      {"one peer, our listen port", {{1, listen}}, {}},
      {"one peer three times", {{1, ephemeral}, {1, ephemeral}, {1, ephemeral}}, {}},
      {"two peers", {{1, ephemeral}, {2, ephemeral}}, {}},
      {"three peers", {{1, ephemeral}, {2, ephemeral}, {3, ephemeral}}, {ephemeral}},
      {"three peers, our listen port", {{1, listen}, {2, listen}, {3, listen}}, {listen}},
      {"reconnects to one peer, a fresh port each time",
       {{1, "/ip4/127.0.0.1/tcp/40001"},
        {1, "/ip4/127.0.0.1/tcp/40002"},
        {1, "/ip4/127.0.0.1/tcp/40003"},
        {1, "/ip4/127.0.0.1/tcp/40004"}},
       {}},
      // A peer's vote counts for its latest report only: one that moves on takes its vote along.
      {"a peer changes its report before the third",
       {{1, ephemeral}, {2, ephemeral}, {2, listen}, {3, ephemeral}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObservedAddresses policy;
    for (const auto& r : c.reports) policy.observe(peer(r.reporter), addr(r.addr), kT0);
    std::vector<std::string> taken;
    for (const auto& a : policy.taken()) taken.push_back(a.to_string());
    EXPECT_EQ(taken, c.taken);
  }
}

// Confirms `a` by three peers from `first` on.
ObservedOutcome confirm(ObservedAddresses& policy, const Multiaddr& a, std::uint8_t first, Clock::time_point now) {
  policy.observe(peer(first), a, now);
  policy.observe(peer(first + 1), a, now);
  return policy.observe(peer(first + 2), a, now);
}

Multiaddr nth(std::size_t i) { return addr("/ip4/198.51.100." + std::to_string(i + 1) + "/tcp/9020"); }

TEST(ObservedAddresses, OnePeerAloneCannotFillTheSet) {
  ObservedAddresses policy;
  for (std::size_t i = 0; i < 100; ++i) {
    EXPECT_EQ(policy.observe(peer(1), nth(i), kT0), ObservedOutcome::Candidate);
  }
  EXPECT_TRUE(policy.taken().empty());
  // Nor did it push out what honest peers are confirming.
  EXPECT_EQ(confirm(policy, nth(200), 10, kT0), ObservedOutcome::Taken);
}

TEST(ObservedAddresses, AFullSetTakesANewAddressInPlaceOfTheLeastRecentlyReported) {
  ObservedAddresses policy;
  for (std::size_t i = 0; i < kMaxObservedExternalAddresses; ++i) {
    EXPECT_EQ(confirm(policy, nth(i), 1, kT0 + 1s * i), ObservedOutcome::Taken);
  }
  EXPECT_LT(policy.taken().size(), kMaxExternalAddresses);  // room for the start-up address
  // Reported again: nothing new to announce, and its lifetime starts again.
  EXPECT_EQ(policy.observe(peer(9), nth(0), kT0 + 1min), ObservedOutcome::Known);
  EXPECT_TRUE(policy.take_retired().empty());
  // The set is full: the newcomer replaces nth(1), reported least recently.
  EXPECT_EQ(confirm(policy, nth(100), 20, kT0 + 2min), ObservedOutcome::Taken);
  EXPECT_EQ(policy.taken().size(), kMaxObservedExternalAddresses);
  EXPECT_EQ(policy.take_retired(), std::vector<Multiaddr>{nth(1)});
  EXPECT_EQ(policy.taken().back(), nth(100));
  EXPECT_TRUE(policy.take_retired().empty());  // handed over once
}

TEST(ObservedAddresses, AddressesNobodyReportsAgainAgeOut) {
  ObservedAddresses policy;
  ASSERT_EQ(confirm(policy, nth(0), 1, kT0), ObservedOutcome::Taken);
  ASSERT_EQ(confirm(policy, nth(1), 1, kT0), ObservedOutcome::Taken);
  // nth(0) is reported again within its lifetime, nth(1) is not.
  policy.observe(peer(4), nth(0), kT0 + kObservedAddressLifetime - 1s);
  policy.observe(peer(4), nth(0), kT0 + kObservedAddressLifetime + 1s);
  EXPECT_EQ(policy.taken(), std::vector<Multiaddr>{nth(0)});
  EXPECT_EQ(policy.take_retired(), std::vector<Multiaddr>{nth(1)});
  // A retired address can be confirmed again.
  EXPECT_EQ(confirm(policy, nth(1), 5, kT0 + kObservedAddressLifetime + 2s), ObservedOutcome::Taken);
}

TEST(ObservedAddresses, CandidatesAreBoundedOldestFirst) {
  ObservedAddresses policy;
  const auto first = addr("/ip4/192.0.2.1/tcp/50000");
  policy.observe(peer(1), first, kT0);
  policy.observe(peer(2), first, kT0);
  // Enough other candidates, each from a peer of its own, push the first out.
  for (std::uint8_t i = 0; i < kMaxObservedCandidates; ++i) {
    policy.observe(peer(100 + i), addr("/ip4/192.0.2.2/tcp/" + std::to_string(50001 + i)), kT0);
  }
  EXPECT_EQ(policy.observe(peer(3), first, kT0), ObservedOutcome::Candidate);
}

TEST(ObservedAddresses, TcpPortsOfListenAddresses) {
  const std::vector<Multiaddr> listen{addr("/ip4/127.0.0.1/tcp/9020"), addr("/ip4/10.0.0.2/tcp/9020"),
                                      addr("/ip4/127.0.0.1/tcp/9021/ws")};
  EXPECT_EQ(tcp_ports(listen), (std::vector<std::uint16_t>{9020, 9021}));
}

// What AutoNAT asks a server to dial, from where one of our own links sees us.
TEST(ObservedAddresses, AtListenPorts) {
  struct Case {
    const char* name;
    std::string observed;
    std::vector<std::uint16_t> ports;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"NAT picked another port", "/ip4/203.0.113.7/tcp/53124", {9020}, {"/ip4/203.0.113.7/tcp/9020"}},
      {"NAT kept our port", "/ip4/203.0.113.7/tcp/9020", {9020}, {"/ip4/203.0.113.7/tcp/9020"}},
      {"two listen ports", "/ip4/203.0.113.7/tcp/53124", {9020, 9021},
       {"/ip4/203.0.113.7/tcp/9020", "/ip4/203.0.113.7/tcp/9021"}},
      {"ipv6", "/ip6/2001:db8::7/tcp/53124", {9020}, {"/ip6/2001:db8::7/tcp/9020"}},
      {"our id appended", "/ip4/203.0.113.7/tcp/53124/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN", {9020},
       {"/ip4/203.0.113.7/tcp/9020"}},
      {"no listen port", "/ip4/203.0.113.7/tcp/53124", {}, {}},
      {"websocket: not a plain TCP address", "/ip4/203.0.113.7/tcp/53124/ws", {9020}, {}},
      {"relayed", "/ip4/203.0.113.9/tcp/4001/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit", {9020}, {}},
      {"a name, not an IP", "/dns4/example.com/tcp/53124", {9020}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& a : at_listen_ports(addr(c.observed), c.ports)) got.push_back(a.to_string());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace vellumark::worker::p2p
