// The road of a job through the real worker with jobs in containers: the engine is podman's
// Docker API from scripts/engine, started by the ctest fixture of tests/docker.
#include "e2e_support.hpp"

#include "worker/docker/job_files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace vellumark::testing::e2e {
namespace {

// An empty VK_ENGINE_DIR counts as unset.
std::string engine_socket() {
  const char* dir = std::getenv("VK_ENGINE_DIR");
  return std::string(dir && *dir ? dir : "/var/tmp/vellumark-engine") + "/podman.sock";
}

// Makes outputs comparable when the order of their lines is not fixed. A last line gives the same
// entry with or without its newline. Strings compare by unsigned bytes, so a line starting with
// "ü" comes after all ASCII ones.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

// One worker gets two jobs from one master, the first succeeding and the second exiting with 3.
// The two --job files are numbered in order, which gives the ids e2e0002c-1 and e2e0002c-2 awaited
// below.
TEST(ContainerRoad, JobsRunInContainersAndTheirReportsComeBack) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  TempDir files;
  auto ok = files.write("ok.py", "import sys\nprint('hello from a container')\nprint('\\u00fcn\\u00efcode \\u2713')\n"
                                 "print('to stderr', file=sys.stderr)\n");
  auto failing = files.write("fail.py", "import sys\nprint('before the failure', flush=True)\nsys.exit(3)\n");
  Master master({"--job", ok.string(), "--job", failing.string(), "--job-id", "e2e0002c", "--exit-when-done"});
  ASSERT_TRUE(master.started()) << master.transcript();
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  options.docker_host = "unix://" + engine_socket();
  Worker worker(options);
  // Reads both logs when it is called, so a failure message shows their state at that moment.
  auto diagnostics = [&] { return "--- master:\n" + master.transcript() + "--- worker:\n" + worker.stdout_text(); };

