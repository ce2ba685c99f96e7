#include "worker/p2p/master_session.hpp"

#include "common/keypair.hpp"
#include "common/log.hpp"
#include "worker/log_target.hpp"
#include "worker/metrics/worker_metrics.hpp"
#include "worker/p2p/event_handler.hpp"

#include <chrono>
#include <type_traits>
#include <variant>

namespace vellumark::worker::p2p {

namespace rr = lp::request_response;

namespace {

template <class T>
rr::Bytes encode_bytes(const T& msg) {
  return protobuf::encode(msg);
}

messages::JobAck refused(std::string job_id, std::string_view reason) {
  return messages::JobAck{std::move(job_id), false, std::string(reason)};
}

void forget_report_file(OutboundRequests& requests, std::optional<ReportOutbox::FileKey> file) {
  if (!file || !requests.files) return;
  if (file == requests.file_being_written) {
    requests.remove_when_written = true;
    return;
  }
  requests.files->remove(*file);
}

// Keeps an outcome in the outbox; what the bounds drop goes with its file.
void keep_report(OutboundRequests& requests, JobOutcome outcome, std::optional<ReportOutbox::FileKey> file,
                 Clock::time_point now) {
  for (const auto& dropped : requests.reports.add(std::move(outcome), now, file)) {
    VK_WARN(kTarget, "too many unanswered JobCompleted kept — dropping the oldest", kv("job_id", dropped.job_id),
            kv("max_reports", kOutboxMaxReports), kv("max_output_bytes", kOutboxMaxOutputBytes));
    forget_report_file(requests, dropped.file);
  }
}

void warn_report_too_large(const JobOutcome& outcome) {
  VK_WARN(kTarget, "JobCompleted too large for one frame — dropped", kv("job_id", outcome.job_id),
          kv("job_id_bytes", outcome.job_id.size()));
}
}  // namespace

ReportOutbox::Failure report_failure(rr::OutboundFailureKind kind) {
  switch (kind) {
    case rr::OutboundFailureKind::UnsupportedProtocols: return ReportOutbox::Failure::Permanent;
    case rr::OutboundFailureKind::DialFailure:
    case rr::OutboundFailureKind::Timeout:
    case rr::OutboundFailureKind::ConnectionClosed:
    case rr::OutboundFailureKind::Io: break;
  }
  return ReportOutbox::Failure::Transient;
}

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

messages::JobAck take_job_request(const MasterLink& link, const PeerId& from,
                                  std::span<const std::uint8_t> request, const JobSender& jobs) {
  auto& figures = metrics::worker_metrics();
  figures.job_received();
  if (!link.takes_jobs_from(from)) {
    figures.job_refused(metrics::Refusal::NotMaster);
    return refused("", kNotMasterReason);
  }

  auto assignment = protobuf::decode<messages::JobAssignment>(request);
  if (!assignment) {
    VK_WARN(kTarget, "failed to decode JobAssignment", kv("peer", from), kv("error", assignment.error().message()));
    figures.job_refused(metrics::Refusal::Undecodable);
    return refused("", assignment.error().message());
  }
  if (!assignment->spec) {
    VK_DEBUG(kTarget, "job assignment without a job refused", kv("peer", from));
    figures.job_refused(metrics::Refusal::NoJobSpec);
    return refused("", kNoJobSpecReason);
  }
  std::string job_id = assignment->spec->job_id;
  VK_INFO(kTarget, "received job assignment", kv("peer", from), kv("job_id", job_id));
  if (!jobs.try_send(std::move(*assignment))) {
    figures.job_refused(metrics::Refusal::QueueFull);
    return refused(std::move(job_id), kQueueFullReason);
  }
  figures.job_accepted();
  figures.job_queued();
  return messages::JobAck{std::move(job_id), true, ""};
}

bool log_registration_answer(std::span<const std::uint8_t> answer) {
  auto env = protobuf::decode<messages::Envelope>(answer);
  if (!env) {
    VK_WARN(kTarget, "failed to decode any known response from master", kv("bytes", answer.size()));
    return false;
  }
  if (auto* ack = std::get_if<messages::RegisterWorkerAck>(&env->payload)) {
    if (ack->success) {
      VK_INFO(kTarget, "worker successfully linked to user account", kv("user_id", ack->user_id));
      return true;
    }
    VK_WARN(kTarget, "worker registration failed", kv("error", ack->error));
  } else {
    VK_DEBUG(kTarget, "received envelope response from master (not RegisterWorkerAck)", kv("payload", env->payload));
  }
  return false;
}

void log_report_answer(const std::string& job_id, std::span<const std::uint8_t> answer) {
  auto ack = protobuf::decode<messages::JobAck>(answer);
  if (!ack) {
    VK_WARN(kTarget, "failed to decode JobAck from master", kv("job_id", job_id), kv("bytes", answer.size()),
            kv("error", ack.error().message()));
  } else if (ack->accepted) {
    VK_DEBUG(kTarget, "master acknowledged JobCompleted", kv("job_id", job_id));
  } else {
    VK_WARN(kTarget, "master rejected JobCompleted", kv("job_id", job_id), kv("reason", ack->reason));
  }
}

void register_with_master(NodeState& state, const PeerId& master) {
  if (!state.auth_token) return;
  VK_INFO(kTarget, "sending RegisterWorker to master", kv("master_peer_id", master));
  messages::Envelope env{registration_message(state.local_peer_id, *state.auth_token, state.capabilities)};
  const auto id = state.host.behaviour.job->send_request(master, encode_bytes(env));
  state.requests.registrations.insert(id);
  state.master_link.registration_sent(id);
}

std::optional<bool> handle_answer(OutboundRequests& requests, const rr::Response& e) {
  if (requests.registrations.erase(e.request_id) > 0) {
    return log_registration_answer(e.response);
  }
  if (auto done = requests.reports.answered(e.request_id)) {
    log_report_answer(done->job_id, e.response);
    forget_report_file(requests, done->file);
  } else {
    // A report dropped from the outbox while its request was out.
    VK_DEBUG(kTarget, "answer to a request no longer tracked", kv("peer", e.peer), kv("request_id", e.request_id));
  }
  return std::nullopt;
}

bool handle_outbound_failure(OutboundRequests& requests, const rr::OutboundFailure& e, Clock::time_point now) {
  if (requests.registrations.erase(e.request_id) > 0) {
    VK_WARN(kTarget, "registration request outbound failure", kv("peer", e.peer), kv("error", e.error));
    return true;
  }
  if (auto failed = requests.reports.failed(e.request_id, now, report_failure(e.kind))) {
    if (auto* retry = std::get_if<ReportOutbox::Retry>(&*failed)) {
      const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(retry->after).count();
      VK_WARN(kTarget, "JobCompleted request failed — will retry", kv("job_id", retry->job_id), kv("peer", e.peer),
              kv("error", e.error), kv("retry_in_ms", after));
    } else {
      auto& given_up = std::get<ReportOutbox::Removed>(*failed);
      VK_WARN(kTarget, "JobCompleted cannot be delivered — dropped", kv("job_id", given_up.job_id), kv("peer", e.peer),
              kv("error", e.error));
      forget_report_file(requests, given_up.file);
    }
  } else {
    VK_DEBUG(kTarget, "failure of a request no longer tracked", kv("peer", e.peer), kv("request_id", e.request_id),
             kv("error", e.error));
  }
  return false;
}

void handle_job_event(NodeState& state, rr::Event event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rr::Request>) {
          auto ack = take_job_request(state.master_link, e.peer, e.request, state.job_tx);
          // A failed send shows up as an inbound failure event; nothing else to do here.
          (void)state.host.behaviour.job->respond(std::move(e.channel), encode_bytes(ack));
        } else if constexpr (std::is_same_v<E, rr::Response>) {
          if (auto accepted = handle_answer(state.requests, e)) {
            state.master_link.registration_answered(e.request_id, *accepted);
          }
        } else if constexpr (std::is_same_v<E, rr::OutboundFailure>) {
          const auto now = Clock::now();
          if (handle_outbound_failure(state.requests, e, now)) state.master_link.registration_failed(e.request_id, now);
        } else if constexpr (std::is_same_v<E, rr::InboundFailure>) {
          // Any peer can open a job stream and drop it; only the master's failures are ours.
          const auto level = is_own_peer(state, e.peer) ? ::vellumark::log::Level::Warn : ::vellumark::log::Level::Debug;
          VK_LOG(level, kTarget, "job rr inbound failure", kv("peer", e.peer), kv("error", e.error));
        }
        // ResponseSent: nothing to report.
      },
      event);
}

