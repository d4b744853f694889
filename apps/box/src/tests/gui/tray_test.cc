// The tray on a real window: its menu read back from the indicator's GTK
// menu, translated through a test page's langX (box "eventstest", which
// also records the page's trayRestore and trayQuit calls); the busy switch
// from another thread; the autostart entry; the own scheme serving the
// engine's logo; and the program itself on a desktop without a session
// bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "events.h"
#include "gui_support.h"
#include "koravel.h"
#include "natives.h"
#include "provider.h"
#include "scheme.h"
#include "shell.h"
#include "tk_install.h"
#include "tray.h"
#include "ui_boxes.h"
#include "ui_engine.h"
#include "utils.h"

#include "../shell_files.h"
#include "eventually.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using guitest::Eval;
using guitest::RunUntil;
using guitest::TheApp;
using shell::StatusIcon;
using shell::Tray;
using shelltest::ReadText;
using Items = std::vector<std::pair<int, std::string>>;

std::shared_ptr<ui::Window> OpenTestPage() {
  auto win = guitest::TestWindow();
  auto loaded = guitest::LoadAndWait(win, [&] { win->Load("app://eventstest/events.html"); });
  EXPECT_TRUE(loaded.has_value());
  EXPECT_TRUE(loaded && loaded->ok);
  return win;
}

/* How many times `part` occurs in the kept log lines. */
int Count(const shelltest::LogLines &lines, const std::string &part) {
  const std::string text = lines.All();
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheApp();
    shell_.confDir = dir_.path();
    shell_.PropagateLogger(lines_.conf());
    win_ = OpenTestPage();
    shell_.mainWin = win_;
    shell_.events = std::make_unique<shell::Events>(shell_);
  }
  void TearDown() override {
    shell_.events.reset();
    shell_.mainWin = nullptr;
    win_->Close();
    shell_.PropagateLogger(nullptr);
  }
  // The page's tray calls in order, as "trayRestore,trayQuit".
  std::string Calls() {
    const std::string json = Eval(win_, "return seen.calls.join(',')");
    return json.size() >= 2 ? json.substr(1, json.size() - 2) : json;
  }

  shelltest::TempDir dir_;
  shelltest::LogLines lines_;
  shell::Shell shell_;
  std::shared_ptr<ui::Window> win_;
};

TEST_F(TrayTest, MenuIsTranslatedAndEachClickHandledOnce) {
  Tray tray(shell_, dir_ / "icons");
  tray.Start();
  tray.UpdateLang();
  // Filled at once with the untranslated texts, then translated as the
  // page answers.
  StatusIcon &icon = tray.Icon();
  EXPECT_EQ(icon.Items(), (Items{{1, "exit"}, {2, "open mainwin"}}));
  EXPECT_EQ(icon.Icon(), tray.NormalIconPath());
  ASSERT_TRUE(RunUntil([&] { return Count(lines_, "done updating native language settings") == 1; }));
  EXPECT_EQ(icon.Items(), (Items{{1, "text of exit"}, {2, "text of open mainwin"}}));
  EXPECT_EQ(icon.ItemTooltip(Tray::kQuitItem), "text of exit");
  EXPECT_EQ(icon.Tooltip(), "text of koravel Manager");
  EXPECT_EQ(Count(lines_, "setting quit to text of exit"), 1);
  // A second update changes the items in place.
  tray.UpdateLang();
  ASSERT_TRUE(RunUntil([&] { return Count(lines_, "done updating native language settings") == 2; }));
  EXPECT_EQ(icon.Items().size(), 2u);
  EXPECT_EQ(Count(lines_, "initializing quenlet monitor"), 1);

  ASSERT_TRUE(RunUntil([&] { return Count(lines_, "Starting quenlet monitor") == 1; }));
  icon.Activate(Tray::kOpenItem);
  icon.Activate(Tray::kQuitItem);
  icon.Activate(Tray::kQuitItem);
  icon.Activate(Tray::kOpenItem);
  ASSERT_TRUE(RunUntil([&] { return Calls() == "trayRestore,trayQuit,trayRestore"; })) << Calls();
  EXPECT_EQ(Count(lines_, "Quit now..."), 1);
  EXPECT_EQ(Count(lines_, "Ignoring repeated quit requests while closing."), 1);

  // After the monitor ends, clicks do nothing.
  tray.Stop();
  EXPECT_EQ(Count(lines_, "exiting quenlet monitor"), 1);
  icon.Activate(Tray::kOpenItem);
  for (int i = 0; i < 20; ++i) TheApp()->Iterate(false);
  EXPECT_EQ(Calls(), "trayRestore,trayQuit,trayRestore");
}

