/*
 * Keeps the worker's Prometheus series and turns them into text on request. The constructor
 * registers each series in one registry and keeps references to them; the recording methods then
 * only touch those references, relying on the library's metrics being thread-safe, and take no
 * lock. scrape() is different: it first pulls in figures nobody records as events (process and TCP
 * traffic), then serializes the whole registry, all under scrape_mutex_.
 */
#include "worker/metrics/worker_metrics.hpp"

#include "libp2p/transport/traffic.hpp"
#include "worker/metrics/process_figures.hpp"

#include <prometheus/text_serializer.h>

namespace vellumark::worker::metrics {
namespace {

using prometheus::Labels;

// Registers a family and adds its one child. The reference points into the registry, so it is good
// for as long as the registry lives.
prometheus::Counter& counter(prometheus::Registry& r, const std::string& name, const std::string& help,
                             const Labels& labels = {}) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r).Add(labels);
}

prometheus::Gauge& gauge(prometheus::Registry& r, const std::string& name, const std::string& help,
                         const Labels& labels = {}) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r).Add(labels);
}

// Families with labels are registered once; each label set is one child.
prometheus::Family<prometheus::Counter>& refusals(prometheus::Registry& r) {
  // Runs once for each reason. With the registry's default behaviour, registering the same name
  // again returns the existing family, so the reasons end up as children of one family;
  // connections() and traffic() work the same way.
  return prometheus::BuildCounter()
      .Name("vellumark_jobs_refused_total")
      .Help("Job requests answered with a refusal, by reason")
      .Register(r);
}

prometheus::Family<prometheus::Gauge>& connections(prometheus::Registry& r) {
  return prometheus::BuildGauge().Name("vellumark_connections").Help("Open connections by direction").Register(r);
}

prometheus::Family<prometheus::Counter>& traffic(prometheus::Registry& r) {
  return prometheus::BuildCounter()
      .Name("vellumark_network_bytes_total")
      .Help("Bytes carried by the worker's TCP connections, by direction")
      .Register(r);
}

// Jobs run from well under a second to the longest time limit.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5,  5,
                                                                  10,   30,  60,   120, 300, 900, 3600};

}  // namespace

// registry_ must stay the first member, since the initializers after it register into it. Creating
// each child here, labelled ones included, makes a scrape show it as 0 before its first event.
WorkerMetrics::WorkerMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      received_(counter(*registry_, "vellumark_jobs_received_total", "Job requests received")),
      accepted_(counter(*registry_, "vellumark_jobs_accepted_total", "Jobs accepted into the queue")),
      refused_not_master_(refusals(*registry_).Add({{"reason", "not_master"}})),
      refused_queue_full_(refusals(*registry_).Add({{"reason", "queue_full"}})),
      refused_undecodable_(refusals(*registry_).Add({{"reason", "undecodable"}})),
      refused_no_job_spec_(refusals(*registry_).Add({{"reason", "no_job_spec"}})),
      succeeded_(counter(*registry_, "vellumark_jobs_succeeded_total", "Jobs that ended successfully")),
      failed_(counter(*registry_, "vellumark_jobs_failed_total", "Jobs that failed (time-outs not included)")),
      timed_out_(counter(*registry_, "vellumark_jobs_timed_out_total", "Jobs ended at their time limit")),
      duration_(prometheus::BuildHistogram()
                    .Name("vellumark_job_duration_seconds")
                    .Help("Time from a job's start to its outcome")
                    .Register(*registry_)
                    .Add({}, kDurationBuckets)),
      queued_(gauge(*registry_, "vellumark_jobs_queued", "Jobs waiting in the job queue")),
      reports_pending_(gauge(*registry_, "vellumark_reports_pending", "Job reports not yet answered by the master")),
      peers_(gauge(*registry_, "vellumark_connected_peers", "Peers with at least one open connection")),
      connections_in_(connections(*registry_).Add({{"direction", "inbound"}})),
      connections_out_(connections(*registry_).Add({{"direction", "outbound"}})),
      master_connected_(gauge(*registry_, "vellumark_master_connected", "1 while the master is identified")),
      master_registered_(gauge(*registry_, "vellumark_master_registered", "1 while our registration with the master stands")),
      external_addresses_(gauge(*registry_, "vellumark_external_addresses", "Confirmed external addresses announced")),
      heartbeats_(counter(*registry_, "vellumark_heartbeats_published_total", "Heartbeats published")),
      bytes_in_(traffic(*registry_).Add({{"direction", "in"}})),
      bytes_out_(traffic(*registry_).Add({{"direction", "out"}})),
      rss_(gauge(*registry_, "process_resident_memory_bytes", "Resident memory size in bytes")),
      open_fds_(gauge(*registry_, "process_open_fds", "Open file descriptors")),
      max_fds_(gauge(*registry_, "process_max_fds", "Maximum number of open file descriptors")),
      cpu_seconds_(counter(*registry_, "process_cpu_seconds_total", "User and system CPU time in seconds")) {}

