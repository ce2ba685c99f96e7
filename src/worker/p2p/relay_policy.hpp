// Whether the worker holds a relay reservation, and where. Sans-I/O: the network task feeds it
// what it learns and applies what `next` says.
//
// A worker AutoNAT found private reserves a slot at its bootstrap, and only there: a role comes
// from identity (the configured bootstrap), never from a peer offering the hop protocol. One
// reservation at a time. It is released when AutoNAT finds us public, when the bootstrap goes
// away or stops offering the hop protocol, and after kRelayFailuresBeforeRelease failed attempts
// in a row (the relay client retries with its own back-off in between); a reservation released
// for failing is tried again after a back-off of its own, kRelayRetryInitial doubling up to
// kRelayRetryMax. An unknown status (probes inconclusive) changes nothing.
#pragma once

#include "common/peer_id.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace vellumark::worker::p2p {

// Failed reservation attempts in a row (refusals, broken exchanges) before the reservation is
// released: with the relay client's back-off of 2 s doubling, about half a minute of trying.
inline constexpr std::size_t kRelayFailuresBeforeRelease = 5;
// After a release for failing, or a listen the host refused, the next reservation waits this
// long, doubling with each release in a row up to kRelayRetryMax.
inline constexpr std::chrono::seconds kRelayRetryInitial{30};
inline constexpr std::chrono::seconds kRelayRetryMax{1800};

enum class RelayStep { None, Reserve, Release };

// Why a reservation is released (a log field).
enum class RelayReleaseCause { Public, BootstrapGone, NoHop, Failing };

std::string_view to_string(RelayReleaseCause cause);

struct RelayDecision {
  RelayStep step = RelayStep::None;
  std::optional<PeerId> relay;                              // Reserve, Release: where
  RelayReleaseCause cause = RelayReleaseCause::BootstrapGone;  // Release: why
};

class RelayPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // AutoNAT's verdict: private (true) or public (false). An unknown status is not fed.
  void reachability(bool is_private) { private_ = is_private; }
  // The configured bootstrap identified itself (again); `offers_hop`: its protocols list the
  // relay hop protocol. Another peer than before replaces it.
  void bootstrap(const PeerId& peer, bool offers_hop);
  // The bootstrap's last connection closed.
  void bootstrap_lost() { bootstrap_.reset(); }

  // The relay client's outcomes. Outcomes from a relay we do not hold a reservation at are
  // ignored.
  void accepted(const PeerId& relay);
  void failed(const PeerId& relay);
  // The host refused to listen through the relay: nothing is held, the next try backs off.
  void listen_refused(Clock::time_point now);

  // What to do now. Reserve and Release are taken as done.
  RelayDecision next(Clock::time_point now);
  // When `next` may have something to do without any new input (a back-off ending).
  std::optional<Clock::time_point> next_due() const;

  const std::optional<PeerId>& holding() const { return holding_; }

 private:
  void back_off(Clock::time_point now);

  bool private_ = false;
  struct Bootstrap {
    PeerId peer;
    bool offers_hop;
  };
  std::optional<Bootstrap> bootstrap_;
  std::optional<PeerId> holding_;
  std::size_t failures_ = 0;     // in a row, at the relay held
  std::size_t back_offs_ = 0;    // releases (or refused listens) in a row
  bool failing_ = false;         // kRelayFailuresBeforeRelease reached: release
  std::optional<Clock::time_point> retry_at_;
};

}  // namespace vellumark::worker::p2p
