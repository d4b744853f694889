/*
 * Pulled events applied to a real box folder and a real database: event
 * records are handed to pullEvent as the pull hands them (a map of the pull
 * reply, details encrypted with the box key), on an instance that is not
 * started (its work databases made by hand, events read from its queue, the
 * engine clock set by the test so retries move only when the test says).
 */
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cc_symmetric.h"
#include "kx_activity.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_files.h"
#include "kx_fixture.h"
#include "kx_folder.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_pull.h"
#include "kx_pulled.h"
#include "kx_records.h"
#include "kx_settings.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vxec.h"


namespace {

constexpr const char kKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr const char kIv[] = "0102030405060708090A0B0C0D0E0F10";
constexpr const char kMe[] = "me@x.example";
constexpr const char kOther[] = "other@x.example";
constexpr uint32_t kFile = kx::PermFile | kx::PermNixSet;
constexpr uint32_t kFolder = kx::PermFolder | kx::PermNixSet;
/* SHA-1 of "posted". */
constexpr const char kPostedSum[] = "ab264e6129170f1f806d672db4c986470c9158dd";

/* Hex ciphertext of `plain` (any bytes) as a member would post it. */
std::string encrypt(const std::string &plain) {
  size_t size = ccEncryptedSize("cbc-aes-256", plain.size(), CC_ENC_HEX, CC_PAD_ZEROS);
  std::string out(size, '\0');
  EXPECT_EQ(ccEncryptBytes("cbc-aes-256", plain.data(), plain.size(), kKey, out.data(), &size, CC_PAD_ZEROS,
                           CC_ENC_HEX, kIv),
            VXEC_OK);
  out.resize(size > 0 ? size - 1 : 0);
  return out;
}

/* A JSON text with its quotes. */
std::string q(const std::string &text) { return "\"" + text + "\""; }

class KxPulled : public kxtest::BoxRootTest {
 protected:
  void SetUp() override {
    BoxRootTest::SetUp();
    if (HasFatalFailure()) return;
    box_ = root_ + "/box";
    ASSERT_EQ(vuMkdir(box_.c_str(), 0755, true), VXEC_OK);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
    exec("insert into boxes (id, providerUrl, providerVersion, serverId, uid, name, description, boxKey, email, "
         "accessCode, state) values (1, 'https://p.example/', '5.2.0', 17, 'u1', 'box', '', '" +
         std::string(kKey) + "', '" + kMe + "', 'code', 0x10)");
    exec(std::string("insert into users (id, boxId, roleId, email, name) values (1, 1, 5, '") + kMe + "', 'Me')");
    exec(std::string("insert into users (id, boxId, roleId, email, name) values (2, 1, 3, '") + kOther + "', 'Other')");
    kx::makePullData(ctx_);
    row(1, 0, "", kFolder);
    kx::setTestClock(ctx_, 1000000000000);
  }
  void TearDown() override { inst_.stop(); }

  void exec(const std::string &sql) { kx::dbExec(kx::threadDb(ctx_), {sql}); }
  std::string text(const std::string &sql) {
    const char *s = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &s);
    std::string value = dbNextRow(st) == SQLITE_ROW ? kx::dbColString(st, 0) : std::string("<none>");
    kx::dbFreeQuery(st);
    return value;
  }

