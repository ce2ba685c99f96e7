// 20 trivial jobs through the container runner against the same API sequence (build,
// create, start, wait, logs, remove container, remove image) issued by curl on the same
// engine, interleaved in one run. Prints the ratio runner / curl (goal: at most 1.05).
//
//   scripts/engine start && build/bench/container/container_bench [jobs]
//
// The engine socket is DOCKER_HOST when set, else the one scripts/engine uses.
#include "worker/docker/container_runner.hpp"
#include "worker/docker/job_files.hpp"
#include "worker/executor/output_queue.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Times the container runner and an equivalent chain of curl processes in alternate turns against
// one engine socket. main picks the endpoint, then gives each side of a round its own job id and a
// fresh directory holding code.py. runner_job drives the runner and a line counter on a private
// io_context, while curl_job expects context.tar and config.json on disk already and makes one
// blocking request after another. A round in which either side fails ends the run with status 1.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace vd = vellumark::worker::docker;
using Clock = std::chrono::steady_clock;

constexpr const char* kCode = "print('hello from a benchmark job')\n";

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs curl with `args`, its answer body into `out_file`; false when curl fails.
bool curl(const std::string& socket, std::vector<std::string> args, const fs::path& out_file) {
  // --fail turns HTTP statuses of 400 and above into a nonzero exit, which is how an API error
  // becomes false here; -sS hides the progress meter but keeps error messages.
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "--unix-socket", socket, "-o", out_file.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers reach into the strings of argv, so argv must not change before the spawn
  // returns. The list has to end in a null pointer.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, cargv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The runner's request sequence, by curl. The job directory already holds its files and
// the context archive, so only the API traffic is timed.
bool curl_job(const std::string& socket, const fs::path& dir, const std::string& job_id) {
  const std::string base = "http://docker/v1.45";
  const std::string tag = vd::image_tag(job_id);
  const fs::path out = dir / "answer";
  // Inside the query string the tag's colon has to be escaped, so the part before it is kept and
  // the rest written anew: x:latest becomes x%3Alatest.
  bool ok = curl(socket,
                 {"-X", "POST", "-H", "Content-Type: application/x-tar", "--data-binary", "@" + (dir / "context.tar").string(),
                  base + "/build?dockerfile=Dockerfile&t=" + tag.substr(0, tag.find(':')) + "%3Alatest&rm=true"},
                 out);
  ok = ok && curl(socket,
                  {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + (dir / "config.json").string(),
                   base + "/containers/create?name=" + vd::container_name(job_id)},
                  out);
  if (!ok) return false;
  // Each request writes its body to the same answer file, so the container id has to be read
  // before start replaces it.
  std::string answer = read_file(out);
  auto id = vd::parse_create_answer(answer);
  if (!id) return false;
  ok = curl(socket, {"-X", "POST", base + "/containers/" + *id + "/start"}, out);
  // Blocks until the container has stopped, so the logs request that follows gets the finished
  // output.
  ok = ok && curl(socket, {"-X", "POST", base + "/containers/" + *id + "/wait?condition=not-running"}, out);
  ok = ok && curl(socket,
                  {base + "/containers/" + *id +
                   "/logs?follow=false&stdout=true&stderr=true&since=0&timestamps=false&tail=500"},
                  out);
  // The call stands left of && so that both deletions run even after an earlier step failed, while
  // ok still remembers the failure. The container goes before the image it was created from.
  ok = curl(socket, {"-X", "DELETE", base + "/containers/" + *id + "?v=false&force=true&link=false"}, out) && ok;
  ok = curl(socket, {"-X", "DELETE", base + "/images/" + tag}, out) && ok;
  return ok;
}

bool runner_job(const std::string& endpoint, const fs::path& dir, const std::string& job_id, std::size_t& lines) {
  asio::io_context io;
  vellumark::worker::OutputQueue queue(io.get_executor());
  vellumark::worker::RunRequest req;
  req.job_id = job_id;
  req.job_dir = dir;
  req.output = queue.take_sender();
  std::optional<vellumark::worker::RunResult> result;
  vd::RunnerOptions options;
  options.endpoint = endpoint;
  asio::co_spawn(io, vd::run_in_container(std::move(req), std::move(options)),
                 [&](std::exception_ptr, vellumark::worker::RunResult r) { result = std::move(r); });
  // Counts lines while the runner works, adding to the caller's value without resetting it, and
  // ends at the first empty receive.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto line = co_await queue.receive()) ++lines;
      },
      asio::detached);
  io.run();
  return result && result->success;
}

