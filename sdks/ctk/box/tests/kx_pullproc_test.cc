/*
 * Pull processing against the provider emulator: another member ("bob")
 * pushes records through box.php, and one pull brings them into this
 * engine's database and box folder. Malicious and broken records are
 * skipped without touching anything outside the box. Also the pull queue's
 * dequeue, back-off and release with real pulls, and a pull whose
 * transaction is lost after a pause for room.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cc_conventions.h"
#include "cc_encoding.h"
#include "cc_symmetric.h"
#include "kx_activity.h"
#include "kx_api_files.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_folder.h"
#include "kx_life.h"
#include "kx_proto.h"
#include "kx_proto_fixture.h"
#include "kx_pull.h"
#include "kx_pullproc.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "kx_versions.h"
#include "small_fs.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_list.h"

namespace {

using kxtest::kBoxKey;

constexpr char kBob[] = "bob@vxpeers.test";
constexpr char kBobCode[] = "AC-bob-0042";

/* Hexadecimal ciphertext of raw bytes under the box key and `iv` (zero
 * padding), so that a name can hold a NUL. */
std::string encryptBytes(const std::string &plain, const std::string &iv, const char *key = kBoxKey) {
  size_t size = ccEncryptedSize("cbc-aes-256", plain.size(), CC_ENC_HEX, CC_PAD_ZEROS);
  std::string out(size, '\0');
  EXPECT_EQ(ccEncryptBytes("cbc-aes-256", plain.data(), plain.size(), key, out.data(), &size, CC_PAD_ZEROS, CC_ENC_HEX,
                           iv.c_str()),
            VXEC_OK);
  out.resize(strlen(out.c_str()));
  return out;
}

class PullProcTest : public kxtest::BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    if (HasFatalFailure()) return;
    root_ = tmp_ / "root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
    emu_->AddBoxMember(serverId_, kBob, kBobCode, 4);
    kx::makePullData(ctx_);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
    kx::loadDlQueue(ctx_);
  }

  /* Sends one push as bob (or the member `email` with `accessCode`); the
   * reply's "id" (0 on failure). */
  int64_t pushAsBob(const std::string &fields, const std::string *chunkFile = nullptr, const char *email = kBob,
                    const char *accessCode = kBobCode) {
    const std::string request = "{\"op\":\"push\",\"clientOs\":\"osx\",\"clientVersion\":\"t\",\"boxId\":" +
                                std::to_string(serverId_) + ",\"email\":\"" + email + "\",\"accessCode\":\"" +
                                accessCode + "\"," + fields + "}";
    int32_t code = VXEC_OK;
    vu::UniqueJson reply = kx::postToBox(ctx_, uids_[1].c_str(), 1, 4, urlSl_.c_str(), request.c_str(),
                                         chunkFile == nullptr ? nullptr : chunkFile->c_str(), &code);
    EXPECT_EQ(code, VXEC_OK) << fields;
    if (reply == nullptr) return 0;
    int32_t status = VXEC_OK;
    return vuJsonKeyInt(reply.get(), "id", &status);
  }

  /* A file or folder record named by the raw bytes `name`. */
  int64_t pushFile(const std::string &name, uint32_t perms, int64_t folderId, const char *key = kBoxKey) {
    const std::string iv = "00112233445566778899AABBCCDDEEFF";
    return pushAsBob("\"dataType\":\"newFile\",\"name\":\"" + encryptBytes(name, iv, key) +
                     "\",\"cipher\":\"cbc-aes-256|" + iv + "\",\"perms\":" + std::to_string(perms) +
                     ",\"folderNodeId\":1,\"folderId\":" + std::to_string(folderId));
  }

  /* An empty version of file `fileId` by bob (or `email` with `code`). */
  int64_t pushEmptyVersion(int64_t fileId, const char *email = kBob, const char *code = kBobCode) {
    const std::string iv = "0F0E0D0C0B0A09080706050403020100";
    unsigned char block[16];
    size_t size = sizeof block;
    EXPECT_EQ(ccEncryptBytes("cbc-aes-256", "", 0, kBoxKey, block, &size, CC_PAD_PKCS, CC_ENC_RAW, iv.c_str()),
              VXEC_OK);
    const std::string chunk(reinterpret_cast<char *>(block), size);
    vu::UniqueText sum(tkSha1Mem(chunk.data(), chunk.size()));
    std::string upper = sum.get();
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    const std::string path = tmp_ / "chunk";
    kxtest::writeFile(path, chunk);
    return pushAsBob("\"dataType\":\"updateFile\",\"nodeId\":1,\"fileId\":" + std::to_string(fileId) +
                         ",\"size\":0,\"parent\":\"\",\"modDate\":\"2026-01-02 03:04:05\",\"chkSum\":"
                         "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\",\"chunkName\":\"1_" +
                         upper + "\",\"cipher\":\"cbc-aes-256|" + iv + "\"",
                     &path, email, code);
  }

  int32_t pullOnce(bool *more) { return kx::pullProcessor(ctx_, uids_[1].c_str(), more); }

  /* Pulls until the provider has no more; the number of requests. */
  int pullAll() {
    int runs = 0;
    bool more = true;
    while (more && runs < 50) {
      EXPECT_EQ(pullOnce(&more), VXEC_OK);
      ++runs;
    }
    return runs;
  }

  int64_t count(const std::string &sql) { return std::stoll(dbText(sql)); }

  std::string root_;
};

TEST_F(PullProcTest, SeededRecordsReachTheDatabaseAndTheBoxFolder) {
  const int64_t top = pushFile("", 0x4000, 0);
  const int64_t docs = pushFile("docs", 0x4000, top);
  pushFile("docs/sub", 0x4000, docs);
  const int64_t file = pushFile("docs/a.txt", 0x2000, docs);
  pushEmptyVersion(file);
  takeEvents();

  EXPECT_EQ(pullAll(), 1);

  EXPECT_EQ(dbText("select group_concat(name, '|') from (select name from files where boxId = 1 order by id)"),
            "|docs|docs/sub|docs/a.txt");
  EXPECT_EQ(dbText("select p.name from files f join files p on p.id = f.folderId where f.serverId = " +
                   std::to_string(file)),
            "docs");
  struct stat st;
  EXPECT_EQ(stat((root_ + "/alpha/docs/sub").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(stat((root_ + "/alpha/docs/a.txt").c_str(), &st), 0) << "a file comes with its download";
  EXPECT_EQ(dbText("select u.email from versions v join users u on u.id = v.userId"), kBob);
  EXPECT_EQ(dbText("select count(*) from users where boxId = 1 and email = '" + std::string(kBob) + "'"), "1");
  EXPECT_GT(kx::getPullId(ctx_, 1, kx::kPullVersions, 1), 0);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullFiles, 1), file);
  EXPECT_NE(dbText("select microTime from boxes where id = 1"), "0");
  std::vector<std::string> created;
  for (const kx::AppEvent &ev : takeEvents(kx::kEventCreated)) created.push_back(ev.text);
  EXPECT_EQ(created, (std::vector<std::string>{"alpha/", "alpha/docs", "alpha/docs/sub", "alpha/docs/a.txt"}));

  /* The next request names what this one brought: nothing comes twice. */
  bool more = true;
  EXPECT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_FALSE(more);
  const std::vector<vxpeers::BoxRequestRecord> requests = emu_->BoxRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().data.find("\"files\":[" + std::to_string(file) + "]"), std::string::npos)
      << requests.back().data;
}

