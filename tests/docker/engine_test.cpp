// The container runner against a real engine (podman's Docker API service from scripts/engine).
// The socket is $VK_ENGINE_DIR/podman.sock (default /var/tmp/vellumark-engine); when the
// engine could not start, the ctest fixture leaves the reason in $VK_ENGINE_SKIP_FILE and
// every test here skips with it.
#include "job_support.hpp"
#include "worker/docker/docker_client.hpp"
#include "worker/docker/job_files.hpp"
#include "worker/docker/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vellumark::worker::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::JobSpecForTest;
using testing::TempDir;

std::string engine_socket() {
  const char* dir = std::getenv("VK_ENGINE_DIR");
  return std::string(dir && *dir ? dir : "/var/tmp/vellumark-engine") + "/podman.sock";
}

// Runs one coroutine to its end on an io_context of its own and blocks until then. An exception
// from the coroutine is rethrown in the completion handler, leaves through io.run() and so reaches
// the caller of run_sync().
template <class T>
T run_sync(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr ep, T v) {
    if (ep) std::rethrow_exception(ep);
    out = std::move(v);
  });
  io.run();
  // Relies on the handler having set `out`; the path with an exception never gets here.
  return std::move(*out);
}

// A plain GET on the engine, for what the runner itself never asks (listings).
boost::json::value engine_get(const std::string& target) {
  asio::io_context io;
  asio::local::stream_protocol::socket sock(io);
  sock.connect(asio::local::stream_protocol::endpoint(engine_socket()));
  // 11 means HTTP/1.1, which requires the Host header set below; over a unix socket its value
  // names no real host. The prefix fixes the API version, so `target` starts at the resource, as
  // in /images/json.
  http::request<http::string_body> req{http::verb::get, "/v1.45" + target, 11};
  req.set(http::field::host, "docker");
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  auto v = boost::json::parse(res.body());
  // Both listings are JSON arrays, while the engine reports an error as an object. Checking the
  // shape therefore catches error answers too, and the exception carries their status and text. A
  // body that is not JSON already throws in parse().
  if (!v.is_array()) throw std::runtime_error(fmt::format("GET {}: {} {}", target, res.result_int(), res.body()));
  return v;
}

// A file that cannot be opened gives an empty string, not an exception, so a missing result shows
// up as a failed comparison.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets its own directory and its own list of job ids. SetUp() lets the body run only
// when the engine answers, run() notes the id of each job it starts, and TearDown() asks the
// engine itself whether a container or image of those jobs remains. A test that makes a container
// with a job's name and expects it to survive the run has to remove it before its end.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The socket file is checked first, so the probe is made only when there is something to
    // connect to.
    bool up = std::filesystem::exists(engine_socket()) &&
              run_sync(probe_docker("unix://" + engine_socket(), ClientOptions{}));
    if (up) return;
    const char* reason_file = std::getenv("VK_ENGINE_SKIP_FILE");
    // The reason file is looked at only after the engine failed to answer, so a leftover file
    // cannot skip tests that could run. Without such a file a silent engine is a failure, not a
    // skip.
    if (reason_file && std::filesystem::exists(reason_file)) GTEST_SKIP() << read_text(reason_file);
    FAIL() << "no engine answers on " << engine_socket() << " (start it with scripts/engine start)";
  }

  // After every job: nothing of ours is left in the engine.
  void TearDown() override {
    // GoogleTest calls TearDown() after a skipped or failed SetUp() as well. There is then no
    // engine to ask, and engine_get() would throw on connect.
    if (IsSkipped() || jobs_.empty()) return;
    // Without `all=true` the engine lists running containers only, and a stopped one left behind
    // would go unnoticed.
    auto containers = engine_get("/containers/json?all=true");
    auto images = engine_get("/images/json");
    for (const auto& id : jobs_) {
      const std::string container = container_name(id);
      std::string repository = image_tag(id);
      // Cuts the tag off at the last colon, so that "name:latest" becomes "name" and an image left
      // under another tag is found too. image_tag() must give a name with a colon: without one,
      // rfind() returns npos and resize() throws.
      repository.resize(repository.rfind(':'));
      for (const auto& c : containers.as_array()) {
        for (const auto& name : c.at("Names").as_array()) {
          // A substring search, because the engine decorates names: the Docker API puts a slash
          // before container names, and podman puts a registry such as localhost/ before local
          // images.
          EXPECT_EQ(std::string(name.as_string()).find(container), std::string::npos) << "container left: " << name;
        }
      }
      for (const auto& img : images.as_array()) {
        const auto* tags = img.as_object().if_contains("RepoTags");
        // An image without tags may have null here or no field at all.
        if (!tags || !tags->is_array()) continue;
        for (const auto& tag : tags->as_array()) {
          EXPECT_EQ(std::string(tag.as_string()).find(repository), std::string::npos)
              << "image left: " << tag;
        }
      }
    }
  }

  testing::JobRun run(const JobSpecForTest& spec, std::string owner = {}) {
    // Noted before the job starts, so the cleanup check covers it even if the run throws.
    jobs_.push_back(spec.job_id);
    RunnerOptions o;
    o.endpoint = "unix://" + engine_socket();
    o.owner = std::move(owner);
    // Several runs within one test share the same directory, and it outlives them, so a test can
    // read what the job wrote after run() has returned.
    return testing::run_job(dir_.path(), spec, o);
  }

  TempDir dir_;
  std::vector<std::string> jobs_;
};

