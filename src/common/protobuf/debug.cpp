// Value rendering for message debug output: quoted, escaped strings; bytes as number lists.
#include "common/protobuf/kinds.hpp"

#include <fmt/format.h>

#include <cmath>

namespace vellumark::protobuf::detail {

void debug_string_value(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    // Plain char may be signed, so a UTF-8 byte such as 0xC3 would be negative and pass the < 0x20
    // test.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (u < 0x20 || u == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", u);
        } else {
          out.push_back(c);  // UTF-8 text passes through
        }
    }
  }
  out.push_back('"');
}

void debug_bytes_value(std::string& out, const std::uint8_t* p, std::size_t n) {
  // Five bytes per element is the longest case, "255, "; the extra two are the brackets.
  out.reserve(out.size() + n * 5 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out.append(", ");
    fmt::format_to(std::back_inserter(out), "{}", p[i]);
  }
  out.push_back(']');
}

void debug_float(std::string& out, double v, bool single) {
  // NaN is handled first so that its sign never shows.
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  std::size_t start = out.size();
  // Going back to float gives the shortest digits for that type: 0.1f prints as 0.1 and not
  // 0.10000000149011612.
  if (single) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<float>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  std::string_view written(out.data() + start, out.size() - start);
  // Whole numbers get ".0", so 1 becomes 1.0; text with a point, an exponent or inf is left as it
  // is.
  if (written.find_first_of(".eni") == std::string_view::npos) out.append(".0");
}

void debug_signed(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void debug_unsigned(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace vellumark::protobuf::detail
