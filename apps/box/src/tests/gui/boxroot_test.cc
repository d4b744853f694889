/*
 * The windows before the main window: the box-root window (its proposal,
 * the choice stored, no choice when closed), the provider setup dialog run
 * by the shell against the provider emulator (a wrong password keeps it
 * open with the error dialog, the right one stores the account and the
 * program then reaches its main window), and the program's first start,
 * which asks for the box root or the account, whichever is missing.
 */
#include "boxroot.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "dialog_driver.h"
#include "../shell_files.h"
#include "gui_support.h"
#include "koravel.h"
#include "program.h"
#include "provider.h"
#include "settings.h"
#include "tk_install.h"

namespace {

namespace fs = std::filesystem;
namespace kx = vx::koravel;
using namespace std::chrono_literals;
using dialogtest::Eval;
using vxtest::Eventually;
using shelltest::ReadText;
using shelltest::TempDir;

/* Drives the window a dialog function shows from a thread of the test;
 * the flag turns true once the function has returned. The window is closed
 * after `drive` when it is still open. */
template <class Run>
void Drive(Run run, std::function<void(std::shared_ptr<ui::Window>, const std::atomic<bool> &)> drive) {
  guitest::TheApp();
  dialogtest::DriveShown(run, drive);
}

bool PageReady(const std::shared_ptr<ui::Window> &w) {
  return Eventually([&] { return Eval(w, "return document.body.dataset.ready === '1';") == "true"; });
}

TEST(BoxRootWindow, ProposesTheConfigFoldersParentAndStoresTheChoice) {
  TempDir dir;
  shell::Shell shell;
  shell.confDir = dir / "conf";
  shell.settings = std::make_unique<shell::Settings>(shell, dir / "conf/boxGui.ini");
  vx::Result<std::string> got;
  Drive([&](auto hook) { got = shell::DoBoxRoot(shell, {}, hook); },
        [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &ended) {
          ASSERT_TRUE(PageReady(w));
          EXPECT_EQ(Eval(w, "return document.getElementById('boxRoot').value;"), "\"" + dir.path() + "\"");
          EXPECT_EQ(Eval(w, "return document.getElementById('caption').textContent;"),
                    "\"Choose the koravel folder\"");
          // A folder that is no text is refused.
          const std::string refused = Eval(w, "return await native.setBoxRoot(5);");
          EXPECT_NE(refused.find("\"ec\":64"), std::string::npos) << refused;
          EXPECT_NE(refused.find("setBoxRoot params not set"), std::string::npos) << refused;
          Eval(w, "document.getElementById('boxRoot').value = '  " + dir / "mine" +
                      "  '; document.getElementById('btnOk').click(); return true;");
          EXPECT_TRUE(Eventually([&] { return ended.load(); }));
        });
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, dir / "mine");

  // Closed without a choice: no folder, no error; the start-up then ends.
  Drive([&](auto hook) { got = shell::DoBoxRoot(shell, {}, hook); },
        [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) { EXPECT_TRUE(PageReady(w)); });
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.value, "");
}

/* While it lives, the system's language is the one LANG names (LC_ALL and
 * LC_MESSAGES are unset); then the three are as they were. */
