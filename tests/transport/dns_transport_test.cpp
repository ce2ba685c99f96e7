/*
 * Checks how multiaddrs holding DNS names become addresses that TCP can dial. The fixture fills
 * the record table of an in-process DNS server and points a resolver at it; lookup and answer
 * share one io_context, so both advance only inside run(). Records are read when a query arrives,
 * so a test can add its own before it calls run(). The dial tests put the DNS transport on top of
 * a TCP transport and connect to real loopback listeners.
 */
#include "libp2p/transport/dns_transport.hpp"
#include "support/multiaddr_text.hpp"
#include "libp2p/transport/tcp_transport.hpp"
#include "fake_dns_server.hpp"
#include "run_coroutine.hpp"

#include <gtest/gtest.h>

namespace vellumark::libp2p::transport {
namespace {
namespace asio = boost::asio;
using vellumark::testing::FakeDnsServer;
using vellumark::testing::run;

using vellumark::test::ma;

const std::string kPeerA = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";
const std::string kPeerB = "QmbLHAnMoJPWSCR5Zhtx6BHJX9KiKNN6tpvbUcqanj75Nb";

std::vector<std::string> texts(const std::vector<Multiaddr>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.to_string());
  return out;
}

class DnsaddrTest : public ::testing::Test {
 protected:
  DnsaddrTest() : server(io) {
    // Only the first two strings lead anywhere: the third has no dnsaddr= prefix and the fourth
    // holds no multiaddr. The lookup is expected to skip both and still succeed.
    server.txt["_dnsaddr.root.test"] = {"dnsaddr=/dnsaddr/a.test/p2p/" + kPeerA, "dnsaddr=/dnsaddr/b.test/p2p/" + kPeerB,
                                        "v=spf1 -all", "dnsaddr=not a multiaddr"};
    server.txt["_dnsaddr.a.test"] = {"dnsaddr=/ip4/127.0.0.1/tcp/1001/p2p/" + kPeerA,
                                     "dnsaddr=/ip6/::1/tcp/1002/p2p/" + kPeerA};
    server.txt["_dnsaddr.b.test"] = {"dnsaddr=/ip4/127.0.0.1/tcp/2001/p2p/" + kPeerB,
                                     "dnsaddr=/ip4/127.0.0.1/tcp/2002/p2p/" + kPeerA};
    // Each answer names its own domain twice, so following it without a limit would double the
    // lookups at every level (1, 2, 4, 8) and reach no address.
    server.txt["_dnsaddr.loop.test"] = {"dnsaddr=/dnsaddr/loop.test", "dnsaddr=/dnsaddr/loop.test"};
    DnsOptions options;
    options.txt_servers = server.address();
    options.txt_timeout = std::chrono::milliseconds(2000);
    resolver = *DnsResolver::create(io.get_executor(), options);
  }

  // Order matters: the server's socket and the resolver are built on io, so io must be constructed
  // before them and destroyed after them.
  asio::io_context io;
  FakeDnsServer server;
  DnsResolverPtr resolver;
};

TEST_F(DnsaddrTest, FollowsNestedRecordsInOrder) {
  auto r = run(io, resolver->resolve_dnsaddr(ma("/dnsaddr/root.test")));
  ASSERT_TRUE(r) << r.error().chain();
  // Results keep record order across levels: both addresses of a.test come before the one from
  // b.test.
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1001/p2p/" + kPeerA, "/ip6/::1/tcp/1002/p2p/" + kPeerA,
                                                 "/ip4/127.0.0.1/tcp/2001/p2p/" + kPeerB}));
  // b.test's record for peer A is dropped: the nested lookup carries the suffix /p2p/<peer B>.
}

TEST_F(DnsaddrTest, KeepsOnlyRecordsEndingWithThePeer) {
  auto r = run(io, resolver->resolve_dnsaddr(ma("/dnsaddr/root.test/p2p/" + kPeerB)));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/2001/p2p/" + kPeerB}));
}

TEST_F(DnsaddrTest, StopsAtTheLookupLimit) {
  auto r = run(io, resolver->resolve_dnsaddr(ma("/dnsaddr/loop.test")));
  EXPECT_FALSE(r);
  // Counted at the server, so this bounds the queries that really arrived. Default options give
  // the right limit because the fixture leaves max_lookups alone.
  EXPECT_LE(server.queries, DnsOptions{}.max_lookups + 1);
}

