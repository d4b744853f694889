// Real windows under Xvfb, driven through their pages' script: pages from
// boxes, the app scheme's refusals, the native bridge both ways, dialogs
// reaching their opener, callbacks from the worker, remote text kept as
// text. Every test leaves a PNG of each window it opened in the build
// folder (uiengine-snapshots/).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "eventually.h"
#include "main_loop.h"
#include "ui_boxes.h"
#include "ui_engine.h"

namespace {

ui::App *gApp = nullptr;
std::filesystem::path gHome;  // the tests' XDG folders with a stand-in browser
std::vector<std::string> gLog;  // the engine's log lines (main thread)

std::string ReadFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class UiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The user's browser is a script that notes the URLs it is given: GIO
    // finds it as the default http and https handler of these XDG folders.
    char tmpl[] = "/tmp/vxui-test-XXXXXX";
    gHome = mkdtemp(tmpl);
    std::filesystem::create_directories(gHome / "data/applications");
    std::filesystem::create_directories(gHome / "config");
    std::ofstream(gHome / "browser.sh") << "#!/bin/sh\necho \"$1\" >> '" << (gHome / "opened").string() << "'\n";
    std::filesystem::permissions(gHome / "browser.sh", std::filesystem::perms::owner_all);
    std::ofstream(gHome / "data/applications/vx-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << (gHome / "browser.sh").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(gHome / "config/mimeapps.list") << "[Default Applications]\n"
                                                     "x-scheme-handler/http=vx-test-browser.desktop\n"
                                                     "x-scheme-handler/https=vx-test-browser.desktop\n";
    setenv("XDG_DATA_HOME", (gHome / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (gHome / "config").c_str(), 1);

    static int argc = 1;
    static char name[] = "vxui_tests";
    static char *args[] = {name, nullptr};
    static char **argv = args;
    gApp = new ui::App(&argc, &argv);
    gApp->RegisterScheme("vxlogo", [](const std::string &uri) -> std::optional<ui::Resource> {
      if (uri != "vxlogo:///Logo.svg") return std::nullopt;
      return ui::Resource{R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="8"></svg>)", "image/svg+xml"};
    });
    gApp->SetLogger([](int, const std::source_location &, const std::string &line) { gLog.push_back(line); });
  }
  void TearDown() override {
    delete gApp;
    gApp = nullptr;
    // A web process that is still ending may write into these folders
    // while they are removed; the removal is repeated until nothing is left.
    EXPECT_TRUE(vxtest::Eventually([] {
      std::error_code failed;
      std::filesystem::remove_all(gHome, failed);
      return !failed;
    }, std::chrono::seconds(10))) << gHome;
  }
};
const auto *kEnvironment = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

// Runs the main loop until pred holds (main_loop.h).
using vxtest::RunUntil;

ui::Result Wait(const std::function<void(ui::Done)> &start) {
  auto result = std::make_shared<std::optional<ui::Result>>();
  start([result](const ui::Result &r) { *result = r; });
  if (!RunUntil([&] { return result->has_value(); })) return ui::Result::Fail("timed out");
  return **result;
}

ui::Result Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  return Wait([&](ui::Done done) { w->Evaluate(body, std::move(done)); });
}

std::string EvalOk(const std::shared_ptr<ui::Window> &w, const std::string &body) {
  ui::Result r = Eval(w, body);
  EXPECT_TRUE(r.ok) << body << ": " << r.error;
  return r.json;
}

class UiEngine : public ::testing::Test {
 protected:
  std::shared_ptr<ui::Window> Open(const std::string &url) {
    ui::WindowOptions options;
    options.title = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    options.width = 480;
    options.height = 320;
    auto w = gApp->CreateWindow(options);
    w->Show();
    ui::Result r = Wait([&](ui::Done done) {
      w->OnLoaded(std::move(done));
      w->Load(url);
    });
    EXPECT_TRUE(r.ok) << r.error;
    return w;
  }

