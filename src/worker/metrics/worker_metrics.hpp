// What a running worker is doing, as Prometheus metrics: job counts and durations, queues,
// connections, the master session, heartbeats, traffic and the process's own figures.
// Every method may be called from any thread.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace vellumark::worker::metrics {

enum class Refusal { NotMaster, QueueFull, Undecodable, NoJobSpec };
enum class JobEnd { Succeeded, Failed, TimedOut };
enum class Direction { Inbound, Outbound };

class WorkerMetrics {
 public:
  WorkerMetrics();

  void job_received();
  void job_accepted();
  void job_refused(Refusal why);
  void job_finished(JobEnd end, std::chrono::duration<double> took);
  void job_queued();
  void job_dequeued();
  void set_reports_pending(std::size_t n);
  void set_connected_peers(std::size_t n);
  void set_connections(Direction d, std::size_t n);
  void set_master(bool connected, bool registered);
  void set_external_addresses(std::size_t n);
  void heartbeat_published();

  // The text exposition format, with the process figures and traffic read now.
  std::string scrape();

 private:
  void refresh_process_figures();

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Counter& received_;
  prometheus::Counter& accepted_;
  prometheus::Counter& refused_not_master_;
  prometheus::Counter& refused_queue_full_;
  prometheus::Counter& refused_undecodable_;
  prometheus::Counter& refused_no_job_spec_;
  prometheus::Counter& succeeded_;
  prometheus::Counter& failed_;
  prometheus::Counter& timed_out_;
  prometheus::Histogram& duration_;
  prometheus::Gauge& queued_;
  prometheus::Gauge& reports_pending_;
  prometheus::Gauge& peers_;
  prometheus::Gauge& connections_in_;
  prometheus::Gauge& connections_out_;
  prometheus::Gauge& master_connected_;
  prometheus::Gauge& master_registered_;
  prometheus::Gauge& external_addresses_;
  prometheus::Counter& heartbeats_;
  prometheus::Counter& bytes_in_;
  prometheus::Counter& bytes_out_;
  prometheus::Gauge& rss_;
  prometheus::Gauge& open_fds_;
  prometheus::Gauge& max_fds_;
  prometheus::Counter& cpu_seconds_;

  std::mutex scrape_mutex_;  // scrapes turn running totals into counter increments
  double cpu_seen_ = 0;
  double bytes_in_seen_ = 0;
  double bytes_out_seen_ = 0;
};

// The process's one set of figures, like the logger: every task records into it; the endpoint,
// when configured, serves it.
WorkerMetrics& worker_metrics();

}  // namespace vellumark::worker::metrics