class LanguageFromLang {
 public:
  LanguageFromLang() {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char *value = getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
  }
  ~LanguageFromLang() {
    for (const auto &[name, value] : saved_) {
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }
  LanguageFromLang(const LanguageFromLang &) = delete;
  LanguageFromLang &operator=(const LanguageFromLang &) = delete;

 private:
  std::vector<std::pair<const char *, std::optional<std::string>>> saved_;
};

TEST(BoxRootWindow, SpeaksTheSystemsLanguageBeforeTheEngineExists) {
  struct Case {
    const char *lang, *page, *caption;
  } cases[] = {
      {"de_DE.UTF-8", "de", "\"koravel-Ordner wählen\""},
      {"zh_CN.UTF-8", "zh", "\"选择 koravel 文件夹\""},
      {"C.UTF-8", "en", "\"Choose the koravel folder\""},
  };
  TempDir dir;
  shell::Shell shell;
  shell.confDir = dir / "conf";
  shell.settings = std::make_unique<shell::Settings>(shell, dir / "conf/boxGui.ini");
  const LanguageFromLang language;
  for (const Case &c : cases) {
    setenv("LANG", c.lang, 1);
    Drive([&](auto hook) { shell::DoBoxRoot(shell, {}, hook); },
          [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &) {
            ASSERT_TRUE(PageReady(w));
            EXPECT_EQ(Eval(w, "return document.documentElement.lang;"), std::string("\"") + c.page + "\"") << c.lang;
            EXPECT_EQ(Eval(w, "return document.getElementById('caption').textContent;"), c.caption) << c.lang;
            EXPECT_EQ(Eval(w, "return document.title;"), c.caption) << c.lang;
          });
  }
}

// The window of a start the engine refused: the folder, that its disk is
// full (or that it cannot be written), what to do and the engine's reason,
// in the system's language; its button closes it, and the function then
// returns.
TEST(StartFailureWindow, NamesTheFolderTheFullDiskAndWhatToDoInTheSystemsLanguage) {
  struct Case {
    const char *lang;
    bool full, writable;
    const char *caption, *what, *todo, *cause;
  } cases[] = {
      {"C.UTF-8", true, true, "koravel cannot start", "The disk of the configuration folder '/c/o<n>f/lib' is full",
       "Make room on that disk", "There is no room left on that disk."},
      {"de_DE.UTF-8", true, true, "koravel kann nicht starten",
       "Der Datenträger des Konfigurationsordners '/c/o<n>f/lib' ist voll", "Schaffen Sie Platz auf diesem Datenträger",
       "Auf diesem Datenträger ist kein Platz mehr frei."},
      {"C.UTF-8", false, true, "koravel cannot start", "koravel cannot write to its configuration folder '/c/o<n>f/lib'",
       "Make sure that the folder can be written",
       "The disk reported an error while koravel read or wrote its data in that folder."},
      {"C.UTF-8", false, false, "koravel cannot start", "koravel cannot write to its configuration folder '/c/o<n>f/lib'",
       "Make sure that the folder can be written", "This user may not write to that folder, or its disk is read-only."},
  };
  TempDir dir;
  shell::Shell shell;
  shell.confDir = dir / "conf";
  shell.settings = std::make_unique<shell::Settings>(shell, dir / "conf/boxGui.ini");
  const LanguageFromLang language;
  const char *dirEnv = std::getenv("VX_TEST_BUILD_DIR");
  const fs::path out = dirEnv != nullptr && *dirEnv != '\0' ? dirEnv : ".";
  for (const Case &c : cases) {
    setenv("LANG", c.lang, 1);
    shell::StartFailure failure;
    failure.folder = "/c/o<n>f/lib";
    failure.full = c.full;
    failure.writable = c.writable;
    failure.reason = "SQL of operator()(kx_db.cc:309) [select count(*) from sqlite_master]. Error: 10 - disk I/O error";
    vx::Error got = vx::VxError(0, "not run");
    Drive([&](auto hook) { got = shell::DoStartFailure(shell, failure, hook); },
          [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &ended) {
            ASSERT_TRUE(PageReady(w));
            const std::string shown = Eval(w, R"(const t = (id) => document.getElementById(id).textContent;
                return [document.title, t("caption"), t("what"), t("todo"), t("cause"), t("reasonText"),
                        document.getElementById("reason").hidden];)");
            SCOPED_TRACE(std::string(c.lang) + (c.full ? " full" : " not writable") + ": " + shown);
            EXPECT_NE(shown.find(std::string("[\"") + c.caption + "\",\"" + c.caption + "\""), std::string::npos);
            EXPECT_NE(shown.find(c.what), std::string::npos);
            EXPECT_NE(shown.find(c.todo), std::string::npos);
            // The cause as the user reads it, then the engine's text under "Details".
            EXPECT_NE(shown.find(std::string("\"") + c.cause + "\",\"" + failure.reason + "\",false]"), std::string::npos);
            if (c.full && std::string(c.lang) == "C.UTF-8") {
              // The window as the user sees it, kept for a person to look at.
              auto promise = std::make_shared<std::promise<ui::Result>>();
              auto taken = promise->get_future();
              const std::string png = out / "start-failed-full.png";
              ui::App::PostToMain([w, png, promise] {
                w->Snapshot(png, [promise](const ui::Result &r) { promise->set_value(r); });
              });
              ASSERT_EQ(taken.wait_for(30s), std::future_status::ready);
              const ui::Result r = taken.get();
              EXPECT_TRUE(r.ok) << r.error;
            }
            Eval(w, "setTimeout(() => document.getElementById('btnClose').click(), 0); return true;");
            EXPECT_TRUE(Eventually([&] { return ended.load(); }));
          });
    EXPECT_FALSE(got) << got->Error();
  }
}

// What standard error says of a refused start: the folder, the full disk
// or the folder that cannot be written, what to do, the engine's reason.
TEST(StartFailureWindow, StandardErrorSaysTheSameInEnglish) {
  shell::StartFailure failure{"/c/lib", true, "no room on the disk"};
  EXPECT_EQ(shell::StartFailureText(failure),
            "koravel cannot start: the disk of its configuration folder '/c/lib' is full. Make room on that disk "
            "(delete or move files you do not need), then start koravel again. There is no room left on that disk. "
            "Details: no room on the disk");
  failure.full = false;
  failure.reason = "";
  EXPECT_EQ(shell::StartFailureText(failure),
            "koravel cannot start: it cannot write to its configuration folder '/c/lib'. Make sure the folder can be "
            "written and its disk has room, then start koravel again. The disk reported an error while koravel read "
            "or wrote its data in that folder.");
}

// The cause of a refused start as a user reads it comes first; the
// engine's own text (an SQL statement and a code) only after it, as
// details.
TEST(StartFailureWindow, AUserReadsTheCauseBeforeTheEnginesText) {
  const std::string engine = "SQL of operator()(kx_db.cc:309) [select count(*) from sqlite_master]. Error: 10 - disk I/O error";
  struct Case {
    bool full, writable;
    const char *cause;
  } const cases[] = {
      {true, true, "There is no room left on that disk."},
      {false, false, "This user may not write to that folder, or its disk is read-only."},
      {false, true, "The disk reported an error while koravel read or wrote its data in that folder."},
  };
  for (const Case &c : cases) {
    const std::string text = shell::StartFailureText(shell::StartFailure{"/c/lib", c.full, engine, c.writable});
    const size_t cause = text.find(c.cause), details = text.find("Details: " + engine);
    EXPECT_NE(cause, std::string::npos) << text;
    EXPECT_NE(details, std::string::npos) << text;
    EXPECT_LT(cause, details) << text;
    EXPECT_EQ(text.find(engine), details + 9) << "the engine's text once, as details: " << text;
  }
}

class ProviderSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_.Configure(R"({"accounts": {")" + emu_.options().user + R"(": {"memberInfo": "private+share+koravel"}}})");
    setenv(TK_INSTALL_SETTINGS_ENV, emu_.installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    fs::create_directories(dir_ / "root");
  }
  void TearDown() override {
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }

