// DCUtR without sockets: the message codec against hand-encoded wire bytes, the address rules,
// both sides' exchange step by step, and the retry bookkeeping.
#include "libp2p/dcutr/addresses.hpp"
#include "support/multiaddr_text.hpp"
#include "libp2p/dcutr/attempt.hpp"
#include "libp2p/dcutr/message.hpp"

#include "common/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellumark::libp2p::dcutr {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using vellumark::test::ma;

// Drives the codec, the address filter and the attempt state machines by passing in bytes and
// times and checking what they return. The two wire constants below serve twice: as expected
// encodings and as the peer's messages in the exchange tests. An initiator goes from start to
// on_message, a responder from on_connect to on_sync, and a message out of turn is refused. The
// refusal tests walk tables of cases and match a fragment of the error chain, so changed error
// texts break them.
PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

// HolePunch{type: CONNECT, ObsAddrs: [/ip4/1.2.3.4/tcp/4001]} and HolePunch{type: SYNC}, encoded
// by hand from the schema (field 1 varint, field 2 length-delimited binary multiaddr).
const Bytes kConnectWire = {0x08, 0x64, 0x12, 0x08, 0x04, 0x01, 0x02, 0x03, 0x04, 0x06, 0x0f, 0xa1};
// The type is a varint: 0xac 0x02 is 0x2c + 2 * 128 = 300, while CONNECT's 0x64 is 100 in one
// byte. In the address above, 0x0fa1 is port 4001.
const Bytes kSyncWire = {0x08, 0xac, 0x02};

TEST(DcutrMessage, MatchesTheWireFormat) {
  EXPECT_EQ(encode_connect({ma("/ip4/1.2.3.4/tcp/4001")}), kConnectWire);
  EXPECT_EQ(encode_sync(), kSyncWire);
  auto c = decode(kConnectWire);
  ASSERT_TRUE(c) << c.error().chain();
  EXPECT_EQ(c->type, MessageType::Connect);
  ASSERT_EQ(c->addrs.size(), 1u);
  EXPECT_EQ(c->addrs[0], ma("/ip4/1.2.3.4/tcp/4001"));
  auto s = decode(kSyncWire);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, MessageType::Sync);
  EXPECT_TRUE(s->addrs.empty());

  // Address fields that do not parse are skipped; unknown fields too.
  Bytes odd = {0x08, 0x64, 0x12, 0x02, 0xff, 0xff, 0x1a, 0x01, 0x00};
  // odd so far holds the CONNECT type, a two-byte address ff ff and an unknown field 3; skipping
  // the first two bytes of kConnectWire appends its address without a second type.
  odd.insert(odd.end(), kConnectWire.begin() + 2, kConnectWire.end());
  auto o = decode(odd);
  ASSERT_TRUE(o) << o.error().chain();
  ASSERT_EQ(o->addrs.size(), 1u);
  EXPECT_EQ(o->addrs[0], ma("/ip4/1.2.3.4/tcp/4001"));
}

TEST(DcutrMessage, RefusesBadInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  // The type c8 01 decodes to 0x48 + 128 = 200, the number the error must name. The truncated case
  // announces eight address bytes and carries one.
  std::vector<Case> cases = {
      {"empty", {}, "without a type"},
      {"no type", {0x12, 0x00}, "without a type"},
      {"unknown type", {0x08, 0xc8, 0x01}, "unknown DCUtR message type 200"},
      {"truncated", {0x08, 0x64, 0x12, 0x08, 0x04}, "decode DCUtR message"},
      {"oversized", Bytes(kMaxMessageSize + 1, 0), "exceeds the limit"},
  };
  for (auto& c : cases) {
    auto r = decode(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
  }
}

TEST(DcutrMessage, BoundsAddressCountAndSize) {
  // Decoding keeps the first kMaxAddresses.
  std::vector<Multiaddr> many;
  // Ports 1000 to 1039 make the addresses distinct, so the check on the last one kept shows which
  // end of the list was cut.
  for (int i = 0; i < 40; ++i) many.push_back(ma("/ip4/10.0.0.1/tcp/" + std::to_string(1000 + i)));
  // Built as a raw HolePunch because encode_connect would cut the list before decode sees it.
  HolePunch raw;
  raw.type = MessageType::Connect;
  for (auto& a : many) raw.obs_addrs.push_back(a.to_bytes());
  auto d = decode(protobuf::encode(raw));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->addrs.size(), kMaxAddresses);
  EXPECT_EQ(d->addrs.back(), many[kMaxAddresses - 1]);
  // Encoding sends at most kMaxAddresses and never more than kMaxMessageSize bytes.
  EXPECT_EQ(decode(encode_connect(many))->addrs.size(), kMaxAddresses);
  std::vector<Multiaddr> long_names;
  // Each is 256 bytes in binary (1 + 2 + 250 for the name, 3 for the port) and 259 with its field
  // tag and length, so sixteen need 4144 bytes plus 2 for the type.
  for (int i = 0; i < 16; ++i) long_names.push_back(ma("/dns4/" + std::string(250, 'a' + i) + "/tcp/1"));
  auto big = encode_connect(long_names);
  EXPECT_LE(big.size(), kMaxMessageSize);
  auto back = decode(big);
  ASSERT_TRUE(back);
  EXPECT_GT(back->addrs.size(), 10u);
  EXPECT_LT(back->addrs.size(), 16u);
}

