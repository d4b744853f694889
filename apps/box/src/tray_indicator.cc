/*
 * The status icon on a freedesktop desktop: an application indicator
 * (StatusNotifierItem over the session bus) with a GTK menu. This is the
 * only file that sees the indicator library and GTK; the tray wiring
 * (tray.cc) talks to StatusIcon alone.
 *
 * A desktop without a session bus gets no indicator at all: the menu is
 * still built, so the program and its menu model behave the same, and a
 * log line says that there is no tray. A bus without a tray host (no
 * StatusNotifierWatcher) is logged; the indicator library then shows a
 * GtkStatusIcon in an XEmbed tray where the desktop has one, and the
 * indicator shows up when a host starts.
 */
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <limits.h>
#include <stdlib.h>

#include <map>

#include "tray.h"
#include "vu_file.h"

namespace shell {

namespace {

constexpr const char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr const char kItemId[] = "vx-tray-item-id";

struct GErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

/* The folder as one absolute path without links, so that the indicator and
 * the icon theme are given the same text; `dir` itself when it cannot be
 * resolved. */
std::string CanonicalFolder(const std::string &dir) {
  char resolved[PATH_MAX];
  return ::realpath(dir.c_str(), resolved) != nullptr ? std::string(resolved) : dir;
}

/* Puts `dir` into the default icon theme's search path unless it is there.
 *
 * On a session bus without a tray host the indicator library falls back to
 * a GtkStatusIcon, and on every change of icon or status it looks for its
 * icon folder in this search path before appending it. The versions Debian
 * ships (0.5.9x) run that loop past the end of the path array whenever the
 * folder is missing, which reads freed or foreign memory and crashes the
 * program at random. With the folder already in the path the loop stops at
 * it, so the icon folder goes in here before the indicator ever sees it. */
void EnsureInIconSearchPath(const std::string &dir) {
  GtkIconTheme *theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar **paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool found = false;
  for (gint i = 0; i < count && !found; ++i) found = g_strcmp0(paths[i], dir.c_str()) == 0;
  g_strfreev(paths);
  if (!found) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

/* Whether the indicator library's fallback icon sits in an XEmbed tray:
 * the library keeps its GtkStatusIcon to itself, but on X11 that icon is a
 * tray-icon window of this process, which is embedded once a tray took it. */
bool InXembedTray() {
  GList *all = gtk_window_list_toplevels();
  bool embedded = false;
  for (GList *at = all; at != nullptr && !embedded; at = at->next) {
    if (g_strcmp0(G_OBJECT_TYPE_NAME(at->data), "GtkTrayIcon") != 0) continue;
    // GtkPlug's "embedded" property, read without the X11 headers.
    gboolean in = FALSE;
    g_object_get(at->data, "embedded", &in, nullptr);
    embedded = in != FALSE;
  }
  g_list_free(all);
  return embedded;
}

}  // namespace

struct StatusIcon::Impl {
  std::function<void(int)> clicked;
  std::shared_ptr<const vx::logger::Conf> log;
  GtkWidget *menu = nullptr;             // owned (a sunk reference)
  AppIndicator *indicator = nullptr;     // owned; none without a session bus
  guint watch = 0;                       // the watch on the tray hosts' watcher
  bool hostPresent = false;               // a tray host watches for icons
  std::map<int, GtkWidget *> items;      // owned by the menu
  std::string iconPath, tooltip;
  bool hidden = false;

  // The watcher of status icons belongs to the desktop's tray host: while
  // its name has an owner, an active icon is on the desktop.
  static void OnWatcherAppeared(GDBusConnection *, const gchar *, const gchar *, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    self->hostPresent = true;
    self->log->Verbf("the tray icon is shown by the desktop's tray host");
  }
  static void OnWatcherVanished(GDBusConnection *, const gchar *, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    self->hostPresent = false;
    self->log->Warnf("no tray host on the session bus: the program goes on without a tray icon until one starts");
  }

  static void OnActivate(GtkMenuItem *item, gpointer data) {
    auto *self = static_cast<Impl *>(data);
    if (self->hidden || !self->clicked) return;
    self->clicked(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemId)));
  }
};

