// The process's asynchronous run time: one io_context served by a thread per core, and
// a separate pool for blocking work (file I/O, building archives).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vellumark::worker {

// Worker threads for the io_context: `worker_threads` (WORKER_THREADS's value) when it is a
// positive number, else one per logical processor.
unsigned runtime_threads(const std::optional<std::string>& worker_threads);

// The pool for blocking work, created on first use and shared by the whole process.
boost::asio::thread_pool& blocking_pool();

// A new strand on the io_context behind `ex` (which may itself be a strand of it), so that
// tasks started from one strand do not share it.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& ex);

// Before anything else: open descriptors 0 to 2 on /dev/null when closed, ignore SIGPIPE,
// and (Linux) make the process non-dumpable so that its /proc entries are closed to others.
void prepare_process();

}  // namespace vellumark::worker
