/*
 * The pull queue's own parts without a provider: the pulled-path check and
 * how a refused name is told, the decryption of pulled fields, the last
 * pulled ids and their seeding, and the pull lock's waits (for a folder
 * thread, and for the engine's quit).
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx_activity.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_regex.h"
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
  /* The events queued so far (the instance is not started), taken away. */
  std::vector<kx::AppEvent> takeEvents() {
    std::lock_guard lock(ctx_->e->evMux);
    std::vector<kx::AppEvent> taken(ctx_->e->appEvs.begin(), ctx_->e->appEvs.end());
    ctx_->e->appEvs.clear();
    return taken;
  }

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

/* The invalid-name rule's check without a regular expression refuses
 * exactly the names the rule's pattern finds, including where the pattern's
 * "$" also matches before one final line end (U+0085, U+2028, U+2029). */
TEST_F(PullTest, TheNameCheckRefusesWhatTheInvalidNamePatternFinds) {
  ASSERT_NE(ctx_->e->invalidFileFindRx, nullptr);
  struct Case {
    std::string name;
    bool refused;
  };
  const std::string nel = "\xC2\x85", lineSep = "\xE2\x80\xA8", paraSep = "\xE2\x80\xA9";
  const std::vector<Case> cases = {
      {"a.txt", false},       {"Été", false},          {"naïve ü.txt", false}, {"..a", false},
      {".hidden", false},     {"a b", false},          {"a\x7f", false},       {"a\xC2\xA0", false},
      {"\xC2\xA0" "a", false}, {"a" + nel + "b", false}, {nel + "a", false},    {"a" + nel, false},
      {"a" + nel + nel, false}, {"a." + nel + nel, false}, {"a.\xE2\x80\xA7", false},
      {"a?", true},           {"<", true},             {">x", true},           {"a\\b", true},
      {"c:", true},           {"*", true},             {"a|b", true},          {"\"q\"", true},
      {"\x01", true},         {"a\nb", true},          {"tab\there", true},    {"\x1f", true},
      {" lead", true},        {"trail ", true},        {"trail.", true},       {"...", true},
      {"a." + nel, true},     {"a " + lineSep, true},  {"a." + paraSep, true}, {"a.\r\n", true},
      {"con", true},          {"CON", true},           {"nUl", true},          {"prn", true},
      {"lpt1", true},         {"LPT9", true},          {"com5", true},         {"Com1", true},
      {"con" + nel, true},    {"lpt3" + paraSep, true}, {"con" + nel + nel, false},
      {"lpt0", false},        {"com10", false},        {"lpt", false},         {"con.txt", false},
      {"aux", false},         {"xcon", false},         {"conx", false},        {"nul" + nel + "x", false},
      {"\xC5\xBF" "con", false}, {"co\xC5\x84", false},
  };
  for (const Case &c : cases) {
    int32_t code = VXEC_OK;
    EXPECT_EQ(vuRegexFind(ctx_->e->invalidFileFindRx, c.name.c_str(), &code), c.refused) << kx::shownName(c.name);
    EXPECT_EQ(kx::refusedNamePart(c.name), c.refused) << kx::shownName(c.name);
  }
}

/* The ignore rule's check without a regular expression leaves out exactly
 * the names the rule's pattern matches whole: a "." of the pattern matches
 * no line end, and its case folding takes the Kelvin sign for "k" and the
 * long s for "s". */
