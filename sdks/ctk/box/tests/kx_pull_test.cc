/*
 * The pull queue's own parts without a provider: the pulled-path check, the
 * decryption of pulled fields, the last pulled ids and their seeding, and
 * the pull lock's waits (for a folder thread, and for the engine's quit).
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx_activity.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_instance.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "vxec.h"

namespace {

using kxtest::Instance;
using kxtest::TempDir;

constexpr char kKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = std::make_unique<Instance>(tmp_ / "conf");
    ASSERT_EQ(inst_->rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_->get(), nullptr);
    ASSERT_NE(ctx_, nullptr);
  }
  void exec(const std::vector<std::string> &sql) { kx::dbExec(kx::threadDb(ctx_), sql); }

  TempDir tmp_;
  std::unique_ptr<Instance> inst_;
  settings *ctx_ = nullptr;
};

TEST_F(PullTest, PulledPathsAreCheckedBeforeUse) {
  struct Case {
    std::string path;
    bool decrypted, mayBeRoot, ok;
  };
  const std::vector<Case> cases = {
      {"docs/a.txt", true, false, true},
      {"Été/naïve ü.txt", true, false, true},
      {"", true, true, true},
      {"", true, false, false},
      {"", false, true, false},
      {"docs", false, true, false},
      {"../x", true, true, false},
      {"/etc/x", true, true, false},
      {"a/../../x", true, true, false},
      {"a/./b", true, true, false},
      {".", true, true, false},
      {"a//b", true, true, false},
      {"a/", true, true, false},
      {std::string("a\0b", 3), true, true, false},
      {"a/con", true, true, false},
      {"a:b", true, true, false},
      {"trailing.", true, true, false},
      {"\xC3\x28", true, true, false},
      {"\xED\xA0\x80", true, true, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kx::checkPulledPath(ctx_, 1, c.path, c.decrypted, c.mayBeRoot, "test") == VXEC_OK, c.ok)
        << "'" << c.path << "' decrypted " << c.decrypted << " root " << c.mayBeRoot;
  }
}

TEST_F(PullTest, PulledFieldsDecryptWithTheirRecipe) {
  std::string iv;
  const std::string recipe = kx::getBoxCipher(&iv);
  std::string hex, plain;
  ASSERT_EQ(kx::encryptField(kKey, iv, "docs/Été.txt", &hex), VXEC_OK);
  EXPECT_EQ(kx::decryptPulledField(kKey, recipe, hex, &plain), VXEC_OK);
  EXPECT_EQ(plain, "docs/Été.txt");
  /* Exactly one block: no padding to remove. */
  ASSERT_EQ(kx::encryptField(kKey, iv, "0123456789abcdef", &hex), VXEC_OK);
  EXPECT_EQ(kx::decryptPulledField(kKey, recipe, hex, &plain), VXEC_OK);
  EXPECT_EQ(plain, "0123456789abcdef");
  EXPECT_EQ(kx::decryptPulledField(kKey, recipe, "", &plain), VXEC_OK);
  EXPECT_EQ(plain, "");
  EXPECT_EQ(kx::decryptPulledField(kKey, iv, hex, &plain), VXEC_INVALID_PARAMETER) << "a recipe without '|'";
  EXPECT_NE(kx::decryptPulledField(kKey, recipe, "XYZ", &plain), VXEC_OK);
  EXPECT_NE(kx::decryptPulledField(kKey, recipe, "00112233", &plain), VXEC_OK) << "not whole blocks";
}

