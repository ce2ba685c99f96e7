// The host's parts that need no socket: address book, event queue, the wake-up signal, identify
// message, interface expansion of unspecified listen addresses.
#include "common/keys.hpp"
#include "support/multiaddr_text.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/identify/message.hpp"
#include "libp2p/swarm/address_book.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/interfaces.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace vellumark::libp2p {
namespace {

namespace asio = boost::asio;

using vellumark::test::ma;
// Compares each part's results with small inputs that can be traced by hand. Where coroutines are
// involved, a test owns its io_context and spawns producers, consumers and waiters detached;
// nothing moves until it calls run, run_for, run_one_for or poll. Results come back through locals
// captured by reference, which are read between runs and must outlive the coroutines. The
// remaining tests call plain functions and compare values.
PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

TEST(AddressBook, KeepsNewestFirstDropsPeerIdAndForgetsLeastRecentPeer) {
  // Both caps are 2, peers and addresses per peer, so a third of either forces something out.
  // add() returns true for an address new to that peer and false for one it already holds.
  swarm::AddressBook book(2, 2);
  auto p1 = new_peer(), p2 = new_peer(), p3 = new_peer();
  EXPECT_TRUE(book.add(p1, ma("/ip4/1.1.1.1/tcp/1")));
  EXPECT_TRUE(book.add(p1, ma("/ip4/1.1.1.1/tcp/2/p2p/" + p1.to_string())));
  EXPECT_FALSE(book.add(p1, ma("/ip4/1.1.1.1/tcp/1")));  // known: moves to the front
  EXPECT_EQ(book.get(p1), (std::vector<Multiaddr>{ma("/ip4/1.1.1.1/tcp/1"), ma("/ip4/1.1.1.1/tcp/2")}));
  book.add(p1, ma("/ip4/1.1.1.1/tcp/3"));  // over the per-peer cap: the oldest goes
  EXPECT_EQ(book.get(p1), (std::vector<Multiaddr>{ma("/ip4/1.1.1.1/tcp/3"), ma("/ip4/1.1.1.1/tcp/1")}));
  book.add(p2, ma("/ip4/2.2.2.2/tcp/1"));
  book.add(p1, ma("/ip4/1.1.1.1/tcp/3"));  // p1 refreshed, so p2 is now the least recent
  book.add(p3, ma("/ip4/3.3.3.3/tcp/1"));
  EXPECT_EQ(book.peer_count(), 2u);
  EXPECT_TRUE(book.get(p2).empty());
  EXPECT_FALSE(book.get(p1).empty());
  book.replace(p1, {ma("/ip4/9.9.9.9/tcp/9")});
  EXPECT_EQ(book.get(p1), (std::vector<Multiaddr>{ma("/ip4/9.9.9.9/tcp/9")}));
}

TEST(EventQueue, DeliversInOrderAndHoldsBackProducersWhenFull) {
  asio::io_context io;
  EventQueue<int> q(io.get_executor(), 2);
  std::vector<int> produced_before_drain;
  int sent = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          co_await q.send(i);
          ++sent;
        }
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(50));
  // Clears a stopped state, in which the next run_for would return at once without running the
  // consumer.
  io.restart();
  EXPECT_EQ(sent, 2);  // capacity reached: the producer waits
  std::vector<int> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Each receive frees a slot, which lets the waiting producer go on with 2, 3 and 4. The
        // result is dereferenced unchecked, so the queue must stay open until the loop ends.
        for (int i = 0; i < 5; ++i) got.push_back(*co_await q.receive());
        q.close();
        EXPECT_FALSE((co_await q.receive()).has_value());
      },
      asio::detached);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sent, 5);
}

TEST(EventQueue, SinkWrapsIntoTheOwnersVariant) {
  asio::io_context io;
  using V = std::variant<int, std::string>;
  // Capacity 4 leaves room for both events, so run() can finish with nobody receiving.
  EventQueue<V> q(io.get_executor(), 4);
  auto ints = sink_into<int>(q);
  auto texts = sink_into<std::string>(q);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ints(7);
        auto op = texts("x");
        co_await std::move(op);
      },
      asio::detached);
  io.run();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(std::get<int>(*q.try_receive()), 7);
  EXPECT_EQ(std::get<std::string>(*q.try_receive()), "x");
}

enum class WaitKind { Plain, UntilDeadline, ForPeriod };

// A waiter that counts itself woken; the far deadline never comes within a test.
void spawn_waiter(asio::io_context& io, Notifier& n, WaitKind kind, Notifier::Clock::duration after, int& woken) {
  // The coroutine starts only when io runs, after this function has returned, so kind and after
  // are captured by value; n and woken are references and must outlive the wait.
  asio::co_spawn(
      io,
      [&n, kind, after, &woken]() -> asio::awaitable<void> {
        if (kind == WaitKind::Plain) {
          co_await n.wait();
        } else if (kind == WaitKind::UntilDeadline) {
          const auto deadline = Notifier::Clock::now() + after;
          co_await n.wait_until(deadline);
        } else {
          co_await n.wait_for(after);
        }
        ++woken;
      },
      asio::detached);
}

