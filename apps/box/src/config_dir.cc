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
#include "vu_file.h"

namespace shell {

namespace {

/* A failure of `context` with the errno `err` (LevelDB's PosixError); the
 * caller saves errno before building the context. */
Status PosixError(const std::string &context, int err) {
  return {errno2vxec(err), context + " error: " + std::strerror(err)};
}

/* Renames without ever replacing an existing target. */
Status RenameNoReplace(const std::string &from, const std::string &to) {
  // The kernel tests for the target and renames in one step; a separate test beforehand would
  // leave a gap in which a file could appear and be replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved first, as building the message allocates memory and may change errno.
  const int err = errno;
  return PosixError("renaming '" + from + "' to '" + to + "'", err);
}

/* Appends what is left of `in` to `out` and syncs it; 0 or the errno. */
int AppendFile(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round sends
    // the remaining 25536 from offset 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      off += w;
    }
  }
  // The caller deletes the old log after this, so the text has to be on the disk first.
  return ::fsync(out) != 0 ? errno : 0;
}

/* The old error log "errors.log" of the configuration folder into
 * lib/"error.log.txt"; on failure the old log stays. */
Status MergeErrorsLog(const std::string &confDir) {
  const std::string old = confDir + "/errors.log";
  if (!vx::utils::IsFile(old)) return {};
  const std::string target = confDir + "/lib/error.log.txt";
  // With no new log yet, a rename does the whole job and no text needs copying.
  if (!vx::utils::IsFile(target)) return RenameNoReplace(old, target);
  vu::Fd out(::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!out) {
    const int err = errno;
    return PosixError("append opening '" + target + "'", err);
  }
  vu::Fd in(::open(old.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    const int err = errno;
    return PosixError("read opening '" + old + "'", err);
  }
  int err = AppendFile(in.get(), out.get());
  in.reset();
  // Closing can report a write error too; it counts unless an earlier error is already held.
  if (int closed = out.reset(); closed != 0 && err == 0) err = closed;
  // The old log stays: its text is not safely in the new one.
  if (err != 0) return PosixError("appending '" + old + "' to '" + target + "'", err);
  if (::unlink(old.c_str()) != 0) {
    err = errno;
    return PosixError("deleting '" + old + "'", err);
  }
  return {};
}

}  // namespace

Status AbsolutePath(const std::string &path, std::string &out) {
  if (!path.empty() && path[0] == '/') {
    out = path;
    return {};
  }
  // Given a null buffer, getcwd allocates one of the needed size, which is freed below once
  // copied.
  char *cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) {
    const int err = errno;
    return PosixError("reading the working folder", err);
  }
  std::string base = cwd;
  ::free(cwd);
  std::string rest = path;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  // In "/srv", "./conf" gives "/srv/conf", and an empty path or "." gives "/srv". In "/" the base
  // is dropped, so the result is "/conf" and not "//conf". Any ".." stays in the path.
  out = rest.empty() || rest == "." ? base : (base == "/" ? "" : base) + "/" + rest;
  return {};
}

Status MakeFolder(const std::string &path, mode_t mode) {
  if (path.empty()) return {VXEC_INVALID_PARAMETER, "making a folder of an empty path"};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PosixError("making the folder '" + path + "' (no folder)", EEXIST);
  }
  size_t slash = path.find_last_of('/');
  // Parents are made first by recursion, which ends at an existing folder, at a name without a
  // slash or just below "/".
  if (slash != std::string::npos && slash > 0) {
    if (Status made = MakeFolder(path.substr(0, slash), mode); !made.ok()) return made;
  }
  // EEXIST is let through: another process may have made the folder meanwhile, or the path ends in
  // a slash and the recursion just made it. The stat below decides whether it really is a folder.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    const int err = errno;
    return PosixError("making the folder '" + path + "'", err);
  }
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return PosixError("making the folder '" + path + "'", ENOTDIR);
  return {};
}

Status SetUpLog(Shell &shell, LogSetup &setup) {
  const CommandLine &cmd = shell.cmd;
  vx::logger::LogLevel level = vx::logger::LogWarn;
  std::string file;
  // The command line wins over the settings. The folder is made in the last branch, which is
  // reached when neither asks for logging.
  if (cmd.logGiven) {
    if (Status st = AbsolutePath(cmd.logFile, file); !st.ok()) return st;
    level = cmd.verbose ? vx::logger::LogDbug : vx::logger::LogWarn;
  } else if (shell.settings->ReadInt("common", "logging", 0) != 0) {
    level = vx::logger::LogDbug;
    file = shell.confDir + "/test.log";
    setup.configLogging = true;
    setup.testLog = file;
  } else if (Status made = MakeFolder(shell.confDir, 0775); !made.ok()) {
    return made;
  }
  shell.PropagateLogger(vx::logger::New(level, file, vx::koravel::LogClean));
  return {};
}

Status Migrate(Shell &shell) {
  auto log = shell.Log();
  const std::string &conf = shell.confDir;
  const std::string lib = conf + "/lib";
  // A "koravel.ini" here marks the older layout. It is the last of kMigratedNames, so an
  // interrupted migration still finds it at the next start and carries on.
  if (vx::utils::IsFile(conf + "/koravel.ini")) {
    if (Status made = MakeFolder(lib, 0775); !made.ok()) return made;
    for (const char *name : kMigratedNames) {
      const std::string from = conf + "/" + name;
      struct stat st {};
      // lstat, so that a link whose target is gone still counts and is moved itself. Names that do
      // not exist are skipped without a warning.
      if (::lstat(from.c_str(), &st) != 0) continue;
      if (Status moved = RenameNoReplace(from, lib + "/" + name); !moved.ok()) log->Warnf("failed %s", moved.reason);
    }
  }
  // Runs after the moves, since "error.log.txt" is one of the moved names: merging earlier could
  // create it in "lib" and block that move.
  if (Status merged = MergeErrorsLog(conf); !merged.ok()) log->Warnf("failed %s", merged.reason);
  return {};
}

}  // namespace shell
