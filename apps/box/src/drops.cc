/*
 * The drop folder's watcher task and its scan (drops.h). The watch itself
 * is the platform layer's (drops_inotify.cc); the debounce is the page
 * utilities' EventThrottle, whose one timer thread runs the scans, so two
 * never run at once (the scan lock guards the public Scan too).
 */
#include "drops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "events.h"
#include "invites.h"
#include "shell.h"
#include "ui_engine.h"
#include "utils.h"
#include "vu_file.h"
#include "vxec.h"

namespace shell {

using namespace std::chrono_literals;

DropRequest DropRequestOf(std::string_view baseName) {
  if (baseName == "quit") return DropRequest::kQuit;
  if (baseName == "restart") return DropRequest::kRestart;
  if (baseName == "restore") return DropRequest::kRestore;
  if (baseName == "diagnostics") return DropRequest::kDiagnostics;
  return DropRequest::kInvitation;
}

namespace {

/* `path` and errno `err` as a failure. */
Status PathError(const std::string &path, int err) { return {errno2vxec(err), path + ": " + std::strerror(err)}; }

/* The names in folder `path`, sorted; fails when it cannot be read. */
Status SortedNames(const std::string &path, std::vector<std::string> &names) {
  std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(path.c_str()), &::closedir);
  if (dir == nullptr) return PathError(path, errno);
  while (const dirent *entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return {};
}

}  // namespace

struct Drops::Impl {
  explicit Impl(Shell &s) : shell(s) {}

  Shell &shell;
  std::mutex mu;  // guards stopping and the wait for the engine
  std::condition_variable cv;
  bool stopping = false;
  std::atomic<bool> stopped{false};  // read by a scan between entries
  std::unique_ptr<FolderWatch> watch;
  std::thread watcher;
  std::mutex scanMu;

  std::shared_ptr<const vx::logger::Conf> Log() const { return shell.Log(); }

