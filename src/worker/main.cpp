// vellumark-worker: takes no arguments; every setting comes from the environment.
#include "common/error.hpp"
#include "worker/config.hpp"
#include "worker/runtime.hpp"
#include "worker/startup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace asio = boost::asio;

using vellumark::Result;

int main() {
  vellumark::worker::prepare_process();

  std::optional<Result<void>> outcome;
  try {
    // The one reading of the environment: every setting but the logging filter (which the
    // logging module reads in start-up's first step) comes from it, the run time's threads too.
    auto config = vellumark::worker::load_config(vellumark::worker::process_environment());
    if (!config) {
      std::fputs(vellumark::render_error_report(config.error()).c_str(), stderr);
      return 1;
    }
    const unsigned threads = config->threads;
    asio::io_context io(static_cast<int>(threads));
    asio::co_spawn(asio::make_strand(io), vellumark::worker::run_worker(std::move(*config)),
                   [&](std::exception_ptr ep, Result<void> r) {
                     if (ep) {
                       outcome = Result<void>(vellumark::make_error("the main task ended abnormally"));
                     } else {
                       outcome = std::move(r);
                     }
                     io.stop();  // drops every other task, a running job included
                   });
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed building the run time: %s\n", e.what());
    return 1;
  }

  if (outcome && !*outcome) {
    std::string report = vellumark::render_error_report(outcome->error());
    std::fputs(report.c_str(), stderr);
    return 1;
  }
  return outcome ? 0 : 1;
}
