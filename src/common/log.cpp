/*
 * Filters, formats and writes log events for the process. settings_from_environment() builds the
 * rules and install() publishes them through the atomic g_logger, which the other functions load
 * afresh on each call. For an event that passes enabled(), emit() calls begin_line(), then
 * append_field_name() and escape_controls() for each field, and finally end_line(), which hands
 * the finished line to the sink.
 */
#include "common/log.hpp"

#include <fmt/chrono.h>
#include <fmt/color.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace vellumark::log {
namespace {

struct Logger {
  Settings settings;
};

// Installed once at start-up and never replaced while events are written; the atomic
// pointer keeps readers on other threads from seeing a half-built logger.
std::atomic<Logger*> g_logger{nullptr};
// Held for a whole line: write() may accept only part of it, and without the lock another thread's
// text could land between two parts.
std::mutex g_write_mutex;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a plain char
           // above 0x7f can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void write_stdout(std::string_view line) {
  std::lock_guard lock(g_write_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing log sink
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

fmt::text_style level_style(Level l) {
  switch (l) {
    case Level::Trace: return fmt::fg(fmt::terminal_color::magenta);
    case Level::Debug: return fmt::fg(fmt::terminal_color::blue);
    case Level::Info: return fmt::fg(fmt::terminal_color::green);
    case Level::Warn: return fmt::fg(fmt::terminal_color::yellow);
    default: return fmt::fg(fmt::terminal_color::red);
  }
}

// Shortens the view in place, without copying; false means nothing is left, which is how
// Filter::parse() recognises an empty item.
bool trim_rule_whitespace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return !s.empty();
}

}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  // Matching against level_name() keeps parsing and printing in step. Only these exact words
  // count, in any letter case: "warn" parses, "warning" does not.
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Off}) {
    if (iequals(text, level_name(l))) return l;
  }
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec, std::vector<std::string>* rejected) {
  Filter f;
  std::size_t pos = 0;
  // The last item has no comma, so its end is spec.size() and pos then becomes size + 1, which
  // ends the loop. For "info,a=trace" (12 characters) pos goes 0, 5, 13. An empty spec makes one
  // pass with an empty item.
  while (pos <= spec.size()) {
    std::size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = spec.substr(pos, comma - pos);
    pos = comma + 1;
    if (!trim_rule_whitespace(item)) continue;
    std::size_t eq = item.find('=');
    std::optional<Rule> rule;
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) rule = Rule{"", *l};
    } else {
      std::string_view target = item.substr(0, eq);
      std::string_view level = item.substr(eq + 1);
      auto l = parse_level(level);
      // Spaces are trimmed around the whole item only, not around '=', so "a = info" is rejected.
      // In "a=b=info" the split is at the first '=', and "b=info" fails as a level.
      bool target_ok = !target.empty() && target.find_first_of(" \t=") == std::string_view::npos;
      if (l && target_ok) rule = Rule{std::string(target), *l};
    }
    if (rule) {
      f.add(std::move(*rule));
    } else if (rejected) {
      rejected->emplace_back(item);
    }
  }
  return f;
}

// Inserts before the first shorter target, which keeps the longest-first order enabled() depends
// on: "vellumark_worker" (16), "libp2p" (6), then "" (0). Order among equal lengths is harmless,
// since two different targets of one length cannot both be prefixes of the same name.
void Filter::add(Rule rule) {
  std::erase_if(rules_, [&](const Rule& r) { return r.target == rule.target; });
  auto at = std::find_if(rules_.begin(), rules_.end(),
                         [&](const Rule& r) { return r.target.size() < rule.target.size(); });
  rules_.insert(at, std::move(rule));
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const Rule& r : rules_) {
    // The first match decides, even against a broader rule that would let more through. The prefix
    // is plain text, so "libp2p" also covers "libp2p_swarm". The Off test is needed because an
    // event of level Off would otherwise satisfy 5 >= 5.
    if (target.starts_with(r.target)) return level >= r.level && r.level != Level::Off;
  }
  return false;
}

