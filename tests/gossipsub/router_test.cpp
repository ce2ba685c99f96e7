/*
 * Drives the gossipsub router with no sockets and no real clock: time is an argument, incoming
 * RPCs are handed in directly, and the results are read back as queued frames, events and
 * counters. Most tests use one router with scripted peers, while those about mesh forming and
 * gossip link several routers in a simulated network whose pump carries the frames. Reading output
 * or events also removes them, so a test first drains what its setup caused and then looks at the
 * step it is about. The last group runs with tight limits and checks what a single peer or author
 * can make the router deliver, relay and cache.
 */
#include "libp2p/gossipsub/router.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellumark::libp2p::gossipsub {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kRouterTopic(kHeartbeatTopic);

Bytes payload(std::string_view s) { return Bytes(s.begin(), s.end()); }

Rpc publish_rpc(Message m) {
  Rpc rpc;
  rpc.publish.push_back(std::move(m));
  return rpc;
}

Rpc subscribe_rpc(const std::string& topic, bool on = true) {
  Rpc rpc;
  rpc.subscriptions.push_back({on, topic});
  return rpc;
}

// `backoff` ends up with the value of the last prune seen and is left untouched when there is
// none, so a caller that starts from nullopt can tell the two apart.
std::size_t count_prunes(const std::vector<Rpc>& rpcs, std::optional<std::uint64_t>* backoff = nullptr) {
  std::size_t n = 0;
  for (const auto& r : rpcs) {
    if (!r.control) continue;
    for (const auto& p : r.control->prune) {
      ++n;
      if (backoff) *backoff = p.backoff;
    }
  }
  return n;
}

// A router facing hand-driven peers: what it sends is read back with sent_to().
struct Harness {
  Router router;
  Clock::time_point now = kStart;

  // The router's own key is number 100, so scripted peers need other numbers. Its sequence numbers
  // start at 5000, which the publish test relies on. It has joined kRouterTopic from the start;
  // tests about topics it has not joined build a bare Router instead.
  explicit Harness(Config config = {}) : router(key_for(100), config, kStart, 5000, 1) { router.subscribe(kRouterTopic, now); }

  // A subscribed peer is grafted at once while the mesh is short, so adding one already queues
  // frames for it and an event for us. With `subscribed` false the peer is connected but gets no
  // publications on the topic.
  PeerId add(std::uint8_t n, bool subscribed = true, bool outbound = false) {
    PeerId p = peer_for(n);
    router.add_peer(p, PeerProtocol::V11, outbound);
    if (subscribed) router.handle_rpc(p, subscribe_rpc(kRouterTopic), now);
    return p;
  }
  // Throws away queued frames and pending events, so that later counts cover just the step under
  // test and not the subscriptions and grafts of the setup.
  void drain() {
    for (const auto& p : router.take_peers_with_output()) router.take_frames(p);
    while (router.next_event()) {
    }
  }
};

// The first heartbeat is due 5 s after the start and the period is 30 s. A timer that fires early,
// at 4 s, must leave the schedule alone; the one at 5 s moves it to 35 s.
TEST(Router, HeartbeatScheduleStartsAfterFiveSeconds) {
  Router r(key_for(1), Config{}, kStart, 1, 1);
  EXPECT_EQ(r.next_heartbeat(), kStart + 5s);
  r.on_timer(kStart + 4s);
  EXPECT_EQ(r.next_heartbeat(), kStart + 5s);
  r.on_timer(kStart + 5s);
  EXPECT_EQ(r.next_heartbeat(), kStart + 35s);
  // A late tick is not made up: the next one is a period after it.
  r.on_timer(kStart + 100s);
  EXPECT_EQ(r.next_heartbeat(), kStart + 130s);
}

// Every node is linked to the 19 others, far more than a mesh holds, so the routers have to choose
// among their peers and still agree with each other on who is meshed with whom.
TEST(Router, MeshFormsAndMessagesReachEveryone) {
  SimNet net;
  for (int i = 0; i < 20; ++i) net.add();
  for (std::size_t a = 0; a < net.size(); ++a) {
    for (std::size_t b = a + 1; b < net.size(); ++b) net.connect(a, b);
  }
  net.pump();
  // Meshes that grew unevenly while the links were added get a few heartbeats to settle into the
  // range checked below.
  for (int i = 0; i < 3; ++i) net.heartbeat_all();
  for (std::size_t i = 0; i < net.size(); ++i) {
    auto mesh = net[i].mesh_peers(kRouterTopic);
    EXPECT_GE(mesh.size(), 5u) << i;
    EXPECT_LE(mesh.size(), 12u) << i;
    EXPECT_EQ(net[i].topic_peers(kRouterTopic).size(), 19u);
    // Mesh links are symmetric.
    for (const auto& p : mesh) {
      // A one-sided link would mean that a graft or prune was lost or handled differently at the
      // two ends.
      auto other = net.find(p)->mesh_peers(kRouterTopic);
      EXPECT_NE(std::find(other.begin(), other.end(), net[i].local_peer_id()), other.end());
    }
    while (net[i].next_event()) {
    }
  }
  // Without flood publishing the message travels over the mesh alone.
  auto id = net[3].publish(kRouterTopic, payload("hello"), net.now);
  ASSERT_TRUE(id);
  net.pump();
  for (std::size_t i = 0; i < net.size(); ++i) {
    auto got = messages(net[i]);
    if (i == 3) {
      EXPECT_TRUE(got.empty()) << "own message delivered back";
      continue;
    }
    // With at least five mesh links a node can be sent several copies; exactly one event shows
    // that the repeats were dropped.
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].id, *id);
    EXPECT_EQ(got[0].author, net[3].local_peer_id());
    EXPECT_EQ(got[0].data, payload("hello"));
    EXPECT_EQ(got[0].topic, kRouterTopic);
  }
}

