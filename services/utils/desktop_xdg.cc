/*
 * The desktop side of the page utilities on a freedesktop system: opening
 * a file or a link with the user's default application through GIO, and
 * the per-user autostart entry, a desktop entry in the XDG autostart
 * folder. Only this file sees GIO.
 */
#include "utils.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gio/gio.h>

#include "vu_file.h"

namespace vx::utils {

namespace {

struct GFree {
  void operator()(void *p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError *e) const { g_error_free(e); }
};
using GText = std::unique_ptr<char, GFree>;

/* The file URI of a local path; a relative path is taken from the working
 * directory. */
std::string fileUriOf(const std::string &path) {
  std::string absolute = path;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) absolute = std::string(cwd) + "/" + path;
  }
  GText uri(g_filename_to_uri(absolute.c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

/* The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
 * path, else ~/.config. Read anew each time (GLib caches its own answer). */
std::string configHome() {
  const char *xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char *home = getenv("HOME");
  return std::string(home && home[0] ? home : g_get_home_dir()) + "/.config";
}

int makeFolders(const std::string &path, mode_t mode) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

/* A desktop-entry string value: backslash, line breaks and tabs escaped. */
std::string entryString(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}


}  // namespace

bool Open(const std::string &target) {
  const auto log = Logger();
  log->Verbf("looking to open %s", target);
  // A text with a scheme of two letters or more is a URI ("C:" is none);
  // anything else is a path, handed over as a file URI so that no
  // application sees it where it could take it for an option.
  GText scheme(g_uri_parse_scheme(target.c_str()));
  const std::string uri = scheme && strlen(scheme.get()) > 1 ? target : fileUriOf(target);
  GError *raw = nullptr;
  if (uri.empty() || !g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    log->Verbf("Failed opening %s %s %s", target, uri, err ? err->message : "not a local path");
    return false;
  }
  return true;
}

std::string AutostartPath(std::string_view programName) {
  std::string label(kAutostartLabelPrefix);
  for (char c : programName) label += (c == ' ' || c == '/') ? '_' : c;
  return configHome() + "/autostart/" + label + ".desktop";
}

std::string DesktopExec(const std::vector<std::string> &argv) {
  std::string exec;
  for (const auto &arg : argv) {
    if (!exec.empty()) exec += ' ';
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    for (char c : entryString(quoted)) {
      exec += c;
      if (c == '%') exec += '%';
    }
  }
  return exec;
}

void AutostartEnable(std::string_view programName, const std::vector<std::string> &arguments) {
  const std::string program = ExecutablePath();
  if (program.empty()) {
    Logger()->Warnf("Failed to find the program's path (%s)", strerror(errno));
    return;
  }
  AutostartEnableFor(program, programName, arguments);
}

void AutostartEnableFor(const std::string &programPath, std::string_view programName,
                        const std::vector<std::string> &arguments) {
  const auto log = Logger();
  const std::string path = AutostartPath(programName);
  const std::string folder = vu::folderOf(path);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) {
    log->Verbf("Create autostart folder [%s]", folder);
    if (const int err = makeFolders(folder, 0755)) {
      log->Warnf("Failed to create folder %s (%s)", folder, strerror(err));
      return;
    }
  }
  if (access(path.c_str(), F_OK) == 0) {
    log->Verbf("Autostart entry already exists. Leave AutostartEnable(). Path: [%s]", path);
    return;
  }

  std::vector<std::string> argv{programPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const size_t slash = programPath.rfind('/');
  const std::string workDir = slash == std::string::npos ? "" : (slash == 0 ? "/" : programPath.substr(0, slash));
  std::string entry = "[Desktop Entry]\nType=Application\nName=" + entryString(programName) +
                      "\nExec=" + DesktopExec(argv) + "\n";
  if (!workDir.empty()) entry += "Path=" + entryString(workDir) + "\n";
  entry += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";

  // Written whole to a temporary file and linked into place: link never
  // replaces an entry that appeared meanwhile, and no one reads half a file.
  std::random_device rd;
  const std::string temp = folder + "/.autostart." + std::to_string(rd()) + ".tmp";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    log->Warnf("Failed to create file %s (%s)", path, strerror(errno));
    return;
  }
  bool ok = write(fd, entry.data(), entry.size()) == ssize_t(entry.size()) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok && link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      log->Verbf("Autostart entry already exists. Leave AutostartEnable(). Path: [%s]", path);
    } else {
      log->Warnf("Failed to create file %s (%s)", path, strerror(errno));
    }
  } else if (!ok) {
    log->Warnf("Failed to create file %s (%s)", path, strerror(errno));
  }
  unlink(temp.c_str());
}

}  // namespace vx::utils
