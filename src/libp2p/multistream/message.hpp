// multistream-select messages: a uvarint length, then the text and a '\n' (counted in the length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
inline constexpr std::string_view kList = "ls";

// Appends one message carrying `text` (without its '\n').
void append_message(std::vector<std::uint8_t>& out, std::string_view text);

enum class ParseStatus { NeedMore, Message, Invalid };

struct ParsedMessage {
  ParseStatus status = ParseStatus::NeedMore;
  std::size_t consumed = 0;  // bytes of the whole message, prefix included
  std::string_view text;     // the message without its '\n' (points into the input)
  std::string_view problem;  // why the input is invalid
};

// Reads one message from the front of `in`. Messages longer than `max_length` bytes
// (counting the '\n'), empty ones and ones not ending in '\n' are invalid.
ParsedMessage parse_message(std::span<const std::uint8_t> in, std::size_t max_length);

}  // namespace vellumark::libp2p::multistream
