// The master link's decisions, without a network: when to register, when a registration
// stands, when to dial the master again after a loss, and how failed registrations are retried.
#include "worker/p2p/master_link.hpp"
#include "support/test_peers.hpp"
#include "worker/p2p/job_report.hpp"

#include "common/keys.hpp"
#include "common/protobuf/message.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vellumark::worker::p2p {
namespace {

using namespace std::chrono_literals;
using TimePoint = MasterLink::TimePoint;

using vellumark::test::peer_from_seed;

const PeerId kMaster = peer_from_seed(1);
const PeerId kOther = peer_from_seed(2);
const TimePoint t0{};

// The master's answer to registration `id`, as it comes off the wire.
void answer_registration(MasterLink& link, MasterLink::RequestId id, bool accepted) {
  link.answered(id, protobuf::encode(messages::Envelope{messages::RegisterWorkerAck{accepted, "", "user"}}));
}

// Who may be the master and whom jobs are taken from, with and without a pin.
TEST(MasterLinkIdentity, ThePinDecidesWhoMayBeMasterAndJobsComeFromTheIdentifiedOneOnly) {
  MasterLink open;
  EXPECT_TRUE(open.may_be_master(kMaster));
  EXPECT_TRUE(open.may_be_master(kOther));
  EXPECT_FALSE(open.takes_jobs_from(kMaster)) << "no master identified yet";

  MasterLink pinned(/*can_dial=*/false, kMaster);
  EXPECT_TRUE(pinned.may_be_master(kMaster));
  EXPECT_FALSE(pinned.may_be_master(kOther));
  EXPECT_FALSE(pinned.takes_jobs_from(kMaster)) << "pinned is not identified";
  pinned.identified(kMaster, t0);
  EXPECT_TRUE(pinned.takes_jobs_from(kMaster));
  EXPECT_FALSE(pinned.takes_jobs_from(kOther));
  // A lost master is still the master: its jobs over a new connection are taken before identify.
  pinned.connection_closed(kMaster, 0, t0 + 1s);
  EXPECT_FALSE(pinned.connected());
  EXPECT_TRUE(pinned.takes_jobs_from(kMaster));
}

TEST(MasterLinkRegistration, RegistersOncePerLinkAndAgainAfterEveryLoss) {
  MasterLink link;
  EXPECT_FALSE(link.connected());
  ASSERT_TRUE(link.identified(kMaster, t0));
  EXPECT_TRUE(link.connected());
  link.registration_sent(7);
  EXPECT_FALSE(link.registered()) << "sent is not accepted";
  EXPECT_FALSE(link.identified(kMaster, t0)) << "one under way already";
  answer_registration(link, 7, true);
  EXPECT_TRUE(link.registered());
  EXPECT_FALSE(link.identified(kMaster, t0 + 300s)) << "a re-identification keeps the registration";

  // Losing one of two connections is no loss.
  link.connection_closed(kMaster, 1, t0 + 301s);
  EXPECT_TRUE(link.registered());
  // Another peer's connection says nothing about the master's.
  link.connection_closed(kOther, 0, t0 + 301s);
  EXPECT_TRUE(link.connected());

  link.connection_closed(kMaster, 0, t0 + 302s);
  EXPECT_FALSE(link.connected());
  EXPECT_FALSE(link.registered());
  ASSERT_TRUE(link.identified(kMaster, t0 + 310s)) << "found again: register again";
  link.registration_sent(8);
  answer_registration(link, 7, true);  // stale: the old link's request
  EXPECT_FALSE(link.registered());
  answer_registration(link, 8, true);
  EXPECT_TRUE(link.registered());
}

TEST(MasterLinkRegistration, ARefusalStandsUntilTheMasterIsLost) {
  MasterLink link;
  ASSERT_TRUE(link.identified(kMaster, t0));
  link.registration_sent(1);
  answer_registration(link, 1, false);
  EXPECT_FALSE(link.registered());
  EXPECT_FALSE(link.identified(kMaster, t0 + 1s)) << "a refused token is not sent again on the same link";
  EXPECT_FALSE(link.next_due());
  link.connection_closed(kMaster, 0, t0 + 2s);
  EXPECT_TRUE(link.identified(kMaster, t0 + 3s));
}

TEST(MasterLinkRegistration, AnotherMasterNeedsItsOwnRegistration) {
  MasterLink link;
  ASSERT_TRUE(link.identified(kMaster, t0));
  link.registration_sent(1);
  answer_registration(link, 1, true);
  ASSERT_TRUE(link.identified(kOther, t0 + 1s));
  EXPECT_FALSE(link.registered());
  EXPECT_EQ(link.master(), kOther);
}

TEST(MasterLinkRegistration, AFailedRequestIsRetriedWithADoublingDelayWhileTheMasterIsThere) {
  MasterLink link;
  ASSERT_TRUE(link.identified(kMaster, t0));
  TimePoint now = t0;
  std::vector<MasterLink::Duration> waits;
  for (MasterLink::RequestId id = 1; id <= 7; ++id) {
    link.registration_sent(id);
    link.failed(id, ReportOutbox::Failure::Transient, now);
    ASSERT_TRUE(link.next_due());
    const auto due = *link.next_due();
    waits.push_back(due - now);
    EXPECT_FALSE(link.take_due(due - 1ms).register_) << "not before its time";
    EXPECT_TRUE(link.take_due(due).register_);
    EXPECT_FALSE(link.take_due(due).register_) << "handed out once";
    now = due;
  }
  const std::vector<MasterLink::Duration> expected{1s, 2s, 4s, 8s, 16s, 16s, 16s};
  EXPECT_EQ(waits, expected);

  // Accepted at last: the next failure starts from the first delay again.
  link.registration_sent(8);
  answer_registration(link, 8, true);
  EXPECT_TRUE(link.registered());
  EXPECT_FALSE(link.next_due());
}

TEST(MasterLinkRegistration, ARetryWaitingGoesAtOnceWhenTheMasterIsIdentifiedAndIsForgottenWhenItIsLost) {
  MasterLink link;
  ASSERT_TRUE(link.identified(kMaster, t0));
  link.registration_sent(1);
  link.failed(1, ReportOutbox::Failure::Transient, t0);
  EXPECT_TRUE(link.identified(kMaster, t0 + 100ms)) << "a new identification registers at once";
  EXPECT_FALSE(link.next_due());

  link.registration_sent(2);
  link.failed(2, ReportOutbox::Failure::Transient, t0 + 200ms);
  ASSERT_TRUE(link.next_due());
  link.connection_closed(kMaster, 0, t0 + 300ms);
  EXPECT_FALSE(link.next_due()) << "no master to register with, and no address to dial";
  EXPECT_FALSE(link.take_due(t0 + 1h).register_);
  // A failure that arrives after the loss changes nothing.
  link.failed(2, ReportOutbox::Failure::Transient, t0 + 400ms);
  EXPECT_FALSE(link.next_due());
}

TEST(MasterLinkRedial, ALostMasterIsDialledWithADoublingDelayUntilItIsIdentified) {
  MasterLink link(/*can_dial=*/true);
  EXPECT_FALSE(link.next_due()) << "never lost: the first dial is not the link's";
  ASSERT_TRUE(link.identified(kMaster, t0));
  link.registration_sent(1);
  answer_registration(link, 1, true);
  EXPECT_FALSE(link.next_due());

  TimePoint now = t0 + 10s;
  link.connection_closed(kMaster, 0, now);
  std::vector<MasterLink::Duration> waits;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(link.next_due());
    const auto due = *link.next_due();
    waits.push_back(due - now);
    EXPECT_FALSE(link.take_due(due - 1ms).dial);
    EXPECT_TRUE(link.take_due(due).dial);
    now = due;
  }
  const std::vector<MasterLink::Duration> expected{1s, 2s, 4s, 8s, 16s, 16s, 16s};
  EXPECT_EQ(waits, expected);
  // Every gap stays within the cap, so a master that is back is reached within it.
  ASSERT_TRUE(link.identified(kMaster, now + 5s));
  EXPECT_FALSE(link.next_due());
  EXPECT_FALSE(link.take_due(now + 1h).dial);

