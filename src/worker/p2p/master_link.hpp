// The link to the master: who the master is (the peer identified as such, within the pin),
// whom job requests are taken from, whether the link stands (the master identified and a connection to it
// open), whether our registration stands (the master accepted it), and when to dial the master
// or register again. Sans-I/O: the network task tells it what happened, with the time, asks it
// what is due, and does the dialling and sending itself.
//
// - With a pin (WORKER_MASTER_PEER_ID or the master address's /p2p/ part), only that peer may
//   become the master; the secure channel authenticates it. Without one, any peer announcing
//   the master agent may.
// - Job requests are taken from the identified master only; the master stays known after its
//   connection is lost, so a job it sends over a new connection before identify is taken.
// - With a master address configured, the master is dialled from the start (`start`), and a
//   lost master (its last connection closed) again after kMasterRedialFirst, the delay doubling
//   per attempt up to kMasterRedialMax, until it is identified. No dial goes while one to the
//   master address is under way or a connection it made waits to be identified (`may_dial`).
// - The master identified while no registration stands or is under way: register now.
// - A registration whose request failed (dial, stream, timeout) is sent again after
//   kRegistrationRetryFirst, doubling up to kRegistrationRetryMax, while the master is there.
//   A refused one is not repeated until the master is lost and found again.
// - Finished jobs' reports wait in the outbox (ReportOutbox) until the master answers them; they
//   are due while a master is known, and all at once when it is identified (again). Every
//   request we send is tracked by its id, so an answer or a failure is put down to what was sent
//   and decoded as the kind that request expects.
#pragma once

#include "common/messages/messages.hpp"
#include "common/peer_id.hpp"
#include "worker/p2p/report_outbox.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace vellumark::worker::p2p {

// The reason given to a peer that is not the identified master.
inline constexpr std::string_view kNotMasterReason = "job assignments are accepted from the master only";

inline constexpr std::chrono::seconds kMasterRedialFirst{1};
inline constexpr std::chrono::seconds kMasterRedialMax{16};
// A dial whose outcome never came (its event dropped) stops counting as under way after this.
inline constexpr std::chrono::seconds kMasterDialOutcomeWait{30};
inline constexpr std::chrono::seconds kRegistrationRetryFirst{1};
inline constexpr std::chrono::seconds kRegistrationRetryMax{16};

class MasterLink {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;
  using RequestId = std::uint64_t;

  using FileKey = ReportOutbox::FileKey;
  using Bytes = std::vector<std::uint8_t>;

  // What the caller is to do now.
  struct Due {
    bool dial = false;      // dial the configured master address
    bool register_ = false;  // send a RegisterWorker to `master()`
    bool reports = false;    // send the reports that are due (send_due_reports)
  };

  // What an answer from the master was to, and what it said.
  struct RegistrationAnswer {
    // The decoded answer: a RegisterWorkerAck, another envelope, or why it did not decode.
    std::variant<messages::RegisterWorkerAck, messages::Envelope, std::string> answer;
    bool accepted() const;
  };
  struct ReportAnswer {
    ReportOutbox::Removed report;  // the report it ends, whatever it says
    std::variant<messages::JobAck, std::string> answer;  // or why it did not decode
  };
  struct Untracked {};  // a request no longer tracked (its report was dropped meanwhile)
  using Answer = std::variant<RegistrationAnswer, ReportAnswer, Untracked>;

  // What a failed request was.
  struct RegistrationFailed {};
  using Failed = std::variant<RegistrationFailed, ReportOutbox::Retry, ReportOutbox::Removed, Untracked>;

  // Sends one report (its request as built here) to the master; returns the request's id.
  using SendReport = std::function<RequestId(const PeerId& master, const JobOutcome& outcome, Bytes request)>;

  // `can_dial`: a master address is configured that can be dialled. `pin`: the only peer that
  // may become the master, when set.
  explicit MasterLink(bool can_dial = false, std::optional<PeerId> pin = std::nullopt,
                      ReportOutbox::Limits outbox_limits = {})
      : can_dial_(can_dial), pin_(std::move(pin)), reports_(outbox_limits) {}

