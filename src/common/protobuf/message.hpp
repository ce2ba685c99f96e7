// Declarative protobuf messages. Each message is declared once, beside its struct:
//
//   constexpr auto protobuf_descriptor(std::type_identity<GpuInfo>) {
//     using namespace vellumark::protobuf;
//     return message<GpuInfo>("GpuInfo",
//         field(1, "name", &GpuInfo::name),
//         field(2, "vram_mb", &GpuInfo::vram_mb),
//         field<kind::Fixed64>(3, "stamp", &GpuInfo::stamp).required());
//   }
//
// and encode / encoded_length / decode / debug rendering all follow from that table.
// Member type decides the cardinality:
//   T                 proto3 implicit presence (skipped when default; `.required()` always writes)
//   std::optional<T>  explicit presence (proto2 optional, or an optional sub-message)
//   std::vector<T>    repeated (T != uint8_t); `.packed()` writes numeric elements packed,
//                     decoding accepts both forms
//   std::variant<std::monostate, A...>  a oneof, declared with oneof(name, member, {numbers})
#pragma once

#include "common/error.hpp"
#include "common/protobuf/kinds.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellumark::protobuf {

enum class Cardinality { Singular, Optional, Repeated };

// One row of a message's table. Cardinality and kind are part of the type, so the functions below
// pick their branch at compile time; the number, name, member pointer and flags are plain data.
template <class Msg, class Member, class Kind, Cardinality C>
struct Field {
  using message_type = Msg;
  using member_type = Member;
  using kind_type = Kind;
  static constexpr Cardinality cardinality = C;

  std::uint32_t number;
  std::string_view name;
  Member Msg::*member;
  bool always = false;  // write even when equal to the default (proto2 required)
  bool pack = false;    // repeated numerics: one length-delimited record
  bool hidden = false;  // never rendered (secrets)

  // Returns a changed copy so that calls can be chained inside a constexpr descriptor. The flag
  // affects writing only: decoding does not check that a required field arrived.
  constexpr Field required() const {
    Field f = *this;
    f.always = true;
    return f;
  }
  constexpr Field packed() const {
    // Strings, bytes and messages have no packed form, as each needs its own length to mark its
    // end.
    static_assert(C == Cardinality::Repeated && Kind::packable, "only repeated numeric fields can be packed");
    Field f = *this;
    f.pack = true;
    return f;
  }
  // Affects debug output alone; the field is still encoded and decoded as usual.
  constexpr Field secret() const {
    Field f = *this;
    f.hidden = true;
    return f;
  }
};

template <class Msg, class Variant>
struct OneofField {
  // The leading std::monostate means unset and has no field number. With variant<monostate, A, B>,
  // B has index 2 and its number is numbers[1].
  static constexpr std::size_t kAlternatives = std::variant_size_v<Variant> - 1;
  std::string_view name;
  Variant Msg::*member;
  std::array<std::uint32_t, kAlternatives> numbers;  // field number of alternative i + 1
  // Names shown in debug output; empty entries fall back to the message type's name.
  std::array<std::string_view, kAlternatives> labels{};
};

template <class Msg, class... Fields>
struct MessageDescriptor {
  std::string_view name;
  // A tuple because the Field types differ; its order is the order in which fields are encoded and
  // rendered.
  std::tuple<Fields...> fields;
};

template <class Msg, class... Fields>
constexpr MessageDescriptor<Msg, Fields...> message(std::string_view name, Fields... fields) {
  return {name, std::tuple<Fields...>(fields...)};
}

namespace detail {
// A type not matched below is singular, including std::vector<std::uint8_t>, which is then handled
// as one Bytes value.
template <class M>
struct member_shape {
  using element = M;
  static constexpr Cardinality cardinality = Cardinality::Singular;
};
template <class E>
struct member_shape<std::optional<E>> {
  using element = E;
  static constexpr Cardinality cardinality = Cardinality::Optional;
};
template <class E>
  requires(!std::is_same_v<E, std::uint8_t>)
struct member_shape<std::vector<E>> {
  using element = E;
  static constexpr Cardinality cardinality = Cardinality::Repeated;
};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<std::monostate, A...>> : std::true_type {};
}  // namespace detail

