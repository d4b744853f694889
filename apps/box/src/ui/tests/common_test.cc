/*
 * The common page base (app://ts/common.js) in a real window under Xvfb: a
 * page of the box "commontests" imports it, the window's natives keep the
 * GUI settings in a map and record the window operations the page asks
 * for, and each test reads what the page did through Window::Evaluate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::Q;
using pagetest::RunUntil;
using pagetest::Wait;

constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";

class Common : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = pagetest::NewWindow();
    DefineHost();
    ui::Result r = pagetest::OpenPage(window_, "app://commontests/index.html");
    ASSERT_TRUE(r.ok) << r.error;
  }
  void TearDown() override { pagetest::CloseAll(); }

  // The natives of the settings and the window operations, as the shell
  // and the host define them, over this fixture's state.
  void DefineHost() {
    host_.logLang = true;
    host_.Define(window_);
    window_->DefineNative("windowGeometry", [this](const std::string &) {
      return ui::Result::Ok(R"({"x":)" + std::to_string(geometry_[0]) + R"(,"y":)" + std::to_string(geometry_[1]) +
                            R"(,"w":)" + std::to_string(geometry_[2]) + R"(,"h":)" +
                            std::to_string(geometry_[3]) + "}");
    });
    window_->DefineNative("windowState",
                          [this](const std::string &) { return ui::Result::Ok(std::to_string(state_)); });
    for (const char *name : {"setWindowGeometry", "setWindowState", "setKeepAbove", "raiseWindow"}) {
      window_->DefineNative(name, [this, name](const std::string &json) {
        host_.Record(name, json);
        return ui::Result::Ok(std::string(name) == "setKeepAbove" ? "false" : "true");  // keep above: as it was
      });
    }
  }

  std::string Eval(const std::string &body, const std::shared_ptr<ui::Window> &w = nullptr) {
    return pagetest::EvalOk(w ? w : window_, body);
  }
  std::string Setting(const std::string &section, const std::string &key) { return host_.Setting(section, key); }

  pagetest::FakeHost host_;
  std::shared_ptr<ui::Window> window_;
  int geometry_[4] = {100, 120, 640, 480};
  int state_ = 1;
};

TEST_F(Common, SmallHelpers) {
  struct Case {
    const char *expression, *json;
  };
  const Case cases[] = {
      {"c.compareVersion('5.0.6.7557', '5.0.7')", "-1"},
      {"c.compareVersion('5.0.7', '5.0.7')", "0"},
      {"c.compareVersion('5.0.7.1', '5.0.7')", "1"},
      {"c.compareVersion('5.10', '5.9')", "1"},  // numbers, not text
      {"c.compareVersion('5.0-beta', '5.0-alpha')", "1"},
      {"c.compareVersion('5_1', '5.1')", "0"},
      {"c.compareVersion('', '1')", "-1"},
      {"c.filePartFromBoxPath('Box/a/b.txt')", R"("a/b.txt")"},
      {"c.filePartFromBoxPath('Box')", R"("")"},
      {"c.filePartFromBoxPath('Box/')", R"("")"},
      {"[c.isHex('0aF9'), c.isHex(''), c.isHex('abc'), c.isHex('0g'), c.isHex(' 0a'), c.isHex(12)]",
       "[true,false,false,false,false,false]"},
      {"c.getRoleList().map((r) => [r.val, r.token])", R"([[1,"Admin_1"],[3,"Read_3"],[4,"Write_4"]])"},
      {"c.getRoleList(true).map((r) => r.token)", R"(["Admin_1","Read_3","Write_4","Owner_5"])"},
      {"[c.providerCanShare(null), c.providerCanShare({}), c.providerCanShare({ProviderVersion: '5.0.6.9'}),"
       " c.providerCanShare({ProviderVersion: '5.0.7'}), c.providerCanShare({ProviderVersion: '6'})]",
       "[false,false,false,true,true]"},
      {"c.getFormattedDate(new Date(2024, 0, 2, 3, 4, 5))", R"("2024-01-02 03:04:05")"},
      {"[c.EventTypes.map[247], c.EventTypes.map[274], Object.keys(c.EventTypes).includes('map')]",
       R"(["Started","Notification",false])"},
      {"['a/b', '..', '.', '', '  ', 'a\\u0000b', 'a..b', 'Box 1'].map((n) => c.validateBoxName(n)?.ec ?? 0)",
       "[328,328,328,328,328,328,0,0]"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Eval(std::string("const c = await import(\"app://ts/common.js\");\nreturn ") + c.expression + ";"),
              c.json)
        << c.expression;
  }
}

TEST_F(Common, BoxValidationShowsEachCodeClassWithTheNameAsText) {
  struct Case {
    const char *res;  // the native's result object
    int code;
    const char *shown;  // "" when no message shows
  };
  const std::string hostileJson = vx::utils::JSONEscape(vx::utils::JSONEscape(kHostile));
  const std::string taken = R"({"status":"ERROR","ec":306,"desc":"{\"boxname\":\")" + hostileJson + R"(\"}"})";
  const std::string noDesc = R"({"status":"ERROR","ec":302})";
  const Case cases[] = {
      {R"({"status":"OK"})", 0, ""},
      {taken.c_str(), 306, "You already have a koravel named '<img src=x onerror=window.pwned=1>'."},
      // Without a description the detail is the box name.
      {noDesc.c_str(), 302, "You already have a file or folder named '<img src=x onerror=window.pwned=1>'."},
      // A description that reads as no JSON stays text.
      {R"({"status":"ERROR","ec":302,"desc":"{not json"})", 302, "named '{not json'"},
      // Any other code: the general text with the box name.
      {R"({"status":"ERROR","ec":60,"desc":"x"})", 60,
       "There's been a problem adding koravel '<img src=x onerror=window.pwned=1>'."},
      // A name that would leave the box root never reaches a native; the
      // refusal speaks of the box's name, not of a file name.
      {"c.validateBoxName('../x')", 328, "The koravel name '../x' is invalid. Please choose another name."},
      {R"({"status":"ERROR","ec":328,"desc":""})", 328,
       "The koravel name '<img src=x onerror=window.pwned=1>' is invalid."},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Eval("const c = await import(\"app://ts/common.js\");\nconst res = " + std::string(c.res) +
                   ";\nconst name = " + Q(kHostile) + ";\nconst want = " + Q(c.shown) + R"(;
      await c.commonReady(window);
      const done = c.handleBoxValidation(res, name);
      await new Promise((r) => setTimeout(r, 0));
      const box = document.querySelector("dialog.vx-msgbox");
      const seen = box && box.querySelector(".vx-msgbox-title").textContent === "koravel Manager" &&
                   box.querySelector(".vx-msgbox-content").textContent.includes(want) &&
                   box.querySelector("img") === null;
      box?.querySelector("button").click();
      return [await done, box ? seen : null, window.pwned === undefined];)"),
              "[" + std::to_string(c.code) + "," + (c.shown[0] ? "true" : "null") + ",true]")
        << c.res;
  }
}

TEST_F(Common, WindowGeometryIsSavedAndRestoredThroughTheSettings) {
  const std::string kStart = "const c = await import(\"app://ts/common.js\"); await c.commonReady(window);\n";
  // Saved: the outer frame, the state and the frameset's tracks.
  EXPECT_EQ(Eval(kStart + "return c.windowSave(window, 'manageWin');"), "true");
  EXPECT_EQ(Setting("manageWin", "x") + " " + Setting("manageWin", "y") + " " + Setting("manageWin", "w") + " " +
                Setting("manageWin", "h") + " " + Setting("manageWin", "s") + " " +
                Setting("manageWin", "splitter_split"),
            "100 120 640 480 1 200px,4px,300px");

  // Nothing is saved while the window is minimized.
  state_ = 2;
  geometry_[0] = 5;
  EXPECT_EQ(Eval(kStart + "return c.windowSave(window, 'manageWin');"), "false");
  EXPECT_EQ(Setting("manageWin", "x"), "100");
  state_ = 1;

  // Restored: state, place (a negative y as 0), size, and the tracks; an
  // unreadable stored value stays as it is.
  host_.settings[{"manageWin", "y"}] = "-30";
  host_.settings[{"manageWin", "s"}] = "3";
  geometry_[1] = 6;
  geometry_[2] = 320;
  geometry_[3] = 200;
  host_.calls.clear();
  EXPECT_EQ(Eval(kStart + R"JS(const el = document.getElementById("split");
      el.style.gridTemplateColumns = "10px 4px 10px";
      const size = (t) => Object.values(c.getWindowSize(t));
      const before = size("manageWin");
      const done = c.windowRestore(window, "manageWin", false);
      const bad = c.applyFramesetState(el, "1px,url(x)");
      return [before, done, bad, c.framesetState(el), size("nothing stored"),
              c.windowRestore(window, "nothing stored", false)];)JS"),
            R"([[100,0,640,480,3],true,false,"200px,4px,300px",[null,null,null,null,1],false])");
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"setWindowState[3]", "setWindowGeometry[100,0,320,200]",
                                              "setWindowGeometry[100,0,640,480]"}));

  // With winRestoreBroken only the main window keeps its geometry.
  host_.restoreBroken = true;
  host_.calls.clear();
  EXPECT_EQ(Eval(kStart + R"(return [c.windowSave(window, "manageWin"), c.windowRestore(window, "manageWin", false),
                                     c.windowSave(window, "mainWin")];)"),
            "[false,false,true]");
  EXPECT_EQ(Setting("manageWin", "x"), "100");
  EXPECT_EQ(Setting("mainWin", "x"), "5");
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(Common, TrayRestoresTheStateTheWindowHadWhenHidden) {
  state_ = 3;
  EXPECT_EQ(Eval(R"(const c = await import("app://ts/common.js"); await c.commonReady(window);
                    c.trayHide();
                    return c.ctx.lastWindowState;)"),
            "3");
  // Hidden again while minimized: the state before stays remembered.
  state_ = 2;
  host_.calls.clear();
  Eval(R"(const c = await import("app://ts/common.js"); c.trayHide(); c.trayRestore(); return true;)");
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"setWindowState[0]", "setWindowState[3]", "setKeepAbove[true]",
                                              "setKeepAbove[false]", "raiseWindow[]"}));
}

// A dialog whose page fits itself opens unmapped at its width and shows
// once, already at the height its content takes and centred on where its
// opener placed it (the stored geometry): the one geometry asked of it
// before it shows is the fitted one, and nothing moves it after.
TEST_F(Common, DialogThatFitsItselfShowsOnlyAtItsFittedSize) {
  host_.settings[{"manageWin", "x"}] = "30";
  host_.settings[{"manageWin", "y"}] = "40";
  host_.settings[{"manageWin", "w"}] = "640";
  host_.settings[{"manageWin", "h"}] = "300";
  // The window natives of the real windows, as the host defines them.
  auto calling = [] { return ui::App::Current()->CallingWindow(); };
  window_->DefineNative("windowGeometry", [calling](const std::string &) {
    const auto w = calling();
    if (!w) return ui::Result::Fail("no window");
    const auto g = w->GetGeometry();
    return ui::Result::Ok(R"({"x":)" + std::to_string(g.x) + R"(,"y":)" + std::to_string(g.y) + R"(,"w":)" +
                          std::to_string(g.width) + R"(,"h":)" + std::to_string(g.height) + "}");
  });
  window_->DefineNative("setWindowGeometry", [this, calling](const std::string &json) {
    host_.Record("setWindowGeometry", json);
    const auto a = pagetest::Args(json);
    const auto w = calling();
    if (!w || a.size() != 4) return ui::Result::Fail("takes x, y, width, height");
    w->Move(std::stoi(a[0]), std::stoi(a[1]));
    w->Resize(std::stoi(a[2]), std::stoi(a[3]));
    return ui::Result::Ok("true");
  });
  std::shared_ptr<ui::Window> dialog;
  std::vector<std::string> askedBeforeShown;
  ui::App::Current()->OnDialog([&](std::shared_ptr<ui::Window> d) {
    askedBeforeShown = host_.calls;
    dialog = std::move(d);
  });
  host_.calls.clear();
  Eval(R"(const c = await import("app://ts/common.js"); await c.commonReady(window);
          c.openDialog("app://html/firstStart.html", null, "manageWin");
          return true;)");
  ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; }));
  ASSERT_TRUE(pagetest::WaitReady(dialog));
  const int height = std::stoi(Eval(R"(const body = getComputedStyle(document.body);
      return Math.ceil(document.getElementById("content").getBoundingClientRect().bottom +
                       parseFloat(body.paddingBottom || "0"));)",
                                    dialog));
  // Centred on the stored 640 x 300 at (30, 40): its middle is (350, 190).
  const std::string fitted = "setWindowGeometry[100," + std::to_string(190 - height / 2) + ",500," +
                             std::to_string(height) + "]";
  auto geometryCalls = [](std::vector<std::string> calls) {
    std::erase_if(calls, [](const std::string &c) { return c.rfind("setWindowGeometry", 0) != 0; });
    return calls;
  };
  EXPECT_EQ(geometryCalls(askedBeforeShown), std::vector<std::string>{fitted});
  EXPECT_EQ(geometryCalls(host_.calls), std::vector<std::string>{fitted});
}

TEST_F(Common, DialogGetsTheParameterRecordAndReturnsAValue) {
  host_.settings[{"manageWin", "x"}] = "30";
  host_.settings[{"manageWin", "y"}] = "40";
  host_.settings[{"manageWin", "w"}] = "500";
  host_.settings[{"manageWin", "h"}] = "300";
  std::shared_ptr<ui::Window> dialog;
  ui::App::Current()->OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });
  const std::string result = Eval("const name = " + Q(kHostile) + R"(;
    const c = await import("app://ts/common.js");
    await c.commonReady(window);
    const { Lang } = await import("app://tp/lang.js");
    await Lang.setLanguage("de");
    const events = [];
    window.koravelEventCb = (code, number, text) => events.push([code, number, text]);
    const value = await c.openDialog("app://commontests/dialog.html",
                                     { name, list: [1, "zwei"], double: (n) => n * 2 }, "manageWin");
    const fields = ["lang", "docLang", "label", "title", "name", "list", "doubled", "logging", "windowTitle",
                    "sharedRootCtx", "parentIsOpener"];
    return [fields.map((f) => value[f]), events, document.title.includes("9.8.7")];)");
  ASSERT_NE(dialog, nullptr);
  const std::string hostile = std::string("\"") + kHostile + "\"";
  EXPECT_EQ(result, R"([["de","de","Einstellungen",true,)" + hostile +
                        R"(,[1,"zwei"],42,true,"manageWin",true,true],[[274,1,)" + hostile + "]],true]");
  // Placed at the stored geometry; saved again when it closed.
  EXPECT_NE(std::find(host_.calls.begin(), host_.calls.end(), "setWindowGeometry[30,40,500,300]"), host_.calls.end());
  EXPECT_NE(std::find(host_.calls.begin(), host_.calls.end(), "updateLang"), host_.calls.end());
  EXPECT_EQ(Setting("manageWin", "x") + " " + Setting("manageWin", "w"), "100 640");
}

}  // namespace