/* A folder that got back only this engine's own new file records is left due
 * (their versions waited only for the ids), and one that got another
 * member's new file is not held for a folder run before its download; a
 * file record whose file is here already makes the folder settle. Only
 * that one counts as a change of the folder's entries, which a folder run
 * in it then gives up for. */
TEST_F(PullProcTest, FileRecordsThatChangeNothingHereLeaveTheFolderUnsettled) {
  const int64_t top = pushFile("", 0x4000, 0);
  const int64_t docs = pushFile("docs", 0x4000, top);
  pullAll();
  const std::string docsId = dbText("select id from files where boxId = 1 and name = 'docs'");
  uint64_t changes = kx::pulledChanges(ctx_, std::stoll(docsId));
  const auto changed = [&] {
    const uint64_t was = changes;
    changes = kx::pulledChanges(ctx_, std::stoll(docsId));
    return changes != was;
  };
  const auto activity = [&] {
    const char *sql = "select timeStamp from activity where id = ?";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    kx::dbBindInt(st, 1, std::stoll(docsId));
    const int64_t stamp = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    kx::dbExec(ctx_->e->actdb.get(), {"delete from activity"});
    return stamp;
  };
  activity();
  const sec_t now = kx::engineNowSec(ctx_);

  pushFile("docs/theirs.txt", 0x2000, docs);
  bool more = true;
  ASSERT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_LT(activity(), now) << "another member's new file: its download need not wait for a folder run";
  EXPECT_FALSE(changed()) << "another member's new file";
  ASSERT_EQ(mkdir((root_ + "/alpha/docs").c_str(), 0755) == 0 || errno == EEXIST, true);
  kxtest::writeFile(root_ + "/alpha/docs/here.txt", "here");
  pushFile("docs/here.txt", 0x2000, docs);
  ASSERT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_GE(activity(), now) << "a record of a file already here: the folder settles";
  EXPECT_TRUE(changed()) << "a record of a file already here";

  pushFile("docs/own.txt", 0x2000, docs);
  /* The record is this engine's: mark the row it is pulled into as posted
   * from here before the pull stores it. */
  kx::dbExec(kx::threadDb(ctx_), {"create temp trigger ownRecord after insert on files when new.name = 'docs/own.txt' "
                                  "begin update files set state = state | 0x1000000 where id = new.id; end"});
  ASSERT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_EQ(dbText("select state & 0x1000000 from files where name = 'docs/own.txt'"), "16777216");
  const int64_t due = activity();
  EXPECT_GT(due, 0);
  EXPECT_LE(due, kx::engineNowSec(ctx_) - kx::kActQuietSeconds) << "its own record: due at once";
  EXPECT_FALSE(changed()) << "its own record";

  /* This engine's own new folder: the files put into it waited only for its
   * ids, so the folder is due at once too, not after another quiet time. */
  ASSERT_EQ(mkdir((root_ + "/alpha/docs/mine").c_str(), 0755), 0);
  pushFile("docs/mine", 0x4000, docs);
  kx::dbExec(kx::threadDb(ctx_), {"create temp trigger ownFolder after insert on files when new.name = 'docs/mine' "
                                  "begin update files set state = state | 0x1000000 where id = new.id; end"});
  ASSERT_EQ(pullOnce(&more), VXEC_OK);
  const auto folderActivity = [&] {
    const std::string id = dbText("select id from files where boxId = 1 and name = 'docs/mine'");
    const char *sql = "select timeStamp, folderChange from activity where id = ?";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    kx::dbBindInt(st, 1, std::stoll(id));
    std::pair<int64_t, int64_t> row{-1, -1};
    if (dbNextRow(st) == SQLITE_ROW) row = {kx::dbColInt64(st, 0), kx::dbColInt64(st, 1)};
    kx::dbFreeQuery(st);
    return row;
  };
  const auto [folderDue, folderChange] = folderActivity();
  EXPECT_GT(folderDue, 0);
  EXPECT_LE(folderDue, kx::engineNowSec(ctx_) - kx::kActQuietSeconds) << "its own folder: due at once";
  EXPECT_EQ(folderChange, 1) << "its entries are read";
  EXPECT_LT(activity(), now) << "its own folder, already here, changed nothing: the folder above does not settle";
  EXPECT_FALSE(changed()) << "its own folder, already here";
}

/* This engine's own record marks its folder due at once, and the folder run
 * that starts then reads the record's ids on a connection of its own (a
 * version posted from here needs them): the marking comes once the ids are
 * committed. Watched as the activity thread would: at every change of an
 * activity row made after the pull wrote the record's row, another
 * connection reads that row. */
