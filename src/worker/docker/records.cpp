/*
 * Turns the daemon's JSON into plain values and error texts. The build and wait parsers take
 * values that are already parsed, while the others parse a whole body themselves. Members are
 * looked up leniently through one shared helper, and each parser decides whether an absent member
 * is an error, an unset field or a skipped entry. Error answers pass through a fallback, trim,
 * escape and shorten sequence before they reach the caller.
 */
#include "worker/docker/records.hpp"

#include "common/utf8.hpp"
#include "worker/docker/text.hpp"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

namespace vellumark::worker::docker {

namespace json = boost::json;

namespace {
constexpr std::size_t kMaxErrorTextBytes = 1024;

// The message ends up in a job's output and in log lines: no line breaks or terminal
// controls of the daemon's reach either.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that UTF-8 bytes from 0x80 up don't compare as negative
  // where char is signed; they pass through unchanged, while 0x1b becomes the four characters
  // \x1b.
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// A member of another type counts as absent: {"Id": 5} gives nullopt just as {} does.
std::optional<std::string> string_member(const json::object& obj, std::string_view key) {
  if (const auto* v = obj.if_contains(key); v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}
}  // namespace

BuildRecord parse_build_record(const json::value& record) {
  BuildRecord out;
  const auto* obj = record.if_object();
  // A record that is not an object yields neither output nor an error.
  if (!obj) return out;
  out.stream = string_member(*obj, "stream");
  out.error = string_member(*obj, "error");
  if (!out.error) {
    if (const auto* detail = obj->if_contains("errorDetail"); detail && detail->is_object()) {
      out.error = string_member(detail->get_object(), "message");
    }
  }
  return out;
}

Result<std::int64_t> parse_wait_record(const json::value& record) {
  const auto* obj = record.if_object();
  const json::value* code = obj ? obj->if_contains("StatusCode") : nullptr;
  if (!code) return make_error("wait answer without StatusCode");
  if (code->is_int64()) return code->get_int64();
  // Boost.JSON parses integers that fit a signed 64-bit number as int64, so this branch serves
  // values stored as unsigned. Anything above INT64_MAX is refused rather than wrapped to a
  // negative code.
  if (code->is_uint64() && code->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(code->get_uint64());
  }
  return make_error("wait answer with a StatusCode that is not an integer");
}

Result<std::string> parse_create_answer(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return make_error("unreadable create answer: " + ec.message());
  const auto* obj = v.if_object();
  auto id = obj ? string_member(*obj, "Id") : std::nullopt;
  if (!id || id->empty()) return make_error("create answer without Id");
  return *id;
}

Result<std::vector<std::string>> parse_listed_ids(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return make_error("unreadable list answer: " + ec.message());
  const auto* items = v.if_array();
  if (!items) return make_error("list answer is not an array");
  std::vector<std::string> ids;
  for (const auto& item : *items) {
    const auto* obj = item.if_object();
    auto id = obj ? string_member(*obj, "Id") : std::nullopt;
    // Entries without a non-empty string Id are skipped, so the result can be shorter than the
    // array.
    if (id && !id->empty()) ids.push_back(std::move(*id));
  }
  return ids;
}

Result<ContainerLookup> parse_container_lookup(std::string_view body, std::string_view label) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return make_error("unreadable container description: " + ec.message());
  const auto* obj = v.if_object();
  if (!obj) return make_error("container description is not an object");
  ContainerLookup out;
  out.exists = true;
  // A missing or null Config or Labels is no error: the container still exists and owner stays
  // unset.
  if (const auto* config = obj->if_contains("Config"); config && config->is_object()) {
    if (const auto* labels = config->get_object().if_contains("Labels"); labels && labels->is_object()) {
      out.owner = string_member(labels->get_object(), label);
    }
  }
  return out;
}

std::string daemon_error_text(unsigned status, std::string_view body) {
  std::string message;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (!ec && v.is_object()) {
    if (auto m = string_member(v.get_object(), "message")) message = *m;
  }
  // Reached for a body that is not JSON as well as for a missing or empty message.
  if (message.empty()) message = utf8::lossy(body);
  // Trimming comes before escaping, so a final line break is dropped instead of showing as \n. The
  // length is checked afterwards because escaping can make the text longer.
  message = escape_controls(trim(utf8::lossy(message)));
  if (message.size() > kMaxErrorTextBytes) {
    message.resize(utf8::valid_prefix(std::string_view(message).substr(0, kMaxErrorTextBytes)));
    message += "…";
  }
  if (message.empty()) return fmt::format("Docker responded with status code {}", status);
  return fmt::format("Docker responded with status code {}: {}", status, message);
}

}  // namespace vellumark::worker::docker
