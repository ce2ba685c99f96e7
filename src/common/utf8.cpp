/*
 * Finds where well-formed UTF-8 stops and replaces what breaks it. valid_prefix walks the input,
 * testing eight ASCII bytes at once where it can and one sequence at a time otherwise; valid
 * compares its result with the full size. lossy alternates between copying such a prefix and
 * emitting one replacement for the invalid bytes after it.
 */
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vellumark::utf8 {
namespace {

// Length of the valid sequence starting at s[i], or 0 when it is not valid there.
std::size_t sequence_length(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    unsigned char c1 = s[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    unsigned char c1 = s[1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // past U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Length of the maximal invalid subpart at s (at least 1), per the Unicode recommendation.
std::size_t invalid_length(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  std::size_t want = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 1;
  std::size_t k = 1;
  while (k < want && k < n) {
    unsigned char b = s[k];
    bool ok = (b & 0xC0) == 0x80;
    // Only the second byte has a narrower range after these leads. For E0 80, 80 is below A0, so
    // the result is 1 and the 80 is then judged on its own.
    if (k == 1) {
      if (c == 0xE0) ok = b >= 0xA0 && b <= 0xBF;
      if (c == 0xED) ok = b >= 0x80 && b <= 0x9F;
      if (c == 0xF0) ok = b >= 0x90 && b <= 0xBF;
      if (c == 0xF4) ok = b >= 0x80 && b <= 0x8F;
    }
    if (!ok) break;
    ++k;
  }
  return k;
}

}  // namespace

std::size_t valid_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast path may have used up the input, and sequence_length reads s[0] unconditionally.
    if (i >= n) break;
    std::size_t len = sequence_length(s + i, n - i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

bool valid(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size(), i = 0;
  while (i < n) {
    std::size_t good = valid_prefix(bytes.substr(i));
    out.append(bytes.data() + i, good);
    i += good;
    if (i >= n) break;
    out.append("\xEF\xBF\xBD");
    // At least 1, so the loop always moves on. For 'a' E2 82 'b', valid_prefix gives 1, this adds
    // 2, and a single U+FFFD stands between the letters.
    i += invalid_length(s + i, n - i);
  }
  return out;
}

}  // namespace vellumark::utf8
