// The natives on a real window: a page calls them by promise and
// synchronously, and a function it passes comes back with the answer of a
// task running on another thread.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "gui_support.h"
#include "natives.h"
#include "shell.h"
#include "ui_engine.h"

namespace {

using namespace std::chrono_literals;
using guitest::Eval;
using guitest::RunUntil;
using guitest::TheApp;

TEST(NativesOnAWindow, PageCallsThemAndItsCallbackComesBackFromATask) {
  TheApp();
  shell::Shell sh;
  std::thread proxyTask;
  shell::NativeHooks hooks;
  hooks.checkProxy = [&](int selection, const std::string &server, const std::string &, const std::string &user,
                         const std::string &password, shell::Callback done) {
    EXPECT_EQ(selection, 1);
    EXPECT_EQ(server, "proxy.test:3128");
    EXPECT_EQ(user, "me");
    EXPECT_EQ(password, "pw");
    proxyTask = std::thread([done] { done(vx::utils::UiOk({{"tested", true}})); });
  };

  auto w = TheApp()->CreateWindow(ui::WindowOptions{"natives", 400, 300});
  w->Show();
  auto loaded = guitest::LoadAndWait(
      w, [&] { w->LoadHtml("<!doctype html><html><body>natives</body></html>", "app://nativestest/index.html"); });
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->ok) << loaded->error;
  shell::RegisterNatives(sh, *w, hooks);

  EXPECT_EQ(Eval(w, "window.got = []; return await native.checkProxy(1, 'proxy.test:3128', '', 'me', 'pw', "
                    "(r) => got.push(r))"),
            R"({"status":"OK"})");
  ASSERT_TRUE(RunUntil([&] { return Eval(w, "return got.length") == "1"; }));
  // Members are read one by one: an object handed back from the page does
  // not keep its member order.
  EXPECT_EQ(Eval(w, "return [got[0].status, got[0].tested]"), R"(["OK",true])");
  proxyTask.join();

  EXPECT_EQ(Eval(w, "const r = native.sync.getTree(); return [r.status, r.ec, r.desc]"),
            R"(["ERROR",64,"No getTree callback given"])");
  EXPECT_EQ(Eval(w, "return await native.readSetting('mainWin', 'w', 960)"), "\"960\"");
  EXPECT_EQ(Eval(w, "return (await native.setClipboard('from the page')).status"), "\"OK\"");
  w->Close();
}

}  // namespace
