// The messages exchanged with the master and on the heartbeat topic (proto3 semantics).
// Member names, types and field numbers are a wire contract with the master.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::messages {

using Bytes = std::vector<std::uint8_t>;

// Open enums: a number outside the list is kept as that number.
enum class GpuBackend : std::int32_t { CpuOnly = 0, Cuda = 1, Metal = 2, Rocm = 3 };
enum class LogLevel : std::int32_t { Stdout = 0, Stderr = 1, System = 2 };

struct GpuInfo {
  std::string name;              // 1
  std::uint64_t vram_mb = 0;     // 2
  GpuBackend backend{};          // 3
};

struct CpuInfo {
  std::string model;             // 1
  std::uint32_t cores = 0;       // 2
  std::uint32_t threads = 0;     // 3
  std::uint64_t freq_mhz = 0;    // 4
};

struct WorkerCapabilities {
  std::string peer_id;             // 1
  std::vector<GpuInfo> gpus;       // 2
  std::optional<CpuInfo> cpu;      // 3
  std::uint64_t ram_mb = 0;        // 4
  std::uint64_t disk_mb = 0;       // 5
  std::string os;                  // 6
  std::string worker_version;      // 7
};

struct JobSpec {
  std::string job_id;                   // 1
  std::string hirer_id;                 // 2
  std::uint64_t max_duration_secs = 0;  // 3
  std::uint64_t memory_limit_mb = 0;    // 4
  std::uint64_t cpu_limit_percent = 0;  // 5
  GpuBackend required_backend{};        // 6
  std::string image_hash;               // 7
  std::uint64_t image_size_bytes = 0;   // 8
  Bytes code_bytes;                     // 9
  Bytes requirements_bytes;             // 10
};

struct JobAssignment {
  std::optional<JobSpec> spec;     // 1
  std::string master_peer_id;      // 2
};

struct JobAccepted {
  std::string job_id;  // 1
};

struct JobRejected {
  std::string job_id;  // 1
  std::string reason;  // 2
};

struct LogLine {
  std::string job_id;            // 1
  std::int64_t timestamp_ms = 0; // 2
  LogLevel level{};              // 3
  std::string message;           // 4
};

struct TransferChunk {
  std::string transfer_id;  // 1
  std::uint64_t offset = 0; // 2
  Bytes data;               // 3
  bool is_last = false;     // 4
  std::string sha256;       // 5
};

struct TransferAck {
  std::string transfer_id;  // 1
  std::uint64_t offset = 0; // 2
  bool ok = false;          // 3
};

struct JobCompleted {
  std::string job_id;                  // 1
  bool success = false;                // 2
  std::string error_message;           // 3
  std::uint64_t duration_secs = 0;     // 4
  std::uint64_t result_size_bytes = 0; // 5
  std::string output;                  // 6
};

struct HeartBeat {
  std::string peer_id;          // 1
  float uptime_percent = 0.0f;  // 2
  bool is_busy = false;         // 3
  std::uint64_t jobs_completed = 0;  // 4
};

struct RegisterWorker {
  std::string peer_id;                          // 1
  std::string jwt_token;                        // 2 (secret: never rendered)
  std::optional<WorkerCapabilities> capabilities;  // 3
};

struct RegisterWorkerAck {
  bool success = false;  // 1
  std::string error;     // 2
  std::string user_id;   // 3
};

struct JobAck {
  std::string job_id;     // 1
  bool accepted = false;  // 2
  std::string reason;     // 3
};

// The oneof `payload`: alternative index i is field number i (0 = no member set).
struct Envelope {
  using Payload = std::variant<std::monostate, WorkerCapabilities, JobAssignment, JobAccepted, JobRejected, LogLine,
                               TransferChunk, TransferAck, JobCompleted, HeartBeat, RegisterWorker,
                               RegisterWorkerAck>;
  Payload payload;
};

}  // namespace vellumark::messages