TEST_F(Engine, JobSucceedsWithItsOutputStderrIncludedAndWritesItsOutputDirectory) {
  JobSpecForTest spec;
  // Five lines are printed but four arrive: the one of blanks is dropped, and "  padded\t " loses
  // the white space at both ends.
  spec.code = R"(import sys
print("hello from the job", flush=True)
print("an error line", file=sys.stderr, flush=True)
print("   ", flush=True)
print("  padded\t ", flush=True)
open("/workspace/output/result.txt", "w").write("42")
print("last", flush=True)
)";
  auto r = run(spec);
  EXPECT_TRUE(r.result.success) << r.result.error;
  EXPECT_EQ(r.result.error, "");
  // The engine reads the two streams separately: stdout keeps its order, stderr may land anywhere.
  std::vector<std::string> stdout_lines;
  // Takes the stderr line out, so that the order of the rest can be compared exactly. The size
  // check and the search below then prove that it did arrive, once.
  for (const auto& l : r.lines) {
    if (l != "an error line") stdout_lines.push_back(l);
  }
  EXPECT_EQ(stdout_lines, (std::vector<std::string>{"hello from the job", "padded", "last"}));
  EXPECT_EQ(r.lines.size(), 4u);
  EXPECT_NE(std::find(r.lines.begin(), r.lines.end(), "an error line"), r.lines.end());
  // /workspace/output in the container is the `output` directory under the test's own, so the file
  // is still there once the container is gone.
  EXPECT_EQ(read_text(dir_.path() / "output" / "result.txt"), "42");
  EXPECT_TRUE(r.sender_released);
}

// Names in the engine are derived from the id, and not every id fits as it stands. Image
// repository names allow no upper case and cannot end on a separator; the first eight characters
// of "abcdefg-2" are "abcdefg-", which does. TearDown() looks for the leftovers of all four.
TEST_F(Engine, JobIdsOfEveryShapeRunInTheirOwnContainer) {
  // Upper case, a head ending on a separator, separator runs, and an ordinary id.
  for (const std::string& id : {std::string("JOB-7F3A-1"), std::string("abcdefg-2"), std::string("a.b_c.d-3"),
                                testing::fresh_job_id()}) {
    SCOPED_TRACE(id);
    JobSpecForTest spec;
    spec.job_id = id;
    spec.code = "print('ran')\n";
    auto r = run(spec);
    EXPECT_TRUE(r.result.success) << r.result.error;
    EXPECT_EQ(r.lines, std::vector<std::string>{"ran"});
  }
}