TEST_F(PullProcTest, OwnRecordsMarkTheirFolderOnceTheirIdsAreCommitted) {
  struct Case {
    const char *label;
    const char *name;
    uint32_t perms;
  };
  const Case cases[] = {{"its own file", "docs/own.txt", 0x2000}, {"its own folder", "docs/mine", 0x4000}};
  const int64_t top = pushFile("", 0x4000, 0);
  const int64_t docs = pushFile("docs", 0x4000, top);
  pullAll();
  ASSERT_EQ(mkdir((root_ + "/alpha/docs/mine").c_str(), 0755), 0);
  const char *path = sqlite3_db_filename(kx::threadDb(ctx_)->con, "main");
  ASSERT_NE(path, nullptr);
  sqlite3 *reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path, &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  struct Watch {
    sqlite3 *reader = nullptr;
    std::string name;
    bool written = false; /* the pull wrote a row of the files table */
    int changes = 0, unseen = 0;
  } watch;
  watch.reader = reader;
  sqlite3_update_hook(
      kx::threadDb(ctx_)->con,
      [](void *arg, int, const char *, const char *table, sqlite3_int64) {
        if (strcmp(table, "files") == 0) static_cast<Watch *>(arg)->written = true;
      },
      &watch);
  sqlite3_update_hook(
      ctx_->e->actdb->con,
      [](void *arg, int, const char *, const char *, sqlite3_int64) {
        auto *w = static_cast<Watch *>(arg);
        if (!w->written) return;
        ++w->changes;
        const std::string sql = "select count(*) from files where serverId > 0 and name = '" + w->name + "'";
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(w->reader, sql.c_str(), -1, &st, nullptr);
        if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != 1) ++w->unseen;
        sqlite3_finalize(st);
      },
      &watch);
  for (const Case &k : cases) {
    watch.name = k.name;
    watch.written = false;
    watch.changes = watch.unseen = 0;
    pushFile(k.name, k.perms, docs);
    const std::string trigger = std::string("create temp trigger ownRecord after insert on files when new.name = '") +
                                k.name + "' begin update files set state = state | 0x1000000 where id = new.id; end";
    kx::dbExec(kx::threadDb(ctx_), {"drop trigger if exists ownRecord", trigger});
    bool more = true;
    ASSERT_EQ(pullOnce(&more), VXEC_OK) << k.label;
    EXPECT_GT(watch.changes, 0) << k.label << ": the folder is marked";
    EXPECT_EQ(watch.unseen, 0) << k.label << ": a marking came before the record's ids were committed";
  }
  sqlite3_update_hook(kx::threadDb(ctx_)->con, nullptr, nullptr);
  sqlite3_update_hook(ctx_->e->actdb->con, nullptr, nullptr);
  kx::dbExec(kx::threadDb(ctx_), {"drop trigger if exists ownRecord"});
  sqlite3_close(reader);
}

/* The user renamed a folder twice within seconds, and the folder run took
 * the first new name for a new folder: this engine posted "m0687", and the
 * second rename, to "m0829", waits for that record's ids. The pull that
 * brings the record back finds the folder gone from its name: the user's
 * rename wins. No "m0687" is made or told of, and the folder above runs
 * again and posts the rename, which the rows keep. The same record pulled
 * once more after the rename went (the row named otherwise by then) makes
 * nothing either. */
TEST_F(PullProcTest, AnOwnFolderRenamedAgainBeforeItsRecordCameBackIsNotMadeAgain) {
  pushFile("", 0x4000, 0);
  pullAll();
  const std::string top = dbText("select id from files where boxId = 1 and name = ''");
  ASSERT_NE(top, "<none>");
  const std::string box = root_ + "/alpha";
  /* The folder runs see every entry settled. */
  kx::setTestClock(ctx_, (time(nullptr) + 100) * 1000);
  const auto runTop = [&] {
    kx::dbExec(ctx_->e->actdb.get(), {"insert or replace into activity (id, boxId, filePart, orderStamp, serverId, "
                                      "state) values (" + top + ", 1, '', 1, 5, 18)"});
    return kx::folderRun(ctx_, 1, std::stoll(top), "", false).rc;
  };
  const auto requestsOf = [&](const char *dataType) {
    std::vector<vxpeers::BoxRequestRecord> out;
    for (const vxpeers::BoxRequestRecord &req : emu_->BoxRequests()) {
      if (req.data_type == dataType) out.push_back(req);
    }
    return out;
  };
  const auto liveNames = [&] {
    return dbText("select group_concat(name, '|') from (select name from files where boxId = 1 and perms & 0x800000 "
                  "= 0 order by name)");
  };

  ASSERT_EQ(mkdir((box + "/m0687").c_str(), 0755), 0);
  ASSERT_EQ(runTop(), VXEC_OK);
  ASSERT_EQ(requestsOf("newFile").size(), 2u) << "the box's folder (bob's) and m0687";
  ASSERT_EQ(dbText("select serverId from files where boxId = 1 and name = 'm0687'"), "-1");
  ASSERT_EQ(rename((box + "/m0687").c_str(), (box + "/m0829").c_str()), 0);
  EXPECT_NE(runTop(), VXEC_OK) << "the rename waits for the ids of m0687's record";
  ASSERT_TRUE(requestsOf("event").empty());
  kx::dbExec(ctx_->e->actdb.get(), {"delete from activity"});
  takeEvents();

  pullAll();
  EXPECT_FALSE(vuFileExists((box + "/m0687").c_str())) << "the folder renamed since is not made again";
  EXPECT_TRUE(vuIsDir((box + "/m0829").c_str()));
  for (const kx::AppEvent &ev : takeEvents(kx::kEventCreated)) EXPECT_NE(ev.text, "alpha/m0687");
  EXPECT_GT(count("select serverId from files where boxId = 1 and name = 'm0687'"), 0) << "the row has its ids";
  {
    const char *sql = "select count(*) from activity where id = ?";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    kx::dbBindInt(st, 1, std::stoll(top));
    EXPECT_EQ(dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : 0, 1) << "the folder above is to run again";
    kx::dbFreeQuery(st);
  }

  ASSERT_EQ(runTop(), VXEC_OK);
  const std::vector<vxpeers::BoxRequestRecord> renames = requestsOf("event");
  ASSERT_EQ(renames.size(), 1u);
  {
    vu::UniqueJson json(vuJsonParse(renames[0].data.c_str(), nullptr));
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(vuJsonKeyInt(json.get(), "type", nullptr), kx::ActivityFileName);
    const std::string iv = std::string(vuJsonKeyStr(json.get(), "cipher", nullptr)).substr(12);
    char *to = nullptr;
    ASSERT_EQ(tkDecryptString("cbc-aes-256", vuJsonKeyStr(json.get(), "detail2", nullptr), kBoxKey, iv.c_str(), &to),
              VXEC_OK);
    EXPECT_STREQ(to, "m0829");
    free(to);
  }
  EXPECT_EQ(requestsOf("newFile").size(), 2u) << "m0829 is the rename of m0687, not a folder of its own";
  EXPECT_EQ(liveNames(), "|m0829");

  /* The rename's echo, then m0687's record once more: the folder is
   * marked under the name it has now. */
  pullAll();
  kx::dbExec(ctx_->e->pulldb.get(), {"delete from pullData where tbl = 1"});
  kx::dbExec(ctx_->e->actdb.get(), {"delete from activity"});
  takeEvents();
  pullAll();
  EXPECT_FALSE(vuFileExists((box + "/m0687").c_str()));
  EXPECT_TRUE(vuIsDir((box + "/m0829").c_str()));
  EXPECT_TRUE(takeEvents(kx::kEventCreated).empty());
  EXPECT_EQ(liveNames(), "|m0829");
  {
    const char *sql = "select filePart from activity where id = ?";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    kx::dbBindInt(st, 1, count("select id from files where boxId = 1 and name = 'm0829'"));
    EXPECT_EQ(dbNextRow(st) == SQLITE_ROW ? kx::dbColString(st, 0) : std::string("<none>"), "m0829");
    kx::dbFreeQuery(st);
  }
  ASSERT_EQ(runTop(), VXEC_OK);
  EXPECT_EQ(requestsOf("newFile").size(), 2u);
  EXPECT_EQ(requestsOf("event").size(), 1u);
}