  // A PNG of every window still open, then all of them closed.
  void TearDown() override {
    const char *dir = std::getenv("VX_TEST_BUILD_DIR");
    std::filesystem::path folder = std::filesystem::path(dir ? dir : ".") / "uiengine-snapshots";
    std::filesystem::create_directories(folder);
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int n = 0;
    for (auto &w : gApp->Windows()) {
      std::filesystem::path png = folder / (test + "-" + std::to_string(++n) + ".png");
      ui::Result r = Wait([&](ui::Done done) { w->Snapshot(png.string(), std::move(done)); });
      EXPECT_TRUE(r.ok) << r.error;
      std::ifstream in(png, std::ios::binary);
      char magic[4] = {};
      in.read(magic, 4);
      EXPECT_EQ(std::string(magic + 1, 3), "PNG") << png;
    }
    for (auto &w : gApp->Windows()) w->Close();
    EXPECT_TRUE(gApp->Windows().empty());
  }
};

TEST_F(UiEngine, PageLoadsFromItsBoxWithTheHelpersOfAnother) {
  auto w = Open("app://testpages/index.html");
  EXPECT_EQ(w->Uri(), "app://testpages/index.html");
  EXPECT_EQ(EvalOk(w, "return document.getElementById('heading').textContent"), "\"Box page\"");
  EXPECT_EQ(EvalOk(w, "return typeof text"), "\"function\"");
  EXPECT_EQ(EvalOk(w, "return (await fetch('app://testpages/sub/deep.txt')).text()"), "\"nested\\n\"");

  // The host reads the same bytes; nothing outside a box is reachable.
  auto names = ui::BoxNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "testpages"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "uikit"), names.end());
  EXPECT_TRUE(ui::HasBox("testpages"));
  EXPECT_FALSE(ui::HasBox("nobox"));
  EXPECT_EQ(ui::ReadBoxFile("testpages", "sub/deep.txt").value_or(""), "nested\n");
  for (const char *path : {"", "/sub/deep.txt", "sub//deep.txt", "sub/./deep.txt", "sub/../note.txt", "..", "sub\\deep.txt",
                           "sub/"}) {
    EXPECT_FALSE(ui::ReadBoxFile("testpages", path).has_value()) << path;
  }
  EXPECT_EQ(ui::MimeTypeOf("a/b.HTML"), "text/html");
  EXPECT_EQ(ui::MimeTypeOf("x.js"), "text/javascript");
  EXPECT_EQ(ui::MimeTypeOf("noext"), "application/octet-stream");
}

