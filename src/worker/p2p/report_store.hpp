// The kept job reports on disk, one file per report, so that a finished job's report outlives
// the process: written durably before its first send, removed when the report leaves the
// outbox (answered, given up or dropped over the bounds), loaded back at start. File names are
// made of a sequence number the store picks (never of a job id, which is the master's text):
// "<16 hex digits>.report", oldest the lowest. The content is "VKR1", the JobCompleted message
// as sent, and a 16-byte BLAKE2b digest of both, so a file cut short or damaged is told apart.
#pragma once

#include "common/error.hpp"
#include "worker/executor/queues.hpp"
#include "worker/p2p/report_outbox.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::worker::p2p {

// Files that do not decode are renamed "<name>.bad" for a person to look at; only the newest
// few are kept.
inline constexpr std::size_t kMaxSetAsideReports = 4;
// A larger file is no report of ours (a report fits in one 16 MiB frame) and is not read.
inline constexpr std::size_t kMaxReportFileBytes = 17 * 1024 * 1024;
// The store's directory inside the state directory.
inline constexpr std::string_view kReportsDirName = "reports";

// Where the reports live: `state_dir` (WORKER_STATE_DIR's value) when set and not empty,
// else the key file's directory; then kReportsDirName.
std::filesystem::path reports_dir(const std::optional<std::string>& state_dir, const std::filesystem::path& keypair_path);

std::vector<std::uint8_t> encode_report_file(const JobOutcome& outcome);
// The outcome a file holds (its output as the report carries it); the reason it cannot be read.
Result<JobOutcome> decode_report_file(std::span<const std::uint8_t> content);

std::string report_file_name(ReportOutbox::FileKey key);
// The key of a report's file name, or nullopt for any other name.
std::optional<ReportOutbox::FileKey> report_file_key(std::string_view name);

class ReportStore {
 public:
  using Key = ReportOutbox::FileKey;

  // Opens the directory, making it (mode 0700) with its missing parents.
  static Result<ReportStore> open(std::filesystem::path dir);

  // At start: removes temporary files a crash left, sets aside each file that does not decode
  // (one WARN each) and hands every other report to `take`, oldest first. Returns how many.
  std::size_t load(const std::function<void(Key, JobOutcome)>& take);

  // The key of a new report; keys only grow, also across starts.
  Key next_key() { return next_key_++; }

  // Writes a report's file durably. Touches only the directory, so it may run off the
  // owner's thread while the owner goes on.
  static Result<void> write(const std::filesystem::path& dir, Key key, std::span<const std::uint8_t> content);
  static Result<void> write(const std::filesystem::path& dir, Key key, const JobOutcome& outcome) {
    return write(dir, key, encode_report_file(outcome));
  }
  Result<void> write(Key key, const JobOutcome& outcome) const { return write(dir_, key, outcome); }

  // Removes a report's file. Not synced: a file that comes back after a crash is sent again,
  // which at-least-once delivery allows. A failure is logged at DEBUG.
  void remove(Key key) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  explicit ReportStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void set_aside(Key key, std::vector<Key>& set_aside_keys) const;

  std::filesystem::path dir_;
  Key next_key_ = 1;
};

// The store as the network task uses it: absent when the directory could not be opened (the
// reports are then kept in memory only), and the one file being written while its report is
// already on its way, whose removal waits for the end of the write.
struct ReportFiles {
  using Key = ReportStore::Key;

  std::optional<ReportStore> store = std::nullopt;
  std::optional<Key> being_written = std::nullopt;
  bool remove_when_written = false;

  // The report of `file` left the outbox: its file goes now, or once written.
  void forget(std::optional<Key> file);
  // The write of `being_written` has ended: a removal asked for meanwhile is done now.
  void written();
};

}  // namespace vellumark::worker::p2p
