// The messages exchanged with the master and on the heartbeat topic (proto3 semantics).
// Member names, types and field numbers are a wire contract with the master. Each struct is
// followed by its field table, from which encoding, decoding and debug rendering derive:
//   protobuf::encode(msg), protobuf::encoded_length(msg), protobuf::decode<T>(bytes),
//   protobuf::debug_string(msg), fmt::format("{}", msg).
#pragma once

#include "common/protobuf/message.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vellumark::messages {

using Bytes = std::vector<std::uint8_t>;

// Open enums: a number outside the list is kept as that number.
enum class GpuBackend : std::int32_t { CpuOnly = 0, Cuda = 1, Metal = 2, Rocm = 3 };
// Stdout is zero, the proto3 default, so a LogLine whose level is absent reads as Stdout. The
// fixed int32_t base is what lets both enums hold numbers that have no enumerator.
enum class LogLevel : std::int32_t { Stdout = 0, Stderr = 1, System = 2 };

// There is no default case, so a compiler that checks enum switches can report an enumerator
// missing here. An unlisted number, such as 7, leaves the switch and gives an empty view.
constexpr std::string_view protobuf_enum_name(GpuBackend v) {
  switch (v) {
    case GpuBackend::CpuOnly: return "CpuOnly";
    case GpuBackend::Cuda: return "Cuda";
    case GpuBackend::Metal: return "Metal";
    case GpuBackend::Rocm: return "Rocm";
  }
  return "";
}

// Chosen over the GpuBackend overload by argument type. Only the number travels in protobuf, so
// changing one of these strings alters text and not the encoded bytes.
constexpr std::string_view protobuf_enum_name(LogLevel v) {
  switch (v) {
    case LogLevel::Stdout: return "Stdout";
    case LogLevel::Stderr: return "Stderr";
    case LogLevel::System: return "System";
  }
  return "";
}

// The initialisers match what proto3 prescribes for absent fields: empty, 0 and the zero
// enumerator. A vram_mb that was left out and one sent as 0 therefore look the same to a reader.
struct GpuInfo {
  std::string name;              // 1
  std::uint64_t vram_mb = 0;     // 2
  GpuBackend backend{};          // 3

  // Defaulted, so a member added later takes part in the comparison without further edits.
  friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};
// The unnamed type_identity argument carries no data; its type alone selects the overload. The
// return type is deduced from the field list, so the body has to be visible before any use and
// stays in the header.
constexpr auto protobuf_descriptor(std::type_identity<GpuInfo>) {
  using namespace protobuf;
  // The number identifies a field on the wire, not its position or its name string. Changing a
  // number breaks exchange with peers that keep the old one.
  return message<GpuInfo>("GpuInfo",
      field(1, "name", &GpuInfo::name),
      field(2, "vram_mb", &GpuInfo::vram_mb),
      field(3, "backend", &GpuInfo::backend));
}

// The integers differ in width, but protobuf encodes unsigned 32-bit and 64-bit values alike as
// varints, so size follows the value: a freq_mhz of 3600 takes two bytes, 0x90 0x1c.
struct CpuInfo {
  std::string model;             // 1
  std::uint32_t cores = 0;       // 2
  std::uint32_t threads = 0;     // 3
  std::uint64_t freq_mhz = 0;    // 4

  friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<CpuInfo>) {
  using namespace protobuf;
  return message<CpuInfo>("CpuInfo",
      field(1, "model", &CpuInfo::model),
      field(2, "cores", &CpuInfo::cores),
      field(3, "threads", &CpuInfo::threads),
      field(4, "freq_mhz", &CpuInfo::freq_mhz));
}

// An empty cpu differs from a CpuInfo full of zeros, because a sub-message has presence in proto3
// while plain numbers do not. For gpus there is no such difference: an empty list and an absent
// field are the same.
struct WorkerCapabilities {
  std::string peer_id;             // 1
  std::vector<GpuInfo> gpus;       // 2
  std::optional<CpuInfo> cpu;      // 3
  std::uint64_t ram_mb = 0;        // 4
  std::uint64_t disk_mb = 0;       // 5
  std::string os;                  // 6
  std::string worker_version;      // 7

  // The gpus vectors compare element by element, so the same GPUs listed in another order make two
  // unequal values.
  friend bool operator==(const WorkerCapabilities&, const WorkerCapabilities&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<WorkerCapabilities>) {
  using namespace protobuf;
  return message<WorkerCapabilities>("WorkerCapabilities",
      field(1, "peer_id", &WorkerCapabilities::peer_id),
      field(2, "gpus", &WorkerCapabilities::gpus),
      field(3, "cpu", &WorkerCapabilities::cpu),
      field(4, "ram_mb", &WorkerCapabilities::ram_mb),
      field(5, "disk_mb", &WorkerCapabilities::disk_mb),
      field(6, "os", &WorkerCapabilities::os),
      field(7, "worker_version", &WorkerCapabilities::worker_version));
}

// Zero limits and a CpuOnly backend cannot be told from fields the sender left out, so whoever
// reads them has to settle what 0 means. Copying a JobSpec also copies both byte vectors in full.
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

