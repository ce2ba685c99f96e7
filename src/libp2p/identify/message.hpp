// The identify message (protobuf, proto2 presence) and the information it carries.
#pragma once

#include "common/error.hpp"
#include "common/protobuf/message.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::libp2p::identify {

inline constexpr std::string_view kProtocol = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocol = "/ipfs/id/push/1.0.0";
// Larger messages are refused; ours are a few hundred bytes.
inline constexpr std::size_t kMaxMessageSize = 8192;

struct IdentifyMessage {
  std::optional<std::vector<std::uint8_t>> public_key;     // 1
  std::vector<std::vector<std::uint8_t>> listen_addrs;     // 2
  std::vector<std::string> protocols;                      // 3
  std::optional<std::vector<std::uint8_t>> observed_addr;  // 4
  std::optional<std::string> protocol_version;             // 5
  std::optional<std::string> agent_version;                // 6
  std::optional<std::vector<std::uint8_t>> signed_peer_record;  // 8
};

constexpr auto protobuf_descriptor(std::type_identity<IdentifyMessage>) {
  using namespace protobuf;
  return message<IdentifyMessage>(
      "Identify", field(1, "publicKey", &IdentifyMessage::public_key),
      field(2, "listenAddrs", &IdentifyMessage::listen_addrs), field(3, "protocols", &IdentifyMessage::protocols),
      field(4, "observedAddr", &IdentifyMessage::observed_addr),
      field(5, "protocolVersion", &IdentifyMessage::protocol_version),
      field(6, "agentVersion", &IdentifyMessage::agent_version),
      field(8, "signedPeerRecord", &IdentifyMessage::signed_peer_record));
}

// What a peer told us about itself.
struct Info {
  std::vector<std::uint8_t> public_key;  // encoded libp2p PublicKey
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;  // how the peer sees us
};

IdentifyMessage to_message(const Info& info);

// A full identify message: the public key must be present. Addresses that do not parse are
// skipped (peers may speak protocols we do not know).
Result<Info> info_from_message(const IdentifyMessage& m);

// A push updates only the fields it carries.
void merge_push(Info& info, const IdentifyMessage& m);

}  // namespace vellumark::libp2p::identify
