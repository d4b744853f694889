/*
 * Versions, trash and restore on real folders and a real database: local
 * availability switched off and on for a sub-tree (siblings whose names a
 * pattern would confuse stay alone; a file changed here is kept) and for a
 * single version; a past version requested and placed into its restore
 * path; undelete from the trash, refused while a live file holds the path;
 * zapping past versions; the purge with and without the delete right.
 * Events are read from the instance's queue (it is not started).
 */
#include "kx_versions.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx_activity.h"
#include "kx_db.h"
#include "kx_engine.h"
#include "kx_events.h"
#include "kx_files.h"
#include "kx_fixture.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vxec.h"


namespace {

constexpr const char kUid[] = "ubox1ubox1ubox1ubox1ubox1ubox1ub";
constexpr int64_t kMtime = 1600000000;
constexpr const char kMtimeText[] = "2020-09-13 12:26:40";
/* SHA-1 of "hello". */
constexpr const char kHelloSum[] = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";

class KxVersions : public kxtest::BoxRootTest {
 protected:
  void SetUp() override {
    BoxRootTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(vuMkdir((root_ + "/box").c_str(), 0755, true), VXEC_OK);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
    exec(
        kx::format("insert into boxes (id, providerUrl, providerVersion, "
                   "serverId, uid, name, boxKey, email, "
                   "accessCode, state) values (1, 'https://p.example/', "
                   "'5.2.0', 17, '%s', 'box', 'key', "
                   "'me@x.example', 'code', 0x10)",
                   kUid));
    exec(
        "insert into users (id, boxId, roleId, email, name) values (7, 1, 5, "
        "'me@x.example', 'Me')");
    exec(
        "insert into files (id, folderId, boxId, nodeId, serverId, name, "
        "perms, state) values (1, 0, 1, 11, 21, '', "
        "0x2004000, 0x18)");
  }

  void exec(const std::string &sql) { kx::dbExec(kx::threadDb(ctx_), {sql}); }
  int64_t num(const std::string &sql) {
    const char *text = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &text);
    const int64_t value = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return value;
  }
  std::vector<kx::AppEvent> takeEvents(int32_t type = 0) {
    std::lock_guard lock(ctx_->e->evMux);
    std::vector<kx::AppEvent> taken;
    for (const kx::AppEvent &ev : ctx_->e->appEvs) {
      if (type == 0 || ev.type == type) taken.push_back(ev);
    }
    ctx_->e->appEvs.clear();
    return taken;
  }
  static std::vector<std::string> texts(const std::vector<kx::AppEvent> &events) {
    std::vector<std::string> out;
    for (const kx::AppEvent &ev : events) out.push_back(ev.text);
    std::sort(out.begin(), out.end());
    return out;
  }

