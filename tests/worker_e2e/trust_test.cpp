// Whom the worker takes jobs from: only the identified master, and with a pin only the
// configured master, whatever other peers announce.
#include "common/keys.hpp"
#include "common/peer_id.hpp"
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <thread>

namespace vellumark::testing::e2e {
namespace {

namespace fs = std::filesystem;

// Compared for equality with the reason in the refusing ack, so a change to the worker's wording
// has to be made here too.
constexpr const char* kNotMaster = "job assignments are accepted from the master only";
// Some tests wait for this line and others expect it to be absent. An absence check means
// something only while this text matches what the worker logs.
constexpr const char* kIgnoredMaster = "ignoring peer announcing the master agent: not the configured master";
constexpr const char* kUnpinnedWarning =
    "WORKER_MASTER_PEER_ID not set — any peer announcing the master agent will be trusted with jobs and results";

// Makes a new key pair on each call, so the id is well formed, belongs to no peer in the test and
// differs from call to call. It throws because gtest's ASSERT macros need a function returning
// void.
std::string some_other_peer_id() {
  auto key = Ed25519KeyPair::generate();
  if (!key) throw std::runtime_error("key generation failed");
  return PeerId::from_public_key(key->public_key()).to_string();
}

class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
    // Only the path is set here. The marker job's script creates the file, so its existence
    // afterwards proves that the job ran.
    marker_ = files_.path() / "ran";
    marker_job_ = files_.write("marker.py", "open('" + marker_.string() + "', 'w').write('x')\nprint('ran')\n");
    master_job_ = files_.write("master.py", "print('from the master')\n");
  }

  // With the default empty env the worker gets no pin from the test. The bootstrap peer must
  // already be up, since callers take the address from it.
  void start_worker(const std::string& bootstrap, std::map<std::string, std::string> env = {}) {
    WorkerOptions options;
    options.bootstrap_addr = bootstrap;
    options.extra_env = std::move(env);
    worker_ = std::make_unique<Worker>(options);
  }

  std::string diagnostics() const {
    std::string out;
    // Either pointer may still be null, as may the worker below, so this can be called at any
    // stage of a test.
    for (const auto* m : {master_.get(), other_.get()}) {
      if (m) out += "--- master:\n" + m->transcript();
    }
    if (worker_) out += "--- worker:\n" + worker_->stdout_text() + worker_->stderr_text();
    return out;
  }

  // The marker job's request was refused and it never ran.
  void expect_marker_refused(Master& sender) {
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    auto ack = sender.wait_for("job_ack");
    ASSERT_TRUE(ack) << diagnostics();
    EXPECT_FALSE(flag(*ack, "accepted"));
    EXPECT_EQ(str(*ack, "ack_job_id"), "");
    EXPECT_EQ(str(*ack, "reason"), kNotMaster);
    // The sender must have been started with --exit-when-done. Waiting for its exit first means
    // that no job_completed event can follow the absence check below.
    EXPECT_EQ(sender.wait_exit(), 1) << diagnostics();  // --exit-when-done: the job failed
    EXPECT_TRUE(sender.all("job_completed").empty()) << diagnostics();
    // Compares peers instead of expecting no lines at all, because the real master may have had a
    // job accepted earlier in the same test.
    for (const auto& l : worker_->logs("received job assignment")) {
      EXPECT_NE(l.field("peer"), sender.peer_id()) << l.text;
    }
    EXPECT_FALSE(fs::exists(marker_));
  }

  // Declared first and so destroyed last: the worker and both masters are gone before the
  // directory holding their job files.
  TempDir files_;
  fs::path marker_, marker_job_, master_job_;
  std::unique_ptr<Master> master_;  // the bootstrap
  std::unique_ptr<Master> other_;   // a second peer that dials the worker
  std::unique_ptr<Worker> worker_;
};

// No peer has been identified as the master: the bootstrap announces another agent.
TEST_F(Trust, AJobFromAPeerThatIsNotTheMasterIsRefusedWhenNoMasterIsKnown) {
  master_ = std::make_unique<Master>(std::vector<std::string>{
      "--agent", "other/0.1.0", "--no-registration-needed", "--job-delay-ms", "500", "--job", marker_job_.string(),
      "--exit-when-done"});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  start_worker(master_->tcp_addr());
  // Shows that the worker did identify this peer, so the missing "identified master" line checked
  // at the end comes from the announced agent and not from an exchange that never happened.
  ASSERT_TRUE(worker_->wait_log("bootstrap identified — registering")) << diagnostics();
  expect_marker_refused(*master_);
  EXPECT_TRUE(worker_->logs("identified master — sending RegisterWorker").empty()) << diagnostics();
}

