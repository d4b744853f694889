/*
 * Shared pieces of the binding's tests: a binding instance on a temporary
 * configuration folder whose account is that of the provider emulator (one
 * emulator per suite), and a log file written through the binding's logger
 * and read back once logging is closed.
 */
#ifndef KORAVEL_TESTS_KORAVEL_FIXTURE_H
#define KORAVEL_TESTS_KORAVEL_FIXTURE_H

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "koravel.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "provider.h"
#include "tk_context.h"
#include "tk_install.h"
#include "vu_string.h"

namespace koraveltest {

using vx::koravel::Koravel;

/* The binding's logger on a file for one scope; text() closes logging and
 * reads what was written. */
class FileLog {
 public:
  explicit FileLog(const std::string &path, vx::logger::LogLevel level = vx::logger::LogDbug,
                   Koravel *instance = nullptr)
      : path_(path), instance_(instance) {
    vx::koravel::SetLogger(vx::logger::New(level, path, vx::koravel::LogClean), instance);
  }
  ~FileLog() { close(); }
  FileLog(const FileLog &) = delete;
  FileLog &operator=(const FileLog &) = delete;
  std::string text() {
    close();
    return kxtest::readFile(path_);
  }

 private:
  void close() {
    if (closed_) return;
    closed_ = true;
    vx::koravel::SetLogger(nullptr, nullptr);
    vx::koravel::LogClose(instance_);
  }
  std::string path_;
  Koravel *instance_;
  bool closed_ = false;
};

/* A binding instance (not started) with the emulator's account. */
class KoravelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = std::make_unique<vxpeers::ProviderEmulator>(); }
  static void TearDownTestSuite() { emu_.reset(); }

  void SetUp() override {
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    emu_->Reset();
    auto [instance, err] = vx::koravel::NewInstance(tmp_ / "conf");
    ASSERT_FALSE(err) << err->Error();
    k_ = std::move(instance);
    ctx_ = kx::settingsGet(k_->Ctx(), nullptr);
    ASSERT_NE(ctx_, nullptr);
    email_ = emu_->options().user;
    setProvider(&ctx_->tk, emu_->url().c_str(), false);
    setUsername(&ctx_->tk, email_.c_str(), false);
    std::lock_guard lock(*ctx_->tk.amux);
    free(ctx_->tk.password);
    ctx_->tk.password = vuStrDup(emu_->options().password.c_str());
  }
  void TearDown() override {
    k_.reset();
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }

  static inline std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  kxtest::TempDir tmp_;
  std::unique_ptr<Koravel> k_;
  settings *ctx_ = nullptr;
  std::string email_;
};

}  // namespace koraveltest

#endif