TEST_F(UiEngine, WhatIsNotInABoxIsNotFoundAndTheDiskIsOutOfReach) {
  auto w = Open("app://testpages/index.html");
  struct Case {
    const char *url;
    const char *status;
  } cases[] = {
      {"app://testpages/missing.html", "404"},
      {"app://nobox/index.html", "404"},
      {"app://testpages/sub/../../uikit/text.js", "404"},
      {"app://testpages/%2e%2e/uikit/text.js", "404"},
      {"app://testpages/sub%2fdeep.txt", "200"},  // a decoded "/" names the same file
      {"app://testpages/note.txt", "200"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(EvalOk(w, std::string("return (await fetch('") + c.url + "')).status"), c.status) << c.url;
  }
  for (const char *url : {"file:///etc/hostname", "http://127.0.0.1:9/", "data:text/plain,x"}) {
    ui::Result r = Eval(w, std::string("return await (await fetch('") + url + "')).text()");
    EXPECT_FALSE(r.ok) << url << " gave " << r.json;
  }
  // A page cannot be loaded from the disk either.
  w->Load("file:///etc/hostname");
  EXPECT_EQ(w->Uri(), "app://testpages/index.html");
}

TEST_F(UiEngine, InlineScriptNeverRunsInBoxPagesOrGivenDocuments) {
  auto w = Open("app://testpages/inline.html");
  EXPECT_EQ(EvalOk(w, "return window.inlineRan === undefined && typeof onWorkerEvent"), "\"function\"");

  ui::Result r = Wait([&](ui::Done done) {
    w->OnLoaded(std::move(done));
    w->LoadHtml("<!DOCTYPE html><title>given</title><p id=p>given</p><script>window.inlineRan = true</script>"
                "<script src='page.js'></script>",
                "app://testpages/given.html");
  });
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(EvalOk(w, "return document.getElementById('p').textContent"), "\"given\"");
  EXPECT_EQ(EvalOk(w, "return window.inlineRan === undefined && typeof onWorkerEvent"), "\"function\"");
  EXPECT_EQ(EvalOk(w, "try { return eval('1 + 1'); } catch (e) { return e.name; }"), "\"EvalError\"");
}

TEST_F(UiEngine, NativesAnswerByPromiseAndSynchronously) {
  auto w = Open("app://testpages/index.html");
  w->DefineNative("add", [](const std::string &args) {
    int a = 0, b = 0;
    if (std::sscanf(args.c_str(), "[%d,%d]", &a, &b) != 2) return ui::Result::Fail("add takes two numbers");
    return ui::Result::Ok(std::to_string(a + b));
  });
  w->DefineNative("echo", [](const std::string &args) { return ui::Result::Ok(args); });
  // Answers later, from the worker.
  w->DefineAsyncNative("later", [](const std::string &args, ui::Reply reply) {
    gApp->PostToWorker([args, reply] {
      EXPECT_FALSE(ui::App::IsMainThread());
      reply.Return("{\"worker\":" + args + "}");
    });
  });
  w->DefineAsyncNative("refuse", [](const std::string &, ui::Reply reply) {
    gApp->PostToWorker([reply] { reply.Fail("refused by the worker"); });
  });
  w->DefineAsyncNative("forget", [](const std::string &, ui::Reply) {});
  w->DefineAsyncNative("twice", [](const std::string &, ui::Reply reply) {
    reply.Return("1");
    reply.Return("2");
    reply.Fail("3");
  });
  w->DefineNative("badJson", [](const std::string &) { return ui::Result::Ok("{nope"); });

  const std::string tricky = R"(["q\"uote \\ </script> \u2028 ü 😀", null, {"k": [1.5, true]}])";
  struct Case {
    std::string body, want;
  } cases[] = {
      {"return await native.add(20, 22)", "42"},
      {"return native.sync.add(20, 22)", "42"},
      {"return await native.later('x')", R"({"worker":["x"]})"},
      {"return await native.twice()", "1"},
      {"return JSON.stringify(await native.echo(...JSON.parse(String.raw`" + tricky + "`))) === JSON.stringify(JSON.parse(String.raw`" +
           tricky + "`))",
       "true"},
      {"return JSON.stringify(native.sync.echo(...JSON.parse(String.raw`" + tricky + "`))) === JSON.stringify(JSON.parse(String.raw`" +
           tricky + "`))",
       "true"},
      {"try { await native.add('a'); } catch (e) { return e.message; }", "\"add takes two numbers\""},
      {"try { native.sync.add('a'); } catch (e) { return e.message; }", "\"add takes two numbers\""},
      {"try { await native.refuse(); } catch (e) { return e.message; }", "\"refused by the worker\""},
      {"try { await native.forget(); } catch (e) { return e.message; }", "\"native gave no answer: forget\""},
      {"try { await native.nothing(); } catch (e) { return e.message; }", "\"no native nothing\""},
      {"try { native.sync.later(); } catch (e) { return e.message; }", "\"no synchronous native later\""},
      {"try { await native.badJson(); } catch (e) { return e.message; }", "\"native answered invalid JSON\""},
  };
  for (const auto &c : cases) EXPECT_EQ(EvalOk(w, c.body), c.want) << c.body;

  // A later definition replaces the earlier one, in both paths.
  w->DefineNative("later", [](const std::string &) { return ui::Result::Ok("\"now\""); });
  EXPECT_EQ(EvalOk(w, "return [await native.later(), native.sync.later()]"), R"(["now","now"])");
}