TEST(DcutrAddresses, KeepsDirectIpAddressesOnly) {
  PeerId peer = new_peer(), other = new_peer();
  std::string p = "/p2p/" + peer.to_string(), o = "/p2p/" + other.to_string();
  // Checks below use indexes 0 and 3 of this list, so new entries belong at the end.
  std::vector<Multiaddr> in = {
      ma("/ip4/203.0.113.5/tcp/4001"),
      ma("/ip4/203.0.113.5/tcp/4001" + p),                    // duplicate once its /p2p is gone
      ma("/ip4/203.0.113.6/tcp/4001" + o),                    // another peer
      ma("/ip4/198.51.100.1/tcp/4001/p2p/" + other.to_string() + "/p2p-circuit"),  // relayed
      ma("/ip4/127.0.0.1/tcp/4001"),                          // loopback
      ma("/ip6/::1/tcp/4001"),                                // loopback
      ma("/ip4/0.0.0.0/tcp/4001"),                            // unspecified
      ma("/ip4/224.0.0.1/tcp/4001"),                          // multicast
      ma("/ip6/::ffff:1.2.3.4/tcp/4001"),                     // v4-mapped
      ma("/dns4/example.com/tcp/4001"),                       // a name, not an observed address
      ma("/ip4/203.0.113.7"),                                 // no port
      ma("/ip6/2001:db8::1/tcp/4001"),
      ma("/ip4/192.168.1.2/udp/4001/quic-v1"),
  };
  auto out = direct_candidates(in, peer, AddressPolicy{});
  std::vector<Multiaddr> want = {ma("/ip4/203.0.113.5/tcp/4001"), ma("/ip6/2001:db8::1/tcp/4001"),
                                 ma("/ip4/192.168.1.2/udp/4001/quic-v1")};
  EXPECT_EQ(out, want);
  auto with_loopback = direct_candidates(in, peer, AddressPolicy{.allow_loopback = true});
  EXPECT_EQ(with_loopback.size(), 5u);
  EXPECT_TRUE(is_relayed(in[3]));
  EXPECT_FALSE(is_relayed(in[0]));
}

TEST(DcutrAttempt, InitiatorTimesTheRoundTripAndSyncs) {
  PeerId peer = new_peer();
  auto t0 = Clock::time_point{} + 1h;
  InitiatorAttempt a(peer, {ma("/ip4/198.51.100.7/tcp/5000")}, AddressPolicy{}, 5s);
  auto connect = decode(a.start(t0));
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->type, MessageType::Connect);
  EXPECT_EQ(connect->addrs, std::vector<Multiaddr>{ma("/ip4/198.51.100.7/tcp/5000")});
  EXPECT_EQ(a.state(), InitiatorAttempt::State::AwaitingConnect);

  auto sync = a.on_message(kConnectWire, t0 + 80ms);
  ASSERT_TRUE(sync) << sync.error().chain();
  EXPECT_EQ(sync->rtt, 80ms);
  // Half the round trip of 80ms, about the time SYNC needs to reach the peer, so that both sides
  // dial at nearly the same moment.
  EXPECT_EQ(sync->dial_delay, 40ms);
  EXPECT_EQ(sync->message, kSyncWire);
  EXPECT_EQ(sync->peer_addrs, std::vector<Multiaddr>{ma("/ip4/1.2.3.4/tcp/4001")});
  EXPECT_EQ(a.state(), InitiatorAttempt::State::Synced);
  // Nothing more is expected on this attempt.
  EXPECT_FALSE(a.on_message(kConnectWire, t0 + 90ms));

  // A slow relay does not delay the dial past the cap.
  InitiatorAttempt slow(peer, {}, AddressPolicy{}, 2s);
  (void)slow.start(t0);
  // Half of 30s would be 15s, so the 2s cap decides.
  EXPECT_EQ(slow.on_message(kConnectWire, t0 + 30s)->dial_delay, 2s);
}

