// Job reports that meet trouble on the way to the master: a job that ends while the master is
// away is reported once it is back, also when the worker was killed meanwhile and started
// again; a report whose request fails is sent again; a report the master rejects is not.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <iostream>
#include <iterator>

namespace vellumark::testing::e2e {
namespace {

namespace fs = std::filesystem;

bool is_job(const Event& e, const char* event, const std::string& job_id) {
  return str(e, "event") == event && str(e, "job_id") == job_id;
}

std::function<bool(const LogLine&)> names_job(const std::string& job_id) {
  return [job_id](const LogLine& l) { return l.field("job_id") == job_id; };
}

class ReportDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
    // A root worker runs direct jobs under an unprivileged account: the job must see the file
    // the test writes here.
    fs::permissions(files_.path(), fs::perms::all);
  }
  std::string diagnostics(Master* m) const {
    return "--- master:\n" + (m ? m->transcript() : "") + "--- worker:\n" +
           (worker_ ? worker_->stdout_text() + worker_->stderr_text() : "");
  }
  std::size_t worker_lines(const std::string& message, const std::string& job_id) const {
    std::size_t n = 0;
    for (const auto& l : worker_->logs(message)) n += l.field("job_id") == job_id ? 1 : 0;
    return n;
  }

  TempDir files_;
  std::unique_ptr<Worker> worker_;
};

// The master (also the bootstrap) stops while a job runs; the job ends during the outage, its
// report fails and is retried; the master comes back with the same key and port and gets it.
TEST_F(ReportDelivery, AJobThatEndsWhileTheMasterIsAwayIsReportedWhenItIsBack) {
  const std::string job_id = "e2e00010-outage";
  const auto key = files_.path() / "master.key";
  const auto go = files_.path() / "go";
  // The job ends only once the test lets it, after the master is gone.
  auto job = files_.write("job.py", "import os, time\n"
                                    "while not os.path.exists('" + go.string() + "'):\n"
                                    "    time.sleep(0.05)\n"
                                    "print('done during the outage')\n");
  auto first = std::make_unique<Master>(std::vector<std::string>{
      "--key-file", key.string(), "--job", job.string(), "--job-id", job_id, "--max-duration", "300"});
  ASSERT_TRUE(first->started()) << first->transcript();
  const std::uint16_t port = first->tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = first->tcp_addr();
  worker_ = std::make_unique<Worker>(options);

  auto ack = first->wait_for("job_ack");
  ASSERT_TRUE(ack) << diagnostics(first.get());
  ASSERT_TRUE(flag(*ack, "accepted")) << diagnostics(first.get());
  ASSERT_EQ(first->stop(), 0) << diagnostics(first.get());
  first.reset();
  ASSERT_TRUE(worker_->wait_log("bootstrap connection closed — will reconnect")) << diagnostics(nullptr);

  { std::ofstream(go) << "go"; }
  // The report fails while the master is away, and is tried again after a growing delay.
  auto failed = worker_->wait_log("JobCompleted request failed — will retry", names_job(job_id));
  ASSERT_TRUE(failed) << diagnostics(nullptr);
  EXPECT_EQ(failed->level, "WARN");
  EXPECT_EQ(failed->field("retry_in_ms"), "1000");
  auto again = worker_->wait_log(
      "JobCompleted request failed — will retry",
      [&](const LogLine& l) { return l.field("job_id") == job_id && l.field("retry_in_ms") == "2000"; });
  ASSERT_TRUE(again) << diagnostics(nullptr);
  EXPECT_TRUE(worker_->logs("registration request outbound failure").empty()) << diagnostics(nullptr);

  Master second({"--port", std::to_string(port), "--ws-port", "0", "--key-file", key.string()});
  ASSERT_TRUE(second.started()) << second.transcript();
  auto done = second.wait_for([&](const Event& e) { return is_job(e, "job_completed", job_id); });
  ASSERT_TRUE(done) << diagnostics(&second);
  EXPECT_TRUE(flag(*done, "success"));
  EXPECT_EQ(str(*done, "output"), "done during the outage");
  EXPECT_EQ(str(*done, "peer_id"), worker_->peer_id());
  auto acked = worker_->wait_log("master acknowledged JobCompleted", names_job(job_id));
  ASSERT_TRUE(acked) << diagnostics(&second);
  EXPECT_TRUE(fs::is_empty(worker_->job_tmp())) << diagnostics(&second);
}

