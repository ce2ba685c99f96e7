// Forwards a child's output stream to the job's output queue, line by line, while the
// child runs: one 8192-byte read buffer, an optional prefix per line.
#pragma once

#include "worker/executor/line_splitter.hpp"
#include "worker/executor/output_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstddef>
#include <string>

namespace vellumark::worker {

inline constexpr std::size_t kReadBufferSize = 8192;
// Longer lines are dropped whole: one line could not fit the job's output budget anyway.
inline constexpr std::size_t kMaxLineBytes = 8 * 1024 * 1024;

class LineForwarder {
 public:
  LineForwarder(boost::asio::posix::stream_descriptor pipe, OutputSender out, std::string prefix,
                std::size_t max_line = kMaxLineBytes);

  // Forwards until end of stream, a read error or stop(); then closes the pipe and
  // releases the sender. Bytes that are not UTF-8 are replaced by U+FFFD. A failed send
  // drops the line and reading goes on.
  boost::asio::awaitable<void> run();

  // Ends run() at its next step. Call on the strand that runs run().
  void stop();

 private:
  boost::asio::posix::stream_descriptor pipe_;
  OutputSender out_;
  std::string prefix_;
  LineSplitter splitter_;
  bool stopped_ = false;
};

}  // namespace vellumark::worker
