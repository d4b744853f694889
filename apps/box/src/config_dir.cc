/*
 * The configuration folder: paths, the log set-up and the migration of the
 * older layout; see config_dir.h.
 */
#include "config_dir.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger.h"
#include "settings.h"
#include "shell.h"
#include "utils.h"

namespace shell {

namespace {

std::string ErrText(int err) { return std::strerror(err); }

/* Renames without ever replacing an existing target; 0 or the errno. */
int RenameNoReplace(const std::string &from, const std::string &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

/* Appends what is left of `in` to `out` and syncs it; 0 or the errno. */
int AppendFile(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
  return ::fsync(out) != 0 ? errno : 0;
}

}  // namespace

bool AbsolutePath(const std::string &path, std::string &out, std::string &error) {
  if (!path.empty() && path[0] == '/') {
    out = path;
    return true;
  }
  char *cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    error = ErrText(errno);
    return false;
  }
  std::string base = cwd;
  ::free(cwd);
  std::string rest = path;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  out = rest.empty() || rest == "." ? base : (base == "/" ? "" : base) + "/" + rest;
  return true;
}

bool MakeFolder(const std::string &path, mode_t mode, std::string &error) {
  if (path.empty()) {
    error = "empty path";
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    error = ErrText(EEXIST) + " (no folder)";
    return false;
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (!MakeFolder(parent, mode, error)) return false;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    error = ErrText(errno);
    return false;
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = ErrText(ENOTDIR);
    return false;
  }
  return true;
}

LogSetup SetUpLog(Shell &shell) {
  LogSetup result;
  const CommandLine &cmd = shell.cmd;
  vx::logger::LogLevel level = vx::logger::LogWarn;
  std::string file;
  if (cmd.logGiven) {
    std::string error;
    if (!AbsolutePath(cmd.logFile, file, error)) {
      result.complaint = "Failed getting log file path from " + cmd.logFile + ": " + error;
      return result;
    }
    level = cmd.verbose ? vx::logger::LogDbug : vx::logger::LogWarn;
  } else if (shell.settings->ReadInt("common", "logging", 0) != 0) {
    level = vx::logger::LogDbug;
    file = shell.confDir + "/test.log";
    result.configLogging = true;
    result.testLog = file;
  } else {
    std::string error;
    if (!MakeFolder(shell.confDir, 0775, error)) {
      result.complaint = "Failed creating confDir '" + shell.confDir + "'. Exiting.";
      return result;
    }
  }
  shell.PropagateLogger(vx::logger::New(level, file, vx::koravel::LogClean));
  return result;
}

bool Migrate(Shell &shell, std::string &complaint) {
  auto log = shell.Log();
  const std::string &conf = shell.confDir;
  const std::string lib = conf + "/lib";
  if (vx::utils::IsFile(conf + "/koravel.ini")) {
    std::string error;
    if (!MakeFolder(lib, 0775, error)) {
      complaint = "Failed creating libdir '" + lib + "' for settings migration. Exiting.";
      return false;
    }
    for (const char *name : kMigratedNames) {
      const std::string from = conf + "/" + name;
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) continue;
      const std::string to = lib + "/" + name;
      if (int err = RenameNoReplace(from, to))
        log->Warnf("failed renaming '%s' to '%s' error: %s", from, to, ErrText(err));
    }
  }
  MergeErrorsLog(shell);
  return true;
}

void MergeErrorsLog(Shell &shell) {
  auto log = shell.Log();
  const std::string old = shell.confDir + "/errors.log";
  if (!vx::utils::IsFile(old)) return;
  const std::string target = shell.confDir + "/lib/error.log.txt";
  if (!vx::utils::IsFile(target)) {
    if (int err = RenameNoReplace(old, target))
      log->Warnf("failed renaming '%s' to '%s' error: %s", old, target, ErrText(err));
    return;
  }
  int out = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) {
    log->Warnf("failed append opening '%s' error: %s", target, ErrText(errno));
    return;
  }
  int in = ::open(old.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    log->Warnf("failed read opening '%s' error: %s", old, ErrText(errno));
    ::close(out);
    return;
  }
  int err = AppendFile(in, out);
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    // The old log stays: its text is not safely in the new one.
    log->Warnf("failed appending '%s' to '%s' error: %s", old, target, ErrText(err));
    return;
  }
  if (::unlink(old.c_str()) != 0) log->Warnf("failed deleting '%s' error: %s", old, ErrText(errno));
}

}  // namespace shell
