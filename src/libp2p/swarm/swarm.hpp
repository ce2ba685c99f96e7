// The host: listeners, connections, the address book and the protocol-handler registry.
//
// The whole swarm and every coroutine it starts run on one strand (the executor given at
// construction); its methods are called only from that strand, so nothing here takes a lock.
//
// Connection set-up: transport dial/accept, multistream-select + Noise + multistream-select +
// yamux (the Upgrader), bounded by `setup_timeout`. Inbound streams are negotiated with
// multistream-select over the registered protocols and handed to the protocol's handler.
#pragma once

#include "common/error.hpp"
#include "common/peer_id.hpp"
#include "libp2p/core/byte_stream.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/swarm/address_book.hpp"
#include "libp2p/core/event_queue.hpp"
#include "libp2p/swarm/events.hpp"
#include "libp2p/swarm/types.hpp"
#include "libp2p/swarm/upgrader.hpp"
#include "libp2p/transport/transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vellumark::libp2p::swarm {

struct SwarmConfig {
  std::chrono::steady_clock::duration setup_timeout = std::chrono::seconds(10);
  // A connection without streams for this long is closed.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(7200);
  std::size_t dial_concurrency_per_peer = 8;
  std::size_t max_negotiating_inbound_streams = 128;
  // Inbound streams one unprotected peer may hold open at once, over all its connections and
  // protocols (negotiating ones included); the newest beyond it is reset. Each stream holds a
  // receive window, so this bounds what one peer takes of the window budget.
  std::size_t max_inbound_streams_per_peer = 64;
  std::chrono::steady_clock::duration stream_negotiation_timeout = std::chrono::seconds(10);
  std::size_t address_book_peers = 1024;
  // Connection limits. Over one the newest connection is closed (logged at DEBUG only, so that
  // a peer cannot fill the log); protected peers are exempt from the totals, not the per-peer one.
  // Inbound handshakes in progress. When all are taken, the oldest one whose peer has not sent a
  // byte yet is closed to make room, or else the oldest one under way for longer than
  // `inbound_handshake_grace`; when every one is younger, the new connection is closed.
  std::size_t max_pending_incoming = 64;
  // An honest handshake completes well within this; one that stalls after its first bytes
  // holds its slot no longer once the slots run out.
  std::chrono::steady_clock::duration inbound_handshake_grace = std::chrono::seconds(1);
  // An inbound connection whose peer sends nothing for this long is closed (the dialer speaks
  // first in multistream-select), so silent sockets cannot hold handshake slots for setup_timeout.
  std::chrono::steady_clock::duration inbound_first_byte_timeout = std::chrono::seconds(3);
  std::size_t max_established_incoming = 256;
  std::size_t max_established_outgoing = 256;
  std::size_t max_established_per_peer = 8;
  // Events waiting for the owner beyond which connection errors are dropped.
  std::size_t max_pending_events = 256;
};

// A stream with its protocol agreed. Holding it keeps the connection from idling out,
// unless it was opened with keep_alive = false.
struct NegotiatedStream {
  ConnectionInfo connection;
  std::string protocol;
  ByteStreamPtr stream;
};

using StreamHandler = std::function<boost::asio::awaitable<void>(NegotiatedStream)>;

// Told about every connection, synchronously on the strand (start coroutines for real work).
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // `established`: connections to this peer, this one included.
  virtual void on_connection_established(const ConnectionInfo& info, std::size_t established) = 0;
  // `remaining`: connections to this peer still open.
  virtual void on_connection_closed(const ConnectionInfo& info, std::size_t remaining) = 0;
};

