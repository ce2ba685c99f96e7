/*
 * Turns addresses from text or bytes into lists of protocol/value components and back, and edits
 * such lists. Both readers look up a ProtocolInfo for each component, then let its ValueKind
 * decide how the value is delimited and checked: text goes through parse_value_text, raw bytes
 * through check_value. Either way a Component ends up holding the binary value without a length
 * prefix, with a size that fits its kind. The formatting code indexes those bytes with no further
 * checks, so any new way to build a Component has to keep that rule. Editing calls work on a copy
 * and leave the source address unchanged.
 */
#include "libp2p/multiaddr/multiaddr.hpp"

#include "common/base58.hpp"
#include "common/utf8.hpp"
#include "common/varint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace vellumark::libp2p::multiaddr {
namespace {

// Values longer than this are refused: no known protocol needs more, and it bounds allocations
// driven by a length prefix read from outside.
constexpr std::size_t kMaxValueLength = 1024;

// Chooses the parser by p.kind and returns the value in binary form, without a length prefix.
// Kinds without a value ignore `text`; Multiaddr::parse passes an empty view for them.
Result<std::vector<std::uint8_t>> parse_value_text(const ProtocolInfo& p, std::string_view text) {
  std::vector<std::uint8_t> out;
  switch (p.kind) {
    case ValueKind::None:
      return out;
    case ValueKind::Ip4: {
      // inet_pton needs a terminated string, which a string_view into a longer address does not
      // give, hence the copy.
      std::string s(text);
      in_addr a{};
      if (inet_pton(AF_INET, s.c_str(), &a) != 1) return make_error(fmt::format("invalid IPv4 address \"{}\"", text));
      auto* b = reinterpret_cast<const std::uint8_t*>(&a);
      out.assign(b, b + 4);
      return out;
    }
    case ValueKind::Ip6: {
      std::string s(text);
      in6_addr a{};
      if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return make_error(fmt::format("invalid IPv6 address \"{}\"", text));
      auto* b = reinterpret_cast<const std::uint8_t*>(&a);
      out.assign(b, b + 16);
      return out;
    }
    case ValueKind::Port:
    case ValueKind::Byte: {
      unsigned v = 0;
      const unsigned max = p.kind == ValueKind::Port ? 65535 : 255;
      // from_chars alone would accept "80x" by stopping at the x, so all characters must be digits
      // first. Five digits keep v at 99999 or less, which the comparison with max then narrows.
      // Leading zeros pass: "00443" is 443.
      bool digits = !text.empty() && text.size() <= 5 &&
                    std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits || std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc{} || v > max) {
        return make_error(fmt::format("invalid {} value \"{}\"", p.name, text));
      }
      // Ports take two bytes, high byte first: 443 becomes 01 bb. A Byte value is only the push
      // below.
      if (p.kind == ValueKind::Port) out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
      return out;
    }
    case ValueKind::Name:
      if (text.empty()) return make_error(fmt::format("empty {} value", p.name));
      if (text.size() > kMaxValueLength) return make_error(fmt::format("{} value too long", p.name));
      if (!utf8::valid(text)) return make_error(fmt::format("{} value is not UTF-8", p.name));
      out.assign(text.begin(), text.end());
      return out;
    case ValueKind::Multihash: {
      // base58btc multihash ("Qm...", "12D3KooW..."). A leading 'z' would be multibase, but
      // "z" is also a base58 digit, so plain base58 is tried first as other stacks do.
      auto bytes = base58::decode(text);
      // The length limit applies to the base58 text, not to the decoded bytes. `!bytes` has to
      // come before is_multihash, which dereferences the result.
      if (text.empty() || text.size() > kMaxValueLength || !bytes || !is_multihash(*bytes)) {
        return make_error(fmt::format("invalid peer id \"{}\"", text));
      }
      return std::move(*bytes);
    }
  }
  // Each case above returns, so this is reached only when p.kind has no case.
  return make_error("unreachable value kind");
}

