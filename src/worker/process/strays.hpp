// What a job leaves running. On Linux the worker adopts the orphans of everything it starts
// (a child subreaper), so a process cannot slip away by losing its parent or leaving its
// session: every process below the worker that no ChildProcess owns is a stray of the job,
// and the runner ends them when the job ends. Where no adoption exists (macOS) only the
// job's process group is reached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>

namespace vellumark::worker {

// How long ending the strays may take before the runner goes on without it.
inline constexpr std::chrono::seconds kStrayEndLimit{5};

// Makes this process the reaper of its descendants' orphans (PR_SET_CHILD_SUBREAPER).
// False where the platform has no such thing or refuses.
bool adopt_orphans();
// True once adopt_orphans has succeeded in this process.
bool adopts_orphans();

// The children ChildProcess owns: they are waited for by their owner, never treated as
// strays. A child is added under the lock taken before it is started, so no sweep can
// take a child that has been started but not yet recorded.
std::unique_lock<std::mutex> lock_owned_children();
void add_owned_child(pid_t pid);     // with the lock held
void remove_owned_child(pid_t pid);  // takes the lock

// One sweep: SIGKILL to every running process below `roots` and, when orphans are adopted,
// below every child of ours that no ChildProcess owns; reaps those children that have
// ended. Returns how many running processes it found.
std::size_t kill_strays_once(std::span<const pid_t> roots = {});

// Sweeps until no stray runs (true) or kStrayEndLimit has passed (false).
boost::asio::awaitable<bool> end_strays(std::span<const pid_t> roots = {});

// Reaps ended children of ours that no ChildProcess owns (adopted orphans), until the next
// ended child is an owned one; how many. The sweeps of kill_strays_once reap the rest.
std::size_t reap_strays();

// SIGKILL to every process but this one whose environment holds `entry` ("NAME=VALUE"), in
// sweeps until none is left; how many were found. For what jobs of an earlier run of this
// worker left behind (their children inherit the entry).
std::size_t kill_processes_marked(std::string_view entry);

}  // namespace vellumark::worker
