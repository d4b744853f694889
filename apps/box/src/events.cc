/*
 * Engine events to the page (events.h): the event handler, the reload
 * throttle with its catch-up timer, the activity notifier, diagnostics
 * logging, the page-function calls and the fetchers of the asynchronous
 * natives.
 *
 * One lock (Impl::mu) guards the throttle state, lastFilesPath,
 * lastNotifierTime and the stop flag; it is never held across an engine
 * call or a page call. The catch-up timer and the notifier are threads of
 * this module waiting on one condition variable; fetchers run on threads
 * of their own, tracked so that Stop joins them before the engine stops.
 * Page functions are called through ui::Window::Call, which posts to the
 * main thread and never waits for it; their failures are logged from the
 * main thread through the logger captured at the call.
 */
#include "events.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell.h"
#include "tasks.h"
#include "ui_engine.h"
#include "vu_base.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_string.h"
#include "vxec.h"

namespace shell {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vx::utils::UiError;
using vx::utils::UiOk;

// Set in an event's number when the changed entry is a folder; HandleModified tests it to choose
// between a tree reload and a file reload.
constexpr int64_t kFolderBit = vx::koravel::PermFolder;
/* Tree: folders only, recursive. */
constexpr uint32_t kTreeFlags = vx::koravel::FileQueryNoFiles | vx::koravel::FileQueryRecursive;
/* Activities the notifier announces: new files and versions and members
 * becoming active, leaving out the user's own. */
constexpr uint32_t kNotifierTypes = vx::koravel::ActivitySkipOwn | vx::koravel::ActivityNewVersion |
                                    vx::koravel::ActivityNewFile | vx::koravel::ActivityUserActive;
// Caps the notifications raised in one pass. Entries that are skipped do not count towards it.
constexpr uint32_t kNotifierLimit = 20;
/* A pass reads this many, since a new file's first version is told with
 * the file ("added") and not again ("changed"). */
constexpr uint32_t kNotifierRead = 2 * kNotifierLimit;

// The result carries its own quotation marks, so callers join it into JSON without adding any.
std::string Quoted(std::string_view text) { return vu::JsonQuoted(text, vu::JsonQuoting::Page); }
// The words go into JSON as well as into log lines, so they must stay valid JSON literals.
const char *Bool(bool b) { return b ? "true" : "false"; }

// Wall-clock time and not the steady Clock: the value becomes the notifier's mark, which is handed
// to the engine as a start time and compared with the mark it returns.
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

vx::VxError NoInstance() { return vx::VxError(VXEC_PARAMETER_NOT_SET, "no engine instance"); }

// Folds ASCII letters only, byte by byte and without regard to the locale; bytes of multi-byte
// UTF-8 characters pass unchanged. Names that differ in the case of a non-ASCII letter therefore
// still sort as different.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/* One entry of the invitation answer, in the page's key order. */
struct InviteEntry {
  std::string uid, name, description, data, tpl, from, date;
  bool checked = false, owner = false;

  std::string Json() const {
    return "{\"Uid\":" + Quoted(uid) + ",\"Checked\":" + Bool(checked) + ",\"Owner\":" + Bool(owner) +
           ",\"Name\":" + Quoted(name) + ",\"Description\":" + Quoted(description) + ",\"Data\":" + Quoted(data) +
           ",\"Tpl\":" + Quoted(tpl) + ",\"From\":" + Quoted(from) + ",\"Date\":" + Quoted(date) + "}";
  }
};

}  // namespace

bool AddressListHas(std::string_view list, std::string_view address) {
  const std::string wanted = Lower(vu::trimmed(address));
  // An empty address matches nothing, so an invitation that names no owner is not taken for the
  // user's own.
  if (wanted.empty()) return false;
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find_first_of(",; \t\r\n\f\v", at);
    const std::string_view one = list.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (!one.empty() && Lower(one) == wanted) return true;
    if (end == std::string_view::npos) break;
    // A separator at the very end makes `at` equal to the size, which ends the loop without
    // looking at another piece.
    at = end + 1;
  }
  return false;
}