// The counterpart of parse_value_text for bytes that are already binary; `v` excludes any length
// prefix. For addresses, ports and single bytes the size is the whole check, since every bit
// pattern of that size is a value.
Result<void> check_value(const ProtocolInfo& p, std::span<const std::uint8_t> v) {
  auto bad = [&] { return make_error(fmt::format("invalid {} value in binary multiaddr", p.name)); };
  switch (p.kind) {
    case ValueKind::None:
      if (!v.empty()) return bad();
      return {};
    case ValueKind::Ip4:
      if (v.size() != 4) return bad();
      return {};
    case ValueKind::Ip6:
      if (v.size() != 16) return bad();
      return {};
    case ValueKind::Port:
      if (v.size() != 2) return bad();
      return {};
    case ValueKind::Byte:
      if (v.size() != 1) return bad();
      return {};
    case ValueKind::Name: {
      std::string_view s(reinterpret_cast<const char*>(v.data()), v.size());
      // A '/' could not be written in the text form, so it is refused here too.
      if (s.empty() || s.size() > kMaxValueLength || s.find('/') != std::string_view::npos || !utf8::valid(s)) {
        return bad();
      }
      return {};
    }
    case ValueKind::Multihash:
      if (v.size() > kMaxValueLength || !is_multihash(v)) return bad();
      return {};
  }
  return bad();
}

