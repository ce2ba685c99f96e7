// The Linux realisation: processor model from /proc/cpuinfo, memory from sysinfo (or
// /proc/meminfo), graphics adapters from nvidia-smi when it answers, else from
// /sys/class/drm. Parsing is plain functions over the files' and tools' text.
#pragma once

#include "common/error.hpp"
#include "common/messages/messages.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::gpu::linux_sys {

// The processor's name from /proc/cpuinfo text ("model name", or the fields ARM and other
// architectures use); empty when there is none.
std::string parse_cpuinfo_model(std::string_view cpuinfo);

// MemTotal from /proc/meminfo text, in bytes.
Result<std::uint64_t> parse_meminfo_total(std::string_view meminfo);

// Output of `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`.
std::vector<messages::GpuInfo> parse_nvidia_smi(std::string_view csv);

// Graphics cards listed under a /sys/class/drm-like directory (card0, card1, ...).
std::vector<messages::GpuInfo> scan_drm(const std::filesystem::path& drm_root);

// `environment`: what nvidia-smi gets ("NAME=VALUE" entries).
boost::asio::awaitable<std::vector<messages::GpuInfo>> detect_gpus(std::vector<std::string> environment);

boost::asio::awaitable<Result<messages::WorkerCapabilities>> detect_capabilities(std::vector<std::string> environment);

}  // namespace vellumark::worker::gpu::linux_sys
