// Idle memory of the registered worker against the master stand-in, part (c) of worker_e2e_bench
// on its own and split: total, anonymous (heap, arenas, stacks) and file-backed (code and
// read-only data of the binary and its libraries), peak, threads.
//   worker_idle_rss [RUNS]          RUNS fresh workers (3), each measured 2 s after registering
//   worker_idle_rss standin [SECS]  only the stand-in, for a worker started by hand (under
//                                   heaptrack, say): prints its address and peer id, then serves
//                                   for SECS seconds (60)
#include "../../tests/worker_e2e/e2e_support.hpp"
#include "master_standin.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

using namespace vellumark::testing::e2e;
using vellumark::bench::MasterStandin;

namespace {

void print_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"VmRSS:", "RssAnon:", "RssFile:", "VmHWM:", "Threads:"}) {
      if (line.starts_with(key)) std::printf("  %s\n", line.c_str());
    }
  }
}

int serve_standin(int seconds) {
  MasterStandin master;
  std::printf("%s %s\n", master.tcp_addr().c_str(), master.peer_id().c_str());
  std::fflush(stdout);
  std::printf("registered=%d\n", master.wait_registered(std::chrono::seconds(seconds)) ? 1 : 0);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "standin") return serve_standin(argc > 2 ? std::stoi(argv[2]) : 60);
  const int runs = first.empty() ? 3 : std::stoi(first);
  std::printf("== idle RSS after registration (goal: < 9.5 MiB)\n");
  for (int i = 0; i < runs; ++i) {
    MasterStandin master;
    WorkerOptions options;
    options.bootstrap_addr = master.tcp_addr();
    options.auth_token = "bench-token";
    options.extra_env["WORKER_MASTER_PEER_ID"] = master.peer_id();
    Worker worker(options);
    if (!master.wait_registered(kWait)) {
      std::printf("worker_idle_rss: the worker did not register with the stand-in\n%s", worker.stdout_text().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("run %d: %.2f MiB\n", i + 1, static_cast<double>(rss_kib(worker.pid()).value_or(0)) / 1024.0);
    print_status(worker.pid());
  }
  return 0;
}
