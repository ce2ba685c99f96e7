// When the worker reserves a relay slot, where, and when it gives the slot up: only at the
// configured bootstrap, only while private and offered the hop protocol, one at a time, with a
// back-off after failing.
#include "common/keys.hpp"
#include "worker/p2p/relay_policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace vellumark::worker::p2p {
namespace relay_policy_cases {

using namespace std::chrono_literals;
using Clock = RelayPolicy::Clock;

// The key pair comes from a fixed seed of 32 bytes all equal to n, so the same number yields the
// same id on each call. That is what lets the checks compare a relay with peer(1) or peer(2).
static PeerId peer(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return PeerId::from_public_key(Ed25519KeyPair::from_seed(seed).public_key());
}

// One input, then what `next` says at that time. Peers: 1 the bootstrap, 2 another.
struct Input {
  enum Kind { Private, Public, Bootstrap, BootstrapNoHop, Other, Lost, Accepted, Failed, FailedOther, Refused, Wait };
  Kind kind;
  // Relative, not a point in time: waits add up, so a wait of d - 1s followed by one of 1s lands
  // exactly on d.
  std::chrono::seconds wait = 0s;  // Wait: how long
};

struct Expect {
  RelayStep step;
  // The number passed to peer(); it is not looked at when the step is None.
  std::uint8_t relay = 0;
  // Compared only when the step is Release, so the default here is just a filler for the other
  // steps.
  RelayReleaseCause cause = RelayReleaseCause::BootstrapGone;
};

struct PolicyCase {
  const char* name;
  // The steps of a case share one policy and one clock, so each expectation depends on all the
  // inputs before it.
  std::vector<std::pair<Input, Expect>> steps;
};

constexpr Expect kNone{RelayStep::None};
constexpr Expect kReserve{RelayStep::Reserve, 1};
// Names peer 1, as kReserve does: in these cases the relay given up is the first bootstrap, even
// when peer 2 has just replaced it.
static Expect release(RelayReleaseCause cause) { return {RelayStep::Release, 1, cause}; }

// Only Wait moves the clock. A refused listen is told the time directly, while failed() takes
// none, so the policy first sees the time of a failure in the next() that follows.
static void feed(RelayPolicy& p, const Input& in, Clock::time_point& now) {
  switch (in.kind) {
    case Input::Private: p.reachability(true); break;
    case Input::Public: p.reachability(false); break;
    case Input::Bootstrap: p.bootstrap(peer(1), true); break;
    case Input::BootstrapNoHop: p.bootstrap(peer(1), false); break;
    case Input::Other: p.bootstrap(peer(2), true); break;
    case Input::Lost: p.bootstrap_lost(); break;
    case Input::Accepted: p.accepted(peer(1)); break;
    case Input::Failed: p.failed(peer(1)); break;
    case Input::FailedOther: p.failed(peer(2)); break;
    case Input::Refused: p.listen_refused(now); break;
    case Input::Wait: now += in.wait; break;
  }
}

// n failures of peer 1 in a row, with nothing expected until the last one: for n = 3 the
// expectations are None, None, last. n must be at least 1, since back() on an empty vector is
// undefined.
static std::vector<std::pair<Input, Expect>> fail_times(std::size_t n, Expect last) {
  std::vector<std::pair<Input, Expect>> out(n, {Input{Input::Failed}, kNone});
  out.back().second = last;
  return out;
}

TEST(RelayPolicy, ReservesReleasesAndBacksOff) {
  const auto failing = release(RelayReleaseCause::Failing);
  std::vector<PolicyCase> cases = {
      {"private, bootstrap with hop", {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}}},
      {"bootstrap first, then private", {{{Input::Bootstrap}, kNone}, {{Input::Private}, kReserve}}},
      {"public: nothing", {{{Input::Public}, kNone}, {{Input::Bootstrap}, kNone}}},
      {"no hop protocol: nothing", {{{Input::Private}, kNone}, {{Input::BootstrapNoHop}, kNone}}},
      {"one at a time: identified again",
       {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::Bootstrap}, kNone}, {{Input::Accepted}, kNone}}},
      {"turns public: released",
       {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::Public}, release(RelayReleaseCause::Public)},
        {{Input::Wait, 1h}, kNone}}},
      {"public then private again: reserved at once",
       {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::Public}, release(RelayReleaseCause::Public)},
        {{Input::Private}, kReserve}}},
      {"bootstrap lost: released, back: reserved",
       {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::Lost}, release(RelayReleaseCause::BootstrapGone)},
        {{Input::Wait, 10s}, kNone}, {{Input::Bootstrap}, kReserve}}},
      {"bootstrap stops offering hop: released",
       {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::BootstrapNoHop}, release(RelayReleaseCause::NoHop)}}},
      {"bootstrap replaced by another key: released, then reserved at the new one",
       {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::Other}, release(RelayReleaseCause::BootstrapGone)},
        {{Input::Wait, 0s}, Expect{RelayStep::Reserve, 2}}}},
      {"another relay's failures count for nothing",
       {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::FailedOther}, kNone}, {{Input::FailedOther}, kNone},
        {{Input::FailedOther}, kNone}, {{Input::FailedOther}, kNone}, {{Input::FailedOther}, kNone}}},
  };
  // Failing in a row: released, then reserved again only after the back-off, which doubles.
  {
    PolicyCase c{"failing: released, retried after a doubling back-off", {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}}};
    for (auto& s : fail_times(kRelayFailuresBeforeRelease, failing)) c.steps.push_back(s);
    // One second short of the delay nothing may happen; the next step adds that second and expects
    // the reservation exactly at the end of the delay.
    c.steps.push_back({{Input::Wait, kRelayRetryInitial - 1s}, kNone});
    c.steps.push_back({{Input::Wait, 1s}, kReserve});
    // No acceptance is fed between the two rounds, so the second release waits twice as long as
    // the first.
    for (auto& s : fail_times(kRelayFailuresBeforeRelease, failing)) c.steps.push_back(s);
    c.steps.push_back({{Input::Wait, 2 * kRelayRetryInitial - 1s}, kNone});
    c.steps.push_back({{Input::Wait, 1s}, kReserve});
    cases.push_back(std::move(c));
  }
  // An accepted reservation in between resets the count: failures must be in a row.
  {
    // With a threshold of N, this feeds N - 1 failures, an acceptance and N - 1 more. That is 2N -
    // 2 failures without a release, and only the next one, the Nth in a row, causes it.
    PolicyCase c{"an acceptance resets the failures", {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}}};
    for (auto& s : fail_times(kRelayFailuresBeforeRelease - 1, kNone)) c.steps.push_back(s);
    c.steps.push_back({{Input::Accepted}, kNone});
    for (auto& s : fail_times(kRelayFailuresBeforeRelease - 1, kNone)) c.steps.push_back(s);
    c.steps.push_back({{Input::Failed}, failing});
    // After a success the back-off starts from the beginning again.
    c.steps.push_back({{Input::Wait, kRelayRetryInitial}, kReserve});
    cases.push_back(std::move(c));
  }
  // The host refusing the listen backs off too, never beyond the cap.
  {
    PolicyCase c{"refused listens back off up to the cap", {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}}};
    auto delay = kRelayRetryInitial;
    // Nothing is accepted between rounds, so the delay keeps growing: 1, 2, 4 times the initial
    // one and so on, up to 128 times in the eighth round unless the cap cuts it earlier.
    for (int i = 0; i < 8; ++i) {
      // None rather than Release: the refused listen already ended the hold, so there is nothing
      // left to give up.
      c.steps.push_back({{Input::Refused}, kNone});
      c.steps.push_back({{Input::Wait, delay - 1s}, kNone});
      c.steps.push_back({{Input::Wait, 1s}, kReserve});
      delay = std::min(delay * 2, kRelayRetryMax);
    }
    cases.push_back(std::move(c));
  }
  // Turning public while backing off: nothing to release, nothing due.
  cases.push_back({"public while backing off",
                   {{{Input::Private}, kNone}, {{Input::Bootstrap}, kReserve}, {{Input::Refused}, kNone},
                    {{Input::Public}, kNone}, {{Input::Wait, kRelayRetryMax}, kNone}}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayPolicy p;
    // A made-up clock starting at the epoch; waits of an hour take no real time.
    Clock::time_point now{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& [in, want] = c.steps[i];
      feed(p, in, now);
      // Asked exactly once per input, because a returned step changes what the policy holds and a
      // second call could answer differently. A case that needs two decisions at the same time
      // feeds a wait of 0s, as the replaced bootstrap does.
      const auto got = p.next(now);
      EXPECT_EQ(got.step, want.step);
      if (want.step == RelayStep::None) continue;
      // Fatal, since the next line dereferences the optional.
      ASSERT_TRUE(got.relay.has_value());
      EXPECT_EQ(*got.relay, peer(want.relay));
      if (want.step == RelayStep::Release) {
        EXPECT_EQ(got.cause, want.cause) << to_string(got.cause);
      }
      // What is held follows the decision.
      EXPECT_EQ(p.holding().has_value(), want.step == RelayStep::Reserve);
    }
  }
}

// The deadline the network loop waits for: only a back-off ending, only while nothing is held.
TEST(RelayPolicy, NextDueIsTheEndOfTheBackOff) {
  RelayPolicy p;
  Clock::time_point now{};
  EXPECT_FALSE(p.next_due());
  p.reachability(true);
  p.bootstrap(peer(1), true);
  // The decision alone counts as holding the relay; no accepted() is needed for the deadline to
  // stay empty below.
  ASSERT_EQ(p.next(now).step, RelayStep::Reserve);
  EXPECT_FALSE(p.next_due());
  p.listen_refused(now);
  EXPECT_EQ(p.next_due(), now + kRelayRetryInitial);
  // Exactly the deadline, which already counts as due.
  now += kRelayRetryInitial;
  ASSERT_EQ(p.next(now).step, RelayStep::Reserve);
  // Reserving again uses up the back-off, so the old deadline must not linger and wake the loop
  // for nothing.
  EXPECT_FALSE(p.next_due());
}

}  // namespace relay_policy_cases
}  // namespace vellumark::worker::p2p