// The folder is the path up to its last slash: "Box/docs/a.txt" gives "Box/docs", and a path
// without a slash gives an empty folder. The type is written as a bare number, the other values as
// strings.
std::string NotifierJson(const std::string &user, const std::string &subject, const std::string &box, int64_t type,
                         const std::string &path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  return "{\"User\":" + Quoted(user) + ",\"Subject\":" + Quoted(subject) + ",\"Box\":" + Quoted(box) +
         ",\"Type\":" + std::to_string(type) + ",\"Folder\":" + Quoted(folder) + "}";
}

struct Events::Impl {
  explicit Impl(Events &o, Shell &s) : owner(o), shell(s) {}

  Events &owner;
  Shell &shell;

  std::mutex mu;
  // The timer and the notifier wait here with different conditions, so a change must be signalled
  // with notify_all; notify_one could wake the wrong thread.
  std::condition_variable cv;
  // Set once by Stop under mu and not reset; from then on HandleReload starts no reload and
  // StartNotifier no thread.
  bool stopping = false;
  /* Throttle: no reload before lastEvent. */
  Clock::time_point lastEvent{};
  // Reloads asked for while none was allowed. They add up until a HandleReload that may run takes
  // both over and clears them.
  bool lostTreeEvent = false;
  bool lostFileEvent = false;
  // True from the moment a reload is put off until the timer's wait for it is over, so that
  // further requests in the same period do not wake the timer again.
  bool eventQueued = false;
  // The folder most recently asked for through GetFiles, empty before that. File reloads list this
  // folder, and changes elsewhere cause none.
  std::string lastFilesPath;
  /* Notifier: activity time mark, 0 until the first pass. */
  int64_t lastNotifierTime = 0;
  std::thread timer;
  std::thread notifier;

  /* Diagnostics; diagMu serialises switching. */
  std::mutex diagMu;
  // Non-null exactly while diagnostics logging is on; this is the state that HandleDiagnostics
  // switches. Guarded by diagMu, not by mu.
  std::shared_ptr<const vx::logger::Conf> diagLog;

  /* Fetcher tasks; closed by Stop. */
  TaskSet tasks;

  std::shared_ptr<const vx::logger::Conf> Log() const { return shell.Log(); }

  /* Calls page function `function` with the JSON array `args`; a failure
   * is logged as `failText` followed by the reason. */
  void CallPage(const std::string &function, const std::string &args, const char *failText) {
    // The local copy keeps the window alive during the call and makes the null check and the use
    // refer to the same window.
    std::shared_ptr<ui::Window> win = shell.mainWin;
    auto log = Log();
    if (win == nullptr) {
      log->Verbf("no main window, dropped call of %s", function);
      return;
    }
    const std::string fail = failText;
    win->Call(function, args, [log, fail](const ui::Result &r) {
      if (!r.ok) log->Warnf("%s%s", fail, r.error);
    });
  }

  // The page function gets three arguments: code, number and text. Code 233 with number 0 and text
  // "x" is sent as [233,0,"x"].
  void ToPage(int code, int64_t number, const std::string &text) {
    std::shared_ptr<ui::Window> win = shell.mainWin;
    auto log = Log();
    if (win == nullptr) {
      log->Verbf("no main window, dropped event %d", code);
      return;
    }
    const std::string args = "[" + std::to_string(code) + "," + std::to_string(number) + "," + Quoted(text) + "]";
    win->Call("koravelEventCb", args, [log](const ui::Result &r) {
      if (!r.ok) log->Warnf("koravelEventCb failed: %s", r.error);
    });
  }

  // Worked out anew for each listing, so a changed foldersOnTop takes effect with the next one.
  uint32_t FileFlags() const {
    return vx::koravel::FileQueryFilePartWithBoxName | (shell.foldersOnTop ? uint32_t{vx::koravel::FileQuerySortFoldersOnTop} : 0u);
  }

  /* Starts `fn` on a task of its own; false (nothing started) once Stop
   * has begun. */
  bool Spawn(std::function<void()> fn) { return tasks.Spawn(std::move(fn)); }

