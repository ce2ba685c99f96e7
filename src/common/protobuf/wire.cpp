/*
 * Formats a failed decode as one line and steps over a single field, recursing when that field is
 * a group.
 */
#include "common/protobuf/wire.hpp"

namespace vellumark::protobuf {

std::string DecodeContext::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& seg : path) out.append(seg).append(": ");
  out.append(description);
  return out;
}

bool Reader::skip_field(Key k, int depth, DecodeContext& ctx) {
  // Checked for scalars too: with depth 1 an empty group is skipped, but a group holding even one
  // varint fails, because its inner field arrives with depth 0.
  if (depth <= 0) return ctx.fail("recursion limit reached");
  switch (k.wire) {
    case WireType::Varint: {
      std::uint64_t ignored;
      return read_varint(ignored, ctx);
    }
    case WireType::SixtyFourBit: return advance(8, ctx);
    case WireType::ThirtyTwoBit: return advance(4, ctx);
    case WireType::LengthDelimited: {
      std::uint64_t len;
      if (!read_varint(len, ctx)) return false;
      // len stays 64-bit until advance has compared it with the bytes left, so a huge prefix fails
      // there without moving the position.
      return advance(len, ctx);
    }
    case WireType::StartGroup:
      for (;;) {
        Key inner;
        if (!read_key(inner, ctx)) return false;
        if (inner.wire == WireType::EndGroup) {
          if (inner.number != k.number) return ctx.fail("unexpected end group tag");
          return true;
        }
        if (!skip_field(inner, depth - 1, ctx)) return false;
      }
    case WireType::EndGroup: return ctx.fail("unexpected end group tag");
  }
  return ctx.fail("invalid wire type value: " + std::to_string(static_cast<int>(k.wire)));
}

}  // namespace vellumark::protobuf