  void folderRow(int64_t id, int64_t folderId, const std::string &name) {
    exec(
        kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, "
                   "perms, state, objectName) "
                   "values (%lld, %lld, 1, %lld, %lld, '%s', 0x2004000, 0x18, 'fo%lld')",
                   static_cast<long long>(id), static_cast<long long>(folderId), static_cast<long long>(id + 100),
                   static_cast<long long>(id + 200), name.c_str(), static_cast<long long>(id)));
  }
  /* A file row with `versions` versions (ids id*10+1...; the last current),
   * each "hello" of kMtime; on disk and in the cache when `local`. */
  void fileRow(int64_t id, int64_t folderId, const std::string &name, int versions, bool local,
               uint32_t extraPerms = 0) {
    exec(
        kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, "
                   "perms, state, versionId, "
                   "objectName) values (%lld, %lld, 1, %lld, %lld, '%s', %u, %d, %lld, "
                   "'fo%lld')",
                   static_cast<long long>(id), static_cast<long long>(folderId), static_cast<long long>(id + 100),
                   static_cast<long long>(id + 200), name.c_str(), 0x2002000u | extraPerms, local ? 0x10 : 0,
                   static_cast<long long>(id * 10 + versions), static_cast<long long>(id)));
    for (int v = 1; v <= versions; ++v) {
      const long long vid = id * 10 + v;
      exec(kx::format(
          "insert into versions (id, microTime, fileId, serverId, "
          "size, modDate, chkSum, userId, "
          "objectName, state) values (%lld, %lld, %lld, 5, 5, "
          "'%s', '%s', 7, 'obj%lld', %d)",
          vid, vid, static_cast<long long>(id), kMtimeText, kHelloSum, vid, local && v == versions ? 0x100028 : 0));
      if (local) kxtest::writeFile(cachePath(vid), "hello");
    }
    if (local) put(name, "hello");
  }
  std::string put(const std::string &name, const std::string &text) {
    const std::string path = root_ + "/box/" + name;
    kxtest::writeFile(path, text);
    struct timeval tv[2] = {{kMtime, 0}, {kMtime, 0}};
    EXPECT_EQ(utimes(path.c_str(), tv), 0);
    return path;
  }
  std::string cachePath(long long versionId) {
    vu::UniqueText path(kx::getCachePath(ctx_, kUid, ("obj" + std::to_string(versionId)).c_str()));
    return path.get();
  }
  int64_t fileState(int64_t id) { return num("select state from files where id = " + std::to_string(id)); }
  int64_t versionState(int64_t id) { return num("select state from versions where id = " + std::to_string(id)); }
};

TEST_F(KxVersions, LocalAvailabilityOffForAFolderLeavesLookAlikeSiblingsAlone) {
  for (const char *folder : {"a_b", "a_b/sub", "axb", "A_B", "a_bc"})
    ASSERT_EQ(vuMkdir((root_ + "/box/" + folder).c_str(), 0755, true), VXEC_OK);
  folderRow(2, 1, "a_b");
  folderRow(3, 2, "a_b/sub");
  folderRow(4, 1, "axb");
  folderRow(5, 1, "A_B");
  folderRow(6, 1, "a_bc");
  fileRow(10, 2, "a_b/one.txt", 2, true);
  fileRow(11, 3, "a_b/sub/two.txt", 1, true);
  fileRow(12, 2, "a_b/changed.txt", 1, true);
  put("a_b/changed.txt", "edited here, not posted yet");
  fileRow(13, 4, "axb/three.txt", 1, true);
  fileRow(14, 5, "A_B/four.txt", 1, true);
  fileRow(15, 6, "a_bc/five.txt", 1, true);

  ASSERT_EQ(kx::setSubscribe(ctx_, 1, "box", "a_b", false, nullptr, 0), VXEC_OK);
  EXPECT_FALSE(vuFileExists((root_ + "/box/a_b/one.txt").c_str()));
  EXPECT_FALSE(vuFileExists((root_ + "/box/a_b/sub/two.txt").c_str()));
  EXPECT_FALSE(vuFileExists(cachePath(102).c_str()));
  EXPECT_FALSE(vuFileExists(cachePath(111).c_str()));
  EXPECT_EQ(kxtest::readFile(root_ + "/box/a_b/changed.txt"), "edited here, not posted yet")
      << "a local change not yet posted is never removed";
  for (int64_t id : {10, 11, 12}) EXPECT_EQ(fileState(id) & 0x10, 0) << id;
  EXPECT_EQ(versionState(102) & 0x100028, 0);
  EXPECT_EQ(fileState(2) & 0x10, 0x10) << "folder rows keep their bits";
  for (const char *name : {"axb/three.txt", "A_B/four.txt", "a_bc/five.txt"}) {
    EXPECT_TRUE(vuFileExists((root_ + "/box/" + name).c_str())) << name;
  }
  for (int64_t id : {13, 14, 15}) {
    EXPECT_EQ(fileState(id) & 0x10, 0x10) << id;
    EXPECT_EQ(versionState(id * 10 + 1), 0x100028) << id;
    EXPECT_TRUE(vuFileExists(cachePath(id * 10 + 1).c_str())) << id;
  }
  EXPECT_EQ(texts(takeEvents(kx::kEventModified)),
            (std::vector<std::string>{"box/a_b", "box/a_b/one.txt", "box/a_b/sub/two.txt"}));

  /* On again: every file below gains the bit, the siblings stay as they are. */
  exec("update files set state = 0 where id in (13, 14, 15)");
  ASSERT_EQ(kx::setSubscribe(ctx_, 1, "box", "a_b", true, nullptr, 0), VXEC_OK);
  for (int64_t id : {10, 11, 12}) EXPECT_EQ(fileState(id) & 0x10, 0x10) << id;
  for (int64_t id : {13, 14, 15}) EXPECT_EQ(fileState(id), 0) << id;
  EXPECT_TRUE(ctx_->e->checkVersions.load());

  /* The box root selects the whole box; an unknown path changes nothing. */
  ASSERT_EQ(kx::setSubscribe(ctx_, 1, "box", "", true, nullptr, 0), VXEC_OK);
  for (int64_t id : {13, 14, 15}) EXPECT_EQ(fileState(id), 0x10) << id;
  takeEvents();
  EXPECT_EQ(kx::setSubscribe(ctx_, 1, "box", "nowhere", false, nullptr, 0), VXEC_OK);
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(kx::setSubscribe(ctx_, 0, "box", "a_b", false, nullptr, 0), VXEC_INVALID_PARAMETER);
}

