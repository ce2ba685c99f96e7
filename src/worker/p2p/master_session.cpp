/*
 * Connects the job protocol's events to MasterLink and the kept report files. Job events enter at
 * handle_job_event: a request is checked, queued and acknowledged, while an answer or a failure
 * goes to the link, which knows from its id what had been sent. In the other direction,
 * registrations and finished jobs' reports go out through send_request, and the link records the
 * ids it returns. Throughout, a report that ends, whether answered, dropped or undeliverable,
 * takes its file with it.
 */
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

// Keeps an outcome in the outbox; what the bounds drop goes with its file.
void keep_report(MasterLink& link, ReportFiles& files, JobOutcome outcome, std::optional<ReportOutbox::FileKey> file,
                 Clock::time_point now) {
  for (const auto& dropped : link.keep_report(std::move(outcome), now, file)) {
    VK_WARN(kTarget, "too many unanswered JobCompleted kept — dropping the oldest", kv("job_id", dropped.job_id),
            kv("max_reports", kOutboxMaxReports), kv("max_output_bytes", kOutboxMaxOutputBytes));
    files.forget(dropped.file);
  }
}

// Logs the id's size because the id is the one text in a report that is not capped.
void warn_report_too_large(const JobOutcome& outcome) {
  VK_WARN(kTarget, "JobCompleted too large for one frame — dropped", kv("job_id", outcome.job_id),
          kv("job_id_bytes", outcome.job_id.size()));
}
}  // namespace

// Decides whether a failed report is kept. A peer that does not support the job protocol will not
// take the report on a second try either, so that failure is permanent; the others may pass, and
// the report is sent again. There is no default case, so compilers that check enum switches can
// point out a new kind, which counts as transient until it is given a case.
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
  // A copy, because the caller's capabilities are used again for the next registration and must
  // keep their fields.
  messages::WorkerCapabilities caps = capabilities;
  caps.peer_id.clear();  // our identity travels in the outer peer_id
  // An absent cpu is sent as a default CpuInfo, so the message carries the field in either case.
  if (!caps.cpu) caps.cpu = messages::CpuInfo{};
  reg.capabilities = std::move(caps);
  return reg;
}

// Decides on one request in a fixed order: sender, decoding, job spec, room in the queue. Each
// call counts one job received and then exactly one refusal or acceptance, so a new way out must
// add its own figure to keep the totals matching.
messages::JobAck take_job_request(const MasterLink& link, const PeerId& from,
                                  std::span<const std::uint8_t> request, const JobSender& jobs) {
  auto& figures = metrics::worker_metrics();
  figures.job_received();
  if (!link.takes_jobs_from(from)) {
    figures.job_refused(metrics::Refusal::NotMaster);
    // The id is empty because the request has not been decoded; checking the sender first spares
    // parsing a stranger's bytes.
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
  // Copied before the assignment is moved into the queue, since both answers below still need the
  // id.
  std::string job_id = assignment->spec->job_id;
  VK_INFO(kTarget, "received job assignment", kv("peer", from), kv("job_id", job_id));
  // Acceptance means the job was queued, not that it has run; its result follows later as a
  // JobCompleted.
  if (!jobs.try_send(std::move(*assignment))) {
    figures.job_refused(metrics::Refusal::QueueFull);
    return refused(std::move(job_id), kQueueFullReason);
  }
  figures.job_accepted();
  figures.job_queued();
  return messages::JobAck{std::move(job_id), true, ""};
}

// Logs by the kind of request that was answered. Untracked matches neither branch and logs nothing
// here; handle_answer reports it and returns before this call.
void log_answer(const MasterLink::Answer& answer, std::size_t bytes) {
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        // The branches must be `if constexpr`: the lambda is compiled for each alternative, and a
        // RegistrationAnswer, for one, has no `report` member.
        if constexpr (std::is_same_v<A, MasterLink::RegistrationAnswer>) {
          if (const auto* ack = std::get_if<messages::RegisterWorkerAck>(&a.answer)) {
            if (ack->success) {
              VK_INFO(kTarget, "worker successfully linked to user account", kv("user_id", ack->user_id));
            } else {
              VK_WARN(kTarget, "worker registration failed", kv("error", ack->error));
            }
          } else if (const auto* env = std::get_if<messages::Envelope>(&a.answer)) {
            VK_DEBUG(kTarget, "received envelope response from master (not RegisterWorkerAck)",
                     kv("payload", env->payload));
          } else {
            VK_WARN(kTarget, "failed to decode any known response from master", kv("bytes", bytes));
          }
        } else if constexpr (std::is_same_v<A, MasterLink::ReportAnswer>) {
          const auto& job_id = a.report.job_id;
          if (const auto* ack = std::get_if<messages::JobAck>(&a.answer)) {
            if (ack->accepted) {
              VK_DEBUG(kTarget, "master acknowledged JobCompleted", kv("job_id", job_id));
            } else {
              VK_WARN(kTarget, "master rejected JobCompleted", kv("job_id", job_id), kv("reason", ack->reason));
            }
          } else {
            VK_WARN(kTarget, "failed to decode JobAck from master", kv("job_id", job_id), kv("bytes", bytes),
                    kv("error", std::get<std::string>(a.answer)));
          }
        }
      },
      answer);
}

