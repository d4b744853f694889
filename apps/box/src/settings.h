/*
 * The GUI settings file "boxGui.ini" in the configuration folder: INI text
 * of [section] lines and key=value lines, the one place the shell and the
 * pages (natives readSetting and writeSetting) keep window geometry and
 * choices. Nothing is cached: every Read and Write loads the whole file, so
 * a value written by a page is seen by the next read of the shell.
 *
 * A save goes through a temporary file that is synced and renamed over the
 * old one, so a crash leaves the old or the new file, never a torn one. A
 * file that cannot be read or parsed is renamed aside as a backup
 * ("boxGui.ini.broken-<time>") and reading goes on from an empty file; it
 * never ends the program.
 *
 * Main thread (start-up steps and the synchronous natives).
 */
#ifndef VX_APPS_SHELL_SETTINGS_H
#define VX_APPS_SHELL_SETTINGS_H

#include <cstdint>
#include <string>
#include <string_view>

namespace shell {

struct Shell;

/* True for the texts "1", "t", "T", "y", "on", "On", "ON", "yes", "Yes",
 * "YES", "true", "True" and "TRUE"; false for anything else. */
bool SettingIsTrue(std::string_view text);
/* The text as a decimal integer, 0 when it is none. */
int64_t SettingInt(std::string_view text);

class Settings {
 public:
  /* `path` is the settings file; `shell` gives the logger. */
  Settings(Shell &shell, std::string path);

  /* The key's text, or `defaultText` when the section has no such key (the
   * default is not written). */
  std::string Read(std::string_view section, std::string_view key, std::string_view defaultText);
  int64_t ReadInt(std::string_view section, std::string_view key, int64_t defaultValue);
  bool ReadBool(std::string_view section, std::string_view key, bool defaultValue);

  /* Sets the key and saves the whole file; false (logged) when the file
   * cannot be saved. Booleans are written "true" or "false". */
  bool Write(std::string_view section, std::string_view key, std::string_view value);

  const std::string &Path() const { return path_; }

 private:
  Shell &shell_;
  std::string path_;
};

}  // namespace shell

#endif
