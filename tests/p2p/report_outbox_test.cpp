// The outbox of finished jobs, driven step by step with a made-up clock and a sender that
// records what goes out: what ends a report, when a failed one goes out again, what a failure
// that cannot pass ends, what is dropped when too much is kept, and that each report's file
// key comes back whichever way it leaves.
#include "worker/p2p/report_outbox.hpp"

#include <gtest/gtest.h>

#include <map>
#include <variant>
#include <ostream>

namespace vellumark::worker::p2p {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReportOutbox::TimePoint;

struct Step {
  enum Kind { Add, Send, Answer, Fail, GiveUp, Identified } kind;
  std::chrono::milliseconds at;  // since the start
  std::string job;               // Add: the new outcome; Answer, Fail, GiveUp: whose last request
  std::vector<std::string> expect = {};  // Add: dropped ids; Send: ids sent, in order
  std::size_t output = 1;                // Add: output bytes
};

struct OutboxCase {
  const char* name;
  ReportOutbox::Limits limits;
  std::vector<Step> steps;
  std::vector<std::string> kept = {};            // still kept at the end
  std::optional<std::chrono::milliseconds> due = std::nullopt;  // next_due at the end, since the start
};
void PrintTo(const OutboxCase& c, std::ostream* os) { *os << c.name; }

ReportOutbox::Limits small(std::size_t reports, std::size_t bytes) {
  ReportOutbox::Limits l;
  l.max_reports = reports;
  l.max_output_bytes = bytes;
  return l;
}

std::vector<std::string> ids(const std::vector<ReportOutbox::Removed>& removed) {
  std::vector<std::string> out;
  for (const auto& r : removed) out.push_back(r.job_id);
  return out;
}

class Outbox : public ::testing::TestWithParam<OutboxCase> {};

TEST_P(Outbox, FollowsTheSteps) {
  const OutboxCase& c = GetParam();
  const TimePoint t0{};
  ReportOutbox box(c.limits);
  std::map<std::string, ReportOutbox::RequestId> last_request;
  ReportOutbox::RequestId next_id = 100;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    const TimePoint now = t0 + s.at;
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.kind) {
      case Step::Add:
        EXPECT_EQ(ids(box.add(JobOutcome{s.job, std::string(s.output, 'x'), true}, now)), s.expect);
        break;
      case Step::Send: {
        std::vector<std::string> sent;
        box.send_due(now, [&](const JobOutcome& o) {
          sent.push_back(o.job_id);
          last_request[o.job_id] = next_id;
          return next_id++;
        });
        EXPECT_EQ(sent, s.expect);
        break;
      }
      case Step::Answer: {
        auto done = box.answered(last_request.at(s.job));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->job_id, s.job);
        // The same answer twice, or one to a request never sent, ends nothing.
        EXPECT_EQ(box.answered(last_request.at(s.job)), std::nullopt);
        break;
      }
      case Step::Fail: {
        auto failed = box.failed(last_request.at(s.job), now);
        ASSERT_TRUE(failed);
        auto* retry = std::get_if<ReportOutbox::Retry>(&*failed);
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->job_id, s.job);
        EXPECT_FALSE(box.failed(last_request.at(s.job), now));  // no longer in flight
        break;
      }
      case Step::GiveUp: {
        auto failed = box.failed(last_request.at(s.job), now, ReportOutbox::Failure::Permanent);
        ASSERT_TRUE(failed);
        auto* removed = std::get_if<ReportOutbox::Removed>(&*failed);
        ASSERT_TRUE(removed);
        EXPECT_EQ(removed->job_id, s.job);
        EXPECT_FALSE(box.failed(last_request.at(s.job), now));  // gone
        break;
      }
      case Step::Identified:
        box.master_identified(now);
        break;
    }
  }
  EXPECT_EQ(box.next_due(), c.due ? std::optional<TimePoint>(t0 + *c.due) : std::nullopt);
  // What is kept: once every open request has failed, it all goes out again, oldest first.
  for (const auto& [job, id] : last_request) (void)box.failed(id, t0 + 1h);
  std::vector<std::string> rest;
  box.send_due(t0 + 2h, [&](const JobOutcome& o) {
    rest.push_back(o.job_id);
    return next_id++;
  });
  EXPECT_EQ(rest, c.kept);
  EXPECT_EQ(box.size(), c.kept.size());
}