TEST(DcutrAttempt, InitiatorRefusesBadAnswers) {
  PeerId peer = new_peer();
  struct Case {
    const char* name;
    Bytes answer;
    std::string error;
  };
  // The second case is a well-formed CONNECT whose loopback and DNS addresses are both filtered
  // out, which leaves nothing to dial. The lone 0xff is a varint whose continuation bit promises a
  // byte that never comes.
  std::vector<Case> cases = {
      {"sync first", kSyncWire, "expected CONNECT, got SYNC"},
      {"nothing to dial", encode_connect({ma("/ip4/127.0.0.1/tcp/1"), ma("/dns4/x.example/tcp/1")}),
       "no address to dial"},
      {"garbage", {0xff}, "decode"},
  };
  for (auto& c : cases) {
    // A fresh attempt per case, since a refused message leaves the attempt in Failed.
    InitiatorAttempt a(peer, {}, AddressPolicy{});
    (void)a.start(Clock::now());
    auto r = a.on_message(c.answer, Clock::now());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << c.name << ": " << r.error().chain();
    EXPECT_EQ(a.state(), InitiatorAttempt::State::Failed);
  }
  InitiatorAttempt unstarted(peer, {}, AddressPolicy{});
  EXPECT_FALSE(unstarted.on_message(kConnectWire, Clock::now()));
}

TEST(DcutrAttempt, ResponderAnswersThenDialsOnSync) {
  PeerId peer = new_peer();
  ResponderAttempt r(peer, AddressPolicy{});
  // on_connect takes the peer's message and our own addresses and returns the encoded reply; the
  // peer's addresses come back from on_sync, when it is time to dial.
  auto reply = r.on_connect(kConnectWire, {ma("/ip4/192.0.2.9/tcp/7000")});
  ASSERT_TRUE(reply) << reply.error().chain();
  EXPECT_EQ(decode(*reply)->addrs, std::vector<Multiaddr>{ma("/ip4/192.0.2.9/tcp/7000")});
  EXPECT_EQ(r.state(), ResponderAttempt::State::AwaitingSync);
  auto dial = r.on_sync(kSyncWire);
  ASSERT_TRUE(dial);
  EXPECT_EQ(*dial, std::vector<Multiaddr>{ma("/ip4/1.2.3.4/tcp/4001")});
  EXPECT_EQ(r.state(), ResponderAttempt::State::Dialing);

  struct Case {
    const char* name;
    std::vector<Bytes> messages;  // the last one fails
    std::string error;
  };
  std::vector<Case> cases = {
      {"sync first", {kSyncWire}, "expected CONNECT, got SYNC"},
      {"connect twice", {kConnectWire, kConnectWire}, "expected SYNC, got CONNECT"},
      {"no addresses", {encode_connect({})}, "no address to dial"},
  };
  for (auto& c : cases) {
    ResponderAttempt x(peer, AddressPolicy{});
    Result<void> last;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      // The state, not the index, picks the call: with two CONNECTs the first moves the attempt to
      // AwaitingSync, so the second goes to on_sync and fails there.
      if (x.state() == ResponderAttempt::State::AwaitingConnect) {
        auto step = x.on_connect(c.messages[i], {});
        // The two calls return different value types, so only success or error is kept; last ends
        // up with the final message's outcome.
        last = step ? Result<void>{} : Result<void>(step.error());
      } else {
        auto step = x.on_sync(c.messages[i]);
        last = step ? Result<void>{} : Result<void>(step.error());
      }
    }
    ASSERT_FALSE(last) << c.name;
    EXPECT_NE(last.error().chain().find(c.error), std::string::npos) << c.name << ": " << last.error().chain();
    EXPECT_EQ(x.state(), ResponderAttempt::State::Failed);
  }
  ResponderAttempt early(peer, AddressPolicy{});
  EXPECT_FALSE(early.on_sync(kSyncWire));
}

TEST(DcutrAttempt, RetriesUpToTheLimit) {
  Attempts three(3);
  EXPECT_EQ(three.begin(), 1u);
  // failed returns whether another attempt may follow: true after the first and second of three,
  // false after the third.
  EXPECT_TRUE(three.failed("connection refused"));
  three.begin();
  EXPECT_TRUE(three.failed("timed out"));
  three.begin();
  EXPECT_FALSE(three.failed("timed out"));
  EXPECT_EQ(three.error_text(), "attempt 1: connection refused; attempt 2: timed out; attempt 3: timed out");

  Attempts final(3);
  final.begin();
  // The false marks an error that a retry would not cure, so it ends at one attempt although two
  // are left.
  EXPECT_FALSE(final.failed("remote supports none of /libp2p/dcutr", false));
  EXPECT_EQ(final.started(), 1u);
}

}  // namespace
}  // namespace vellumark::libp2p::dcutr