TEST(Router, SubscriptionEventsAndPerPeerTopicCap) {
  Harness h;
  PeerId p = h.add(1);
  auto e = h.router.next_event();
  ASSERT_TRUE(e);
  ASSERT_TRUE(std::holds_alternative<PeerSubscribed>(*e));
  EXPECT_EQ(std::get<PeerSubscribed>(*e).topic, kRouterTopic);
  // Unsubscribing must also take the peer out of the mesh it joined through add(). It leaves the
  // peer with no topics, so the cap check below starts from zero.
  h.router.handle_rpc(p, subscribe_rpc(kRouterTopic, false), h.now);
  e = h.router.next_event();
  ASSERT_TRUE(e && std::holds_alternative<PeerUnsubscribed>(*e));
  EXPECT_TRUE(h.router.topic_peers(kRouterTopic).empty());
  EXPECT_TRUE(h.router.mesh_peers(kRouterTopic).empty());

  Rpc many;
  for (int i = 0; i < 1000; ++i) many.subscriptions.push_back({true, "t" + std::to_string(i)});
  h.router.handle_rpc(p, many, h.now);
  std::size_t known = 0;
  // There is a single peer, so each topic adds 0 or 1 and the sum is the number of topics
  // remembered for it. The surplus of the 1000 is ignored, not the whole RPC.
  for (int i = 0; i < 1000; ++i) known += h.router.topic_peers("t" + std::to_string(i)).size();
  EXPECT_EQ(known, Config{}.max_topics_per_peer);
}

TEST(Router, NewPeersGetOurSubscriptionsAndJoinAShortMesh) {
  Harness h;
  PeerId p = peer_for(1);
  // Our subscriptions are queued as soon as the peer is added, before it has said anything.
  h.router.add_peer(p, PeerProtocol::V11, true);
  auto rpcs = sent_to(h.router, p);
  ASSERT_EQ(rpcs.size(), 1u);
  ASSERT_EQ(rpcs[0].subscriptions.size(), 1u);
  EXPECT_EQ(rpcs[0].subscriptions[0].topic_id, kRouterTopic);
  EXPECT_EQ(rpcs[0].subscriptions[0].subscribe, true);

  // Its subscription is answered with a graft straight away; no heartbeat is needed while the mesh
  // is short.
  h.router.handle_rpc(p, subscribe_rpc(kRouterTopic), h.now);
  rpcs = sent_to(h.router, p);
  ASSERT_EQ(rpcs.size(), 1u);
  ASSERT_TRUE(rpcs[0].control);
  EXPECT_EQ(rpcs[0].control->graft.size(), 1u);
  EXPECT_EQ(h.router.mesh_peers(kRouterTopic), std::vector<PeerId>{p});
}

