/*
 * Converts between the protobuf form of the message and the Message the attempts work with,
 * applying the same size and address limits in both directions. Encoding trims the address list to
 * fit, while decoding refuses an oversized message outright.
 */
#include "libp2p/dcutr/message.hpp"

#include <fmt/format.h>

namespace vellumark::libp2p::dcutr {

std::vector<std::uint8_t> encode_connect(const std::vector<Multiaddr>& addrs) {
  HolePunch m;
  m.type = MessageType::Connect;
  for (const auto& a : addrs) {
    if (m.obs_addrs.size() >= kMaxAddresses) break;
    m.obs_addrs.push_back(a.to_bytes());
    // The length is measured with the new address included, and the loop ends at the first that
    // does not fit; shorter ones after it are not tried.
    if (protobuf::encoded_length(m) > kMaxMessageSize) {
      m.obs_addrs.pop_back();
      break;
    }
  }
  return protobuf::encode(m);
}

std::vector<std::uint8_t> encode_sync() {
  HolePunch m;
  m.type = MessageType::Sync;
  return protobuf::encode(m);
}

Result<Message> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessageSize) {
    return make_error(fmt::format("message of {} bytes exceeds the limit of {}", bytes.size(), kMaxMessageSize));
  }
  auto m = protobuf::decode<HolePunch>(bytes);
  if (!m) return m.error().context("decode DCUtR message");
  if (!m->type) return make_error("DCUtR message without a type");
  if (*m->type != MessageType::Connect && *m->type != MessageType::Sync) {
    return make_error(fmt::format("unknown DCUtR message type {}", static_cast<std::int32_t>(*m->type)));
  }
  Message out;
  out.type = *m->type;
  for (const auto& raw : m->obs_addrs) {
    // Counts parsed addresses, not entries: if the first 3 of 20 do not parse and the others do,
    // entries 4 to 19 are kept.
    if (out.addrs.size() >= kMaxAddresses) break;
    auto a = Multiaddr::from_bytes(raw);
    if (a) out.addrs.push_back(std::move(*a));
  }
  return out;
}

}  // namespace vellumark::libp2p::dcutr
