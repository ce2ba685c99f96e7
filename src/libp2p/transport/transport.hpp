// The transport interface a host uses: dial a multiaddr to get a ByteStream, or listen on one
// and accept ByteStreams. Trailing /p2p components name the peer, not the place, and are
// ignored by transports.
#pragma once

#include "common/error.hpp"
#include "libp2p/core/byte_stream.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace vellumark::libp2p::transport {

struct Connection {
  ByteStreamPtr stream;
  Multiaddr local_addr;
  Multiaddr remote_addr;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The address actually bound (a requested port 0 replaced by the real one).
  virtual const Multiaddr& local_addr() const = 0;
  // The next inbound connection; fails once the listener is closed.
  virtual boost::asio::awaitable<Result<Connection>> accept() = 0;
  virtual void close() = 0;
};

using ListenerPtr = std::unique_ptr<Listener>;

class Transport {
 public:
  virtual ~Transport() = default;
  // Whether this transport understands the address (without looking anything up).
  virtual bool can_dial(const Multiaddr& addr) const = 0;
  virtual bool can_listen(const Multiaddr& addr) const = 0;
  virtual boost::asio::awaitable<Result<Connection>> dial(Multiaddr addr) = 0;
  // Binds at once; an error means the address was refused or could not be bound.
  virtual Result<ListenerPtr> listen(const Multiaddr& addr) = 0;
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace vellumark::libp2p::transport
