/*
 * Keeps the state of the link to the master as optional deadlines and request ids, without
 * touching the network or reading a clock. Events set or clear the deadlines, next_due gives the
 * earliest one for the caller to wait on, and take_due hands out what has come due. The id of a
 * sent request comes back through answered or failed, where it is looked up among the
 * registrations first and then in the report outbox.
 */
#include "worker/p2p/master_link.hpp"

#include "worker/p2p/job_report.hpp"

#include <algorithm>

namespace vellumark::worker::p2p {

namespace {
MasterLink::Duration doubled(MasterLink::Duration d, MasterLink::Duration cap) { return std::min(d * 2, cap); }
}  // namespace

void MasterLink::start(TimePoint now) {
  if (!can_dial_ || connected_) return;
  redial_delay_ = kMasterRedialFirst;
  // A dial already under way is not checked here; take_due holds the new one back through
  // may_dial.
  redial_at_ = now;
}

void MasterLink::dialled(TimePoint now) { dial_until_ = now + kMasterDialOutcomeWait; }

void MasterLink::dial_failed() { dial_until_.reset(); }

void MasterLink::dial_connected(const PeerId& peer) {
  dial_until_.reset();
  if (connected_ && master_ == peer) return;  // identified already, over another connection
  // Until identified or connection_closed clears this, may_dial refuses another dial.
  pending_ = peer;
}

bool MasterLink::identified(const PeerId& peer, TimePoint now) {
  if (master_ != peer) {
    // Another master: nothing of the last one's registration stands here.
    master_ = peer;
    registration_ = Registration::None;
    // The old id stays in registrations_, so its late answer is still recognised as a
    // registration's but decides nothing.
    in_flight_.reset();
    register_delay_ = kRegistrationRetryFirst;
  }
  connected_ = true;
  dial_until_.reset();
  pending_.reset();
  redial_at_.reset();
  redial_delay_ = kMasterRedialFirst;
  reports_.master_identified(now);
  // A refused registration stops here too: it returns to None when the master is lost or another
  // one is identified.
  if (registration_ != Registration::None) return false;
  register_at_.reset();  // a retry waiting goes now
  return true;
}

void MasterLink::connection_closed(const PeerId& peer, std::size_t remaining, TimePoint now) {
  if (pending_ == peer && remaining == 0) pending_.reset();
  // While another connection to the master stays open, the link and its registration stand.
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
    // The first redial comes 1 s after the loss; take_due then sets the gaps to 2, 4, 8 and 16 s,
    // and 16 s from there on.
    redial_at_ = now + kMasterRedialFirst;
    redial_delay_ = doubled(kMasterRedialFirst, kMasterRedialMax);
  }
}

void MasterLink::registration_sent(RequestId id) {
  registration_ = Registration::InFlight;
  in_flight_ = id;
  registrations_.insert(id);
}

bool MasterLink::RegistrationAnswer::accepted() const {
  const auto* ack = std::get_if<messages::RegisterWorkerAck>(&answer);
  return ack && ack->success;
}

std::vector<ReportOutbox::Removed> MasterLink::keep_report(JobOutcome outcome, TimePoint now,
                                                           std::optional<FileKey> file) {
  return reports_.add(std::move(outcome), now, file);
}

std::size_t MasterLink::send_due_reports(TimePoint now, const SendReport& send) {
  if (!master_) return 0;
  const PeerId master = *master_;
  return reports_.send_due(now, [&](const JobOutcome& outcome) { return send(master, outcome, encode_report(outcome)); });
}

MasterLink::Answer MasterLink::answered(RequestId id, std::span<const std::uint8_t> answer) {
  // Erasing both tells whether `id` was a registration's and ends its tracking, so each id is
  // settled once.
  if (registrations_.erase(id) > 0) {
    RegistrationAnswer out;
    if (auto env = protobuf::decode<messages::Envelope>(answer)) {
      if (auto* ack = std::get_if<messages::RegisterWorkerAck>(&env->payload)) {
        out.answer = std::move(*ack);
      } else {
        out.answer = std::move(*env);
      }
    } else {
      out.answer = env.error().message();
    }
    if (in_flight_ == id) {
      in_flight_.reset();
      // Anything but a successful ack counts as refused, an undecodable answer or another envelope
      // included, so none of these is retried on this link.
      registration_ = out.accepted() ? Registration::Accepted : Registration::Refused;
      register_delay_ = kRegistrationRetryFirst;
    }
    return out;
  }
  // The report leaves the outbox before its answer is decoded: a rejection or an unreadable ack
  // ends it as well.
  if (auto done = reports_.answered(id)) {
    ReportAnswer out{std::move(*done), std::string()};
    if (auto ack = protobuf::decode<messages::JobAck>(answer)) {
      out.answer = std::move(*ack);
    } else {
      out.answer = ack.error().message();
    }
    return out;
  }
  return Untracked{};
}

MasterLink::Failed MasterLink::failed(RequestId id, ReportOutbox::Failure kind, TimePoint now) {
  if (registrations_.erase(id) > 0) {
    if (in_flight_ == id) {
      in_flight_.reset();
      registration_ = Registration::None;
      if (connected_) {  // else the next identification registers
        // Failures in a row wait 1, 2, 4, 8 and then 16 s; an answer to the current registration
        // or a lost link starts again at 1 s.
        register_at_ = now + register_delay_;
        register_delay_ = doubled(register_delay_, kRegistrationRetryMax);
      }
    }
    return RegistrationFailed{};
  }
  if (auto report = reports_.failed(id, now, kind)) {
    return std::visit([](auto&& r) -> Failed { return std::move(r); }, std::move(*report));
  }
  return Untracked{};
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
    // The deadline is used up even if the state has moved on, so a registration sent meanwhile is
    // not sent twice.
    due.register_ = connected_ && registration_ == Registration::None;
  }
  const auto report_due = reports_.next_due();
  due.reports = master_ && report_due && *report_due <= now;
  return due;
}

std::optional<MasterLink::TimePoint> MasterLink::next_due() const {
  std::optional<TimePoint> due;
  auto earliest = [&](std::optional<TimePoint> t) {
    if (t && (!due || *t < *due)) due = t;
  };
  earliest(redial_at_);
  earliest(register_at_);
  // Left out without a master, because take_due would not hand the reports out: an overdue one
  // would wake the caller again and again with nothing to do.
  if (master_) earliest(reports_.next_due());
  return due;
}

}  // namespace vellumark::worker::p2p
