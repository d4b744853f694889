/*
 * Placing a downloaded object into the box folder, on an instance that is
 * not started (its events are read from the queue): the move that never
 * loses the user's file, the test for local changes not yet posted, the
 * version's state after placing, past versions kept in the cache only, and
 * targets that would lead outside the box.
 */
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "kx_download.h"
#include "kx_events.h"
#include "kx_files.h"
#include "kx_place.h"
#include "kx_proto_fixture.h"
#include "kx_settings.h"
#include "small_fs.h"
#include "kx_upload.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_memory.h"

using kxtest::BoxEndpointTest;
using kxtest::readFile;
using kxtest::TempDir;
using kxtest::writeFile;

namespace {

constexpr const char kOld[] = "the content the engine last saw\n";
constexpr const char kNew[] = "the downloaded version\n";

std::string sha1(const std::string &text) {
  vu::UniqueText sum(tkSha1(text.c_str(), 20));
  std::string hex = sum == nullptr ? "" : sum.get();
  for (char &c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return hex;
}

class KxPlace : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    root_ = tmp_ / "root";
    ASSERT_EQ(vuMkdir((root_ + "/alpha/docs").c_str(), 0755, true), VXEC_OK);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
    kx::loadDlQueue(ctx_);
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into files (id, folderId, boxId, serverId, name, perms, objectName) values (10, 0, 1, 900, "
                "'', 16384, 'root0'), (11, 10, 1, 901, 'docs', 16384, 'docs0')",
                "insert into files (id, folderId, boxId, serverId, name, perms, objectName, state, versionId) values "
                "(50, 11, 1, 950, 'docs/f.txt', 8192, 'f50', 16, 500)",
                "insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, state) values "
                "(500, 50, 7, 32, '2026-01-01 00:00:00', '" +
                    sha1(kOld) + "', 1, 'obj500', 8), (501, 50, 8, 23, '2026-03-04 05:06:07', '" + sha1(kNew) +
                    "', 1, 'obj501', 0)"});
    target_ = root_ + "/alpha/docs/f.txt";
  }

  /* The request for version 501 with its object in the cache. */
  kx::dlReq request() {
    kx::dlReq r;
    r.ctx = ctx_;
    r.boxName = "alpha";
    r.uid = uids_[1];
    r.urlSl = urlSl_;
    r.boxId = 1;
    r.fileId = 50;
    r.folderId = 11;
    r.filePerms = kx::PermFile;
    r.fileState = 0x10;
    r.versionId = 501;
    r.size = strlen(kNew);
    r.modDate = "2026-03-04 05:06:07";
    r.chkSum = sha1(kNew);
    r.objectName = "obj501";
    kx::dlSetName(&r, "docs/f.txt");
    vu::UniqueText cache(kx::getCachePath(ctx_, r.uid.c_str(), r.objectName.c_str()));
    r.objPath = cache.get();
    r.inDir = ctx_->e->downDir + "/obj501";
    writeFile(r.objPath, kNew);
    return r;
  }

  int64_t dbInt(const std::string &sql) { return atoll(dbText(sql).c_str()); }

  int64_t queued() {
    const char *sql = "select count(*) from dlqueue where file = 50";
    kx::Stmt *st = dbPrepare(ctx_->e->dldb.get(), &sql);
    const int64_t n = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return n;
  }

  /* Version 501 reached its target before a stop cut its placing short,
   * and the user then moved the file to `moved` or deleted it: whatever
   * asks for the version again after the start (the queue, a pull, a chunk
   * folder left) finds it placed, the file's, and brings nothing back under
   * the old name. */
  void expectPlacedWhereTheUserTookIt(boxCreds *box, const std::string &moved, bool deleted) {
    kx::dlReq again = request();
    EXPECT_EQ(kx::dlPostProc(ctx_, &again, box), VXEC_OK);
    EXPECT_FALSE(vuFileExists(target_.c_str())) << "the file is back under the name the user took from it";
    EXPECT_EQ(readFile(moved), deleted ? "" : kNew);
    EXPECT_EQ(dbInt("select versionId from files where id = 50"), 501);
    EXPECT_EQ(dbInt("select state & 8 from versions where id = 501"), 8);
    EXPECT_EQ(queued(), 0);
    EXPECT_FALSE(vuFileExists((root_ + "/alpha/docs/.50" + kx::kPlaceBackupSuffix).c_str()));
    EXPECT_FALSE(vuFileExists((root_ + "/alpha/docs/.50" + kx::kPlaceTmpSuffix).c_str()));
  }

  std::string root_, target_;
};

