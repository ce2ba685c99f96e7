// The process's own resident memory, open descriptors (and their limit) and CPU time, read from
// the system.
#pragma once

#include <cstdint>
#include <optional>

namespace vellumark::worker::metrics {

struct ProcessFigures {
  std::optional<std::uint64_t> resident_bytes;
  std::optional<std::uint64_t> open_descriptors;
  std::optional<std::uint64_t> max_descriptors;  // the soft RLIMIT_NOFILE; nullopt when unlimited
  double cpu_seconds = 0;
};

ProcessFigures read_process_figures();

}  // namespace vellumark::worker::metrics
