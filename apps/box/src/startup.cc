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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <source_location>
#include <utility>

#include "boxroot.h"
#include "config_dir.h"
#include "drops.h"
#include "events.h"
#include "invites.h"
#include "logger.h"
#include "options.h"
#include "scheme.h"
#include "settings.h"
#include "tray.h"
#include "ui_boxes.h"
#include "ui_engine.h"
#include "utils.h"
#include "utils_window.h"
#include "vu_file.h"
#include "vxec.h"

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

/* The program's state that lives only in RunProgram, handed to each step
 * of the start-up in turn. */
struct Run {
  Run(Shell &s, const StartupHooks &h, std::string invoked) : shell(s), hooks(h), argv0(std::move(invoked)) {}

  Shell &shell;
  const StartupHooks &hooks;
  std::string argv0;
  std::string startDir;
  std::string defaultConfDir;
  std::string defaultBoxRoot;
  /* The crash-output file of VXDBG as made absolute, and whether it could
   * be opened (step 3, logged in step 8). */
  std::string vxdbg;
  bool vxdbgOpen = false;
  /* The logger the start-up writes to: the one of the log set-up, then the
   * diagnostics logger when -D is given. */
  std::shared_ptr<const vx::logger::Conf> log;
  LogSetup logSetup;
  bool startWithSystem = true;
  /* A first start (no engine configuration yet) and its box root. */
  bool firstStart = false;
  std::string boxRoot;
  /* The main page's load: ended, and whether it succeeded. */
  bool pageLoaded = false;
  bool pageLoadOk = false;
  /* The engine refused the start; its window is up. */
  bool refused = false;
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
    // The engine's lines go into the shell's log as host lines, each naming
    // the engine's code that wrote it.
    app->SetLogger([log = shell.Log()](int level, const std::source_location &where, const std::string &message) {
      if (log != nullptr && level <= log->Level()) log->logl(static_cast<vx::logger::LogLevel>(level), where, message);
    });
    for (int sig : {SIGINT, SIGTERM}) g_unix_signal_add(sig, &Run::OnSignal, this);
    RegisterOwnScheme(shell, *app);
    tray = std::make_unique<Tray>(shell, shell.confDir + "/icons");
    tray->InstallHooks();
    return *app;
  }

  static gboolean OnSignal(gpointer data) {
    Run *run = static_cast<Run *>(data);
    Shell &shell = run->shell;
    if (run->refused) {
      // The window of a refused start is up: the start has failed all the
      // same.
      shell.Log()->Verbf("ending on a signal while the refused start is told");
      shell.Exit(1);
    } else if (shell.mainWin != nullptr && shell.mainWin->IsOpen()) {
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

/* Before step 1: the working folder (for a restart) and the test time scale. */
void RecordStart(Run &run) {
  if (char *cwd = ::getcwd(nullptr, 0)) {
    run.startDir = cwd;
    ::free(cwd);
  }
  run.shell.timeScale = TimeScaleFrom(std::getenv("VX_TEST_TIME_SCALE"));
}

/* 1: complaints to standard error; the tray and the invitation queues come
 * with their own modules (startTasks). 2: SIGABRT ignored when a crash
 * report is wanted. */
void PrepareCrashReports(Run &run) {
  run.shell.panicDesc = stderr;
  if (const char *crash = std::getenv(kCrashReportEnv); crash != nullptr && std::strcmp(crash, "crash") == 0)
    ::signal(SIGABRT, SIG_IGN);
}

/* 3: complaints to standard output, or to the crash-output file, which
 * then also takes what the process writes to standard error. */
void OpenCrashOutput(Run &run) {
  Shell &shell = run.shell;
  shell.panicDesc = stdout;
  const char *given = std::getenv("VXDBG");
  if (given == nullptr || *given == '\0') return;
  if (Status st = AbsolutePath(given, run.vxdbg); !st.ok()) {
    shell.Complain("Failed getting log file path from %s: %s", given, st.reason.c_str());
    run.vxdbg = given;
  }
  int fd = ::open(run.vxdbg.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0664);
  if (fd < 0) return;
  if (FILE *f = ::fdopen(fd, "a+")) {
    shell.panicDesc = f;
    shell.panicIsFile = true;
    run.vxdbgOpen = true;
    ::dup2(fd, STDERR_FILENO);
  } else {
    ::close(fd);
  }
}

/* 4: the default box root and configuration folder. */
void FindDefaultFolders(Run &run) {
  const char *home = std::getenv("HOME");
  const char *profileHome = std::getenv("PROFILEHOME");
  const std::string homeDir = home != nullptr ? home : "";
  run.defaultBoxRoot = std::string(profileHome != nullptr && *profileHome ? profileHome : homeDir.c_str()) +
                       "/Documents/" + std::string(kMyName);
  run.defaultConfDir = DefaultConfDir(homeDir);
}

/* 5: the command line; a parse error is reported with the usage and the
 * start goes on with what was parsed. */
void ParseCommandLine(Run &run, int argc, char **argv) {
  Shell &shell = run.shell;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string exeName(vu::nameOf(run.argv0));
  if (Status parsed = ParseOptions(args, run.defaultConfDir, shell.cmd); !parsed.ok()) {
    shell.Complain("%s", parsed.reason.c_str());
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
}

/* 6: the configuration folder's paths, the old GUI logs removed, and the
 * modules that keep their state in it. */
void SetUpConfigFolder(Run &run) {
  Shell &shell = run.shell;
  shell.confDir = shell.cmd.confDir;
  shell.confDirIsDefault = shell.cmd.confDir == run.defaultConfDir;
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
}

/* 7: the logger; 8: its first lines. */
void StartLog(Run &run) {
  Shell &shell = run.shell;
  if (Status st = SetUpLog(shell, run.logSetup); !st.ok()) {
    if (shell.cmd.logGiven)
      shell.Complain("Failed getting log file path from %s: %s", shell.cmd.logFile.c_str(), st.reason.c_str());
    else
      shell.Complain("Failed creating confDir '%s'. Exiting.", shell.confDir.c_str());
    shell.Exit(1);
  }
  run.log = shell.Log();
  run.log->Verbf("*** Starting %s-%s ***", std::string(kMyName), std::string(Version()));
  if (!run.vxdbg.empty()) {
    if (run.vxdbgOpen)
      run.log->Verbf("Logging panic entries to '%s'", run.vxdbg);
    else
      run.log->Verbf("Logging panic entries to stdout for we cannot open '%s'", run.vxdbg);
  }
  run.log->Verbf("Using configDir: '%s'", shell.confDir);
}

/* 9: diagnostics logging from the start (-D). */
void StartDiagnostics(Run &run) {
  if (!run.shell.diag) return;
  run.shell.events->HandleDiagnostics(true);
  run.log = run.shell.Log();
}

/* 10: the drop folder's and the executable's folders, made absolute. */
void FindProgramFolders(Run &run) {
  Shell &shell = run.shell;
  if (Status st = AbsolutePath(shell.confDir + "/drops", shell.dropsDir); !st.ok()) {
    shell.Complain("failed getting dropsDir %s", st.reason.c_str());
    shell.Exit(1);
  }
  std::string exe = vx::utils::ExecutablePath();
  if (exe.empty()) exe = run.argv0;
  if (Status st = AbsolutePath(vu::folderOf(exe), shell.progDir); !st.ok()) {
    shell.Complain("failed getting basedir %s", st.reason.c_str());
    shell.Exit(1);
  }
  for (char &c : shell.progDir)
    if (c == '\\') c = '/';
  run.log->Verbf("Running in %s", shell.progDir);
}

/* 11: the autostart wish; 12: the folder order and big mode. */
void ReadGuiSettings(Run &run) {
  Shell &shell = run.shell;
  run.startWithSystem = shell.settings->ReadInt("common", "startWithSystem", 1) == 1;
  SetAutoStart(shell, run.startWithSystem);
  if (shell.settings->ReadInt("common", "foldersOnTop", 2) == 2) shell.settings->Write("common", "foldersOnTop", "false");
  shell.foldersOnTop = shell.settings->ReadBool("common", "foldersOnTop", false);
  shell.bigMode = shell.settings->ReadBool("common", "bigBoxMode", false);
  if (shell.bigMode) run.log->Verbf("NOTE: BigMode is activated by ini setting [common] bigBoxMode = 1");
}

/* 13: a start with the system (-m) the user no longer wants ends here. */
void EndUnwantedAutoStart(Run &run) {
  Shell &shell = run.shell;
  if (!shell.autoStart) return;
  run.log->Verbf("I got started with -m (auto start)");
  if (!run.startWithSystem) {
    run.log->Verbf("I exit because user does not want auto start (startWithSystem != 1)");
    shell.QuitTrayOnce();
    shell.Exit(0);
  }
}

/* 14: every resource box of the pages is built in. */
void CheckResourceBoxes(Run &run) {
  for (const char *box : kBoxes) {
    if (!ui::HasBox(box)) {
      run.shell.Complain("The resource box '%s' is missing from the program. Exiting.", box);
      run.shell.Exit(1);
    }
  }
}

/* 15: the older layout of the configuration folder moved into "lib". */
void MigrateConfigFolder(Run &run) {
  Shell &shell = run.shell;
  if (!Migrate(shell).ok()) {
    shell.Complain("Failed creating libdir '%s' for settings migration. Exiting.", shell.libDir.c_str());
    shell.Exit(1);
  }
}

/* 16. */
void MakeDropsFolder(Run &run) {
  Shell &shell = run.shell;
  if (!MakeFolder(shell.dropsDir, 0775).ok()) {
    shell.Complain("Failed creating dropsDir '%s'. Exiting.", shell.dropsDir.c_str());
    shell.Exit(1);
  }
}

/* 17: on a first start, the box root: the default one with the default
 * configuration folder, else the one the user chooses. */
void ChooseFirstBoxRoot(Run &run) {
  Shell &shell = run.shell;
  run.firstStart = !vx::utils::IsFile(shell.libDir + "/koravel.ini");
  if (!run.firstStart) return;
  if (shell.confDirIsDefault) {
    run.boxRoot = run.defaultBoxRoot;
    if (!MakeFolder(run.boxRoot, 0775).ok()) {
      shell.Complain("Failed creating boxRoot '%s'. Exiting.", run.boxRoot.c_str());
      shell.Exit(1);
    }
    return;
  }
  if (run.hooks.askBoxRoot) {
    run.App();
    run.boxRoot = run.hooks.askBoxRoot(shell);
  }
  if (run.boxRoot.empty() || !vx::utils::IsDir(run.boxRoot)) {
    shell.Complain("Failed getting valid boxRoot. Exiting.");
    shell.Exit(1);
  }
}

/* 19: the invitation file given on the command line goes to the drop
 * folder. */
void TakeGivenInvitation(Run &run) {
  const CommandLine &cmd = run.shell.cmd;
  run.log->Verbf("invite: '%s' NArg: %d", cmd.invite, static_cast<int>(cmd.positional.size()));
  if (cmd.positional.empty() && (cmd.invite.empty() || !vx::utils::IsFile(cmd.invite))) return;
  const std::string file = !cmd.positional.empty() ? cmd.positional[0] : cmd.invite;
  run.log->Verbf("Arg: '%s'", file);
  if (vx::utils::IsFile(file))
    TakeInvitation(run.shell, file);
  else
    run.log->Warnf("argument is not a file path to a koravel invitation");
}

/* The engine refused to start with `err`: the complaint, with the
 * engine's reason; when it cannot write its folder (70, a full disk), the
 * user is told on standard error and in a window (when there is a display)
 * what happened and what to do. Ends the program with status 1. */
[[noreturn]] void RefuseStart(Run &run, const vx::VxError &err) {
  Shell &shell = run.shell;
  shell.Complain("%s", err.Explained().c_str());
  if (err.Code() == VXEC_CANT_WRITE) {
    const StartFailure failure = StartFailureOf(shell.libDir, err);
    run.log->Warnf("%s", StartFailureText(failure));
    // Standard error also when the complaint went there.
    if (shell.panicDesc != stderr) std::fprintf(stderr, "%s\n", StartFailureText(failure).c_str());
    const char *x11 = std::getenv("DISPLAY"), *wayland = std::getenv("WAYLAND_DISPLAY");
    const bool display = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
    if (run.hooks.showStartFailure && display) {
      run.App();
      run.refused = true;
      run.hooks.showStartFailure(shell, failure);
    }
  }
  shell.Exit(1);
}

/* 20: the engine instance on the "lib" folder. */
void MakeEngineInstance(Run &run) {
  Shell &shell = run.shell;
  auto [instance, err] = vx::koravel::NewInstance(shell.libDir);
  if (err) RefuseStart(run, *err);
  shell.kxl = std::move(instance);
  shell.kxl->SetTimeScale(shell.timeScale);
  // Now that an instance exists, the engine's warnings have a home when
  // there is no log file.
  shell.PropagateLogger(shell.Log());
}

/* 21: a first start's box root into the engine's configuration; without
 * it the configuration file goes again, so the next start is a first one. */
void SetFirstBoxRoot(Run &run) {
  if (!run.firstStart) return;
  Shell &shell = run.shell;
  auto [dirty, err] = shell.kxl->SetConfig(vx::koravel::ConfigBoxRoot, run.boxRoot);
  (void)dirty;
  if (err) {
    ::unlink((shell.libDir + "/koravel.ini").c_str());
    shell.Complain("Failed setting box directory %s", err->Error().c_str());
    shell.Exit(1);
  }
}

/* 22: a start with the system without an account ends quietly. */
void EndAutoStartWithoutAccount(Run &run) {
  Shell &shell = run.shell;
  if (!shell.autoStart) return;
  auto [user, err] = shell.kxl->GetConfig(vx::koravel::ConfigVexanoUser);
  if (!err && user.empty()) {
    run.log->Verbf("No vexano account and autostart. Simply close!");
    shell.Exit(0);
  }
}

/* 23: engine events to the page's event module; the engine's start also
 * starts the drop-folder reading. */
void ConnectEngineEvents(Run &run) {
  Shell &shell = run.shell;
  if (auto err = shell.kxl->SetEventCallback(
          [&shell, &run](vx::koravel::EventField code, int64_t number, const std::string &text, const std::any &) {
            if (shell.events) shell.events->KxCb(static_cast<int>(code), number, text);
            if (code == vx::koravel::EventStarted) run.drops->BoxUp();
          },
          {})) {
    shell.Complain("%s", err->Error().c_str());
    shell.Exit(1);
  }
}

/* 24: the provider setup dialog while the engine needs a configuration;
 * without a usable one the program ends. */
void RunProviderSetupWhenNeeded(Run &run) {
  Shell &shell = run.shell;
  auto [needs, err] = shell.kxl->GetConfig(vx::koravel::ConfigNeedsConfig);
  if (!err && needs == "0") return;
  bool ok = false;
  if (run.hooks.providerSetup) {
    shell.autoStart = false;
    run.App();
    ok = run.hooks.providerSetup(shell);
  }
  if (!ok) {
    run.log->Verbf("PLS dialog not OK, closing.");
    shell.Exit(0);
  }
}

/* 25: the autostart entry, only while the user wants the program started
 * with the system. */
void KeepAutoStartEntry(Run &run) {
  if (run.startWithSystem) vx::utils::AutostartEnable(kMyName, {"-m"});
}

/* 26: the main window's saved place and size; 27: the web engine has no
 * global feature switches to set; 28: the main window, whose close ends the
 * UI loop and whose title-bar close asks the page first. */
void OpenMainWindow(Run &run) {
  Shell &shell = run.shell;
  const int64_t left = shell.settings->ReadInt("mainWin", "x", 100);
  const int64_t top = shell.settings->ReadInt("mainWin", "y", 100);
  const int64_t width = shell.settings->ReadInt("mainWin", "w", 960);
  const int64_t height = shell.settings->ReadInt("mainWin", "h", 700);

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
}

/* The notice the main window shows in place of a page that keeps ending
 * (ui::Window::SetPageLostNotice), in the page's language: asked of the
 * page at its start, again after each load and whenever its language
 * changes. */
void TellPageLostNotice(Shell &shell) {
  if (!shell.events || !shell.mainWin) return;
  std::weak_ptr<ui::Window> weak = shell.mainWin;
  shell.events->LangX("page lost", [&shell, weak](std::string text) {
    shell.events->LangX("Quit", [weak, text](std::string quit) {
      if (auto w = weak.lock()) w->SetPageLostNotice(text, quit);
    });
  });
}

/* 29: the app scheme serves the boxes and the own scheme the engine's
 * resources (registered with the UI engine); the proxy dialog's functions
 * come with their module. */
void RegisterPageFunctions(Run &run) {
  Shell &shell = run.shell;
  vx::utils::Register(*shell.mainWin);
  NativeHooks natives = run.hooks.natives;
  std::function<void()> langChanged = natives.updateLang;
  if (!langChanged) langChanged = [&run] { run.tray->UpdateLang(); };
  natives.updateLang = [&run, langChanged] {
    langChanged();
    TellPageLostNotice(run.shell);
  };
  RegisterNatives(shell, *shell.mainWin, natives);
}

/* 30: main.html, waited for while the window is open; true when it
 * loaded. */
bool LoadMainPage(Run &run) {
  Shell &shell = run.shell;
  shell.mainWin->OnLoaded([&run](const ui::Result &result) {
    run.pageLoaded = true;
    run.pageLoadOk = result.ok;
    if (!result.ok) run.shell.Log()->Warnf("loading main.html failed: %s", result.error);
  });
  shell.mainWin->Load("app://html/main.html");
  while (!run.pageLoaded && shell.mainWin->IsOpen()) run.App().Iterate(true);
  return run.pageLoadOk;
}

/* 31: the page learns the diagnostics state, the process id and the log of
 * [common] logging; the main window its notice of a lost page. */
void TellPageStartState(Run &run) {
  Shell &shell = run.shell;
  TellPageLostNotice(shell);
  if (shell.diag) {
    shell.events->KxCb(EventLogLevel, 0, "");
    shell.events->KxCb(EventDiagnostics, 2, "");
  }
  shell.events->KxCb(EventProcessId, static_cast<int64_t>(::getpid()), "");
  if (run.logSetup.configLogging) shell.events->KxCb(EventLogging, 0, run.logSetup.testLog);
}

/* A main page loaded again after its web process ended has lost what the
 * shell told the old one once: the start state, and that the engine is up
 * (its event 247 came only once). The tree and the file list load again. */
void TellReloadedPage(Run &run) {
  Shell &shell = run.shell;
  shell.mainWin->OnPageReloaded([&run] {
    Shell &shell = run.shell;
    run.log->Warnf("the main page was loaded again: telling it the start state");
    TellPageStartState(run);
    if (shell.boxUp) {
      shell.events->ToPage(vx::koravel::EventStarted, 0, "");
      shell.events->HandleReload(true, true);
    }
  });
}

/* 32: the engine; when another instance runs on the folder, this one asks
 * it through the drop folder to show its window and ends. Then the
 * activity notifier. */
void StartEngine(Run &run) {
  Shell &shell = run.shell;
  if (auto err = shell.kxl->Start()) {
    if (err->Code() == 317) {
      run.log->Verbf("Exiting in favor of other instance");
      const std::string restore = shell.dropsDir + "/restore";
      int fd = ::open(restore.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) ::close(fd);
      shell.Exit(0);
    }
    RefuseStart(run, *err);
  }
  shell.events->StartNotifier();
}

/* 33: the tray, the drop-folder watcher, the later tasks and the
 * invitation installer. */
void StartTasks(Run &run) {
  Shell &shell = run.shell;
  run.tray->Start();
  if (Status watched = run.drops->Start(); !watched.ok()) {
    shell.Complain("Failed to %s", watched.reason.c_str());
    shell.Exit(1);
  }
  if (run.hooks.startTasks) run.hooks.startTasks(shell);
  shell.invites->Start();
}

/* 34: the UI loop, until the main window closes. */
void RunUiLoop(Run &run) {
  run.log->Verbf("starting main loop");
  if (run.shell.mainWin->IsOpen()) {
    run.shell.mainWin->Show();
    run.App().Run();
  }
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
  Run run{shell, hooks, argc > 0 ? argv[0] : std::string(kMyName)};
  RecordStart(run);
  PrepareCrashReports(run);  // 1, 2
  OpenCrashOutput(run);  // 3
  FindDefaultFolders(run);  // 4
  ParseCommandLine(run, argc, argv);  // 5
  SetUpConfigFolder(run);  // 6
  StartLog(run);  // 7, 8
  StartDiagnostics(run);  // 9
  FindProgramFolders(run);  // 10
  ReadGuiSettings(run);  // 11, 12
  EndUnwantedAutoStart(run);  // 13
  CheckResourceBoxes(run);  // 14
  MigrateConfigFolder(run);  // 15
  MakeDropsFolder(run);  // 16
  ChooseFirstBoxRoot(run);  // 17
  vx::koravel::SetThreadName("main");  // 18
  TakeGivenInvitation(run);  // 19
  MakeEngineInstance(run);  // 20
  SetFirstBoxRoot(run);  // 21
  EndAutoStartWithoutAccount(run);  // 22
  ConnectEngineEvents(run);  // 23
  RunProviderSetupWhenNeeded(run);  // 24
  KeepAutoStartEntry(run);  // 25
  OpenMainWindow(run);  // 26 to 28
  RegisterPageFunctions(run);  // 29
  if (!LoadMainPage(run)) Shutdown(run, false);  // 30
  TellPageStartState(run);  // 31
  TellReloadedPage(run);
  StartEngine(run);  // 32
  StartTasks(run);  // 33
  RunUiLoop(run);  // 34
  Shutdown(run, true);
}

}  // namespace shell
