// What the Swarm's files share (not for its users): the records behind its connections, dials,
// listeners and inbound handshakes, the inbound stream count, and the one address filter of
// its dials. swarm.cpp holds construction, events and the address book; listen.cpp,
// dial.cpp, connection.cpp, stream.cpp and limits.cpp one concern each.
#pragma once

#include "common/log.hpp"
#include "common/peer_id.hpp"
#include "libp2p/core/notifier.hpp"
#include "libp2p/swarm/swarm.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumark::libp2p::swarm {

inline constexpr std::string_view kLog = "libp2p::swarm";

struct Swarm::Connection {
  ConnectionInfo info;
  MuxerPtr muxer;
  std::size_t keep_alive_streams = 0;
  std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  bool closed = false;
  std::string close_cause;
  Notifier idle_changed;  // the last keep-alive stream ended, or the connection closed

  Connection(ConnectionInfo i, MuxerPtr m, boost::asio::any_io_executor ex)
      : info(std::move(i)), muxer(std::move(m)), idle_changed(ex) {}
};

struct Swarm::PendingDial {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addrs;
  std::size_t next = 0;
  std::size_t workers = 0;
  std::vector<std::string> errors;
  std::shared_ptr<Connection> winner;
  bool finished = false;
  std::optional<Result<ConnectionInfo>> result;
  Role upgrade_role = Role::Dialer;
  Notifier done;
  explicit PendingDial(boost::asio::any_io_executor ex) : done(ex) {}
};

struct Swarm::ListenerEntry {
  transport::ListenerPtr listener;
  Multiaddr bound;
  bool closed = false;
};

// One inbound handshake slot. `stream` is the raw stream while it lives, so the slot can be
// given up from outside; `heard` turns true with the peer's first byte.
struct Swarm::PendingInbound {
  ByteStream* stream = nullptr;
  bool heard = false;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  void close() {
    if (stream) stream->close();
  }
};

// Counts one inbound stream of a peer for as long as it lives; the protocol is added once
// negotiated. Refuses (admitted() false) when the peer is over a limit.
class Swarm::InboundStreamCount {
 public:
  InboundStreamCount(Swarm& swarm, const PeerId& peer) : swarm_(swarm), peer_(peer) {
    if (swarm_.protected_.contains(peer_)) return;  // protected peers are not counted
    auto& count = swarm_.inbound_streams_[peer_];
    if (count.total >= swarm_.config_.max_inbound_streams_per_peer) {
      if (count.total == 0) swarm_.inbound_streams_.erase(peer_);
      admitted_ = false;
      return;
    }
    ++count.total;
    counted_ = true;
  }
  // Adds the negotiated protocol; false when the peer holds its limit of that protocol already.
  bool add_protocol(const std::string& protocol) {
    if (!counted_) return true;
    auto limit = swarm_.inbound_limits_.find(protocol);
    auto& count = swarm_.inbound_streams_[peer_];
    std::size_t& n = count.by_protocol[protocol];
    if (limit != swarm_.inbound_limits_.end() && n >= limit->second) {
      if (n == 0) count.by_protocol.erase(protocol);
      return false;
    }
    ++n;
    protocol_ = protocol;
    return true;
  }
  bool admitted() const { return admitted_; }
  ~InboundStreamCount() {
    if (!counted_) return;
    auto it = swarm_.inbound_streams_.find(peer_);
    if (it == swarm_.inbound_streams_.end()) return;
    if (protocol_) {
      if (auto p = it->second.by_protocol.find(*protocol_); p != it->second.by_protocol.end() && --p->second == 0) {
        it->second.by_protocol.erase(p);
      }
    }
    if (--it->second.total == 0) swarm_.inbound_streams_.erase(it);
  }
  InboundStreamCount(const InboundStreamCount&) = delete;
  InboundStreamCount& operator=(const InboundStreamCount&) = delete;

 private:
  Swarm& swarm_;
  PeerId peer_;
  bool admitted_ = true;
  bool counted_ = false;
  std::optional<std::string> protocol_;
};

// The addresses a dial to `peer` (nullopt: whoever answers) may use, in order, each once: those
// a transport takes whose /p2p/ part, if any, names that peer, without that part (a circuit
// address keeps its destination, which the relay needs). `refusal` tells why the last address
// left out was; `names_local` is set when an address names the local peer.
struct DialTargets {
  std::vector<Multiaddr> usable;
  std::string refusal;
  bool names_local = false;
};
DialTargets dial_targets(const std::optional<PeerId>& peer, const std::vector<Multiaddr>& addrs, const PeerId& local,
                         const transport::Transport& transport);

}  // namespace vellumark::libp2p::swarm
