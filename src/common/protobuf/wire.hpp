// Protocol Buffers wire format: keys, the six wire types, a byte writer and a bounded reader.
// The reader never looks past the end of the slice it was given; every failure leaves a
// description in the DecodeContext and returns false, so the hot path builds no strings.
#pragma once

#include "common/varint.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::protobuf {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

constexpr std::string_view wire_type_name(WireType t) {
  switch (t) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

constexpr std::uint64_t make_key(std::uint32_t number, WireType t) {
  return (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(t);
}

constexpr std::size_t varint_length(std::uint64_t v) {
  // 1 + floor(bit_width / 7), with 0 taking one byte.
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Nesting budget of one decode: the outermost message's fields start with this many levels.
inline constexpr int kRecursionLimit = 100;

// Appends encoded bytes to a vector that the caller has usually reserved to the exact size.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}

  void varint(std::uint64_t v) {
    std::uint8_t tmp[varint::kMaxProtobufBytes];
    std::size_t n = varint::encode_to(v, tmp);
    out_.insert(out_.end(), tmp, tmp + n);
  }
  void key(std::uint32_t number, WireType t) { varint(make_key(number, t)); }
  void fixed32(std::uint32_t v) {
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), b, b + 4);
  }
  void fixed64(std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out_.insert(out_.end(), b, b + 8);
  }
  void raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + n);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Where a failed decode went wrong: the description and the enclosing fields, innermost first.
struct DecodeContext {
  std::string description;
  std::vector<std::string> path;

  bool fail(std::string text) {
    description = std::move(text);
    return false;
  }
  // Records that the failure happened inside field `field` of message `message`.
  bool enclosing(std::string_view message, std::string_view field) {
    std::string seg;
    seg.reserve(message.size() + 1 + field.size());
    seg.append(message).push_back('.');
    seg.append(field);
    path.push_back(std::move(seg));
    return false;
  }
  // "failed to decode Protobuf message: Inner.field: Outer.field: description"
  std::string text() const;
};

struct Key {
  std::uint32_t number;
  WireType wire;
};

class Reader {
 public:
  Reader(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}
  explicit Reader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()) {}

  const std::uint8_t* position() const { return p_; }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool at_end() const { return p_ == end_; }

  bool read_varint(std::uint64_t& v, DecodeContext& ctx) {
    if (p_ != end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    auto r = varint::decode_protobuf(std::span<const std::uint8_t>(p_, end_));
    if (r.status != varint::DecodeStatus::Ok) return ctx.fail("invalid varint");
    v = r.decoded.value;
    p_ += r.decoded.length;
    return true;
  }

  bool read_key(Key& k, DecodeContext& ctx) {
    std::uint64_t v;
    if (!read_varint(v, ctx)) return false;
    if (v > 0xFFFFFFFFu) return ctx.fail("invalid key value: " + std::to_string(v));
    std::uint64_t wt = v & 7;
    if (wt > 5) return ctx.fail("invalid wire type value: " + std::to_string(wt));
    k.number = static_cast<std::uint32_t>(v >> 3);
    k.wire = static_cast<WireType>(wt);
    if (k.number == 0) return ctx.fail("invalid tag value: 0");
    return true;
  }

  bool read_fixed32(std::uint32_t& v, DecodeContext& ctx) {
    if (remaining() < 4) return ctx.fail("buffer underflow");
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
    p_ += 4;
    return true;
  }
  bool read_fixed64(std::uint64_t& v, DecodeContext& ctx) {
    if (remaining() < 8) return ctx.fail("buffer underflow");
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    p_ += 8;
    return true;
  }

  // Reads a length prefix and hands out the bytes it covers.
  bool read_length_delimited(std::span<const std::uint8_t>& out, DecodeContext& ctx) {
    std::uint64_t len;
    if (!read_varint(len, ctx)) return false;
    if (len > remaining()) return ctx.fail("buffer underflow");
    out = std::span<const std::uint8_t>(p_, static_cast<std::size_t>(len));
    p_ += len;
    return true;
  }

  bool advance(std::uint64_t n, DecodeContext& ctx) {
    if (n > remaining()) return ctx.fail("buffer underflow");
    p_ += n;
    return true;
  }

  // Skips one unknown field whose key was just read; groups are skipped up to their matching
  // end key, each nested level taking one step of the budget.
  bool skip_field(Key k, int depth, DecodeContext& ctx);

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

inline bool check_wire_type(WireType expected, WireType actual, DecodeContext& ctx) {
  if (expected == actual) return true;
  std::string t = "invalid wire type: ";
  t.append(wire_type_name(actual)).append(" (expected ").append(wire_type_name(expected)).append(")");
  return ctx.fail(std::move(t));
}

}  // namespace vellumark::protobuf
