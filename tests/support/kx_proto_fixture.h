/*
 * Shared pieces of the box protocol tests: one provider emulator per test
 * suite (with its box endpoint), an instance whose toolkit context holds the
 * emulator's account, and box "alpha" made both on the emulator and in the
 * instance's database. Events are read from the instance's queue (the
 * instance is not started), so what a call queued is seen exactly.
 */
#ifndef VX_TESTS_SUPPORT_KX_PROTO_FIXTURE_H
#define VX_TESTS_SUPPORT_KX_PROTO_FIXTURE_H

#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_activity.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_records.h"
#include "provider.h"
#include "tk_context.h"
#include "tk_install.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kxtest {

inline constexpr const char kBoxKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
inline constexpr const char kAccessCode[] = "AC-5ecret-7781";

/* `size` bytes, byte i being (i * mul + i / div) & 0xff. */
inline std::string patterned(size_t size, size_t mul, size_t div) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * mul + i / div) & 0xff);
  return text;
}

/* Writes `plain` to `file` and its chunks, encrypted with kBoxKey and `iv`,
 * into the folder `chunkDir` (made when missing); the chunks' names and
 * sums. */
inline std::vector<vxpeers::ChunkInfo> writeChunked(const std::string &file, const std::string &plain,
                                                    const std::string &chunkDir, const char *iv) {
  writeFile(file, plain);
  vuMkdir(chunkDir.c_str(), 0755, false);
  return vxpeers::ExpectedChunks(file, kBoxKey, iv, chunkDir);
}

class BoxEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = std::make_unique<vxpeers::ProviderEmulator>(); }
  static void TearDownTestSuite() { emu_.reset(); }

  void SetUp() override {
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    emu_->Reset();
    inst_ = std::make_unique<Instance>(tmp_ / "conf");
    ASSERT_EQ(inst_->rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_->get(), nullptr);
    ASSERT_NE(ctx_, nullptr);
    urlSl_ = emu_->url() + "/";
    email_ = emu_->options().user;
    logIn(ctx_, email_, emu_->options().password);
    serverId_ = emu_->AddBox(email_, kAccessCode, "alpha");
    addBox(1, "alpha", urlSl_, serverId_, 5);
  }
  void TearDown() override {
    second_.reset();
    inst_.reset();
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }

  /* Points the toolkit context of `ctx` at the emulator's account `user`. */
  static void logIn(settings *ctx, const std::string &user, const std::string &password) {
    setProvider(&ctx->tk, emu_->url().c_str(), false);
    setUsername(&ctx->tk, user.c_str(), false);
    std::lock_guard lock(*ctx->tk.amux);
    free(ctx->tk.password);
    ctx->tk.password = vuStrDup(password.c_str());
  }

  /* A second instance (folder "conf-second", not started) logged in as
   * `user`; it lives until the test ends. */
  settings *secondInstance(const std::string &user, const std::string &password) {
    second_ = std::make_unique<Instance>(tmp_ / "conf-second");
    EXPECT_EQ(second_->rc(), VXEC_OK);
    settings *ctx = kx::settingsGet(second_->get(), nullptr);
    if (ctx != nullptr) logIn(ctx, user, password);
    return ctx;
  }

  /* A box row with the local user (role `roleId`) and an owner. */
  void addBox(int64_t id, const std::string &name, const std::string &url, int64_t serverId, int roleId) {
    vu::UniqueText uid(kx::getUid(ctx_, serverId, url.c_str(), 21));
    uids_[id] = uid.get();
    std::vector<std::string> sql = {
        "insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (" +
            std::to_string(id) + ", '" + url + "', " + std::to_string(serverId) + ", '" + uid.get() + "', '" + name +
            "', '" + kBoxKey + "', '" + email_ + "', '" + kAccessCode + "', 0)",
        "insert into users (boxId, roleId, email, name) values (" + std::to_string(id) + ", " +
            std::to_string(roleId) + ", '" + email_ + "', 'Me')"};
    if (roleId != 5) {
      sql.push_back("insert into users (boxId, roleId, email) values (" + std::to_string(id) +
                    ", 5, 'owner@vxpeers.test')");
    }
    kx::dbExec(kx::threadDb(ctx_), sql);
  }

  kx::BoxCredsPtr creds(int64_t id = 1) {
    boxCreds *box = nullptr;
    EXPECT_EQ(kx::getBoxCredential(ctx_, &box, id, nullptr, nullptr), VXEC_OK);
    return kx::BoxCredsPtr(box);
  }

  /* Sets `root` to <tmp>/boxes, the box root, with the folder of box alpha
   * made, no network, and an activity database in memory. */
  void offlineBoxRoot(std::string &root) {
    root = tmp_ / "boxes";
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr), VXEC_OK);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_NetworkMode), std::to_string(KXB_nm_None).c_str(), nullptr),
              VXEC_OK);
    ASSERT_EQ(vuMkdir((root + "/alpha").c_str(), 0755, true), VXEC_OK);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
  }

  /* Takes the events queued so far, those of `type` only when it is not 0. */
  std::vector<kx::AppEvent> takeEvents(int32_t type = 0) { return kxtest::takeEvents(ctx_, type); }

  /* The first column of the first row of `sql` in the database of `ctx`
   * (this thread's connection); "<none>" without a row. */
  static std::string dbTextOf(settings *ctx, const std::string &sql) {
    const char *text = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx), &text);
    std::string value = dbNextRow(st) == SQLITE_ROW ? kx::dbColString(st, 0) : std::string("<none>");
    kx::dbFreeQuery(st);
    return value;
  }
  std::string dbText(const std::string &sql) { return dbTextOf(ctx_, sql); }

  /* Runs one statement on the emulator's box store beside it; the first
   * column of the first row, "<none>" without a row. */
  static std::string storeText(const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string value = "<none>";
    if (sqlite3_open_v2(emu_->boxDbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt *st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        value = text == nullptr ? "" : text;
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return value;
  }

  static inline std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  TempDir tmp_;
  std::unique_ptr<Instance> inst_;
  std::unique_ptr<Instance> second_;
  settings *ctx_ = nullptr;
  std::string urlSl_, email_;
  long long serverId_ = 0;
  std::map<int64_t, std::string> uids_;
};

}  // namespace kxtest

#endif
