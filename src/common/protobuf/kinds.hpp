// Field kinds: how one value of a protobuf scalar type, string, bytes or message is sized,
// written, read and rendered. Message fields pick a kind per member (deduced from the member's
// type, or named explicitly for fixed-width and bytes-as-string members).
#pragma once

#include "common/protobuf/wire.hpp"
#include "common/utf8.hpp"

#include <bit>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vellumark::protobuf {

// A message type is described by a constexpr function found by argument-dependent lookup:
//   constexpr auto protobuf_descriptor(std::type_identity<MyMessage>) { return message<MyMessage>(...); }
template <class T>
concept Described = requires { protobuf_descriptor(std::type_identity<T>{}); };

// A compile-time constant, one per type. The descriptor function must be visible before the first
// check of Described<T>, because a concept's answer for a type may not change later in the
// program.
template <Described T>
inline constexpr auto descriptor_of = protobuf_descriptor(std::type_identity<T>{});

// Enum value names for debug output come from an optional ADL function
//   constexpr std::string_view protobuf_enum_name(MyEnum v);  // "" when unknown
template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { protobuf_enum_name(e) } -> std::convertible_to<std::string_view>;
};

// Defined in message.hpp; declared here for the Message kind.
template <Described T>
std::size_t encoded_length(const T& m);
template <Described T>
void encode_fields(const T& m, Writer& w);
// Returns false with the reason in `ctx`; `depth` is how many more levels of nested messages may
// be opened.
template <Described T>
bool merge_message(Reader& r, const std::uint8_t* limit, T& m, int depth, DecodeContext& ctx);
template <Described T>
void debug_append(std::string& out, const T& m);

namespace detail {
// These append to `out` and never clear it, so nested values can be rendered in place.
void debug_string_value(std::string& out, std::string_view s);
void debug_bytes_value(std::string& out, const std::uint8_t* p, std::size_t n);
void debug_float(std::string& out, double v, bool single);
void debug_signed(std::string& out, std::int64_t v);
void debug_unsigned(std::string& out, std::uint64_t v);

template <class B>
concept ByteContainer = std::same_as<B, std::string> || std::same_as<B, std::vector<std::uint8_t>>;
}  // namespace detail

