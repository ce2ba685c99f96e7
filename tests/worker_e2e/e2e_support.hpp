// End-to-end support: the local master (tools/local-master/master.mjs) as a child process
// with its JSON events, and the real worker binary pointed at it, both on loopback.
#pragma once

#include "../worker/worker_process.hpp"

#include <boost/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vellumark::testing::e2e {

using namespace std::chrono_literals;
using Event = boost::json::object;

// Generous: the machine running the tests may be busy; nothing here measures time.
inline constexpr std::chrono::milliseconds kWait = 40s;

// The worker's command search path, so its jobs find the system's python3.
inline constexpr const char* kWorkerPath = "/usr/local/bin:/usr/bin:/bin";

// Why the local master cannot run here (node or its node_modules missing), or nullopt.
std::optional<std::string> local_master_unavailable();

// A TCP port that was free on 0.0.0.0 a moment ago (the worker moves on when it is taken).
std::uint16_t free_tcp_port();

// A directory removed again with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `text` to `name` inside and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path path_;
};

// master.mjs --print-json: every event line is kept, so a wait finds past events too.
class Master {
 public:
  // `args` come after --print-json; --port 0 and --ws-port 0 are added unless `args` has --port.
  explicit Master(std::vector<std::string> args);
  ~Master();  // SIGTERM, then SIGKILL when it does not stop
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  // Waits for the "listening" event; false when the master exited or timed out.
  bool started(std::chrono::milliseconds timeout = kWait);
  const std::string& peer_id() const { return peer_id_; }
  pid_t pid() const { return child_->pid(); }
  std::uint16_t tcp_port() const { return tcp_port_; }
  // "/ip4/127.0.0.1/tcp/PORT" (no /p2p/ part) and the same with "/p2p/<id>".
  std::string tcp_addr() const;
  std::string tcp_addr_with_id() const;

  // The first event (already seen or still to come) for which `match` holds.
  std::optional<Event> wait_for(const std::function<bool(const Event&)>& match,
                                std::chrono::milliseconds timeout = kWait);
  // The same, looking only at events from index `*cursor` on and moving it past the match.
  std::optional<Event> wait_next(std::size_t* cursor, const std::function<bool(const Event&)>& match,
                                 std::chrono::milliseconds timeout = kWait);
  std::optional<Event> wait_for(const std::string& event, std::chrono::milliseconds timeout = kWait);
  // Reads what has arrived so far without waiting; returns every event of that name.
  std::vector<Event> all(const std::string& event);
  // Events of that name seen so far that also satisfy `match`.
  std::vector<Event> all(const std::string& event, const std::function<bool(const Event&)>& match);

  // One line on the master's standard input (with --control).
  void command(const std::string& line);
  // SIGTERM and wait; the exit code, or nullopt when it had to be killed.
  std::optional<int> stop(std::chrono::milliseconds timeout = 15s);
  // Waits for the master to exit by itself (--exit-when-done).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait);

  // Every line read so far, for failure messages.
  std::string transcript() const;

 private:
  bool read_some(std::chrono::milliseconds timeout);
  void drain();

  std::unique_ptr<Child> child_;
  std::unique_ptr<LineReader> output_;
  std::optional<int> exit_code_;
  std::vector<Event> events_;
  std::vector<std::string> lines_;
  std::string peer_id_;
  std::uint16_t tcp_port_ = 0;
};

struct WorkerOptions {
  std::string bootstrap_addr;
  std::optional<std::string> auth_token = "e2e-token";
  // Unset: a socket that does not exist, so jobs run directly with python3.
  std::optional<std::string> docker_host;
  std::map<std::string, std::string> extra_env;
  // The directory of an earlier worker (its key file, so the same peer id, and its TMPDIR):
  // a restart. Unset: a fresh directory of its own.
  std::optional<std::filesystem::path> home;
};

// One log line of the worker, split into its parts.
struct LogLine {
  std::string level;
  std::string target;
  std::string message;
  std::string text;  // the whole line
  // The value of `name=` up to the next space (values here hold no spaces), or nullopt.
  std::optional<std::string> field(const std::string& name) const;
};

// The worker binary in a fresh directory (its key file and the jobs' TMPDIR live there).
class Worker {
 public:
  explicit Worker(const WorkerOptions& options);
  ~Worker();

  const std::filesystem::path& dir() const { return home_; }
  // The job directories' parent (TMPDIR of the worker).
  std::filesystem::path job_tmp() const { return home_ / "tmp"; }

  // Waits for the first line with exactly this message (level optional); nullopt on timeout.
  std::optional<LogLine> wait_log(const std::string& message, std::chrono::milliseconds timeout = kWait);
  std::optional<LogLine> wait_log(const std::string& message, const std::function<bool(const LogLine&)>& match,
                                  std::chrono::milliseconds timeout = kWait);
  // Lines with this message so far.
  std::vector<LogLine> logs(const std::string& message) const;
  std::vector<LogLine> all_logs() const;

  // From "worker identity established" and "added initial external address for rendezvous".
  const std::string& peer_id();
  std::uint16_t tcp_port();
  std::string listen_addr_with_id();  // /ip4/127.0.0.1/tcp/PORT/p2p/ID

  void signal(int sig) { process_->signal(sig); }
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = kWait);
  pid_t pid() const { return process_->pid(); }
  std::string stdout_text() const { return process_->stdout_text(); }
  std::string stderr_text() const { return process_->stderr_text(); }
  // The environment it was started with, "NAME=value" each.
  const std::vector<std::string>& environment() const { return env_; }

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::vector<std::string> env_;
  std::unique_ptr<WorkerProcess> process_;
  std::optional<ExitStatus> exit_;
  std::string peer_id_;
  std::uint16_t port_ = 0;
};

std::vector<LogLine> parse_log(const std::string& text);

// Resident set size of a process in KiB (VmRSS), or nullopt when it is gone.
std::optional<std::uint64_t> rss_kib(pid_t pid);

// True when `pid` no longer runs (gone, or a zombie waiting for its reaper).
bool process_gone(pid_t pid);

// Field helpers for master events.
std::string str(const Event& e, const char* key);
bool flag(const Event& e, const char* key);
std::int64_t num(const Event& e, const char* key);

}  // namespace vellumark::testing::e2e