  /* Runs `work` on a task; after Stop the answer is a refusal at once. */
  void Fetch(Answer answer, std::function<void(const Answer &)> work) {
    // The answer is shared because two places may need it: the task, and the refusal below. When
    // Spawn refuses, the closure has already been moved away, and an answer held only in it could
    // no longer be reached.
    auto shared = std::make_shared<Answer>(std::move(answer));
    if (!Spawn([shared, work = std::move(work)] { work(*shared); })) {
      if (*shared) (*shared)(UiError(vx::VxError(VXEC_USER_ABORT, "the program is stopping")));
    }
  }

  /* The fetchers that hand on one JSON text of the engine: on a task,
   * `first` (when given) runs, then `query` asks the engine; the text is
   * logged and answered as "data", followed by `extra`. No instance or an
   * engine error is answered as that error. */
  void FetchJson(Answer answer, std::function<void()> first,
                 std::function<vx::Result<std::string>(vx::koravel::Koravel &)> query,
                 std::vector<vx::utils::Kv> extra = {}) {
    Fetch(std::move(answer), [this, first = std::move(first), query = std::move(query),
                              extra = std::move(extra)](const Answer &reply) {
      // Runs before the engine is looked for, so GetFiles records the new folder even when the
      // answer turns out to be an error.
      if (first) first();
      vx::koravel::Koravel *k = shell.kxl.get();
      if (k == nullptr) return reply(UiError(NoInstance()));
      auto [json, err] = query(*k);
      if (err) return reply(UiError(*err));
      Log()->Verbf("JSON: %s", json);
      std::vector<vx::utils::Kv> values{{"data", json}};
      values.insert(values.end(), extra.begin(), extra.end());
      reply(UiOk(values));
    });
  }

  // Makes up for reloads the throttle put off. Say a reload runs at 0 s and sets lastEvent to 3 s
  // (unscaled). A change at 1 s is remembered and sets eventQueued; this thread wakes, sleeps on
  // until 3 s and then calls HandleReload. A change at 2 s only adds its flag, so both are served
  // by one reload.
  void TimerLoop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || eventQueued; });
      while (!stopping && Clock::now() < lastEvent) cv.wait_until(lock, lastEvent);
      if (stopping) return;
      // Must be cleared before HandleReload is called: if another thread has taken the turn
      // meanwhile, HandleReload puts the request off again and has to be able to queue a new
      // wake-up.
      eventQueued = false;
      const bool tree = lostTreeEvent, files = lostFileEvent;
      if (tree || files) {
        // HandleReload takes mu itself and calls the engine; holding the lock here would deadlock.
        lock.unlock();
        Log()->Verbf("catching up on missed event");
        owner.HandleReload(tree, files);
        lock.lock();
      }
    }
  }

  // Waits for the engine, then makes a pass about every 60 s (scaled). The first pass normally
  // just sets the time mark, so announcements begin with the second.
  void NotifierLoop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping || shell.boxUp.load(); });
    while (!stopping) {
      lock.unlock();
      owner.DoNotify();
      lock.lock();
      // The condition looks at stopping alone, so wake-ups meant for the timer do not shorten the
      // pause, while Stop ends it at once.
      cv.wait_for(lock, shell.Scaled(60s), [&] { return stopping; });
    }
  }

  void GetInvites(const std::string &boxUid, const std::string &query, const Answer &answer);
};

Events::Events(Shell &shell) : impl_(std::make_unique<Impl>(*this, shell)) {
  // Started in the body, when impl_ and all its members exist, because the thread uses them
  // straight away.
  impl_->timer = std::thread([this] { impl_->TimerLoop(); });
}

Events::~Events() { Stop(); }

void Events::Stop() {
  Impl &m = *impl_;
  {
    // The flag is set under mu so that a thread that has just tested its condition but does not
    // yet wait cannot miss the notification. The lock is released before the joins, since both
    // threads need it to leave their wait.
    std::lock_guard lock(m.mu);
    m.stopping = true;
  }
  m.cv.notify_all();
  // The joinable tests let Stop run a second time, as it does when the destructor follows an
  // explicit call, and cover a notifier that was not started.
  if (m.timer.joinable()) m.timer.join();
  if (m.notifier.joinable()) m.notifier.join();
  m.tasks.Close();
}

/* --- The handler ----------------------------------------------------------------------- */

