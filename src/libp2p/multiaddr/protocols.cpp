/*
 * Finds the table entry of a multiaddr protocol by its text name or its numeric code. Both lookups
 * walk one constant table from the front and return a pointer into static storage, so the result
 * stays valid and must not be freed. An unknown key gives a null pointer.
 */
#include "libp2p/multiaddr/protocols.hpp"

#include <array>

namespace vellumark::libp2p::multiaddr {
namespace {

// Names and codes must stay unique, since a lookup stops at the first match and would hide a later
// duplicate.
constexpr std::array kProtocols{
    ProtocolInfo{Code::Ip4, "ip4", ValueKind::Ip4},
    ProtocolInfo{Code::Tcp, "tcp", ValueKind::Port},
    ProtocolInfo{Code::Dccp, "dccp", ValueKind::Port},
    ProtocolInfo{Code::Ip6, "ip6", ValueKind::Ip6},
    ProtocolInfo{Code::Ip6Zone, "ip6zone", ValueKind::Name},
    ProtocolInfo{Code::IpCidr, "ipcidr", ValueKind::Byte},
    ProtocolInfo{Code::Dns, "dns", ValueKind::Name},
    ProtocolInfo{Code::Dns4, "dns4", ValueKind::Name},
    ProtocolInfo{Code::Dns6, "dns6", ValueKind::Name},
    ProtocolInfo{Code::DnsAddr, "dnsaddr", ValueKind::Name},
    ProtocolInfo{Code::Sctp, "sctp", ValueKind::Port},
    ProtocolInfo{Code::Udp, "udp", ValueKind::Port},
    ProtocolInfo{Code::Udt, "udt", ValueKind::None},
    ProtocolInfo{Code::Utp, "utp", ValueKind::None},
    ProtocolInfo{Code::P2p, "p2p", ValueKind::Multihash},
    ProtocolInfo{Code::Https, "https", ValueKind::None},
    ProtocolInfo{Code::Tls, "tls", ValueKind::None},
    ProtocolInfo{Code::Sni, "sni", ValueKind::Name},
    ProtocolInfo{Code::Noise, "noise", ValueKind::None},
    ProtocolInfo{Code::Quic, "quic", ValueKind::None},
    ProtocolInfo{Code::QuicV1, "quic-v1", ValueKind::None},
    ProtocolInfo{Code::WebTransport, "webtransport", ValueKind::None},
    ProtocolInfo{Code::Ws, "ws", ValueKind::None},
    ProtocolInfo{Code::Wss, "wss", ValueKind::None},
    ProtocolInfo{Code::Http, "http", ValueKind::None},
    ProtocolInfo{Code::WebRtcDirect, "webrtc-direct", ValueKind::None},
    ProtocolInfo{Code::WebRtc, "webrtc", ValueKind::None},
    ProtocolInfo{Code::P2pCircuit, "p2p-circuit", ValueKind::None},
};

// Its name is p2p, so writing the entry's name back turns "ipfs" into "p2p". It is a different
// object from the table's p2p row: compare codes, not pointers.
constexpr ProtocolInfo kIpfsAlias{Code::P2p, "p2p", ValueKind::Multihash};

}  // namespace

const ProtocolInfo* protocol_by_name(std::string_view name) {
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  if (name == "ipfs") return &kIpfsAlias;
  return nullptr;
}

const ProtocolInfo* protocol_by_code(std::uint64_t code) {
  for (const auto& p : kProtocols) {
    // Compared in 64 bits, because cutting the argument to 32 bits would make 4294967300 match
    // Ip4, code 4.
    if (static_cast<std::uint64_t>(p.code) == code) return &p;
  }
  return nullptr;
}

}  // namespace vellumark::libp2p::multiaddr
