// Circuit relay v2 messages (HopMessage on the hop protocol, StopMessage on the stop protocol),
// unsigned-varint length-prefixed on their streams, and the checks a client applies to what a
// relay sends.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "common/protobuf/message.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/relay/limit.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vellumark::libp2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// Larger messages are refused. A reservation with its addresses and voucher is a few hundred
// bytes; other implementations use the same cap.
inline constexpr std::size_t kMaxMessageSize = 4096;
// Addresses taken from one reservation; the rest are ignored.
inline constexpr std::size_t kMaxReservationAddrs = 32;

enum class Status : std::int32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

constexpr std::string_view protobuf_enum_name(Status s) {
  switch (s) {
    case Status::Unused: return "UNUSED";
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  return "";
}

// The status's name, or its number when it is not one we know.
std::string status_text(Status s);

enum class HopType : std::int32_t { Reserve = 0, Connect = 1, Status = 2 };
enum class StopType : std::int32_t { Connect = 0, Status = 1 };

constexpr std::string_view protobuf_enum_name(HopType t) {
  switch (t) {
    case HopType::Reserve: return "RESERVE";
    case HopType::Connect: return "CONNECT";
    case HopType::Status: return "STATUS";
  }
  return "";
}
constexpr std::string_view protobuf_enum_name(StopType t) {
  switch (t) {
    case StopType::Connect: return "CONNECT";
    case StopType::Status: return "STATUS";
  }
  return "";
}

struct PeerMessage {
  std::optional<std::vector<std::uint8_t>> id;  // 1
  std::vector<std::vector<std::uint8_t>> addrs;  // 2
};

constexpr auto protobuf_descriptor(std::type_identity<PeerMessage>) {
  using namespace protobuf;
  return message<PeerMessage>("Peer", field(1, "id", &PeerMessage::id), field(2, "addrs", &PeerMessage::addrs));
}

struct ReservationMessage {
  std::optional<std::uint64_t> expire;             // 1, Unix time in seconds
  std::vector<std::vector<std::uint8_t>> addrs;    // 2
  std::optional<std::vector<std::uint8_t>> voucher;  // 3
};

constexpr auto protobuf_descriptor(std::type_identity<ReservationMessage>) {
  using namespace protobuf;
  return message<ReservationMessage>("Reservation", field(1, "expire", &ReservationMessage::expire),
                                     field(2, "addrs", &ReservationMessage::addrs),
                                     field(3, "voucher", &ReservationMessage::voucher));
}

struct LimitMessage {
  std::optional<std::uint32_t> duration;  // 1
  std::optional<std::uint64_t> data;      // 2
};

constexpr auto protobuf_descriptor(std::type_identity<LimitMessage>) {
  using namespace protobuf;
  return message<LimitMessage>("Limit", field(1, "duration", &LimitMessage::duration),
                               field(2, "data", &LimitMessage::data));
}

struct HopMessage {
  std::optional<HopType> type;                    // 1
  std::optional<PeerMessage> peer;                // 2
  std::optional<ReservationMessage> reservation;  // 3
  std::optional<LimitMessage> limit;              // 4
  std::optional<Status> status;                   // 5
};

constexpr auto protobuf_descriptor(std::type_identity<HopMessage>) {
  using namespace protobuf;
  return message<HopMessage>("HopMessage", field(1, "type", &HopMessage::type), field(2, "peer", &HopMessage::peer),
                             field(3, "reservation", &HopMessage::reservation),
                             field(4, "limit", &HopMessage::limit), field(5, "status", &HopMessage::status));
}

struct StopMessage {
  std::optional<StopType> type;        // 1
  std::optional<PeerMessage> peer;     // 2
  std::optional<LimitMessage> limit;   // 3
  std::optional<Status> status;        // 4
};

constexpr auto protobuf_descriptor(std::type_identity<StopMessage>) {
  using namespace protobuf;
  return message<StopMessage>("StopMessage", field(1, "type", &StopMessage::type),
                              field(2, "peer", &StopMessage::peer), field(3, "limit", &StopMessage::limit),
                              field(4, "status", &StopMessage::status));
}

// ---- what we send ------------------------------------------------------------------------------

// The encoded messages, without their length prefix (write_length_prefixed adds it).
std::vector<std::uint8_t> encode_reserve();
std::vector<std::uint8_t> encode_connect(const PeerId& destination);
std::vector<std::uint8_t> encode_stop_status(Status status);

// ---- what a relay sends ------------------------------------------------------------------------

// A relay's answer on the hop protocol (to RESERVE or CONNECT). `status` is anything the relay
// said; callers check it. Reservation fields are filled only when the message carries one.
struct HopStatus {
  Status status = Status::Unused;
  std::optional<std::uint64_t> expire;  // Unix seconds
  std::vector<Multiaddr> addrs;         // relay addresses; ones that do not parse are skipped
  std::optional<std::vector<std::uint8_t>> voucher;
  CircuitLimit limit;
};

// Decodes a hop message that must be of type STATUS (an absent type reads as RESERVE and is
// refused) and carry a status.
Result<HopStatus> decode_hop_status(std::span<const std::uint8_t> bytes);

// A relay's request on the stop protocol: a connection from `source`.
struct StopConnect {
  PeerId source;
  CircuitLimit limit;
};

// Decodes a stop message that must be CONNECT (an absent type reads as CONNECT, the zero value)
// with a valid source peer id. The error says which status to answer with.
struct StopDecodeError {
  Status reply;  // MALFORMED_MESSAGE or UNEXPECTED_MESSAGE
  std::string text;
};
std::variant<StopConnect, StopDecodeError> decode_stop_connect(std::span<const std::uint8_t> bytes);

}  // namespace vellumark::libp2p::relay