void Events::KxCb(int code, int64_t number, const std::string &text) {
  Impl &m = *impl_;
  m.Log()->Verbf("kxCb type:%d stuff:%lld string:'%s'", code, static_cast<long long>(number), text);
  switch (code) {
    case vx::koravel::EventCreated:
    case vx::koravel::EventDeleted:
    case vx::koravel::EventModified:
    case vx::koravel::EventBoxRename:
    case vx::koravel::EventUnsubscribe:  // a box gone from here, its folder kept
      // These events are not passed on to the page as such; they reach it only as reloaded tree or
      // file data.
      HandleModified(code, number, text);
      return;
    case vx::koravel::EventTransferring:
      // The tray hook is optional. Unlike the cases above, this event still goes on to the page
      // afterwards.
      if (m.shell.trayBusy) m.shell.trayBusy(number != 0);
      break;
    case vx::koravel::EventStarted: {
      bool owed = false;
      {
        // Setting boxUp and reading the lost flags under one lock leaves no gap: a concurrent
        // HandleReload either has stored its request before, and it is seen here, or finds boxUp
        // set and deals with it itself.
        std::lock_guard lock(m.mu);
        m.shell.boxUp = true;
        owed = m.lostTreeEvent || m.lostFileEvent;
      }
      m.cv.notify_all();
      // Reloads asked for before the engine was up were only remembered.
      if (owed) HandleReload(false, false);
      break;
    }
    default:
      break;
  }
  m.ToPage(code, number, text);
}

void Events::ToPage(int code, int64_t number, const std::string &text) { impl_->ToPage(code, number, text); }

/* --- Reloads --------------------------------------------------------------------------- */

void Events::HandleModified(int code, int64_t bits, const std::string &text) {
  Impl &m = *impl_;
  if (text.empty()) return;
  const std::string folder = vu::folderPart(text);
  std::string shown;
  {
    std::lock_guard lock(m.mu);
    shown = m.lastFilesPath;
  }
  auto log = m.Log();
  bool tree = false, files = false;
  // A folder event other than a modification reloads the tree, and the files too if the folder
  // lies directly in the one shown. A modified folder asks for nothing. A file event counts only
  // in the shown folder. With "Box/docs" shown, a new file in it reloads the files, a new folder
  // in it reloads both, and a new folder elsewhere reloads the tree.
  if (code != vx::koravel::EventModified && (bits & kFolderBit) != 0) {
    log->Verbf("reloading tree");
    tree = true;
    if (folder == shown) {
      log->Verbf("reloading files for folder in '%s'", folder);
      files = true;
    }
  } else if ((bits & kFolderBit) == 0 && folder == shown) {
    log->Verbf("reloading files file changes in '%s'", folder);
    files = true;
  }
  // Called even when both are false, since a reload remembered earlier may be due by now.
  HandleReload(tree, files);
}

// Either takes the turn, along with whatever was remembered, or remembers the request and leaves
// it to the timer. The decision falls under mu; the engine and page calls come after the lock is
// released.
void Events::HandleReload(bool tree, bool files) {
  Impl &m = *impl_;
  auto log = m.Log();
  bool doTree = false, doFiles = false;
  std::string path;
  bool wake = false;
  {
    std::lock_guard lock(m.mu);
    if (!tree && !files && !m.lostTreeEvent && !m.lostFileEvent) return;
    const Clock::time_point now = Clock::now();
    if (m.shell.boxUp && now >= m.lastEvent && !m.stopping) {
      // The next period is claimed before the engine is asked, so a call on another thread
      // meanwhile is put off and does not list the same data in parallel.
      m.lastEvent = now + m.shell.Scaled(3s);
      doTree = tree || m.lostTreeEvent;
      doFiles = files || m.lostFileEvent;
      m.lostTreeEvent = m.lostFileEvent = false;
      // Copied under the lock because GetFiles may change it while the engine is being asked.
      path = m.lastFilesPath;
    } else {
      log->Verbf("ignored tree:%s lostTreeEvent:%s files:%s lostFileEvent:%s eventQueued:%s", Bool(tree),
                 Bool(m.lostTreeEvent), Bool(files), Bool(m.lostFileEvent), Bool(m.eventQueued));
      m.lostTreeEvent = m.lostTreeEvent || tree;
      m.lostFileEvent = m.lostFileEvent || files;
      // Before the engine is up the requests are only remembered: event
      // 247 catches up on them, so no timer runs (and spins) meanwhile.
      if (m.shell.boxUp && !m.eventQueued && !m.stopping) {
        m.eventQueued = true;
        wake = true;
      }
    }
  }
  if (wake) m.cv.notify_all();
  if (!doTree && !doFiles) return;
  vx::koravel::Koravel *k = m.shell.kxl.get();
  if (k == nullptr) return;
  if (doTree) {
    log->Verbf("trigger tree reload");
    auto [json, err] = k->GetFiles("", "", kTreeFlags);
    // The page function takes one argument, an object of the same form as the fetchers' answers,
    // hence the brackets around it. On an engine error the page is not called.
    if (!err) m.CallPage("parseTreeData", "[" + UiOk({{"data", json}}).ToJson() + "]", "failed calling parseTreeData ");
  }
  if (doFiles) {
    log->Verbf("trigger file reload");
    auto [json, err] = k->GetFiles("", path, m.FileFlags());
    if (!err) m.CallPage("parseFilesData", "[" + UiOk({{"data", json}}).ToJson() + "]", "failed calling parseFilesData ");
  }
}

