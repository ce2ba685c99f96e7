// Which IPs count as public, which of our addresses a client names, and the addresses a server
// dials back (never another IP than the requester's).
#include "libp2p/autonat/addresses.hpp"
#include "support/multiaddr_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::libp2p::autonat {
namespace {

using vellumark::test::ma;
PeerId peer(int i) {
  const char* ids[] = {"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                       "12D3KooWGzBZ6Ayy5zRA6Vd8J1vTT1fD1GgvLjRxxwG4sB7PTQa2"};
  return PeerId::from_string(ids[i]).value();
}

TEST(AutonatAddresses, PublicIpTable) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", true},           {"100.20.0.1", true},        {"100.63.255.255", true},
      {"100.64.0.1", false},       {"100.127.255.255", false},  {"100.128.0.1", true},
      {"10.1.2.3", false},         {"172.15.255.255", true},    {"172.16.0.1", false},
      {"172.31.255.255", false},   {"172.32.0.1", true},        {"192.168.1.1", false},
      {"127.0.0.1", false},        {"0.0.0.0", false},          {"169.254.1.1", false},
      {"192.0.0.1", false},        {"192.0.0.9", true},         {"192.0.2.1", false},
      {"198.18.0.1", false},       {"198.19.255.255", false},   {"198.20.0.1", true},
      {"198.51.100.7", false},     {"203.0.113.9", false},      {"224.0.0.1", false},
      {"239.1.1.1", false},        {"240.0.0.1", false},        {"255.255.255.255", false},
      {"2a00:1450::1", true},      {"2001:4860::8888", true},   {"2001:db8::1", false},
      {"2001::1", false},          {"2001:3::1", true},         {"::1", false},
      {"::", false},               {"fe80::1", false},          {"fd00::1", false},
      {"ff02::1", false},          {"::ffff:8.8.8.8", true},    {"::ffff:10.0.0.1", false},
      {"64:ff9b::808:808", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_public_ip(boost::asio::ip::make_address(c.ip)), c.is_public) << c.ip;
  }
}

TEST(AutonatAddresses, ProbeCandidates) {
  std::vector<Multiaddr> ours{
      ma("/ip4/127.0.0.1/tcp/4001"),
      ma("/ip4/100.20.0.2/tcp/4001"),
      ma("/ip4/100.20.0.2/tcp/4001/p2p/" + peer(0).to_string()),  // the same without /p2p
      ma("/ip4/10.0.0.2/tcp/4001"),
      ma("/dns4/example.com/tcp/4001"),
      ma("/ip4/100.30.0.1/tcp/1/p2p/" + peer(1).to_string() + "/p2p-circuit"),
      ma("/ip6/2a00:1450::1/tcp/4001/ws"),
  };
  std::vector<Multiaddr> public_only{ma("/ip4/100.20.0.2/tcp/4001"), ma("/ip6/2a00:1450::1/tcp/4001/ws")};
  EXPECT_EQ(probe_candidates(ours, true), public_only);
  std::vector<Multiaddr> all{ma("/ip4/127.0.0.1/tcp/4001"), ma("/ip4/100.20.0.2/tcp/4001"),
                             ma("/ip4/10.0.0.2/tcp/4001"), ma("/ip6/2a00:1450::1/tcp/4001/ws")};
  EXPECT_EQ(probe_candidates(ours, false), all);
}

TEST(AutonatAddresses, DialBackGoesOnlyToTheObservedIp) {
  const PeerId client = peer(0);
  const std::string c = "/p2p/" + client.to_string();
  const auto observed = boost::asio::ip::make_address("100.20.0.2");
  std::vector<Multiaddr> requested{
      ma("/ip4/8.8.8.8/tcp/4001"),                     // someone else's IP: rewritten
      ma("/ip4/100.20.0.2/tcp/4001"),                  // the same after rewriting: once
      ma("/ip6/2a00:1450::1/tcp/4002/ws"),             // another family: rewritten too
      ma("/ip4/1.1.1.1/tcp/4003" + c),                 // names the client: kept once
      ma("/ip4/1.1.1.1/tcp/4004/p2p/" + peer(1).to_string()),  // names another peer
      ma("/dns4/example.com/tcp/4005"),                // no IP to check
      ma("/dns4/example.com/tcp/4007/ip4/1.1.1.1"),    // an IP, but not where the dial goes
      ma("/tcp/4008/ip4/1.1.1.1"),                     // nor here
      ma("/ip4/1.1.1.1/tcp/4006" + c + "/p2p-circuit"),  // relayed
  };
  std::vector<Multiaddr> expect{ma("/ip4/100.20.0.2/tcp/4001" + c), ma("/ip4/100.20.0.2/tcp/4002/ws" + c),
                                ma("/ip4/100.20.0.2/tcp/4003" + c)};
  EXPECT_EQ(dial_back_addresses(client, observed, requested, 16), expect);
  EXPECT_EQ(dial_back_addresses(client, observed, requested, 2).size(), 2u);

  // An IPv4 peer seen on a dual-stack socket is dialled by its IPv4 address.
  auto mapped = boost::asio::ip::make_address("::ffff:100.20.0.2");
  EXPECT_EQ(dial_back_addresses(client, mapped, {ma("/ip4/9.9.9.9/tcp/4001")}, 16),
            std::vector<Multiaddr>{ma("/ip4/100.20.0.2/tcp/4001" + c)});
}

}  // namespace
}  // namespace vellumark::libp2p::autonat
