// The bootstrap (here also the master) goes away and comes back with the same key on the
// same port: the worker notices, dials it again, registers again and takes a job again.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

namespace vellumark::testing::e2e {
namespace {

TEST(BootstrapRestart, TheWorkerReconnectsRegistersAgainAndTakesTheNextJob) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  TempDir files;
  const auto key = files.path() / "master.key";
  auto first_job = files.write("first.py", "print('first master')\n");
  auto second_job = files.write("second.py", "print('second master')\n");

  auto first = std::make_unique<Master>(
      std::vector<std::string>{"--key-file", key.string(), "--job", first_job.string(), "--job-id", "e2e00008-a"});
  ASSERT_TRUE(first->started()) << first->transcript();
  const std::string master_id = first->peer_id();
  const std::uint16_t port = first->tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = first->tcp_addr();
  Worker worker(options);
  auto diagnostics = [&](Master* m) {
    return "--- master:\n" + (m ? m->transcript() : "") + "--- worker:\n" + worker.stdout_text() + worker.stderr_text();
  };

  auto done = first->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics(first.get());
  EXPECT_EQ(str(*done, "output"), "first master");
  ASSERT_EQ(first->stop(), 0) << diagnostics(first.get());
  first.reset();

  auto closed = worker.wait_log("bootstrap connection closed — will reconnect");
  ASSERT_TRUE(closed) << diagnostics(nullptr);
  EXPECT_EQ(closed->level, "WARN");
  EXPECT_EQ(closed->field("peer_id"), master_id);

  Master second({"--port", std::to_string(port), "--ws-port", "0", "--key-file", key.string(), "--job",
                 second_job.string(), "--job-id", "e2e00008-b"});
  ASSERT_TRUE(second.started()) << second.transcript();
  ASSERT_EQ(second.peer_id(), master_id);

  auto reconnecting = worker.wait_log("reconnecting to bootstrap");
  ASSERT_TRUE(reconnecting) << diagnostics(&second);
  EXPECT_EQ(reconnecting->level, "INFO");
  auto reg = second.wait_for("register_received");
  ASSERT_TRUE(reg) << diagnostics(&second);
  EXPECT_EQ(str(*reg, "worker_peer_id"), worker.peer_id());
  EXPECT_TRUE(flag(*reg, "accepted"));
  auto again = second.wait_for("job_completed");
  ASSERT_TRUE(again) << diagnostics(&second);
  EXPECT_EQ(str(*again, "job_id"), "e2e00008-b");
  EXPECT_EQ(str(*again, "output"), "second master");

  // Bootstrap and master were identified, and the worker registered, once per master run.
  EXPECT_EQ(worker.logs("bootstrap identified — registering").size(), 2u) << diagnostics(&second);
  EXPECT_EQ(worker.logs("sending RegisterWorker to master").size(), 2u) << diagnostics(&second);
  EXPECT_EQ(worker.logs("worker successfully linked to user account").size(), 2u) << diagnostics(&second);
}

// Nothing listens at the bootstrap address when the worker starts: it dials again every 10 s,
// as after a loss, and registers and takes a job once the bootstrap comes up.
TEST(BootstrapAbsentAtStart, TheWorkerDialsAgainUntilItComesUp) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  TempDir files;
  auto job = files.write("late.py", "print('late master')\n");
  const std::uint16_t port = free_tcp_port();
  WorkerOptions options;
  options.bootstrap_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  Worker worker(options);
  ASSERT_TRUE(worker.wait_log("outgoing connection error")) << worker.stdout_text();

  Master master({"--port", std::to_string(port), "--ws-port", "0", "--job", job.string(), "--job-id", "e2e00009-a"});
  ASSERT_TRUE(master.started()) << master.transcript();
  auto diagnostics = [&] { return "--- master:\n" + master.transcript() + "--- worker:\n" + worker.stdout_text(); };
  auto reconnecting = worker.wait_log("reconnecting to bootstrap");
  ASSERT_TRUE(reconnecting) << diagnostics();
  EXPECT_EQ(reconnecting->level, "INFO");
  auto done = master.wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "output"), "late master");
  EXPECT_EQ(worker.logs("bootstrap identified — registering").size(), 1u) << diagnostics();
}

// The bootstrap hangs up once; the worker dials it again once, and reconnect ticks that find
// the new connection open make no further dial and write no INFO line (each dial would open a connection of its own,
// observed by the bootstrap at a new ephemeral port).
TEST(BootstrapHangUp, ReconnectTicksWhileConnectedMakeNoDial) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  Master master({"--hang-up-after-ms", "200"});
  ASSERT_TRUE(master.started()) << master.transcript();
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  options.extra_env["VELLUMARK_LOG"] = "libp2p::swarm=debug";
  Worker worker(options);
  auto diagnostics = [&] { return "--- master:\n" + master.transcript() + "--- worker:\n" + worker.stdout_text(); };

  ASSERT_TRUE(worker.wait_log("bootstrap connection closed — will reconnect")) << diagnostics();
  // Two ticks after the reconnection: each finds the connection open.
  const std::string skipped = "bootstrap connection still open — skipping reconnect dial";
  ASSERT_TRUE(worker.wait_log(skipped, [&](const LogLine&) { return worker.logs(skipped).size() >= 2; }, 60s))
      << diagnostics();
  EXPECT_EQ(worker.logs("bootstrap identified — registering").size(), 2u) << diagnostics();
  // Only a tick that dialled says it reconnects (none did when the link was back before the
  // first tick); the ones that found the link open are quiet.
  EXPECT_LE(worker.logs("reconnecting to bootstrap").size(), 1u) << diagnostics();
  std::size_t to_master = 0;
  for (const auto& line : worker.logs("connection established")) {
    if (line.field("peer_id") == master.peer_id()) {
      ++to_master;
      EXPECT_EQ(line.field("connections"), "1") << line.text;
    }
  }
  EXPECT_EQ(to_master, 2u) << diagnostics();
  // None of the ephemeral ports the bootstrap saw us at is announced: the only confirmed
  // address stays the start-up one.
  EXPECT_EQ(worker.logs("external address confirmed — retrying rendezvous").size(), 1u) << diagnostics();
}

}  // namespace
}  // namespace vellumark::testing::e2e