  /* A files row (server id 100 + id, node 1) whose folder row is `folderId`. */
  void row(int64_t id, int64_t folderId, const std::string &name, uint32_t perms, uint32_t state = 0) {
    exec(kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, objectName) "
                    "values (%lld, %lld, 1, 1, %lld, '%s', %u, %u, 'f%lld')",
                    static_cast<long long>(id), static_cast<long long>(folderId), static_cast<long long>(100 + id),
                    name.c_str(), perms, state, static_cast<long long>(id)));
  }
  /* A version of file `fileId` known to the provider. */
  void version(int64_t fileId, const std::string &sum) {
    exec(kx::format("insert into versions (fileId, nodeId, serverId, size, modDate, chkSum, userId, objectName, "
                    "state) values (%lld, 1, %lld, 6, '2024-01-01 00:00:00', '%s', 2, 'ob%lld', 0)",
                    static_cast<long long>(fileId), static_cast<long long>(500 + fileId), sum.c_str(),
                    static_cast<long long>(fileId)));
  }
  void disk(const std::string &rel, const std::string &content) {
    const std::string path = box_ + "/" + rel;
    ASSERT_EQ(vuMkdir(path.substr(0, path.rfind('/')).c_str(), 0755, true), VXEC_OK);
    kxtest::writeFile(path, content);
  }
  bool exists(const std::string &rel) { return vuFileExists((box_ + "/" + rel).c_str()); }

  /* The record of event `id` of `type` about file row `fileId` by the other member. */
  std::string fileEvent(int64_t id, int64_t type, int64_t fileId, const std::string &d1 = "", const std::string &d2 = "",
                        bool encrypted = false) {
    std::string json = "{\"table\":\"events\",\"nodeId\":1,\"id\":" + std::to_string(id) +
                       ",\"microTime\":\"1700000000000000\",\"type\":" + std::to_string(type) + ",\"email\":" +
                       q(kOther) + ",\"subjectNodeId\":1,\"subject\":" + q(std::to_string(100 + fileId)) +
                       ",\"detail1\":" + q(encrypted ? encrypt(d1) : d1) + ",\"detail2\":" +
                       q(encrypted ? encrypt(d2) : d2);
    if (encrypted) json += ",\"cipher\":" + q(std::string("cbc-aes-256|") + kIv);
    return json + "}";
  }
  std::string rename(int64_t id, int64_t fileId, const std::string &from, const std::string &to) {
    return fileEvent(id, kx::ActivityFileName, fileId, from, to, true);
  }

  bool apply(const std::string &json) {
    int32_t status = 0;
    vu::UniqueJson record(vuJsonParse(json.c_str(), &status));
    EXPECT_EQ(status, VXEC_OK) << json;
    return kx::pullEvent(ctx_, 1, "box", kKey, record.get());
  }

  std::vector<kx::AppEvent> takeEvents(int32_t type) {
    std::lock_guard lock(ctx_->e->evMux);
    std::vector<kx::AppEvent> taken;
    for (const kx::AppEvent &ev : ctx_->e->appEvs) {
      if (type == 0 || ev.type == type) taken.push_back(ev);
    }
    ctx_->e->appEvs.clear();
    return taken;
  }
  /* True while a pull holds the box's top folder or waits for it. */
  bool pullWaits() {
    const char *sql = "select state from activity where id = 1";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    const bool waiting = dbNextRow(st) == SQLITE_ROW && (kx::dbColInt64(st, 0) & kx::kActPullLock) != 0;
    kx::dbFreeQuery(st);
    return waiting;
  }
  int64_t storedEvents() { return std::stoll(text("select count(*) from events")); }
  int64_t pulledId() { return kx::getPullId(ctx_, 1, kx::kPullEvents, 1); }

  std::string box_;
};

TEST_F(KxPulled, FolderRenameMovesTreeOnDiskAndRenamesRowsBelowOnly) {
  row(2, 1, "a", kFolder);
  row(3, 2, "a/x", kFolder);
  row(4, 3, "a/x/y", kFile);
  row(5, 1, "a_c", kFolder);
  row(6, 5, "a_c/z", kFile);
  disk("a/x/y", "y");
  disk("a_c/z", "z");
  takeEvents(0);
  const uint64_t changes = kx::pulledChanges(ctx_, 1);

  ASSERT_TRUE(apply(rename(40, 2, "a", "b")));

  EXPECT_NE(kx::pulledChanges(ctx_, 1), changes) << "a run in the folder above gives up";
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(kxtest::readFile(box_ + "/b/x/y"), "y");
  EXPECT_EQ(text("select group_concat(name, ',') from (select name from files order by id)"), ",b,b/x,b/x/y,a_c,a_c/z");
  std::vector<kx::AppEvent> events = takeEvents(0);
  std::vector<std::string> seen;
  for (const kx::AppEvent &ev : events) seen.push_back(std::to_string(ev.type) + " " + ev.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"231 box/a", "230 box/b"}));
  EXPECT_EQ(text("select detail1 || '>' || detail2 || ' ' || userId || ' ' || subjectId from events"), "a>b 2 2");
  EXPECT_EQ(pulledId(), 40);
}

