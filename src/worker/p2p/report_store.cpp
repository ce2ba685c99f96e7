/*
 * Keeps job reports as checksummed files and brings them back after a restart. An outcome is
 * encoded, written under a key from `next_key`, and its file removed once the report is done with.
 * `load` belongs before the first `next_key`, because it moves the counter past the keys already
 * on disk. `ReportFiles` sits on top and puts off the removal of a file whose write is still
 * running, so `written` has to be called when each such write ends.
 */
#include "worker/p2p/report_store.hpp"

#include "common/durable_file.hpp"
#include "common/keypair.hpp"
#include "common/log.hpp"
#include "common/protobuf/message.hpp"
#include "worker/executor/job_directory.hpp"
#include "worker/p2p/job_report.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vellumark::worker::p2p {

namespace {

constexpr const char* kStoreTarget = "vellumark_worker::p2p";
constexpr std::string_view kReportMagic = "VKR1";
constexpr std::size_t kReportDigestBytes = 16;
constexpr std::string_view kReportSuffix = ".report";
constexpr std::string_view kSetAsideSuffix = ".bad";
constexpr std::size_t kKeyHexDigits = 16;

std::array<std::uint8_t, kReportDigestBytes> report_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kReportDigestBytes> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  return digest;
}

// The key of "<16 hex digits>" followed by exactly `suffix`.
std::optional<ReportOutbox::FileKey> key_with_suffix(std::string_view name, std::string_view suffix) {
  // The exact length is checked first, so a ".report.bad" name never passes for a ".report" one,
  // and the 16 digits at 4 bits each fill the 64-bit key without overflow.
  // "000000000000001a.report" gives 26.
  if (name.size() != kKeyHexDigits + suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  ReportOutbox::FileKey key = 0;
  for (char c : name.substr(0, kKeyHexDigits)) {
    // Uppercase digits are refused, as `report_file_name` writes lowercase: a key has just one
    // valid name.
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    key = key << 4 | static_cast<ReportOutbox::FileKey>(v);
  }
  return key;
}

}  // namespace

std::filesystem::path reports_dir(const std::optional<std::string>& state_dir, const std::filesystem::path& keypair_path) {
  std::filesystem::path base;
  if (state_dir && !state_dir->empty()) {
    base = *state_dir;
  } else {
    // A bare file name such as "worker.key" has an empty parent, which becomes "."; a path ending
    // in a slash has no file name and is taken as the directory itself.
    base = keypair_path.has_filename() ? keypair_path.parent_path() : keypair_path;
    if (base.empty()) base = ".";
  }
  return base / kReportsDirName;
}