TEST_F(KxVersions, PastVersionIsRequestedSwitchedOffAndPlacedIntoItsRestorePath) {
  fileRow(10, 1, "report.pdf", 3, true);
  /* Requests: the action picks the bits; other actions and unknown ids fail. */
  struct Case {
    int32_t action;
    int64_t versionId;
    int32_t rc;
    int64_t bits;
  } cases[] = {
      {kx::kEventOpenReq, 101, VXEC_OK, 0x1020},
      {kx::kEventSaveTo, 102, VXEC_OK, 0x3020},
      {1, 101, VXEC_INVALID_PARAMETER, 0x1020},
      {kx::kEventOpenReq, 999, VXEC_FILE_NOT_FOUND, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(kx::getPastVersion(ctx_, c.versionId, c.action), c.rc);
    EXPECT_EQ(versionState(c.versionId), c.bits);
  }
  EXPECT_TRUE(ctx_->e->checkPastVersions.load());
  EXPECT_EQ(texts(takeEvents(kx::kEventVersionChanged)),
            (std::vector<std::string>{"box/report.pdf", "box/report.pdf"}));

  /* Placing: the cache copy is copied to the restore path, named with the
   * version's number. */
  kxtest::writeFile(cachePath(101), "first");
  ASSERT_EQ(kx::restoreVersion(ctx_, 1, 101, 0x1020), VXEC_OK);
  /* The restore folder, the box, the version, the name with its number. */
  const std::string restore = ctx_->e->restoreDir + "/" + kUid + "/101/report_1.pdf";
  EXPECT_EQ(kxtest::readFile(restore), "first");
  auto opened = takeEvents(kx::kEventOpenReq);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].stuff, 101);
  EXPECT_EQ(opened[0].text, restore);
  ASSERT_EQ(kx::restoreVersion(ctx_, 1, 102, 0x3020), VXEC_OK);
  EXPECT_EQ(takeEvents(kx::kEventSaveTo).size(), 1u);
  EXPECT_EQ(kx::restoreVersion(ctx_, 1, 999, 0x1020), VXEC_PARAMETER_NOT_SET);
  vuFileRemove(cachePath(102).c_str());
  EXPECT_EQ(kx::restoreVersion(ctx_, 1, 102, 0x1020), VXEC_CANT_OPEN_FILE);

  /* Off for one version: subscribed and downloaded go, the fetch request
   * stays; its cache and restore copies go. */
  exec("update versions set state = 0x1028 where id = 101");
  ASSERT_EQ(kx::getPastVersion(ctx_, 101, 0), VXEC_OK);
  EXPECT_EQ(versionState(101), 0x1000);
  EXPECT_FALSE(vuFileExists(restore.c_str()));
  EXPECT_FALSE(vuFileExists(cachePath(101).c_str()));
  EXPECT_TRUE(vuFileExists(cachePath(103).c_str())) << "the current version's copy stays";
}

