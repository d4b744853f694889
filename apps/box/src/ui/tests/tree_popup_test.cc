/*
 * The notification popup and the tree widget of the box "tp" in real
 * windows under Xvfb. The popup's owner is a test page whose clock the test
 * drives, so lifetimes are checked without waiting; the popup itself is a
 * real window the page opens, read through its own script. The tree is
 * filled, expanded and walked by keys in a page that records its events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "desktop_scheme.h"
#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::EvalOk;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::Wait;

// The App is made by the page tests' environment of this program.
ui::App &App() { return *ui::App::Current(); }

// Polls `body` until it gives `expected`; gives the last answer.
std::string EvalUntil(const std::shared_ptr<ui::Window> &w, const std::string &body, const std::string &expected) {
  std::string last;
  RunUntil([&] {
    ui::Result r = Wait([&](ui::Done done) { w->Evaluate(body, std::move(done)); });
    last = r.ok ? r.json : "error: " + r.error;
    return last == expected;
  });
  return last;
}

constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";

constexpr const char *kPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<link rel="stylesheet" href="app://tp/treeWidget.css">
</head><body>
<div id="tree" class="treeWidget" style="height: 80px; width: 200px"></div>
</body></html>)";

class TreePopup : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::WindowOptions options = pagetest::TestWindowOptions();
    window_ = App().CreateWindow(options);
    window_->Show();
    ui::Result r = Wait([&](ui::Done done) {
      window_->OnLoaded(std::move(done));
      window_->LoadHtml(kPage, "app://pagetests/tree_popup.html");
    });
    ASSERT_TRUE(r.ok) << r.error;
    App().OnDialog([this](std::shared_ptr<ui::Window> d) { popup_ = std::move(d); });
  }
  void TearDown() override {
    App().OnDialog(nullptr);
    for (auto &w : App().Windows()) w->Close();
  }
  std::string Eval(const std::string &body) { return EvalOk(window_, body); }

  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::Window> popup_;
};

// ---------------------------------------------------------------------------
// Notification popup

// The owner page's popup object on a clock the test sets (window.t).
constexpr const char *kMakePopup = R"(
  const { Notifications } = await import("app://tp/notifications.js");
  window.t = 1700000000000;
  window.closedAt = [];
  window.n = new Notifications({ now: () => window.t });
  n.setCloseCallBack((at) => closedAt.push(at));
)";

// What the popup window shows: each block's classes and text, the headline.
constexpr const char *kPopupView = R"(
  const blocks = Array.from(document.querySelectorAll("#messages > .message"));
  return [blocks.map((b) => b.className + ":" + b.querySelector(".text").textContent),
          document.getElementById("headline").innerHTML];)";

TEST_F(TreePopup, PopupShowsLevelsAsTextAndExpiresByLifetime) {
  EXPECT_EQ(Eval(std::string(kMakePopup) + R"(
    n.setHeadLineCallBack((r) => "<b>Notification</b> " + r.current + "/" + r.count);
    const first = n.info("copied");
    const second = n.warn("logging on");
    const third = n.alert()" + Q(kHostile) + R"();
    return [first !== null && typeof first === "object", second === undefined, third === undefined,
            n.messages.map((m) => [m.level, m.important, m.endTime - t]), n.current];)"),
            R"([true,true,true,[[0,false,20000],[1,true,3600000],[2,true,3600000]],2])");
  ASSERT_TRUE(RunUntil([&] { return popup_ != nullptr; }));
  // The hostile text stays text in the popup; the current block is the
  // newest; the headline is the callback's mark-up.
  const std::string shown = std::string(R"([["message info:copied","message warning:logging on",)") +
                            R"("message alert current:)" + kHostile + R"("],"<b>Notification</b> 3/3"])";
  EXPECT_EQ(EvalUntil(popup_, kPopupView, shown), shown);
  EXPECT_EQ(EvalOk(popup_, "return [document.querySelectorAll('img').length, window.pwned === undefined];"),
            "[0,true]");

  // One millisecond before the information's end it stays; at its end it
  // goes and the current index follows the alert it pointed at.
  EXPECT_EQ(Eval(R"(t += 19999; n.checkExpiry(); const before = n.messages.length;
                    t += 1; n.checkExpiry();
                    return [before, n.messages.map((m) => m.caption.length), n.current, n.isOpen];)"),
            "[3,[10,34],1,true]");
  EXPECT_EQ(EvalUntil(popup_, "return document.getElementById('headline').textContent;", "\"Notification 2/2\""),
            "\"Notification 2/2\"");

  // The last expiry closes the popup and hands over its location; the next
  // message opens it again at that location.
  EXPECT_EQ(Eval(R"(window.at = n.getLocation();
                    t += 3600000; n.checkExpiry();
                    return [n.isOpen, closedAt.length === 1 && JSON.stringify(closedAt[0]) === JSON.stringify(at)];)"),
            "[false,true]");
  ASSERT_TRUE(RunUntil([&] { return App().Windows().size() == 1; }));
  popup_ = nullptr;
  EXPECT_EQ(Eval(R"(const again = n.warn("again");
                    return [n.isOpen, again !== undefined, JSON.stringify(n.getLocation()) === JSON.stringify(at)];)"),
            "[true,true,true]");
  ASSERT_TRUE(RunUntil([&] { return popup_ != nullptr; }));
  EXPECT_EQ(EvalUntil(popup_, kPopupView, R"([["message warning current:again"],"<b>Notification</b> 1/1"])"),
            R"([["message warning current:again"],"<b>Notification</b> 1/1"])");
}

TEST_F(TreePopup, PopupKeepsThirtyRenewsRepeatsAndPages) {
  EXPECT_EQ(Eval(std::string(kMakePopup) + R"(
    const out = [];
    // 29 alerts and one information: the 31st message pushes out the information.
    for (let i = 0; i < 30; i++) (i === 5 ? n.info("info") : n.alert("a" + i));
    n.alert("a30");
    out.push([n.messages.length, n.messages.some((m) => m.caption === "info"), n.messages[29].caption]);
    // All alerts: the oldest alert goes.
    n.alert("a31");
    out.push([n.messages.length, n.messages[0].caption, n.current]);

    n.close();
    return out;)"),
            R"([[30,false,"a30"],[30,"a1",29]])");
  ASSERT_TRUE(RunUntil([&] { return App().Windows().size() == 1; }));
  popup_ = nullptr;

  // The same text again renews the listed message and adds none; a repeat
  // at a lower level neither shortens nor lowers it.
  EXPECT_EQ(Eval(R"(const out = [];
    n.warn("same");
    t += 1000;
    n.warn("same");
    n.info("same");
    out.push([n.messages.length, n.messages[0].endTime - t, n.messages[0].level]);
    n.info("twice"); n.alert("twice");
    out.push([n.messages.length, n.messages[1].level, n.messages[1].endTime - t]);
    return out;)"),
            R"([[1,3600000,1],[2,2,3600000]])");

  // Paging from the popup's keys: Left moves to the previous message and
  // extends every lifetime by 3 s; Escape closes and discards all.
  ASSERT_TRUE(RunUntil([&] { return popup_ != nullptr && popup_->IsOpen(); }));
  EXPECT_EQ(EvalUntil(popup_, "return document.querySelectorAll('#messages > .message').length;", "2"), "2");
  EXPECT_EQ(EvalOk(popup_, R"(document.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft" }));
                            return true;)"),
            "true");
  EXPECT_EQ(EvalUntil(window_, "return [n.current, n.messages.map((m) => m.endTime - t)];",
                      "[0,[3603000,3603000]]"),
            "[0,[3603000,3603000]]");
  EXPECT_EQ(Eval(R"(n.next(); n.next(); return n.current;)"), "1");
  EvalOk(popup_, R"(document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); return true;)");
  EXPECT_EQ(EvalUntil(window_, "return [n.isOpen, n.messages.length, closedAt.length];", "[false,0,2]"),
            "[false,0,2]");
  EXPECT_TRUE(RunUntil([&] { return !popup_->IsOpen(); }));
}

// Informations told together (the summary of a notifier pass) open the
// popup on the first of them, not on its last page; a single message told
// later shows itself. The popup page speaks its owner's language.
TEST_F(TreePopup, ABatchOpensOnItsFirstMessageInTheOwnersLanguage) {
  for (const char *lang : {"de", "zh"}) {
    Eval(std::string(kMakePopup) + "document.documentElement.lang = " + Q(lang) + R"(;
      n.setHeadLineCallBack((r) => r.current + "/" + r.count);
      n.infoAll(["3 files added", "2 folders added"]);
      return true;)");
    ASSERT_TRUE(RunUntil([&] { return popup_ != nullptr; }));
    const std::string view = R"(
      return [Array.from(document.querySelectorAll("#messages > .message.current"), (b) => b.textContent),
              document.getElementById("headline").textContent, document.documentElement.lang];)";
    const std::string first = std::string(R"([["3 files added"],"1/2",)") + Q(lang) + "]";
    EXPECT_EQ(EvalUntil(popup_, view, first), first) << lang;
    Eval("n.info('later'); return true;");
    const std::string later = std::string(R"([["later"],"3/3",)") + Q(lang) + "]";
    EXPECT_EQ(EvalUntil(popup_, view, later), later) << lang;
    Eval("n.close(); return true;");
    ASSERT_TRUE(RunUntil([&] { return App().Windows().size() == 1; }));
    popup_ = nullptr;
  }
}

// The popup is a notification of the desktop: no frame, kept above the
// other windows, named in the task list by its headline's text, and on the
// desktop's colour scheme (dark grounds under light text on a dark one).
TEST_F(TreePopup, PopupIsAFramelessNotificationNamedByItsHeadlineInTheDesktopsScheme) {
  Eval(std::string(kMakePopup) + R"(
    n.setHeadLineCallBack((r) => "<b>Meldung</b> " + r.current + "/" + r.count);
    n.info("copied"); n.warn("careful"); n.alert("stop");
    return true;)");
  ASSERT_TRUE(RunUntil([&] { return popup_ != nullptr; }));
  EXPECT_TRUE(popup_->IsNotification());
  EXPECT_FALSE(popup_->IsDecorated());
  EXPECT_TRUE(popup_->IsKeepAbove());
  EXPECT_TRUE(RunUntil([&] { return popup_->Title() == "Meldung 3/3"; })) << popup_->Title();
  Eval("n.previous(); return true;");
  EXPECT_TRUE(RunUntil([&] { return popup_->Title() == "Meldung 2/3"; })) << popup_->Title();
  // Dialogs keep their frame.
  EXPECT_TRUE(window_->IsDecorated());
  EXPECT_FALSE(window_->IsNotification());

  const auto look = [&](bool dark) {
    pagetest::PreferDarkDesktop(dark);
    std::string seen;
    RunUntil([&] {
      seen = EvalOk(popup_, std::string("const dark = ") + (dark ? "true" : "false") + R"js(;
        if (matchMedia("(prefers-color-scheme: dark)").matches !== dark) return null;
        const lum = (c) => {
          const [r, g, b] = c.match(/[\d.]+/g).map(Number);
          return Math.round(100 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255) / 100;
        };
        const blocks = Array.from(document.querySelectorAll("#messages > .message"));
        return [document.body, ...blocks].map((el) => {
          const css = getComputedStyle(el);
          return [lum(css.backgroundColor), lum(css.color)];
        });)js");
      return seen != "null";
    });
    return seen;
  };
  const std::string light = look(false);
  const std::string dark = look(true);
  pagetest::PreferDarkDesktop(false);
  if (light == "null") GTEST_SKIP() << "this desktop's theme is dark of itself";
  ASSERT_NE(dark, "null") << "the popup never saw the dark preference";
  // Body, information, warning, alert: [ground, text] luminances.
  EXPECT_EQ(Eval("const light = " + light + ", dark = " + dark + R"(;
    const bad = [];
    ["body", "info", "warning"].forEach((what, i) => {
      if (!(light[i][0] > 0.6 && light[i][1] < 0.3)) bad.push("light " + what + " " + light[i]);
    });
    ["body", "info", "warning", "alert"].forEach((what, i) => {
      if (!(dark[i][0] < 0.3 && dark[i][1] > 0.7)) bad.push("dark " + what + " " + dark[i]);
    });
    if (!(light[3][0] < 0.3 && light[3][1] > 0.7)) bad.push("light alert " + light[3]);
    return bad;)"),
            "[]");
}

// ---------------------------------------------------------------------------
// Tree widget

// Two boxes; box 1 holds folders 11 (with 111, 112) and 12 (with 121),
// box 2 holds 21. Box 2's caption and path are hostile.
std::string TreeData() {
  return R"([
    {"FileId": 1, "FileName": "Alpha", "BoxUid": "u1", "BoxPath": "/Alpha", "Icon": "icoBoxOwn", "Files": [
      {"FileId": 11, "FileName": "Docs", "BoxUid": "u1", "BoxPath": "/Alpha/Docs", "Icon": "icoFolder", "Files": [
        {"FileId": 111, "FileName": "A", "BoxUid": "u1", "BoxPath": "/Alpha/Docs/A", "Icon": "icoFolder", "Files": []},
        {"FileId": 112, "FileName": "B", "BoxUid": "u1", "BoxPath": "/Alpha/Docs/B", "Icon": "icoFolder", "Files": []}]},
      {"FileId": 12, "FileName": "Pics", "BoxUid": "u1", "BoxPath": "/Alpha/Pics", "Icon": "icoFolder", "Files": [
        {"FileId": 121, "FileName": "C", "BoxUid": "u1", "BoxPath": "/Alpha/Pics/C", "Icon": "icoFolder", "Files": []}]}]},
    {"FileId": 2, "FileName": )" + Q(kHostile) + R"(, "BoxUid": "u2", "BoxPath": )" + Q(std::string("/") + kHostile) +
         R"(, "Icon": "icoBox", "Files": [
      {"FileId": 21, "FileName": "D", "BoxUid": "u2", "BoxPath": "/x/D", "Icon": "icoFolder", "Files": []}]}
  ])";
}

// Makes the tree, records its events in window.ev, defines fill(state),
// built() (the ids of built headers) and key(name).
std::string MakeTree() {
  return "const data = " + TreeData() + R"(;
    const { TreeWidget, getExpandInfo } = await import("app://tp/treeWidget.js");
    window.getExpandInfo = getExpandInfo;
    window.tree = TreeWidget.attach(document.getElementById("tree"));
    window.ev = [];
    for (const type of ["change", "expand", "activate"])
      tree.el.addEventListener(type, (e) => ev.push(type === "expand" ? "expand" : type + ":" + e.detail.id));
    window.map = { id: "FileId", caption: "FileName", children: "Files", icon: "Icon", data: "BoxUid", path: "BoxPath" };
    window.data = data;
    window.fill = (state, d = data) => { ev = []; tree.fillTree(d, map, state); return ev.join(); };
    window.built = () => Array.from(tree.el.querySelectorAll(".sctElementHeader"), (h) => h.getAttribute("name")).join();
    window.key = (k) => { tree.el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })); };
    window.marked = () => tree.el.querySelector(".sctMarked")?.getAttribute("name") ?? "";
  )";
}

TEST_F(TreePopup, TreeFillsLazilyAndRestoresItsExpandState) {
  struct Case {
    const char *state;
    const char *built;   // headers in the document after the fill
    const char *marked;  // the marked header
    const char *info;    // getExpandInfo right after
  };
  const Case cases[] = {
      {"[]", "1,2", "1", R"([{"id":"1"}])"},
      {R"(["1","11",{"id":"111"}])", "1,11,111,112,12,2", "111", R"(["1","11",{"id":"111"}])"},
      // a nested expansion inside a collapsed box is kept, not built
      {R"(["12",{"id":"2"}])", "1,2", "2", R"(["12",{"id":"2"}])"},
      // gone ids and ids of entries without children are dropped; a gone
      // selection marks the first header; an unreadable state is empty
      {R"(["999","111",{"id":"999"}])", "1,2", "1", R"([{"id":"1"}])"},
      {"{{not json", "1,2", "1", R"([{"id":"1"}])"},
  };
  Eval(MakeTree());
  for (const auto &c : cases) {
    EXPECT_EQ(Eval("const events = fill(" + Q(c.state) + "); return [built(), marked(), getExpandInfo(), events];"),
              std::string("[") + Q(c.built) + "," + Q(c.marked) + "," + Q(c.info) + ",\"change:" + c.marked + "\"]")
        << c.state;
  }

  // Expanding box 1 by its toggle builds its children once, with folder 12
  // open as the state remembered; an empty list sends change with id 0.
  EXPECT_EQ(Eval(R"(fill('["12",{"id":"2"}]'); ev = [];
                    tree.el.querySelector(".sctHeaderPlus").click();
                    const open = built();
                    tree.el.querySelector(".sctHeaderPlus").click();
                    const info = getExpandInfo();
                    const events = ev.join();
                    const emptied = fill("[]", []);
                    return [open, events, info, emptied, getExpandInfo(), JSON.stringify(tree.selection)];)"),
            R"(["1,11,12,121,2","expand,expand","[\"12\",{\"id\":\"2\"}]","change:0","[]",)"
            R"("{\"id\":0,\"data\":\"\",\"path\":\"\"}"])");

  // A refill with fresh data and the tree's own state keeps the mark, the
  // expansion and the scroll position; the hostile box name stays text.
  EXPECT_EQ(Eval(R"(fill('["1","11","12",{"id":"121"}]');
                    tree.el.scrollTop = 40;
                    const top = tree.el.scrollTop;
                    const fresh = structuredClone(data);
                    fresh[0].Files[1].Files.push({ FileId: 122, FileName: "New", BoxUid: "u1", BoxPath: "/Alpha/Pics/New",
                                                   Files: [] });
                    const events = fill(getExpandInfo(), fresh);
                    const h2 = tree.el.querySelector('.sctElementHeader[name="2"]');
                    const hostile = )" + Q(kHostile) + R"(;
                    return [top > 0, tree.el.scrollTop === top, marked(), events, built(),
                            tree.el.querySelectorAll("img").length, h2.textContent === hostile,
                            h2.getAttribute("path") === "/" + hostile, window.pwned === undefined];)"),
            R"([true,true,"121","change:121","1,11,111,112,12,121,122,2",0,true,true,true])");
}

TEST_F(TreePopup, TreeKeysMoveTheMarkExpandAndActivate) {
  Eval(MakeTree());
  struct Step {
    const char *key;
    const char *marked;
    const char *events;
  };
  const Step steps[] = {
      {"ArrowUp", "1", ""},                 // first header: the mark stays
      {"ArrowRight", "1", "expand"},        // expands box 1, building its children
      {"ArrowRight", "1", ""},              // already open
      {"ArrowDown", "11", "change:11"},     // into the first child
      {"ArrowRight", "11", "expand"},
      {"ArrowDown", "111", "change:111"},
      {"ArrowDown", "112", "change:112"},
      {"ArrowDown", "12", "change:12"},     // out to the parent's next sibling
      {"ArrowUp", "112", "change:112"},     // back into the open sibling's last entry
      {"ArrowUp", "111", "change:111"},
      {"ArrowUp", "11", "change:11"},
      {"ArrowLeft", "11", "expand"},        // collapses folder 11
      {"ArrowDown", "12", "change:12"},     // skips the collapsed children
      {"ArrowDown", "2", "change:2"},
      {"ArrowDown", "2", ""},               // last visible entry: the mark stays
      {"Enter", "2", "activate:2"},
      {"Tab", "2", ""},                     // other keys are the page's
  };
  Eval("fill('[]'); return true;");
  for (const auto &s : steps) {
    EXPECT_EQ(Eval(std::string("ev = []; key(") + Q(s.key) + "); return [marked(), ev.join()];"),
              std::string("[") + Q(s.marked) + "," + Q(s.events) + "]")
        << s.key << " to " << s.marked;
  }
  EXPECT_EQ(Eval("return [getExpandInfo(), JSON.stringify(tree.selection)];"),
            R"(["[\"1\",{\"id\":\"2\"}]","{\"id\":2,\"data\":\"u2\",\"path\":\"/<img src=x onerror=window.pwned=1>\"}"])");
}

}  // namespace