// The master is known and has run a job; a second peer dials in and tries its own.
TEST_F(Trust, AJobFromASecondPeerIsRefusedWhileTheMasterIsKnown) {
  master_ = std::make_unique<Master>(std::vector<std::string>{"--job", master_job_.string()});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  start_worker(master_->tcp_addr());
  // The second peer is started only after this report, which guarantees that the worker already
  // knows its master when the foreign job arrives.
  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "output"), "from the master");

  // The worker is never told about this peer, so the peer has to dial the worker, using the listen
  // address that includes its peer id.
  other_ = std::make_unique<Master>(std::vector<std::string>{
      "--agent", "other/0.1.0", "--dial", worker_->listen_addr_with_id(), "--no-registration-needed",
      "--job-delay-ms", "500", "--job", marker_job_.string(), "--exit-when-done"});
  ASSERT_TRUE(other_->started()) << diagnostics();
  expect_marker_refused(*other_);
  // The single line belongs to the master's own job.
  EXPECT_EQ(worker_->logs("received job assignment").size(), 1u) << diagnostics();
}

// A pin that names the master: its jobs run, reports go to it.
struct PinCase {
  const char* name;
  // Where the pin comes from: the peer id variable, the /p2p/ part of the master address, both, or
  // nowhere.
  enum { PeerId, AddrWithId, Both, None } how;
};
void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class MasterPin : public Trust, public ::testing::WithParamInterface<PinCase> {};

TEST_P(MasterPin, TheConfiguredMasterRunsItsJob) {
  master_ = std::make_unique<Master>(std::vector<std::string>{"--job", master_job_.string(), "--exit-when-done"});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  std::map<std::string, std::string> env;
  const auto how = GetParam().how;
  // Both satisfies this condition and the next, giving two pins that name the same peer; None
  // satisfies neither and leaves env empty. The master is started first because its id and address
  // are read here.
  if (how == PinCase::PeerId || how == PinCase::Both) env["WORKER_MASTER_PEER_ID"] = master_->peer_id();
  if (how == PinCase::AddrWithId || how == PinCase::Both) env["WORKER_MASTER_ADDR"] = master_->tcp_addr_with_id();
  start_worker(master_->tcp_addr(), env);

  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "output"), "from the master");
  // Status 0 is the counterpart of the 1 that expect_marker_refused sees after a refused job.
  EXPECT_EQ(master_->wait_exit(), 0) << diagnostics();
  EXPECT_TRUE(worker_->logs(kIgnoredMaster).empty()) << diagnostics();
  if (how == PinCase::None) {
    auto warn = worker_->logs(kUnpinnedWarning);
    ASSERT_EQ(warn.size(), 1u) << diagnostics();
    EXPECT_EQ(warn[0].level, "WARN");
  } else {
    EXPECT_TRUE(worker_->logs(kUnpinnedWarning).empty()) << diagnostics();
  }
}