TEST(Router, OversizedMeshIsPrunedToDKeepingOutboundPeers) {
  Harness h;
  std::vector<PeerId> peers;
  for (std::uint8_t i = 1; i <= 15; ++i) {
    // Peers 14 and 15 are the outbound ones. Every peer also sends a graft of its own, because the
    // router's own grafting serves a short mesh and would not fill it this far.
    peers.push_back(h.add(i, true, /*outbound=*/i >= 14));
    Rpc graft;
    graft.control.emplace().graft.push_back({kRouterTopic});
    h.router.handle_rpc(peers.back(), graft, h.now);
  }
  // D_high inbound peers fill the mesh; beyond that only outbound peers are let in.
  EXPECT_EQ(h.router.mesh_peers(kRouterTopic).size(), 14u);
  // Taken before the heartbeat, since the pruned peers can no longer be read from the mesh
  // afterwards. Peer 13, refused while the mesh was full, is not in it, and the drain discards the
  // answer it got, so the count below holds heartbeat prunes alone.
  auto before = h.router.mesh_peers(kRouterTopic);
  h.drain();
  h.router.heartbeat(h.now);
  auto mesh = h.router.mesh_peers(kRouterTopic);
  ASSERT_EQ(mesh.size(), 6u);
  // Indexes 13 and 14 are peers 14 and 15, the two outbound ones. A choice that ignored direction
  // could drop either of them.
  std::size_t outbound = std::count_if(mesh.begin(), mesh.end(), [&](const PeerId& p) { return p == peers[13] || p == peers[14]; });
  EXPECT_EQ(outbound, 2u);
  std::size_t pruned = 0;
  for (const auto& p : before) {
    std::optional<std::uint64_t> backoff;
    auto n = count_prunes(sent_to(h.router, p), &backoff);
    if (std::find(mesh.begin(), mesh.end(), p) != mesh.end()) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    pruned += n;
    EXPECT_EQ(backoff, 60u);
    EXPECT_TRUE(h.router.in_backoff(kRouterTopic, p, h.now));
  }
  // 12 inbound and 2 outbound peers made 14; 6 stay, so 8 are pruned.
  EXPECT_EQ(pruned, 8u);
}

TEST(Router, GraftDuringBackoffIsRefusedAndBackoffRunsOut) {
  Harness h;
  PeerId p = h.add(1);
  ASSERT_EQ(h.router.mesh_peers(kRouterTopic).size(), 1u);
  h.drain();

  // The peer prunes us with its own backoff.
  Rpc prune;
  // The peer asks for 20 s, and that value is used in place of our own 60 s. The end is exclusive:
  // still in backoff at 19 s, free at 20 s.
  prune.control.emplace().prune.push_back({kRouterTopic, {}, 20});
  h.router.handle_rpc(p, prune, h.now);
  EXPECT_TRUE(h.router.mesh_peers(kRouterTopic).empty());
  EXPECT_TRUE(h.router.in_backoff(kRouterTopic, p, h.now + 19s));
  EXPECT_FALSE(h.router.in_backoff(kRouterTopic, p, h.now + 20s));

  // It grafts back at once: refused with a prune that carries our backoff.
  Rpc graft;
  graft.control.emplace().graft.push_back({kRouterTopic});
  // The refusal at 1 s starts a new backoff of 60 s, which runs to 61 s and replaces the peer's
  // shorter one.
  h.router.handle_rpc(p, graft, h.now + 1s);
  std::optional<std::uint64_t> backoff;
  EXPECT_EQ(count_prunes(sent_to(h.router, p), &backoff), 1u);
  EXPECT_EQ(backoff, 60u);
  EXPECT_TRUE(h.router.mesh_peers(kRouterTopic).empty());

  // Our heartbeat does not graft it while the backoff (plus one heartbeat of slack) lasts.
  h.router.heartbeat(h.now + 61s);
  EXPECT_TRUE(h.router.mesh_peers(kRouterTopic).empty());
  h.router.heartbeat(h.now + 92s);
  EXPECT_EQ(h.router.mesh_peers(kRouterTopic), std::vector<PeerId>{p});
  // The heartbeat also erases the expired entry, so the table does not keep peers that are long
  // past their backoff.
  EXPECT_EQ(h.router.backoff_entries(), 0u);
}

// Topic names come from the peer, so a backoff entry for a topic we do not have would let it grow
// our tables at will. Such a graft gets no prune in reply either.
TEST(Router, GraftForAnUnknownTopicLeavesNoState) {
  Harness h;
  PeerId p = h.add(1);
  h.drain();
  Rpc graft;
  for (int i = 0; i < 100; ++i) graft.control.emplace().graft.push_back({"unknown" + std::to_string(i)});
  h.router.handle_rpc(p, graft, h.now);
  EXPECT_TRUE(sent_to(h.router, p).empty());
  EXPECT_EQ(h.router.backoff_entries(), 0u);
}

TEST(Router, UnsubscribePrunesWithTheShortBackoff) {
  Harness h;
  PeerId p = h.add(1);
  h.drain();
  // Leaving a topic asks for 10 s instead of the usual 60 s, so that joining again soon is not
  // held up for a full backoff.
  ASSERT_TRUE(h.router.unsubscribe(kRouterTopic, h.now));
  auto rpcs = sent_to(h.router, p);
  std::optional<std::uint64_t> backoff;
  EXPECT_EQ(count_prunes(rpcs, &backoff), 1u);
  EXPECT_EQ(backoff, 10u);
  // The prune and the unsubscription may travel in separate RPCs, so all of them are searched.
  bool unsubscribed = std::any_of(rpcs.begin(), rpcs.end(), [](const Rpc& r) {
    return !r.subscriptions.empty() && r.subscriptions[0].subscribe == false;
  });
  EXPECT_TRUE(unsubscribed);
  EXPECT_FALSE(h.router.is_subscribed(kRouterTopic));
}

