/*
 * The configuration folder: its paths, the log set-up at start, and the
 * migration of the older layout in which the engine's files lay directly in
 * the configuration folder (they now live in its sub-folder "lib").
 *
 * Migration never overwrites: a name that already exists in "lib" stays as
 * it is and the older one is left in place (logged), and the old error log
 * is deleted only once its text has been appended to the engine's warning
 * log and synced.
 *
 * Main thread, during start-up.
 */
#ifndef VX_APPS_SHELL_CONFIG_DIR_H
#define VX_APPS_SHELL_CONFIG_DIR_H

#include <string>
#include <sys/types.h>

#include "shell.h"

namespace shell {

/* `path` made absolute against the working folder (not resolving links)
 * into `out`; fails when the working folder is unknown. */
Status AbsolutePath(const std::string &path, std::string &out);

/* Creates `path` and any missing parents with `mode`; ok when it is a
 * folder afterwards. */
Status MakeFolder(const std::string &path, mode_t mode);

/* The names migration moves from the configuration folder into "lib", in
 * this order. */
inline constexpr const char *kMigratedNames[] = {
    "boxInviteCN.html", "boxInviteDE.html", "boxInviteEN.html", "boxInviteFR.html", "cache",
    "downloads",        "Logo.png",         "post",             "uploads",          "error.log.txt",
    "koravel.sqlite",   "koravel.sqlite-shm", "koravel.sqlite-wal", "koravel.ini"};

/* What the log set-up decided. */
struct LogSetup {
  /* [common] logging is on: level 5 into `testLog`. */
  bool configLogging = false;
  std::string testLog;
};

/* Sets the logger up from -l/-v, or [common] logging, or the default (WARN,
 * no file), creating the configuration folder in the default case, and
 * hands it out through Shell::PropagateLogger. Needs shell.cmd, confDir and
 * settings. Fails when the path of -l cannot be made absolute or, in the
 * default case, the configuration folder cannot be made; no logger is set
 * then. */
Status SetUpLog(Shell &shell, LogSetup &setup);

/* Moves the older layout into "lib" (see the file comment) and merges the
 * old "errors.log". Fails only when "lib" cannot be created; a name that
 * cannot be moved and a log that cannot be merged are left in place with
 * one warning each, and the migration goes on. */
Status Migrate(Shell &shell);

}  // namespace shell

#endif
