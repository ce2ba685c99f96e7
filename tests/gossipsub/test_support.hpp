// Shared helpers for the gossipsub tests: deterministic keys and a simulated network that
// carries frames between routers without sockets.
#pragma once

#include "libp2p/gossipsub/router.hpp"
#include "topic.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vellumark::libp2p::gossipsub::testing {

// The seed is 0xA5 followed by 31 copies of n, so equal n always gives the same key and different
// n gives different seeds.
inline Ed25519KeyPair key_for(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  seed[0] = 0xA5;
  return Ed25519KeyPair::from_seed(seed);
}

inline PeerId peer_for(std::uint8_t n) { return PeerId::from_public_key(key_for(n).public_key()); }

inline const Clock::time_point kStart{};

// Routers by index; links carry frames when pump() runs.
class SimNet {
 public:
  explicit SimNet(Config config = {}) : config_(config) {}

  Router& add(bool subscribe = true) {
    // Numbering starts at 1, so the router at index 0 has the id peer_for(1). The cast wraps, and
    // index 256 would repeat the id of index 0.
    auto n = static_cast<std::uint8_t>(routers_.size() + 1);
    // Holding routers by unique_ptr keeps references returned by add valid when the vector grows.
    routers_.push_back(std::make_unique<Router>(key_for(n), config_, now, 1000 * n, n));
    if (subscribe) routers_.back()->subscribe(std::string(kHeartbeatTopic), now);
    return *routers_.back();
  }

  Router& operator[](std::size_t i) { return *routers_[i]; }
  std::size_t size() const { return routers_.size(); }

  void connect(std::size_t a, std::size_t b) {
    // Both ends must be registered, with opposite flags, so the order of a and b matters. Anything
    // this queues waits for pump.
    routers_[a]->add_peer(routers_[b]->local_peer_id(), PeerProtocol::V11, true);
    routers_[b]->add_peer(routers_[a]->local_peer_id(), PeerProtocol::V11, false);
  }

  Router* find(const PeerId& id) {
    for (auto& r : routers_) {
      if (r->local_peer_id() == id) return r.get();
    }
    return nullptr;
  }

  // Delivers queued frames until the network is quiet.
  void pump() {
    // Handling a frame can queue replies, so rounds repeat until one delivers nothing. The cap of
    // 100 turns an endless exchange into a test failure.
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      for (auto& r : routers_) {
        for (const auto& peer : r->take_peers_with_output()) {
          auto frames = r->take_frames(peer);
          Router* target = find(peer);
          // Frames for a peer outside this network have already been taken from the queue, so they
          // are dropped and do not count as progress.
          if (!target) continue;
          for (const auto& f : frames) {
            // A new decoder per frame requires every queued entry to hold one complete frame.
            FrameDecoder dec;
            auto used = dec.consume(f);
            ASSERT_TRUE(used);
            auto body = dec.next();
            ASSERT_TRUE(body);
            ASSERT_TRUE(target->handle_frame(r->local_peer_id(), *body, now));
            moved = true;
          }
        }
      }
      if (!moved) return;
    }
    FAIL() << "network did not settle";
  }

  void heartbeat_all() {
    // All routers run their heartbeat at the same now before any frame is delivered. The clock is
    // not advanced here; tests move now themselves.
    for (auto& r : routers_) r->heartbeat(now);
    pump();
  }

  Clock::time_point now = kStart;

 private:
  Config config_;
  std::vector<std::unique_ptr<Router>> routers_;
};

// Decoded RPCs a router has queued for `peer`.
inline std::vector<Rpc> sent_to(Router& r, const PeerId& peer) {
  std::vector<Rpc> out;
  // This takes the frames out of the queue, so a later pump will not deliver them to the peer.
  for (const auto& f : r.take_frames(peer)) {
    FrameDecoder dec;
    EXPECT_TRUE(dec.consume(f));
    auto body = dec.next();
    EXPECT_TRUE(body);
    auto rpc = decode_rpc(*body);
    EXPECT_TRUE(rpc);
    if (rpc) out.push_back(std::move(*rpc));
  }
  return out;
}

inline std::vector<MessageReceived> messages(Router& r) {
  std::vector<MessageReceived> out;
  // Drains the whole event queue; events of other kinds are discarded and cannot be read
  // afterwards.
  while (auto e = r.next_event()) {
    if (auto* m = std::get_if<MessageReceived>(&*e)) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace vellumark::libp2p::gossipsub::testing
