// Registration with the master and its answer, and the heartbeat as it reaches the master,
// with the real worker binary against the local master.
#include "common/messages/messages.hpp"
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

namespace vellumark::testing::e2e {
namespace {

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = local_master_unavailable()) GTEST_SKIP() << *why;
  }

  void start(std::vector<std::string> master_args, std::optional<std::string> token) {
    master_ = std::make_unique<Master>(std::move(master_args));
    ASSERT_TRUE(master_->started()) << master_->transcript();
    WorkerOptions options;
    options.bootstrap_addr = master_->tcp_addr();
    options.auth_token = std::move(token);
    worker_ = std::make_unique<Worker>(options);
  }

  std::string diagnostics() const {
    return "--- master:\n" + (master_ ? master_->transcript() : "") + "--- worker:\n" +
           (worker_ ? worker_->stdout_text() + worker_->stderr_text() : "");
  }

  TempDir files_;
  std::unique_ptr<Master> master_;
  std::unique_ptr<Worker> worker_;
};

constexpr const char* kToken = "tok-e2e-Zq81-secret";

struct RegistrationCase {
  const char* name;
  std::optional<std::string> token;
  std::vector<std::string> master_args;
  bool accepted;
  const char* worker_log;     // the worker's line about the answer
  const char* worker_detail;  // a field of that line, as "name=value"
};
void PrintTo(const RegistrationCase& c, std::ostream* os) { *os << c.name; }

class RegistrationAnswer : public Registration, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationAnswer, TheWorkerSendsTokenAndCapabilitiesAndLogsTheAnswer) {
  const auto& c = GetParam();
  // Jobs follow an accepted registration; this one shows no secret reaches a job.
  auto job = files_.write("env.py", "import os\nprint(sorted(k for k in os.environ if 'TOKEN' in k))\n");
  auto args = c.master_args;
  args.insert(args.end(), {"--job", job.string(), "--job-id", "e2e00003-reg"});
  start(args, c.token);

  auto sending = worker_->wait_log("sending RegisterWorker to master");
  ASSERT_TRUE(sending) << diagnostics();
  EXPECT_EQ(sending->field("master_peer_id"), master_->peer_id());

  auto reg = master_->wait_for("register_received");
  ASSERT_TRUE(reg) << diagnostics();
  EXPECT_EQ(str(*reg, "peer_id"), worker_->peer_id());
  EXPECT_EQ(str(*reg, "worker_peer_id"), worker_->peer_id());
  EXPECT_EQ(flag(*reg, "token_present"), !c.token->empty());
  EXPECT_EQ(num(*reg, "token_length"), static_cast<std::int64_t>(c.token->size()));
  EXPECT_EQ(flag(*reg, "accepted"), c.accepted);
  const auto* caps = reg->if_contains("capabilities");
  ASSERT_TRUE(caps && caps->is_object()) << diagnostics();
  const auto& cap = caps->as_object();
  ASSERT_TRUE(cap.at("cpu").is_object()) << diagnostics();
  EXPECT_GT(num(cap.at("cpu").as_object(), "cores"), 0);
  EXPECT_GT(num(cap.at("cpu").as_object(), "threads"), 0);
  EXPECT_GT(num(cap, "ram_mb"), 0);
  EXPECT_FALSE(str(cap, "os").empty());
  EXPECT_FALSE(str(cap, "worker_version").empty());

  auto answer = worker_->wait_log(c.worker_log);
  ASSERT_TRUE(answer) << diagnostics();
  EXPECT_EQ(answer->level, c.accepted ? "INFO" : "WARN");
  EXPECT_EQ(answer->target, "vellumark_worker::p2p::handler");
  EXPECT_NE(answer->text.find(std::string(" ") + c.worker_detail), std::string::npos) << answer->text;