TEST_F(UiEngine, FunctionArgumentsAreCalledBackById) {
  auto w = Open("app://testpages/index.html");
  std::vector<std::string> got;
  w->DefineNative("keep", [&](const std::string &args) {
    got.push_back(args);
    return ui::Result::Ok("0");
  });
  EXPECT_EQ(EvalOk(w, "window.seen = []; native.sync.keep(5, (a, b) => seen.push([a, b]));"
                      "await native.keep((x) => seen.push(x)); return 1"),
            "1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].substr(0, 16), "[5,{\"$callback\":");
  std::string second = got[1].substr(1, got[1].size() - 2);
  std::string first = got[0].substr(3, got[0].size() - 4);
  auto id1 = ui::CallbackId(first), id2 = ui::CallbackId(second);
  ASSERT_TRUE(id1 && id2) << got[0] << got[1];
  EXPECT_NE(*id1, *id2);
  // From another thread: twice kept, then released; a released or unknown
  // id is dropped without a word.
  std::thread([&] {
    w->InvokeCallback(*id1, R"(["a", {"k": 1}])", false);
    w->InvokeCallback(*id1, R"(["b"])", true);
    w->InvokeCallback(*id1, R"(["c"])", true);
    w->InvokeCallback(*id2, "[7]", true);
    w->InvokeCallback(12345, "[8]", true);
  }).join();
  ASSERT_TRUE(RunUntil([&] { return Eval(w, "return seen.length").json == "3"; }));
  EXPECT_EQ(EvalOk(w, "return seen"), R"([["a",{"k":1}],["b",null],7])");

  struct Case {
    const char *arg;
    bool valid;
  } cases[] = {{R"({"$callback":42})", true}, {R"( { "$callback" : 42 } )", true}, {R"({"$callback":0})", false},
               {R"({"$callback":"42"})", false}, {R"({"$callback":42,"x":1})", false}, {"42", false},
               {R"("{\"$callback\":42}")", false}, {"", false}};
  for (const auto &c : cases) EXPECT_EQ(ui::CallbackId(c.arg).has_value(), c.valid) << c.arg;
  EXPECT_EQ(ui::CallbackId(R"({"$callback":42})").value_or(0), 42);
}

TEST_F(UiEngine, DialogReadsItsOpenerAndReturnsAValue) {
  auto w = Open("app://testpages/index.html");
  w->DefineNative("add", [](const std::string &) { return ui::Result::Ok("5"); });
  std::shared_ptr<ui::Window> dialog;
  gApp->OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });

  auto opened = std::make_shared<std::optional<ui::Result>>();
  w->Evaluate("return await openDialog('app://testpages/dialog.html', true)",
              [opened](const ui::Result &r) { *opened = r; });
  ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; }));
  EXPECT_EQ(dialog->Opener(), w);
  // The dialog's script has read the opener's state once its page is there.
  ASSERT_TRUE(RunUntil([&] {
    ui::Result r = Eval(dialog, "return document.getElementById('seen').textContent");
    return r.ok && r.json == "\"opener says 42\"";
  }));
  // Natives of the opener serve its dialogs too.
  EXPECT_EQ(EvalOk(dialog, "return await native.add()"), "5");
  ui::Result snap = Wait([&](ui::Done done) {
    dialog->Snapshot((std::filesystem::path(std::getenv("VX_TEST_BUILD_DIR") ? std::getenv("VX_TEST_BUILD_DIR") : ".") /
                      "uiengine-snapshots" / "DialogOpen.png")
                         .string(),
                     std::move(done));
  });
  EXPECT_TRUE(snap.ok) << snap.error;
  bool closed = false;
  dialog->OnClosed([&] { closed = true; });
  EXPECT_TRUE(Eval(dialog, "document.getElementById('ok').click()").ok);

  ASSERT_TRUE(RunUntil([&] { return opened->has_value(); }));
  EXPECT_TRUE((*opened)->ok) << (*opened)->error;
  EXPECT_EQ((*opened)->json, "43");
  ASSERT_TRUE(RunUntil([&] { return closed; }));
  EXPECT_FALSE(dialog->IsOpen());
  EXPECT_EQ(gApp->Windows().size(), 1u);
  gApp->OnDialog(nullptr);
}

