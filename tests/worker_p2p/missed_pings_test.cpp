// Unanswered pings on our own links: only misses in a row count, per peer.
#include "worker/p2p/missed_pings.hpp"

#include "common/keys.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vellumark::worker::p2p {
namespace {

PeerId peer_from_seed(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(seed).public_key());
}

TEST(MissedPings, OnlyMissesInARowPerPeerCloseTheLink) {
  static_assert(kMaxMissedPings >= 2, "one lost ping alone does not close a link");
  const PeerId bootstrap = peer_from_seed(1);
  const PeerId master = peer_from_seed(2);
  MissedPings pings;

  // An answer between misses starts the count again.
  for (std::size_t i = 1; i < kMaxMissedPings; ++i) EXPECT_FALSE(pings.missed(master));
  pings.answered(master);
  for (std::size_t i = 1; i < kMaxMissedPings; ++i) EXPECT_FALSE(pings.missed(master));
  // Another peer's misses are its own.
  for (std::size_t i = 1; i < kMaxMissedPings; ++i) EXPECT_FALSE(pings.missed(bootstrap));
  EXPECT_TRUE(pings.missed(master)) << "the limit reached in a row";
  // The count starts again after a close.
  EXPECT_FALSE(pings.missed(master));

  // A link that closed forgets its misses.
  pings.forget(bootstrap);
  for (std::size_t i = 1; i < kMaxMissedPings; ++i) EXPECT_FALSE(pings.missed(bootstrap));
  EXPECT_TRUE(pings.missed(bootstrap));
}

}  // namespace
}  // namespace vellumark::worker::p2p
