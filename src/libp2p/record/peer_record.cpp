/*
 * Turns a peer's address list into a signed envelope and back. Opening goes from the outside in:
 * signature, payload type, record, then the peer id against the signing key, and the addresses are
 * parsed last.
 */
#include "libp2p/record/peer_record.hpp"

#include "libp2p/record/envelope.hpp"

#include <algorithm>

namespace vellumark::libp2p::record {

Result<std::vector<std::uint8_t>> make_signed_peer_record(const Ed25519KeyPair& key, std::uint64_t seq,
                                                          const std::vector<Multiaddr>& addresses) {
  if (addresses.empty()) return make_error("a peer record needs at least one address");
  PeerRecordMessage m;
  m.peer_id = PeerId::from_public_key(key.public_key()).to_bytes();
  m.seq = seq;
  for (const auto& a : addresses) m.addresses.push_back(AddressInfoMessage{a.to_bytes()});
  auto payload = protobuf::encode(m);
  return seal(key, kPeerRecordDomain, kPeerRecordPayloadType, payload);
}

Result<PeerRecord> open_signed_peer_record(std::span<const std::uint8_t> encoded) {
  auto env = open(encoded, kPeerRecordDomain);
  if (!env) return env.error();
  // The signature covers the type but does not say which type is wanted, so it is compared here.
  if (!std::ranges::equal(env->payload_type, kPeerRecordPayloadType)) {
    return make_error("signed envelope does not hold a peer record");
  }
  auto m = protobuf::decode<PeerRecordMessage>(env->payload);
  if (!m) return m.error().context("decode peer record");
  auto peer = PeerId::from_bytes(m->peer_id);
  if (!peer) return peer.error().context("peer record peer id");
  // The signature proves who signed, not whom the record names; without this check a signer could
  // publish addresses for another peer.
  if (*peer != PeerId::from_public_key(env->public_key)) {
    return make_error("peer record peer id does not match the signing key");
  }
  PeerRecord rec{*peer, m->seq, {}};
  for (const auto& info : m->addresses) {
    auto a = Multiaddr::from_bytes(info.multiaddr);
    // One address that does not parse refuses the whole record, not just that entry.
    if (!a) return a.error().context("peer record address");
    rec.addresses.push_back(std::move(*a));
  }
  return rec;
}

}  // namespace vellumark::libp2p::record
