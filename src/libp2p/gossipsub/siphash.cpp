/*
 * Computes SipHash incrementally over four 64-bit state words. update passes whole 8-byte words to
 * compress and keeps up to seven leftover bytes in tail_, so the way input is split between calls
 * does not change the hash. finish adds the last padded word and the closing rounds.
 */
#include "libp2p/gossipsub/siphash.hpp"

#include <bit>

namespace vellumark::libp2p::gossipsub {
namespace {

inline void round(std::uint64_t (&v)[4]) {
  v[0] += v[1]; v[1] = std::rotl(v[1], 13); v[1] ^= v[0]; v[0] = std::rotl(v[0], 32);
  v[2] += v[3]; v[3] = std::rotl(v[3], 16); v[3] ^= v[2];
  v[0] += v[3]; v[3] = std::rotl(v[3], 21); v[3] ^= v[0];
  v[2] += v[1]; v[1] = std::rotl(v[1], 17); v[1] ^= v[2]; v[2] = std::rotl(v[2], 32);
}

inline std::uint64_t load_le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHasher::SipHasher(std::uint64_t k0, std::uint64_t k1, int c, int d) : c_(c), d_(d) {
  v_[0] = k0 ^ 0x736f6d6570736575ULL;
  v_[1] = k1 ^ 0x646f72616e646f6dULL;
  v_[2] = k0 ^ 0x6c7967656e657261ULL;
  v_[3] = k1 ^ 0x7465646279746573ULL;
}

void SipHasher::compress(std::uint64_t m) {
  v_[3] ^= m;
  for (int i = 0; i < c_; ++i) round(v_);
  v_[0] ^= m;
}

void SipHasher::update(std::span<const std::uint8_t> bytes) {
  total_ += bytes.size();
  std::size_t i = 0;
  while (tail_len_ > 0 && tail_len_ < 8 && i < bytes.size()) tail_[tail_len_++] = bytes[i++];
  // With 5 bytes kept and 4 new ones, three complete this word and the fourth starts the next
  // tail.
  if (tail_len_ == 8) {
    compress(load_le(tail_));
    tail_len_ = 0;
  }
  for (; i + 8 <= bytes.size(); i += 8) compress(load_le(bytes.data() + i));
  while (i < bytes.size()) tail_[tail_len_++] = bytes[i++];
}

void SipHasher::update_u64_le(std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  update(b);
}

std::uint64_t SipHasher::finish() const {
  // Finalizes a copy, so the hasher can take more input afterwards.
  SipHasher s = *this;
  // The top byte holds the total length modulo 256 and the tail fills at most the lower 56 bits,
  // so they cannot overlap: after 10 bytes the top byte is 10 and two tail bytes sit below.
  std::uint64_t last = (s.total_ & 0xff) << 56;
  for (std::size_t i = 0; i < s.tail_len_; ++i) last |= static_cast<std::uint64_t>(s.tail_[i]) << (8 * i);
  s.compress(last);
  s.v_[2] ^= 0xff;
  for (int i = 0; i < s.d_; ++i) round(s.v_);
  return s.v_[0] ^ s.v_[1] ^ s.v_[2] ^ s.v_[3];
}

}  // namespace vellumark::libp2p::gossipsub