TEST_F(KxVersions, TrashRecoverPlacesTheNewestVersionUnlessThePathIsTaken) {
  fileRow(10, 1, "gone.txt", 2, false, 0x800000);
  ASSERT_EQ(kx::recoverVersion(ctx_, 10, kx::kVersionRestore), VXEC_OK);
  EXPECT_EQ(versionState(102), 0x201020) << "the newest version is asked for";
  EXPECT_EQ(versionState(101), 0);
  EXPECT_TRUE(ctx_->e->checkPastVersions.load());

  /* The download thread fetched it: it lands in the box folder. */
  ASSERT_EQ(vuMkdir((root_ + "/box").c_str(), 0755, true), VXEC_OK);
  exec("update files set name = 'deep/gone.txt' where id = 10");
  kxtest::writeFile(cachePath(102), "back again");
  ASSERT_EQ(kx::restoreVersion(ctx_, 1, 102, 0x201020), VXEC_OK);
  EXPECT_EQ(kxtest::readFile(root_ + "/box/deep/gone.txt"), "back again");
  EXPECT_FALSE(vuFileExists(cachePath(102).c_str()));
  EXPECT_EQ(texts(takeEvents(kx::kEventFileRestored)), std::vector<std::string>{"box/deep/gone.txt"});

  /* A live file took the path: 324 with a warning, nothing changes. */
  fileRow(20, 1, "deep/gone.txt", 1, true);
  exec("update versions set state = 0 where fileId = 10");
  EXPECT_EQ(kx::recoverVersion(ctx_, 10, kx::kVersionRestore), VXEC_FILE_EXISTS);
  EXPECT_EQ(versionState(102), 0);
  auto warnings = takeEvents(kx::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].stuff, VXEC_FILE_EXISTS);
  EXPECT_EQ(warnings[0].text, "{\"file\":\"box/deep/gone.txt\"}");
  /* ... also when the fetch was already on its way. */
  kxtest::writeFile(cachePath(102), "back again");
  kxtest::writeFile(root_ + "/box/deep/gone.txt", "the live one");
  ASSERT_EQ(kx::restoreVersion(ctx_, 1, 102, 0x201020), VXEC_OK);
  EXPECT_EQ(kxtest::readFile(root_ + "/box/deep/gone.txt"), "the live one");
  EXPECT_EQ(takeEvents(kx::kEventWarning).size(), 1u);

  EXPECT_EQ(kx::recoverVersion(ctx_, 0, kx::kVersionRestore), VXEC_INVALID_PARAMETER);
  exec(
      "insert into files (id, folderId, boxId, name, perms, objectName) "
      "values (30, 1, 1, 'empty.txt', 0x802000, 'fo30')");
  EXPECT_EQ(kx::recoverVersion(ctx_, 30, kx::kVersionRestore), VXEC_FILE_NOT_FOUND);
}