/* Records of one folder in one reply: a file that is here already makes the
 * folder settle wherever its record stands among them (the first record of
 * a folder is looked at alone, the later ones against the folder's entries,
 * a name in another normal form on disk included); none here leaves it
 * unsettled. */
TEST_F(PullProcTest, AFileAlreadyHereAmongRecordsOfItsFolderMakesItSettle) {
  struct Case {
    const char *label;
    const char *stem;     /* the records' names: stem, 0 to 3, ".txt" */
    int here;             /* the record whose file is on disk; -1: none */
    const char *diskStem; /* its stem on disk, when it differs */
  };
  const Case cases[] = {
      {"none here", "f", -1, nullptr},
      {"the first record's file", "f", 0, nullptr},
      {"the third record's file", "f", 2, nullptr},
      {"the last record's file", "f", 3, nullptr},
      {"the third, in the other normal form on disk", "caf\xC3\xA9", 2, "cafe\xCC\x81"},
  };
  const int64_t top = pushFile("", 0x4000, 0);
  std::vector<int64_t> folders;
  for (size_t c = 0; c < std::size(cases); ++c) {
    folders.push_back(pushFile(std::string("c").append(std::to_string(c)), 0x4000, top));
  }
  pullAll();
  kx::dbExec(ctx_->e->actdb.get(), {"delete from activity"});
  const sec_t now = kx::engineNowSec(ctx_);
  for (size_t c = 0; c < std::size(cases); ++c) {
    const Case &k = cases[c];
    const std::string folder = std::string("c").append(std::to_string(c));
    for (int i = 0; i < 4; ++i) pushFile(folder + "/" + k.stem + std::to_string(i) + ".txt", 0x2000, folders[c]);
    if (k.here >= 0) {
      const std::string stem = k.diskStem != nullptr ? k.diskStem : k.stem;
      kxtest::writeFile(root_ + "/alpha/" + folder + "/" + stem + std::to_string(k.here) + ".txt", "here");
    }
    bool more = true;
    ASSERT_EQ(pullOnce(&more), VXEC_OK) << k.label;
    const std::string id = dbText("select id from files where boxId = 1 and name = '" + folder + "'");
    const char *sql = "select timeStamp from activity where id = ?";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    kx::dbBindInt(st, 1, std::stoll(id));
    const int64_t stamp = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    if (k.here >= 0) {
      EXPECT_GE(stamp, now) << k.label << ": the folder settles";
    } else {
      EXPECT_LT(stamp, now) << k.label << ": nothing here changed";
    }
    EXPECT_EQ(count("select count(*) from files where boxId = 1 and name like '" + folder + "/%'"), 4) << k.label;
  }
}

TEST_F(PullProcTest, BatchesFollowHasMoreAndTheRequestCarriesTheLastIds) {
  emu_->SetBoxFaults("{\"box_pull_batch\": 2}");
  const int64_t top = pushFile("", 0x4000, 0);
  for (int i = 0; i < 5; ++i) pushFile(std::string("f").append(std::to_string(i)), 0x4000, top);
  /* Two members and six files: four batches of two. */
  EXPECT_EQ(pullAll(), 4);
  EXPECT_EQ(count("select count(*) from files where boxId = 1"), 6);
  const std::vector<vxpeers::BoxRequestRecord> requests = emu_->BoxRequests();
  int pulls = 0;
  for (const vxpeers::BoxRequestRecord &req : requests) {
    if (req.op != "pull") continue;
    ++pulls;
    if (pulls == 1) {
      EXPECT_NE(req.data.find("\"boxTime\":1"), std::string::npos) << req.data;
      EXPECT_NE(req.data.find("\"users\":[0],\"files\":[0],\"versions\":[0],\"events\":[0]"), std::string::npos)
          << req.data;
    } else {
      EXPECT_EQ(req.data.find("boxTime"), std::string::npos) << req.data;
    }
  }
  EXPECT_EQ(pulls, 4);
}

TEST_F(PullProcTest, MaliciousPathsAreSkippedAndNothingIsWrittenOutsideTheBox) {
  const int64_t top = pushFile("", 0x4000, 0);
  const std::string outside = tmp_ / "outside";
  const std::vector<std::string> evil = {"../outside",
                                         outside,
                                         "/etc/kxpull-evil",
                                         "a/../../outside",
                                         std::string("ok\0/../../outside", 18),
                                         "a//b",
                                         "./x",
                                         "con",
                                         "x/"};
  for (const std::string &name : evil) pushFile(name, 0x4000, top);
  /* A name under another key decrypts to bytes that are no UTF-8 text. */
  pushFile("../outside", 0x4000, top, "FFEEDDCCBBAA99887766554433221100FFEEDDCCBBAA99887766554433221100");
  pushFile("", 0x2000, top); /* a file record cannot be the box's folder */
  const int64_t good = pushFile("fine", 0x4000, top);

  bool more = true;
  EXPECT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_EQ(dbText("select group_concat(name, '|') from (select name from files where boxId = 1 order by id)"),
            "|fine");
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullFiles, 1), good) << "skipped records do not stall the pull";
  struct stat st;
  EXPECT_NE(stat(outside.c_str(), &st), 0);
  EXPECT_NE(stat("/etc/kxpull-evil", &st), 0);
  EXPECT_NE(stat((root_ + "/outside").c_str(), &st), 0);
  EXPECT_EQ(stat((root_ + "/alpha/fine").c_str(), &st), 0);
}

TEST_F(PullProcTest, ARecordWithAnUnknownFolderIsSkippedAndMarksTheBox) {
  const int64_t top = pushFile("", 0x4000, 0);
  pushFile("nowhere/child", 0x4000, top);
  const int64_t after = pushFile("after", 0x4000, top);
  bool more = true;
  EXPECT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_EQ(count("select count(*) from files where name like 'nowhere%'"), 0);
  struct stat st;
  EXPECT_NE(stat((root_ + "/alpha/nowhere").c_str(), &st), 0);
  EXPECT_EQ(count("select state & 1 from boxes where id = 1"), 1);
  EXPECT_FALSE(takeEvents(kx::kEventError).empty());
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullFiles, 1), after);
}

