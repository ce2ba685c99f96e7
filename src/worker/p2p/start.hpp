// start_p2p: the network start-up. Establishes the node identity, builds the host, listens,
// declares the first external address, dials the bootstrap peer, creates the job and result
// queues and spawns the network task, which owns the host from then on.
#pragma once

#include "common/error.hpp"
#include "common/messages/messages.hpp"
#include "common/peer_id.hpp"
#include "worker/config.hpp"
#include "worker/executor/queues.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace vellumark::worker::p2p {

// The running network task, seen from outside: its outcome once it has ended.
class NetworkTask {
 public:
  struct Shared;
  NetworkTask() = default;
  explicit NetworkTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Waits for the task to end: success after a shutdown signal, or its error.
  boost::asio::awaitable<Result<void>> wait();

 private:
  std::shared_ptr<Shared> shared_;
};

struct P2pStarted {
  NetworkTask task;
  JobReceiver jobs;       // for the executor
  ResultSender results;   // for the executor
  std::string peer_id;    // this worker's identity (base58): it names what the worker leaves on the machine
};

// Runs on a strand of its own, which becomes the network task's.
boost::asio::awaitable<Result<P2pStarted>> start_p2p(WorkerConfig config, messages::WorkerCapabilities capabilities);

}  // namespace vellumark::worker::p2p
