// Wall-clock and process CPU time of a stretch of benchmark code, and the cost of sealing and
// opening bytes with the Noise cipher alone: the floor under any encrypted transfer.
#pragma once

#include "libp2p/noise/crypto.hpp"
#include "libp2p/noise/secure_channel.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace vellumark::bench {

struct Cost {
  double wall = 0;
  double cpu = 0;
};

// The least of each figure over rounds: on a shared machine the other load only adds time,
// so the smallest is the closest to what the code itself costs.
inline Cost least(const Cost& a, const Cost& b) {
  if (a.wall == 0 && a.cpu == 0) return b;
  return {std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)};
}

inline double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Stopwatch {
  std::chrono::steady_clock::time_point wall0 = std::chrono::steady_clock::now();
  double cpu0 = cpu_now();
  Cost elapsed() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(), cpu_now() - cpu0};
  }
};

// Seals and opens `total` bytes in messages of the largest plaintext, as the Noise channel does.
inline Cost seal_and_open_alone(std::size_t total) {
  libp2p::noise::Key32 key{};
  key[0] = 1;
  std::vector<std::uint8_t> plain(libp2p::noise::kMaxPlaintextLen, 0x5A), sealed(libp2p::noise::kMaxMessageLen);
  Stopwatch watch;
  std::uint64_t nonce = 0;
  for (std::size_t done = 0; done < total; done += plain.size(), ++nonce) {
    libp2p::noise::aead_encrypt(key, nonce, {}, plain, sealed.data());
    if (!libp2p::noise::aead_decrypt(key, nonce, {}, sealed, plain.data())) {
      throw std::runtime_error("aead: open failed");
    }
  }
  return watch.elapsed();
}

}  // namespace vellumark::bench
