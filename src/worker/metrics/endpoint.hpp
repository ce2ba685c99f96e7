// The metrics endpoint: GET /metrics over plain HTTP/1.1 on the worker's own run time.
// One request per connection; few connections; small requests; every connection timed.
#pragma once

#include "common/error.hpp"
#include "worker/metrics/worker_metrics.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace vellumark::worker::metrics {

inline constexpr std::size_t kMaxMetricsConnections = 4;        // more are closed at once
inline constexpr std::size_t kMaxMetricsRequestBytes = 8 * 1024;  // request line and headers
inline constexpr std::chrono::seconds kMetricsConnectionTimeout{5};

// "host:port" with an IP literal ("127.0.0.1:9464", "[::1]:9464") or "localhost".
Result<boost::asio::ip::tcp::endpoint> parse_metrics_addr(std::string_view text);

class MetricsEndpoint {
 public:
  // Listens on `ep` and serves scrapes until stop() or the run time's end.
  static Result<std::shared_ptr<MetricsEndpoint>> start(boost::asio::any_io_executor ex,
                                                        const boost::asio::ip::tcp::endpoint& ep,
                                                        WorkerMetrics& metrics);
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  void stop();

  struct State;
  explicit MetricsEndpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellumark::worker::metrics
