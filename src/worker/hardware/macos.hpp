// The macOS realisation: display adapters from `system_profiler SPDisplaysDataType -json`,
// processor model and memory size from `sysctl`. Compiled on every platform (tests run it
// against stand-in tools on PATH); used by detect_capabilities on macOS builds.
#pragma once

#include "common/error.hpp"
#include "common/messages/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::gpu::macos {

// The pure step of query_system_profiler: one JSON document (at most 128 levels deep,
// only whitespace after it) to the adapter list; possibly empty.
Result<std::vector<messages::GpuInfo>> parse_system_profiler_output(std::string_view json);

// Runs system_profiler (with `environment`, "NAME=VALUE" entries) and parses what it printed.
boost::asio::awaitable<Result<std::vector<messages::GpuInfo>>> query_system_profiler(std::vector<std::string> environment);

// query_system_profiler with its fallbacks: "Apple GPU" (with a WARN line) when the tool
// fails, the "CPU" placeholder when it lists nothing.
boost::asio::awaitable<std::vector<messages::GpuInfo>> detect_gpus(std::vector<std::string> environment);

// `environment`: what system_profiler and sysctl get.
boost::asio::awaitable<Result<messages::WorkerCapabilities>> detect_capabilities(std::vector<std::string> environment);

}  // namespace vellumark::worker::gpu::macos
