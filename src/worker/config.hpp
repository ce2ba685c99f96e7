// WorkerConfig: the settings read from WORKER__* environment variables.
#pragma once

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumark::worker {

struct WorkerConfig {
  std::string bootstrap_addr = "/ip4/127.0.0.1/tcp/9000";
  std::string p2p_tcp_addr = "/ip4/0.0.0.0/tcp/9020";
  std::string p2p_quic_addr = "/ip4/0.0.0.0/udp/9020/quic-v1";
  std::optional<std::string> keypair_path;
  std::string docker_socket = "/var/run/docker.sock";
  std::string tmp_dir = "/tmp/vellumark";
  std::optional<std::string> user_id;
  std::uint64_t heartbeat_interval_secs = 30;
  std::optional<std::string> master_addr;
};

// Raw environment entries (name, value) in the order the platform lists them.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The process environment as raw bytes ("NAME=VALUE" split at the first '=').
Environment process_environment();

// Builds the record from `env`; later entries win over earlier ones for the same key.
Result<WorkerConfig> load_config(const Environment& env);

// load_config(process_environment()).
Result<WorkerConfig> load_config();

}  // namespace vellumark::worker