void register_with_master(NodeState& state, const PeerId& master) {
  // Without a token nothing is sent and the link is told nothing, so its registration stays None
  // and no retry is scheduled.
  if (!state.auth_token) return;
  VK_INFO(kTarget, "sending RegisterWorker to master", kv("master_peer_id", master));
  messages::Envelope env{registration_message(state.local_peer_id, *state.auth_token, state.capabilities)};
  // The link must learn the id before the answer is handled, or answered would find it in no list
  // and return Untracked.
  state.master_link.registration_sent(state.host.behaviour.job->send_request(master, encode_bytes(env)));
}

void handle_answer(MasterLink& link, ReportFiles& files, const rr::Response& e) {
  const auto answer = link.answered(e.request_id, e.response);
  if (std::holds_alternative<MasterLink::Untracked>(answer)) {
    // A report dropped from the outbox while its request was out.
    VK_DEBUG(kTarget, "answer to a request no longer tracked", kv("peer", e.peer), kv("request_id", e.request_id));
    return;
  }
  log_answer(answer, e.response.size());
  // The file goes even when the master rejected the report or its ack did not decode, because the
  // link has ended the report in those cases too.
  if (const auto* report = std::get_if<MasterLink::ReportAnswer>(&answer)) files.forget(report->report.file);
}

// The link settles the failure first, as the argument of the visit, and the lambda then acts on
// the result. A timeout, for instance, maps to Transient: the report stays in the outbox for a
// retry and its file is kept. When the result is Removed, the report is gone and its file is
// forgotten.
void handle_outbound_failure(MasterLink& link, ReportFiles& files, const rr::OutboundFailure& e, Clock::time_point now) {
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, MasterLink::RegistrationFailed>) {
          VK_WARN(kTarget, "registration request outbound failure", kv("peer", e.peer), kv("error", e.error));
        } else if constexpr (std::is_same_v<F, ReportOutbox::Retry>) {
          const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(f.after).count();
          VK_WARN(kTarget, "JobCompleted request failed — will retry", kv("job_id", f.job_id), kv("peer", e.peer),
                  kv("error", e.error), kv("retry_in_ms", after));
        } else if constexpr (std::is_same_v<F, ReportOutbox::Removed>) {
          VK_WARN(kTarget, "JobCompleted cannot be delivered — dropped", kv("job_id", f.job_id), kv("peer", e.peer),
                  kv("error", e.error));
          files.forget(f.file);
        } else {
          VK_DEBUG(kTarget, "failure of a request no longer tracked", kv("peer", e.peer), kv("request_id", e.request_id),
                   kv("error", e.error));
        }
      },
      link.failed(e.request_id, report_failure(e.kind), now));
}

