#include "worker/docker/job_files.hpp"

#include "common/utf8.hpp"

#include <archive.h>
#include <archive_entry.h>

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

std::string image_tag(std::string_view job_id) {
  return "vellumark-job-" + std::string(id8(job_id)) + ":latest";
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

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append_to_string(archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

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

Error archive_failure(archive* a) {
  const char* msg = archive_error_string(a);
  return make_error(msg ? msg : "archive writer failed");
}

}  // namespace

Result<std::string> build_context(const fs::path& dir) {
  // Collect first, so a read failure leaves no half-written archive behind.
  struct File {
    std::string name;
    std::string data;
  };
  std::vector<File> files;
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

  std::string out;
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  if (!a) return make_error("archive writer unavailable");
  // No padding to 10240-byte records: the archive ends right after its two zero blocks.
  if (archive_write_set_format_gnutar(a.get()) != ARCHIVE_OK || archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, append_to_string, nullptr) != ARCHIVE_OK) {
    return archive_failure(a.get());
  }
  for (const auto& f : files) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), f.name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(f.data.size()));
    archive_entry_set_mtime(e.get(), 0, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return archive_failure(a.get());
    if (!f.data.empty() && archive_write_data(a.get(), f.data.data(), f.data.size()) < 0) return archive_failure(a.get());
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_failure(a.get());
  return out;
}

json::object container_config(std::string_view tag, std::uint64_t memory_mb, const fs::path& output_dir) {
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
  json::object config;
  config["Image"] = tag;
  config["WorkingDir"] = "/workspace";
  config["HostConfig"] = std::move(host);
  return config;
}

}  // namespace vellumark::worker::docker
