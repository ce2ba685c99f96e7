// A snapshot of the machine's processes (pid, parent, state) read from /proc, and the walks
// over it that find what a process started, whichever session or group it moved to.
// Empty where there is no /proc (macOS).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // 'Z': a zombie waiting for its parent, 'X': dead
  bool running() const { return state != 'Z' && state != 'X'; }
};

// The fields of one /proc/<pid>/stat text: "pid (comm) S ppid ...". The command name may
// hold spaces and parentheses, so the state is read after the last ')'.
std::optional<ProcessEntry> parse_proc_stat(std::string_view text);

// Every process /proc lists now (processes that end during the walk are left out).
std::vector<ProcessEntry> read_process_table();

// The pids below `roots` in `table`, children before grandchildren; the roots themselves
// are not included. Each pid appears once, whatever loops a stale snapshot holds.
std::vector<pid_t> descendants_in(std::span<const ProcessEntry> table, std::span<const pid_t> roots);

// Whether /proc/<pid>/environ holds exactly the entry `entry` ("NAME=VALUE"). False when it
// cannot be read (gone, or another user's process and we are not root).
bool environment_has(pid_t pid, std::string_view entry);

}  // namespace vellumark::worker
