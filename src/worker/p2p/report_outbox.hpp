// The finished jobs the master has not answered yet. Each outcome is kept until an answer to
// its JobCompleted arrives (any answer: a rejected report is not sent again); a failed request
// is retried with a doubling delay, and at once when the master is identified again. Outcomes
// that finish while no master is known simply wait here. Sans-I/O: the caller passes the time,
// does the sending and reports what became of each request id.
#pragma once

#include "worker/executor/queues.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::worker::p2p {

// What a lasting master outage can make us hold: the newest reports within both bounds.
inline constexpr std::size_t kOutboxMaxReports = 64;
inline constexpr std::size_t kOutboxMaxOutputBytes = 64 * 1024 * 1024;
// Delay before resending a report whose request failed: doubles per failure up to the cap.
inline constexpr std::chrono::seconds kReportRetryFirst{1};
inline constexpr std::chrono::seconds kReportRetryMax{60};

class ReportOutbox {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using RequestId = std::uint64_t;
  // Sends one report and returns the id of its request.
  using Send = std::function<RequestId(const JobOutcome&)>;

  struct Limits {
    std::size_t max_reports = kOutboxMaxReports;
    std::size_t max_output_bytes = kOutboxMaxOutputBytes;
    Duration first_retry = kReportRetryFirst;
    Duration max_retry = kReportRetryMax;
  };

  struct Retry {
    std::string job_id;
    Duration after;  // from the failure to the next attempt
  };

  ReportOutbox() = default;
  explicit ReportOutbox(Limits limits) : limits_(limits) {}

  // Keeps an outcome, due at once. Returns the ids of the oldest outcomes dropped to stay
  // within the limits (the new one itself when it alone is over the byte limit).
  std::vector<std::string> add(JobOutcome outcome, TimePoint now);

  // Sends every report that is due, oldest first; each stays in flight until `answered` or
  // `failed` is told its request id. Returns how many were sent.
  std::size_t send_due(TimePoint now, const Send& send);

  // The master answered this request: its report is done. The report's job id, or nullopt
  // when the request is not one of ours (or its report was dropped meanwhile).
  std::optional<std::string> answered(RequestId id);

  // This request failed: its report is due again after the current delay, which then doubles.
  std::optional<Retry> failed(RequestId id, TimePoint now);

  // The master was identified (again): every waiting report is due now, with the first delay.
  void master_identified(TimePoint now);

  // The earliest time a waiting report is due; nullopt when none waits.
  std::optional<TimePoint> next_due() const;

  std::size_t size() const { return entries_.size(); }
  std::size_t output_bytes() const { return output_bytes_; }

 private:
  struct Entry {
    JobOutcome outcome;
    std::optional<RequestId> in_flight;
    TimePoint due;
    Duration delay;  // used at the next failure
  };

  std::deque<Entry>::iterator find(RequestId id);

  Limits limits_{};
  std::deque<Entry> entries_;  // oldest first
  std::size_t output_bytes_ = 0;
};

}  // namespace vellumark::worker::p2p