TEST_F(Engine, DaemonErrorsCarryTheDaemonsMessage) {
  // A fresh id that no job was run with, so the engine has no such image and both calls below must
  // fail.
  const std::string missing = image_tag(testing::fresh_job_id());
  // The coroutine uses the captures through the closure, which is a temporary. That works because
  // it lives to the end of this full expression and run_sync() finishes the coroutine within it.
  // Storing the awaitable and running it in a later statement would leave it with a dead closure.
  auto errors = run_sync([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto client = DockerClient::create(co_await asio::this_coro::executor, "unix://" + engine_socket());
    // A single element means that no client could be made. The size check after the run then fails
    // and prints this text.
    if (!client) co_return std::vector<std::string>{client.error().chain()};
    auto removed = co_await client->remove_image(missing);
    // An unexpected success is recorded as an empty string, which keeps the positions fixed and
    // fails the prefix check below.
    out.push_back(removed ? "" : removed.error().chain());
    boost::json::object config{{"Image", missing}};
    auto created = co_await client->create_container("vk-missing-image-test", config);
    out.push_back(created ? "" : created.error().chain());
    co_return out;
  }());
  ASSERT_EQ(errors.size(), 2u) << errors.front();
  EXPECT_TRUE(errors[0].starts_with("Docker responded with status code 404: ")) << errors[0];
  EXPECT_NE(errors[0].find("image not known"), std::string::npos) << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Docker responded with status code 404: ")) << errors[1];
  EXPECT_NE(errors[1].find("no such image"), std::string::npos) << errors[1];
}

TEST_F(Engine, FailuresOfTheJobItself) {
  struct Case {
    const char* name;
    std::string code;
    std::uint64_t memory_mb;
    std::string error;
    std::vector<std::string> lines;
  };
  // 137 is 128 + 9, a process ended by SIGKILL. In that case "start" has to be flushed, since a
  // killed interpreter never writes out its buffer; "bye" needs no flush, because sys.exit() ends
  // the interpreter in the normal way and empties it.
  const std::vector<Case> cases = {
      {"exit code 3", "import sys\nprint('bye')\nsys.exit(3)\n", 128, "container exited with code 3", {"bye"}},
      // Writing 300 MB under a 128 MiB limit (no swap beyond it) gets the job killed.
      {"over the memory limit", "print('start', flush=True)\nb = b'x' * (300 * 1024 * 1024)\nprint(len(b))\n", 128,
       "container exited with code 137", {"start"}},
      {"uncaught exception", "raise ValueError('boom')\n", 128, "container exited with code 1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobSpecForTest spec;
    spec.code = c.code;
    spec.memory_mb = c.memory_mb;
    auto r = run(spec);
    EXPECT_FALSE(r.result.success);
    EXPECT_EQ(r.result.error, c.error);
    // The lines between the first and the last of a traceback hold file names and positions, so
    // only the two ends are compared. They also show that stderr output arrives from a job that
    // fails.
    if (std::string(c.name) == "uncaught exception") {
      ASSERT_FALSE(r.lines.empty());
      EXPECT_EQ(r.lines.back(), "ValueError: boom");
      EXPECT_EQ(r.lines.front(), "Traceback (most recent call last):");
    } else {
      EXPECT_EQ(r.lines, c.lines);
    }
  }
}

TEST_F(Engine, JobPastItsLimitIsKilledAndKeepsEarlierLines) {
  JobSpecForTest spec;
  // stdout is not a terminal here, so Python would hold the lines back in its buffer and the kill
  // would lose them; hence the flushes. The sleep of 120 seconds is far beyond the limit of 10, so
  // the last print is never reached.
  spec.code = "import time\nprint('before 1', flush=True)\nprint('before 2', flush=True)\ntime.sleep(120)\nprint('never')\n";
  spec.max_dur = 10;
  auto r = run(spec);
  EXPECT_FALSE(r.result.success);
  EXPECT_EQ(r.result.error, "job timed out after 10s");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"before 1", "before 2"}));
}

