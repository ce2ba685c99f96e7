#include "worker/p2p/job_gate.hpp"

#include "worker/metrics/worker_metrics.hpp"
#include "worker/p2p/master_session.hpp"

namespace vellumark::worker::p2p {

lp::request_response::InboundGate job_gate(std::optional<PeerId> master) {
  auto refusal = protobuf::encode(messages::JobAck{"", false, std::string(kNotMasterReason)});
  return [master = std::move(master), refusal = std::move(refusal)](const PeerId& from)
             -> std::optional<lp::request_response::Bytes> {
    if (master && *master == from) return std::nullopt;
    auto& figures = metrics::worker_metrics();
    figures.job_received();
    figures.job_refused(metrics::Refusal::NotMaster);
    return refusal;
  };
}

}  // namespace vellumark::worker::p2p