  if (c.accepted) {
    auto done = master_->wait_for("job_completed");
    ASSERT_TRUE(done) << diagnostics();
    EXPECT_EQ(str(*done, "output"), "[]");
  }
  // An empty token still counts as given.
  EXPECT_TRUE(worker_->logs("WORKER_AUTH_TOKEN not set — worker will not be linked to a user account").empty());
  EXPECT_EQ(worker_->logs("sending RegisterWorker to master").size(), 1u);
  if (!c.token->empty()) {
    EXPECT_EQ(worker_->stdout_text().find(*c.token), std::string::npos) << "the token reached the log";
    EXPECT_EQ(worker_->stderr_text().find(*c.token), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegistrationAnswer,
    ::testing::Values(
        RegistrationCase{"accepted", kToken, {"--expect-token", kToken, "--user-id", "user-42"}, true,
                         "worker successfully linked to user account", "user_id=user-42"},
        RegistrationCase{"empty_token", "", {"--user-id", "user-0"}, true, "worker successfully linked to user account",
                         "user_id=user-0"},
        RegistrationCase{"refused", kToken, {"--reject-registration"}, false, "worker registration failed",
                         "error=registration refused by local master"},
        RegistrationCase{"wrong_token", kToken, {"--expect-token", "another-token"}, false,
                         "worker registration failed", "error=invalid token"}),
    [](const ::testing::TestParamInfo<RegistrationCase>& info) { return std::string(info.param.name); });

// Without WORKER_AUTH_TOKEN the worker warns, still takes jobs from the identified master and
// never sends RegisterWorker.
TEST_F(Registration, WithoutATokenNoRegisterWorkerIsSent) {
  auto job = files_.write("job.py", "print('no registration needed')\n");
  start({"--no-registration-needed", "--job", job.string(), "--job-id", "e2e00003-none"}, std::nullopt);

  auto warn = worker_->wait_log("WORKER_AUTH_TOKEN not set — worker will not be linked to a user account");
  ASSERT_TRUE(warn) << diagnostics();
  EXPECT_EQ(warn->level, "WARN");
  auto identified = worker_->wait_log("identified master — sending RegisterWorker");
  ASSERT_TRUE(identified) << diagnostics();
  EXPECT_EQ(identified->field("peer_id"), master_->peer_id());

  // The report comes after the point where a registration would have gone out.
  auto done = master_->wait_for("job_completed");
  ASSERT_TRUE(done) << diagnostics();
  EXPECT_EQ(str(*done, "output"), "no registration needed");
  EXPECT_TRUE(master_->all("register_received").empty()) << diagnostics();
  EXPECT_TRUE(worker_->logs("sending RegisterWorker to master").empty()) << diagnostics();
}

// The heartbeat reaches the master over gossipsub holding only the peer id and the uptime.
// The first tick finds no peers; the next comes 30 s later, so this test takes that long.
TEST_F(Registration, HeartbeatCarriesPeerIdAndUptimeOnly) {
  start({}, kToken);
  auto hb = master_->wait_for("heartbeat", 75s);
  ASSERT_TRUE(hb) << diagnostics();
  const std::string& id = worker_->peer_id();
  EXPECT_EQ(str(*hb, "from"), id);
  EXPECT_EQ(str(*hb, "peer_id"), id);
  EXPECT_FALSE(flag(*hb, "is_busy"));
  EXPECT_EQ(num(*hb, "jobs_completed"), 0);

  const std::string hex = str(*hb, "data_hex");
  std::vector<std::uint8_t> data;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    data.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  auto env = protobuf::decode<messages::Envelope>(data);
  ASSERT_TRUE(env) << env.error().message();
  const auto* beat = std::get_if<messages::HeartBeat>(&env->payload);
  ASSERT_NE(beat, nullptr);
  EXPECT_EQ(beat->peer_id, id);
  // Up for well under a day: a small positive share of it.
  EXPECT_GT(beat->uptime_percent, 0.0f);
  EXPECT_LT(beat->uptime_percent, 5.0f);

  // Byte for byte: Envelope.heart_beat { peer_id, uptime_percent } and nothing else, so
  // is_busy and jobs_completed are absent from the wire.
  std::vector<std::uint8_t> inner{0x0a, static_cast<std::uint8_t>(id.size())};
  inner.insert(inner.end(), id.begin(), id.end());
  inner.push_back(0x15);
  std::uint8_t f[4];
  std::memcpy(f, &beat->uptime_percent, 4);  // little-endian host
  inner.insert(inner.end(), f, f + 4);
  std::vector<std::uint8_t> expected{0x4a, static_cast<std::uint8_t>(inner.size())};
  expected.insert(expected.end(), inner.begin(), inner.end());
  EXPECT_EQ(data, expected) << hex;
  EXPECT_EQ(num(*hb, "bytes"), static_cast<std::int64_t>(expected.size()));

  EXPECT_TRUE(worker_->wait_log("heartbeat published")) << diagnostics();
}

// A rendezvous server granting a ttl of 1 s is not asked again at once: the refresh waits for
// its floor (a minute), so in the seconds watched here the worker registers there once.
TEST_F(Registration, AOneSecondRendezvousGrantIsNotRefreshedBeforeTheFloor) {
  start({"--rendezvous-ttl", "1"}, std::nullopt);
  auto first = master_->wait_for("rendezvous_registered");
  ASSERT_TRUE(first) << diagnostics();
  EXPECT_EQ(num(*first, "ttl"), 1);
  // Several expiries of the grant go by.
  EXPECT_FALSE(master_->wait_for("no such event", 5s));
  EXPECT_EQ(master_->all("rendezvous_registered").size(), 1u) << diagnostics();
  EXPECT_EQ(worker_->logs("registered with rendezvous").size(), 1u) << diagnostics();
}

}  // namespace
}  // namespace vellumark::testing::e2e
