// Network start-up on the real binary: the port choice and its warnings, the start-up errors
// with their contexts, and what the environment variables make it log.
#include "worker_process.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/socket.h>
#include <netinet/in.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vellumark::testing {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Every test gets its own directory, which serves the worker as HOME and as working directory, and
// its own base port, from which the addresses in the environment are built. The WorkerProcess
// objects are locals of a test body or helper, so they are destroyed, and their children killed,
// before TearDown removes the directory.
class NetworkStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    // A port window of our own, so parallel test binaries do not meet, below the kernel's
    // ephemeral range (32768 up) so that no other test's outgoing connection is given one of
    // its ports while the test holds or expects it free.
    base_ = static_cast<std::uint16_t>(10000 + (getpid() % 500) * 40);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds the whole environment of the child: the defaults first, then `extra`. Two entries of
  // the same name inside `extra` would both stay, because only the defaults are searched for a
  // match.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "NO_COLOR=1", "HOME=" + dir_,
                                  "WORKER__P2P_TCP_ADDR=/ip4/0.0.0.0/tcp/" + std::to_string(base_),
                                  "WORKER__P2P_QUIC_ADDR=/ip4/0.0.0.0/udp/" + std::to_string(base_) + "/quic-v1",
                                  // Nobody listens there: the dial fails in the background.
                                  "WORKER_BOOTSTRAP_ADDR=/ip4/127.0.0.1/tcp/" + std::to_string(base_ + 39)};
    // A test's own value replaces the default of the same name.
    for (auto& x : extra) {
      // The name keeps its '=', so a default goes only when the full name matches and not when one
      // name merely begins with another. Each entry must contain '=': without it npos + 1 wraps to
      // 0, the name is empty and every default would be erased.
      auto name = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& d) { return d.starts_with(name); });
    }
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Runs one worker through a full life and returns its log, read after the wait for its exit so
  // that the lines of the shutdown are in it too. The checks are EXPECT because gtest's ASSERT
  // macros need a function that returns void; a worker that never listened is still sent SIGTERM
  // and waited for.
  std::string run_until_listening(std::vector<std::string> extra) {
    WorkerProcess p(VK_WORKER_BINARY, env(std::move(extra)), dir_);
    EXPECT_TRUE(p.wait_for_stdout("worker listening", 20s)) << p.stdout_text() << p.stderr_text();
    p.signal(SIGTERM);
    auto st = p.wait_exit(20s);
    EXPECT_TRUE(st && st->exited && st->code == 0);
    return p.stdout_text();
  }

  std::string dir_;
  // First port of a window of 40. For process id 1234 it is 10000 + 234 * 40 = 19360, with the
  // window ending at 19399; the highest window is 29960 to 29999.
  std::uint16_t base_ = 0;
};