TEST_F(UiEngine, CallbackFromTheWorkerReachesThePage) {
  auto w = Open("app://testpages/index.html");
  std::atomic<int> answered{0};
  std::atomic<bool> onMain{false};
  for (int i = 1; i <= 3; ++i) {
    gApp->PostToWorker([w, i, &answered, &onMain] {
      w->Call("onWorkerEvent", "[\"tick\", " + std::to_string(i) + "]", [&](const ui::Result &r) {
        onMain = ui::App::IsMainThread();
        if (r.ok) ++answered;
      });
    });
  }
  ASSERT_TRUE(RunUntil([&] { return answered == 3; }));
  EXPECT_TRUE(onMain);
  // Jobs of the one worker arrive in the order they were queued.
  EXPECT_EQ(EvalOk(w, "return pageCtx.events.map(e => e.value)"), "[1,2,3]");

  struct Case {
    const char *function, *args, *error;
  } cases[] = {
      {"noSuchFunction", "[]", "not a function: noSuchFunction"},
      {"pageCtx.events.push; alert(1)", "[]", "not a function name: pageCtx.events.push; alert(1)"},
      {"onWorkerEvent", "[1,", ""},
  };
  for (const auto &c : cases) {
    ui::Result r = Wait([&](ui::Done done) { w->Call(c.function, c.args, std::move(done)); });
    EXPECT_FALSE(r.ok) << c.function;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
  ui::Result r = Wait([&](ui::Done done) { w->Call("pageCtx.events.push", "[{\"x\":1}]", std::move(done)); });
  EXPECT_TRUE(r.ok && r.json == "4") << r.error << r.json;
}

TEST_F(UiEngine, ScriptInAFileNameStaysText) {
  auto w = Open("app://testpages/index.html");
  const std::string names =
      R"(["<img src=x onerror=\"window.pwned=1\">", "<script>window.pwned=2</script>", "a&amp;b", "plain.txt"])";
  w->DefineNative("listFiles", [names](const std::string &) { return ui::Result::Ok(names); });
  EXPECT_EQ(EvalOk(w, "return showFiles(await native.listFiles())"), "4");
  EXPECT_EQ(EvalOk(w, "const l = document.getElementById('files'); "
                      "return [l.querySelectorAll('img,script').length, "
                      "JSON.stringify([...l.children].map(li => li.textContent)) === JSON.stringify(await native.listFiles()), "
                      "window.pwned === undefined]"),
            "[0,true,true]");
  EXPECT_FALSE(Eval(w, "textAttr(document.body, 'onclick', 'x')").ok);
}

TEST_F(UiEngine, ExtraSchemeServesItsOwnResources) {
  auto w = Open("app://testpages/index.html");
  const std::string load = "const img = new Image(); document.body.appendChild(img); "
                           "const ok = await new Promise(r => { img.onload = () => r(true); img.onerror = () => r(false); "
                           "img.src = URL; }); return ok && img.naturalWidth;";
  auto body = [&](const char *url) { return std::string("const URL = '") + url + "'; " + load; };
  EXPECT_EQ(EvalOk(w, body("vxlogo:///Logo.svg")), "16");
  EXPECT_EQ(EvalOk(w, body("vxlogo:///Other.svg")), "false");
  EXPECT_EQ(EvalOk(w, body("app://testpages/nope.svg")), "false");
}

