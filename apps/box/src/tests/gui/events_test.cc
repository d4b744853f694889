// The event module with a real window and a real engine: a test page
// (box "eventstest") records the calls of koravelEventCb, parseTreeData,
// parseFilesData and the tray functions; alice's engine runs against the
// provider emulator, and bob's, in a process of its own and a member of her
// box, makes the changes the notifier announces. Engine events reach the
// module only where a test hands them over, so the counts of reloads are
// the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "events.h"
#include "gui_support.h"
#include "host_process.h"
#include "invites.h"
#include "koravel.h"
#include "natives.h"
#include "provider.h"
#include "shell.h"
#include "tk_install.h"
#include "ui_engine.h"
#include "web_processes.h"

namespace {

using namespace std::chrono_literals;
using guitest::Eval;
using guitest::RunUntil;
using guitest::TheApp;
using shell::Events;
using vx::koravel::Koravel;

int EvalInt(const std::shared_ptr<ui::Window> &w, const std::string &body) { return std::atoi(Eval(w, body).c_str()); }

// Log lines kept for the test, from any thread.
class Lines {
 public:
  Lines() : state_(std::make_shared<State>()) {
    conf_ = vx::logger::New(vx::logger::LogDbug, "", [s = state_](vx::logger::LogLevel, const std::string &line) {
      std::lock_guard lock(s->mu);
      s->text += line;
    });
  }
  std::shared_ptr<const vx::logger::Conf> conf() const { return conf_; }
  int Count(const std::string &part) const {
    std::lock_guard lock(state_->mu);
    int n = 0;
    for (size_t at = state_->text.find(part); at != std::string::npos; at = state_->text.find(part, at + 1)) ++n;
    return n;
  }

 private:
  struct State {
    std::mutex mu;
    std::string text;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<const vx::logger::Conf> conf_;
};

// One user's engine on its own folders, started against the emulator.
struct Side {
  std::string conf, root, email;
  std::unique_ptr<Koravel> k;
  std::atomic<bool> up{false};
};

std::unique_ptr<Side> StartSide(const std::string &dir, const std::string &user, const std::string &url,
                                vx::koravel::EventHandler extra = {}) {
  auto side = std::make_unique<Side>();
  side->conf = dir + "/" + user + "/conf";
  side->root = dir + "/" + user + "/root";
  side->email = user + "@vxpeers.test";
  std::filesystem::create_directories(side->root);
  auto [k, err] = vx::koravel::NewInstance(side->conf);
  EXPECT_FALSE(err) << err->Error();
  if (err) return nullptr;
  side->k = std::move(k);
  for (auto [key, value] : std::vector<std::pair<vx::koravel::ConfigField, std::string>>{
           {vx::koravel::ConfigProviderUrl, url},
           {vx::koravel::ConfigVexanoUser, side->email},
           {vx::koravel::ConfigVexanoPass, user + "'s password"},
           {vx::koravel::ConfigBoxRoot, side->root}}) {
    auto [dirty, setErr] = side->k->SetConfig(key, value);
    EXPECT_FALSE(setErr) << setErr->Error();
  }
  side->k->SetTimeScale(10);
  Side *raw = side.get();
  side->k->SetEventCallback(
      [raw, extra](vx::koravel::EventField code, int64_t number, const std::string &text, const std::any &data) {
        if (code == vx::koravel::EventStarted) raw->up = true;
        if (extra) extra(code, number, text, data);
      },
      {});
  const vx::Error startErr = side->k->Start();
  EXPECT_FALSE(startErr) << startErr->Error();
  EXPECT_TRUE(RunUntil([&] { return raw->up.load(); }, 120s)) << user << "'s engine did not come up";
  return side;
}

class ShellEvents : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TheApp();
    tmp_ = new std::string((std::filesystem::temp_directory_path() / "vxshell-events-XXXXXX").string());
    ASSERT_NE(mkdtemp(tmp_->data()), nullptr);
    emu_ = new vxpeers::ProviderEmulator();
    emu_->Configure(R"({"accounts": {)"
                    R"("alice@vxpeers.test": {"password": "alice's password", "memberInfo": "private+share+koravel"},)"
                    R"("bob@vxpeers.test": {"password": "bob's password", "memberInfo": "private+share+koravel"}}})");
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    alice_ = StartSide(*tmp_, "alice", emu_->url()).release();
    ASSERT_NE(alice_, nullptr);
    auto [uid, err] = alice_->k->AddBox("Shown", "the box the page shows");
    ASSERT_FALSE(err) << err->Error();
    ASSERT_TRUE(RunUntil([&] { return !BoxUid().empty(); })) << "the box was not posted";
  }
  static void TearDownTestSuite() {
    if (alice_ != nullptr) alice_->k->Stop();
    delete alice_;
    delete emu_;
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
    std::filesystem::remove_all(*tmp_);
    delete tmp_;
  }
  // The uid of alice's box (her engine is the suite's between tests and
  // the shell's during one).
  static std::string BoxUid(Koravel *k = nullptr) {
    auto [boxes, err] = (k != nullptr ? k : alice_->k.get())->GetBoxInfoList("", "Shown");
    return err || boxes.empty() ? "" : boxes.front().Uid;
  }

