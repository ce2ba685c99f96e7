// Noise XX against the cacophony test vector (Noise_XX_25519_ChaChaPoly_SHA256), plus tampering.
#include "libp2p/noise/handshake_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellumark::libp2p::noise {
namespace {

Bytes unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

Key32 key(std::string_view hex) {
  Key32 k{};
  auto b = unhex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

struct VectorMessage {
  const char* payload;
  const char* ciphertext;
};

// cacophony.txt, protocol_name "Noise_XX_25519_ChaChaPoly_SHA256".
constexpr const char* kPrologue = "4a6f686e2047616c74";
constexpr const char* kInitStatic = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
constexpr const char* kInitEphemeral = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
constexpr const char* kRespStatic = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
constexpr const char* kRespEphemeral = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";
constexpr const char* kHandshakeHash = "c8e5f64e846193be2a834104c2a009868d6c9f3bd3c186299888b488b2f1f58e";
const VectorMessage kMessages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3"
     "629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c"
     "9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec"
     "82a286427402f113e4b6ae769a1d95941d49b25030"},
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

struct Pair {
  HandshakeState initiator;
  HandshakeState responder;
};

Pair vector_pair() {
  auto prologue = unhex(kPrologue);
  return Pair{HandshakeState(Role::Initiator, DhKeyPair::from_private(key(kInitStatic)), prologue,
                             DhKeyPair::from_private(key(kInitEphemeral))),
              HandshakeState(Role::Responder, DhKeyPair::from_private(key(kRespStatic)), prologue,
                             DhKeyPair::from_private(key(kRespEphemeral)))};
}

TEST(NoiseXX, MatchesCacophonyVector) {
  auto [init, resp] = vector_pair();
  for (int i = 0; i < 3; ++i) {
    auto& writer = (i % 2 == 0) ? init : resp;
    auto& reader = (i % 2 == 0) ? resp : init;
    auto msg = writer.write_message(unhex(kMessages[i].payload));
    ASSERT_TRUE(msg) << msg.error().chain();
    EXPECT_EQ(*msg, unhex(kMessages[i].ciphertext)) << "message " << i;
    auto payload = reader.read_message(*msg);
    ASSERT_TRUE(payload) << payload.error().chain();
    EXPECT_EQ(*payload, unhex(kMessages[i].payload));
  }
  ASSERT_TRUE(init.is_complete() && resp.is_complete());
  EXPECT_EQ(init.handshake_hash(), key(kHandshakeHash));
  EXPECT_EQ(resp.handshake_hash(), key(kHandshakeHash));
  EXPECT_EQ(init.remote_static(), DhKeyPair::from_private(key(kRespStatic)).public_key);
  EXPECT_EQ(resp.remote_static(), DhKeyPair::from_private(key(kInitStatic)).public_key);

  // Transport messages alternate, starting with the responder.
  auto ic = init.split();
  auto rc = resp.split();
  for (int i = 3; i < 6; ++i) {
    auto& sender = (i % 2 == 0) ? ic.send : rc.send;
    auto& receiver = (i % 2 == 0) ? rc.receive : ic.receive;
    auto ct = sender.encrypt_with_ad({}, unhex(kMessages[i].payload));
    ASSERT_TRUE(ct);
    EXPECT_EQ(*ct, unhex(kMessages[i].ciphertext)) << "message " << i;
    auto pt = receiver.decrypt_with_ad({}, *ct);
    ASSERT_TRUE(pt);
    EXPECT_EQ(*pt, unhex(kMessages[i].payload));
  }
}

// Any flipped bit in messages 2 and 3 must fail authentication; message 1 is unauthenticated.
TEST(NoiseXX, RejectsTamperedOrTruncatedMessages) {
  for (int target = 1; target < 3; ++target) {
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{60}}) {
      for (bool flip : {true, false}) {
        auto [init, resp] = vector_pair();
        Bytes msg;
        for (int i = 0; i < target; ++i) {
          auto& writer = (i % 2 == 0) ? init : resp;
          auto& reader = (i % 2 == 0) ? resp : init;
          msg = *writer.write_message(unhex(kMessages[i].payload));
          ASSERT_TRUE(reader.read_message(msg));
        }
        auto& writer = (target % 2 == 0) ? init : resp;
        auto& reader = (target % 2 == 0) ? resp : init;
        msg = *writer.write_message(unhex(kMessages[target].payload));
        if (flip) {
          msg[cut % msg.size()] ^= 0x01;
        } else {
          msg.resize(cut);
        }
        EXPECT_FALSE(reader.read_message(msg)) << "target " << target << " cut " << cut << " flip " << flip;
        // A failed handshake stays failed.
        EXPECT_FALSE(reader.read_message(msg));
      }
    }
  }
}

TEST(NoiseXX, RejectsOutOfTurnAndOversizedMessages) {
  auto [init, resp] = vector_pair();
  EXPECT_FALSE(resp.write_message({}));
  EXPECT_FALSE(init.read_message(Bytes(48)));
  EXPECT_FALSE(resp.read_message(Bytes(kMaxMessageLen + 1)));
}

TEST(NoiseXX, RejectsLowOrderEphemeral) {
  auto [init, resp] = vector_pair();
  auto m1 = *init.write_message({});
  ASSERT_TRUE(resp.read_message(m1));
  auto m2 = *resp.write_message({});
  std::fill(m2.begin(), m2.begin() + 32, 0);  // the zero point: every DH with it is zero
  EXPECT_FALSE(init.read_message(m2));
}

TEST(NoiseCipherState, RejectsReplayedTransportMessage) {
  auto [init, resp] = vector_pair();
  for (int i = 0; i < 3; ++i) {
    auto& writer = (i % 2 == 0) ? init : resp;
    auto& reader = (i % 2 == 0) ? resp : init;
    ASSERT_TRUE(reader.read_message(*writer.write_message({})));
  }
  auto ic = init.split();
  auto rc = resp.split();
  const Bytes hello{'h', 'i'};
  auto ct = *ic.send.encrypt_with_ad({}, hello);
  EXPECT_EQ(*rc.receive.decrypt_with_ad({}, ct), hello);
  EXPECT_FALSE(rc.receive.decrypt_with_ad({}, ct));  // nonce moved on
}

}  // namespace
}  // namespace vellumark::libp2p::noise