std::vector<std::uint8_t> encode_report_file(const JobOutcome& outcome) {
  std::vector<std::uint8_t> out(kReportMagic.begin(), kReportMagic.end());
  protobuf::encode_to(job_completed_from(outcome), out);
  // Taken before the digest is appended, so it covers the magic and the message, the same range
  // that decoding hashes.
  const auto digest = report_digest(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

Result<JobOutcome> decode_report_file(std::span<const std::uint8_t> content) {
  // At least 4 + 16 = 20 bytes must be there, or the subtraction for `body` below would wrap and
  // the comparisons read past the end.
  if (content.size() < kReportMagic.size() + kReportDigestBytes) return make_error("too short for a kept report");
  if (std::memcmp(content.data(), kReportMagic.data(), kReportMagic.size()) != 0) return make_error("not a kept report");
  const auto body = content.first(content.size() - kReportDigestBytes);
  const auto digest = report_digest(body);
  if (std::memcmp(digest.data(), content.data() + body.size(), kReportDigestBytes) != 0) {
    return make_error("digest does not match (cut short or damaged)");
  }
  auto done = protobuf::decode<messages::JobCompleted>(body.subspan(kReportMagic.size()));
  if (!done) return done.error();
  return JobOutcome{std::move(done->job_id), std::move(done->output), done->success};
}

std::string report_file_name(ReportOutbox::FileKey key) {
  return fmt::format("{:016x}{}", key, kReportSuffix);
}

std::optional<ReportOutbox::FileKey> report_file_key(std::string_view name) {
  return key_with_suffix(name, kReportSuffix);
}

Result<ReportStore> ReportStore::open(std::filesystem::path dir) {
  if (auto made = make_directories(dir); !made) return made.error();
  struct stat st;
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0) return make_error(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error(os_error_text(ENOTDIR));
  return ReportStore(std::move(dir));
}

void ReportStore::set_aside(Key key, std::vector<Key>& set_aside_keys) const {
  const std::string name = report_file_name(key);
  const std::string bad = name + std::string(kSetAsideSuffix);
  if (::rename((dir_ / name).c_str(), (dir_ / bad).c_str()) != 0) {
    ::unlink((dir_ / name).c_str());  // cannot be kept aside: at least it does not come back
    return;
  }
  // The key joins the list only after the rename worked, so the list matches the ".bad" files on
  // disk.
  set_aside_keys.push_back(key);
  std::sort(set_aside_keys.begin(), set_aside_keys.end());
  // The lowest keys go first: with 3, 5, 8 and 9 set aside, adding 12 deletes the file of 3. The
  // new file is itself the one deleted if its key is the lowest.
  while (set_aside_keys.size() > kMaxSetAsideReports) {
    ::unlink((dir_ / (report_file_name(set_aside_keys.front()) + std::string(kSetAsideSuffix))).c_str());
    set_aside_keys.erase(set_aside_keys.begin());
  }
}

std::size_t ReportStore::load(const std::function<void(Key, JobOutcome)>& take) {
  std::vector<Key> kept;
  std::vector<Key> set_aside_keys;
  std::error_code ec;
  // Names are only collected here; reading and renaming wait until the listing is over, so the
  // walk does not meet files this function has just renamed. A listing error ends the walk, and
  // the keys found so far are still loaded.
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto key = report_file_key(name)) {
      kept.push_back(*key);
    } else if (auto bad = key_with_suffix(name, std::string(kReportSuffix) + std::string(kSetAsideSuffix))) {
      set_aside_keys.push_back(*bad);
    } else if (name.ends_with(kTempFileSuffix) && report_file_key(name.substr(0, name.size() - kTempFileSuffix.size()))) {
      ::unlink(it->path().c_str());  // a write a crash cut short; its report was never sent
      VK_DEBUG(kStoreTarget, "removed an unfinished report file", kv("file", name));
    }
  }
  if (ec) {
    VK_WARN(kStoreTarget, "cannot list kept JobCompleted reports", kv("dir", display_path(dir_)),
            kv("error", os_error_text(ec.value())));
  }
  std::sort(kept.begin(), kept.end());
  if (!kept.empty()) next_key_ = std::max(next_key_, kept.back() + 1);
  // Set-aside keys count too: were one used again, a later rename to ".bad" would replace the
  // older file of that name.
  for (Key k : set_aside_keys) next_key_ = std::max(next_key_, k + 1);

  std::size_t handed = 0;
  std::vector<std::uint8_t> content;
  for (Key key : kept) {
    const std::string name = report_file_name(key);
    auto read = read_regular_file(dir_ / name, kMaxReportFileBytes, content);
    Result<JobOutcome> outcome = read ? decode_report_file(content) : Result<JobOutcome>(read.error());
    if (!outcome) {
      VK_WARN(kStoreTarget, "kept JobCompleted unreadable — set aside", kv("file", name),
              kv("error", outcome.error().message()));
      set_aside(key, set_aside_keys);
      continue;
    }
    // The file stays on disk after the hand-over; it goes when the caller removes it by this key.
    take(key, std::move(*outcome));
    ++handed;
  }
  return handed;
}

Result<void> ReportStore::write(const std::filesystem::path& dir, Key key, std::span<const std::uint8_t> content) {
  if (int err = write_file_durably(dir / report_file_name(key), content, 0600)) return make_error(os_error_text(err));
  return Result<void>{};
}

void ReportStore::remove(Key key) const {
  const auto path = dir_ / report_file_name(key);
  // A file that is already gone counts as removed, so removing twice is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Saved at once, since the calls that build the log fields may change errno.
    const int err = errno;
    VK_DEBUG(kStoreTarget, "cannot remove a kept report file", kv("file", report_file_name(key)),
             kv("error", os_error_text(err)));
  }
}

void ReportFiles::forget(std::optional<Key> file) {
  if (!file || !store) return;
  // `file` holds a value here, so an empty `being_written` never matches. Unlinking now could come
  // before the running write puts the file in place, leaving it behind to be loaded and sent again
  // at the next start.
  if (file == being_written) {
    remove_when_written = true;
    return;
  }
  store->remove(*file);
}

void ReportFiles::written() {
  // Both fields are cleared whatever happens next, so a removal asked for during this write cannot
  // carry over to the next one.
  const auto file = std::exchange(being_written, std::nullopt);
  if (std::exchange(remove_when_written, false) && file && store) store->remove(*file);
}

}  // namespace vellumark::worker::p2p
