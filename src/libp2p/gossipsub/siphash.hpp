// SipHash-c-d (64-bit output), streaming. Gossipsub message ids use SipHash-1-3 with a zero key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vellumark::libp2p::gossipsub {

class SipHasher {
 public:
  SipHasher(std::uint64_t k0, std::uint64_t k1, int compression_rounds, int finalization_rounds);

  void update(std::span<const std::uint8_t> bytes);
  void update_u64_le(std::uint64_t v);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);

  std::uint64_t v_[4];
  std::uint8_t tail_[8] = {};
  std::size_t tail_len_ = 0;
  std::uint64_t total_ = 0;
  int c_, d_;
};

}  // namespace vellumark::libp2p::gossipsub