TEST_F(Engine, OnlyTheLastFiveHundredLinesArrive) {
  JobSpecForTest spec;
  spec.code = "for i in range(600):\n    print(i)\n";
  auto r = run(spec);
  EXPECT_TRUE(r.result.success) << r.result.error;
  // Of the numbers 0 to 599 the first 100 are dropped, so the lines run from 100 to 599.
  ASSERT_EQ(r.lines.size(), 500u);
  EXPECT_EQ(r.lines.front(), "100");
  EXPECT_EQ(r.lines.back(), "599");
}

TEST_F(Engine, FailingPipInstallIsABuildError) {
  JobSpecForTest spec;
  spec.code = "print('never runs')\n";
  // No package of this name is expected to exist, so pip fails while the image is being built. No
  // container runs the code, which is why there are no lines at all, and the error names the
  // failing step.
  spec.requirements = "surely-not-a-package-vellumark-test\n";
  auto r = run(spec);
  EXPECT_FALSE(r.result.success);
  EXPECT_TRUE(r.result.error.starts_with("docker build error: ")) << r.result.error;
  EXPECT_NE(r.result.error.find("pip install"), std::string::npos) << r.result.error;
  EXPECT_TRUE(r.lines.empty());
}

// The first non-loopback IPv4 address of this machine, if any.
std::optional<std::string> host_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (auto* a = list; a && !out; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, so that test must come before the
    // family is read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) out = buf;
  }
  // `out` holds a copy of the text by now, so the list can go. The loop ends through its condition
  // and not by a return, so this line is reached in either case.
  freeifaddrs(list);
  return out;
}

TEST_F(Engine, ContainerIsLockedDown) {
  // A listener of this test on the machine's own address: the job must not reach it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // The socket is non-blocking for the sake of the accept() at the end, which must return at once
  // when nobody has connected.
  ASSERT_GE(listener, 0);
  // The port stays 0, so the kernel picks a free one at bind(); getsockname() then reads it back
  // for the job's script.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  auto host = host_address();
  inet_pton(AF_INET, host.value_or("127.0.0.1").c_str(), &addr.sin_addr);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  JobSpecForTest spec;
  // The script goes through fmt::format, which fills the two {} with address and port. Any other
  // brace added to the Python code, in a dict or an f-string for instance, has to be doubled.
  spec.code = fmt::format(R"(import os, socket
print("interfaces", " ".join(sorted(os.listdir("/sys/class/net"))))
for line in open("/proc/self/status"):
    if line.startswith(("CapEff", "CapPrm", "NoNewPrivs")):
        print(" ".join(line.split()))
try:
    socket.create_connection(("{}", {}), timeout=3)
    print("connected")
except OSError as e:
    print("no connection")
try:
    socket.getaddrinfo("deb.debian.org", 80)
    print("resolved")
except OSError:
    print("no name service")
print("oom_score_adj", open("/proc/self/oom_score_adj").read().strip())
import glob
print("pids.max", [open(p).read().strip() for p in glob.glob("/sys/fs/cgroup/pids*/pids.max") + glob.glob("/sys/fs/cgroup/pids.max")])
)",
                          host.value_or("127.0.0.1"), ntohs(addr.sin_port));
  auto r = run(spec);
  EXPECT_TRUE(r.result.success) << r.result.error;
  // Only the loopback interface exists, both capability sets are empty, and no_new_privs is set.
  // The script looks for pids.max in the places of both cgroup versions, and exactly one of them
  // must exist and hold 1024.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"interfaces lo", "CapPrm: 0000000000000000", "CapEff: 0000000000000000",
                                               "NoNewPrivs: 1", "no connection", "no name service",
                                               "oom_score_adj 1000", "pids.max ['1024']"}));
  sockaddr_in peer{};
  socklen_t plen = sizeof peer;
  // The job has ended by now, so a connection it had made would be waiting in the backlog. A
  // negative result means that there was none, whatever the script printed.
  EXPECT_LT(::accept(listener, reinterpret_cast<sockaddr*>(&peer), &plen), 0) << "the job reached the host";
  ::close(listener);
}

