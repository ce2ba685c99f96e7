// The finished jobs the master has not answered yet. Each outcome is kept until an answer to
// its JobCompleted arrives (any answer: a rejected report is not sent again); a request that
// failed for a passing reason is retried with a doubling delay, and at once when the master is
// identified again, while one that can never succeed ends the report. Outcomes that finish
// while no master is known simply wait here. Sans-I/O: the caller passes the time, does the
// sending, reports what became of each request id, and keeps the reports' files: each entry
// carries the key of its file, handed back whenever the entry leaves.
#pragma once

#include "worker/executor/queues.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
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
  // The caller's key of the report's file; none when it is kept in memory only.
  using FileKey = std::uint64_t;
  // Sends one report and returns the id of its request.
  using Send = std::function<RequestId(const JobOutcome&)>;

  struct Limits {
    std::size_t max_reports = kOutboxMaxReports;
    std::size_t max_output_bytes = kOutboxMaxOutputBytes;
    Duration first_retry = kReportRetryFirst;
    Duration max_retry = kReportRetryMax;
  };

  // Why a request failed: a passing reason (connection lost, timeout) or one that sending the
  // same report again cannot change (the master does not speak the protocol).
  enum class Failure { Transient, Permanent };

  struct Retry {
    std::string job_id;
    Duration after;  // from the failure to the next attempt
  };
  // A report that left the outbox: its file can go too.
  struct Removed {
    std::string job_id;
    std::optional<FileKey> file;
    friend bool operator==(const Removed&, const Removed&) = default;
  };

  ReportOutbox() = default;
  explicit ReportOutbox(Limits limits) : limits_(limits) {}

  // Keeps an outcome, due at once. Returns the oldest outcomes dropped to stay within the
  // limits (the new one itself when it alone is over the byte limit).
  std::vector<Removed> add(JobOutcome outcome, TimePoint now, std::optional<FileKey> file = std::nullopt);

  // Sends every report that is due, oldest first; each stays in flight until `answered` or
  // `failed` is told its request id. Returns how many were sent.
  std::size_t send_due(TimePoint now, const Send& send);

  // The master answered this request: its report is done. nullopt when the request is not
  // one of ours (or its report was dropped meanwhile).
  std::optional<Removed> answered(RequestId id);

  // This request failed. Transient: its report is due again after the current delay, which
  // then doubles (Retry). Permanent: the report is given up (Removed). nullopt when the
  // request is not one of ours.
  std::optional<std::variant<Retry, Removed>> failed(RequestId id, TimePoint now,
                                                     Failure kind = Failure::Transient);

  // The master was identified (again): every waiting report is due now, with the first delay.
  void master_identified(TimePoint now);

  // The earliest time a waiting report is due; nullopt when none waits.
  std::optional<TimePoint> next_due() const;

  std::size_t size() const { return entries_.size(); }
  std::size_t output_bytes() const { return output_bytes_; }

 private:
  struct Entry {
    JobOutcome outcome;
    std::optional<FileKey> file;
    std::optional<RequestId> in_flight;
    TimePoint due;
    Duration delay;  // used at the next failure
  };

  std::deque<Entry>::iterator find(RequestId id);
  Removed remove(std::deque<Entry>::iterator it);

  Limits limits_{};
  std::deque<Entry> entries_;  // oldest first
  std::size_t output_bytes_ = 0;
};

}  // namespace vellumark::worker::p2p
