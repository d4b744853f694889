/*
 * The page libraries in a real window under Xvfb: a page of the box
 * "pagetests" imports the generated tables, the translation tables, the
 * utilities, the error dialog, validation, binding and tabs from their
 * boxes, and each test compares what the page sees with the C++ sources
 * they are made from (the binding's enumerations, the code list and its
 * texts) or with a table of cases.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_scheme.h"
#include "errors.h"
#include "page_support.h"
#include "ui_engine.h"
#include "ui_tables.h"
#include "utils.h"
#include "utils_window.h"

namespace {

using pagetest::EvalOk;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::Wait;

// The one ui::App of the process, made before the first test and deleted after the last. The tests
// use it directly, while the helpers of page_support.h reach the application through
// ui::App::Current().
ui::App *gApp = nullptr;

// Ties the life of the application to the whole run: googletest calls SetUp once before the first
// test and TearDown once after the last, so each fixture finds gApp set and can create its windows
// from it.
class PagesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The App gets the addresses of argc and argv, so these are static and stay valid after SetUp
    // returns. The array is laid out as main's would be: one writable name, then a null pointer
    // that argc does not count.
    static int argc = 1;
    static char name[] = "vxpages_tests";
    static char *args[] = {name, nullptr};
    static char **argv = args;
    gApp = new ui::App(&argc, &argv);
  }
  void TearDown() override {
    // By now each fixture's own TearDown has run and told its windows to close.
    delete gApp;
    gApp = nullptr;
  }
};
// Runs while the globals are initialised, so the environment is registered before the tests start.
// Googletest takes ownership of the object and deletes it itself; the constant is there to have a
// place for the call, and nobody may delete through it.
const auto *kEnvironment = ::testing::AddGlobalTestEnvironment(new PagesEnvironment);

// Language ids as the tables and settings name them; a page's document says "zh" where these say
// "cn" (pagetest::Tag). Several scripts below carry the same four ids in a list of their own, so a
// new language has to be added there as well.
constexpr const char *kLanguages[] = {"en", "de", "fr", "cn"};
// Markup that leaves two traces if a page ever parses it: an img element in the document, and
// window.pwned set when the image fails to load. It holds no quote or backslash, so it can stand
// inside a JSON string without escaping.
constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::WindowOptions options = pagetest::TestWindowOptions();
    window_ = gApp->CreateWindow(options);
    // The natives have to be on the window before the page loads, since its scripts may call them
    // as soon as they run.
    vx::utils::Register(*window_);
    window_->Show();
    ui::Result r = Wait([&](ui::Done done) {
      // The callback is set before Load, so the end of the loading cannot be missed however
      // quickly it comes.
      window_->OnLoaded(std::move(done));
      window_->Load("app://pagetests/index.html");
    });
    // A fatal failure in SetUp keeps googletest from running the test body, so no test works on a
    // page that did not load; TearDown still runs and closes the window.
    ASSERT_TRUE(r.ok) << r.error;
  }
  void TearDown() override {
    // The dialog handlers of the tests capture local variables by reference, and those are gone
    // once the body has returned. A test that stops early at an ASSERT leaves its handler set, so
    // it is withdrawn here before the loop can run again.
    gApp->OnDialog(nullptr);
    // Goes through all windows of the application, not just window_, so dialogs that a stopped
    // test left open are closed too.
    for (auto &w : gApp->Windows()) w->Close();
  }
  // The body is that of an async function: it may use await and must return its answer. What comes
  // back is compact JSON text, which is why the expected values below are written without spaces.
  std::string Eval(const std::string &body) { return EvalOk(window_, body); }

  std::shared_ptr<ui::Window> window_;
};

// Writes the C++ tables out as one script object, keyed by file, and lets the page compare each
// generated module with its entry. A table N in file "f" with the members A = 1 and B = 2 becomes
// {"f":["N",[["A",1],["B",2]]]}.
TEST_F(Pages, GeneratedTablesCarryTheEnumerationsInOrder) {
  std::string expected = "{";
  for (const auto &table : uitables::kTables) {
    // The opening brace alone has size 1, so a comma is put before each table except the first.
    if (expected.size() > 1) expected += ",";
    expected += Q(table.file) + ":[" + Q(table.name) + ",[";
    bool first = true;
    // Members go in as an array of pairs rather than as an object, in the order of the C++ table,
    // which makes the order part of the comparison.
    for (const auto &m : table.members) {
      expected.append(first ? "[" : ",[").append(Q(m.name)).append(",").append(std::to_string(m.value)).append("]");
      first = false;
    }
    expected += "]]";
  }
  expected += "}";
  // The default export and the export under the table's name must be the same object. Its entries
  // are compared as JSON text, so a wrong value, a missing or extra member or a different order
  // each put the file's name into bad; the empty array means that all modules agree.
  EXPECT_EQ(Eval("const expected = " + expected + R"(;
    const bad = [];
    for (const [file, [name, members]] of Object.entries(expected)) {
      const m = await import("app://ts/" + file + ".js");
      if (m.default !== m[name] || JSON.stringify(Object.entries(m.default)) !== JSON.stringify(members))
        bad.push(file);
    }
    return bad;)"),
            "[]");
  // Values the pages rely on by name.
  EXPECT_EQ(Eval(R"(const a = (await import("app://ts/activityTypes.js")).ActivityType;
                    const e = (await import("app://ts/eventTypes.js")).EventTypes;
                    const r = (await import("app://ts/roles.js")).Roles;
                    return [a.FileTypes, a.UserTypes, e.ProcessId, Object.keys(r)];)"),
            R"([218103823,33557872,277,["Admin","Read","Write","Owner"]])");

  // Collects the numbers of the code list in order. Each code adds its number and a comma, and the
  // closing -1 both ends the list without a dangling comma and stands for the last member of the
  // page's table, ErrorCustomMessage, which does not come from the code list.
  std::string codes = "[";
#define VX_TEST_CODE_(name, number) codes += std::to_string(number) + ",";
  VXEC_CODE_LIST(VX_TEST_CODE_)
#undef VX_TEST_CODE_
  codes += "-1]";
  // Compares all values in order with the list above, then a few codes looked up by name, and
  // checks that ErrorCustomMessage is the last key.
  EXPECT_EQ(Eval(R"(const { VxError } = await import("app://utils/vxerror/codes.js");
                    return [Object.values(VxError), VxError.Ok, VxError.BoxFolderExists, VxError.FileNotFound,
                            VxError.ErrorNotDefined, Object.keys(VxError).pop()];)"),
            "[" + codes + R"(,0,302,60,999,"ErrorCustomMessage"])");
}

// For each language, builds an object of all message and description texts the C++ side has and
// compares the page's table with it in both directions: texts that differ or are absent, and keys
// nobody expects.
TEST_F(Pages, ErrorTextTablesCarryTheCodesTextsInEveryLanguage) {
  for (const char *lang : kLanguages) {
    std::string expected = "{";
    const auto add = [&](const std::string &key, const char *text) {
      // A code without a text in this language gets no entry in expected. If the page's table has
      // one all the same, its key shows up in extra and the test fails.
      if (text == nullptr) return;
      if (expected.size() > 1) expected += ",";
      expected += Q(key) + ":" + Q(text);
    };
// Uses lang and add from the place where it is expanded, so it works only inside this loop. The
// code 301, for example, gives the keys "msg-301" and "desc-301".
#define VX_TEST_CODE_(name, number)                                   \
  add("msg-" + std::to_string(number), errorMsg(lang, number));       \
  add("desc-" + std::to_string(number), errorDesc(lang, number));
    VXEC_CODE_LIST(VX_TEST_CODE_)
#undef VX_TEST_CODE_
    expected += "}";
    // A text with placeholders is a function in the page's table; called with an empty record it
    // must give the C++ text as written. The keys in own belong to the page side alone: they are
    // allowed as extras but must all be present. stat-title is called with the code 42 and has to
    // show it. The language is appended to the failure message, since the loop runs the same check
    // four times.
    EXPECT_EQ(Eval("const expected = " + expected + ";\nconst lang = " + Q(lang) + R"(;
      const t = (await import("app://utils/vxerror/" + lang + ".js")).default;
      const own = ["lang", "name", "bcp47", "msg--1", "stat-msg", "stat-title", "stat-extinfo", "stat-noinfo",
                   "stat-clipit", "stat-clipped", "stat-ok", "stat-close"];
      const bad = Object.entries(expected).filter(([k, v]) => (typeof t[k] === "function" ? t[k]({}) : t[k]) !== v)
                        .map(([k]) => k);
      const extra = Object.keys(t).filter((k) => !(k in expected) && !own.includes(k));
      return [bad, extra, t.lang === lang, own.every((k) => k in t), t["stat-title"]({ ec: 42 }).includes("42")];)"),
              "[[],[],true,true,true]")
        << lang;
  }
}

// The full set of keys each translation table must have, no more and no fewer. Adding a text to
// the tables or dropping one means changing this list too, otherwise the test below reports the
// key as extra or absent. The order has no effect.
const char *const kKeys[] = {
    "exit", "open mainwin", "No boxes", "Blank tpl", "From text", "Yes", "No", "Show Help",
    "koravel Manager", "Main Title", "new hardware", "invalid file name", "file saved to", "Version",
    "Size", "Date", "ParentVersion", "Settings", "Open files", "User", "Add box", "Box folder exists",
    "yes import", "box will be added when online", "box will be synced when online", "Owner",
    "Box Name", "Description", "Ok", "Cancel", "Close", "Share files", "Invite user", "FileName",
    "Status", "Local On", "Local Off", "path not local", "Notification header", "Current Version",
    "Conflict", "No Local Copy", "Local Version", "Zap Past", "Zap Info", "Syncing", "Idle",
    "Box is gone", "Manage boxes", "Unsync box tpl", "Choose your boxes", "Box properties",
    "Invited by tpl", "UncheckAll", "CheckAll", "Activity history", "Please wait", "Fetching data",
    "dont ask", "readonly invitation", "want to subscribe", "Subscribe box", "Accept box",
    "want to accept", "Sender", "Accept", "Ignore", "addBoxError", "box use", "More boxes",
    "Search Boxes", "Search Button", "Search Fields", "ListHits", "Invite Now", "Name",
    "Hits", "no name", "No shares",
    "Email Address", "Permissions", "User Notes", "Individual Message", "Personal Invitation tpl",
    "invite subject", "Invite Success", "Invalid Email", "Admin_1", "Read_3", "Write_4", "Owner_5",
    "Invite not allowed", "smtpServer", "smtpPort", "smtpUseTls", "smtpSender", "replyTo", "smtpUser",
    "smtpPass", "locale", "boxRoot", "Root path help", "choose boxRoot", "enableNetworkMode",
    "networkMode", "providerName", "vexanoUser", "vexanoPass", "smtpCopyMe", "bwLimit",
    "speedDownload", "speedUpload", "vexano", "program", "email", "system", "Net mode help",
    "networkMode_None", "networkMode_Lazy", "networkMode_Standard", "networkMode_Aggressive",
    "locale_en", "locale_de", "locale_fr", "locale_cn", "proxySettings", "startWithSystem",
    "showFileNotifier", "checkVexano", "resetConfig", "loginSuccess", "reset explanation",
    "keep local files", "yes keep", "Update available", "Up to date", "Maybe Update Avail",
    "New version available", "Update information available", "Update failure", "Notify Test",
    "Notify Test Message", "Local box name", "Local box desc", "Local on default", "Delete Box",
    "drop membership", "accepted", "box users", "box props", "Confirmation", "really drop membership",
    "really delete box", "confirm code", "incorrect code", "not allowed to delete box",
    "Remove Member", "Re-invite", "Save", "Allow Sharing", "Allow Sharing Help", "remove member?",
    "invalid username", "this is me", "Recovery", "Recover last", "Open temp", "Save copy as",
    "runs in background", "Server delete", "really server delete", "Let sync finish", "readOnly",
    "all boxes", "all users", "filter", "by box", "by user", "by date", "by type", "free search",
    "refresh", "today", "last 1d", "last 7d", "last 30d", "last 90d", "last viewed", "all time",
    "all act", "file act", "member act", "result", "details", "activity", "dt", "info", "user", "box",
    "export CSV", "export ready", "export limit", "st1000000s0", "st2000000s0", "st4000000s2000",
    "st1s2000", "st2s2000", "st4s2000", "st8s0", "st10s0", "st20s0", "st40s0", "st100s0", "st400s0",
    "st800s0", "st8000000s2000", "st4000000s4000", "st1s4000", "st2s4000", "st4s4000",
    "more activities", "Share", "Share name", "Share life time", "Days", "Hours", "Share files cnt",
    "Share now", "Share progress", "Share Init", "Share Finalize", "Share Done",
    "Share upload finished", "Share want open", "Share link", "Share link hint", "Copy to clipboard",
    "Open in webbrowser", "No browser", "No program", "Share life time hint", "Shared files", "Current shares",
    "Share expires", "Share files counter", "Share options", "Delete share", "Delete share question", "choose folder",
    "Sharing not allowed", "Sharing not supported", "Sharing not available", "No files to share",
    "Start with koravel", "Welcome First", "aeFileRestored", "aeFileBlocked", "aeWsFailure",
    "aeFileWarning", "aeFileWarning59",
    "will open in background", "no version ops on current", "Wait drop files", "logging on",
    "diagnostics start", "diagnostics on", "save diagnostics", "userAddFile", "userAddFolder",
    "userDelFile", "userDelFolder", "userModFile", "userAcceptInvite", "userAddFiles", "userAddFolders",
    "userDelFiles", "userDelFolders", "userModFiles", "Search", "Activities",
    "Quit", "Big box mode", "Truncated list", "Big box menu", "Select", "st LocalOff", "st Current",
    "st Uploading", "st Downloading", "st Subscribed", "st Blocked", "st FolderCurrent", "st FolderSyncing",
    "st FolderBlocked", "st Preparing", "Waiting", "Waiting tip", "Transfer share", "Check for updates", "Invite into",
    "invalid box name", "start failed", "conf disk full", "conf not writable", "make room", "make writable",
    "start failure details", "cause full", "cause not writable", "cause disk error",
    "page lost",
};

// Works in two scripts on the same page. The first looks at a key that no table has; the second
// walks through the languages with the report of lang-tool.js running and expects no key missing
// and none unused.
TEST_F(Pages, EveryKeyIsInEveryLanguageAndTheReportIsClean) {
  std::string keys = "[";
  for (const char *k : kKeys) keys.append(keys.size() > 1 ? "," : "").append(Q(k));
  keys += "]";
  // An element whose key is unknown shows the key itself, while Lang.x answers undefined for it.
  // The element is removed at the end, because the second script expects a report without missing
  // keys and would otherwise switch languages with it still in the document.
  EXPECT_EQ(Eval(R"(const { Lang } = await import("app://tp/lang.js");
    await Lang.start(document, "en");
    const shown = document.getElementById("untranslated").textContent;
    const missing = Lang.x("No such key here");
    document.getElementById("untranslated").remove();
    return [shown, missing === undefined, document.getElementById("lbl").textContent,
            document.getElementById("count").textContent];)"),
            R"(["No such key here",true,"Settings","Only the first 7 activities are shown."])");

  // The report starts before the loop, and the loop translates each key in each language, which is
  // what leaves neverUsed empty. arg offers a value for the names the texts may ask for. Each
  // setLanguage must call the listener exactly once, also the first one, which sets the "en" that
  // is already current.
  const std::string result = Eval("const keys = " + keys + R"(;
    const { Lang } = await import("app://tp/lang.js");
    const tool = await import("app://tp/lang-tool.js");
    tool.startReport();
    let calls = 0;
    Lang.onChange(() => calls++);
    const arg = { current: 1, count: 2, max: "1 GB", User: "u", Subject: "s", Box: "b", Count: 3, BoxName: "n",
                  Sender: "x", Owner: false, Tpl: "Invited by tpl", From: "f" };
    const out = [];
    for (const lang of ["en", "de", "fr", "cn"]) {
      const before = calls;
      await Lang.setLanguage(lang);
      const t = Lang.table;
      const absent = keys.filter((k) => !Object.hasOwn(t, k));
      const extra = Object.keys(t).filter((k) => !keys.includes(k));
      const empty = keys.filter((k) => { const v = Lang.translate(k, arg); return typeof v !== "string" || v === ""; });
      out.push([lang, absent, extra, empty, calls - before, document.documentElement.lang,
                document.getElementById("lbl").textContent, document.getElementById("btn").title]);
    }
    const r = tool.report();
    return [out, r.notFound, r.neverUsed, r.text];)");
  // One row per language: id, absent keys, extra keys, empty texts, listener calls, the document's
  // language tag, a label and a tooltip. Id and tag differ only in the last row, "cn" and "zh".
  EXPECT_EQ(result, R"([[["en",[],[],[],1,"en","Settings","Show Help"],)"
                    R"(["de",[],[],[],1,"de","Einstellungen","Hilfe anzeigen"],)"
                    R"(["fr",[],[],[],1,"fr","Paramètres","Afficher l'aide"],)"
                    R"(["cn",[],[],[],1,"zh","设置","显示帮助"]],)"
                    R"([],[],"// OK, all items found\n// OK, no unused items\n"])");
}

// Names that come from other users must appear in messages as text. Each text of each language is
// filled with kHostile, once given as a bare string and once as a record with the value in nearly
// all its members, and the result is parsed as HTML to see whether an element came out of it.
TEST_F(Pages, RemoteNamesStayTextInEveryMessage) {
  // The error texts are checked for being strings, the translated ones for creating no img or
  // script. In a message box a plain string must show its markup literally, while a value wrapped
  // by trustedHtml becomes elements. Both boxes are looked up right after msgBox returns, so it
  // has to build the dialog at once, and the first must be out of the document when its promise
  // resolves, or the second click would press the wrong button.
  EXPECT_EQ(Eval("const hostile = " + Q(kHostile) + R"(;
    const { Lang } = await import("app://tp/lang.js");
    const u = await import("app://utils/utils.js");
    await Lang.start(document, "en");
    const rec = { current: hostile, count: hostile, max: hostile, User: hostile, Subject: hostile, Box: hostile,
                  BoxName: hostile, Sender: hostile, From: hostile, Tpl: "Invited by tpl", Owner: false };
    const out = document.getElementById("out");
    const bad = [];
    for (const lang of ["en", "de", "fr", "cn"]) {
      await Lang.setLanguage(lang);
      for (const key of Object.keys(Lang.table))
        for (const arg of [hostile, rec]) {
          out.innerHTML = Lang.translate(key, arg);
          if (out.querySelector("img, script")) bad.push(lang + ":" + key);
        }
      u.utils.lang = lang;
      for (const ec of [301, 302, 60, 85, 313, 320, 99, 20, -1])
        for (const arg of [hostile, { boxname: hostile, name: hostile, file: hostile, path: hostile,
                                      details: hostile, emails: hostile, provider: hostile }]) {
          const text = u.ErrorMsg.get(ec, arg) + u.ErrorMsg.desc(ec, arg);
          if (typeof text !== "string") bad.push(lang + ":" + ec);
        }
    }
    const box = u.msgBox("warning", "Box " + hostile, "Title " + hostile);
    const dialog = document.querySelector("dialog.vx-msgbox");
    const asText = dialog.querySelector("img") === null && dialog.textContent.includes("Box " + hostile) &&
                   dialog.textContent.includes("Title " + hostile);
    dialog.querySelector("button").click();
    const pressed = await box;
    const trusted = u.msgBox("information", u.trustedHtml("<b>bold</b>"));
    const bold = document.querySelector("dialog.vx-msgbox b") !== null;
    document.querySelector("dialog.vx-msgbox button").click();
    await trusted;
    return [bad, asText, pressed, bold, window.pwned === undefined];)"),
            R"([[],true,"ok",true,true])");
}

// Opens the dialog once per language and case, twelve times in all, and compares its texts with
// what the C++ functions give for the same code and details.
TEST_F(Pages, ErrorDialogShowsMessageAndDescriptionWithDetailsInEachLanguage) {
  struct Case {
    int code;
    const char *extra;  // what the opener hands over
    bool json;          // extra is a JSON detail record
  };
  // A named string because the table below keeps only its c_str(); it has to live as long as cases
  // does.
  const std::string boxJson = std::string(R"({"boxname":")") + kHostile + "\"}";
  // Two codes with a detail record and one with plain text. Each extra holds angle brackets, so
  // markup that got parsed would show as missing text or as an img or b element.
  const Case cases[] = {
      {301, boxJson.c_str(), true},
      {20, R"({"emails":"a@example.org, b@example.org","provider":"Example <Provider>"})", true},
      {60, "plain <b>text</b>", false},
  };
  for (const char *lang : kLanguages) {
    for (const auto &c : cases) {
      std::string message, description;
      if (c.json) {
        char *msg = nullptr, *desc = nullptr;
        // errorResolv hands out allocated strings that the caller releases with std::free. Either
        // pointer may remain null, which counts as an empty text here.
        errorResolv(c.code, lang, c.extra, &msg, &desc);
        message = msg ? msg : "";
        description = desc ? desc : "";
        std::free(msg);
        std::free(desc);
      } else {
        message = errorMsg(lang, c.code);
        message.replace(message.find("<file>"), 6, c.extra);
      }
      // A fresh pointer for each case, so that a non-null value below means this case's dialog and
      // not the one before. The handler refers to it and therefore must be withdrawn before the
      // loop body ends.
      std::shared_ptr<ui::Window> dialog;
      gApp->OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });
      // The script returns as soon as it has asked for the dialog; the window arrives later
      // through the handler, while the loop runs.
      Eval("const u = await import(\"app://utils/utils.js\"); u.utils.lang = " + Q(lang) +
           "; u.openErrorDialog(" + std::to_string(c.code) + ", " + Q(c.extra) + "); return true;");
      ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; })) << lang << " " << c.code;
      std::string seen;
      // Polls with Wait rather than EvalOk, since an evaluation may fail while the dialog is still
      // loading and that must mean another try, not a failed test. The page counts as ready when
      // it has set data-ready and its title names the code.
      ASSERT_TRUE(RunUntil([&] {
        ui::Result r = Wait([&](ui::Done done) {
          dialog->Evaluate(R"(const $ = (id) => document.getElementById(id);
            if (!document.body || document.body.dataset.ready !== "1" || !document.title.includes(")" +
                               std::to_string(c.code) + R"(")) return null;
            const { languageOfTag } = await import("app://utils/utils.js");
            const t = (await import("app://utils/vxerror/" + languageOfTag(document.documentElement.lang) + ".js")).default;
            const desc = $("desc").textContent;
            return [document.documentElement.lang, $("msg").textContent, desc === t["stat-noinfo"] ? null : desc,
                    document.querySelector("main img, main b") === null];)",
                           std::move(done));
        });
        // The script returns null while the page is not ready, which arrives as the text "null".
        // Leaving seen empty in that case makes RunUntil ask again.
        if (r.ok && r.json != "null") seen = r.json;
        return !seen.empty();
      })) << lang << " " << c.code;
      // No description: the dialog says there is no more to tell (null).
      EXPECT_EQ(seen, std::string("[").append(Q(pagetest::Tag(lang))) + "," + pagetest::S(message) + "," +
                          (description.empty() ? "null" : pagetest::S(description)) +
                          ",true]")
          << lang << " " << c.code;
      dialog->Close();
      // Ends the handler's reference to dialog before that variable goes out of scope.
      gApp->OnDialog(nullptr);
    }
  }
}

// The error dialog wears the theme: light on a light desktop, dark on a dark
// one (the desktop's preference, which open views follow at once), every
// part readable on its ground, the theme's font, and each part in the same
// place in both. Each look is taken once the dialog has its fitted height
// (data-fitted) and the scheme asked for.
TEST_F(Pages, ErrorDialogFollowsTheDesktopsColourScheme) {
  std::shared_ptr<ui::Window> dialog;
  gApp->OnDialog([&](std::shared_ptr<ui::Window> d) { dialog = std::move(d); });
  Eval(R"(const u = await import("app://utils/utils.js"); u.utils.lang = "en";
          u.openErrorDialog(301, '{"boxname":"Demo"}'); return true;)");
  ASSERT_TRUE(RunUntil([&] { return dialog != nullptr; }));
  ASSERT_TRUE(pagetest::WaitReady(dialog));
  // The dialog fitted to its content: the view at the height the page gave
  // its window. Before it, the parts stand where the opening height put them.
  ASSERT_TRUE(RunUntil([&] {
    // A difference of 1 still passes: with data-fitted 240, an inner height of 241 is accepted and
    // 242 is not. While the attribute is missing, Number gives NaN and the comparison is false, so
    // the loop goes on.
    return pagetest::EvalOk(dialog, R"(const fitted = Number(document.body.dataset.fitted);
      return fitted > 0 && Math.abs(window.innerHeight - fitted) <= 1;)") == "true";
  })) << pagetest::EvalOk(dialog, "return [document.body.dataset.fitted ?? null, window.innerHeight];");
  // Sets the desktop's preference and returns the dialog's look as JSON text, or "null" if the
  // page did not take on that scheme in time. The result of RunUntil is dropped on purpose,
  // because the callers tell the two cases apart by that text.
  const auto look = [&](bool dark) {
    pagetest::PreferDarkDesktop(dark);
    std::string seen;
    RunUntil([&] {
      // The media query is checked in the same evaluation that measures, so a look never mixes the
      // two schemes. For the ground, the first of body and root that is not fully transparent
      // counts, and white if both are.
      seen = pagetest::EvalOk(dialog, std::string("const dark = ") + (dark ? "true" : "false") + R"js(;
        if (matchMedia("(prefers-color-scheme: dark)").matches !== dark) return null;
        const $ = (id) => document.getElementById(id);
        const css = (el, name) => getComputedStyle(el).getPropertyValue(name);
        const box = (el) => { const r = el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; };
        return {
          // What the page is painted on: the body's own ground, else the root's.
          ground: [document.body, document.documentElement].map((el) => css(el, "background-color"))
                      .find((c) => c !== "rgba(0, 0, 0, 0)") ?? "rgb(255, 255, 255)",
          parts: {
            message: css($("msg"), "color"),
            description: css($("desc"), "color"),
            heading: css($("heading"), "color"),
            subheading: css($("extinfo"), "color"),
            button: css($("close"), "background-color"),
            buttonText: css($("close"), "color"),
            sign: css(document.querySelector(".side path"), "fill"),
          },
          font: css(document.body, "font-family"),
          layout: [box(document.querySelector(".side")), box($("heading")), box($("msg")), box($("close"))],
        };)js");
      return seen != "null";
    });
    return seen;
  };
  const std::string light = look(false);
  const std::string dark = look(true);
  // The preference goes back to light and the dialog is closed before anything is judged, so
  // neither the skip nor a failed assertion below leaves a dark desktop to the tests that follow.
  pagetest::PreferDarkDesktop(false);
  dialog->Close();
  gApp->OnDialog(nullptr);
  // If even the light preference does not give a light page, there is nothing to compare, and the
  // test is skipped instead of failed.
  if (light == "null") GTEST_SKIP() << "this desktop's theme is dark of itself";
  ASSERT_NE(dark, "null") << "the page never saw the dark preference";
  // What is wrong, one line each; the theme's font starts with system-ui.
  EXPECT_EQ(Eval("const light = " + light + ", dark = " + dark + R"(;
    const lum = (c) => {
      const [r, g, b] = c.match(/[\d.]+/g).map(Number);
      return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
    };
    const bad = [];
    if (!(lum(light.ground) > 0.8)) bad.push("light ground " + light.ground);
    if (!(lum(dark.ground) < 0.2)) bad.push("dark ground " + dark.ground);
    for (const [name, scheme] of [["light", light], ["dark", dark]]) {
      for (const [part, colour] of Object.entries(scheme.parts)) {
        if (part === "button") continue;
        const under = part === "buttonText" ? scheme.parts.button : scheme.ground;
        if (Math.abs(lum(colour) - lum(under)) < 0.3) bad.push(name + " " + part + " " + colour + " on " + under);
      }
      if (!scheme.font.startsWith("system-ui")) bad.push(name + " font " + scheme.font);
    }
    for (const part of ["message", "heading", "subheading", "button", "sign"])
      if (light.parts[part] === dark.parts[part]) bad.push("same " + part + " " + light.parts[part]);
    if (JSON.stringify(light.layout) !== JSON.stringify(dark.layout))
      bad.push("layout " + JSON.stringify(light.layout) + " " + JSON.stringify(dark.layout));
    return bad;)"),
            "[]");
}

// Runs all cases in one evaluation: the rules and texts go to the page as one array, and the
// answers come back as an array of booleans in the same order.
TEST_F(Pages, ValidationRules) {
  struct Case {
    const char *rule, *text;
    bool valid;
  };
  // Spaces around a text do not count for "sometext", so "  ab  " is as short as "ab". Each
  // invalid "strongpassword" lacks one thing: the capital letter, the special character or the
  // length. Any other rule is taken as an expression, and the empty rule merely asks for some
  // text.
  const Case cases[] = {
      {"email", "a@b", true},  // one label is enough
      {"email", "first.last+tag@mail-1.example.org", true},
      {"email", "o'neil`{x}~@example.org", true},
      {"email", "a@", false},
      {"email", "@example.org", false},
      {"email", "a b@example.org", false},
      {"email", "a@example..org", false},
      {"email", "a@exa_mple.org", false},
      {"sometext", "ab", false},
      {"sometext", "  ab  ", false},
      {"sometext", "abc", true},
      {"strongpassword", "Abcdef1!", true},
      {"strongpassword", "abcdef1!", false},
      {"strongpassword", "Abcdefg1", false},
      {"strongpassword", "Ab1!", false},
      {"passwordcopy", "Secret#1x", true},
      {"passwordcopy", "secret#1x", false},
      {".{6,}", "12345", false},
      {".{6,}", "123456", true},
      {"{6,}", "123456", false},  // not an expression: nothing is valid
      {"[0-9]+", "12a", false},    // the whole text must match
      {"[0-9]+", "12", true},
      {"", "", false},
      {"", "x", true},
  };
  std::string rows = "[";
  for (const auto &c : cases) rows.append(rows.size() > 1 ? ",[" : "[").append(Q(c.rule)).append(",").append(Q(c.text)).append("]");
  rows += "]";
  std::string expected = "[";
  // Same order as rows, so a wrong answer is found by its position: the third value belongs to the
  // third case.
  for (const auto &c : cases) expected.append(expected.size() > 1 ? "," : "").append(c.valid ? "true" : "false");
  expected += "]";
  // One field is used for all cases, with the rule put into its required attribute each time. The
  // form's other input, named password, holds "Secret#1x", which is what "passwordcopy" compares
  // with, and so "secret#1x" fails on its first letter.
  EXPECT_EQ(Eval("const rows = " + rows + R"(;
    const { Validation } = await import("app://tp/validate.js");
    const form = document.createElement("form");
    form.innerHTML = '<input name="password" value="Secret#1x"><input id="f">';
    document.body.append(form);
    const f = form.querySelector("#f");
    return rows.map(([rule, text]) => { f.setAttribute("required", rule); f.value = text; return Validation.fieldIsValid(f); });)"),
            expected);

  // A form keeps its submit button disabled and its field tinted until the
  // field is valid; the password field shows its strength.
  EXPECT_EQ(Eval(R"(const { Validation } = await import("app://tp/validate.js");
    const form = document.createElement("form");
    form.innerHTML = '<input id="mail" required="email"><input id="pw" type="password" required="strongpassword">' +
                     '<button type="submit">Invite</button>';
    document.body.append(form);
    Validation.attach(document);
    const mail = form.querySelector("#mail"), pw = form.querySelector("#pw"), go = form.querySelector("button");
    const state = () => [go.disabled, mail.classList.contains("error"), form.isValid, pw.getAttribute("strength")];
    const out = [form.classList.contains("needs-validation"), state()];
    mail.value = "a@b"; mail.dispatchEvent(new Event("input", { bubbles: true }));
    out.push(state());
    pw.value = "Abcdef1!"; pw.dispatchEvent(new Event("input", { bubbles: true }));
    out.push(state());
    return out;)"),
            R"([true,[true,true,false,"0"],[true,false,false,"0"],[false,false,true,"5"]])");
}

// Each case is a script expression and the JSON it must give. The cases share the page and thus
// the module's language, so their order matters: the row that tries all languages ends with 'en'
// for the rows after it.
TEST_F(Pages, UtilityHelpers) {
  struct Case {
    const char *expression, *json;
  };
  // Sizes step up at 1024, so 1536 bytes are 1.5 KB and 1000 MB stay MB. With f.txt and f(1).txt
  // taken, findAvailablePath goes on to f(2).txt. In sprintf, %d cuts 7.9 to 7, and %5.1f rounds
  // 2.26 to 2.3 and pads it to five places. parseResults calls the spy for an error only when its
  // code is not among the quiet ones, as with 60 when just 0 is quiet. logLine without arguments
  // leaves the message's percent signs alone.
  const Case cases[] = {
      {"u.formatBytes(1023)", R"("1023 B")"},
      {"u.formatBytes(1536)", R"("1.5 KB")"},
      {"u.formatBytes(5 * 1048576)", R"("5.0 MB")"},
      {"u.formatBytes(2 * 1073741824)", R"("2.0 GB")"},
      {"u.formatMBytes(1000)", R"("1000 MB")"},
      {"u.formatMBytes(2048)", R"("2.0 GB")"},
      {"u.formatMBytes(3 * 1048576)", R"("3.0 TB")"},
      {"u.formatPercent(50)", R"("50%")"},
      // Each language's own decimal separator and percent sign.
      {"['de', 'fr', 'cn', 'en'].map((l) => { u.utils.lang = l; return [u.formatBytes(1536), u.formatBytes(5 * 1048576), "
       "u.formatMBytes(2048), u.formatBytes(1023), u.formatPercent(7)]; })",
       "[[\"1,5 KB\",\"5,0 MB\",\"2,0 GB\",\"1023 B\",\"7\u00a0%\"],[\"1,5 KB\",\"5,0 MB\",\"2,0 GB\",\"1023 B\",\"7\u00a0%\"],"
       "[\"1.5 KB\",\"5.0 MB\",\"2.0 GB\",\"1023 B\",\"7%\"],[\"1.5 KB\",\"5.0 MB\",\"2.0 GB\",\"1023 B\",\"7%\"]]"},
      {"u.text2Html('a<b>&\\r\\nc  d')", R"("a&lt;b&gt;&amp;<br/>c&nbsp;d")"},
      {"u.nameExt('/x/a.b.txt')", R"(["/x/a.b",".txt"])"},
      {"u.nameExt('/x.y/name')", R"(["/x.y/name",""])"},
      {"u.dirBase('/x/y')", R"(["/x/","y"])"},
      {"[u.basename('name'), u.dirname('name'), u.insureSlash('/a'), u.insureSlash('/a/')]",
       R"(["name","","/a/","/a/"])"},
      {"u.findAvailablePath('/d/f.txt', (p) => ['/d/f.txt', '/d/f(1).txt'].includes(p))", R"("/d/f(2).txt")"},
      {"u.findAvailablePath('file:///d/new.txt', () => false)", R"("/d/new.txt")"},
      {"[u.base64Decode(u.base64Encode('äb 中')), u.base64Encode(''), u.base64Encode('a')]",
       R"(["äb 中","","YQ=="])"},
      {"u.unique([{a: 1}, {a: 2}, {a: 1}], 'a').map((x) => x.a)", "[1,2]"},
      {"u.sprintf('%d|%5.1f|%03d|%s|%v|%%|%x', 7.9, 2.26, 4, 'x', {a: 1}, 255)", R"("7|  2.3|004|x|{\"a\":1}|%|ff")"},
      // Results of the natives: a dialog only for a code that is not quiet.
      {"[u.parseResults({status: 'ERROR', ec: 0, desc: 'x'}, false, 0, spy), calls.length]", "[false,0]"},
      {"[u.parseResults({status: 'OK'}, false, 0, spy), calls.length]", "[true,0]"},
      {"[u.parseResults({status: 'OK', data: '[1]'}, true, 0, spy), calls.length]", "[[1],0]"},
      {"[u.parseResults({status: 'OK', data: '[1]'}), calls.length]", R"(["[1]",0])"},
      {"[u.parseResults({status: 'ERROR', ec: 322, desc: 'x'}, false, [60, 322], spy), calls.length]", "[false,0]"},
      {"[u.parseResults({status: 'ERROR', ec: 60, desc: 'gone'}, false, 0, spy), calls]", R"([false,[[60,"gone"]]])"},
      {"[u.parseResults(undefined), u.parseResults({status: 'MAYBE'})]", "[false,false]"},
      // The log line's shape, whatever the message.
      {"/^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}000 \\[0\\]:\\[SCRIPT\\]: VERB: .*\\(.*:\\d+\\): "
       "n=5 s=x$/.test(u.logLine('n=%d s=%s', [5, 'x']))",
       "true"},
      {"u.logLine('100% %d', []).endsWith('): 100% %d')", "true"},
      // Error texts by code in the page language.
      {"(u.utils.lang = 'de', [u.ErrorMsg.get(-1, 'as given'), u.ErrorMsg.get(12345), u.ErrorMsg.desc(0)])",
       R"(["as given","",""])"},
  };
  for (const auto &c : cases) {
    // calls and spy are made anew for each case, so calls.length counts that case alone. The spy
    // is passed where parseResults takes the function that shows an error, and it records code and
    // description instead of opening a window.
    EXPECT_EQ(Eval(std::string("const u = await import(\"app://utils/utils.js\");\n"
                               "const calls = []; const spy = (ec, desc) => calls.push([ec, desc]);\n"
                               "return ") +
                   c.expression + ";"),
              c.json)
        << c.expression;
  }
  // The page fills the box name into the text by itself, and errorResolv does so from the same
  // record in JSON; both must give the same French message.
  EXPECT_EQ(Eval(R"(const u = await import("app://utils/utils.js"); u.utils.lang = "fr";
                    return u.ErrorMsg.get(301, { boxname: "B" });)"),
            [] {
              char *msg = nullptr;
              // Only the message is wanted, so null is passed in place of the description's
              // pointer. The text is copied into s before the buffer is freed.
              errorResolv(301, "fr", R"({"boxname":"B"})", &msg, nullptr);
              std::string s = pagetest::S(msg ? msg : "");
              std::free(msg);
              return s;
            }());
}

// The first script follows a bound form through changes from both sides, the second a tab control
// through a click, an assignment and a key.
TEST_F(Pages, BindingFollowsTheModelAndTabsSwitchPanels) {
  // Changes reach the page after the current task, hence a tick before each look. While the field
  // has the focus it keeps "typed", although the span already shows "from model"; after the blur
  // it follows the model again. Replacing the second list item rebuilds only its element: the
  // first and third are the same nodes as before, and a pushed item is added without touching the
  // first.
  EXPECT_EQ(Eval(R"(const { Plus } = await import("app://tp/plus.js");
    const root = document.createElement("div");
    root.innerHTML = '<div model="M"><input id="nm" name="Name"><span id="sp" name="Name"></span>' +
                     '<button id="bt" @enabled="uid" @display="!hidden">b</button>' +
                     '<ul id="ul" each="row in List"><li name="row.t"></li></ul></div>';
    document.body.append(root);
    const ns = Plus.start(root, { uid: "", hidden: false, M: { Name: "a", List: [{ t: "1" }, { t: "2" }, { t: "3" }] } });
    const tick = () => new Promise((r) => setTimeout(r, 0));
    const $ = (id) => document.getElementById(id);
    await tick();
    const out = [[$("nm").value, $("sp").textContent, $("bt").disabled, $("ul").textContent]];
    $("nm").focus();
    $("nm").value = "typed";
    $("nm").dispatchEvent(new Event("input"));
    await tick();
    ns.M.Name = "from model";
    await tick();
    out.push([$("nm").value, $("sp").textContent]);
    $("nm").blur();
    ns.M.Name = "after";
    ns.uid = "u1";
    ns.hidden = true;
    await tick();
    out.push([$("nm").value, $("bt").disabled, $("bt").style.display]);
    const before = Array.from($("ul").children);
    ns.M.List[1] = { t: "two" };
    await tick();
    const now = Array.from($("ul").children);
    out.push([now[0] === before[0], now[1] === before[1], now[2] === before[2], $("ul").textContent]);
    ns.M.List.push({ t: "4" });
    await tick();
    out.push([$("ul").children[0] === before[0], $("ul").textContent]);
    return out;)"),
            R"([["a","a",true,"123"],["typed","from model"],["after",false,"none"],[true,false,true,"1two3"],[true,"1two34"]])");

  // The listeners are added before attach, so the opening "b+" is seen as well. Switching by mouse
  // or by Home fires statechange after the panels' events, but setting current from a script does
  // not, which is why no "change" follows "a- b+". The panel of a tab is found by id, as for a, or
  // by name, as for b.
  EXPECT_EQ(Eval(R"(const { Tabs } = await import("app://tp/tabs.js");
    const el = document.createElement("div");
    el.className = "tabs";
    el.innerHTML = '<div class="strip"><span for="a">A</span><span for="b" selected>B</span></div>' +
                   '<div id="a">pa</div><div name="b">pb</div>';
    document.body.append(el);
    const seen = [];
    for (const p of ["a", "b"]) {
      const panel = el.querySelector("#" + p + ", [name=" + p + "]");
      panel.addEventListener("expanded", () => seen.push(p + "+"));
      panel.addEventListener("collapsed", () => seen.push(p + "-"));
    }
    el.addEventListener("statechange", () => seen.push("change"));
    const tick = () => new Promise((r) => setTimeout(r, 0));
    const tabs = Tabs.attach(el);
    const out = [tabs.current, el.querySelector("#a").hidden];
    el.querySelector('[for="a"]').dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    await tick();
    out.push(tabs.current);
    tabs.current = "b";
    el.dispatchEvent(new KeyboardEvent("keydown", { key: "Home" }));
    await tick();
    out.push(tabs.current, seen.join(" "));
    return out;)"),
            R"(["b",true,"a","a","b+ b- a+ change a- b+ b- a+ change"])");
}

// Drives the table with made-up mouse and key events and reads the state from the rows' classes
// and hidden flags, one digit per row.
TEST_F(Pages, TableRowsSelectAndFilter) {
  // The right button on row 3 and then with shift on row 1 gives 01110. A plain press on row 4
  // clears that to 00001, ctrl on row 2 makes 00101, and shift on row 0 fills from the first
  // selected row, 2, up to 0 and keeps row 4: 11101, with row 0 current. The search ignores case,
  // so "TA" leaves beta and delta, 01010. Ctrl+F inside the field removes it and shows all rows
  // again.
  EXPECT_EQ(Eval(R"(const { MultiSelect, SearchField } = await import("app://tp/tables.js");
    const box = document.createElement("div");
    box.className = "searchTable";
    box.innerHTML = "<table tabindex='0'><tbody>" + ["alpha", "beta", "Gamma", "delta", "epsilon"]
                      .map((n) => "<tr><td>" + n + "</td></tr>").join("") + "</tbody></table>";
    document.body.append(box);
    const body = box.querySelector("tbody");
    MultiSelect.attach(body);
    SearchField.attach(box);
    const rows = Array.from(body.rows);
    const selected = () => rows.map((r) => (r.classList.contains("selected") ? 1 : 0)).join("");
    const right = (i, opts = {}) =>
      rows[i].dispatchEvent(new MouseEvent("mouseup", { bubbles: true, button: 2, ...opts }));
    const out = [];
    right(3);                    // an unselected row: only it
    right(1, { shiftKey: true }); // upwards from the first selected
    out.push(selected());
    right(4);                    // plain on an unselected row clears the rest
    right(2, { ctrlKey: true });  // toggles
    right(0, { shiftKey: true }); // from the first selected (2) up to 0
    out.push(selected(), rows.findIndex((r) => r.classList.contains("current")));
    const key = (el, k, opts = {}) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, ...opts }));
    key(box.querySelector("table"), "f", { ctrlKey: true });
    const field = box.querySelector(".vx-search");
    field.value = "TA";
    key(field, "Enter");
    out.push(rows.map((r) => (r.hidden ? 0 : 1)).join(""), document.activeElement === field);
    key(field, "f", { ctrlKey: true });
    out.push(box.querySelector(".vx-search") === null, rows.every((r) => !r.hidden));
    return out;)"),
            R"(["01110","11101",0,"01010",true,true,true])");
}

}  // namespace
