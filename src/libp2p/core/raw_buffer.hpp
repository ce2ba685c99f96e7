// Bytes that are not zero-filled when allocated. A connection's read and write buffers are
// sized for the largest message, but an idle connection writes only their first pages; left
// unfilled, the rest of a large allocation is never backed by memory until used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vellumark::libp2p {

class RawBuffer {
 public:
  RawBuffer() = default;
  explicit RawBuffer(std::size_t size) : data_(new std::uint8_t[size]), size_(size) {}

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::uint8_t& operator[](std::size_t i) { return data_[i]; }
  const std::uint8_t& operator[](std::size_t i) const { return data_[i]; }

  // At least `size` bytes, keeping the first `keep`; the bytes after them are unspecified.
  void grow(std::size_t size, std::size_t keep) {
    if (size <= size_) return;
    RawBuffer bigger(size);
    if (keep > 0) std::memcpy(bigger.data(), data(), keep);
    *this = std::move(bigger);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace vellumark::libp2p
