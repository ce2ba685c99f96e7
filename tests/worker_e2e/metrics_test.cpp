// The metrics endpoint of the real worker: a scrape after a job shows what the worker did, and
// requests that are not scrapes are answered without disturbing it.
#include "e2e_support.hpp"

#include <sys/resource.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace vellumark::testing::e2e {
namespace {

namespace asio = boost::asio;

std::string http(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return "";
  asio::write(s, asio::buffer(request), ec);
  std::string out;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// The value of a metric line "name value" in a scrape, or -1.
double metric(const std::string& scrape, const std::string& name) {
  auto at = scrape.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + name.size() + 2));
}

TEST(WorkerMetrics, AScrapeAfterAJobShowsItAndBadRequestsAreRefused) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  TempDir files;
  auto job = files.write("job.py", "print('measured')\n");
  Master master({"--job", job.string(), "--job-id", "metrics1-job"});
  ASSERT_TRUE(master.started()) << master.transcript();
  const std::uint16_t port = free_tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  options.extra_env["WORKER_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(port);
  Worker worker(options);
  ASSERT_TRUE(worker.wait_log("metrics endpoint listening")) << worker.stdout_text();
  ASSERT_TRUE(master.wait_for("job_completed")) << master.transcript();
  ASSERT_TRUE(worker.wait_log("master acknowledged JobCompleted")) << worker.stdout_text();

  const std::string bad[] = {"GET /metrics\r\n\r\n",  // no version: not HTTP
                             "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n"};
  for (const auto& request : bad) EXPECT_TRUE(http(port, request).starts_with("HTTP/1.1 400")) << request.substr(0, 40);

  const std::string scrape = http(port, "GET /metrics HTTP/1.1\r\nHost: worker\r\n\r\n");
  ASSERT_TRUE(scrape.starts_with("HTTP/1.1 200 OK")) << scrape;
  EXPECT_EQ(metric(scrape, "vellumark_jobs_received_total"), 1) << scrape;
  EXPECT_EQ(metric(scrape, "vellumark_jobs_accepted_total"), 1) << scrape;
  EXPECT_EQ(metric(scrape, "vellumark_jobs_succeeded_total"), 1) << scrape;
  EXPECT_EQ(metric(scrape, "vellumark_job_duration_seconds_count"), 1) << scrape;
  EXPECT_EQ(metric(scrape, "vellumark_jobs_queued"), 0) << scrape;
  EXPECT_EQ(metric(scrape, "vellumark_reports_pending"), 0) << scrape;
  EXPECT_EQ(metric(scrape, "vellumark_master_connected"), 1) << scrape;
  EXPECT_GE(metric(scrape, "vellumark_connected_peers"), 1) << scrape;
  EXPECT_GT(metric(scrape, "process_resident_memory_bytes"), 0) << scrape;
  EXPECT_GT(metric(scrape, "process_open_fds"), 0) << scrape;
  // The worker inherits this process's descriptor limit; the alert on descriptors compares the two.
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (nofile.rlim_cur != RLIM_INFINITY) {
    EXPECT_EQ(metric(scrape, "process_max_fds"), static_cast<double>(nofile.rlim_cur)) << scrape;
  }
  EXPECT_NE(scrape.find("vellumark_network_bytes_total{direction=\"in\"}"), std::string::npos);
  // The worker is still at work: a second scrape answers.
  EXPECT_TRUE(http(port, "GET /metrics HTTP/1.0\r\n\r\n").starts_with("HTTP/1.0 200 OK"));
}

// The master figures follow the link: 1 and 1 while the master is connected and the
// registration accepted, both back to 0 once the master is gone.
TEST(WorkerMetrics, TheMasterFiguresFollowTheLink) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  auto master = std::make_unique<Master>(std::vector<std::string>{});
  ASSERT_TRUE(master->started()) << master->transcript();
  const std::uint16_t port = free_tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = master->tcp_addr();
  options.extra_env["WORKER_METRICS_ADDR"] = "127.0.0.1:" + std::to_string(port);
  Worker worker(options);
  ASSERT_TRUE(worker.wait_log("worker successfully linked to user account")) << worker.stdout_text();

  // The figures are recorded after the turn that changed them: read until they show it.
  auto scrape_until = [&](double connected, double registered) {
    std::string scrape;
    for (int i = 0; i < 500; ++i) {
      scrape = http(port, "GET /metrics HTTP/1.1\r\nHost: worker\r\n\r\n");
      if (metric(scrape, "vellumark_master_connected") == connected &&
          metric(scrape, "vellumark_master_registered") == registered) {
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return scrape;
  };
  auto linked = scrape_until(1, 1);
  EXPECT_EQ(metric(linked, "vellumark_master_connected"), 1) << linked;
  EXPECT_EQ(metric(linked, "vellumark_master_registered"), 1) << linked;

  ASSERT_EQ(master->stop(), 0);
  master.reset();
  ASSERT_TRUE(worker.wait_log("master connection closed")) << worker.stdout_text();
  auto gone = scrape_until(0, 0);
  EXPECT_EQ(metric(gone, "vellumark_master_connected"), 0) << gone;
  EXPECT_EQ(metric(gone, "vellumark_master_registered"), 0) << gone;
}

}  // namespace
}  // namespace vellumark::testing::e2e