  void SetUp() override {
    ASSERT_NE(alice_, nullptr);
    shell_.timeScale = 10;
    shell_.confDir = *tmp_ + "/alice/conf";
    shell_.guiDiagLog = shell_.confDir + "/gui.log";
    shell_.kxl = std::move(alice_->k);
    shell_.PropagateLogger(lines_.conf());
    shell_.trayBusy = [this](bool busy) { busy_.push_back(busy); };
    win_ = guitest::TestWindow();
    win_->Show();
    auto loaded = guitest::LoadAndWait(win_, [&] { win_->Load("app://eventstest/events.html"); });
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->ok) << loaded->error;
    shell_.mainWin = win_;
    events_ = std::make_unique<Events>(shell_);
  }
  void TearDown() override {
    events_.reset();
    shell_.events.reset();
    shell_.mainWin = nullptr;
    win_->Close();
    shell_.PropagateLogger(nullptr);
    alice_->k = std::move(shell_.kxl);
  }

  // The fetcher's answer, waited for on the main loop.
  vx::utils::UiResult Await(const std::function<void(shell::Answer)> &start) {
    auto got = std::make_shared<std::optional<vx::utils::UiResult>>();
    auto mu = std::make_shared<std::mutex>();
    start([got, mu](const vx::utils::UiResult &r) {
      std::lock_guard lock(*mu);
      *got = r;
    });
    const bool answered = RunUntil([&] {
      std::lock_guard lock(*mu);
      return got->has_value();
    });
    EXPECT_TRUE(answered);
    std::lock_guard lock(*mu);
    return got->value_or(vx::utils::UiResult());
  }
  static std::string Text(const vx::utils::UiResult &r, const char *name) {
    const vx::utils::UiValue *v = r.Get(name);
    return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "";
  }
  void ShowFolder(const std::string &boxPath) {
    const auto r = Await([&](shell::Answer a) { events_->GetFiles(boxPath, std::move(a)); });
    ASSERT_TRUE(r.IsOk()) << r.ToJson();
    EXPECT_EQ(Text(r, "boxPath"), boxPath);
  }
  int Seen(const char *list) { return EvalInt(win_, std::string("return seen.") + list + ".length;"); }

  static inline std::string *tmp_ = nullptr;
  static inline vxpeers::ProviderEmulator *emu_ = nullptr;
  static inline Side *alice_ = nullptr;

  Lines lines_;
  shell::Shell shell_;
  std::shared_ptr<ui::Window> win_;
  std::unique_ptr<Events> events_;
  std::vector<bool> busy_;  // main thread only: the tests raise 238 there
};

