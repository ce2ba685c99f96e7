// WorkerConfig: every setting of the worker, read from the environment once at start-up (the
// WORKER__* group and the variables of the README's settings table) and handed down as typed
// values, with defaults and precedence already applied; nothing below start-up reads the
// environment.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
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

inline constexpr std::string_view kDefaultBootstrapAddr = "/ip4/127.0.0.1/tcp/9000";
inline constexpr std::uint16_t kDefaultP2pPort = 9020;
inline constexpr std::string_view kDefaultKeypairPath = "./worker.keypair";

struct WorkerConfig {
  // The network.
  // WORKER_BOOTSTRAP_ADDR, else WORKER__BOOTSTRAP_ADDR, else kDefaultBootstrapAddr.
  libp2p::Multiaddr bootstrap_addr;
  // BOOTSTRAP_PEER_ID, WORKER__BOOTSTRAP_PEER_ID, WORKER_BOOTSTRAP_PEER_ID: the first present;
  // only logged.
  std::optional<std::string> bootstrap_peer_id;
  // The ports of WORKER__P2P_TCP_ADDR and WORKER__P2P_QUIC_ADDR (the rest of those addresses
  // is not used); kDefaultP2pPort when they name none.
  std::uint16_t tcp_port = kDefaultP2pPort;
  std::uint16_t quic_port = kDefaultP2pPort;
  // WORKER_MASTER_ADDR, else WORKER__MASTER_ADDR. Kept as text: one that does not parse is
  // reported when it would be dialled.
  std::optional<std::string> master_addr;
  // The only peer that may become the master: WORKER_MASTER_PEER_ID and/or the /p2p/ part of
  // master_addr. Unset: any peer announcing the master agent.
  std::optional<PeerId> master_pin;
  std::optional<SecretText> auth_token;  // WORKER_AUTH_TOKEN; an empty value counts as given

  // Files.
  // WORKER_KEYPAIR_PATH when a non-empty UTF-8 text, else kDefaultKeypairPath.
  std::filesystem::path keypair_path{std::string(kDefaultKeypairPath)};
  bool keypair_path_from_env = false;
  bool reset_identity = false;  // WORKER_RESET_IDENTITY=true
  // The kept job reports: reports/ in WORKER_STATE_DIR, else in the key file's directory.
  std::filesystem::path reports_dir;
  // Where job directories are made: TMPDIR, else the system's temporary directory.
  std::filesystem::path temp_dir;

  // Jobs.
  std::string docker_endpoint;   // DOCKER_HOST when it is unix://..., else the default socket
  bool require_isolation = false;  // WORKER_REQUIRE_ISOLATION=1 or true
  // WORKER_JOB_USER, else "nobody": the account of direct jobs of a root worker, resolved
  // against the machine's accounts when it is needed.
  std::string job_user;
  // What child processes (jobs, pip3, detection tools) get: the environment without the
  // worker's secrets, entries as "NAME=VALUE" in the platform's order.
  std::vector<std::string> child_environment;

  // The process.
  unsigned threads = 1;                      // WORKER_THREADS when positive, else one per core
  std::optional<std::string> metrics_addr;   // WORKER_METRICS_ADDR; parsed when the endpoint starts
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

// The peer that may become the master: WORKER_MASTER_PEER_ID and/or the /p2p/ part of the
// master address. Both given and different, or a text that is no peer id, is an error.
Result<std::optional<PeerId>> resolve_master_pin(const std::optional<std::string>& pin_text,
                                                 const std::optional<std::string>& master_addr);

// Builds the record from `env`; in the WORKER__* group later entries win over earlier ones
// for the same key. Logs nothing (logging starts after it).
Result<WorkerConfig> load_config(const Environment& env);

// One INFO line with every effective setting; the account token only as set or not set.
void log_effective_settings(const WorkerConfig& config);

}  // namespace vellumark::worker

template <>
struct fmt::formatter<vellumark::worker::SecretText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const vellumark::worker::SecretText&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format("<redacted>", ctx);
  }
};
