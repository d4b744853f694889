// The main window's close through its title bar (the desktop's close
// request) as start-up wires it: hidden through the page's closeRequest
// while the tray icon is there, closed without one; other closes are never
// asked. The page is the events test page with closeRequest added.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui_support.h"
#include "startup.h"
#include "ui_engine.h"

namespace {

using guitest::Eval;
using guitest::RunUntil;

class MainWindowClose : public ::testing::Test {
 protected:
  // The events test page with a closeRequest that records its argument
  // and hides the window when asked to.
  std::shared_ptr<ui::Window> Open() {
    auto win = guitest::TestWindow();
    win->DefineNative("hideMe", [w = std::weak_ptr<ui::Window>(win)](const std::string &) {
      if (auto p = w.lock()) p->Hide();
      return ui::Result::Ok("true");
    });
    auto loaded = guitest::LoadAndWait(win, [&] { win->Load("app://eventstest/events.html"); });
    EXPECT_TRUE(loaded && loaded->ok);
    win->Show();
    EXPECT_EQ(Eval(win, R"(window.closeRequest = (hide) => {
                             seen.calls.push("closeRequest " + hide);
                             if (hide) native.sync.hideMe();
                           };
                           return true;)"),
              "true");
    return win;
  }
  static std::string Calls(const std::shared_ptr<ui::Window> &win) {
    return Eval(win, "return seen.calls.join(',');");
  }
  void TearDown() override {
    for (auto &w : guitest::TheApp()->Windows()) w->Close();
  }
};

TEST_F(MainWindowClose, TheTitleBarHidesWhileTheTrayIsThere) {
  auto win = Open();
  // The window stays open past the test, until TearDown closes it.
  auto closed = std::make_shared<bool>(false);
  win->OnClosed([closed] { *closed = true; });
  shell::GuardMainWindowClose(*win, [] { return true; }, nullptr);

  win->RequestClose();
  ASSERT_TRUE(RunUntil([&] { return Calls(win) == R"("closeRequest true")"; }));
  EXPECT_TRUE(RunUntil([&] { return !win->IsVisible(); }));
  EXPECT_TRUE(win->IsOpen());

  // A page without closeRequest: hidden all the same.
  win->Show();
  Eval(win, "delete window.closeRequest; return true;");
  win->RequestClose();
  EXPECT_TRUE(RunUntil([&] { return !win->IsVisible(); }));
  EXPECT_TRUE(win->IsOpen());
  EXPECT_FALSE(*closed);
}

TEST_F(MainWindowClose, WithoutATrayTheTitleBarClosesOnceThePageHasSaved) {
  // The page's answer is kept by the test: the page goes with its window.
  auto second = Open();
  std::vector<std::string> asked;
  second->DefineNative("record", [&](const std::string &json) {
    asked.push_back(json);
    return ui::Result::Ok("true");
  });
  Eval(second, "window.closeRequest = (hide) => native.sync.record(hide); return true;");
  bool secondClosed = false;
  second->OnClosed([&] { secondClosed = true; });
  shell::GuardMainWindowClose(*second, [] { return false; }, nullptr);
  second->RequestClose();
  ASSERT_TRUE(RunUntil([&] { return secondClosed; }));
  EXPECT_EQ(asked, std::vector<std::string>{"[false]"});

  // A page that never answers: the first close waits, a second one closes.
  auto stuck = Open();
  Eval(stuck, "window.closeRequest = () => new Promise(() => {}); return true;");
  bool stuckClosed = false;
  stuck->OnClosed([&] { stuckClosed = true; });
  shell::GuardMainWindowClose(*stuck, [] { return false; }, nullptr);
  stuck->RequestClose();
  for (int i = 0; i < 50; ++i) guitest::TheApp()->Iterate(false);
  EXPECT_TRUE(stuck->IsOpen());
  stuck->RequestClose();
  EXPECT_TRUE(RunUntil([&] { return stuckClosed; }));
}

TEST_F(MainWindowClose, OtherClosesAreNeverAsked) {
  for (bool byPage : {false, true}) {
    auto win = Open();
    bool asked = false, closed = false;
    win->OnClosed([&] { closed = true; });
    shell::GuardMainWindowClose(*win, [&] {
      asked = true;
      return true;
    }, nullptr);
    if (byPage) {
      Eval(win, "setTimeout(() => window.close(), 0); return true;");
    } else {
      win->Close();
    }
    EXPECT_TRUE(RunUntil([&] { return closed; })) << byPage;
    EXPECT_FALSE(asked) << byPage;
  }
}

}  // namespace
