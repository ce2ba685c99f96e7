// Multiaddr: self-describing network addresses ("/ip4/127.0.0.1/tcp/4001/p2p/12D3Koo...").
// A multiaddr is a list of components, each a protocol code and its value; it has a text form
// and a binary form (uvarint code, then the value, length-prefixed where its size varies).
#pragma once

#include "common/error.hpp"
#include "libp2p/multiaddr/protocols.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::multiaddr {

class Component {
 public:
  // Parses the text of a value ("192.0.2.1", "443", a peer id) for the protocol.
  static Result<Component> from_text(Code code, std::string_view value_text);
  // Checks raw value bytes (without a length prefix) for the protocol.
  static Result<Component> from_value(Code code, std::span<const std::uint8_t> value);
  static Component ip4(std::uint32_t host_order);
  static Component port(Code code, std::uint16_t port);
  static Component without_value(Code code);  // for protocols whose ValueKind is None

  Code code() const { return info_->code; }
  std::string_view name() const { return info_->name; }
  ValueKind kind() const { return info_->kind; }
  std::span<const std::uint8_t> value() const { return value_; }

  // The value's text ("" for protocols without a value).
  std::string value_text() const;
  // "/ip4/192.0.2.1", "/ws".
  std::string to_string() const;
  // Binary form: uvarint code, length prefix where needed, value.
  void append_bytes(std::vector<std::uint8_t>& out) const;
  std::vector<std::uint8_t> to_bytes() const;

  // Port of a tcp/udp/... component; nullopt for other kinds.
  std::optional<std::uint16_t> port_value() const;

  friend bool operator==(const Component& a, const Component& b) {
    return a.info_->code == b.info_->code && a.value_ == b.value_;
  }

 private:
  friend class Multiaddr;
  Component(const ProtocolInfo* info, std::vector<std::uint8_t> value) : info_(info), value_(std::move(value)) {}
  const ProtocolInfo* info_;
  std::vector<std::uint8_t> value_;
};

class Multiaddr {
 public:
  Multiaddr() = default;  // the empty multiaddr
  explicit Multiaddr(std::vector<Component> components) : components_(std::move(components)) {}

  // Text form; a single trailing "/" is tolerated, "ipfs" is read as "p2p".
  static Result<Multiaddr> parse(std::string_view text);
  // Binary form; the whole input must be consumed.
  static Result<Multiaddr> from_bytes(std::span<const std::uint8_t> bytes);

  std::string to_string() const;
  std::vector<std::uint8_t> to_bytes() const;

  const std::vector<Component>& components() const { return components_; }
  bool empty() const { return components_.empty(); }
  std::size_t size() const { return components_.size(); }
  const Component& front() const { return components_.front(); }
  const Component& back() const { return components_.back(); }

  void push_back(Component c) { components_.push_back(std::move(c)); }
  void pop_back() { components_.pop_back(); }

  // This address followed by `inner`.
  Multiaddr encapsulate(const Multiaddr& inner) const;
  Multiaddr encapsulate(const Component& inner) const;
  // Everything before the last occurrence of `inner` (as a run of components);
  // unchanged when `inner` does not occur or is empty.
  Multiaddr decapsulate(const Multiaddr& inner) const;
  // Everything before the last component with this code; unchanged when there is none.
  Multiaddr decapsulate(Code code) const;

  // True when the last components equal `suffix` (an empty suffix always matches).
  bool ends_with(const Multiaddr& suffix) const;
  // True when some component has this code.
  bool contains(Code code) const;
  // The value of the first component with this code, or nullptr.
  const Component* find(Code code) const;

  // Multihash bytes of a trailing /p2p component; nullopt without one.
  std::optional<std::vector<std::uint8_t>> peer_id() const;
  // The address without a trailing /p2p component.
  Multiaddr without_peer_id() const;

  friend bool operator==(const Multiaddr& a, const Multiaddr& b) { return a.components_ == b.components_; }

 private:
  std::vector<Component> components_;
};

// True when the bytes form one multihash (uvarint code, uvarint digest length, digest).
bool is_multihash(std::span<const std::uint8_t> bytes);

}  // namespace vellumark::libp2p::multiaddr

namespace vellumark::libp2p {
using multiaddr::Multiaddr;
}

template <>
struct std::hash<vellumark::libp2p::multiaddr::Multiaddr> {
  std::size_t operator()(const vellumark::libp2p::multiaddr::Multiaddr& m) const noexcept;
};

template <>
struct fmt::formatter<vellumark::libp2p::multiaddr::Multiaddr> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vellumark::libp2p::multiaddr::Multiaddr& m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(m.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<vellumark::libp2p::multiaddr::Component> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vellumark::libp2p::multiaddr::Component& c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};