TEST_F(ShellEvents, BurstInTheShownFolderReloadsTheFileListOnceAndCatchesUpOnce) {
  shell_.timeScale = 3;  // a one-second window: the burst surely falls in it
  shell_.boxUp = true;
  ShowFolder("Shown");
  for (int i = 0; i < 10; ++i) events_->KxCb(vx::koravel::EventModified, 0, "Shown/file" + std::to_string(i));
  EXPECT_EQ(lines_.Count("trigger file reload"), 1);
  ASSERT_TRUE(RunUntil([&] { return lines_.Count("catching up on missed event") == 1 && Seen("files") == 2; }));
  EXPECT_EQ(lines_.Count("trigger file reload"), 2);
  EXPECT_EQ(lines_.Count("trigger tree reload"), 0);
  EXPECT_EQ(Seen("tree"), 0);
  EXPECT_EQ(Seen("events"), 0) << "change events never reach koravelEventCb";
  EXPECT_EQ(Eval(win_, "return seen.files.every(r => r.status === 'OK' && typeof r.data === 'string' && "
                       "JSON.parse(r.data) !== undefined);"),
            "true");
}

TEST_F(ShellEvents, ChangeEventsAskForTheReloadsTheirFolderNeeds) {
  struct Case {
    int code;
    int64_t bits;
    const char *text;
    int tree, files;
  } cases[] = {
      {vx::koravel::EventModified, vx::koravel::PermFolder, "Shown/sub", 0, 0},
      {vx::koravel::EventCreated, vx::koravel::PermFolder, "Shown/sub", 1, 1},
      {vx::koravel::EventDeleted, vx::koravel::PermFolder, "Other/sub", 1, 0},
      {vx::koravel::EventBoxRename, vx::koravel::PermFolder, "Shown", 1, 0},
      {vx::koravel::EventUnsubscribe, vx::koravel::PermFolder, "Other/", 1, 0},
      {vx::koravel::EventModified, 0, "Shown/a.txt", 0, 1},
      {vx::koravel::EventCreated, vx::koravel::PermFile, "Shown/a.txt", 0, 1},
      {vx::koravel::EventModified, 0, "Other/a.txt", 0, 0},
      {vx::koravel::EventCreated, 0, "", 0, 0},
  };
  shell_.boxUp = true;
  for (const Case &c : cases) {
    events_ = std::make_unique<Events>(shell_);
    ShowFolder("Shown");
    const int tree = lines_.Count("trigger tree reload"), files = lines_.Count("trigger file reload");
    events_->KxCb(c.code, c.bits, c.text);
    EXPECT_EQ(lines_.Count("trigger tree reload") - tree, c.tree) << c.code << " " << c.bits << " " << c.text;
    EXPECT_EQ(lines_.Count("trigger file reload") - files, c.files) << c.code << " " << c.bits << " " << c.text;
  }
}

