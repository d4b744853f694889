/*
 * Driving a window whose own loop holds the main thread (the provider
 * setup dialog, the box-root window): the test's steps run on a thread of
 * their own and reach the main thread through App::PostToMain, waiting for
 * each answer with a deadline.
 */
#ifndef VX_TESTS_SUPPORT_DIALOG_DRIVER_H
#define VX_TESTS_SUPPORT_DIALOG_DRIVER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "ui_engine.h"

namespace dialogtest {

using namespace std::chrono_literals;

/* Runs fn on the main thread and gives its value; none after the
 * deadline. From the driver's thread only. */
template <class F>
auto OnMain(F fn, std::chrono::milliseconds limit = 30s) -> std::optional<decltype(fn())> {
  using T = decltype(fn());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  ui::App::PostToMain([promise, fn] { promise->set_value(fn()); });
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

/* The JSON answer of the function body `body` evaluated in the window's
 * page; "failed: ..." or "timed out" otherwise. From the driver's thread. */
inline std::string Eval(const std::shared_ptr<ui::Window> &w, const std::string &body,
                        std::chrono::milliseconds limit = 30s) {
  auto promise = std::make_shared<std::promise<std::string>>();
  auto future = promise->get_future();
  ui::App::PostToMain([promise, w, body] {
    w->Evaluate(body, [promise](const ui::Result &r) { promise->set_value(r.ok ? r.json : "failed: " + r.error); });
  });
  if (future.wait_for(limit) != std::future_status::ready) return "timed out";
  return future.get();
}

/* Waits of the driver's thread (eventually.h). */
using vxtest::Eventually;

/* The number of shown windows whose page is `uriPart` (a dialog the UI
 * engine still keeps unmapped until its page has sized it is not shown). */
inline int WindowsShowing(const std::string &uriPart) {
  return OnMain([uriPart] {
           int n = 0;
           for (auto &w : ui::App::Current()->Windows())
             if (w->IsVisible() && w->Uri().find(uriPart) != std::string::npos) ++n;
           return n;
         })
      .value_or(-1);
}

/* Gives the window a test sets once a dialog shows it, to the driver. */
class Shown {
 public:
  std::function<void(std::shared_ptr<ui::Window>)> Hook() {
    return [this](std::shared_ptr<ui::Window> w) { promise_.set_value(std::move(w)); };
  }
  std::shared_ptr<ui::Window> Wait(std::chrono::milliseconds limit = 60s) {
    if (future_.wait_for(limit) != std::future_status::ready) return nullptr;
    return future_.get();
  }

 private:
  std::promise<std::shared_ptr<ui::Window>> promise_;
  std::future<std::shared_ptr<ui::Window>> future_ = promise_.get_future();
};

/* Calls `run` with the hook of a Shown on this, the main thread, while
 * `drive` works the window it shows from a thread of its own, with a flag
 * that turns true once `run` has returned (the main thread then no longer
 * answers OnMain); the window is closed after `drive` when it is still
 * open. `what` names the window when it never shows. */
template <class Run>
void DriveShown(Run run, const std::function<void(std::shared_ptr<ui::Window>, const std::atomic<bool> &)> &drive,
                const std::string &what = "window") {
  Shown shown;
  std::atomic<bool> ended{false};
  std::thread driver([&] {
    auto w = shown.Wait();
    if (w == nullptr) {
      ADD_FAILURE() << "the " << what << " never showed";
      return;
    }
    drive(w, ended);
    if (!ended)
      OnMain([w] {
        w->Close();
        return true;
      });
  });
  run(shown.Hook());
  ended = true;
  driver.join();
}

}  // namespace dialogtest

#endif