TEST_F(PullTest, TheIgnoreCheckLeavesOutWhatTheIgnorePatternMatches) {
  ASSERT_NE(ctx_->e->ignoreMatchRx, nullptr);
  struct Case {
    std::string name;
    bool ignored;
  };
  const std::string nel = "\xC2\x85", lineSep = "\xE2\x80\xA8", kelvin = "\xE2\x84\xAA", longS = "\xC5\xBF";
  const std::vector<Case> cases = {
      {"a.txt", false},        {"Été", false},           {"a", false},              {"desktop_ini", false},
      {"~", true},             {".", true},              {"..", true},              {"~lock", true},
      {"notes.txt~", true},    {".hidden", true},        {"name.", true},           {"~a~", true},
      {"~\n", false},          {"\n~", false},           {"a\n.", false},           {".\r", false},
      {"~a\tb", true},         {"~" + nel, false},       {nel + ".", false},        {"~a" + lineSep + "b", false},
      {"." + nel + ".", false}, {"\x0b.", false},         {"~\x0c", false},          {"a" + nel + "~", false},
      {"desktop.ini", true},   {"Desktop.INI", true},    {"DESKTOP.INI", true},     {"thumbs.db", true},
      {"Thumbs.Db", true},     {"des" + kelvin + "top.ini", true}, {"de" + longS + "ktop.ini", true},
      {"thumb" + longS + ".db", true}, {"desktop.ini.bak", false}, {"xdesktop.ini", false},
      {"thumbs.db2", false},   {"desktop.\xC4\xB0ni", false}, {"thumbs\xC2\xB7" "db", false}, {"thumbsdb", false},
  };
  for (const Case &c : cases) {
    int32_t code = VXEC_OK;
    EXPECT_EQ(vuRegexMatch(ctx_->e->ignoreMatchRx, c.name.c_str(), &code), c.ignored) << kx::shownName(c.name);
    EXPECT_EQ(kx::ignoredNamePart(c.name), c.ignored) << kx::shownName(c.name);
  }
}

/* A refused name is told to the user once (warning 234 with 304 and the
 * name under its box), however often it comes back, and neither the
 * warning nor the log line carries its raw bytes: control bytes, NUL and
 * bytes that are no UTF-8 show escaped, UTF-8 text stays. A name that did
 * not decrypt names nothing the user could find and is not told. */