TEST_F(KxPulled, MoveToAnotherFolderBelongsToItsRowAndRenameOfChangedNameOnlyUpdatesRows) {
  row(2, 1, "sub", kFolder);
  row(3, 1, "f.txt", kFile);
  row(4, 1, "g.txt", kFile);
  disk("f.txt", "f");
  disk("sub/keep", "k");
  disk("g-local.txt", "g");

  ASSERT_TRUE(apply(rename(41, 3, "f.txt", "sub/f.txt")));
  EXPECT_FALSE(exists("f.txt"));
  EXPECT_EQ(kxtest::readFile(box_ + "/sub/f.txt"), "f");
  EXPECT_EQ(text("select folderId || ' ' || name from files where id = 3"), "2 sub/f.txt");

  /* The event names an old path the local row no longer has. */
  ASSERT_TRUE(apply(rename(42, 4, "old.txt", "h.txt")));
  EXPECT_TRUE(exists("g-local.txt"));
  EXPECT_FALSE(exists("h.txt"));
  EXPECT_EQ(text("select name from files where id = 4"), "h.txt");
}

TEST_F(KxPulled, RenameOntoExistingLocalFileIsBlockedAndRetriedNeverOverwritten) {
  row(2, 1, "a.txt", kFile);
  disk("a.txt", "theirs");
  disk("b.txt", "mine");
  takeEvents(0);

  std::atomic<int> result{-1};
  std::thread pull([&] { result = apply(rename(43, 2, "a.txt", "b.txt")) ? 1 : 0; });
  const std::string from = box_ + "/a.txt";
  std::vector<kx::AppEvent> blocked;
  ASSERT_TRUE(vxtest::Eventually([&] {
    for (const kx::AppEvent &ev : takeEvents(kx::kEventFileBlocked)) blocked.push_back(ev);
    return !blocked.empty();
  }));
  EXPECT_EQ(blocked[0].stuff, 1);
  EXPECT_EQ(blocked[0].text, from);
  EXPECT_EQ(kxtest::readFile(box_ + "/b.txt"), "mine");
  EXPECT_EQ(kxtest::readFile(from), "theirs");
  EXPECT_EQ(result.load(), -1);
  {
    /* As the dispatcher records a path it reported blocked. */
    std::lock_guard lock(ctx_->e->alertsMux);
    ctx_->e->alerts.insert(from);
  }
  /* The user moves their file away; the next try (a second later) succeeds. */
  ASSERT_EQ(vuFileRename((box_ + "/b.txt").c_str(), (box_ + "/mine.txt").c_str()), VXEC_OK);
  kx::setTestClock(ctx_, 1000000000000 + 1500);
  pull.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(kxtest::readFile(box_ + "/b.txt"), "theirs");
  EXPECT_EQ(kxtest::readFile(box_ + "/mine.txt"), "mine");
  bool cleared = false;
  for (const kx::AppEvent &ev : blocked) cleared |= ev.stuff == 0;
  for (const kx::AppEvent &ev : takeEvents(kx::kEventFileBlocked)) cleared |= ev.stuff == 0 && ev.text == from;
  EXPECT_TRUE(cleared);
}

/* A rename that arrives while the download thread places the file's content
 * waits for the placing; the file it placed is then renamed with its row,
 * not left at the old name (where the folder thread would post it back as a
 * rename undoing the other member's). */
TEST_F(KxPulled, RenameWaitingForAPlacingMovesTheFileThePlacingPutThere) {
  row(2, 1, "a.txt", kFile);
  ASSERT_TRUE(kx::setDownloadLock(ctx_, 1));
  std::atomic<int> result{-1};
  std::thread pull([&] { result = apply(rename(45, 2, "a.txt", "b.txt")) ? 1 : 0; });
  ASSERT_TRUE(vxtest::Eventually([&] { return pullWaits(); }));
  disk("a.txt", "placed");
  kx::clearDownloadLock(ctx_);
  pull.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_FALSE(exists("a.txt"));
  EXPECT_EQ(kxtest::readFile(box_ + "/b.txt"), "placed");
  EXPECT_EQ(text("select name from files where id = 2"), "b.txt");
}

/* The echo of the user's own folder rename, pulled while the folder run
 * that posted it still holds the folder: the run renames the rows once the
 * provider answered, and by then the user has made a new folder under the
 * old name. The event finds the rows as the run left them: nothing is moved
 * (before, the new folder was taken for the renamed one, and the rename onto
 * the user's folder was retried for good, holding the box's top folder). */
