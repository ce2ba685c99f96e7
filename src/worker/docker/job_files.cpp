#include "worker/docker/job_files.hpp"

#include "common/utf8.hpp"
#include "worker/docker/docker_client.hpp"
#include "worker/docker/gnu_tar.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace vellumark::worker::docker {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string_view id8(std::string_view job_id) { return job_id.substr(0, 8); }

namespace {

constexpr std::string_view kImagePrefix = "vellumark-job-";

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// FNV-1a, 64 bits: a fixed, platform-independent digest for a short name suffix.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace

bool valid_name_component(std::string_view s) {
  // [a-z0-9]+ ( ( "." | "_" | "__" | "-"+ ) [a-z0-9]+ )*
  std::size_t i = 0;
  auto run_of_alnum = [&] {
    std::size_t start = i;
    while (i < s.size() && lower_alnum(s[i])) ++i;
    return i > start;
  };
  if (!run_of_alnum()) return false;
  while (i < s.size()) {
    if (s[i] == '.') {
      ++i;
    } else if (s[i] == '_') {
      ++i;
      if (i < s.size() && s[i] == '_') ++i;
    } else if (s[i] == '-') {
      while (i < s.size() && s[i] == '-') ++i;
    } else {
      return false;
    }
    if (!run_of_alnum()) return false;
  }
  return true;
}

std::string image_tag(std::string_view job_id) {
  const std::string_view head = id8(job_id);
  std::string name = std::string(kImagePrefix) + std::string(head);
  if (valid_name_component(name)) return name + ":latest";
  // Not a valid repository name as it stands (upper case, a separator at the end or doubled,
  // bytes outside the name alphabet): upper case is lowered, any other byte outside [a-z0-9-]
  // becomes "-", and a digest of the original bytes keeps distinct heads apart and ends the
  // name on a digit or letter. Dash runs are valid anywhere between letters and digits.
  name.resize(kImagePrefix.size());
  for (char c : head) {
    if (c >= 'A' && c <= 'Z') {
      name.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (lower_alnum(c) || c == '-') {
      name.push_back(c);
    } else {
      name.push_back('-');
    }
  }
  name += fmt::format("-{:08x}", static_cast<std::uint32_t>(fnv1a(head) >> 32));
  return name + ":latest";
}

std::string container_name(std::string_view job_id) { return "vk-" + std::string(id8(job_id)); }

std::string dockerfile_text(bool has_requirements) {
  std::string text =
      "FROM python:3.11-slim\n"
      "WORKDIR /workspace\n"
      "COPY . /workspace/\n";
  if (has_requirements) text += "RUN pip install --no-cache-dir -r /workspace/requirements.txt\n";
  text += "CMD [\"python\", \"/workspace/code.py\"]\n";
  return text;
}

namespace {

Result<std::string> read_file(const fs::path& path) {
  auto fail = [&](int err) {
    return make_error(os_error_text(err)).context("read " + utf8::lossy(path.filename().string()));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

Result<std::string> build_context(const fs::path& dir) {
  // Collect first, so a read failure leaves no half-written archive behind.
  std::vector<TarFile> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return make_error(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // symlink_status: links are left out, not followed.
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) return make_error(os_error_text(sec.value()));
    if (!fs::is_regular_file(st)) continue;
    auto data = read_file(it->path());
    if (!data) return data.error();
    files.push_back({utf8::lossy(it->path().filename().string()), std::move(*data)});
  }
  if (ec) return make_error(os_error_text(ec.value()));

  return gnu_tar(files);
}

json::object container_config(std::string_view tag, std::uint64_t memory_mb, const fs::path& output_dir,
                              std::string_view owner) {
  constexpr std::uint64_t kMiB = 1048576;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The daemon reads Memory as a signed 64-bit number; an absurd limit saturates rather than wraps.
  std::int64_t memory = memory_mb > kMax / kMiB ? std::numeric_limits<std::int64_t>::max()
                                                : static_cast<std::int64_t>(memory_mb * kMiB);
  json::object host;
  host["Memory"] = memory;
  host["MemorySwap"] = memory;
  host["Binds"] = json::array{json::value(utf8::lossy(output_dir.string()) + ":/workspace/output:rw")};
  host["NetworkMode"] = "none";
  host["CapDrop"] = json::array{"ALL"};
  host["SecurityOpt"] = json::array{"no-new-privileges:true"};
  host["ReadonlyRootfs"] = false;
  host["PidsLimit"] = kContainerPidsLimit;
  host["OomScoreAdj"] = kContainerOomScoreAdj;
  json::object config;
  config["Image"] = tag;
  config["WorkingDir"] = "/workspace";
  if (!owner.empty()) {
    json::object labels;
    labels[kOwnerLabel] = owner;
    config["Labels"] = std::move(labels);
  }
  config["HostConfig"] = std::move(host);
  return config;
}

}  // namespace vellumark::worker::docker
