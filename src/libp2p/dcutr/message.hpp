// The DCUtR message ("holepunch.pb.HolePunch", proto2): CONNECT with the sender's addresses,
// then SYNC. Each is sent prefixed by its unsigned-varint length.
#pragma once

#include "common/error.hpp"
#include "common/protobuf/message.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::dcutr {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";
// Larger messages are refused (length prefix excluded), as the protocol recommends.
inline constexpr std::size_t kMaxMessageSize = 4096;
// Addresses kept from one CONNECT; the rest are ignored. Also the most we send.
inline constexpr std::size_t kMaxAddresses = 16;

enum class MessageType : std::int32_t { Connect = 100, Sync = 300 };

constexpr std::string_view protobuf_enum_name(MessageType t) {
  switch (t) {
    case MessageType::Connect: return "CONNECT";
    case MessageType::Sync: return "SYNC";
  }
  return "";
}

struct HolePunch {
  std::optional<MessageType> type;                   // 1, required
  std::vector<std::vector<std::uint8_t>> obs_addrs;  // 2
};

constexpr auto protobuf_descriptor(std::type_identity<HolePunch>) {
  using namespace protobuf;
  return message<HolePunch>("HolePunch", field(1, "type", &HolePunch::type),
                            field(2, "ObsAddrs", &HolePunch::obs_addrs));
}

// A decoded message: its type and the addresses that parsed.
struct Message {
  MessageType type = MessageType::Connect;
  std::vector<Multiaddr> addrs;
};

// CONNECT with up to kMaxAddresses addresses (more are left off, and so are any that would push
// the message past kMaxMessageSize).
std::vector<std::uint8_t> encode_connect(const std::vector<Multiaddr>& addrs);
std::vector<std::uint8_t> encode_sync();

// Refuses oversized input, a missing or unknown type; skips addresses that do not parse and
// keeps at most kMaxAddresses of the rest.
Result<Message> decode(std::span<const std::uint8_t> bytes);

}  // namespace vellumark::libp2p::dcutr
