/*
 * The drop folder: how other processes talk to the running instance. A
 * second start leaves "restore", an invitation given on the command line is
 * copied in, a user or tool places a file; each file is one request, named
 * by its base name:
 *   "quit"         the instance quits (the page's trayQuit);
 *   "restart"      it quits and starts again (Shell::restart);
 *   "restore"      its main window is raised (the page's trayRestore);
 *   "diagnostics"  diagnostics logging is switched (Events);
 *   anything else  an invitation file: read by the engine, kept in the
 *                  invitation table, its key announced to the page (event
 *                  239); a file that is no invitation raises event 233.
 * Names are compared exactly. Each entry is deleted once handled.
 *
 * The watcher task waits until the engine is up, then scans the folder
 * once and again 500 ms after the last file was closed after writing or
 * moved into the folder itself (changes in sub-folders start no scan, but
 * a scan walks them too). Scans never overlap.
 *
 * Entries are examined without following links: a symbolic link is never
 * read through (it is deleted, its target untouched); only a regular file
 * is read as an invitation, and one still open for writing is left for the
 * scan its close starts.
 *
 * Threads. Start, BoxUp and Stop come from the main thread (BoxUp also from
 * the engine's dispatch thread); the watcher and the debounce's timer are
 * tasks of this module. Stop ends both promptly: a scan in progress stops
 * after the entry in hand.
 */
#ifndef VX_APPS_SHELL_DROPS_H
#define VX_APPS_SHELL_DROPS_H

#include <memory>
#include <string>
#include <string_view>

#include "shell.h"

namespace shell {

/* What an entry of the drop folder asks for, by its base name. */
enum class DropRequest { kQuit, kRestart, kRestore, kDiagnostics, kInvitation };
DropRequest DropRequestOf(std::string_view baseName);

/* Waits for files closed after writing or moved into one folder (not
 * below it). The platform layer, drops_inotify.cc. */
class FolderWatch {
 public:
  /* Watches `folder`; null with the failure in `status` when the watch
   * cannot be made (its reason names the step: "create notifier: ..." or
   * "add '<folder>' notifier: ..."). */
  static std::unique_ptr<FolderWatch> Open(const std::string &folder, Status &status);
  virtual ~FolderWatch() = default;

  enum class Wake { kChange, kError, kStopped };
  /* Blocks until a change came (kChange; one or more), the watch reported
   * a failure (kError, with `status`; a watch that failed for good then
   * waits only for Stop), or Stop was called (kStopped, also for every
   * later call). */
  virtual Wake Next(Status &status) = 0;
  /* Ends a Next in progress and every later one at once. Any thread. */
  virtual void Stop() = 0;
};

class Drops {
 public:
  explicit Drops(Shell &shell);
  /* Stops. */
  ~Drops();
  Drops(const Drops &) = delete;
  Drops &operator=(const Drops &) = delete;

  /* Watches Shell::dropsDir and starts the watcher task; fails when the
   * folder cannot be watched (the start-up ends with it). Main thread,
   * once. */
  Status Start();
  /* Tells the watcher that Shell::boxUp was just set. Any thread. */
  void BoxUp();
  /* One scan of the drop folder, under the scan lock (the debounce's
   * handler). Any thread. */
  void Scan();
  /* Ends the watcher and the debounce and waits for them (bounded: a scan
   * stops after the entry in hand); later calls do nothing. Main thread,
   * before the engine stops. */
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell

#endif
