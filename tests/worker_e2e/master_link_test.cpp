// The link to the master heals by itself, and roles come from identity: the real worker against
// a bootstrap and a master that are separate peers (two local masters, the bootstrap announcing
// another agent).
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace vellumark::testing::e2e {
namespace {

constexpr const char* kBootstrapAgent = "bootstrap/0.1.0";

class MasterLinkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  }

  std::string diagnostics() const {
    std::string out;
    if (bootstrap_) out += "--- bootstrap:\n" + bootstrap_->transcript();
    if (master_) out += "--- master:\n" + master_->transcript();
    if (worker_) out += "--- worker:\n" + worker_->stdout_text() + worker_->stderr_text();
    return out;
  }

  TempDir files_;
  std::unique_ptr<Master> bootstrap_;
  std::unique_ptr<Master> master_;
  std::unique_ptr<Worker> worker_;
};

// The master (not the bootstrap) hangs up twice; each time the worker notices and, once the link
// is back (the worker's redial or the master's own dial, whichever comes first), registers again
// and takes the next job.
TEST_F(MasterLinkE2e, AMasterThatHangsUpIsRegisteredWithAgainOnceTheLinkIsBack) {
  bootstrap_ = std::make_unique<Master>(std::vector<std::string>{"--agent", kBootstrapAgent});
  ASSERT_TRUE(bootstrap_->started()) << bootstrap_->transcript();
  master_ = std::make_unique<Master>(std::vector<std::string>{"--control"});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  WorkerOptions options;
  options.bootstrap_addr = bootstrap_->tcp_addr();
  options.extra_env["WORKER_MASTER_ADDR"] = master_->tcp_addr();
  worker_ = std::make_unique<Worker>(options);
  auto job = files_.write("job.py", "print('after the hang-up')\n");

  ASSERT_TRUE(master_->wait_for("register_received")) << diagnostics();
  for (std::size_t round = 1; round <= 2; ++round) {
    master_->command("hangup");
    auto closed = worker_->wait_log("master connection closed", [&](const LogLine&) {
      return worker_->logs("master connection closed").size() >= round;
    });
    ASSERT_TRUE(closed) << diagnostics();
    EXPECT_EQ(closed->level, "WARN");
    EXPECT_EQ(closed->field("peer_id"), master_->peer_id());
    auto again = [&] { return master_->all("register_received").size() >= round + 1; };
    for (int i = 0; i < 2000 && !again(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(again()) << "round " << round << "\n" << diagnostics();
  }
  // Registered again: the master's jobs are taken.
  master_->command("jobs " + job.string() + " 1");
  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "output"), "after the hang-up");
  EXPECT_EQ(worker_->logs("worker successfully linked to user account").size(), 3u) << diagnostics();
  // The bootstrap never lost its role, nor was it taken for the master.
  auto bootstraps = worker_->logs("bootstrap identified — registering");
  ASSERT_EQ(bootstraps.size(), 1u) << diagnostics();
  EXPECT_EQ(bootstraps[0].field("peer_id"), bootstrap_->peer_id());
  EXPECT_TRUE(bootstrap_->all("register_received").empty()) << diagnostics();
}