TEST_F(PullTest, ARefusedNameIsToldOnceAndNeverShownRaw) {
  exec({"insert into boxes (id, providerUrl, uid, name, boxKey, email, accessCode, state) values (1, 'u/', 'a', "
        "'shared', 'k', 'e', 'c', 0)"});
  struct Case {
    std::string path, shown;
  };
  const std::vector<Case> cases = {
      {"../x", "../x"},
      {"/etc/x", "/etc/x"},
      {"a/../../x", "a/../../x"},
      {"..", ".."},
      {".", "."},
      {"a\\..\\..\\y", "a\\..\\..\\y"},
      {std::string("nul\0.txt", 8), "nul\\x00.txt"},
      {"a\nb/\x1b[2J\x7f", "a\\x0Ab/\\x1B[2J\\x7F"},
      {"\xC3\x28.txt", "\\xC3(.txt"},
      {"\xC2\x85/../x", "\\u0085/../x"},
      {"gpj.\xE2\x80\xAE/..", "gpj.\\u202E/.."},
      {"Été/../naïve", "Été/../naïve"},
  };
  takeEvents();
  kxtest::LogCapture log(VU_LOG_WARN);
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case &c : cases) {
      EXPECT_EQ(kx::checkPulledPath(ctx_, 1, c.path, true, true, "test"), VXEC_INVALID_PATH_NAME) << c.shown;
    }
  }
  EXPECT_EQ(kx::checkPulledPath(ctx_, 1, "", false, true, "test"), VXEC_INVALID_PATH_NAME);
  EXPECT_EQ(kx::checkPulledPath(ctx_, 1, "docs/a.txt", true, false, "test"), VXEC_OK);

  std::vector<std::string> told;
  for (const kx::AppEvent &ev : takeEvents()) {
    EXPECT_EQ(ev.type, kx::kEventWarning);
    EXPECT_EQ(ev.stuff, VXEC_INVALID_PATH_NAME);
    vu::UniqueJson json(vuJsonParse(ev.text.c_str(), nullptr));
    int32_t rc = VXEC_OK;
    const char *file = json == nullptr ? nullptr : vuJsonKeyStr(json.get(), "file", &rc);
    told.push_back(file == nullptr ? "<none: " + ev.text + ">" : file);
  }
  std::vector<std::string> expected;
  for (const Case &c : cases) expected.push_back("shared/" + c.shown);
  EXPECT_EQ(told, expected);

  for (const Case &c : cases) EXPECT_TRUE(log.has("('" + c.shown + "')")) << c.shown;
  for (const std::string &line : log.lines()) {
    for (const char raw : {'\0', '\x1b', '\x7f'}) EXPECT_EQ(line.find(raw), std::string::npos) << line;
    for (const char *raw : {"\xC3\x28", "\xC2\x85", "\xE2\x80\xAE", "a\nb"}) {
      EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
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
  std::string mixed = hex;
  for (size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(tolower(static_cast<unsigned char>(mixed[i])));
  }
  EXPECT_EQ(kx::decryptPulledField(kKey, recipe, mixed, &plain), VXEC_OK) << "digits of either case";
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

  /* Free folder: the lock is taken at once and released by clearPullLock.
   * Taken without the folder flag it notes no change of the folder's
   * entries by itself. */
  const uint64_t changes = kx::pulledChanges(ctx_, 21);
  EXPECT_EQ(kx::setPullLock(ctx_, 1, "docs", false), 21);
  EXPECT_EQ(state() & kx::kActPullLock, kx::kActPullLock);
  kx::clearPullLock(ctx_, 21);
  EXPECT_EQ(state() & kx::kActPullLock, 0);
  EXPECT_EQ(kx::pulledChanges(ctx_, 21), changes);

  /* A folder thread holds it: the lock waits until it lets go. */
  kx::setActivity(ctx_, 21, 1, "docs", 5, kx::kActFolderLock);
  std::atomic<int64_t> got{-1};
  std::thread locker([&] {
    got.store(kx::setPullLock(ctx_, 1, "docs", true));
    kx::freeThreadCtx(ctx_);
  });
  EXPECT_TRUE(vxtest::Eventually([&] { return (state() & kx::kActPullLock) != 0; }));
  EXPECT_EQ(got.load(), -1);
  {
    const char *sql = "update activity set state = state & ~256 where id = 21";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    dbNextRow(st);
    kx::dbFreeQuery(st);
  }
  locker.join();
  EXPECT_EQ(got.load(), 21);
  EXPECT_NE(kx::pulledChanges(ctx_, 21), changes) << "taken with the folder flag: the folder's entries change";
  kx::clearPullLock(ctx_, 21);

  /* Held for good: the engine's quit ends the wait, and the mark goes. */
  kx::setActivity(ctx_, 21, 1, "docs", 5, kx::kActFolderLock);
  std::thread waiter([&] {
    got.store(kx::setPullLock(ctx_, 1, "docs", false));
    kx::freeThreadCtx(ctx_);
  });
  EXPECT_TRUE(vxtest::Eventually([&] { return (state() & kx::kActPullLock) != 0; }));
  kx::requestQuit(ctx_);
  waiter.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(state() & kx::kActPullLock, 0);
}

TEST_F(PullTest, ThePullThreadSleepsUntilABoxIsQueued) {
  kx::makePullData(ctx_);
  /* The engine clock held still: only a queued box (or quit) can end the
   * thread's sleep before its pass, 10 s of real time, is over. */
  kx::setTestClock(ctx_, 1700000000000);
  std::thread puller([&] {
    kx::pullThread(ctx_);
    kx::freeThreadCtx(ctx_);
  });
  auto queued = [&] {
    const char *sql = "select count(*) from box";
    kx::Stmt *st = dbPrepare(ctx_->e->pulldb.get(), &sql);
    const int64_t rows = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return rows;
  };
  for (const char *uid : {"no-such-box-1", "no-such-box-2"}) {
    /* A box this engine does not hold is dequeued without a request. */
    kx::queuePull(ctx_, "https://p.example/", uid);
    EXPECT_TRUE(vxtest::Eventually([&] { return queued() == 0; }, std::chrono::seconds(3)))
        << uid << " waited for the end of the thread's pass";
  }
  kx::requestQuit(ctx_);
  puller.join();
}

}  // namespace