TEST_F(KxPulled, AnEventThatWaitedForAFolderRunActsOnTheRowsTheRunLeft) {
  row(2, 1, "A", kFolder);
  row(3, 2, "A/f.txt", kFile);
  disk("A/f.txt", "f");
  kx::setActivity(ctx_, 1, 1, "", 101, kx::kActFolderLock);
  std::string echo = rename(47, 2, "A", "A.1");
  echo.replace(echo.find(kOther), strlen(kOther), kMe);
  std::atomic<int> result{-1};
  std::thread pull([&] { result = apply(echo) ? 1 : 0; });
  ASSERT_TRUE(vxtest::Eventually([&] { return pullWaits(); }));
  /* The run: the user's rename and new folder on disk, the rows renamed. */
  ASSERT_EQ(vuFileRename((box_ + "/A").c_str(), (box_ + "/A.1").c_str()), VXEC_OK);
  disk("A/other.txt", "other");
  exec("update files set name = 'A.1' where id = 2");
  exec("update files set name = 'A.1/f.txt' where id = 3");
  kx::tryFolderLock(ctx_, 1, false);

  const bool done = vxtest::Eventually([&] { return result.load() != -1; });
  if (!done) kx::requestQuit(ctx_);
  pull.join();
  EXPECT_TRUE(done) << "the pull kept the box's top folder";
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(kxtest::readFile(box_ + "/A.1/f.txt"), "f");
  EXPECT_EQ(kxtest::readFile(box_ + "/A/other.txt"), "other");
  EXPECT_EQ(text("select group_concat(name, ',') from (select name from files order by id)"), ",A.1,A.1/f.txt");
  EXPECT_TRUE(takeEvents(kx::kEventFileBlocked).empty());
  EXPECT_EQ(pulledId(), 47);
}

TEST_F(KxPulled, BlockedRenameGivesUpWhenTheEngineQuitsAndLeavesTheEventForTheNextPull) {
  row(2, 1, "a.txt", kFile);
  disk("a.txt", "theirs");
  disk("b.txt", "mine");
  std::atomic<int> result{-1};
  std::thread pull([&] { result = apply(rename(44, 2, "a.txt", "b.txt")) ? 1 : 0; });
  ASSERT_TRUE(vxtest::Eventually([&] { return !takeEvents(kx::kEventFileBlocked).empty(); }));
  kx::requestQuit(ctx_);
  pull.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(kxtest::readFile(box_ + "/b.txt"), "mine");
  EXPECT_EQ(storedEvents(), 0);
  EXPECT_EQ(pulledId(), 0);
}

TEST_F(KxPulled, FileDeletionRemovesPostedContentAndKeepsUnpostedChanges) {
  row(2, 1, "posted.txt", kFile, 0x10);
  version(2, kPostedSum);
  row(3, 1, "changed.txt", kFile, 0x10);
  version(3, kPostedSum);
  disk("posted.txt", "posted");
  disk("changed.txt", "changed here");
  takeEvents(0);

  ASSERT_TRUE(apply(fileEvent(45, kx::ActivityFileDeleted, 2)));
  ASSERT_TRUE(apply(fileEvent(46, kx::ActivityFileDeleted, 3)));

  EXPECT_FALSE(exists("posted.txt"));
  EXPECT_EQ(kxtest::readFile(box_ + "/changed.txt"), "changed here");
  EXPECT_EQ(text("select group_concat(perms & 0x800000, ',') from files where id in (2, 3)"), "8388608,8388608");
  EXPECT_EQ(takeEvents(kx::kEventDeleted).size(), 2u);
  EXPECT_EQ(storedEvents(), 2);
  EXPECT_EQ(pulledId(), 46);
  /* The top folder is due again, where the kept file is found without a row. */
  EXPECT_EQ(text("select count(*) from files where name = 'changed.txt' and perms & 0x800000 = 0"), "0");
}

