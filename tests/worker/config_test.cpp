#include "worker/config.hpp"

#include <gtest/gtest.h>

namespace vellumark::worker {
namespace {

TEST(LoadConfig, DefaultsWithoutWorkerVariables) {
  auto cfg = load_config(Environment{{"PATH", "/bin"}, {"WORKER_MASTER_ADDR", "/ip4/1.2.3.4/tcp/1"}});
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->bootstrap_addr, "/ip4/127.0.0.1/tcp/9000");
  EXPECT_EQ(cfg->p2p_tcp_addr, "/ip4/0.0.0.0/tcp/9020");
  EXPECT_EQ(cfg->p2p_quic_addr, "/ip4/0.0.0.0/udp/9020/quic-v1");
  EXPECT_FALSE(cfg->keypair_path);
  EXPECT_EQ(cfg->docker_socket, "/var/run/docker.sock");
  EXPECT_EQ(cfg->tmp_dir, "/tmp/vellumark");
  EXPECT_FALSE(cfg->user_id);
  EXPECT_EQ(cfg->heartbeat_interval_secs, 30u);
  EXPECT_FALSE(cfg->master_addr);  // one underscore: not part of the record
}

TEST(LoadConfig, TextsAreTakenExactlyAndInAnyPrefixCase) {
  auto cfg = load_config(Environment{
      {"WORKER__MASTER_ADDR", ""},
      {"worker__p2p_tcp_addr", "  /ip4/0.0.0.0/tcp/7000 "},
      {"Worker__Bootstrap_Addr", "/dns4/boot/tcp/1"},
      {"WORKER__SOMETHING_ELSE", "x"},
      {"WORKER__GROUP__INNER", "y"},
      {"WORKER__USER_ID", "u-1"},
  });
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE(cfg->master_addr);
  EXPECT_EQ(*cfg->master_addr, "");
  EXPECT_EQ(cfg->p2p_tcp_addr, "  /ip4/0.0.0.0/tcp/7000 ");
  EXPECT_EQ(cfg->bootstrap_addr, "/dns4/boot/tcp/1");
  EXPECT_EQ(cfg->user_id, "u-1");
}

TEST(LoadConfig, LaterVariableWinsForTheSameKey) {
  auto cfg = load_config(Environment{{"WORKER__TMP_DIR", "/a"}, {"worker__tmp_dir", "/b"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->tmp_dir, "/b");
}

TEST(LoadConfig, SkipsEntriesThatAreNotUtf8) {
  auto cfg = load_config(Environment{{"WORKER__TMP_DIR", "/ok"},
                                     {"WORKER__TMP_DIR", std::string("/bad\xff", 5)},
                                     {std::string("WORKER__\xfe", 9), "x"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->tmp_dir, "/ok");
}

struct HeartbeatCase {
  const char* text;
  std::optional<std::uint64_t> value;  // nullopt: load_config fails
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class Heartbeat : public ::testing::TestWithParam<HeartbeatCase> {};

TEST_P(Heartbeat, ConvertsOrFailsWithTheTypeError) {
  const auto& c = GetParam();
  auto cfg = load_config(Environment{{"WORKER__HEARTBEAT_INTERVAL_SECS", c.text}});
  if (c.value) {
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_EQ(cfg->heartbeat_interval_secs, *c.value);
  } else {
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), std::string("invalid type: string \"") + c.text +
                                         "\", expected an integer for key `heartbeat_interval_secs` in the environment");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Heartbeat,
    ::testing::Values(HeartbeatCase{"45", 45}, HeartbeatCase{"+45", 45}, HeartbeatCase{"YES", 1},
                      HeartbeatCase{"on", 1}, HeartbeatCase{"True", 1}, HeartbeatCase{"off", 0},
                      HeartbeatCase{"No", 0}, HeartbeatCase{"FALSE", 0},
                      HeartbeatCase{"18446744073709551615", 18446744073709551615ull},
                      HeartbeatCase{"45s", std::nullopt}, HeartbeatCase{" 45", std::nullopt},
                      HeartbeatCase{"-1", std::nullopt}, HeartbeatCase{"4.5", std::nullopt},
                      HeartbeatCase{"", std::nullopt}, HeartbeatCase{"+", std::nullopt},
                      HeartbeatCase{"18446744073709551616", std::nullopt}));

TEST(LoadConfig, QuotesTheOffendingTextLikeADebugString) {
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
  const Case cases[] = {
      {{{"WORKER__BOOTSTRAP_ADDR__X", "1"}}, "invalid type: map, expected a string for key `bootstrap_addr`"},
      {{{"WORKER__BOOTSTRAP_ADDR", "/ip4/1.1.1.1/tcp/1"}, {"WORKER__BOOTSTRAP_ADDR__X", "1"}},
       "invalid type: map, expected a string for key `bootstrap_addr`"},
      {{{"WORKER__MASTER_ADDR__A__B", "1"}}, "invalid type: map, expected a string for key `master_addr`"},
      {{{"WORKER__HEARTBEAT_INTERVAL_SECS__X", "1"}},
       "invalid type: map, expected an integer for key `heartbeat_interval_secs`"},
  };
  for (const auto& c : cases) {
    auto cfg = load_config(c.env);
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().message(), c.message);
  }
  // A later plain variable replaces the group again.
  auto cfg = load_config(Environment{{"WORKER__BOOTSTRAP_ADDR__X", "1"}, {"WORKER__BOOTSTRAP_ADDR", "/a"}});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->bootstrap_addr, "/a");
}

// The variables outside the WORKER__ group: exact names, the first entry of a name (as getenv
// finds it), texts only when UTF-8, and the first present of names that share a setting.
TEST(LoadConfig, SingleVariablesAsGetenvSeesThem) {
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
      {"TMPDIR", ""},
      {"DOCKER_HOST", "unix:///run/engine.sock"},
      {"WORKER_KEYPAIR_PATH", "/var/lib/k.key"},
      {"WORKER_RESET_IDENTITY", "true"},
      {"WORKER_STATE_DIR", "/srv/vk-state"},
      {"WORKER_STATE_DIR", "/second"},
  });
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->worker_master_addr, "/ip4/1.2.3.4/tcp/1");
  EXPECT_FALSE(cfg->worker_master_peer_id);
  EXPECT_EQ(cfg->worker_bootstrap_addr, "/dns4/second/tcp/1");
  EXPECT_EQ(cfg->bootstrap_addr, "/dns4/second/tcp/1") << "the same variable also sets the group's key";
  EXPECT_EQ(cfg->bootstrap_peer_id, "second");
  EXPECT_FALSE(cfg->worker_metrics_addr);
  EXPECT_EQ(cfg->worker_job_user, not_utf8) << "checked where it is used";
  EXPECT_EQ(cfg->tmpdir, "");
  EXPECT_EQ(cfg->docker_host, "unix:///run/engine.sock");
  EXPECT_EQ(cfg->worker_keypair_path, "/var/lib/k.key");
  EXPECT_EQ(cfg->worker_reset_identity, "true");
  EXPECT_EQ(cfg->worker_state_dir, "/srv/vk-state");
  EXPECT_FALSE(cfg->worker_auth_token);

