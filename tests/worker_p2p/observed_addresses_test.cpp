// Which observed addresses become external addresses: the connection's direction, whether the
// port is one we listen on, how many distinct peers reported it, and the bound on the set.
#include "common/keys.hpp"
#include "worker/p2p/observed_addresses.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vellumark::worker::p2p {
namespace {

using libp2p::Multiaddr;
using libp2p::swarm::Role;

// The seed is 32 copies of n, so equal numbers give the same PeerId and different numbers give
// different peers. That is what lets a case say "one peer three times" by repeating reporter 1.
PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(seed).public_key());
}

Multiaddr addr(const std::string& text) { return Multiaddr::parse(text).value(); }

constexpr std::uint16_t kListenPort = 9020;
// A Dialer report for port 9020 matches this list, while ports such as 53124 or 40001 do not and
// need more reporters.
const std::vector<std::uint16_t> kListen{kListenPort};

struct Report {
  std::uint8_t reporter;
  Role role;
  std::string addr;
};

// The reports go in order into one policy, and the accepted addresses must then equal `taken`
// exactly, order included.
struct Case {
  const char* name;
  std::vector<Report> reports;
  std::vector<std::string> taken;  // in the order taken
};

// The rows fix the threshold from both sides: for a dialled connection and a port outside kListen,
// two distinct reporters leave the set empty and the third fills it. A Listener report, or one for
// port 9020, needs a single reporter.
TEST(ObservedAddresses, WhichReportsBecomeExternalAddresses) {
  const std::string ephemeral = "/ip4/203.0.113.7/tcp/53124";
  const std::string listen = "/ip4/203.0.113.7/tcp/9020";
  const std::vector<Case> cases = {
      {"outbound, ephemeral port, one peer", {{1, Role::Dialer, ephemeral}}, {}},
      {"outbound, listen port, one peer", {{1, Role::Dialer, listen}}, {listen}},
      {"inbound, the peer dialled us there", {{1, Role::Listener, "/ip4/203.0.113.7/tcp/443"}},
       {"/ip4/203.0.113.7/tcp/443"}},
      {"outbound, ephemeral port, one peer three times",
       {{1, Role::Dialer, ephemeral}, {1, Role::Dialer, ephemeral}, {1, Role::Dialer, ephemeral}},
       {}},
      {"outbound, ephemeral port, two peers", {{1, Role::Dialer, ephemeral}, {2, Role::Dialer, ephemeral}}, {}},
      {"outbound, ephemeral port, three peers",
       {{1, Role::Dialer, ephemeral}, {2, Role::Dialer, ephemeral}, {3, Role::Dialer, ephemeral}},
       {ephemeral}},
      {"reconnects to one peer, a fresh port each time",
       {{1, Role::Dialer, "/ip4/127.0.0.1/tcp/40001"},
        {1, Role::Dialer, "/ip4/127.0.0.1/tcp/40002"},
        {1, Role::Dialer, "/ip4/127.0.0.1/tcp/40003"},
        {1, Role::Dialer, "/ip4/127.0.0.1/tcp/40004"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh policy for each case, because reporters counted in one row would otherwise carry
    // over into the next.
    ObservedAddresses policy;
    for (const auto& r : c.reports) policy.observe(peer(r.reporter), r.role, addr(r.addr), kListen);
    std::vector<std::string> taken;
    for (const auto& a : policy.taken()) taken.push_back(a.to_string());
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(ObservedAddresses, TheSetIsBoundedAndANewAddressIsDroppedWhenFull) {
  ObservedAddresses policy;
  auto nth = [](std::size_t i) { return addr("/ip4/198.51.100." + std::to_string(i + 1) + "/tcp/9020"); };
  for (std::size_t i = 0; i < kMaxObservedExternalAddresses; ++i) {
    EXPECT_EQ(policy.observe(peer(1), Role::Dialer, nth(i), kListen), ObservedOutcome::Taken);
  }
  // Reported again by anyone: nothing changes, so nothing is announced anew.
  EXPECT_EQ(policy.observe(peer(2), Role::Listener, nth(0), kListen), ObservedOutcome::Known);
  // An inbound report for a new address would be taken at once if there were room, so only the
  // full set explains this outcome.
  EXPECT_EQ(policy.observe(peer(1), Role::Listener, nth(100), kListen), ObservedOutcome::Dropped);
  EXPECT_EQ(policy.taken().size(), kMaxObservedExternalAddresses);
  // The oldest entry is still in front: a newcomer does not displace what was taken before.
  EXPECT_EQ(policy.taken().front(), nth(0));
  EXPECT_LT(policy.taken().size(), kMaxExternalAddresses);  // room for the start-up address
}

TEST(ObservedAddresses, CandidatesAreBoundedOldestFirst) {
  ObservedAddresses policy;
  // Port 50000 is not in kListen, so the two reports below leave this address one reporter short
  // of being taken.
  const auto first = addr("/ip4/192.0.2.1/tcp/50000");
  policy.observe(peer(1), Role::Dialer, first, kListen);
  policy.observe(peer(2), Role::Dialer, first, kListen);
  // Enough other candidates push the first out: its two reports are forgotten.
  for (std::size_t i = 0; i < kMaxObservedCandidates; ++i) {
    // Each port is new and has one reporter, so these stay candidates and use up the bound.
    policy.observe(peer(1), Role::Dialer, addr("/ip4/192.0.2.2/tcp/" + std::to_string(50001 + i)), kListen);
  }
  // Had the first two reporters still been remembered, peer 3 would be the third and the outcome
  // would be Taken.
  EXPECT_EQ(policy.observe(peer(3), Role::Dialer, first, kListen), ObservedOutcome::Candidate);
}

TEST(ObservedAddresses, TcpPortsOfListenAddresses) {
  const std::vector<Multiaddr> listen{addr("/ip4/127.0.0.1/tcp/9020"), addr("/ip4/10.0.0.2/tcp/9020"),
                                      addr("/ip4/127.0.0.1/tcp/9021/ws")};
  // Port 9020 is listed once although two addresses use it, and the /ws suffix does not hide 9021.
  EXPECT_EQ(tcp_ports(listen), (std::vector<std::uint16_t>{9020, 9021}));
}

}  // namespace
}  // namespace vellumark::worker::p2p