TEST_F(KxPlace, SafeMoveNeverLosesTheUsersFile) {
  struct Case {
    const char *name;
    const char *before;  /* the target before the move; NULL: none */
    const char *seenSum; /* what the caller saw: "old", or NULL for none */
    bool srcThere;
    int32_t rc;
    const char *after;    /* the target after the move; "": none */
    bool srcKept = false; /* the new file stays for a later try */
  } cases[] = {
      {"target absent", nullptr, nullptr, true, VXEC_OK, kNew},
      {"target moved or deleted since it was hashed", nullptr, "old", true, VXEC_USER_ABORT, "", true},
      {"target unchanged since it was hashed", kOld, "old", true, VXEC_OK, kNew},
      {"target changed since it was hashed", "the user's edit\n", "old", true, VXEC_USER_ABORT, "the user's edit\n"},
      {"target appeared after the caller looked", "a new file\n", nullptr, true, VXEC_USER_ABORT, "a new file\n"},
      {"the new file cannot be moved", kOld, "old", false, VXEC_CANT_WRITE, kOld},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = root_ + "/alpha/docs/move.txt", src = dst + kx::kPlaceTmpSuffix;
    std::remove(dst.c_str());
    std::remove(src.c_str());
    if (c.before != nullptr) writeFile(dst, c.before);
    if (c.srcThere) writeFile(src, kNew);
    const std::string seen = c.seenSum == nullptr ? std::string() : sha1(kOld);
    EXPECT_EQ(kx::safeMove(ctx_, src.c_str(), dst.c_str(), c.seenSum == nullptr ? nullptr : seen.c_str()), c.rc);
    EXPECT_EQ(readFile(dst), c.after);
    EXPECT_FALSE(vuFileExists((dst + kx::kPlaceBackupSuffix).c_str())) << "no backup left";
    EXPECT_EQ(vuFileExists(src.c_str()), c.srcKept) << "the new file consumed";
  }
}

TEST_F(KxPlace, ALocalFileWithChangesNotYetPostedIsKeptUnlessTheUserMayNotWrite) {
  kx::dlQueue(ctx_, 50, 0, 501, 1);
  writeFile(target_, "edited here, not yet posted\n");
  kx::dlReq r = request();
  auto box = creds();
  box->userPerms |= 0x2;
  EXPECT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
  EXPECT_EQ(readFile(target_), "edited here, not yet posted\n");
  EXPECT_EQ(queued(), 1) << "tried again later";
  EXPECT_EQ(dbInt("select state & 8 from versions where id = 501"), 0);

  /* A reader's local changes are not the box's: replaced. */
  box->userPerms &= ~0x2u;
  r = request();
  EXPECT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
  EXPECT_EQ(readFile(target_), kNew);
  EXPECT_EQ(queued(), 0);
}

TEST_F(KxPlace, AKnownTargetIsReplacedAndTheVersionMarkedPresent) {
  kx::dlQueue(ctx_, 50, 0, 501, 1);
  writeFile(target_, kOld);
  {
    std::lock_guard lock(ctx_->e->alertsMux);
    ctx_->e->alerts.insert(target_);
  }
  kx::dlReq r = request();
  ASSERT_EQ(vuMkdir(r.inDir.c_str(), 0755, true), VXEC_OK);
  auto box = creds();
  box->userPerms |= 0x2;
  takeEvents();
  ASSERT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
  EXPECT_EQ(readFile(target_), kNew);
  EXPECT_EQ(vuFileUtcTime(target_.c_str(), nullptr), 1772600767) << "2026-03-04 05:06:07 UTC";
  EXPECT_EQ(dbInt("select state & 8 from versions where id = 501"), 8);
  EXPECT_EQ(dbInt("select versionId from files where id = 50"), 501);
  EXPECT_EQ(queued(), 0);
  EXPECT_FALSE(vuFileExists(r.inDir.c_str()));
  EXPECT_FALSE(kx::checkDownloadLock(ctx_, 11)) << "lock released";
  bool unblocked = false, modified = false;
  for (const kx::AppEvent &ev : takeEvents()) {
    unblocked = unblocked || (ev.type == kx::kEventFileBlocked && ev.stuff == 0 && ev.text == target_);
    modified = modified || (ev.type == kx::kEventModified && ev.text == "alpha/docs/f.txt");
  }
  EXPECT_TRUE(unblocked);
  EXPECT_TRUE(modified);
}

TEST_F(KxPlace, APastVersionForTheCacheTouchesNothingInTheBoxFolder) {
  kx::dlReq r = request();
  r.cacheOnly = true;
  takeEvents();
  ASSERT_EQ(kx::dlPostProc(ctx_, &r, creds().get()), VXEC_OK);
  EXPECT_FALSE(vuFileExists(target_.c_str()));
  EXPECT_EQ(dbInt("select state & 8 from versions where id = 501"), 8);
  const auto events = takeEvents();
  ASSERT_FALSE(events.empty());
  for (const kx::AppEvent &ev : events) EXPECT_NE(ev.type, kx::kEventModified);
  EXPECT_EQ(events.back().type, kx::kEventVersionChanged);
}

TEST_F(KxPlace, ATargetBehindASymbolicLinkIsNeverWritten) {
  TempDir outside;
  ASSERT_EQ(vuFolderRemove((root_ + "/alpha/docs").c_str()), VXEC_OK);
  ASSERT_EQ(symlink(outside.path().c_str(), (root_ + "/alpha/docs").c_str()), 0);
  kx::dlReq r = request();
  EXPECT_EQ(kx::dlPostProc(ctx_, &r, creds().get()), VXEC_INVALID_PATH_NAME);
  EXPECT_FALSE(vuFileExists((outside.path() + "/f.txt").c_str()));
  EXPECT_FALSE(vuFileExists((outside.path() + "/.50" + kx::kPlaceTmpSuffix).c_str()));
}