TEST_F(PullProcTest, RepeatedRecordsAreAppliedOnce) {
  emu_->SetBoxFaults("{\"box_pull_repeat\": true}");
  const int64_t top = pushFile("", 0x4000, 0);
  const int64_t file = pushFile("same.txt", 0x2000, top);
  pushEmptyVersion(file);
  takeEvents();
  bool more = true;
  EXPECT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_EQ(count("select count(*) from files where boxId = 1"), 2);
  EXPECT_EQ(count("select count(*) from versions"), 1);
  EXPECT_EQ(takeEvents(kx::kEventCreated).size(), 2u);
}

TEST_F(PullProcTest, AMillionRecordsAreRefusedWithoutApplyingAny) {
  emu_->SetBoxFaults("{\"box_pull_flood\": 1000000}");
  bool more = true;
  EXPECT_EQ(pullOnce(&more), VXEC_PROTOCOL_ERROR);
  EXPECT_FALSE(more);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullUsers, 1), 0);
}

/* A value of this process's status file in kB ("VmRSS", "VmHWM"), -1 when
 * missing. */
long statusKb(const std::string &field) {
  const std::string status = kxtest::readFile("/proc/self/status");
  const size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + field.size() + 2, nullptr, 10);
}

/* How far this process's peak resident memory rises above what it holds
 * while `work` runs, in bytes. */
template <typename Work>
long peakGrowth(Work work) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long before = statusKb("VmRSS");
  EXPECT_GT(before, 0);
  EXPECT_LE(statusKb("VmHWM") - before, 1024) << "the peak did not start afresh";
  work();
  return (statusKb("VmHWM") - before) * 1024;
}

/* A reply of 97 % of the limit (860,000 records of 38 bytes) is parsed one
 * record at a time: the process's peak resident memory grows by a few
 * times what the reply's text alone takes, where a tree of the whole reply
 * would take some 36 times it (vu_json.h). The text alone is measured in
 * the same process, so that the bound holds under any sanitizer's
 * overhead. */
TEST_F(PullProcTest, AReplyNearTheLimitTakesLittleMoreThanItsLength) {
  constexpr long kRecords = 860000;
  constexpr long kReplyBytes = kRecords * 38;
  static_assert(kReplyBytes > kx::kMaxPullReplyBytes * 96 / 100 && kReplyBytes < kx::kMaxPullReplyBytes);
  emu_->SetBoxFaults("{\"box_pull_flood\": " + std::to_string(kRecords) + "}");
  const int64_t members = count("select count(*) from users");
  volatile char seen = 0;
  const long textAlone = peakGrowth([&] {
    const std::string text(kReplyBytes, 'x');
    seen = text[text.size() / 2];
  });
  ASSERT_GT(textAlone, kReplyBytes / 2) << "the peak does not show what is taken";
  bool more = true;
  const long grown = peakGrowth([&] { EXPECT_EQ(pullOnce(&more), VXEC_OK); });
  EXPECT_LT(grown, 6 * textAlone) << "peak grew by " << grown / (1 << 20) << " MiB, the text alone by "
                                  << textAlone / (1 << 20) << " MiB";
  /* Every record is the same bare member record: the first is given up for
   * its missing address, the others are the same record again. */
  EXPECT_FALSE(more);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullUsers, 1), 501);
  EXPECT_EQ(count("select count(*) from users"), members);
}

TEST_F(PullProcTest, AVersionByAnUnknownAuthorIsSkipped) {
  emu_->SetBoxFaults("{\"box_pull_batch\": 4}");
  const int64_t top = pushFile("", 0x4000, 0);
  const int64_t file = pushFile("doc.txt", 0x2000, top);
  const int64_t version = pushEmptyVersion(file);
  bool more = false;
  EXPECT_EQ(pullOnce(&more), VXEC_OK); /* members and files */
  EXPECT_TRUE(more);
  kx::dbExec(kx::threadDb(ctx_), {"delete from users where email = '" + std::string(kBob) + "'"});
  EXPECT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_EQ(count("select count(*) from versions"), 0);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullVersions, 1), version) << "the pull goes on past it";
}

/* A version of two chunks whose author posted the content again from the
 * same parent (the provider refused a further chunk of the first, which
 * so stays with chunk 1 only): a fetch asked of it before the later record
 * came ends with a warning once that record is pulled, instead of waiting
 * for chunks that never come; the later version is no conflict. */
TEST_F(PullProcTest, AVersionItsAuthorPostedAgainEndsTheFetchAskedOfIt) {
  const int64_t top = pushFile("", 0x4000, 0);
  const int64_t file = pushFile("big.bin", 0x2000, top);
  pullAll();
  const auto record = [&](int64_t id, int64_t microTime, const char *objectName) {
    return kx::format("{\"table\": \"versions\", \"nodeId\": 1, \"id\": %lld, \"microTime\": %lld, \"fileNodeId\": 1, "
                      "\"fileId\": %lld, \"size\": 6000000, \"modDate\": \"2026-01-02 03:04:05\", \"chkSum\": "
                      "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\", \"email\": \"%s\", \"parent\": \"\", "
                      "\"objectName\": \"%s\", \"cipher\": \"cbc-aes-256|0F0E0D0C0B0A09080706050403020100\"}",
                      static_cast<long long>(id), static_cast<long long>(microTime), static_cast<long long>(file),
                      kBob, objectName);
  };
  const auto reply = [](const std::string &records) {
    return "{\"status\": \"OK\", \"boxMicroTime\": \"9000\", \"records\": [" + records + "], \"hasMore\": 0}";
  };
  bool more = false;
  ASSERT_EQ(kx::applyPullReply(ctx_, uids_[1].c_str(), reply(record(9001, 8001, "givenup01")), &more), VXEC_OK);
  const std::string givenUp = dbText("select id from versions where objectName = 'givenup01'");
  ASSERT_EQ(kx::getPastVersion(ctx_, std::stoll(givenUp), kx::kEventOpenReq), VXEC_OK) << "no later version yet";
  {
    std::lock_guard lock(ctx_->e->evMux);
    ctx_->e->appEvs.clear();
  }

  ASSERT_EQ(kx::applyPullReply(ctx_, uids_[1].c_str(), reply(record(9002, 8002, "postedagain02")), &more), VXEC_OK);
  EXPECT_EQ(dbText("select state & 0x1020 from versions where id = " + givenUp), "0");
  std::vector<std::pair<int64_t, std::string>> warnings;
  {
    std::lock_guard lock(ctx_->e->evMux);
    for (const kx::AppEvent &ev : ctx_->e->appEvs) {
      if (ev.type == kx::kEventWarning) warnings.emplace_back(ev.stuff, ev.text);
    }
  }
  using Warnings = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(warnings, (Warnings{{VXEC_FILE_NOT_FOUND, "{\"file\":\"alpha/big.bin\"}"}}));
  EXPECT_EQ(kx::getPastVersion(ctx_, std::stoll(givenUp), kx::kEventOpenReq), VXEC_FILE_NOT_FOUND);
  kx::checkConflicts(ctx_);
  EXPECT_EQ(count("select count(*) from versions where state & 0x8000 != 0"), 0);
}