void install(Settings settings) {
  if (!settings.sink) settings.sink = write_stdout;
  // Replaced loggers stay alive (another thread may still be reading one) and reachable.
  static std::mutex installed_mutex;
  // Holds pointers, so growth of the vector moves only those and the address in g_logger stays
  // valid.
  static std::vector<std::unique_ptr<Logger>> installed;
  std::lock_guard lock(installed_mutex);
  installed.push_back(std::make_unique<Logger>(Logger{std::move(settings)}));
  g_logger.store(installed.back().get(), std::memory_order_release);
}

Settings settings_from_environment() {
  Settings s;
  std::vector<std::string> rejected;
  const char* spec = std::getenv("VELLUMARK_LOG");
  s.filter = Filter::parse(spec ? spec : "", &rejected);
  for (const auto& bad : rejected) {
    fmt::print(stderr, "warning: ignoring invalid VELLUMARK_LOG rule `{}`\n", bad);
  }
  // Added after the parsed rules, so these replace environment rules for the same targets:
  // "libp2p=trace" ends up as info. A longer target such as "libp2p::x=trace" still wins.
  s.filter.add(Rule{"vellumark_worker", Level::Debug});
  s.filter.add(Rule{"libp2p", Level::Info});
  const char* no_color = std::getenv("NO_COLOR");
  s.color = !(no_color && *no_color);
  return s;
}

bool enabled(std::string_view target, Level level) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  return l && l->settings.filter.enabled(target, level);
}

// Calendar arithmetic on the UTC time line: fmt's chrono formatting of a system_clock time point
// goes through the local time zone.
std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down rather than towards zero, so the time of day is never negative: one
  // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
  const auto micros = floor<microseconds>(t);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{micros - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:06d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

namespace detail {

void begin_line(Buffer& out, Level level, std::string_view target, std::string_view message) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  bool color = l && l->settings.color;
  auto it = std::back_inserter(out);
  std::string time = format_time(std::chrono::system_clock::now());
  if (color) {
    fmt::format_to(it, "{} ", fmt::styled(time, fmt::emphasis::faint));
    // Padding is done before styling, so the colour codes do not count towards the five columns;
    // "INFO" becomes " INFO".
    fmt::format_to(it, "{} ", fmt::styled(fmt::format("{:>5}", level_name(level)), level_style(level)));
    fmt::format_to(it, "{} ", fmt::styled(fmt::format("{}:", target), fmt::emphasis::faint));
  } else {
    fmt::format_to(it, "{} {:>5} {}: ", time, level_name(level), target);
  }
  out.append(message);
}

void append_field_name(Buffer& out, std::string_view name) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  out.push_back(' ');
  if (l && l->settings.color) {
    fmt::format_to(std::back_inserter(out), "{}", fmt::styled(name, fmt::emphasis::italic));
  } else {
    out.append(name);
  }
  out.push_back('=');
}

void escape_controls(Buffer& out, std::size_t from) {
  // Taking the byte as unsigned lets values from 0x80 up pass, so UTF-8 text survives; tabs are
  // kept too.
  auto is_control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
  std::size_t i = from;
  while (i < out.size() && !is_control(static_cast<unsigned char>(out[i]))) ++i;
  if (i == out.size()) return;
  // Escapes are longer than the bytes they replace, so the rest is copied out before the buffer is
  // cut and rebuilt. For "a\nb" the cut falls after "a" and the tail is the newline and "b"; an
  // ESC byte comes out as \x1b.
  std::string tail(out.data() + i, out.size() - i);
  out.resize(i);
  for (unsigned char c : tail) {
    if (!is_control(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out.append(std::string_view("\\n"));
    } else if (c == '\r') {
      out.append(std::string_view("\\r"));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
  }
}

void end_line(Buffer& out) {
  out.push_back('\n');
  const Logger* l = g_logger.load(std::memory_order_acquire);
  if (l) l->settings.sink(std::string_view(out.data(), out.size()));
}

}  // namespace detail
}  // namespace vellumark::log
