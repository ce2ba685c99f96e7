// Sans-I/O decoders for the two kinds of streamed answers the daemon sends: a sequence of
// JSON records (build progress, wait) and the multiplexed log stream (8-byte frame headers).
// Bytes go in as they arrive; complete items come out; limits bound what is buffered.
#pragma once

#include "common/error.hpp"

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::docker {

inline constexpr std::size_t kMaxJsonRecordBytes = 1 << 20;
inline constexpr std::size_t kMaxLogFrameBytes = 1 << 20;

// Splits a byte stream into consecutive JSON values (white space between them is skipped).
class JsonRecordReader {
 public:
  explicit JsonRecordReader(std::size_t max_record_bytes = kMaxJsonRecordBytes);

  // Appends every record completed by `bytes` to `out`. Fails on malformed JSON or on a
  // record longer than the limit; the reader is unusable afterwards.
  Result<void> feed(std::string_view bytes, std::vector<boost::json::value>& out);

  // True when a record has begun but not ended (the stream was cut inside it).
  bool mid_record() const { return record_bytes_ > 0; }

 private:
  boost::json::stream_parser parser_;
  std::size_t max_record_bytes_;
  std::size_t record_bytes_ = 0;
  bool failed_ = false;
};

// Splits the multiplexed log stream into frame payloads: byte 0 names the stream (0 stdin,
// 1 stdout, 2 stderr, 3 daemon), bytes 4 to 7 give the payload length, big-endian.
class LogFrameDemuxer {
 public:
  explicit LogFrameDemuxer(std::size_t max_frame_bytes = kMaxLogFrameBytes);

  // Appends every payload completed by `bytes` to `out`. Fails on an unknown stream byte
  // or a frame longer than the limit.
  Result<void> feed(std::string_view bytes, std::vector<std::string>& out);

  // True when the stream ended inside a frame.
  bool mid_frame() const { return !header_.empty() || in_payload_; }

 private:
  std::size_t max_frame_bytes_;
  std::string header_;  // collects the 8 header bytes
  std::string payload_;
  std::size_t want_ = 0;
  bool in_payload_ = false;
  bool failed_ = false;
};

}  // namespace vellumark::worker::docker