bool Logged(const std::string &text) {
  return std::any_of(gLog.begin(), gLog.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

TEST_F(UiEngine, NavigationStaysInTheAppAndWebLinksGoToTheBrowser) {
  auto w = Open("app://testpages/index.html");
  auto click = [&](const std::string &href, const char *target) {
    return Eval(w, "const a = document.createElement('a'); a.href = '" + href + "'; a.target = '" + target +
                       "'; document.body.appendChild(a); a.click();")
        .ok;
  };
  // Web links, in place or in a new window, open in the user's browser.
  EXPECT_TRUE(click("https://example.invalid/a?b=1", "_self"));
  EXPECT_TRUE(click("http://example.invalid/new", "_blank"));
  EXPECT_TRUE(Eval(w, "window.open('https://example.invalid/open')").ok);
  std::filesystem::path opened = gHome / "opened";
  ASSERT_TRUE(RunUntil([&] {
    std::string s = ReadFile(opened);
    return std::count(s.begin(), s.end(), '\n') == 3;
  }));
  std::string urls = ReadFile(opened);
  for (const char *url : {"https://example.invalid/a?b=1\n", "http://example.invalid/new\n", "https://example.invalid/open\n"}) {
    EXPECT_NE(urls.find(url), std::string::npos) << urls;
  }
  // Anything else is refused, in place and as a new window (a file: link
  // WebKit already refuses to an app page; the data: link after it shows
  // that both have been decided).
  EXPECT_TRUE(click("file:///etc/hostname", "_self"));
  EXPECT_TRUE(click("data:text/html,<p>x</p>", "_self"));
  EXPECT_TRUE(Eval(w, "window.open('file:///etc/passwd')").ok);
  ASSERT_TRUE(RunUntil([&] {
    return Logged("refused navigation to data:text/html") && Logged("refused window of file:///etc/passwd");
  })) << ::testing::PrintToString(gLog);
  EXPECT_EQ(w->Uri(), "app://testpages/index.html");
  EXPECT_EQ(EvalOk(w, "return document.getElementById('heading').textContent"), "\"Box page\"");
  EXPECT_EQ(gApp->Windows().size(), 1u);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), '\n'), 3);
}

// A window is named by its page: the document title, whenever the page
// sets one; a page that clears it leaves the window its name.
TEST_F(UiEngine, WindowTitleFollowsThePagesTitle) {
  auto w = Open("app://testpages/index.html");
  EXPECT_TRUE(RunUntil([&] { return w->Title() == "Test page"; })) << w->Title();
  EXPECT_TRUE(Eval(w, "document.title = 'Einstellungen'").ok);
  EXPECT_TRUE(RunUntil([&] { return w->Title() == "Einstellungen"; })) << w->Title();
  EXPECT_TRUE(Eval(w, "document.title = ''").ok);
  EXPECT_FALSE(RunUntil([&] { return w->Title() != "Einstellungen"; }, std::chrono::milliseconds(300)))
      << w->Title();

  // Dialogs too, from their own page.
  std::shared_ptr<ui::Window> dialog;
  gApp->OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });
  EXPECT_TRUE(Eval(w, "window.open('app://testpages/dialog.html', 'modal-1'); return true").ok);
  ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; }));
  EXPECT_TRUE(RunUntil([&] { return dialog->Title() == "Dialog"; })) << dialog->Title();
  EXPECT_TRUE(dialog->IsDecorated());
  EXPECT_FALSE(dialog->IsNotification());
  gApp->OnDialog(nullptr);
}