  friend bool operator==(const JobSpec&, const JobSpec&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<JobSpec>) {
  using namespace protobuf;
  // Field 10 still has a one-byte tag, (10 << 3) | 2 = 82 (0x52); protobuf tags need two bytes
  // from field number 16 on.
  return message<JobSpec>("JobSpec",
      field(1, "job_id", &JobSpec::job_id),
      field(2, "hirer_id", &JobSpec::hirer_id),
      field(3, "max_duration_secs", &JobSpec::max_duration_secs),
      field(4, "memory_limit_mb", &JobSpec::memory_limit_mb),
      field(5, "cpu_limit_percent", &JobSpec::cpu_limit_percent),
      field(6, "required_backend", &JobSpec::required_backend),
      field(7, "image_hash", &JobSpec::image_hash),
      field(8, "image_size_bytes", &JobSpec::image_size_bytes),
      field(9, "code_bytes", &JobSpec::code_bytes),
      field(10, "requirements_bytes", &JobSpec::requirements_bytes));
}

// The spec entry is not marked required(), as the fields of the key messages are, so an assignment
// can arrive without one. Test spec before dereferencing it, since reading an empty optional is
// undefined.
struct JobAssignment {
  std::optional<JobSpec> spec;     // 1
  std::string master_peer_id;      // 2

  friend bool operator==(const JobAssignment&, const JobAssignment&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<JobAssignment>) {
  using namespace protobuf;
  return message<JobAssignment>("JobAssignment",
      field(1, "spec", &JobAssignment::spec),
      field(2, "master_peer_id", &JobAssignment::master_peer_id));
}

struct JobAccepted {
  std::string job_id;  // 1

  friend bool operator==(const JobAccepted&, const JobAccepted&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<JobAccepted>) {
  using namespace protobuf;
  return message<JobAccepted>("JobAccepted",
      field(1, "job_id", &JobAccepted::job_id));
}

// Acceptance and refusal are separate Envelope alternatives, so the alternative itself gives the
// answer and job_id says which job it concerns. An empty reason is the same as none given.
struct JobRejected {
  std::string job_id;  // 1
  std::string reason;  // 2

  friend bool operator==(const JobRejected&, const JobRejected&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<JobRejected>) {
  using namespace protobuf;
  return message<JobRejected>("JobRejected",
      field(1, "job_id", &JobRejected::job_id),
      field(2, "reason", &JobRejected::reason));
}

// proto3 strings must be UTF-8, so text in another encoding has to be converted before it is put
// in message; arbitrary bytes belong in a Bytes field.
struct LogLine {
  std::string job_id;            // 1
  std::int64_t timestamp_ms = 0; // 2
  LogLevel level{};              // 3
  std::string message;           // 4

  friend bool operator==(const LogLine&, const LogLine&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<LogLine>) {
  using namespace protobuf;
  return message<LogLine>("LogLine",
      field(1, "job_id", &LogLine::job_id),
      field(2, "timestamp_ms", &LogLine::timestamp_ms),
      field(3, "level", &LogLine::level),
      field(4, "message", &LogLine::message));
}

// The 64-bit offset lets a transfer exceed 4 GiB. An absent is_last reads as false, so the final
// chunk has to set it explicitly. The sha256 field is a string, not Bytes, so it needs a text form
// of the digest: raw digest bytes are rarely valid UTF-8.
struct TransferChunk {
  std::string transfer_id;  // 1
  std::uint64_t offset = 0; // 2
  Bytes data;               // 3
  bool is_last = false;     // 4
  std::string sha256;       // 5

  friend bool operator==(const TransferChunk&, const TransferChunk&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<TransferChunk>) {
  using namespace protobuf;
  return message<TransferChunk>("TransferChunk",
      field(1, "transfer_id", &TransferChunk::transfer_id),
      field(2, "offset", &TransferChunk::offset),
      field(3, "data", &TransferChunk::data),
      field(4, "is_last", &TransferChunk::is_last),
      field(5, "sha256", &TransferChunk::sha256));
}

// Carries the same transfer_id and offset pair as a TransferChunk, which is what lets an answer be
// matched to its chunk. An absent ok reads as false, so silence never counts as success.
struct TransferAck {
  std::string transfer_id;  // 1
  std::uint64_t offset = 0; // 2
  bool ok = false;          // 3

  friend bool operator==(const TransferAck&, const TransferAck&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<TransferAck>) {
  using namespace protobuf;
  return message<TransferAck>("TransferAck",
      field(1, "transfer_id", &TransferAck::transfer_id),
      field(2, "offset", &TransferAck::offset),
      field(3, "ok", &TransferAck::ok));
}

// success defaults to false, so a message without the flag reads as a failed job, possibly with an
// empty error_message.
struct JobCompleted {
  std::string job_id;                  // 1
  bool success = false;                // 2
  std::string error_message;           // 3
  std::uint64_t duration_secs = 0;     // 4
  std::uint64_t result_size_bytes = 0; // 5
  std::string output;                  // 6