/* Something that is no regular file where the file belongs: nothing is
 * written, the user hears of it once, and the file no longer counts as
 * present here (its going away then is no deletion of the file). */
TEST_F(KxPlace, ATargetThatIsNoRegularFileIsToldAndNotCountedPresent) {
  ASSERT_EQ(mkfifo(target_.c_str(), 0644), 0);
  takeEvents();
  for (int pass = 0; pass < 2; ++pass) {
    kx::dlReq r = request();
    EXPECT_EQ(kx::dlPostProc(ctx_, &r, creds().get()), VXEC_INVALID_PATH_NAME);
  }
  struct stat st {};
  ASSERT_EQ(lstat(target_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  const auto warnings = takeEvents(kx::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u) << "once, not once per try";
  EXPECT_EQ(warnings[0].stuff, VXEC_INVALID_PATH_NAME);
  EXPECT_NE(warnings[0].text.find("\"alpha/docs/f.txt\""), std::string::npos) << warnings[0].text;
  EXPECT_EQ(dbInt("select state & 8 from versions where id = 500"), 0);
}

TEST_F(KxPlace, ACachedObjectThatDoesNotMatchItsRecordGives318) {
  kx::dlQueue(ctx_, 50, 0, 501, 1);
  kx::dlReq r = request();
  writeFile(r.objPath, "not what the record says\n");
  takeEvents();
  EXPECT_EQ(kx::dlPostProc(ctx_, &r, creds().get()), VXEC_PROTOCOL_ERROR);
  const auto warnings = takeEvents(kx::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].stuff, VXEC_FILE_CORRUPT);
  EXPECT_NE(warnings[0].text.find("\"alpha/docs/f.txt\""), std::string::npos) << warnings[0].text;
  EXPECT_EQ(queued(), 0);
  EXPECT_FALSE(vuFileExists(target_.c_str()));
}

TEST_F(KxPlace, AFileWithTheLongestNameTheDiskAllowsIsPlacedAndLeavesNothingBeside) {
  const std::string name = "docs/" + std::string(255, 'n');
  kx::dbExec(kx::threadDb(ctx_), {"update files set name = '" + name + "' where id = 50"});
  kx::dlQueue(ctx_, 50, 0, 501, 1);
  const std::string target = root_ + "/alpha/" + name;
  writeFile(target, kOld);
  kx::dlReq r = request();
  kx::dlSetName(&r, name);
  ASSERT_EQ(kx::dlPostProc(ctx_, &r, creds().get()), VXEC_OK);
  EXPECT_EQ(readFile(target), kNew);
  EXPECT_EQ(queued(), 0);
  size_t entries = 0;
  for (const auto &entry : std::filesystem::directory_iterator(root_ + "/alpha/docs")) {
    ++entries;
    EXPECT_EQ(entry.path().filename().string(), name.substr(5));
  }
  EXPECT_EQ(entries, 1u);
}

/* The file was renamed here after the request was made: what is checked
 * and replaced is the file under its name now, and its old name is not
 * made again. */
TEST_F(KxPlace, ARequestMadeBeforeARenameLooksAtTheFileUnderItsNewName) {
  kx::dbExec(kx::threadDb(ctx_), {"update files set name = 'docs/g.txt' where id = 50"});
  kx::dlQueue(ctx_, 50, 0, 501, 1);
  const std::string renamed = root_ + "/alpha/docs/g.txt";
  writeFile(renamed, "edited here, not yet posted\n");
  kx::dlReq r = request(); /* still named docs/f.txt */
  auto box = creds();
  box->userPerms |= 0x2;
  EXPECT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
  EXPECT_EQ(readFile(renamed), "edited here, not yet posted\n");
  EXPECT_FALSE(vuFileExists(target_.c_str())) << "the old name is not made again";

  writeFile(renamed, kOld);
  r = request();
  ASSERT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
  EXPECT_EQ(readFile(renamed), kNew);
  EXPECT_FALSE(vuFileExists(target_.c_str()));
}

/* The user moved or deleted the file, in its current version, before its
 * new version came: placing waits for the folder run to decide, and then
 * follows the file to its new name, or drops the version of a file
 * deleted. It never makes the moved file a second one under its old name,
 * nor brings back a deleted one. A file never here before is placed at
 * once. */
TEST_F(KxPlace, AFileTheUserMovesOrDeletesBeforeItsNewVersionComesWaitsForTheFolderRun) {
  const std::string moved = root_ + "/alpha/docs/moved.txt";
  auto box = creds();
  box->userPerms |= 0x2;
  struct Case {
    const char *name;
    bool deleted;      /* else renamed */
    const char *rows;  /* what the folder run decided */
  } cases[] = {{"renamed", false, "update files set name = 'docs/moved.txt' where id = 50"},
               {"deleted", true, "update files set perms = perms | 0x800000 where id = 50"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &path : {target_, moved}) std::remove(path.c_str());
    kx::dbExec(kx::threadDb(ctx_), {"update versions set state = 8 where id = 500",
                                    "update versions set state = 0 where id = 501",
                                    "update files set versionId = 500, name = 'docs/f.txt', perms = 8192 where id = 50"});
    kx::dlPop(ctx_, 50, 0);
    kx::dlQueue(ctx_, 50, 0, 501, 1);
    if (!c.deleted) writeFile(moved, kOld);
    kx::dlReq r = request();
    const kx::PlaceOutcome held = kx::placeDownload(ctx_, &r, box.get());
    EXPECT_EQ(held.rc, VXEC_OK);
    EXPECT_EQ(held.hold, kx::kPlaceHeldByFile);
    EXPECT_FALSE(vuFileExists(target_.c_str())) << "placed under the name the user took from it";
    EXPECT_EQ(queued(), 1);

    kx::dbExec(kx::threadDb(ctx_), {c.rows});
    kx::dlReq again = request(); /* still named docs/f.txt */
    const kx::PlaceOutcome placed = kx::placeDownload(ctx_, &again, box.get());
    EXPECT_EQ(placed.rc, VXEC_OK);
    EXPECT_EQ(placed.hold, 0);
    EXPECT_FALSE(vuFileExists(target_.c_str()));
    EXPECT_EQ(readFile(moved), c.deleted ? "" : kNew);
    EXPECT_EQ(queued(), 0);
    EXPECT_FALSE(vuFileExists((root_ + "/alpha/docs/.50" + kx::kPlaceTmpSuffix).c_str()));
  }
  /* Never here before: nothing to wait for. */
  kx::dbExec(kx::threadDb(ctx_), {"update versions set state = 0 where id in (500, 501)",
                                  "update files set versionId = 500, name = 'docs/f.txt', perms = 8192 where id = 50"});
  kx::dlQueue(ctx_, 50, 0, 501, 1);
  kx::dlReq r = request();
  EXPECT_EQ(kx::placeDownload(ctx_, &r, box.get()).hold, 0);
  EXPECT_EQ(readFile(target_), kNew);
}

/* The file holds a version newer than the one requested: the older one
 * never replaces it, and the request is done, not tried again and again;
 * whether the newer one was posted here and is still unanswered by a pull,
 * or came back with one. */
TEST_F(KxPlace, ARequestOlderThanTheFilesVersionIsDropped) {
  const std::string mine = "posted from here\n";
  struct Case {
    const char *name;
    int64_t serverId, microTime, state;
  } cases[] = {{"posted here, not pulled back yet", -1, 0, 0x100008},
               {"posted here and pulled back", 9, 2000000000000000, 0x8}};
  kx::dbExec(kx::threadDb(ctx_), {"update versions set microTime = 1000000000000000 where id = 501"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    kx::dbExec(kx::threadDb(ctx_),
               {"delete from versions where id = 502",
                kx::format("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, "
                           "state, microTime) values (502, 50, %lld, 17, '2026-05-01 00:00:00', '%s', 1, 'obj502', "
                           "%lld, %lld)",
                           static_cast<long long>(c.serverId), sha1(mine).c_str(), static_cast<long long>(c.state),
                           static_cast<long long>(c.microTime))});
    kx::dlQueue(ctx_, 50, 0, 501, 1);
    writeFile(target_, mine);
    kx::dlReq r = request();
    auto box = creds();
    box->userPerms |= 0x2;
    EXPECT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
    EXPECT_EQ(readFile(target_), mine);
    EXPECT_EQ(queued(), 0);
  }
}

/* A version whose request left without an answer and came down whole: its
 * post folder is settled and goes; the folder of another preparation stays. */
TEST_F(KxPlace, AVersionThatArrivesWholeSettlesThePostThatAwaitedItsAnswer) {
  const std::string post = ctx_->e->postDir + "/50";
  for (const char *prepared : {"cbc-aes-256|01", "cbc-aes-256|02"}) {
    SCOPED_TRACE(prepared);
    /* Each case from the start: version 500 current, 501 not placed. */
    kx::dbExec(kx::threadDb(ctx_), {"update files set versionId = 500 where id = 50",
                                    "update versions set state = state & ~8 where id = 501"});
    ASSERT_EQ(vuMkdir(post.c_str(), 0755, true), VXEC_OK);
    writeFile(post + "/cipher", prepared);
    writeFile(post + "/" + std::string(kx::kSendingMarker), "1");
    writeFile(target_, kOld);
    kx::dlReq r = request();
    r.cipher = "cbc-aes-256|01";
    ASSERT_EQ(kx::dlPostProc(ctx_, &r, creds().get()), VXEC_OK);
    EXPECT_EQ(readFile(target_), kNew);
    EXPECT_EQ(vuIsDir(post.c_str()), std::string(prepared) != r.cipher);
    vuFolderRemove(post.c_str());
  }
}

/* A placing cut short by a kill, at each of its steps, put right at the
 * next start from its journal. */
TEST_F(KxPlace, APlacingCutShortIsPutRightAtStart) {
  const std::string copy = root_ + "/alpha/docs/.50" + kx::kPlaceTmpSuffix;
  const std::string backup = root_ + "/alpha/docs/.50" + kx::kPlaceBackupSuffix;
  struct Case {
    const char *name;
    const char *target, *copy, *backup; /* what the disk holds; NULL: none */
    const char *stage;                  /* the version line's word; NULL: a record of five lines */
    const char *after;                  /* the target afterwards; NULL: none */
    bool settled;                       /* version 501 is the file's afterwards */
  } cases[] = {
      {"killed while copying", kOld, kNew, nullptr, nullptr, kOld, false},
      {"killed with the old file set aside", nullptr, kNew, kOld, nullptr, kOld, false},
      {"killed with the new file in place", kNew, nullptr, kOld, nullptr, kNew, false},
      {"the old file had changed before it was set aside", kNew, nullptr, "the user's edit\n", nullptr,
       "the user's edit\n", false},
      {"killed after the move was decided", kNew, nullptr, nullptr, nullptr, kNew, false},
      {"killed while copying, its version named", kOld, kNew, nullptr, "moving", kOld, false},
      {"killed with the old file set aside, its version named", nullptr, kNew, kOld, "moving", kOld, false},
      {"killed with the new file in place, its version named", kNew, nullptr, kOld, "moving", kNew, true},
      {"killed after the move, the file since deleted", nullptr, nullptr, nullptr, "placed", nullptr, true},
      {"killed after the move, its old file not yet deleted, the file since deleted", nullptr, nullptr, kOld,
       "placed", nullptr, true},
  };
  const std::string journal = ctx_->e->configDir + "/placing";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &path : {target_, copy, backup}) std::remove(path.c_str());
    kx::dbExec(kx::threadDb(ctx_), {"update versions set state = 0 where id = 501",
                                    "update files set versionId = 500 where id = 50"});
    if (c.target != nullptr) writeFile(target_, c.target);
    if (c.copy != nullptr) writeFile(copy, c.copy);
    if (c.backup != nullptr) writeFile(backup, c.backup);
    writeFile(journal, target_ + "\n" + copy + "\n" + backup + "\n" + sha1(kOld) + "\n" + sha1(kNew) + "\n" +
                           (c.stage == nullptr ? std::string() : std::string("501 ") + c.stage + "\n"));
    kx::recoverPlacing(ctx_);
    EXPECT_EQ(vuFileExists(target_.c_str()), c.after != nullptr);
    if (c.after != nullptr) {
      EXPECT_EQ(readFile(target_), c.after);
    }
    EXPECT_FALSE(vuFileExists(copy.c_str()));
    EXPECT_FALSE(vuFileExists(backup.c_str()));
    EXPECT_FALSE(vuFileExists(journal.c_str()));
    EXPECT_EQ(dbInt("select versionId from files where id = 50"), c.settled ? 501 : 500);
    EXPECT_EQ(dbInt("select state & 8 from versions where id = 501"), c.settled ? 8 : 0);
  }
}

