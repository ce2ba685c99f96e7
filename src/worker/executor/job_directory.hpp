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

class JobDirectory {
 public:
  // Creates temp_dir (with missing parents) and temp_dir/name, or takes over an existing
  // temp_dir/name that is this user's own directory (its mode becomes 0700). An existing
  // directory owned by `job_uid` (left by a job that ran under that account) is removed
  // and made anew.
  static Result<JobDirectory> create(const std::filesystem::path& temp_dir, const std::string& name,
                                     std::optional<uid_t> job_uid = std::nullopt);

  JobDirectory(JobDirectory&& o) noexcept;
  JobDirectory& operator=(JobDirectory&& o) noexcept;
  JobDirectory(const JobDirectory&) = delete;
  ~JobDirectory();

  const std::filesystem::path& path() const { return path_; }

  // Writes a file in the directory (created, or truncated when it exists; never through a link).
  Result<void> write_file(const char* file_name, std::span<const std::uint8_t> bytes);

  // Removes the directory and everything in it, without following symbolic links.
  // Failures are ignored. Stops after max_entries entries and returns false when more
  // are left (a later call goes on from there).
  bool remove(std::size_t max_entries = static_cast<std::size_t>(-1));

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