  /* The watcher task: waits for the engine, then scans at once and after each
   * burst of changes until Stop. The debounce lives on this thread, so its
   * timer (and any scan in hand) is joined before the task ends. */
  void DoDropsDir(Drops &owner) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || shell.boxUp.load(); });
      if (stopping || shell.exit) return;
    }
    Log()->Verbf("monitoring %s", shell.dropsDir);
    vx::utils::EventThrottle debounce(shell.Scaled(500ms), [&owner] { owner.Scan(); });
    debounce.AddEvent();  // what lies there already
    for (;;) {
      Status watched;
      switch (watch->Next(watched)) {
        case FolderWatch::Wake::kStopped:
          return;
        case FolderWatch::Wake::kError:
          Log()->Warnf("watcher error :%s", watched.reason);
          break;
        case FolderWatch::Wake::kChange:
          debounce.AddEvent();
          break;
      }
    }
  }

  /* Visits `path` and, for a folder, what is below it in lexical order.
   * Fails only when the drop folder itself cannot be read; an entry gone
   * meanwhile or a sub-folder that cannot be read is skipped. */
  Status Walk(const std::string &path, bool top) {
    if (stopped) return {};
    struct stat st {};
    // The drop folder itself may be a link to a folder; nothing below it is
    // followed.
    if ((top ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
      if (!top) return {};
      return PathError(path, errno);
    }
    Log()->Verbf("path: %s", path);
    if (!S_ISDIR(st.st_mode)) {
      if (top) return PathError(path, ENOTDIR);
      Handle(path, st);
      return {};
    }
    std::vector<std::string> names;
    if (Status read = SortedNames(path, names); !read.ok()) return top ? read : Status{};
    for (const std::string &name : names)
      if (Status walked = Walk(path + "/" + name, false); !walked.ok()) return walked;
    return {};
  }

  void Delete(const std::string &path) {
    // unlink removes a link itself, never its target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      Log()->Warnf("failed deleting %s: %s", path, std::strerror(errno));
  }

  void Handle(const std::string &path, const struct stat &st) {
    auto log = Log();
    Events *events = shell.events.get();
    switch (DropRequestOf(std::string(vu::nameOf(path)))) {
      case DropRequest::kQuit:
        log->Verbf("quit requested");
        Delete(path);
        if (events) events->TrayQuit();
        return;
      case DropRequest::kRestart:
        log->Verbf("restart requested");
        Delete(path);
        shell.restart = true;
        if (events) events->TrayQuit();
        return;
      case DropRequest::kRestore:
        log->Verbf("restore request");
        if (events) events->TrayRestore();
        RaiseMainWindow();
        break;
      case DropRequest::kDiagnostics:
        log->Verbf("diagnostics request");
        if (events) {
          if (!events->Diagnosing()) events->KxCb(EventDiagnostics, 2, "");
          events->HandleDiagnostics(true);
        }
        break;
      case DropRequest::kInvitation:
        log->Verbf("looking at box invite");
        if (!TakeInvitation(path, st)) return;  // still being written: its close scans again
        break;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && !S_ISDIR(now.st_mode)) Delete(path);
  }

  /* The page's trayRestore only asks the page; the window itself is
   * raised on the main thread. */
  void RaiseMainWindow() {
    std::shared_ptr<ui::Window> win = shell.mainWin;
    if (win == nullptr) return;
    ui::App::PostToMain([win] { win->Raise(); });
  }

  /* Reads the regular file `path` as an invitation: into the table with
   * event 239, or event 233 when it is none. False when the file is still
   * open for writing somewhere (left for later). */
  bool TakeInvitation(const std::string &path, const struct stat &st) {
    bool busy = false;
    auto [invite, err] = ReadInvitation(path, st, busy);
    if (busy) {
      Log()->Verbf("still being written, left for later: %s", path);
      return false;
    }
    if (!err) err = invite.Set(vx::koravel::InviteIsInvite, "1");
    if (err) {
      Log()->Verbf("failed to read file as an invitation: %s", err->Error());
      if (shell.events) shell.events->KxCb(vx::koravel::EventError, err->Code(), "");
      return true;
    }
    const uint32_t key = shell.invites->Add(std::move(invite));
    if (shell.events) shell.events->KxCb(vx::koravel::EventInvite, key, "");
    return true;
  }

  /* Opens `path` without following a link and hands the engine the open
   * file, so what is read is the regular file that was examined. A file
   * still open for writing refuses a read lease: that one is not read. */
  vx::Result<vx::koravel::Invite> ReadInvitation(const std::string &path, const struct stat &st, bool &busy) {
    using Result = vx::Result<vx::koravel::Invite>;
    if (!S_ISREG(st.st_mode)) return Result{{}, vx::VxError(VXEC_CANT_OPEN_FILE, "not a regular file")};
    if (shell.kxl == nullptr) return Result{{}, vx::VxError(VXEC_PARAMETER_NOT_SET, "no engine instance")};
    vu::Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return Result{{}, vx::VxError(VXEC_CANT_OPEN_FILE, std::strerror(errno))};
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode))
      return Result{{}, vx::VxError(VXEC_CANT_OPEN_FILE, "not a regular file")};
    // Refused with EAGAIN while any process has the file open for writing;
    // other refusals (a file system without leases) leave it unknown.
    const bool leased = ::fcntl(file.get(), F_SETLEASE, F_RDLCK) == 0;
    if (!leased && errno == EAGAIN) {
      busy = true;
      return Result{{}, vx::VxError(VXEC_CANT_OPEN_FILE, "being written")};
    }
    Result read = shell.kxl->ReadBoxInvite("", "/proc/self/fd/" + std::to_string(file.get()));
    if (leased) ::fcntl(file.get(), F_SETLEASE, F_UNLCK);
    return read;
  }
};

Drops::Drops(Shell &shell) : impl_(std::make_unique<Impl>(shell)) {}

Drops::~Drops() { Stop(); }

Status Drops::Start() {
  Impl &m = *impl_;
  std::lock_guard lock(m.mu);
  if (m.stopping || m.watcher.joinable()) return {};
  Status opened;
  m.watch = FolderWatch::Open(m.shell.dropsDir, opened);
  if (m.watch == nullptr) return opened;
  m.watcher = std::thread([this] { impl_->DoDropsDir(*this); });
  return {};
}

void Drops::BoxUp() {
  Impl &m = *impl_;
  { std::lock_guard lock(m.mu); }  // a waiter is either asleep or has yet to test boxUp
  m.cv.notify_all();
}

void Drops::Scan() {
  Impl &m = *impl_;
  std::lock_guard scan(m.scanMu);
  auto log = m.Log();
  log->Verbf("scanning drops folder");
  const Status walked = m.Walk(m.shell.dropsDir, true);
  log->Verbf("done scanning");
  if (!walked.ok()) log->Warnf("failed walking drops folder: %s", walked.reason);
}

void Drops::Stop() {
  Impl &m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
  }
  m.stopped = true;
  m.cv.notify_all();
  if (m.watch) m.watch->Stop();
  if (m.watcher.joinable()) m.watcher.join();
}

}  // namespace shell
