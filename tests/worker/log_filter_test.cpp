#include "common/log.hpp"

#include <gtest/gtest.h>

namespace vellumark::log {
namespace {

// The filter the worker builds: rules from the variable, then the two fixed rules.
Filter worker_filter(std::string_view spec, std::vector<std::string>* rejected = nullptr) {
  Filter f = Filter::parse(spec, rejected);
  f.add(Rule{"vellumark_worker", Level::Debug});
  f.add(Rule{"libp2p", Level::Info});
  return f;
}

struct FilterCase {
  const char* spec;
  const char* target;
  Level level;
  bool expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << "'" << c.spec << "' " << c.target << " " << level_name(c.level);
}

class WorkerFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(WorkerFilter, DecidesLikeTheMostSpecificRule) {
  const auto& c = GetParam();
  EXPECT_EQ(worker_filter(c.spec).enabled(c.target, c.level), c.expected)
      << "spec='" << c.spec << "' target=" << c.target << " level=" << level_name(c.level);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerFilter,
    ::testing::Values(
        // Unset: worker from DEBUG, libp2p from INFO, everything else suppressed.
        FilterCase{"", "vellumark_worker", Level::Debug, true},
        FilterCase{"", "vellumark_worker::p2p::handler", Level::Debug, true},
        FilterCase{"", "vellumark_worker", Level::Trace, false},
        FilterCase{"", "libp2p::yamux", Level::Info, true},
        FilterCase{"", "libp2p::yamux", Level::Debug, false},
        FilterCase{"", "vellumark_common::keypair", Level::Info, false},
        FilterCase{"", "vellumark_common::keypair", Level::Error, false},
        // The fixed rule replaces a rule for exactly the same target...
        FilterCase{"vellumark_worker=trace", "vellumark_worker", Level::Trace, false},
        FilterCase{"vellumark_worker=trace", "vellumark_worker::p2p", Level::Trace, false},
        // ...but a more specific target keeps its own rule.
        FilterCase{"vellumark_worker::p2p::handler=trace", "vellumark_worker::p2p::handler", Level::Trace, true},
        FilterCase{"vellumark_worker::p2p::handler=trace", "vellumark_worker::p2p", Level::Trace, false},
        FilterCase{"vellumark_worker::p2p=error", "vellumark_worker::p2p::handler", Level::Warn, false},
        // A bare level covers every target; the worker keeps DEBUG.
        FilterCase{"info", "vellumark_common::keypair", Level::Info, true},
        FilterCase{"info", "vellumark_common::keypair", Level::Debug, false},
        FilterCase{"info", "vellumark_worker", Level::Debug, true},
        FilterCase{"info", "something", Level::Info, true},
        // Empty items and surrounding blanks change nothing; bad rules are skipped.
        FilterCase{",,vellumark_common=info,,", "vellumark_common::keypair", Level::Info, true},
        FilterCase{"bogus=loud,vellumark_common=warn", "vellumark_common::keypair", Level::Warn, true},
        FilterCase{"bogus=loud,vellumark_common=warn", "vellumark_common::keypair", Level::Info, false},
        // Level names are case-insensitive; off silences a target.
        FilterCase{"vellumark_common=DEBUG", "vellumark_common", Level::Debug, true},
        FilterCase{"libp2p::noise=off", "libp2p::noise", Level::Error, false},
        FilterCase{"libp2p::noise=off", "libp2p::yamux", Level::Error, true}));

TEST(FilterParse, ReportsEachRejectedRule) {
  std::vector<std::string> rejected;
  Filter f = Filter::parse("info, =debug ,x=loud,justatarget,a=b=c,vellumark_common=trace,", &rejected);
  EXPECT_EQ(rejected, (std::vector<std::string>{"=debug", "x=loud", "justatarget", "a=b=c"}));
  EXPECT_EQ(f.rules().size(), 2u);
}

TEST(FilterParse, LaterRuleForSameTargetWins) {
  Filter f = Filter::parse("a=error,a=trace");
  EXPECT_TRUE(f.enabled("a", Level::Trace));
  ASSERT_EQ(f.rules().size(), 1u);
}

}  // namespace
}  // namespace vellumark::log
