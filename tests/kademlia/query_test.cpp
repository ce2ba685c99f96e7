/*
 * Drives the Kademlia lookup and bootstrap state machines by hand, with no network. A test takes
 * the peers to ask from next() or poll(), feeds back on_success or on_failure, and checks what is
 * asked next and when the query ends. Bootstrap gets the time as an argument, so deadlines are
 * tested without sleeping. peer(0) is the local node or the lookup target throughout.
 */
#include "libp2p/kademlia/bootstrap.hpp"
#include "libp2p/kademlia/query.hpp"

#include "helpers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace vellumark::libp2p::kademlia {
namespace {
using testing::peer;
using Clock = std::chrono::steady_clock;

TEST(ClosestPeersQuery, AsksAtMostParallelismPeersAtATime) {
  std::vector<PeerId> seeds;
  for (std::uint32_t n = 1; n <= 10; ++n) seeds.push_back(peer(n));
  // 20 results wanted, at most 3 requests in flight.
  ClosestPeersQuery q(key_of(peer(0)), seeds, {20, 3});
  std::vector<PeerId> asked;
  while (auto p = q.next()) asked.push_back(*p);
  EXPECT_EQ(asked.size(), 3u);
  EXPECT_FALSE(q.finished());
  // A failure frees one slot: exactly one more peer is handed out, then next() is empty again.
  q.on_failure(asked[0]);
  auto p = q.next();
  ASSERT_TRUE(p);
  EXPECT_FALSE(q.next());
}

TEST(ClosestPeersQuery, LearnsCloserPeersAndFinishesWhenTheClosestAnswered) {
  ClosestPeersQuery q(key_of(peer(0)), {peer(1)}, {2, 3});
  auto first = q.next();
  ASSERT_EQ(first, peer(1));
  EXPECT_FALSE(q.next());
  // Two results are wanted and three new peers are offered. Which are closest depends on the
  // hashed keys, so the test bounds the number asked and names no peer.
  q.on_success(peer(1), {peer(2), peer(3), peer(4)});
  std::set<PeerId> asked;
  while (auto p = q.next()) asked.insert(*p);
  // Only the two closest not-failed candidates must answer; peer(1) is already one of them or not.
  EXPECT_LE(asked.size(), 2u);
  for (const auto& p : asked) q.on_success(p, {});
  EXPECT_FALSE(q.next());
  EXPECT_TRUE(q.finished());
  EXPECT_EQ(q.result().size(), 2u);
}

TEST(ClosestPeersQuery, EndsWhenEveryoneFailedAndIgnoresLateAnswers) {
  ClosestPeersQuery q(key_of(peer(0)), {peer(1), peer(2)}, {20, 3});
  auto a = q.next();
  auto b = q.next();
  ASSERT_TRUE(a && b);
  q.on_failure(*a);
  q.on_failure(*b);
  q.on_success(*a, {peer(9)});  // not waiting any more: ignored
  EXPECT_FALSE(q.next());
  EXPECT_TRUE(q.finished());
  EXPECT_EQ(q.succeeded_count(), 0u);
}

RoutingTable table_with(std::initializer_list<std::uint32_t> ns) {
  RoutingTable t(peer(0));
  for (auto n : ns) t.update(peer(n), {}, true);
  return t;
}

TEST(Bootstrap, RefusedOnAnEmptyTable) {
  RoutingTable t(peer(0));
  EXPECT_FALSE(Bootstrap::start(peer(0), t, Clock::now(), {}, nullptr));
}

TEST(Bootstrap, FirstStepLooksUpOurOwnIdThenRefreshesFartherBuckets) {
  auto t = table_with({1, 2, 3, 4, 5, 6, 7, 8});
  // Starts far above the table's 1 to 8, so generated targets never coincide with its peers, and
  // counting up keeps runs repeatable.
  std::uint32_t next_random = 100000;
  auto now = Clock::now();
  auto b = Bootstrap::start(peer(0), t, now, {}, [&] { return peer(next_random++); });
  ASSERT_TRUE(b);
  auto actions = b->poll(t, now);
  ASSERT_EQ(actions.size(), 3u);  // parallelism 3
  for (auto& a : actions) {
    auto& r = std::get<Bootstrap::Request>(a);
    EXPECT_EQ(r.target, peer(0));
    EXPECT_EQ(r.step, 0u);
  }
  // Answer every request of every step until the query ends.
  std::vector<Bootstrap::StepFinished> steps;
  // Each answer is followed by a poll, which yields either further requests to queue or the end of
  // a step. The answers name no new peers, so the queue runs dry.
  std::deque<Bootstrap::Request> pending;
  for (auto& a : actions) pending.push_back(std::get<Bootstrap::Request>(a));
  while (!pending.empty()) {
    auto r = pending.front();
    pending.pop_front();
    b->on_success(r.step, r.peer, {peer(0)});  // naming ourselves is ignored
    for (auto& a : b->poll(t, now)) {
      if (auto* req = std::get_if<Bootstrap::Request>(&a)) pending.push_back(*req);
      else steps.push_back(std::get<Bootstrap::StepFinished>(a));
    }
  }
  EXPECT_TRUE(b->finished());
  ASSERT_FALSE(steps.empty());
  // One step per non-empty bucket farther than the closest one, counted down to zero.
  auto closest = *t.closest_non_empty_bucket();
  std::size_t farther = 0;
  for (std::size_t i = closest + 1; i < kBucketCount; ++i) farther += t.bucket(i).empty() ? 0 : 1;
  EXPECT_LE(steps.size(), farther + 1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(steps[i].error.empty()) << steps[i].error;
    // With three steps, remaining reads 2, 1, 0.
    EXPECT_EQ(steps[i].remaining, steps.size() - 1 - i);
  }
  // Starts at 1 because step 0 looks up our own id, whose distance to itself is zero and falls in
  // no bucket.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    auto idx = bucket_index(distance(t.local_key(), key_of(steps[i].target)));
    ASSERT_TRUE(idx);
    EXPECT_GT(*idx, closest);
    EXPECT_FALSE(t.bucket(*idx).empty());
  }
}

TEST(Bootstrap, StepFailsWhenNobodyAnswersOrTimeRunsOut) {
  auto t = table_with({1});
  auto now = Clock::now();
  // Nobody answers.
  auto b = Bootstrap::start(peer(0), t, now, {}, [] { return peer(7); });
  auto a = b->poll(t, now);
  ASSERT_EQ(a.size(), 1u);
  // The only known peer failed, so the step ends with an error; no farther bucket is filled, hence
  // nothing remains.
  b->on_failure(0, peer(1));
  auto done = b->poll(t, now);
  ASSERT_EQ(done.size(), 1u);
  auto& s = std::get<Bootstrap::StepFinished>(done[0]);
  EXPECT_FALSE(s.error.empty());
  EXPECT_EQ(s.remaining, 0u);
  EXPECT_TRUE(b->finished());

  // The answer never comes: the step ends at its deadline.
  auto c = Bootstrap::start(peer(0), t, now, {}, [] { return peer(7); });
  // Hands out the request to peer(1), which is then left unanswered.
  c->poll(t, now);
  EXPECT_TRUE(c->poll(t, now + std::chrono::seconds(59)).empty());
  // The time comes from deadline() itself, so the step must end exactly then and not a moment
  // later.
  auto late = c->poll(t, *c->deadline());
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(std::get<Bootstrap::StepFinished>(late[0]).error, "bootstrap step timed out");
  c->on_success(0, peer(1), {});  // too late: ignored
  EXPECT_TRUE(c->finished());
}

}  // namespace
}  // namespace vellumark::libp2p::kademlia
