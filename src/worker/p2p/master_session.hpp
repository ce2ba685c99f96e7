// The network task's side of the master link: it carries out what MasterLink decides (sends,
// files, log lines) for registration, job intake, result delivery and the master's answers.
#pragma once

#include "common/messages/messages.hpp"
#include "common/peer_id.hpp"
#include "worker/executor/queues.hpp"
#include "worker/p2p/job_report.hpp"
#include "worker/p2p/node_state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellumark::worker::p2p {

inline constexpr std::string_view kQueueFullReason = "executor queue full";
// An assignment without its job carries nothing to run: the executor would drop it unanswered.
inline constexpr std::string_view kNoJobSpecReason = "job assignment carries no job";

messages::RegisterWorker registration_message(const PeerId& local, const std::string& token,
                                              const messages::WorkerCapabilities& capabilities);

// Decides on one job request from `from` and queues the job when it is taken; logs the intake.
messages::JobAck take_job_request(const MasterLink& link, const PeerId& from,
                                  std::span<const std::uint8_t> request, const JobSender& jobs);

// Logs an answer from the master as the kind its request expected (`bytes`: its size).
void log_answer(const MasterLink::Answer& answer, std::size_t bytes);

// What a failed report request means for the report: a transport that may work next time, or a
// master that will never take it (it does not speak the job protocol).
ReportOutbox::Failure report_failure(lp::request_response::OutboundFailureKind kind);

// Puts an answer or a failure down to the request it belongs to (the link decides) and logs
// it; a report that ends takes its file with it.
void handle_answer(MasterLink& link, ReportFiles& files, const lp::request_response::Response& answer);
void handle_outbound_failure(MasterLink& link, ReportFiles& files, const lp::request_response::OutboundFailure& failure,
                             Clock::time_point now);

// ---- on the network task ----
// Sends a RegisterWorker (when a token is set) and tells the master link it is under way.
void register_with_master(NodeState& state, const PeerId& master);
void handle_job_event(NodeState& state, lp::request_response::Event event);
// Keeps the outcome until the master answers its report, and sends it when a master is known.
// `file`: the key of the report's file, written or being written (ReportFiles::being_written).
// An outcome whose report cannot fit in a frame is dropped with a WARN.
void deliver_result(NodeState& state, JobOutcome outcome, std::optional<ReportOutbox::FileKey> file = std::nullopt);
// The write of the file being written has ended: a failure is a WARN (the report stays in
// memory), and a removal asked for meanwhile is done now.
void report_file_written(ReportFiles& files, const Result<void>& written, std::string_view job_id);
// At start: the reports a previous run kept go into the outbox (within its bounds), to be
// sent once the master is identified; the store stays with `files`.
void restore_kept_reports(MasterLink& link, ReportFiles& files, ReportStore store, Clock::time_point now);
// Sends the kept reports that are due, when a master is known.
void send_due_reports(NodeState& state);

}  // namespace vellumark::worker::p2p