const ReportOutbox::Limits kDefault{};

INSTANTIATE_TEST_SUITE_P(
    Reports, Outbox,
    ::testing::Values(
        OutboxCase{"an_answer_ends_the_report",
             kDefault,
             {{Step::Add, 0ms, "a"}, {Step::Send, 0ms, "", {"a"}}, {Step::Answer, 5ms, "a"},
              {Step::Send, 10s, "", {}}},
             {}},
        // The outbox is told of a rejecting JobAck like of any other answer: it is not resent.
        OutboxCase{"a_rejected_report_is_not_resent",
             kDefault,
             {{Step::Add, 0ms, "a"}, {Step::Add, 0ms, "b"}, {Step::Send, 0ms, "", {"a", "b"}},
              {Step::Answer, 5ms, "b"}, {Step::Identified, 6ms, ""}, {Step::Send, 7ms, "", {}}},
             {"a"}},
        OutboxCase{"nothing_is_sent_twice_while_in_flight",
             kDefault,
             {{Step::Add, 0ms, "a"}, {Step::Send, 0ms, "", {"a"}}, {Step::Identified, 1ms, ""},
              {Step::Send, 2s, "", {}}},
             {"a"}},
        OutboxCase{"a_failure_is_retried_after_1_2_4_s_up_to_60_s",
             kDefault,
             {{Step::Add, 0ms, "a"},        {Step::Send, 0ms, "", {"a"}},
              {Step::Fail, 0ms, "a"},       {Step::Send, 999ms, "", {}},
              {Step::Send, 1000ms, "", {"a"}}, {Step::Fail, 1000ms, "a"},
              {Step::Send, 2999ms, "", {}}, {Step::Send, 3000ms, "", {"a"}},
              {Step::Fail, 3000ms, "a"},    {Step::Send, 6999ms, "", {}},
              {Step::Send, 7000ms, "", {"a"}}, {Step::Fail, 7s, "a"},      // 8 s
              {Step::Send, 15s, "", {"a"}}, {Step::Fail, 15s, "a"},      // 16 s
              {Step::Send, 31s, "", {"a"}}, {Step::Fail, 31s, "a"},      // 32 s
              {Step::Send, 63s, "", {"a"}}, {Step::Fail, 63s, "a"},      // 60 s, the cap
              {Step::Send, 122s, "", {}},   {Step::Send, 123s, "", {"a"}},
              {Step::Fail, 123s, "a"}},
             {"a"},
             183s},
        OutboxCase{"a_master_identified_again_makes_waiting_reports_due_at_once_and_resets_the_delay",
             kDefault,
             {{Step::Add, 0ms, "a"}, {Step::Send, 0ms, "", {"a"}}, {Step::Fail, 0ms, "a"},
              {Step::Send, 1s, "", {"a"}}, {Step::Fail, 1s, "a"},  // next try at 3 s
              {Step::Identified, 1500ms, ""}, {Step::Send, 1500ms, "", {"a"}},
              {Step::Fail, 1600ms, "a"}},  // back to 1 s
             {"a"},
             2600ms},
        // The master does not speak the job protocol: sending again cannot help.
        OutboxCase{"a_permanent_failure_ends_the_report_and_leaves_the_others",
             kDefault,
             {{Step::Add, 0ms, "a"}, {Step::Add, 0ms, "b"}, {Step::Send, 0ms, "", {"a", "b"}},
              {Step::GiveUp, 5ms, "a"}, {Step::Fail, 5ms, "b"}, {Step::Identified, 6ms, ""},
              {Step::Send, 6ms, "", {"b"}}},
             {"b"}},
        OutboxCase{"outcomes_wait_for_a_master_and_go_out_in_arrival_order",
             kDefault,
             {{Step::Add, 0ms, "a"}, {Step::Add, 1s, "b"}, {Step::Add, 2s, "c"}, {Step::Send, 3s, "", {"a", "b", "c"}},
              {Step::Answer, 3s, "b"}},
             {"a", "c"}},
        OutboxCase{"over_the_count_the_oldest_is_dropped",
             small(2, 1000),
             {{Step::Add, 0ms, "a"}, {Step::Send, 0ms, "", {"a"}}, {Step::Add, 0ms, "b"},
              {Step::Add, 0ms, "c", {"a"}}, {Step::Add, 0ms, "d", {"b"}}},
             {"c", "d"},
             0ms},
        OutboxCase{"over_the_bytes_the_oldest_are_dropped_the_new_one_too_when_it_alone_is_over",
             small(64, 100),
             {{Step::Add, 0ms, "a", {}, 40}, {Step::Add, 0ms, "b", {}, 40}, {Step::Add, 0ms, "c", {"a"}, 30},
              {Step::Add, 0ms, "d", {"b", "c"}, 90}, {Step::Add, 0ms, "e", {"d", "e"}, 101},
              {Step::Add, 0ms, "f", {}, 100}},
             {"f"},
             0ms}),
    [](const ::testing::TestParamInfo<OutboxCase>& info) { return std::string(info.param.name); });