  auto bare = load_config(Environment{{"BOOTSTRAP_PEER_ID", "first"}, {"WORKER_AUTH_TOKEN", ""}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->bootstrap_peer_id, "first");
  ASSERT_TRUE(bare->worker_auth_token) << "an empty token counts as given";
  EXPECT_EQ(bare->worker_auth_token->reveal(), "");
  EXPECT_FALSE(bare->worker_bootstrap_addr);
  EXPECT_FALSE(bare->docker_host);
  EXPECT_FALSE(bare->worker_state_dir);
}

TEST(LoadConfig, TheTokenIsRedactedWhenTheRecordIsRendered) {
  auto cfg = load_config(Environment{{"WORKER_AUTH_TOKEN", "s3cret-token"}});
  ASSERT_TRUE(cfg && cfg->worker_auth_token);
  EXPECT_EQ(cfg->worker_auth_token->reveal(), "s3cret-token");
  EXPECT_EQ(fmt::format("{}", *cfg->worker_auth_token), "<redacted>");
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
  EXPECT_EQ(child_environment(env), (std::vector<std::string>{"PATH=/usr/bin:/bin", "VK_TEST_KEEP=kept=value",
                                                              "WORKER_AUTH_TOKEN_HINT=not a secret"}));
  auto cfg = load_config(env);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->child_environment, child_environment(env));
}

}  // namespace
}  // namespace vellumark::worker
