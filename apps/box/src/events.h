/*
 * Engine events to the page. The engine reports through one handler; the
 * shell's KxCb turns file and folder changes into throttled reloads of the
 * page's folder tree and file list, switches the tray's busy icon, notes
 * when the engine is up (event 247) and hands every other event to the
 * page's function koravelEventCb. The shell's own page events 270 to 277
 * (diagnostics, log level, logging, process id, activity notifications)
 * pass through here too. Also here: the activity notifier (a pass at once
 * and one a minute), diagnostics logging, the page-function calls langX,
 * trayRestore and trayQuit, and the fetchers that answer the asynchronous
 * natives (tree, file list, versions, trash, activities, invitations).
 *
 * Threads. KxCb runs on the engine's dispatch thread and on the threads
 * that raise the shell's own events; the catch-up timer and the notifier
 * are tasks of this module, stopped by Stop (bounded, prompt). The throttle
 * state is guarded by one lock. Page functions are called through
 * ui::Window::Call, which never waits for the main thread.
 */
#ifndef VX_APPS_SHELL_EVENTS_H
#define VX_APPS_SHELL_EVENTS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils.h"

namespace shell {

struct Shell;

/* Page-only events, between the shell and the pages. */
enum PageEvent : int {
  EventNewConfig = 270,
  EventNewHardware = 271,
  EventFullRedraw = 272,
  EventDiagnostics = 273,
  EventNotification = 274,
  EventLogLevel = 275,
  EventLogging = 276,
  EventProcessId = 277,
};

/* The answer of a fetcher: one UI result object, given to the page's
 * callback. Called once, on the fetcher's task. */
using Answer = std::function<void(const vx::utils::UiResult &)>;

/* The query of getActivities; members the page left out are empty or 0. */
struct ActivityQuery {
  int64_t microTime = 0;
  std::string uid, actor, subject;
  uint32_t activityType = 0;
  int64_t limit = 0;
};

/* True when `address` (trimmed) is one of the addresses of `list`, which
 * is split at commas, semicolons and white space; compared whole, ASCII
 * letters without regard to case. An empty address is in no list. */
bool AddressListHas(std::string_view list, std::string_view address);

/* The text of event 274: {"User","Subject","Box","Type","Folder"} in this
 * order; Folder is the path of the folder in the box that holds the subject
 * (empty at the box's top), taken from the subject's path `path`. */
std::string NotifierJson(const std::string &user, const std::string &subject, const std::string &box, int64_t type,
                         const std::string &path = "");

class Events {
 public:
  explicit Events(Shell &shell);
  /* Stops (see Stop). */
  ~Events();
  Events(const Events &) = delete;
  Events &operator=(const Events &) = delete;

  /* The engine's event handler, and the entry for the shell's own events
   * (233, 234, 239, 273, 275, 276, 277). Any thread. */
  void KxCb(int code, int64_t number, const std::string &text);
  /* Calls the page's koravelEventCb with (code, number, text) directly,
   * bypassing the reload handling (events 274, and 233 of copy and mv). */
  void ToPage(int code, int64_t number, const std::string &text);

  /* Reload handling (throttled to one tree and one file-list reload per
   * 3 s, merged into one catch-up at the end of the window). Any thread. */
  void HandleModified(int code, int64_t bits, const std::string &text);
  void HandleReload(bool tree, bool files);

  /* Asks the page's langX for the text of `token`; `done` gets the text, or
   * the token itself when the call fails. Any thread. */
  void LangX(const std::string &token, std::function<void(std::string)> done);
  /* Calls the page functions trayRestore and trayQuit; TrayQuit closes a
   * main window whose page is given up (ui::Window::IsPageLost), which
   * ends the program. Any thread. */
  void TrayRestore();
  void TrayQuit();

  /* Switches diagnostics logging on or off (events 275 and 273). */
  void HandleDiagnostics(bool automatic);
  /* True while diagnostics logging runs. Any thread. */
  bool Diagnosing() const;

  /* Starts the activity notifier task: one pass at once (after the engine
   * is up), one per minute until Stop. */
  void StartNotifier();
  /* One notifier pass, for the task and the tests. */
  void DoNotify();

  /* Fetchers: each runs on a task of its own and answers once. */
  void GetTree(Answer answer);
  void GetFiles(const std::string &boxPath, Answer answer);
  void GetVersions(uint64_t fileId, Answer answer);
  void GetTrash(const std::string &boxUid, Answer answer);
  void GetActivities(const ActivityQuery &query, Answer answer);
  void GetInvites(const std::string &boxUid, const std::string &query, Answer answer);

  /* Ends the notifier, the catch-up timer and every fetcher task, and
   * waits for them (each wait is bounded); later calls do nothing. Main
   * thread, before the engine stops. */
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell

#endif
