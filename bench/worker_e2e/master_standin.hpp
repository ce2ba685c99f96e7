// A master for the end-to-end benchmark built on our own host (TCP, Noise, yamux, identify and
// the job protocol), so that the figures it measures are the worker's and not a js node's.
// It answers RegisterWorker and JobCompleted at once and sends batches of jobs, keeping a
// given number unreported. Runs its own io_context on a thread of its own; the calls below are
// made from the benchmark's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::bench {

using WallClock = std::chrono::system_clock;

// One job of a batch, as the stand-in saw it (wall-clock times, comparable with the worker's
// log stamps on the same machine).
struct StandinJob {
  std::string job_id;
  WallClock::time_point sent;       // request handed to the host
  WallClock::time_point acked;      // the worker's JobAck read
  WallClock::time_point completed;  // the worker's JobCompleted read
  bool success = false;
  std::string output;
};

class MasterStandin {
 public:
  MasterStandin();
  ~MasterStandin();
  MasterStandin(const MasterStandin&) = delete;
  MasterStandin& operator=(const MasterStandin&) = delete;

  // "/ip4/127.0.0.1/tcp/PORT": the address a worker bootstraps from.
  std::string tcp_addr() const;
  std::string peer_id() const;

  // Waits for the worker's RegisterWorker (answered with success); false on timeout.
  bool wait_registered(std::chrono::milliseconds timeout);

  // Sends `count` jobs running `code`, at most `window` unreported at a time, and waits for all
  // their reports; nullopt on timeout or when a job was refused. Job ids are "standin-<prefix>-<n>" (the worker wants 8 bytes at least).
  std::optional<std::vector<StandinJob>> run_batch(const std::string& prefix, const std::string& code,
                                                    std::size_t count, std::size_t window,
                                                    std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumark::bench
