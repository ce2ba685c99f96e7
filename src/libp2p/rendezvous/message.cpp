/*
 * Builds the REGISTER request, reads its response into a RegisterOutcome with the defaults filled
 * in, and turns a status into text for errors.
 */
#include "libp2p/rendezvous/message.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::rendezvous {

std::string status_text(ResponseStatus s) {
  auto name = protobuf_enum_name(s);
  if (!name.empty()) return std::string(name);
  // A status of 250, for example, reads "status 250".
  return fmt::format("status {}", static_cast<std::int32_t>(s));
}

RendezvousMessage make_register(std::string ns, std::vector<std::uint8_t> signed_peer_record,
                                std::optional<std::uint64_t> ttl) {
  RendezvousMessage m;
  m.type = MessageType::Register;
  m.register_ = RegisterMessage{std::move(ns), std::move(signed_peer_record), ttl};
  return m;
}

Result<RegisterOutcome> decode_register_response(std::span<const std::uint8_t> bytes) {
  auto m = protobuf::decode<RendezvousMessage>(bytes);
  if (!m) return m.error().context("decode rendezvous message");
  auto type = m->type.value_or(MessageType::Register);
  // A type sent as REGISTER is refused even with a registerResponse inside; only a missing type is
  // excused by one.
  if (type != MessageType::RegisterResponse && !(type == MessageType::Register && !m->type && m->register_response)) {
    return make_error(fmt::format("expected REGISTER_RESPONSE, got message type {}", static_cast<std::int32_t>(type)));
  }
  RegisterOutcome out;
  // A REGISTER_RESPONSE without this part keeps the defaults: OK, no text, ttl 0.
  if (m->register_response) {
    const auto& r = *m->register_response;
    out.status = r.status.value_or(ResponseStatus::Ok);
    out.status_text = r.status_text.value_or("");
    out.ttl = r.ttl.value_or(0);
  }
  return out;
}

}  // namespace vellumark::libp2p::rendezvous
