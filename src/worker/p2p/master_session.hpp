// Everything exchanged with the master on the job protocol: registration, job intake,
// result delivery and the master's answers. The message-building and deciding parts are plain
// functions; the `NodeState` functions add the host's sends and the log lines. Each request we
// send is tracked by its id, so its answer is decoded as the kind that request expects and a
// failure names what was sent.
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

// Logs what the master answered to a RegisterWorker; true when it accepted the registration.
bool log_registration_answer(std::span<const std::uint8_t> answer);
// Logs what the master answered to the JobCompleted of `job_id`.
void log_report_answer(const std::string& job_id, std::span<const std::uint8_t> answer);

// What a failed report request means for the report: a transport that may work next time, or a
// master that will never take it (it does not speak the job protocol).
ReportOutbox::Failure report_failure(lp::request_response::OutboundFailureKind kind);

// Puts an answer or a failure down to the request it belongs to (by id) and logs it; a
// report's answer, whatever it says, ends the report (and its file), a transient failure
// makes it due again later, a permanent one ends it with a WARN.
// `handle_answer` says, for a registration's answer, whether the master accepted it;
// `handle_outbound_failure` whether the failed request was a registration.
std::optional<bool> handle_answer(OutboundRequests& requests, const lp::request_response::Response& answer);
bool handle_outbound_failure(OutboundRequests& requests, const lp::request_response::OutboundFailure& failure,
                             Clock::time_point now);

// ---- on the network task ----
// Sends a RegisterWorker (when a token is set) and tells the master link it is under way.
void register_with_master(NodeState& state, const PeerId& master);
void handle_job_event(NodeState& state, lp::request_response::Event event);
// Keeps the outcome until the master answers its report, and sends it when a master is known.
// `file`: the key of the report's file, written or being written (requests.file_being_written).
// An outcome whose report cannot fit in a frame is dropped with a WARN.
void deliver_result(NodeState& state, JobOutcome outcome, std::optional<ReportOutbox::FileKey> file = std::nullopt);
// The write of the file being written has ended: a failure is a WARN (the report stays in
// memory), and a removal asked for meanwhile is done now.
void report_file_written(OutboundRequests& requests, ReportOutbox::FileKey file, const Result<void>& written,
                         std::string_view job_id);
// At start: the reports a previous run kept go into the outbox (within its bounds), to be
// sent once the master is identified; the store stays with the requests.
void restore_kept_reports(OutboundRequests& requests, ReportStore store, Clock::time_point now);
// Sends the kept reports that are due, when a master is known.
void send_due_reports(NodeState& state);
// The master was identified (again): kept reports are due at once.
void on_master_identified(NodeState& state);
// When the loop must next look at the kept reports; nullopt while none can be sent.
std::optional<Clock::time_point> next_report_due(const NodeState& state);

}  // namespace vellumark::worker::p2p
