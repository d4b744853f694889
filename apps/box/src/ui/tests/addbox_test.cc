/*
 * The add-box, delete and first-start dialogs (app://html/addBox.html,
 * deleteBox.html, firstStart.html) in real windows under Xvfb. A plain page
 * of the box "commontests" opens each one with the common page base's
 * openDialog, as the main page and the box dialogs do; its natives
 * validateNewBox, addBox and deleteBox answer from this fixture's tables and
 * record what they were asked. Each test drives the dialog through
 * Window::Evaluate and reads what it showed and what it handed back.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::Args;
using pagetest::AsText;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::S;
using pagetest::Wait;

constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";
constexpr const char *kOk = R"({"status":"OK"})";
constexpr const char *kLanguages[] = {"en", "de", "fr", "cn"};

class SmallDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = pagetest::NewWindow();
    DefineHost();
    pagetest::CollectDialogs(dialogs_);
    ui::Result r = pagetest::OpenPage(window_, "app://commontests/index.html");
    ASSERT_TRUE(r.ok) << r.error;
  }
  void TearDown() override {
    pagetest::CloseAll(true);
    dialogs_.clear();
  }

  void DefineHost() {
    host_.appVersion = "5.1.7";
    host_.keepWrites = false;
    host_.Define(window_);
    window_->DefineNative("validateNewBox", [this](const std::string &json) {
      auto a = Args(json);
      const std::string name = a.empty() ? "" : AsText(a[0]);
      calls_.push_back("validateNewBox " + name);
      auto it = validation_.find(name);
      return ui::Result::Ok(it == validation_.end() ? kOk : it->second);
    });
    window_->DefineNative("addBox", [this](const std::string &json) {
      auto a = Args(json);
      calls_.push_back("addBox " + (a.size() == 2 ? AsText(a[0]) + " | " + AsText(a[1]) : json));
      return ui::Result::Ok(addAnswer_);
    });
    // The window natives act on the calling window: the dialog here.
    window_->DefineNative("windowGeometry",
                          [](const std::string &) { return ui::Result::Ok(R"({"x":100,"y":100,"w":480,"h":360})"); });
    window_->DefineNative("setWindowGeometry", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() == 4)
        sized_.push_back(std::vector<int>{std::stoi(a[0]), std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3])});
      return ui::Result::Ok("true");
    });
    window_->DefineNative("deleteBox", [this](const std::string &json) {
      calls_.push_back("deleteBox " + json);
      return ui::Result::Ok(deleteAnswer_);
    });
    window_->DefineNative("setClipboard", [this](const std::string &json) {
      auto a = Args(json);
      clipboard_.push_back(a.empty() ? "" : AsText(a[0]));
      return ui::Result::Ok(kOk);
    });
  }

  std::string Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) { return pagetest::EvalOk(w, body); }

  // Opens page (a name of the html box) from the plain page in language
  // lang with the extra arguments written as script; the dialog once its
  // page is ready. The opener keeps what the dialog hands back in
  // window.dialogValue.
  std::shared_ptr<ui::Window> Open(const std::string &page, const std::string &lang = "en",
                                   const std::string &extraArgs = "null") {
    const size_t before = dialogs_.size();
    Eval(window_, R"(const c = await import("app://ts/common.js");
      if (!window.started) {
        window.started = true;
        await c.commonReady(window);
      }
      const { Lang } = await import("app://tp/lang.js");
      await Lang.setLanguage()" + Q(lang) + R"();
      window.dialogValue = undefined;
      c.openDialog("app://html/)" + page + R"(.html", )" + extraArgs + R"().then((v) => (window.dialogValue = { v }));
      return true;)");
    EXPECT_TRUE(RunUntil([&] { return dialogs_.size() > before; })) << page;
    if (dialogs_.size() <= before) return nullptr;
    auto d = dialogs_.back();
    EXPECT_TRUE(pagetest::WaitReady(d)) << page;
    return d;
  }

  // The value the dialog handed back once it has closed ("timed out" when
  // it stays).
  std::string Closed() {
    if (!RunUntil([&] { return Eval(window_, "return window.dialogValue !== undefined;") == "true"; }))
      return "timed out";
    return Eval(window_, "return window.dialogValue.v ?? null;");
  }
  // Whether the dialog is still open and has handed back nothing.
  bool StillOpen(const std::shared_ptr<ui::Window> &d) {
    return Eval(window_, "return window.dialogValue === undefined;") == "true" && d->IsOpen();
  }

  // The message box the dialog shows: [title, text, button ids, whether
  // anything in it became mark-up]; pressing the button `press` closes it.
  std::string Message(const std::shared_ptr<ui::Window> &d, const std::string &press) {
    if (!RunUntil([&] { return Eval(d, "return document.querySelector('dialog.vx-msgbox') !== null;") == "true"; }))
      return "no message";
    return Eval(d, R"(const box = document.querySelector("dialog.vx-msgbox");
      const seen = [box.querySelector(".vx-msgbox-title")?.textContent ?? "",
                    box.querySelector(".vx-msgbox-content").textContent,
                    Array.from(box.querySelectorAll("button"), (b) => b.dataset.id),
                    box.querySelector(".vx-msgbox-content *") !== null];
      box.querySelector("button[data-id=')" + press + R"(']").click();
      await new Promise((r) => setTimeout(r, 0));
      return seen;)");
  }

  // Types name and description into the add-box dialog and presses Ok.
  void Add(const std::shared_ptr<ui::Window> &d, const std::string &name, const std::string &desc = "") {
    Eval(d, "document.getElementById('boxName').value = " + Q(name) + ";\ndocument.getElementById('boxDesc').value = " +
                Q(desc) + ";\ndocument.getElementById('btnOk').click();\nreturn true;");
  }

  pagetest::FakeHost host_;
  std::shared_ptr<ui::Window> window_;
  std::vector<std::shared_ptr<ui::Window>> dialogs_;
  std::map<std::string, std::string> validation_;
  std::string addAnswer_ = R"({"status":"OK","data":"uid-new"})";
  std::string deleteAnswer_ = kOk;
  std::vector<std::string> calls_;
  std::vector<std::vector<int>> sized_;  // x, y, w, h asked for by setWindowGeometry
  std::vector<std::string> clipboard_;    // what setClipboard was given
};

// Every page built on the common page base answers Ctrl+Shift+F11 with
// the translation report of its own texts, on the clipboard.
TEST_F(SmallDialogs, TheTranslationReportAnswersCtrlShiftF11InTheDialogs) {
  for (const char *page : {"addBox", "firstStart"}) {
    clipboard_.clear();
    auto d = Open(page);
    ASSERT_NE(d, nullptr) << page;
    Eval(d, R"(document.dispatchEvent(new KeyboardEvent("keydown", { key: "F11", ctrlKey: true, shiftKey: true,
                                                                     bubbles: true }));
      return true;)");
    const std::string seen = Message(d, "ok");
    EXPECT_NE(seen.find("Translation report is placed to clipboard"), std::string::npos) << page << ": " << seen;
    ASSERT_EQ(clipboard_.size(), 1u) << page;
    // The page's own keys were all found; the table's others are unused here.
    EXPECT_EQ(clipboard_[0].rfind("// OK, all items found\n// non used items:\n", 0), 0u) << page << ": "
                                                                                         << clipboard_[0].substr(0, 300);
    EXPECT_NE(clipboard_[0].find("\"Share link\""), std::string::npos) << page;
  }
}

TEST_F(SmallDialogs, AddBoxRefusesBadNamesBeforeTheEngineAndShowsRefusalsAsText) {
  validation_["Taken"] = R"({"status":"ERROR","ec":306,"desc":"{\"boxname\":\"Taken\"}"})";
  validation_[kHostile] = R"({"status":"ERROR","ec":60,"desc":"gone"})";
  struct Case {
    const char *typed;
    const char *engineAsked;  // "" when no native may see the name
    const char *shown;        // a part of the alert's text
  };
  const Case cases[] = {
      {"a/b", "", "The koravel name 'a/b' is invalid."},
      {"/etc", "", "The koravel name '/etc' is invalid."},
      {"..", "", "The koravel name '..' is invalid."},
      {" .. ", "", "The koravel name '..' is invalid."},
      {".", "", "The koravel name '.' is invalid."},
      {"   ", "", "invalid"},
      {"Taken", "Taken", "You already have a koravel named 'Taken'."},
      // A name that is mark-up is a name like any other, shown as text.
      {kHostile, kHostile, "There's been a problem adding koravel '<img src=x onerror=window.pwned=1>'."},
  };
  for (const auto &c : cases) {
    calls_.clear();
    auto d = Open("addBox");
    ASSERT_NE(d, nullptr);
    Add(d, c.typed, "desc");
    const std::string seen = Message(d, "ok");
    EXPECT_NE(seen.find(std::string("[\"koravel Manager\",")), std::string::npos) << c.typed << ": " << seen;
    EXPECT_NE(seen.find(S(c.shown).substr(1, S(c.shown).size() - 2)), std::string::npos) << c.typed << ": " << seen;
    EXPECT_NE(seen.find("],false]"), std::string::npos) << c.typed << ": " << seen;
    const std::vector<std::string> asked =
        c.engineAsked[0] ? std::vector<std::string>{std::string("validateNewBox ") + c.engineAsked}
                         : std::vector<std::string>{};
    EXPECT_EQ(calls_, asked) << c.typed;
    // The dialog stays with the name for another try.
    EXPECT_EQ(Eval(d, "return [document.getElementById('boxName').value, window.pwned === undefined];"),
              "[" + S(c.typed) + ",true]");
    EXPECT_TRUE(StillOpen(d)) << c.typed;
    d->Close();
    EXPECT_EQ(Closed(), "null");
  }
}

TEST_F(SmallDialogs, AddBoxCreatesTheTrimmedNameAndClosesWithTrue) {
  auto d = Open("addBox");
  ASSERT_NE(d, nullptr);
  Add(d, "  Holiday 2026 ", "  photos\n");
  EXPECT_EQ(Closed(), "true");
  EXPECT_EQ(calls_, (std::vector<std::string>{"validateNewBox Holiday 2026", "addBox Holiday 2026 | photos"}));
}

TEST_F(SmallDialogs, AddBoxOffersToImportAnExistingFolder) {
  validation_["Photos"] = R"({"status":"ERROR","ec":302,"desc":"{\"file\":\"Photos\"}"})";
  auto d = Open("addBox");
  ASSERT_NE(d, nullptr);
  // No keeps the dialog open with the name and creates nothing.
  Add(d, "Photos");
  EXPECT_EQ(Message(d, "no"),
            R"(["koravel Manager","A folder of this name already exists in your koravel folder. Do you want to )"
            R"(import its contents into the new koravel?",["import","no"],false])");
  EXPECT_EQ(Eval(d, "return document.getElementById('boxName').value;"), R"("Photos")");
  EXPECT_TRUE(StillOpen(d));
  EXPECT_EQ(calls_, (std::vector<std::string>{"validateNewBox Photos"}));
  // "yes import" creates the box over the folder.
  Eval(d, "document.getElementById('btnOk').click(); return true;");
  EXPECT_NE(Message(d, "import").find(R"(["import","no"])"), std::string::npos);
  EXPECT_EQ(Closed(), "true");
  EXPECT_EQ(calls_.back(), "addBox Photos | ");
}

TEST_F(SmallDialogs, AddBoxWhileOfflineSaysTheBoxWillBeAddedWhenOnline) {
  addAnswer_ = R"({"status":"OK","data":""})";
  auto d = Open("addBox");
  ASSERT_NE(d, nullptr);
  Add(d, "Later");
  EXPECT_EQ(Message(d, "ok"),
            R"(["koravel Manager","The koravel will be created on the server as soon as you are online.",["ok"],false])");
  EXPECT_EQ(Closed(), "true");
}

TEST_F(SmallDialogs, AddBoxFailureShowsTheErrorDialogThenCloses) {
  addAnswer_ = R"({"status":"ERROR","ec":331,"desc":"limit"})";
  auto d = Open("addBox");
  ASSERT_NE(d, nullptr);
  const size_t before = dialogs_.size();
  Add(d, "One too many");
  ASSERT_TRUE(RunUntil([&] { return dialogs_.size() > before; }));
  auto error = dialogs_.back();
  EXPECT_TRUE(RunUntil([&] { return Eval(error, "return location.href;").find("vxerror") != std::string::npos; }));
  // The dialog waits for the error dialog, which is a window of its own.
  EXPECT_TRUE(StillOpen(d));
  error->Close();
  EXPECT_EQ(Closed(), "false");
}

TEST_F(SmallDialogs, AddBoxEscapeCancels) {
  auto d = Open("addBox");
  ASSERT_NE(d, nullptr);
  Eval(d, "document.getElementById('boxName').value = 'x';\n"
          "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));\nreturn true;");
  EXPECT_EQ(Closed(), "false");
  EXPECT_TRUE(calls_.empty());
}

// The delete dialog of a box named kHostile; the opener counts the calls of
// the parentView function it hands over.
constexpr const char *kDeleteArgs = R"({ uid: "uid-7", owner: %s, boxName: "<img src=x onerror=window.pwned=1>",
                                        parentView: () => { window.parentClosed = (window.parentClosed ?? 0) + 1; } })";

std::string DeleteArgs(bool owner) {
  std::string s = kDeleteArgs;
  s.replace(s.find("%s"), 2, owner ? "true" : "false");
  return s;
}

TEST_F(SmallDialogs, DeleteNeedsExactlyTheCodeShown) {
  auto d = Open("deleteBox", "en", DeleteArgs(true));
  ASSERT_NE(d, nullptr);
  const std::string shown = Eval(d, R"(const q = document.getElementById("question");
    const code = document.getElementById("confirm").textContent.match(/\d+/g);
    return [q.textContent, q.querySelector("img") === null, code, document.title,
            document.getElementById("code").maxLength];)");
  EXPECT_EQ(shown.substr(0, shown.find(",[")),
            R"(["Do you really want to delete the koravel '<img src=x onerror=window.pwned=1>'? Its files will be removed from the server for all members.",true)");
  const std::string code = Eval(d, R"(return document.getElementById("confirm").textContent.match(/\d+/)[0];)");
  ASSERT_EQ(code.size(), 5u) << code;  // three digits in quotes
  const std::string digits = code.substr(1, 3);
  EXPECT_NE(shown.find(R"(,"Confirmation",10])"), std::string::npos) << shown;

  // Anything but the code itself is refused and deletes nothing.
  const std::string wrong[] = {"", std::to_string(std::stoi(digits) % 998 + 1), " " + digits, digits + "0",
                               digits.substr(0, 2)};
  for (const auto &typed : wrong) {
    Eval(d, "document.getElementById('code').value = " + Q(typed) +
                ";\ndocument.getElementById('btnOk').click();\nreturn true;");
    EXPECT_EQ(Message(d, "ok"), R"(["koravel Manager","The code you typed is not correct.",["ok"],false])") << typed;
    EXPECT_TRUE(StillOpen(d)) << typed;
  }
  EXPECT_TRUE(calls_.empty());

  Eval(d, "document.getElementById('code').value = " + Q(digits) +
              ";\ndocument.getElementById('btnOk').click();\nreturn true;");
  EXPECT_EQ(Closed(), "true");
  EXPECT_EQ(calls_, (std::vector<std::string>{R"(deleteBox ["uid-7",false])"}));
  EXPECT_EQ(Eval(window_, "return [window.parentClosed, window.pwned === undefined];"), "[1,true]");
}

TEST_F(SmallDialogs, DeleteAsksAMemberToLeaveAndAFailureKeepsTheDialog) {
  deleteAnswer_ = R"({"status":"ERROR","ec":48,"desc":"no box"})";
  auto d = Open("deleteBox", "en", DeleteArgs(false));
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(d, "return document.getElementById('question').textContent;"),
            R"("Do you really want to leave the koravel '<img src=x onerror=window.pwned=1>'?")");
  const size_t before = dialogs_.size();
  Eval(d, R"(const code = document.getElementById("confirm").textContent.match(/\d+/)[0];
    document.getElementById("code").value = code;
    document.getElementById("btnOk").click();
    return true;)");
  ASSERT_TRUE(RunUntil([&] { return dialogs_.size() > before; }));
  EXPECT_TRUE(RunUntil([&] { return Eval(dialogs_.back(), "return location.href;").find("vxerror") != std::string::npos; }));
  dialogs_.back()->Close();
  RunUntil([&] { return !dialogs_.back()->IsOpen(); });
  EXPECT_TRUE(StillOpen(d));
  EXPECT_EQ(calls_, (std::vector<std::string>{R"(deleteBox ["uid-7",false])"}));
  EXPECT_EQ(Eval(window_, "return window.parentClosed ?? 0;"), "0");
  Eval(d, "document.getElementById('btnCancel').click(); return true;");
  EXPECT_EQ(Closed(), "false");
}

TEST_F(SmallDialogs, FirstStartOpensTheChosenDialogAndClosesWhenItReturns) {
  struct Case {
    const char *button, *url, *windowTitle;
  };
  const Case cases[] = {{"btnAddBox", "app://html/addBox.html", ""},
                        {"btnManage", "app://html/manage.html", "manageWin"}};
  for (const auto &c : cases) {
    auto d = Open("firstStart");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Eval(d, R"(return [document.title, ...Array.from(document.querySelectorAll(".choice"), (b) => b.textContent.trim())];)"),
              R"(["Start with koravel","Add koravel","Manage koravels"])");
    // The chosen dialog is held open until the test lets it return.
    Eval(d, R"(window.opened = [];
      window.open = (url, name) => {
        const fake = { closed: false, postMessage() {}, close() { this.closed = true; } };
        window.opened.push([url, name.startsWith("modal"), fake]);
        return fake;
      };
      document.getElementById(")" + std::string(c.button) + R"(").click();
      return true;)");
    EXPECT_EQ(Eval(d, "return window.opened.map(([url, modal]) => [url, modal]);"),
              std::string("[[") + S(c.url) + ",true]]");
    EXPECT_TRUE(StillOpen(d));
    Eval(d, "window.opened[0][2].close(); return true;");
    EXPECT_EQ(Closed(), "true") << c.button;
  }
  // Escape closes it without a choice.
  auto d = Open("firstStart");
  ASSERT_NE(d, nullptr);
  Eval(d, "document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;");
  EXPECT_EQ(Closed(), "false");
}

TEST_F(SmallDialogs, EveryDialogShowsEachLanguageWithoutRawKeys) {
  struct Page {
    const char *name, *args, *heading;
  };
  const std::string deleteArgs = DeleteArgs(true);
  const Page pages[] = {{"addBox", "null", "Add box"},
                        {"deleteBox", deleteArgs.c_str(), "Confirmation"},
                        {"firstStart", "null", "Start with koravel"}};
  for (const auto &p : pages) {
    std::string english;
    for (const char *lang : kLanguages) {
      auto d = Open(p.name, lang, p.args);
      ASSERT_NE(d, nullptr);
      // Every key of the page is in the table, no element shows a key of
      // its own, and the caption is the translation of the heading.
      const std::string seen = Eval(d, R"(const { Lang } = await import("app://tp/lang.js");
        const keyed = Array.from(document.querySelectorAll("[data-lang-key]"));
        const missing = keyed.map((e) => e.dataset.langKey).filter((k) => !Object.hasOwn(Lang.table, k));
        const raw = keyed.filter((e) => e.textContent === e.dataset.langKey && Lang.text(e.dataset.langKey) !== e.textContent)
                         .map((e) => e.dataset.langKey);
        const heading = Lang.text()" + Q(p.heading) + R"();
        return [Lang.lang, missing, raw, document.title === heading,
                document.querySelector("h3").textContent === heading, window.pwned === undefined];)");
      EXPECT_EQ(seen, std::string("[\"") + lang + "\",[],[],true,true,true]") << p.name;
      const std::string heading = Eval(d, "return document.querySelector('h3').textContent;");
      if (std::string(lang) == "en") english = heading;
      if (std::string(lang) == "de") {
        EXPECT_NE(heading, english) << p.name;
      }
      d->Close();
      EXPECT_NE(Closed(), "timed out");
    }
  }
}

TEST_F(SmallDialogs, DialogsAreFiveHundredWideAndAsHighAsTheirContent) {
  const std::string deleteArgs = DeleteArgs(true);
  const std::pair<const char *, std::string> pages[] = {
      {"addBox", "null"}, {"deleteBox", deleteArgs}, {"firstStart", "null"}};
  for (const auto &[page, extraArgs] : pages) {
    sized_.clear();
    auto d = Open(page, "en", extraArgs);
    ASSERT_NE(d, nullptr);
    // The size the page asked for last, once it holds the content as laid
    // out now: the content may still change its height after the first ask
    // (fonts, texts), and the page asks again then.
    std::vector<int> g;
    int content = 0;
    const bool fitted = RunUntil([&] {
      if (sized_.empty()) return false;
      g = sized_.back();  // a copy: the page may resize again meanwhile
      content = std::stoi(Eval(d, "return Math.ceil(document.getElementById('content').getBoundingClientRect().bottom);"));
      return g[3] >= content && g[3] <= content + 40;
    });
    ASSERT_FALSE(g.empty()) << page << " asked for no size";
    EXPECT_EQ(g[2], 500) << page;
    // The content and the frame's padding below it; centred where it was.
    EXPECT_TRUE(fitted) << page << ": asked " << g[3] << " for content " << content;
    EXPECT_EQ(g[0], 100 + (480 - 500) / 2) << page;
    EXPECT_NEAR(g[1], 100 + (360 - g[3]) / 2.0, 0.5) << page;
    d->Close();
    EXPECT_NE(Closed(), "timed out");
  }
}

}  // namespace
