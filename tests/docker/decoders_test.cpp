// Decoding what the daemon sends: log frames, JSON record streams, build and wait records,
// error answers; endpoint selection and text helpers.
#include "fake_daemon.hpp"
#include "worker/docker/docker_client.hpp"
#include "worker/docker/records.hpp"
#include "worker/docker/stream_decoders.hpp"
#include "worker/docker/text.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace vellumark::worker::docker {
namespace {

using testing::log_frame;

// Feeds `stream` in pieces of `step` bytes; returns the items and whether every feed succeeded.
template <class Decoder, class Item>
bool feed_in_steps(Decoder& d, const std::string& stream, std::size_t step, std::vector<Item>& items) {
  // substr() clamps at the end, so the last piece may be shorter than `step`. `step` must not be
  // 0, or `pos` would never advance. An empty stream is not fed at all and counts as success.
  for (std::size_t pos = 0; pos < stream.size(); pos += step) {
    // Stops at the first refused piece; items decoded before it stay in `items`.
    if (!d.feed(std::string_view(stream).substr(pos, step), items)) return false;
  }
  return true;
}

// Six frames go in and six items must come out, whatever the cuts: the empty frame yields an empty
// string instead of vanishing, and stream types 0 to 3 are all accepted. The stream ends exactly
// on a frame boundary, hence mid_frame() is false at the end.
TEST(LogFrameDemuxer, SplitsFramesWhateverThePieceSize) {
  // 70000 is 0x11170, more than two bytes can hold, so a reader that took only the low 16 bits of
  // the length field would lose its place here.
  std::string big(70000, 'x');
  std::string stream = log_frame(1, "out line\n") + log_frame(2, "err line\n") + log_frame(1, "") + log_frame(1, big) +
                       log_frame(0, "in") + log_frame(3, "daemon");
  // A frame header is 8 bytes: steps 1 and 3 cut inside it, 8 ends exactly after the first one,
  // and 9 takes one payload byte along. 1 << 20 is larger than the whole stream of 70074 bytes, so
  // everything arrives in one feed.
  for (std::size_t step : {1, 3, 8, 9, 1000, 1 << 20}) {
    SCOPED_TRACE(step);
    LogFrameDemuxer d;
    std::vector<std::string> items;
    ASSERT_TRUE(feed_in_steps(d, stream, step, items));
    EXPECT_FALSE(d.mid_frame());
    EXPECT_EQ(items, (std::vector<std::string>{"out line\n", "err line\n", "", big, "in", "daemon"}));
  }
}

TEST(LogFrameDemuxer, RejectsMalformedAndOversizedFramesAndSeesTruncation) {
  {
    LogFrameDemuxer d;
    std::vector<std::string> items;
    // Type 7 is outside the accepted 0 to 3. Both frames arrive in one feed, so that single call
    // yields an item and an error.
    std::string bad = log_frame(1, "ok\n") + log_frame(7, "?");
    auto r = d.feed(bad, items);
    ASSERT_FALSE(r);
    EXPECT_EQ(items, std::vector<std::string>{"ok\n"});  // what came before stays
    EXPECT_EQ(r.error().chain(), "malformed log frame: stream byte 7");
    // The failure sticks: even a well-formed frame is refused afterwards, so a decoder that has
    // failed cannot be used for further input.
    EXPECT_FALSE(d.feed(log_frame(1, "later"), items));
  }
  {
    // One byte over the limit. The 17 in the message is the payload alone; the header is not
    // counted.
    LogFrameDemuxer d(16);
    std::vector<std::string> items;
    auto r = d.feed(log_frame(1, std::string(17, 'a')), items);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "log frame of 17 bytes exceeds the limit of 16");
  }
  // The frame has 11 bytes, 8 of header and 3 of payload. A cut at 5 ends inside the header, a cut
  // at 9 after the first payload byte. Neither is an error for feed(), so a caller must ask
  // mid_frame() when the stream ends to notice the truncation.
  for (std::string cut : {log_frame(1, "abc").substr(0, 5), log_frame(1, "abc").substr(0, 9)}) {
    LogFrameDemuxer d;
    std::vector<std::string> items;
    ASSERT_TRUE(d.feed(cut, items));
    EXPECT_TRUE(d.mid_frame());
    EXPECT_TRUE(items.empty());
  }
}

