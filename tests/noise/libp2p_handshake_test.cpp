// The libp2p layer of the Noise handshake: identity payloads, signatures and peer ids.
#include "libp2p/noise/handshake_payload.hpp"
#include "test_keys.hpp"
#include "libp2p/noise/libp2p_handshake.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace vellumark::libp2p::noise {
namespace {

using test_keys::key_from;

Bytes static_key_message(const Key32& static_public) {
  Bytes msg(kStaticKeySignaturePrefix.begin(), kStaticKeySignaturePrefix.end());
  msg.resize(msg.size() + 32);
  std::memcpy(msg.data() + kStaticKeySignaturePrefix.size(), static_public.data(), 32);
  return msg;
}

Bytes honest_payload(const Ed25519KeyPair& id, const Key32& static_public) {
  NoiseHandshakePayload p;
  p.identity_key = id.public_key().encode_protobuf();
  auto sig = id.sign(static_key_message(static_public));
  p.identity_sig = Bytes(sig.begin(), sig.end());
  return protobuf::encode(p);
}

// Our initiator against a hand-driven responder that sends `make_payload(static key)`.
Result<HandshakeOutcome> against_responder(const std::function<Bytes(const Key32&)>& make_payload,
                                           std::optional<PeerId> expected = std::nullopt) {
  Libp2pHandshake ours(Role::Initiator, key_from(1), std::move(expected));
  auto their_static = DhKeyPair::generate();
  HandshakeState theirs(Role::Responder, their_static, {});
  auto m1 = ours.write_message();
  EXPECT_TRUE(m1 && theirs.read_message(*m1));
  auto m2 = theirs.write_message(make_payload(their_static.public_key));
  EXPECT_TRUE(m2);
  if (auto r = ours.read_message(*m2); !r) return r.error();
  auto m3 = ours.write_message();
  if (!m3) return m3.error();
  EXPECT_TRUE(theirs.read_message(*m3));
  return ours.finish();
}

TEST(NoiseLibp2p, BothSidesLearnEachOthersPeerId) {
  auto a_key = key_from(1), b_key = key_from(2);
  auto b_peer = PeerId::from_public_key(b_key.public_key());
  Libp2pHandshake a(Role::Initiator, a_key, b_peer);
  Libp2pHandshake b(Role::Responder, b_key, std::nullopt, {"/yamux/1.0.0"});
  while (!a.is_complete() || !b.is_complete()) {
    auto& w = a.is_my_turn() ? a : b;
    auto& r = a.is_my_turn() ? b : a;
    auto m = w.write_message();
    ASSERT_TRUE(m) << m.error().chain();
    auto ok = r.read_message(*m);
    ASSERT_TRUE(ok) << ok.error().chain();
  }
  auto ao = a.finish(), bo = b.finish();
  ASSERT_TRUE(ao && bo);
  EXPECT_EQ(ao->remote_peer, b_peer);
  EXPECT_EQ(bo->remote_peer, PeerId::from_public_key(a_key.public_key()));
  EXPECT_EQ(ao->remote_stream_muxers, std::vector<std::string>{"/yamux/1.0.0"});
  EXPECT_TRUE(bo->remote_stream_muxers.empty());
  auto ct = ao->ciphers.send.encrypt_with_ad({}, Bytes{1, 2, 3});
  EXPECT_EQ(*bo->ciphers.receive.decrypt_with_ad({}, *ct), (Bytes{1, 2, 3}));
}

TEST(NoiseLibp2p, PayloadChecks) {
  const auto them = key_from(7);
  struct Case {
    const char* name;
    std::function<Bytes(const Key32&)> payload;
    bool ok;
  };
  const Case cases[] = {
      {"honest", [&](const Key32& s) { return honest_payload(them, s); }, true},
      {"extensions and unknown fields are skipped",
       [&](const Key32& s) {
         auto p = honest_payload(them, s);
         NoiseHandshakePayload ext;
         ext.extensions = NoiseExtensions{{Bytes{1, 2}}, {"/yamux/1.0.0", "/mplex/6.7.0"}};
         auto more = protobuf::encode(ext);
         p.insert(p.end(), more.begin(), more.end());
         const Bytes unknown{0xA0, 0x06, 0x2A};  // field 100, varint 42
         p.insert(p.end(), unknown.begin(), unknown.end());
         return p;
       },
       true},
      {"signature by another key",
       [&](const Key32& s) {
         NoiseHandshakePayload p;
         p.identity_key = them.public_key().encode_protobuf();
         auto sig = key_from(8).sign(static_key_message(s));
         p.identity_sig = Bytes(sig.begin(), sig.end());
         return protobuf::encode(p);
       },
       false},
      {"signature over another static key", [&](const Key32&) { return honest_payload(them, Key32{9}); }, false},
      {"no identity key",
       [&](const Key32& s) {
         auto p = *protobuf::decode<NoiseHandshakePayload>(honest_payload(them, s));
         p.identity_key.reset();
         return protobuf::encode(p);
       },
       false},
      {"no signature",
       [&](const Key32& s) {
         auto p = *protobuf::decode<NoiseHandshakePayload>(honest_payload(them, s));
         p.identity_sig.reset();
         return protobuf::encode(p);
       },
       false},
      {"truncated signature",
       [&](const Key32& s) {
         auto p = *protobuf::decode<NoiseHandshakePayload>(honest_payload(them, s));
         p.identity_sig->resize(63);
         return protobuf::encode(p);
       },
       false},
      {"RSA identity key",
       [&](const Key32& s) {
         auto p = *protobuf::decode<NoiseHandshakePayload>(honest_payload(them, s));
         p.identity_key = protobuf::encode(PublicKeyMessage{KeyType::Rsa, Bytes(32, 1)});
         return p.identity_key ? protobuf::encode(p) : Bytes{};
       },
       false},
      {"not protobuf", [&](const Key32&) { return Bytes{0xFF, 0xFF, 0xFF}; }, false},
      {"empty", [&](const Key32&) { return Bytes{}; }, false},
  };
  for (const auto& c : cases) {
    auto r = against_responder(c.payload);
    EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().chain());
    if (r) {
      EXPECT_EQ(r->remote_peer, PeerId::from_public_key(them.public_key())) << c.name;
    }
  }
  auto muxers = against_responder(cases[1].payload);
  ASSERT_TRUE(muxers);
  EXPECT_EQ(muxers->remote_stream_muxers, (std::vector<std::string>{"/yamux/1.0.0", "/mplex/6.7.0"}));
}

TEST(NoiseLibp2p, DialerRejectsAnUnexpectedPeer) {
  const auto them = key_from(7);
  auto honest = [&](const Key32& s) { return honest_payload(them, s); };
  EXPECT_TRUE(against_responder(honest, PeerId::from_public_key(them.public_key())));
  auto wrong = against_responder(honest, PeerId::from_public_key(key_from(8).public_key()));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().chain().find("peer id mismatch"), std::string::npos);
}

}  // namespace
}  // namespace vellumark::libp2p::noise