  // The next loss starts from the first delay again.
  link.connection_closed(kMaster, 0, now + 6s);
  EXPECT_EQ(link.next_due(), now + 7s);
}

TEST(MasterLinkRedial, WithoutAnAddressNothingIsDialled) {
  MasterLink link(/*can_dial=*/false);
  ASSERT_TRUE(link.identified(kMaster, t0));
  link.connection_closed(kMaster, 0, t0);
  EXPECT_FALSE(link.next_due());
  EXPECT_FALSE(link.take_due(t0 + 1h).dial);
}

TEST(MasterLinkFirstDial, AConfiguredMasterIsDialledAtStartAndAtTheBackOffUntilIdentified) {
  MasterLink link(/*can_dial=*/true);
  link.start(t0);
  ASSERT_EQ(link.next_due(), t0) << "the first dial waits for nothing, the bootstrap included";
  TimePoint now = t0;
  std::vector<MasterLink::Duration> waits;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(link.next_due());
    const auto due = *link.next_due();
    waits.push_back(due - now);
    ASSERT_TRUE(link.take_due(due).dial);
    link.dialled(due);
    link.dial_failed();  // nobody at the address yet
    now = due;
  }
  const std::vector<MasterLink::Duration> expected{0s, 1s, 2s, 4s, 8s, 16s, 16s};
  EXPECT_EQ(waits, expected);
  ASSERT_TRUE(link.identified(kMaster, now + 3s));
  EXPECT_FALSE(link.next_due());

  MasterLink without(/*can_dial=*/false);
  without.start(t0);
  EXPECT_FALSE(without.next_due());
  EXPECT_FALSE(without.take_due(t0 + 1h).dial);

  MasterLink there(/*can_dial=*/true);
  ASSERT_TRUE(there.identified(kMaster, t0));  // the master dialled us first
  there.start(t0);
  EXPECT_FALSE(there.next_due());
}

