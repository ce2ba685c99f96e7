// Peer records: a peer's addresses with a sequence number, carried in a signed envelope.
// The domain and payload type are the ones js-libp2p and go-libp2p sign and check
// ("libp2p-peer-record", the two bytes 03 01 of the multicodec 0x0301), not the draft's.
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "common/protobuf/message.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::record {

inline constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
inline constexpr std::array<std::uint8_t, 2> kPeerRecordPayloadType{0x03, 0x01};

struct AddressInfoMessage {
  std::vector<std::uint8_t> multiaddr;  // 1
};

constexpr auto protobuf_descriptor(std::type_identity<AddressInfoMessage>) {
  using namespace protobuf;
  return message<AddressInfoMessage>("AddressInfo", field(1, "multiaddr", &AddressInfoMessage::multiaddr));
}

struct PeerRecordMessage {
  std::vector<std::uint8_t> peer_id;            // 1
  std::uint64_t seq = 0;                        // 2
  std::vector<AddressInfoMessage> addresses;    // 3
};

constexpr auto protobuf_descriptor(std::type_identity<PeerRecordMessage>) {
  using namespace protobuf;
  return message<PeerRecordMessage>("PeerRecord", field(1, "peer_id", &PeerRecordMessage::peer_id),
                                    field(2, "seq", &PeerRecordMessage::seq),
                                    field(3, "addresses", &PeerRecordMessage::addresses));
}

struct PeerRecord {
  PeerId peer;
  std::uint64_t seq = 0;
  std::vector<Multiaddr> addresses;
};

// The record for our key, sealed in an envelope. Fails when there are no addresses.
Result<std::vector<std::uint8_t>> make_signed_peer_record(const Ed25519KeyPair& key, std::uint64_t seq,
                                                          const std::vector<Multiaddr>& addresses);

// Opens an envelope holding a peer record: the signature must verify, the payload type must be
// a peer record, and the record's peer id must be the signer's. Addresses that do not parse
// are refused.
Result<PeerRecord> open_signed_peer_record(std::span<const std::uint8_t> envelope);

}  // namespace vellumark::libp2p::record
