/*
 * Turns a job's outcome into the JobCompleted envelope sent to the master. The output is capped
 * first and a failed job's error text is cut from the capped output, so both have a fixed bound.
 * That leaves the job id as the one text whose length decides whether the report fits a frame.
 */
#include "worker/p2p/job_report.hpp"

#include "common/protobuf/message.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vellumark::worker::p2p {

namespace {

// UTF-8 continuation bytes have the form 10xxxxxx: 0x82 & 0xC0 gives 0x80, while 'a' (0x61) gives
// 0x40.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix of `text` of at most `limit` bytes that ends before a character starts.
std::string_view text_head(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte left out. For "a€" (61 E2 82 AC) and limit 2, text[2] is a
  // continuation byte, so end steps back to 1 and the head is "a".
  std::size_t end = limit;
  while (end > 0 && continuation_byte(text[end])) --end;
  return text.substr(0, end);
}

}  // namespace

std::string_view text_tail(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t start = text.size() - limit;
  while (start < text.size() && continuation_byte(text[start])) ++start;
  return text.substr(start);
}

std::string cap_report_output(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The note's length is bounded by its two numbers; the tail holds the error text.
  constexpr std::size_t kNoteRoom = 96;
  const std::size_t tail_room = std::min(kMaxReportErrorBytes, limit / 4);
  // With limit 1000 the tail gets 250 bytes and the head 1000 - 250 - 96 = 654.
  const std::size_t head_room = limit > tail_room + kNoteRoom ? limit - tail_room - kNoteRoom : 0;
  const std::string_view tail = text_tail(text, tail_room);
  const std::string_view head = text_head(text, head_room);
  // Counted from the actual pieces, since the boundary search may have shortened either one.
  const std::size_t left_out = text.size() - head.size() - tail.size();
  std::string note = fmt::format("\n[report output cut: {} bytes left out]\n", left_out);
  std::string out;
  out.reserve(head.size() + note.size() + tail.size());
  out.append(head).append(note).append(tail);
  return out;
}

messages::JobCompleted job_completed_from(const JobOutcome& outcome) {
  messages::JobCompleted done;
  done.job_id = outcome.job_id;
  done.success = outcome.success;
  done.output = cap_report_output(outcome.output);
  if (!outcome.success) done.error_message = std::string(text_tail(done.output, kMaxReportErrorBytes));
  done.duration_secs = 0;  // not measured
  done.result_size_bytes = done.output.size();
  return done;
}

std::vector<std::uint8_t> encode_report(const JobOutcome& outcome) {
  return protobuf::encode(messages::Envelope{job_completed_from(outcome)});
}

bool report_fits_frame(const JobOutcome& outcome) {
  // Within the bounds the static_assert above covers, nothing needs encoding.
  if (outcome.job_id.size() <= kMaxReportJobIdBytes) return true;
  return protobuf::encoded_length(messages::Envelope{job_completed_from(outcome)}) <=
         kMaxJobFrameLength;
}

}  // namespace vellumark::worker::p2p