TEST_F(PullTest, LastPulledIdsAreStoredAsGivenAndSeededFromTheDatabase) {
  exec({"insert into boxes (id, providerUrl, uid, name, boxKey, email, accessCode, state) values (1, 'u/', 'a', 'a', "
        "'k', 'e', 'c', 0), (2, 'u/', 'b', 'b', 'k', 'e', 'c', 64)",
        "insert into users (boxId, nodeId, serverId, roleId, email) values (1, 1, 7, 5, 'e'), (1, 1, 5, 4, 'f'), (2, "
        "1, 99, 5, 'e')",
        "insert into files (id, folderId, boxId, nodeId, serverId, name, perms) values (10, 0, 1, 3, 40, '', 16384)",
        "insert into versions (fileId, nodeId, serverId, size, modDate, chkSum, userId) values (10, 2, 77, 0, 0, '', "
        "1)",
        "insert into events (boxId, nodeId, serverId, type, userId, subjectId) values (1, 1, 0, 1, 1, 10)"});
  kx::makePullData(ctx_);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullUsers, 1), 7);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullFiles, 3), 40);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullVersions, 2), 77);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullEvents, 1), 0) << "an unposted event is no pulled id";
  EXPECT_EQ(kx::getPullId(ctx_, 2, kx::kPullUsers, 1), 0) << "a box being removed is left out";

  kx::setPullId(ctx_, 1, kx::kPullUsers, 1, 3);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullUsers, 1), 3) << "a lower id replaces the stored one";
  const uint64_t before = ctx_->e->lastVersion.load();
  kx::setTestClock(ctx_, 5000);
  kx::setPullId(ctx_, 1, kx::kPullVersions, 1, 80);
  kx::setPullId(ctx_, 1, kx::kPullVersions, 1, 81);
  EXPECT_GT(ctx_->e->lastVersion.load(), before + 1) << "each stored version id moves the stamp, clock stopped or not";
  kx::deactivateStat(ctx_, 1);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullFiles, 3), 0);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullVersions, 2), 0);
}

TEST_F(PullTest, ThePullLockWaitsForTheFolderThreadAndEndsWithTheEngine) {
  exec({"insert into files (id, folderId, boxId, serverId, name, perms) values (21, 0, 1, 5, 'docs', 16384)"});
  ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
  kx::createActivies(ctx_);
  EXPECT_EQ(kx::setPullLock(ctx_, 1, "unknown", false), 0);

  auto state = [&] {
    const char *sql = "select state from activity where id = 21";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    const int64_t value = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return value;
  };

  /* Free folder: the lock is taken at once and released by clearPullLock. */
  EXPECT_EQ(kx::setPullLock(ctx_, 1, "docs", false), 21);
  EXPECT_EQ(state() & kx::kActPullLock, kx::kActPullLock);
  kx::clearPullLock(ctx_, 21);
  EXPECT_EQ(state() & kx::kActPullLock, 0);

  /* A folder thread holds it: the lock waits until it lets go. */
  kx::setActivity(ctx_, 21, 1, "docs", 5, kx::kActFolderLock);
  std::atomic<int64_t> got{-1};
  std::thread locker([&] {
    got.store(kx::setPullLock(ctx_, 1, "docs", true));
    kx::freeThreadCtx(ctx_);
  });
  EXPECT_TRUE(kxtest::pollUntil([&] { return (state() & kx::kActPullLock) != 0; }));
  EXPECT_EQ(got.load(), -1);
  {
    const char *sql = "update activity set state = state & ~256 where id = 21";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    dbNextRow(st);
    kx::dbFreeQuery(st);
  }
  locker.join();
  EXPECT_EQ(got.load(), 21);
  kx::clearPullLock(ctx_, 21);

  /* Held for good: the engine's quit ends the wait, and the mark goes. */
  kx::setActivity(ctx_, 21, 1, "docs", 5, kx::kActFolderLock);
  std::thread waiter([&] {
    got.store(kx::setPullLock(ctx_, 1, "docs", false));
    kx::freeThreadCtx(ctx_);
  });
  EXPECT_TRUE(kxtest::pollUntil([&] { return (state() & kx::kActPullLock) != 0; }));
  kx::requestQuit(ctx_);
  waiter.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(state() & kx::kActPullLock, 0);
}

}  // namespace
