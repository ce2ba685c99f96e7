#include "worker/process/strays.hpp"

#include "worker/process/process_table.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <atomic>
#include <unordered_set>
#include <vector>

namespace vellumark::worker {

namespace {

// Sweeps of the marked processes at start-up: each sweep reaches what the previous one's
// victims started meanwhile.
constexpr int kMarkedSweeps = 16;
constexpr auto kFirstSweepPause = std::chrono::milliseconds(1);
constexpr auto kLongestSweepPause = std::chrono::milliseconds(50);
// Ended orphans reaped per SIGCHLD (signals merge, so one may stand for many).
constexpr int kMaxReapsPerSignal = 256;

std::atomic<bool> g_adopting{false};

struct OwnedChildren {
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

OwnedChildren& owned() {
  static OwnedChildren o;
  return o;
}

// Our children that no ChildProcess owns, from a snapshot.
std::vector<pid_t> stray_children(std::span<const ProcessEntry> table) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  auto& o = owned();
  std::lock_guard lock(o.mutex);
  for (const auto& e : table) {
    if (e.ppid == self && !o.pids.contains(e.pid)) out.push_back(e.pid);
  }
  return out;
}

std::size_t reap_from(std::span<const ProcessEntry> table) {
  const pid_t self = ::getpid();
  std::size_t reaped = 0;
  auto& o = owned();
  std::lock_guard lock(o.mutex);
  for (const auto& e : table) {
    if (e.ppid != self || e.running() || o.pids.contains(e.pid)) continue;
    int st = 0;
    if (::waitpid(e.pid, &st, WNOHANG) == e.pid) ++reaped;
  }
  return reaped;
}

// Our children, from the kernel's list of each of our threads (a child belongs to the thread
// that started it, an adopted orphan to any of them); nullopt where the lists cannot be read.
// A few small reads in place of a walk of every process on the machine.
std::optional<std::vector<pid_t>> own_children() {
#if defined(__linux__)
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return std::nullopt;
  std::vector<pid_t> out;
  bool complete = true;
  std::string text;
  while (const dirent* d = ::readdir(tasks)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/self/task/") + d->d_name + "/children";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A thread that ended meanwhile took no children with it (they went to another thread).
      if (errno == ENOENT) continue;
      complete = false;
      break;
    }
    text.clear();
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (n < 0) {
      complete = false;
      break;
    }
    const char* p = text.c_str();
    char* end = nullptr;
    for (long v = std::strtol(p, &end, 10); end != p; v = std::strtol(p, &end, 10)) {
      out.push_back(static_cast<pid_t>(v));
      p = end;
    }
  }
  ::closedir(tasks);
  if (!complete) return std::nullopt;
  return out;
#else
  return std::nullopt;
#endif
}

// True when every child of ours is owned, so no stray can run below us: an orphan is adopted
// by us before its parent's exit can be seen, so whatever still runs below a job is below a
// child of ours. Unknown (false) when the children cannot be listed. The lock keeps a stray
// that has ended from being reaped while the lists are read.
bool only_owned_children() {
  auto& o = owned();
  std::lock_guard lock(o.mutex);
  const auto children = own_children();
  if (!children) return false;
  return std::all_of(children->begin(), children->end(), [&](pid_t p) { return o.pids.contains(p); });
}

}  // namespace

bool adopt_orphans() {
#if defined(__linux__) && defined(PR_SET_CHILD_SUBREAPER)
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
    g_adopting = true;
    return true;
  }
#endif
  return false;
}

bool adopts_orphans() { return g_adopting; }

std::unique_lock<std::mutex> lock_owned_children() { return std::unique_lock(owned().mutex); }

void add_owned_child(pid_t pid) { owned().pids.insert(pid); }

void remove_owned_child(pid_t pid) {
  auto& o = owned();
  std::lock_guard lock(o.mutex);
  o.pids.erase(pid);
}

std::size_t kill_strays_once(std::span<const pid_t> roots) {
  // Nothing to look for: no adopted orphans and no roots (macOS, or a process that adopts none).
  if (!adopts_orphans() && roots.empty()) return 0;
  if (roots.empty() && only_owned_children()) return 0;
  const auto table = read_process_table();
  std::vector<pid_t> tops(roots.begin(), roots.end());
  if (adopts_orphans()) {
    auto strays = stray_children(table);
    tops.insert(tops.end(), strays.begin(), strays.end());
  }
  std::unordered_set<pid_t> root_set(roots.begin(), roots.end());
  std::vector<pid_t> victims = descendants_in(table, tops);
  // Stray children are victims themselves; the given roots are the caller's to end.
  for (pid_t p : tops) {
    if (!root_set.contains(p)) victims.push_back(p);
  }
  std::unordered_set<pid_t> running;
  for (const auto& e : table) {
    if (e.running()) running.insert(e.pid);
  }
  std::size_t found = 0;
  for (pid_t p : victims) {
    if (!running.contains(p)) continue;
    ++found;
    ::kill(p, SIGKILL);
  }
  reap_from(table);
  return found;
}

boost::asio::awaitable<bool> end_strays(std::span<const pid_t> roots) {
  std::vector<pid_t> kept(roots.begin(), roots.end());
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(ex);
  const auto limit = std::chrono::steady_clock::now() + kStrayEndLimit;
  auto wait = kFirstSweepPause;
  for (;;) {
    if (kill_strays_once(kept) == 0) co_return true;
    if (std::chrono::steady_clock::now() >= limit) co_return false;
    pause.expires_after(wait);
    co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestSweepPause);
  }
}

std::size_t reap_strays() {
  if (!adopts_orphans()) return 0;
  // Without a walk of /proc: the kernel names an ended child without reaping it. Once that
  // is a child some ChildProcess owns, the rest waits for the sweep at the end of the job.
  std::size_t reaped = 0;
  auto& o = owned();
  std::lock_guard lock(o.mutex);
  for (int i = 0; i < kMaxReapsPerSignal; ++i) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
    if (o.pids.contains(info.si_pid)) break;
    int st = 0;
    if (::waitpid(info.si_pid, &st, WNOHANG) != info.si_pid) break;
    ++reaped;
  }
  return reaped;
}

std::size_t kill_processes_marked(std::string_view entry) {
  std::unordered_set<pid_t> found;
  const pid_t self = ::getpid();
  auto wait = kFirstSweepPause;
  for (int sweep = 0; sweep < kMarkedSweeps; ++sweep) {
    std::size_t this_sweep = 0;
    for (const auto& e : read_process_table()) {
      if (e.pid == self || !e.running() || !environment_has(e.pid, entry)) continue;
      ::kill(e.pid, SIGKILL);
      found.insert(e.pid);
      ++this_sweep;
    }
    if (this_sweep == 0) break;
    // Start-up runs this once, before any job: a short blocking pause is fine here.
    ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()));
    wait = std::min<std::chrono::milliseconds>(wait * 2, kLongestSweepPause);
  }
  reap_strays();
  return found.size();
}

}  // namespace vellumark::worker
