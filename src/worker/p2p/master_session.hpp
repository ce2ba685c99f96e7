// Everything exchanged with the master on the job protocol: registration, job intake,
// result delivery and the master's answers. The message-building and deciding parts are plain
// functions; the `NodeState` functions add the host's sends and the log lines.
#pragma once

#include "common/messages/messages.hpp"
#include "common/peer_id.hpp"
#include "worker/executor/queues.hpp"
#include "worker/p2p/node_state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vellumark::worker::p2p {

// The reason given to a peer that is not the identified master.
inline constexpr std::string_view kNotMasterReason = "job assignments are accepted from the master only";
inline constexpr std::string_view kQueueFullReason = "executor queue full";

messages::RegisterWorker registration_message(const PeerId& local, const std::string& token,
                                              const messages::WorkerCapabilities& capabilities);

// Decides on one job request from `from` and queues the job when it is taken; logs the intake.
messages::JobAck take_job_request(const std::optional<PeerId>& master, const PeerId& from,
                                  std::span<const std::uint8_t> request, const JobSender& jobs);

messages::JobCompleted job_completed_from(const JobOutcome& outcome);

// Logs what the master answered to one of our requests.
void log_master_answer(std::span<const std::uint8_t> answer);

// ---- on the network task ----
void register_with_master(NodeState& state, const PeerId& master);
void handle_job_event(NodeState& state, lp::request_response::Event event);
void deliver_result(NodeState& state, const JobOutcome& outcome);

}  // namespace vellumark::worker::p2p