// field(number, name, &Msg::member): kind deduced from the member's element type;
// field<kind::Fixed64>(...) or field<kind::Bytes>(...) names it explicitly.
template <class Kind = void, class Msg, class Member>
constexpr auto field(std::uint32_t number, std::string_view name, Member Msg::*member) {
  using Shape = detail::member_shape<Member>;
  using K = std::conditional_t<std::is_void_v<Kind>, default_kind_t<typename Shape::element>, Kind>;
  // The flags start false and are set through required(), packed() and secret(). default_kind_t is
  // evaluated even when Kind is given, so the element type needs a default kind in either case.
  return Field<Msg, Member, K, Shape::cardinality>{number, name, member};
}

template <class Msg, class Variant>
  requires detail::is_variant<Variant>::value
constexpr auto oneof(std::string_view name, Variant Msg::*member,
                     std::array<std::uint32_t, std::variant_size_v<Variant> - 1> numbers) {
  // `numbers` must follow the order of the alternatives. The labels start empty and can be filled
  // in on the returned object.
  return OneofField<Msg, Variant>{name, member, numbers, {}};
}

namespace detail {

template <class F>
constexpr std::size_t key_length(const F& f) {
  // The wire type sits in the low three bits, so only the number matters: 1 to 15 take one byte,
  // 16 to 2047 take two.
  return varint_length(make_key(f.number, F::kind_type::wire));
}

template <class V, std::size_t I>
using alternative_t = std::variant_alternative_t<I, V>;

// ---- encoded length -------------------------------------------------------------------------

template <class Msg, class Member, class K, Cardinality C>
std::size_t field_length(const Field<Msg, Member, K, C>& f, const Msg& m) {
  const Member& v = m.*f.member;
  if constexpr (C == Cardinality::Singular) {
    // The skip conditions must stay the same as in encode_field. A mismatch would make the length
    // prefix of an enclosing message wrong.
    if (!f.always && K::is_default(v)) return 0;
    return key_length(f) + K::size(v);
  } else if constexpr (C == Cardinality::Optional) {
    // Presence decides, not the value: an optional holding 0 is still written.
    if (!v.has_value()) return 0;
    return key_length(f) + K::size(*v);
  } else {
    if (v.empty()) return 0;
    if (f.pack) {
      std::size_t payload = 0;
      for (const auto& e : v) payload += K::size(e);
      // For {1, 2, 300} in field 4 the payload is 1 + 1 + 2 = 4 bytes, plus one for the key and
      // one for the length: 6.
      return varint_length(make_key(f.number, WireType::LengthDelimited)) + varint_length(payload) + payload;
    }
    // Unpacked, every element repeats the key, so the same three values take 3 + 4 = 7 bytes.
    std::size_t n = key_length(f) * v.size();
    for (const auto& e : v) n += K::size(e);
    return n;
  }
}

template <class Msg, class Variant>
std::size_t field_length(const OneofField<Msg, Variant>& f, const Msg& m) {
  const Variant& v = m.*f.member;
  return std::visit(
      [&]<class A>(const A& alt) -> std::size_t {
        if constexpr (std::is_same_v<A, std::monostate>) {
          return 0;
        } else {
          using K = default_kind_t<A>;
          // No default check here: a set alternative is written even when it holds 0 or an empty
          // string, as the field number itself tells which one is set.
          std::uint32_t number = f.numbers[v.index() - 1];
          return varint_length(make_key(number, K::wire)) + K::size(alt);
        }
      },
      v);
}

// ---- encoding -------------------------------------------------------------------------------

template <class Msg, class Member, class K, Cardinality C>
void encode_field(const Field<Msg, Member, K, C>& f, const Msg& m, Writer& w) {
  const Member& v = m.*f.member;
  if constexpr (C == Cardinality::Singular) {
    if (!f.always && K::is_default(v)) return;
    w.key(f.number, K::wire);
    K::write(w, v);
  } else if constexpr (C == Cardinality::Optional) {
    if (!v.has_value()) return;
    w.key(f.number, K::wire);
    K::write(w, *v);
  } else {
    if (v.empty()) return;
    if (f.pack) {
      std::size_t payload = 0;
      for (const auto& e : v) payload += K::size(e);
      w.key(f.number, WireType::LengthDelimited);
      w.varint(payload);
      for (const auto& e : v) K::write(w, e);
      return;
    }
    for (const auto& e : v) {
      w.key(f.number, K::wire);
      K::write(w, e);
    }
  }
}

template <class Msg, class Variant>
void encode_field(const OneofField<Msg, Variant>& f, const Msg& m, Writer& w) {
  const Variant& v = m.*f.member;
  std::visit(
      [&]<class A>(const A& alt) {
        if constexpr (!std::is_same_v<A, std::monostate>) {
          using K = default_kind_t<A>;
          w.key(f.numbers[v.index() - 1], K::wire);
          K::write(w, alt);
        }
      },
      v);
}

// ---- decoding -------------------------------------------------------------------------------

template <class Msg, class Member, class K, Cardinality C>
bool field_matches(const Field<Msg, Member, K, C>& f, std::uint32_t number) {
  return f.number == number;
}

template <class Msg, class Variant>
bool field_matches(const OneofField<Msg, Variant>& f, std::uint32_t number) {
  for (std::uint32_t n : f.numbers) {
    if (n == number) return true;
  }
  return false;
}

template <class K, class V>
bool read_value(Key k, Reader& r, V& v, int depth, DecodeContext& ctx) {
  return check_wire_type(K::wire, k.wire, ctx) && K::read(r, v, depth, ctx);
}

template <class Msg, class Member, class K, Cardinality C>
bool decode_field(const Field<Msg, Member, K, C>& f, Key k, Reader& r, Msg& m, int depth, DecodeContext& ctx) {
  Member& v = m.*f.member;
  if constexpr (C == Cardinality::Singular) {
    // A second occurrence replaces a scalar, string or byte value, but merges into a nested
    // message.
    return read_value<K>(k, r, v, depth, ctx);
  } else if constexpr (C == Cardinality::Optional) {
    if constexpr (std::is_same_v<K, kind::Message>) {
      if (!check_wire_type(K::wire, k.wire, ctx)) return false;
      // An existing sub-message is kept so that repeated occurrences merge; emplacing each time
      // would lose earlier fields.
      if (!v.has_value()) v.emplace();
      return K::read(r, *v, depth, ctx);
    } else {
      // Read aside first, so a failure leaves the old value, or its absence, in place.
      typename Member::value_type tmp{};
      if (!read_value<K>(k, r, tmp, depth, ctx)) return false;
      v = std::move(tmp);
      return true;
    }
  } else {
    if constexpr (K::packable) {
      // Accepted whether or not packed() was set. The branch is compiled for numeric kinds only,
      // since for strings, bytes and messages LengthDelimited is the ordinary single-element form.
      if (k.wire == WireType::LengthDelimited) {
        // Packed record: elements back to back; same bounds rules as a nested message.
        std::uint64_t len;
        if (!r.read_varint(len, ctx)) return false;
        if (len > r.remaining()) return ctx.fail("buffer underflow");
        const std::uint8_t* limit = r.position() + len;
        // Records add to the list, so one field may come in several packed and unpacked pieces; a
        // zero length adds nothing.
        while (r.position() < limit) {
          typename Member::value_type e{};
          if (!K::read(r, e, depth, ctx)) return false;
          v.push_back(e);
        }
        // Six bytes of fixed32 data would read a second element ending at byte 8, past the limit
        // of 6.
        if (r.position() != limit) return ctx.fail("delimited length exceeded");
        return true;
      }
    }
    if (!check_wire_type(K::wire, k.wire, ctx)) return false;
    // Every occurrence makes a new element, even for messages, which here do not merge with the
    // one before. On failure the partly read element stays in the vector.
    v.emplace_back();
    return K::read(r, v.back(), depth, ctx);
  }
}

template <std::size_t I, class Variant>
bool decode_alternative(Key k, Reader& r, Variant& v, int depth, DecodeContext& ctx) {
  using A = alternative_t<Variant, I + 1>;
  using K = default_kind_t<A>;
  if (!check_wire_type(K::wire, k.wire, ctx)) return false;
  if constexpr (std::is_same_v<K, kind::Message>) {
    // The member already set merges; another member is replaced.
    if (v.index() == I + 1) return K::read(r, std::get<I + 1>(v), depth, ctx);
  }
  // Decoding aside keeps the old alternative if the read fails.
  A tmp{};
  if (!K::read(r, tmp, depth, ctx)) return false;
  v.template emplace<I + 1>(std::move(tmp));
  return true;
}

template <class Msg, class Variant>
bool decode_field(const OneofField<Msg, Variant>& f, Key k, Reader& r, Msg& m, int depth, DecodeContext& ctx) {
  Variant& v = m.*f.member;
  // This search has no bound of its own, so the number must be one of `numbers`; merge_message
  // ensures that by calling field_matches first with the same key.
  std::size_t index = 0;
  while (f.numbers[index] != k.number) ++index;  // field_matches() found it
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = false;
    // Turns the run-time index into the template argument I. The comma's `true` stops the fold at
    // the matching alternative even when its decode fails; `ok` carries the result.
    bool matched = ((index == I && (ok = decode_alternative<I>(k, r, v, depth, ctx), true)) || ...);
    return matched && ok;
  }(std::make_index_sequence<OneofField<Msg, Variant>::kAlternatives>{});
}