// The master goes away and comes back with the same key on the same port, knowing nothing of
// the worker: only the worker's redial of the master address can bring the link back.
TEST_F(MasterLinkE2e, AMasterThatRestartsIsDialledAgainAndRegisteredWith) {
  bootstrap_ = std::make_unique<Master>(std::vector<std::string>{"--agent", kBootstrapAgent});
  ASSERT_TRUE(bootstrap_->started()) << bootstrap_->transcript();
  const auto key = files_.path() / "master.key";
  master_ = std::make_unique<Master>(std::vector<std::string>{"--key-file", key.string()});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  const std::string master_id = master_->peer_id();
  const std::uint16_t port = master_->tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = bootstrap_->tcp_addr();
  options.extra_env["WORKER_MASTER_ADDR"] = master_->tcp_addr();
  worker_ = std::make_unique<Worker>(options);
  ASSERT_TRUE(master_->wait_for("register_received")) << diagnostics();

  ASSERT_EQ(master_->stop(), 0) << diagnostics();
  master_.reset();
  ASSERT_TRUE(worker_->wait_log("master connection closed")) << diagnostics();
  // Dialled while it is away: those dials fail, and the link keeps trying.
  ASSERT_TRUE(worker_->wait_log("redialling master")) << diagnostics();

  auto job = files_.write("job.py", "print('restarted master')\n");
  master_ = std::make_unique<Master>(std::vector<std::string>{"--port", std::to_string(port), "--ws-port", "0",
                                                              "--key-file", key.string(), "--job", job.string(),
                                                              "--job-id", "e2e0000m-restart"});
  ASSERT_TRUE(master_->started()) << diagnostics();
  ASSERT_EQ(master_->peer_id(), master_id);
  auto reg = master_->wait_for("register_received");
  ASSERT_TRUE(reg) << diagnostics();
  EXPECT_TRUE(flag(*reg, "accepted"));
  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "output"), "restarted master");
  // The bootstrap stayed connected all along and was never taken for the master.
  EXPECT_EQ(worker_->logs("bootstrap identified — registering").size(), 1u) << diagnostics();
}

// The bootstrap is down at start and another peer (the master) dials the worker first: it is
// the master, not the bootstrap. The bootstrap, once up, is dialled and takes its role.
TEST_F(MasterLinkE2e, APeerArrivingWhileTheBootstrapIsDownDoesNotBecomeTheBootstrap) {
  const std::uint16_t port = free_tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  worker_ = std::make_unique<Worker>(options);
  auto failed = worker_->wait_log("outgoing connection error");
  ASSERT_TRUE(failed) << diagnostics();
  EXPECT_EQ(failed->level, "WARN") << "our own bootstrap's failure stays visible";

  master_ = std::make_unique<Master>(std::vector<std::string>{"--dial", worker_->listen_addr_with_id()});
  ASSERT_TRUE(master_->started()) << diagnostics();
  ASSERT_TRUE(master_->wait_for("register_received")) << diagnostics();
  EXPECT_TRUE(worker_->logs("bootstrap identified — registering").empty()) << diagnostics();

  bootstrap_ = std::make_unique<Master>(
      std::vector<std::string>{"--port", std::to_string(port), "--ws-port", "0", "--agent", kBootstrapAgent});
  ASSERT_TRUE(bootstrap_->started()) << diagnostics();
  auto identified = worker_->wait_log("bootstrap identified — registering");
  ASSERT_TRUE(identified) << diagnostics();
  EXPECT_EQ(identified->field("peer_id"), bootstrap_->peer_id());
  ASSERT_TRUE(bootstrap_->wait_for("rendezvous_registered")) << diagnostics();
  EXPECT_EQ(worker_->logs("bootstrap identified — registering").size(), 1u) << diagnostics();
  // One registration with the master: the bootstrap's arrival did not disturb it.
  EXPECT_EQ(master_->all("register_received").size(), 1u) << diagnostics();
}

// The bootstrap is down for the whole run and the master is a peer of its own at the configured
// address: the worker dials it from the start, without waiting for the bootstrap, and registers.
TEST_F(MasterLinkE2e, AConfiguredMasterIsDialledAndRegisteredWithWhileTheBootstrapIsDown) {
  master_ = std::make_unique<Master>(std::vector<std::string>{});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  WorkerOptions options;
  options.bootstrap_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(free_tcp_port());
  options.extra_env["WORKER_MASTER_ADDR"] = master_->tcp_addr();
  worker_ = std::make_unique<Worker>(options);

  auto reg = master_->wait_for("register_received");
  ASSERT_TRUE(reg) << diagnostics();
  EXPECT_TRUE(flag(*reg, "accepted"));
  EXPECT_TRUE(worker_->wait_log("worker successfully linked to user account")) << diagnostics();
  // One dial did it, and the bootstrap never answered.
  EXPECT_EQ(worker_->logs("dialing master").size(), 1u) << diagnostics();
  EXPECT_TRUE(worker_->logs("bootstrap identified — registering").empty()) << diagnostics();
  EXPECT_EQ(master_->all("register_received").size(), 1u) << diagnostics();
}

}  // namespace
}  // namespace vellumark::testing::e2e