TEST(Router, FanoutServesTopicsWeDoNotJoinAndExpires) {
  Config cfg;
  // With flood publishing on, all ten subscribed peers would get the message and the fanout would
  // not show in the count.
  cfg.flood_publish = false;
  Router r(key_for(100), cfg, kStart, 1, 1);
  for (std::uint8_t i = 1; i <= 10; ++i) {
    r.add_peer(peer_for(i), PeerProtocol::V11, false);
    r.handle_rpc(peer_for(i), subscribe_rpc("other"), kStart);
  }
  // Publishing to a topic we have not joined picks 6 of the 10 subscribers and remembers them as
  // the fanout.
  ASSERT_TRUE(r.publish("other", payload("x"), kStart));
  auto fanout = r.fanout_peers("other");
  EXPECT_EQ(fanout.size(), 6u);
  std::size_t receivers = 0;
  for (std::uint8_t i = 1; i <= 10; ++i) {
    for (const auto& rpc : sent_to(r, peer_for(i))) receivers += rpc.publish.size();
  }
  EXPECT_EQ(receivers, 6u);

  // A departed fanout peer is replaced at the heartbeat.
  r.remove_peer(fanout[0]);
  r.heartbeat(kStart + 30s);
  auto refreshed = r.fanout_peers("other");
  EXPECT_EQ(refreshed.size(), 6u);
  EXPECT_EQ(std::count(refreshed.begin(), refreshed.end(), fanout[0]), 0);

  // Joining the topic turns the fanout into the mesh.
  Router joined(key_for(100), cfg, kStart, 1, 1);
  for (std::uint8_t i = 1; i <= 10; ++i) {
    joined.add_peer(peer_for(i), PeerProtocol::V11, false);
    joined.handle_rpc(peer_for(i), subscribe_rpc("other"), kStart);
  }
  ASSERT_TRUE(joined.publish("other", payload("x"), kStart));
  auto before = joined.fanout_peers("other");
  joined.subscribe("other", kStart);
  EXPECT_EQ(joined.mesh_peers("other"), before);
  EXPECT_TRUE(joined.fanout_peers("other").empty());

  // Unused for longer than the fanout ttl, the fanout goes.
  r.heartbeat(kStart + 91s);
  EXPECT_TRUE(r.fanout_peers("other").empty());
}

// Twenty subscribers are more than the mesh takes in, so one copy for each shows that publishing
// goes past the mesh. Peer 21 is connected but not subscribed and must get nothing.
TEST(Router, FloodPublishReachesEverySubscribedPeer) {
  Harness h;
  for (std::uint8_t i = 1; i <= 20; ++i) h.add(i);
  h.add(21, /*subscribed=*/false);
  h.drain();
  ASSERT_TRUE(h.router.publish(kRouterTopic, payload("x"), h.now));
  for (std::uint8_t i = 1; i <= 21; ++i) {
    std::size_t got = 0;
    for (const auto& rpc : sent_to(h.router, peer_for(i))) got += rpc.publish.size();
    // Cast to int because a std::uint8_t would be printed as a character.
    EXPECT_EQ(got, i <= 20 ? 1u : 0u) << int(i);
  }
}

TEST(Router, PublishNeedsASubscribedPeerAndGivesEachMessageItsOwnId) {
  Harness h;
  auto none = h.router.publish(kRouterTopic, payload("x"), h.now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), PublishError::InsufficientPeers);

  // A connected peer does not count unless it has subscribed to the topic.
  h.add(1, /*subscribed=*/false);
  none = h.router.publish(kRouterTopic, payload("x"), h.now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), PublishError::InsufficientPeers);

  PeerId p = h.add(2);
  h.drain();
  auto big = h.router.publish(kRouterTopic, Bytes(70000, 1), h.now);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), PublishError::MessageTooLarge);

  // Equal data must still give two ids, because an id is made from author and sequence number.
  auto a = h.router.publish(kRouterTopic, payload("same"), h.now);
  auto b = h.router.publish(kRouterTopic, payload("same"), h.now);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto rpcs = sent_to(h.router, p);
  ASSERT_EQ(rpcs.size(), 2u);
  // The refused attempts took no sequence number: the first message carries the first one.
  EXPECT_EQ(rpcs[0].publish[0].seqno, (Bytes{0, 0, 0, 0, 0, 0, 0x13, 0x88}));
  // Sequence numbers are eight bytes, highest first: 5000 is 0x1388 and 5001 is 0x1389. The three
  // refused publishes before them left no gap.
  EXPECT_EQ(rpcs[1].publish[0].seqno, (Bytes{0, 0, 0, 0, 0, 0, 0x13, 0x89}));
  // An Ed25519 peer id contains the public key itself, so the message validates without the key
  // field.
  EXPECT_FALSE(rpcs[0].publish[0].key.has_value());
  EXPECT_TRUE(validate_message(rpcs[0].publish[0]));
}