  // The start-up probe says which runner the jobs get.
  std::optional<LogLine> probe;
  // At most 3000 rounds with 20 ms of sleep, so at least a minute before giving up. Both outcomes
  // of the probe begin with "Docker daemon", while the line that announces the probe does not.
  for (int i = 0; i < 3000 && !probe; ++i) {
    for (auto& l : worker.all_logs()) {
      if (l.message.starts_with("Docker daemon")) probe = l;
    }
    if (!probe) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(probe) << diagnostics();
  // Without an engine the test is skipped only if the file named by VK_ENGINE_SKIP_FILE holds a
  // reason. An unset variable, a missing file or an empty one all leave `text` empty and make the
  // test fail, so an absent engine does not pass unnoticed.
  if (probe->message != "Docker daemon reachable — jobs will run in isolated containers") {
    const char* reason_file = std::getenv("VK_ENGINE_SKIP_FILE");
    std::ifstream reason(reason_file ? reason_file : "");
    std::stringstream text;
    text << reason.rdbuf();
    if (!text.str().empty()) GTEST_SKIP() << text.str();
    FAIL() << "no engine answers on " << engine_socket() << " (start it with scripts/engine start)\n" << diagnostics();
  }

  auto first = master.wait_for([](const Event& e) { return str(e, "event") == "job_completed" && str(e, "job_id") == "e2e0002c-1"; }, 300s);
  ASSERT_TRUE(first) << diagnostics();
  EXPECT_TRUE(flag(*first, "success")) << str(*first, "output");
  const std::string out1 = str(*first, "output");
  // Standard output keeps its order; standard error may land anywhere.
  EXPECT_EQ(sorted_lines(out1),
            (std::vector<std::string>{"hello from a container", "to stderr", "ünïcode ✓"}))
      << out1;
  // The sorted comparison has lost the order, so the two lines of standard output are checked here
  // on the raw text.
  EXPECT_LT(out1.find("hello from a container"), out1.find("ünïcode ✓"));
  EXPECT_EQ(str(*first, "error_message"), "");
  // The size counts bytes, not characters: "ünïcode ✓" has 9 characters but 13 bytes in UTF-8.
  EXPECT_EQ(num(*first, "result_size_bytes"), static_cast<std::int64_t>(out1.size()));

  auto second = master.wait_for([](const Event& e) { return str(e, "event") == "job_completed" && str(e, "job_id") == "e2e0002c-2"; }, 300s);
  ASSERT_TRUE(second) << diagnostics();
  EXPECT_FALSE(flag(*second, "success"));
  const std::string out2 = str(*second, "output");
  // The exit code is added as a last line after what the script printed, 18 + 1 + 28 = 47 bytes in
  // all, and the error message repeats the same text.
  EXPECT_EQ(out2, "before the failure\ncontainer exited with code 3");
  EXPECT_EQ(str(*second, "error_message"), out2);
  EXPECT_EQ(num(*second, "result_size_bytes"), static_cast<std::int64_t>(out2.size()));
  EXPECT_EQ(master.wait_exit(), 1) << diagnostics();  // one of the two failed

  for (const char* id : {"e2e0002c-1", "e2e0002c-2"}) {
    // Matches the message together with the job id, since the other job logs the same messages.
    auto has = [&](const char* message) {
      return worker.wait_log(message, [&](const LogLine& l) { return l.field("job_id") == id; }).has_value();
    };
    EXPECT_TRUE(has("received job assignment")) << id;
    EXPECT_TRUE(has("building Docker image")) << id;
    EXPECT_TRUE(has("container started")) << id;
    EXPECT_TRUE(has("Docker job complete, container removed")) << id;
    EXPECT_TRUE(has("sending JobCompleted to master")) << id;
    EXPECT_TRUE(has("master acknowledged JobCompleted")) << id;
  }
  // Looked up after both jobs have ended, so it shows that neither of them fell back to running on
  // the host.
  EXPECT_TRUE(worker.logs("spawning python3 (no Docker — direct execution)").empty());
}

// The engine's answer to GET path (under /v1.45), through curl on the engine's socket.
std::optional<boost::json::value> engine_get(const std::string& path) {
  // The shell gets the URL in single quotes, which keeps '?' and '&' in a query literal; the path
  // itself must therefore hold no single quote. With -f curl exits with an error on an HTTP status
  // of 400 or more. It connects to the socket, so the host in the URL is not looked up.
  std::string command = "curl -fsS --max-time 30 --unix-socket '" + engine_socket() + "' 'http://d/v1.45" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string body;
  char buf[4096];
  // Reads to the end of the output before pclose, so that curl is not cut off while it still
  // writes.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) body.append(buf, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return std::nullopt;
  return value;
}

// Names of the engine's containers (all states) and tags of its images.
std::vector<std::string> engine_names(const std::string& path, const char* key) {
  std::vector<std::string> out;
  auto answer = engine_get(path);
  // Records a failure as well as returning an empty list. Without it a failed query would look
  // like an engine with no containers, and the checks that something is gone would pass.
  EXPECT_TRUE(answer && answer->is_array()) << "engine query " << path << " failed";
  if (!answer || !answer->is_array()) return out;
  for (const auto& item : answer->as_array()) {
    const auto* names = item.as_object().if_contains(key);
    // An item whose key is absent or null, as RepoTags can be for an untagged image, has no names
    // to add.
    if (!names || !names->is_array()) continue;
    for (const auto& n : names->as_array()) {
      if (n.is_string()) out.emplace_back(n.as_string().c_str());
    }
  }
  return out;
}

// Sends METHOD path (under /v1.45) with a JSON body through curl; true on a success status.
bool engine_send(const std::string& method, const std::string& path, const std::string& body = "") {
  // The body also goes through the shell in single quotes: the double quotes of JSON pass
  // unchanged, but a single quote would end the argument.
  std::string command = "curl -fsS -o /dev/null --max-time 60 -X " + method + " --unix-socket '" + engine_socket() + "'";
  if (!body.empty()) command += " -H 'Content-Type: application/json' -d '" + body + "'";
  command += " 'http://d/v1.45" + path + "'";
  return std::system(command.c_str()) == 0;
}

// The Docker API lists container names with a leading slash, so the end is compared and not the
// whole name.
bool has_name_ending(const std::vector<std::string>& names, const std::string& suffix) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.ends_with(suffix); });
}
// Image tags can carry a registry in front of the name and a tag behind it, so the name is looked
// for anywhere in them.
bool has_name_containing(const std::vector<std::string>& names, const std::string& part) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.find(part) != std::string::npos; });
}