// Whatever started it (the start, a loss, the rendezvous registration), one dial or connection
// to the master address at a time: the next one waits for its outcome.
TEST(MasterLinkFirstDial, NoSecondDialWhileOneOrItsConnectionIsUnderWay) {
  struct Case {
    const char* name;
    void (*then)(MasterLink&, TimePoint);
    bool may_dial;
  };
  const std::vector<Case> cases{
      {"dial under way", [](MasterLink&, TimePoint) {}, false},
      {"dial failed", [](MasterLink& l, TimePoint) { l.dial_failed(); }, true},
      {"connected, not identified", [](MasterLink& l, TimePoint) { l.dial_connected(kOther); }, false},
      {"connected, then closed",
       [](MasterLink& l, TimePoint now) {
         l.dial_connected(kOther);
         l.connection_closed(kOther, 1, now);
         l.connection_closed(kOther, 0, now);
       },
       true},
      {"connected and identified",
       [](MasterLink& l, TimePoint now) {
         l.dial_connected(kMaster);
         l.identified(kMaster, now);
       },
       false},
      {"identified, then lost",
       [](MasterLink& l, TimePoint now) {
         l.dial_connected(kMaster);
         l.identified(kMaster, now);
         l.connection_closed(kMaster, 0, now);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MasterLink link(/*can_dial=*/true);
    link.start(t0);
    ASSERT_TRUE(link.take_due(t0).dial);
    link.dialled(t0);
    EXPECT_FALSE(link.may_dial(t0));
    c.then(link, t0);
    EXPECT_EQ(link.may_dial(t0), c.may_dial);
    if (c.may_dial) {
      ASSERT_TRUE(link.next_due());
      EXPECT_TRUE(link.take_due(*link.next_due()).dial);
    } else {
      // Past the back-off's cap: still no second dial.
      for (TimePoint now = t0; now < t0 + kMasterDialOutcomeWait; now += 500ms) {
        EXPECT_FALSE(link.take_due(now).dial);
      }
    }
  }
}

// A dial whose outcome never arrives (its event lost) does not hold the link for ever; a
// connection it made does, until it closes or is identified.
TEST(MasterLinkFirstDial, ADialWithoutOutcomeStopsCountingAfterTheOutcomeWait) {
  MasterLink link(/*can_dial=*/true);
  link.start(t0);
  ASSERT_TRUE(link.take_due(t0).dial);
  link.dialled(t0);
  EXPECT_FALSE(link.may_dial(t0 + kMasterDialOutcomeWait - 1ms));
  EXPECT_TRUE(link.dial_under_way(t0 + kMasterDialOutcomeWait - 1ms));
  EXPECT_TRUE(link.may_dial(t0 + kMasterDialOutcomeWait));
  EXPECT_FALSE(link.dial_under_way(t0 + kMasterDialOutcomeWait));

  link.dialled(t0 + 1min);
  link.dial_connected(kOther);
  EXPECT_FALSE(link.may_dial(t0 + 1h));
  EXPECT_TRUE(link.dial_under_way(t0 + 1h));

  // Connected to the master (it dialled us): no dial, yet none under way either.
  MasterLink there(/*can_dial=*/true);
  ASSERT_TRUE(there.identified(kMaster, t0));
  EXPECT_FALSE(there.may_dial(t0));
  EXPECT_FALSE(there.dial_under_way(t0));
}

}  // namespace
}  // namespace vellumark::worker::p2p