TEST(Router, DuplicatesByAuthorAndSeqnoAreDroppedWhateverTheData) {
  Harness h;
  PeerId p = h.add(1);
  PeerId q = h.add(2);
  h.drain();
  // All three messages share author 7 and sequence number 9, hence one id. The first to arrive
  // wins; the other two count as duplicates, whether their data differs or not.
  h.router.handle_rpc(p, publish_rpc(make_signed_message(key_for(7), peer_for(7), kRouterTopic, payload("first"), 9)), h.now);
  h.router.handle_rpc(q, publish_rpc(make_signed_message(key_for(7), peer_for(7), kRouterTopic, payload("second"), 9)), h.now);
  h.router.handle_rpc(q, publish_rpc(make_signed_message(key_for(7), peer_for(7), kRouterTopic, payload("first"), 9)), h.now);
  auto got = messages(h.router);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, payload("first"));
  EXPECT_EQ(got[0].source, p);
  EXPECT_EQ(h.router.stats().duplicates, 2u);
  // Forwarded to the mesh, not back to the sender.
  EXPECT_TRUE(sent_to(h.router, p).empty());
  // The one frame is the forwarded first message; the copies `q` sent afterwards were not relayed.
  EXPECT_EQ(sent_to(h.router, q).size(), 1u);
}

TEST(Router, InvalidMessagesAreNeitherDeliveredNorForwarded) {
  Harness h;
  PeerId p = h.add(1);
  PeerId q = h.add(2);
  h.drain();
  // Each call builds the same valid message, so the damaged copies that keep author and sequence
  // number share its id. An id may therefore be marked as seen only after validation, or a forged
  // copy would block the real message.
  auto good = [] { return make_signed_message(key_for(7), peer_for(7), kRouterTopic, payload("x"), 1); };
  std::vector<Message> bad;
  bad.push_back(good()), bad.back().signature.reset();
  bad.push_back(good()), (*bad.back().signature)[0] ^= 1;
  bad.push_back(good()), bad.back().from.reset();
  // Leaves seven bytes, while a sequence number has to be exactly eight.
  bad.push_back(good()), bad.back().seqno->pop_back();
  bad.push_back(good()), bad.back().seqno.reset();
  for (auto& m : bad) h.router.handle_rpc(p, publish_rpc(m), h.now);
  EXPECT_TRUE(messages(h.router).empty());
  EXPECT_TRUE(sent_to(h.router, q).empty());
  // Five rejections for five messages: none was written off as a duplicate of an earlier one.
  EXPECT_EQ(h.router.stats().messages_rejected, bad.size());
  // A forged copy leaves the real message deliverable.
  h.router.handle_rpc(p, publish_rpc(good()), h.now);
  EXPECT_EQ(messages(h.router).size(), 1u);
}

TEST(Router, OwnMessagesComingBackAreNotDelivered) {
  Harness h;
  PeerId p = h.add(1);
  h.drain();
  // Signed with the router's own key, so the signature holds, and sequence number 77 was not
  // published here, so it is no repeat. What stops it is that we are the author.
  auto echo = make_signed_message(key_for(100), h.router.local_peer_id(), kRouterTopic, payload("x"), 77);
  h.router.handle_rpc(p, publish_rpc(echo), h.now);
  EXPECT_TRUE(messages(h.router).empty());
}

// Node 0 has a mesh of one; the other peer learns of the message only through IHAVE/IWANT.
TEST(Router, GossipRecoversAMessageOutsideTheMesh) {
  Config cfg;
  // Low mark, target and high mark are all 1, so node 0 keeps one of its two peers in the mesh.
  // The outbound minimum must be 0, or the mesh could be widened for an outbound peer, and flood
  // publishing would reach both peers directly.
  cfg.mesh_n = cfg.mesh_n_low = cfg.mesh_n_high = 1;
  cfg.mesh_outbound_min = 0;
  cfg.flood_publish = false;
  SimNet net(cfg);
  for (int i = 0; i < 3; ++i) net.add();
  // Inbound to node 0, so it does not let a second peer in past D_high.
  net.connect(1, 0);
  net.connect(2, 0);
  net.pump();
  auto mesh = net[0].mesh_peers(kRouterTopic);
  ASSERT_EQ(mesh.size(), 1u);
  // The neighbour of node 0 that is not in its mesh. Nodes 1 and 2 are not linked to each other,
  // so it can hear of the message from node 0 alone.
  Router& outside = *net.find(mesh[0] == net[1].local_peer_id() ? net[2].local_peer_id() : net[1].local_peer_id());
  while (outside.next_event()) {
  }

  auto id = net[0].publish(kRouterTopic, payload("late"), net.now);
  ASSERT_TRUE(id);
  net.pump();
  EXPECT_TRUE(messages(outside).empty());
  // The heartbeat sends the IHAVE; the pump after it carries that, the IWANT in reply and then the
  // message.
  net[0].heartbeat(net.now);
  net.pump();
  auto got = messages(outside);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, *id);
  EXPECT_EQ(got[0].data, payload("late"));
  // The message arrived, so the promise recorded with the IWANT is settled and will not be counted
  // as broken.
  EXPECT_EQ(outside.promise_count(), 0u);
}