TEST(JsonRecordReader, SplitsConsecutiveRecordsAcrossPieces) {
  // The records are separated by CRLF, by an empty line and by nothing at all, so line splitting
  // would not do. The second has unbalanced braces and an escaped quote inside a string, which
  // would mislead plain brace counting.
  std::string stream =
      "{\"stream\":\"STEP 1/4: FROM python:3.11-slim\\n\"}\r\n"
      "{\"stream\":\"braces } { and \\\" quotes\"}\n\n"
      "{\"aux\":{\"ID\":\"sha256:1\"}}{\"StatusCode\":0}\n";
  for (std::size_t step : {1, 2, 7, 4096}) {
    SCOPED_TRACE(step);
    JsonRecordReader r;
    std::vector<boost::json::value> out;
    ASSERT_TRUE(feed_in_steps(r, stream, step, out));
    // The newline after the last record does not count as the start of another.
    EXPECT_FALSE(r.mid_record());
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].at("stream").as_string(), "braces } { and \" quotes");
    EXPECT_EQ(out[3].at("StatusCode").as_int64(), 0);
  }
}

TEST(JsonRecordReader, FailsOnGarbageAndOnOversizedRecords) {
  struct Case {
    const char* name;
    std::string stream;
    std::size_t limit;
    std::string error_prefix;
  };
  // The first case fails only after a good record. The oversized one is 2013 bytes long, and in
  // pieces of 100 it crosses the limit of 1024 within the eleventh, so the limit must hold across
  // feeds.
  for (const auto& c : {Case{"garbage", "{\"stream\":\"ok\"}\nnot json", 1024, "malformed JSON record: "},
                        Case{"html", "<html>", 1024, "malformed JSON record: "},
                        Case{"oversized", "{\"stream\":\"" + std::string(2000, 'a') + "\"}", 1024,
                             "JSON record longer than 1024 bytes"}}) {
    SCOPED_TRACE(c.name);
    JsonRecordReader r(c.limit);
    std::vector<boost::json::value> out;
    auto fed = feed_in_steps(r, c.stream, 100, out);
    EXPECT_FALSE(fed);
    // feed_in_steps() reports only true or false. A new reader takes the stream whole, to get at
    // the error text and to show that the failure does not depend on the cuts.
    JsonRecordReader again(c.limit);
    out.clear();
    auto res = again.feed(c.stream, out);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().chain().starts_with(c.error_prefix)) << res.error().chain();
  }
  JsonRecordReader r;
  std::vector<boost::json::value> out;
  // Half a record is accepted without an error; only mid_record() shows that the rest never came.
  ASSERT_TRUE(r.feed("{\"StatusCode\":", out));
  EXPECT_TRUE(r.mid_record());
}

TEST(BuildRecord, ReadsStreamAndError) {
  auto parse = [](const char* text) { return parse_build_record(boost::json::parse(text)); };
  auto s = parse(R"({"stream":"STEP 2/4: WORKDIR /workspace\n"})");
  EXPECT_EQ(s.stream, "STEP 2/4: WORKDIR /workspace\n");
  EXPECT_FALSE(s.error);

  // With both forms present, the plain `error` string wins over `errorDetail.message`, which
  // serves only as the fallback below.
  auto e = parse(R"({"errorDetail":{"message":"detail"},"error":"short"})");
  EXPECT_EQ(e.error, "short");
  EXPECT_FALSE(e.stream);

  EXPECT_EQ(parse(R"({"errorDetail":{"message":"only detail"}})").error, "only detail");

  // Values that are not objects, and fields of the wrong type such as a number for `stream` or
  // null for `error`, read as absent instead of throwing.
  for (const char* ignored : {R"({"aux":{"ID":"sha256:1"}})", R"({"status":"pulling"})", "[1,2]", R"("text")",
                              R"({"stream":42,"error":null})"}) {
    SCOPED_TRACE(ignored);
    auto r = parse(ignored);
    EXPECT_FALSE(r.stream);
    EXPECT_FALSE(r.error);
  }
}