void deliver_result(NodeState& state, JobOutcome outcome, std::optional<ReportOutbox::FileKey> file) {
  if (!report_fits_frame(outcome)) {
    warn_report_too_large(outcome);
    forget_report_file(state.requests, file);
    return;
  }
  if (!state.master_link.master()) {
    VK_INFO(kTarget, "master not identified yet — JobCompleted kept until it is", kv("job_id", outcome.job_id));
  }
  keep_report(state.requests, std::move(outcome), file, Clock::now());
  send_due_reports(state);
}

void report_file_written(OutboundRequests& requests, ReportOutbox::FileKey file, const Result<void>& written,
                         std::string_view job_id) {
  requests.file_being_written.reset();
  if (!written) {
    VK_WARN(kTarget, "cannot keep JobCompleted on disk — kept in memory only", kv("job_id", job_id),
            kv("error", written.error().message()));
  }
  if (std::exchange(requests.remove_when_written, false) && requests.files) requests.files->remove(file);
}

void restore_kept_reports(OutboundRequests& requests, ReportStore store, Clock::time_point now) {
  requests.files = std::move(store);
  const ReportStore& files = *requests.files;
  const std::size_t loaded = requests.files->load([&](ReportOutbox::FileKey key, JobOutcome outcome) {
    if (!report_fits_frame(outcome)) {
      warn_report_too_large(outcome);
      files.remove(key);
      return;
    }
    keep_report(requests, std::move(outcome), key, now);
  });
  if (loaded > 0) {
    VK_INFO(kTarget, "kept JobCompleted reports loaded — sent once the master is identified",
            kv("reports", requests.reports.size()),
            kv("dir", display_path(files.dir())));
  }
}

void send_due_reports(NodeState& state) {
  if (!state.master_link.master()) return;
  const PeerId master = *state.master_link.master();
  state.requests.reports.send_due(Clock::now(), [&](const JobOutcome& outcome) {
    VK_INFO(kTarget, "sending JobCompleted to master", kv("job_id", outcome.job_id), kv("success", outcome.success));
    return state.host.behaviour.job->send_request(master, encode_report(outcome));
  });
}

void on_master_identified(NodeState& state) { state.requests.reports.master_identified(Clock::now()); }

std::optional<Clock::time_point> next_report_due(const NodeState& state) {
  if (!state.master_link.master()) return std::nullopt;
  return state.requests.reports.next_due();
}

}  // namespace vellumark::worker::p2p