TEST(Router, IHaveFloodIsBoundedPerHeartbeat) {
  Harness h;
  PeerId p = h.add(1);
  h.drain();
  std::uint64_t next = 0;
  auto ihave_rpc = [&] {
    Rpc rpc;
    auto& ihave = rpc.control.emplace().ihave.emplace_back();
    ihave.topic_id = kRouterTopic;
    for (int i = 0; i < 3000; ++i) {
      Bytes id(8);
      // The counter runs on across calls, so no id repeats and every IHAVE offers 3000 new ones.
      std::uint64_t v = next++;
      for (int k = 0; k < 8; ++k) id[k] = static_cast<std::uint8_t>(v >> (8 * k));
      ihave.message_ids.push_back(id);
    }
    return rpc;
  };
  auto asked = [&] {
    std::size_t n = 0;
    for (const auto& rpc : sent_to(h.router, p)) {
      if (rpc.control) {
        for (const auto& w : rpc.control->iwant) n += w.message_ids.size();
      }
    }
    return n;
  };
  for (int i = 0; i < 50; ++i) h.router.handle_rpc(p, ihave_rpc(), h.now);
  // One heartbeat allows 5000 requested ids. Two IHAVEs offer 6000 and use that up, and the other
  // 48 of the 50 are ignored.
  EXPECT_EQ(asked(), 5000u);
  // Promises are kept per request, not per id, so thousands of ids asked for leave at most two
  // entries.
  EXPECT_LE(h.router.promise_count(), 2u);
  EXPECT_EQ(h.router.stats().ihave_ignored, 48u);

  // The allowance returns with the next heartbeat; the missing answers count as broken promises.
  h.router.heartbeat(h.now + 30s);
  // Removes what the heartbeat itself queued, so asked() counts the requests of the second round
  // alone.
  h.drain();
  for (int i = 0; i < 20; ++i) h.router.handle_rpc(p, ihave_rpc(), h.now + 30s);
  EXPECT_EQ(asked(), 5000u);
  EXPECT_GE(h.router.stats().broken_promises, 1u);
}

TEST(Router, IWantIsServedAtMostThreeTimesPerPeer) {
  Harness h;
  PeerId p = h.add(1);
  h.drain();
  auto id = h.router.publish(kRouterTopic, payload("x"), h.now);
  ASSERT_TRUE(id);
  // The publish already sent the message to the peer; that copy must not count as served.
  h.drain();
  Rpc iwant;
  iwant.control.emplace().iwant.push_back({{Bytes(id->begin(), id->end())}});
  std::size_t served = 0;
  // Six requests for the same id, of which the last three go unanswered.
  for (int i = 0; i < 6; ++i) {
    h.router.handle_rpc(p, iwant, h.now);
    for (const auto& rpc : sent_to(h.router, p)) served += rpc.publish.size();
  }
  EXPECT_EQ(served, 3u);
  // Unknown ids and ids in other formats are ignored.
  Rpc odd;
  // The first id has the right length of 8 but matches nothing; the second is 40 bytes long and
  // cannot be one of ours.
  odd.control.emplace().iwant.push_back({{Bytes(8, 0xEE), Bytes(40, 1)}});
  h.router.handle_rpc(p, odd, h.now);
  EXPECT_TRUE(sent_to(h.router, p).empty());
}

TEST(Router, MessageCacheForgetsAfterFiveHeartbeats) {
  Harness h;
  PeerId p = h.add(1);
  h.drain();
  auto id = h.router.publish(kRouterTopic, payload("x"), h.now);
  ASSERT_TRUE(id);
  for (int i = 0; i < 5; ++i) {
    // Checked before each heartbeat: the message survives four of them and goes with the fifth.
    EXPECT_EQ(h.router.cached_messages(), 1u) << i;
    h.router.heartbeat(h.now + 30s * (i + 1));
  }
  EXPECT_EQ(h.router.cached_messages(), 0u);
  // The seen cache outlives it by time, not by heartbeats.
  EXPECT_EQ(h.router.seen_size(), 0u);
  (void)p;
}