fs::path fresh_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("vk-bench-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_file(dir / "code.py", kCode);
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 20;
  // atoi gives 0 for text that is no number, so such text, 0 and negatives all mean 20 jobs. The
  // per-job divisions at the end rely on a positive count.
  if (jobs <= 0) jobs = 20;
  const char* host = std::getenv("DOCKER_HOST");
  std::string endpoint = host && std::string_view(host).starts_with("unix://")
                             ? std::string(host)
                             : "unix://" + std::string(std::getenv("VK_ENGINE_DIR") ? std::getenv("VK_ENGINE_DIR")
                                                                                   : "/var/tmp/vellumark-engine") +
                                   "/podman.sock";
  std::string socket = endpoint.substr(7);
  if (!fs::exists(socket)) {
    fmt::print("container_bench: no engine at {} (start one with scripts/engine start)\n", socket);
    return 1;
  }

  Clock::duration runner_total{}, curl_total{};
  // One untimed round of each first: the base image's layers get cached for both.
  for (int i = -1; i < jobs; ++i) {
    // The untimed round has i = -1 and gets bnr00000-job and bnc00000-job; timed ones start at
    // 00001. The differing prefixes keep the two sides' ids and directories apart.
    std::string rid = fmt::format("bnr{:05d}-job", i + 1), cid = fmt::format("bnc{:05d}-job", i + 1);

    fs::path rdir = fresh_dir(rid.substr(0, 8));
    std::size_t lines = 0;
    // The runner starts from code.py alone, so any file it prepares for itself counts in its time,
    // unlike the curl side's.
    auto t0 = Clock::now();
    bool rok = runner_job(endpoint, rdir, rid, lines);
    auto t1 = Clock::now();

    fs::path cdir = fresh_dir(cid.substr(0, 8));
    write_file(cdir / "Dockerfile", vd::dockerfile_text(false));
    auto context = vd::build_context(cdir);
    if (!context) return 1;
    write_file(cdir / "context.tar", *context);
    fs::create_directories(cdir / "output");
    write_file(cdir / "config.json",
               boost::json::serialize(vd::container_config(vd::image_tag(cid), 128, cdir / "output")));
    fs::remove(cdir / "context.tar.tmp");
    auto t2 = Clock::now();
    bool cok = curl_job(socket, cdir, cid);
    auto t3 = Clock::now();

    fs::remove_all(rdir);
    fs::remove_all(cdir);
    // kCode prints a single line, so the runner must deliver exactly one; the log text fetched by
    // curl is not compared.
    if (!rok || !cok || lines != 1) {
      fmt::print("container_bench: job {} failed (runner {}, curl {}, lines {})\n", i + 1, rok, cok, lines);
      return 1;
    }
    if (i < 0) continue;
    runner_total += t1 - t0;
    curl_total += t3 - t2;
  }

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  fmt::print("container jobs: {}\n", jobs);
  fmt::print("runner: {:.1f} ms total, {:.1f} ms per job\n", ms(runner_total), ms(runner_total) / jobs);
  fmt::print("curl:   {:.1f} ms total, {:.1f} ms per job\n", ms(curl_total), ms(curl_total) / jobs);
  fmt::print("ratio runner/curl: {:.3f} (goal <= 1.05)\n", ms(runner_total) / ms(curl_total));
  return 0;
}
