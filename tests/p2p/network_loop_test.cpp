// The network task on a host without peers: a finished job reaches result delivery, the end of
// the result queue leaves the other sources running, and only the shutdown signal ends the task,
// with its log line and the job queue's end released.
#include "common/keys.hpp"
#include "common/log.hpp"
#include "worker/p2p/host.hpp"
#include "worker/p2p/network_loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vellumark::worker::p2p {
namespace {

namespace asio = boost::asio;

// The log lines, shared between the run time's thread and the test.
struct Lines {
  std::mutex m;
  std::condition_variable changed;
  std::string text;

  // Waits until `part` shows up; false when it has not after a generous while.
  bool wait_for(std::string_view part) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, std::chrono::seconds(20),
                            [&] { return text.find(part) != std::string::npos; });
  }
};

// Sends the worker's log, DEBUG and up, into `lines` until the test installs another setting.
void capture_log(Lines& lines) {
  log::Settings settings;
  settings.filter = log::Filter::parse("vellumark_worker=debug");
  settings.color = false;
  settings.sink = [&lines](std::string_view line) {
    std::lock_guard lock(lines.m);
    lines.text.append(line);
    lines.changed.notify_all();
  };
  log::install(std::move(settings));
}

asio::awaitable<void> run_task(asio::any_io_executor strand, Ed25519KeyPair key, ResultReceiver results,
                               JobSender jobs, std::optional<NetworkEventQueue>& events,
                               std::optional<Result<void>>& ended,
                               std::string bootstrap_addr = "/ip4/127.0.0.1/tcp/9",
                               std::shared_ptr<lp::swarm::Swarm>* swarm = nullptr) {
  auto host = build_host(strand, key);
  if (!host) {
    ended = host.error();
    co_return;
  }
  events = host->events;
  if (swarm) *swarm = host->swarm;
  NodeState state{
      .host = std::move(*host),
      .local_peer_id = PeerId::from_public_key(key.public_key()),
      .bootstrap_connected = false,
      .bootstrap_peer_id = std::nullopt,
      .heartbeat_topic = std::string(kHeartbeatTopic),
      .capabilities = {},
      .auth_token = std::nullopt,
      .master_addr = std::nullopt,
      .started_at = Clock::now(),
      .bootstrap_addr = lp::Multiaddr::parse(bootstrap_addr).value(),
      .result_rx = std::move(results),
      .job_tx = std::move(jobs),
      .observed_addresses = {},
  };
  auto op = run_network_loop(std::move(state));
  ended = co_await std::move(op);
}

