/*
 * Start-up, the UI loop, shutdown and restart; see startup.h. The numbered
 * comments follow the fixed order of the start-up and of the shutdown.
 */
#include "startup.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config_dir.h"
#include "drops.h"
#include "events.h"
#include "invites.h"
#include "options.h"
#include "scheme.h"
#include "settings.h"
#include "tray.h"
#include "ui_boxes.h"
#include "ui_engine.h"
#include "utils.h"
#include "utils_window.h"
#include "vu_file.h"

extern char **environ;

namespace shell {

namespace {

/* The environment variable whose value "crash" makes the program ignore
 * SIGABRT, so that a crash report can be written instead of an abort. */
constexpr const char kCrashReportEnv[] = "VX_CRASH_REPORT";

/* The resource boxes the pages come from; each must be built in. */
constexpr const char *kBoxes[] = {"html", "css", "ts", "tp", "lang", "invitation"};

std::string Joined(const std::vector<std::string> &list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out + "]";
}

/* The program's state that lives only in RunProgram. */
struct Run {
  Shell &shell;
  const StartupHooks &hooks;
  std::string argv0;
  std::string startDir;
  std::string defaultConfDir;
  std::string defaultBoxRoot;
  std::unique_ptr<ui::App> app;
  /* The tray, made with the UI engine. */
  std::unique_ptr<Tray> tray;
  /* The drop-folder watcher; made before the engine can report that it is
   * up, started with the tasks. */
  std::unique_ptr<Drops> drops{};

  /* The UI engine, made when a window is first needed, with SIGINT and
   * SIGTERM turned into a close of the main window. */
  ui::App &App() {
    if (app != nullptr) return *app;
    static int argc = 1;
    static char *args[] = {const_cast<char *>("koravel"), nullptr};
    static char **argv = args;
    // Only a program started for WebDriver (-automation) may be driven.
    ui::App::Options appOptions;
    appOptions.automation = shell.cmd.automation;
    app = std::make_unique<ui::App>(&argc, &argv, appOptions);
    app->SetLogger(shell.Log());
    for (int sig : {SIGINT, SIGTERM}) g_unix_signal_add(sig, &Run::OnSignal, this);
    RegisterOwnScheme(shell, *app);
    tray = std::make_unique<Tray>(shell, shell.confDir + "/icons");
    tray->InstallHooks();
    return *app;
  }

