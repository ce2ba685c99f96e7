/*
 * Builds the check that turns away job streams from any peer but the identified master, counting
 * each one as received and refused.
 */
#include "worker/p2p/job_gate.hpp"

#include "worker/metrics/worker_metrics.hpp"
#include "common/messages/messages.hpp"

namespace vellumark::worker::p2p {

lp::request_response::InboundGate job_gate(const MasterLink& link) {
  auto refusal = protobuf::encode(messages::JobAck{"", false, std::string(kNotMasterReason)});
  // The gate holds its own copy of `link`, so later changes to the original do not reach it.
  return [link, refusal = std::move(refusal)](const PeerId& from) -> std::optional<lp::request_response::Bytes> {
    if (link.takes_jobs_from(from)) return std::nullopt;
    auto& figures = metrics::worker_metrics();
    figures.job_received();
    figures.job_refused(metrics::Refusal::NotMaster);
    return refusal;
  };
}

}  // namespace vellumark::worker::p2p
