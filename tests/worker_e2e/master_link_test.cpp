// Roles come from identity: the real worker against a bootstrap and a master that are separate
// peers (two local masters, the bootstrap announcing another agent).
#include "e2e_support.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vellumark::testing::e2e
