/*
 * Translates AutoNAT requests and responses to and from protobuf bytes. The encoders set the
 * message type together with its matching payload; the decoders check both before they build a
 * result. An address that does not parse is dropped without failing the message, so a decoded
 * request may hold no addresses at all.
 */
#include "libp2p/autonat/message.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::autonat {

std::string status_text(ResponseStatus s) {
  auto name = protobuf_enum_name(s);
  // A value without a name still gives a readable text, such as "status 42".
  if (!name.empty()) return std::string(name);
  return fmt::format("status {}", static_cast<std::int32_t>(s));
}

std::vector<std::uint8_t> encode_request(const DialRequest& request) {
  AutonatMessage m;
  m.type = MessageType::Dial;
  PeerInfoMessage info;
  info.id = request.peer.to_bytes();
  for (const auto& a : request.addrs) info.addrs.push_back(a.to_bytes());
  m.dial = DialMessage{std::move(info)};
  return protobuf::encode(m);
}

std::vector<std::uint8_t> encode_response(const DialResponse& response) {
  AutonatMessage m;
  m.type = MessageType::DialResponse;
  DialResponseMessage r;
  r.status = response.status;
  // Empty text is left out of the message; decode_response turns the missing field back into an
  // empty string.
  if (!response.status_text.empty()) r.status_text = response.status_text;
  if (response.addr) r.addr = response.addr->to_bytes();
  m.dial_response = std::move(r);
  return protobuf::encode(m);
}

Result<DialRequest> decode_request(std::span<const std::uint8_t> bytes) {
  auto m = protobuf::decode<AutonatMessage>(bytes);
  if (!m) return m.error().context("decode AutoNAT message");
  // A missing type passes as DIAL, which leaves it to the payload check below to reject a message
  // that is not one.
  auto type = m->type.value_or(MessageType::Dial);
  if (type != MessageType::Dial) {
    return make_error(fmt::format("expected DIAL, got message type {}", static_cast<std::int32_t>(type)));
  }
  if (!m->dial || !m->dial->peer || !m->dial->peer->id) return make_error("DIAL without peer id");
  auto peer = PeerId::from_bytes(*m->dial->peer->id);
  if (!peer) return peer.error().context("DIAL with a bad peer id");
  DialRequest out{std::move(*peer), {}};
  for (const auto& raw : m->dial->peer->addrs) {
    if (auto a = Multiaddr::from_bytes(raw)) out.addrs.push_back(std::move(*a));
  }
  return out;
}

Result<DialResponse> decode_response(std::span<const std::uint8_t> bytes) {
  auto m = protobuf::decode<AutonatMessage>(bytes);
  if (!m) return m.error().context("decode AutoNAT message");
  bool typed_response = m->type == MessageType::DialResponse;
  // A message without a type is accepted when it carries a response payload, since that already
  // shows what it is.
  bool untyped_response = !m->type && m->dial_response;
  if (!typed_response && !untyped_response) {
    return make_error(fmt::format("expected DIAL_RESPONSE, got message type {}",
                                  static_cast<std::int32_t>(m->type.value_or(MessageType::Dial))));
  }
  if (!m->dial_response) return make_error("DIAL_RESPONSE without dialResponse");
  const auto& r = *m->dial_response;
  DialResponse out;
  // A missing status reads as Ok, but AutoNat::ask still demands a usable address before it
  // believes an Ok.
  out.status = r.status.value_or(ResponseStatus::Ok);
  out.status_text = r.status_text.value_or("");
  if (r.addr) {
    if (auto a = Multiaddr::from_bytes(*r.addr)) out.addr = std::move(*a);
  }
  return out;
}

}  // namespace vellumark::libp2p::autonat