namespace vellumark::worker::p2p {
namespace {

// Reports wait while no master is known, go to the master once it is identified (built as the
// JobCompleted of their outcome), are due again after a passing failure, and all of them at
// once when the master is identified again.
TEST(MasterLinkReports, WaitForAMasterAndGoToIt) {
  MasterLink link;
  link.keep_report(JobOutcome{"job-1", "out", true}, t0);
  EXPECT_FALSE(link.next_due());
  EXPECT_FALSE(link.take_due(t0).reports);
  std::vector<std::pair<PeerId, MasterLink::Bytes>> sent;
  auto send = [&](const PeerId& to, const JobOutcome&, MasterLink::Bytes request) {
    sent.emplace_back(to, std::move(request));
    return static_cast<MasterLink::RequestId>(sent.size());
  };
  EXPECT_EQ(link.send_due_reports(t0, send), 0u);

  link.identified(kMaster, t0 + 1s);
  EXPECT_EQ(link.next_due(), t0 + 1s);
  EXPECT_TRUE(link.take_due(t0 + 1s).reports);
  EXPECT_EQ(link.send_due_reports(t0 + 1s, send), 1u);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, kMaster);
  EXPECT_EQ(sent[0].second, encode_report(JobOutcome{"job-1", "out", true}));
  EXPECT_FALSE(link.next_due());  // in flight

  EXPECT_TRUE(std::holds_alternative<ReportOutbox::Retry>(link.failed(1, ReportOutbox::Failure::Transient, t0 + 2s)));
  EXPECT_EQ(link.next_due(), t0 + 2s + kReportRetryFirst);
  // Lost and found again: due at once, not after the delay.
  link.connection_closed(kMaster, 0, t0 + 3s);
  link.identified(kMaster, t0 + 4s);
  EXPECT_EQ(link.next_due(), t0 + 4s);
  EXPECT_EQ(link.send_due_reports(t0 + 4s, send), 1u);
  const auto answer = link.answered(2, protobuf::encode(messages::JobAck{"job-1", true, ""}));
  ASSERT_TRUE(std::holds_alternative<MasterLink::ReportAnswer>(answer));
  EXPECT_EQ(std::get<MasterLink::ReportAnswer>(answer).report.job_id, "job-1");
  EXPECT_EQ(link.reports_waiting(), 0u);
  EXPECT_TRUE(std::holds_alternative<MasterLink::Untracked>(link.answered(2, {})));
}

}  // namespace
}  // namespace vellumark::worker::p2p
