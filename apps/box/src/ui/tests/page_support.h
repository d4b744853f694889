/*
 * What the page libraries' window tests share: the main loop run until a
 * condition holds, a window call waited for, scripts evaluated and texts
 * handed to a page. The application itself is made by the environment of
 * pages_test.cc, one for the whole program.
 */
#ifndef VX_PAGES_TESTS_PAGE_SUPPORT_H
#define VX_PAGES_TESTS_PAGE_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "ui_engine.h"
#include "utils.h"

namespace pagetest {

/* Runs the main loop until pred holds; false after a minute. */
template <class Pred>
bool RunUntil(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ui::App::Current()->Iterate(false);
    if (!pred()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

/* Starts a window call with `start` and runs the loop until its Done
 * comes; a failed result "timed out" when none comes in time. */
inline ui::Result Wait(const std::function<void(ui::Done)> &start) {
  auto result = std::make_shared<std::optional<ui::Result>>();
  start([result](const ui::Result &r) { *result = r; });
  if (!RunUntil([&] { return result->has_value(); })) return ui::Result::Fail("timed out");
  return **result;
}

/* Evaluates the function body `body` in the page; its answer as JSON text.
 * A failed evaluation fails the test. */
inline std::string EvalOk(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  ui::Result r = Wait([&](ui::Done done) { w->Evaluate(body, std::move(done)); });
  EXPECT_TRUE(r.ok) << body.substr(0, 400) << ": " << r.error;
  return r.json;
}

/* A JSON (and script) string literal, to hand text to a page. */
inline std::string Q(std::string_view s) { return "\"" + vx::utils::JSONEscape(s) + "\""; }

/* Window options titled after the running test. */
inline ui::WindowOptions TestWindowOptions() {
  ui::WindowOptions options;
  options.title = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return options;
}

}  // namespace pagetest

#endif  // VX_PAGES_TESTS_PAGE_SUPPORT_H