namespace kind {

// Varint-coded scalars: `to` maps the value to the 64-bit wire value, `from` back.
template <class Derived>
struct VarintKind {
  // Every kind offers the same static set: wire, packable, is_default, size, write, read and
  // debug. The field templates in message.hpp call these without knowing the type, so a new kind
  // needs all of them, and its size must equal the number of bytes its write produces.
  static constexpr WireType wire = WireType::Varint;
  static constexpr bool packable = true;
  template <class V>
  static bool is_default(const V& v) {
    // The test is made on the wire value, so an enum's default is the enumerator with value 0,
    // whichever is listed first.
    return Derived::to(v) == 0;
  }
  template <class V>
  static std::size_t size(const V& v) {
    return varint_length(Derived::to(v));
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    w.varint(Derived::to(v));
  }
  template <class V>
  static bool read(Reader& r, V& v, int, DecodeContext& ctx) {
    std::uint64_t raw;
    if (!r.read_varint(raw, ctx)) return false;
    // Assigned only after a successful read, so a failure leaves `v` as it was. `template` is
    // needed because `Derived` is a dependent type.
    v = Derived::template from<V>(raw);
    return true;
  }
};

struct Uint64 : VarintKind<Uint64> {
  static std::uint64_t to(std::uint64_t v) { return v; }
  template <class V>
  static V from(std::uint64_t w) { return static_cast<V>(w); }
  static void debug(std::string& out, std::uint64_t v) { detail::debug_unsigned(out, v); }
};
struct Uint32 : VarintKind<Uint32> {
  static std::uint64_t to(std::uint32_t v) { return v; }
  // High bits are dropped, not rejected: 4294967301 (2^32 + 5) reads as 5.
  template <class V>
  static V from(std::uint64_t w) { return static_cast<V>(static_cast<std::uint32_t>(w)); }
  static void debug(std::string& out, std::uint32_t v) { detail::debug_unsigned(out, v); }
};
struct Int64 : VarintKind<Int64> {
  // Two's complement without zigzag, so -1 becomes 2^64 - 1 and takes ten bytes.
  static std::uint64_t to(std::int64_t v) { return static_cast<std::uint64_t>(v); }
  template <class V>
  static V from(std::uint64_t w) { return static_cast<V>(static_cast<std::int64_t>(w)); }
  static void debug(std::string& out, std::int64_t v) { detail::debug_signed(out, v); }
};
// int32 and enums: negative values are sign-extended to ten bytes; reads keep the low 32 bits.
struct Int32 : VarintKind<Int32> {
  static std::uint64_t to(std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
  // The unsigned step cuts to the low 32 bits and the signed one restores the sign: the ten-byte
  // form of -1 and the value 0xFFFFFFFF both read as -1.
  template <class V>
  static V from(std::uint64_t w) { return static_cast<V>(static_cast<std::int32_t>(static_cast<std::uint32_t>(w))); }
  static void debug(std::string& out, std::int32_t v) { detail::debug_signed(out, v); }
};
struct Enum : VarintKind<Enum> {
  template <class E>
  static std::uint64_t to(E v) {
    // Passing through int32 first sign-extends the value, so enums are laid out exactly like Int32
    // whatever their underlying type.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
  }
  // The number is not checked against the enumerators, so an unknown one can end up in the field.
  template <class V>
  static V from(std::uint64_t w) { return static_cast<V>(static_cast<std::int32_t>(static_cast<std::uint32_t>(w))); }
  template <class E>
  static void debug(std::string& out, E v) {
    if constexpr (NamedEnum<E>) {
      std::string_view n = protobuf_enum_name(v);
      if (!n.empty()) {
        out.append(n);
        return;
      }
    }
    // Reached when the enum has no name function or the name comes back empty.
    detail::debug_signed(out, static_cast<std::int32_t>(v));
  }
};
struct Bool : VarintKind<Bool> {
  static std::uint64_t to(bool v) { return v ? 1 : 0; }
  // Any nonzero varint is true; a 2 on the wire is written back as 1.
  template <class V>
  static V from(std::uint64_t w) { return w != 0; }
  static void debug(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

// Fixed-width scalars: `U` is the unsigned carrier of the bits on the wire.
template <class Derived, class U, WireType W>
struct FixedKind {
  static constexpr WireType wire = W;
  static constexpr bool packable = true;
  template <class V>
  static bool is_default(const V& v) {
    return v == V{};  // 0.0 and -0.0 alike, as proto3 compares
  }
  template <class V>
  static std::size_t size(const V&) {
    return sizeof(U);
  }
  template <class V>
  static void write(Writer& w, const V& v) {
    // bit_cast compiles only when the member and `U` have the same size, so Fixed64 on a 32-bit
    // member is a compile error.
    if constexpr (sizeof(U) == 4) {
      w.fixed32(std::bit_cast<U>(v));
    } else {
      w.fixed64(std::bit_cast<U>(v));
    }
  }
  template <class V>
  static bool read(Reader& r, V& v, int, DecodeContext& ctx) {
    U raw;
    if constexpr (sizeof(U) == 4) {
      if (!r.read_fixed32(raw, ctx)) return false;
    } else {
      if (!r.read_fixed64(raw, ctx)) return false;
    }
    v = std::bit_cast<V>(raw);
    return true;
  }
};

struct Fixed32 : FixedKind<Fixed32, std::uint32_t, WireType::ThirtyTwoBit> {
  static void debug(std::string& out, std::uint32_t v) { detail::debug_unsigned(out, v); }
};
// Shares Fixed32's carrier and wire form; only the signed rendering differs.
struct Sfixed32 : FixedKind<Sfixed32, std::uint32_t, WireType::ThirtyTwoBit> {
  static void debug(std::string& out, std::int32_t v) { detail::debug_signed(out, v); }
};
struct Float : FixedKind<Float, std::uint32_t, WireType::ThirtyTwoBit> {
  static void debug(std::string& out, float v) { detail::debug_float(out, v, true); }
};
struct Fixed64 : FixedKind<Fixed64, std::uint64_t, WireType::SixtyFourBit> {
  static void debug(std::string& out, std::uint64_t v) { detail::debug_unsigned(out, v); }
};
struct Sfixed64 : FixedKind<Sfixed64, std::uint64_t, WireType::SixtyFourBit> {
  static void debug(std::string& out, std::int64_t v) { detail::debug_signed(out, v); }
};
struct Double : FixedKind<Double, std::uint64_t, WireType::SixtyFourBit> {
  static void debug(std::string& out, double v) { detail::debug_float(out, v, false); }
};

// Length-delimited octets held in a std::string or a byte vector.
struct Bytes {
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  template <detail::ByteContainer B>
  static bool is_default(const B& v) {
    return v.empty();
  }
  template <detail::ByteContainer B>
  static std::size_t size(const B& v) {
    return varint_length(v.size()) + v.size();
  }
  template <detail::ByteContainer B>
  static void write(Writer& w, const B& v) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  }
  template <detail::ByteContainer B>
  static bool read(Reader& r, B& v, int, DecodeContext& ctx) {
    std::span<const std::uint8_t> s;
    if (!r.read_length_delimited(s, ctx)) return false;
    // Both branches replace the old contents, so the last occurrence of a singular field wins. No
    // UTF-8 check is made, unlike String.
    if constexpr (std::same_as<B, std::string>) {
      v.assign(reinterpret_cast<const char*>(s.data()), s.size());
    } else {
      v.assign(s.begin(), s.end());
    }
    return true;
  }
  template <detail::ByteContainer B>
  static void debug(std::string& out, const B& v) {
    detail::debug_bytes_value(out, reinterpret_cast<const std::uint8_t*>(v.data()), v.size());
  }
};

// UTF-8 text; invalid bytes fail the decode.
struct String {
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  static bool is_default(const std::string& v) { return v.empty(); }
  static std::size_t size(const std::string& v) { return varint_length(v.size()) + v.size(); }
  static void write(Writer& w, const std::string& v) {
    w.varint(v.size());
    w.raw(v.data(), v.size());
  }
  static bool read(Reader& r, std::string& v, int, DecodeContext& ctx) {
    std::span<const std::uint8_t> s;
    if (!r.read_length_delimited(s, ctx)) return false;
    std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
    // Checked before the assignment, so rejected bytes never reach the member.
    if (!utf8::valid(text)) return ctx.fail("invalid string value: data is not UTF-8 encoded");
    v.assign(text);
    return true;
  }
  static void debug(std::string& out, const std::string& v) { detail::debug_string_value(out, v); }
};

// A nested message: written as its length and fields; each occurrence merges into the value.
struct Message {
  static constexpr WireType wire = WireType::LengthDelimited;
  static constexpr bool packable = false;
  template <class M>
  static bool is_default(const M&) {
    // Even with nothing set it costs a key and a zero length: field 1 gives 0A 00.
    return false;  // a held message is always written
  }
  template <class M>
  static std::size_t size(const M& m) {
    std::size_t n = encoded_length(m);
    return varint_length(n) + n;
  }
  template <class M>
  static void write(Writer& w, const M& m) {
    // The prefix goes out before the body, so encoded_length must match what encode_fields writes
    // to the byte. Each nesting level measures its subtree again when it is written, so inner
    // messages are measured several times.
    w.varint(encoded_length(m));
    encode_fields(m, w);
  }
  template <class M>
  static bool read(Reader& r, M& m, int depth, DecodeContext& ctx) {
    // Each level hands on depth - 1, which bounds the stack use on nested input. With depth 1 this
    // message is read, but a message inside it fails.
    if (depth <= 0) return ctx.fail("recursion limit reached");
    std::uint64_t len;
    if (!r.read_varint(len, ctx)) return false;
    // Must come before the addition below: a length beyond the buffer would make an invalid
    // pointer.
    if (len > r.remaining()) return ctx.fail("buffer underflow");
    // Inner fields may run past `limit` (they stay inside the slice); that is caught below.
    const std::uint8_t* limit = r.position() + len;
    if (!merge_message(r, limit, m, depth - 1, ctx)) return false;
    // If the message claims 3 bytes but its last field ends at byte 5, the position is 2 past
    // `limit` and the decode fails.
    if (r.position() != limit) return ctx.fail("delimited length exceeded");
    return true;
  }
  template <class M>
  static void debug(std::string& out, const M& m) {
    debug_append(out, m);
  }
};

}  // namespace kind

// The kind a member type gets when the declaration names none.
template <class V>
struct default_kind {};
// Exact types only, and the primary template has no `type`, so an unlisted one such as
// std::int16_t or char fails to compile rather than being converted.
template <>
struct default_kind<std::uint64_t> {
  using type = kind::Uint64;
};
template <>
struct default_kind<std::uint32_t> {
  using type = kind::Uint32;
};
template <>
struct default_kind<std::int64_t> {
  using type = kind::Int64;
};
template <>
struct default_kind<std::int32_t> {
  using type = kind::Int32;
};
template <>
struct default_kind<bool> {
  using type = kind::Bool;
};
// Integers default to varints, float and double to fixed width; a fixed-width integer has to be
// named in field<...>().
template <>
struct default_kind<float> {
  using type = kind::Float;
};
template <>
struct default_kind<double> {
  using type = kind::Double;
};
template <>
struct default_kind<std::string> {
  using type = kind::String;
};
// A byte vector is one value, not a repeated field; member_shape in message.hpp leaves it out of
// its vector case to match.
template <>
struct default_kind<std::vector<std::uint8_t>> {
  using type = kind::Bytes;
};
// A type must be an enum or Described, not both, or this and the next specialisation would be
// ambiguous.
template <class V>
  requires std::is_enum_v<V>
struct default_kind<V> {
  using type = kind::Enum;
};
template <class V>
  requires Described<V>
struct default_kind<V> {
  using type = kind::Message;
};
template <class V>
using default_kind_t = typename default_kind<V>::type;

}  // namespace vellumark::protobuf
