/*
 * Pins the two text forms of an error with contexts, a report over several lines and a chain on
 * one line.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace vellumark {
namespace {

TEST(ErrorReport, RendersMessageAndCauses) {
  EXPECT_EQ(render_error_report(make_error("boom")), "Error: boom\n");
  EXPECT_EQ(render_error_report(make_error("address in use").context("listen TCP")),
            "Error: listen TCP\n\nCaused by:\n    address in use\n");
  // The context added last becomes the headline. Causes are numbered from 0 when there are
  // several; a single cause, as above, has no number.
  EXPECT_EQ(render_error_report(make_error("no such host").context("resolve").context("dial bootstrap")),
            "Error: dial bootstrap\n\nCaused by:\n    0: resolve\n    1: no such host\n");
}

TEST(ErrorReport, ChainJoinsOnOneLine) {
  EXPECT_EQ(make_error("c").context("b").context("a").chain(), "a: b: c");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vellumark