TEST(NetworkTask, ServesFinishedJobsUntilTheShutdownSignalAlone) {
  Lines lines;
  capture_log(lines);

  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  auto jobs = make_job_queue(strand);
  auto results = make_result_queue(strand);
  std::optional<NetworkEventQueue> events;
  std::optional<Result<void>> ended;
  auto key = Ed25519KeyPair::generate().value();
  asio::co_spawn(strand, run_task(strand, key, std::move(results.receiver), std::move(jobs.sender), events, ended),
                 asio::detached);
  auto sender = std::move(results.sender);
  asio::co_spawn(
      strand,
      [sender]() -> asio::awaitable<void> {
        JobOutcome outcome{"job-7", "done", true, false};
        co_await sender.send(std::move(outcome));
      },
      asio::detached);
  auto keep_running = asio::make_work_guard(io);  // the checks below post after the task ended
  std::thread runner([&io] { io.run(); });

  // The outcome reaches delivery, which keeps it while no master is known.
  EXPECT_TRUE(lines.wait_for("JobCompleted kept until it is job_id=job-7"));

  // The executor's end goes away: the events are still served.
  asio::post(strand, [&] {
    sender.release();
    events->post(lp::swarm::SwarmEvent{lp::swarm::NewListenAddr{lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/7").value()}});
  });
  EXPECT_TRUE(lines.wait_for("worker listening addr=/ip4/127.0.0.1/tcp/7"));

  std::promise<bool> still;
  asio::post(strand, [&] { still.set_value(!ended.has_value()); });
  EXPECT_TRUE(still.get_future().get());

  ASSERT_EQ(std::raise(SIGTERM), 0);
  EXPECT_TRUE(lines.wait_for("shutdown signal — stopping worker P2P"));

  // Once the task has ended the executor sees the job queue end.
  std::promise<bool> job_queue_ended;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto next = co_await jobs.receiver.receive();
        job_queue_ended.set_value(!next && jobs.receiver.ended());
      },
      asio::detached);
  EXPECT_TRUE(job_queue_ended.get_future().get());
  std::promise<bool> ok;
  asio::post(strand, [&] { ok.set_value(ended.has_value() && ended->has_value()); });
  EXPECT_TRUE(ok.get_future().get());

  io.stop();
  runner.join();
  log::install(log::Settings{});
}

// The network task running on a thread of its own with the worker's log captured, until the
// shutdown signal `stop` raises.
struct RunningTask {
  Lines lines;
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  std::optional<NetworkEventQueue> events;
  std::optional<Result<void>> ended;
  std::shared_ptr<lp::swarm::Swarm> swarm;
  std::thread runner;

  explicit RunningTask(std::string bootstrap_addr) {
    capture_log(lines);
    auto jobs = make_job_queue(strand);
    auto results = make_result_queue(strand);
    asio::co_spawn(strand,
                   run_task(strand, Ed25519KeyPair::generate().value(), std::move(results.receiver),
                            std::move(jobs.sender), events, ended, std::move(bootstrap_addr), &swarm),
                   asio::detached);
    runner = std::thread([this] { io.run(); });
  }
  ~RunningTask() {
    if (runner.joinable()) stop();
  }
  // Posts work to the strand, after the task's start, which sets `events` before its first wait.
  template <class F>
  void on_strand(F f) {
    asio::post(strand, std::move(f));
  }
  void stop() {
    EXPECT_EQ(std::raise(SIGTERM), 0);
    EXPECT_TRUE(lines.wait_for("shutdown signal — stopping worker P2P"));
    io.stop();
    runner.join();
    log::install(log::Settings{});
  }
};

PeerId new_peer() { return PeerId::from_public_key(Ed25519KeyPair::generate().value().public_key()); }

// A hole punch or a job stream failing is DEBUG when a stranger caused it, WARN on our own link
// (here the bootstrap, named by the configured bootstrap address).
TEST(NetworkTask, StrangersFailuresAreDebugOurOwnLinksWarn) {
  const auto own = new_peer();
  const auto stranger = new_peer();
  RunningTask task("/ip4/127.0.0.1/tcp/9/p2p/" + own.to_string());
  task.on_strand([&] {
    for (const auto* peer : {&stranger, &own}) {
      task.events->post(lp::dcutr::Event{lp::dcutr::Failed{.peer = *peer, .error = "no direct address"}});
      task.events->post(lp::request_response::Event{lp::request_response::InboundFailure{
          .peer = *peer, .connection = 1, .request_id = 1,
          .kind = lp::request_response::InboundFailureKind::Io, .error = "stream reset"}});
    }
  });

  struct Case {
    const PeerId* peer;
    std::string_view level;
  };
  for (const Case& c : {Case{&stranger, "DEBUG"}, Case{&own, " WARN"}}) {
    const std::string prefix = std::string(c.level) + " vellumark_worker::p2p::handler: ";
    EXPECT_TRUE(task.lines.wait_for(prefix + "NAT hole punch failed peer_id=" + c.peer->to_string()));
    EXPECT_TRUE(task.lines.wait_for(prefix + "job rr inbound failure peer=" + c.peer->to_string()));
  }
}

// The bootstrap is lost with its last connection only: a second one (an AutoNAT dial-back we
// made for it) closing leaves the link standing.
TEST(NetworkTask, TheBootstrapIsLostWithItsLastConnection) {
  const auto bootstrap = new_peer();
  RunningTask task("/ip4/127.0.0.1/tcp/9/p2p/" + bootstrap.to_string());
  task.on_strand([&] {
    task.events->post(lp::identify::Event{lp::identify::Received{.peer = bootstrap, .connection = 1, .info = {}}});
  });
  ASSERT_TRUE(task.lines.wait_for("bootstrap identified — registering peer_id=" + bootstrap.to_string()));
  auto closed = [&](lp::swarm::ConnectionId id, std::size_t remaining) {
    task.on_strand([&task, bootstrap, id, remaining] {
      task.events->post(lp::swarm::SwarmEvent{lp::swarm::ConnectionClosed{
          .peer = bootstrap, .connection = id, .role = lp::swarm::Role::Dialer,
          .address = lp::Multiaddr::parse("/ip4/127.0.0.1/tcp/9").value(), .remaining = remaining, .cause = "closed"}});
    });
  };
  const std::string lost = "bootstrap connection closed — will reconnect peer_id=" + bootstrap.to_string();
  closed(2, 1);
  // Events are handled in order: once this one is logged, the close before it was handled.
  task.on_strand([&] {
    task.events->post(lp::dcutr::Event{lp::dcutr::Failed{.peer = bootstrap, .error = "marker"}});
  });
  ASSERT_TRUE(task.lines.wait_for("error=marker"));
  {
    std::lock_guard lock(task.lines.m);
    EXPECT_EQ(task.lines.text.find(lost), std::string::npos) << task.lines.text;
  }
  closed(1, 0);
  EXPECT_TRUE(task.lines.wait_for(lost));
}

// Without a pin any peer announcing the master agent becomes the master; the one it replaces
// loses the protection its role gave it, so changing masters cannot grow the protected set.
TEST(NetworkTask, AReplacedMasterIsNoLongerProtected) {
  const auto first = new_peer();
  const auto second = new_peer();
  RunningTask task("/ip4/127.0.0.1/tcp/9");
  auto announce = [&](const PeerId& peer) {
    task.on_strand([&task, peer] {
      lp::identify::Info info;
      info.agent_version = "master/0.1.0";
      task.events->post(lp::identify::Event{lp::identify::Received{.peer = peer, .connection = 1, .info = info}});
    });
  };
  // Whether each peer is protected, read on the strand.
  auto protection = [&] {
    std::promise<std::pair<bool, bool>> p;
    task.on_strand([&] { p.set_value({task.swarm->is_protected(first), task.swarm->is_protected(second)}); });
    return p.get_future().get();
  };

  announce(first);
  ASSERT_TRUE(task.lines.wait_for("identified master — sending RegisterWorker peer_id=" + first.to_string()));
  EXPECT_EQ(protection(), std::make_pair(true, false));
  announce(second);
  ASSERT_TRUE(task.lines.wait_for("identified master — sending RegisterWorker peer_id=" + second.to_string()));
  EXPECT_EQ(protection(), std::make_pair(false, true));
}

}  // namespace
}  // namespace vellumark::worker::p2p