/* --- Page functions -------------------------------------------------------------------- */

void Events::LangX(const std::string &token, std::function<void(std::string)> done) {
  // Hands `done` the page's text for the token, or the token itself when there is no window, the
  // call fails or the result is not a string. Without a window `done` runs at once on the caller's
  // thread, otherwise from the call's result handler.
  Impl &m = *impl_;
  std::shared_ptr<ui::Window> win = m.shell.mainWin;
  auto log = m.Log();
  if (win == nullptr) {
    log->Verbf("no main window, dropped call of langX");
    if (done) done(token);
    return;
  }
  win->Call("langX", "[" + Quoted(token) + "]", [log, token, done = std::move(done)](const ui::Result &r) {
    std::string text = token;
    if (!r.ok) {
      log->Warnf("failed calling langX %s", r.error);
    } else {
      int32_t status = 0;
      // The result arrives as JSON text, so a string is still quoted and escaped; parsing it
      // yields the plain text.
      vu::UniqueJson value(vuJsonParse(r.json.c_str(), &status));
      const char *str = value == nullptr ? nullptr : vuJsonStr(value.get(), &status);
      if (str != nullptr && status == VXEC_OK) {
        text = str;
      } else {
        log->Warnf("return value was not a string");
      }
    }
    if (done) done(text);
  });
}

void Events::TrayRestore() { impl_->CallPage("trayRestore", "[]", "failed calling trayRestore "); }

void Events::TrayQuit() {
  // A main window whose page is given up (it kept ending) has no page to
  // quit through: closing the window ends the program.
  if (std::shared_ptr<ui::Window> win = impl_->shell.mainWin) {
    // The check and the close run on the main thread; the captured pointer keeps the window alive
    // until then.
    ui::App::PostToMain([win] {
      if (win->IsPageLost()) win->Close();
    });
  }
  impl_->CallPage("trayQuit", "[]", "failed calling trayQuit ");
}

/* --- Diagnostics ----------------------------------------------------------------------- */

