/*
 * Cuts chunks of any size into lines and carries an unfinished one across calls: its bytes in
 * pending_, or only its length in skipped_ once it exceeds the limit. finish() flushes whichever
 * is left, so it comes after the last feed().
 */
#include "worker/executor/line_splitter.hpp"

namespace vellumark::worker {

void LineSplitter::feed(std::string_view bytes, std::vector<Item>& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::string_view piece = bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (skipping_) {
      skipped_ += piece.size();
    } else if (pending_.size() + piece.size() > max_line_) {
      // A "\r" counts towards the limit: with a limit of 4, "abcd\r\n" gives a piece of 5 bytes
      // and is dropped.
      skipping_ = true;
      skipped_ = pending_.size() + piece.size();
      pending_.clear();
      pending_.shrink_to_fit();
    } else if (nl != std::string_view::npos && pending_.empty()) {
      // Common case: the whole line lies in this chunk.
      Item item;
      item.line.assign(piece);
      if (!item.line.empty() && item.line.back() == '\r') item.line.pop_back();
      out.push_back(std::move(item));
      pos = nl + 1;
      continue;
    } else {
      pending_.append(piece);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
    if (skipping_) {
      out.push_back(Item{{}, skipped_ > 0 ? skipped_ : 1});
      skipping_ = false;
      skipped_ = 0;
    } else {
      Item item;
      item.line = std::move(pending_);
      pending_.clear();
      // The "\r" may have come in an earlier chunk: "ab\r" and then "\n" still give "ab".
      if (!item.line.empty() && item.line.back() == '\r') item.line.pop_back();
      out.push_back(std::move(item));
    }
  }
}

void LineSplitter::finish(std::vector<Item>& out) {
  if (skipping_) {
    out.push_back(Item{{}, skipped_ > 0 ? skipped_ : 1});
    skipping_ = false;
    skipped_ = 0;
  } else if (!pending_.empty()) {
    out.push_back(Item{std::move(pending_), 0});
    pending_.clear();
  }
}

}  // namespace vellumark::worker