TEST_F(KxVersions, ZapPastMarksOnlyAKeptFileWithPastVersions) {
  ASSERT_EQ(vuMkdir((root_ + "/box/docs").c_str(), 0755, true), VXEC_OK);
  folderRow(2, 1, "docs");
  fileRow(10, 2, "docs/many.txt", 3, true);
  fileRow(11, 2, "docs/one.txt", 1, true);
  fileRow(12, 2, "docs/remote.txt", 3, false);
  struct Case {
    const char *path;
    int32_t rc;
  } cases[] = {{"docs/one.txt", VXEC_OK},
               {"docs/remote.txt", VXEC_OK},
               {"docs", VXEC_PATH_IS_FOLDER},
               {"docs/none.txt", VXEC_FILE_NOT_FOUND},
               {"", VXEC_PARAMETER_NOT_SET}};
  for (const Case &c : cases) EXPECT_EQ(kx::zapPast(ctx_, 1, c.path), c.rc) << c.path;
  for (int64_t id : {11, 12}) EXPECT_EQ(fileState(id) & 0x400000, 0) << id;
  static const char *const sql = "select filePart from activity where id = 2";
  kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
  EXPECT_EQ(dbNextRow(st), SQLITE_DONE) << "nothing queued for files without past versions to drop";
  kx::dbFreeQuery(st);
  EXPECT_EQ(kx::zapPastOf(ctx_, kUid, "docs/many.txt"), VXEC_OK);
  EXPECT_EQ(fileState(10) & 0x400000, 0x400000);
  st = dbPrepare(ctx_->e->actdb.get(), &sql);
  ASSERT_EQ(dbNextRow(st), SQLITE_ROW) << "the folder is queued for the folder threads";
  EXPECT_EQ(kx::dbColString(st, 0), "docs");
  kx::dbFreeQuery(st);
}

TEST_F(KxVersions, PurgeIsRecordedForThePushThreadOnlyWithTheDeleteRight) {
  fileRow(10, 1, "old.txt", 1, false, 0x800000);
  exec(
      "insert into boxes (id, providerUrl, serverId, uid, name, boxKey, "
      "email, accessCode) values (2, "
      "'https://p.example/', 18, 'ubox2ubox2ubox2ubox2ubox2ubox2ub', 'other', "
      "'key', 'me@x.example', 'code')");
  exec("insert into users (boxId, roleId, email) values (2, 4, 'me@x.example')");
  exec(
      "insert into users (boxId, roleId, email) values (2, 5, "
      "'owner@x.example')");

  EXPECT_EQ(kx::serverDelete(ctx_, "ubox2ubox2ubox2ubox2ubox2ubox2ub", 10), VXEC_INSUFFICIENT_PERMS)
      << "role 4 may write but not delete";
  EXPECT_EQ(kx::serverDelete(ctx_, nullptr, 10), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kx::serverDelete(ctx_, kUid, 99), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(num("select count(*) from events"), 0);
  EXPECT_FALSE(ctx_->e->pushRequest.load());

  ASSERT_EQ(kx::serverDelete(ctx_, kUid, 10), VXEC_OK);
  EXPECT_EQ(num("select count(*) from events where boxId = 1 and type = 8 and "
                "userId = 7 and subjectId = 10"),
            1);
  auto deleted = takeEvents(kx::kEventDeleted);
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].stuff, 0x2802000);
  EXPECT_EQ(deleted[0].text, "box/old.txt");
  EXPECT_TRUE(ctx_->e->pushRequest.load());
}

/* An author's engine that gives up a version (a further chunk refused)
 * posts the content again from the same parent; the provider keeps the
 * given-up record with chunk 1 only. Such a version is not offered for a
 * fetch: a request on it ends at once with 60, one asked for before the
 * later version arrived ends when it does, and an undelete takes the later
 * one. Versions of one chunk, versions of other authors and the newest of
 * an author stay as they are. */