void WorkerMetrics::job_received() { received_.Increment(); }
void WorkerMetrics::job_accepted() { accepted_.Increment(); }

// Each reason must have its own case: there is no default, so a value without one would be counted
// nowhere.
void WorkerMetrics::job_refused(Refusal why) {
  switch (why) {
    case Refusal::NotMaster: refused_not_master_.Increment(); break;
    case Refusal::QueueFull: refused_queue_full_.Increment(); break;
    case Refusal::Undecodable: refused_undecodable_.Increment(); break;
    case Refusal::NoJobSpec: refused_no_job_spec_.Increment(); break;
  }
}

void WorkerMetrics::job_finished(JobEnd end, std::chrono::duration<double> took) {
  switch (end) {
    case JobEnd::Succeeded: succeeded_.Increment(); break;
    case JobEnd::Failed: failed_.Increment(); break;
    case JobEnd::TimedOut: timed_out_.Increment(); break;
  }
  // Observed for each kind of end, so failures and time-outs are in the histogram as well. A job
  // of 0.3 s first counts in the 0.5 bucket; one longer than 3600 s counts only in the +Inf
  // bucket.
  duration_.Observe(took.count());
}

// The queue gauge moves by one in each direction, so each job_queued() needs exactly one
// job_dequeued(), also for a job that leaves the queue without running; otherwise the gauge
// drifts. The set_ methods below take the whole value and cannot drift.
void WorkerMetrics::job_queued() { queued_.Increment(); }
void WorkerMetrics::job_dequeued() { queued_.Decrement(); }
void WorkerMetrics::set_reports_pending(std::size_t n) { reports_pending_.Set(static_cast<double>(n)); }
void WorkerMetrics::set_connected_peers(std::size_t n) { peers_.Set(static_cast<double>(n)); }

void WorkerMetrics::set_connections(Direction d, std::size_t n) {
  (d == Direction::Inbound ? connections_in_ : connections_out_).Set(static_cast<double>(n));
}

// Two separate writes: a scrape on another thread may fall between them and see the new first
// value with the old second one.
void WorkerMetrics::set_master(bool connected, bool registered) {
  master_connected_.Set(connected ? 1 : 0);
  master_registered_.Set(registered ? 1 : 0);
}

void WorkerMetrics::set_external_addresses(std::size_t n) { external_addresses_.Set(static_cast<double>(n)); }

void WorkerMetrics::heartbeat_published() { heartbeats_.Increment(); }

// The caller must hold scrape_mutex_, which guards the _seen_ totals.
void WorkerMetrics::refresh_process_figures() {
  const auto f = read_process_figures();
  // A figure that could not be read leaves its gauge at the last value instead of dropping it to
  // 0.
  if (f.resident_bytes) rss_.Set(static_cast<double>(*f.resident_bytes));
  if (f.open_descriptors) open_fds_.Set(static_cast<double>(*f.open_descriptors));
  if (f.max_descriptors) max_fds_.Set(static_cast<double>(*f.max_descriptors));
  // Counters only grow: add what passed since the last scrape.
  if (f.cpu_seconds > cpu_seen_) cpu_seconds_.Increment(f.cpu_seconds - cpu_seen_), cpu_seen_ = f.cpu_seconds;
  // Same step as for CPU time: with 1000 bytes seen and a total of 1500, the counter gains 500 and
  // 1500 is remembered. A total that has not grown changes nothing, as a counter must not go down.
  const auto t = libp2p::transport::tcp_traffic();
  const auto in = static_cast<double>(t.bytes_in), out = static_cast<double>(t.bytes_out);
  if (in > bytes_in_seen_) bytes_in_.Increment(in - bytes_in_seen_), bytes_in_seen_ = in;
  if (out > bytes_out_seen_) bytes_out_.Increment(out - bytes_out_seen_), bytes_out_seen_ = out;
}

std::string WorkerMetrics::scrape() {
  // Without the lock two scrapes at once could both find the same 500 new bytes and add them
  // twice.
  std::lock_guard lock(scrape_mutex_);
  refresh_process_figures();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

WorkerMetrics& worker_metrics() {
  // Built on the first call; the language makes that safe when several threads arrive together.
  static WorkerMetrics metrics;
  return metrics;
}

}  // namespace vellumark::worker::metrics
