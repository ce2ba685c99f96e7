// What we believe about our reachability.
#pragma once

#include "libp2p/multiaddr/multiaddr.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vellumark::libp2p::autonat {

// Pairs a reachability verdict with the address behind it and gives the pair one text form. The
// factories leave the address empty unless the kind is Public, but the fields are open, so code
// that sets them directly has to keep that rule. The fmt formatter goes through to_string, so both
// print alike.
struct NatStatus {
  enum class Kind : std::uint8_t { Unknown, Public, Private };
  Kind kind = Kind::Unknown;
  Multiaddr address;  // Public only: the address a server reached us at

  static NatStatus unknown() { return {}; }
  static NatStatus public_at(Multiaddr addr) { return {Kind::Public, std::move(addr)}; }
  static NatStatus private_() { return {Kind::Private, {}}; }

  bool is_public() const { return kind == Kind::Public; }
  bool is_private() const { return kind == Kind::Private; }
  bool is_unknown() const { return kind == Kind::Unknown; }

  // Compares the address as well as the kind: Public at one address differs from Public at
  // another.
  friend bool operator==(const NatStatus&, const NatStatus&) = default;
};

// "Unknown", "Public(/ip4/1.2.3.4/tcp/4001)", "Private".
inline std::string to_string(const NatStatus& s) {
  switch (s.kind) {
    case NatStatus::Kind::Public: return "Public(" + s.address.to_string() + ")";
    case NatStatus::Kind::Private: return "Private";
    // Shares the final return, which also covers a value outside the enum.
    case NatStatus::Kind::Unknown: break;
  }
  return "Unknown";
}

}  // namespace vellumark::libp2p::autonat

template <>
struct fmt::formatter<vellumark::libp2p::autonat::NatStatus> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vellumark::libp2p::autonat::NatStatus& s, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(to_string(s), ctx);
  }
};