TEST_F(TrayTest, MonitorEndsWhenTheMenuNeverComes) {
  shell_.timeScale = 1000;  // 15 ms
  Tray tray(shell_, dir_ / "icons");
  tray.Start();
  ASSERT_TRUE(RunUntil([&] { return Count(lines_, "exiting quenlet monitor") == 1; }));
  EXPECT_EQ(Count(lines_, "Unable to start quenlet process in 15 seconds (quenlet menu is not initialized)"), 1);
  tray.InitQuenlet();
  tray.Icon().Activate(Tray::kQuitItem);
  for (int i = 0; i < 20; ++i) TheApp()->Iterate(false);
  EXPECT_EQ(Calls(), "");
  tray.Stop();
  EXPECT_EQ(Count(lines_, "exiting quenlet monitor"), 1);
}

TEST_F(TrayTest, BusySwitchAndQuitFromAnotherThreadNeverWait) {
  Tray tray(shell_, dir_ / "icons");
  tray.InstallHooks();
  tray.Start();
  tray.InitQuenlet();
  for (const std::string &path : {tray.NormalIconPath(), tray.BusyIconPath()})
    EXPECT_NE(ReadText(path).find("<svg"), std::string::npos) << path;
  ASSERT_NE(tray.NormalIconPath(), tray.BusyIconPath());

  // The main thread does not run its loop while the other thread switches:
  // a switch that waited for it would never return.
  auto switched = std::async(std::launch::async, [&] {
    for (bool busy : {true, false, true}) shell_.trayBusy(busy);
  });
  ASSERT_EQ(switched.wait_for(vxtest::kWaitLimit), std::future_status::ready);
  ASSERT_TRUE(RunUntil([&] { return tray.Icon().Icon() == tray.BusyIconPath(); }));
  std::async(std::launch::async, [&] { shell_.trayBusy(false); }).get();
  ASSERT_TRUE(RunUntil([&] { return tray.Icon().Icon() == tray.NormalIconPath(); }));

  auto quit = std::async(std::launch::async, [&] {
    shell_.trayQuit();
    shell_.trayQuit();
  });
  ASSERT_EQ(quit.wait_for(vxtest::kWaitLimit), std::future_status::ready);
  // Once quit, the icon leaves the desktop and its clicks go nowhere.
  ASSERT_TRUE(RunUntil([&] { return Count(lines_, "Starting quenlet monitor") == 1; }));
  for (int i = 0; i < 20; ++i) TheApp()->Iterate(false);
  EXPECT_FALSE(tray.Icon().Shown());
  tray.Icon().Activate(Tray::kOpenItem);
  for (int i = 0; i < 20; ++i) TheApp()->Iterate(false);
  EXPECT_EQ(Calls(), "");
  shell_.trayBusy = nullptr;
  shell_.trayQuit = nullptr;
}

/* Whether the test's session bus has a tray host (tray_host runs the tests
 * once more with one); std::nullopt without a session bus. */