TEST(Notifier, WakesEveryWaiterAndRemembersNoEarlierNotify) {
  for (auto kind : {WaitKind::Plain, WaitKind::UntilDeadline, WaitKind::ForPeriod}) {
    asio::io_context io;
    Notifier n(io.get_executor());
    n.notify();  // nobody waits yet: not remembered
    int woken = 0;
    for (int i = 0; i < 3; ++i) spawn_waiter(io, n, kind, std::chrono::hours(1), woken);
    // Runs every waiter up to its wait without blocking, so the notify below finds all three.
    io.poll();
    EXPECT_EQ(woken, 0) << static_cast<int>(kind);
    n.notify();
    io.run();  // returns once every waiter has ended
    EXPECT_EQ(woken, 3) << static_cast<int>(kind);
  }
}

TEST(Notifier, DeadlineEndsAWaitNobodyNotifies) {
  asio::io_context io;
  Notifier n(io.get_executor());
  int woken = 0;
  spawn_waiter(io, n, WaitKind::UntilDeadline, -std::chrono::seconds(1), woken);
  spawn_waiter(io, n, WaitKind::ForPeriod, std::chrono::milliseconds(1), woken);
  // Adding the largest duration to the current time would overflow, so this wait must not turn
  // into one that is already over.
  spawn_waiter(io, n, WaitKind::ForPeriod, Notifier::Clock::duration::max(), woken);  // saturates: never
  // run() would block on the third waiter, so handlers run one at a time until two have woken;
  // run_one_for() returns 0 after ten seconds without a handler, which ends the loop.
  while (woken < 2 && io.run_one_for(std::chrono::seconds(10)) > 0) {
  }
  EXPECT_EQ(woken, 2);
  n.notify();
  io.run();
  EXPECT_EQ(woken, 3);
}

TEST(IdentifyMessage, RoundTripsAndSkipsUnknownAddresses) {
  identify::Info info;
  info.public_key = Ed25519KeyPair::generate().value().public_key().encode_protobuf();
  info.protocol_version = "/vellumark/identify/1.0.0";
  info.agent_version = "worker/0.1.0";
  info.listen_addrs = {ma("/ip4/127.0.0.1/tcp/9020"), ma("/ip4/127.0.0.1/tcp/9021/ws")};
  info.protocols = {"/ipfs/id/1.0.0", "/vellumark/job/1.0.0"};
  info.observed_addr = ma("/ip4/10.0.0.1/tcp/5555");
  auto bytes = protobuf::encode(identify::to_message(info));
  auto m = protobuf::decode<identify::IdentifyMessage>(bytes);
  ASSERT_TRUE(m);
  m->listen_addrs.push_back({0xff, 0xff, 0xff});  // an address we cannot parse
  auto back = identify::info_from_message(*m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->public_key, info.public_key);
  EXPECT_EQ(back->agent_version, info.agent_version);
  EXPECT_EQ(back->protocol_version, info.protocol_version);
  // Equal to the two original addresses: the unparsable third is dropped and does not fail the
  // message.
  EXPECT_EQ(back->listen_addrs, info.listen_addrs);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->observed_addr, info.observed_addr);
}

TEST(IdentifyMessage, FieldNumbersAndPushMerge) {
  identify::IdentifyMessage m;
  // Set before protocols, yet encoded after it: fields go out by ascending number, and unset ones
  // are left out. A tag is number * 8 + 2 for length-delimited data, so 6 gives 0x32 and 3 gives
  // 0x1a.
  m.agent_version = "a";
  m.protocols = {"p"};
  // agentVersion is field 6 (0x32), protocols field 3 (0x1a).
  EXPECT_EQ(protobuf::encode(m), (std::vector<std::uint8_t>{0x1a, 0x01, 'p', 0x32, 0x01, 'a'}));
  EXPECT_FALSE(identify::info_from_message(m));  // no public key

  identify::Info info;
  info.agent_version = "old";
  info.protocols = {"x"};
  info.listen_addrs = {ma("/ip4/1.2.3.4/tcp/1")};
  identify::IdentifyMessage push;
  push.protocols = {"y", "z"};
  // A field the push carries replaces the old one whole, so {x} becomes {y, z} with no x; the
  // agent version and listen addresses it leaves unset stay as they were.
  identify::merge_push(info, push);
  EXPECT_EQ(info.agent_version, "old");
  EXPECT_EQ(info.protocols, (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(info.listen_addrs.size(), 1u);
}

TEST(Interfaces, ExpandsOnlyUnspecifiedAddresses) {
  auto specific = ma("/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(swarm::expand_unspecified(specific), std::vector<Multiaddr>{specific});
  auto all = swarm::expand_unspecified(ma("/ip4/0.0.0.0/tcp/4001"));
  ASSERT_FALSE(all.empty());
  EXPECT_NE(std::find(all.begin(), all.end(), specific), all.end());  // loopback is an interface
  // Only the IP part is expanded; each result keeps the port as its last component.
  for (auto& a : all) EXPECT_EQ(a.back().to_string(), "/tcp/4001");
}

}  // namespace
}  // namespace vellumark::libp2p