  /* An engine folder with the box root and nothing of an account. */
  void Unconfigured(const std::string &conf) {
    auto [k, err] = kx::NewInstance(conf + "/lib");
    ASSERT_FALSE(err) << err->Error();
    auto [dirty, setErr] = k->SetConfig(kx::ConfigBoxRoot, dir_ / "root");
    ASSERT_FALSE(setErr) << setErr->Error();
    k->Stop();
  }

  vxpeers::ProviderEmulator emu_;
  TempDir dir_;
};

std::string Login(const std::shared_ptr<ui::Window> &w, const std::string &email, const std::string &password) {
  auto quoted = [](const std::string &t) { return std::string("\"").append(vx::utils::JSONEscape(t)).append("\""); };
  return Eval(w, "document.getElementById('email').value = " + quoted(email) +
                     "; document.getElementById('password').value = " + quoted(password) +
                     "; setTimeout(() => document.getElementById('btnLogin').click(), 0); return true;");
}

TEST_F(ProviderSetupTest, WrongPasswordKeepsTheDialogRightOneStoresTheAccountAndTheProgramStarts) {
  const std::string conf = dir_ / "conf";
  Unconfigured(conf);
  ASSERT_FALSE(HasFatalFailure());
  {
    shell::Shell shell;
    shell.confDir = conf;
    shell.settings = std::make_unique<shell::Settings>(shell, conf + "/boxGui.ini");
    shell.autoStart = true;
    auto [k, err] = kx::NewInstance(conf + "/lib");
    ASSERT_FALSE(err) << err->Error();
    shell.kxl = std::move(k);
    int answer = -1;
    Drive([&](auto hook) { answer = shell::DoPls(shell, {}, hook); },
          [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &ended) {
            ASSERT_TRUE(PageReady(w));
            Login(w, emu_.options().user, "not the password");
            EXPECT_TRUE(Eventually([] { return dialogtest::WindowsShowing("vxerror.html") == 1; }));
            EXPECT_FALSE(ended.load()) << "the dialog stays";
            dialogtest::OnMain([] {
              for (auto &d : ui::App::Current()->Windows())
                if (d->Uri().find("vxerror.html") != std::string::npos) d->Close();
              return true;
            });
            // The provider comes from the lookup service: the URL field
            // stays empty.
            EXPECT_TRUE(
                Eventually([&] { return Eval(w, "return document.getElementById('btnLogin').disabled;") == "false"; }));
            Login(w, emu_.options().user, emu_.options().password);
            EXPECT_TRUE(Eventually([&] { return ended.load(); }));
          });
    EXPECT_EQ(answer, 0);
    EXPECT_FALSE(shell.autoStart) << "the run counts as started by the user";
    EXPECT_EQ(shell.kxl->GetConfig(kx::ConfigVexanoUser).value, emu_.options().user);
    EXPECT_EQ(shell.kxl->GetConfig(kx::ConfigProviderUrl).value, emu_.url());
    EXPECT_EQ(shell.kxl->GetConfig(kx::ConfigNeedsConfig).value, "0");
    shell.kxl->Stop();
  }

  // The program on the stored configuration goes straight to its main window.
  const std::string log = dir_ / "run.log";
  pid_t pid = programtest::SpawnProgram({"-c", conf, "-l", log, "-v"}, {"HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "xdg"},
                                        dir_ / "run.out", dir_ / "run.out");
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(vxtest::Eventually([&] { return ReadText(log).find("starting main loop") != std::string::npos; }, programtest::kProgramWait))
      << ReadText(log) << ReadText(dir_ / "run.out");
  EXPECT_EQ(ReadText(log).find("Starting PLS dialog"), std::string::npos);
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(programtest::ExitCode(status), 0);
}

/* A loopback port where nothing listens: bound once to learn a free one,
 * then closed, so a connection to it is refused. */
int SilentPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ProviderSetupTest, AProviderUrlWhereNothingAnswersIsNamedWithAdviceForTheDialog) {
  const std::string conf = dir_ / "conf";
  Unconfigured(conf);
  ASSERT_FALSE(HasFatalFailure());
  const int port = SilentPort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  shell::Shell shell;
  shell.confDir = conf;
  shell.settings = std::make_unique<shell::Settings>(shell, conf + "/boxGui.ini");
  auto [k, err] = kx::NewInstance(conf + "/lib");
  ASSERT_FALSE(err) << err->Error();
  ASSERT_FALSE(k->SetConfig(kx::ConfigLocale, "de").err);
  shell.kxl = std::move(k);
  Drive([&](auto hook) { shell::DoPls(shell, {}, hook); },
        [&](std::shared_ptr<ui::Window> w, const std::atomic<bool> &ended) {
          ASSERT_TRUE(PageReady(w));
          Eval(w, "document.getElementById('url').value = \"" + url + "\"; return true;");
          Login(w, emu_.options().user, emu_.options().password);
          const std::string told = R"(
            const box = document.getElementById('formProblem');
            return box.hidden ? "" : box.textContent;)";
          std::string text;
          EXPECT_TRUE(Eventually([&] { return (text = Eval(w, told)) != "\"\""; }));
          EXPECT_EQ(text, "\"Unter " + url +
                              " hat nichts geantwortet. Prüfen Sie Hostnamen und Port der Provider-URL. Erreicht "
                              "dieser Computer das Internet nur über einen Proxy, tragen Sie ihn unter "
                              "„Proxy-Einstellungen“ ein.\"");
          EXPECT_EQ(dialogtest::WindowsShowing("vxerror.html"), 0) << "no advice for another window";
          EXPECT_FALSE(ended.load()) << "the dialog stays";
        });
  EXPECT_NE(shell.kxl->GetConfig(kx::ConfigNeedsConfig).value, "0");
  shell.kxl->Stop();
}

