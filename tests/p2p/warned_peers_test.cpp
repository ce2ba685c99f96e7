// One WARN per peer, for a bounded number of peers.
#include "worker/p2p/warned_peers.hpp"
#include "support/test_peers.hpp"

#include "common/keys.hpp"

#include <gtest/gtest.h>

#include <array>

namespace vellumark::worker::p2p {
namespace {

using vellumark::test::peer_from_seed;

TEST(WarnedPeers, EachPeerIsWarnedAboutOnceAndOnlyWhileThereIsRoom) {
  WarnedPeers warned;
  const PeerId a = peer_from_seed(1);
  EXPECT_TRUE(warned.first(a));
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(warned.first(a));

  // Fill the remaining room with other peers; each gets its one WARN.
  for (std::size_t n = 1; n < kMaxWarnedPeers; ++n) {
    EXPECT_TRUE(warned.first(peer_from_seed(static_cast<std::uint8_t>(n + 1)))) << n;
  }
  // Full: a new peer gets DEBUG lines only, and those warned about stay so.
  EXPECT_FALSE(warned.first(peer_from_seed(200)));
  EXPECT_FALSE(warned.first(peer_from_seed(200)));
  EXPECT_FALSE(warned.first(a));
}

}  // namespace
}  // namespace vellumark::worker::p2p
