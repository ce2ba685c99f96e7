#include "worker/executor/job_directory.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "worker/log_target.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vellumark::worker {

namespace {

// Opens the directory `name` inside `parent` without following a link. A directory the job
// closed to us (mode 0000, say) is opened up first, so no permission bits stop a removal.
int open_dir_for_removal(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, 0) == 0) {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd >= 0) {
    struct stat st;
    // Its entries can be removed only while we may write and search it.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0700) != 0700) ::fchmod(fd, (st.st_mode & 07777) | 0700);
  }
  return fd;
}

struct DirLevel {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;                          // its name in the level above
  std::unordered_set<std::string> failed;    // entries that could not be removed
};

}  // namespace

RemoveOutcome remove_tree_at(int parent_fd, const char* name, std::size_t& budget) {
  // Depth first without recursion: one descriptor for the directory being emptied, and the
  // way back up through ".." (checked against what was recorded on the way down), so neither
  // the stack nor the descriptor table bounds how deep a tree can be.
  RemoveOutcome out;
  auto note = [&](const std::string& where, int err) {
    if (!out.error) out.error = where + ": " + os_error_text(err);
  };
  int cur = open_dir_for_removal(parent_fd, name);
  if (cur < 0) {
    int err = errno;
    if (err == ENOENT) return out;
    if (err == ENOTDIR || err == ELOOP) {
      if (::unlinkat(parent_fd, name, 0) != 0 && errno != ENOENT) note(name, errno);
      return out;
    }
    note(name, err);
    return out;
  }
  std::vector<DirLevel> levels;
  auto enter = [&](int fd, std::string level_name) {
    struct stat st {};
    ::fstat(fd, &st);
    levels.push_back(DirLevel{st.st_dev, st.st_ino, std::move(level_name), {}});
  };
  auto path_of = [&](const std::string& leaf) {
    std::string p;
    for (const auto& l : levels) p += l.name + "/";
    return p + leaf;
  };
  enter(cur, name);
  for (;;) {
    int listing = ::dup(cur);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!d) {
      if (listing >= 0) ::close(listing);
      note(path_of(""), errno);
      break;
    }
    bool descended = false;
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n == "." || n == ".." || levels.back().failed.contains(e->d_name)) continue;
      if (budget == 0) {
        out.complete = false;
        break;
      }
      --budget;
      struct stat st;
      if (::fstatat(cur, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        int child = open_dir_for_removal(cur, e->d_name);
        if (child < 0) {
          note(path_of(e->d_name), errno);
          levels.back().failed.insert(e->d_name);
          continue;
        }
        ::close(cur);
        cur = child;
        enter(cur, e->d_name);
        descended = true;
        break;
      }
      if (::unlinkat(cur, e->d_name, 0) != 0 && errno != ENOENT) {
        note(path_of(e->d_name), errno);
        levels.back().failed.insert(e->d_name);
      }
    }
    ::closedir(d);
    if (!out.complete) break;
    if (descended) continue;
    // This level is as empty as it gets: back up one and remove it there.
    if (levels.size() == 1) break;
    int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat ust {};
    const DirLevel& above = levels[levels.size() - 2];
    if (up < 0 || ::fstat(up, &ust) != 0 || ust.st_dev != above.dev || ust.st_ino != above.ino) {
      if (up >= 0) ::close(up);
      if (!out.error) out.error = path_of("") + ": moved while it was being removed";
      break;
    }
    ::close(cur);
    cur = up;
    std::string done = std::move(levels.back().name);
    levels.pop_back();
    if (::unlinkat(cur, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      note(path_of(done), errno);
      levels.back().failed.insert(done);
    }
  }
  ::close(cur);
  if (out.complete && levels.size() == 1) {
    if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) note(name, errno);
  } else if (out.complete && !out.error) {
    out.error = std::string(name) + ": removal stopped inside the tree";
  }
  return out;
}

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
                                          std::optional<uid_t> job_uid, std::string_view marker) {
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
  if (ec) base = temp_dir;
  const auto path = base / name;
  std::string used = name;

  // An entry of that name: a link, a file or another user's directory is refused; a leftover
  // of ours (a job that ran under the job account included) is removed first, and when that
  // fails the job gets a name of its own instead, so a leftover never fails a later job.
  struct stat lst;
  if (::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(lst.st_mode)) return fail(fmt::format("{} is a symbolic link; refusing to use it", path.string()));
    if (!S_ISDIR(lst.st_mode)) return fail(fmt::format("{} exists and is not a directory", path.string()));
    const bool ours = lst.st_uid == me || (me == 0 && job_uid && lst.st_uid == *job_uid);
    if (!ours) return fail(fmt::format("{} is owned by another user (uid {})", path.string(), lst.st_uid));
    std::size_t budget = static_cast<std::size_t>(-1);
    auto removed = remove_tree_at(parent, name.c_str(), budget);
    if (::fstatat(parent, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0) {
      std::random_device random;
      used = fmt::format("{}-{:08x}", name, random());
      VK_WARN(kTarget, "leftover job directory could not be removed — using another name",
              kv("path", path.string()), kv("err", removed.error.value_or("")), kv("name", used));
    }
  }
  if (::mkdirat(parent, used.c_str(), 0700) != 0) return fail(os_error_text(errno));
  int dir = ::openat(parent, used.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return fail(os_error_text(errno));
  struct stat st;
  if (::fstat(dir, &st) != 0) {
    int err = errno;
    ::close(dir);
    return fail(os_error_text(err));
  }
  // Whatever the umask made of it.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir, 0700) != 0) {
    int err = errno;
    ::close(dir);
    return fail(os_error_text(err));
  }
  // A directory, so it stays out of a container's build context, which takes files only.
  if (!marker.empty()) (void)::mkdirat(dir, std::string(marker).c_str(), 0700);
  return JobDirectory(parent, dir, base / used, used);
}