TEST(OutboxAccounting, CountsTheOutputOfWhatIsKept) {
  ReportOutbox box;
  const TimePoint t0{};
  box.add(JobOutcome{"a", std::string(10, 'x'), true}, t0);
  box.add(JobOutcome{"b", std::string(5, 'x'), false}, t0);
  EXPECT_EQ(box.output_bytes(), 15u);
  ReportOutbox::RequestId id = 0;
  box.send_due(t0, [&](const JobOutcome&) { return ++id; });
  ASSERT_EQ(box.answered(1), (ReportOutbox::Removed{"a", std::nullopt}));
  EXPECT_EQ(box.output_bytes(), 5u);
  EXPECT_FALSE(box.next_due());  // b is in flight
  ASSERT_TRUE(box.failed(2, t0));
  EXPECT_EQ(box.next_due(), t0 + kReportRetryFirst);
  EXPECT_EQ(box.output_bytes(), 5u);
}

// Whichever way a report leaves (answered, given up, dropped over the bounds), its file key
// comes with it, so the caller removes the right file; one kept in memory only has none.
TEST(OutboxFiles, EveryWayOutHandsBackTheFileKey) {
  const TimePoint t0{};
  ReportOutbox box(small(2, 1000));
  EXPECT_TRUE(box.add(JobOutcome{"a", "x", true}, t0, 11).empty());
  EXPECT_TRUE(box.add(JobOutcome{"a", "y", false}, t0, 12).empty());  // the same job twice: two files
  ReportOutbox::RequestId id = 0;
  box.send_due(t0, [&](const JobOutcome&) { return ++id; });

  EXPECT_EQ(box.answered(2), (ReportOutbox::Removed{"a", 12}));
  auto given_up = box.failed(1, t0, ReportOutbox::Failure::Permanent);
  ASSERT_TRUE(given_up);
  EXPECT_EQ(std::get<ReportOutbox::Removed>(*given_up), (ReportOutbox::Removed{"a", 11}));
  EXPECT_EQ(box.size(), 0u);
  EXPECT_EQ(box.output_bytes(), 0u);

  EXPECT_TRUE(box.add(JobOutcome{"b", "x", true}, t0, 13).empty());
  EXPECT_TRUE(box.add(JobOutcome{"c", "x", true}, t0).empty());
  EXPECT_EQ(box.add(JobOutcome{"d", "x", true}, t0, 15), (std::vector<ReportOutbox::Removed>{{"b", 13}}));
  EXPECT_EQ(box.add(JobOutcome{"e", std::string(1001, 'x'), true}, t0, 16),
            (std::vector<ReportOutbox::Removed>{{"c", std::nullopt}, {"d", 15}, {"e", 16}}));
}

}  // namespace
}  // namespace vellumark::worker::p2p
