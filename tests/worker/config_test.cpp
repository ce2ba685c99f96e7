/*
 * Checks how load_config turns a list of name and value pairs into a WorkerConfig or an error, and
 * what log_effective_settings and child_environment make of the same data. The tests pass the
 * variables as a list, so duplicates, order and raw bytes can be chosen freely without touching
 * the process environment. Two rule sets meet here: keys of the WORKER__ group ignore case and the
 * last entry wins, while single variables need the exact name and the first entry wins. Unusable
 * values either fall back to a default or fail the load, depending on the setting.
 */
#include "worker/config.hpp"

#include "common/keys.hpp"

#include "../support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

namespace vellumark::worker {
namespace {

using libp2p::Multiaddr;

// The text must be a valid multiaddr, because value() is called without a check.
Multiaddr addr(std::string_view text) { return Multiaddr::parse(text).value(); }

// A peer id for the pin cases (a fixed Ed25519 key).
PeerId peer_for(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  // The seed is the byte n repeated 32 times, so the same n gives the same peer on every call, and
  // 1 and 2 give two different peers.
  seed.fill(n);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(seed).public_key());
}

// PATH is no setting of the worker, so this config consists of defaults. The optional fields stay
// empty instead of holding empty text, which keeps "not given" apart from "given as empty".
TEST(LoadConfig, DefaultsWithoutWorkerVariables) {
  auto cfg = load_config(Environment{{"PATH", "/bin"}});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->bootstrap_addr, addr("/ip4/127.0.0.1/tcp/9000"));
  EXPECT_FALSE(cfg->bootstrap_peer_id);
  EXPECT_EQ(cfg->tcp_port, 9020);
  EXPECT_EQ(cfg->quic_port, 9020);
  EXPECT_FALSE(cfg->master_addr);
  EXPECT_FALSE(cfg->master_pin);
  EXPECT_FALSE(cfg->auth_token);
  EXPECT_EQ(cfg->keypair_path, std::filesystem::path("./worker.keypair"));
  EXPECT_FALSE(cfg->keypair_path_from_env);
  EXPECT_FALSE(cfg->reset_identity);
  EXPECT_EQ(cfg->reports_dir, std::filesystem::path("./reports")) << "next to the default key file";
#if defined(__linux__)
  // The built-in temporary directory is pinned on Linux alone; other platforms compile this check
  // out.
  EXPECT_EQ(cfg->temp_dir, std::filesystem::path("/tmp"));
#endif
  EXPECT_EQ(cfg->docker_endpoint, "unix:///var/run/docker.sock");
  EXPECT_FALSE(cfg->require_isolation);
  EXPECT_EQ(cfg->job_user, "nobody");
  // hardware_concurrency() may return 0 when the core count is unknown, so the lower bound of 1
  // keeps the worker from ending up without threads.
  EXPECT_EQ(cfg->threads, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_FALSE(cfg->metrics_addr);
}

TEST(LoadConfig, GroupKeysInAnyPrefixCase) {
  // Prefix and key are matched without regard to case, so three spellings of the prefix reach the
  // same group. Keys the config does not know, nested ones included, are ignored and do not fail
  // the load.
  auto cfg = load_config(Environment{
      {"WORKER__MASTER_ADDR", ""},
      {"worker__p2p_tcp_addr", "/ip4/0.0.0.0/tcp/7000"},
      {"Worker__P2p_Quic_Addr", "/ip4/0.0.0.0/udp/7001/quic-v1"},
      {"Worker__Bootstrap_Addr", "/dns4/boot/tcp/1"},
      {"WORKER__SOMETHING_ELSE", "x"},
      {"WORKER__GROUP__INNER", "y"},
      {"WORKER__USER_ID", "u-1"},
  });
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->master_addr);
  // An empty group value still counts as given: the optional is filled and holds empty text,
  // unlike the unset case in the defaults test.
  EXPECT_EQ(*cfg->master_addr, "");
  EXPECT_EQ(cfg->tcp_port, 7000);
  EXPECT_EQ(cfg->quic_port, 7001);
  EXPECT_EQ(cfg->bootstrap_addr, addr("/dns4/boot/tcp/1"));
}

