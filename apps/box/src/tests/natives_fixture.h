/*
 * Shared pieces of the natives and invitation tests: a temporary folder, a
 * poll with a deadline, and started engine instances of the users alice and
 * bob on one provider emulator (accounts that may keep boxes), each in a
 * Shell of its own with the invitation table.
 */
#ifndef VX_APPS_SHELL_TESTS_NATIVES_FIXTURE_H
#define VX_APPS_SHELL_TESTS_NATIVES_FIXTURE_H

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "invites.h"
#include "koravel.h"
#include "provider.h"
#include "shell.h"
#include "tk_install.h"

#include "shell_files.h"

namespace nativestest {

using shelltest::ReadText;
using shelltest::TempDir;

/* One user's started engine in a Shell of its own. */
struct User {
  User(vxpeers::ProviderEmulator &emu, const std::string &dir, const std::string &name) {
    email = name + "@vxpeers.test";
    root = dir + "/" + name + "-boxes";
    std::filesystem::create_directories(root);
    shell.confDir = dir + "/" + name + "-conf";
    auto [instance, err] = vx::koravel::NewInstance(shell.confDir);
    EXPECT_FALSE(err) << err->Error();
    if (err) return;
    shell.kxl = std::move(instance);
    for (auto [key, value] : {std::pair{vx::koravel::ConfigProviderUrl, emu.url()},
                              std::pair{vx::koravel::ConfigVexanoUser, email},
                              std::pair{vx::koravel::ConfigVexanoPass, name + "'s password"},
                              std::pair{vx::koravel::ConfigBoxRoot, root}}) {
      auto set = shell.kxl->SetConfig(key, value);
      EXPECT_FALSE(set.err) << set.err->Error();
    }
    vx::Error started = shell.kxl->Start();
    EXPECT_FALSE(started) << started->Error();
    shell.invites = std::make_unique<shell::Invites>(shell);
  }
  ~User() {
    shell.invites.reset();
    if (shell.kxl) shell.kxl->Stop();
    shell.kxl.reset();
  }

  std::string email, root;
  shell::Shell shell;
};

/* The emulator with the accounts alice, bob and carol. */
inline std::unique_ptr<vxpeers::ProviderEmulator> StartEmulator() {
  auto emu = std::make_unique<vxpeers::ProviderEmulator>();
  emu->Configure(R"({"accounts": {)"
                 R"("alice@vxpeers.test": {"password": "alice's password", "memberInfo": "private+share+koravel"},)"
                 R"("bob@vxpeers.test": {"password": "bob's password", "memberInfo": "private+share+koravel"},)"
                 R"("carol@vxpeers.test": {"password": "carol's password", "memberInfo": "private+share+koravel"}}})");
  setenv(TK_INSTALL_SETTINGS_ENV, emu->installSettingsPath().c_str(), 1);
  tkReloadInstallSettings();
  return emu;
}

inline void StopEmulator(std::unique_ptr<vxpeers::ProviderEmulator> &emu) {
  emu.reset();
  unsetenv(TK_INSTALL_SETTINGS_ENV);
  tkReloadInstallSettings();
}

/* The invitation container of box `uid` for `email` (role 4), written by
 * the owner's engine. */
inline std::string InvitationFor(User &owner, const std::string &uid, const std::string &email,
                                 const std::string &file) {
  int32_t rc = kxNewUser(owner.shell.kxl->Ctx(), uid.c_str(), static_cast<kxbRole>(4), email.c_str(), nullptr, nullptr,
                         nullptr, nullptr, nullptr, file.c_str());
  EXPECT_EQ(rc, 0) << "kxNewUser " << uid << " " << email;
  return ReadText(file);
}

}  // namespace nativestest

#endif
