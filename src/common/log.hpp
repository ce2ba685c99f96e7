// Structured logging: per-target level rules, one line per event on standard output.
//
//   VK_INFO("vellumark_worker", "executing job", kv("job_id", id), kv("max_dur", 10));
//
// Field values are typed at the call site and formatted (with fmt) only when the event
// passes the filter: the macros test the filter before evaluating any argument.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level l);
std::optional<Level> parse_level(std::string_view text);

// One rule: events of targets starting with `target` (all targets when empty) pass from `level` up.
struct Rule {
  std::string target;
  Level level;
};

class Filter {
 public:
  // Parses "info,vellumark_worker::p2p=trace,...". Empty items are ignored; unparsable
  // items are skipped and appended to *rejected (when given).
  static Filter parse(std::string_view spec, std::vector<std::string>* rejected = nullptr);

  // Adds a rule; a rule for exactly the same target is replaced.
  void add(Rule rule);

  // The most specific (longest) rule whose target is a prefix of `target` decides;
  // no matching rule means the event is suppressed.
  bool enabled(std::string_view target, Level level) const;

  const std::vector<Rule>& rules() const { return rules_; }

 private:
  std::vector<Rule> rules_;  // kept sorted by target length, longest first
};

// Where finished lines go. The default writes each line with one locked write to fd 1.
using Sink = std::function<void(std::string_view line)>;

struct Settings {
  Filter filter;
  bool color = true;
  Sink sink;  // empty: standard output
};

// Installs the process-wide logger. Until then every event is suppressed.
void install(Settings settings);

// The process's start-up configuration: filter from VELLUMARK_LOG plus the two fixed rules
// "vellumark_worker=debug" and "libp2p=info"; colours unless NO_COLOR is non-empty.
// Rejected rules are reported on standard error.
Settings settings_from_environment();

bool enabled(std::string_view target, Level level);

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
Field<T> kv(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

namespace detail {
using Buffer = fmt::memory_buffer;
void begin_line(Buffer& out, Level level, std::string_view target, std::string_view message);
void end_line(Buffer& out);
void append_field_name(Buffer& out, std::string_view name);
// Escapes control characters appended since `from` (a value must not start a new line or
// drive the terminal: "a\nb" is written as a\nb).
void escape_controls(Buffer& out, std::size_t from);

template <class T>
void append_field(Buffer& out, const Field<T>& f) {
  append_field_name(out, f.name);
  std::size_t from = out.size();
  fmt::format_to(std::back_inserter(out), "{}", f.value);
  escape_controls(out, from);
}
}  // namespace detail

template <class... Ts>
void emit(Level level, std::string_view target, std::string_view message, const Field<Ts>&... fields) {
  detail::Buffer out;
  detail::begin_line(out, level, target, message);
  (detail::append_field(out, fields), ...);
  detail::end_line(out);
}

// Renders the time part of a line: RFC 3339, UTC, six fractional digits, "Z".
std::string format_time(std::chrono::system_clock::time_point t);

}  // namespace vellumark::log

#define VK_LOG(lvl, target, ...)                                                   \
  do {                                                                             \
    if (::vellumark::log::enabled((target), (lvl))) {                              \
      using ::vellumark::log::kv;                                                  \
      ::vellumark::log::emit((lvl), (target), __VA_ARGS__);                        \
    }                                                                              \
  } while (0)

#define VK_TRACE(target, ...) VK_LOG(::vellumark::log::Level::Trace, target, __VA_ARGS__)
#define VK_DEBUG(target, ...) VK_LOG(::vellumark::log::Level::Debug, target, __VA_ARGS__)
#define VK_INFO(target, ...) VK_LOG(::vellumark::log::Level::Info, target, __VA_ARGS__)
#define VK_WARN(target, ...) VK_LOG(::vellumark::log::Level::Warn, target, __VA_ARGS__)
#define VK_ERROR(target, ...) VK_LOG(::vellumark::log::Level::Error, target, __VA_ARGS__)
