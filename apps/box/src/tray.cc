/*
 * The tray wiring and the autostart entry; see tray.h. The icon and menu
 * are changed only on the main thread; the monitor task and the busy switch
 * hand their work there through ui::App::PostToMain and never wait for it.
 */
#include "tray.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "events.h"
#include "shell.h"
#include "ui_boxes.h"
#include "ui_engine.h"
#include "utils.h"
#include "vu_file.h"

namespace shell {

using namespace std::chrono_literals;

bool SetAutoStart(Shell &shell, bool on) {
  auto log = shell.Log();
  const std::string path = vx::utils::AutostartPath(kMyName);
  const bool exists = ::access(path.c_str(), F_OK) == 0;
  log->Verbf("Setting autostart in %s to %s. File exists: %s", path, on ? "true" : "false",
             exists ? "true" : "false");
  if (exists == on) {
    log->Verbf("leaving things as is");
    return true;
  }
  if (on) {
    log->Verbf("creating file");
    vx::utils::AutostartEnable(kMyName, {"-m"});
    if (::access(path.c_str(), F_OK) != 0) {
      log->Critf("failed writing autostart file: %s", path);
      return false;
    }
    return true;
  }
  log->Verbf("removing file");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log->Critf("failed removing autostart file: %s", std::strerror(errno));
    return false;
  }
  return true;
}

namespace {

constexpr const char kTooltip[] = "koravel Manager";
constexpr const char kQuitTitle[] = "exit";
constexpr const char kOpenTitle[] = "open mainwin";

}  // namespace

struct Tray::Impl : std::enable_shared_from_this<Tray::Impl> {
  Shell &shell;
  std::string iconDir;
  std::string icoPath, busyPath;
  std::unique_ptr<StatusIcon> icon;  // main thread
  // Start has run (main thread): the icon shows only from then on, so a
  // second start of the program, which ends before it, never shows one.
  bool started = false;

  std::mutex mu;
  std::condition_variable cv;
  bool itemsReady = false;   // both items exist
  bool stopping = false;     // the tray-quit message
  bool monitoring = false;   // clicks are handled
  bool quitRequested = false;
  std::thread monitor;

  std::atomic<bool> busyWanted{false};
  std::atomic<bool> busyPosted{false};
  std::atomic<bool> quitDone{false};

  Impl(Shell &s, std::string dir) : shell(s), iconDir(std::move(dir)) {}

  std::shared_ptr<const vx::logger::Conf> Log() const { return shell.Log(); }

  /* Main thread. */
  StatusIcon &Icon() {
    if (icon == nullptr) {
      std::weak_ptr<Impl> weak = weak_from_this();
      icon = std::make_unique<StatusIcon>(
          std::string(vx::utils::kAutostartLabelPrefix) + std::string(kMyName),
          [weak](int id) {
            if (auto self = weak.lock()) self->Clicked(id);
          },
          Log());
    }
    return *icon;
  }

  /* A menu click, on the main thread. */
  void Clicked(int id) {
    auto log = Log();
    enum { kDrop, kQuit, kIgnore, kOpen } action = kDrop;
    {
      std::lock_guard lock(mu);
      if (monitoring && id == kQuitItem) {
        action = quitRequested ? kIgnore : kQuit;
        quitRequested = true;
      } else if (monitoring && id == kOpenItem) {
        action = kOpen;
      }
    }
    switch (action) {
      case kQuit:
        log->Verbf("Quit now...");
        if (shell.events) shell.events->TrayQuit();
        break;
      case kIgnore:
        log->Verbf("Ignoring repeated quit requests while closing.");
        break;
      case kOpen:
        log->Verbf("Raise window...");
        if (shell.events) shell.events->TrayRestore();
        break;
      case kDrop:
        log->Verbf("tray item %d clicked while no monitor runs: ignored", id);
        break;
    }
  }

  /* Writes the icons of the box "css" into the icon folder; their paths
   * are set as each is written. */
  Status WriteIcons() {
    std::error_code ec;
    std::filesystem::create_directories(iconDir, ec);
    if (ec) return {errno2vxec(ec.value()), "cannot make the icon folder " + iconDir + ": " + ec.message()};
    for (auto [name, path] : {std::pair{"tray-normal.svg", &icoPath}, std::pair{"tray-busy.svg", &busyPath}}) {
      auto bytes = ui::ReadBoxFile("css", name);
      if (!bytes) return {VXEC_FILE_NOT_FOUND, std::string("the tray icon ") + name + " is missing from the program"};
      const std::string target = iconDir + "/" + kMyName.data() + "-" + name;
      // Replaced whole, so that the desktop never reads half an icon; not
      // flushed, since it is drawn again from the program at every start.
      if (vu::FileStatus wrote = vu::replaceFile(target, *bytes, 0644, vu::FileSync::None); !wrote.ok())
        return {wrote.code, "cannot write the tray icon " + target + ": " + wrote.reason};
      *path = target;
    }
    return {};
  }

  void ShowBusy(bool busy) {
    const std::string &path = busy ? busyPath : icoPath;
    if (icon != nullptr && !path.empty() && started) icon->SetIcon(path);
  }