// ---- debug rendering ------------------------------------------------------------------------

template <class Msg, class Member, class K, Cardinality C>
void debug_field(const Field<Msg, Member, K, C>& f, const Msg& m, std::string& out) {
  out.append(f.name).append(": ");
  // Checked before the member is touched, so neither the value nor whether an optional is set
  // shows.
  if (f.hidden) {
    out.append("<redacted>");
    return;
  }
  const Member& v = m.*f.member;
  if constexpr (C == Cardinality::Singular) {
    K::debug(out, v);
  } else if constexpr (C == Cardinality::Optional) {
    if (!v.has_value()) {
      out.append("None");
    } else {
      out.append("Some(");
      K::debug(out, *v);
      out.push_back(')');
    }
  } else {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(", ");
      first = false;
      K::debug(out, e);
    }
    out.push_back(']');
  }
}

}  // namespace detail

// "None" or "Some(Member(value))" for a oneof; used for the field and by formatters of payloads.
template <class Msg, class Variant>
void debug_oneof(std::string& out, const OneofField<Msg, Variant>& f, const Variant& v) {
  std::visit(
      [&]<class A>(const A& alt) {
        if constexpr (std::is_same_v<A, std::monostate>) {
          out.append("None");
        } else {
          using K = default_kind_t<A>;
          std::string_view label = f.labels[v.index() - 1];
          // Only message types have a name to fall back on; a scalar alternative needs its label
          // set to be named.
          if (label.empty()) {
            if constexpr (std::is_same_v<K, kind::Message>) label = descriptor_of<A>.name;
          }
          out.append("Some(").append(label).push_back('(');
          K::debug(out, alt);
          out.append("))");
        }
      },
      v);
}