TEST_F(KxPulled, FolderDeletionKeepsFilesNeverPostedAndTheFoldersHoldingThem) {
  row(2, 1, "d", kFolder);
  row(3, 2, "d/posted.txt", kFile);
  version(3, kPostedSum);
  row(4, 2, "d/sub", kFolder);
  row(5, 4, "d/sub/p2", kFile);
  version(5, kPostedSum);
  row(6, 2, "d/changed.txt", kFile);
  version(6, kPostedSum);
  row(7, 1, "e", kFolder);
  row(8, 7, "e/p3", kFile);
  version(8, kPostedSum);
  disk("d/posted.txt", "posted");
  disk("d/sub/p2", "posted");
  disk("d/changed.txt", "changed");
  disk("d/new.txt", "new");
  disk("e/p3", "posted");

  ASSERT_TRUE(apply(fileEvent(47, kx::ActivityFileDeleted, 2)));
  ASSERT_TRUE(apply(fileEvent(48, kx::ActivityFileDeleted, 7)));

  EXPECT_FALSE(exists("d/posted.txt"));
  EXPECT_FALSE(exists("d/sub"));
  EXPECT_EQ(kxtest::readFile(box_ + "/d/changed.txt"), "changed");
  EXPECT_EQ(kxtest::readFile(box_ + "/d/new.txt"), "new");
  EXPECT_FALSE(exists("e"));
  /* Every row of the deleted trees is deleted: what stays is posted as new. */
  EXPECT_EQ(text("select group_concat(name, ',') from files where perms & 0x800000 = 0"), "");
  EXPECT_EQ(text("select count(*) from files"), "8");
}

