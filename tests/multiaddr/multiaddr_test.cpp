/*
 * Checks multiaddr parsing, encoding and editing against hand-written addresses. Tables of good
 * input go from text to an address, on to bytes and back again, and tables of bad text and bad
 * bytes must be refused. The remaining tests look at single components, at joining and cutting
 * addresses, and at equality and hashing. They compare results mostly with addresses parsed from
 * text through a shared helper, so they depend on the parser that the tables cover.
 */
#include "libp2p/multiaddr/multiaddr.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vellumark::libp2p::multiaddr {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  for (auto b : bytes) s += fmt::format("{:02x}", b);
  return s;
}

std::vector<std::uint8_t> unhex(std::string_view s) {
  std::vector<std::uint8_t> out;
  // Takes two digits at a time, and a single digit left at the end would be ignored, so the inputs
  // need an even number of digits.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// Parses an address that is expected to be valid. The fatal ASSERT macros cannot be used in a
// function that returns a value, so a failure is recorded and an empty address returned, and the
// calling test goes on.
Multiaddr ma(std::string_view text) {
  auto m = Multiaddr::parse(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().chain());
  return m ? *m : Multiaddr{};
}

// The two peer ids come in different text forms, one starting with 12D3KooW and one with Qm, so
// both are covered where they appear together in a relayed address.
constexpr const char* kEd25519Peer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
constexpr const char* kRsaPeer = "QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN";

struct RoundTrip {
  const char* input;
  const char* canonical;  // text form after a round trip
  const char* packed;     // hex of the binary form ("" = not checked)
};

class MultiaddrRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// The canonical text is compared twice, once from the parsed address and once from the one rebuilt
// from bytes. This shows that the binary form alone carries what is needed to print it, and fmt
// formatting must agree as well.
TEST_P(MultiaddrRoundTrip, TextAndBinaryAgree) {
  const auto& c = GetParam();
  auto m = Multiaddr::parse(c.input);
  ASSERT_TRUE(m) << m.error().chain();
  EXPECT_EQ(m->to_string(), c.canonical);
  auto bytes = m->to_bytes();
  if (std::string_view(c.packed).size() > 0) { EXPECT_EQ(hex(bytes), c.packed); }
  auto back = Multiaddr::from_bytes(bytes);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, *m);
  EXPECT_EQ(back->to_string(), c.canonical);
  EXPECT_EQ(fmt::format("{}", *m), c.canonical);
}

// The first packed form reads 04 for ip4, 7f000001 for the address, 9102 for udp (2 * 128 + 17 =
// 273) and 04d2 for port 1234. Names carry a length: 360b announces the 11 bytes of example.com.
// Some inputs are not canonical on purpose: one trailing slash is dropped, ipfs becomes p2p, port
// 0080 becomes 80 and a long IPv6 address is shortened.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MultiaddrRoundTrip,
    ::testing::Values(
        RoundTrip{"/ip4/127.0.0.1/udp/1234", "/ip4/127.0.0.1/udp/1234", "047f000001910204d2"},
        RoundTrip{"/ip4/127.0.0.1/tcp/4321", "/ip4/127.0.0.1/tcp/4321", "047f0000010610e1"},
        RoundTrip{"/ip4/0.0.0.0/tcp/0/", "/ip4/0.0.0.0/tcp/0", "0400000000060000"},
        RoundTrip{"/ip6/2001:8a0:7ac5:4201:3ac9:86ff:fe31:7095/tcp/8000/ws/ipfs/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
                  "/ip6/2001:8a0:7ac5:4201:3ac9:86ff:fe31:7095/tcp/8000/ws/p2p/QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC",
                  "29200108a07ac542013ac986fffe317095061f40dd03a503221220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b"},
        RoundTrip{"/ip6/0:0:0:0:0:0:0:1/tcp/80", "/ip6/::1/tcp/80", "2900000000000000000000000000000001060050"},
        RoundTrip{"/ip6/::ffff:1.2.3.4/udp/1", "/ip6/::ffff:1.2.3.4/udp/1", ""},
        RoundTrip{"/dns4/example.com/tcp/443/wss", "/dns4/example.com/tcp/443/wss", "360b6578616d706c652e636f6d0601bbde03"},
        RoundTrip{"/dns/example.com/tcp/443/tls/sni/example.com/ws", "/dns/example.com/tcp/443/tls/sni/example.com/ws", ""},
        RoundTrip{"/dns6/ipv6.example/tcp/1", "/dns6/ipv6.example/tcp/1", ""},
        RoundTrip{"/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
                  "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN", ""},
        RoundTrip{"/ip4/192.0.2.0/tcp/5002/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN",
                  "/ip4/192.0.2.0/tcp/5002/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN", ""},
        RoundTrip{"/p2p-circuit", "/p2p-circuit", "a202"},
        RoundTrip{"/ip4/1.2.3.4/udp/4001/quic-v1", "/ip4/1.2.3.4/udp/4001/quic-v1", "040102030491020fa1cd03"},
        RoundTrip{"/ip4/1.2.3.4/tcp/0080", "/ip4/1.2.3.4/tcp/80", ""},
        RoundTrip{"/ip6/fe80::1/ip6zone/eth0/tcp/1", "/ip6/fe80::1/ip6zone/eth0/tcp/1", ""},
        RoundTrip{"/dns4/bücher.example/tcp/1", "/dns4/bücher.example/tcp/1", ""}));

