#include "worker/executor/job_directory.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace vellumark::worker {

namespace {

constexpr int kMaxRemoveDepth = 256;

// Removes parent/name depth-first; false when the entry budget ran out first (what is
// left can be removed by another call).
bool remove_tree_at(int parent_fd, const char* name, int depth, std::size_t& budget) {
  bool complete = true;
  if (depth < kMaxRemoveDepth) {
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (DIR* d = ::fdopendir(fd)) {
        while (dirent* e = ::readdir(d)) {
          std::string_view n(e->d_name);
          if (n == "." || n == "..") continue;
          if (budget == 0) {
            complete = false;
            break;
          }
          --budget;
          struct stat st;
          if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            if (!remove_tree_at(fd, e->d_name, depth + 1, budget)) {
              complete = false;
              break;
            }
          } else {
            ::unlinkat(fd, e->d_name, 0);
          }
        }
        ::closedir(d);  // closes fd too
      } else {
        ::close(fd);
      }
    }
  }
  if (complete) ::unlinkat(parent_fd, name, AT_REMOVEDIR);
  return complete;
}

}  // namespace

int posix_mkdir(const char* path, unsigned mode) {
  return ::mkdir(path, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

Result<void> make_directories(const std::filesystem::path& dir, MkdirCall mkdir_call) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    int err = mkdir_call(cur.c_str(), 0700);
    // macOS answers mkdir("/") with EISDIR where Linux says EEXIST: both mean it is there.
    // Whether an existing entry really is a directory shows when it is opened.
    if (err != 0 && err != EEXIST && err != EISDIR) return make_error(os_error_text(err));
  }
  return Result<void>{};
}

std::filesystem::path system_temp_dir(const std::optional<std::string>& tmpdir) {
  if (tmpdir && !tmpdir->empty()) return std::filesystem::path(*tmpdir);
#if defined(__APPLE__)
  char buf[PATH_MAX];
  std::size_t n = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buf, sizeof buf);
  if (n > 1 && n <= sizeof buf) return std::filesystem::path(std::string(buf, n - 1));
#endif
  return std::filesystem::path("/tmp");
}

Result<std::string> job_dir_name(std::string_view job_id) {
  if (job_id.size() < 8) {
    return make_error(fmt::format("invalid job id: it has {} bytes, at least 8 are needed", job_id.size()));
  }
  std::string_view head = job_id.substr(0, 8);
  if (!utf8::valid(head)) {
    return make_error("invalid job id: its first 8 bytes do not end on a whole UTF-8 character");
  }
  if (head.find('/') != std::string_view::npos) {
    return make_error("invalid job id: its first 8 bytes contain \"/\"");
  }
  if (head.find('\0') != std::string_view::npos) {
    return make_error("invalid job id: its first 8 bytes contain a NUL byte");
  }
  return "vellumark-" + std::string(head);
}

Result<JobDirectory> JobDirectory::create(const std::filesystem::path& temp_dir, const std::string& name,
                                          std::optional<uid_t> job_uid) {
  if (auto r = make_directories(temp_dir); !r) return r.error();
  int parent = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return make_error(os_error_text(errno));
  auto fail = [&](std::string text) -> Result<JobDirectory> {
    ::close(parent);
    return make_error(std::move(text));
  };
  const uid_t me = ::geteuid();
  struct stat pst;
  if (::fstat(parent, &pst) != 0) return fail(os_error_text(errno));
  if (pst.st_uid != me && pst.st_uid != 0) {
    return fail(fmt::format("{} is owned by another user (uid {})", temp_dir.string(), pst.st_uid));
  }
  if ((pst.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (pst.st_mode & S_ISVTX) == 0) {
    return fail(fmt::format("{} is writable by other users and has no sticky bit", temp_dir.string()));
  }

  // Absolute, so that the runner's child finds its files from its own working directory
  // even when TMPDIR is relative.
  std::error_code ec;
  auto base = std::filesystem::absolute(temp_dir, ec);
  auto path = (ec ? temp_dir : base) / name;
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      // Which of the two a link gives depends on the system: look at the entry itself.
      struct stat lst;
      if (::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
        return fail(fmt::format("{} is a symbolic link; refusing to use it", path.string()));
      }
      return fail(fmt::format("{} exists and is not a directory", path.string()));
    }
    return fail(os_error_text(err));
  }
  struct stat st;
  if (::fstat(dir, &st) != 0) {
    int err = errno;
    ::close(dir);
    return fail(os_error_text(err));
  }
  if (st.st_uid != me && job_uid && st.st_uid == *job_uid && me == 0) {
    // A leftover of a job that ran under the job account (the worker was killed): what
    // is in it was written by that account, so it is not reused but removed.
    ::close(dir);
    std::size_t budget = static_cast<std::size_t>(-1);
    remove_tree_at(parent, name.c_str(), 0, budget);
    if (::mkdirat(parent, name.c_str(), 0700) != 0) return fail(os_error_text(errno));
    dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0 || ::fstat(dir, &st) != 0) {
      int err = errno;
      if (dir >= 0) ::close(dir);
      return fail(os_error_text(err));
    }
  }
  if (st.st_uid != me) {
    ::close(dir);
    return fail(fmt::format("{} is owned by another user (uid {})", path.string(), st.st_uid));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir, 0700) != 0) {
    int err = errno;
    ::close(dir);
    return fail(os_error_text(err));
  }
  return JobDirectory(parent, dir, std::move(path), name);
}

JobDirectory::JobDirectory(JobDirectory&& o) noexcept
    : parent_fd_(std::exchange(o.parent_fd_, -1)),
      dir_fd_(std::exchange(o.dir_fd_, -1)),
      path_(std::move(o.path_)),
      name_(std::move(o.name_)) {}

JobDirectory& JobDirectory::operator=(JobDirectory&& o) noexcept {
  if (this != &o) {
    if (dir_fd_ >= 0) ::close(dir_fd_);
    if (parent_fd_ >= 0) ::close(parent_fd_);
    parent_fd_ = std::exchange(o.parent_fd_, -1);
    dir_fd_ = std::exchange(o.dir_fd_, -1);
    path_ = std::move(o.path_);
    name_ = std::move(o.name_);
  }
  return *this;
}

JobDirectory::~JobDirectory() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
  if (parent_fd_ >= 0) ::close(parent_fd_);
}

Result<void> JobDirectory::write_file(const char* file_name, std::span<const std::uint8_t> bytes) {
  // 0644 inside a 0700 directory: private on the host, yet readable where the files are
  // copied into a container image and read by another user there.
  int fd = ::openat(dir_fd_, file_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return make_error(os_error_text(errno));
  // Whatever the umask: a job running under the job account must be able to read it.
  if (::fchmod(fd, 0644) != 0) {
    int err = errno;
    ::close(fd);
    return make_error(os_error_text(err));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return make_error(os_error_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return make_error(os_error_text(errno));
  return Result<void>{};
}

bool JobDirectory::remove(std::size_t max_entries) {
  if (parent_fd_ < 0) return true;
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
  return remove_tree_at(parent_fd_, name_.c_str(), 0, max_entries);
}

Result<void> JobDirectory::hand_to(uid_t uid, gid_t gid) {
  if (dir_fd_ < 0) return make_error("job directory is closed");
  if (::fchown(dir_fd_, uid, gid) != 0) return make_error(os_error_text(errno));
  return Result<void>{};
}

}  // namespace vellumark::worker
