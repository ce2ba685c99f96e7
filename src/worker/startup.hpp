// run_worker: the start-up sequence, run on the main task.
#pragma once

#include "common/error.hpp"
#include "worker/config.hpp"

#include <boost/asio/awaitable.hpp>

namespace vellumark::worker {

// `env` is the process environment as main read it; load_config makes the settings record
// of it (only the logging filter is read by the logging module itself, in step 1).
boost::asio::awaitable<Result<void>> run_worker(Environment env);

}  // namespace vellumark::worker
