// Splits a byte stream into lines: "\n" ends a line and a "\r" right before it goes too.
// A line longer than the limit is not held in memory: it is skipped up to its end and
// reported as dropped. Bytes in, lines out; no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker {

class LineSplitter {
 public:
  struct Item {
    std::string line;           // the line without its terminator (empty when dropped)
    std::size_t dropped = 0;    // > 0: a line of this many bytes was skipped
  };

  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}

  // Appends bytes; every line they complete is appended to `out`.
  void feed(std::string_view bytes, std::vector<Item>& out);

  // End of stream: an unterminated last line (kept as it is, "\r" included).
  void finish(std::vector<Item>& out);

 private:
  std::size_t max_line_;
  std::string pending_;
  bool skipping_ = false;
  std::size_t skipped_ = 0;
};

}  // namespace vellumark::worker
