// The job's private working directory: <temp dir>/vellumark-<first 8 bytes of the job id>.
// Created with mode 0700 through descriptors (openat/mkdirat, O_NOFOLLOW), never through
// a symbolic link, never inside a directory another user owns, and never taking over an
// entry that is not this user's own directory.
#pragma once

#include "common/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker {

// `tmpdir` (TMPDIR's value) when set and not empty; on macOS the per-user temporary
// directory; else "/tmp".
std::filesystem::path system_temp_dir(const std::optional<std::string>& tmpdir);

// "vellumark-" followed by the first 8 bytes of the id; an error when those bytes cannot
// be one ordinary path component (id too short, a UTF-8 character cut at byte 8, "/" or NUL).
Result<std::string> job_dir_name(std::string_view job_id);

// One mkdir: 0 when it made the directory, else the error number.
using MkdirCall = int (*)(const char* path, unsigned mode);
int posix_mkdir(const char* path, unsigned mode);

// mkdir -p: every component from the first on, new ones private to this user (0700).
// A component that is already there (EEXIST, or EISDIR as macOS answers for "/") is accepted.
Result<void> make_directories(const std::filesystem::path& dir, MkdirCall mkdir_call = posix_mkdir);

// What removing a tree did: `complete` is false when the entry budget ran out first (a later
// call goes on from there); `error` names the first entry that could not be removed.
struct RemoveOutcome {
  bool complete = true;
  std::optional<std::string> error;
};

// Removes parent_fd/name and everything below it, at any depth, without following links;
// directories the job closed (mode 0000) are opened up on the way. Each removal of an
// entry counts against `budget`.
RemoveOutcome remove_tree_at(int parent_fd, const char* name, std::size_t& budget);

// The entry inside a job directory that says which worker made it: a directory, named
// after the worker's peer id (empty without one).
inline constexpr std::string_view kOwnerMarkerPrefix = ".vellumark-worker-";
std::string owner_marker_name(std::string_view owner);

struct LeftoverRemoval {
  std::size_t removed = 0;
  std::vector<std::string> errors;
};

// Start-up: removes the job directories in temp_dir that hold `marker` (this worker's, left
// by a run that ended during a job) and belong to this user or to `job_uid`.
LeftoverRemoval remove_leftover_job_directories(const std::filesystem::path& temp_dir, std::string_view marker,
                                                std::optional<uid_t> job_uid);

class JobDirectory {
 public:
  // Creates temp_dir (with missing parents) and temp_dir/name, private to this user (0700),
  // with `marker` inside when not empty. An existing temp_dir/name that is this user's own
  // directory, or one owned by `job_uid` (left by a job that ran under that account), is
  // removed first; when it cannot be removed the directory gets a name of its own
  // ("name-" and 8 hex digits) and a WARN says so.
  static Result<JobDirectory> create(const std::filesystem::path& temp_dir, const std::string& name,
                                     std::optional<uid_t> job_uid = std::nullopt, std::string_view marker = {});

  JobDirectory(JobDirectory&& o) noexcept;
  JobDirectory& operator=(JobDirectory&& o) noexcept;
  JobDirectory(const JobDirectory&) = delete;
  ~JobDirectory();

  const std::filesystem::path& path() const { return path_; }

  // Writes a file in the directory (created, or truncated when it exists; never through a link).
  Result<void> write_file(const char* file_name, std::span<const std::uint8_t> bytes);

  // Removes the directory and everything in it (remove_tree_at). Stops after max_entries
  // entries with `complete` false when more are left (a later call goes on from there).
  RemoveOutcome remove(std::size_t max_entries = static_cast<std::size_t>(-1));

  // Gives the directory (not its files) to another account, so a job running under it may
  // write there.
  Result<void> hand_to(uid_t uid, gid_t gid);

 private:
  JobDirectory(int parent_fd, int dir_fd, std::filesystem::path path, std::string name)
      : parent_fd_(parent_fd), dir_fd_(dir_fd), path_(std::move(path)), name_(std::move(name)) {}
  int parent_fd_ = -1;
  int dir_fd_ = -1;
  std::filesystem::path path_;
  std::string name_;
};

}  // namespace vellumark::worker