// The master (also the bootstrap) stops while a job runs; the job ends during the outage and its
// report is written to the state directory; the worker is SIGKILLed, and a crash is simulated
// around the kept report (a write cut short, a truncated file from an earlier run). The worker
// starts again with the same key and state directory, and once the master is back the kept
// report arrives, from the same peer id, and its file is gone.
TEST_F(ReportDelivery, AReportKeptOnDiskOutlivesAKilledWorker) {
  const std::string job_id = "e2e00013-killed";
  const auto master_key = files_.path() / "master.key";
  const auto go = files_.path() / "go";
  const auto state = files_.path() / "state";
  const auto reports = state / "reports";
  auto job = files_.write("job.py", "import os, time\n"
                                    "while not os.path.exists('" + go.string() + "'):\n"
                                    "    time.sleep(0.05)\n"
                                    "print('kept across a restart')\n");
  auto first = std::make_unique<Master>(std::vector<std::string>{
      "--key-file", master_key.string(), "--job", job.string(), "--job-id", job_id, "--max-duration", "300"});
  ASSERT_TRUE(first->started()) << first->transcript();
  const std::uint16_t port = first->tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = first->tcp_addr();
  options.extra_env["WORKER_KEYPAIR_PATH"] = (files_.path() / "keys" / "worker.keypair").string();
  options.extra_env["WORKER_STATE_DIR"] = state.string();
  worker_ = std::make_unique<Worker>(options);
  const std::string peer_id = worker_->peer_id();

  auto ack = first->wait_for("job_ack");
  ASSERT_TRUE(ack) << diagnostics(first.get());
  ASSERT_TRUE(flag(*ack, "accepted")) << diagnostics(first.get());
  ASSERT_EQ(first->stop(), 0) << diagnostics(first.get());
  first.reset();
  ASSERT_TRUE(worker_->wait_log("bootstrap connection closed — will reconnect")) << diagnostics(nullptr);

  { std::ofstream(go) << "go"; }
  // The first send fails while the master is away; the report's file is written meanwhile.
  ASSERT_TRUE(worker_->wait_log("JobCompleted request failed — will retry", names_job(job_id))) << diagnostics(nullptr);
  std::vector<fs::path> kept;
  const auto written_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    kept.clear();
    for (const auto& e : fs::directory_iterator(reports)) kept.push_back(e.path());
    if (kept.size() == 1 && kept[0].extension() == ".report") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < written_by);
  ASSERT_EQ(kept.size(), 1u) << diagnostics(nullptr);
  EXPECT_EQ(kept[0].extension(), ".report");

  worker_->signal(SIGKILL);
  ASSERT_TRUE(worker_->wait_exit()) << diagnostics(nullptr);
  worker_.reset();

  // What a crash may also leave: a write cut short, and a report cut short by something else.
  std::ifstream kept_file(kept[0], std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(kept_file)), std::istreambuf_iterator<char>());
  std::ofstream(reports / "00000000000000f0.report.tmp", std::ios::binary).write(whole.data(), 20);
  std::ofstream(reports / "00000000000000f1.report", std::ios::binary)
      .write(whole.data(), static_cast<std::streamsize>(whole.size() - 3));

  worker_ = std::make_unique<Worker>(options);
  EXPECT_EQ(worker_->peer_id(), peer_id);
  auto loaded = worker_->wait_log("kept JobCompleted reports loaded — sent once the master is identified");
  ASSERT_TRUE(loaded) << diagnostics(nullptr);
  EXPECT_EQ(loaded->field("reports"), "1");
  auto bad = worker_->wait_log("kept JobCompleted unreadable — set aside");
  ASSERT_TRUE(bad) << diagnostics(nullptr);
  EXPECT_EQ(bad->field("file"), "00000000000000f1.report");
  EXPECT_FALSE(fs::exists(reports / "00000000000000f0.report.tmp"));
  EXPECT_TRUE(fs::exists(reports / "00000000000000f1.report.bad"));

  Master second({"--port", std::to_string(port), "--ws-port", "0", "--key-file", master_key.string()});
  ASSERT_TRUE(second.started()) << second.transcript();
  const auto back = std::chrono::steady_clock::now();
  auto done = second.wait_for([&](const Event& e) { return is_job(e, "job_completed", job_id); });
  ASSERT_TRUE(done) << diagnostics(&second);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  std::cout << "kept report arrived " << took.count() << " ms after the master was back\n";
  EXPECT_TRUE(flag(*done, "success"));
  EXPECT_EQ(str(*done, "output"), "kept across a restart");
  EXPECT_EQ(str(*done, "peer_id"), peer_id);
  ASSERT_TRUE(worker_->wait_log("master acknowledged JobCompleted", names_job(job_id))) << diagnostics(&second);
  EXPECT_FALSE(fs::exists(kept[0])) << diagnostics(&second);
  // The job ran once: the restarted worker only sent what it had kept.
  EXPECT_EQ(worker_lines("executing job", job_id), 0u) << diagnostics(&second);
}

