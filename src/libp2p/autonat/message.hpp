// AutoNAT v1 messages ("/libp2p/autonat/1.0.0", proto2) and the request and response they carry.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "common/protobuf/message.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
// Larger messages are refused. A request names a peer's addresses (a few hundred bytes in
// practice); a response one address.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024;

enum class MessageType : std::int32_t { Dial = 0, DialResponse = 1 };

constexpr std::string_view protobuf_enum_name(MessageType t) {
  switch (t) {
    case MessageType::Dial: return "DIAL";
    case MessageType::DialResponse: return "DIAL_RESPONSE";
  }
  return "";
}

enum class ResponseStatus : std::int32_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};

constexpr std::string_view protobuf_enum_name(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::Ok: return "OK";
    case ResponseStatus::DialError: return "E_DIAL_ERROR";
    case ResponseStatus::DialRefused: return "E_DIAL_REFUSED";
    case ResponseStatus::BadRequest: return "E_BAD_REQUEST";
    case ResponseStatus::InternalError: return "E_INTERNAL_ERROR";
  }
  return "";
}

// The status's name, or its number when it is not one we know.
std::string status_text(ResponseStatus s);

struct PeerInfoMessage {
  std::optional<std::vector<std::uint8_t>> id;  // 1
  std::vector<std::vector<std::uint8_t>> addrs;  // 2
};

constexpr auto protobuf_descriptor(std::type_identity<PeerInfoMessage>) {
  using namespace protobuf;
  return message<PeerInfoMessage>("PeerInfo", field(1, "id", &PeerInfoMessage::id),
                                  field(2, "addrs", &PeerInfoMessage::addrs));
}

struct DialMessage {
  std::optional<PeerInfoMessage> peer;  // 1
};

constexpr auto protobuf_descriptor(std::type_identity<DialMessage>) {
  using namespace protobuf;
  return message<DialMessage>("Dial", field(1, "peer", &DialMessage::peer));
}

struct DialResponseMessage {
  std::optional<ResponseStatus> status;    // 1
  std::optional<std::string> status_text;  // 2
  std::optional<std::vector<std::uint8_t>> addr;  // 3
};

constexpr auto protobuf_descriptor(std::type_identity<DialResponseMessage>) {
  using namespace protobuf;
  return message<DialResponseMessage>("DialResponse", field(1, "status", &DialResponseMessage::status),
                                      field(2, "statusText", &DialResponseMessage::status_text),
                                      field(3, "addr", &DialResponseMessage::addr));
}

struct AutonatMessage {
  std::optional<MessageType> type;                  // 1
  std::optional<DialMessage> dial;                  // 2
  std::optional<DialResponseMessage> dial_response;  // 3
};

constexpr auto protobuf_descriptor(std::type_identity<AutonatMessage>) {
  using namespace protobuf;
  return message<AutonatMessage>("Message", field(1, "type", &AutonatMessage::type),
                                 field(2, "dial", &AutonatMessage::dial),
                                 field(3, "dialResponse", &AutonatMessage::dial_response));
}

// "Dial me back at these addresses."
struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

// The server's answer: OK with the address it reached, or why not.
struct DialResponse {
  ResponseStatus status = ResponseStatus::Ok;
  std::string status_text;
  std::optional<Multiaddr> addr;
};

std::vector<std::uint8_t> encode_request(const DialRequest& request);
std::vector<std::uint8_t> encode_response(const DialResponse& response);

// A DIAL (an absent type reads as DIAL, its proto2 default) naming a valid peer id. Addresses
// that do not parse are skipped: the peer may know protocols we do not.
Result<DialRequest> decode_request(std::span<const std::uint8_t> bytes);

// A DIAL_RESPONSE (or a message without type that carries a dialResponse). An absent status
// reads as OK, its default; an address that does not parse is dropped.
Result<DialResponse> decode_response(std::span<const std::uint8_t> bytes);

}  // namespace vellumark::libp2p::autonat