// Owned through a shared_ptr: its coroutines hold a reference, so the swarm lives until they end
// (shutdown() ends them).
class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  // `ex` must be a strand (or a single-threaded context); `transport` and `upgrader` are the
  // layers below; swarm events go to `events`.
  static std::shared_ptr<Swarm> create(boost::asio::any_io_executor ex, PeerId local_peer,
                                       transport::TransportPtr transport, UpgraderPtr upgrader,
                                       EventSink<SwarmEvent> events, SwarmConfig config = {});
  Swarm(boost::asio::any_io_executor ex, PeerId local_peer, transport::TransportPtr transport, UpgraderPtr upgrader,
        EventSink<SwarmEvent> events, SwarmConfig config = {});
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const { return local_peer_; }
  boost::asio::any_io_executor get_executor() const { return ex_; }
  const SwarmConfig& config() const { return config_; }

  // ---- listening and addresses ----
  // Binds at once; returns the bound address (port 0 replaced). New listen addresses (one per
  // interface address for 0.0.0.0) are reported as events.
  Result<Multiaddr> listen(const Multiaddr& addr);
  // Addresses we listen on, with unspecified IPs expanded to the interfaces' addresses.
  std::vector<Multiaddr> listen_addresses() const;
  // Closes the listener `listen` returned `bound` for (a relay's listener gives up its
  // reservation); false when none is open there.
  bool close_listener(const Multiaddr& bound);
  // Adds a confirmed external address; reports ExternalAddrConfirmed when it is new.
  void add_external_address(const Multiaddr& addr);
  const std::vector<Multiaddr>& external_addresses() const { return external_; }
  // Withdraws an external address (no longer confirmed); later announcements leave it out.
  void remove_external_address(const Multiaddr& addr) { std::erase(external_, addr); }

  // ---- limits ----
  // A protected peer (the master, say) gets through when the connection totals are reached, is
  // exempt from the per-peer stream limits, and its sessions may use the receive window kept
  // for protected peers.
  void protect_peer(const PeerId& peer);
  // The peer lost its role (a master replaced by another): it is counted like any other again.
  void unprotect_peer(const PeerId& peer);
  bool is_protected(const PeerId& peer) const { return protected_.contains(peer); }
  // Open connections by direction (dialer: ours).
  std::size_t established(Role role) const;

  // ---- dialing ----
  // Dials an address; a trailing /p2p/<id> names the expected peer. Refused at once when no
  // transport takes the address or it names us; otherwise the outcome arrives as an event.
  Result<void> dial(const Multiaddr& addr);
  // Dials a peer at `addrs` plus what the address book knows, up to dial_concurrency_per_peer
  // addresses at a time; the first connection to succeed wins.
  Result<void> dial(const PeerId& peer, std::vector<Multiaddr> addrs = {});
  // Connected already, or dials and waits for the outcome. Of several connections, a direct one
  // before one through a relay: a relayed connection is limited in time and bytes, and the relay
  // may close it once a hole punch succeeded.
  boost::asio::awaitable<Result<ConnectionInfo>> connect(PeerId peer);
  // Hole punching: dials exactly `addrs` (in parallel, not the address book) for `peer`, even
  // while connected or dialing already, runs the security and muxer upgrade as `upgrade_role`
  // and waits for the outcome. A TCP simultaneous open leaves both sides dialing, so the side
  // that started the exchange upgrades as the listener. The connection's role stays Dialer.
  boost::asio::awaitable<Result<ConnectionInfo>> dial_with_role(PeerId peer, std::vector<Multiaddr> addrs,
                                                                Role upgrade_role);
  // A new connection to `peer` at exactly `addrs` (the address book is not consulted), also when
  // one is open already; it neither joins nor is joined by other dials (AutoNAT dial-backs).
  boost::asio::awaitable<Result<ConnectionInfo>> dial_new_connection(PeerId peer, std::vector<Multiaddr> addrs);
  // True when a transport takes the address.
  bool can_dial(const Multiaddr& addr) const;

  // ---- connections ----
  bool is_connected(const PeerId& peer) const;
  std::vector<ConnectionInfo> connections(const PeerId& peer) const;
  // The connection new streams to `peer` take (see connect), if any.
  std::optional<ConnectionInfo> preferred_connection(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::optional<ConnectionInfo> connection(ConnectionId id) const;
  std::size_t connection_count() const { return connections_.size(); }
  void close_connection(ConnectionId id);
  void disconnect(const PeerId& peer);
  // Closes listeners and connections; the swarm accepts and dials nothing afterwards.
  void shutdown();

  // ---- address book ----
  AddressBook& address_book() { return address_book_; }
  // Extra sources of addresses consulted on dials (identify's cache).
  void add_address_source(std::function<std::vector<Multiaddr>(const PeerId&)> source);
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;

  // ---- protocols ----
  // Serves `protocol` on inbound streams. With keep_alive false its streams do not keep the
  // connection from idling out (ping).
  void set_handler(const std::string& protocol, StreamHandler handler, bool keep_alive = true);
  // At most `per_peer` inbound streams of `protocol` from one unprotected peer at once (0: no
  // limit of its own); the newest beyond it is reset.
  void limit_inbound_streams(const std::string& protocol, std::size_t per_peer);
  void remove_handler(const std::string& protocol);
  // Protocols we serve, sorted (what identify advertises).
  std::vector<std::string> protocols() const;
  // Observers are held weakly: one that is gone is skipped.
  void add_observer(std::weak_ptr<ConnectionObserver> observer);

  // Opens a stream on a connection to the peer (connecting first when needed) and negotiates
  // one of `protocols`, in order of preference.
  boost::asio::awaitable<Result<NegotiatedStream>> open_stream(PeerId peer, std::vector<std::string> protocols,
                                                               bool keep_alive = true);
  // `lazy` with a single protocol: the stream is returned at once with the protocol assumed and
  // the proposal sent, so the first data follows without waiting a round trip; a refusal shows
  // on the first read (`multistream::await_confirmation` tells it apart).
  boost::asio::awaitable<Result<NegotiatedStream>> open_stream(ConnectionId connection,
                                                               std::vector<std::string> protocols,
                                                               bool keep_alive = true, bool lazy = false);

  struct Connection;
  struct PendingDial;
  struct ListenerEntry;
  struct PendingInbound;

 private:
  boost::asio::awaitable<void> accept_loop(std::shared_ptr<ListenerEntry> listener);
  boost::asio::awaitable<void> handle_inbound(transport::Connection raw, std::shared_ptr<PendingInbound> slot);
  // Takes a handshake slot for a new inbound connection, closing the oldest silent handshake, or
  // else the oldest one past its grace, when all are taken; null when none may give way.
  std::shared_ptr<PendingInbound> take_inbound_slot();
  boost::asio::awaitable<void> run_dial(std::optional<PeerId> expected, std::shared_ptr<PendingDial> pending);
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> dial_one(Multiaddr addr, std::optional<PeerId> expected,
                                                                       std::shared_ptr<PendingDial> pending);
  boost::asio::awaitable<Result<UpgradedConnection>> upgrade_with_deadline(ByteStreamPtr raw, Role role,
                                                                           std::optional<PeerId> expected);
  std::shared_ptr<Connection> add_connection(UpgradedConnection up, Role role, Multiaddr local, Multiaddr remote);
  // Why a new connection to `peer` must be closed, or nothing when it may stay.
  std::optional<std::string> over_connection_limit(const PeerId& peer, Role role) const;
  boost::asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn);
  boost::asio::awaitable<void> idle_watch(std::shared_ptr<Connection> conn);
  boost::asio::awaitable<void> handle_inbound_stream(std::shared_ptr<Connection> conn, ByteStreamPtr stream);
  void remove_connection(const std::shared_ptr<Connection>& conn, const std::string& cause);
  ByteStreamPtr track(const std::shared_ptr<Connection>& conn, ByteStreamPtr stream, bool keep_alive);
  void emit(SwarmEvent event);
  Result<void> start_dial(const std::optional<PeerId>& peer, std::vector<Multiaddr> addrs);

  boost::asio::any_io_executor ex_;
  PeerId local_peer_;
  transport::TransportPtr transport_;
  UpgraderPtr upgrader_;
  EventSink<SwarmEvent> events_;
  SwarmConfig config_;
  bool shut_down_ = false;

  std::vector<std::shared_ptr<ListenerEntry>> listeners_;
  std::vector<Multiaddr> external_;
  AddressBook address_book_;
  std::vector<std::function<std::vector<Multiaddr>(const PeerId&)>> address_sources_;

  ConnectionId next_connection_id_ = 1;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
  std::unordered_set<PeerId> protected_;
  // Inbound handshakes in progress, oldest first.
  std::deque<std::shared_ptr<PendingInbound>> pending_incoming_;
  std::unordered_map<PeerId, std::shared_ptr<PendingDial>> pending_dials_;

  struct HandlerEntry {
    StreamHandler handler;
    bool keep_alive = true;
  };
  std::map<std::string, HandlerEntry> handlers_;
  std::map<std::string, std::size_t> inbound_limits_;  // protocol -> streams per peer
  // Inbound streams open per peer, in total and by protocol.
  struct InboundStreams {
    std::size_t total = 0;
    std::map<std::string, std::size_t> by_protocol;
  };
  std::unordered_map<PeerId, InboundStreams> inbound_streams_;
  class InboundStreamCount;
  std::vector<std::weak_ptr<ConnectionObserver>> observers_;
  std::size_t negotiating_inbound_ = 0;
  // Events wait here, in order, for the owner's queue; emit() never blocks.
  std::deque<SwarmEvent> outbox_;
  bool pumping_ = false;
  boost::asio::awaitable<void> pump_events();
};

}  // namespace vellumark::libp2p::swarm
