/*
 * Trims Unicode white space from UTF-8 text and percent-encodes text byte by byte. Trimming
 * decodes one code point at a time from either end and compares it with a fixed set, returning a
 * view into the caller's text, which must outlive it. Encoding builds a new string.
 */
#include "worker/docker/text.hpp"

#include <array>
#include <cstdint>

namespace vellumark::worker::docker {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point that starts at text[i] (valid UTF-8 assumed); sets its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80 || i + 1 >= text.size()) { len = 1; return c; }
  if (c < 0xE0) { len = 2; return ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu); }
  // The bytes E2 80 89 give 0x2000 | 0 | 9 = U+2009, a thin space.
  if (c < 0xF0 && i + 2 < text.size()) { len = 3; return ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu); }
  if (i + 3 < text.size()) {
    len = 4;
    return ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
  // A sequence cut off by the end of the text counts as one byte, so no read goes past the end.
  len = 1;
  return c;
}

std::size_t trimmed_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    if (!is_white_space(decode_at(text, i, len))) break;
    i += len;
  }
  return i;
}

std::size_t trimmed_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the first byte of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 1;
    char32_t c = decode_at(text, start, len);
    // The decoded length must reach exactly to end. For a space followed by a stray 0x80, the step
    // back lands on the space, but 1 byte does not cover 2, so trimming stops.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string_view trim_end(std::string_view text) { return text.substr(0, trimmed_end(text)); }

std::string_view trim(std::string_view text) {
  std::string_view t = trim_end(text);
  return t.substr(trimmed_start(t));
}

// Bytes in `keep` stay as they are, besides letters, digits and "-._~". With an empty `keep`, "a
// /" becomes "a%20%2F"; a "%" in the input is itself encoded as "%25".
std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || keep.find(ch) != std::string_view::npos;
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace vellumark::worker::docker
