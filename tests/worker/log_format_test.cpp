/*
 * Checks log events from the VK_ macros through the installed filter and formatter to the sink.
 * Most tests collect the output in a string, while the thread test uses the default sink on the
 * real standard output. A test that logs calls install with its own settings first, since the
 * filter, colour and sink stay in force for the events that follow. The time format is tested
 * directly, apart from the logger.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <algorithm>
#include <regex>
#include <sstream>
#include <thread>

namespace vellumark::log {
namespace {

// The sink holds a reference to out, so the string must live as long as events can reach these
// settings. The default spec lets every level through.
Settings capture(std::string& out, bool color, std::string_view spec = "trace") {
  Settings s;
  s.filter = Filter::parse(spec);
  s.color = color;
  s.sink = [&out](std::string_view line) { out.append(line); };
  return s;
}

TEST(LogLine, HasTheExactPlainFormat) {
  std::string out;
  install(capture(out, false));
  VK_INFO("vellumark_worker", "capabilities detected", kv("gpus", 1), kv("ram_mb", 16384u), kv("cpu_cores", 4));
  VK_WARN("vellumark_worker::p2p", "preferred TCP port busy, using alternative", kv("preferred", 9020), kv("using", 9021));
  VK_TRACE("x", "no fields");
  std::istringstream lines(out);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  const std::string ts = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
  // Level names are right-aligned to five characters, so INFO and WARN follow two blanks and TRACE
  // follows one. regex_match must cover the whole line, which rules out trailing text.
  EXPECT_TRUE(std::regex_match(l1, std::regex(ts + R"(  INFO vellumark_worker: capabilities detected gpus=1 ram_mb=16384 cpu_cores=4)"))) << l1;
  EXPECT_TRUE(std::regex_match(l2, std::regex(ts + R"(  WARN vellumark_worker::p2p: preferred TCP port busy, using alternative preferred=9020 using=9021)"))) << l2;
  EXPECT_TRUE(std::regex_match(l3, std::regex(ts + R"( TRACE x: no fields)"))) << l3;
}

TEST(LogLine, FieldValuesCannotForgeLinesOrTerminalCodes) {
  std::string out;
  install(capture(out, false));
  VK_INFO("t", "received job assignment", kv("job_id", "a\nZ  INFO forged: line\r\x1b[31m\tb"));
  // The one newline allowed is the end of the event itself.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  // Newline, carriage return and escape come out as visible text such as \n and \x1b, while the
  // tab passes unchanged.
  EXPECT_NE(out.find("job_id=a\\nZ  INFO forged: line\\r\\x1b[31m\tb\n"), std::string::npos) << out;
}

TEST(LogLine, ColoursWrapTheParts) {
  std::string out;
  install(capture(out, true));
  VK_ERROR("t", "boom", kv("err", "x"));
  EXPECT_NE(out.find("\x1b["), std::string::npos);
  EXPECT_NE(out.find("ERROR"), std::string::npos);
  EXPECT_NE(out.find("boom"), std::string::npos);
}

// The machine's time zone must not matter: the stamp says Z, so it is UTC.
TEST(LogTime, IsUtcWithMicrosecondsWhateverTheTimeZone) {
  using namespace std::chrono;
  struct Case {
    sys_time<microseconds> t;
    const char* text;
  };
  // The cases cover zero padding (7 microseconds become .000007), a leap day in its last
  // microsecond, and the epoch.
  const Case cases[] = {
      {sys_days{year{2026} / 12 / 15} + hours{4} + minutes{5} + seconds{6} + microseconds{7},
       "2026-12-15T04:05:06.000007Z"},
      {sys_days{year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} + microseconds{999999},
       "2024-02-29T23:59:59.999999Z"},
      {sys_days{year{1970} / 1 / 1}, "1970-01-01T00:00:00.000000Z"},
  };
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  for (const char* tz : {"UTC", "Asia/Tokyo", "America/Los_Angeles"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    for (const auto& c : cases) {
      EXPECT_EQ(format_time(time_point_cast<system_clock::duration>(c.t)), c.text) << tz;
    }
  }
  // An unset TZ is not the same as an empty one, so it is removed again instead of being set to
  // empty text.
  if (old_tz) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

struct Counted {
  // Points to a counter in the test, so copies made on the way to the formatter still count in one
  // place.
  int* formats;
};

}  // namespace
}  // namespace vellumark::log

// The specialization belongs outside vellumark::log and must come before the first use, so the
// namespace is closed above and reopened below.
template <>
struct fmt::formatter<vellumark::log::Counted> : fmt::formatter<int> {
  auto format(const vellumark::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.formats;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace vellumark::log {
namespace {

TEST(LogFields, AreNeitherEvaluatedNorFormattedWhenFiltered) {
  std::string out;
  install(capture(out, false, "info"));
  int formats = 0, evaluations = 0;
  // Counts its calls, which shows whether the macro evaluates its arguments before it asks the
  // filter.
  auto expensive = [&] { ++evaluations; return Counted{&formats}; };
  VK_DEBUG("t", "hidden", kv("v", expensive()));
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(out.empty());
  VK_INFO("t", "shown", kv("v", expensive()));
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(formats, 1);
  EXPECT_NE(out.find("v=counted"), std::string::npos);
}

// Many threads logging through the real standard-output sink never interleave inside a line.
TEST(LogSink, KeepsEachEventOnOneWholeLineAcrossThreads) {
  char path[] = "/tmp/vk-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // Empties the stdio buffer first, so that earlier test output does not end up in the file.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  // No sink is set here, which leaves the default one that writes to standard output, now the
  // temporary file.
  Settings s;
  s.filter = Filter::parse("info");
  s.color = false;
  install(std::move(s));
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it; the payload can be shared by reference
    // since the threads are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) VK_INFO("t", "line", kv("thread", t), kv("i", i), kv("payload", payload));
    });
  }
  // All threads must finish before standard output is switched back, or late lines would miss the
  // file.
  for (auto& th : threads) th.join();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // std::regex recurses per character, so check the long line by hand.
  const std::regex head(R"(\S+  INFO t: line thread=\d i=\d+ payload=)");
  while (std::getline(in, line)) {
    auto at = line.find(" payload=");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 120);
    // 9 is the length of " payload=", so the head ends right after the equals sign and the rest
    // must equal the payload exactly.
    ASSERT_TRUE(std::regex_match(line.substr(0, at + 9), head)) << line.substr(0, 120);
    ASSERT_EQ(line.substr(at + 9), payload);
    ++count;
  }
  // 8 threads with 200 events each make 1600 lines, so none may be lost.
  EXPECT_EQ(count, 8 * 200);
  ::unlink(path);
}

}  // namespace
}  // namespace vellumark::log