TEST_F(Engine, StaleContainerWithTheJobsNameFailsCreateAndRemovesTheImage) {
  JobSpecForTest spec;
  spec.code = "print('never runs')\n";
  // What a worker stopped during a job leaves behind.
  boost::json::object stale_config{{"Image", "python:3.11-slim"}};
  auto stale = run_sync([&]() -> asio::awaitable<Result<std::string>> {
    auto client = DockerClient::create(co_await asio::this_coro::executor, "unix://" + engine_socket());
    if (!client) co_return client.error();
    // Has to match the name the runner derives from the same id, or there is no conflict to test.
    auto name = "vk-" + spec.job_id.substr(0, 8);
    co_return co_await client->create_container(name, stale_config);
  }());
  ASSERT_TRUE(stale) << stale.error().chain();

  // run() is called without an owner and the stale container has no label, so it stays and the
  // create fails. That the image built for the job is gone again is checked in TearDown().
  auto r = run(spec);
  EXPECT_FALSE(r.result.success);
  EXPECT_TRUE(r.result.error.starts_with("create container: Docker responded with status code ")) << r.result.error;
  EXPECT_NE(r.result.error.find("already in use"), std::string::npos) << r.result.error;

  // The stale container bears the job's name, so TearDown() would report it if it were still
  // there. The checks since run() are EXPECTs, which do not end the test, so this removal is
  // reached even when they fail.
  auto removed = run_sync([&]() -> asio::awaitable<Result<void>> {
    auto client = DockerClient::create(co_await asio::this_coro::executor, "unix://" + engine_socket());
    if (!client) co_return client.error();
    co_return co_await client->remove_container(*stale);
  }());
  EXPECT_TRUE(removed) << removed.error().chain();
}

// The same, left by an earlier run of this worker (it carries the worker's label): removed,
// and the job runs.
TEST_F(Engine, AStaleContainerOfOursIsRemovedAndTheJobRuns) {
  JobSpecForTest spec;
  spec.code = "print('ran')\n";
  // The label's value is the same string that is passed to run() as owner below; the two have to
  // be changed together.
  boost::json::object stale_config{{"Image", "python:3.11-slim"},
                                   {"Labels", boost::json::object{{"vellumark.worker", "EngineTestPeer"}}}};
  auto stale = run_sync([&]() -> asio::awaitable<Result<std::string>> {
    auto client = DockerClient::create(co_await asio::this_coro::executor, "unix://" + engine_socket());
    if (!client) co_return client.error();
    co_return co_await client->create_container("vk-" + spec.job_id.substr(0, 8), stale_config);
  }());
  ASSERT_TRUE(stale) << stale.error().chain();
  auto r = run(spec, "EngineTestPeer");
  EXPECT_TRUE(r.result.success) << r.result.error;
  // The job's own output shows that the new container took over the name; a conflict would have
  // ended the run at the create step, as in the test above.
  EXPECT_EQ(r.lines, std::vector<std::string>{"ran"});
}

TEST_F(Engine, ProbeAnswersTrue) {
  // Repeats the probe from SetUp() on a new io_context, so a second probe in the same process must
  // succeed as well.
  EXPECT_TRUE(run_sync(probe_docker("unix://" + engine_socket(), ClientOptions{})));
}

}  // namespace
}  // namespace vellumark::worker::docker
