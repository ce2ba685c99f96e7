// Files that must survive a crash whole, and files that must be what they claim to be.
// Writing: a temporary file beside the target, fsync, rename over the target, fsync of the
// directory; after a crash at any point the target holds its old content or all of the new.
// Reading: the last path component is never followed when it is a symbolic link, and the open
// never waits (a FIFO or a device at the path is refused, not read).
#pragma once

#include "common/error.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace vellumark {

// What a write in progress is called: the target's name followed by this. A crash can leave
// one behind; its owner removes it at the next start.
inline constexpr std::string_view kTempFileSuffix = ".tmp";

// Writes `content` to `path` durably (see above). The temporary file is made afresh with
// `mode`, never through a link (a stale one is removed first). Returns 0 or the error number;
// on failure the temporary file is gone and `path` is untouched.
int write_file_durably(const std::filesystem::path& path, std::span<const std::uint8_t> content, mode_t mode);

// fsync of a directory, so that a rename or unlink in it is on disk. 0 or the error number;
// file systems that cannot sync a directory (EINVAL) count as done.
int fsync_directory(const std::filesystem::path& dir);

// Looks at (and may change) the open file before it is read, e.g. its mode.
using OpenFileCheck = std::function<Result<void>(int fd, const struct stat& st)>;

// Reads the whole regular file at `path` into `out` (which it reserves once, so secrets leave
// no stray copies). Errors: the operating system's ("Is a directory (os error 21)" for a
// directory), "symbolic link not followed", "not a regular file (a FIFO)" and the like, and one
// of kind FileTooLarge past `max_bytes`.
Result<void> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes, std::vector<std::uint8_t>& out,
                               const OpenFileCheck& check = {});

}  // namespace vellumark
