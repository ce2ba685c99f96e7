/*
 * Converts between the wire message and Info. A full message builds a new Info and needs a public
 * key, whereas a push is laid over an existing Info and may leave fields out.
 */
#include "libp2p/identify/message.hpp"

namespace vellumark::libp2p::identify {

namespace {
std::vector<Multiaddr> parse_addrs(const std::vector<std::vector<std::uint8_t>>& raw) {
  std::vector<Multiaddr> out;
  for (auto& b : raw) {
    if (auto a = Multiaddr::from_bytes(b)) out.push_back(std::move(*a));
  }
  return out;
}
}  // namespace

IdentifyMessage to_message(const Info& info) {
  IdentifyMessage m;
  m.public_key = info.public_key;
  for (auto& a : info.listen_addrs) m.listen_addrs.push_back(a.to_bytes());
  m.protocols = info.protocols;
  if (info.observed_addr) m.observed_addr = info.observed_addr->to_bytes();
  m.protocol_version = info.protocol_version;
  m.agent_version = info.agent_version;
  return m;
}

Result<Info> info_from_message(const IdentifyMessage& m) {
  // A key that is present but empty counts as missing, since the caller derives the peer id from
  // it.
  if (!m.public_key || m.public_key->empty()) return make_error("identify message without a public key");
  Info info;
  info.public_key = *m.public_key;
  info.protocol_version = m.protocol_version.value_or("");
  info.agent_version = m.agent_version.value_or("");
  info.listen_addrs = parse_addrs(m.listen_addrs);
  info.protocols = m.protocols;
  if (m.observed_addr) {
    if (auto a = Multiaddr::from_bytes(*m.observed_addr)) info.observed_addr = std::move(*a);
  }
  return info;
}

void merge_push(Info& info, const IdentifyMessage& m) {
  if (m.public_key && !m.public_key->empty()) info.public_key = *m.public_key;
  if (m.protocol_version) info.protocol_version = *m.protocol_version;
  if (m.agent_version) info.agent_version = *m.agent_version;
  // A repeated field cannot show whether it was left out or sent empty, so a push cannot clear
  // this list. A non-empty one replaces it whole, even if none of its addresses parse and the
  // result is empty.
  if (!m.listen_addrs.empty()) info.listen_addrs = parse_addrs(m.listen_addrs);
  if (!m.protocols.empty()) info.protocols = m.protocols;
  if (m.observed_addr) {
    // An observed address that does not parse keeps the previous one.
    if (auto a = Multiaddr::from_bytes(*m.observed_addr)) info.observed_addr = std::move(*a);
  }
}

}  // namespace vellumark::libp2p::identify
