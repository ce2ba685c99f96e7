// run_worker: the start-up sequence, run on the main task.
#pragma once

#include "common/error.hpp"

#include <boost/asio/awaitable.hpp>

namespace vellumark::worker {

boost::asio::awaitable<Result<void>> run_worker();

}  // namespace vellumark::worker
