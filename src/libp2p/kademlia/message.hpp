// The Kademlia DHT message (proto3). Only what FIND_NODE needs is declared; other fields are
// skipped when decoding.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "common/protobuf/message.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::kademlia {

inline constexpr std::size_t kMaxMessageSize = 16 * 1024;

enum class MessageType : std::int32_t { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };

constexpr std::string_view protobuf_enum_name(MessageType t) {
  switch (t) {
    case MessageType::PutValue: return "PUT_VALUE";
    case MessageType::GetValue: return "GET_VALUE";
    case MessageType::AddProvider: return "ADD_PROVIDER";
    case MessageType::GetProviders: return "GET_PROVIDERS";
    case MessageType::FindNode: return "FIND_NODE";
    case MessageType::Ping: return "PING";
  }
  return "";
}

enum class ConnectionType : std::int32_t { NotConnected = 0, Connected = 1, CanConnect = 2, CannotConnect = 3 };

constexpr std::string_view protobuf_enum_name(ConnectionType t) {
  switch (t) {
    case ConnectionType::NotConnected: return "NOT_CONNECTED";
    case ConnectionType::Connected: return "CONNECTED";
    case ConnectionType::CanConnect: return "CAN_CONNECT";
    case ConnectionType::CannotConnect: return "CANNOT_CONNECT";
  }
  return "";
}

struct PeerMessage {
  std::vector<std::uint8_t> id;                  // 1
  std::vector<std::vector<std::uint8_t>> addrs;  // 2
  ConnectionType connection{};                   // 3
};

constexpr auto protobuf_descriptor(std::type_identity<PeerMessage>) {
  using namespace protobuf;
  return message<PeerMessage>("Peer", field(1, "id", &PeerMessage::id), field(2, "addrs", &PeerMessage::addrs),
                              field(3, "connection", &PeerMessage::connection));
}

struct DhtMessage {
  MessageType type{};                      // 1
  std::vector<std::uint8_t> key;           // 2
  std::vector<PeerMessage> closer_peers;   // 8
  std::vector<PeerMessage> provider_peers; // 9
  std::int32_t cluster_level_raw = 0;      // 10
};

constexpr auto protobuf_descriptor(std::type_identity<DhtMessage>) {
  using namespace protobuf;
  return message<DhtMessage>("Message", field(1, "type", &DhtMessage::type), field(2, "key", &DhtMessage::key),
                             field(8, "closerPeers", &DhtMessage::closer_peers),
                             field(9, "providerPeers", &DhtMessage::provider_peers),
                             field(10, "clusterLevelRaw", &DhtMessage::cluster_level_raw));
}

// A FIND_NODE request for `target`, length-prefixed for the stream.
std::vector<std::uint8_t> encode_find_node(const PeerId& target);

struct FoundPeer {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

// The closer peers of a FIND_NODE response. Entries whose id does not parse are skipped, as are
// addresses that do not parse; the response must have type FIND_NODE.
Result<std::vector<FoundPeer>> decode_find_node_response(std::span<const std::uint8_t> bytes);

}  // namespace vellumark::libp2p::kademlia
