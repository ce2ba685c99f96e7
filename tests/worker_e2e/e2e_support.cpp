/*
 * Runs the master script and the worker binary as child processes and turns their output into
 * events and log lines a test can wait for. Master reads its child's pipe only from inside its own
 * calls: read_some() appends to events_ and lines_, and the waits and all() search events_. Worker
 * stores no parsed lines; each log query parses the whole standard output text again. The master
 * has to report "listening" before a worker is built, because the worker's bootstrap address is
 * made from the port in that event.
 */
#include "e2e_support.hpp"

#include "../support/node_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace vellumark::testing::e2e {

namespace fs = std::filesystem;

std::optional<std::string> local_master_unavailable() {
  // The checks run in order and the first that fails gives the reason, so a machine lacking both
  // is told about node only.
  if (std::string(VK_NODE_EXECUTABLE).empty() || !fs::exists(VK_NODE_EXECUTABLE)) return "node is not installed";
  if (!fs::exists(fs::path(VK_LOCAL_MASTER_DIR) / "node_modules")) {
    return "tools/local-master/node_modules is missing (run scripts/setup)";
  }
  return std::nullopt;
}

std::uint16_t free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Port 0 makes the kernel choose a free port; getsockname() then reads the choice back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  // The socket is closed by now, so the number is not reserved: another process may bind it before
  // the caller does.
  return ntohs(addr.sin_port);
}

// --- TempDir ---

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  // With an error_code remove_all() reports failure there instead of throwing, which in a
  // destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// An existing file of that name is overwritten. The stream is closed as the function returns, so
// the text is written out before the caller hands the path to another process.
fs::path TempDir::write(const std::string& name, const std::string& text) const {
  fs::path p = path_ / name;
  std::ofstream out(p, std::ios::binary);
  out << text;
  return p;
}

// --- Master ---

Master::Master(std::vector<std::string> args) {
  std::vector<std::string> argv{"--print-json"};
  bool has_port = false;
  // Only the separate argument "--port" counts. With {"--ws-port", "5"} alone both defaults are
  // still added, ahead of the caller's arguments.
  for (const auto& a : args) has_port = has_port || a == "--port";
  if (!has_port) argv.insert(argv.end(), {"--port", "0", "--ws-port", "0"});
  argv.insert(argv.end(), args.begin(), args.end());
  child_ = std::make_unique<Child>(
      NodeProcess::spec(VK_NODE_EXECUTABLE, std::string(VK_LOCAL_MASTER_DIR) + "/master.mjs", std::move(argv)));
  output_ = std::make_unique<LineReader>(child_->stdout_fd());
}

Master::~Master() {
  if (!child_->reaped()) stop();
}

// Until this has returned true, peer_id() is empty and tcp_port() is 0, so the addresses built
// from them are of no use.
bool Master::started(std::chrono::milliseconds timeout) {
  auto e = wait_for("listening", timeout);
  if (!e) return false;
  peer_id_ = str(*e, "peer_id");
  tcp_port_ = static_cast<std::uint16_t>(num(*e, "tcp_port"));
  return true;
}

std::string Master::tcp_addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(tcp_port_); }
std::string Master::tcp_addr_with_id() const { return tcp_addr() + "/p2p/" + peer_id_; }

bool Master::read_some(std::chrono::milliseconds timeout) {
  if (!output_->read_some(timeout)) return false;
  while (auto line = output_->next(0ms)) {
    // Parsing comes first because the next statement moves the text out of line. Output that is
    // not a JSON object is kept in lines_ alone, where transcript() still shows it.
    if (auto e = json_object_line(*line)) events_.push_back(std::move(*e));
    lines_.push_back(std::move(*line));
  }
  return true;
}

void Master::drain() {
  while (read_some(std::chrono::milliseconds(0))) {
  }
}

std::optional<Event> Master::wait_for(const std::function<bool(const Event&)>& match,
                                      std::chrono::milliseconds timeout) {
  // The cursor starts at 0 on each call, so repeating the same wait returns the same event again;
  // wait_next() is the way to step through several matches.
  std::size_t cursor = 0;
  return wait_next(&cursor, match, timeout);
}

std::optional<Event> Master::wait_next(std::size_t* cursor, const std::function<bool(const Event&)>& match,
                                       std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A reference, so the caller's cursor also moves past events that did not match, even when the
  // wait times out. With the cursor at 2 and a match at index 3, event 3 is returned and the
  // cursor becomes 4; event 2 is not looked at again through it.
  std::size_t& checked = *cursor;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (match(events_[checked])) return events_[checked++];
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after the scan, so events already stored are found even with a zero timeout, and
    // those from the last read are examined before the end of output stops the wait.
    if (left.count() <= 0 || output_->ended()) return std::nullopt;
    read_some(left);
  }
}

