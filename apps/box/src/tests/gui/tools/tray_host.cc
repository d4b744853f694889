/*
 * tray_host -- <command> [<argument>...]
 *
 * A test tool, not a feature: plays the desktop's tray host on the session
 * bus (DBUS_SESSION_BUS_ADDRESS) for the length of one command. It owns the
 * StatusNotifierWatcher name, serves the watcher that status items register
 * with (tray_watcher.h), runs the command once the name is its own, and
 * ends with the command's exit status (128 + the signal's number when a
 * signal ended it). The window tests, the WebDriver scenarios and the
 * desktop check run under it, inside a bus of their own (dbus-run-session),
 * to see the program on a desktop that has a tray.
 *
 * Status 125 when it cannot reach the bus or own the name; the command
 * then does not run.
 */
#include <gio/gio.h>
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
  int status = kCannotServe;
};

void OnCommandEnded(GPid pid, gint waitStatus, gpointer data) {
  auto *run = static_cast<Run *>(data);
  run->status = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
  g_spawn_close_pid(pid);
  g_main_loop_quit(run->loop);
}

}  // namespace

int main(int argc, char **argv) {
  int first = 1;
  if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
  if (first >= argc) {
    std::fprintf(stderr, "usage: tray_host -- <command> [<argument>...]\n");
    return 2;
  }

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
  if (owned != 1) {
    std::fprintf(stderr, "tray_host: cannot own %s: %s\n", traytest::kWatcherName,
                 error != nullptr ? error->message : (why.empty() ? "the name has another owner" : why.c_str()));
    if (error != nullptr) g_error_free(error);
    watcher.reset();
    g_object_unref(bus);
    return kCannotServe;
  }

  Run run;
  run.loop = g_main_loop_new(nullptr, FALSE);
  GPid pid = 0;
  if (!g_spawn_async(nullptr, argv + first, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                              G_SPAWN_CHILD_INHERITS_STDIN),
                     nullptr, nullptr, &pid, &error)) {
    std::fprintf(stderr, "tray_host: cannot run %s: %s\n", argv[first], error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  } else {
    g_child_watch_add(pid, &OnCommandEnded, &run);
    g_main_loop_run(run.loop);
    std::fprintf(stderr, "tray_host: %zu status item(s) registered, %zu shown\n", watcher->Registered().size(),
                 watcher->Activated().size());
  }
  g_main_loop_unref(run.loop);
  watcher.reset();
  g_object_unref(bus);
  return run.status;
}