TEST(Router, SlowPeerQueueIsBounded) {
  Harness h;
  PeerId p = h.add(1);
  h.drain();
  // Nothing takes the frames, so 12 MB would pile up for this peer. Publishing still reports
  // success when the queue is full; the frame for the slow peer is dropped and counted.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(h.router.publish(kRouterTopic, Bytes(60000, 1), h.now));
  EXPECT_LE(h.router.queued_bytes(p), Config{}.max_queued_bytes_per_peer);
  EXPECT_GT(h.router.stats().frames_dropped, 0u);
}

TEST(Router, MalformedFramesAreReportedToTheCaller) {
  Harness h;
  PeerId p = h.add(1);
  EXPECT_FALSE(h.router.handle_frame(p, Bytes{0x0a, 0x10}, h.now));
  // An empty frame is an RPC with nothing set, which is valid; false is kept for frames that do
  // not parse.
  EXPECT_TRUE(h.router.handle_frame(p, Bytes{}, h.now));
}

// ---- bounds on what peers can make us hold and relay ----------------------------------------

// Authors beyond the 255 of key_for().
Ed25519KeyPair author_key(std::uint32_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 0x5A;
  // Writes `n` lowest byte first, so each number gives its own repeatable key: 1000 is 0x3E8 and
  // puts 0xE8 in seed[1] and 0x03 in seed[2].
  for (int i = 0; i < 4; ++i) seed[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Ed25519KeyPair::from_seed(seed);
}

// The author id is derived from the signing key, so the message passes validation and whatever
// holds it back is one of the limits.
Message authored(std::uint32_t author, std::uint64_t seqno, std::size_t size) {
  auto key = author_key(author);
  return make_signed_message(key, PeerId::from_public_key(key.public_key()), kRouterTopic, Bytes(size, 0x42), seqno);
}

// Counts messages and skips control data. It also empties the peer's queue, so a second call
// counts just what was queued since.
std::size_t published_to(Router& r, const PeerId& peer) {
  std::size_t n = 0;
  for (const auto& rpc : sent_to(r, peer)) n += rpc.publish.size();
  return n;
}

// The values the worker runs with on its heartbeat topic, shrunk where a test needs it.
Config bounded_config() {
  Config c;
  c.max_message_data_size = 4096;
  c.max_cached_bytes = 8 * 1024 * 1024;
  c.max_cached_per_author = 8;
  c.max_messages_per_author_per_heartbeat = 4;
  // At 4096 bytes a message, 1 MiB lets 256 full-size messages through from one peer per
  // heartbeat.
  c.max_received_bytes_per_peer_per_heartbeat = 1024 * 1024;
  return c;
}

struct SizeCase {
  std::size_t size;
  bool accepted;
};

TEST(RouterBounds, MessagesAboveTheDataLimitAreNeitherDeliveredForwardedNorCached) {
  // The limit is inclusive: 4096 passes and 4097 does not. Each size gets a fresh router, because
  // author and sequence number are the same and a second message would be dropped as a duplicate.
  for (const auto& c : {SizeCase{0, true}, SizeCase{4096, true}, SizeCase{4097, false}, SizeCase{60000, false}}) {
    SCOPED_TRACE(c.size);
    Harness h(bounded_config());
    PeerId from = h.add(1), mesh = h.add(2);
    h.drain();
    h.router.handle_rpc(from, publish_rpc(authored(7, 1, c.size)), h.now);
    EXPECT_EQ(messages(h.router).size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(published_to(h.router, mesh), c.accepted ? 1u : 0u);
    EXPECT_EQ(h.router.cached_messages(), c.accepted ? 1u : 0u);
    EXPECT_EQ(h.router.stats().messages_rejected, c.accepted ? 0u : 1u);
  }
  // Our own publishes keep to the same limit.
  Harness h(bounded_config());
  h.add(1);
  auto big = h.router.publish(kRouterTopic, Bytes(4097, 1), h.now);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), PublishError::MessageTooLarge);
  EXPECT_TRUE(h.router.publish(kRouterTopic, Bytes(4096, 1), h.now));
}

TEST(RouterBounds, AnAuthorGetsItsAllowancePerHeartbeat) {
  Harness h(bounded_config());
  PeerId from = h.add(1), mesh = h.add(2);
  h.drain();
  for (std::uint64_t seq = 1; seq <= 6; ++seq) h.router.handle_rpc(from, publish_rpc(authored(7, seq, 100)), h.now);
  h.router.handle_rpc(from, publish_rpc(authored(8, 1, 100)), h.now);  // another author is not held back
  EXPECT_EQ(messages(h.router).size(), 5u);
  EXPECT_EQ(published_to(h.router, mesh), 5u);
  // Author 7 gets 4 of its 6 messages through and author 8 its one, which makes the 5 above;
  // numbers 5 and 6 are throttled.
  EXPECT_EQ(h.router.stats().messages_throttled, 2u);
  // The allowance comes back with the heartbeat, and a dropped message may come again.
  h.router.heartbeat(h.now + 30s);
  h.drain();
  // Number 5 was throttled before. It is accepted now, so throttling must not mark an id as seen.
  h.router.handle_rpc(from, publish_rpc(authored(7, 5, 100)), h.now + 30s);
  EXPECT_EQ(messages(h.router).size(), 1u);
}