std::string owner_marker_name(std::string_view owner) {
  if (owner.empty()) return {};
  return std::string(kOwnerMarkerPrefix) + std::string(owner);
}

LeftoverRemoval remove_leftover_job_directories(const std::filesystem::path& temp_dir, std::string_view marker,
                                                std::optional<uid_t> job_uid) {
  LeftoverRemoval out;
  if (marker.empty()) return out;
  int parent = ::open(temp_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return out;
  const uid_t me = ::geteuid();
  std::vector<std::string> ours;
  if (DIR* d = ::fdopendir(::dup(parent))) {
    const std::string marker_text(marker);
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (!n.starts_with("vellumark-")) continue;
      struct stat st;
      if (::fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (st.st_uid != me && !(me == 0 && job_uid && st.st_uid == *job_uid)) continue;
      const std::string inside = std::string(n) + "/" + marker_text;
      struct stat mst;
      if (::fstatat(parent, inside.c_str(), &mst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(mst.st_mode)) {
        ours.emplace_back(n);
      }
    }
    ::closedir(d);
  }
  for (const auto& name : ours) {
    std::size_t budget = static_cast<std::size_t>(-1);
    auto removed = remove_tree_at(parent, name.c_str(), budget);
    if (removed.error) {
      out.errors.push_back(*removed.error);
    } else {
      ++out.removed;
    }
  }
  ::close(parent);
  return out;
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

RemoveOutcome JobDirectory::remove(std::size_t max_entries) {
  if (parent_fd_ < 0) return {};
  if (dir_fd_ >= 0) {
    ::close(dir_fd_);
    dir_fd_ = -1;
  }
  return remove_tree_at(parent_fd_, name_.c_str(), max_entries);
}

Result<void> JobDirectory::hand_to(uid_t uid, gid_t gid) {
  if (dir_fd_ < 0) return make_error("job directory is closed");
  if (::fchown(dir_fd_, uid, gid) != 0) return make_error(os_error_text(errno));
  return Result<void>{};
}

}  // namespace vellumark::worker
