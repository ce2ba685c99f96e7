#include "worker/p2p/master_session.hpp"

#include "common/log.hpp"

#include <type_traits>
#include <variant>

namespace vellumark::worker::p2p {

namespace rr = lp::request_response;

namespace {
constexpr const char* kTarget = "vellumark_worker::p2p::handler";

template <class T>
rr::Bytes encode_bytes(const T& msg) {
  return protobuf::encode(msg);
}

messages::JobAck refused(std::string job_id, std::string_view reason) {
  return messages::JobAck{std::move(job_id), false, std::string(reason)};
}
}  // namespace

messages::RegisterWorker registration_message(const PeerId& local, const std::string& token,
                                              const messages::WorkerCapabilities& capabilities) {
  messages::RegisterWorker reg;
  reg.peer_id = local.to_string();
  reg.jwt_token = token;
  messages::WorkerCapabilities caps = capabilities;
  caps.peer_id.clear();  // our identity travels in the outer peer_id
  if (!caps.cpu) caps.cpu = messages::CpuInfo{};
  reg.capabilities = std::move(caps);
  return reg;
}

messages::JobAck take_job_request(const std::optional<PeerId>& master, const PeerId& from,
                                  std::span<const std::uint8_t> request, const JobSender& jobs) {
  if (!master || *master != from) return refused("", kNotMasterReason);

  auto assignment = protobuf::decode<messages::JobAssignment>(request);
  if (!assignment) {
    VK_WARN(kTarget, "failed to decode JobAssignment", kv("peer", from), kv("error", assignment.error().message()));
    return refused("", assignment.error().message());
  }
  std::string job_id = assignment->spec ? assignment->spec->job_id : std::string();
  VK_INFO(kTarget, "received job assignment", kv("peer", from), kv("job_id", job_id));
  if (!jobs.try_send(std::move(*assignment))) return refused(std::move(job_id), kQueueFullReason);
  return messages::JobAck{std::move(job_id), true, ""};
}

messages::JobCompleted job_completed_from(const JobOutcome& outcome) {
  messages::JobCompleted done;
  done.job_id = outcome.job_id;
  done.success = outcome.success;
  if (!outcome.success) done.error_message = outcome.output;
  done.output = outcome.output;
  done.duration_secs = 0;  // not measured
  done.result_size_bytes = outcome.output.size();
  return done;
}

void log_master_answer(std::span<const std::uint8_t> answer) {
  if (auto env = protobuf::decode<messages::Envelope>(answer)) {
    if (auto* ack = std::get_if<messages::RegisterWorkerAck>(&env->payload)) {
      if (ack->success) {
        VK_INFO(kTarget, "worker successfully linked to user account", kv("user_id", ack->user_id));
      } else {
        VK_WARN(kTarget, "worker registration failed", kv("error", ack->error));
      }
    } else {
      VK_DEBUG(kTarget, "received envelope response from master (not RegisterWorkerAck)", kv("payload", env->payload));
    }
    return;
  }
  if (auto ack = protobuf::decode<messages::JobAck>(answer)) {
    if (ack->accepted) {
      VK_DEBUG(kTarget, "master acknowledged JobCompleted", kv("job_id", ack->job_id));
    } else {
      VK_WARN(kTarget, "master rejected JobCompleted", kv("job_id", ack->job_id), kv("reason", ack->reason));
    }
    return;
  }
  VK_WARN(kTarget, "failed to decode any known response from master", kv("bytes", answer.size()));
}

void register_with_master(NodeState& state, const PeerId& master) {
  if (state.registered || !state.auth_token) return;
  state.registered = true;  // cleared only by a bootstrap loss
  VK_INFO(kTarget, "sending RegisterWorker to master", kv("master_peer_id", master));
  messages::Envelope env{registration_message(state.local_peer_id, *state.auth_token, state.capabilities)};
  state.host.behaviour.job->send_request(master, encode_bytes(env));
}

void handle_job_event(NodeState& state, rr::Event event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rr::Request>) {
          auto ack = take_job_request(state.master_peer_id, e.peer, e.request, state.job_tx);
          // A failed send shows up as an inbound failure event; nothing else to do here.
          (void)state.host.behaviour.job->respond(std::move(e.channel), encode_bytes(ack));
        } else if constexpr (std::is_same_v<E, rr::Response>) {
          log_master_answer(e.response);
        } else if constexpr (std::is_same_v<E, rr::OutboundFailure>) {
          VK_WARN(kTarget, "registration request outbound failure", kv("peer", e.peer), kv("error", e.error));
        } else if constexpr (std::is_same_v<E, rr::InboundFailure>) {
          VK_WARN(kTarget, "job rr inbound failure", kv("peer", e.peer), kv("error", e.error));
        }
        // ResponseSent: nothing to report.
      },
      event);
}

void deliver_result(NodeState& state, const JobOutcome& outcome) {
  if (!state.master_peer_id) {
    VK_WARN(kTarget, "master_peer_id not set, cannot send JobCompleted", kv("job_id", outcome.job_id));
    return;
  }
  messages::Envelope env{job_completed_from(outcome)};
  VK_INFO(kTarget, "sending JobCompleted to master", kv("job_id", outcome.job_id), kv("success", outcome.success));
  state.host.behaviour.job->send_request(*state.master_peer_id, encode_bytes(env));
}

}  // namespace vellumark::worker::p2p
