// Hardware capability detection: the WorkerCapabilities the worker reports about its
// machine. The platform (macOS or Linux) is chosen at build time; both realisations are
// compiled everywhere so their parsing and process handling can be tested anywhere.
#pragma once

#include "common/error.hpp"
#include "common/version.hpp"
#include "worker/text.hpp"
#include "common/messages/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::gpu {

// A detection tool that has not answered by then is treated as failed.
inline constexpr std::chrono::seconds kToolTimeLimit{60};

// The machine's description (peer_id left empty). Fails only when the memory size
// cannot be found out. `environment` ("NAME=VALUE" entries) is what the detection tools get.
boost::asio::awaitable<Result<messages::WorkerCapabilities>> detect_capabilities(std::vector<std::string> environment);

// The machine's graphics adapters; never empty, never fails.
boost::asio::awaitable<std::vector<messages::GpuInfo>> detect_gpus(std::vector<std::string> environment);

// "8 GB" -> 8192, "1536 MB" -> 1536; 0 for anything else.
std::uint64_t parse_vram_mb(std::string_view text);

// --- Plain logic shared by the platforms ---

// Online logical processors; nullopt when the system cannot tell.
std::optional<std::uint32_t> online_processors();

// threads / 2, at least 1.
std::uint32_t cores_from_threads(std::uint32_t threads);

// Tool output decoded as UTF-8 (invalid sequences replaced) and trimmed at both ends.
std::string decode_trimmed(std::string_view bytes);

messages::WorkerCapabilities assemble_capabilities(std::vector<messages::GpuInfo> gpus,
                                                   std::optional<std::uint32_t> online_threads, std::string model,
                                                   std::uint64_t ram_bytes, std::string os);

}  // namespace vellumark::worker::gpu