// A window whose name begins with "notify" is a notification: no frame,
// kept above the others, of the size the page asked for.
TEST_F(UiEngine, NotifyWindowIsAFramelessNotificationOfTheAskedSize) {
  auto w = Open("app://testpages/index.html");
  std::shared_ptr<ui::Window> popup;
  gApp->OnDialog([&](std::shared_ptr<ui::Window> d) { popup = std::move(d); });
  // From a page of another box, as the main page opens the popup.
  EXPECT_TRUE(Eval(w, "window.open('app://uikit/text.js', 'notify-1', "
                      "'width=300,height=130,left=40,top=50'); return true")
                  .ok);
  ASSERT_TRUE(RunUntil([&] { return popup != nullptr; }));
  EXPECT_TRUE(popup->IsNotification());
  EXPECT_FALSE(popup->IsDecorated());
  EXPECT_TRUE(popup->IsKeepAbove());
  EXPECT_EQ(popup->Opener(), w);
  EXPECT_TRUE(RunUntil([&] {
    auto g = popup->GetGeometry();
    return g.width == 300 && g.height == 130;
  })) << popup->GetGeometry().width << "x" << popup->GetGeometry().height;
  // No button is down: nothing to drag.
  EXPECT_FALSE(popup->BeginMove());
  gApp->OnDialog(nullptr);
}

// A dialog opens centred over its opener, of the size its page asked for;
// CenterOnOpener gives it another size and centres it again, always within
// the screen's work area: over an opener at the screen's edge, over the
// screen when the opener is hidden, and no taller than the screen.
TEST_F(UiEngine, DialogIsCentredOverItsOpenerWithinTheScreen) {
  auto w = Open("app://testpages/index.html");
  const std::string area = EvalOk(w, "return screen.availWidth + ' ' + screen.availHeight;");
  int screenW = 0, screenH = 0;
  ASSERT_EQ(std::sscanf(area.c_str(), "\"%d %d\"", &screenW, &screenH), 2) << area;
  const auto at = [](const std::shared_ptr<ui::Window> &win, ui::Window::Geometry want) {
    return RunUntil([&] {
      const ui::Window::Geometry g = win->GetGeometry();
      return g.x == want.x && g.y == want.y && g.width == want.width && g.height == want.height;
    });
  };
  const auto text = [](const ui::Window::Geometry &g) {
    return std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
           std::to_string(g.height);
  };
  w->Move(400, 300);
  ASSERT_TRUE(at(w, {400, 300, 480, 320})) << text(w->GetGeometry());

  std::shared_ptr<ui::Window> dialog;
  gApp->OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });
  EXPECT_TRUE(Eval(w, "openDialog('app://testpages/dialog.html', false); return true").ok);
  ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; }));
  EXPECT_TRUE(at(dialog, {480, 360, 320, 200})) << text(dialog->GetGeometry());

  const struct {
    const char *what;
    bool openerShown;
    int openerX, width, height;
    ui::Window::Geometry want;
  } cases[] = {
      {"over the opener", true, 400, 200, 100, {540, 410, 200, 100}},
      {"wider than an opener at the screen's edge", true, 0, 600, 100, {0, 410, 600, 100}},
      {"taller than the screen", true, 400, 200, screenH + 500, {540, 0, 200, screenH}},
      {"over the screen, the opener hidden", false, 400, 200, 100, {(screenW - 200) / 2, (screenH - 100) / 2, 200, 100}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.openerShown) {
      w->Show();
      w->Move(c.openerX, 300);
      ASSERT_TRUE(at(w, {c.openerX, 300, 480, 320})) << text(w->GetGeometry());
    } else {
      w->Hide();
    }
    dialog->CenterOnOpener(c.width, c.height);
    EXPECT_TRUE(at(dialog, c.want)) << text(dialog->GetGeometry());
  }
  w->Show();
  gApp->OnDialog(nullptr);
}