/* The process stops (an I/O error of the database: a fatal stop, as a
 * kill leaves things) at each writing statement of a placing, all of which
 * come after its new content was moved into place; the user then moves or
 * deletes the placed file, while the engine is stopped or right after its
 * next start. The version stays the file's, and no download of it brings
 * it back under the old name: the move or deletion is the user's, for the
 * folder run to tell the provider. */
std::atomic<long> gWritten{0}, gFailAt{0};
std::string gJournalPath, gJournalAtStop;

int failNthWrite(const char *) {
  if (++gWritten != gFailAt.load()) return SQLITE_OK;
  /* What a kill here leaves of the journal: the fatal stop's unwinding in
   * this process clears it. */
  gJournalAtStop = readFile(gJournalPath);
  return SQLITE_IOERR_WRITE;
}

TEST_F(KxPlace, AFileTheUserMovesOrDeletesAfterAPlacingCutShortIsNotPlacedAgain) {
  const std::string moved = root_ + "/alpha/docs/moved.txt";
  gJournalPath = ctx_->e->configDir + "/placing";
  auto box = creds();
  box->userPerms |= 0x2;
  auto reset = [&] {
    for (const std::string &path : {target_, moved}) std::remove(path.c_str());
    writeFile(target_, kOld);
    kx::dbExec(kx::threadDb(ctx_), {"update versions set state = 8 where id = 500",
                                    "update versions set state = 0 where id = 501",
                                    "update files set versionId = 500 where id = 50"});
    kx::dlPop(ctx_, 50, 0);
    kx::dlQueue(ctx_, 50, 0, 501, 1);
    kx::dlReady(ctx_, 1);
  };
  /* The writing statements of a placing that ends. */
  reset();
  gWritten = 0;
  gFailAt = -1;
  kx::setDbFaultHook(failNthWrite);
  {
    kx::dlReq r = request();
    ASSERT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
  }
  kx::setDbFaultHook(nullptr);
  const long statements = gWritten.load();
  ASSERT_GT(statements, 0);
  ASSERT_EQ(readFile(target_), kNew);

  struct Case {
    const char *name;
    bool deleted;     /* else renamed */
    bool afterStart;  /* else while the engine is stopped */
  } cases[] = {{"renamed while stopped", false, false},
               {"deleted while stopped", true, false},
               {"renamed right after the start", false, true},
               {"deleted right after the start", true, true}};
  for (long n = 1; n <= statements; ++n) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", stopped at writing statement " + std::to_string(n) + " of " +
                   std::to_string(statements));
      reset();
      {
        kx::dlReq r = request();
        /* Only the cached object is used: nothing joined beside the target. */
        gWritten = 0;
        gFailAt = n;
        gJournalAtStop.clear();
        kx::setDbFaultHook(failNthWrite);
        {
          kxtest::FatalGuard guard(ctx_);
          EXPECT_THROW(kx::dlPostProc(ctx_, &r, box.get()), kxtest::FatalExit);
        }
        kx::setDbFaultHook(nullptr);
      }
      ASSERT_EQ(readFile(target_), kNew) << "stopped before the move";
      /* The next process: the journal as the stop left it, no lock held,
       * the work queue made anew. */
      writeFile(gJournalPath, gJournalAtStop);
      kx::clearDownloadLock(ctx_);
      kx::dlPop(ctx_, 50, 0);
      auto userActs = [&] {
        if (c.deleted) {
          ASSERT_EQ(std::remove(target_.c_str()), 0);
        } else {
          ASSERT_EQ(std::rename(target_.c_str(), moved.c_str()), 0);
        }
      };
      if (!c.afterStart) userActs();
      kx::recoverPlacing(ctx_);
      kx::loadDlQueue(ctx_);
      if (c.afterStart) userActs();
      /* Whatever asks for the version again (the queue, a pull, a chunk
       * folder left) finds it placed. */
      expectPlacedWhereTheUserTookIt(box.get(), moved, c.deleted);
    }
  }
}