void handle_job_event(NodeState& state, rr::Event event) {
  // Visited by mutable reference, because answering a request moves the channel out of the event.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rr::Request>) {
          auto ack = take_job_request(state.master_link, e.peer, e.request, state.job_tx);
          // A failed send shows up as an inbound failure event; nothing else to do here.
          (void)state.host.behaviour.job->respond(std::move(e.channel), encode_bytes(ack));
        } else if constexpr (std::is_same_v<E, rr::Response>) {
          handle_answer(state.master_link, state.report_files, e);
        } else if constexpr (std::is_same_v<E, rr::OutboundFailure>) {
          handle_outbound_failure(state.master_link, state.report_files, e, Clock::now());
        } else if constexpr (std::is_same_v<E, rr::InboundFailure>) {
          // Any peer can open a job stream and drop it; only the master's failures are ours.
          const auto level = is_own_peer(state, e.peer) ? ::vellumark::log::Level::Warn : ::vellumark::log::Level::Debug;
          // The failure is logged and nothing more: a job already queued stays queued even if its
          // ack could not be sent.
          VK_LOG(level, kTarget, "job rr inbound failure", kv("peer", e.peer), kv("error", e.error));
        }
        // ResponseSent: nothing to report.
      },
      event);
}

void deliver_result(NodeState& state, JobOutcome outcome, std::optional<ReportOutbox::FileKey> file) {
  // Checked before the outbox, since a report over the frame limit would fail on every send and
  // take up room there meanwhile.
  if (!report_fits_frame(outcome)) {
    warn_report_too_large(outcome);
    state.report_files.forget(file);
    return;
  }
  // This branch only logs. The report is kept either way, and the log line has to come before
  // `outcome` is moved.
  if (!state.master_link.master()) {
    VK_INFO(kTarget, "master not identified yet — JobCompleted kept until it is", kv("job_id", outcome.job_id));
  }
  keep_report(state.master_link, state.report_files, std::move(outcome), file, Clock::now());
  // Needs no check for a master: the link sends nothing while none is known, and identifying one
  // makes every waiting report due.
  send_due_reports(state);
}

void report_file_written(ReportFiles& files, const Result<void>& written, std::string_view job_id) {
  if (!written) {
    VK_WARN(kTarget, "cannot keep JobCompleted on disk — kept in memory only", kv("job_id", job_id),
            kv("error", written.error().message()));
  }
  // Called after a failed write too, because that write is over as well.
  files.written();
}

// Fills the outbox from the reports an earlier run left on disk. Each is kept under its existing
// file key, so once it is answered or dropped the same file is forgotten.
void restore_kept_reports(MasterLink& link, ReportFiles& files, ReportStore store, Clock::time_point now) {
  // The store must be in place before loading: the callback removes oversized reports through
  // files.store, and keep_report may forget files while the load runs.
  files.store = std::move(store);
  const std::size_t loaded = files.store->load([&](ReportOutbox::FileKey key, JobOutcome outcome) {
    if (!report_fits_frame(outcome)) {
      warn_report_too_large(outcome);
      files.store->remove(key);
      return;
    }
    keep_report(link, files, std::move(outcome), key, now);
  });
  if (loaded > 0) {
    // Logs what the outbox holds now, as its bounds may have dropped some of the reports just
    // loaded.
    VK_INFO(kTarget, "kept JobCompleted reports loaded — sent once the master is identified",
            kv("reports", link.reports_waiting()), kv("dir", display_path(files.store->dir())));
  }
}

void send_due_reports(NodeState& state) {
  // The link picks the due reports and encodes them; the callback sends each one and returns the
  // request id, by which the link later matches the answer or failure to its report.
  state.master_link.send_due_reports(Clock::now(), [&](const PeerId& master, const JobOutcome& outcome, rr::Bytes request) {
    VK_INFO(kTarget, "sending JobCompleted to master", kv("job_id", outcome.job_id), kv("success", outcome.success));
    return state.host.behaviour.job->send_request(master, std::move(request));
  });
}

}  // namespace vellumark::worker::p2p