  // Whether `peer`, announcing the master agent, may be taken as the master.
  bool may_be_master(const PeerId& peer) const { return !pin_ || *pin_ == peer; }
  // Whether a job request from `from` is taken: it comes from the identified master.
  bool takes_jobs_from(const PeerId& from) const { return master_ && *master_ == from; }
  const std::optional<PeerId>& pin() const { return pin_; }

  // The network task runs: with a master address, a dial is due now unless the master is
  // already there or a dial to it is under way.
  void start(TimePoint now);

  // A dial to the master address went out (ours, or the bootstrap's when it is the same address).
  // It counts as under way until its outcome, or for kMasterDialOutcomeWait at most.
  void dialled(TimePoint now);
  // That dial failed before a connection stood.
  void dial_failed();
  // That dial made a connection to `peer`; it waits to be identified (or to close).
  void dial_connected(const PeerId& peer);
  // No dial to the master address is under way or waits on its connection, and the master is
  // not connected: a dial may go now.
  bool may_dial(TimePoint now) const { return !connected_ && !dial_under_way(now); }
  // A dial to the master address, or the connection it made, is under way.
  bool dial_under_way(TimePoint now) const { return pending_ || (dial_until_ && now < *dial_until_); }

  // The master (this peer, which `may_be_master`) was identified on an open connection. True
  // when a RegisterWorker is to go now: none stands, none is under way. Every waiting report
  // is due now.
  bool identified(const PeerId& peer, TimePoint now);
  // A connection to `peer` closed and `remaining` stay open.
  void connection_closed(const PeerId& peer, std::size_t remaining, TimePoint now);

  void registration_sent(RequestId id);

  // Keeps a finished job's outcome until the master answers its report (`file`: the key of the
  // report's file). Returns the oldest reports dropped to stay within the outbox's bounds.
  std::vector<ReportOutbox::Removed> keep_report(JobOutcome outcome, TimePoint now,
                                                 std::optional<FileKey> file = std::nullopt);
  // Sends every report that is due, oldest first, while a master is known. How many were sent.
  std::size_t send_due_reports(TimePoint now, const SendReport& send);
  // An answer to our request `id`: a registration's decides the registration (accepted or
  // refused; an answer to an earlier registration only says so), any report's ends the report.
  Answer answered(RequestId id, std::span<const std::uint8_t> answer);
  // Our request `id` failed without an answer: a registration is tried again later, a report
  // is due again (a passing failure) or given up (one sending again cannot mend).
  Failed failed(RequestId id, ReportOutbox::Failure kind, TimePoint now);
  std::size_t reports_waiting() const { return reports_.size(); }

  // What is due at `now`; each due item is handed out once (a redial is then due again later).
  Due take_due(TimePoint now);
  // The earliest time something is due, a waiting report's resend among them; nullopt when
  // nothing waits.
  std::optional<TimePoint> next_due() const;

  const std::optional<PeerId>& master() const { return master_; }
  bool connected() const { return connected_; }
  bool registered() const { return registration_ == Registration::Accepted; }
  bool registration_in_flight() const { return in_flight_.has_value(); }

 private:
  enum class Registration { None, InFlight, Accepted, Refused };

  void lost(TimePoint now);

  bool can_dial_;
  std::optional<PeerId> pin_;
  std::optional<PeerId> master_;  // the last master identified; kept after its loss
  bool connected_ = false;
  Registration registration_ = Registration::None;
  std::optional<RequestId> in_flight_;
  std::optional<TimePoint> dial_until_;  // a dial under way, counted as such until then
  std::optional<PeerId> pending_;  // a connection our dial made, not identified yet
  std::optional<TimePoint> redial_at_;
  Duration redial_delay_ = kMasterRedialFirst;
  std::optional<TimePoint> register_at_;
  Duration register_delay_ = kRegistrationRetryFirst;
  // Every registration request whose answer or failure is still to come (the request-response
  // layer always delivers one); only `in_flight_` decides the registration.
  std::set<RequestId> registrations_;
  ReportOutbox reports_;
};

}  // namespace vellumark::worker::p2p