  static gboolean OnSignal(gpointer data) {
    Run *run = static_cast<Run *>(data);
    Shell &shell = run->shell;
    if (shell.mainWin != nullptr && shell.mainWin->IsOpen()) {
      shell.Log()->Verbf("closing the main window on a signal");
      shell.mainWin->Close();
    } else if (shell.mainWin == nullptr) {
      // Nothing runs yet that a shutdown would have to stop.
      shell.Log()->Verbf("ending on a signal before the main window exists");
      shell.Exit(0);
    }
    return G_SOURCE_CONTINUE;
  }
};

/* Copies the invitation file given on the command line into the drop
 * folder under its base name; never onto itself. A name the drop folder
 * reads as a request ("quit", ...) gets ".kxbx" appended, so that the file
 * is read as the invitation it was given as. */
void TakeInvitation(Shell &shell, const std::string &file) {
  auto log = shell.Log();
  std::string name(vu::nameOf(file));
  if (DropRequestOf(name) != DropRequest::kInvitation) name += ".kxbx";
  const std::string target = shell.dropsDir + "/" + name;
  struct stat from {}, to {};
  if (::stat(file.c_str(), &from) == 0 && ::stat(target.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
      from.st_ino == to.st_ino) {
    log->Verbf("given file '%s' is already in drops as '%s'", file, target);
    shell.openedInvite = true;
    return;
  }
  log->Verbf("Copying given file '%s' to drops '%s'", file, target);
  auto [bytes, err] = vx::utils::CopyFile(file, target);
  (void)bytes;
  if (err) {
    log->Warnf("failed to copy %s to %s Error: %s", file, target, err->Error());
    return;
  }
  shell.openedInvite = true;
}

/* Starts the executable again with the restart arguments; not waited for. */
void Restart(Run &run) {
  Shell &shell = run.shell;
  auto log = shell.Log();
  log->Verbf("restarting requested");
  std::string exe;
  if (run.argv0.find('/') != std::string::npos)
    exe = RestartExecutable(run.argv0, run.startDir);
  else
    exe = vx::utils::ExecutablePath();
  std::vector<std::string> args = RestartArguments(shell.cmd, run.defaultConfDir);
  log->Verbf("Exec cmd: [%s]", exe);
  log->Verbf("Exec params: %s", Joined(args));
  std::vector<char *> argv;
  std::string name = exe;
  argv.push_back(name.data());
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) log->Critf("cmd.Run() failed with %s", std::strerror(rc));
}

/* S1 to S7. */
[[noreturn]] void Shutdown(Run &run, bool engineStarted) {
  Shell &shell = run.shell;
  auto log = shell.Log();
  // S1: every task sees `exit`; the tray-quit message and the invitation
  // queues belong to the tasks of startTasks.
  shell.exit = true;
  if (run.tray) run.tray->Stop();
  if (run.drops) run.drops->Stop();
  // S2: the counted tasks, then the installer and the notifier (both must
  // end before the engine stops).
  if (run.hooks.stopTasks) run.hooks.stopTasks(shell);
  if (shell.invites) shell.invites->Stop();
  if (shell.events) shell.events->Stop();
  // S3: the engine; Stop drops the event handler first.
  if (shell.kxl) {
    if (auto err = shell.kxl->Stop(); err && engineStarted) log->Warnf("stopping the engine failed: %s", err->Error());
  }
  // S4: the crash-output file.
  if (shell.panicIsFile && shell.panicDesc != nullptr) {
    std::fclose(shell.panicDesc);
    shell.panicDesc = stdout;
    shell.panicIsFile = false;
  }
  // S5.
  if (shell.restart) Restart(run);
  // S6.
  shell.QuitTrayOnce();
  // S7.
  shell.Log()->Verbf("*** Ending %s ***", std::string(kMyName));
  shell.Exit(0);
}

}  // namespace

std::vector<std::string> RestartArguments(const CommandLine &cmd, const std::string &defaultConfDir) {
  std::vector<std::string> args;
  if (cmd.confDir != defaultConfDir) args.insert(args.end(), {"-c", cmd.confDir});
  if (cmd.logGiven) {
    args.insert(args.end(), {"-l", cmd.logFile});
    if (cmd.verbose) args.push_back("-v");
  }
  if (cmd.inspect) args.push_back("-i");
  return args;
}

std::string RestartExecutable(const std::string &invoked, const std::string &startDir) {
  std::string path = invoked;
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  if (!path.empty() && path[0] == '/') return path;
  return (startDir == "/" ? "" : startDir) + "/" + path;
}

int64_t TimeScaleFrom(const char *text) {
  if (text == nullptr || *text == '\0') return 1;
  int64_t value = SettingInt(text);
  return value > 0 ? value : 1;
}

void GuardMainWindowClose(ui::Window &window, std::function<bool()> trayShown,
                          std::shared_ptr<const vx::logger::Conf> log) {
  std::weak_ptr<ui::Window> weak = window.shared_from_this();
  // A page that does not answer the first close is not waited for again.
  auto asked = std::make_shared<bool>(false);
  window.OnCloseRequest([weak, asked, trayShown = std::move(trayShown), log = std::move(log)] {
    auto win = weak.lock();
    if (win == nullptr) return true;
    const bool hide = trayShown && trayShown();
    if (!hide && *asked) return true;
    *asked = !hide;
    win->Call("closeRequest", hide ? "[true]" : "[false]", [weak, log, hide](const ui::Result &r) {
      if (!r.ok && log) log->Warnf("failed calling closeRequest %s", r.error);
      auto w = weak.lock();
      if (w == nullptr) return;
      if (!hide) {
        w->Close();
      } else if (!r.ok) {
        w->Hide();
      }
    });
    return false;
  });
}

void RunProgram(int argc, char **argv, const StartupHooks &hooks) {
  Shell shell;
  Run run{shell, hooks, argc > 0 ? argv[0] : std::string(kMyName), {}, {}, {}, nullptr, nullptr};
  if (char *cwd = ::getcwd(nullptr, 0)) {
    run.startDir = cwd;
    ::free(cwd);
  }
  shell.timeScale = TimeScaleFrom(std::getenv("VX_TEST_TIME_SCALE"));

  // 1: complaints to standard error; the tray and the invitation queues
  // come with their own modules (startTasks).
  shell.panicDesc = stderr;

  // 2.
  if (const char *crash = std::getenv(kCrashReportEnv); crash != nullptr && std::strcmp(crash, "crash") == 0)
    ::signal(SIGABRT, SIG_IGN);

  // 3: complaints to standard output, or to the crash-output file, which
  // then also takes what the process writes to standard error.
  shell.panicDesc = stdout;
  std::string vxdbg;
  bool vxdbgOpen = false;
  if (const char *given = std::getenv("VXDBG"); given != nullptr && *given != '\0') {
    std::string error;
    if (!AbsolutePath(given, vxdbg, error)) {
      shell.Complain("Failed getting log file path from %s: %s", given, error.c_str());
      vxdbg = given;
    }
    int fd = ::open(vxdbg.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
    if (fd >= 0) {
      if (FILE *f = ::fdopen(fd, "a+")) {
        shell.panicDesc = f;
        shell.panicIsFile = true;
        vxdbgOpen = true;
        ::dup2(fd, STDERR_FILENO);
      } else {
        ::close(fd);
      }
    }
  }

  // 4.
  const char *home = std::getenv("HOME");
  const char *profileHome = std::getenv("PROFILEHOME");
  const std::string homeDir = home != nullptr ? home : "";
  run.defaultBoxRoot = std::string(profileHome != nullptr && *profileHome ? profileHome : homeDir.c_str()) +
                       "/Documents/" + std::string(kMyName);
  run.defaultConfDir = DefaultConfDir(homeDir);

  // 5.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string exeName(vu::nameOf(run.argv0));
  if (std::string error = ParseOptions(args, run.defaultConfDir, shell.cmd); !error.empty()) {
    shell.Complain("%s", error.c_str());
    std::fputs(Usage(exeName, run.defaultConfDir).c_str(), stdout);
    std::fflush(stdout);
  }
  const CommandLine &cmd = shell.cmd;
  if (cmd.help) {
    std::fputs(Usage(exeName, run.defaultConfDir).c_str(), stdout);
    shell.Exit(0);
  }
  if (cmd.confDir.empty()) {
    shell.Complain("Please specify a valid config directory with -c");
    shell.Exit(1);
  }
  shell.inspect = cmd.inspect;
  vx::utils::SetInspect(cmd.inspect);
  shell.diag = cmd.diag;
  shell.autoStart = cmd.minimized;

  // 6.
  shell.confDir = cmd.confDir;
  shell.confDirIsDefault = cmd.confDir == run.defaultConfDir;
  shell.libDir = shell.confDir + "/lib";
  shell.guiDiagLog = shell.confDir + "/gui.log";
  for (const char *name : {"/gui.log", "/test.log"}) {
    const std::string path = shell.confDir + name;
    if (vx::utils::IsFile(path)) ::unlink(path.c_str());
  }
  shell.settings = std::make_unique<Settings>(shell, shell.confDir + "/boxGui.ini");
  shell.events = std::make_unique<Events>(shell);
  shell.invites = std::make_unique<Invites>(shell);
  run.drops = std::make_unique<Drops>(shell);

  // 7.
  LogSetup logSetup = SetUpLog(shell);
  if (!logSetup.complaint.empty()) {
    shell.Complain("%s", logSetup.complaint.c_str());
    shell.Exit(1);
  }
  auto log = shell.Log();

  // 8.
  log->Verbf("*** Starting %s-%s ***", std::string(kMyName), std::string(Version()));
  if (!vxdbg.empty()) {
    if (vxdbgOpen)
      log->Verbf("Logging panic entries to '%s'", vxdbg);
    else
      log->Verbf("Logging panic entries to stdout for we cannot open '%s'", vxdbg);
  }
  log->Verbf("Using configDir: '%s'", shell.confDir);

  // 9.
  if (shell.diag) {
    shell.events->HandleDiagnostics(true);
    log = shell.Log();
  }

  // 10.
  {
    std::string error;
    if (!AbsolutePath(shell.confDir + "/drops", shell.dropsDir, error)) {
      shell.Complain("failed getting dropsDir %s", error.c_str());
      shell.Exit(1);
    }
    std::string exe = vx::utils::ExecutablePath();
    if (exe.empty()) exe = run.argv0;
    if (!AbsolutePath(vu::folderOf(exe), shell.progDir, error)) {
      shell.Complain("failed getting basedir %s", error.c_str());
      shell.Exit(1);
    }
    for (char &c : shell.progDir)
      if (c == '\\') c = '/';
    log->Verbf("Running in %s", shell.progDir);
  }

  // 11.
  const bool startWithSystem = shell.settings->ReadInt("common", "startWithSystem", 1) == 1;
  SetAutoStart(shell, startWithSystem);

  // 12.
  if (shell.settings->ReadInt("common", "foldersOnTop", 2) == 2) shell.settings->Write("common", "foldersOnTop", "false");
  shell.foldersOnTop = shell.settings->ReadBool("common", "foldersOnTop", false);
  shell.bigMode = shell.settings->ReadBool("common", "bigBoxMode", false);
  if (shell.bigMode) log->Verbf("NOTE: BigMode is activated by ini setting [common] bigBoxMode = 1");

  // 13.
  if (shell.autoStart) {
    log->Verbf("I got started with -m (auto start)");
    if (!startWithSystem) {
      log->Verbf("I exit because user does not want auto start (startWithSystem != 1)");
      shell.QuitTrayOnce();
      shell.Exit(0);
    }
  }

  // 14.
  for (const char *box : kBoxes) {
    if (!ui::HasBox(box)) {
      shell.Complain("The resource box '%s' is missing from the program. Exiting.", box);
      shell.Exit(1);
    }
  }

  // 15.
  {
    std::string complaint;
    if (!Migrate(shell, complaint)) {
      shell.Complain("%s", complaint.c_str());
      shell.Exit(1);
    }
  }

  // 16.
  {
    std::string error;
    if (!MakeFolder(shell.dropsDir, 0775, error)) {
      shell.Complain("Failed creating dropsDir '%s'. Exiting.", shell.dropsDir.c_str());
      shell.Exit(1);
    }
  }

  // 17.
  const bool firstStart = !vx::utils::IsFile(shell.libDir + "/koravel.ini");
  std::string boxRoot;
  if (firstStart) {
    if (shell.confDirIsDefault) {
      boxRoot = run.defaultBoxRoot;
      std::string error;
      if (!MakeFolder(boxRoot, 0775, error)) {
        shell.Complain("Failed creating boxRoot '%s'. Exiting.", boxRoot.c_str());
        shell.Exit(1);
      }
    } else {
      if (hooks.askBoxRoot) {
        run.App();
        boxRoot = hooks.askBoxRoot(shell);
      }
      if (boxRoot.empty() || !vx::utils::IsDir(boxRoot)) {
        shell.Complain("Failed getting valid boxRoot. Exiting.");
        shell.Exit(1);
      }
    }
  }

  // 18.
  vx::koravel::SetThreadName("main");

  // 19.
  log->Verbf("invite: '%s' NArg: %d", cmd.invite, static_cast<int>(cmd.positional.size()));
  if (!cmd.positional.empty() || (!cmd.invite.empty() && vx::utils::IsFile(cmd.invite))) {
    const std::string file = !cmd.positional.empty() ? cmd.positional[0] : cmd.invite;
    log->Verbf("Arg: '%s'", file);
    if (vx::utils::IsFile(file))
      TakeInvitation(shell, file);
    else
      log->Warnf("argument is not a file path to a koravel invitation");
  }

  // 20.
  {
    auto [instance, err] = vx::koravel::NewInstance(shell.libDir);
    if (err) {
      shell.Complain("%s", err->Error().c_str());
      shell.Exit(1);
    }
    shell.kxl = std::move(instance);
    shell.kxl->SetTimeScale(shell.timeScale);
    // Now that an instance exists, the engine's warnings have a home when
    // there is no log file.
    shell.PropagateLogger(shell.Log());
  }
  vx::koravel::Koravel &kxl = *shell.kxl;

  // 21.
  if (firstStart) {
    auto [dirty, err] = kxl.SetConfig(vx::koravel::ConfigBoxRoot, boxRoot);
    (void)dirty;
    if (err) {
      ::unlink((shell.libDir + "/koravel.ini").c_str());
      shell.Complain("Failed setting box directory %s", err->Error().c_str());
      shell.Exit(1);
    }
  }

  // 22.
  if (shell.autoStart) {
    auto [user, err] = kxl.GetConfig(vx::koravel::ConfigVexanoUser);
    if (!err && user.empty()) {
      log->Verbf("No vexano account and autostart. Simply close!");
      shell.Exit(0);
    }
  }

  // 23.
  if (auto err = kxl.SetEventCallback(
          [&shell, &run](vx::koravel::EventField code, int64_t number, const std::string &text, const std::any &) {
            if (shell.events) shell.events->KxCb(static_cast<int>(code), number, text);
            if (code == vx::koravel::EventStarted) run.drops->BoxUp();
          },
          {})) {
    shell.Complain("%s", err->Error().c_str());
    shell.Exit(1);
  }

  // 24.
  {
    auto [needs, err] = kxl.GetConfig(vx::koravel::ConfigNeedsConfig);
    if (err || needs != "0") {
      bool ok = false;
      if (hooks.providerSetup) {
        shell.autoStart = false;
        run.App();
        ok = hooks.providerSetup(shell);
      }
      if (!ok) {
        log->Verbf("PLS dialog not OK, closing.");
        shell.Exit(0);
      }
    }
  }

  // 25: only while the user wants the program started with the system.
  if (startWithSystem) vx::utils::AutostartEnable(kMyName, {"-m"});

  // 26.
  const int64_t left = shell.settings->ReadInt("mainWin", "x", 100);
  const int64_t top = shell.settings->ReadInt("mainWin", "y", 100);
  const int64_t width = shell.settings->ReadInt("mainWin", "w", 960);
  const int64_t height = shell.settings->ReadInt("mainWin", "h", 700);

  // 27: the web engine has no global feature switches to set.

  // 28.
  ui::App &app = run.App();
  ui::WindowOptions options;
  options.title = std::string(kMyName);
  options.width = static_cast<int>(width);
  options.height = static_cast<int>(height);
  options.inspector = shell.inspect;
  options.automation = shell.cmd.automation;
  shell.mainWin = app.CreateWindow(options);
  if (shell.mainWin == nullptr) {
    shell.Complain("Create Window Error: %s", "no window");
    shell.Exit(1);
  }
  shell.mainWin->Move(static_cast<int>(left), static_cast<int>(top));
  shell.mainWin->OnClosed([] {
    if (ui::App *current = ui::App::Current()) current->Quit();
  });
  GuardMainWindowClose(
      *shell.mainWin, [&run] { return run.tray != nullptr && run.tray->Icon().Shown(); }, shell.Log());

  // 29: the app scheme serves the boxes and the own scheme the engine's
  // resources (registered with the UI engine); the proxy dialog's
  // functions come with their module.
  vx::utils::Register(*shell.mainWin);
  NativeHooks natives = hooks.natives;
  if (!natives.updateLang) natives.updateLang = [&run] { run.tray->UpdateLang(); };
  RegisterNatives(shell, *shell.mainWin, natives);

  // 30.
  bool loaded = false, loadOk = false;
  shell.mainWin->OnLoaded([&](const ui::Result &result) {
    loaded = true;
    loadOk = result.ok;
    if (!result.ok) shell.Log()->Warnf("loading main.html failed: %s", result.error);
  });
  shell.mainWin->Load("app://html/main.html");
  while (!loaded && shell.mainWin->IsOpen()) app.Iterate(true);
  if (!loadOk) Shutdown(run, false);

  // 31.
  if (shell.diag) {
    shell.events->KxCb(EventLogLevel, 0, "");
    shell.events->KxCb(EventDiagnostics, 2, "");
  }
  shell.events->KxCb(EventProcessId, static_cast<int64_t>(::getpid()), "");
  if (logSetup.configLogging) shell.events->KxCb(EventLogging, 0, logSetup.testLog);

  // 32.
  if (auto err = kxl.Start()) {
    if (err->Code() == 317) {
      log->Verbf("Exiting in favor of other instance");
      const std::string restore = shell.dropsDir + "/restore";
      int fd = ::open(restore.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);
      shell.Exit(0);
    }
    shell.Complain("%s", err->Error().c_str());
    shell.Exit(1);
  }
  shell.events->StartNotifier();

  // 33.
  run.tray->Start();
  if (std::string complaint = run.drops->Start(); !complaint.empty()) {
    shell.Complain("%s", complaint.c_str());
    shell.Exit(1);
  }
  if (hooks.startTasks) hooks.startTasks(shell);
  shell.invites->Start();

  // 34.
  log->Verbf("starting main loop");
  if (shell.mainWin->IsOpen()) {
    shell.mainWin->Show();
    app.Run();
  }
  Shutdown(run, true);
}

}  // namespace shell
