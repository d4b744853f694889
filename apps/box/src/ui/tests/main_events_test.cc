/*
 * The main window's event function, background flows and start in a real
 * window under Xvfb: the real main page (app://html/main.html) runs over a
 * host whose natives answer from fixed data (two boxes on two providers, a
 * settings map, a file chooser with a prepared answer) and record the file
 * operations, log lines and window calls the page asks for. No engine runs;
 * the tests hand events to the page as the shell does.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "page_support.h"
#include "ui_engine.h"
#include "utils.h"

namespace {

namespace fs = std::filesystem;
using pagetest::Args;
using pagetest::AsText;
using pagetest::J;
using pagetest::Ok;
using pagetest::Q;
using pagetest::RunUntil;
using pagetest::Wait;

constexpr const char *kTree =
    R"([{"FileId":1,"FileName":"Alpha","BoxUid":"u-alpha","BoxPath":"Alpha","Files":[]},)"
    R"({"FileId":2,"FileName":"Beta","BoxUid":"u-beta","BoxPath":"Beta","Files":[]}])";
constexpr const char *kProvider1 = "https://one.example";
constexpr const char *kProvider2 = "https://two.example";
constexpr const char *kHostile = "<img src=x onerror=window.pwned=1>";
constexpr int64_t kDayMs = 24 * 3600 * 1000;

// Imports the page's event module inside an evaluated body.
const std::string kEv = "const ev = await import(\"app://html/mainEvents.js\");\n";

class MainEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vx-main-events-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "Alpha");
    window_ = pagetest::NewWindow(false);
    DefineHost();
    ui::Result r = pagetest::OpenPage(window_, "app://html/main.html");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(Eval(kEv + "await ev.pageReady; return true;"), "true");
    if (engineLate_) return;
    // The engine comes up: the cover goes and the tree shows both boxes.
    Event(247, 0, "");
    ASSERT_TRUE(RunUntil([&] { return Eval("return document.querySelectorAll('#folderTree .sctElementHeader').length;") == "2"; }));
    ASSERT_EQ(Eval("return document.body.classList.contains('busy');"), "false");
  }
  void TearDown() override {
    pagetest::CloseAll();
    fs::remove_all(root_);
  }

  void Answer(const std::string &callbackArg, const std::string &result) {
    if (auto id = ui::CallbackId(callbackArg)) window_->InvokeCallback(*id, "[" + result + "]", true);
  }

  void DefineHost() {
    host_.logLang = true;
    host_.Define(window_);
    auto fixed = [this](const char *name, std::string answer) {
      window_->DefineNative(name, [answer](const std::string &) { return ui::Result::Ok(answer); });
    };
    fixed("inspect", "false");
    fixed("logging", "true");
    window_->DefineNative("isAutoStart", [this](const std::string &) { return ui::Result::Ok(autoStart_ ? "true" : "false"); });
    fixed("hasOpenedInvite", "true");
    fixed("isBigMode", "false");
    fixed("documentsFolder", Q("/home/user/Documents"));
    fixed("windowGeometry", R"({"x":10,"y":20,"w":900,"h":600})");
    fixed("windowState", "1");
    window_->DefineNative("log", [this](const std::string &json) {
      auto a = Args(json);
      if (!a.empty()) log_.push_back(AsText(a[0]));
      return ui::Result::Ok("0");
    });
    window_->DefineNative("getConfig", [this](const std::string &json) {
      auto a = Args(json);
      const std::string field = a.empty() ? "" : a[0];
      if (field == "103") return ui::Result::Ok(Ok(root_.string()));
      if (field == "114") return ui::Result::Ok(Ok("Provider <b>X</b>"));
      if (field == "102") return ui::Result::Ok(Ok("0"));
      if (field == "108") return ui::Result::Ok(Ok(locale_));
      return ui::Result::Ok(Ok(""));
    });
    window_->DefineNative("getBoxInfo", [](const std::string &json) {
      auto a = Args(json);
      const bool alpha = !a.empty() && AsText(a[0]) == "u-alpha";
      const std::string info = std::string(R"({"SubscriberRoleId":5,"ProviderUrl":")") +
                               (alpha ? kProvider1 : kProvider2) + R"("})";
      return ui::Result::Ok(Ok(info));
    });
    window_->DefineNative("getTree", [this](const std::string &json) {
      auto a = Args(json);
      ++treeLoads_;
      if (!a.empty()) Answer(a[0], Ok(kTree));
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    window_->DefineNative("getFiles", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() >= 2) {
        Answer(a[1], R"({"status":"OK","data":"[]","boxPath":)" + a[0] + "}");
      }
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    window_->DefineNative("getVersions", [this](const std::string &json) {
      auto a = Args(json);
      if (a.size() >= 2) Answer(a[1], Ok("[]"));
      return ui::Result::Ok(R"({"status":"OK"})");
    });
    // The file operations and the chooser are recorded; the chooser gives
    // the prepared answer.
    for (const char *name : {"copy", "mv", "rmdir", "open", "diagnostics"}) {
      window_->DefineNative(name, [this, name](const std::string &json) {
        host_.Record(name, json);
        return ui::Result::Ok("0");
      });
    }
    for (const char *name : {"chooseSaveFile", "chooseFolder"}) {
      window_->DefineAsyncNative(name, [this, name](const std::string &json, ui::Reply reply) {
        host_.Record(name, json);
        reply.Return(chooserAnswer_);
      });
    }
    window_->DefineNative("updateCheck", [this](const std::string &) {
      host_.Record("updateCheck", "");
      return ui::Result::Ok(update_);
    });
    window_->DefineNative("stat", [](const std::string &json) {
      auto a = Args(json);
      struct stat st{};
      if (a.empty() || ::lstat(AsText(a[0]).c_str(), &st) != 0) return ui::Result::Ok("null");
      return ui::Result::Ok(R"({"mode":)" + std::to_string(st.st_mode) + "}");
    });
    window_->DefineNative("findFreePath", [](const std::string &json) {
      auto a = Args(json);
      const std::string path = a.empty() ? "" : AsText(a[0]);
      return ui::Result::Ok(Q(fs::exists(path) ? path + "(1)" : path));
    });
    for (const char *name : {"setWindowGeometry", "setWindowState", "setKeepAbove", "raiseWindow"}) {
      window_->DefineNative(name, [this, name](const std::string &json) {
        host_.Record(name, json);
        return ui::Result::Ok(std::string(name) == "setKeepAbove" ? "false" : "true");
      });
    }
  }

  std::string Eval(const std::string &body, const std::shared_ptr<ui::Window> &w = nullptr) {
    return pagetest::EvalOk(w ? w : window_, body);
  }
  // Hands an event to the page as the shell does.
  void Event(int code, int64_t number, const std::string &text) {
    ui::Result r = Wait([&](ui::Done done) {
      window_->Call("koravelEventCb", "[" + std::to_string(code) + "," + std::to_string(number) + "," + Q(text) + "]",
                    std::move(done));
    });
    EXPECT_TRUE(r.ok) << code << ": " << r.error;
  }
  // Runs the loop until the page's expression gives `want`; the last value.
  std::string Await(const std::string &expression, const std::string &want) {
    std::string got;
    RunUntil([&] { return (got = Eval(kEv + "const ctx = (await import(\"app://ts/common.js\")).ctx;\nreturn " +
                                      expression + ";")) == want; });
    return got;
  }
  std::vector<std::string> CallsOf(const std::string &name) {
    std::vector<std::string> out;
    for (const auto &c : host_.calls) {
      if (c.rfind(name + "[", 0) == 0 || c == name) out.push_back(c);
    }
    return out;
  }
  bool Logged(const std::string &part) const {
    for (const auto &l : log_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string Setting(const std::string &section, const std::string &key) { return host_.Setting(section, key); }
  bool WindowOpen(const std::string &uriPart) {
    for (auto &w : ui::App::Current()->Windows()) {
      if (w->Uri().find(uriPart) != std::string::npos) return true;
    }
    return false;
  }

  fs::path root_;
  pagetest::FakeHost host_;
  std::shared_ptr<ui::Window> window_;
  std::vector<std::string> log_;
  std::string chooserAnswer_ = "null";
  std::string update_ = R"({"status":"OK","version":"","link":""})";
  int treeLoads_ = 0;
  bool autoStart_ = false;
  bool engineLate_ = false;  // SetUp leaves the engine's start (247) to the test
  std::string locale_;       // the engine's language (option 108)
};

// Started by the system: the page hides the window once the file table
// was first filled.
class MainEventsAutoStart : public MainEvents {
 protected:
  void SetUp() override {
    autoStart_ = true;
    host_.settings[{"notificationWin", "x"}] = "40";
    host_.settings[{"notificationWin", "y"}] = "-7";
    MainEvents::SetUp();
  }
};

// Started by the system, and the engine takes its time: the page waits
// for it, and then for the first file table, without a timer.
class MainEventsLateEngine : public MainEvents {
 protected:
  void SetUp() override {
    autoStart_ = true;
    engineLate_ = true;
    MainEvents::SetUp();
  }
};

// A first run in the system's language: the engine, not yet started, keeps
// that language as its setting from the start.
class MainEventsFirstRun : public MainEvents, public ::testing::WithParamInterface<const char *> {
 protected:
  void SetUp() override {
    engineLate_ = true;
    locale_ = GetParam();
    MainEvents::SetUp();
  }
};

// The notification popup's messages as [level, text] pairs.
const char *kMessages = "(ctx.notifier?.messages ?? []).map((m) => [m.level, m.caption])";
// Marks of a box entry: header classes, icon classes, the red prefix.
std::string Marks(const std::string &uid) {
  return "(() => { const h = document.querySelector('#folderTree .sctElementHeader[data=\"" + uid +
         "\"]'); const icon = h.parentElement.querySelector(':scope > .sctIcon');"
         " const before = getComputedStyle(h, '::before');"
         " return [h.classList.contains('boxOffline'), h.classList.contains('boxCorrupt'),"
         " icon.classList.contains('icoBoxOffline'), before.content.replace(/\\u00a0/g, '~'),"
         " before.content === 'none' ? null : before.color]; })()";
}
const std::string kNoMarks = R"([false,false,false,"none",null])";

TEST_F(MainEvents, EventsChangeThePageAsTheirCodesSay) {
  EXPECT_TRUE(Logged("page: koravelEventCb 247 0"));

  // 238: the activity indicator and the syncing state.
  Event(238, 1, "");
  EXPECT_EQ(Await("[ctx.syncing, document.querySelector('#activityInfo label').textContent]", R"([true,"Syncing"])"),
            R"([true,"Syncing"])");
  Event(238, 0, "");
  EXPECT_EQ(Await("[ctx.syncing, document.querySelector('#activityInfo label').textContent]", R"([false,"Idle"])"),
            R"([false,"Idle"])");

  // 235 for a provider no box of the tree uses changes nothing.
  Event(235, 312, "https://nobody.example");
  EXPECT_EQ(Await("[ctx.boxStats, " + Marks("u-alpha") + ", " + kMessages + "]", "[{}," + kNoMarks + ",[]]"),
            "[{}," + kNoMarks + ",[]]");

  // 235 for the provider of Alpha: offline, and the marks survive a reload
  // of the tree until 311 takes them away.
  const std::string offline = R"j([true,false,true,"\"(offline)~\"","rgb(187, 0, 0)"])j";
  Event(235, 312, kProvider1);
  EXPECT_EQ(Await(Marks("u-alpha"), offline), offline);
  EXPECT_EQ(Await(Marks("u-beta"), kNoMarks), kNoMarks);
  const int loads = treeLoads_;
  EXPECT_EQ(Eval("(await import(\"app://html/main.js\")).loadFolders(); return true;"), "true");
  ASSERT_TRUE(RunUntil([&] { return treeLoads_ > loads; }));
  EXPECT_EQ(Await(Marks("u-alpha"), offline), offline);
  Event(235, 311, kProvider1);
  EXPECT_EQ(Await(Marks("u-alpha"), kNoMarks), kNoMarks);

  // 312 for a box the tree does not show: the user is told.
  EXPECT_EQ(Eval(kEv + "(await import(\"app://ts/common.js\")).ctx.providerBoxMap['https://three.example'] = "
                       "['u-gone']; return true;"),
            "true");
  Event(235, 312, "https://three.example");
  EXPECT_EQ(Await(kMessages, R"([[1,"The koravel will be synchronised as soon as you are online."]])"),
            R"([[1,"The koravel will be synchronised as soon as you are online."]])");

  // 233 with 333 for a box of the tree: corrupt, and the error dialog.
  Event(233, 333, "Beta");
  const std::string corrupt = R"j([false,true,true,"\"(corrupt)~\"","rgb(187, 0, 0)"])j";
  EXPECT_EQ(Await(Marks("u-beta"), corrupt), corrupt);
  EXPECT_EQ(Await("ctx.boxStats['u-beta']", "333"), "333");
  EXPECT_TRUE(RunUntil([&] { return WindowOpen("vxerror.html"); }));

  // 248 opens the fetched file; 277 numbers the page's log lines.
  Event(248, 0, "/conf/tmp/a b.txt");
  // (with the callback that would tell the user where no program took it)
  EXPECT_TRUE(RunUntil([&] {
    const auto opened = CallsOf("open");
    return opened.size() == 1 && opened[0].rfind(R"(open["/conf/tmp/a b.txt",{"$callback":)", 0) == 0;
  }));
  Event(277, 4242, "");
  Event(238, 0, "");
  EXPECT_TRUE(RunUntil([&] { return Logged("[4242]:[SCRIPT]") && Logged("page: koravelEventCb 238 0"); }));
}

// The engine's stop for an internal failure (245 with 307) shows its
// reason before the main window goes; the window goes once the dialog is
// closed.
TEST_F(MainEvents, AnInternalFailureShowsItsReasonBeforeTheWindowCloses) {
  Event(245, 307, "SQL [commit]. Error:database or disk is full");
  std::shared_ptr<ui::Window> dialog;
  ASSERT_TRUE(RunUntil([&] {
    for (auto &w : ui::App::Current()->Windows())
      if (w->Uri().find("vxerror.html") != std::string::npos) dialog = w;
    return dialog != nullptr &&
           Eval("return document.body.textContent;", dialog).find("database or disk is full") != std::string::npos;
  })) << "the reason of the stop was not shown";
  EXPECT_TRUE(window_->IsOpen()) << "the window went before the reason was shown";
  Eval("window.close(); return true;", dialog);
  EXPECT_TRUE(RunUntil([&] { return !window_->IsOpen(); }));
}

// A warning about a file names the file in every language: sent as "file"
// or as "name", it fills the code's text whichever of the two the text
// asks for; a code whose text has no place for a file shows the page's own
// text for it (59), or the general one before the code's text. A name
// another member chose shows as the text it is.
TEST_F(MainEvents, AWarningAboutAFileNamesTheFileInEveryLanguage) {
  struct Case {
    int code;
    const char *key;
    std::string path;
  };
  const std::vector<Case> cases = {
      {59, "file", "Alpha/parts.bin"},          // a chunk that keeps failing its check
      {60, "file", "Alpha/missing.bin"},        // a chunk the provider lacks
      {304, "file", "Alpha/../up.txt"},         // a pulled name refused
      {304, "name", "Alpha/a:b.txt"},           // a local name refused
      {314, "name", "Alpha/read-only.txt"},     // written in a box that is read-only here
      {318, "file", "Alpha/corrupt.bin"},       // a download that is not what its record says
      {335, "file", "Alpha/full"},              // a folder not empty
      {334, "name", "Alpha/gone"},              // a text with <file>, sent as "name"
      {70, "file", "Alpha/no-place.txt"},       // no file in the code's text
      {59, "file", std::string("Alpha/") + kHostile},
  };
  std::string list = "[";
  for (const Case &c : cases) {
    list += std::string(list.size() > 1 ? "," : "") + "[" + std::to_string(c.code) + "," + Q(c.key) + "," +
            Q(c.path) + "]";
  }
  list += "]";
  for (const char *lang : {"en", "de", "fr", "cn"}) {
    SCOPED_TRACE(lang);
    ASSERT_EQ(Eval(std::string("const { Lang } = await import(\"app://tp/lang.js\");\nawait Lang.setLanguage(\"") +
                   lang + "\");\nreturn Lang.lang;"),
              Q(lang));
    for (const Case &c : cases) Event(234, c.code, std::string("{").append(Q(c.key)).append(":").append(Q(c.path)).append("}"));
    // Each case's message: a warning that names the file, no placeholder left.
    EXPECT_EQ(Eval(kEv + "const ctx = (await import(\"app://ts/common.js\")).ctx;\nconst cases = " + list + R"(;
      const shown = (ctx.notifier?.messages ?? []).slice(-cases.length);
      if (shown.length !== cases.length) return shown.map((m) => m.caption);
      return cases.map(([code, key, path], i) => {
        const { level, caption } = shown[i];
        const bad = [level === 1 ? "" : "level " + level, caption.includes(path) ? "" : "no file"];
        for (const left of ["<file>", "<name>", "undefined", "[object"]) bad.push(caption.includes(left) ? left : "");
        return bad.some(Boolean) ? code + " " + key + " (" + bad.filter(Boolean).join(", ") + "): " + caption : "";
      }).filter(Boolean);)"),
              "[]");
    if (std::string(lang) != "en") continue;
    // As English shows them: the page's own text for 59, the general one
    // where the code's text has no file, the code's <name> filled from "file".
    const std::string english = Eval(kEv + "const ctx = (await import(\"app://ts/common.js\")).ctx;\n" +
                                     "return ctx.notifier.messages.map((m) => m.caption);");
    for (const char *part : {"A part of the file 'Alpha/parts.bin' failed its check when it was downloaded.",
                             "The file 'Alpha/no-place.txt' is not synchronised. ",
                             "The file name 'Alpha/../up.txt' is invalid."}) {
      EXPECT_NE(english.find(part), std::string::npos) << english;
    }
  }
}

// A waiting invitation the engine has sent (warning 338 naming the address)
// is told as the news it is, not as a warning, in the user's language.
TEST_F(MainEvents, AWaitingInvitationSentIsToldAsNewsNamingTheAddress) {
  struct Case {
    const char *lang, *text;
  } const cases[] = {
      {"en", "The invitation of nina@mail.test has been sent."},
      {"fr", "L'invitation de nina@mail.test a été envoyée."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lang);
    ASSERT_EQ(Eval(std::string("const { Lang } = await import(\"app://tp/lang.js\");\nawait Lang.setLanguage(\"") +
                   c.lang + "\");\nreturn Lang.lang;"),
              Q(c.lang));
    Event(234, 338, R"({"email":"nina@mail.test"})");
    const std::string expected = "[0," + Q(c.text) + "]";
    EXPECT_EQ(Await(std::string(kMessages) + ".slice(-1)[0]", expected), expected);
  }
}

TEST_F(MainEvents, FileNotificationsFollowTheActivityAndTheSetting) {
  struct Case {
    const char *what;
    int64_t type;
    const char *record;
    const char *shown;  // "" when nothing shows
  };
  const Case cases[] = {
      {"new file without a subject", 0x4000000, R"({"User":"bob","Subject":"","Box":"Alpha","Type":8192})", ""},
      {"new version without a subject", 0x8000000, R"({"User":"bob","Subject":"","Box":"Alpha","Type":8192})", ""},
      {"not announced", 0x10, R"({"User":"bob","Subject":"a","Box":"Alpha","Type":8192})", ""},
      {"unreadable record", 0x4000000, "{nope", ""},
      {"new file", 0x4000000, R"({"User":"bob","Subject":"a.txt","Box":"Alpha","Type":8192})",
       "bob added 'a.txt' to 'Alpha'."},
      {"new folder", 0x4000000, R"({"User":"bob","Subject":"Docs","Box":"Alpha","Type":16384})",
       "The folder 'Docs' has been added to 'Alpha'."},
      {"new version, hostile name", 0x8000000,
       R"({"User":"bob","Subject":"<img src=x onerror=window.pwned=1>","Box":"Alpha","Type":8192})",
       "bob changed '<img src=x onerror=window.pwned=1>' in 'Alpha'."},
      {"folder deleted", 0x1, R"({"User":"bob","Subject":"Docs","Box":"Alpha","Type":16384})",
       "bob deleted the folder 'Docs' in 'Alpha'."},
      {"member active", 0x400, R"({"User":"carol","Subject":"","Box":"Beta","Type":0})", "carol has joined 'Beta'."},
      {"new file deep in folders", 0x4000000,
       R"({"User":"bob","Subject":"a.txt","Box":"Alpha","Type":8192,"Folder":"docs/2024/q1"})",
       "bob added 'a.txt' to 'Alpha/docs/2024/q1'."},
  };
  // The file notification is decided when the batch it came in is told.
  const std::string messages = kEv + "const ctx = (await import(\"app://ts/common.js\")).ctx;\nreturn " + kMessages + ";";
  for (const auto &c : cases) {
    Eval(kEv + "ev.notifier().close(); return true;");
    Event(274, c.type, c.record);
    Eval(kEv + "ev.flushFileNotifications(); return true;");
    EXPECT_EQ(Eval(messages), c.shown[0] ? "[[0," + J(c.shown) + "]]" : "[]") << c.what;
  }
  EXPECT_EQ(Eval("return window.pwned === undefined;"), "true");

  // With showFileNotifier "0" no file notification shows at all.
  host_.settings[{"common", "showFileNotifier"}] = "0";
  Eval(kEv + "ev.notifier().close(); return true;");
  Event(274, 0x4000000, R"({"User":"bob","Subject":"b.txt","Box":"Alpha","Type":8192})");
  Event(236, 0, "restored");
  Eval(kEv + "ev.flushFileNotifications(); return true;");
  EXPECT_EQ(Eval(messages), "[]");
  Event(237, 1, "/root/Alpha/locked.doc");
  EXPECT_EQ(Eval(messages),
            R"([[2,"The file '/root/Alpha/locked.doc' is in use and could not be updated. It will be updated once it is closed."]])");
}

// A notifier pass hands over its announcements one event after another:
// once they stop coming, they are told together, one message per kind of
// change, member and box, naming the folder the changes share.
TEST_F(MainEvents, FileNotificationsOfOnePassAreSummedUp) {
  Eval(kEv + "ev.notifier().close(); return true;");
  const auto record = [](const std::string &user, const std::string &subject, const std::string &folder, int type) {
    return R"({"User":")" + user + R"(","Subject":")" + subject + R"(","Box":"Alpha","Type":)" + std::to_string(type) +
           R"(,"Folder":")" + folder + R"("})";
  };
  Event(274, 0x4000000, record("bob", "deep", "", 16384));
  Event(274, 0x4000000, record("bob", "er", "deep", 16384));
  // (Names built by appending: a release build's string-overlap check,
  // -Wrestrict, misreads a letter prepended to a number as an overlapping copy.)
  for (int i = 0; i < 13; ++i) {
    Event(274, 0x4000000, record("bob", std::string("f").append(std::to_string(i)).append(".txt"), "deep/er", 8192));
  }
  Event(274, 0x4000000, record("carol", "c.txt", "deep/er/x", 8192));
  Event(274, 0x8000000, record("bob", "a.txt", "deep/one", 8192));
  Event(274, 0x8000000, record("bob", "b.txt", "deep/two", 8192));
  // The same file told twice is one change.
  Event(274, 0x8000000, record("bob", "b.txt", "deep/two", 8192));
  const std::string told = "[" + std::string("[0,") + J("2 folders have been added to 'Alpha'.") + "],[0," +
                           J("bob added 13 files to 'Alpha/deep/er'.") + "],[0," +
                           J("carol added 'c.txt' to 'Alpha/deep/er/x'.") + "],[0," +
                           J("bob changed 2 files in 'Alpha/deep'.") + "]]";
  EXPECT_EQ(Await(kMessages, told), told);
  // The summary opens on its first message.
  EXPECT_EQ(Eval(kEv + "return (await import(\"app://ts/common.js\")).ctx.notifier.current;"), "0");
  // In German, Chinese: the counted texts of the other tables.
  for (const auto &[lang, text] : {std::pair<std::string, std::string>{"de", "bob hat 3 Dateien in 'Alpha' gelöscht."},
                                   {"cn", "bob 删除了“Alpha”中的 3 个文件。"}}) {
    Eval(kEv + "ev.notifier().close(); await (await import(\"app://tp/lang.js\")).Lang.setLanguage(" + Q(lang) +
         "); return true;");
    for (const char *name : {"x", "y", "z"}) Event(274, 0x1, record("bob", name, "", 8192));
    const std::string one = "[[0," + J(text) + "]]";
    EXPECT_EQ(Await(kMessages, one), one) << lang;
  }
  Eval(kEv + "await (await import(\"app://tp/lang.js\")).Lang.setLanguage(\"en\"); return true;");
}

TEST_F(MainEvents, SaveToCopiesTheFetchedFileWhereTheUserChose) {
  // No choice: nothing is copied and the folder is not stored.
  Event(243, 0, "/conf/tmp/report.pdf");
  ASSERT_TRUE(RunUntil([&] { return !CallsOf("chooseSaveFile").empty(); }));
  EXPECT_EQ(CallsOf("chooseSaveFile")[0], R"(chooseSaveFile["Choose a folder","/home/user/Documents/report.pdf","*.*|*.*",""])");
  EXPECT_EQ(Setting("common", "lastSaveAsFolder"), "<none>");

  // A chosen file gets the copy; its folder is where the next one starts.
  chooserAnswer_ = Q("/data/out/Report copy.pdf");
  EXPECT_EQ(Eval(kEv + "return await ev.saveTo('/conf/tmp/report.pdf');"), Q("/data/out/Report copy.pdf"));
  EXPECT_EQ(CallsOf("copy"), std::vector<std::string>{R"(copy["/conf/tmp/report.pdf","/data/out/Report copy.pdf"])"});
  EXPECT_EQ(Setting("common", "lastSaveAsFolder"), "/data/out");
  EXPECT_EQ(Eval(kEv + "return await ev.saveTo('/conf/tmp/b.txt');"), Q("/data/out/Report copy.pdf"));
  EXPECT_EQ(CallsOf("chooseSaveFile").back(), R"(chooseSaveFile["Choose a folder","/data/out/b.txt","*.*|*.*",""])");
}

TEST_F(MainEvents, DiagnosticsFollowTheirEventAndThePackageIsSavedOrDeleted) {
  const std::string state = "ctx.diagnostics";
  // Started with the program: the warning, and the state is on.
  Event(273, 2, "");
  EXPECT_EQ(Await("[" + state + ", " + kMessages + "]",
                  R"([true,[[1,"Diagnostics logging has been started with the program."]]])"),
            R"([true,[[1,"Diagnostics logging has been started with the program."]]])");
  // An unknown number changes nothing.
  Event(273, 7, "/conf/tmp/x.zip");
  EXPECT_EQ(Await(state, "true"), "true");
  // Ctrl+Alt+D while on stops it at once through the native.
  Eval("window.dispatchEvent(new KeyboardEvent('keydown', {code: 'KeyD', key: 'd', ctrlKey: true, altKey: true}));"
       " return true;");
  EXPECT_TRUE(RunUntil([&] { return CallsOf("diagnostics").size() == 1; }));

  // Stopped without a choice: the package is deleted.
  Event(273, 0, "/conf/tmp/koravel-diagnostics.zip");
  ASSERT_TRUE(RunUntil([&] { return !CallsOf("rmdir").empty(); }));
  EXPECT_EQ(CallsOf("rmdir"), std::vector<std::string>{R"(rmdir["/conf/tmp/koravel-diagnostics.zip"])"});
  EXPECT_EQ(CallsOf("chooseSaveFile").at(0),
            R"(chooseSaveFile["Save diagnostics package","/home/user/Documents/koravel-diagnostics.zip","*.zip|*.zip","zip"])");
  EXPECT_EQ(Await(state, "false"), "false");
  EXPECT_TRUE(CallsOf("mv").empty());

  // With a choice it is moved there; an empty path asks nothing.
  chooserAnswer_ = Q("/data/diag.zip");
  EXPECT_EQ(Eval(kEv + "return [await ev.finishDiagnostics(''), await ev.finishDiagnostics('/conf/tmp/k.zip')];"),
            R"([null,"/data/diag.zip"])");
  EXPECT_EQ(CallsOf("mv"), std::vector<std::string>{R"(mv["/conf/tmp/k.zip","/data/diag.zip"])"});
  EXPECT_EQ(CallsOf("rmdir").size(), 1u);
  EXPECT_EQ(CallsOf("chooseSaveFile").size(), 2u);
}

TEST_F(MainEvents, AGoneBoxIsMovedAsideOnlyByASingleName) {
  const std::string rootText = root_.string() + "/";
  // A name that is no single folder name moves nothing; the user is told
  // with the name as text.
  for (const std::string &name : {std::string("../../etc"), std::string(".."), std::string("a/b"), std::string(kHostile)}) {
    Eval(kEv + "ev.notifier().close(); return true;");
    EXPECT_EQ(Eval(kEv + "await ev.boxGone(" + Q(name) + "); return true;"), "true");
    EXPECT_TRUE(CallsOf("mv").empty()) << name;
    const std::string told = "[[2," + J("The koravel '" + name + "' is no longer available to you.") + "]]";
    EXPECT_EQ(Await(kMessages, told), told);
  }
  EXPECT_EQ(Eval("return window.pwned === undefined;"), "true");

  // The box folder goes aside, to a free name when __deleted__ is taken,
  // and the tree reloads.
  const int loads = treeLoads_;
  Event(244, 0, "Alpha");
  ASSERT_TRUE(RunUntil([&] { return !CallsOf("mv").empty() && treeLoads_ > loads; }));
  fs::create_directories(root_ / "__deleted__Alpha");
  EXPECT_EQ(Eval(kEv + "await ev.boxGone('Alpha'); return true;"), "true");
  EXPECT_EQ(CallsOf("mv"), (std::vector<std::string>{
                               "mv[" + Q(rootText + "Alpha") + "," + Q(rootText + "__deleted__Alpha") + "]",
                               "mv[" + Q(rootText + "Alpha") + "," + Q(rootText + "__deleted__Alpha(1)") + "]"}));
  // A box without a folder moves nothing.
  EXPECT_EQ(Eval(kEv + "await ev.boxGone('Gamma'); return true;"), "true");
  EXPECT_EQ(CallsOf("mv").size(), 2u);
}

TEST_F(MainEvents, TheWeeklyUpdateCheckWaitsForTheWeekAndCountsAnUnreadableDateAsDue) {
  struct Case {
    const char *stored;
    int64_t wait;  // ms from the fixed now
  };
  // now: Tue, 15 Dec 2026 12:00:00 GMT
  const int64_t now = 1797336000000;  // checked: Tue, 15 Dec 2026 12:00:00 GMT
  const Case cases[] = {
      {"Sat, 12 Dec 2026 12:00:00 GMT", 4 * kDayMs},
      {"Sat, 12 Dec 2026 13:00:00 CET", 4 * kDayMs},
      {"Sat, 12 Dec 2026 14:30:00 +0230", 4 * kDayMs},
      {"Tue, 08 Dec 2026 12:00:00 GMT", 0},
      {"Mon, 01 Jan 2018 00:00:00 CET", 0},
      {"not a date", 0},
      {"", 0},
      {"Sat, 45 Dec 2026 12:00:00 GMT", 0},
      {"Sat, 12 Dec 2026 12:00:00 XYZ", 0},
      // A check later than now (a clock set back) is due.
      {"Fri, 01 Jan 2100 00:00:00 GMT", 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Eval(kEv + "return ev.updateCheckDelay(" + Q(c.stored) + ", " + std::to_string(now) + ");"),
              std::to_string(c.wait))
        << c.stored;
  }

  // Three days old: a timer of four days, nothing asked.
  host_.settings[{"common", "lastUpdateCheck"}] = "Sat, 12 Dec 2026 12:00:00 GMT";
  EXPECT_EQ(Eval(kEv + "return await ev.doUpdateCheck(" + std::to_string(now) + ");"), std::to_string(4 * kDayMs));
  EXPECT_TRUE(CallsOf("updateCheck").empty());

  // Unreadable: checked now, the time stored as a UTC date.
  host_.settings[{"common", "lastUpdateCheck"}] = "garbage";
  EXPECT_EQ(Eval(kEv + "return await ev.doUpdateCheck(" + std::to_string(now) + ");"), "0");
  EXPECT_EQ(CallsOf("updateCheck").size(), 1u);
  EXPECT_EQ(Setting("common", "lastUpdateCheck"), "Tue, 15 Dec 2026 12:00:00 GMT");
  EXPECT_FALSE(WindowOpen("updateAvail.html"));
  // What the check found is kept for the settings' update button: none.
  EXPECT_EQ(Setting("common", "updateKnown"), "");

  // A newer version: the small window; a click in it runs the
  // interactive check of the main page and closes it.
  update_ = R"({"status":"OK","version":"9.9.0","link":"https://example.org/dl"})";
  EXPECT_EQ(Eval(kEv + "return await ev.doUpdateCheck(" + std::to_string(now + 8 * kDayMs) + ");"), "0");
  EXPECT_EQ(Setting("common", "updateKnown"), "9.9.0");
  std::shared_ptr<ui::Window> popup;
  ASSERT_TRUE(RunUntil([&] {
    for (auto &w : ui::App::Current()->Windows())
      if (w->Uri().find("updateAvail.html") != std::string::npos) popup = w;
    return popup != nullptr &&
           Eval("return document.getElementById('message').textContent;", popup).find("may be available") !=
               std::string::npos;
  }));
  EXPECT_EQ(Eval("return document.getElementById('message').querySelector('br') !== null;", popup), "true");
  Eval("document.getElementById('frame').click(); return true;", popup);
  EXPECT_TRUE(RunUntil([&] { return CallsOf("updateCheck").size() == 3 && !popup->IsOpen(); }));
}

TEST_F(MainEvents, ShellCallsAreLoggedAndTheTitleBarCloseSavesAndHidesWhenAsked) {
  ui::Result r = Wait([&](ui::Done done) { window_->Call("trayRestore", "[]", std::move(done)); });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(RunUntil([&] { return Logged("page: trayRestore"); }));

  host_.calls.clear();
  r = Wait([&](ui::Done done) { window_->Call("closeRequest", "[]", std::move(done)); });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Setting("mainWin", "x") + " " + Setting("mainWin", "w"), "10 900");
  EXPECT_NE(Setting("mainWin", "treeState"), "<none>");
  EXPECT_EQ(CallsOf("setWindowState"), std::vector<std::string>{"setWindowState[0]"});

  // Without a tray the shell closes the window itself: the page only saves.
  host_.calls.clear();
  host_.settings.erase({"mainWin", "x"});
  r = Wait([&](ui::Done done) { window_->Call("closeRequest", "[false]", std::move(done)); });
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Setting("mainWin", "x"), "10");
  EXPECT_TRUE(CallsOf("setWindowState").empty());
}

TEST_F(MainEventsAutoStart, TheWindowHidesOnceTheFilesAreShownAndThePopupStartsWhereItWas) {
  EXPECT_TRUE(RunUntil([&] { return CallsOf("setWindowState") == std::vector<std::string>{"setWindowState[0]"}; }));
  EXPECT_EQ(Await("ctx.guiUp", "true"), "true");
  EXPECT_TRUE(CallsOf("raiseWindow").empty());
  EXPECT_EQ(Eval(kEv + "const at = ev.notifier().getLocation(); return [at.x, at.y];"), "[40,-7]");
}

TEST_F(MainEventsLateEngine, TheStartWaitsForTheEngineWithoutATimerAndGoesOnWhenItComes) {
  // While the engine is not up, nothing of the page starts a timer: the
  // calls to setTimeout and setInterval over a tenth of a second, counted
  // with the page's own functions wrapped.
  EXPECT_EQ(Eval(kEv + R"(
    window.startSeen = false;
    ev.started.then(() => (window.startSeen = true));
    const real = { setTimeout: window.setTimeout, setInterval: window.setInterval };
    const started = [];
    for (const name of Object.keys(real)) {
      window[name] = (f, ms, ...rest) => {
        started.push(name + "(" + ms + "): " + String(f).split("\n")[0].slice(0, 60));
        return real[name].call(window, f, ms, ...rest);
      };
    }
    await new Promise((resolve) => real.setTimeout.call(window, resolve, 100));
    Object.assign(window, real);
    return started;)"),
            "[]");
  // The first-start check waits for the page's configured language, which
  // comes only with the engine: a dialog it opens speaks that language.
  EXPECT_EQ(Eval(kEv + R"(
    window.firstStartChecked = false;
    ev.isFirstStart().then(() => (window.firstStartChecked = true));
    await new Promise((resolve) => setTimeout(resolve, 100));
    return window.firstStartChecked;)"),
            "false");
  EXPECT_EQ(Await("[ctx.boxUp, ctx.guiUp, window.startSeen, document.body.classList.contains('busy')]",
                  "[false,false,false,true]"),
            "[false,false,false,true]");
  EXPECT_EQ(treeLoads_, 0);
  EXPECT_TRUE(CallsOf("setWindowState").empty());

  // The engine comes up: the start goes on at once, loads the tree and the
  // first file table, and the window hides as after any automatic start.
  Event(247, 0, "");
  EXPECT_EQ(Eval(kEv + "await ev.started; const ctx = (await import(\"app://ts/common.js\")).ctx;\n"
                       "return [ctx.boxUp, document.body.classList.contains('busy')];"),
            "[true,false]");
  EXPECT_TRUE(RunUntil([&] { return Eval("return document.querySelectorAll('#folderTree .sctElementHeader').length;") == "2"; }));
  EXPECT_EQ(Await("ctx.guiUp", "true"), "true");
  EXPECT_TRUE(RunUntil([&] { return CallsOf("setWindowState") == std::vector<std::string>{"setWindowState[0]"}; }));
  EXPECT_TRUE(RunUntil([&] { return Eval("return window.firstStartChecked;") == "true"; }));
}

TEST_F(MainEvents, AStartByTheUserShowsTheWindowAndTheTrayTakesThePagesTexts) {
  EXPECT_EQ(CallsOf("updateLang").size(), 1u);
  EXPECT_EQ(CallsOf("raiseWindow").size(), 1u);
  EXPECT_EQ(CallsOf("setWindowState"), std::vector<std::string>{"setWindowState[1]"});
}

TEST_P(MainEventsFirstRun, TheCoverAndHeadingsSpeakTheEnginesLanguageBeforeTheEngineIsUp) {
  const std::map<std::string, std::string> expected = {
      {"de", R"(["de","Bitte warten","Name","Bereit",false])"},
      {"cn", R"(["zh","请稍候","名称","空闲",false])"},
      {"fr", R"(["fr","Veuillez patienter","Nom","Inactif",false])"},
  };
  const std::string shown = R"([document.documentElement.lang,
      document.querySelector('.busy-cover label').textContent,
      document.querySelectorAll('#fileView th')[1].textContent,
      document.querySelector('#activityInfo label').textContent,
      document.documentElement.hasAttribute('data-lang-pending')])";
  EXPECT_EQ(Await(shown, expected.at(GetParam())), expected.at(GetParam()));
  EXPECT_EQ(Eval("return document.body.classList.contains('busy');"), "true") << "the engine is not up yet";
  EXPECT_EQ(Eval("return getComputedStyle(document.querySelector('.busy-cover label')).visibility;"), "\"visible\"");
}

INSTANTIATE_TEST_SUITE_P(Languages, MainEventsFirstRun, ::testing::Values("de", "cn", "fr"));

}  // namespace