  friend bool operator==(const JobCompleted&, const JobCompleted&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<JobCompleted>) {
  using namespace protobuf;
  return message<JobCompleted>("JobCompleted",
      field(1, "job_id", &JobCompleted::job_id),
      field(2, "success", &JobCompleted::success),
      field(3, "error_message", &JobCompleted::error_message),
      field(4, "duration_secs", &JobCompleted::duration_secs),
      field(5, "result_size_bytes", &JobCompleted::result_size_bytes),
      field(6, "output", &JobCompleted::output));
}

struct HeartBeat {
  std::string peer_id;          // 1
  float uptime_percent = 0.0f;  // 2
  bool is_busy = false;         // 3
  std::uint64_t jobs_completed = 0;  // 4

  // Floats are compared exactly, so a HeartBeat whose uptime_percent is NaN is not equal even to
  // itself.
  friend bool operator==(const HeartBeat&, const HeartBeat&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<HeartBeat>) {
  using namespace protobuf;
  return message<HeartBeat>("HeartBeat",
      field(1, "peer_id", &HeartBeat::peer_id),
      field(2, "uptime_percent", &HeartBeat::uptime_percent),
      field(3, "is_busy", &HeartBeat::is_busy),
      field(4, "jobs_completed", &HeartBeat::jobs_completed));
}

// peer_id exists here and again inside capabilities; nothing in this struct keeps the two equal,
// so the code that fills it has to.
struct RegisterWorker {
  std::string peer_id;                          // 1
  std::string jwt_token;                        // 2 (secret: never rendered)
  std::optional<WorkerCapabilities> capabilities;  // 3

  friend bool operator==(const RegisterWorker&, const RegisterWorker&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<RegisterWorker>) {
  using namespace protobuf;
  // Without secret() on field 2, formatting an Envelope payload that holds this message would put
  // the token into the log text. The mark concerns rendering; the token is still a field of the
  // encoded message.
  return message<RegisterWorker>("RegisterWorker",
      field(1, "peer_id", &RegisterWorker::peer_id),
      field(2, "jwt_token", &RegisterWorker::jwt_token).secret(),
      field(3, "capabilities", &RegisterWorker::capabilities));
}

// An empty message reads as a refusal with no error text, because success defaults to false.
struct RegisterWorkerAck {
  bool success = false;  // 1
  std::string error;     // 2
  std::string user_id;   // 3

  friend bool operator==(const RegisterWorkerAck&, const RegisterWorkerAck&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<RegisterWorkerAck>) {
  using namespace protobuf;
  return message<RegisterWorkerAck>("RegisterWorkerAck",
      field(1, "success", &RegisterWorkerAck::success),
      field(2, "error", &RegisterWorkerAck::error),
      field(3, "user_id", &RegisterWorkerAck::user_id));
}

// Gives both answers in one type, told apart by accepted, where JobAccepted and JobRejected use
// two. A missing flag reads as a refusal.
struct JobAck {
  std::string job_id;     // 1
  bool accepted = false;  // 2
  std::string reason;     // 3

  friend bool operator==(const JobAck&, const JobAck&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<JobAck>) {
  using namespace protobuf;
  return message<JobAck>("JobAck",
      field(1, "job_id", &JobAck::job_id),
      field(2, "accepted", &JobAck::accepted),
      field(3, "reason", &JobAck::reason));
}

// The oneof `payload`: alternative index i is field number i (0 = no member set).
struct Envelope {
  using Payload = std::variant<std::monostate, WorkerCapabilities, JobAssignment, JobAccepted, JobRejected, LogLine,
                               TransferChunk, TransferAck, JobCompleted, HeartBeat, RegisterWorker,
                               RegisterWorkerAck>;
  // Starts as monostate, index 0, until an alternative is assigned. The order of the alternatives
  // is part of the wire contract: inserting a type in the middle shifts the index of all that
  // follow, so a new one goes at the end with the next number.
  Payload payload;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};
constexpr auto protobuf_descriptor(std::type_identity<Envelope>) {
  using namespace protobuf;
  // Eleven numbers for the eleven message types; monostate has none. HeartBeat, at index 9, gets
  // the tag (9 << 3) | 2 = 74 (0x4a). Extend this list together with the variant.
  return message<Envelope>("Envelope", oneof("payload", &Envelope::payload, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// "Some(JobCompleted(JobCompleted { ... }))" or "None": the payload as logs show it.
std::string debug_payload(const Envelope::Payload& payload);

}  // namespace vellumark::messages

// An Envelope payload formats as debug_payload() (messages themselves format through
// the protobuf layer's formatter).
template <>
struct fmt::formatter<vellumark::messages::Envelope::Payload> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vellumark::messages::Envelope::Payload& p, Ctx& ctx) const {
    // The temporary string lives until the end of this full expression, so the view passed to the
    // base formatter stays valid for the call. The inherited parse() makes width and alignment, as
    // in {:>40}, apply to the whole rendered text.
    return fmt::formatter<std::string_view>::format(vellumark::messages::debug_payload(p), ctx);
  }
};
