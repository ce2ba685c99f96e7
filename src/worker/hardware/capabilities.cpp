/*
 * Chooses the platform's detector at compile time and holds the plain helpers that both detectors
 * share. The two detect functions hand the environment on and await the chosen namespace, whose
 * code calls back here for the processor count, text clean-up and the final assembly. Nothing is
 * kept between calls.
 */
#include "worker/hardware/capabilities.hpp"

#include "common/utf8.hpp"
#include "worker/hardware/linux.hpp"
#include "worker/hardware/macos.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace vellumark::worker::gpu {

namespace asio = boost::asio;

asio::awaitable<Result<messages::WorkerCapabilities>> detect_capabilities(std::vector<std::string> environment) {
#if defined(__APPLE__)
  co_return co_await macos::detect_capabilities(std::move(environment));
#else
  co_return co_await linux_sys::detect_capabilities(std::move(environment));
#endif
}

asio::awaitable<std::vector<messages::GpuInfo>> detect_gpus(std::vector<std::string> environment) {
#if defined(__APPLE__)
  co_return co_await macos::detect_gpus(std::move(environment));
#else
  co_return co_await linux_sys::detect_gpus(std::move(environment));
#endif
}

// The unit is matched without regard to case but needs the space before it: "8 GB" is lowered to
// "8 gb" and gives 8 * 1024 = 8192, while "8GB" gives 0.
std::uint64_t parse_vram_mb(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::uint64_t factor = 0;
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, " gb") == 0) {
    factor = 1024;
  } else if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, " mb") == 0) {
    factor = 1;
  } else {
    return 0;
  }
  auto n = parse_unsigned(trim(std::string_view(lower.data(), lower.size() - 3)));
  if (!n) return 0;
  // Dividing the maximum by the factor finds an overflow before it can happen; the factor is 1 or
  // 1024 here, so the division is valid.
  if (*n > std::numeric_limits<std::uint64_t>::max() / factor) return 0;
  return *n * factor;
}

std::optional<std::uint32_t> online_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  if (static_cast<unsigned long>(n) > std::numeric_limits<std::uint32_t>::max()) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(n);
}

std::uint32_t cores_from_threads(std::uint32_t threads) { return std::max<std::uint32_t>(threads / 2, 1); }

std::string decode_trimmed(std::string_view bytes) {
  std::string text = utf8::lossy(bytes);
  return std::string(trim(text));
}

messages::WorkerCapabilities assemble_capabilities(std::vector<messages::GpuInfo> gpus,
                                                   std::optional<std::uint32_t> online_threads, std::string model,
                                                   std::uint64_t ram_bytes, std::string os) {
  // An unknown count is treated as one thread, which also makes one core; 16 threads make 8 cores.
  std::uint32_t threads = online_threads.value_or(1);
  if (threads == 0) threads = 1;
  messages::WorkerCapabilities caps;
  caps.gpus = std::move(gpus);
  caps.cpu = messages::CpuInfo{std::move(model), cores_from_threads(threads), threads, 0};
  // Bytes to whole MiB, rounded down: 17179869184 becomes 16384.
  caps.ram_mb = ram_bytes >> 20;
  caps.disk_mb = 0;
  caps.os = std::move(os);
  caps.worker_version = std::string(kWorkerVersion);
  return caps;
}

}  // namespace vellumark::worker::gpu