std::optional<Event> Master::wait_for(const std::string& event, std::chrono::milliseconds timeout) {
  return wait_for([&](const Event& e) { return str(e, "event") == event; }, timeout);
}

std::vector<Event> Master::all(const std::string& event) {
  return all(event, [](const Event&) { return true; });
}

std::vector<Event> Master::all(const std::string& event, const std::function<bool(const Event&)>& match) {
  drain();
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (str(e, "event") == event && match(e)) out.push_back(e);
  }
  return out;
}

void Master::command(const std::string& line) {
  if (!child_->write_all(line + "\n")) throw std::runtime_error("cannot write to the master's input");
}

namespace {
// Folds both ways of ending into one number, as shells do: exit(3) gives 3, death by SIGKILL (9)
// gives 128 + 9 = 137.
int exit_code(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
}  // namespace

std::optional<int> Master::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reading on every turn keeps the pipe from filling up, which would block the master in a
    // write so that it never exits.
    drain();
    if (auto st = child_->try_reap()) {
      exit_code_ = exit_code(*st);
      // Picks up what the master wrote between the previous drain and its exit.
      drain();
      return exit_code_;
    }
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

std::optional<int> Master::stop(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  if (child_->reaped()) return std::nullopt;  // killed by an earlier stop
  child_->signal(SIGTERM);
  // A master that dies of the SIGTERM itself still yields a code, 128 + 15 = 143. The forced kill
  // below leaves exit_code_ unset, so later calls return nullopt too.
  if (auto code = wait_exit(timeout)) return code;
  child_->stop(0ms);  // SIGKILL and reap
  return std::nullopt;
}

std::string Master::transcript() const {
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

// --- Worker ---

std::optional<std::string> LogLine::field(const std::string& name) const {
  // The leading space keeps a search for "id" from matching inside "job_id=".
  std::string key = " " + name + "=";
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  auto from = at + key.size();
  auto end = text.find(' ', from);
  return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::vector<LogLine> parse_log(const std::string& text) {
  std::vector<LogLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // "<time> <LEVEL right-aligned> <target>: <message>[ field=value...]"
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    // Skips the padding before a right-aligned level. In "T  INFO a::b: hi x=1" the level starts
    // at 3, the target is "a::b" and the message "hi x=1", fields included.
    auto lv = line.find_first_not_of(' ', sp);
    if (lv == std::string::npos) continue;
    auto lv_end = line.find(' ', lv);
    // Looks for a colon with a space after it, so the "::" within a target does not end it.
    auto colon = line.find(": ", lv_end);
    if (lv_end == std::string::npos || colon == std::string::npos) continue;
    LogLine l;
    l.level = line.substr(lv, lv_end - lv);
    l.target = line.substr(lv_end + 1, colon - lv_end - 1);
    l.message = line.substr(colon + 2);
    l.text = line;
    out.push_back(std::move(l));
  }
  return out;
}

namespace {
// The message is the start of the rest of the line, followed by the end or a field.
bool has_message(const LogLine& l, const std::string& message) {
  if (!l.message.starts_with(message)) return false;
  if (l.message.size() == message.size()) return true;
  auto rest = std::string_view(l.message).substr(message.size());
  auto eq = rest.find('=');
  // The next word must contain '=' before any further space. After the message, " job_id=5"
  // passes, while " again x=1" fails: its '=' is at 8 but a space comes at 6, so that is a
  // different, longer message.
  return rest.front() == ' ' && eq != std::string_view::npos && rest.find(' ', 1) > eq;
}

std::string join_env(const std::string& k, const std::string& v) { return k + "=" + v; }
}  // namespace

// home_ is initialised from dir_, so dir_ must stay declared before it. With options.home set,
// dir_ is still created but unused, and the given directory is not removed at the end.
Worker::Worker(const WorkerOptions& options) : home_(options.home.value_or(dir_.path())) {
  fs::create_directories(job_tmp());
  std::map<std::string, std::string> env{
      {"PATH", kWorkerPath},
      {"HOME", home_.string()},
      {"NO_COLOR", "1"},
      {"TMPDIR", job_tmp().string()},
      {"WORKER_BOOTSTRAP_ADDR", options.bootstrap_addr},
      {"DOCKER_HOST", options.docker_host.value_or("unix://" + (home_ / "no-engine.sock").string())},
  };
  // A free port of our own, so parallel tests do not all probe from 9020 upwards.
  std::uint16_t port = free_tcp_port();
  env["WORKER__P2P_TCP_ADDR"] = "/ip4/0.0.0.0/tcp/" + std::to_string(port);
  env["WORKER__P2P_QUIC_ADDR"] = "/ip4/0.0.0.0/udp/" + std::to_string(port) + "/quic-v1";
  if (options.auth_token) env["WORKER_AUTH_TOKEN"] = *options.auth_token;
  // Applied last, so a test can replace any of the values set above, the ports and the token
  // included.
  for (const auto& [k, v] : options.extra_env) env[k] = v;
  for (const auto& [k, v] : env) env_.push_back(join_env(k, v));
  process_ = std::make_unique<WorkerProcess>(VK_WORKER_BINARY, env_, home_.string());
}

Worker::~Worker() {
  // SIGKILL skips the worker's own clean-up; a job's process group would outlive it.
  if (process_ && !exit_) {
    process_->signal(SIGTERM);
    if (!wait_exit(10s)) process_->signal(SIGKILL);
  }
}

std::optional<ExitStatus> Worker::wait_exit(std::chrono::milliseconds timeout) {
  // The status is kept once known; after a timeout exit_ stays empty and the next call waits
  // again.
  if (!exit_) exit_ = process_->wait_exit(timeout);
  return exit_;
}

std::vector<LogLine> Worker::all_logs() const { return parse_log(process_->stdout_text()); }

std::vector<LogLine> Worker::logs(const std::string& message) const {
  std::vector<LogLine> out;
  for (auto& l : all_logs()) {
    if (has_message(l, message)) out.push_back(std::move(l));
  }
  return out;
}

std::optional<LogLine> Worker::wait_log(const std::string& message, std::chrono::milliseconds timeout) {
  return wait_log(message, [](const LogLine&) { return true; }, timeout);
}

std::optional<LogLine> Worker::wait_log(const std::string& message, const std::function<bool(const LogLine&)>& match,
                                        std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The log is searched before the clock is checked, so a line already written is found even
    // with a zero timeout. The worker's exit does not cut the wait short.
    for (auto& l : logs(message)) {
      if (match(l)) return l;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

const std::string& Worker::peer_id() {
  // Empty means not known yet: a wait that timed out is tried again on the next call, and each try
  // may block for kWait.
  if (peer_id_.empty()) {
    if (auto l = wait_log("worker identity established")) peer_id_ = l->field("peer_id").value_or("");
  }
  return peer_id_;
}

std::uint16_t Worker::tcp_port() {
  if (port_ == 0) {
    if (auto l = wait_log("added initial external address for rendezvous")) {
      std::string addr = l->field("addr").value_or("");
      auto slash = addr.rfind('/');
      unsigned value = 0;
      if (slash != std::string::npos) std::from_chars(addr.data() + slash + 1, addr.data() + addr.size(), value);
      port_ = static_cast<std::uint16_t>(value);
    }
  }
  return port_;
}

std::string Worker::listen_addr_with_id() {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(tcp_port()) + "/p2p/" + peer_id();
}

// --- processes ---

std::optional<std::uint64_t> rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::uint64_t v = 0;
      // Extraction skips the blanks and stops before the unit: "VmRSS:   5120 kB" gives 5120.
      std::istringstream(line.substr(6)) >> v;
      return v;
    }
  }
  return std::nullopt;
}

bool process_gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return true;
  // "pid (comm) S ...": the state follows the last ')'.
  auto close = stat.rfind(')');
  // Searching from the end matters because the command name may itself hold ')': in "41 (a) b) S
  // 1" the last one is at 8 and the state at 10. Text too short to hold a state counts as gone.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// --- event fields ---

std::string str(const Event& e, const char* key) {
  const auto* v = e.if_contains(key);
  // A missing key, a value of another type and an empty string all come back as "".
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool flag(const Event& e, const char* key) {
  const auto* v = e.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

std::int64_t num(const Event& e, const char* key) {
  const auto* v = e.if_contains(key);
  // A missing or non-numeric field gives -1, so a test expecting 0 fails when the field is absent.
  // Fractions are cut off: 0.4 becomes 0.
  if (!v) return -1;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return -1;
}

}  // namespace vellumark::testing::e2e