/* --- Replies out of order ---------------------------------------------------------------- */

/* A pull answer as the endpoint writes it (flat records joined by ", "):
 * the text around the records and each record's text. */
struct Answer {
  std::string head, tail;
  std::vector<std::string> records;

  explicit Answer(const std::string &text) {
    const size_t open = text.find("\"records\": [");
    const size_t close = text.find("], \"hasMore\"");
    EXPECT_TRUE(open != std::string::npos && close != std::string::npos) << text;
    if (open == std::string::npos || close == std::string::npos) return;
    head = text.substr(0, open + 12);
    tail = text.substr(close);
    for (size_t at = open + 12; at < close;) {
      size_t end = text.find("}, {\"table\"", at);
      if (end == std::string::npos || end > close) end = close - 1;
      records.push_back(text.substr(at, end + 1 - at));
      at = end + 3;
    }
  }
  std::string with(const std::vector<std::string> &order) const {
    std::string joined;
    for (const std::string &record : order) joined += (joined.empty() ? "" : ", ") + record;
    return head + joined + tail;
  }
  static std::string tableOf(const std::string &record) {
    const size_t from = record.find("\"table\": \"") + 10;
    return record.substr(from, record.find('"', from) - from);
  }
};

/* `text` as a JSON string. */
std::string jsonString(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr char kCarol[] = "carol@vxpeers.test";
constexpr char kCarolCode[] = "AC-carol-0043";

/* A box known up to an edit, then a new member, new folders with a file and
 * its version, and the member's edit of the known file, waiting on the
 * provider. */
class PullOrderTest : public PullProcTest {
 protected:
  void SetUp() override {
    PullProcTest::SetUp();
    if (HasFatalFailure()) return;
    top_ = pushFile("", 0x4000, 0);
    known_ = pushFile("x.txt", 0x2000, top_);
    pushEmptyVersion(known_);
    pullAll();
    takeEvents();
    emu_->AddBoxMember(serverId_, kCarol, kCarolCode, 4);
    const int64_t a = pushFile("a", 0x4000, top_);
    const int64_t b = pushFile("a/b", 0x4000, a);
    newFile_ = pushFile("a/b/y.txt", 0x2000, b);
    pushEmptyVersion(newFile_);
    lastVersion_ = pushEmptyVersion(known_, kCarol, kCarolCode);
  }

  /* The pull fields of this engine's last pulled ids. */
  std::string marks() {
    std::string out;
    const char *names[] = {"users", "files", "versions", "events"};
    for (int32_t tbl = 0; tbl < 4; ++tbl) {
      out += std::string(out.empty() ? "\"" : ",\"") + names[tbl] +
             "\":[" + std::to_string(kx::getPullId(ctx_, 1, tbl, 1)) + "]";
    }
    return out;
  }

  /* What the provider answers this engine's next pull, asked as bob. */
  std::string nextAnswer() {
    const std::string data = "{\"op\":\"pull\",\"clientOs\":\"osx\",\"clientVersion\":\"t\",\"boxId\":" +
                             std::to_string(serverId_) + ",\"email\":\"" + kBob + "\",\"accessCode\":\"" + kBobCode +
                             "\"," + marks() + "}";
    vxpeers::FormBody form = vxpeers::BoxForm(data);
    vxpeers::FetchOptions o;
    o.method = "POST";
    o.body = form.body;
    o.content_type = form.content_type;
    return vxpeers::Fetch(emu_->boxUrl(), o).body;
  }

  /* The next pull is answered once with `body`. */
  void answerOnce(const std::string &body) {
    emu_->SetBoxFaults("{\"box_fail_pull\": {\"count\": 1, \"body\": " + jsonString(body) + "}}");
  }

  int64_t top_ = 0, known_ = 0, newFile_ = 0, lastVersion_ = 0;
};

/* The orders a reply's records are put in: reversed (a version before its
 * file and author, a file before its folder); grouped by table, newest
 * table first; shuffled with every record twice. */
enum class Order { kReversed, kGroupedByTable, kShuffledTwice };

class PullOrderCase : public PullOrderTest, public ::testing::WithParamInterface<Order> {
 protected:
  static std::vector<std::string> reordered(const std::vector<std::string> &records, Order order) {
    std::vector<std::string> out;
    switch (order) {
      case Order::kReversed:
        out.assign(records.rbegin(), records.rend());
        break;
      case Order::kGroupedByTable:
        for (const char *table : {"events", "versions", "files", "users"}) {
          for (const std::string &record : records) {
            if (Answer::tableOf(record) == table) out.push_back(record);
          }
        }
        break;
      case Order::kShuffledTwice: {
        for (const std::string &record : records) out.insert(out.end(), 2, record);
        std::mt19937 random(29);
        std::shuffle(out.begin(), out.end(), random);
        break;
      }
    }
    return out;
  }
};

TEST_P(PullOrderCase, AReplyOutOfOrderIsAppliedWhole) {
  const Answer answer(nextAnswer());
  ASSERT_GE(answer.records.size(), 6u) << "a member, three files and two versions";
  const std::string marksBefore = marks();
  answerOnce(answer.with(reordered(answer.records, GetParam())));
  bool more = true;
  EXPECT_EQ(pullOnce(&more), VXEC_OK);

  EXPECT_EQ(dbText("select group_concat(name, '|') from (select name from files where boxId = 1 order by name)"),
            "|a|a/b|a/b/y.txt|x.txt");
  EXPECT_EQ(count("select count(*) from versions"), 3);
  EXPECT_EQ(count("select count(*) from versions v join users u on u.id = v.userId where u.email = '" +
                  std::string(kCarol) + "'"),
            1);
  EXPECT_EQ(count("select state & 1 from boxes where id = 1"), 0) << "a reordered reply is no corrupted box";
  struct stat st;
  EXPECT_EQ(stat((root_ + "/alpha/a/b").c_str(), &st), 0);
  std::vector<std::string> created;
  for (const kx::AppEvent &ev : takeEvents(kx::kEventCreated)) created.push_back(ev.text);
  EXPECT_EQ(created, (std::vector<std::string>{"alpha/a", "alpha/a/b", "alpha/a/b/y.txt"}));
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullFiles, 1), newFile_);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullVersions, 1), lastVersion_);
  EXPECT_NE(marks(), marksBefore);

  /* Nothing is asked for or applied again. */
  const std::string marksAfter = marks();
  EXPECT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_EQ(count("select count(*) from versions"), 3);
  EXPECT_TRUE(takeEvents(kx::kEventCreated).empty());
  const std::vector<vxpeers::BoxRequestRecord> requests = emu_->BoxRequests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().data.find(marksAfter), std::string::npos) << requests.back().data;
}

