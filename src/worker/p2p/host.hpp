// The worker's network host: transports (TCP, DNS, WebSocket), the Noise + Yamux upgrade, the
// swarm and the protocol set, all on the network task's strand.
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"
#include "worker/p2p/behaviour.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace vellumark::worker::p2p {

struct Host {
  std::shared_ptr<lp::swarm::Swarm> swarm;
  WorkerBehaviour behaviour;
  NetworkEventQueue events;

  // Closes listeners and connections and stops the members; the events queue ends.
  void shutdown();
};

// `strand` must be a strand: the host and everything it starts run there. Fails when the
// system's resolver configuration cannot be read.
Result<Host> build_host(boost::asio::any_io_executor strand, const Ed25519KeyPair& key);

}  // namespace vellumark::worker::p2p
