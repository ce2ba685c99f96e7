/*
 * Converts between FIND_NODE messages and the types the query code uses, checking the response in
 * stages: protobuf first, then message type, then each peer.
 */
#include "libp2p/kademlia/message.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::kademlia {

std::vector<std::uint8_t> encode_find_node(const PeerId& target) {
  DhtMessage m;
  m.type = MessageType::FindNode;
  m.key = target.to_bytes();
  std::vector<std::uint8_t> out;
  protobuf::encode_delimited_to(m, out);
  return out;
}

Result<std::vector<FoundPeer>> decode_find_node_response(std::span<const std::uint8_t> bytes) {
  auto m = protobuf::decode<DhtMessage>(bytes);
  if (!m) return m.error().context("decode kademlia message");
  if (m->type != MessageType::FindNode) {
    return make_error(fmt::format("expected a FIND_NODE response, got message type {}", static_cast<std::int32_t>(m->type)));
  }
  std::vector<FoundPeer> out;
  for (const auto& p : m->closer_peers) {
    auto id = PeerId::from_bytes(p.id);
    // One malformed entry costs only itself, not the response. A peer whose addresses all fail to
    // parse is still returned, with an empty list.
    if (!id) continue;
    FoundPeer f{std::move(*id), {}};
    for (const auto& a : p.addrs) {
      if (auto ma = Multiaddr::from_bytes(a)) f.addrs.push_back(std::move(*ma));
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace vellumark::libp2p::kademlia