TEST_F(NetworkStartup, BusyPreferredPortMovesToTheNextFreeOne) {
  asio::io_context io;
  // The constructor binds and listens, which is enough to keep the TCP port busy until the test
  // ends; nothing has to accept. Only TCP is held here, so the QUIC move expected below does not
  // come from a busy UDP port. With base_ 19360 TCP moves to 19361 and QUIC to 19362.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), base_));
  const auto p = std::to_string(base_), p1 = std::to_string(base_ + 1), p2 = std::to_string(base_ + 2);
  auto out = run_until_listening({});
  // Each text is searched for on its own, so their order in the log is not checked. The line
  // ending in "err=" leaves the reason open.
  const std::string expected[] = {
      "DEBUG vellumark_worker::p2p: port busy, trying next port=" + p,
      "WARN vellumark_worker::p2p: preferred TCP port busy, using alternative preferred=" + p + " using=" + p1,
      // The QUIC search starts after the TCP port.
      "WARN vellumark_worker::p2p: preferred QUIC port busy, using alternative preferred=" + p + " using=" + p2,
      "WARN vellumark_worker::p2p: QUIC listener unavailable (non-fatal, using TCP+WS) addr=/ip4/0.0.0.0/udp/" + p2 +
          "/quic-v1 err=",
      "INFO vellumark_worker::p2p: added initial external address for rendezvous addr=/ip4/127.0.0.1/tcp/" + p1,
      "INFO vellumark_worker::p2p::handler: worker listening addr=/ip4/127.0.0.1/tcp/" + p1,
  };
  for (const auto& line : expected) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// Another process keeps trying to bind the preferred port while the worker starts: the worker
// must end up listening every time, on that port or the next, never failing between its choice
// of port and its listen.
TEST_F(NetworkStartup, RepeatedStartsListenWhileAnotherProcessWantsThePort) {
  // Shared with the contender thread, which reads it anew on each round. 0 means no port has been
  // chosen yet.
  std::atomic<std::uint16_t> contested{0};
  std::atomic<bool> stop{false};
  // Takes the port for about 300 microseconds, then frees it for as long, so the worker can meet
  // it in either state at each step of its start. A failed bind is expected whenever the worker
  // holds the port, and is ignored.
  std::thread contender([&] {
    while (!stop) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(contested.load());
      // Port 0 must be skipped, since binding it would make the kernel pick some unrelated port.
      if (a.sin_port != 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  constexpr int kStarts = 50;
  int listened = 0;
  for (int i = 0; i < kStarts; ++i) {
    // The preferred port goes from base_ to base_ + 36 in steps of two and then starts again: i =
    // 18 gives base_ + 36, i = 19 gives base_. A move to the next ports stays below base_ + 39,
    // the address the bootstrap dial uses.
    const auto port = static_cast<std::uint16_t>(base_ + 2 * (i % 19));
    // Set before the worker is started, so the contention covers its whole search for a port.
    contested = port;
    const auto p = std::to_string(port);
    WorkerProcess w(VK_WORKER_BINARY,
                    env({"WORKER__P2P_TCP_ADDR=/ip4/0.0.0.0/tcp/" + p,
                         "WORKER__P2P_QUIC_ADDR=/ip4/0.0.0.0/udp/" + p + "/quic-v1"}),
                    dir_);
    const bool up = w.wait_for_stdout("worker listening", 20s);
    w.signal(SIGTERM);
    auto st = w.wait_exit(20s);
    // EXPECT and not ASSERT: an early return would destroy the contender while it is still
    // joinable, which ends the test program through std::terminate.
    EXPECT_TRUE(up) << "start " << i << ": " << w.stdout_text() << w.stderr_text();
    EXPECT_TRUE(st && st->exited && st->code == 0) << "start " << i << ": " << w.stderr_text();
    listened += up ? 1 : 0;
  }
  // The flag must be set before the join, or the thread would loop on and the join would never
  // return.
  stop = true;
  contender.join();
  EXPECT_EQ(listened, kStarts);
}

TEST_F(NetworkStartup, EnvironmentDecidesWhatIsLogged) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Texts that end in a newline pin the whole value up to the end of the line. In the second case
  // two pairs of variables compete, and the expected lines show which of each pair wins.
  const Case cases[] = {
      {"no token, no master",
       {},
       {"WARN vellumark_worker::p2p: WORKER_AUTH_TOKEN not set — worker will not be linked to a user account",
        "WARN vellumark_worker::p2p: WORKER_MASTER_ADDR not set — worker will not dial master directly",
        "WARN vellumark_worker::p2p: WORKER_MASTER_PEER_ID not set — any peer announcing the master agent will be "
        "trusted"},
       {}},
      {"empty token counts as given, secrets stay out of the log",
       {"WORKER_AUTH_TOKEN=", "BOOTSTRAP_PEER_ID=whatever-text", "WORKER_BOOTSTRAP_PEER_ID=later",
        "WORKER_MASTER_ADDR=/ip4/10.1.2.3/tcp/9000", "WORKER__MASTER_ADDR=/ip4/10.9.9.9/tcp/1"},
       {"INFO vellumark_worker::p2p: using bootstrap peer_id from environment peer_id=whatever-text\n",
        "INFO vellumark_worker::p2p: master_addr configured — will dial after rendezvous registration "
        "master_addr=/ip4/10.1.2.3/tcp/9000\n"},
       {"WORKER_AUTH_TOKEN not set", "peer_id=later"}},
      {"token value never logged",
       {"WORKER_AUTH_TOKEN=very-secret-token-value"},
       {"worker identity established peer_id=12D3KooW", "INFO vellumark_worker: effective settings ", " auth_token=set "},
       {"very-secret-token-value"}},
  };
  // Each worker has exited before the next one starts, so all cases can use the same directory and
  // ports.
  for (const auto& c : cases) {
    auto out = run_until_listening(c.env);
    for (const auto& line : c.present) EXPECT_NE(out.find(line), std::string::npos) << c.name << ": " << line << "\n" << out;
    for (const auto& line : c.absent) EXPECT_EQ(out.find(line), std::string::npos) << c.name << ": " << line;
  }
}

TEST_F(NetworkStartup, ErrorsEndStartUpWithTheirContext) {
  const std::string bad_key = dir_ + "/bad.keypair";
  // The temporary stream is closed at the end of this statement, so the text is on disk before a
  // worker reads it.
  std::ofstream(bad_key) << "not a key";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string report_prefix;
  };
  // Only the start of the report is fixed; the wording of the cause after it is left open. The
  // second address is a well-formed one that fails at the dial, a later step than the parsing that
  // stops the first.
  const Case cases[] = {
      {"bootstrap address", {"WORKER_BOOTSTRAP_ADDR=not-a-multiaddr"}, "Error: bootstrap_addr\n\nCaused by:\n    "},
      {"bootstrap without transport", {"WORKER_BOOTSTRAP_ADDR=/ip4/127.0.0.1/udp/9/quic-v1"},
       "Error: dial bootstrap\n\nCaused by:\n    "},
      {"master pin", {"WORKER_MASTER_PEER_ID=not-a-peer-id"}, "Error: WORKER_MASTER_PEER_ID\n\nCaused by:\n    "},
      {"key file", {"WORKER_KEYPAIR_PATH=" + bad_key}, "Error: decode keypair " + bad_key + ": "},
  };
  for (const auto& c : cases) {
    WorkerProcess p(VK_WORKER_BINARY, env(c.env), dir_);
    // No signal is sent: the worker has to end by itself, and a timeout leaves `st` empty and
    // stops the test before it is dereferenced.
    auto st = p.wait_exit(30s);
    ASSERT_TRUE(st) << c.name;
    EXPECT_TRUE(st->exited && st->code == 1) << c.name;
    EXPECT_TRUE(p.stderr_text().starts_with(c.report_prefix)) << c.name << ": " << p.stderr_text();
    // No network task: nothing listened.
    EXPECT_EQ(p.stdout_text().find("worker listening"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vellumark::testing