void Events::HandleDiagnostics(bool automatic) {
  Impl &m = *impl_;
  Shell &s = m.shell;
  // Held for the whole switch, including the engine's packaging, so a second switch and Diagnosing
  // wait for it. KxCb is called under this lock, so nothing it calls on this thread may take
  // diagMu again.
  std::lock_guard diagLock(m.diagMu);
  const std::string name(kMyName), version(Version());
  if (m.diagLog != nullptr) {
    m.diagLog->Verbf("*** Ending %s-%s Diagnostics ***", name, version);
    // The earlier logger is put back before the log file is packed and deleted, so that logging no
    // longer goes to that file.
    s.PropagateLogger(s.stdLog);
    s.stdLog = nullptr;
    KxCb(EventLogLevel, 0, "");
    m.diagLog = nullptr;
    vx::Result<std::string> package{{}, NoInstance()};
    if (s.kxl != nullptr) package = s.kxl->Diagnostics(s.guiDiagLog);
    // The log goes whether or not the packaging worked; it must stay until Diagnostics has
    // returned, as that call is given its path.
    if (vx::utils::IsFile(s.guiDiagLog)) unlink(s.guiDiagLog.c_str());
    if (package.err) {
      s.Log()->Critf("Failed getting diagnostics: %s", package.err->Error());
      return;
    }
    // Number 0 with the package's text reports the end of diagnostics; the start is reported with
    // number 1 and no text.
    KxCb(EventDiagnostics, 0, package.value);
    return;
  }
  const std::string folder = std::filesystem::path(s.guiDiagLog).parent_path().string();
  if (!folder.empty() && !vx::utils::IsDir(folder)) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Sets the mode explicitly, because the one given at creation is reduced by the process's
    // umask.
    chmod(folder.c_str(), 0775);
  }
  m.diagLog = vx::logger::New(vx::logger::LogDbug, s.guiDiagLog, vx::koravel::LogClean);
  // The current logger must be saved before the new one is propagated, or there would be nothing
  // to go back to when diagnostics end.
  s.stdLog = s.Log();
  s.PropagateLogger(m.diagLog);
  m.diagLog->Verbf("*** Starting %s-%s Diagnostics ***", name, version);
  // An automatic start changes the logging without telling the page.
  if (!automatic) {
    KxCb(EventLogLevel, 0, "");
    KxCb(EventDiagnostics, 1, "");
  }
}

bool Events::Diagnosing() const {
  std::lock_guard diagLock(impl_->diagMu);
  return impl_->diagLog != nullptr;
}

/* --- The activity notifier ------------------------------------------------------------- */

void Events::StartNotifier() {
  Impl &m = *impl_;
  std::lock_guard lock(m.mu);
  // Assigning to a std::thread that is still joinable would end the program, so a second call does
  // nothing, nor does one after Stop.
  if (m.stopping || m.notifier.joinable()) return;
  m.notifier = std::thread([this] { impl_->NotifierLoop(); });
}

void Events::DoNotify() {
  Impl &m = *impl_;
  Shell &s = m.shell;
  if (s.exit || !s.boxUp) return;
  auto log = m.Log();
  log->Verbf("getting notifiers");
  int64_t since = 0;
  {
    std::lock_guard lock(m.mu);
    // Without a mark, this pass only sets it to the present, so activities from before are not
    // announced.
    if (m.lastNotifierTime == 0) {
      m.lastNotifierTime = NowMicros();
      log->Verbf("skipping first run setting lastNotifierTime to %lld", static_cast<long long>(m.lastNotifierTime));
      return;
    }
    since = m.lastNotifierTime;
  }
  vx::koravel::Koravel *k = s.kxl.get();
  vx::Result<vx::koravel::ActivityList> page{{}, NoInstance()};
  if (k != nullptr) page = k->GetActivityList("", "", "", since, kNotifierTypes, kNotifierRead);
  {
    std::lock_guard lock(m.mu);
    // The mark does not move back: with 100 stored and 90 returned it stays 100. An error resets
    // it to 0, so the next pass starts afresh from its own time and what happened in between is
    // not announced.
    m.lastNotifierTime = page.err ? 0 : std::max(m.lastNotifierTime, page.value.Mark);
    log->Verbf("set new lastNotifierTime to %lld", static_cast<long long>(m.lastNotifierTime));
  }
  if (page.err) {
    log->Warnf("failed getting activitylist: %s", page.err->Error());
    return;
  }
  struct Told {
    uint32_t bits;
    int64_t type;
    std::string box, subject, actor, path;
  };
  std::vector<Told> read;
  vx::koravel::VuList list(std::move(page.value.List));
  for (const void *data = list.First(); data != nullptr; data = list.Next()) {
    auto [bits, e1] = vx::koravel::ActivityGet(data, vx::koravel::ActivityActivity);
    auto [type, e2] = vx::koravel::ActivityGet(data, vx::koravel::ActivitySubjectType);
    auto [box, e3] = vx::koravel::ActivityGet(data, vx::koravel::ActivityBoxName);
    auto [subject, e4] = vx::koravel::ActivityGet(data, vx::koravel::ActivitySubject);
    auto [actor, e5] = vx::koravel::ActivityGet(data, vx::koravel::ActivityActor);
    auto [path, e6] = vx::koravel::ActivityGet(data, vx::koravel::ActivitySubjectLong);
    // An entry that cannot be read in full ends the reading; those collected so far are still
    // announced.
    if (e1 || e2 || e3 || e4 || e5 || e6) break;
    read.push_back({static_cast<uint32_t>(bits.Int()), type.Int(), box.String(), subject.String(), actor.String(),
                    path.String()});
  }
  // A file that came new in this pass is told as added; its first version
  // is no change of it. (The entries name a file by box and path.)
  std::set<std::pair<std::string, std::string>> added;
  // Collected in a loop of its own so that it does not matter whether a file's first version is
  // listed before or after the file.
  for (const Told &t : read)
    if (t.bits == vx::koravel::ActivityNewFile) added.emplace(t.box, t.path);
  uint32_t raised = 0;
  for (const Told &t : read) {
    if (raised >= kNotifierLimit) break;
    // Skipped before the count goes up: 15 new files, each with its first version, are 30 entries
    // read and 15 notifications raised.
    if (t.bits == vx::koravel::ActivityNewVersion && added.count({t.box, t.path}) != 0) continue;
    m.ToPage(EventNotification, static_cast<int64_t>(t.bits),
             NotifierJson(t.actor, t.subject, t.box, t.type, t.path));
    ++raised;
  }
}

