/*
 * Causes told once: a lasting failure is told when it begins, not each time
 * a request meets it, and again once it ended or stayed away long enough.
 */
#include "tk_notice.h"

#include <gtest/gtest.h>

#include "tk_context.h"
#include "vxec.h"

namespace {

TEST(TkNotice, ACauseBeginsOnceWhileItLastsAndAgainAfterItEnds) {
  tkctx *ctx = nullptr;
  ASSERT_EQ(newContext(&ctx, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
  constexpr sec_t kQuiet = 60;
  /* when, cause, quiet, begins: a timeline of meetings. */
  const struct {
    sec_t now;
    const char *cause;
    sec_t quiet;
    bool begins;
  } meetings[] = {
      {100, "tls|a", 0, true},         {101, "tls|a", 0, false},      {5000, "tls|a", 0, false},  // no end by time
      {100, "tls|b", 0, true},                                                                  // each its own
      {100, "disk", kQuiet, true},     {150, "disk", kQuiet, false},  {210, "disk", kQuiet, false},  // met often
      {271, "disk", kQuiet, true},                                                              // quiet > 60 s
      {200, "disk", kQuiet, false},                                                             // a clock set back
  };
  for (const auto &m : meetings) {
    EXPECT_EQ(tkNoticeBegins(ctx, m.cause, m.now, m.quiet), m.begins) << m.cause << " at " << m.now;
  }
  EXPECT_TRUE(tkNoticeEnd(ctx, "tls|a"));
  EXPECT_FALSE(tkNoticeEnd(ctx, "tls|a")) << "ended once";
  EXPECT_TRUE(tkNoticeBegins(ctx, "tls|a", 5001, 0)) << "an ended cause begins again";
  EXPECT_FALSE(tkNoticeBegins(ctx, "tls|b", 5001, 0)) << "the other cause still lasts";
  EXPECT_FALSE(tkNoticeBegins(nullptr, "tls|a", 1, 0));
  EXPECT_EQ(freeContext(ctx), VXEC_OK);
}

}  // namespace