class MultiaddrRejectsText : public ::testing::TestWithParam<const char*> {};

TEST_P(MultiaddrRejectsText, WithAnError) {
  auto m = Multiaddr::parse(GetParam());
  // The message is evaluated only when the check fails, that is when an address was parsed, so
  // dereferencing m here is valid.
  ASSERT_FALSE(m) << m->to_string();
  EXPECT_NE(m.error().message().find("invalid multiaddr"), std::string::npos) << m.error().chain();
}

// Some cases sit right beside accepted ones: a single trailing slash is allowed but a double one
// is not, and a leading zero is fine in a port but refused in an IPv4 octet. The limits are probed
// one past the end, with port 65536 and an ipcidr of 256.
INSTANTIATE_TEST_SUITE_P(BadText, MultiaddrRejectsText,
                         ::testing::Values("", "/", "//", "ip4/1.2.3.4", "/ip4", "/ip4/256.0.0.1", "/ip4/1.2.3",
                                           "/ip4/01.2.3.4", "/ip4/1.2.3.4/tcp", "/ip4/1.2.3.4//tcp/80",
                                           "/ip4/1.2.3.4/tcp/80//", "/tcp/65536", "/tcp/-1", "/tcp/+80",
                                           "/tcp/8o", "/tcp/123456", "/ip6/::g", "/ip6/1.2.3.4", "/unknown/1",
                                           "/onion3/abc:80", "/dns4", "/p2p/notbase58!!", "/p2p/Qm",
                                           "/p2p/11111111111", "/ipcidr/256"));

TEST(Multiaddr, UnknownProtocolIsNamedInTheError) {
  auto m = Multiaddr::parse("/ip4/1.2.3.4/garlic64/xyz");
  ASSERT_FALSE(m);
  // The protocol name is looked for in the whole error chain and not just in the outer message,
  // which for bad text says "invalid multiaddr".
  EXPECT_NE(m.error().chain().find("unknown protocol \"garlic64\""), std::string::npos) << m.error().chain();
}

class MultiaddrRejectsBinary : public ::testing::TestWithParam<const char*> {};

TEST_P(MultiaddrRejectsBinary, WithAnError) {
  auto m = Multiaddr::from_bytes(unhex(GetParam()));
  EXPECT_FALSE(m) << m->to_string();
}

// Each input breaks one rule of the binary form. In 360561 the length says 5 but one byte follows.
// In 8400 a needless second byte spells 4, which would give one address two encodings. In
// a503021220 the value is 12 20, a multihash header announcing 32 digest bytes that are not there.
INSTANTIATE_TEST_SUITE_P(BadBinary, MultiaddrRejectsBinary,
                         ::testing::Values("",                  // empty
                                           "047f00",            // truncated ip4
                                           "06",                // tcp without port
                                           "9901",              // unknown code 153
                                           "8400",              // code 4, not minimally encoded
                                           "ffffffffffffffffff01",  // code longer than nine bytes
                                           "360561",            // dns length past the end
                                           "3680",              // dns length varint cut off
                                           "3600",              // empty dns name
                                           "36012f",            // '/' inside a name
                                           "3602c328",          // invalid UTF-8
                                           "a503021220",        // p2p value is not a whole multihash
                                           "a50300"));          // empty p2p value

TEST(Multiaddr, ComponentsExposeCodesAndValues) {
  auto m = ma(std::string("/ip4/10.1.2.3/tcp/443/tls/sni/example.org/ws/p2p/") + kEd25519Peer);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(m.components()[0].code(), Code::Ip4);
  EXPECT_EQ(m.components()[0].value_text(), "10.1.2.3");
  EXPECT_EQ(m.components()[1].port_value(), 443);
  EXPECT_EQ(m.components()[2].name(), "tls");
  EXPECT_EQ(m.components()[3].value_text(), "example.org");
  // A protocol without a value gives an empty value, whereas asking a component that has no port
  // for its port gives nullopt, as checked below.
  EXPECT_EQ(m.components()[4].value().size(), 0u);
  EXPECT_EQ(m.components()[5].value_text(), kEd25519Peer);
  EXPECT_EQ(m.components()[0].port_value(), std::nullopt);
  ASSERT_NE(m.find(Code::Sni), nullptr);
  EXPECT_EQ(m.find(Code::Udp), nullptr);
  auto id = m.peer_id();
  ASSERT_TRUE(id);
  // The 38 bytes are two for the multihash header, four for the protobuf framing and 32 for the
  // key itself. The leading 0x00 checked next is the code of the identity hash.
  EXPECT_EQ(id->size(), 38u);  // identity multihash of a protobuf Ed25519 key
  EXPECT_EQ((*id)[0], 0x00);
  // Only the final p2p component is removed and the rest of the address keeps its order.
  EXPECT_EQ(m.without_peer_id(), ma("/ip4/10.1.2.3/tcp/443/tls/sni/example.org/ws"));
  EXPECT_FALSE(ma("/ip4/1.2.3.4/tcp/1").peer_id());
}