TEST_F(KxVersions, AVersionItsAuthorGaveUpIsNeverFetched) {
  constexpr long long kTwoChunks = static_cast<long long>(kx::kChunkPlainSize) + 1000;
  exec("insert into users (id, boxId, roleId, email, name) values (8, 1, 4, 'other@x.example', 'Other')");
  struct Row {
    long long id, microTime, size, userId;
    const char *parent;
  };
  const auto versions = [&](int64_t fileId, const char *name, std::vector<Row> rows) {
    exec(kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, versionId, "
                    "objectName) values (%lld, 1, 1, %lld, %lld, '%s', 0x2002000, 0x10, %lld, 'fo%lld')",
                    static_cast<long long>(fileId), static_cast<long long>(fileId + 100),
                    static_cast<long long>(fileId + 200), name, rows.back().id, static_cast<long long>(fileId)));
    for (const Row &r : rows) {
      exec(kx::format("insert into versions (id, microTime, fileId, serverId, size, modDate, chkSum, userId, parent, "
                      "objectName, state) values (%lld, %s, %lld, 5, %lld, '%s', '%s', %lld, '%s', 'obj%lld', 0)",
                      r.id, r.microTime < 0 ? "null" : std::to_string(r.microTime).c_str(),
                      static_cast<long long>(fileId), r.size, kMtimeText, kHelloSum, r.userId, r.parent, r.id));
    }
  };
  versions(10, "big.bin", {{101, 1, 5, 7, ""}, {102, 2, kTwoChunks, 7, "obj101"}, {103, 3, kTwoChunks, 7, "obj101"}});
  versions(20, "small.txt", {{201, 1, 5, 7, ""}, {202, 2, 5, 7, "obj201"}, {203, 3, 5, 7, "obj201"}});
  versions(30, "both.bin", {{301, 1, kTwoChunks, 7, ""}, {302, 2, kTwoChunks, 8, ""}});
  /* Posted again here, not yet confirmed: the earlier one is given up. */
  versions(40, "mine.bin", {{401, 1, kTwoChunks, 7, ""}, {402, -1, kTwoChunks, 7, ""}});
  const struct {
    int64_t versionId;
    bool withdrawn;
  } cases[] = {{101, false}, {102, true}, {103, false}, {201, false}, {202, false}, {203, false},
               {301, false}, {302, false}, {401, true},  {402, false}};
  for (const auto &c : cases) EXPECT_EQ(kx::versionWithdrawn(ctx_, c.versionId), c.withdrawn) << c.versionId;

  /* Asked for now: refused at once, nothing changes; the reason is left
   * for the public call to settle, not logged on the way. */
  for (int32_t action : {kx::kEventOpenReq, kx::kEventSaveTo}) {
    kxtest::LogCapture log(VU_LOG_WARN);
    tkClearError();
    EXPECT_EQ(kx::getPastVersion(ctx_, 102, action), VXEC_FILE_NOT_FOUND) << action;
    EXPECT_STREQ(kxErrorJson(), "{\"file\":\"box/big.bin\"}");
    EXPECT_NE(std::string(ytkLastError()).find("version 102 of 'box/big.bin' cannot be fetched"), std::string::npos)
        << ytkLastError();
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
  EXPECT_EQ(kx::recoverVersion(ctx_, 102, kx::kVersionSaveAs), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(versionState(102), 0);
  EXPECT_EQ(kx::getPastVersion(ctx_, 102, 0), VXEC_OK) << "switching off stays possible";
  EXPECT_EQ(kx::getPastVersion(ctx_, 202, kx::kEventOpenReq), VXEC_OK);
  EXPECT_EQ(versionState(202), 0x1020);

  /* Asked for before the later version came: the request ends with a warning. */
  exec("update versions set state = 0x201020 where id = 102");
  exec("update versions set state = 0x1020 where id = 103");
  std::vector<std::string> warnings;
  {
    kxtest::LogCapture log(VU_LOG_WARN);
    warnings = kx::dropWithdrawnRequests(ctx_, 10);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_NE(log.text().find("version 102 of 'box/big.bin' cannot be fetched"), std::string::npos) << log.text();
  }
  EXPECT_EQ(warnings, std::vector<std::string>{"{\"file\":\"box/big.bin\"}"});
  EXPECT_EQ(versionState(102), 0);
  EXPECT_EQ(versionState(103), 0x1020) << "the later version's request stays";
  EXPECT_TRUE(kx::dropWithdrawnRequests(ctx_, 10).empty());

  /* An undelete takes the newest version its author kept. */
  exec("update versions set state = 0");
  exec("update files set perms = perms | 0x800000 where id = 40");
  ASSERT_EQ(kx::recoverVersion(ctx_, 40, kx::kVersionRestore), VXEC_OK);
  EXPECT_EQ(versionState(402), 0x201020);
  EXPECT_EQ(versionState(401), 0);
}

}  // namespace