TEST_F(DnsaddrTest, ReportsNamesWithoutRecords) {
  auto r = run(io, resolver->resolve_dnsaddr(ma("/dnsaddr/missing.test")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("/dnsaddr/missing.test"), std::string::npos) << r.error().chain();
}

TEST_F(DnsaddrTest, JoinsRecordsSplitIntoSeveralStrings) {
  // Labels of 60 characters stay under the DNS limit of 63, and the whole name has 248 characters.
  // The record comes to 319 bytes, which the server sends as strings of 255 and 64 bytes.
  const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + "." +
                                std::string(60, 'd') + ".test";
  const std::string record = "dnsaddr=/dns4/" + long_name + "/tcp/7/p2p/" + kPeerA;
  ASSERT_GT(record.size(), 255u);
  server.txt["_dnsaddr.long.test"] = {record};
  auto r = run(io, resolver->resolve_dnsaddr(ma("/dnsaddr/long.test")));
  ASSERT_TRUE(r) << r.error().chain();
  // Drops the eight characters of "dnsaddr=". The /dns4 name inside is expected back unresolved.
  EXPECT_EQ(texts(*r), (std::vector<std::string>{record.substr(8)}));
}

TEST_F(DnsaddrTest, DialsTheFirstCandidateThatConnects) {
  auto tcp = std::make_shared<TcpTransport>(io.get_executor());
  auto listener = tcp->listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener);
  auto port = *(*listener)->local_addr().components()[1].port_value();
  // A port with nobody listening, then the listener by name.
  auto closed = tcp->listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(closed);
  auto closed_port = *(*closed)->local_addr().components()[1].port_value();
  // The port number is read first, then the listener is released, so the first candidate gets
  // refused.
  closed->reset();
  server.txt["_dnsaddr.svc.test"] = {fmt::format("dnsaddr=/ip4/127.0.0.1/tcp/{}/p2p/{}", closed_port, kPeerA),
                                     fmt::format("dnsaddr=/dns4/localhost/tcp/{}/p2p/{}", port, kPeerA)};
  DnsTransport dns(tcp, resolver);
  auto target = ma("/dnsaddr/svc.test/p2p/" + kPeerA);
  EXPECT_TRUE(dns.can_dial(target));
  auto conn = run(io, dns.dial(target));
  ASSERT_TRUE(conn) << conn.error().chain();
  // The connection reports the resolved IP address, without the name or the peer suffix of the
  // target.
  EXPECT_EQ(conn->remote_addr, ma(fmt::format("/ip4/127.0.0.1/tcp/{}", port)));
}

TEST(DnsTransport, ResolvesHostNamesBeforeTcp) {
  asio::io_context io;
  auto tcp = std::make_shared<TcpTransport>(io.get_executor());
  auto resolver = DnsResolver::create(io.get_executor());
  ASSERT_TRUE(resolver) << resolver.error().chain();
  DnsTransport dns(tcp, *resolver);
  auto listener = tcp->listen(ma("/ip4/127.0.0.1/tcp/0"));
  ASSERT_TRUE(listener);
  auto port = *(*listener)->local_addr().components()[1].port_value();

  EXPECT_TRUE(dns.can_dial(ma("/dns4/localhost/tcp/1")));
  EXPECT_TRUE(dns.can_dial(ma("/dns/localhost/tcp/1")));
  EXPECT_TRUE(dns.can_dial(ma("/ip4/127.0.0.1/tcp/1")));
  EXPECT_FALSE(dns.can_dial(ma("/dns4/localhost/udp/1/quic-v1")));

  auto conn = run(io, dns.dial(ma(fmt::format("/dns4/localhost/tcp/{}", port))));
  ASSERT_TRUE(conn) << conn.error().chain();
  EXPECT_EQ(conn->remote_addr, ma(fmt::format("/ip4/127.0.0.1/tcp/{}", port)));

  // Nothing has to listen on port 5: this only resolves the name and carries the rest of the
  // address over.
  auto v4 = run(io, (*resolver)->resolve_name(ma("/dns4/localhost/tcp/5")));
  ASSERT_TRUE(v4);
  EXPECT_EQ(texts(*v4), (std::vector<std::string>{"/ip4/127.0.0.1/tcp/5"}));
}

}  // namespace
}  // namespace vellumark::libp2p::transport