TEST_F(KxPulled, PermissionChangeSetsExecBitsAndEqualBitsChangeNothing) {
  row(2, 1, "run.sh", kFile);
  disk("run.sh", "#!/bin/sh\n");
  chmod((box_ + "/run.sh").c_str(), 0644);
  const uint64_t changes = kx::pulledChanges(ctx_, 1);

  ASSERT_TRUE(apply(fileEvent(49, kx::ActivityFilePerms, 2, "", std::to_string(kFile | kx::PermExec))));
  EXPECT_NE(kx::pulledChanges(ctx_, 1), changes) << "a run in the folder gives up";
  struct stat st {};
  ASSERT_EQ(stat((box_ + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(text("select perms from files where id = 2"), std::to_string(kFile | kx::PermExec));

  /* Equal bits: the row and the file stay as they are; the event is stored. */
  chmod((box_ + "/run.sh").c_str(), 0644);
  ASSERT_TRUE(apply(fileEvent(50, kx::ActivityFilePerms, 2, "", std::to_string(kFile | kx::PermExec | 0x10))));
  ASSERT_EQ(stat((box_ + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(text("select perms from files where id = 2"), std::to_string(kFile | kx::PermExec));
  EXPECT_EQ(storedEvents(), 2);
  EXPECT_EQ(pulledId(), 50);
}

TEST_F(KxPulled, MaliciousPathsAreSkippedAndNothingOutsideTheBoxIsTouched) {
  row(2, 1, "a.txt", kFile);
  disk("a.txt", "a");
  kxtest::writeFile(root_ + "/outside", "outside");
  /* A subject row whose stored name leaves the box. */
  row(3, 1, "../outside", kFile);
  version(3, "e4d909c290d0fb1ca068ffaddf22cbd0a5b6e11a");
  /* A local symbolic link in place of a folder. */
  row(4, 1, "ln", kFolder);
  row(5, 4, "ln/outside", kFile);
  ASSERT_EQ(symlink(root_.c_str(), (box_ + "/ln").c_str()), 0);

  int64_t id = 60;
  for (const std::string &target : {std::string("../x"), std::string("/etc/x"), std::string("a/../../x"),
                                    std::string("x\0y", 3), std::string("ok/./x"), std::string("ok//x")}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(apply(rename(++id, 2, "a.txt", target)));
    EXPECT_EQ(pulledId(), id);
  }
  /* A detail that does not decrypt. */
  std::string bad = fileEvent(++id, kx::ActivityFileName, 2, "", "", false);
  bad.insert(bad.size() - 1, ",\"cipher\":\"cbc-aes-256|" + std::string(kIv) + "\"");
  bad.replace(bad.find("\"detail2\":\"\""), 12, "\"detail2\":\"zz\"");
  ASSERT_TRUE(apply(bad));
  ASSERT_TRUE(apply(fileEvent(++id, kx::ActivityFileDeleted, 3)));
  ASSERT_TRUE(apply(fileEvent(++id, kx::ActivityFileDeleted, 5)));
  ASSERT_TRUE(apply(fileEvent(++id, kx::ActivityFilePerms, 5, "", std::to_string(kFile | kx::PermExec))));

  EXPECT_EQ(kxtest::readFile(box_ + "/a.txt"), "a");
  EXPECT_EQ(text("select name from files where id = 2"), "a.txt");
  EXPECT_EQ(kxtest::readFile(root_ + "/outside"), "outside");
  struct stat st {};
  ASSERT_EQ(stat((root_ + "/outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  EXPECT_FALSE(vuFileExists((root_ + "/x").c_str()));
  EXPECT_FALSE(vuFileExists((tmp_.path() + "/x").c_str()));
  EXPECT_EQ(pulledId(), id);
}

/* A rename to a refused name, and a subject whose stored name is refused,
 * are skipped and told to the user once each, by the name under its box,
 * however many events bring them; the file keeps its name. */
TEST_F(KxPulled, RefusedNamesOfEventsAreToldOncePerName) {
  row(2, 1, "a.txt", kFile);
  disk("a.txt", "a");
  row(3, 1, "../stored", kFile);
  takeEvents(0);
  int64_t id = 80;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string &target : {std::string("../x"), std::string("x\0y", 3)}) {
      ASSERT_TRUE(apply(rename(++id, 2, "a.txt", target)));
    }
    ASSERT_TRUE(apply(fileEvent(++id, kx::ActivityFilePerms, 3, "", std::to_string(kFile | kx::PermExec))));
  }
  EXPECT_EQ(pulledId(), id);
  EXPECT_EQ(text("select name from files where id = 2"), "a.txt");
  EXPECT_EQ(kxtest::readFile(box_ + "/a.txt"), "a");
  std::vector<std::string> told;
  for (const kx::AppEvent &ev : takeEvents(kx::kEventWarning)) {
    EXPECT_EQ(ev.stuff, VXEC_INVALID_PATH_NAME) << ev.text;
    told.push_back(ev.text);
  }
  EXPECT_EQ(told, (std::vector<std::string>{R"({"file":"box/../x"})", R"({"file":"box/x\\x00y"})",
                                            R"({"file":"box/../stored"})"}));
}

TEST_F(KxPulled, ObsoleteTypesAreStoredWithoutSubjectAndUnknownTypesIgnored) {
  for (int64_t type : {128, 512}) {
    ASSERT_TRUE(apply(fileEvent(70 + type, type, 999)));
  }
  EXPECT_EQ(text("select group_concat(type || '/' || userId || '/' || subjectId, ',') from events"), "128/0/0,512/0/0");
  ASSERT_TRUE(apply(fileEvent(900, kx::ActivityFolderInfo, 999)));
  EXPECT_EQ(storedEvents(), 2);
  EXPECT_EQ(pulledId(), 70 + 512);
  /* A purge of a file unknown here is stored the same way; another event
   * about an unknown file stops the pull. */
  ASSERT_TRUE(apply(fileEvent(901, kx::ActivityFilePurged, 999)));
  EXPECT_EQ(text("select type || '/' || userId || '/' || subjectId from events where serverId = 901"), "8/0/0");
  EXPECT_FALSE(apply(fileEvent(902, kx::ActivityFileDeleted, 999)));
  EXPECT_EQ(pulledId(), 901);
}

TEST_F(KxPulled, EchoOfOwnDeletionIsOnlyAcknowledged) {
  row(2, 1, "mine.txt", kFile);
  version(2, kPostedSum);
  disk("mine.txt", "posted");
  exec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId) values (5, 1, 0, -1, 1, 2, "
       "2)");
  takeEvents(0);
  ASSERT_TRUE(apply(fileEvent(80, kx::ActivityFileDeleted, 2)));
  EXPECT_TRUE(exists("mine.txt"));
  EXPECT_EQ(text("select nodeId || '/' || serverId || '/' || microTime from events"), "1/80/1700000000000000");
  EXPECT_EQ(storedEvents(), 1);
  EXPECT_TRUE(takeEvents(0).empty());
  EXPECT_EQ(pulledId(), 80);
}

/* The echo of this member's own deletion, pulled after the run that posted
 * it marked the row deleted and the user renamed another entry to the
 * deleted one's name (its rows renamed with it): the deletion is in effect
 * already, and what now stands under the name is not its subject. */
TEST_F(KxPulled, EchoOfOwnDeletionLeavesWhatWasRenamedToTheNameSince) {
  struct Case {
    int64_t eventId;
    uint32_t perms;
    std::string name;  /* of the deleted entry and of the one renamed to it */
    std::string entry; /* the renamed entry's file on disk */
  };
  for (const Case &c : {Case{81, kFolder, "A", "A/g.bin"}, Case{82, kFile, "F", "F"}}) {
    SCOPED_TRACE(c.name);
    exec("delete from files where id > 1");
    exec("delete from versions");
    row(2, 1, c.name, c.perms | kx::PermDeleted);
    row(4, 1, c.name, c.perms);
    version(4, kPostedSum);
    if (c.perms == kFolder) {
      row(3, 2, c.name + "/f.txt", kFile | kx::PermDeleted);
      version(3, kPostedSum);
      row(5, 4, c.entry, kFile);
      version(5, kPostedSum);
    }
    disk(c.entry, "posted");
    takeEvents(0);
    std::string echo = fileEvent(c.eventId, kx::ActivityFileDeleted, 2);
    echo.replace(echo.find(kOther), strlen(kOther), kMe);

    ASSERT_TRUE(apply(echo));

    EXPECT_EQ(kxtest::readFile(box_ + "/" + c.entry), "posted");
    EXPECT_EQ(text("select group_concat(id, ',') from (select id from files where perms & 0x800000 = 0 order by id)"),
              c.perms == kFolder ? "1,4,5" : "1,4");
    EXPECT_TRUE(takeEvents(kx::kEventDeleted).empty());
    EXPECT_EQ(pulledId(), c.eventId);
  }
}

TEST_F(KxPulled, PurgeRemovesFileRowsAndCachedCopies) {
  row(2, 1, "gone.txt", kFile);
  version(2, kPostedSum);
  disk("gone.txt", "posted");
  exec("insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId) values (5, 1, 1, 3, 4, 2, "
       "2)");
  char *cache = kx::getCachePath(ctx_, "u1", "ob2");
  ASSERT_NE(cache, nullptr);
  const std::string cachePath = cache;
  free(cache);
  kxtest::writeFile(cachePath, "posted");

  ASSERT_TRUE(apply(fileEvent(81, kx::ActivityFilePurged, 2)));
  EXPECT_FALSE(exists("gone.txt"));
  EXPECT_FALSE(vuFileExists(cachePath.c_str()));
  EXPECT_EQ(text("select count(*) from files where id = 2"), "0");
  EXPECT_EQ(text("select count(*) from versions"), "0");
  EXPECT_EQ(storedEvents(), 0);
}

TEST_F(KxPulled, MemberEventsChangeTheSubjectMember) {
  struct Case {
    int64_t type;
    std::string detail2;
    std::string column;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {kx::ActivityUserRole, "2", "roleId", "4"},       {kx::ActivityUserRole, "3", "roleId", "3"},
      {kx::ActivityUserName, "Otto", "name", "Otto"},   {kx::ActivityUserNotes, "n", "notes", "n"},
      {kx::ActivityUserMeta, "{\"m\":1}", "meta", "{\"m\":1}"}, {kx::ActivityUserRevoke, "", "roleId", "0"},
      {kx::ActivityUserActive, "", "state & 0x80000", "524288"},
  };
  int64_t id = 90;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    const bool encrypted = (c.type & kx::kEncryptedEventTypes) != 0;
    const std::string json = "{\"nodeId\":1,\"id\":" + std::to_string(++id) + ",\"microTime\":7,\"type\":" +
                             std::to_string(c.type) + ",\"email\":" + q(kMe) + ",\"subject\":" + q(kOther) +
                             ",\"detail1\":\"\",\"detail2\":" +
                             (encrypted ? q(encrypt(c.detail2)) : "\"" + c.detail2 + "\"") +
                             (encrypted ? ",\"cipher\":" + q(std::string("cbc-aes-256|") + kIv) : "") + "}";
    ASSERT_TRUE(apply(encrypted ? json : json));
    EXPECT_EQ(text("select " + c.column + " from users where id = 2"), c.expected);
    EXPECT_EQ(text("select userId || '/' || subjectId from events where serverId = " + std::to_string(id)), "1/2");
  }
}

}  // namespace