// Folds v into h. The shifted copies of h make the result depend on the order of the calls, and
// the added constant lets a zero v change a zero h.
std::size_t mix(std::size_t h, std::size_t v) { return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

// Reads two varints and requires the digest to fill the rest exactly, so both truncated input and
// trailing bytes fail. With 12 20 and 32 digest bytes, `rest` has 33 bytes, the length takes one,
// and 33 - 1 equals 0x20. The hash code itself is not compared with any list.
bool is_multihash(std::span<const std::uint8_t> bytes) {
  auto code = varint::decode_multiformat(bytes);
  if (code.status != varint::DecodeStatus::Ok) return false;
  auto rest = bytes.subspan(code.decoded.length);
  auto len = varint::decode_multiformat(rest);
  if (len.status != varint::DecodeStatus::Ok) return false;
  return rest.size() - len.decoded.length == len.decoded.value;
}

// ---- Component ----

Result<Component> Component::from_text(Code code, std::string_view value_text) {
  const ProtocolInfo* p = protocol_by_code(static_cast<std::uint64_t>(code));
  if (!p) return make_error(fmt::format("unknown multiaddr protocol code {}", static_cast<std::uint32_t>(code)));
  auto v = parse_value_text(*p, value_text);
  if (!v) return v.error();
  return Component(p, std::move(*v));
}

// The bytes are copied only after check_value accepts them, so the Component does not depend on
// the caller's buffer.
Result<Component> Component::from_value(Code code, std::span<const std::uint8_t> value) {
  const ProtocolInfo* p = protocol_by_code(static_cast<std::uint64_t>(code));
  if (!p) return make_error(fmt::format("unknown multiaddr protocol code {}", static_cast<std::uint32_t>(code)));
  if (auto ok = check_value(*p, value); !ok) return ok.error();
  return Component(p, std::vector<std::uint8_t>(value.begin(), value.end()));
}

// Shifts rather than a memory copy make the result independent of the machine's byte order:
// 0xC0000201 gives 192.0.2.1.
Component Component::ip4(std::uint32_t host_order) {
  return Component(protocol_by_code(static_cast<std::uint64_t>(Code::Ip4)),
                   {static_cast<std::uint8_t>(host_order >> 24), static_cast<std::uint8_t>(host_order >> 16),
                    static_cast<std::uint8_t>(host_order >> 8), static_cast<std::uint8_t>(host_order)});
}

Component Component::port(Code code, std::uint16_t port) {
  const ProtocolInfo* p = protocol_by_code(static_cast<std::uint64_t>(code));
  // The return type has no room for an error, so a code whose kind is not Port falls back to Tcp,
  // keeping the two-byte value matched to its protocol.
  if (!p || p->kind != ValueKind::Port) p = protocol_by_code(static_cast<std::uint64_t>(Code::Tcp));
  return Component(p, {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
}

Component Component::without_value(Code code) {
  const ProtocolInfo* p = protocol_by_code(static_cast<std::uint64_t>(code));
  // As in port(), a code that needs a value is replaced, here by P2pCircuit, so that an empty
  // value is never paired with a kind that indexes into it.
  if (!p || p->kind != ValueKind::None) p = protocol_by_code(static_cast<std::uint64_t>(Code::P2pCircuit));
  return Component(p, {});
}

// Reverses parse_value_text. The fixed indexes rely on value_ having the size its kind requires.
std::string Component::value_text() const {
  switch (info_->kind) {
    case ValueKind::None:
      return {};
    case ValueKind::Ip4:
      return fmt::format("{}.{}.{}.{}", value_[0], value_[1], value_[2], value_[3]);
    case ValueKind::Ip6: {
      // INET6_ADDRSTRLEN covers the longest IPv6 text and its terminator, so inet_ntop has enough
      // room.
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, value_.data(), buf, sizeof buf);
      return buf;
    }
    case ValueKind::Port:
      // Joins the bytes high first: 01 bb gives 256 + 187 = 443.
      return std::to_string((unsigned{value_[0]} << 8) | value_[1]);
    case ValueKind::Byte:
      return std::to_string(value_[0]);
    case ValueKind::Name:
      return std::string(value_.begin(), value_.end());
    case ValueKind::Multihash:
      return base58::encode(value_);
  }
  return {};
}

// The leading '/' belongs to each component, so Multiaddr::to_string can simply join the pieces.
std::string Component::to_string() const {
  std::string out = "/";
  out += info_->name;
  if (info_->kind != ValueKind::None) {
    out += '/';
    out += value_text();
  }
  return out;
}

void Component::append_bytes(std::vector<std::uint8_t>& out) const {
  varint::append(out, static_cast<std::uint64_t>(info_->code));
  if (is_length_prefixed(info_->kind)) varint::append(out, value_.size());
  out.insert(out.end(), value_.begin(), value_.end());
}

std::vector<std::uint8_t> Component::to_bytes() const {
  std::vector<std::uint8_t> out;
  append_bytes(out);
  return out;
}

std::optional<std::uint16_t> Component::port_value() const {
  if (info_->kind != ValueKind::Port) return std::nullopt;
  return static_cast<std::uint16_t>((unsigned{value_[0]} << 8) | value_[1]);
}

// ---- Multiaddr ----

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  auto fail = [&](std::string why) { return make_error(fmt::format("invalid multiaddr \"{}\": {}", text, why)); };
  if (text.empty() || text.front() != '/') return fail("must begin with '/'");
  std::string_view rest = text.substr(1);
  // Only one trailing slash is dropped. A second one stays and produces an empty part, which is
  // then looked up as a protocol name.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail("no components");

  auto next_part = [&rest]() -> std::optional<std::string_view> {
    // A null data pointer marks the end, as distinct from an empty part: after "a/" the rest is
    // empty but not null, so one more empty part follows.
    if (rest.data() == nullptr) return std::nullopt;
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (slash == std::string_view::npos) {
      rest = std::string_view{};
    } else {
      rest.remove_prefix(slash + 1);
    }
    return part;
  };

  std::vector<Component> components;
  while (auto name = next_part()) {
    const ProtocolInfo* p = protocol_by_name(*name);
    if (!p) return fail(fmt::format("unknown protocol \"{}\"", *name));
    std::string_view value_text;
    // Only protocols with a value consume a second part; after one without, the next part is again
    // a protocol name.
    if (p->kind != ValueKind::None) {
      auto v = next_part();
      if (!v) return fail(fmt::format("missing value for {}", p->name));
      value_text = *v;
    }
    auto v = parse_value_text(*p, value_text);
    if (!v) return fail(v.error().message());
    components.push_back(Component(p, std::move(*v)));
  }
  return Multiaddr(std::move(components));
}

Result<Multiaddr> Multiaddr::from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<Component> components;
  // to_bytes of an empty Multiaddr gives no bytes, and those are refused here, so the empty
  // address does not round-trip.
  if (bytes.empty()) return make_error("invalid binary multiaddr: empty");
  while (!bytes.empty()) {
    auto code = varint::decode_multiformat(bytes);
    if (code.status != varint::DecodeStatus::Ok) return make_error("invalid binary multiaddr: bad protocol code");
    bytes = bytes.subspan(code.decoded.length);
    const ProtocolInfo* p = protocol_by_code(code.decoded.value);
    if (!p) return make_error(fmt::format("unknown multiaddr protocol code {}", code.decoded.value));
    std::size_t size = 0;
    // Finds how many bytes the value takes: fixed by the kind, or read from a varint that is
    // stripped before the value.
    switch (p->kind) {
      case ValueKind::None: size = 0; break;
      case ValueKind::Ip4: size = 4; break;
      case ValueKind::Ip6: size = 16; break;
      case ValueKind::Port: size = 2; break;
      case ValueKind::Byte: size = 1; break;
      case ValueKind::Name:
      case ValueKind::Multihash: {
        auto len = varint::decode_multiformat(bytes);
        if (len.status != varint::DecodeStatus::Ok) {
          return make_error(fmt::format("invalid binary multiaddr: bad length of {}", p->name));
        }
        bytes = bytes.subspan(len.decoded.length);
        // Compared before the cast to size_t, so a huge length cannot be narrowed into one that
        // seems to fit.
        if (len.decoded.value > bytes.size()) {
          return make_error(fmt::format("invalid binary multiaddr: truncated {} value", p->name));
        }
        size = static_cast<std::size_t>(len.decoded.value);
        break;
      }
    }
    // This is the bounds check for the fixed-size kinds, and first() below requires it.
    if (size > bytes.size()) return make_error(fmt::format("invalid binary multiaddr: truncated {} value", p->name));
    auto value = bytes.first(size);
    if (auto ok = check_value(*p, value); !ok) return ok.error();
    components.push_back(Component(p, std::vector<std::uint8_t>(value.begin(), value.end())));
    // Each round removes at least the code, so the loop ends, and success means the whole input
    // was used.
    bytes = bytes.subspan(size);
  }
  return Multiaddr(std::move(components));
}

