/*
 * Builds the protobuf bytes of the messages a client sends to a relay and decodes the ones it
 * receives, without any I/O. Decoding checks the message type first, then the fields that type
 * requires, and copies the rest into plain structs, with limits normalised by limit_from_wire.
 * Failures come back as values: an error for hop messages, and for stop messages a text together
 * with the status to reply with.
 */
#include "libp2p/relay/message.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::relay {

std::string status_text(Status s) {
  auto name = protobuf_enum_name(s);
  if (!name.empty()) return std::string(name);
  return fmt::format("status {}", static_cast<std::int32_t>(s));
}

std::vector<std::uint8_t> encode_reserve() {
  HopMessage m;
  m.type = HopType::Reserve;
  return protobuf::encode(m);
}

std::vector<std::uint8_t> encode_connect(const PeerId& destination) {
  HopMessage m;
  m.type = HopType::Connect;
  m.peer = PeerMessage{destination.to_bytes(), {}};
  return protobuf::encode(m);
}

std::vector<std::uint8_t> encode_stop_status(Status status) {
  StopMessage m;
  m.type = StopType::Status;
  m.status = status;
  return protobuf::encode(m);
}

namespace {
CircuitLimit limit_of(const std::optional<LimitMessage>& l) {
  // A message without a limit gives an empty CircuitLimit, which counts as unlimited.
  if (!l) return {};
  return limit_from_wire(l->duration, l->data);
}
}  // namespace

Result<HopStatus> decode_hop_status(std::span<const std::uint8_t> bytes) {
  auto m = protobuf::decode<HopMessage>(bytes);
  if (!m) return m.error().context("decode hop message");
  auto type = m->type.value_or(HopType::Reserve);
  if (type != HopType::Status) {
    return make_error(fmt::format("expected a STATUS hop message, got type {}", static_cast<std::int32_t>(type)));
  }
  if (!m->status) return make_error("STATUS hop message without a status");
  HopStatus out;
  // A refusal such as RESERVATION_REFUSED (200) still decodes successfully: a result here means
  // the message was well formed, not that the request was granted.
  out.status = *m->status;
  out.limit = limit_of(m->limit);
  if (m->reservation) {
    const auto& r = *m->reservation;
    out.expire = r.expire;
    out.voucher = r.voucher;
    for (const auto& raw : r.addrs) {
      // The cap counts parsed addresses, not raw entries: of 40 entries whose first 10 do not
      // parse, the other 30 are all kept.
      if (out.addrs.size() >= kMaxReservationAddrs) break;
      if (auto a = Multiaddr::from_bytes(raw)) out.addrs.push_back(std::move(*a));
    }
  }
  return out;
}

std::variant<StopConnect, StopDecodeError> decode_stop_connect(std::span<const std::uint8_t> bytes) {
  auto m = protobuf::decode<StopMessage>(bytes);
  if (!m) return StopDecodeError{Status::MalformedMessage, m.error().context("decode stop message").chain()};
  auto type = m->type.value_or(StopType::Connect);
  if (type != StopType::Connect) {
    return StopDecodeError{Status::UnexpectedMessage,
                           fmt::format("expected a CONNECT stop message, got type {}", static_cast<std::int32_t>(type))};
  }
  if (!m->peer || !m->peer->id) return StopDecodeError{Status::MalformedMessage, "CONNECT without a source peer"};
  auto source = PeerId::from_bytes(*m->peer->id);
  if (!source) {
    return StopDecodeError{Status::MalformedMessage, source.error().context("CONNECT source peer id").chain()};
  }
  return StopConnect{std::move(*source), limit_of(m->limit)};
}

}  // namespace vellumark::libp2p::relay