TEST_F(ShellEvents, ChangesBeforeTheEngineIsUpAreCaughtUpOnStartedWithoutSpinning) {
  ShowFolder("Shown");
  for (int i = 0; i < 5; ++i) events_->KxCb(vx::koravel::EventModified, 0, "Shown/early" + std::to_string(i));
  events_->KxCb(vx::koravel::EventCreated, vx::koravel::PermFolder, "Shown/dir");
  EXPECT_EQ(lines_.Count("ignored tree:"), 6);
  // Nothing may come back on its own while the engine is down: a timer
  // that refires would add "ignored" lines over and over.
  EXPECT_FALSE(RunUntil([&] { return lines_.Count("ignored tree:") > 6 || lines_.Count("catching up") > 0; }, 1s));
  EXPECT_EQ(lines_.Count("trigger"), 0);

  events_->KxCb(vx::koravel::EventStarted, 0, "");
  EXPECT_TRUE(shell_.boxUp);
  ASSERT_TRUE(RunUntil([&] { return Seen("tree") == 1 && Seen("files") == 1 && Seen("events") == 1; }));
  EXPECT_EQ(lines_.Count("trigger tree reload"), 1);
  EXPECT_EQ(lines_.Count("trigger file reload"), 1);
  EXPECT_EQ(Eval(win_, "return JSON.stringify(seen.events);"), R"("[[247,0,\"\"]]")");
}

TEST_F(ShellEvents, OtherEventsReachThePageUnchanged) {
  const std::string hostile = "</script><img src=x onerror=\"window.pwned=1\">\u00fc'\\\n";
  events_->KxCb(vx::koravel::EventError, 5, hostile);
  events_->KxCb(vx::koravel::EventTransferring, 1, "");
  events_->KxCb(vx::koravel::EventTransferring, 0, "");
  events_->ToPage(shell::EventProcessId, 4242, "");
  events_->KxCb(vx::koravel::EventWarning, -7, "warning");
  ASSERT_TRUE(RunUntil([&] { return Seen("events") == 5; }));
  EXPECT_EQ(Eval(win_, "return seen.events.map(e => e[0]).join(',');"), R"("233,238,238,277,234")");
  EXPECT_EQ(Eval(win_, "return seen.events.map(e => e[1]).join(',');"), R"("5,1,0,4242,-7")");
  EXPECT_EQ(Eval(win_, "return seen.events[0][2];"), R"("</script><img src=x onerror=\"window.pwned=1\">ü'\\\n")");
  EXPECT_EQ(Eval(win_, "return window.pwned === undefined && document.images.length === 0;"), "true");
  EXPECT_EQ(busy_, (std::vector<bool>{true, false}));

  std::vector<std::string> texts;
  for (const char *token : {"hello", "fails", "number"}) {
    events_->LangX(token, [&](std::string text) { texts.push_back(std::move(text)); });
  }
  ASSERT_TRUE(RunUntil([&] { return texts.size() == 3; }));
  EXPECT_EQ(texts, (std::vector<std::string>{"text of hello", "fails", "number"}));
  EXPECT_EQ(lines_.Count("failed calling langX"), 1);
  EXPECT_EQ(lines_.Count("return value was not a string"), 1);

  events_->TrayRestore();
  events_->TrayQuit();
  ASSERT_TRUE(RunUntil([&] { return Seen("calls") == 2; }));
  EXPECT_EQ(Eval(win_, "return seen.calls.join(',');"), R"("trayRestore,trayQuit")");
}

// The tray's Quit over a main window whose page keeps ending (given up
// after a fourth end within a minute; killed here as the memory killer
// kills) closes the window, which ends the program: there is no page left
// to quit through.
TEST_F(ShellEvents, TrayQuitClosesAMainWindowWhosePageIsGivenUp) {
  // Whether the page is there again (an evaluation fails while it is not).
  auto loadedAgain = [&] {
    std::optional<ui::Result> r;
    win_->Evaluate("return typeof seen;", [&](const ui::Result &got) { r = got; });
    RunUntil([&] { return r.has_value(); }, vxtest::kWaitLimit, vxtest::PageEnd::Awaited);
    return r && r->ok && r->json == R"("object")";
  };
  for (int end = 1; end <= 4; ++end) {
    int killed = 0;
    for (const pid_t pid : vxtest::WebProcessesOf(getpid())) killed += kill(pid, SIGKILL) == 0 ? 1 : 0;
    ASSERT_GT(killed, 0) << end;
    if (end < 4) {
      ASSERT_TRUE(RunUntil(loadedAgain, vxtest::kWaitLimit, vxtest::PageEnd::Awaited))
          << "loaded again after end " << end;
    }
  }
  ASSERT_TRUE(RunUntil([&] { return win_->IsPageLost(); }, vxtest::kWaitLimit, vxtest::PageEnd::Awaited));
  events_->TrayQuit();
  EXPECT_TRUE(RunUntil([&] { return !win_->IsOpen(); }, vxtest::kWaitLimit, vxtest::PageEnd::Awaited));
}

TEST_F(ShellEvents, DiagnosticsOnAndOffRaiseTheirEventsAndBuildThePackage) {
  const auto ordinary = shell_.Log();
  events_->HandleDiagnostics(false);
  EXPECT_NE(shell_.Log(), ordinary);
  EXPECT_EQ(shell_.Log()->Path(), shell_.guiDiagLog);
  events_->HandleDiagnostics(false);
  EXPECT_EQ(shell_.Log(), ordinary);
  ASSERT_TRUE(RunUntil([&] { return Seen("events") == 4; }));
  EXPECT_EQ(Eval(win_, "return seen.events.map(e => e[0] + ':' + e[1]).join(',');"), R"("275:0,273:1,275:0,273:0")");
  const std::string package = Eval(win_, "return seen.events[3][2];");
  ASSERT_GT(package.size(), 2u);
  EXPECT_TRUE(std::filesystem::is_regular_file(package.substr(1, package.size() - 2))) << package;
  EXPECT_FALSE(std::filesystem::exists(shell_.guiDiagLog));

  // Started automatically: no page events.
  events_->HandleDiagnostics(true);
  EXPECT_EQ(shell_.Log()->Path(), shell_.guiDiagLog);
  events_->HandleDiagnostics(true);
  ASSERT_TRUE(RunUntil([&] { return Seen("events") == 6; }));
  EXPECT_EQ(Eval(win_, "return seen.events.slice(4).map(e => e[0] + ':' + e[1]).join(',');"), R"("275:0,273:0")");
}

TEST_F(ShellEvents, FetchersAnswerWithTheEnginesData) {
  const std::string uid = BoxUid(shell_.kxl.get());
  // The box's folder is posted by the engine's activity thread after the
  // box itself: the tree shows it once that is done.
  auto tree = Await([&](shell::Answer a) { events_->GetTree(std::move(a)); });
  for (int i = 0; i < 100 && tree.IsOk() && Text(tree, "data").find("Shown") == std::string::npos; ++i) {
    RunUntil([] { return false; }, std::chrono::milliseconds(100));
    tree = Await([&](shell::Answer a) { events_->GetTree(std::move(a)); });
  }
  ASSERT_TRUE(tree.IsOk()) << tree.ToJson();
  EXPECT_NE(Text(tree, "data").find("Shown"), std::string::npos) << tree.ToJson();

  const auto trash = Await([&](shell::Answer a) { events_->GetTrash(uid, std::move(a)); });
  EXPECT_TRUE(trash.IsOk()) << trash.ToJson();
  shell::ActivityQuery query;
  query.uid = uid;
  const auto acts = Await([&](shell::Answer a) { events_->GetActivities(query, std::move(a)); });
  EXPECT_TRUE(acts.IsOk()) << acts.ToJson();
  const auto versions = Await([&](shell::Answer a) { events_->GetVersions(987654321, std::move(a)); });
  EXPECT_NE(versions.Get("status"), nullptr);

  const auto invites = Await([&](shell::Answer a) { events_->GetInvites("", "", std::move(a)); });
  ASSERT_TRUE(invites.IsOk()) << invites.ToJson();
  const std::string data = Text(invites, "data");
  EXPECT_EQ(data.find("{\"status\":"), 0u) << data;
  EXPECT_NE(data.find(",\"invites\":null,\"boxes\":["), std::string::npos) << data;
  EXPECT_EQ(lines_.Count("JSON:"), 5);

  events_->Stop();
  const auto late = Await([&](shell::Answer a) { events_->GetTree(std::move(a)); });
  EXPECT_FALSE(late.IsOk());
}

TEST_F(ShellEvents, NotifierWaitsForTheEngineAndItsFirstPassOnlySetsTheMark) {
  events_->StartNotifier();
  EXPECT_FALSE(RunUntil([&] { return lines_.Count("getting notifiers") > 0; }, 200ms)) << "waits for the engine";
  events_->KxCb(vx::koravel::EventStarted, 0, "");
  ASSERT_TRUE(RunUntil([&] { return lines_.Count("skipping first run setting lastNotifierTime") == 1; }));
  events_->DoNotify();
  EXPECT_EQ(lines_.Count("set new lastNotifierTime to"), 1);
  EXPECT_EQ(lines_.Count("failed getting activitylist"), 0);
  EXPECT_EQ(Eval(win_, "return JSON.stringify(seen.events);"), R"("[[247,0,\"\"]]")");
}

// Bob, a member of alice's box with his engine in a process of its own,
// installs the box and adds 25 files; once alice's engine has taken them in,
// one pass of her notifier announces 20 activities and no more, each once:
// first bob's acceptance of the box (his activation, which the provider
// reports), then his files.
TEST_F(ShellEvents, NotifierAnnouncesNewActivitiesOfOtherMembersAtMostTwentyAPass) {
  shell_.boxUp = true;
  events_->DoNotify();
  EXPECT_EQ(lines_.Count("skipping first run setting lastNotifierTime"), 1);

  const std::string uid = BoxUid(shell_.kxl.get());
  const std::string invitation = *tmp_ + "/bob.invite", bobRoot = *tmp_ + "/bob/root";
  ASSERT_EQ(kxNewUser(shell_.kxl->Ctx(), uid.c_str(), static_cast<kxbRole>(vx::koravel::RoleIdWrite), "bob@vxpeers.test",
                      "Bob", nullptr, nullptr, nullptr, nullptr, invitation.c_str()),
            0);
  std::filesystem::create_directories(bobRoot);
  // Bob's engine in a process of its own, asked to stop at the end.
  kxtest::HostProcess bob({.args = {*tmp_ + "/bob/conf", "--log", *tmp_ + "/bob/engine.log"},
                           .timeScale = 10,
                           .keepStderr = false,
                           .stopGrace = 30s,
                           .onKilled = [] { ADD_FAILURE() << "engine_host did not end"; }});
  ASSERT_TRUE(bob.waitLine("{\"reply\":\"new\",\"rc\":0")) << "engine_host did not start: " << kxtest::hostBinary();
  for (const std::string &line : {"set providerUrl " + emu_->url(), std::string("set vexanoUser bob@vxpeers.test"),
                                  std::string("set vexanoPass bob's password"), "set boxRoot " + bobRoot,
                                  std::string("start"), "install " + invitation}) {
    ASSERT_EQ(kxtest::replyRc(bob.command(line)), 0) << line;
  }
  ASSERT_TRUE(RunUntil([&] { return std::filesystem::is_directory(bobRoot + "/Shown"); }));

  // In a folder two deep: the announcements name it (the folders
  // themselves are announced too, at the top and in "deep").
  constexpr int kFiles = 25;
  std::filesystem::create_directories(bobRoot + "/Shown/deep/er");
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(bobRoot + "/Shown/deep/er/bob's \u00fc " + std::to_string(i) + ".txt") << "bob's words " << i;
  }
  // Alice's engine takes in each file and records its activity.
  auto announced = [&] {
    auto [page, err] = shell_.kxl->GetActivityList(
        "", "", "", 0, vx::koravel::ActivitySkipOwn | vx::koravel::ActivityNewFile, 0);
    vx::koravel::VuList list(std::move(page.List));
    int n = 0;
    for (const void *data = list.First(); data != nullptr; data = list.Next()) {
      n += vx::koravel::ActivityGet(data, vx::koravel::ActivitySubject).value.String().starts_with("bob's");
    }
    return n;
  };
  ASSERT_TRUE(RunUntil([&] { return announced() >= kFiles; }, 90s)) << "alice took in " << announced() << " files";

  events_->DoNotify();
  ASSERT_TRUE(RunUntil([&] { return Seen("events") >= 20; })) << Eval(win_, "return JSON.stringify(seen.events);");
  EXPECT_FALSE(RunUntil([&] { return Seen("events") > 20; }, 500ms)) << "a pass raises at most 20 events";
  EXPECT_EQ(Eval(win_, "return seen.events.every(e => e[0] === 274);"), "true");
  EXPECT_EQ(Eval(win_, "return seen.events.map(e => Object.keys(JSON.parse(e[2])).join(',')).every("
                       "k => k === 'User,Subject,Box,Type,Folder');"),
            "true")
      << Eval(win_, "return JSON.stringify(seen.events);");
  // Bob's acceptance first, naming him as actor and subject.
  EXPECT_EQ(Eval(win_, "return seen.events[0];"),
            R"([274,1024,"{\"User\":\"bob@vxpeers.test\",\"Subject\":\"bob@vxpeers.test\",\"Box\":\"Shown\",)"
            R"(\"Type\":4,\"Folder\":\"\"}"])");
  const std::string files = "seen.events.slice(1)";
  // (A folder's record names no member.)
  EXPECT_EQ(Eval(win_, "return " + files + ".every(e => { const n = JSON.parse(e[2]); const folder = "
                       "{deep: '', er: 'deep'}[n.Subject]; return n.User === (folder === undefined ? "
                       "'bob@vxpeers.test' : '') && n.Box === 'Shown' && typeof n.Type === 'number' && "
                       "n.Folder === (folder ?? 'deep/er'); });"),
            "true")
      << Eval(win_, "return JSON.stringify(seen.events);");
  // New files and their first versions, each of bob's files at most once
  // per kind.
  EXPECT_EQ(Eval(win_, "const s = " + files + ".map(e => e[1] + JSON.parse(e[2]).Subject); return new Set(s).size === "
                       "19 && " + files + ".every(e => (e[1] === 0x4000000 || e[1] === 0x8000000) && "
                       "/^(bob's \u00fc \\d+\\.txt|deep|er)$/.test(JSON.parse(e[2]).Subject));"),
            "true")
      << Eval(win_, "return JSON.stringify(seen.events);");
  // A new file is told once, as added: its first version, read in the same
  // pass, is no change of it.
  EXPECT_EQ(Eval(win_, "return seen.events.filter(e => e[1] === 0x8000000).map(e => JSON.parse(e[2]).Subject);"), "[]")
      << Eval(win_, "return JSON.stringify(seen.events);");
}

// Failures of the shell's own tasks reach the page: an invitation whose
// installation fails raises 234 with the engine's code and the box name,
// a copy that fails raises 233 with the reason.
TEST_F(ShellEvents, FailedInstallationAndFailedCopyReachThePage) {
  shell_.events = std::move(events_);
  {
    shell::Invites invites(shell_);
    invites.Start();
    const uint32_t key = invites.Add(vx::koravel::Invite());  // never read: the engine refuses it
    ASSERT_TRUE(invites.InstallAsync(key, "Holiday <b>photos</b>"));
    ASSERT_TRUE(RunUntil([&] { return Seen("events") == 1; }));
    EXPECT_FALSE(invites.WithInvite(key, [](vx::koravel::Invite &) {})) << "a failed invitation leaves the table";
  }
  EXPECT_EQ(EvalInt(win_, "return seen.events[0][0];"), vx::koravel::EventWarning);
  EXPECT_NE(EvalInt(win_, "return seen.events[0][1];"), 0);
  EXPECT_EQ(Eval(win_, "return seen.events[0][2];"), R"("Holiday <b>photos</b>")");

  {
    shell::Natives natives(shell_, shell::NativeHooks{}, [](int64_t, std::string, bool) {});
    const std::string missing = *tmp_ + "/no such file";
    EXPECT_EQ(natives.Call("copy", "[\"" + missing + "\", \"" + *tmp_ + "/copied\"]"), "0");
    natives.WaitTasks();
  }
  ASSERT_TRUE(RunUntil([&] { return Seen("events") == 2; }));
  EXPECT_EQ(EvalInt(win_, "return seen.events[1][0];"), vx::koravel::EventError);
  EXPECT_NE(Eval(win_, "return seen.events[1][2];").find("no such file"), std::string::npos)
      << Eval(win_, "return seen.events[1][2];");
  EXPECT_FALSE(std::filesystem::exists(*tmp_ + "/copied"));
}

}  // namespace
