// The kept reports on disk, in a directory of their own: what is written comes back at the next
// start in order, what is removed does not; whatever a crash or a stranger left there (a write
// cut short, a truncated or damaged file, something that is no file) is cleaned up or set aside
// without stopping the start; and at start the outbox's bounds apply to what is loaded.
#include "common/log.hpp"
#include "support/test_peers.hpp"
#include "worker/p2p/job_report.hpp"
#include "worker/p2p/master_session.hpp"
#include "worker/p2p/report_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace vellumark::worker::p2p {
namespace {

namespace fs = std::filesystem;

class ReportStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk-reports-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "state" / "reports";
    log::Settings s;
    s.filter = log::Filter::parse("vellumark_worker=debug");
    s.color = false;
    s.sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    log::install(std::move(s));
  }
  void TearDown() override {
    log::install(log::Settings{});
    fs::remove_all(root_);
  }

  ReportStore open_store() {
    auto store = ReportStore::open(dir_);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  // Everything a fresh start would load, in order.
  std::vector<std::pair<ReportStore::Key, JobOutcome>> load_all(ReportStore& store) {
    std::vector<std::pair<ReportStore::Key, JobOutcome>> got;
    store.load([&](ReportStore::Key k, JobOutcome o) { got.emplace_back(k, std::move(o)); });
    return got;
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  void put(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream f(dir_ / name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::size_t lines_with(std::string_view needle) {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

  std::string logged() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

  fs::path root_;
  fs::path dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool same(const JobOutcome& a, const JobOutcome& b) {
  return a.job_id == b.job_id && a.output == b.output && a.success == b.success;
}

TEST_F(ReportStoreTest, WhatIsWrittenComesBackInOrderUntilRemoved) {
  const JobOutcome outcomes[] = {
      {"job-0001", "line 1\nline 2", true},
      {"job-0002", "Traceback ...\nZeroDivisionError — ü", false},
      {"job-0003", "", true},
      {"job-0001", "the same job run again", false},
  };
  {
    auto store = open_store();
    struct stat st;
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(load_all(store).empty());
    for (const auto& o : outcomes) ASSERT_TRUE(store.write(store.next_key(), o));
    for (const auto& name : names()) {
      ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
  }
  auto second = open_store();
  auto loaded = load_all(second);
  ASSERT_EQ(loaded.size(), 4u);
  for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_TRUE(same(loaded[i].second, outcomes[i])) << i;
  EXPECT_EQ(loaded[0].first, 1u);
  EXPECT_EQ(loaded[3].first, 4u);
  // Keys keep growing across starts, so a new file never takes an old one's name.
  EXPECT_EQ(second.next_key(), 5u);

  second.remove(loaded[1].first);
  second.remove(loaded[1].first);  // already gone: nothing to say
  auto third = open_store();
  loaded = load_all(third);
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[1].second.job_id, "job-0003");
  EXPECT_EQ(lines_with("WARN"), 0u);
}

// A job id is the master's text: file names never come from it.
TEST_F(ReportStoreTest, FileNamesNeverComeFromTheJobId) {
  auto store = open_store();
  const JobOutcome hostile[] = {
      {"../../escaped", "x", true}, {"/etc/passwd", "x", true}, {std::string(5000, 'j'), "x", true},
      {std::string("a\0b", 3), "x", true}, {"", "x", true}};
  for (const auto& o : hostile) ASSERT_TRUE(store.write(store.next_key(), o));
  EXPECT_EQ(names(), (std::set<std::string>{"0000000000000001.report", "0000000000000002.report",
                                            "0000000000000003.report", "0000000000000004.report",
                                            "0000000000000005.report"}));
  EXPECT_FALSE(fs::exists(root_ / "escaped"));
  auto loaded = load_all(store);
  ASSERT_EQ(loaded.size(), 5u);
  for (std::size_t i = 0; i < loaded.size(); ++i) EXPECT_TRUE(same(loaded[i].second, hostile[i])) << i;
}

// What a crash at any point of a write, or anything else, can leave in the directory. The start
// goes on: whole reports load, writes cut short are removed, the rest is set aside, one WARN each.
TEST_F(ReportStoreTest, WhatACrashLeftIsCleanedUpOrSetAside) {
  auto store = open_store();
  const JobOutcome good{"job-good", "fine", true};
  ASSERT_TRUE(store.write(store.next_key(), good));  // key 1
  const auto whole = encode_report_file(JobOutcome{"job-x", std::string(200, 'o'), false});
  auto damaged = whole;
  damaged[damaged.size() / 2] ^= 0x20;

  struct Leftover {
    const char* name;
    std::string file;
    std::vector<std::uint8_t> bytes;
    bool set_aside;  // else removed
  };
  const Leftover leftovers[] = {
      {"write cut short before its rename", "0000000000000002.report.tmp",
       std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40), false},
      {"whole temporary file, crash before the rename", "0000000000000003.report.tmp", whole, false},
      {"truncated report", "0000000000000004.report", std::vector<std::uint8_t>(whole.begin(), whole.end() - 5), true},
      {"digest missing (the message itself whole)", "0000000000000005.report",
       std::vector<std::uint8_t>(whole.begin(), whole.end() - 16), true},
      {"one byte damaged", "0000000000000006.report", damaged, true},
      {"empty file", "0000000000000007.report", {}, true},
      {"garbage", "0000000000000008.report", {'h', 'e', 'l', 'l', 'o'}, true},
  };
  for (const auto& l : leftovers) put(l.file, l.bytes);
  // Not files at all, under report names.
  ASSERT_EQ(::mkfifo((dir_ / "0000000000000009.report").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "0000000000000001.report", dir_ / "000000000000000a.report");
  fs::create_directory(dir_ / "000000000000000b.report");
  // Not ours: left alone.
  put("notes.txt", {'n'});
  put("0000000000000001.other.tmp", {'n'});

  auto restarted = open_store();
  auto loaded = load_all(restarted);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_TRUE(same(loaded[0].second, good));
  EXPECT_EQ(lines_with("WARN vellumark_worker::p2p: kept JobCompleted unreadable — set aside"), 8u);
  EXPECT_EQ(lines_with("file=0000000000000009.report error=not a regular file (a FIFO)"), 1u);
  EXPECT_EQ(lines_with("file=000000000000000a.report error=symbolic link not followed"), 1u);
  for (const auto& l : leftovers) {
    SCOPED_TRACE(l.name);
    EXPECT_FALSE(fs::exists(dir_ / l.file));
    // Only the newest few set-aside files are kept.
    if (l.set_aside) {
      EXPECT_EQ(fs::exists(dir_ / (l.file + ".bad")), l.file >= "0000000000000008");
    }
  }
  const auto left = names();
  std::size_t bad = 0;
  for (const auto& n : left) bad += n.ends_with(".bad") ? 1 : 0;
  EXPECT_EQ(bad, kMaxSetAsideReports);
  EXPECT_TRUE(left.contains("notes.txt"));
  EXPECT_TRUE(left.contains("0000000000000001.other.tmp"));
  // New keys pass every name seen, set aside ones too.
  EXPECT_EQ(restarted.next_key(), 0xcu);

  // A second start finds nothing more to say.
  auto third = open_store();
  EXPECT_EQ(load_all(third).size(), 1u);
  EXPECT_EQ(lines_with("kept JobCompleted unreadable"), 8u);
}

TEST_F(ReportStoreTest, ADirectoryThatCannotBeMadeIsAnError) {
  fs::create_directories(root_ / "plain-parent");
  { std::ofstream(root_ / "file") << "x"; }
  EXPECT_FALSE(ReportStore::open(root_ / "file" / "reports"));
  EXPECT_FALSE(ReportStore::open(root_ / "file"));
  EXPECT_TRUE(ReportStore::open(root_ / "plain-parent" / "a" / "reports"));
}

TEST(ReportStoreDir, BesideTheKeyUnlessTheStateDirIsSet) {
  struct Case {
    std::optional<std::string> state_dir;
    const char* keypair;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "./worker.keypair", "./reports"},
      {std::nullopt, "worker.keypair", "./reports"},
      {std::nullopt, "/var/lib/vk/worker.keypair", "/var/lib/vk/reports"},
      {std::string(""), "/var/lib/vk/worker.keypair", "/var/lib/vk/reports"},
      {std::string("/srv/state"), "/var/lib/vk/worker.keypair", "/srv/state/reports"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reports_dir(c.state_dir, c.keypair), fs::path(c.expected)) << c.keypair;
  }
}

// At start the loaded reports go through the outbox, whose bounds hold as they do at run time:
// the oldest go, with their files, and the rest wait for the master.
TEST_F(ReportStoreTest, LoadedReportsKeepTheOutboxBounds) {
  {
    auto store = open_store();
    for (std::size_t i = 0; i < kOutboxMaxReports + 2; ++i) {
      ASSERT_TRUE(store.write(store.next_key(), JobOutcome{"job-" + std::to_string(i), "out", true}));
    }
  }
  MasterLink link;
  ReportFiles files;
  const auto t0 = Clock::now();
  restore_kept_reports(link, files, open_store(), t0);
  EXPECT_EQ(link.reports_waiting(), kOutboxMaxReports);
  EXPECT_EQ(names().size(), kOutboxMaxReports);
  EXPECT_FALSE(fs::exists(dir_ / "0000000000000001.report"));
  EXPECT_FALSE(fs::exists(dir_ / "0000000000000002.report"));
  EXPECT_EQ(lines_with("too many unanswered JobCompleted kept — dropping the oldest job_id=job-0 "), 1u);
  EXPECT_EQ(lines_with("kept JobCompleted reports loaded — sent once the master is identified reports=64"), 1u) << logged();
  // Nothing is due until a master is known; then all of them at once.
  EXPECT_FALSE(link.next_due());
  const PeerId master = vellumark::test::peer_from_seed(1);
  link.identified(master, t0);
  EXPECT_EQ(link.next_due(), t0);

  // The answer to a loaded report removes its file; a failure that cannot pass does too; a
  // passing failure keeps it for the next try.
  std::vector<lp::request_response::RequestId> sent;
  link.send_due_reports(t0, [&](const PeerId& to, const JobOutcome&, MasterLink::Bytes) {
    EXPECT_EQ(to, master);
    return sent.emplace_back(sent.size() + 1);
  });
  ASSERT_EQ(sent.size(), kOutboxMaxReports);
  handle_answer(link, files, {master, 1, sent[0], protobuf::encode(messages::JobAck{"job-2", true, ""})});
  EXPECT_FALSE(fs::exists(dir_ / "0000000000000003.report"));
  using Kind = lp::request_response::OutboundFailureKind;
  handle_outbound_failure(link, files, {master, sent[1], Kind::UnsupportedProtocols, "protocol not supported"}, t0);
  EXPECT_FALSE(fs::exists(dir_ / "0000000000000004.report"));
  EXPECT_EQ(lines_with("WARN vellumark_worker::p2p::handler: JobCompleted cannot be delivered — dropped job_id=job-3 "),
            1u);
  handle_outbound_failure(link, files, {master, sent[2], Kind::ConnectionClosed, "connection closed"}, t0);
  EXPECT_TRUE(fs::exists(dir_ / "0000000000000005.report"));
  EXPECT_EQ(link.reports_waiting(), kOutboxMaxReports - 2);
}

// A report goes out while its file is still being written: an answer that comes first leaves
// the file to the end of the write, which then removes it; a write that fails only costs the
// copy on disk.
TEST_F(ReportStoreTest, AnAnswerBeforeTheWriteEndsRemovesTheFileAfterIt) {
  for (const bool write_fails : {false, true}) {
    SCOPED_TRACE(write_fails ? "write fails" : "write succeeds");
    MasterLink link;
    ReportFiles files;
    files.store = open_store();
    const auto key = files.store->next_key();
    const JobOutcome outcome{"job-early", "out", true};
    const PeerId master = vellumark::test::peer_from_seed(1);
    link.identified(master, Clock::now());
    files.being_written = key;
    link.keep_report(outcome, Clock::now(), key);
    lp::request_response::RequestId sent = 0;
    link.send_due_reports(Clock::now(), [&](const PeerId&, const JobOutcome&, MasterLink::Bytes) { return sent = 7; });
    handle_answer(link, files, {master, 1, sent, protobuf::encode(messages::JobAck{"job-early", true, ""})});
    EXPECT_EQ(link.reports_waiting(), 0u);

    Result<void> written = write_fails ? Result<void>(make_error("disk full")) : files.store->write(key, outcome);
    if (!write_fails) {
      ASSERT_TRUE(fs::exists(dir_ / report_file_name(key)));
    }
    report_file_written(files, written, outcome.job_id);
    EXPECT_FALSE(fs::exists(dir_ / report_file_name(key)));
    EXPECT_FALSE(files.being_written);
    EXPECT_EQ(lines_with("cannot keep JobCompleted on disk — kept in memory only job_id=job-early"), write_fails ? 1u : 0u);
  }
}

}  // namespace
}  // namespace vellumark::worker::p2p
