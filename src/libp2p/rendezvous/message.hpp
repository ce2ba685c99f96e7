// Rendezvous messages (proto2; absent fields read as their defaults, which is how some servers
// send status OK and type REGISTER).
#pragma once

#include "common/error.hpp"
#include "common/protobuf/message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::rendezvous {

inline constexpr std::string_view kProtocol = "/rendezvous/1.0.0";
// Larger messages are refused; a REGISTER_RESPONSE is a few bytes.
inline constexpr std::size_t kMaxMessageSize = 64 * 1024;

enum class MessageType : std::int32_t { Register = 0, RegisterResponse = 1, Unregister = 2, Discover = 3, DiscoverResponse = 4 };

constexpr std::string_view protobuf_enum_name(MessageType t) {
  switch (t) {
    case MessageType::Register: return "REGISTER";
    case MessageType::RegisterResponse: return "REGISTER_RESPONSE";
    case MessageType::Unregister: return "UNREGISTER";
    case MessageType::Discover: return "DISCOVER";
    case MessageType::DiscoverResponse: return "DISCOVER_RESPONSE";
  }
  return "";
}

enum class ResponseStatus : std::int32_t {
  Ok = 0,
  InvalidNamespace = 100,
  InvalidSignedPeerRecord = 101,
  InvalidTtl = 102,
  InvalidCookie = 103,
  NotAuthorized = 200,
  InternalError = 300,
  Unavailable = 400,
};

constexpr std::string_view protobuf_enum_name(ResponseStatus s) {
  switch (s) {
    case ResponseStatus::Ok: return "OK";
    case ResponseStatus::InvalidNamespace: return "E_INVALID_NAMESPACE";
    case ResponseStatus::InvalidSignedPeerRecord: return "E_INVALID_SIGNED_PEER_RECORD";
    case ResponseStatus::InvalidTtl: return "E_INVALID_TTL";
    case ResponseStatus::InvalidCookie: return "E_INVALID_COOKIE";
    case ResponseStatus::NotAuthorized: return "E_NOT_AUTHORIZED";
    case ResponseStatus::InternalError: return "E_INTERNAL_ERROR";
    case ResponseStatus::Unavailable: return "E_UNAVAILABLE";
  }
  return "";
}

// The status's name, or its number when it is not one we know.
std::string status_text(ResponseStatus s);

struct RegisterMessage {
  std::optional<std::string> ns;                                // 1
  std::optional<std::vector<std::uint8_t>> signed_peer_record;  // 2
  std::optional<std::uint64_t> ttl;                             // 3
};

constexpr auto protobuf_descriptor(std::type_identity<RegisterMessage>) {
  using namespace protobuf;
  return message<RegisterMessage>("Register", field(1, "ns", &RegisterMessage::ns),
                                  field(2, "signedPeerRecord", &RegisterMessage::signed_peer_record),
                                  field(3, "ttl", &RegisterMessage::ttl));
}

struct RegisterResponseMessage {
  std::optional<ResponseStatus> status;    // 1
  std::optional<std::string> status_text;  // 2
  std::optional<std::uint64_t> ttl;        // 3
};

constexpr auto protobuf_descriptor(std::type_identity<RegisterResponseMessage>) {
  using namespace protobuf;
  return message<RegisterResponseMessage>("RegisterResponse", field(1, "status", &RegisterResponseMessage::status),
                                          field(2, "statusText", &RegisterResponseMessage::status_text),
                                          field(3, "ttl", &RegisterResponseMessage::ttl));
}

// Only the parts a registering client uses; other fields are skipped when decoding.
struct RendezvousMessage {
  std::optional<MessageType> type;                            // 1
  std::optional<RegisterMessage> register_;                   // 2
  std::optional<RegisterResponseMessage> register_response;  // 3
};

constexpr auto protobuf_descriptor(std::type_identity<RendezvousMessage>) {
  using namespace protobuf;
  return message<RendezvousMessage>("Message", field(1, "type", &RendezvousMessage::type),
                                    field(2, "register", &RendezvousMessage::register_),
                                    field(3, "registerResponse", &RendezvousMessage::register_response));
}

RendezvousMessage make_register(std::string ns, std::vector<std::uint8_t> signed_peer_record,
                                std::optional<std::uint64_t> ttl);

// What a REGISTER_RESPONSE said.
struct RegisterOutcome {
  ResponseStatus status = ResponseStatus::Ok;
  std::string status_text;
  std::uint64_t ttl = 0;  // granted; 0 when the server gave none
};

// Reads a REGISTER_RESPONSE; an absent type counts as REGISTER (0) and is refused, unless the
// message carries a registerResponse (servers that omit the type of a response send one).
Result<RegisterOutcome> decode_register_response(std::span<const std::uint8_t> bytes);

}  // namespace vellumark::libp2p::rendezvous
