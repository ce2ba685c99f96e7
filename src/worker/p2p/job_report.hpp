// The JobCompleted sent for one outcome, sized so that it always fits in one job-protocol
// frame: the output is capped, and a failed job's error_message is the output's tail, not a
// second copy of it.
#pragma once

#include "common/messages/messages.hpp"
#include "worker/executor/executor.hpp"
#include "worker/executor/output_collector.hpp"
#include "worker/executor/queues.hpp"
#include "worker/p2p/limits.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumark::worker::p2p {

// A failed job's error_message: the last bytes of its output, where the error text is.
inline constexpr std::size_t kMaxReportErrorBytes = 4 * 1024;
// The output a report carries: the executor's budget, its slack, and room for what bypasses
// both (runner status lines, a long error text). Larger output keeps its head and its tail.
inline constexpr std::size_t kMaxReportOutputBytes = kMaxJobOutputBytes + kOutputSlackBytes + 1024 * 1024;
// Job ids are the master's; a report always fits for ids up to this length. A longer id
// makes a report that may not fit, which is checked before it is kept (report_fits_frame).
inline constexpr std::size_t kMaxReportJobIdBytes = 64 * 1024;
// Envelope and JobCompleted keys, lengths and varint fields around the three texts.
inline constexpr std::size_t kReportEncodingOverhead = 64;

static_assert(kMaxReportJobIdBytes + kMaxReportOutputBytes + kMaxReportErrorBytes + kReportEncodingOverhead <=
                  kMaxJobFrameLength,
              "a JobCompleted at its bounds must fit in one job-protocol frame");

// `text` cut to at most `limit` bytes: its head and its tail joined by a line that says how
// much was left out; the cuts fall on UTF-8 character boundaries.
std::string cap_report_output(std::string text, std::size_t limit = kMaxReportOutputBytes);

// The last bytes of `text`, at most `limit`, starting on a UTF-8 character boundary.
std::string_view text_tail(std::string_view text, std::size_t limit);

messages::JobCompleted job_completed_from(const JobOutcome& outcome);

// The Envelope with the outcome's JobCompleted, as sent.
std::vector<std::uint8_t> encode_report(const JobOutcome& outcome);

// Whether the outcome's report fits in one frame (only a job id far over
// kMaxReportJobIdBytes makes it not fit).
bool report_fits_frame(const JobOutcome& outcome);

}  // namespace vellumark::worker::p2p