TEST(RouterBounds, APeerGetsItsAllowanceInBytesPerHeartbeat) {
  Config c = bounded_config();
  c.max_received_bytes_per_peer_per_heartbeat = 10 * 1024;
  Harness h(c);
  PeerId flooder = h.add(1), honest = h.add(2);
  h.drain();
  // Every message has its own author, so the allowance per author plays no part here.
  for (std::uint32_t a = 0; a < 5; ++a) h.router.handle_rpc(flooder, publish_rpc(authored(100 + a, 1, 4096)), h.now);
  // Two messages take 8192 of the 10240 bytes; a third would make 12288.
  EXPECT_EQ(messages(h.router).size(), 2u);  // a third would pass 10 KiB
  // The same messages still reach us through another peer.
  for (std::uint32_t a = 2; a < 4; ++a) h.router.handle_rpc(honest, publish_rpc(authored(100 + a, 1, 4096)), h.now);
  EXPECT_EQ(messages(h.router).size(), 2u);
}

TEST(RouterBounds, TheMessageCacheIsBoundedInBytesAndPerAuthor) {
  Config c = bounded_config();
  c.max_cached_bytes = 64 * 1024;
  c.max_cached_per_author = 2;
  // Raised so that the cache limits are what the test meets, not the author's allowance.
  c.max_messages_per_author_per_heartbeat = 100;
  Harness h(c);
  PeerId from = h.add(1);
  h.drain();
  for (std::uint64_t seq = 1; seq <= 5; ++seq) h.router.handle_rpc(from, publish_rpc(authored(7, seq, 100)), h.now);
  EXPECT_EQ(h.router.cached_messages(), 2u);
  for (std::uint32_t a = 0; a < 100; ++a) h.router.handle_rpc(from, publish_rpc(authored(200 + a, 1, 4096)), h.now);
  EXPECT_LE(h.router.cached_bytes(), 64u * 1024);
  // The lower bound shows that the cache really filled up to near its limit; an empty cache would
  // also satisfy the upper one.
  EXPECT_GT(h.router.cached_bytes(), 48u * 1024);
  // Not cached is still delivered.
  EXPECT_EQ(messages(h.router).size(), 105u);
  // The cache empties with its history, and its byte count with it.
  for (int i = 1; i <= 5; ++i) h.router.heartbeat(h.now + 30s * i);
  EXPECT_EQ(h.router.cached_messages(), 0u);
  // Any entry removed without taking its size off the total would leave a remainder here.
  EXPECT_EQ(h.router.cached_bytes(), 0u);
}

// 10,000 signed messages of 60 KB, then 10,000 of the largest allowed size from as many
// authors, all through one peer: what is held and relayed stays within the bounds.
TEST(RouterBounds, AFloodOfSignedMessagesStaysWithinTheBounds) {
  const Config c = bounded_config();
  Harness h(c);
  PeerId flooder = h.add(1), master = h.add(2);
  h.drain();
  std::size_t relayed = 0, delivered = 0;
  // Relayed frames and events are read after every message, so a full output queue cannot hide
  // anything that got through.
  for (std::uint64_t seq = 1; seq <= 10'000; ++seq) {
    h.router.handle_rpc(flooder, publish_rpc(authored(7, seq, 60'000)), h.now);
    relayed += published_to(h.router, master);
    delivered += messages(h.router).size();
  }
  EXPECT_EQ(relayed, 0u);
  EXPECT_EQ(delivered, 0u);
  EXPECT_EQ(h.router.cached_bytes(), 0u);
  for (std::uint32_t a = 0; a < 10'000; ++a) {
    // No heartbeat comes between the two floods, so the peer still has a single allowance. A new
    // author for each message keeps the limit per author out of it.
    h.router.handle_rpc(flooder, publish_rpc(authored(1000 + a, 1, c.max_message_data_size)), h.now);
    relayed += published_to(h.router, master);
    delivered += messages(h.router).size();
  }
  // 1 MiB divided by 4096 is 256. Reaching the full number also shows that the 10,000 oversized
  // messages used up none of the peer's allowance.
  EXPECT_EQ(delivered, c.max_received_bytes_per_peer_per_heartbeat / c.max_message_data_size);
  EXPECT_EQ(relayed, delivered);
  EXPECT_LE(h.router.cached_bytes(), c.max_cached_bytes);
}

}  // namespace
}  // namespace vellumark::libp2p::gossipsub
