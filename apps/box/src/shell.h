/*
 * The desktop program's shell: the state of the one running program and
 * its single way out. main() (main.cc) builds a Shell, brings the program up
 * in a fixed order (startup.h), runs the UI loop and takes it down again;
 * the other modules get the Shell by reference and keep no globals of their
 * own: the GUI settings file (settings.h), the configuration folder and its
 * migration (config_dir.h), engine events to the page and the activity
 * notifier (events.h), the invitation table and its serial installer
 * (invites.h) and the page's native functions (natives.h).
 *
 * Threads. Everything here is made and torn down on the main thread. The
 * flags `restart`, `exit` and `boxUp` are read and written by the engine's
 * dispatch thread, the shell's tasks and the main thread and are atomic;
 * `kxl`, `mainWin`, the paths and the start-up flags are set during
 * start-up, before any task runs, and only read afterwards.
 */
#ifndef VX_APPS_SHELL_SHELL_H
#define VX_APPS_SHELL_SHELL_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "koravel.h"
#include "logger.h"
#include "vu_status.h"

namespace ui {
class Window;
}

namespace shell {

class Events;
class Invites;
class Settings;

/* Failures. A failure travels through the shell one way:
 *  - An inner helper returns it as a value: a Status (the utility library's
 *    vu::Status: the result code, VXEC_*, and the reason, with errno saved
 *    before anything else ran), or the binding's error object as it came. It
 *    neither logs the failure nor turns it into a complaint or a page text.
 *  - Where the operation is decided, the failure is told once: a start-up
 *    step makes the one complaint and ends through Shell::Exit; a native
 *    function or a share request answers the page with the code (UiError
 *    traces it at the verbose level) and, when the user's log must show it,
 *    writes one warning with the reason; a task that goes on past a failed
 *    item writes one log line with the reason.
 *  - A reason that is logged already (UiError's trace, the binding's own
 *    line for its last error) is not logged again on the way up. */
using Status = vu::Status;

/* The program's name: the configuration folder, the autostart entry and
 * the log lines carry it. */
inline constexpr std::string_view kMyName = "koravel";

/* The version text set at build time ("3.0.1-18440"). */
std::string_view Version();

/* The command line as parsed (options.h). */
struct CommandLine {
  bool diag = false;       // -D
  bool automation = false; // -automation: WebDriver may drive the main window
  std::string confDir;     // -c (the default when not given)
  bool confDirGiven = false;
  bool compat = false;     // -d, accepted and ignored
  bool help = false;       // -h
  bool inspect = false;    // -i
  std::string inspectBrk;  // -inspect-brk, accepted and ignored
  std::string logFile;     // -l
  bool logGiven = false;
  std::string invite;      // -r
  bool minimized = false;  // -m
  bool verbose = false;    // -v
  std::vector<std::string> positional;
};

struct Shell {
  Shell();
  ~Shell();
  Shell(const Shell &) = delete;
  Shell &operator=(const Shell &) = delete;

  CommandLine cmd;

  /* Paths: the configuration folder, its engine folder "lib", the drop
   * folder "drops" (absolute), the executable's folder (absolute) and the
   * diagnostics log "gui.log". */
  std::string confDir;
  std::string libDir;
  std::string dropsDir;
  std::string progDir;
  std::string guiDiagLog;
  bool confDirIsDefault = true;

  /* Start-up flags, set on the main thread before any task runs. */
  bool inspect = false;
  bool autoStart = false;  // -m, cleared when the provider setup dialog runs
  bool diag = false;
  bool openedInvite = false;
  bool foldersOnTop = false;
  bool bigMode = false;

  /* Shared between threads. */
  std::atomic<bool> restart{false};
  std::atomic<bool> exit{false};
  std::atomic<bool> boxUp{false};

  /* The engine, null until the instance exists (start-up step 20). */
  std::unique_ptr<vx::koravel::Koravel> kxl;
  /* The main window, null until it is made. */
  std::shared_ptr<ui::Window> mainWin;

  std::unique_ptr<Settings> settings;
  std::unique_ptr<Events> events;
  std::unique_ptr<Invites> invites;

  /* Hooks of the tray (set when the tray runs): switch the busy icon, and
   * quit the tray application. Neither may wait for the main thread. */
  std::function<void(bool busy)> trayBusy;
  std::function<void()> trayQuit;

  /* The test-only time scale (environment VX_TEST_TIME_SCALE, default 1):
   * every timer of the shell and the engine's clock run this many times
   * faster. */
  int64_t timeScale = 1;
  template <class Rep, class Period>
  std::chrono::nanoseconds Scaled(std::chrono::duration<Rep, Period> d) const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d) / (timeScale > 0 ? timeScale : 1);
  }

  /* The logger in use; while diagnostics logging runs, `stdLog` keeps the
   * ordinary one (events.h). Set only through PropagateLogger. */
  std::shared_ptr<const vx::logger::Conf> Log() const;
  std::shared_ptr<const vx::logger::Conf> stdLog;
  /* Makes `log` the logger of the shell, the binding, the page utilities
   * and the later services (proxy dialog, update check). Any thread. */
  void PropagateLogger(std::shared_ptr<const vx::logger::Conf> log);

  /* Where complaints go: standard error until start-up step 3, then
   * standard output or the crash-output file of VXDBG. */
  FILE *panicDesc = stderr;
  bool panicIsFile = false;

  /* Writes the formatted text and a line break to panicDesc. */
  void Complain(const char *format, ...) __attribute__((format(printf, 2, 3)));
  /* The one way out of the process: closes the crash-output file, quits
   * the tray once, closes the log and ends the process with `status`. */
  [[noreturn]] void Exit(int status);
  /* Tells the tray application to quit, once (shutdown S6 and Exit). */
  void QuitTrayOnce();

 private:
  mutable std::mutex logMu_;
  std::shared_ptr<const vx::logger::Conf> log_;
  std::atomic<bool> trayQuitDone_{false};
};

}  // namespace shell

#endif
