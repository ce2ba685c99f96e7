// The client and the runner against a scripted daemon: the exact requests of a job, and the
// failures a real engine cannot produce on demand.
#include "fake_daemon.hpp"
#include "job_support.hpp"
#include "worker/docker/job_files.hpp"
#include "worker/docker/leftovers.hpp"
#include "worker/engine_watch.hpp"
#include "worker/executor/direct_runner.hpp"
#include "worker/docker/probe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace vellumark::worker::docker {
namespace {

using namespace std::chrono_literals;
using testing::chunked_reply;
using testing::FakeDaemon;
using testing::http_reply;
using testing::JobSpecForTest;
using testing::log_frame;
using testing::Reply;
using testing::TempDir;

// The names expected below carry the part before the first dash: image vellumark-job-abcdef12,
// container vk-abcdef12. A change here has to be carried into the expected requests and the
// scripted image route.
constexpr const char* kJobId = "abcdef12-0000-1111";

// One value bounds both the wait for an answer and the silence allowed inside a build stream, so a
// test that shortens it speeds up both kinds of stall.
RunnerOptions options_for(const FakeDaemon& d, std::chrono::milliseconds answer_timeout = 2s) {
  RunnerOptions o;
  o.endpoint = d.endpoint();
  o.client.answer_timeout = answer_timeout;
  o.client.build_idle_timeout = answer_timeout;
  return o;
}

// Runs one job against the happy routes, then checks the result, the forwarded lines and each
// request in turn. The daemon matches on method and path alone, so wrong queries, headers or
// bodies would still be answered with success; the checks on the recorded requests are what
// catches them.
TEST(FakeDaemonJob, SendsExactlyTheExpectedRequestsAndForwardsTrimmedLogLines) {
  FakeDaemon daemon(FakeDaemon::happy_routes());
  TempDir dir;
  JobSpecForTest spec;
  spec.job_id = kJobId;
  spec.code = "print('hi')\n";
  spec.memory_mb = 256;
  auto run = testing::run_job(dir.path(), spec, options_for(daemon));

  EXPECT_TRUE(run.result.success);
  EXPECT_EQ(run.result.error, "");
  EXPECT_TRUE(run.sender_released);
  // Five lines come from seven frames: outer blanks are trimmed, the blank frame gives no line,
  // and each invalid byte turns into U+FFFD. The split character becomes two replacements on two
  // lines, because a frame's end also ends the line and the text is not joined across frames.
  EXPECT_EQ(run.lines, (std::vector<std::string>{"first line", "warn: on stderr", "caf\xEF\xBF\xBD", "\xEF\xBF\xBD ok",
                                                 "bad \xEF\xBF\xBD byte"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "output"));

  auto seen = daemon.requests();
  // ASSERT rather than EXPECT: the checks below index seen[0] to seen[6], which exist only if the
  // seven requests were made.
  ASSERT_EQ(daemon.request_lines(),
            (std::vector<std::string>{"POST /build", "POST /containers/create", "POST /containers/c0ffee/start",
                                      "POST /containers/c0ffee/wait", "GET /containers/c0ffee/logs",
                                      "DELETE /containers/c0ffee", "DELETE /images/vellumark-job-abcdef12:latest"}));
  for (const auto& r : seen) {
    EXPECT_TRUE(r.target.starts_with("/v1.45/")) << r.target;
    EXPECT_FALSE(r.host.empty());
  }
  EXPECT_EQ(seen[0].query, "dockerfile=Dockerfile&t=vellumark-job-abcdef12%3Alatest&rm=true&forcerm=true");
  EXPECT_EQ(seen[0].content_type, "application/x-tar");
  // Built again from the job directory after the run, so this relies on the job's files still
  // being there and on the same files giving the same archive bytes.
  auto expected_context = build_context(dir.path());
  ASSERT_TRUE(expected_context);
  EXPECT_EQ(seen[0].body, *expected_context);  // Dockerfile and code.py; "output" is a directory
  EXPECT_NE(seen[0].body.find("CMD [\"python\", \"/workspace/code.py\"]"), std::string::npos);

  EXPECT_EQ(seen[1].query, "name=vk-abcdef12");
  EXPECT_EQ(seen[1].content_type, "application/json");
  // Compared as serialized text, so the order of the keys counts as well as their values. The 256
  // has to match spec.memory_mb above.
  EXPECT_EQ(seen[1].body,
            boost::json::serialize(container_config("vellumark-job-abcdef12:latest", 256, dir.path() / "output")));
  EXPECT_EQ(seen[2].query, "");
  EXPECT_EQ(seen[3].query, "condition=not-running");
  EXPECT_EQ(seen[4].query, "follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=500");
  EXPECT_EQ(seen[5].query, "v=false&force=true&link=false");
  EXPECT_EQ(seen[6].query, "");
}

// One scripted failure: replies that replace the happy ones by key, and what the run must then
// report, request and forward. The default for lines suits runs that end before the log is read or
// whose log request fails; max_dur is in seconds, as the "1s" in the deadline case shows.
struct FailureCase {
  std::string name;
  FakeDaemon::Routes overrides;
  std::string error;  // exact, or a prefix when it ends with "..."
  std::vector<std::string> requests;
  std::vector<std::string> lines = {};
  std::uint64_t max_dur = 10;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A failed create leaves no container id, so there is no container to delete, but the image has
// been built by then and still has to go.
const std::vector<std::string> kUpToCreate = {"POST /build", "POST /containers/create",
                                              "DELETE /images/vellumark-job-abcdef12:latest"};
// The order matters, since the list is compared element by element: the log is fetched before the
// container is deleted, and the container goes before the image it was made from.
const std::vector<std::string> kWholeJob = {"POST /build",
                                            "POST /containers/create",
                                            "POST /containers/c0ffee/start",
                                            "POST /containers/c0ffee/wait",
                                            "GET /containers/c0ffee/logs",
                                            "DELETE /containers/c0ffee",
                                            "DELETE /images/vellumark-job-abcdef12:latest"};
const std::vector<std::string> kHappyLines = {"first line", "warn: on stderr", "caf\xEF\xBF\xBD", "\xEF\xBF\xBD ok",
                                              "bad \xEF\xBF\xBD byte"};

// Index 4 lies just after the wait (index 3) and before the logs, so the list passed in needs at
// least four entries. The argument is a copy, which leaves kWholeJob as it was.
std::vector<std::string> with_kill(std::vector<std::string> v) {
  v.insert(v.begin() + 4, "POST /containers/c0ffee/kill");
  return v;
}

// The message is pasted into the JSON as it is, so quotes in it must arrive already escaped, as in
// the Podman name case. The "response" field stays 500 whatever the status: the 409 cases expect
// 409 in the error, which shows that the code comes from the HTTP status line and not from the
// body.
Reply json_error(unsigned status, const std::string& message) {
  return http_reply(status, "application/json", R"({"cause":"c","message":")" + message + R"(","response":500})");
}

// How far each request list goes follows from the step that fails. A failed build is followed by
// no request at all, a failed create by the removal of the image, and a failed start by the
// removal of container and image. After a failed wait the log is still fetched and both are still
// removed. A new case should pick its list by the same rule.
std::vector<FailureCase> failure_cases() {
  // BuildErrorRecord expects the "error" text rather than the detail's "pip failed", and the cut
  // record after it must not replace that error. WaitNeverAnswers sends not even a header, so the
  // 300 ms answer bound ends it, and max_dur 60 keeps the deadline out of the way. DeadlinePasses
  // does send its header and then stays silent past 300 ms until the 1 s deadline, so the answer
  // bound must not cover an open wait stream. Failing logs or removals leave the exit code as the
  // reported error.
  return {
      {"BuildErrorRecord",
       {{"POST /build", chunked_reply(200, "application/json",
                                      {R"({"stream":"STEP 1/5: FROM python:3.11-slim\n"})" "\n",
                                       R"({"errorDetail":{"message":"pip failed"},"error":"building at STEP \"RUN pip\": exit status 1"})" "\n",
                                       R"({"stream":"never read"})"})}},
       "docker build error: building at STEP \"RUN pip\": exit status 1",
       {"POST /build"}},
      {"BuildErrorStatus",
       {{"POST /build", json_error(500, "no space left on device")}},
       "build stream error: Docker responded with status code 500: no space left on device",
       {"POST /build"}},
      {"BuildGarbageAnswer",
       {{"POST /build", Reply{"garbage that is not HTTP\r\n\r\n", false}}},
       "build stream error: read answer: ...",
       {"POST /build"}},
      {"BuildNeverAnswers",
       {{"POST /build", Reply{"", true}}},
       "build stream error: read answer: Docker daemon did not answer in time",
       {"POST /build"}},
      {"BuildStreamStalls",
       {{"POST /build", chunked_reply(200, "application/json", {R"({"stream":"STEP 1/4"})" "\n"}, false)}},
       "build stream error: read answer: Docker daemon did not answer in time",
       {"POST /build"}},
      {"BuildStreamUndecodable",
       {{"POST /build", chunked_reply(200, "application/json", {"{\"stream\": oops}\n"})}},
       "build stream error: malformed JSON record: ...",
       {"POST /build"}},
      {"BuildStreamCutInsideRecord",
       {{"POST /build", chunked_reply(200, "application/json", {"{\"stream\":\"STE"})}},
       "build stream error: build stream ended inside a record",
       {"POST /build"}},
      {"CreateNameTakenPodman",
       {{"POST /containers/create", json_error(500, "the container name \\\"vk-abcdef12\\\" is already in use")}},
       "create container: Docker responded with status code 500: the container name \"vk-abcdef12\" is already in use",
       kUpToCreate},
      {"CreateNameTakenDocker",
       {{"POST /containers/create", json_error(409, "Conflict. The container name is already in use")}},
       "create container: Docker responded with status code 409: Conflict. The container name is already in use",
       kUpToCreate},
      {"CreateAnswerWithoutId",
       {{"POST /containers/create", http_reply(201, "application/json", "{}")}},
       "create container: create answer without Id",
       kUpToCreate},
      {"StartFails",
       {{"POST /containers/c0ffee/start", json_error(404, "no such container")}},
       "start container: Docker responded with status code 404: no such container",
       {"POST /build", "POST /containers/create", "POST /containers/c0ffee/start", "DELETE /containers/c0ffee",
        "DELETE /images/vellumark-job-abcdef12:latest"}},
      {"ExitCodeThree",
       {{"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {R"({"StatusCode":3})"})}},
       "container exited with code 3",
       kWholeJob,
       kHappyLines},
      {"NeverStartedPodman",
       {{"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {R"({"StatusCode":-1})"})}},
       "container exited with code -1",
       kWholeJob,
       kHappyLines},
      {"WaitEndsWithoutRecord",
       {{"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {})}},
       "wait stream ended unexpectedly",
       kWholeJob,
       kHappyLines},
      {"WaitErrorStatus",
       {{"POST /containers/c0ffee/wait", json_error(500, "wait failed")}},
       "Docker responded with status code 500: wait failed",
       kWholeJob,
       kHappyLines},
      {"WaitRecordWithoutStatusCode",
       {{"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {R"({"Error":{"Message":"x"}})"})}},
       "wait answer without StatusCode",
       kWholeJob,
       kHappyLines},
      {"WaitNeverAnswers",
       {{"POST /containers/c0ffee/wait", Reply{"", true}}},
       "read answer: Docker daemon did not answer in time",
       kWholeJob,
       kHappyLines,
       60},
      // The record never comes: the deadline passes, the container is killed (podman's 500
      // for the kill is ignored) and the log still arrives.
      {"DeadlinePasses",
       {{"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {}, false)},
        {"POST /containers/c0ffee/kill", json_error(500, "can only kill running containers")}},
       "job timed out after 1s",
       with_kill(kWholeJob),
       kHappyLines,
       1},
      {"LogsFailKeepResult",
       {{"GET /containers/c0ffee/logs", json_error(500, "no logs")},
        {"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {R"({"StatusCode":3})"})}},
       "container exited with code 3",
       kWholeJob},
      {"LogsBreakMidStreamKeepEarlierLines",
       {{"GET /containers/c0ffee/logs",
         chunked_reply(200, "application/octet-stream", {log_frame(1, "kept\n"), std::string("\x09garbage", 8)})},
        {"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {R"({"StatusCode":1})"})}},
       "container exited with code 1",
       kWholeJob,
       {"kept"}},
      {"RemovalsFailKeepResult",
       {{"DELETE /containers/c0ffee", json_error(500, "busy")},
        {"DELETE /images/vellumark-job-abcdef12:latest", json_error(409, "in use")},
        {"POST /containers/c0ffee/wait", chunked_reply(200, "application/json", {R"({"StatusCode":2})"})}},
       "container exited with code 2",
       kWholeJob,
       kHappyLines},
  };
}

class FakeDaemonFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FakeDaemonFailure, GivesTheRightResultAndCleansUp) {
  const auto& c = GetParam();
  auto routes = FakeDaemon::happy_routes();
  // Assignment through operator[] replaces a happy reply or adds a new route; insert() would keep
  // the happy reply and the failure would not happen.
  for (const auto& [k, v] : c.overrides) routes[k] = v;
  FakeDaemon daemon(routes);
  TempDir dir;
  JobSpecForTest spec;
  spec.job_id = kJobId;
  spec.code = "print('x')\n";
  spec.max_dur = c.max_dur;
  // 300 ms keeps the cases that never answer short, and lies well below each max_dur, the smallest
  // being 1 s, so an answer timeout and the job deadline cannot be mistaken for each other.
  auto run = testing::run_job(dir.path(), spec, options_for(daemon, 300ms));

  EXPECT_FALSE(run.result.success);
  // Cuts the three dots and compares the rest as a prefix: "build stream error: read answer: ..."
  // accepts whatever parser text follows the last space. Such cases leave the library's own
  // wording open.
  if (c.error.ends_with("...")) {
    EXPECT_TRUE(run.result.error.starts_with(c.error.substr(0, c.error.size() - 3))) << run.result.error;
  } else {
    EXPECT_EQ(run.result.error, c.error);
  }
  EXPECT_EQ(daemon.request_lines(), c.requests);
  EXPECT_EQ(run.lines, c.lines);
  EXPECT_TRUE(run.sender_released);
}

// The case name becomes part of the test name, so GoogleTest needs it to be unique and made of
// letters, digits and underscores, with no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, FakeDaemonFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(RunnerLocalFailures, DockerfileCannotBeWritten) {
  FakeDaemon daemon(FakeDaemon::happy_routes());
  boost::asio::io_context io;
  OutputQueue queue(io.get_executor());
  RunRequest req;
  req.job_id = kJobId;
  // The parent directory does not exist, so writing the Dockerfile fails first. The daemon is up
  // and would answer, which lets the empty request list at the end prove that the run stopped
  // before it contacted the engine.
  req.job_dir = "/nonexistent/vk-job";
  req.output = queue.take_sender();
  RunResult result;
  boost::asio::co_spawn(io, run_in_container(std::move(req), options_for(daemon)),
                        [&](std::exception_ptr, RunResult r) { result = std::move(r); });
  io.run();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error, "Dockerfile write error: No such file or directory (os error 2)");
  EXPECT_TRUE(daemon.requests().empty());
}

TEST(RunnerLocalFailures, MissingSocketIsAConnectError) {
  TempDir dir;
  JobSpecForTest spec;
  spec.job_id = kJobId;
  spec.code = "print('x')\n";
  RunnerOptions o;
  o.endpoint = "unix://" + (dir.path() / "missing.sock").string();
  auto run = testing::run_job(dir.path(), spec, o);
  EXPECT_FALSE(run.result.success);
  EXPECT_EQ(run.result.error, "docker connect: Docker socket " + (dir.path() / "missing.sock").string() +
                                  " not found: No such file or directory (os error 2)");
  EXPECT_TRUE(run.sender_released);
}

// With the worker's peer id as owner: the build and the container carry the owner label,
// and a container of the job's name that carries it (a run stopped mid-job) is removed before
// the create is tried again; one that does not stays.
TEST(FakeDaemonOwner, LabelsWhatItMakesAndRemovesOnlyItsOwnStaleContainer) {
  const std::string stale = R"({"Id":"old","Config":{"Labels":{"vellumark.worker":"PeerA"}}})";
  const std::string foreign = R"({"Id":"old","Config":{"Labels":{"vellumark.worker":"PeerB"}}})";
  // Also the expected end of the stale case. The script gives the second create the same 409, so
  // the run fails there although the old container was dealt with; what tells the two cases apart
  // is the request list.
  const std::string taken = "create container: Docker responded with status code 409: name in use";
  struct Case {
    const char* name;
    FakeDaemon::Routes overrides;
    std::string error;
    std::vector<std::string> requests;
  };
  // The stale container is deleted by its name, not by the scripted Id "old". That DELETE has no
  // route and gets a 404, yet the create is tried again, once. With the label of PeerB neither the
  // DELETE nor the second create may appear.
  const std::vector<Case> cases = {
      {"happy", {}, "", kWholeJob},
      {"stale container of ours",
       {{"POST /containers/create", json_error(409, "name in use")},
        {"GET /containers/vk-abcdef12/json", http_reply(200, "application/json", stale)}},
       taken,
       {"POST /build", "POST /containers/create", "GET /containers/vk-abcdef12/json", "DELETE /containers/vk-abcdef12",
        "POST /containers/create", "DELETE /images/vellumark-job-abcdef12:latest"}},
      {"another worker's container",
       {{"POST /containers/create", json_error(409, "name in use")},
        {"GET /containers/vk-abcdef12/json", http_reply(200, "application/json", foreign)}},
       taken,
       {"POST /build", "POST /containers/create", "GET /containers/vk-abcdef12/json",
        "DELETE /images/vellumark-job-abcdef12:latest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = FakeDaemon::happy_routes();
    for (const auto& [k, v] : c.overrides) routes[k] = v;
    FakeDaemon daemon(routes);
    TempDir dir;
    JobSpecForTest spec;
    spec.job_id = kJobId;
    spec.code = "print('x')\n";
    auto options = options_for(daemon);
    options.owner = "PeerA";
    auto run = testing::run_job(dir.path(), spec, options);
    EXPECT_EQ(run.result.error, c.error);
    EXPECT_EQ(daemon.request_lines(), c.requests);
    auto seen = daemon.requests();
    ASSERT_FALSE(seen.empty());
    // The labels value is percent-encoded JSON and decodes to {"vellumark.worker":"PeerA"}. It is
    // present only with an owner set; the job test without one expects the query to end at
    // forcerm=true.
    EXPECT_EQ(seen[0].query,
              "dockerfile=Dockerfile&t=vellumark-job-abcdef12%3Alatest&rm=true&forcerm=true"
              "&labels=%7B%22vellumark.worker%22%3A%22PeerA%22%7D");
    // The second request is the create in each of these cases, and its body is the container's
    // configuration. The label has to be here as well as on the build, because containers and
    // images are looked up separately at the next start.
    auto config = boost::json::parse(seen[1].body).as_object();
    EXPECT_EQ(config.at("Labels"), (boost::json::object{{"vellumark.worker", "PeerA"}}));
    const auto& host = config.at("HostConfig").as_object();
    EXPECT_EQ(host.at("PidsLimit"), kContainerPidsLimit);
    // 1000 is the highest value Linux accepts, which makes the container's processes the first
    // choice when the kernel has to free memory by killing.
    EXPECT_EQ(host.at("OomScoreAdj"), 1000);
  }
}

// The build's own bounds: its whole time and what it prints.
TEST(FakeDaemonBuild, EndsABuildThatRunsTooLongOrPrintsTooMuch) {
  struct Case {
    const char* name;
    Reply build;
    std::string error;
  };
  // Both bodies are left open, so the stream does not end by itself and a bound has to stop the
  // build. The second record is 4110 bytes long, 4096 of them filler, which is past the 1024
  // allowed below.
  const std::vector<Case> cases = {
      {"still building",
       chunked_reply(200, "application/json", {R"({"stream":"STEP 1/4"})" "\n"}, false),
       "build stream error: the image build ran longer than 1 s"},
      {"prints too much",
       chunked_reply(200, "application/json", {R"({"stream":")" + std::string(4096, 'x') + "\"}\n"}, false),
       "build stream error: the image build printed more than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = FakeDaemon::happy_routes();
    routes["POST /build"] = c.build;
    FakeDaemon daemon(routes);
    TempDir dir;
    JobSpecForTest spec;
    spec.job_id = kJobId;
    spec.code = "print('x')\n";
    // 10 s also becomes the idle bound of the build, far above the 1 s limit set next. With the
    // short value of the failure cases, the silence after the first record would end the build
    // with a different error.
    auto options = options_for(daemon, 10s);
    options.client.build_time_limit = 1s;
    options.client.max_build_output_bytes = 1024;
    auto run = testing::run_job(dir.path(), spec, options);
    EXPECT_FALSE(run.result.success);
    EXPECT_EQ(run.result.error, c.error);
    EXPECT_EQ(daemon.request_lines(), std::vector<std::string>{"POST /build"});
  }
}

// A start after a run that ended during a job: what carries this worker's label goes, by the
// daemon's own filter; containers before images.
TEST(EngineLeftovers, RemovesWhatCarriesTheOwnersLabel) {
  // These five routes are the whole script, so a request for anything else would get a 404. The
  // refused c2 stands between c1 and the images to show that one failed removal neither stops the
  // rest nor counts as removed.
  FakeDaemon daemon({{"GET /containers/json", http_reply(200, "application/json", R"([{"Id":"c1"},{"Id":"c2"}])")},
                     {"GET /images/json", http_reply(200, "application/json", R"([{"Id":"sha256:i1"}])")},
                     {"DELETE /containers/c1", http_reply(204, "text/plain", "")},
                     {"DELETE /containers/c2", json_error(500, "busy")},
                     {"DELETE /images/sha256:i1", http_reply(200, "application/json", "[]")}});
  boost::asio::io_context io;
  EngineLeftovers removed;
  boost::asio::co_spawn(io, remove_engine_leftovers(daemon.endpoint(), "PeerA"),
                        [&](std::exception_ptr, EngineLeftovers r) { removed = std::move(r); });
  io.run();
  EXPECT_EQ(removed.containers, 1u);
  EXPECT_EQ(removed.images, 1u);
  ASSERT_EQ(removed.errors.size(), 1u);
  EXPECT_EQ(removed.errors[0], "remove container: Docker responded with status code 500: busy");
  EXPECT_EQ(daemon.request_lines(), (std::vector<std::string>{"GET /containers/json", "DELETE /containers/c1",
                                                              "DELETE /containers/c2", "GET /images/json",
                                                              "DELETE /images/sha256:i1"}));
  auto seen = daemon.requests();
  const std::string filter = "filters=%7B%22label%22%3A%5B%22vellumark.worker%3DPeerA%22%5D%7D";
  // The filter decodes to {"label":["vellumark.worker=PeerA"]}. The fake ignores queries and would
  // list the same objects without it, so this check is what proves the selection by owner.
  // all=true is needed because Docker lists only running containers by default, and stopped ones
  // would be missed.
  EXPECT_EQ(seen[0].query, "all=true&" + filter);
  EXPECT_EQ(seen[3].query, filter);
}

// Without an engine at start, jobs run directly (or are refused when isolation is required);
// an engine that answers later is taken up before the next job, after its leftovers of ours
// are removed.
TEST(EngineWatch, TakesUpAnEngineThatAnswersLater) {
  for (bool require : {false, true}) {
    SCOPED_TRACE(require ? "isolation required" : "direct allowed");
    TempDir dir;
    // FakeDaemon chooses its own directory, but the watch needs its endpoint before the engine
    // exists. This fixed path stays empty at first and later becomes a link to the real socket.
    const auto link = dir.path() / "engine.sock";
    EngineWatch::Settings settings;
    settings.endpoint = "unix://" + link.string();
    settings.owner = "PeerA";
    settings.require_isolation = require;
    settings.direct = Runner(run_direct);
    // With a zero interval the second pick() probes again at once; a longer one could let it reuse
    // the first finding and miss the new engine.
    settings.reprobe_interval = 0s;
    EngineWatch watch(settings);
    // Each call gets its own io_context and runs it until the coroutine has finished, so one pick
    // ends before the next begins and the watch alone carries state between them.
    auto pick = [&] {
      boost::asio::io_context io;
      RunnerChoice choice;
      boost::asio::co_spawn(io, watch.pick(), [&](std::exception_ptr, RunnerChoice c) { choice = std::move(c); });
      io.run();
      return choice;
    };
    // target() gives a pointer only if the stored callable has exactly this function pointer type.
    // It compares types, not addresses, and is also null for an empty runner, so a false result
    // needs the separate check that a runner is set.
    auto is_direct = [](const RunnerChoice& c) { return c.runner.target<decltype(&run_direct)>() != nullptr; };

    auto before = pick();
    if (require) {
      EXPECT_EQ(before.refusal, std::string(kNoIsolationRefusal));
      EXPECT_FALSE(before.runner);
    } else {
      EXPECT_FALSE(before.refusal);
      EXPECT_TRUE(is_direct(before));
    }
    EXPECT_FALSE(watch.available());

    auto routes = FakeDaemon::happy_routes();
    // The happy routes have no listings, and the search for leftovers asks for both. Empty arrays
    // mean nothing to remove, so no DELETE shows up in the request list below.
    routes["GET /containers/json"] = http_reply(200, "application/json", "[]");
    routes["GET /images/json"] = http_reply(200, "application/json", "[]");
    FakeDaemon daemon(routes);
    std::filesystem::create_symlink(daemon.endpoint().substr(7), link);
    auto after = pick();
    EXPECT_FALSE(after.refusal);
    ASSERT_TRUE(after.runner);
    EXPECT_FALSE(is_direct(after));
    EXPECT_TRUE(watch.available());
    // The ping and both listings happen inside pick(), before it hands out the new runner. The
    // first pick() left no trace here because the daemon did not exist yet.
    EXPECT_EQ(daemon.request_lines(), (std::vector<std::string>{"GET /_ping", "GET /containers/json", "GET /images/json"}));
  }
}

// Runs one probe to its end on a private io_context. The result starts as true, so a false has to
// come from the completion handler and not from a handler that was never called.
bool probe(const std::string& endpoint, std::chrono::milliseconds timeout = 300ms) {
  boost::asio::io_context io;
  bool result = true;
  ClientOptions o;
  o.answer_timeout = timeout;
  boost::asio::co_spawn(io, probe_docker(endpoint, o), [&](std::exception_ptr, bool r) { result = r; });
  io.run();
  return result;
}

TEST(Probe, TrueOnlyForASuccessfulPing) {
  struct Case {
    const char* name;
    Reply ping;
    bool expected;
  };
  // The last two differ in the hang flag alone: with true the connection stays open and the
  // probe's 300 ms bound must end it, with false the client sees the stream end before any answer.
  for (const auto& c : {Case{"ok", http_reply(200, "text/plain", "OK"), true},
                        Case{"error status", json_error(500, "down"), false},
                        Case{"garbage", Reply{"SSH-2.0-OpenSSH\r\n\r\n", false}, false},
                        Case{"never answers", Reply{"", true}, false},
                        Case{"closes at once", Reply{"", false}, false}}) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon({{"GET /_ping", c.ping}});
    EXPECT_EQ(probe(daemon.endpoint()), c.expected);
    // One ping for each probe: a failed answer must not be followed by a retry.
    EXPECT_EQ(daemon.request_lines(), std::vector<std::string>{"GET /_ping"});
  }
  EXPECT_FALSE(probe("unix:///nonexistent/docker.sock"));
  {
    // The worker's own probe, with its own bound, against an engine that never answers.
    FakeDaemon silent({{"GET /_ping", Reply{"", true}}});
    boost::asio::io_context io;
    std::optional<bool> answered;
    // The qualified name selects the worker's function that takes just the endpoint, not the one
    // with ClientOptions used by probe() above. The optional tells a false answer from a handler
    // that did not run.
    boost::asio::co_spawn(io, vellumark::worker::probe_docker(silent.endpoint()), [&](std::exception_ptr, bool r) { answered = r; });
    io.run();
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered);
  }
  EXPECT_FALSE(probe("unix://"));
  TempDir dir;  // a path that exists but is no socket
  EXPECT_FALSE(probe("unix://" + dir.path().string()));
}

TEST(Probe, SocketPathLongerThanASocketAddressIsNotReachable) {
  // The path exists (so only its length is in the way) and is longer than sun_path holds.
  TempDir dir;
  // Each pass adds 41 characters, a slash and 40 letters: a 30-character start grows to 71, 112,
  // 153, 194 and then 235, where the loop stops. Several short names are used because one file
  // name may hold at most 255 bytes on common Linux file systems.
  std::filesystem::path deep = dir.path();
  while (deep.string().size() < 200) deep /= std::string(40, 'd');
  std::filesystem::create_directories(deep);
  const auto sock = deep / "docker.sock";
  testing::write_file(sock, "");
  boost::asio::io_context io;
  std::exception_ptr thrown;
  std::optional<bool> result;
  boost::asio::co_spawn(io, probe_docker("unix://" + sock.string(), ClientOptions{}), [&](std::exception_ptr e, bool r) {
    // When a coroutine throws, co_spawn passes a default value next to the exception, here false.
    // Without keeping the exception, a throw would look the same as the expected "not reachable".
    thrown = e;
    result = r;
  });
  io.run();
  EXPECT_FALSE(thrown);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);

  // The same path must already be refused when the client is created: no coroutine runs here. The
  // 107 in the message is Linux's 108-byte sun_path less the closing zero byte.
  auto client = DockerClient::create(io.get_executor(), "unix://" + sock.string());
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().chain().find("a Unix socket address holds at most 107"), std::string::npos)
      << client.error().chain();
}

TEST(Client, HeaderLargerThanTheLimitIsRefused) {
  // Written out by hand because http_reply() takes no extra headers. Apart from the 65,536-byte
  // value the answer is well formed, with status 200 and a two-byte body that matches its
  // Content-Length, so the size is the one reason to refuse it.
  std::string raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\nOK";
  FakeDaemon daemon({{"GET /_ping", Reply{raw, false}}});
  boost::asio::io_context io;
  auto client = DockerClient::create(io.get_executor(), daemon.endpoint());
  ASSERT_TRUE(client);
  Result<void> r;
  boost::asio::co_spawn(io, client->ping(), [&](std::exception_ptr, Result<void> x) { r = std::move(x); });
  io.run();
  ASSERT_FALSE(r);
  // Only the prefix is compared, which shows that the failure came while reading the answer to the
  // ping and leaves the wording of the limit error open.
  EXPECT_TRUE(r.error().chain().starts_with("ping: read answer: ")) << r.error().chain();
}

}  // namespace
}  // namespace vellumark::worker::docker
