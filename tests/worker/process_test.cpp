// The real binary: exit statuses, the error report, the log filter variable.
#include "worker_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace vellumark::testing {
namespace {

using namespace std::chrono_literals;

class WorkerBinary : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A minimal environment: no WORKER_ variables unless a test adds them.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "NO_COLOR=1", "HOME=" + dir_};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  std::string dir_;
};

// True once the process has a handler for `sig` (the SigCgt mask of /proc/<pid>/status).
bool wait_until_catching(pid_t pid, int sig, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ULL << (sig - 1))) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The network task installs the shutdown handlers before it reports its listen addresses.
constexpr const char* kReady = "worker listening";
void settle() { std::this_thread::sleep_for(100ms); }

TEST_F(WorkerBinary, ConfigurationErrorIsReportedWithStatusOne) {
  WorkerProcess p(VK_WORKER_BINARY, env({"WORKER__HEARTBEAT_INTERVAL_SECS=45s"}), dir_);
  auto st = p.wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(p.stderr_text(),
            "Error: invalid type: string \"45s\", expected an integer for key `heartbeat_interval_secs` in the environment\n");
}

class ShutdownSignal : public WorkerBinary, public ::testing::WithParamInterface<int> {};

TEST_P(ShutdownSignal, EndsWithStatusZero) {
  WorkerProcess p(VK_WORKER_BINARY, env(), dir_);
  ASSERT_TRUE(p.wait_for_stdout(kReady, 20s)) << p.stderr_text();
  settle();
  p.signal(GetParam());
  auto st = p.wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited) << "killed by signal " << st->code;
  EXPECT_EQ(st->code, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignal, ::testing::Values(SIGINT, SIGTERM));

TEST_F(WorkerBinary, RunsWithStandardOutputClosed) {
  WorkerProcess p(VK_WORKER_BINARY, env(), dir_, /*close_stdout=*/true);
  // No start line to wait for: wait until the process catches SIGTERM (its handler is installed).
  ASSERT_TRUE(wait_until_catching(p.pid(), SIGTERM, 60s));
  p.signal(SIGTERM);
  auto st = p.wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
}

TEST_F(WorkerBinary, BadFilterRuleWarnsAndStartUpGoesOn) {
  WorkerProcess p(VK_WORKER_BINARY, env({"VELLUMARK_LOG=info,nonsense=loud"}), dir_);
  ASSERT_TRUE(p.wait_for_stdout(kReady, 20s));
  settle();
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait_exit(20s));
  EXPECT_NE(p.stderr_text().find("nonsense=loud"), std::string::npos) << p.stderr_text();
  EXPECT_NE(p.stdout_text().find(" INFO vellumark_worker: worker node starting\n"), std::string::npos) << p.stdout_text();
}

TEST_F(WorkerBinary, DockerSocketPathTooLongForAnAddressFallsBackToDirectExecution) {
  // An existing file at a path longer than a Unix socket address holds.
  std::filesystem::path deep = dir_;
  while (deep.string().size() < 200) deep /= std::string(40, 'd');
  std::filesystem::create_directories(deep);
  std::ofstream(deep / "docker.sock").put('\n');
  WorkerProcess p(VK_WORKER_BINARY, env({"DOCKER_HOST=unix://" + (deep / "docker.sock").string()}), dir_);
  ASSERT_TRUE(p.wait_for_stdout(kReady, 20s)) << p.stdout_text() << p.stderr_text();
  EXPECT_NE(p.stdout_text().find(" WARN vellumark_worker: Docker daemon not reachable — falling back to direct python3 "
                                 "execution (no isolation)\n"),
            std::string::npos)
      << p.stdout_text();
  settle();
  p.signal(SIGTERM);
  auto st = p.wait_exit(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0) << p.stderr_text();
}

// An engine that accepts the connection and never answers: the probe says what it does, gives
// up after its bound and start-up goes on without the engine.
TEST_F(WorkerBinary, AnEngineThatNeverAnswersHoldsStartUpOnlyForTheProbesBound) {
  const std::string sock = dir_ + "/silent.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Connections wait in the backlog: accepted by the kernel, never answered.
  ASSERT_EQ(::listen(listener, 16), 0);
  WorkerProcess p(VK_WORKER_BINARY, env({"DOCKER_HOST=unix://" + sock}), dir_);
  ASSERT_TRUE(p.wait_for_stdout(kReady, 60s)) << p.stdout_text() << p.stderr_text();
  const std::string out = p.stdout_text();
  const auto probing = out.find(" INFO vellumark_worker: probing Docker daemon endpoint=unix://" + sock + " timeout_secs=5\n");
  const auto gave_up = out.find(" WARN vellumark_worker: Docker daemon not reachable — falling back to direct python3 "
                                "execution (no isolation)\n");
  EXPECT_NE(probing, std::string::npos) << out;
  EXPECT_NE(gave_up, std::string::npos) << out;
  EXPECT_LT(probing, gave_up);
  settle();
  p.signal(SIGTERM);
  auto st = p.wait_exit(20s);
  ::close(listener);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0) << p.stderr_text();
}

TEST_F(WorkerBinary, ColoursStayOnWhenNoColorIsEmpty) {
  auto e = env();
  e[1] = "NO_COLOR=";
  WorkerProcess p(VK_WORKER_BINARY, e, dir_);
  ASSERT_TRUE(p.wait_for_stdout(kReady, 20s));
  settle();
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait_exit(20s));
  EXPECT_NE(p.stdout_text().find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace vellumark::testing