TEST_F(ProviderSetupTest, FirstStartAsksForWhatIsMissing) {
  // Without an engine folder (and another than the default configuration
  // folder) the box root is asked first; with a box root but no account the
  // provider setup dialog shows. Each page is up once its first line is
  // logged; SIGTERM then ends the program before any main window.
  Unconfigured(dir_ / "withRoot");
  ASSERT_FALSE(HasFatalFailure());
  const struct {
    const char *conf;
    std::vector<std::string> lines;
  } cases[] = {
      {"empty", {"* Starting boxRoot dialog *", "* * * Starting * * *"}},
      {"withRoot", {"* Starting PLS dialog *", "params: {"}},
  };
  for (const auto &c : cases) {
    const std::string log = dir_ / (std::string(c.conf) + ".log");
    const std::string out = dir_ / (std::string(c.conf) + ".out");
    pid_t pid = programtest::SpawnProgram({"-c", dir_ / c.conf, "-l", log, "-v"},
                                          {"HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "xdg"}, out, out);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(vxtest::Eventually([&] {
      const std::string text = ReadText(log);
      for (const auto &line : c.lines)
        if (text.find(line) == std::string::npos) return false;
      return true;
    }, programtest::kProgramWait)) << c.conf << ":\n" << ReadText(log) << ReadText(out);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(programtest::ExitCode(status), 0) << c.conf;
    EXPECT_EQ(ReadText(log).find("starting main loop"), std::string::npos) << c.conf;
  }
}

}  // namespace