// The master resets the stream of the first report without answering: the worker names the
// job in its warning, sends the report again and the master answers that one.
TEST_F(ReportDelivery, AReportWhoseRequestFailsIsSentAgain) {
  const std::string job_id = "e2e00011-retry";
  auto job = files_.write("job.py", "print('reported twice')\n");
  Master master({"--drop-completed", "1", "--job", job.string(), "--job-id", job_id});
  ASSERT_TRUE(master.started()) << master.transcript();
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  worker_ = std::make_unique<Worker>(options);

  std::size_t cursor = 0;
  auto dropped = master.wait_next(&cursor, [&](const Event& e) { return is_job(e, "job_completed", job_id); });
  ASSERT_TRUE(dropped) << diagnostics(&master);
  EXPECT_FALSE(flag(*dropped, "answered"));
  auto answered = master.wait_next(&cursor, [&](const Event& e) { return is_job(e, "job_completed", job_id); });
  ASSERT_TRUE(answered) << diagnostics(&master);
  EXPECT_TRUE(flag(*answered, "answered"));
  EXPECT_EQ(str(*answered, "output"), "reported twice");

  auto failed = worker_->wait_log("JobCompleted request failed — will retry", names_job(job_id));
  ASSERT_TRUE(failed) << diagnostics(&master);
  EXPECT_EQ(failed->field("peer"), master.peer_id());
  ASSERT_TRUE(worker_->wait_log("master acknowledged JobCompleted", names_job(job_id))) << diagnostics(&master);
  EXPECT_EQ(worker_lines("sending JobCompleted to master", job_id), 2u) << diagnostics(&master);
  EXPECT_TRUE(worker_->logs("registration request outbound failure").empty()) << diagnostics(&master);
}

// A rejected report is done with: it is not sent again, here while a second job runs for
// longer than the first retry delays.
TEST_F(ReportDelivery, ARejectedReportIsNotSentAgain) {
  const std::string id = "e2e00012-reject";
  auto quick = files_.write("quick.py", "print('first')\n");
  auto slow = files_.write("slow.py", "import time\ntime.sleep(4)\nprint('second')\n");
  Master master({"--reject-completed", "--job", quick.string(), "--job", slow.string(), "--job-id", id});
  ASSERT_TRUE(master.started()) << master.transcript();
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  worker_ = std::make_unique<Worker>(options);

  const std::string first = id + "-1", second = id + "-2";
  auto rejected = worker_->wait_log("master rejected JobCompleted", names_job(first));
  ASSERT_TRUE(rejected) << diagnostics(&master);
  EXPECT_EQ(rejected->level, "WARN");
  EXPECT_NE(rejected->text.find("reason=report refused by local master"), std::string::npos) << rejected->text;
  ASSERT_TRUE(worker_->wait_log("master rejected JobCompleted", names_job(second))) << diagnostics(&master);

  EXPECT_EQ(master.all("job_completed", [&](const Event& e) { return str(e, "job_id") == first; }).size(), 1u)
      << diagnostics(&master);
  EXPECT_EQ(worker_lines("sending JobCompleted to master", first), 1u) << diagnostics(&master);
  EXPECT_EQ(worker_lines("JobCompleted request failed — will retry", first), 0u) << diagnostics(&master);
}

}  // namespace
}  // namespace vellumark::testing::e2e