// A dialog whose window name says it fits itself ("<kind>-fit-…") stays
// unmapped, its page laid out at the size it opened with, until the page
// gives it its size: the user never sees it jump. It shows at that size
// (and the dialog watcher hears of it only then); a page that never sizes
// its window still gets it shown, after a bounded wait.
TEST_F(UiEngine, ADialogThatFitsItselfShowsOnlyOnceSized) {
  auto w = Open("app://testpages/index.html");
  std::vector<std::shared_ptr<ui::Window>> shown;
  gApp->OnDialog([&](std::shared_ptr<ui::Window> d) { shown.push_back(std::move(d)); });
  const auto opened = [&](const std::string &name) -> std::shared_ptr<ui::Window> {
    if (!Eval(w, "window.open('app://testpages/dialog.html', '" + name + "', 'width=320,height=200'); return true").ok)
      return nullptr;
    std::shared_ptr<ui::Window> dialog;
    RunUntil([&] {
      for (auto &win : gApp->Windows()) {
        if (win != w && win->Uri() == "app://testpages/dialog.html" &&
            std::find(shown.begin(), shown.end(), win) == shown.end() && win->IsOpen()) {
          ui::Result r = Eval(win, "return document.readyState === 'complete' && window.name === '" + name + "';");
          if (r.ok && r.json == "true") dialog = win;
        }
      }
      return dialog != nullptr;
    });
    return dialog;
  };
  auto dialog = opened("modal-fit-1");
  ASSERT_NE(dialog, nullptr);
  // Loaded and laid out at its opening size, and not shown.
  EXPECT_EQ(EvalOk(dialog, "return [window.innerWidth, window.innerHeight];"), "[320,200]");
  EXPECT_FALSE(dialog->IsVisible());
  EXPECT_TRUE(shown.empty());
  dialog->CenterOnOpener(300, 120);
  EXPECT_TRUE(RunUntil([&] { return shown.size() == 1 && shown[0] == dialog && dialog->IsVisible(); }));
  EXPECT_TRUE(RunUntil([&] {
    const ui::Window::Geometry g = dialog->GetGeometry();
    return g.width == 300 && g.height == 120 && EvalOk(dialog, "return window.innerHeight;") == "120";
  })) << dialog->GetGeometry().width << "x" << dialog->GetGeometry().height;

  // A page that never sizes its window.
  auto never = opened("window-fit-2");
  ASSERT_NE(never, nullptr);
  EXPECT_TRUE(RunUntil([&] { return shown.size() == 2 && shown[1] == never && never->IsVisible(); }));
  gApp->OnDialog(nullptr);
}

TEST_F(UiEngine, WindowStateAndClosing) {
  auto w = Open("app://testpages/index.html");
  w->SetTitle("Renamed");
  EXPECT_EQ(w->Title(), "Renamed");
  EXPECT_TRUE(w->IsVisible());
  w->Hide();
  EXPECT_FALSE(w->IsVisible());
  w->Raise();
  EXPECT_TRUE(w->IsVisible());
  w->SetKeepAbove(true);
  w->Resize(500, 300);
  EXPECT_TRUE(RunUntil([&] { return w->GetGeometry().width == 500 && w->GetGeometry().height == 300; }))
      << w->GetGeometry().width << "x" << w->GetGeometry().height;

  int closed = 0;
  w->OnClosed([&] { ++closed; });
  // The page closes its own window (after its answer has gone back).
  EXPECT_TRUE(Eval(w, "setTimeout(() => window.close(), 0)").ok);
  ASSERT_TRUE(RunUntil([&] { return !w->IsOpen(); }));
  EXPECT_EQ(closed, 1);
  // The handle outlives the window; its calls do nothing or fail.
  w->Close();
  w->SetTitle("x");
  EXPECT_EQ(w->Title(), "");
  EXPECT_FALSE(Eval(w, "return 1").ok);
  ui::Result r = Wait([&](ui::Done done) { w->Call("onWorkerEvent", "[]", std::move(done)); });
  EXPECT_EQ(r.error, "window closed");
  EXPECT_EQ(closed, 1);
}

}  // namespace
