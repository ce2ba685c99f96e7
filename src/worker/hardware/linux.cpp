/*
 * Describes a Linux machine from kernel files, a system call and the output of nvidia-smi.
 * detect_capabilities awaits the adapter search first, then reads the processor text and the
 * memory size and passes everything to assemble_capabilities. A file that cannot be opened reads
 * as empty text, so the parsers treat it like one that lacks the wanted field. Adapters and memory
 * both have fallback sources, and only an unknown memory size makes the whole detection fail.
 */
#include "worker/hardware/linux.hpp"

#include "common/log.hpp"
#include "worker/process/child_process.hpp"
#include "worker/hardware/capabilities.hpp"
#include "worker/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/sysinfo.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>

namespace vellumark::worker::gpu::linux_sys {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using messages::GpuBackend;
using messages::GpuInfo;

namespace {

constexpr const char* kTarget = "vellumark_worker::gpu::linux";

// Grows with what the file holds: /proc files report no size, and a buffer of `limit` bytes
// made up front would be touched in full (and move malloc's mmap threshold up for good).
// Plain read(2): a file stream would set up the C++ locale, about 600 KB of libstdc++ pages
// that the worker would keep for nothing else.
std::string read_small_file(const fs::path& p, std::size_t limit = 1 << 20) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  std::array<char, 4096> chunk;
  while (out.size() < limit) {
    // The request shrinks to what is left below the limit, so the result never exceeds it: with a
    // limit of 64 the first read asks for 64 bytes, not 4096.
    const ssize_t n = ::read(fd, chunk.data(), std::min(chunk.size(), limit - out.size()));
    // A read interrupted by a signal is tried again. End of file and other errors both end the
    // loop, and what was read until then is returned.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Value of the first "key : value" line whose key is `key`.
std::string_view field(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto colon = line.find(':');
    // Only the first colon splits the line, so the value may hold further colons. The key must
    // match whole and in the same case: "model" does not find "model name". The returned view
    // points into `text`, which has to outlive it.
    if (colon != std::string_view::npos && trim(line.substr(0, colon)) == key) return trim(line.substr(colon + 1));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {};
}

}  // namespace

std::string parse_cpuinfo_model(std::string_view cpuinfo) {
  // The order is the preference: the whole text is searched for one key before the next is tried,
  // so "model name" wins wherever it stands. A key with an empty value counts as absent.
  for (std::string_view key : {"model name", "Model", "Hardware", "Processor", "cpu model", "cpu"}) {
    auto v = field(cpuinfo, key);
    if (!v.empty()) return decode_trimmed(v);
  }
  return {};
}

Result<std::uint64_t> parse_meminfo_total(std::string_view meminfo) {
  auto v = field(meminfo, "MemTotal");
  if (v.empty()) return make_error("no MemTotal in /proc/meminfo");
  // For "16384 kB" the number is "16384" and the unit "kB", which gives 16384 * 1024 = 16777216
  // bytes. Without a space there is no unit and the number is taken as bytes.
  auto space = v.find(' ');
  std::string_view number = v.substr(0, space);
  std::string_view unit = space == std::string_view::npos ? std::string_view{} : trim(v.substr(space));
  auto n = parse_unsigned(number);
  if (!n) return n.error().context("invalid MemTotal in /proc/meminfo");
  if (unit == "kB") {
    if (*n > UINT64_MAX / 1024) return make_error("invalid MemTotal in /proc/meminfo: too large");
    return *n * 1024;
  }
  if (unit.empty()) return *n;
  return make_error(fmt::format("invalid MemTotal in /proc/meminfo: unknown unit \"{}\"", unit));
}

std::vector<GpuInfo> parse_nvidia_smi(std::string_view csv) {
  std::vector<GpuInfo> gpus;
  std::size_t pos = 0;
  while (pos < csv.size()) {
    auto nl = csv.find('\n', pos);
    std::string_view line = trim(csv.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? csv.size() : nl + 1;
    if (line.empty()) continue;
    // Splitting at the last comma keeps commas inside the name: "A, B, 8192" gives the name "A, B"
    // and 8192. When the figure is missing or unreadable the adapter is still listed, with 0.
    auto comma = line.rfind(',');
    std::string_view name = trim(comma == std::string_view::npos ? line : line.substr(0, comma));
    if (name.empty()) continue;
    std::uint64_t vram = 0;
    if (comma != std::string_view::npos) {
      if (auto n = parse_unsigned(trim(line.substr(comma + 1)))) vram = *n;
    }
    gpus.push_back(GpuInfo{decode_trimmed(name), vram, GpuBackend::Cuda});
  }
  return gpus;
}

std::vector<GpuInfo> scan_drm(const fs::path& drm_root) {
  std::vector<std::pair<int, GpuInfo>> found;
  std::error_code ec;
  // A directory that cannot be opened sets `ec` and yields no entries, so the result is then an
  // empty list.
  for (const auto& entry : fs::directory_iterator(drm_root, ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) continue;
    // Only digits may follow "card". This leaves out connector entries such as "card0-HDMI-A-1",
    // which belong to a card that has its own entry.
    if (!std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    fs::path dev = entry.path() / "device";
    std::string vendor(trim(read_small_file(dev / "vendor", 64)));
    if (vendor.empty()) continue;  // not a PCI device (a plain framebuffer, say)
    std::string device(trim(read_small_file(dev / "device", 64)));
    auto strip = [](std::string s) { return s.rfind("0x", 0) == 0 ? s.substr(2) : s; };
    GpuInfo g;
    if (vendor == "0x10de") {
      g.name = "NVIDIA GPU";
      g.backend = GpuBackend::Cuda;
    } else if (vendor == "0x1002") {
      g.name = "AMD GPU";
      g.backend = GpuBackend::Rocm;
    } else if (vendor == "0x8086") {
      g.name = "Intel GPU";
      g.backend = GpuBackend::CpuOnly;
    } else {
      g.name = "GPU";
      g.backend = GpuBackend::CpuOnly;
    }
    // The ids tell apart cards that share a generic name: vendor 0x10de with device 0x1234 becomes
    // "NVIDIA GPU [10de:1234]".
    g.name += " [" + strip(vendor) + ":" + strip(device) + "]";
    // The file gives bytes, and the shift makes whole MiB of them. If it cannot be read as a
    // number, vram_mb is left as it was.
    if (auto bytes = parse_unsigned(trim(read_small_file(dev / "mem_info_vram_total", 64)))) g.vram_mb = *bytes >> 20;
    found.emplace_back(std::stoi(name.substr(4)), std::move(g));
  }
  // Directory order is unspecified. Sorting by the number rather than the name puts card2 before
  // card10.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<GpuInfo> gpus;
  for (auto& f : found) gpus.push_back(std::move(f.second));
  return gpus;
}

asio::awaitable<std::vector<GpuInfo>> detect_gpus(std::vector<std::string> environment) {
  std::vector<GpuInfo> gpus;
  SpawnOptions smi;
  smi.program = "nvidia-smi";
  smi.environment = std::move(environment);
  smi.args = {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"};
  auto run = co_await run_capture(std::move(smi), kToolTimeLimit);
  // The output is parsed only after a clean exit within the time limit. If the tool could not be
  // run at all, neither branch applies and the search goes on without a log line.
  if (run && !run->timed_out && run->status == 0) {
    gpus = parse_nvidia_smi(run->out);
  } else if (run) {
    VK_DEBUG(kTarget, "nvidia-smi gave no adapters, looking at /sys/class/drm",
             kv("status", run->timed_out ? std::string("timed out") : describe_wait_status(run->status)));
  }
  // This also covers an nvidia-smi that succeeded but listed nothing usable.
  if (gpus.empty()) gpus = scan_drm("/sys/class/drm");
  if (gpus.empty()) gpus.push_back(GpuInfo{"CPU", 0, GpuBackend::CpuOnly});
  co_return gpus;
}

asio::awaitable<Result<messages::WorkerCapabilities>> detect_capabilities(std::vector<std::string> environment) {
  auto gpus = co_await detect_gpus(std::move(environment));
  auto threads = online_processors();
  // /proc/cpuinfo repeats its block for each processor and can get long on large machines, hence a
  // limit of 4 MiB instead of the default 1 MiB.
  std::string model = parse_cpuinfo_model(read_small_file("/proc/cpuinfo", 4 << 20));
  if (model.empty()) model = "Unknown CPU";

  std::uint64_t ram_bytes = 0;
#if defined(__linux__)
  struct sysinfo si;
  if (::sysinfo(&si) == 0 && si.totalram > 0) {
    // sysinfo counts in units of mem_unit bytes: 4194304 units of 4096 are 17179869184 bytes. The
    // cast comes first so that the product is formed in 64 bits, and a unit of 0 counts as 1.
    ram_bytes = static_cast<std::uint64_t>(si.totalram) * std::max<std::uint64_t>(si.mem_unit, 1);
  }
#endif
  // Still 0 when sysinfo failed or the build is not for Linux; the text of /proc/meminfo is then
  // the last source.
  if (ram_bytes == 0) {
    auto total = parse_meminfo_total(read_small_file("/proc/meminfo"));
    if (!total) co_return total.error().context("failed to query physical memory size");
    ram_bytes = *total;
  }
  co_return assemble_capabilities(std::move(gpus), threads, std::move(model), ram_bytes, "linux");
}

}  // namespace vellumark::worker::gpu::linux_sys
