/*
 * Queues finished job outcomes and tracks for each either the request it is in flight with or the
 * time it is due. `send_due` puts waiting entries in flight, and `answered` or `failed` finds them
 * again by request id, to remove them or set them waiting once more. `output_bytes_` follows every
 * insertion and removal, so the byte limit is checked without walking the queue.
 */
#include "worker/p2p/report_outbox.hpp"

#include <algorithm>

namespace vellumark::worker::p2p {

std::vector<ReportOutbox::Removed> ReportOutbox::add(JobOutcome outcome, TimePoint now, std::optional<FileKey> file) {
  output_bytes_ += outcome.output.size();
  entries_.push_back(Entry{std::move(outcome), file, std::nullopt, now, limits_.first_retry});
  std::vector<Removed> dropped;
  // Reports in flight are dropped as well; a later answer to one finds no entry and gives nullopt.
  while (!entries_.empty() &&
         (entries_.size() > limits_.max_reports || output_bytes_ > limits_.max_output_bytes)) {
    dropped.push_back(remove(entries_.begin()));
  }
  return dropped;
}

std::size_t ReportOutbox::send_due(TimePoint now, const Send& send) {
  std::size_t sent = 0;
  // `send` must not add or remove entries, which would break this iteration.
  for (auto& e : entries_) {
    if (e.in_flight || e.due > now) continue;
    e.in_flight = send(e.outcome);
    ++sent;
  }
  return sent;
}

std::deque<ReportOutbox::Entry>::iterator ReportOutbox::find(RequestId id) {
  return std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.in_flight == id; });
}

ReportOutbox::Removed ReportOutbox::remove(std::deque<Entry>::iterator it) {
  // Only the job id is moved out, so the output's size is still there to subtract.
  Removed removed{std::move(it->outcome.job_id), it->file};
  output_bytes_ -= it->outcome.output.size();
  entries_.erase(it);
  return removed;
}

std::optional<ReportOutbox::Removed> ReportOutbox::answered(RequestId id) {
  auto it = find(id);
  if (it == entries_.end()) return std::nullopt;
  return remove(it);
}

std::optional<std::variant<ReportOutbox::Retry, ReportOutbox::Removed>> ReportOutbox::failed(RequestId id,
                                                                                             TimePoint now,
                                                                                             Failure kind) {
  auto it = find(id);
  if (it == entries_.end()) return std::nullopt;
  if (kind == Failure::Permanent) return remove(it);
  it->in_flight.reset();
  Retry retry{it->outcome.job_id, it->delay};
  it->due = now + it->delay;
  // With the default limits the delays run 1, 2, 4, 8, 16, 32, then 60 s.
  it->delay = std::min<Duration>(it->delay * 2, limits_.max_retry);
  return retry;
}

void ReportOutbox::master_identified(TimePoint now) {
  for (auto& e : entries_) {
    if (e.in_flight) continue;
    e.due = now;
    e.delay = limits_.first_retry;
  }
}

std::optional<ReportOutbox::TimePoint> ReportOutbox::next_due() const {
  std::optional<TimePoint> earliest;
  for (const auto& e : entries_) {
    if (e.in_flight) continue;
    if (!earliest || e.due < *earliest) earliest = e.due;
  }
  return earliest;
}

}  // namespace vellumark::worker::p2p
