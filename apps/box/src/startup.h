/*
 * Bringing the program up and taking it down. RunProgram goes through the
 * start-up in its fixed order (options, configuration folder and log, GUI
 * settings, migration, the engine instance, the main window and its page,
 * the single-instance check, the background tasks), runs the UI loop until
 * the main window closes, and then stops everything in order and, when a
 * restart was asked for, starts the program again. Every early end goes
 * through Shell::Exit with the status of the step that ended it; SIGINT and
 * SIGTERM close the main window, so they end through the same shutdown.
 *
 * Services of later parts of the program are reached through StartupHooks;
 * an unset hook leaves its step out as described there.
 *
 * Main thread.
 */
#ifndef VX_APPS_SHELL_STARTUP_H
#define VX_APPS_SHELL_STARTUP_H

#include <functional>
#include <string>
#include <vector>

#include "natives.h"
#include "shell.h"

namespace shell {

struct StartFailure;

struct StartupHooks {
  /* The provider setup dialog, run when the engine needs a configuration:
   * true when it ended with a usable one. Unset: the program ends (status
   * 0) as after a dialog without a usable configuration. */
  std::function<bool(Shell &)> providerSetup;
  /* The box-root window of a first start with another configuration
   * folder: the chosen folder, empty for none. Unset: none is chosen and
   * the program ends with status 1. */
  std::function<std::string(Shell &)> askBoxRoot;
  /* The window that tells the user why the engine refused to start (code
   * 70: its folder cannot be written, its disk is full); returns once it
   * is closed, and the program then ends with status 1. Unset, or without
   * a display: standard error tells it alone. */
  std::function<void(Shell &, const StartFailure &)> showStartFailure;
  /* Services behind native functions (natives.h). */
  NativeHooks natives;
  /* Later background tasks (tray monitor, drop-folder watcher, invitation
   * dispatcher): started once the engine runs, stopped first at shutdown,
   * before the installer and the engine stop. */
  std::function<void(Shell &)> startTasks;
  std::function<void(Shell &)> stopTasks;
};

/* The whole life of the program; never returns (the process ends through
 * Shell::Exit). */
[[noreturn]] void RunProgram(int argc, char **argv, const StartupHooks &hooks);

/* The arguments of a restart: "-c" and the folder when it is not the
 * default, "-l" and the log path as given (then "-v" when given), "-i" when
 * given; in that order. */
std::vector<std::string> RestartArguments(const CommandLine &cmd, const std::string &defaultConfDir);

/* The executable to restart: `invoked` (argv[0], or /proc/self/exe's
 * target) joined to `startDir` when relative, a leading "./" removed. */
std::string RestartExecutable(const std::string &invoked, const std::string &startDir);

/* The test-only time scale from the text of VX_TEST_TIME_SCALE: a positive
 * integer, else 1. */
int64_t TimeScaleFrom(const char *text);

/* The main window's close through the desktop (its title-bar button, the
 * window manager) goes through the page function closeRequest(hide),
 * which saves the page's state (a page cannot save once its window is
 * gone). While `trayShown` answers true the close is refused and the page
 * hides the window (the tray icon brings it back; should the page not
 * answer, the window is hidden all the same). Without a tray icon the
 * window closes once the page has answered, and the program ends, so no
 * desktop is left without a way back to the window; a second close while
 * the page has not answered closes at once. Other closes (Quit, the
 * tray's exit, the engine's shutdown event) are never asked. Failures of
 * the page call go to `log` (may be null). Main thread. */
void GuardMainWindowClose(ui::Window &window, std::function<bool()> trayShown,
                          std::shared_ptr<const vx::logger::Conf> log);

}  // namespace shell

#endif
