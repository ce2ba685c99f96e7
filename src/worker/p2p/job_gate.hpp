// Who may put job requests to us: the identified master only. Anyone else is answered with
// the refusal JobAck as soon as its stream opens, before any of its request is read, so a peer
// that is not the master cannot make us hold its (up to 16 MiB) request.
#pragma once

#include "common/peer_id.hpp"
#include "libp2p/request_response/request_response.hpp"

#include <optional>

namespace vellumark::worker::p2p {

// The gate for the job protocol while `master` is the identified master (none yet: all refused).
libp2p::request_response::InboundGate job_gate(std::optional<PeerId> master);

}  // namespace vellumark::worker::p2p