// SIGTERM while a container job runs: the worker kills and removes the container, removes
// the image and the job directory, reports nothing, and exits with status 0.
TEST(ContainerRoad, SigtermDuringAContainerJobLeavesNothingBehind) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  // Asks the engine directly before anything is started, since this test makes no sense with jobs
  // run outside containers.
  if (!engine_get("/version").has_value()) {
    const char* reason_file = std::getenv("VK_ENGINE_SKIP_FILE");
    std::ifstream reason(reason_file ? reason_file : "");
    std::stringstream text;
    text << reason.rdbuf();
    if (!text.str().empty()) GTEST_SKIP() << text.str();
    FAIL() << "no engine answers on " << engine_socket() << " (start it with scripts/engine start)";
  }
  const std::string job_id = "e2e0003s-sigterm";
  // Both names come from the worker's own functions, so the test looks for exactly what the worker
  // creates.
  const std::string container = worker::docker::container_name(job_id);
  const std::string image = worker::docker::image_tag(job_id);
  TempDir files;
  // The sleep is long enough that the job does not end by itself between the container's start and
  // the signal.
  auto job = files.write("sleep.py", "import time\nprint('started', flush=True)\ntime.sleep(120)\n");
  Master master({"--job", job.string(), "--job-id", job_id});
  ASSERT_TRUE(master.started()) << master.transcript();
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  options.docker_host = "unix://" + engine_socket();
  Worker worker(options);
  auto diagnostics = [&] { return "--- master:\n" + master.transcript() + "--- worker:\n" + worker.stdout_text(); };

  // The signal must not be sent earlier: during the image build there would be no running
  // container to remove.
  ASSERT_TRUE(worker.wait_log("container started", 300s)) << diagnostics();
  // Container and image must be seen now, or their absence after the exit would prove nothing, for
  // example if the names were wrong. The part of the image name before ':' is compared, without
  // its tag.
  ASSERT_TRUE(has_name_ending(engine_names("/containers/json?all=true", "Names"), container)) << diagnostics();
  ASSERT_TRUE(has_name_containing(engine_names("/images/json", "RepoTags"), image.substr(0, image.find(':'))))
      << diagnostics();

  worker.signal(SIGTERM);
  // The engine and the directory are examined only after the exit, when the worker can do no more
  // cleaning.
  auto status = worker.wait_exit();
  ASSERT_TRUE(status) << diagnostics();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0) << diagnostics();
  EXPECT_TRUE(worker.logs("sending JobCompleted to master").empty()) << diagnostics();
  EXPECT_EQ(worker.logs("job ended by shutdown, no result sent").size(), 1u) << diagnostics();
  EXPECT_TRUE(master.all("job_completed").empty()) << diagnostics();

  EXPECT_FALSE(has_name_ending(engine_names("/containers/json?all=true", "Names"), container)) << diagnostics();
  EXPECT_FALSE(has_name_containing(engine_names("/images/json", "RepoTags"), image.substr(0, image.find(':'))))
      << diagnostics();
  // The directory for jobs must itself still exist, because this form of is_empty throws on a
  // missing path.
  EXPECT_TRUE(std::filesystem::is_empty(worker.job_tmp())) << diagnostics();
}

