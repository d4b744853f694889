/*
 * tray_host [--xembed] -- <command> [<argument>...]
 *
 * A test tool, not a feature: plays the desktop's tray for the length of
 * one command, runs the command once the tray is up, and ends with the
 * command's exit status (128 + the signal's number when a signal ended it;
 * on SIGTERM it ends the command first).
 *   - By default the tray host on the session bus (DBUS_SESSION_BUS_ADDRESS):
 *     it owns the StatusNotifierWatcher name and serves the watcher that
 *     status items register with (tray_watcher.h). The window tests, the
 *     WebDriver scenarios and the desktop check run under it, inside a bus
 *     of their own (dbus-run-session), to see the program on a desktop that
 *     has a tray.
 *   - With --xembed an XEmbed system tray on the X display (DISPLAY), as the
 *     panels of older desktops have: it owns the screen's tray selection
 *     and embeds every icon that asks to dock. It prints "tray_host: xembed
 *     tray ready" on standard error once the selection is its own.
 *
 * Status 125 when it cannot reach the bus or display or take the name or
 * selection; the command then does not run.
 */
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../tray_watcher.h"

namespace {

constexpr int kCannotServe = 125;

struct Run {
  GMainLoop *loop = nullptr;
  GPid pid = 0;
  int status = kCannotServe;
};

/* An XEmbed system tray: it owns the screen's tray selection
 * (_NET_SYSTEM_TRAY_S<n>) and embeds every icon that asks to dock
 * (_NET_SYSTEM_TRAY_OPCODE, SYSTEM_TRAY_REQUEST_DOCK) in a socket of its
 * window. */
class XembedTray {
 public:
  XembedTray() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    box_ = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    gtk_widget_show_all(window_);
    GdkWindow *gdkWindow = gtk_widget_get_window(window_);
    Display *display = GDK_WINDOW_XDISPLAY(gdkWindow);
    const int screen = gdk_x11_screen_get_screen_number(gtk_widget_get_screen(window_));
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
    selection_ = XInternAtom(display, name.c_str(), False);
    opcode_ = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(display, selection_, GDK_WINDOW_XID(gdkWindow), CurrentTime);
    owned_ = XGetSelectionOwner(display, selection_) == GDK_WINDOW_XID(gdkWindow);
    gdk_window_add_filter(gdkWindow, &XembedTray::Filter, this);
  }
  ~XembedTray() {
    gdk_window_remove_filter(gtk_widget_get_window(window_), &XembedTray::Filter, this);
    gtk_widget_destroy(window_);
  }
  XembedTray(const XembedTray &) = delete;
  XembedTray &operator=(const XembedTray &) = delete;

  /* Whether the tray selection is this tray's. */
  bool Owned() const { return owned_; }

 private:
  static GdkFilterReturn Filter(GdkXEvent *raw, GdkEvent *, gpointer data) {
    auto *self = static_cast<XembedTray *>(data);
    const XEvent *event = static_cast<const XEvent *>(raw);
    constexpr long kRequestDock = 0;
    if (event->type != ClientMessage || event->xclient.message_type != self->opcode_ ||
        event->xclient.data.l[1] != kRequestDock) {
      return GDK_FILTER_CONTINUE;
    }
    GtkWidget *socket = gtk_socket_new();
    gtk_box_pack_start(GTK_BOX(self->box_), socket, FALSE, FALSE, 0);
    gtk_widget_show(socket);
    gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(event->xclient.data.l[2]));
    return GDK_FILTER_REMOVE;
  }

  GtkWidget *window_ = nullptr;
  GtkWidget *box_ = nullptr;
  Atom selection_ = 0, opcode_ = 0;
  bool owned_ = false;
};

void OnCommandEnded(GPid pid, gint waitStatus, gpointer data) {
  auto *run = static_cast<Run *>(data);
  run->status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  g_spawn_close_pid(pid);
  g_main_loop_quit(run->loop);
}

gboolean OnTerm(gpointer data) {
  auto *run = static_cast<Run *>(data);
  if (run->pid > 0) ::kill(run->pid, SIGTERM);
  return G_SOURCE_CONTINUE;
}

/* Runs the command under the tray and waits for its end, on the main loop;
 * its status. */
int RunCommand(char **argv) {
  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  GError *error = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN),
                     nullptr, nullptr, &run.pid, &error)) {
    std::fprintf(stderr, "tray_host: cannot run %s: %s\n", argv[0], error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  } else {
    g_child_watch_add(run.pid, &OnCommandEnded, &run);
    const guint term = g_unix_signal_add(SIGTERM, &OnTerm, &run);
    g_main_loop_run(run.loop);
    g_source_remove(term);
  }
  g_main_loop_unref(run.loop);
  return run.status;
}

/* An XEmbed tray on the display for the length of the command. */
int RunUnderXembedTray(char **argv) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tray_host: no X display for an XEmbed tray\n");
    return kCannotServe;
  }
  XembedTray tray;
  if (!tray.Owned()) {
    std::fprintf(stderr, "tray_host: the X display's tray selection has another owner\n");
    return kCannotServe;
  }
  std::fprintf(stderr, "tray_host: xembed tray ready\n");
  return RunCommand(argv);
}


/* The tray host on the session bus for the length of the command. */
int RunUnderTrayHost(char **argv) {
  GError *error = nullptr;
  GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "tray_host: no session bus: %s\n", error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return kCannotServe;
  }
  std::string why;
  auto watcher = std::make_unique<traytest::TrayWatcher>(bus, &why);
  // The name is asked for only once the watcher serves, so an item that
  // sees the name always finds the object behind it.
  GVariant *reply = watcher->Serving()
                        ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", traytest::kWatcherName, 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                      &error)
                        : nullptr;
  guint32 owned = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &owned);
    g_variant_unref(reply);
  }
  int status = kCannotServe;
  if (owned != 1) {
    std::fprintf(stderr, "tray_host: cannot own %s: %s\n", traytest::kWatcherName,
                 error != nullptr ? error->message : (why.empty() ? "the name has another owner" : why.c_str()));
    if (error != nullptr) g_error_free(error);
  } else {
    status = RunCommand(argv);
    std::fprintf(stderr, "tray_host: %zu status item(s) registered, %zu shown\n", watcher->Registered().size(),
                 watcher->Activated().size());
  }
  watcher.reset();
  g_object_unref(bus);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  int first = 1;
  const bool xembed = first < argc && std::strcmp(argv[first], "--xembed") == 0;
  if (xembed) ++first;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: tray_host [--xembed] -- <command> [<argument>...]\n");
    return 2;
  }
  return xembed ? RunUnderXembedTray(argv + first) : RunUnderTrayHost(argv + first);
}