/* A stop right after the new content took the target's name, before the
 * old file set aside was checked and deleted (or, with no old file, before
 * anything else), and the user then moving or deleting the file before the
 * next start: the version is the file's, and no download of it brings it
 * back under the old name. */
std::string gJournalAtMove;

void stopAtMove(const char *) {
  gJournalAtMove = readFile(gJournalPath);
  throw kxtest::FatalExit(9);
}

TEST_F(KxPlace, AStopRightAfterTheMoveLeavesTheVersionTheFiles) {
  const std::string moved = root_ + "/alpha/docs/moved.txt";
  gJournalPath = ctx_->e->configDir + "/placing";
  auto box = creds();
  box->userPerms |= 0x2;
  struct Case {
    const char *name;
    bool oldFile; /* the target held the current version, else there was none */
    bool deleted; /* else renamed */
  } cases[] = {{"an old file set aside, then renamed", true, false},
               {"an old file set aside, then deleted", true, true},
               {"no old file, then renamed", false, false},
               {"no old file, then deleted", false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string &path : {target_, moved}) std::remove(path.c_str());
    if (c.oldFile) writeFile(target_, kOld);
    kx::dbExec(kx::threadDb(ctx_), {std::string("update versions set state = ") + (c.oldFile ? "8" : "0") +
                                        " where id = 500",
                                    "update versions set state = 0 where id = 501",
                                    "update files set versionId = 500 where id = 50"});
    kx::dlPop(ctx_, 50, 0);
    kx::dlQueue(ctx_, 50, 0, 501, 1);
    kx::dlReady(ctx_, 1);
    {
      kx::dlReq r = request();
      gJournalAtMove.clear();
      kx::setPlaceMovedHook(stopAtMove);
      EXPECT_THROW(kx::dlPostProc(ctx_, &r, box.get()), kxtest::FatalExit);
      kx::setPlaceMovedHook(nullptr);
    }
    ASSERT_EQ(readFile(target_), kNew);
    /* The next process: the journal as the stop left it, no lock held. */
    writeFile(gJournalPath, gJournalAtMove);
    kx::clearDownloadLock(ctx_);
    kx::dlPop(ctx_, 50, 0);
    if (c.deleted) {
      ASSERT_EQ(std::remove(target_.c_str()), 0);
    } else {
      ASSERT_EQ(std::rename(target_.c_str(), moved.c_str()), 0);
    }
    kx::recoverPlacing(ctx_);
    kx::loadDlQueue(ctx_);
    expectPlacedWhereTheUserTookIt(box.get(), moved, c.deleted);
  }
}

