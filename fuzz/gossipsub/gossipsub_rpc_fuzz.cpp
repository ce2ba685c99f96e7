// Fuzzes what a remote peer controls: the byte stream of length-prefixed RPC frames, fed in
// the chunks the input's first byte chooses, into a router that knows the peer and is subscribed.
// Every few frames a heartbeat runs, so the fuzzed state goes through maintenance and gossip.
#include "libp2p/gossipsub/router.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace vellumark;
using namespace vellumark::libp2p::gossipsub;

namespace {

constexpr std::string_view kTopic = "/vellumark/workers/heartbeat";

Ed25519KeyPair key_for(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return Ed25519KeyPair::from_seed(seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Ed25519KeyPair local = key_for(1);
  static const PeerId remote = PeerId::from_public_key(key_for(2).public_key());
  static const PeerId other = PeerId::from_public_key(key_for(3).public_key());
  if (size == 0) return 0;
  std::size_t chunk = 1 + data[0] % 64;
  std::span<const std::uint8_t> in(data + 1, size - 1);

  Clock::time_point now{};
  Router router(local, Config{}, now, 1, 1);
  router.subscribe(std::string(kTopic), now);
  router.add_peer(remote, PeerProtocol::V11, false);
  router.add_peer(other, PeerProtocol::V10, true);
  (void)router.publish(std::string(kTopic), {1, 2, 3}, now);

  FrameDecoder decoder;
  std::size_t frames = 0;
  while (!in.empty()) {
    auto part = in.first(std::min(chunk, in.size()));
    auto used = decoder.consume(part);
    if (!used) break;
    in = in.subspan(*used);
    while (auto body = decoder.next()) {
      if (!router.handle_frame(remote, *body, now)) return 0;
      if (++frames % 4 == 0) {
        now += std::chrono::seconds(30);
        router.heartbeat(now);
      }
    }
  }
  router.heartbeat(now + std::chrono::seconds(30));
  for (const auto& p : router.take_peers_with_output()) router.take_frames(p);
  while (router.next_event()) {
  }
  return 0;
}
