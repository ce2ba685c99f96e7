// The network task's limits and protocol timings: what the host and its protocols are built
// with (host.cpp, behaviour.cpp). Each limit here is a row of the limits table in
// docs/architecture.md ("Limits a peer can push against"), in the table's order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vellumark::worker::p2p {

// Pings every 15 s, each answered within 10 s or missed, and after a miss the next in 3 s: two
// misses in a row (what closes the bootstrap's or master's link) come at most 38 s after a flow
// went silent, so with the quick redial the link heals within 40 s.
inline constexpr std::chrono::seconds kPingInterval{15};
inline constexpr std::chrono::seconds kPingTimeout{10};
inline constexpr std::chrono::seconds kPingRetryAfterFailure{3};

// The job protocol's largest frame: a job or a report with its output (job_report.hpp fits a
// report into it).
inline constexpr std::size_t kMaxJobFrameLength = 16 * 1024 * 1024;

// Connections: far above what a worker with a few hundred peers holds, far below the descriptors
// it has. The master, once known, is exempt from the totals.
inline constexpr std::size_t kMaxPendingIncoming = 64;
// With every slot taken, a handshake under way this long gives way to a new connection.
inline constexpr std::chrono::seconds kInboundHandshakeGrace{1};
// A dialer speaks first, within a round trip; a socket silent this long is not a peer handshaking.
inline constexpr std::chrono::seconds kInboundFirstByteTimeout{3};
inline constexpr std::size_t kMaxEstablishedIncoming = 256;
inline constexpr std::size_t kMaxEstablishedOutgoing = 256;
inline constexpr std::size_t kMaxEstablishedPerPeer = 8;

// What peers can make us buffer: each connection grants at most this much receive window, and all
// of them together at most the process budget (the initial 256 KiB per stream counts too).
inline constexpr std::uint64_t kYamuxConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::uint32_t kYamuxStreamWindow = 8 * 1024 * 1024;
inline constexpr std::uint64_t kYamuxProcessWindowBudget = 512 * 1024 * 1024;
// Of the budget, kept for protected peers (the master, the bootstrap): room for eight full
// connection windows, so idle streams of strangers cannot stall a job or a registration.
inline constexpr std::uint64_t kYamuxProtectedWindowReserve = 128 * 1024 * 1024;
inline constexpr std::size_t kMaxNegotiatingInboundStreams = 128;
// Inbound streams one unprotected peer may hold: together their initial windows (256 KiB each)
// fill one connection's window, far more than identify, gossipsub, ping and AutoNAT use.
inline constexpr std::size_t kMaxInboundStreamsPerPeer = 64;

// Inbound ping streams: one per connection is what peers use, a second covers a replaced one.
inline constexpr std::size_t kMaxInboundPingStreamsPerPeer = 2;
// Four ping intervals without a ping: the stream is held, not used.
inline constexpr std::chrono::seconds kInboundPingIdleTimeout{60};

// The heartbeat topic carries HeartBeat envelopes: a peer id, a few counters and a time, a few
// hundred bytes. 4 KiB leaves room for growth; anything larger is not a heartbeat.
inline constexpr std::size_t kMaxHeartbeatMessageBytes = 4 * 1024;
// The cache serves IWANT for 5 heartbeats: a worker publishes once per heartbeat, so 8 of one
// author is more than an honest one has there; 8 MiB holds thousands of heartbeats.
inline constexpr std::size_t kMaxCachedHeartbeatBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxCachedMessagesPerAuthor = 8;
// Received per heartbeat (30 s): one author publishes once, 4 leaves room for restarts and
// jitter; one peer relaying 1 MiB of heartbeats relays for thousands of workers.
inline constexpr std::size_t kMaxMessagesPerAuthorPerHeartbeat = 4;
inline constexpr std::size_t kMaxReceivedBytesPerPeerPerHeartbeat = 1024 * 1024;

// Peers whose addresses the swarm keeps for dials, least recently updated forgotten first. Every
// identified peer's listen addresses land here, so under churn each slot is a few small
// allocations made while connections come and go, scattered through the heap: a bigger book
// pins freed pages the allocator could otherwise hand back. The routing table keeps the
// addresses of its own entries; 256 covers a lookup's peers and the ones we dialled lately.
inline constexpr std::size_t kMaxAddressBookPeers = 256;

// Swarm events waiting for the owner; the swarm drops newer connection errors past it.
inline constexpr std::size_t kMaxPendingSwarmEvents = 256;

// Protocol timings (no peer can push against them).
inline constexpr std::chrono::seconds kConnectionSetupTimeout{10};   // transport to yamux session
inline constexpr std::chrono::seconds kConnectionIdleTimeout{7200};
inline constexpr std::size_t kDialConcurrencyPerPeer = 8;
inline constexpr int kTcpListenBacklog = 1024;
inline constexpr std::chrono::seconds kGossipHeartbeatInterval{30};
inline constexpr std::chrono::seconds kJobRequestTimeout{30};
inline constexpr std::size_t kMaxConcurrentJobStreams = 100;
inline constexpr std::chrono::seconds kIdentifyInterval{300};
inline constexpr std::size_t kIdentifyCacheSize = 100;

}  // namespace vellumark::worker::p2p
