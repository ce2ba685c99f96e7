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

// Only a ping that timed out is a miss: a peer that does not speak ping (a master without it),
// or resets or ends the stream, is there and keeps its link.
TEST(MissedPings, OnlyTimeoutsAreMisses) {
  const PeerId master = peer_from_seed(2);
  struct Case {
    ErrorKind kind;
    bool miss;
  };
  const Case cases[] = {{ErrorKind::Timeout, true},
                        {ErrorKind::ProtocolNotSupported, false},
                        {ErrorKind::Reset, false},
                        {ErrorKind::EndOfStream, false},
                        {ErrorKind::ConnectionClosed, false},
                        {ErrorKind::Unspecified, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    MissedPings pings;
    bool closed = false;
    for (std::size_t i = 0; i < kMaxMissedPings * 3; ++i) closed = pings.failed(master, c.kind) || closed;
    EXPECT_EQ(closed, c.miss);
  }
  // A refusal between timeouts means the peer is there: the count starts again.
  MissedPings pings;
  for (std::size_t i = 1; i < kMaxMissedPings; ++i) EXPECT_FALSE(pings.failed(master, ErrorKind::Timeout));
  EXPECT_FALSE(pings.failed(master, ErrorKind::ProtocolNotSupported));
  for (std::size_t i = 1; i < kMaxMissedPings; ++i) EXPECT_FALSE(pings.failed(master, ErrorKind::Timeout));
  EXPECT_TRUE(pings.failed(master, ErrorKind::Timeout));
}

}  // namespace
}  // namespace vellumark::worker::p2p