/* --- Fetchers -------------------------------------------------------------------------- */

void Events::GetTree(Answer answer) {
  Impl &m = *impl_;
  m.FetchJson(
      std::move(answer), [&m] { m.Log()->Verbf("loading tree"); },
      [](vx::koravel::Koravel &k) { return k.GetFiles("", "", kTreeFlags); });
}

void Events::GetFiles(const std::string &boxPath, Answer answer) {
  Impl &m = *impl_;
  m.FetchJson(
      std::move(answer),
      [&m, boxPath] {
        {
          // Recorded before the engine is asked, so a change in the new folder during the listing
          // already counts as one in the shown folder.
          std::lock_guard lock(m.mu);
          m.lastFilesPath = boxPath;
        }
        m.Log()->Verbf("updating lastFilesPath to '%s'", boxPath);
      },
      [&m, boxPath](vx::koravel::Koravel &k) { return k.GetFiles("", boxPath, m.FileFlags()); },
      {{"boxPath", boxPath}});
}

void Events::GetVersions(uint64_t fileId, Answer answer) {
  impl_->FetchJson(std::move(answer), nullptr, [fileId](vx::koravel::Koravel &k) { return k.GetVersions(fileId); });
}

void Events::GetTrash(const std::string &boxUid, Answer answer) {
  impl_->FetchJson(std::move(answer), nullptr, [boxUid](vx::koravel::Koravel &k) { return k.GetTrash(boxUid); });
}

void Events::GetActivities(const ActivityQuery &query, Answer answer) {
  Impl &m = *impl_;
  m.FetchJson(
      std::move(answer),
      [&m, query] {
        m.Log()->Verbf("uid: '%s' actor: '%s' subject: '%s' activityType: 0x%x", query.uid, query.actor,
                       query.subject, query.activityType);
      },
      [query](vx::koravel::Koravel &k) {
        // Brought into the range of the unsigned parameter: -5 becomes 0, and 5000000000 becomes
        // 4294967295 instead of wrapping round.
        const uint32_t limit =
            query.limit <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(query.limit, UINT32_MAX));
        return k.GetActivities(query.uid, query.actor, query.subject, query.microTime, query.activityType, limit);
      });
}

void Events::GetInvites(const std::string &boxUid, const std::string &query, Answer answer) {
  Impl &m = *impl_;
  m.Fetch(std::move(answer),
          [&m, boxUid, query](const Answer &reply) { m.GetInvites(boxUid, query, reply); });
}

