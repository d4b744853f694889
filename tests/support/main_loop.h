/*
 * The window tests' wait: the main loop of the process's one application
 * (ui::App::Current) runs until a condition holds, so that the window work
 * the test awaits (a load, a script's answer, a close) happens while it
 * waits. The loop is turned without blocking and every 2 ms at most, so a
 * chain of many small main-loop steps is not held back as a poll with
 * growing pauses (eventually.h) would hold it. From the main thread only.
 */
#ifndef VX_TESTS_SUPPORT_MAIN_LOOP_H
#define VX_TESTS_SUPPORT_MAIN_LOOP_H

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "ui_engine.h"

namespace vxtest {

/* What a wait makes of the web process of a page ending while it runs. */
enum class PageEnd {
  Fails,   // the wait fails at once, naming the window and the reason
  Awaited  // the test ends a page itself and waits for what follows
};

/* Turns the main loop until `done` answers true or `limit` has passed.
 * Success, or a failure saying how long the loop ran; converts to bool
 * where only the answer counts. A web process of a page that ends during
 * the wait fails it at once (unless `pageEnd` is Awaited): the page's
 * answers would never come. Without an application yet it only polls. */
template <class Predicate>
::testing::AssertionResult RunUntil(Predicate &&done, std::chrono::milliseconds limit = kWaitLimit,
                                    PageEnd pageEnd = PageEnd::Fails) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto ends = [] { return ui::App::Current() ? ui::App::Current()->EndedPages() : ui::App::PageEnds{}; };
  const int endsBefore = ends().count;
  while (!done()) {
    if (pageEnd == PageEnd::Fails) {
      if (const auto now = ends(); now.count != endsBefore) {
        return ::testing::AssertionFailure() << "the web process of a page ended: " << now.last;
      }
    }
    if (Clock::now() - start > limit) {
      return ::testing::AssertionFailure() << "still false after " << limit.count() << " ms of the main loop";
    }
    if (ui::App *app = ui::App::Current()) app->Iterate(false);
    if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vxtest

#endif  // VX_TESTS_SUPPORT_MAIN_LOOP_H
