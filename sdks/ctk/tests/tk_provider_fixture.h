/*
 * Tests against the provider emulator (peers/, vxpeers.provider): one
 * emulator per test suite, its installation settings in use, and a context
 * on a map store holding the emulator's account.
 */
#ifndef CTK_TESTS_TK_PROVIDER_FIXTURE_H
#define CTK_TESTS_TK_PROVIDER_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "provider.h"
#include "tk_install.h"
#include "tk_net_fixture.h"

namespace tkprovider {

class ProviderTest : public tknet::NetTest {
 protected:
  static void SetUpTestSuite() { emu_ = std::make_unique<vxpeers::ProviderEmulator>(); }
  static void TearDownTestSuite() { emu_.reset(); }

  void SetUp() override {
    unsetenv("VX_PLSKEYID");
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    emu_->Reset();
    NetTest::SetUp();
    setAccount(emu_->options().user, emu_->options().password);
  }
  void TearDown() override {
    unsetenv("VX_PLSKEYID");
    NetTest::TearDown();
  }

  void setAccount(const std::string &user, const std::string &password) {
    setUsername(ctx_, user.c_str(), false);
    std::lock_guard lock(*ctx_->amux);
    free(ctx_->password);
    ctx_->password = vuStrDup(password.c_str());
  }
  /* A new context on the same store, deciding the lookup key range anew. */
  void renewContext(bool devKeys) {
    if (devKeys) setenv("VX_PLSKEYID", "1", 1);
    freeContext(ctx_);
    vuFreeStore(store_);
    ctx_ = newStoreContext(&map_, &store_);
    setAccount(emu_->options().user, emu_->options().password);
  }

  static inline std::unique_ptr<vxpeers::ProviderEmulator> emu_;
};

}  // namespace tkprovider

#endif
