// Unanswered pings on our own links: only misses in a row count, per peer.
#include "worker/p2p/missed_pings.hpp"
#include "support/test_peers.hpp"

#include "common/keys.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vellumark::worker::p2p {
namespace {

using vellumark::test::peer_from_seed;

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