TEST(WaitRecord, ReadsTheStatusCode) {
  auto parse = [](const char* text) { return parse_wait_record(boost::json::parse(text)); };
  EXPECT_EQ(parse(R"({"StatusCode":0,"Error":null})").value(), 0);
  EXPECT_EQ(parse(R"({"StatusCode":137})").value(), 137);
  EXPECT_EQ(parse(R"({"StatusCode":-1})").value(), -1);
  // There is no conversion: a string or a fraction is refused. 18446744073709551615 is 2^64 - 1,
  // which parses as an unsigned number but does not fit a signed 64-bit one.
  for (const char* bad : {R"({"Error":{"Message":"x"}})", R"({"StatusCode":"0"})", R"({"StatusCode":1.5})",
                          R"({"StatusCode":18446744073709551615})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse(bad));
  }
}

TEST(DaemonErrorText, NamesStatusAndMessage) {
  EXPECT_EQ(daemon_error_text(500, R"({"cause":"x","message":"container name is in use","response":500})"),
            "Docker responded with status code 500: container name is in use");
  // A body that is not JSON is used as text, without its trailing newline. An empty one, as in the
  // next check, also drops the colon.
  EXPECT_EQ(daemon_error_text(404, "page not found\n"), "Docker responded with status code 404: page not found");
  EXPECT_EQ(daemon_error_text(502, ""), "Docker responded with status code 502");
  // The byte 0xFF is never valid UTF-8 and becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(daemon_error_text(500, "bad \xFF"), "Docker responded with status code 500: bad \xEF\xBF\xBD");
  auto longer = daemon_error_text(500, std::string(5000, 'm'));
  EXPECT_LT(longer.size(), 1100u);
  // The daemon's text cannot break a line or drive a terminal where it is shown.
  EXPECT_EQ(daemon_error_text(500, R"({"message":"first\nsecond\r\tthird \u001b[31mred\u007f"})"),
            "Docker responded with status code 500: first\\nsecond\\r\\tthird \\x1b[31mred\\x7f");
  // The same bound for a body with 3000 control bytes, each of which would take four characters
  // once escaped, as 0x1b does above.
  auto escaped_long = daemon_error_text(500, R"({"message":")" + std::string(3000, ' ') + "x" + std::string(3000, '\x01') + R"("})");
  EXPECT_LT(escaped_long.size(), 1100u);
}

TEST(CreateAnswer, NeedsAnId) {
  EXPECT_EQ(parse_create_answer(R"({"Id":"d7b5","Warnings":[]})").value(), "d7b5");
  EXPECT_FALSE(parse_create_answer(R"({"Warnings":[]})"));
  // An empty id counts as a missing one.
  EXPECT_FALSE(parse_create_answer(R"({"Id":""})"));
  EXPECT_FALSE(parse_create_answer("garbage"));
}

TEST(Endpoint, OnlyUnixEndpointsFromDockerHost) {
  struct Case {
    const char* docker_host;
    std::string expected;
  };
  for (const auto& c : {Case{nullptr, "unix:///var/run/docker.sock"},
                        Case{"unix:///tmp/podman.sock", "unix:///tmp/podman.sock"},
                        Case{"unix://x", "unix://x"},
                        Case{"unix://", "unix://"},  // seven bytes: taken, and then no socket exists
                        Case{"unix:/", "unix:///var/run/docker.sock"},
                        Case{"tcp://127.0.0.1:2375", "unix:///var/run/docker.sock"},
                        Case{"", "unix:///var/run/docker.sock"},
                        Case{"unix:///tmp/\xFF.sock", "unix:///var/run/docker.sock"}}) {
    SCOPED_TRACE(c.docker_host ? c.docker_host : "(unset)");
    EXPECT_EQ(select_endpoint(c.docker_host), c.expected);
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim("  \t hello world \r\n"), "hello world");
  EXPECT_EQ(trim("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8"), "x");  // NBSP, ideographic space, line separator
  EXPECT_EQ(trim(" \n\t "), "");
  // The last letter is the two bytes C3 A9; both must survive.
  EXPECT_EQ(trim("caf\xC3\xA9 "), "caf\xC3\xA9");
  EXPECT_EQ(trim_end("  a b \n"), "  a b");
  EXPECT_EQ(trim("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not white space
}

TEST(Text, PercentEncodesOutsideTheUnreservedSet) {
  EXPECT_EQ(percent_encode("vellumark-job-ab_c.d~:latest"), "vellumark-job-ab_c.d~%3Alatest");
  // The second argument names further characters to leave as they are.
  EXPECT_EQ(percent_encode("vellumark-job-x:latest", ":/"), "vellumark-job-x:latest");
  // Encoding goes byte by byte, so one accented letter gives two escapes, and a space becomes %20,
  // not a plus sign.
  EXPECT_EQ(percent_encode("a b&c=d/\xC3\xA9"), "a%20b%26c%3Dd%2F%C3%A9");
}

}  // namespace
}  // namespace vellumark::worker::docker