/* A journal that is damaged or not of this engine's making moves and
 * removes nothing. Each record names an old file set aside with its target
 * missing and a copy beside it, which an obeyed record would move back and
 * remove; here every file stays as it is, the target stays missing and the
 * journal goes. */
TEST_F(KxPlace, AForeignOrDamagedJournalTouchesNoFile) {
  const std::string docs = root_ + "/alpha/docs";
  const std::string elsewhere = tmp_ / "elsewhere";
  const std::string stray = root_ + "/stray"; /* a folder in the box root that is no box's */
  ASSERT_EQ(vuMkdir(elsewhere.c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(vuMkdir(stray.c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(symlink(elsewhere.c_str(), (docs + "/link").c_str()), 0);
  const std::string tmp = std::string("/.50") + kx::kPlaceTmpSuffix;
  const std::string bak = std::string("/.50") + kx::kPlaceBackupSuffix;
  const std::string sums = sha1(kOld) + "\n" + sha1(kNew) + "\n";
  struct Case {
    const char *name;
    std::string target, copy, backup;
    std::string record; /* the journal's text; empty: the three paths and both sums */
  } cases[] = {
      {"a path outside the box root", elsewhere + "/f.txt", elsewhere + tmp, elsewhere + bak, ""},
      {"a folder of the box root that is no box's", stray + "/f.txt", stray + tmp, stray + bak, ""},
      {"a \"..\" part", root_ + "/alpha/../stray/f.txt", root_ + "/alpha/../stray" + tmp,
       root_ + "/alpha/../stray" + bak, ""},
      {"a \".\" part", docs + "/./f.txt", docs + "/." + tmp, docs + "/." + bak, ""},
      {"a symbolic link on the way", docs + "/link/f.txt", docs + "/link" + tmp, docs + "/link" + bak, ""},
      {"the box folder itself", root_ + "/alpha", root_ + tmp, root_ + bak, ""},
      {"a copy under another name", target_, docs + "/keep.txt", docs + bak, ""},
      {"a backup under another name", target_, docs + tmp, docs + "/notes.txt", ""},
      {"copy and backup of two files", target_, docs + tmp, docs + "/.51" + kx::kPlaceBackupSuffix, ""},
      {"a copy in another folder", target_, root_ + "/alpha" + tmp, docs + bak, ""},
      {"a checksum that is no SHA-1", target_, docs + tmp, docs + bak,
       target_ + "\n" + docs + tmp + "\n" + docs + bak + "\nnot a sum\n" + sha1(kNew) + "\n"},
      {"a record cut short", target_, docs + tmp, docs + bak, target_ + "\n" + docs + tmp + "\n" + docs + bak},
      /* Recovery would move the backup onto the copy and remove it. */
      {"a target that is the copy", docs + tmp, docs + tmp, docs + bak, ""},
      {"a target that is the backup", docs + bak, docs + tmp, docs + bak, ""},
      {"a target that is the copy in other letters", docs + "/.50.TMQZ~", docs + tmp, docs + bak, ""},
      {"a target that is another file's copy", docs + "/.51" + kx::kPlaceTmpSuffix, docs + tmp, docs + bak, ""},
  };
  const std::string journal = ctx_->e->configDir + "/placing";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(target_.c_str());
    writeFile(c.copy, kNew);
    writeFile(c.backup, kOld);
    const bool targetWas = vuFileExists(c.target.c_str()) || vuIsDir(c.target.c_str());
    writeFile(journal, c.record.empty() ? c.target + "\n" + c.copy + "\n" + c.backup + "\n" + sums : c.record);
    kx::recoverPlacing(ctx_);
    EXPECT_EQ(readFile(c.copy), kNew);
    EXPECT_EQ(readFile(c.backup), kOld);
    EXPECT_EQ(vuFileExists(c.target.c_str()) || vuIsDir(c.target.c_str()), targetWas);
    EXPECT_FALSE(vuFileExists(journal.c_str()));
    std::remove(c.copy.c_str());
    std::remove(c.backup.c_str());
  }

  /* A journal that is a link to a record is none of the engine's: the link
   * goes, the record and the files it names stay. */
  const std::string record = elsewhere + "/record";
  writeFile(record, target_ + "\n" + docs + tmp + "\n" + docs + bak + "\n" + sums);
  writeFile(docs + tmp, kNew);
  writeFile(docs + bak, kOld);
  ASSERT_EQ(symlink(record.c_str(), journal.c_str()), 0);
  kx::recoverPlacing(ctx_);
  EXPECT_EQ(readFile(docs + bak), kOld);
  EXPECT_EQ(readFile(docs + tmp), kNew);
  EXPECT_FALSE(vuFileExists(target_.c_str()));
  struct stat st {};
  EXPECT_NE(lstat(journal.c_str(), &st), 0);
  EXPECT_TRUE(vuFileExists(record.c_str()));

  /* The same record in the journal itself is obeyed. */
  writeFile(journal, target_ + "\n" + docs + tmp + "\n" + docs + bak + "\n" + sums);
  kx::recoverPlacing(ctx_);
  EXPECT_EQ(readFile(target_), kOld);
  EXPECT_FALSE(vuFileExists((docs + tmp).c_str()));
  EXPECT_FALSE(vuFileExists((docs + bak).c_str()));
}

/* The journal names the placing under way only. A decided placing leaves
 * it naming nothing, so files that later hold the names it used are not
 * touched at the next start; a record written over a longer earlier one
 * is read alone. */
TEST_F(KxPlace, TheJournalNamesOnlyThePlacingUnderWay) {
  const std::string copy = root_ + "/alpha/docs/.50" + kx::kPlaceTmpSuffix;
  const std::string backup = root_ + "/alpha/docs/.50" + kx::kPlaceBackupSuffix;
  const std::string journal = ctx_->e->configDir + "/placing";
  writeFile(target_, kOld);
  kx::dlReq r = request();
  auto box = creds();
  box->userPerms |= 0x2;
  ASSERT_EQ(kx::dlPostProc(ctx_, &r, box.get()), VXEC_OK);
  ASSERT_EQ(readFile(target_), kNew);
  writeFile(copy, kNew);
  writeFile(backup, kOld);
  kx::recoverPlacing(ctx_);
  EXPECT_EQ(readFile(target_), kNew);
  EXPECT_EQ(readFile(copy), kNew) << "a decided placing's copy name acted on";
  EXPECT_EQ(readFile(backup), kOld) << "a decided placing's backup name acted on";
  EXPECT_FALSE(vuFileExists(journal.c_str()));

  std::remove(copy.c_str());
  const std::string longer = root_ + "/alpha/docs/" + std::string(200, 'x');
  writeFile(longer, kOld);
  writeFile(journal, target_ + "\n" + copy + "\n" + backup + "\n" + sha1(kOld) + "\n" + sha1(kNew) + "\n" + longer +
                         "\n" + longer + kx::kPlaceTmpSuffix + "\n");
  kx::recoverPlacing(ctx_);
  EXPECT_EQ(readFile(target_), kNew);
  EXPECT_FALSE(vuFileExists(backup.c_str())) << "the record's own backup, proven old, goes";
  EXPECT_EQ(readFile(longer), kOld) << "an earlier record's lines are read";
}

/* A folder that took the journal's name (with something in it) is moved
 * aside, at start and whenever placing meets one, so that placing journals
 * again: a join beside its target that a kill cut short is still put right.
 * Nothing the folder held is lost. */
TEST_F(KxPlace, AFolderInTheJournalsPlaceIsMovedAsideAndPlacingJournalsAgain) {
  const std::string journal = ctx_->e->configDir + "/placing";
  ASSERT_EQ(vuMkdir((journal + "/kept").c_str(), 0755, true), VXEC_OK);
  writeFile(journal + "/kept/note", "someone's note\n");
  kx::recoverPlacing(ctx_);
  EXPECT_EQ(readFile(journal + ".aside/kept/note"), "someone's note\n");
  struct stat st {};
  EXPECT_NE(lstat(journal.c_str(), &st), 0);

  /* Made again while the engine runs. */
  ASSERT_EQ(vuMkdir((journal + "/again").c_str(), 0755, true), VXEC_OK);
  writeFile(journal + "/again/note", "another note\n");
  kx::dlReq r = request();
  const std::string beside = kx::beginJoinBeside(ctx_, &r);
  ASSERT_FALSE(beside.empty());
  writeFile(beside, "half of the download");
  ASSERT_EQ(lstat(journal.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "no journal beside the join";
  EXPECT_EQ(readFile(journal + ".aside.2/again/note"), "another note\n");
  /* Killed here: the next start removes the half-joined copy. */
  kx::recoverPlacing(ctx_);
  EXPECT_FALSE(vuFileExists(beside.c_str())) << "the placing cut short was not put right";
  EXPECT_FALSE(vuFileExists(target_.c_str()));
  EXPECT_EQ(readFile(journal + ".aside/kept/note"), "someone's note\n");
}

/* A box root that another program filled to the last byte: placing does
 * not copy into it but pauses as a download does. The user is told once
 * (233/70 with the box root and the room left), however often placing
 * looks; no 237, no critical line; the queue row stays, and once room
 * returns the file is placed. Needs a small file system (root only). */
TEST_F(KxPlace, ABoxRootWithoutRoomPausesPlacingToldOnceUntilRoomReturns) {
  vxtest::SmallFileSystem small(root_, "2m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  ASSERT_EQ(vuMkdir((root_ + "/alpha/docs").c_str(), 0755, true), VXEC_OK);
  const std::string filler = root_ + "/.filler";
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
  ASSERT_EQ(small.freeBytes(), 0u);
  /* A file new here: its missing target is no file the user took away. */
  kx::dbExec(kx::threadDb(ctx_), {"update versions set state = 0 where id = 500"});
  kx::dlQueue(ctx_, 50, 0, 501, 1);
  kx::dlReq r = request();
  auto box = creds();
  box->userPerms |= 0x2;
  takeEvents();
  kxtest::LogCapture crit(VU_LOG_CRIT);
  for (int look = 0; look < 3; ++look) {
    const kx::PlaceOutcome placed = kx::placeDownload(ctx_, &r, box.get());
    EXPECT_EQ(placed.rc, VXEC_OK);
    EXPECT_FALSE(placed.blocked);
    EXPECT_EQ(placed.hold, kx::kPlaceHeldByRoom);
  }
  EXPECT_TRUE(crit.lines().empty()) << crit.text();
  const std::vector<kx::AppEvent> events = takeEvents();
  ASSERT_EQ(events.size(), 1u) << "told once, nothing else";
  EXPECT_EQ(events[0].type, kx::kEventError);
  EXPECT_EQ(events[0].stuff, VXEC_CANT_WRITE);
  EXPECT_EQ(events[0].text.rfind("{\"path\":\"" + root_ + "\",\"error\":\"" + strerror(ENOSPC) + "\",\"room\":\"", 0),
            0u)
      << events[0].text;
  EXPECT_EQ(queued(), 1);
  EXPECT_FALSE(vuFileExists(target_.c_str()));
  EXPECT_FALSE(vuFileExists((root_ + "/alpha/docs/.50" + kx::kPlaceTmpSuffix).c_str()));

  std::remove(filler.c_str());
  const kx::PlaceOutcome placed = kx::placeDownload(ctx_, &r, box.get());
  EXPECT_EQ(placed.rc, VXEC_OK);
  EXPECT_EQ(placed.hold, 0);
  EXPECT_EQ(readFile(target_), kNew);
  EXPECT_EQ(queued(), 0);
}

}  // namespace