std::optional<bool> BusHasTrayHost() {
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return std::nullopt;
  GVariant *reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return std::nullopt;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

int WaitFor(pid_t pid, std::chrono::seconds limit);

/* How many of the process's toplevel windows are of the GTK type `type`. */
int ToplevelsOfType(const char *type) {
  GList *all = gtk_window_list_toplevels();
  int n = 0;
  for (GList *at = all; at != nullptr; at = at->next) n += g_strcmp0(G_OBJECT_TYPE_NAME(at->data), type) == 0;
  g_list_free(all);
  return n;
}

// The icon switched many times, busy and idle, with the menu translated
// again in between, on the test's bus as it is: with a tray host the icon is
// shown there; without one the indicator library falls back to a status
// icon of its own, whose every change once read past the icon theme's
// search path and crashed the program.
TEST_F(TrayTest, IconSwitchesManyTimesWithOrWithoutATrayHost) {
  const std::optional<bool> host = BusHasTrayHost();
  ASSERT_TRUE(host.has_value()) << "the window tests run on a session bus of their own";
  Tray tray(shell_, dir_ / "icons");
  tray.InstallHooks();
  tray.Start();
  // As in the program, the icon comes once the page has its language: on a
  // bus without a tray host the indicator library has fallen back to a
  // status icon of its own by then (an XEmbed tray icon window).
  if (!*host) {
    ASSERT_TRUE(RunUntil([] { return ToplevelsOfType("GtkTrayIcon") == 1; }));
  }
  tray.UpdateLang();
  StatusIcon &icon = tray.Icon();
  ASSERT_TRUE(RunUntil([&] { return Count(lines_, "done updating native language settings") == 1; }));
  const char *told = *host ? "the tray icon is shown by the desktop's tray host" : "no tray host on the session bus";
  ASSERT_TRUE(RunUntil([&] { return Count(lines_, told) == 1; })) << lines_.All();

  for (int round = 1; round <= 4; ++round) {
    for (int i = 0; i < 25; ++i) {
      for (bool busy : {true, false}) {
        shell_.trayBusy(busy);
        const std::string want = busy ? tray.BusyIconPath() : tray.NormalIconPath();
        ASSERT_TRUE(RunUntil([&] { return icon.Icon() == want; })) << round << " " << i;
        // Let the indicator's own handlers (the fallback's among them) run.
        for (int n = 0; n < 3; ++n) TheApp()->Iterate(false);
      }
    }
    tray.UpdateLang();
    ASSERT_TRUE(RunUntil([&] { return Count(lines_, "done updating native language settings") == round + 1; }));
  }
  EXPECT_EQ(icon.Items(), (Items{{1, "text of exit"}, {2, "text of open mainwin"}}));
  EXPECT_EQ(icon.Shown(), *host);
  shell_.trayBusy = nullptr;
  shell_.trayQuit = nullptr;
}

// A desktop with an XEmbed tray but no tray host on its bus (older panels):
// the indicator library's fallback icon docks there, and the icon counts as
// shown, so that closing the window hides it instead of ending the program.
TEST_F(TrayTest, AnXembedTrayShowsTheIconWhereNoTrayHostIs) {
  const std::optional<bool> host = BusHasTrayHost();
  ASSERT_TRUE(host.has_value()) << "the window tests run on a session bus of their own";
  if (*host) GTEST_SKIP() << "the bus has a tray host, which the icon goes to";
  // The panel, a process of its own on this display.
  const std::string said = dir_ / "panel.err";
  const pid_t panel = programtest::Spawn({VX_TRAY_HOST_PROGRAM, "--xembed", "--", "/bin/sleep", "600"}, {}, said, said);
  ASSERT_GT(panel, 0);
  ASSERT_TRUE(vxtest::Eventually([&] { return ReadText(said).find("xembed tray ready") != std::string::npos; }))
      << ReadText(said);
  Tray tray(shell_, dir_ / "icons");
  tray.Start();
  ASSERT_TRUE(RunUntil([] { return ToplevelsOfType("GtkTrayIcon") == 1; }));
  EXPECT_FALSE(tray.Icon().Shown()) << "nothing to show yet";
  tray.UpdateLang();
  ASSERT_TRUE(RunUntil([&] { return Count(lines_, "done updating native language settings") == 1; }));
  EXPECT_TRUE(RunUntil([&] { return tray.Icon().Shown(); }));
  // Once quit, it is no longer shown.
  tray.Icon().Hide();
  EXPECT_FALSE(tray.Icon().Shown());
  ::kill(panel, SIGTERM);
  EXPECT_EQ(WaitFor(panel, 30s), 128 + SIGTERM) << ReadText(said);
}

// The autostart entry through its one writer, from start-up and from the
// page's native alike.
TEST(TrayAutostart, EntryIsWrittenOnceInOneFormAndRemoved) {
  shelltest::TempDir dir;
  shelltest::LogLines lines;
  const char *oldXdg = std::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg != nullptr ? oldXdg : "";
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  shell::Shell sh;
  sh.PropagateLogger(lines.conf());
  const std::string path = dir / "autostart/net.koravel.koravel.desktop";
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string expected = "[Desktop Entry]\nType=Application\nName=koravel\nExec=\"" + exe +
                               "\" \"-m\"\nPath=" + fs::path(exe).parent_path().string() +
                               "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";

  EXPECT_TRUE(shell::SetAutoStart(sh, true));
  EXPECT_EQ(ReadText(path), expected);
  EXPECT_EQ(Count(lines, "creating file"), 1);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  EXPECT_TRUE(shell::SetAutoStart(sh, true));
  EXPECT_EQ(Count(lines, "leaving things as is"), 1);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "written once";
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(std::system(("/usr/bin/desktop-file-validate '" + path + "'").c_str()), 0);
  }

  EXPECT_TRUE(shell::SetAutoStart(sh, false));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Count(lines, "removing file"), 1);
  EXPECT_TRUE(shell::SetAutoStart(sh, false));
  EXPECT_EQ(Count(lines, "leaving things as is"), 2);

  // The page's native goes through the same writer.
  {
    shell::Natives natives(sh, {}, {});
    EXPECT_NE(natives.Call("setMacAutoStart", "[1]")->find("\"OK\""), std::string::npos);
    EXPECT_EQ(ReadText(path), expected);
    EXPECT_NE(natives.Call("setMacAutoStart", "[0]")->find("\"OK\""), std::string::npos);
    EXPECT_FALSE(fs::exists(path));
  }
  EXPECT_EQ(Count(lines, "Setting autostart in " + path), 6);

  sh.PropagateLogger(nullptr);
  if (oldXdg != nullptr)
    setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

