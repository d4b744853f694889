/*
 * The program "koravel" as a child process of a test: its configuration
 * against the provider emulator, started with its own environment entries
 * and output files, waited for by polling with a deadline (eventually.h).
 */
#ifndef VX_SHELL_TESTS_GUI_PROGRAM_H
#define VX_SHELL_TESTS_GUI_PROGRAM_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "eventually.h"
#include "koravel.h"
#include "provider.h"
#include "tk_install.h"

extern char **environ;

namespace programtest {

/* Starts `argv` (its first entry the program's path). The entries of `env`
 * ("NAME=value") replace those of the same name in this process's
 * environment. Standard output goes to the file `out` and standard error to
 * `err` when given (to the same file when `err` equals `out`); else they
 * are this process's. The child's id, -1 when it could not be started. */
inline pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string> &env, const std::string &out = {},
                   const std::string &err = {}) {
  std::vector<std::string> all = env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto &mine : env) replaced |= entry.substr(0, entry.find('=') + 1) == mine.substr(0, mine.find('=') + 1);
    if (!replaced) all.push_back(entry);
  }
  std::vector<char *> cargv, cenv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto &e : all) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (!err.empty() && err == out) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (!err.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

/* Starts the program with `args`, as Spawn does. */
inline pid_t SpawnProgram(const std::vector<std::string> &args, const std::vector<std::string> &env,
                          const std::string &out = {}, const std::string &err = {}) {
  std::vector<std::string> argv = {VX_KORAVEL_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return Spawn(std::move(argv), env, out, err);
}

/* The exit code of a wait status; 128 + the signal for a killed child. */
inline int ExitCode(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

/* How long the program may take to start, to act on a request or to end:
 * generous for sanitizer builds on a loaded machine (vxtest::Eventually's
 * limit in the process tests). */
inline constexpr std::chrono::milliseconds kProgramWait = std::chrono::seconds(90);

/* Points the toolkit at `emu` (its install settings, through the
 * environment) and leaves under `conf` the engine configuration the
 * provider set-up makes for the emulator's user, with the box root `root`.
 * Failures fail the test. */
inline void ConfigureInstance(vxpeers::ProviderEmulator &emu, const std::string &conf, const std::string &root) {
  const std::string email = emu.options().user, password = emu.options().password;
  emu.Configure(R"({"accounts": {")" + email + R"(": {"memberInfo": "private+share+koravel"}}})");
  setenv(TK_INSTALL_SETTINGS_ENV, emu.installSettingsPath().c_str(), 1);
  tkReloadInstallSettings();
  std::filesystem::create_directories(root);
  auto [k, err] = vx::koravel::NewInstance(conf + "/lib");
  ASSERT_FALSE(err) << err->Error();
  for (auto [field, value] : {std::pair{vx::koravel::ConfigProviderUrl, emu.url()},
                              std::pair{vx::koravel::ConfigVexanoUser, email},
                              std::pair{vx::koravel::ConfigVexanoPass, password},
                              std::pair{vx::koravel::ConfigBoxRoot, root}}) {
    auto [dirty, setErr] = k->SetConfig(field, value);
    ASSERT_FALSE(setErr) << setErr->Error();
  }
  auto checkErr = k->CheckConfig(password);
  ASSERT_FALSE(checkErr) << checkErr->Error();
  auto [needs, getErr] = k->GetConfig(vx::koravel::ConfigNeedsConfig);
  ASSERT_EQ(needs, "0");
  k->Stop();
}

}  // namespace programtest

#endif  // VX_SHELL_TESTS_GUI_PROGRAM_H
