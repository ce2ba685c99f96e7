// The metrics endpoint over real loopback sockets: what it answers, what it refuses, and that
// nothing a client sends keeps it from serving the next scrape.
#include "worker/metrics/endpoint.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vellumark::worker::metrics {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Runs the endpoint on its own io_context in a background thread, while the test thread acts as
// the client with blocking calls on a second io_context. The blocking client therefore cannot
// stall the server.
class MetricsEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_ = std::make_shared<WorkerMetrics>();
    // Port 0 lets the system choose a free port, so parallel test runs do not collide. The real
    // port is read back from local_endpoint() below.
    auto ep = MetricsEndpoint::start(io_.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0), *metrics_);
    ASSERT_TRUE(ep) << ep.error().message();
    endpoint_ = *ep;
    port_ = endpoint_->local_endpoint().port();
    // The thread starts last because io_context::run() returns as soon as there is no work, so the
    // endpoint has to be listening first.
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    endpoint_->stop();
    // Stopping the context makes run() return, which the join below waits for. A std::thread that
    // is still joinable when destroyed would terminate the process.
    io_.stop();
    runner_.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return s;
  }

  // Sends `request` and reads until the server closes.
  std::string exchange(const std::string& request) {
    auto s = connect();
    asio::write(s, asio::buffer(request));
    std::string out;
    boost::system::error_code ec;
    // The read ends with an error by design, normally end of file once the server closes. The code
    // is ignored and the bytes received so far are returned, so a connection closed without an
    // answer gives an empty string.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  // Members are destroyed in reverse order, so the context and the metrics outlive the fixture's
  // handle to the endpoint, which was started with references to both.
  asio::io_context io_;
  asio::io_context client_io_;
  std::shared_ptr<WorkerMetrics> metrics_;
  std::shared_ptr<MetricsEndpoint> endpoint_;
  std::uint16_t port_ = 0;
  std::thread runner_;
};

TEST_F(MetricsEndpointTest, AnswersScrapesAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  // The status line repeats the version of the request, hence HTTP/1.0 in the second case, while
  // input that cannot be parsed is answered as HTTP/1.1. The oversized request has a header value
  // of 16384 bytes before its name and the other lines are counted.
  const Case cases[] = {
      {"scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"HTTP/1.0 scrape", "GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
      {"other path", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"other method", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"a body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request\r\n"},
      {"not HTTP", "\x16\x03\x01 hello there\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"oversized headers", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(16 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    auto out = exchange(c.request);
    EXPECT_TRUE(out.starts_with(c.status_line)) << c.name << ": " << out.substr(0, 200);
  }
  // And it still serves.
  EXPECT_TRUE(exchange("GET /metrics HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(MetricsEndpointTest, ScrapeShowsWhatTheWorkerRecorded) {
  metrics_->job_received();
  metrics_->job_received();
  metrics_->job_accepted();
  metrics_->job_refused(Refusal::QueueFull);
  // One finished job shows up twice in the output: in the timed-out counter and in the count of
  // the duration histogram.
  metrics_->job_finished(JobEnd::TimedOut, 2.0s);
  metrics_->set_master(true, false);
  auto out = exchange("GET /metrics HTTP/1.1\r\n\r\n");
  // A refusal reason that has not occurred is still expected, with the value 0. The process lines
  // are matched by name alone because their values vary from run to run.
  for (const char* line : {"vellumark_jobs_received_total 2", "vellumark_jobs_accepted_total 1",
                           "vellumark_jobs_refused_total{reason=\"queue_full\"} 1",
                           "vellumark_jobs_refused_total{reason=\"not_master\"} 0", "vellumark_jobs_timed_out_total 1",
                           "vellumark_job_duration_seconds_count 1", "vellumark_master_connected 1",
                           "vellumark_master_registered 0", "process_resident_memory_bytes ", "process_open_fds "}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_NE(out.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
}

TEST_F(MetricsEndpointTest, ConnectionsOverTheLimitAreClosedAndTheSlotsComeBack) {
  std::vector<tcp::socket> idle;
  // These clients connect and stay silent, so they hold their slots for as long as the sockets in
  // the vector live.
  for (std::size_t i = 0; i < kMaxMetricsConnections; ++i) idle.push_back(connect());
  // A client's connect() can succeed while the connection is still queued in the kernel, before
  // the server has accepted it. Without the pause the extra client might not find the limit
  // reached.
  std::this_thread::sleep_for(100ms);  // let the server take them
  // One more: closed without an answer.
  auto extra = exchange("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(extra, "");
  idle.clear();  // the held connections end; their slots are free again
  std::string out;
  // The server notices the closed sockets in its own time, so the scrape is retried up to 50 times
  // with 20 ms between tries, about one second of waiting, and stops at the first success.
  for (int i = 0; i < 50 && !out.starts_with("HTTP/1.1 200"); ++i) {
    std::this_thread::sleep_for(20ms);
    out = exchange("GET /metrics HTTP/1.1\r\n\r\n");
  }
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK")) << out;
}

TEST(MetricsAddr, ParsesHostAndPort) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    std::uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464}, {"[::1]:9464", "::1", 9464},   {"localhost:1", "127.0.0.1", 1},
      {"0.0.0.0:9464", "0.0.0.0", 9464},     {"9464", nullptr, 0},          {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},       {"example.com:80", nullptr, 0}, {"127.0.0.1:80x", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto ep = parse_metrics_addr(c.text);
    if (!c.address) {
      EXPECT_FALSE(ep) << c.text;
      continue;
    }
    ASSERT_TRUE(ep) << c.text << ": " << ep.error().message();
    EXPECT_EQ(ep->address().to_string(), c.address) << c.text;
    EXPECT_EQ(ep->port(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace vellumark::worker::metrics