StatusIcon::StatusIcon(const std::string &id, std::function<void(int)> clicked,
                       std::shared_ptr<const vx::logger::Conf> log)
    : impl_(std::make_unique<Impl>()) {
  Impl &m = *impl_;
  m.clicked = std::move(clicked);
  m.log = log ? std::move(log) : std::make_shared<vx::logger::Conf>();
  m.menu = gtk_menu_new();
  g_object_ref_sink(m.menu);

  GError *raw = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (bus == nullptr) {
    m.log->Warnf("no session bus, the program goes on without a tray icon: %s", error ? error->message : "?");
    return;
  }
  m.indicator = app_indicator_new(id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_menu(m.indicator, GTK_MENU(m.menu));
  // Nothing is shown until the first icon is set.
  app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_PASSIVE);
  m.watch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, &Impl::OnWatcherAppeared,
                                           &Impl::OnWatcherVanished, &m, nullptr);
  g_object_unref(bus);
}

StatusIcon::~StatusIcon() {
  Impl &m = *impl_;
  if (m.watch != 0) g_bus_unwatch_name(m.watch);
  if (m.indicator != nullptr) {
    app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(m.indicator);
  }
  for (auto &[id, item] : m.items) g_signal_handlers_disconnect_by_data(item, &m);
  gtk_widget_destroy(m.menu);
  g_object_unref(m.menu);
}

void StatusIcon::SetIcon(const std::string &path) {
  Impl &m = *impl_;
  m.iconPath = path;
  if (m.indicator == nullptr) return;
  const std::string dir = CanonicalFolder(vu::folderOf(path));
  std::string name(vu::nameOf(path));
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  EnsureInIconSearchPath(dir);
  app_indicator_set_icon_theme_path(m.indicator, dir.c_str());
  app_indicator_set_icon_full(m.indicator, name.c_str(), m.tooltip.c_str());
  if (!m.hidden) app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void StatusIcon::SetTooltip(const std::string &text) {
  Impl &m = *impl_;
  m.tooltip = text;
  // Tray hosts show the indicator's title where a status icon has its
  // tooltip.
  if (m.indicator != nullptr) app_indicator_set_title(m.indicator, text.c_str());
}

void StatusIcon::AddOrUpdateItem(int id, const std::string &title, const std::string &tooltip) {
  Impl &m = *impl_;
  auto found = m.items.find(id);
  GtkWidget *item = nullptr;
  if (found == m.items.end()) {
    item = gtk_menu_item_new_with_label(title.c_str());
    g_object_set_data(G_OBJECT(item), kItemId, GINT_TO_POINTER(id));
    g_signal_connect(item, "activate", G_CALLBACK(&Impl::OnActivate), &m);
    gtk_menu_shell_append(GTK_MENU_SHELL(m.menu), item);
    gtk_widget_show(item);
    m.items[id] = item;
  } else {
    item = found->second;
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), title.c_str());
  }
  gtk_widget_set_tooltip_text(item, tooltip.c_str());
}

void StatusIcon::Hide() {
  Impl &m = *impl_;
  m.hidden = true;
  if (m.indicator != nullptr) app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_PASSIVE);
}

bool StatusIcon::Shown() const {
  const Impl &m = *impl_;
  if (m.indicator == nullptr || app_indicator_get_status(m.indicator) != APP_INDICATOR_STATUS_ACTIVE) return false;
  return m.hostPresent || InXembedTray();
}

std::string StatusIcon::Icon() const { return impl_->iconPath; }

std::string StatusIcon::Tooltip() const {
  const Impl &m = *impl_;
  if (m.indicator != nullptr) {
    const char *title = app_indicator_get_title(m.indicator);
    return title != nullptr ? title : "";
  }
  return m.tooltip;
}

std::vector<std::pair<int, std::string>> StatusIcon::Items() const {
  std::vector<std::pair<int, std::string>> out;
  GList *children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  for (GList *at = children; at != nullptr; at = at->next) {
    GtkMenuItem *item = GTK_MENU_ITEM(at->data);
    const char *label = gtk_menu_item_get_label(item);
    out.emplace_back(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kItemId)), label != nullptr ? label : "");
  }
  g_list_free(children);
  return out;
}

std::string StatusIcon::ItemTooltip(int id) const {
  auto found = impl_->items.find(id);
  if (found == impl_->items.end()) return {};
  gchar *text = gtk_widget_get_tooltip_text(found->second);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

void StatusIcon::Activate(int id) {
  auto found = impl_->items.find(id);
  if (found != impl_->items.end()) gtk_menu_item_activate(GTK_MENU_ITEM(found->second));
}

}  // namespace shell
