// The multiaddr protocols this stack knows: code, name and how the value is written.
#pragma once

#include <cstdint>
#include <string_view>

namespace vellumark::libp2p::multiaddr {

// Codes from the multiaddr protocol table.
enum class Code : std::uint32_t {
  Ip4 = 4,
  Tcp = 6,
  Dccp = 33,
  Ip6 = 41,
  Ip6Zone = 42,
  IpCidr = 43,
  Dns = 53,
  Dns4 = 54,
  Dns6 = 55,
  DnsAddr = 56,
  Sctp = 132,
  Udp = 273,
  Udt = 301,
  Utp = 302,
  P2p = 421,
  Https = 443,
  Tls = 448,
  Sni = 449,
  Noise = 454,
  Quic = 460,
  QuicV1 = 461,
  WebTransport = 465,
  Ws = 477,
  Wss = 478,
  Http = 480,
  WebRtcDirect = 280,
  WebRtc = 281,
  P2pCircuit = 290,
};

// How a component's value is stored and written.
enum class ValueKind {
  None,      // no value (ws, tls, p2p-circuit)
  Ip4,       // 4 bytes, dotted decimal
  Ip6,       // 16 bytes, RFC 5952 text
  Port,      // 2 bytes big-endian, decimal
  Byte,      // 1 byte, decimal (ipcidr)
  Name,      // length-prefixed UTF-8 text without '/' (dns names, sni, ip6zone)
  Multihash  // length-prefixed multihash, base58btc text (p2p)
};

struct ProtocolInfo {
  Code code;
  std::string_view name;
  ValueKind kind;
};

// nullptr for names and codes this stack does not know. "ipfs" is accepted as the old name of p2p.
const ProtocolInfo* protocol_by_name(std::string_view name);
const ProtocolInfo* protocol_by_code(std::uint64_t code);

// True when the value is written with a uvarint length prefix in the binary form.
inline bool is_length_prefixed(ValueKind kind) { return kind == ValueKind::Name || kind == ValueKind::Multihash; }

}  // namespace vellumark::libp2p::multiaddr