TEST(Multiaddr, BuiltComponentsMatchParsedOnes) {
  Multiaddr m;
  // The address is given as one number with the first octet in the highest byte, so 0x7f000001 is
  // 127.0.0.1.
  m.push_back(Component::ip4(0x7f000001));
  m.push_back(Component::port(Code::Tcp, 9020));
  m.push_back(Component::without_value(Code::Ws));
  EXPECT_EQ(m, ma("/ip4/127.0.0.1/tcp/9020/ws"));
  auto c = Component::from_text(Code::Dns4, "localhost");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->to_string(), "/dns4/localhost");
  // Building a component directly applies the same limits as parsing: a port has to fit in 16
  // bits, and an IPv4 value has to be four bytes long.
  EXPECT_FALSE(Component::from_text(Code::Tcp, "99999"));
  EXPECT_FALSE(Component::from_value(Code::Ip4, std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(Multiaddr, EncapsulateAndDecapsulate) {
  auto base = ma("/ip4/198.51.100.1/tcp/1234/ws");
  // Cutting is done by whole components: the inner address is matched as a run, and that run goes
  // together with whatever follows it.
  EXPECT_EQ(base.decapsulate(ma("/ws")), ma("/ip4/198.51.100.1/tcp/1234"));
  // Everything from the last occurrence of the inner address goes.
  EXPECT_EQ(base.decapsulate(ma("/tcp/1234")), ma("/ip4/198.51.100.1"));
  EXPECT_EQ(base.decapsulate(ma("/tcp/1234/ws")), ma("/ip4/198.51.100.1"));
  // An inner address that does not occur leaves the address unchanged.
  EXPECT_EQ(base.decapsulate(ma("/tcp/99")), base);
  // An empty inner address counts as not occurring, so nothing is cut.
  EXPECT_EQ(base.decapsulate(Multiaddr{}), base);
  EXPECT_EQ(base.decapsulate(Code::Tcp), ma("/ip4/198.51.100.1"));
  EXPECT_EQ(base.decapsulate(Code::Udp), base);
  auto relayed = ma(std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kRsaPeer + "/p2p-circuit/p2p/" + kEd25519Peer);
  // There are two p2p components here and the cut is made at the last one, so the relay's own id
  // and the circuit marker stay.
  EXPECT_EQ(relayed.decapsulate(Code::P2p), ma(std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kRsaPeer + "/p2p-circuit"));
  EXPECT_EQ(relayed.decapsulate(ma("/p2p-circuit")), ma(std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kRsaPeer));

  auto joined = ma("/ip4/198.51.100.1").encapsulate(ma("/tcp/42"));
  EXPECT_EQ(joined.to_string(), "/ip4/198.51.100.1/tcp/42");
  EXPECT_TRUE(joined.ends_with(ma("/tcp/42")));
  // An empty address is a suffix of any address, and an address longer than the one examined is
  // not a suffix of it.
  EXPECT_TRUE(joined.ends_with(Multiaddr{}));
  EXPECT_FALSE(joined.ends_with(ma("/tcp/43")));
  EXPECT_FALSE(ma("/tcp/42").ends_with(joined));
}

TEST(Multiaddr, EqualityAndHashFollowTheBinaryForm) {
  // ipfs and p2p are two spellings of one protocol with the same binary code, so the addresses
  // must be equal and, as unordered containers require, hash alike.
  auto a = ma(std::string("/ipfs/") + kRsaPeer);
  auto b = ma(std::string("/p2p/") + kRsaPeer);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Multiaddr>{}(a), std::hash<Multiaddr>{}(b));
  std::unordered_set<Multiaddr> set{ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/1.2.3.4/tcp/01"), ma("/ip4/1.2.3.4/udp/1")};
  // Ports 1 and 01 encode to the same bytes and collapse into one entry, while tcp and udp remain
  // distinct, so three inputs leave two.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_NE(ma("/ip4/1.2.3.4/tcp/1"), ma("/ip4/1.2.3.4/udp/1"));
}

}  // namespace
}  // namespace vellumark::libp2p::multiaddr
