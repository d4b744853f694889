/*
 * What the shell's window tests share: the one application of the test
 * process, a main loop run until a condition holds, pages loaded and
 * scripts evaluated on a real window.
 */
#ifndef VX_SHELL_TESTS_GUI_SUPPORT_H
#define VX_SHELL_TESTS_GUI_SUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "main_loop.h"
#include "ui_engine.h"

namespace guitest {

/* The application of the test process, made on first use. */
inline ui::App *TheApp() {
  static ui::App *app = [] {
    if (ui::App::Current() != nullptr) return ui::App::Current();
    static int argc = 1;
    static char name[] = "vxshell_gui_tests";
    static char *args[] = {name, nullptr};
    static char **argv = args;
    return new ui::App(&argc, &argv);
  }();
  return app;
}

/* Runs the main loop until pred holds (main_loop.h). */
using vxtest::RunUntil;

/* Evaluates the function body `body` in the page; its answer as JSON text,
 * "timed out" when none comes. A failed evaluation fails the test. */
inline std::string Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  std::optional<ui::Result> result;
  w->Evaluate(body, [&](const ui::Result &r) { result = r; });
  if (!RunUntil([&] { return result.has_value(); })) return "timed out";
  EXPECT_TRUE(result->ok) << body << ": " << result->error;
  return result->json;
}

/* Starts a load with `start` (a call of Load or LoadHtml on `w`) and runs the
 * loop until it ends; its result, none when it did not end in time. */
template <class Start>
std::optional<ui::Result> LoadAndWait(const std::shared_ptr<ui::Window> &w, Start start) {
  std::optional<ui::Result> loaded;
  w->OnLoaded([&](const ui::Result &r) { loaded = r; });
  start();
  RunUntil([&] { return loaded.has_value(); });
  return loaded;
}

/* A new window titled after the running test. */
inline std::shared_ptr<ui::Window> TestWindow() {
  ui::WindowOptions options;
  options.title = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return TheApp()->CreateWindow(options);
}

}  // namespace guitest

#endif  // VX_SHELL_TESTS_GUI_SUPPORT_H
