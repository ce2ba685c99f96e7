// A job's printed lines as the executor gathers them: held as the text they are sent as,
// the lines joined by "\n" in one buffer. A line costs its bytes and one separator, exactly
// what the output queue's byte budget charges for it, so the memory held follows the
// budget whatever the line lengths (one string per line would add dozens of bytes to
// every empty line).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vellumark::worker {

// Room beyond the byte budget for what bypasses it: the runner's status lines, the
// truncation note and the runner's error text at the end.
inline constexpr std::size_t kOutputSlackBytes = 8 * 1024;

class OutputCollector {
 public:
  // `budget`: the output queue's byte budget; the buffer does not grow past budget + slack
  // by doubling (beyond that, only by what is needed).
  explicit OutputCollector(std::size_t budget)
      : growth_limit_(budget > kMax - kOutputSlackBytes ? kMax : budget + kOutputSlackBytes) {}

  void append(std::string_view line);

  std::size_t line_count() const { return lines_; }
  // Bytes of heap the buffer holds.
  std::size_t held_bytes() const { return joined_.capacity(); }

  // The lines joined by "\n" (no break after the last); when `success` is false and `error`
  // is not empty, the error text follows on a line of its own (alone when nothing was joined).
  std::string finish(bool success, std::string_view error) &&;

 private:
  static constexpr std::size_t kMax = static_cast<std::size_t>(-1);
  void make_room(std::size_t extra);

  std::string joined_;
  std::size_t lines_ = 0;
  std::size_t growth_limit_;
};

}  // namespace vellumark::worker
