// run_worker: the start-up sequence, run on the main task.
#pragma once

#include "common/error.hpp"
#include "worker/config.hpp"

#include <boost/asio/awaitable.hpp>

namespace vellumark::worker {

// `config` is the settings record main made of the process environment (only the logging
// filter is read by the logging module itself, in step 1).
boost::asio::awaitable<Result<void>> run_worker(WorkerConfig config);

}  // namespace vellumark::worker
