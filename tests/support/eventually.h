/*
 * The one wait of the test programs for something another thread, process
 * or peer brings about: a poll of a predicate with a deadline. A test never
 * sleeps as its assertion; it states what it awaits and how long it may take.
 */
#ifndef VX_TESTS_SUPPORT_EVENTUALLY_H
#define VX_TESTS_SUPPORT_EVENTUALLY_H

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vxtest {

/* How long a wait lasts unless told otherwise: generous for sanitizer
 * builds on a loaded machine, never a measure of speed (a test that times
 * something is a benchmark). */
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

/* Calls `done` until it answers true or `limit` has passed, and once more at
 * the deadline. The pauses between calls grow from 1 ms to 50 ms, so a
 * short wait ends soon after the predicate holds and a long one costs
 * little. Success, or a failure saying how long was waited and how often
 * `done` was asked; inside EXPECT_TRUE / ASSERT_TRUE the failure also
 * shows the predicate's text, which is what was awaited:
 *
 *   ASSERT_TRUE(vxtest::Eventually([&] { return fileExists(path); }, 10s)) << path;
 *
 * Converts to bool where only the answer counts. */
template <class Predicate>
::testing::AssertionResult Eventually(Predicate &&done, std::chrono::milliseconds limit = kWaitLimit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + limit;
  auto pause = std::chrono::milliseconds(1);
  long calls = 0;
  for (;;) {
    ++calls;
    if (done()) return ::testing::AssertionSuccess();
    const auto now = Clock::now();
    if (now >= until) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return ::testing::AssertionFailure() << "still false after " << waited.count() << " ms (limit "
                                       << limit.count() << " ms, asked " << calls << " times)";
}

}  // namespace vxtest

#endif  // VX_TESTS_SUPPORT_EVENTUALLY_H
