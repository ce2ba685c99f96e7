// Small text helpers of the worker: white-space trimming and unsigned decimals, as settings and
// tool output are read.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

namespace vellumark::worker {

// Removes ASCII white space (" \t\n\r\v\f") at both ends; any bytes in between are kept.
inline std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// An unsigned 64-bit decimal: an optional "+", then digits only.
inline Result<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return make_error("cannot parse integer from empty string");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return make_error("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return make_error("number too large to fit in target type");
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace vellumark::worker