// SIGKILL during a container job leaves its container (running), image and job directory.
// The next start with the same identity removes them (one INFO line with the counts), and a
// job whose id has the same first 8 bytes runs. What another worker labelled stays.
TEST(ContainerRoad, AStartAfterAKillDuringAContainerJobRemovesWhatTheJobLeft) {
  if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  if (!engine_get("/version").has_value()) {
    const char* reason_file = std::getenv("VK_ENGINE_SKIP_FILE");
    std::ifstream reason(reason_file ? reason_file : "");
    std::stringstream text;
    text << reason.rdbuf();
    if (!text.str().empty()) GTEST_SKIP() << text.str();
    FAIL() << "no engine answers on " << engine_socket() << " (start it with scripts/engine start)";
  }
  const std::string first_id = "e2e0004k-first";
  const std::string container = worker::docker::container_name(first_id);
  const std::string image = worker::docker::image_tag(first_id);
  const std::string repo = image.substr(0, image.find(':'));
  // The process id keeps the name apart from that of another test process using the same engine.
  const std::string foreign = "vk-foreign-" + std::to_string(::getpid());
  // The container is created but not started, and its label names a different worker. It is the
  // control: the clean-up below must leave it alone.
  ASSERT_TRUE(engine_send("POST", "/containers/create?name=" + foreign,
                          R"({"Image":"docker.io/library/python:3.11-slim","Labels":{"vellumark.worker":"AnotherPeer"}})"));

  TempDir files;
  auto job = files.write("sleep.py", "import time\nprint('started', flush=True)\ntime.sleep(300)\n");
  Master master({"--job", job.string(), "--job-id", first_id});
  ASSERT_TRUE(master.started()) << master.transcript();
  WorkerOptions options;
  options.bootstrap_addr = master.tcp_addr();
  options.docker_host = "unix://" + engine_socket();
  Worker worker(options);
  ASSERT_TRUE(worker.wait_log("container started", 300s)) << worker.stdout_text();
  // SIGKILL cannot be caught, so the worker has no chance to clean up. The three checks after the
  // exit confirm that container, image and job directory are really left over.
  worker.signal(SIGKILL);
  ASSERT_TRUE(worker.wait_exit());
  ASSERT_TRUE(has_name_ending(engine_names("/containers/json?all=true", "Names"), container));
  ASSERT_TRUE(has_name_containing(engine_names("/images/json", "RepoTags"), repo));
  ASSERT_FALSE(std::filesystem::is_empty(worker.job_tmp()));

  auto second = files.write("second.py", "print('second job ran')\n");
  // Both ids begin with the 8 bytes "e2e0004k", so the new job would meet leftovers filed under
  // that shared part. The restarted worker is pointed at this master and not at the first one.
  Master second_master({"--job", second.string(), "--job-id", "e2e0004k-second", "--exit-when-done"});
  ASSERT_TRUE(second_master.started()) << second_master.transcript();
  options.bootstrap_addr = second_master.tcp_addr();
  // The home of the killed worker is used again, which gives the new one the same identity and so
  // lets it recognise the leftovers as its own.
  options.home = worker.dir();
  Worker restarted(options);
  auto diagnostics = [&] { return "--- master:\n" + second_master.transcript() + "--- worker:\n" + restarted.stdout_text(); };
  auto removed = restarted.wait_log("removed what an earlier run left", 120s);
  ASSERT_TRUE(removed) << diagnostics();
  // Exactly one of each: a second container in the count would mean that one belonging to somebody
  // else was taken too.
  EXPECT_EQ(removed->field("containers"), "1");
  EXPECT_EQ(removed->field("images"), "1");
  EXPECT_EQ(removed->field("job_dirs"), "1");
  auto done = second_master.wait_for("job_completed", 300s);
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_TRUE(flag(*done, "success")) << str(*done, "output");
  EXPECT_EQ(str(*done, "output"), "second job ran");

  EXPECT_FALSE(has_name_ending(engine_names("/containers/json?all=true", "Names"), container)) << diagnostics();
  EXPECT_FALSE(has_name_containing(engine_names("/images/json", "RepoTags"), repo)) << diagnostics();
  EXPECT_TRUE(std::filesystem::is_empty(restarted.job_tmp())) << diagnostics();
  // The query needs all=true, because this container was never started and the engine lists only
  // running ones by default.
  EXPECT_TRUE(has_name_ending(engine_names("/containers/json?all=true", "Names"), foreign)) << "another's was removed";
  engine_send("DELETE", "/containers/" + foreign + "?force=true");

  // Turns the time of day in a log line into seconds, reading hours at offset 11, minutes at 14
  // and seconds with their fraction at 17. A time of 12:30:15.250000 gives 43200 + 1800 + 15.25 =
  // 45015.25. The date is not read, so a difference is meaningful only within one day; the figure
  // is printed and not checked.
  auto stamp = [](const LogLine& l) {
    const std::string& t = l.text;
    return std::stoi(t.substr(11, 2)) * 3600.0 + std::stoi(t.substr(14, 2)) * 60.0 + std::stod(t.substr(17, 9));
  };
  auto all = restarted.all_logs();
  std::cout << "[ figure ] engine leftovers removed " << stamp(*removed) - stamp(all.front())
            << " s after the restarted worker's first log line\n";
}

}  // namespace
}  // namespace vellumark::testing::e2e
