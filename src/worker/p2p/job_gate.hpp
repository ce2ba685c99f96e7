// Who may put job requests to us: the identified master only. Anyone else is answered with
// the refusal JobAck as soon as its stream opens, before any of its request is read, so a peer
// that is not the master cannot make us hold its (up to 16 MiB) request.
#pragma once

#include "libp2p/request_response/request_response.hpp"
#include "worker/p2p/master_link.hpp"

namespace vellumark::worker::p2p {

// The gate for the job protocol, deciding as `link` does now (no master yet: all refused); it is
// built again whenever a master is identified.
libp2p::request_response::InboundGate job_gate(const MasterLink& link);

}  // namespace vellumark::worker::p2p