const char *nameOf(Order order) {
  static const char *const names[] = {"Reversed", "GroupedByTable", "ShuffledTwice"};
  return names[static_cast<int>(order)];
}
void PrintTo(Order order, std::ostream *out) { *out << nameOf(order); }
std::string orderName(const ::testing::TestParamInfo<Order> &info) { return nameOf(info.param); }

INSTANTIATE_TEST_SUITE_P(Orders, PullOrderCase,
                         ::testing::Values(Order::kReversed, Order::kGroupedByTable, Order::kShuffledTwice), orderName);

/* A folder that cannot be made ends the reply in its place: no mark passes
 * it, and the next pull asks for it and everything after it again. */
TEST_F(PullOrderTest, AFolderFailingInAReorderedReplyIsAskedForAgain) {
  const Answer answer(nextAnswer());
  const int64_t filesMark = kx::getPullId(ctx_, 1, kx::kPullFiles, 1);
  const int64_t versionsMark = kx::getPullId(ctx_, 1, kx::kPullVersions, 1);
  /* The box's folder replaced by a file: no folder can be made below it. */
  const std::string boxDir = root_ + "/alpha";
  ASSERT_EQ(rename(boxDir.c_str(), (root_ + "/away").c_str()), 0);
  kxtest::writeFile(boxDir, "in the way");
  answerOnce(answer.with(std::vector<std::string>(answer.records.rbegin(), answer.records.rend())));
  bool more = true;
  EXPECT_EQ(pullOnce(&more), VXEC_OK);
  EXPECT_FALSE(more);
  EXPECT_EQ(count("select count(*) from files where name like 'a%'"), 0);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullFiles, 1), filesMark);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullVersions, 1), versionsMark);

  ASSERT_EQ(unlink(boxDir.c_str()), 0);
  ASSERT_EQ(rename((root_ + "/away").c_str(), boxDir.c_str()), 0);
  pullAll();
  EXPECT_EQ(dbText("select group_concat(name, '|') from (select name from files where boxId = 1 order by name)"),
            "|a|a/b|a/b/y.txt|x.txt");
  EXPECT_EQ(count("select count(*) from versions"), 3);
  EXPECT_EQ(kx::getPullId(ctx_, 1, kx::kPullVersions, 1), lastVersion_);
}

/* --- What the host reads on an event ------------------------------------------------------ */

/* The host's side of created and modified events: on the dispatch thread,
 * inside the callback, it looks each path up in the listing of its folder
 * (and, for a modified file, the file's versions) through the public
 * interface, as a tree or file view reloading on the event does, and keeps
 * every event whose row it could not read. */
class EventReader {
 public:
  EventReader(kxbCtx instance, std::string uid) : instance_(instance), uid_(std::move(uid)) {}

  static void callback(int32_t type, int64_t, const char *text, void *user) {
    auto *self = static_cast<EventReader *>(user);
    if ((type != kx::kEventCreated && type != kx::kEventModified) || text == nullptr) return;
    const bool found = self->readable(type, text);
    std::lock_guard lock(self->mux_);
    ++self->seen_[type == kx::kEventCreated ? 0 : 1];
    if (!found) self->missing_.push_back(std::to_string(type) + " " + text);
  }
  /* Created and modified events seen so far. */
  std::pair<int, int> seen() {
    std::lock_guard lock(mux_);
    return {seen_[0], seen_[1]};
  }
  std::vector<std::string> missing() {
    std::lock_guard lock(mux_);
    return missing_;
  }

 private:
  bool readable(int32_t type, const std::string &boxPath) {
    const size_t slash = boxPath.rfind('/');
    if (slash == std::string::npos) return false;
    vuList list = nullptr;
    if (kxFileList(instance_, uid_.c_str(), boxPath.substr(0, slash).c_str(), FileQueryFilePartWithBoxName, &list) !=
        VXEC_OK) {
      return false;
    }
    int64_t fileId = 0;
    vuListElmt el = vuListHead(list, nullptr);
    for (void *item = vuListNextData(&el, nullptr); el != nullptr; item = vuListNextData(&el, nullptr)) {
      const auto *entry = static_cast<const fileEntry *>(item);
      const char *path = kxFileStr(entry, KXB_fl_BoxPath, nullptr);
      if (path != nullptr && boxPath == path) fileId = kxFileNum(entry, KXB_fl_FileId, nullptr);
    }
    vuListFree(list);
    if (fileId <= 0 || type != kx::kEventModified) return fileId > 0;
    vuList versions = nullptr;
    if (kxVersionList(instance_, fileId, 0, &versions) != VXEC_OK) return false;
    const bool any = vuListHead(versions, nullptr) != nullptr;
    vuListFree(versions);
    return any;
  }

  kxbCtx instance_;
  std::string uid_;
  std::mutex mux_;
  int seen_[2] = {0, 0};
  std::vector<std::string> missing_;
};

/* The instance's dispatch thread, for an instance that is not started,
 * run for one scope. */
class Dispatcher {
 public:
  explicit Dispatcher(settings *ctx) : ctx_(ctx), thread_([ctx] {
                                          kx::dispatchThread(ctx);
                                          kx::freeThreadCtx(ctx);
                                        }) {}
  ~Dispatcher() {
    kx::requestQuit(ctx_);
    thread_.join();
  }
  Dispatcher(const Dispatcher &) = delete;
  Dispatcher &operator=(const Dispatcher &) = delete;

 private:
  settings *ctx_;
  std::thread thread_;
};

/* A reply long enough for several write transactions: every created and
 * modified event reaches the host after its rows are readable from another
 * connection. */