void Events::Impl::GetInvites(const std::string &boxUid, const std::string &query, const Answer &reply) {
  auto log = Log();
  vx::koravel::Koravel *k = shell.kxl.get();
  if (k == nullptr) return reply(UiError(NoInstance()));
  auto [bytes, err] = k->GetInvites(boxUid, query);
  if (err) return reply(UiError(*err));
  const std::string text(bytes.begin(), bytes.end());
  int32_t status = 0;
  vu::UniqueJson doc(vuJsonParse(text.c_str(), &status));
  if (doc == nullptr) {
    const char *why = vuLastError();
    return reply(UiError(vx::VxError(VXEC_GENERAL, why != nullptr ? why : "invalid JSON")));
  }
  // "status" and "hasMore" are handed on as the provider gave them.
  std::string statusJson = "null", hasMoreJson = "null";
  // A missing key or a value of another type leaves null in the answer, which the page can tell
  // from an empty string or false.
  if (const char *st = vuJsonKeyStr(doc.get(), "status", &status); st != nullptr && status == VXEC_OK) {
    statusJson = Quoted(st);
  }
  if (const bool more = vuJsonKeyBool(doc.get(), "hasMore", &status); status == VXEC_OK) hasMoreJson = Bool(more);
  std::vector<std::string> invites;
  if (vuJson list = vuJsonKeyArray(doc.get(), "invites", &status); list != nullptr) {
    const vusize count = vuJsonArrayLen(list, &status);
    for (vusize i = 0; i < count; ++i) {
      const char *one = vuJsonIdxStr(list, i, &status);
      // Elements that are not strings are left out without failing the answer.
      if (one != nullptr && status == VXEC_OK) invites.emplace_back(one);
    }
  }

  auto [emails, emailsErr] = k->GetConfig(vx::koravel::ConfigEmails);
  if (emailsErr) return reply(UiError(*emailsErr));
  auto [boxes, boxesErr] = k->GetBoxInfoList("", "");
  // Having no boxes is an ordinary state here: every invitation is then treated as not installed.
  if (boxesErr && boxesErr->Code() != VXEC_BOX_NOT_FOUND) return reply(UiError(*boxesErr));

  std::vector<InviteEntry> entries;
  for (const std::string &data : invites) {
    auto [inv, readErr] = k->ReadBoxInvite(data, "");
    // One invitation that cannot be read fails the whole answer; no partial list is sent.
    if (readErr) return reply(UiError(*readErr));
    auto [uid, uidErr] = inv.Get(vx::koravel::InviteUid);
    if (uidErr) return reply(UiError(*uidErr));
    log->Verbf("Doing: %s", uid);
    InviteEntry e;
    e.uid = uid;
    e.data = data;
    e.name = inv.Get(vx::koravel::InviteBoxName).value;
    e.description = inv.Get(vx::koravel::InviteBoxDesc).value;
    // An invitation whose box is already here is shown with the installed box's name, owner
    // address and time instead of its own. Ownership then follows from the user's role in the box;
    // for the others it follows from whether the owner address is among the configured ones.
    const auto installed = std::find_if(boxes.begin(), boxes.end(), [&](const auto &b) { return b.Uid == uid; });
    if (installed != boxes.end()) {
      e.checked = true;
      e.tpl = "Blank tpl";
      e.from = installed->OwnerEmail;
      e.date = vx::utils::DateFromMicroTime(installed->MicroTime, "");
      e.name = installed->Name;
      e.owner = installed->SubscriberRoleId == vx::koravel::RoleIdOwner;
    } else {
      e.checked = false;
      e.tpl = "Invited by tpl";
      e.from = inv.Get(vx::koravel::InviteOwnerEmail).value;
      e.date = inv.Get(vx::koravel::InviteInviteDate).value;
      e.owner = AddressListHas(emails, e.from);
    }
    entries.push_back(std::move(e));
  }
  // Sorted by name without regard to ASCII case; entries with equal names keep the order in which
  // the invitations were listed.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const InviteEntry &a, const InviteEntry &b) { return Lower(a.name) < Lower(b.name); });
  std::string json = "{\"status\":" + statusJson + ",\"hasMore\":" + hasMoreJson + ",\"invites\":null,\"boxes\":[";
  for (size_t i = 0; i < entries.size(); ++i) json += (i ? "," : "") + entries[i].Json();
  json += "]}";
  log->Verbf("JSON: %s", json);
  // The document is passed as the text of "data", as in the FetchJson answers, so the page has to
  // parse it separately.
  reply(UiOk({{"data", json}}));
}

}  // namespace shell
