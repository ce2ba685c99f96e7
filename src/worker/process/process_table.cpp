/*
 * Turns the text files under /proc into process entries and answers questions about them. Reading
 * the table lists the numeric directories and parses each stat text; the descendant walk then
 * works on that snapshot alone, without touching /proc again. The environment check reads live
 * data instead, so its answer may be newer than a snapshot taken before it.
 */
#include "worker/process/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

namespace vellumark::worker {

namespace {

// A stat line is a few hundred bytes; the comm field is at most 64.
constexpr std::size_t kStatReadBytes = 1024;
// Environments larger than this are not searched past it (the marker is set by the worker
// and sits among the first entries).
constexpr std::size_t kMaxEnvironReadBytes = 1 << 20;

// The whole text must be a positive number: "42" gives 42, while "42x", "0" and an empty text give
// nullopt.
std::optional<pid_t> parse_pid(std::string_view s) {
  pid_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Reads at most `limit` bytes of a /proc file; empty when it cannot be opened.
std::string read_proc_file(const char* path, std::size_t limit) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    // An interrupted read is retried; end of file or another error ends the loop, and what was
    // read so far is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// For "42 (a) b) S 7 1", the first " (" ends the pid 42 and the last ")" leaves " S 7 1", giving
// state S and parent 7.
std::optional<ProcessEntry> parse_proc_stat(std::string_view text) {
  auto open = text.find(" (");
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto pid = parse_pid(text.substr(0, open));
  if (!pid) return std::nullopt;
  // ") S ppid ..."
  std::string_view rest = text.substr(close + 1);
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  ProcessEntry e;
  e.pid = *pid;
  e.state = rest[1];
  rest.remove_prefix(3);
  auto sp = rest.find(' ');
  std::string_view ppid_text = rest.substr(0, sp);
  // Parsed apart from parse_pid because a parent of 0 is valid here, as for pid 1.
  pid_t ppid = 0;
  auto [p, ec] = std::from_chars(ppid_text.data(), ppid_text.data() + ppid_text.size(), ppid);
  if (ec != std::errc{} || p != ppid_text.data() + ppid_text.size()) return std::nullopt;
  e.ppid = ppid;
  return e;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> out;
#if defined(__linux__)
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  char path[64];
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::string_view name(d->d_name);
    if (name.size() > 20) continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", d->d_name);
    std::string text = read_proc_file(path, kStatReadBytes);
    // A process that ended after it was listed yields an empty text, which the parser refuses.
    if (auto e = parse_proc_stat(text)) out.push_back(*e);
  }
  ::closedir(proc);
#endif
  return out;
}

std::vector<pid_t> descendants_in(std::span<const ProcessEntry> table, std::span<const pid_t> roots) {
  std::unordered_multimap<pid_t, pid_t> children;
  children.reserve(table.size());
  for (const auto& e : table) children.emplace(e.ppid, e.pid);
  // Seeding the set with the roots keeps them out of the result and stops the walk when parent
  // links form a loop. With root 10, 11 below 10 and 12 below 11, the result is 11, 12.
  std::unordered_set<pid_t> seen(roots.begin(), roots.end());
  std::vector<pid_t> out;
  std::vector<pid_t> frontier(roots.begin(), roots.end());
  while (!frontier.empty()) {
    std::vector<pid_t> next;
    for (pid_t p : frontier) {
      auto [b, e] = children.equal_range(p);
      for (auto it = b; it != e; ++it) {
        if (seen.insert(it->second).second) {
          out.push_back(it->second);
          next.push_back(it->second);
        }
      }
    }
    frontier = std::move(next);
  }
  return out;
}

bool environment_has(pid_t pid, std::string_view entry) {
#if defined(__linux__)
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  std::string env = read_proc_file(path, kMaxEnvironReadBytes);
  std::size_t from = 0;
  while (from < env.size()) {
    // Entries are separated by NUL bytes, and the last may lack one. Comparing whole entries keeps
    // "A=1" from matching "A=12".
    auto end = env.find('\0', from);
    if (end == std::string::npos) end = env.size();
    if (std::string_view(env).substr(from, end - from) == entry) return true;
    from = end + 1;
  }
#else
  (void)pid;
  (void)entry;
#endif
  return false;
}

}  // namespace vellumark::worker
