/*
 * Writes and reads single messages and keeps no state between calls. An incomplete message comes
 * back as NeedMore with nothing consumed, so the caller keeps its bytes and parses again from the
 * same start.
 */
#include "libp2p/multistream/message.hpp"

#include "common/varint.hpp"

namespace vellumark::libp2p::multistream {

void append_message(std::vector<std::uint8_t>& out, std::string_view text) {
  // The length counts the newline: "na" goes out as 03 6e 61 0a.
  varint::append(out, text.size() + 1);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back('\n');
}

ParsedMessage parse_message(std::span<const std::uint8_t> in, std::size_t max_length) {
  ParsedMessage m;
  auto len = varint::decode_multiformat(in);
  if (len.status == varint::DecodeStatus::Incomplete) return m;
  if (len.status == varint::DecodeStatus::Invalid) {
    m.status = ParseStatus::Invalid;
    m.problem = "invalid length prefix";
    return m;
  }
  const std::uint64_t n = len.decoded.value;
  // Tested before waiting for the body, so an oversized message is rejected from its prefix alone.
  // It also ensures n >= 1 for the subtractions below.
  if (n == 0 || n > max_length) {
    m.status = ParseStatus::Invalid;
    m.problem = n == 0 ? "empty message" : "message too long";
    return m;
  }
  const std::size_t total = len.decoded.length + static_cast<std::size_t>(n);
  if (in.size() < total) return m;
  if (in[total - 1] != '\n') {
    m.status = ParseStatus::Invalid;
    m.problem = "message does not end with a newline";
    return m;
  }
  m.status = ParseStatus::Message;
  m.consumed = total;
  m.text = std::string_view(reinterpret_cast<const char*>(in.data()) + len.decoded.length, static_cast<std::size_t>(n) - 1);
  return m;
}

}  // namespace vellumark::libp2p::multistream
