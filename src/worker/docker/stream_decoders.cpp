/*
 * Both decoders keep their state between calls, so a record or frame may be split across chunks at
 * any byte, and one chunk may complete several. Each loops until its input is used up, and after a
 * failure it refuses further input.
 */
#include "worker/docker/stream_decoders.hpp"

#include <fmt/format.h>

namespace vellumark::worker::docker {

namespace json = boost::json;

JsonRecordReader::JsonRecordReader(std::size_t max_record_bytes) : max_record_bytes_(max_record_bytes) {}

Result<void> JsonRecordReader::feed(std::string_view bytes, std::vector<json::value>& out) {
  if (failed_) return make_error("JSON stream already failed");
  while (!bytes.empty()) {
    // White space is skipped just between records; in an open record a chunk may begin with a
    // space that belongs to a string.
    if (record_bytes_ == 0) {
      // Between records: skip the separators.
      std::size_t skip = bytes.find_first_not_of(" \t\r\n");
      if (skip == std::string_view::npos) return {};
      bytes.remove_prefix(skip);
    }
    boost::system::error_code ec;
    std::size_t used = parser_.write_some(bytes.data(), bytes.size(), ec);
    record_bytes_ += used;
    if (ec) {
      failed_ = true;
      return make_error("malformed JSON record: " + ec.message());
    }
    if (record_bytes_ > max_record_bytes_) {
      failed_ = true;
      return make_error(fmt::format("JSON record longer than {} bytes", max_record_bytes_));
    }
    bytes.remove_prefix(used);
    if (parser_.done()) {
      out.push_back(parser_.release());
      // The parser must be reset after its value is released before it can take the next record.
      parser_.reset();
      record_bytes_ = 0;
    }
  }
  return {};
}

LogFrameDemuxer::LogFrameDemuxer(std::size_t max_frame_bytes) : max_frame_bytes_(max_frame_bytes) {}

Result<void> LogFrameDemuxer::feed(std::string_view bytes, std::vector<std::string>& out) {
  if (failed_) return make_error("log stream already failed");
  while (!bytes.empty()) {
    if (!in_payload_) {
      std::size_t take = std::min<std::size_t>(8 - header_.size(), bytes.size());
      header_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (header_.size() < 8) return {};
      auto stream = static_cast<unsigned char>(header_[0]);
      if (stream > 3) {
        failed_ = true;
        return make_error(fmt::format("malformed log frame: stream byte {}", stream));
      }
      std::size_t len = 0;
      // Length bytes 00 00 01 02 give 1 * 256 + 2 = 258.
      for (int i = 4; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(header_[i]);
      // Checked on the header alone, before any payload is buffered.
      if (len > max_frame_bytes_) {
        failed_ = true;
        return make_error(fmt::format("log frame of {} bytes exceeds the limit of {}", len, max_frame_bytes_));
      }
      header_.clear();
      want_ = len;
      in_payload_ = true;
      payload_.clear();
    }
    std::size_t take = std::min(want_ - payload_.size(), bytes.size());
    payload_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // A frame of length 0 completes at once, with no further input, and adds an empty string.
    if (payload_.size() == want_) {
      out.push_back(std::move(payload_));
      payload_.clear();
      in_payload_ = false;
    }
  }
  return {};
}

}  // namespace vellumark::worker::docker