INSTANTIATE_TEST_SUITE_P(Pins, MasterPin,
                         ::testing::Values(PinCase{"peer_id", PinCase::PeerId},
                                           PinCase{"master_addr_p2p", PinCase::AddrWithId},
                                           PinCase{"both_agree", PinCase::Both}, PinCase{"unpinned", PinCase::None}),
                         [](const ::testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

// A pin naming another peer: the real master announces "master/..." and is still ignored.
TEST_F(Trust, WithAPinNamingAnotherPeerTheMasterIsIgnoredAndItsJobRefused) {
  master_ = std::make_unique<Master>(std::vector<std::string>{
      "--no-registration-needed", "--job-delay-ms", "500", "--job", marker_job_.string(), "--exit-when-done"});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  const std::string pinned = some_other_peer_id();
  // The bootstrap address is still the real master's, so the worker does connect to it, and the
  // pin alone decides that it is ignored.
  start_worker(master_->tcp_addr(), {{"WORKER_MASTER_PEER_ID", pinned}});

  auto ignored = worker_->wait_log(kIgnoredMaster);
  ASSERT_TRUE(ignored) << diagnostics();
  EXPECT_EQ(ignored->level, "WARN");
  EXPECT_EQ(ignored->field("peer_id"), master_->peer_id());
  EXPECT_EQ(ignored->field("expected"), pinned);
  expect_marker_refused(*master_);
  EXPECT_TRUE(worker_->logs("identified master — sending RegisterWorker").empty()) << diagnostics();
  EXPECT_TRUE(master_->all("register_received").empty()) << diagnostics();
}

// The pinned master is known; an impostor announcing the master agent dials in. It gets no
// registration and no job, and the real master stays the one that gets reports.
TEST_F(Trust, AnImpostorAnnouncingTheMasterAgentDoesNotReplaceThePinnedMaster) {
  // Starts without a job; --control lets the test hand one over later, once the impostor has been
  // turned away.
  master_ = std::make_unique<Master>(std::vector<std::string>{"--control"});
  ASSERT_TRUE(master_->started()) << master_->transcript();
  start_worker(master_->tcp_addr(), {{"WORKER_MASTER_PEER_ID", master_->peer_id()}});
  // The registration proves that the worker has taken the pinned master as its own before the
  // impostor appears.
  ASSERT_TRUE(master_->wait_for("register_received")) << diagnostics();

  // No --agent here, unlike the second peer in the earlier test: this one announces the master
  // agent, so only its peer id tells it apart.
  other_ = std::make_unique<Master>(std::vector<std::string>{
      "--dial", worker_->listen_addr_with_id(), "--no-registration-needed", "--job-delay-ms", "500", "--job",
      marker_job_.string(), "--exit-when-done"});
  ASSERT_TRUE(other_->started()) << diagnostics();
  auto ignored = worker_->wait_log(kIgnoredMaster);
  ASSERT_TRUE(ignored) << diagnostics();
  EXPECT_EQ(ignored->field("peer_id"), other_->peer_id());
  EXPECT_EQ(ignored->field("expected"), master_->peer_id());
  expect_marker_refused(*other_);
  EXPECT_TRUE(other_->all("register_received").empty()) << diagnostics();

  // Sent after the refusal, so the report shows that the worker still takes jobs from the pinned
  // master and answers to it.
  master_->command("jobs " + master_job_.string() + " 1");
  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "output"), "from the master");
}

// Pins that cannot hold stop the start with status 1 before anything is dialled.
struct BadPin {
  const char* name;
  std::map<std::string, std::string> env;
  // The expected start of the message after "Error: ", not necessarily the whole of it.
  const char* error;
};
void PrintTo(const BadPin& c, std::ostream* os) { *os << c.name; }

// Does not build on Trust: no master is started, so these cases are not skipped when the local
// master is unavailable.
class BadMasterPin : public ::testing::TestWithParam<BadPin> {};

TEST_P(BadMasterPin, EndsTheStartWithAnError) {
  WorkerOptions options;
  options.bootstrap_addr = "/ip4/127.0.0.1/tcp/" + std::to_string(free_tcp_port());
  options.extra_env = GetParam().env;
  // "<a>" and "<b>" stand for two fresh peer ids.
  const std::string a = some_other_peer_id(), b = some_other_peer_id();
  // Edits the copy in options, since the test parameter is const and the ids exist only at run
  // time.
  for (auto& [k, v] : options.extra_env) {
    for (auto [name, id] : {std::pair{"<a>", &a}, std::pair{"<b>", &b}}) {
      if (auto at = v.find(name); at != std::string::npos) v.replace(at, 3, *id);
    }
  }
  Worker worker(options);
  auto status = worker.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_TRUE(worker.stderr_text().starts_with(std::string("Error: ") + GetParam().error)) << worker.stderr_text();
}

// The first case fails on a value that is no peer id; in the second both ids are valid and only
// their disagreement is wrong.
INSTANTIATE_TEST_SUITE_P(
    Config, BadMasterPin,
    ::testing::Values(
        BadPin{"not_a_peer_id", {{"WORKER_MASTER_PEER_ID", "not-a-peer-id"}}, "WORKER_MASTER_PEER_ID"},
        BadPin{"pins_disagree",
               {{"WORKER_MASTER_PEER_ID", "<a>"}, {"WORKER_MASTER_ADDR", "/ip4/127.0.0.1/tcp/9/p2p/<b>"}},
               "WORKER_MASTER_PEER_ID and the /p2p/ part of the master address name different peers"}),
    [](const ::testing::TestParamInfo<BadPin>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellumark::testing::e2e
