/*
 * Reads a pipe in chunks, lets the splitter cut them into lines, and awaits each send before the
 * next read, so a full output queue holds back the reading. A line cut off by the end of one chunk
 * waits in the splitter for the next. After the loop the pipe is closed and the sender released.
 */
#include "worker/executor/line_forwarder.hpp"

#include "common/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

namespace vellumark::worker {

namespace asio = boost::asio;

LineForwarder::LineForwarder(asio::posix::stream_descriptor pipe, OutputSender out, std::string prefix,
                             std::size_t max_line)
    : pipe_(std::move(pipe)), out_(std::move(out)), prefix_(std::move(prefix)), splitter_(max_line) {}

void LineForwarder::stop() {
  // The cancel below wakes only a pending read; when run() is waiting in a send instead, this flag
  // ends it afterwards.
  stopped_ = true;
  boost::system::error_code ignored;
  if (pipe_.is_open()) pipe_.cancel(ignored);
}

asio::awaitable<void> LineForwarder::run() {
  char buf[kReadBufferSize];
  std::vector<LineSplitter::Item> items;
  bool at_end = false;
  while (!stopped_ && !at_end) {
    auto [ec, n] = co_await pipe_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    items.clear();
    if (n > 0) splitter_.feed(std::string_view(buf, n), items);
    if (ec == asio::error::eof) {
      splitter_.finish(items);
      at_end = true;
    } else if (ec) {
      at_end = true;  // read error: what is complete still goes out
    }
    for (auto& item : items) {
      if (item.dropped > 0) {
        out_.note_dropped(item.dropped);
        continue;
      }
      // Bytes that are not UTF-8 become U+FFFD: the line and every later one still go out.
      if (!utf8::valid(item.line)) item.line = utf8::lossy(item.line);
      if (prefix_.empty()) {
        co_await out_.send(std::move(item.line));
      } else {
        std::string line;
        line.reserve(prefix_.size() + item.line.size());
        line.append(prefix_).append(item.line);
        co_await out_.send(std::move(line));
      }
      // stop() can come while a send is suspended; the lines left in this batch are then not sent.
      if (stopped_) break;
    }
  }
  boost::system::error_code ignored;
  pipe_.close(ignored);
  out_.release();
}

}  // namespace vellumark::worker