TEST(LoadConfig, LaterVariableWinsForTheSameKey) {
  // Both names fold to one key, p2p_tcp_addr, so the second entry overwrites the first and the
  // port is 2, not 1. Single variables outside the group follow the opposite rule.
  auto cfg = load_config(Environment{{"WORKER__P2P_TCP_ADDR", "/ip4/0.0.0.0/tcp/1"},
                                     {"worker__p2p_tcp_addr", "/ip4/0.0.0.0/tcp/2"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->tcp_port, 2);
}

TEST(LoadConfig, SkipsEntriesThatAreNotUtf8) {
  // The lengths 19 and 9 include the final invalid byte. The second entry comes later and would
  // win for the same key, so a port of 7000 shows that it was dropped whole and did not replace
  // the good value. An invalid byte in a name drops the entry in the same way.
  auto cfg = load_config(Environment{{"WORKER__P2P_TCP_ADDR", "/ip4/0.0.0.0/tcp/7000"},
                                     {"WORKER__P2P_TCP_ADDR", std::string("/ip4/0.0.0.0/tcp/1\xff", 19)},
                                     {std::string("WORKER__\xfe", 9), "x"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->tcp_port, 7000);
}

// Only the port of the listen addresses is used; without one the default stays.
TEST(LoadConfig, PortsOfTheListenAddresses) {
  struct Case {
    const char* text;
    std::uint16_t port;
  };
  // Each text goes into both variables, so the port counts whichever protocol names it: udp/7002
  // also sets tcp_port. A leading plus is accepted. 70000 is above 65535, the largest 16-bit port,
  // x is no number and surrounding blanks are not trimmed, so these cases keep 9020 and the load
  // still succeeds.
  const Case cases[] = {
      {"/ip4/0.0.0.0/tcp/7000", 7000},   {"/ip6/::/tcp/+7001", 7001}, {"/ip4/0.0.0.0/udp/7002/quic-v1", 7002},
      {"/ip4/0.0.0.0/tcp/70000", 9020},  {"/ip4/0.0.0.0/tcp/x", 9020}, {"  /ip4/0.0.0.0/tcp/7000 ", 9020},
      {"", 9020},
  };
  for (const auto& c : cases) {
    auto cfg = load_config(Environment{{"WORKER__P2P_TCP_ADDR", c.text}, {"WORKER__P2P_QUIC_ADDR", c.text}});
    ASSERT_TRUE(cfg) << c.text;
    EXPECT_EQ(cfg->tcp_port, c.port) << c.text;
    EXPECT_EQ(cfg->quic_port, c.port) << c.text;
  }
}

// One input text and whether load_config takes it; a rejected text must also appear in the error
// message.
struct HeartbeatCase {
  const char* text;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The quotes make
// the empty text and the leading blank of " 45" visible.
void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class Heartbeat : public ::testing::TestWithParam<HeartbeatCase> {};

// The heartbeat interval is not used, but a value that is no integer still ends start-up.
TEST_P(Heartbeat, AcceptsIntegersOrFailsWithTheTypeError) {
  const auto& c = GetParam();
  auto cfg = load_config(Environment{{"WORKER__HEARTBEAT_INTERVAL_SECS", c.text}});
  if (c.accepted) {
    ASSERT_TRUE(cfg) << cfg.error().message();
  } else {
    // Stops the test here if the load succeeded, because error() below needs a failed result.
    ASSERT_FALSE(cfg);
    // The text is pasted in without escaping, which works because no rejected case holds a quote
    // or backslash; the next test covers those. The key is named in lower case, however the
    // variable was spelled.
    EXPECT_EQ(cfg.error().message(), std::string("invalid type: string \"") + c.text +
                                         "\", expected an integer for key `heartbeat_interval_secs` in the environment");
  }
}

// Boolean words pass in any letter case, as do unsigned integers with an optional plus.
// 18446744073709551615 is the largest unsigned 64-bit value, so the case one above it must fail.
// Signs without digits, negative numbers, fractions, units, blanks and empty text fail too.
INSTANTIATE_TEST_SUITE_P(
    Cases, Heartbeat,
    ::testing::Values(HeartbeatCase{"45", true}, HeartbeatCase{"+45", true}, HeartbeatCase{"YES", true},
                      HeartbeatCase{"on", true}, HeartbeatCase{"True", true}, HeartbeatCase{"off", true},
                      HeartbeatCase{"No", true}, HeartbeatCase{"FALSE", true},
                      HeartbeatCase{"18446744073709551615", true}, HeartbeatCase{"45s", false},
                      HeartbeatCase{" 45", false}, HeartbeatCase{"-1", false}, HeartbeatCase{"4.5", false},
                      HeartbeatCase{"", false}, HeartbeatCase{"+", false},
                      HeartbeatCase{"18446744073709551616", false}));

TEST(LoadConfig, QuotesTheOffendingTextLikeADebugString) {
  // The value is a"b\c. In the message the quote and the backslash each get a backslash in front,
  // giving a\"b\\c between the outer quotes.
  auto cfg = load_config(Environment{{"WORKER__HEARTBEAT_INTERVAL_SECS", "a\"b\\c"}});
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "invalid type: string \"a\\\"b\\\\c\", expected an integer for key `heartbeat_interval_secs` in the environment");
}

TEST(LoadConfig, VariableBelowAFieldMakesItAMap) {
  struct Case {
    Environment env;
    const char* message;
  };
  // A second double underscore opens a level below the field, so BOOTSTRAP_ADDR__X makes
  // bootstrap_addr a map with the key x. In the second case the map arrives after a plain value
  // and replaces it. Deeper nesting, as in A__B, gives the same error. These messages end at the
  // key, without the words about the environment.
  const Case cases[] = {
      {{{"WORKER__BOOTSTRAP_ADDR__X", "1"}}, "invalid type: map, expected a string for key `bootstrap_addr`"},
      {{{"WORKER__BOOTSTRAP_ADDR", "/ip4/1.1.1.1/tcp/1"}, {"WORKER__BOOTSTRAP_ADDR__X", "1"}},
       "invalid type: map, expected a string for key `bootstrap_addr`"},
      {{{"WORKER__MASTER_ADDR__A__B", "1"}}, "invalid type: map, expected a string for key `master_addr`"},
      {{{"WORKER__TMP_DIR__A", "1"}}, "invalid type: map, expected a string for key `tmp_dir`"},
      {{{"WORKER__HEARTBEAT_INTERVAL_SECS__X", "1"}},
       "invalid type: map, expected an integer for key `heartbeat_interval_secs`"},
  };
  for (const auto& c : cases) {
    auto cfg = load_config(c.env);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.message);
  }
  // A later plain variable replaces the group again.
  auto cfg = load_config(Environment{{"WORKER__BOOTSTRAP_ADDR__X", "1"}, {"WORKER__BOOTSTRAP_ADDR", "/ip4/1.1.1.1/tcp/1"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->bootstrap_addr, addr("/ip4/1.1.1.1/tcp/1"));
}

// The variables outside the WORKER__ group: exact names, the first entry of a name (as getenv
// finds it), texts only when UTF-8, and the first present of names that share a setting.
TEST(LoadConfig, SingleVariablesAsGetenvSeesThem) {
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text.
  const std::string not_utf8 = "\xff\xfe";
  auto cfg = load_config(Environment{
      {"WORKER_MASTER_ADDR", "/ip4/1.2.3.4/tcp/1"},
      {"WORKER_MASTER_ADDR", "/ip4/5.6.7.8/tcp/2"},
      {"worker_master_peer_id", "lower case is another name"},
      {"WORKER_BOOTSTRAP_ADDR", not_utf8},
      {"WORKER__BOOTSTRAP_ADDR", "/dns4/second/tcp/1"},
      {"WORKER_BOOTSTRAP_PEER_ID", "third"},
      {"WORKER__BOOTSTRAP_PEER_ID", "second"},
      {"WORKER_METRICS_ADDR", not_utf8},
      {"WORKER_JOB_USER", not_utf8},
      {"TMPDIR", "/var/tmp/jobs"},
      {"DOCKER_HOST", "unix:///run/engine.sock"},
      {"WORKER_KEYPAIR_PATH", "/var/lib/k.key"},
      {"WORKER_RESET_IDENTITY", "true"},
      {"WORKER_STATE_DIR", "/srv/vk-state"},
      {"WORKER_STATE_DIR", "/second"},
  });
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->master_addr, "/ip4/1.2.3.4/tcp/1");
  // The lower-case name was not read as WORKER_MASTER_PEER_ID. Had it been, its text would have
  // failed the load, since it is no peer id.
  EXPECT_FALSE(cfg->master_pin);
  // WORKER_BOOTSTRAP_ADDR is not UTF-8 and counts as absent, so the value of the group key is
  // used.
  EXPECT_EQ(cfg->bootstrap_addr, addr("/dns4/second/tcp/1"));
  // WORKER__BOOTSTRAP_PEER_ID goes before WORKER_BOOTSTRAP_PEER_ID although it stands later in the
  // list: between different names the name decides, not the position. The text is kept as given,
  // so "second" passes without being a peer id.
  EXPECT_EQ(cfg->bootstrap_peer_id, "second");
  EXPECT_FALSE(cfg->metrics_addr);
  EXPECT_EQ(cfg->job_user, not_utf8) << "checked where it is resolved";
  EXPECT_EQ(cfg->temp_dir, std::filesystem::path("/var/tmp/jobs"));
  EXPECT_EQ(cfg->docker_endpoint, "unix:///run/engine.sock");
  EXPECT_EQ(cfg->keypair_path, std::filesystem::path("/var/lib/k.key"));
  EXPECT_TRUE(cfg->keypair_path_from_env);
  EXPECT_TRUE(cfg->reset_identity);
  // The first WORKER_STATE_DIR wins and goes before the directory of the key file, which would
  // have given /var/lib/reports.
  EXPECT_EQ(cfg->reports_dir, std::filesystem::path("/srv/vk-state/reports"));
  EXPECT_FALSE(cfg->auth_token);

  // The counterpart with few variables: the remaining name for the peer id, an empty token, and a
  // reports directory derived from the key path.
  auto bare = load_config(Environment{{"BOOTSTRAP_PEER_ID", "first"}, {"WORKER_AUTH_TOKEN", ""},
                                      {"WORKER_KEYPAIR_PATH", "/etc/vk/node.key"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->bootstrap_peer_id, "first");
  ASSERT_TRUE(bare->auth_token) << "an empty token counts as given";
  EXPECT_EQ(bare->auth_token->reveal(), "");
  EXPECT_EQ(bare->bootstrap_addr, addr("/ip4/127.0.0.1/tcp/9000"));
  EXPECT_EQ(bare->docker_endpoint, "unix:///var/run/docker.sock");
  EXPECT_EQ(bare->reports_dir, std::filesystem::path("/etc/vk/reports")) << "next to the key file";
}

// Which variable wins, and what a value that cannot be used turns into.
TEST(LoadConfig, PrecedenceAndDefaultsOfSingleValues) {
  const std::string pinned = peer_for(1).to_string();
  struct Case {
    const char* name;
    Environment env;
    // Runs on the loaded config. It uses EXPECT checks, so a failure in one case does not keep the
    // later cases from running.
    std::function<void(const WorkerConfig&)> check;
  };
  // Empty text means "use the default" for the job user, key path and state directory, whereas an
  // empty token or group master address counts as given. The switches differ as well: isolation
  // takes 1 or true, the identity reset takes the exact word true. An unsupported DOCKER_HOST
  // falls back to the default socket without an error.
  const Case cases[] = {
      {"bootstrap: WORKER_BOOTSTRAP_ADDR over the group",
       {{"worker__bootstrap_addr", "/ip4/1.1.1.1/tcp/1"}, {"WORKER_BOOTSTRAP_ADDR", "/ip4/2.2.2.2/tcp/2"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.bootstrap_addr, addr("/ip4/2.2.2.2/tcp/2")); }},
      {"master: WORKER_MASTER_ADDR over the group",
       {{"WORKER__MASTER_ADDR", "/ip4/1.1.1.1/tcp/1"}, {"WORKER_MASTER_ADDR", "/ip4/2.2.2.2/tcp/2"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.master_addr, "/ip4/2.2.2.2/tcp/2"); }},
      {"master: the group when the variable is not UTF-8",
       {{"WORKER__MASTER_ADDR", "/ip4/1.1.1.1/tcp/1"}, {"WORKER_MASTER_ADDR", "\xff"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.master_addr, "/ip4/1.1.1.1/tcp/1"); }},
      {"pin: from WORKER_MASTER_PEER_ID",
       {{"WORKER_MASTER_PEER_ID", pinned}},
       [&](const WorkerConfig& c) { EXPECT_EQ(c.master_pin, peer_for(1)); }},
      {"pin: from the master address",
       {{"WORKER_MASTER_ADDR", "/ip4/1.1.1.1/tcp/1/p2p/" + pinned}},
       [&](const WorkerConfig& c) { EXPECT_EQ(c.master_pin, peer_for(1)); }},
      {"pin: an empty WORKER_MASTER_PEER_ID pins nothing",
       {{"WORKER_MASTER_PEER_ID", ""}},
       [](const WorkerConfig& c) { EXPECT_FALSE(c.master_pin); }},
      {"threads: a positive number",
       {{"WORKER_THREADS", "3"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.threads, 3u); }},
      {"threads: zero is one per core",
       {{"WORKER_THREADS", "0"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.threads, std::max(1u, std::thread::hardware_concurrency())); }},
      {"isolation: 1", {{"WORKER_REQUIRE_ISOLATION", "1"}}, [](const WorkerConfig& c) { EXPECT_TRUE(c.require_isolation); }},
      {"isolation: true", {{"WORKER_REQUIRE_ISOLATION", "true"}}, [](const WorkerConfig& c) { EXPECT_TRUE(c.require_isolation); }},
      {"isolation: yes is not one of its words",
       {{"WORKER_REQUIRE_ISOLATION", "yes"}},
       [](const WorkerConfig& c) { EXPECT_FALSE(c.require_isolation); }},
      {"reset: only exactly true", {{"WORKER_RESET_IDENTITY", "TRUE"}}, [](const WorkerConfig& c) { EXPECT_FALSE(c.reset_identity); }},
      {"docker: only unix:// endpoints",
       {{"DOCKER_HOST", "tcp://127.0.0.1:2375"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.docker_endpoint, "unix:///var/run/docker.sock"); }},
      {"job user: empty is the default", {{"WORKER_JOB_USER", ""}}, [](const WorkerConfig& c) { EXPECT_EQ(c.job_user, "nobody"); }},
      {"key path: empty is the default",
       {{"WORKER_KEYPAIR_PATH", ""}},
       [](const WorkerConfig& c) {
         EXPECT_EQ(c.keypair_path, std::filesystem::path("./worker.keypair"));
         // An empty variable must not set this flag, or the default path would look like one
         // chosen by the user.
         EXPECT_FALSE(c.keypair_path_from_env);
       }},
      {"state dir: empty is the key file's directory",
       {{"WORKER_STATE_DIR", ""}, {"WORKER_KEYPAIR_PATH", "/k/node.key"}},
       [](const WorkerConfig& c) { EXPECT_EQ(c.reports_dir, std::filesystem::path("/k/reports")); }},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures raised inside the check, which would otherwise point at the
    // lambda alone.
    SCOPED_TRACE(c.name);
    auto cfg = load_config(c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    c.check(*cfg);
  }
}

// Values that cannot be used end start-up with their context, before anything starts.
TEST(LoadConfig, UnusableValuesFailWithTheirContext) {
  const std::string a = peer_for(1).to_string();
  const std::string b = peer_for(2).to_string();
  struct Case {
    Environment env;
    // The start of the chained message, outermost context first. What follows the prefix is left
    // open, so the wording of the parser's own error may change.
    std::string chain_prefix;
  };
  // Both bootstrap variables report under bootstrap_addr, so the context names the setting and not
  // the variable it came from. In the last case both peer ids are valid on their own, and the load
  // fails because they disagree.
  const Case cases[] = {
      {{{"WORKER_BOOTSTRAP_ADDR", "not-a-multiaddr"}}, "bootstrap_addr: "},
      {{{"WORKER__BOOTSTRAP_ADDR", "/ip4/1.1.1.1/tcp/x"}}, "bootstrap_addr: "},
      {{{"WORKER_MASTER_PEER_ID", "not-a-peer-id"}}, "WORKER_MASTER_PEER_ID: "},
      {{{"WORKER_MASTER_PEER_ID", a}, {"WORKER_MASTER_ADDR", "/ip4/1.1.1.1/tcp/1/p2p/" + b}},
       "WORKER_MASTER_PEER_ID and the /p2p/ part of the master address name different peers"},
  };
  for (const auto& c : cases) {
    auto cfg = load_config(c.env);
    ASSERT_FALSE(cfg) << c.chain_prefix;
    EXPECT_TRUE(cfg.error().chain().starts_with(c.chain_prefix)) << cfg.error().chain();
  }
  // A master address that does not parse is reported when it would be dialled, not here.
  EXPECT_TRUE(load_config(Environment{{"WORKER_MASTER_ADDR", "not-a-multiaddr"}}));
}

TEST(LoadConfig, TheTokenIsRedactedWhenTheRecordIsRendered) {
  auto cfg = load_config(Environment{{"WORKER_AUTH_TOKEN", "s3cret-token"}});
  ASSERT_TRUE(cfg && cfg->auth_token);
  // reveal() returns the real text, while formatting the same object gives a fixed placeholder.
  EXPECT_EQ(cfg->auth_token->reveal(), "s3cret-token");
  EXPECT_EQ(fmt::format("{}", *cfg->auth_token), "<redacted>");
}

// One line with every effective setting; the token only as set or not set.
TEST(EffectiveSettings, OneLineWithoutTheTokenItself) {
  const std::string pinned = peer_for(1).to_string();
  struct Case {
    Environment env;
    // Fragments that must occur somewhere in the line; their order is not checked.
    std::vector<std::string> present;
  };
  // The second case covers unset values, which appear as words: none, any, off or not set.
  const Case cases[] = {
      {{{"WORKER_AUTH_TOKEN", "s3cret-token"},
        {"WORKER_MASTER_ADDR", "/ip4/1.2.3.4/tcp/1/p2p/" + pinned},
        {"WORKER__P2P_TCP_ADDR", "/ip4/0.0.0.0/tcp/7000"},
        {"WORKER_THREADS", "3"},
        {"WORKER_METRICS_ADDR", "127.0.0.1:9100"}},
       {"auth_token=set", "master_addr=/ip4/1.2.3.4/tcp/1/p2p/" + pinned, "master_peer_id=" + pinned,
        "tcp_port=7000", "quic_port=9020", "threads=3", "metrics_addr=127.0.0.1:9100",
        "bootstrap_addr=/ip4/127.0.0.1/tcp/9000", "keypair_path=./worker.keypair", "job_user=nobody"}},
      {{{"PATH", "/bin"}},
       {"auth_token=not set", "master_addr=none", "master_peer_id=any", "metrics_addr=off", "bootstrap_peer_id=none"}},
  };
  for (const auto& c : cases) {
    auto cfg = load_config(c.env);
    ASSERT_TRUE(cfg) << cfg.error().message();
    // Must exist before the call below, so that the line is recorded.
    testing::LogCapture capture;
    log_effective_settings(*cfg);
    auto lines = capture.lines();
    // Guards the access to lines[0] as well as the promise of a single line.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find("INFO"), std::string::npos) << line;
    EXPECT_NE(line.find("effective settings"), std::string::npos) << line;
    for (const auto& part : c.present) EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    // Searching for the first part of the token also catches a shortened one.
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// Children get the worker's environment without its secrets; the names of the account token
// are compared without regard to case, a longer name is no secret.
TEST(ChildEnvironment, DropsTheAccountTokenAndKeepsTheRest) {
  Environment env{
      {"PATH", "/usr/bin:/bin"},
      {"WORKER_AUTH_TOKEN", "s3cret-token"},
      {"worker_auth_token", "s3cret-lower"},
      {"VK_TEST_KEEP", "kept=value"},
      {"WORKER_AUTH_TOKEN_HINT", "not a secret"},
  };
  // The kept entries stay in their order and are joined as name=value. A value may contain an
  // equals sign itself, as in VK_TEST_KEEP=kept=value.
  EXPECT_EQ(child_environment(env), (std::vector<std::string>{"PATH=/usr/bin:/bin", "VK_TEST_KEEP=kept=value",
                                                              "WORKER_AUTH_TOKEN_HINT=not a secret"}));
  auto cfg = load_config(env);
  ASSERT_TRUE(cfg);
  // load_config stores the same filtered list, although it reads the token from the unfiltered
  // environment.
  EXPECT_EQ(cfg->child_environment, child_environment(env));
}

}  // namespace
}  // namespace vellumark::worker