TEST_F(PullProcTest, EveryRowOfAnEventIsReadableWhenTheHostGetsIt) {
  constexpr int kFiles = 300, kVersions = 12;
  const int64_t top = pushFile("", 0x4000, 0);
  pullAll();
  std::vector<int64_t> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(pushFile(std::string("f").append(std::to_string(i)), 0x2000, top));
  for (int i = 0; i < kVersions; ++i) pushEmptyVersion(files[static_cast<size_t>(i * (kFiles / kVersions))]);
  emu_->SetBoxFaults("{\"box_pull_batch\": " + std::to_string(2 * (kFiles + kVersions)) + "}");
  takeEvents();
  /* The engine clock stands still: the dispatch thread does nothing but
   * deliver. */
  kx::setTestClock(ctx_, 1000000000000);
  EventReader reader(inst_->get(), uids_[1]);
  ASSERT_EQ(kxSetEventCallback(inst_->get(), EventReader::callback, &reader), VXEC_OK);
  {
    Dispatcher dispatcher(ctx_);
    bool more = true;
    EXPECT_EQ(pullOnce(&more), VXEC_OK);
    EXPECT_FALSE(more) << "one reply";
    EXPECT_TRUE(vxtest::Eventually([&] { return reader.seen() == std::make_pair(kFiles, kVersions); },
                                  std::chrono::seconds(60)))
        << reader.seen().first << " created, " << reader.seen().second << " modified";
  }
  ASSERT_EQ(kxSetEventCallback(inst_->get(), nullptr, nullptr), VXEC_OK);
  const std::vector<std::string> missing = reader.missing();
  EXPECT_TRUE(missing.empty()) << missing.size() << " events came before their rows, the first: "
                               << (missing.empty() ? "" : missing.front());
  EXPECT_EQ(count("select count(*) from files where boxId = 1"), kFiles + 1);
}

TEST_F(PullProcTest, TheQueueBacksAFailingProviderOffAndReleasesTheBoxOnSuccess) {
  kx::setTestClock(ctx_, 1000000000000);
  emu_->SetBoxFaults("{\"box_fail_pull\": {\"code\": 77, \"count\": 5}}");
  const std::string url = urlSl_ + "kxws";
  kx::queuePull(ctx_, url.c_str(), uids_[1].c_str());
  auto backOff = [&] {
    const char *sql = "select backOff from provider";
    kx::Stmt *st = dbPrepare(ctx_->e->pulldb.get(), &sql);
    const int64_t value = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return value;
  };
  int64_t now = 1000000000000;
  for (int64_t expected : {1, 2, 4, 8, 16}) {
    ASSERT_TRUE(kx::pullNextBox(ctx_));
    EXPECT_EQ(backOff(), expected);
    EXPECT_FALSE(kx::pullNextBox(ctx_)) << "backing off";
    now += expected * 1000;
    kx::setTestClock(ctx_, now);
  }
  ASSERT_TRUE(kx::pullNextBox(ctx_));
  EXPECT_EQ(backOff(), 0);
  EXPECT_FALSE(ctx_->e->pullQueue.load());
  EXPECT_FALSE(kx::pullNextBox(ctx_));
}

/* A pull whose configuration folder is a small file system of its own.
 * Only root may mount it; the tests skip otherwise. */
using PullShortOfRoomTest = kxtest::OnASmallConfFolder<PullProcTest>;

/* The file the test hook fills the disk with when the pull writes a file
 * record's row (process-wide, as the hook is). */
std::string gFiller;
std::atomic<bool> gFilled{false};
int fillOnAFileRow(const char *sql) {
  if (strncmp(sql, "insert into files (folderId, microTime", 38) == 0 && !gFilled.exchange(true)) {
    vxtest::fillToTheLastByte(gFiller);
  }
  return SQLITE_OK;
}

/* A pull whose transaction (a file record and the version that names the
 * file's new row) finds the disk full at its commit is rolled back and
 * paused; meanwhile another connection's insert takes the id the file's
 * row had. Once room returns, the replay would put the file's row under
 * another id while the version still names the old one, the other
 * connection's row: the transaction is given up instead, and the pull
 * asks for its records again. Every row then names its own: the version
 * its file, the other row nothing of the pull's. Needs a small file system
 * of its own (root). */
TEST_F(PullShortOfRoomTest, ATransactionLostAfterAPauseForRoomIsPulledAgain) {
  const int64_t top = pushFile("", 0x4000, 0);
  const int64_t docs = pushFile("docs", 0x4000, top);
  pullAll();
  const int64_t file = pushFile("docs/a.txt", 0x2000, docs);
  pushEmptyVersion(file);
  kx::dbShrinkLog(kx::threadDb(ctx_));
  kxtest::LogCapture log(VU_LOG_WARN);
  gFiller = tmp_ / "conf/filler";
  gFilled = false;
  kx::setDbFaultHook(fillOnAFileRow);
  std::atomic<bool> done{false};
  bool more = false;
  std::thread pull([&] {
    EXPECT_EQ(pullOnce(&more), VXEC_OK);
    kx::freeThreadCtx(ctx_);
    done = true;
  });
  ASSERT_TRUE(vxtest::Eventually([&] { return log.has("paused until there is"); }, std::chrono::seconds(30)))
      << "the pull did not pause";
  kx::setDbFaultHook(nullptr);
  /* Another connection takes the next id of files, and commits once room
   * is back. */
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "conf/koravel.sqlite").c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  EXPECT_EQ(sqlite3_exec(other,
                         "begin immediate; insert into files (folderId, boxId, name, perms, objectName) values (0, 2, "
                         "'other', 0, 'other')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  const int64_t otherId = sqlite3_last_insert_rowid(other);
  std::remove(gFiller.c_str());
  EXPECT_EQ(sqlite3_exec(other, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(vxtest::Eventually([&] { return done.load(); }, std::chrono::seconds(30)));
  pull.join();
  EXPECT_TRUE(log.has("is given up, its caller runs it again"));
  EXPECT_TRUE(more) << "the lost records are not asked for again";
  pullAll();

  const std::string id = std::to_string(otherId);
  EXPECT_EQ(dbText("select name || ' ' || folderId from files where id = " + id), "other 0");
  EXPECT_EQ(dbText("select count(*) from versions where fileId = " + id), "0") << "a version went to another row";
  EXPECT_EQ(dbText("select count(*) from files where name = 'docs/a.txt'"), "1");
  EXPECT_EQ(dbText("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'docs/a.txt'"),
            "1")
      << "the version was lost";
}

}  // namespace