std::string Multiaddr::to_string() const {
  std::string out;
  for (const auto& c : components_) out += c.to_string();
  return out;
}

std::vector<std::uint8_t> Multiaddr::to_bytes() const {
  std::vector<std::uint8_t> out;
  for (const auto& c : components_) c.append_bytes(out);
  return out;
}

Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  Multiaddr out = *this;
  // Inserting into the copy keeps inner's iterators valid even when `inner` is this same object.
  out.components_.insert(out.components_.end(), inner.components_.begin(), inner.components_.end());
  return out;
}

Multiaddr Multiaddr::encapsulate(const Component& inner) const {
  Multiaddr out = *this;
  out.components_.push_back(inner);
  return out;
}

Multiaddr Multiaddr::decapsulate(const Multiaddr& inner) const {
  if (inner.empty() || inner.size() > size()) return *this;
  // Tries start positions from the right so the last match wins. With 4 components and an inner of
  // 2, start begins at 3 and the body sees 2, 1, 0. The guard above keeps the unsigned subtraction
  // from wrapping.
  for (std::size_t start = size() - inner.size() + 1; start-- > 0;) {
    if (std::equal(inner.components_.begin(), inner.components_.end(), components_.begin() + start)) {
      return Multiaddr(std::vector<Component>(components_.begin(), components_.begin() + start));
    }
  }
  return *this;
}

Multiaddr Multiaddr::decapsulate(Code code) const {
  // Searches from the end and drops the match with all that follows it: removing Tcp from
  // /ip4/../tcp/../ws also removes /ws.
  for (std::size_t i = size(); i-- > 0;) {
    if (components_[i].code() == code) {
      return Multiaddr(std::vector<Component>(components_.begin(), components_.begin() + i));
    }
  }
  return *this;
}

bool Multiaddr::ends_with(const Multiaddr& suffix) const {
  // Without this check the iterator subtraction below could point before the beginning.
  if (suffix.size() > size()) return false;
  return std::equal(suffix.components_.begin(), suffix.components_.end(), components_.end() - suffix.size());
}

bool Multiaddr::contains(Code code) const { return find(code) != nullptr; }

// The pointer refers into components_, so it is valid only while this Multiaddr lives and its list
// is not changed.
const Component* Multiaddr::find(Code code) const {
  for (const auto& c : components_) {
    if (c.code() == code) return &c;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> Multiaddr::peer_id() const {
  // Only the last component counts: a P2p component followed by P2pCircuit gives nullopt. empty()
  // is tested first because back() needs an element.
  if (empty() || back().code() != Code::P2p) return std::nullopt;
  auto v = back().value();
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr out = *this;
  if (!out.empty() && out.back().code() == Code::P2p) out.pop_back();
  return out;
}

}  // namespace vellumark::libp2p::multiaddr

// Mixes in the same data that operator== compares, codes and value bytes, so equal addresses hash
// alike. Value lengths are not mixed in; different addresses may collide and are told apart by ==.
std::size_t std::hash<vellumark::libp2p::multiaddr::Multiaddr>::operator()(
    const vellumark::libp2p::multiaddr::Multiaddr& m) const noexcept {
  using namespace vellumark::libp2p::multiaddr;
  std::size_t h = 0;
  for (const auto& c : m.components()) {
    h = mix(h, static_cast<std::size_t>(c.code()));
    for (auto b : c.value()) h = mix(h, b);
  }
  return h;
}