  void SetBusy(bool busy) {
    busyWanted.store(busy);
    // One switch in flight at a time: it shows whatever is wanted when it
    // runs, so a burst of changes costs one hop to the main thread.
    if (busyPosted.exchange(true)) return;
    ui::App::PostToMain([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->busyPosted.store(false);
      self->ShowBusy(self->busyWanted.load());
    });
  }

  void Quit() {
    if (quitDone.exchange(true)) return;
    ui::App::PostToMain([weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->icon != nullptr) self->icon->Hide();
    });
  }

  void RunMonitor() {
    auto log = Log();
    const auto deadline = std::chrono::steady_clock::now() + shell.Scaled(15s);
    std::unique_lock lock(mu);
    const bool ready = cv.wait_until(lock, deadline, [&] { return itemsReady || stopping; }) && itemsReady;
    if (!ready && !stopping) {
      log->Verbf("Unable to start quenlet process in 15 seconds (quenlet menu is not initialized)");
    } else if (ready) {
      log->Verbf("Starting quenlet monitor");
      monitoring = true;
      cv.wait(lock, [&] { return stopping; });
      monitoring = false;
    }
    log->Verbf("exiting quenlet monitor");
  }
};

Tray::Tray(Shell &shell, std::string iconDir) : impl_(std::make_shared<Impl>(shell, std::move(iconDir))) {
  // The status icon exists from the start, so that a desktop without a
  // tray is told in the log at once; it shows nothing until filled.
  impl_->Icon();
}

Tray::~Tray() { Stop(); }

void Tray::InitQuenlet() {
  Impl &m = *impl_;
  auto log = m.Log();
  log->Verbf("initializing quenlet monitor");
  // Without its icons the tray still gets its menu; the icon shows nothing.
  if (Status wrote = m.WriteIcons(); !wrote.ok()) log->Warnf("%s", wrote.reason);
  log->Verbf("using '%s' as icon", m.icoPath);
  StatusIcon &icon = m.Icon();
  m.ShowBusy(m.busyWanted.load());
  icon.SetTooltip(kTooltip);
  icon.AddOrUpdateItem(kQuitItem, kQuitTitle, kQuitTitle);
  icon.AddOrUpdateItem(kOpenItem, kOpenTitle, kOpenTitle);
  {
    std::lock_guard lock(m.mu);
    m.itemsReady = true;
  }
  m.cv.notify_all();
  log->Verbf("added menu items");
}

void Tray::UpdateLang() {
  Impl &m = *impl_;
  bool ready;
  {
    std::lock_guard lock(m.mu);
    ready = m.itemsReady;
  }
  if (!ready) InitQuenlet();
  auto log = m.Log();
  log->Verbf("updating native language settings");
  if (!m.shell.events) {
    log->Verbf("done updating native language settings");
    return;
  }
  // The three answers come back in any order; the last one ends the update.
  auto left = std::make_shared<std::atomic<int>>(3);
  std::weak_ptr<Impl> weak = impl_;
  auto apply = [weak, left](std::function<void(Impl &)> change) {
    ui::App::PostToMain([weak, left, change = std::move(change)] {
      auto self = weak.lock();
      if (!self) return;
      change(*self);
      if (left->fetch_sub(1) == 1) self->Log()->Verbf("done updating native language settings");
    });
  };
  m.shell.events->LangX(kTooltip, [apply](std::string text) {
    apply([text](Impl &self) { self.Icon().SetTooltip(text); });
  });
  m.shell.events->LangX(kQuitTitle, [apply](std::string text) {
    apply([text](Impl &self) {
      self.Log()->Verbf("setting quit to %s", text);
      self.Icon().AddOrUpdateItem(kQuitItem, text, text);
    });
  });
  m.shell.events->LangX(kOpenTitle, [apply](std::string text) {
    apply([text](Impl &self) {
      self.Log()->Verbf("setting open to %s", text);
      self.Icon().AddOrUpdateItem(kOpenItem, text, text);
    });
  });
}

void Tray::Start() {
  Impl &m = *impl_;
  if (m.monitor.joinable()) return;
  m.started = true;
  m.ShowBusy(m.busyWanted.load());
  {
    std::lock_guard lock(m.mu);
    m.stopping = false;
  }
  m.monitor = std::thread([&m] { m.RunMonitor(); });
}

void Tray::Stop() {
  Impl &m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
  }
  m.cv.notify_all();
  if (m.monitor.joinable()) m.monitor.join();
}

void Tray::InstallHooks() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->shell.trayBusy = [weak](bool busy) {
    if (auto self = weak.lock()) self->SetBusy(busy);
  };
  impl_->shell.trayQuit = [weak] {
    if (auto self = weak.lock()) self->Quit();
  };
}

std::string Tray::NormalIconPath() const { return impl_->icoPath; }
std::string Tray::BusyIconPath() const { return impl_->busyPath; }
StatusIcon &Tray::Icon() { return impl_->Icon(); }

}  // namespace shell
