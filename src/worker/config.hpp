// WorkerConfig: every setting of the worker, read from the environment once at start-up
// (the WORKER__* group and the variables of the README's settings table) and handed down
// as values; nothing below start-up reads the environment.
#pragma once

#include "common/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::worker {

// The account token. Its text is reached only through reveal(): a rendering of the record
// shows "<redacted>".
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  const std::string& reveal() const { return text_; }

 private:
  std::string text_;
};

struct WorkerConfig {
  // The WORKER__* group (key paths case-insensitive, the later variable wins).
  std::string bootstrap_addr = "/ip4/127.0.0.1/tcp/9000";
  std::string p2p_tcp_addr = "/ip4/0.0.0.0/tcp/9020";
  std::string p2p_quic_addr = "/ip4/0.0.0.0/udp/9020/quic-v1";
  std::optional<std::string> keypair_path;
  std::string docker_socket = "/var/run/docker.sock";
  std::string tmp_dir = "/tmp/vellumark";
  std::optional<std::string> user_id;
  std::uint64_t heartbeat_interval_secs = 30;
  std::optional<std::string> master_addr;

  // Single variables, by exact name; the first entry of a name counts, as getenv sees it.
  // "text" ones are kept only when valid UTF-8 (else as if unset); the others as raw bytes,
  // each checked where it is used, so precedence, defaults, errors and log lines stay there.
  std::optional<std::string> worker_bootstrap_addr;  // WORKER_BOOTSTRAP_ADDR, else WORKER__BOOTSTRAP_ADDR; text
  std::optional<std::string> bootstrap_peer_id;      // BOOTSTRAP_PEER_ID, WORKER__BOOTSTRAP_PEER_ID,
                                                     // WORKER_BOOTSTRAP_PEER_ID: the first present; text
  std::optional<std::string> worker_master_addr;     // text
  std::optional<std::string> worker_master_peer_id;  // text
  std::optional<SecretText> worker_auth_token;       // text
  std::optional<std::string> worker_keypair_path;
  std::optional<std::string> worker_reset_identity;
  std::optional<std::string> worker_job_user;
  std::optional<std::string> docker_host;
  std::optional<std::string> tmpdir;
  std::optional<std::string> worker_metrics_addr;    // text
  std::optional<std::string> worker_require_isolation;
  std::optional<std::string> worker_state_dir;       // where kept job reports live
  // What child processes (jobs, pip3, detection tools) get: the environment without the
  // worker's secrets, entries as "NAME=VALUE" in the platform's order.
  std::vector<std::string> child_environment;
};

// Raw environment entries (name, value) in the order the platform lists them.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The process environment as raw bytes ("NAME=VALUE" split at the first '='): the one
// reading of the environment, made by main.
Environment process_environment();

// The value of the first entry named exactly `name` (what getenv would give).
std::optional<std::string> find_variable(const Environment& env, std::string_view name);

// Environment variables that hold the worker's secrets; never passed to a child.
bool is_secret_variable(std::string_view name);

// `env` as "NAME=VALUE" entries, without the worker's secrets.
std::vector<std::string> child_environment(const Environment& env);

// Builds the record from `env`; in the WORKER__* group later entries win over earlier ones
// for the same key.
Result<WorkerConfig> load_config(const Environment& env);

}  // namespace vellumark::worker

template <>
struct fmt::formatter<vellumark::worker::SecretText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vellumark::worker::SecretText&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};
