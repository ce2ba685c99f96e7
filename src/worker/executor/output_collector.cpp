#include "worker/executor/output_collector.hpp"

#include <algorithm>

namespace vellumark::worker {

void OutputCollector::make_room(std::size_t extra) {
  const std::size_t needed = joined_.size() + extra;
  if (needed <= joined_.capacity()) return;
  // Doubling, but never past the limit while the content fits under it; beyond the limit
  // by an eighth more than needed (only the few lines outside the budget get there).
  std::size_t target = std::max<std::size_t>(needed, std::max<std::size_t>(joined_.capacity() * 2, 256));
  if (needed <= growth_limit_) {
    target = std::min(target, growth_limit_);
  } else {
    target = needed + needed / 8;
  }
  // A fresh string's reserve allocates what is asked; growing this one in place could
  // round up to twice its capacity.
  std::string bigger;
  bigger.reserve(target);
  bigger.append(joined_);
  joined_.swap(bigger);
}

void OutputCollector::append(std::string_view line) {
  const std::size_t extra = line.size() + (lines_ > 0 ? 1 : 0);
  make_room(extra);
  if (lines_ > 0) joined_.push_back('\n');
  joined_.append(line);
  ++lines_;
}

std::string OutputCollector::finish(bool success, std::string_view error) && {
  if (!success && !error.empty()) {
    if (joined_.empty()) return std::string(error);
    make_room(error.size() + 1);
    joined_.push_back('\n');
    joined_.append(error);
  }
  lines_ = 0;
  return std::move(joined_);
}

}  // namespace vellumark::worker