// The desktop entry opens invitation files, whose MIME type the
// shared-mime-info package maps from *.kxbx.
TEST(TrayDesktopFiles, EntryIsValidAndInvitationFilesMapToIt) {
  const std::string entry = std::string(VX_DESKTOP_DIR) + "/net.koravel.koravel.desktop";
  const std::string text = ReadText(entry);
  EXPECT_NE(text.find("\nExec=koravel %f\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=application/x-koravel-invitation;\n"), std::string::npos) << text;
  if (fs::exists("/usr/bin/desktop-file-validate")) {
    EXPECT_EQ(std::system(("/usr/bin/desktop-file-validate '" + entry + "'").c_str()), 0);
  }
  if (fs::exists("/usr/bin/update-mime-database")) {
    shelltest::TempDir dir;
    fs::create_directories(dir / "mime/packages");
    fs::copy_file(std::string(VX_DESKTOP_DIR) + "/net.koravel.koravel.xml", dir / "mime/packages/koravel.xml");
    ASSERT_EQ(std::system(("/usr/bin/update-mime-database '" + dir / "mime" + "' 2>/dev/null").c_str()), 0);
    EXPECT_NE(ReadText(dir / "mime/globs2").find(":application/x-koravel-invitation:*.kxbx\n"), std::string::npos)
        << ReadText(dir / "mime/globs2");
  }
}

