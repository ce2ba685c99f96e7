/*
 * Exercises the Kademlia routing table through its return values and lookups, without a network.
 * Peers made from small numbers are hashed to keys, and the XOR distance to the local key picks
 * the bucket that update() files them in. The cases build on that: bucket numbering first, then
 * insert and merge, then eviction from a full bucket, then lookup by distance.
 */
#include "libp2p/kademlia/routing_table.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellumark::libp2p::kademlia {
namespace {
using testing::peer;

TEST(KademliaKey, BucketIndexIsTheHighestDifferingBit) {
  Distance d{};
  EXPECT_FALSE(bucket_index(d));
  d[31] = 0x01;
  EXPECT_EQ(bucket_index(d), 0u);
  d[31] = 0x80;
  EXPECT_EQ(bucket_index(d), 7u);
  // Byte 31 still holds 0x80 here, so this also shows that the more significant byte wins: byte 0
  // is worth 31 * 8 = 248 plus the bit's own position.
  d[0] = 0x01;
  EXPECT_EQ(bucket_index(d), 248u);
  d[0] = 0x80;
  EXPECT_EQ(bucket_index(d), 255u);
}

TEST(RoutingTable, InsertsUpdatesAndRefusesOurselves) {
  RoutingTable t(peer(0));
  auto a = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  auto b = *Multiaddr::parse("/ip4/127.0.0.1/tcp/2");
  EXPECT_TRUE(t.update(peer(0), {a}, true).rejected);

  auto r = t.update(peer(1), {a}, false);
  EXPECT_TRUE(r.inserted);
  EXPECT_TRUE(r.addresses_changed);
  auto again = t.update(peer(1), {a}, false);
  EXPECT_FALSE(again.inserted);
  EXPECT_FALSE(again.addresses_changed);
  auto more = t.update(peer(1), {b}, false);
  EXPECT_TRUE(more.addresses_changed);
  ASSERT_NE(t.find(peer(1)), nullptr);
  // The later address comes first: b was added after a, and a is kept behind it.
  EXPECT_EQ(t.find(peer(1))->addrs, (std::vector<Multiaddr>{b, a}));
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.bucket(*bucket_index(distance(t.local_key(), key_of(peer(1))))).size(), 1u);
}

TEST(RoutingTable, FullBucketKeepsLivePeersAndReplacesTheOldestDisconnected) {
  // A bucket of two: about half of all ids fall into bucket 255, so collect three of them.
  RoutingTable t(peer(0), 2);
  std::vector<PeerId> far;
  for (std::uint32_t n = 1; far.size() < 4; ++n) {
    if (bucket_index(distance(t.local_key(), key_of(peer(n)))) == 255u) far.push_back(peer(n));
  }
  EXPECT_TRUE(t.update(far[0], {}, true).inserted);
  EXPECT_TRUE(t.update(far[1], {}, true).inserted);
  EXPECT_TRUE(t.update(far[2], {}, false).rejected);  // both live: the newcomer waits
  t.set_connected(far[0], false);
  auto r = t.update(far[2], {}, false);
  EXPECT_TRUE(r.inserted);
  EXPECT_EQ(r.evicted, far[0]);
  EXPECT_EQ(t.find(far[0]), nullptr);
  EXPECT_EQ(t.bucket(255).size(), 2u);
}

TEST(RoutingTable, ClosestIsSortedByXorDistance) {
  RoutingTable t(peer(0));
  for (std::uint32_t n = 1; n <= 50; ++n) t.update(peer(n), {}, false);
  Key target = key_of(peer(1000));
  auto got = t.closest(target, 10);
  ASSERT_EQ(got.size(), 10u);
  std::vector<PeerId> all;
  for (std::uint32_t n = 1; n <= 50; ++n) all.push_back(peer(n));
  // A full sort of the 50 peers serves as the independent answer that closest() has to match,
  // order included.
  std::sort(all.begin(), all.end(), [&](const PeerId& x, const PeerId& y) {
    return distance(target, key_of(x)) < distance(target, key_of(y));
  });
  all.erase(all.begin() + 10, all.end());
  EXPECT_EQ(got, all);
}

}  // namespace
}  // namespace vellumark::libp2p::kademlia
