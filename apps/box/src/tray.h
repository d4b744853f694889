/*
 * The program's tray icon and its autostart entry. The Tray fills the
 * desktop's status icon with the program's icon, tooltip and two menu items
 * ("exit" and "open mainwin", translated by the page), switches between the
 * normal and the busy icon while files are transferred, and runs the tray
 * monitor task from start-up to shutdown. SetAutoStart is the one way the
 * shell makes the per-user autostart entry present or absent.
 *
 * The status icon itself is a platform layer (StatusIcon, tray_indicator.cc,
 * the only file that sees the indicator library and GTK). Without a session
 * bus or a tray on the desktop the menu still exists and the program goes on
 * without an icon; only a log line tells.
 *
 * Threads. Everything touching the icon and its menu runs on the main
 * thread; the shell's trayBusy and trayQuit hooks may be called from any
 * thread and never wait for it (the engine's dispatch thread switches the icon while the main thread
 * may be waiting for that thread to stop). Menu clicks arrive on the main
 * thread and are handled there, each once: the first "exit" calls the
 * page's trayQuit, later ones are ignored. The monitor task only decides
 * whether clicks are handled: from the moment both items exist (at most
 * 15 s after it starts) until shutdown.
 */
#ifndef VX_APPS_SHELL_TRAY_H
#define VX_APPS_SHELL_TRAY_H

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"

namespace shell {

struct Shell;

/* Makes the autostart entry (vx::utils::AutostartPath of the program's
 * name) present when `on`, starting this executable with "-m", or absent
 * otherwise; an entry already as wanted is left as it is. True when the
 * entry is as wanted afterwards; failures are logged. Any thread. */
bool SetAutoStart(Shell &shell, bool on);

/* The desktop's status icon and its menu: a thin layer over the indicator
 * library (tray_indicator.cc). Main thread only; the UI engine (GTK) must
 * exist. */
class StatusIcon {
 public:
  /* An icon with an empty menu under the application id `id`, shown once
   * its image is set; `clicked` gets the id of each activated menu item, on
   * the main thread. Without a session bus no indicator is made (logged);
   * the menu exists all the same. */
  StatusIcon(const std::string &id, std::function<void(int id)> clicked, std::shared_ptr<const vx::logger::Conf> log);
  ~StatusIcon();
  StatusIcon(const StatusIcon &) = delete;
  StatusIcon &operator=(const StatusIcon &) = delete;

  /* The icon from the image file at `path` (its folder becomes the
   * indicator's icon folder, its name without extension the icon name). */
  void SetIcon(const std::string &path);
  void SetTooltip(const std::string &text);
  /* Appends the item `id` to the menu, or changes its title and tooltip
   * in place when it exists. */
  void AddOrUpdateItem(int id, const std::string &title, const std::string &tooltip);
  /* Takes the icon off the desktop; later clicks are dropped. */
  void Hide();

  /* What the desktop is shown, read back from the indicator and its menu:
   * whether the icon is on the desktop (an indicator that is active while
   * a tray host watches for icons, or whose fallback icon an XEmbed tray
   * holds), the icon file, the tooltip, and the
   * menu items (id and label) in menu order. */
  bool Shown() const;
  std::string Icon() const;
  std::string Tooltip() const;
  std::vector<std::pair<int, std::string>> Items() const;
  std::string ItemTooltip(int id) const;
  /* Activates the item as a click on it does. */
  void Activate(int id);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class Tray {
 public:
  /* Item ids: the first two items of the menu. */
  static constexpr int kQuitItem = 1;
  static constexpr int kOpenItem = 2;

  /* A tray of `shell` with its status icon, not yet filled (nothing shows
   * on the desktop). Main thread, with the UI engine made. `iconDir` is
   * where the icons are written (created when missing). */
  Tray(Shell &shell, std::string iconDir);
  /* Stops the monitor (Stop). Main thread. */
  ~Tray();
  Tray(const Tray &) = delete;
  Tray &operator=(const Tray &) = delete;

  /* Fills the tray: writes the two icons into the icon folder, sets the
   * normal one (shown once started), the tooltip "koravel Manager" and the
   * items "exit" and "open mainwin". Main thread. */
  void InitQuenlet();
  /* The native updateLang: fills the tray when the open item does not
   * exist yet, then asks the page's langX for the tooltip and the items'
   * texts; they change when the answers arrive. Main thread. */
  void UpdateLang();

  /* Shows the icon (once filled) and starts the monitor task; Stop ends it
   * (the tray-quit message of the shutdown) and waits for it. Until Start
   * the icon stays off the desktop: a second start of the program, which
   * ends in favour of the running one before this, never shows one. Main
   * thread. */
  void Start();
  void Stop();

  /* Sets the shell's hooks: trayBusy shows the busy icon when `busy`, else
   * the normal one, and returns at once (the switch is made on the main
   * thread); trayQuit takes the icon off the desktop, once, later calls
   * doing nothing, and never waits. Both may be called from any thread and
   * do nothing once the Tray is gone. Main thread. */
  void InstallHooks();

  /* The paths of the two icons (empty until InitQuenlet). */
  std::string NormalIconPath() const;
  std::string BusyIconPath() const;
  /* The platform icon, for reading back what the desktop is shown. */
  StatusIcon &Icon();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell

#endif