TEST(TrayScheme, ServesTheEngineLogoAnd404Otherwise) {
  TheApp();
  shelltest::TempDir dir;
  shelltest::LogLines lines;
  // The scheme's handler lives as long as the App: so does its shell.
  static shell::Shell *sh = new shell::Shell();
  sh->PropagateLogger(lines.conf());
  // No engine yet: nothing is served.
  EXPECT_FALSE(shell::HandleBoxScheme(*sh, "koravel:///Logo.png"));
  // The logo is the provider's, from its configuration.
  vxpeers::ProviderEmulator emu;
  setenv(TK_INSTALL_SETTINGS_ENV, emu.installSettingsPath().c_str(), 1);
  tkReloadInstallSettings();
  auto [k, err] = vx::koravel::NewInstance(dir / "lib");
  ASSERT_FALSE(err) << err->Error();
  auto [dirty, setErr] = k->SetConfig(vx::koravel::ConfigProviderUrl, emu.url());
  ASSERT_FALSE(setErr) << setErr->Error();
  sh->kxl = std::move(k);
  const std::string logo = "\x89PNG vxpeers logo";

  struct Case {
    const char *url;
    bool served;
  } cases[] = {{"koravel:///Logo.png", true}, {"koravel://Logo.png", true},   {"koravel:/Logo.png", true},
               {"koravel:Logo.png", false},   {"koravel:////Logo.png", false}, {"koravel:///", false},
               {"koravel:///Other.png", false}, {"app://css/Logo.png", false}};
  for (const Case &c : cases) {
    auto got = shell::HandleBoxScheme(*sh, c.url);
    EXPECT_EQ(got.has_value(), c.served) << c.url;
    if (got) {
      EXPECT_EQ(got->bytes, logo) << c.url;
      EXPECT_EQ(got->mimeType, "image/png");
    }
  }
  EXPECT_EQ(Count(lines, "Unable to load resource 'Other.png' error: "), 1);

  // Through a page.
  shell::RegisterOwnScheme(*sh, *TheApp());
  auto win = OpenTestPage();
  EXPECT_EQ(Eval(win, "const r = await fetch('koravel:///Logo.png'); const b = new Uint8Array(await r.arrayBuffer());"
                      "return r.status + ' ' + r.headers.get('content-type') + ' ' + b[1] + b[2] + b[3]"),
            "\"200 image/png 807871\"");
  EXPECT_EQ(Eval(win, "return (await fetch('koravel:///Other.png')).status"), "404");
  win->Close();
  sh->kxl->Stop();
  sh->kxl.reset();
  sh->PropagateLogger(nullptr);
  unsetenv(TK_INSTALL_SETTINGS_ENV);
  tkReloadInstallSettings();
}

TEST(TrayBoxes, SegmentsNameTheirBoxes) {
  for (auto [segment, box, file] : {std::tuple{"css", "css", "tray-normal.svg"},
                                    std::tuple{"invite", "invitation", "en.html"}}) {
    auto reader = shell::GetBox(segment);
    ASSERT_TRUE(reader) << segment;
    EXPECT_TRUE((*reader)(file));
    EXPECT_EQ((*reader)(file), ui::ReadBoxFile(box, file)) << segment;
  }
  for (const char *none : {"invitation", "", "nobox", "CSS"}) EXPECT_FALSE(shell::GetBox(none)) << none;
}

/* The exit status of `pid`, -1 when it has not ended by the deadline
 * (then it is killed). */
int WaitFor(pid_t pid, std::chrono::seconds limit) {
  int st = 0;
  if (!vxtest::Eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &st, 0);
    return -1;
  }
  return programtest::ExitCode(st);
}

// A desktop without a session bus (no tray host can exist): the program
// says so in its log, runs its page and engine, and ends normally.
TEST(TrayProgram, RunsWithoutASessionBus) {
  shelltest::TempDir dir;
  vxpeers::ProviderEmulator emu;
  const std::string conf = dir / "conf";
  programtest::ConfigureInstance(emu, conf, dir / "root");
  ASSERT_FALSE(HasFatalFailure());

  const std::string log = dir / "koravel.log";
  const pid_t pid = programtest::SpawnProgram({"-c", conf, "-l", log, "-v"},
                          {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "xdg",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir / "no-bus"},
                                              dir / "koravel.out", dir / "koravel.out");
  ASSERT_GT(pid, 0);
  vxtest::Eventually(
      [&] { return ReadText(log).find("page: koravelEventCb 247") != std::string::npos || ::kill(pid, 0) != 0; },
      programtest::kProgramWait);
  const std::string running = ReadText(log);
  EXPECT_NE(running.find("no session bus, the program goes on without a tray icon"), std::string::npos) << running;
  EXPECT_NE(running.find("page: koravelEventCb 247"), std::string::npos) << running << ReadText(dir / "koravel.out");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitFor(pid, 90s), 0) << ReadText(dir / "koravel.out");
  const std::string ended = ReadText(log);
  EXPECT_NE(ended.find("exiting quenlet monitor"), std::string::npos) << ended;
  EXPECT_NE(ended.find("*** Ending koravel ***"), std::string::npos) << ended;

  unsetenv(TK_INSTALL_SETTINGS_ENV);
  tkReloadInstallSettings();
}

}  // namespace
