/*
 * Reads the process's own memory, descriptor and CPU figures afresh on each call, keeping nothing
 * between calls. Each figure is read on its own, so one that fails stays empty without spoiling
 * the others.
 */
#include "worker/metrics/process_figures.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace vellumark::worker::metrics {
namespace {

double seconds_of(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

std::optional<std::uint64_t> resident_bytes() {
#ifdef __linux__
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const bool ok = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  if (!ok) return std::nullopt;
  // The second field of statm counts pages, not bytes: 2560 pages of 4096 bytes are 10485760.
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
#else
  return std::nullopt;  // getrusage only has the peak; task_info would be the macOS source
#endif
}

std::optional<std::uint64_t> open_descriptors() {
#ifdef __linux__
  const char* dir_path = "/proc/self/fd";
#else
  const char* dir_path = "/dev/fd";
#endif
  DIR* dir = ::opendir(dir_path);
  if (!dir) return std::nullopt;
  std::uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Leaves out "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

std::optional<std::uint64_t> max_descriptors() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

}  // namespace

ProcessFigures read_process_figures() {
  ProcessFigures f;
  f.resident_bytes = resident_bytes();
  f.open_descriptors = open_descriptors();
  f.max_descriptors = max_descriptors();
  rusage ru{};
  // Stays 0 when the call fails, which a reader comparing it with an earlier total takes as no
  // growth.
  if (::getrusage(RUSAGE_SELF, &ru) == 0) f.cpu_seconds = seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime);
  return f;
}

}  // namespace vellumark::worker::metrics
