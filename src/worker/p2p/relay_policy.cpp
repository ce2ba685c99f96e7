/*
 * Decides when to ask for a relay slot and when to give it up. The inputs record what was learned,
 * and `next` turns that into at most one step per call, changing `holding_` as if the step had
 * already been carried out. Failures and back-offs tie the two together: a run of failures leads
 * to a release, which sets the time before which no new reservation is asked for.
 */
#include "worker/p2p/relay_policy.hpp"

#include <algorithm>

namespace vellumark::worker::p2p {

std::string_view to_string(RelayReleaseCause cause) {
  switch (cause) {
    case RelayReleaseCause::Public: return "public";
    case RelayReleaseCause::BootstrapGone: return "bootstrap_gone";
    case RelayReleaseCause::NoHop: return "no_hop";
    case RelayReleaseCause::Failing: return "failing";
  }
  return "unknown";
}

void RelayPolicy::bootstrap(const PeerId& peer, bool offers_hop) {
  if (bootstrap_ && bootstrap_->peer != peer) {
    // A new bootstrap starts with a clean slate.
    back_offs_ = 0;
    retry_at_.reset();
  }
  bootstrap_ = Bootstrap{peer, offers_hop};
}

void RelayPolicy::accepted(const PeerId& relay) {
  if (holding_ != relay) return;
  failures_ = 0;
  back_offs_ = 0;
}

void RelayPolicy::failed(const PeerId& relay) {
  if (holding_ != relay) return;
  if (++failures_ >= kRelayFailuresBeforeRelease) failing_ = true;
}

void RelayPolicy::listen_refused(Clock::time_point now) {
  holding_.reset();
  back_off(now);
}

void RelayPolicy::back_off(Clock::time_point now) {
  auto delay = kRelayRetryInitial;
  // Doubles once per earlier back-off: 30 s, 60 s, 120 s and so on to 960 s, then 1920 s is cut to
  // 1800 s. Stopping at the cap keeps the product from overflowing however large the count grows.
  for (std::size_t i = 0; i < back_offs_ && delay < kRelayRetryMax; ++i) delay *= 2;
  retry_at_ = now + std::min(delay, kRelayRetryMax);
  ++back_offs_;
}

RelayDecision RelayPolicy::next(Clock::time_point now) {
  if (holding_) {
    std::optional<RelayReleaseCause> cause;
    if (!bootstrap_ || bootstrap_->peer != *holding_) {
      cause = RelayReleaseCause::BootstrapGone;
    } else if (!bootstrap_->offers_hop) {
      cause = RelayReleaseCause::NoHop;
    } else if (!private_) {
      cause = RelayReleaseCause::Public;
    } else if (failing_) {
      cause = RelayReleaseCause::Failing;
    }
    if (!cause) return {};
    RelayDecision d{RelayStep::Release, std::exchange(holding_, std::nullopt), *cause};
    failures_ = 0;
    // The back-off starts even when another cause was reported above, as long as the failure limit
    // had been reached.
    if (std::exchange(failing_, false)) back_off(now);
    return d;
  }
  if (!private_ || !bootstrap_ || !bootstrap_->offers_hop) return {};
  if (retry_at_ && now < *retry_at_) return {};
  // `back_offs_` is kept, so failing again without an accepted reservation waits longer.
  retry_at_.reset();
  holding_ = bootstrap_->peer;
  return {RelayStep::Reserve, holding_, {}};
}

std::optional<RelayPolicy::Clock::time_point> RelayPolicy::next_due() const {
  if (holding_) return std::nullopt;
  return retry_at_;
}

}  // namespace vellumark::worker::p2p
