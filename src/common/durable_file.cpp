#include "common/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vellumark {

namespace {

// Closes a descriptor when it goes out of scope (unless released).
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

int write_all(int fd, std::span<const std::uint8_t> content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes, syncs and closes the new temporary file; 0 or the error number.
int write_temp(const std::filesystem::path& temp, std::span<const std::uint8_t> content, mode_t mode) {
  // A stale one from a crash goes first, whatever it is (unlink never follows a link).
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
  FdCloser file{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
  if (file.fd < 0) return errno;
  // The file-creation mask may have narrowed the mode; widened it never is.
  if (::fchmod(file.fd, mode) != 0) return errno;
  if (int err = write_all(file.fd, content)) return err;
  if (::fsync(file.fd) != 0 && errno != EINVAL) return errno;
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a plain file";
}

}  // namespace

int fsync_directory(const std::filesystem::path& dir) {
  const std::filesystem::path where = dir.empty() ? std::filesystem::path(".") : dir;
  FdCloser d{::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return errno;
  if (::fsync(d.fd) != 0 && errno != EINVAL) return errno;
  return 0;
}

int write_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> content, mode_t mode) {
  std::filesystem::path temp = path;
  temp += kTempFileSuffix;
  if (int err = write_temp(temp, content, mode)) {
    ::unlink(temp.c_str());
    return err;
  }
  // rename replaces the target itself, a symbolic link included, and never writes through it.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  return fsync_directory(path.parent_path());
}

Result<void> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::vector<std::uint8_t>& out,
                               const OpenFileCheck& check) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) {
    const int err = errno;
    struct stat st;
    // Linux and macOS both answer a final symbolic link with ELOOP.
    if (err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return make_error("symbolic link not followed");
    }
    return make_error(os_error_text(err));
  }
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return make_error(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return make_error(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return make_error(std::string("not a regular file (") + file_type_name(st.st_mode) + ")");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return make_error("larger than " + std::to_string(max_bytes) + " bytes").with_kind(ErrorKind::FileTooLarge);
  }
  if (check) {
    if (auto r = check(file.fd, st); !r) return r;
  }
  // A regular file opened with O_NONBLOCK reads as usual. One byte more than its size shows
  // a file that grew meanwhile, without growing the buffer.
  out.clear();
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(file.fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > max_bytes) {
    return make_error("larger than " + std::to_string(max_bytes) + " bytes").with_kind(ErrorKind::FileTooLarge);
  }
  out.resize(have);
  return Result<void>{};
}

}  // namespace vellumark
