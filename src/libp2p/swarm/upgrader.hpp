// What the host needs from the layers under it: a raw transport stream is turned into an
// authenticated, multiplexed session (multistream-select, Noise, multistream-select, yamux).
// Kept abstract so the host's logic is tested with in-memory fakes and the real stack alike.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "libp2p/core/byte_stream.hpp"
#include "libp2p/swarm/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace vellumark::libp2p::swarm {

// A multiplexed, authenticated session with one peer.
class Muxer {
 public:
  virtual ~Muxer() = default;
  // Opens a new stream to the peer.
  virtual boost::asio::awaitable<Result<ByteStreamPtr>> open_stream() = 0;
  // The next stream the peer opened; fails once the session has ended (the error says why).
  virtual boost::asio::awaitable<Result<ByteStreamPtr>> accept_stream() = 0;
  // Ends the session: pending and later operations fail, streams are reset.
  virtual void close() = 0;
  // The peer is one the owner protects: its session may use what is kept for such peers.
  virtual void set_protected(bool) {}
};

using MuxerPtr = std::shared_ptr<Muxer>;

struct UpgradedConnection {
  PeerId peer;
  MuxerPtr muxer;
};

class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Secures and multiplexes `raw`. With `expected`, a dialer refuses any other remote peer.
  virtual boost::asio::awaitable<Result<UpgradedConnection>> upgrade(ByteStreamPtr raw, Role role,
                                                                     std::optional<PeerId> expected) = 0;
};

using UpgraderPtr = std::shared_ptr<Upgrader>;

}  // namespace vellumark::libp2p::swarm