namespace detail {
template <class Msg, class Variant>
void debug_field(const OneofField<Msg, Variant>& f, const Msg& m, std::string& out) {
  out.append(f.name).append(": ");
  debug_oneof(out, f, m.*f.member);
}
}  // namespace detail

// ---- message-level operations -----------------------------------------------------------------

template <Described T>
std::size_t encoded_length(const T& m) {
  constexpr const auto& d = descriptor_of<T>;
  // The size_t{0} start makes a message without fields give 0, where a + fold over an empty pack
  // would not compile.
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + detail::field_length(f, m)); }, d.fields);
}

template <Described T>
void encode_fields(const T& m, Writer& w) {
  constexpr const auto& d = descriptor_of<T>;
  // Fields go out in the order of the table, not sorted by number.
  std::apply([&](const auto&... f) { (detail::encode_field(f, m, w), ...); }, d.fields);
}

// Appends the encoding of `m` to `out`.
template <Described T>
void encode_to(const T& m, std::vector<std::uint8_t>& out) {
  // Measured first so that the vector grows at most once, before any byte is written.
  out.reserve(out.size() + encoded_length(m));
  Writer w(out);
  encode_fields(m, w);
}

template <Described T>
std::vector<std::uint8_t> encode(const T& m) {
  std::vector<std::uint8_t> out;
  encode_to(m, out);
  return out;
}

