/*
 * The settings and recovery dialogs (app://html/settings.html and
 * recovery.html) in real windows under Xvfb, opened by the real main page
 * as it opens them. The main window's natives, which serve its dialogs
 * too, are this fixture's: engine options and GUI settings kept in maps,
 * the trash of a box as fixed JSON, and every command the dialogs send
 * (setConfig, setMacAutoStart, checkConfig, resetConfig, triggerRestart,
 * purgeFile, restoreFile, recoverVersion) recorded. Each test drives a
 * dialog through its buttons and reads what reached the natives, the main
 * page and the screen.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

using pagetest::Args;
using pagetest::AsText;
using pagetest::Ok;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::Wait;

constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";

// A trash entry as the engine lists it; DeleteTime in microseconds.
std::string TrashEntry(int fileId, int versionId, const std::string &boxPath, const std::string &name, long size,
                       long long deleteMicros) {
  return R"({"FileId":)" + std::to_string(fileId) + R"(,"VersionId":)" + std::to_string(versionId) +
         R"(,"BoxUid":"u1","BoxPath":)" + Q(boxPath) + R"(,"FileName":)" + Q(name) + R"(,"Size":)" +
         std::to_string(size) + R"(,"DeleteTime":)" + std::to_string(deleteMicros) + "}";
}

const std::string kMain = R"(const m = await import("app://html/main.js");
const c = await import("app://ts/common.js");
const { Lang } = await import("app://tp/lang.js");
)";

class SettingsRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = {{114, "Provider <b>X</b>"}, {121, "ann@example.org"},
               {122, "stored-secret"},     {108, "en"},
               {103, "/home/ann/koravel"}, {110, "241"}};
    host_.settings[{"common", "startWithSystem"}] = "0";
    pagetest::CollectDialogs(dialogs_);
    window_ = pagetest::NewWindow(false);
    DefineHost();
    ui::Result r = pagetest::OpenPage(window_, "app://html/main.html");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(Main(R"(await (await import("app://html/mainEvents.js")).pageReady;
        window.notes = [];
        m.notifications.sink = (level, text) => notes.push([level, text]);
        window.events = [];
        const forward = window.koravelEventCb;
        window.koravelEventCb = (code, number, text) => { events.push(code); return forward(code, number, text); };
        window.quits = 0;
        window.trayQuit = () => { quits++; };
        return true;)"),
              "true");
  }
  void TearDown() override { pagetest::CloseAll(); }

  void DefineHost() {
    host_.logWritesOf = "common";
    host_.Define(window_);
    auto fixed = [this](const char *name, std::string answer) {
      window_->DefineNative(name, [answer](const std::string &) { return ui::Result::Ok(answer); });
    };
    for (const char *name : {"inspect", "isAutoStart", "isBigMode"}) fixed(name, "false");
    fixed("hasOpenedInvite", "true");
    fixed("getTree", R"({"status":"OK"})");
    window_->DefineNative("getConfig", [this](const std::string &json) {
      auto a = Args(json);
      auto it = a.empty() ? config_.end() : config_.find(std::stoi(a[0]));
      if (it == config_.end()) return ui::Result::Ok(R"({"status":"ERROR","ec":64,"desc":"not set"})");
      return ui::Result::Ok(Ok(it->second));
    });
    // Dirty when the value differs from the stored one, unless the test
    // says the engine keeps it clean.
    window_->DefineNative("setConfig", [this](const std::string &json) {
      host_.Record("setConfig", json);
      auto a = Args(json);
      if (a.size() != 2) return ui::Result::Fail("setConfig params");
      const int option = std::stoi(a[0]);
      const bool dirty = config_[option] != AsText(a[1]) && !neverDirty_;
      config_[option] = AsText(a[1]);
      return ui::Result::Ok(std::string(R"({"status":"OK","dirty":)") + (dirty ? "true" : "false") + "}");
    });
    window_->DefineNative("checkConfig", [this](const std::string &json) {
      host_.Record("checkConfig", json);
      auto a = Args(json);
      if (!a.empty() && AsText(a[0]) == config_[122]) return ui::Result::Ok(R"({"status":"OK"})");
      return ui::Result::Ok(R"({"status":"ERROR","ec":10,"desc":"wrong password"})");
    });
    for (const char *name : {"setMacAutoStart", "resetConfig", "triggerRestart", "restoreFile", "recoverVersion"}) {
      window_->DefineNative(name, [this, name](const std::string &json) {
        host_.Record(name, json);
        return ui::Result::Ok(R"({"status":"OK"})");
      });
    }
    window_->DefineNative("updateCheck", [this](const std::string &) {
      host_.Record("updateCheck", "[]");
      return ui::Result::Ok(update_);
    });
    window_->DefineNative("purgeFile", [this](const std::string &json) {
      host_.Record("purgeFile", json);
      auto a = Args(json);
      if (a.size() == 2 && refusedPurge_.count(a[1]))
        return ui::Result::Ok(R"({"status":"ERROR","ec":49,"desc":"refused"})");
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    // The trash comes through the callback, to the dialog that asked.
    window_->DefineNative("getTrash", [this](const std::string &json) {
      host_.Record("getTrash", json);
      auto a = Args(json);
      auto id = a.size() == 2 ? ui::CallbackId(a[1]) : std::nullopt;
      auto caller = ui::App::Current()->CallingWindow();
      if (!id || !caller) return ui::Result::Fail("no callback");
      caller->InvokeCallback(*id, "[" + trash_ + "]", true);
      return ui::Result::Ok(R"({"status":"OK"})");
    });
  }

  std::string Eval(const std::shared_ptr<ui::Window> &w, const std::string &body) {
    ui::Result r = Wait([&](ui::Done done) { w->Evaluate(body, std::move(done)); });
    return r.ok ? r.json : "error: " + r.error;
  }
  std::string Main(const std::string &body) { return Eval(window_, kMain + body); }
  // Polls `body` in w until it answers `want`; the last answer.
  std::string Until(const std::shared_ptr<ui::Window> &w, const std::string &body, const std::string &want) {
    std::string got;
    RunUntil([&] { return (got = Eval(w, body)) == want; });
    return got;
  }

  // The open dialog whose address holds `part`, or null.
  std::shared_ptr<ui::Window> DialogOf(const std::string &part) {
    for (auto &w : ui::App::Current()->Windows())
      if (w != window_ && w->Uri().find(part) != std::string::npos) return w;
    return nullptr;
  }
  bool Gone(const std::shared_ptr<ui::Window> &w) {
    return RunUntil([&] {
      for (auto &open : ui::App::Current()->Windows())
        if (open == w) return false;
      return true;
    });
  }

  // Opens a dialog from the main page (`open` is its script) and waits
  // until it has loaded its values.
  std::shared_ptr<ui::Window> OpenFromMain(const std::string &open, const std::string &page) {
    EXPECT_EQ(Main(open + "\nreturn true;"), "true");
    std::shared_ptr<ui::Window> d;
    EXPECT_TRUE(RunUntil([&] { return (d = DialogOf(page)) != nullptr; })) << page;
    if (!d) return nullptr;
    EXPECT_EQ(Until(d, R"(return document.body?.dataset.ready === "1" && !document.body.classList.contains("busy");)",
                    "true"),
              "true");
    return d;
  }
  std::shared_ptr<ui::Window> OpenSettings() { return OpenFromMain("m.openSettings();", "/settings.html"); }
  std::shared_ptr<ui::Window> OpenRecovery(bool readOnly) {
    return OpenFromMain(std::string(R"(c.openDialog("app://html/recovery.html", { uid: "u1", readOnly: )") +
                            (readOnly ? "true" : "false") + R"( }, "recoveryWin");)",
                        "/recovery.html");
  }

  // The message box shown in w: [title, text]; then presses `button`.
  std::string Answer(const std::shared_ptr<ui::Window> &w, const std::string &button) {
    EXPECT_EQ(Until(w, R"(return document.querySelector("dialog.vx-msgbox") !== null;)", "true"), "true");
    return Eval(w, R"(const box = document.querySelector("dialog.vx-msgbox");
        const said = [box.querySelector(".vx-msgbox-title")?.textContent ?? "",
                      box.querySelector(".vx-msgbox-content").textContent];
        box.querySelector('button[data-id=)" +
                       Q(button) + R"(]').click();
        await new Promise((r) => setTimeout(r, 0));
        return said;)");
  }
  // Clicks the element `id` of w.
  void Click(const std::shared_ptr<ui::Window> &w, const std::string &id) {
    EXPECT_EQ(Eval(w, "document.getElementById(" + Q(id) + ").click(); return true;"), "true") << id;
  }

  std::vector<std::string> Calls(const std::string &name) {
    std::vector<std::string> out;
    for (const auto &c : host_.calls)
      if (c.compare(0, name.size() + 1, name + "[") == 0) out.push_back(c.substr(name.size()));
    return out;
  }
  // A translation of the table of language `lang`, as JSON.
  std::string Text(const std::string &lang, const std::string &key) {
    return Main(R"(const t = (await import("app://lang/)" + lang + R"(.js")).default[)" + Q(key) +
                R"(]; return typeof t === "string" ? t : null;)");
  }

  pagetest::FakeHost host_;
  std::shared_ptr<ui::Window> window_;
  std::vector<std::shared_ptr<ui::Window>> dialogs_;
  std::map<int, std::string> config_;
  std::string trash_ = R"({"status":"ERROR","ec":60,"desc":"empty"})";
  std::set<std::string> refusedPurge_;
  bool neverDirty_ = false;
  std::string update_ = R"({"status":"OK","version":""})";  // what updateCheck answers
};

TEST_F(SettingsRecovery, SettingsShowTheStoredValues) {
  auto d = OpenSettings();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(d, R"(const v = (id) => document.getElementById(id);
      return [v("providerName").value, v("vexanoUser").value, v("vexanoPass").value, v("locale").value,
              v("boxRoot").value, v("networkMode").value, v("startWithSystem").checked, v("showFileNotifier").checked,
              v("providerName").readOnly, v("boxRoot").readOnly, v("vexanoPass").type,
              Array.from(v("networkMode").options, (o) => [o.value, o.textContent]),
              Array.from(v("locale").options, (o) => o.value)];)"),
            R"(["Provider <b>X</b>","ann@example.org","","en","/home/ann/koravel","241",false,true,true,true,)"
            R"("password",[["239","None"],["240","Lazy"],["241","Standard"],["242","Aggressive"]],)"
            R"(["en","de","fr","cn"]])");
  // The name is text, never mark-up.
  EXPECT_EQ(Eval(d, R"(return document.querySelectorAll("b").length;)"), "0");
}

// The user's Left, Right, Home and End in a text field move its caret (a
// read-only field has none to move), on every tab, and leave the tab as it
// is; with the tab control itself focused they switch tabs.
TEST_F(SettingsRecovery, ArrowsHomeAndEndMoveTheCaretOfAFieldAndSwitchTabsOnlyOnTheStrip) {
  auto d = OpenSettings();
  ASSERT_NE(d, nullptr);
  struct Case {
    const char *field, *tab;
    std::vector<int> carets;
  } const cases[] = {
      {"providerName", "tabVexano", {3, 3, 3, 3, 3}},
      {"vexanoUser", "tabVexano", {3, 3, 3, 3, 3}},
      {"vexanoPass", "tabVexano", {2, 1, 2, 0, 6}},
      {"boxRoot", "tabProgram", {3, 3, 3, 3, 3}},
  };
  for (const Case &c : cases) {
    std::string want;
    for (int at : c.carets) want += (want.empty() ? "" : ", ") + std::to_string(at) + " " + c.tab;
    EXPECT_EQ(pagetest::KeysInTabs(d, c.field, {"Left", "Left", "Right", "Home", "End"}), want) << c.field;
  }
  EXPECT_EQ(pagetest::KeysInTabs(d, "tabs", {"Right", "Left", "Home", "End"}),
            "- tabSystem, - tabProgram, - tabVexano, - tabSystem");
  // A tab the user picked with the mouse goes on with the keys.
  EXPECT_EQ(Eval(d, R"(const { Tabs } = await import("app://tp/tabs.js");
      Tabs.attach(document.getElementById("tabs")).current = "tabVexano";
      document.getElementById("vexanoPass").focus();
      document.querySelector("[for=tabProgram]").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
      return document.activeElement.id;)"),
            R"("tabs")");
  ASSERT_TRUE(pagetest::PressKeys({"Right"}));
  EXPECT_EQ(Until(d, R"(return document.querySelector(".strip .current").getAttribute("for");)", R"("tabSystem")"),
            R"("tabSystem")");
}

// The update button says "Update available" only while a check has found
// a newer version than this program's; otherwise it offers to check. The
// check it runs says what it found and the button follows.
TEST_F(SettingsRecovery, TheUpdateButtonSaysUpdateAvailableOnlyWhenOneIsKnown) {
  struct Case {
    const char *known;  // [common] updateKnown
    const char *label;
  };
  host_.appVersion = "5.1.7";
  const Case cases[] = {{"", "Check for updates"}, {"5.1.8", "Update available"}, {"5.1.7", "Check for updates"},
                        {"5.0.9", "Check for updates"}};
  for (const auto &c : cases) {
    host_.settings[{"common", "updateKnown"}] = c.known;
    auto d = OpenSettings();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Eval(d, "return document.getElementById('btnUpdate').textContent;"), Q(c.label)) << c.known;
    Click(d, "btnCancel");
    ASSERT_TRUE(Gone(d));
  }

  // A check that finds nothing says so; the button keeps offering the check.
  host_.settings[{"common", "updateKnown"}] = "5.1.8";
  auto d = OpenSettings();
  ASSERT_NE(d, nullptr);
  Click(d, "btnUpdate");
  EXPECT_EQ(Answer(d, "ok"), R"(["Update available","koravel is up to date."])");
  EXPECT_EQ(Until(d, "return document.getElementById('btnUpdate').textContent;", Q("Check for updates")),
            Q("Check for updates"));
  EXPECT_EQ(host_.Setting("common", "updateKnown"), "");
  // One that finds a newer version asks; the button then says so.
  update_ = R"({"status":"OK","version":"6.0.0","link":"https://example.org/dl"})";
  Click(d, "btnUpdate");
  EXPECT_EQ(Answer(d, "cancel"), R"(["Update available","There is news about version 6.0.0. Do you want to read it now?"])");
  EXPECT_EQ(Until(d, "return document.getElementById('btnUpdate').textContent;", Q("Update available")),
            Q("Update available"));
  EXPECT_EQ(host_.Setting("common", "updateKnown"), "6.0.0");
}

TEST_F(SettingsRecovery, OkWritesGuiSettingsAlwaysAndEngineOptionsOnlyWhenChanged) {
  struct Case {
    const char *what;
    const char *change;  // run in the dialog before Ok
    bool neverDirty;
    std::vector<std::string> setConfig;
    std::vector<std::string> autoStart;
    bool newConfig;  // the main page hears 270
  };
  const Case cases[] = {
      {"nothing changed", "", false, {}, {}, false},
      {"only the check boxes",
       "v('startWithSystem').click(); v('showFileNotifier').click();",
       false,
       {},
       {"[1]"},
       false},
      {"the password typed", "v('vexanoPass').value = 'new secret';", false, {R"([122,"new secret"])"}, {}, true},
      {"the network mode, engine not dirty", "v('networkMode').value = '239';", true, {"[110,239]"}, {}, false},
      {"the network mode", "v('networkMode').value = '242';", false, {"[110,242]"}, {}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    host_.calls.clear();
    neverDirty_ = c.neverDirty;
    EXPECT_EQ(Main("events.length = 0; return true;"), "true");
    // The check boxes as stored before: "0"/"1", a missing one ticked.
    auto stored = [this](const char *key) {
      auto it = host_.settings.find({"common", key});
      return it == host_.settings.end() ? std::string("1") : it->second;
    };
    const bool toggled = !c.autoStart.empty();
    auto flipped = [toggled](const std::string &v) { return toggled ? std::string(v == "1" ? "0" : "1") : v; };
    const std::string start = flipped(stored("startWithSystem")), show = flipped(stored("showFileNotifier"));
    auto d = OpenSettings();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(Eval(d, std::string("const v = (id) => document.getElementById(id);\n") + c.change +
                          "\nv('btnOk').click(); return true;"),
              "true");
    ASSERT_TRUE(Gone(d));
    EXPECT_EQ(Calls("setConfig"), c.setConfig);
    EXPECT_EQ(Calls("setMacAutoStart"), c.autoStart);
    EXPECT_EQ(Calls("writeSetting"), (std::vector<std::string>{R"(["common","startWithSystem",")" + start + R"("])",
                                                               R"(["common","showFileNotifier",")" + show + R"("])"}));
    // The dialog closes only after the main page has taken the event.
    EXPECT_EQ(Main("return events.includes(270);"), c.newConfig ? "true" : "false");
  }
  // The stored password was never written over by an empty field.
  EXPECT_EQ(config_[122], "new secret");
}

TEST_F(SettingsRecovery, AChangedLanguageReachesTheMainPageAndTheDialogAtOnce) {
  auto d = OpenSettings();
  ASSERT_NE(d, nullptr);
  const std::string fr = Text("fr", "program");
  // The dialog shows the chosen language before it is saved.
  EXPECT_EQ(Eval(d, R"(const s = document.getElementById("locale");
      s.value = "fr"; s.dispatchEvent(new Event("change"));
      return true;)"),
            "true");
  EXPECT_EQ(Until(d, R"(return document.querySelector('label[for="tabProgram"]').textContent;)", fr), fr);
  EXPECT_EQ(
      Eval(d,
           R"(return [document.documentElement.lang, document.getElementById("networkMode").options[0].textContent];)"),
      "[\"fr\"," + Text("fr", "networkMode_None") + "]");
  Click(d, "btnOk");
  ASSERT_TRUE(Gone(d));
  EXPECT_EQ(Calls("setConfig"), std::vector<std::string>{R"([108,"fr"])"});
  // The main page took event 270 and shows French.
  EXPECT_EQ(Until(window_, kMain + "return Lang.lang;", R"("fr")"), R"("fr")");
  EXPECT_EQ(Main(R"(return document.getElementById("btnSettings").title;)"), Text("fr", "Settings"));
}

TEST_F(SettingsRecovery, ResetAsksTwiceThenResetsRestartsAndClosesTheMainWindow) {
  struct Case {
    const char *first, *second;  // buttons pressed; "" for no second question
    std::vector<std::string> reset;
  };
  const Case cases[] = {
      {"cancel", "", {}},
      {"ok", "keep", {"[true]"}},
      {"ok", "no", {"[false]"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    host_.calls.clear();
    EXPECT_EQ(Main("quits = 0; return true;"), "true");
    auto d = OpenSettings();
    ASSERT_NE(d, nullptr);
    Click(d, "resetConfig");
    EXPECT_EQ(Answer(d, c.first), "[" + Text("en", "Confirmation") + "," + Text("en", "reset explanation") + "]");
    if (*c.second) {
      EXPECT_EQ(Answer(d, c.second), R"(["koravel Manager",)" + Text("en", "keep local files") + "]");
    }
    EXPECT_EQ(Calls("resetConfig"), c.reset);
    if (c.reset.empty()) {
      // The answer is taken when the question has gone.
      EXPECT_EQ(Until(d, R"(return document.querySelector("dialog.vx-msgbox") === null;)", "true"), "true");
      EXPECT_TRUE(Calls("triggerRestart").empty());
      EXPECT_EQ(Main("return quits;"), "0");
      Click(d, "btnCancel");
    } else {
      ASSERT_TRUE(Gone(d));
      EXPECT_EQ(Calls("triggerRestart").size(), 1u);
      EXPECT_EQ(Until(window_, "return window.quits;", "1"), "1");
    }
    ASSERT_TRUE(Gone(d));
    EXPECT_TRUE(Calls("setConfig").empty());
  }
}

TEST_F(SettingsRecovery, CheckLoginHelpAndNotifyTest) {
  auto d = OpenSettings();
  ASSERT_NE(d, nullptr);
  // The stored password is tried when none is typed.
  Click(d, "checkVexano");
  EXPECT_EQ(Answer(d, "ok"), R"(["koravel Manager",)" + Text("en", "loginSuccess") + "]");
  // A typed one goes first; a refusal shows the error dialog.
  EXPECT_EQ(Eval(d, R"(document.getElementById("vexanoPass").value = "typed"; return true;)"), "true");
  Click(d, "checkVexano");
  EXPECT_TRUE(RunUntil([&] { return DialogOf("vxerror") != nullptr; }));
  EXPECT_EQ(Calls("checkConfig"), (std::vector<std::string>{R"(["stored-secret"])", R"(["typed"])"}));
  DialogOf("vxerror")->Close();

  // The "?" buttons explain their fields, titled with the field's name.
  EXPECT_EQ(Eval(d, R"(document.querySelector('button.help[data-help="networkMode"]').click(); return true;)"), "true");
  EXPECT_EQ(Answer(d, "ok"), "[" + Text("en", "networkMode") + "," + Text("en", "Net mode help") + "]");

  // Notify Test shows the message in the main window.
  Click(d, "notifyTest");
  EXPECT_EQ(Until(window_, "return notes;", R"([["info",)" + Text("en", "Notify Test Message") + "]]"),
            R"([["info",)" + Text("en", "Notify Test Message") + "]]");
  Click(d, "btnCancel");
  ASSERT_TRUE(Gone(d));
  EXPECT_TRUE(Calls("setConfig").empty());
  EXPECT_TRUE(Calls("writeSetting").empty());
}

TEST_F(SettingsRecovery, CheckLoginWithoutAnyPasswordAsksNothingOfTheEngine) {
  config_.erase(122);
  auto d = OpenSettings();
  ASSERT_NE(d, nullptr);
  Click(d, "checkVexano");
  std::shared_ptr<ui::Window> error;
  ASSERT_TRUE(RunUntil([&] { return (error = DialogOf("vxerror")) != nullptr; }));
  // The error of code 10 (InvalidCredentials).
  EXPECT_EQ(
      Until(error, R"(return document.body?.textContent.includes("Invalid login or password.") ?? false;)", "true"),
      "true");
  EXPECT_TRUE(Calls("checkConfig").empty());
}

// The trash of box u1: a hostile name, an entry deleted at a known time.
const std::string kTrash = "[" + TrashEntry(11, 111, "Box/docs/a.txt", "a.txt", 1536, 1700000000123456) + "," +
                           TrashEntry(12, 112, std::string("Box/") + kHostile, kHostile, 10, 1700000060000000) + "," +
                           TrashEntry(13, 113, "Box/c.bin", "c.bin", 3 * 1048576, 1700000120000000) + "]";

// Selects the rows of the file ids in the JSON array `ids`.
std::string Select(const std::string &ids) {
  return "const ids = " + ids + R"(;
      for (const r of document.querySelectorAll("#trash tr"))
        r.classList.toggle("selected", ids.includes(Number(r.getAttribute("fileId"))));
      return true;)";
}

TEST_F(SettingsRecovery, RecoveryListsTheTrashAsText) {
  trash_ = Ok(kTrash);
  auto d = OpenRecovery(false);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Calls("getTrash").size(), 1u);
  EXPECT_EQ(AsText(Calls("getTrash")[0]).substr(0, 5), R"(["u1")");
  const std::string date = Eval(d, R"(const c = await import("app://ts/common.js");
      return c.getFormattedDate(new Date(1700000000123));)");
  EXPECT_EQ(Eval(d, R"(return Array.from(document.querySelectorAll("#trash tr"), (r) =>
          [r.getAttribute("fileId"), r.getAttribute("versionId"), r.getAttribute("data"), r.getAttribute("path"),
           r.cells[0].textContent, r.cells[0].title, r.cells[1].textContent, r.cells[2].textContent.length]);)"),
            R"([["11","111","u1","Box/docs/a.txt","Box/docs/a.txt","a.txt","1.5 KB",19],)"
            R"(["12","112","u1","Box/<img src=x onerror=window.pwned=1>","Box/<img src=x onerror=window.pwned=1>",)"
            R"("<img src=x onerror=window.pwned=1>","10 B",19],["13","113","u1","Box/c.bin","Box/c.bin","c.bin",)"
            R"("3.0 MB",19]])");
  EXPECT_EQ(Eval(d, R"(return document.querySelector('#trash tr[fileId="11"]').cells[2].textContent;)"), date);
  EXPECT_EQ(Eval(d, R"(return [document.querySelectorAll("#trash img").length, window.pwned === undefined];)"),
            "[0,true]");
}

TEST_F(SettingsRecovery, RecoveryRestoresOpensSavesAndPurgesTheSelectedRows) {
  trash_ = Ok(kTrash);
  auto d = OpenRecovery(false);
  ASSERT_NE(d, nullptr);
  const std::string background = R"(["koravel Manager",)" + Text("en", "runs in background") + "]";
  EXPECT_EQ(Eval(d, Select("[11, 13]")), "true");
  Click(d, "btnRecoverLast");
  EXPECT_EQ(Answer(d, "ok"), background);
  EXPECT_EQ(Calls("restoreFile"), (std::vector<std::string>{"[11]", "[13]"}));
  Click(d, "btnOpenTemp");
  EXPECT_EQ(Answer(d, "ok"), background);
  Click(d, "btnSaveCopy");
  EXPECT_EQ(Answer(d, "ok"), background);
  EXPECT_EQ(Calls("recoverVersion"),
            (std::vector<std::string>{"[111,false]", "[113,false]", "[111,true]", "[113,true]"}));

  // While the main page syncs, nothing is recovered.
  EXPECT_EQ(Main("c.ctx.syncing = true; return true;"), "true");
  Click(d, "btnRecoverLast");
  EXPECT_EQ(Answer(d, "ok"), R"(["koravel Manager",)" + Text("en", "Let sync finish") + "]");
  EXPECT_EQ(Calls("restoreFile").size(), 2u);
  EXPECT_EQ(Main("c.ctx.syncing = false; return true;"), "true");

  // Server delete asks once; Cancel deletes nothing.
  Click(d, "btnServerDelete");
  EXPECT_EQ(Answer(d, "cancel"), R"(["koravel Manager",)" + Text("en", "really server delete") + "]");
  EXPECT_TRUE(Calls("purgeFile").empty());
  // A refused purge keeps the dialog with the trash read again.
  refusedPurge_ = {"13"};
  Click(d, "btnServerDelete");
  Answer(d, "yes");
  EXPECT_TRUE(RunUntil([&] { return DialogOf("vxerror") != nullptr; }));
  EXPECT_EQ(Until(d, "return document.body.dataset.loaded;", R"("2")"), R"("2")");
  DialogOf("vxerror")->Close();
  // All purged: the dialog closes.
  refusedPurge_.clear();
  EXPECT_EQ(Eval(d, Select("[12]")), "true");
  Click(d, "btnServerDelete");
  Answer(d, "yes");
  ASSERT_TRUE(Gone(d));
  EXPECT_EQ(Calls("purgeFile"), (std::vector<std::string>{R"(["u1",11])", R"(["u1",13])", R"(["u1",12])"}));
}

TEST_F(SettingsRecovery, ARecoveryOfAReadOnlyBoxChangesNothingButOpensAndSavesCopies) {
  trash_ = Ok(kTrash);
  auto d = OpenRecovery(true);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(d, Select("[12]")), "true");
  const std::string refused = R"(["koravel Manager",)" + Text("en", "readOnly") + "]";
  Click(d, "btnRecoverLast");
  EXPECT_EQ(Answer(d, "ok"), refused);
  Click(d, "btnServerDelete");
  EXPECT_EQ(Answer(d, "ok"), refused);
  Click(d, "btnOpenTemp");
  Answer(d, "ok");
  Click(d, "btnSaveCopy");
  Answer(d, "ok");
  EXPECT_TRUE(Calls("restoreFile").empty());
  EXPECT_TRUE(Calls("purgeFile").empty());
  EXPECT_EQ(Calls("recoverVersion"), (std::vector<std::string>{"[112,false]", "[112,true]"}));
}

TEST_F(SettingsRecovery, AnEmptyTrashIsAnEmptyTableWithoutAnError) {
  auto d = OpenRecovery(false);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Eval(d, R"(return document.querySelectorAll("#trash tr").length;)"), "0");
  // Nothing selected: the buttons ask nothing.
  Click(d, "btnServerDelete");
  Click(d, "btnRecoverLast");
  EXPECT_EQ(Eval(d, R"(return document.querySelector("dialog.vx-msgbox") === null;)"), "true");
  EXPECT_EQ(DialogOf("vxerror"), nullptr);
  Click(d, "btnClose");
  ASSERT_TRUE(Gone(d));
}

TEST_F(SettingsRecovery, BothDialogsShowEveryTextInTheFourLanguages) {
  trash_ = Ok(kTrash);
  // Every translatable element's key, title and option is in the table.
  const std::string kRawKeys = R"(const { Lang } = await import("app://tp/lang.js");
      const raw = [];
      for (const el of document.querySelectorAll("[data-lang-key], [data-lang-title]")) {
        for (const attr of ["data-lang-key", "data-lang-title"]) {
          const key = el.getAttribute(attr);
          if (key !== null && !Object.hasOwn(Lang.table, key)) raw.push(key);
        }
      }
      const unkeyed = Array.from(document.querySelectorAll("label, button.dfn, th, option, h3"))
          .filter((el) => !el.hasAttribute("data-lang-key")).map((el) => el.textContent);
      return [document.documentElement.lang, raw, unkeyed];)";
  for (const char *lang : {"en", "de", "fr", "cn"}) {
    SCOPED_TRACE(lang);
    EXPECT_EQ(Main(std::string("await Lang.setLanguage(") + Q(lang) + "); return true;"), "true");
    for (auto d : {OpenSettings(), OpenRecovery(false)}) {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(Eval(d, kRawKeys), std::string("[\"") + pagetest::Tag(lang) + "\",[],[]]") << d->Uri();
      d->Close();
      ASSERT_TRUE(Gone(d));
    }
  }
}

}  // namespace
