// The JobCompleted a finished job is reported with always fits in one job-protocol frame,
// whatever the job printed: a table of outcomes at and past the executor's budget, with ids at
// the bound, each encoded as sent; a failed job's error_message is the output's tail.
#include "common/utf8.hpp"
#include "libp2p/request_response/frame.hpp"
#include "worker/p2p/job_report.hpp"

#include <gtest/gtest.h>

namespace vellumark::worker::p2p {
namespace {

constexpr std::size_t kFrameCap = ::vellumark::libp2p::request_response::kMaxFrameLength;

// Output as the executor would leave it at its fullest: the budget in lines, its status
// lines and an error text, with multi-byte characters all along, so cuts fall beside them.
std::string output_of(std::size_t bytes, std::string_view error) {
  std::string out;
  out.reserve(bytes + error.size() + 1);
  const std::string line = "é printed ✓ " + std::string(100, 'x');
  while (out.size() + line.size() + 1 <= bytes) out.append(line).push_back('\n');
  out.resize(bytes, 'x');
  if (!error.empty()) out.append(error);
  return out;
}

struct FitCase {
  const char* name;
  std::size_t job_id_bytes;
  std::size_t output_bytes;
  bool success;
};

TEST(JobReportBound, EveryOutcomeEncodesUnderTheFrameCap) {
  const std::string error = "\nspawn error: exit status 1 — ü";
  const FitCase cases[] = {
      {"empty success", 8, 0, true},
      {"success at the budget", 36, kMaxJobOutputBytes, true},
      {"failure at the budget", 36, kMaxJobOutputBytes, false},
      {"failure at the budget and slack", 36, kMaxJobOutputBytes + kOutputSlackBytes, false},
      {"failure at the report cap", 36, kMaxReportOutputBytes, false},
      {"failure twice the budget", 36, 2 * kMaxJobOutputBytes, false},
      {"failure with 15 MiB of output", 36, 15 * 1024 * 1024, false},
      {"longest id, failure past the cap", kMaxReportJobIdBytes, 3 * kMaxJobOutputBytes, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JobOutcome outcome{std::string(c.job_id_bytes, 'j'), output_of(c.output_bytes, c.success ? "" : error),
                             c.success};
    const auto encoded = encode_report(outcome);
    EXPECT_LE(encoded.size(), kFrameCap);
    EXPECT_TRUE(report_fits_frame(outcome));

    const auto done = job_completed_from(outcome);
    EXPECT_EQ(done.job_id, outcome.job_id);
    EXPECT_EQ(done.success, c.success);
    EXPECT_LE(done.output.size(), kMaxReportOutputBytes);
    EXPECT_EQ(done.result_size_bytes, done.output.size());
    EXPECT_TRUE(utf8::valid(done.output));
    if (outcome.output.size() <= kMaxReportOutputBytes) {
      EXPECT_EQ(done.output, outcome.output);
    }
    if (c.success) {
      EXPECT_EQ(done.error_message, "");
    } else {
      // The error text ends the output; the message is the output's tail, not a second copy.
      EXPECT_LE(done.error_message.size(), kMaxReportErrorBytes);
      EXPECT_TRUE(done.output.ends_with(done.error_message));
      EXPECT_TRUE(done.error_message.ends_with("spawn error: exit status 1 — ü"));
      EXPECT_TRUE(utf8::valid(done.error_message));
    }
  }
}

TEST(JobReportBound, CutOutputKeepsHeadAndTailAndSaysHowMuchWentMissing) {
  const std::string text = std::string(600, 'a') + "ü" + std::string(600, 'b') + "END";
  const std::string cut = cap_report_output(text, 400);
  EXPECT_LE(cut.size(), 400u);
  EXPECT_TRUE(cut.starts_with("aaaa"));
  EXPECT_TRUE(cut.ends_with("bbbEND"));
  EXPECT_NE(cut.find("[report output cut: "), std::string::npos) << cut;
  EXPECT_TRUE(utf8::valid(cut));
  // Short text is left as it is.
  EXPECT_EQ(cap_report_output("short", 400), "short");
  // A tail never starts inside a character.
  EXPECT_EQ(text_tail("aü", 1), "");
  EXPECT_EQ(text_tail("aü", 2), "ü");
}

// Only an id far beyond the bound makes a report that no frame holds: it is told apart before
// anything is kept or sent.
TEST(JobReportBound, AnIdLongerThanAFrameDoesNotFit) {
  EXPECT_FALSE(report_fits_frame(JobOutcome{std::string(kFrameCap, 'j'), "out", true}));
  EXPECT_TRUE(report_fits_frame(JobOutcome{std::string(kMaxReportJobIdBytes + 1, 'j'), "out", true}));
}

}  // namespace
}  // namespace vellumark::worker::p2p
