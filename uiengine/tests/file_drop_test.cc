// Files dropped from another program reach the page as decoded local paths
// with the drop point, and natives shared by a window and its dialog know
// which of the two called. The App is the one ui_engine_test.cc makes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main_loop.h"
#include "ui_engine.h"

namespace {

using namespace std::chrono_literals;

using vxtest::RunUntil;

std::string Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  std::optional<ui::Result> r;
  w->Evaluate(body, [&](const ui::Result &result) { r = result; });
  if (!RunUntil([&] { return r.has_value(); })) return "timed out";
  EXPECT_TRUE(r->ok) << body << ": " << r->error;
  return r->ok ? r->json : r->error;
}

std::shared_ptr<ui::Window> OpenPage(const std::string &url) {
  auto w = ui::App::Current()->CreateWindow(ui::WindowOptions{"file drop", 400, 300});
  w->Show();
  std::optional<ui::Result> loaded;
  w->OnLoaded([&](const ui::Result &r) { loaded = r; });
  w->Load(url);
  EXPECT_TRUE(RunUntil([&] { return loaded.has_value(); }));
  EXPECT_TRUE(loaded && loaded->ok);
  return w;
}

TEST(FileDrop, FileUrisReachThePageDecodedWithTheDropPoint) {
  auto w = OpenPage("app://testpages/index.html");
  Eval(w, "window.drops = []; window.onDrop = (paths, x, y) => { drops.push([paths, x, y]); }");
  // Without a drop function the page keeps every drag to itself.
  EXPECT_TRUE(w->DeliverUriList("file:///tmp/a\r\n", 1, 2).empty());

  w->SetFileDropFunction("onDrop");
  struct Case {
    const char *list;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"file:///tmp/a%20b.txt\r\n", {"/tmp/a b.txt"}},
      {"# from the file manager\r\nfile:///tmp/%C3%A4%3Cimg%20src=x%3E\r\nhttp://example.org/x\r\nfile:///tmp/two\r\n",
       {"/tmp/\xC3\xA4<img src=x>", "/tmp/two"}},
      {"file://localhost/tmp/local\n", {"/tmp/local"}},
      {"file://elsewhere.invalid/tmp/x\r\n", {}},             // another machine's file
      {"https://example.org/a\r\nsmb://server/share/f\r\n", {}},  // no local file
      {"file:///tmp/a%2Fb\r\n", {}},                          // an escaped slash
      {"file:///tmp/a%00b\r\n", {}},                          // an escaped NUL
      {"file:///tmp/%FF\r\n", {}},                            // not UTF-8
      {"file:relative/path\r\n", {}},
      {"", {}},
  };
  int delivered = 0;
  for (const auto &c : cases) {
    EXPECT_EQ(w->DeliverUriList(c.list, 10, 20), c.paths) << c.list;
    if (!c.paths.empty()) ++delivered;
  }
  ASSERT_TRUE(RunUntil([&] { return Eval(w, "return drops.length") == std::to_string(delivered); }));
  EXPECT_EQ(Eval(w, "return drops[1]"), "[[\"/tmp/\xC3\xA4<img src=x>\",\"/tmp/two\"],10,20]");
  // A name that looks like mark-up is data: nothing ran.
  EXPECT_EQ(Eval(w, "return document.images.length"), "0");
  w->Close();
}

TEST(CallingWindow, NativesSharedWithADialogKnowWhichWindowCalled) {
  ui::App *app = ui::App::Current();
  auto w = OpenPage("app://testpages/index.html");
  std::vector<std::shared_ptr<ui::Window>> callers;
  w->DefineNative("who", [&](const std::string &) {
    callers.push_back(app->CallingWindow());
    return ui::Result::Ok("true");
  });
  w->DefineAsyncNative("whoLater", [&](const std::string &, ui::Reply reply) {
    callers.push_back(app->CallingWindow());
    reply.Return("true");
  });
  const std::string calls = "await native.who(); native.sync.who(); await native.whoLater(); return true";

  EXPECT_EQ(Eval(w, calls), "true");
  std::shared_ptr<ui::Window> dialog;
  app->OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });
  w->Evaluate("openDialog('app://testpages/dialog.html', false)", {});
  ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; }));
  // Its first document is the blank one of window.open; then its page.
  ASSERT_TRUE(RunUntil([&] {
    std::optional<ui::Result> r;
    dialog->Evaluate("return location.href + ' ' + document.readyState", [&](const ui::Result &x) { r = x; });
    return RunUntil([&] { return r.has_value(); }) && r->ok &&
           r->json == "\"app://testpages/dialog.html complete\"";
  }));
  EXPECT_EQ(Eval(dialog, calls), "true");

  ASSERT_EQ(callers.size(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(callers[i], w) << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(callers[i], dialog) << i;
  EXPECT_EQ(app->CallingWindow(), nullptr);  // only while a native runs
  app->OnDialog({});
  dialog->Close();
  w->Close();
}

}  // namespace
