#include "worker/p2p/master_link.hpp"

#include <algorithm>

namespace vellumark::worker::p2p {

namespace {
MasterLink::Duration doubled(MasterLink::Duration d, MasterLink::Duration cap) { return std::min(d * 2, cap); }
}  // namespace

void MasterLink::start(TimePoint now) {
  if (!can_dial_ || connected_) return;
  redial_delay_ = kMasterRedialFirst;
  redial_at_ = now;
}

void MasterLink::dialled(TimePoint now) { dial_until_ = now + kMasterDialOutcomeWait; }

void MasterLink::dial_failed() { dial_until_.reset(); }

void MasterLink::dial_connected(const PeerId& peer) {
  dial_until_.reset();
  if (connected_ && master_ == peer) return;  // identified already, over another connection
  pending_ = peer;
}

bool MasterLink::identified(const PeerId& peer, TimePoint) {
  if (master_ != peer) {
    // Another master: nothing of the last one's registration stands here.
    master_ = peer;
    registration_ = Registration::None;
    in_flight_.reset();
    register_delay_ = kRegistrationRetryFirst;
  }
  connected_ = true;
  dial_until_.reset();
  pending_.reset();
  redial_at_.reset();
  redial_delay_ = kMasterRedialFirst;
  if (registration_ != Registration::None) return false;
  register_at_.reset();  // a retry waiting goes now
  return true;
}

void MasterLink::connection_closed(const PeerId& peer, std::size_t remaining, TimePoint now) {
  if (pending_ == peer && remaining == 0) pending_.reset();
  if (!connected_ || master_ != peer || remaining > 0) return;
  lost(now);
}

void MasterLink::lost(TimePoint now) {
  connected_ = false;
  // The registration stood on that link; an answer or failure still to come is stale.
  registration_ = Registration::None;
  in_flight_.reset();
  register_at_.reset();
  register_delay_ = kRegistrationRetryFirst;
  if (can_dial_) {
    redial_at_ = now + kMasterRedialFirst;
    redial_delay_ = doubled(kMasterRedialFirst, kMasterRedialMax);
  }
}

void MasterLink::registration_sent(RequestId id) {
  registration_ = Registration::InFlight;
  in_flight_ = id;
}

void MasterLink::registration_answered(RequestId id, bool accepted) {
  if (in_flight_ != id) return;
  in_flight_.reset();
  registration_ = accepted ? Registration::Accepted : Registration::Refused;
  register_delay_ = kRegistrationRetryFirst;
}

void MasterLink::registration_failed(RequestId id, TimePoint now) {
  if (in_flight_ != id) return;
  in_flight_.reset();
  registration_ = Registration::None;
  if (!connected_) return;  // the next identification registers
  register_at_ = now + register_delay_;
  register_delay_ = doubled(register_delay_, kRegistrationRetryMax);
}

MasterLink::Due MasterLink::take_due(TimePoint now) {
  Due due;
  if (redial_at_ && *redial_at_ <= now && !connected_) {
    // One dial or connection under way is enough; the next try comes at the next gap.
    due.dial = may_dial(now);
    // Dialled again later unless it is identified meanwhile.
    redial_at_ = now + redial_delay_;
    redial_delay_ = doubled(redial_delay_, kMasterRedialMax);
  }
  if (register_at_ && *register_at_ <= now) {
    register_at_.reset();
    due.register_ = connected_ && registration_ == Registration::None;
  }
  return due;
}

std::optional<MasterLink::TimePoint> MasterLink::next_due() const {
  if (redial_at_ && register_at_) return std::min(*redial_at_, *register_at_);
  return redial_at_ ? redial_at_ : register_at_;
}

}  // namespace vellumark::worker::p2p