// Appends the unsigned-varint length and then the encoding (the framing libp2p protocols
// such as identify and gossipsub use).
template <Described T>
void encode_delimited_to(const T& m, std::vector<std::uint8_t>& out) {
  // `n` is the body alone: a 200-byte message gets a two-byte prefix and adds 202 bytes in all.
  std::size_t n = encoded_length(m);
  out.reserve(out.size() + varint_length(n) + n);
  Writer w(out);
  w.varint(n);
  encode_fields(m, w);
}

// Reads fields until `limit`; a field may end past it (the caller then reports the overrun).
template <Described T>
bool merge_message(Reader& r, const std::uint8_t* limit, T& m, int depth, DecodeContext& ctx) {
  constexpr const auto& d = descriptor_of<T>;
  while (r.position() < limit) {
    Key k;
    if (!r.read_key(k, ctx)) return false;
    bool ok = true;
    // Tries the rows in order and stops at the first match. `known` is true even if the decode
    // failed, so a failed field is not also skipped as unknown; ctx.enclosing then runs once per
    // level as the calls return, from the innermost message outwards.
    bool known = std::apply(
        [&](const auto&... f) {
          return ((detail::field_matches(f, k.number) &&
                   ((ok = detail::decode_field(f, k, r, m, depth, ctx)) || ctx.enclosing(d.name, f.name), true)) ||
                  ...);
        },
        d.fields);
    // Unknown fields are passed over and not stored, so they are gone if the message is encoded
    // again.
    if (!known) ok = r.skip_field(k, depth, ctx);
    if (!ok) return false;
  }
  return true;
}

// Merges the encoded fields in `in` into `m`; on failure `ctx` holds the reason.
template <Described T>
bool merge(std::span<const std::uint8_t> in, T& m, DecodeContext& ctx) {
  Reader r(in);
  // `m` is not cleared: lists grow, scalars in the input replace the old ones and absent fields
  // keep their value. A failure can leave `m` partly updated.
  return merge_message(r, in.data() + in.size(), m, kRecursionLimit, ctx);
}

// Decodes a whole slice; the error's message is the one-line text
// "failed to decode Protobuf message: ...".
template <Described T>
Result<T> decode(std::span<const std::uint8_t> in) {
  Result<T> out(boost::system::in_place_value);  // decoded in place, no final move
  DecodeContext ctx;
  // The partly filled object is dropped here; the caller gets either a full value or an error.
  if (!merge(in, *out, ctx)) return make_error(ctx.text());
  return out;
}

// "Name { field: value, ... }"
template <Described T>
void debug_append(std::string& out, const T& m) {
  constexpr const auto& d = descriptor_of<T>;
  out.append(d.name);
  if constexpr (std::tuple_size_v<std::remove_cvref_t<decltype(d.fields)>> > 0) {
    out.append(" { ");
    // Every field is listed, also those equal to their default and so absent from the wire.
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((first ? void(first = false) : void(out.append(", ")), detail::debug_field(f, m, out)), ...);
        },
        d.fields);
    out.append(" }");
  }
}

template <Described T>
std::string debug_string(const T& m) {
  std::string out;
  debug_append(out, m);
  return out;
}

}  // namespace vellumark::protobuf

// Every declared message formats (fmt, log fields) as its debug rendering.
template <vellumark::protobuf::Described T>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& m, Ctx& ctx) const {
    // The temporary string lives until the end of the full expression, which covers the call.
    // Width and alignment apply to the whole rendering.
    return fmt::formatter<std::string_view>::format(vellumark::protobuf::debug_string(m), ctx);
  }
};
