/*
 * The folder run on real folders and a real database: what it hands to
 * posting (a recording table) for additions, deletions, new versions and
 * permission changes; the quick scan; the settle time and the deletion
 * grace on the engine's test clock; names on disk in NFD; entries that
 * vanish or are bad input; the folder lock's give-up; duplicate rows; the
 * end of a folder thread's run in the activity queue.
 */
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx_activity.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_folder.h"
#include "kx_record.h"
#include "kx_pull.h"
#include "kx_settings.h"
#include "vu_file.h"
#include "vxec.h"

using kx::dbfs;

namespace {

constexpr int64_t kBoxId = 1;
constexpr int64_t kRootId = 1;
/* SHA-1 of "hello". */
constexpr const char kHelloSum[] = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
constexpr uint32_t kFilePerms = kx::PermFile | kx::PermNixSet;
constexpr uint32_t kFolderPerms = kx::PermFolder | kx::PermNixSet;

/* One call the run made to posting. */
struct Call {
  std::string what;
  std::string path; /* fs box path, or db box path for removals */
  bool operator<(const Call &o) const { return what != o.what ? what < o.what : path < o.path; }
  bool operator==(const Call &o) const { return what == o.what && path == o.path; }
};

void PrintTo(const Call &call, std::ostream *out) { *out << call.what << " " << call.path; }

struct Recorder {
  std::vector<Call> calls;
  int32_t answer = VXEC_OK;
  std::function<void(const dbfs &)> onVersion;
  std::vector<std::string> diskPaths;
};

Recorder &rec(void *user) { return *static_cast<Recorder *>(user); }

kx::FolderPosting recordingTable(Recorder *r) {
  kx::FolderPosting t;
  t.user = r;
  t.postFile = [](settings *, void *u, dbfs &add, boxCreds *box, int64_t, int64_t) {
    rec(u).calls.push_back({box != nullptr ? "file" : "file-nobox", add.fs.boxPath});
    rec(u).diskPaths.push_back(add.diskPath);
    return rec(u).answer;
  };
  t.postVersion = [](settings *, void *u, dbfs &e) {
    rec(u).calls.push_back({"version", e.fs.boxPath});
    if (rec(u).onVersion) rec(u).onVersion(e);
    return rec(u).answer;
  };
  t.postRemove = [](settings *, void *u, dbfs &e, bool recurse) {
    rec(u).calls.push_back({recurse ? "remove" : "replace", e.db.boxPath});
    return rec(u).answer;
  };
  t.postPerm = [](settings *, void *u, dbfs &e) {
    rec(u).calls.push_back({"perm", e.fs.boxPath});
    return rec(u).answer;
  };
  t.setSubscribe = [](settings *, void *u, dbfs &e) -> int32_t {
    rec(u).calls.push_back({"subscribe", e.fs.boxPath});
    return VXEC_OK;
  };
  return t;
}

/* For its life, the calling thread is refused what a file's mode refuses
 * its owner, superuser or not (the capabilities that override file modes
 * leave the thread's effective set). */
class ModesApply {
 public:
  ModesApply() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ModesApply() {
    if (lowered_) syscall(SYS_capset, &header_, saved_);
  }
  ModesApply(const ModesApply &) = delete;
  ModesApply &operator=(const ModesApply &) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

class KxFolder : public kxtest::BoxRootTest {
 protected:
  /* Takes the events queued so far, those of `type` only when it is not 0. */
  std::vector<kx::AppEvent> takeEvents(int32_t type = 0) { return kxtest::takeEvents(ctx_, type); }

  void SetUp() override {
    BoxRootTest::SetUp();
    if (HasFatalFailure()) return;
    setMode(KXB_nm_None);
    ASSERT_EQ(vuMkdir((root_ + "/box").c_str(), 0755, true), VXEC_OK);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
    exec("insert into boxes (id, providerUrl, providerVersion, serverId, uid, name, description, boxKey, email, "
         "accessCode, state) values (1, 'https://p.example/', '5.1', 17, 'u1', 'box', '', 'key', 'me@x.example', "
         "'code', 0x10)");
    exec("insert into users (boxId, roleId, email, name) values (1, 5, 'me@x.example', 'Me')");
    exec("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state) values (1, 0, 1, 11, 21, '', "
         "0x2004000, 0x18)");
    activity(kRootId, "", 0x12);
    kx::setFolderPosting(ctx_, &table_);
    now_ = time(nullptr);
    clock(now_ + 100);
  }
  void TearDown() override { kx::setFolderPosting(ctx_, nullptr); }

  void exec(const std::string &sql) { kx::dbExec(kx::threadDb(ctx_), {sql}); }
  void setMode(int mode) {
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_NetworkMode), std::to_string(mode).c_str(), nullptr),
              VXEC_OK);
  }
  void clock(int64_t sec) { kx::setTestClock(ctx_, sec * 1000); }
  void activity(int64_t id, const std::string &filePart, int32_t state) {
    kx::dbExec(ctx_->e->actdb.get(),
               {kx::format("insert or replace into activity (id, boxId, filePart, orderStamp, serverId, state) values "
                           "(%lld, 1, '%s', 1, 5, %d)",
                           static_cast<long long>(id), filePart.c_str(), state)});
  }

  /* A row in folder `folderId` with a current version. */
  void fileRow(int64_t id, int64_t folderId, const std::string &name, uint32_t perms, int32_t state, int64_t size,
               int64_t mtime, const std::string &sum, int32_t vState) {
    exec(kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, versionId, "
                    "objectName) values (%lld, %lld, 1, %lld, %lld, '%s', %u, %d, %lld, 'f%lld')",
                    static_cast<long long>(id), static_cast<long long>(folderId), static_cast<long long>(id + 100),
                    static_cast<long long>(id + 200), kx::dbEscape(name).c_str(), perms, state,
                    static_cast<long long>(id), static_cast<long long>(id)));
    char date[32];
    struct tm tmv {};
    const time_t t = mtime;
    gmtime_r(&t, &tmv);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
    exec(kx::format("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, state) "
                    "values (%lld, %lld, 5, %lld, '%s', '%s', 1, 'obj%lld', %d)",
                    static_cast<long long>(id), static_cast<long long>(id), static_cast<long long>(size), date,
                    sum.c_str(), static_cast<long long>(id), vState));
  }
  void folderRow(int64_t id, int64_t folderId, const std::string &name) {
    exec(kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, objectName) "
                    "values (%lld, %lld, 1, %lld, %lld, '%s', %u, 0x18, 'f%lld')",
                    static_cast<long long>(id), static_cast<long long>(folderId), static_cast<long long>(id + 100),
                    static_cast<long long>(id + 200), kx::dbEscape(name).c_str(), kFolderPerms,
                    static_cast<long long>(id)));
  }

  /* A file in the box with `text`, modified at `mtime`. */
  std::string put(const std::string &boxPart, const std::string &text, int64_t mtime) {
    const std::string path = root_ + "/box/" + boxPart;
    kxtest::writeFile(path, text);
    touch(path, mtime);
    return path;
  }
  static void touch(const std::string &path, int64_t mtime) {
    struct timeval tv[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0);
  }

  kx::FolderRunResult run(int64_t folderId = kRootId, const std::string &filePart = "", bool doScan = false) {
    recorder_.calls.clear();
    return kx::folderRun(ctx_, kBoxId, folderId, filePart, doScan);
  }
  std::vector<Call> sortedCalls() {
    std::vector<Call> calls = recorder_.calls;
    std::sort(calls.begin(), calls.end());
    return calls;
  }
  int64_t missedSince(const std::string &boxPath) {
    static const char *const sql = "select value from settings where section = 'fileDeleted' and key = ?";
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &sql);
    kx::dbBindStr(st, 1, boxPath.c_str());
    const int64_t since = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFinish(st);
    return since;
  }

  /* The activity row's state of the box's top folder (0 without a row). */
  int64_t rootState() {
    static const char *const sql = "select state from activity where id = 1";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    const int64_t state = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : 0;
    kx::dbFinish(st);
    return state;
  }

  /* What a run of the top folder calls for each new file: `between` as the
   * entry comes up (before the run takes its lock for it), `post` as the
   * file is posted. */
  struct PostHooks {
    std::function<void()> between, post;
  };
  kx::FolderRunResult runWith(PostHooks *hooks) {
    table_.user = hooks;
    table_.findDelete = [](settings *, void *u, const dbfs &, kx::DbfsList &, kx::DbfsPtr *found) -> int32_t {
      found->reset();
      static_cast<PostHooks *>(u)->between();
      return VXEC_OK;
    };
    table_.postFile = [](settings *, void *u, dbfs &, boxCreds *, int64_t, int64_t) -> int32_t {
      static_cast<PostHooks *>(u)->post();
      return VXEC_OK;
    };
    kx::setFolderPosting(ctx_, &table_);
    return kx::folderRun(ctx_, kBoxId, kRootId, "", false);
  }

  /* A pull of the top folder on a thread of its own, asked for during a
   * run: it takes the pull lock as a pulled rename takes it (`folder`: the
   * folder's entries change) or as a pull of file records does, runs
   * `held` and lets go. Returns once the run can see the pull's marking,
   * which is told (lastActivity) after the row changed. */
  std::thread pullDuringRun(bool folder, std::function<void()> held) {
    const int64_t told = ctx_->e->lastActivity.load();
    std::thread pull([this, folder, held] {
      const int64_t id = kx::setPullLock(ctx_, kBoxId, "", folder, folder);
      EXPECT_EQ(id, kRootId);
      held();
      kx::clearPullLock(ctx_, id);
      kx::freeThreadCtx(ctx_);
    });
    EXPECT_TRUE(vxtest::Eventually([&] { return ctx_->e->lastActivity.load() != told; }));
    EXPECT_NE(rootState() & kx::kActPullLock, 0);
    return pull;
  }

  Recorder recorder_;
  kx::FolderPosting table_ = recordingTable(&recorder_);
  int64_t now_ = 0;
};

TEST_F(KxFolder, FindsAddsDeletionsVersionsAndPermissionChanges) {
  const int64_t old = now_ - 1000;
  struct Case {
    const char *name;
    bool onDisk;
    const char *content;
    bool exec;
    bool row;
    int64_t rowSize;
    int64_t rowTime;
    int32_t state, vState;
    const char *expect; /* posting call, or "" for none */
  } cases[] = {
      {"same.txt", true, "hello", false, true, 5, old, 0x10, 0x8, ""},
      {"grown.txt", true, "hello!", false, true, 5, old, 0x10, 0x8, "version"},
      {"touched.txt", true, "hello", false, true, 5, old - 50, 0x10, 0x8, ""},
      {"gone.txt", false, "", false, true, 5, old, 0x10, 0x100008, "remove"},
      {"never-here.txt", false, "", false, true, 5, old, 0, 0, ""},
      {"new.txt", true, "hello", false, false, 0, 0, 0, 0, "file"},
      {"run.sh", true, "hello", true, true, 5, old, 0x10, 0x8, "perm"},
      {"unwanted.txt", true, "hello", false, true, 5, old, 0, 0x8, "subscribe"},
  };
  int64_t id = 10;
  std::vector<Call> expected;
  for (const Case &c : cases) {
    if (c.onDisk) {
      const std::string path = put(c.name, c.content, old);
      if (c.exec) chmod(path.c_str(), 0755);
    }
    if (c.row) fileRow(id++, kRootId, c.name, kFilePerms, c.state, c.rowSize, c.rowTime, kHelloSum, c.vState);
    if (*c.expect != '\0') expected.push_back({c.expect, std::string("box/") + c.name});
  }
  ASSERT_EQ(mkdir((root_ + "/box/newdir").c_str(), 0755), 0);
  touch(root_ + "/box/newdir", old);
  expected.push_back({"file", "box/newdir"});
  std::sort(expected.begin(), expected.end());

  const kx::FolderRunResult out = run();
  EXPECT_EQ(out.rc, VXEC_OK);
  EXPECT_FALSE(out.bailout);
  EXPECT_FALSE(out.runAgain);
  EXPECT_EQ(sortedCalls(), expected);
  /* The disk side is named as on disk. */
  EXPECT_NE(std::find(recorder_.diskPaths.begin(), recorder_.diskPaths.end(), root_ + "/box/new.txt"),
            recorder_.diskPaths.end());
}

TEST_F(KxFolder, QuickScanComparesSizeAndDateOnly) {
  const int64_t old = now_ - 1000;
  struct Case {
    const char *what;
    int64_t rowTimeShift;
    const char *extraFile;
    bool subfolder;
    int64_t rowSize;
    int32_t expect;
  } cases[] = {
      {"unchanged", 0, nullptr, false, 5, VXEC_OK},
      {"stored time one hour off", 3600, nullptr, false, 5, VXEC_OK},
      {"stored time one hour off the other way", -3600, nullptr, false, 5, VXEC_OK},
      {"other time", 7, nullptr, false, 5, VXEC_GENERAL},
      {"other size", 0, nullptr, false, 6, VXEC_GENERAL},
      {"an extra file", 0, "extra.txt", false, 5, VXEC_GENERAL},
      {"a subfolder", 0, nullptr, true, 5, VXEC_GENERAL},
  };
  int64_t id = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "f" + std::to_string(id);
    ASSERT_EQ(mkdir((root_ + "/box/" + folder).c_str(), 0755), 0);
    folderRow(id, kRootId, folder);
    put(folder + "/a.txt", "hello", old);
    /* An ignored name never makes a folder changed. */
    put(folder + "/.hidden", "x", old);
    fileRow(id + 1, id, folder + "/a.txt", kFilePerms, 0x10, c.rowSize, old + c.rowTimeShift, kHelloSum, 0x8);
    if (c.extraFile != nullptr) put(folder + "/" + c.extraFile, "hello", old);
    if (c.subfolder) {
      ASSERT_EQ(mkdir((root_ + "/box/" + folder + "/sub").c_str(), 0755), 0);
      folderRow(id + 2, id, folder + "/sub");
    }
    EXPECT_EQ(kx::quickScan(ctx_, id), c.expect);
    id += 10;
  }
  /* A run asked to scan first ends on an unchanged folder without a look at
   * the content. */
  activity(10, "f10", 0x12);
  const kx::FolderRunResult out = run(10, "f10", true);
  EXPECT_TRUE(out.unchanged);
  EXPECT_TRUE(recorder_.calls.empty());
}

/* The disk holds content a version newer than the current one has (a post
 * or a placing whose row a stop left before it was made current): that
 * version is made current instead of the content being posted again. An
 * older version with that content (a deliberate return to it) and a newer
 * one with other content leave a post. */
TEST_F(KxFolder, ANewerVersionWithTheDiskContentIsMadeCurrentNotPosted) {
  constexpr char kEditedSum[] = "8f7d88e901a5ad3a05d8cc0de93313fd76028f8c"; /* "hello!" */
  const int64_t old = now_ - 1000;
  const struct Case {
    const char *name;
    int64_t versionId; /* of the other version; the current one is the file's id, 10 and up */
    int64_t serverId;
    const char *sum;
    bool adopted;
  } cases[] = {
      {"own-newer.txt", 100, -1, kEditedSum, true},
      {"pulled-newer.txt", 101, 7, kEditedSum, true},
      {"reverted.txt", 2, 7, kEditedSum, false},
      {"other-newer.txt", 103, 7, "0123456789012345678901234567890123456789", false},
  };
  int64_t id = 10;
  std::vector<Call> expected;
  for (const Case &c : cases) {
    put(c.name, "hello!", old);
    fileRow(id, kRootId, c.name, kFilePerms, 0x10, 5, old - 100, kHelloSum, 0x8);
    exec(kx::format("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, state) "
                    "values (%lld, %lld, %lld, 6, '2020-01-01 00:00:00', '%s', 1, 'other%lld', 0x8)",
                    static_cast<long long>(c.versionId), static_cast<long long>(id),
                    static_cast<long long>(c.serverId), c.sum, static_cast<long long>(id)));
    if (!c.adopted) expected.push_back({"version", std::string("box/") + c.name});
    ++id;
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(sortedCalls(), expected);
  id = 10;
  for (const Case &c : cases) {
    static const char *const sql = "select versionId from files where id = ?";
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &sql);
    kx::dbBindInt(st, 1, id++);
    EXPECT_EQ(dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1, c.adopted ? c.versionId : id - 1) << c.name;
    kx::dbFinish(st);
  }
}

TEST_F(KxFolder, AnEntryChangedWithinTenSecondsWaitsForALaterRun) {
  put("new.txt", "hello", now_);
  clock(now_ + 5);
  kx::FolderRunResult out = run();
  EXPECT_EQ(out.rc, VXEC_USER_ABORT);
  EXPECT_TRUE(out.runAgain);
  EXPECT_TRUE(recorder_.calls.empty());

  clock(now_ + 10);
  out = run();
  EXPECT_EQ(out.rc, VXEC_OK);
  EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"file", "box/new.txt"}}));

  /* A time in the future (clock skew) counts as settled. */
  put("future.txt", "hello", now_ + 3600);
  clock(now_ + 20);
  out = run();
  EXPECT_FALSE(out.runAgain);
  EXPECT_NE(std::find(recorder_.calls.begin(), recorder_.calls.end(), Call{"file", "box/future.txt"}),
            recorder_.calls.end());
}

TEST_F(KxFolder, DeletionWaitsThirtySecondsOutsideMode239) {
  fileRow(10, kRootId, "gone.txt", kFilePerms, 0x10, 5, now_ - 1000, kHelloSum, 0x100008);
  const Call removal{"remove", "box/gone.txt"};
  setMode(KXB_nm_Lazy);
  const int64_t t0 = now_ + 100;
  const struct {
    int64_t at;
    bool posted;
  } steps[] = {{t0, false}, {t0 + 29, false}, {t0 + 30, true}};
  for (const auto &step : steps) {
    clock(step.at);
    const kx::FolderRunResult out = run();
    EXPECT_EQ(recorder_.calls == std::vector<Call>{removal}, step.posted) << "at +" << step.at - t0;
    /* A held deletion has the folder looked at again, so that it goes once the grace is over. */
    EXPECT_EQ(out.runAgain, !step.posted) << "at +" << step.at - t0;
  }
  EXPECT_EQ(missedSince("box/gone.txt"), -1) << "the row goes with the posted deletion";

  setMode(KXB_nm_None);
  fileRow(11, kRootId, "gone2.txt", kFilePerms, 0x10, 5, now_ - 1000, kHelloSum, 0x100008);
  run();
  EXPECT_NE(std::find(recorder_.calls.begin(), recorder_.calls.end(), Call{"remove", "box/gone2.txt"}),
            recorder_.calls.end());
  EXPECT_EQ(missedSince("box/gone2.txt"), -1);
}

TEST_F(KxFolder, AFileSeenAgainGetsItsWholeGraceWhenItGoesAgain) {
  setMode(KXB_nm_Lazy);
  fileRow(10, kRootId, "back.txt", kFilePerms, 0x10, 5, now_ - 1000, kHelloSum, 0x100008);
  const int64_t t0 = now_ + 100;
  clock(t0);
  run();
  EXPECT_EQ(missedSince("box/back.txt"), t0);

  put("back.txt", "hello", now_ - 1000);
  clock(t0 + 10);
  run();
  EXPECT_EQ(missedSince("box/back.txt"), -1) << "seen again: the first-missed time goes";

  unlink((root_ + "/box/back.txt").c_str());
  clock(t0 + 100);
  run();
  EXPECT_TRUE(recorder_.calls.empty()) << "not deleted in the first run that misses it again";
  EXPECT_EQ(missedSince("box/back.txt"), t0 + 100);
}

TEST_F(KxFolder, AnNfdNameOnDiskIsTheSameEntryAsItsNfcRow) {
  const std::string nfc = "caf\xc3\xa9";  /* café, é precomposed */
  const std::string nfd = "cafe\xcc\x81"; /* e + combining acute */
  const int64_t old = now_ - 1000;
  ASSERT_EQ(mkdir((root_ + "/box/" + nfd).c_str(), 0755), 0);
  folderRow(10, kRootId, nfc);
  put(nfd + "/" + nfd + ".txt", "hello", old);
  fileRow(11, 10, nfc + "/" + nfc + ".txt", kFilePerms, 0x10, 5, old, kHelloSum, 0x100008);
  activity(10, nfc, 0x12);
  for (int pass = 0; pass < 2; ++pass) {
    const kx::FolderRunResult out = run(10, nfc);
    EXPECT_EQ(out.rc, VXEC_OK);
    EXPECT_TRUE(recorder_.calls.empty()) << "pass " << pass;
    EXPECT_EQ(run().rc, VXEC_OK);
    EXPECT_TRUE(recorder_.calls.empty()) << "root, pass " << pass;
  }
  EXPECT_EQ(kx::quickScan(ctx_, 10), VXEC_OK);
  EXPECT_EQ(missedSince("box/" + nfc + "/" + nfc + ".txt"), -1);

  /* A new NFD file is posted under its NFC name and acted on by its disk name. */
  put(nfd + "/new-" + nfd, "hello", old);
  run(10, nfc);
  EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"file", "box/" + nfc + "/new-" + nfc}}));
  EXPECT_EQ(recorder_.diskPaths.back(), root_ + "/box/" + nfd + "/new-" + nfd);
}

TEST_F(KxFolder, AFileVanishingDuringTheRunIsLeftAlone) {
  const int64_t old = now_ - 1000;
  put("a.txt", "hello!", old);
  put("b.txt", "hello", old);
  fileRow(10, kRootId, "a.txt", kFilePerms, 0x10, 5, old, kHelloSum, 0x100008);
  fileRow(11, kRootId, "b.txt", kFilePerms, 0x10, 5, old, kHelloSum, 0x100008);
  /* b.txt goes after the folder was listed, while a.txt is posted. */
  recorder_.onVersion = [&](const dbfs &) { unlink((root_ + "/box/b.txt").c_str()); };
  kxtest::LogCapture log(VU_LOG_WARN);
  const kx::FolderRunResult out = run();
  EXPECT_EQ(out.rc, VXEC_OK);
  EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"version", "box/a.txt"}}));
  EXPECT_EQ(missedSince("box/b.txt"), -1);
  EXPECT_TRUE(log.has("b.txt"));
  /* The next run sees it missing. */
  recorder_.onVersion = nullptr;
  put("a.txt", "hello", old);
  run();
  EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"remove", "box/b.txt"}}));
}

TEST_F(KxFolder, BadInputIsSkippedWithAWarningAndNeverTakenForDeleted) {
  const int64_t old = now_ - 1000;
  const std::string outside = tmp_ / "outside.txt";
  kxtest::writeFile(outside, "secret");
  /* A link in place of a known file, a link to a folder outside the box, an
   * invalid name, and a name that is not UTF-8. */
  fileRow(10, kRootId, "link.txt", kFilePerms, 0x10, 5, old, kHelloSum, 0x100008);
  ASSERT_EQ(symlink(outside.c_str(), (root_ + "/box/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(tmp_.path().c_str(), (root_ + "/box/away").c_str()), 0);
  put("a:b.txt", "hello", old);
  fileRow(11, kRootId, "con", kFilePerms, 0x10, 5, old, kHelloSum, 0x100008);
  put("con", "hello", old);
  put("bad\xff.txt", "hello", old);
  kxtest::LogCapture log(VU_LOG_WARN);
  for (int pass = 0; pass < 2; ++pass) {
    const kx::FolderRunResult out = run();
    EXPECT_EQ(out.rc, VXEC_OK);
    EXPECT_TRUE(recorder_.calls.empty()) << "pass " << pass;
  }
  EXPECT_TRUE(log.has("symbolic link"));
  EXPECT_TRUE(log.has("invalid name 'a:b.txt'"));
  EXPECT_TRUE(log.has("'bad\\xFF.txt' in")) << "shown escaped, never as raw bytes";
  EXPECT_FALSE(log.has("bad\xff"));
  EXPECT_EQ(kxtest::readFile(outside), "secret");
  EXPECT_EQ(kx::quickScan(ctx_, kRootId), VXEC_OK);
  /* The names no member could be given are told once each, not per run. */
  std::multiset<std::string> told;
  for (const kx::AppEvent &ev : takeEvents(kx::kEventWarning)) {
    EXPECT_EQ(ev.stuff, VXEC_INVALID_PATH_NAME) << ev.text;
    told.insert(ev.text);
  }
  EXPECT_EQ(told, (std::multiset<std::string>{R"({"file":"box/a:b.txt"})", R"({"file":"box/bad\\xFF.txt"})",
                                               R"({"file":"box/con"})"}));
}

/* The working file of a writer that died (a kill during placing) goes with
 * the next read of its folder, and is never posted. */
TEST_F(KxFolder, ATemporaryLeftByAKilledWriterGoesWithTheNextRun) {
  const int64_t old = now_ - 1000;
  const std::string dead = ".7.tmqz~.vxtmp-0123456789ab";
  put("." + dead, "half a download", old);
  put("a.txt", "hello", old);
  run();
  EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"file", "box/a.txt"}}));
  EXPECT_FALSE(vuFileExists((root_ + "/box/." + dead).c_str()));
}

/* One name on disk in NFC and one in NFD that are one in NFC: the file
 * named in NFC is taken whatever order the disk lists them in, and the user
 * is told of the other; a file the user may not read is told too. */
TEST_F(KxFolder, FilesThatCannotSyncAreToldOnce) {
  const int64_t old = now_ - 1000;
  const std::string nfc = "clash \xC3\xA9t\xC3\xA9.txt", nfd = "clash e\xCC\x81te\xCC\x81.txt";
  put(nfd, "the NFD file", old);
  put(nfc, "the NFC file", old);
  put("secret.txt", "not for the engine", old);
  ASSERT_EQ(chmod((root_ + "/box/secret.txt").c_str(), 0), 0);
  for (int pass = 0; pass < 2; ++pass) {
    {
      ModesApply modes;
      run();
    }
    if (pass == 0) {
      EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"file", "box/" + nfc}}));
      ASSERT_FALSE(recorder_.diskPaths.empty());
      EXPECT_EQ(recorder_.diskPaths.back(), root_ + "/box/" + nfc);
    }
  }
  std::multiset<std::pair<int64_t, std::string>> told;
  for (const kx::AppEvent &ev : takeEvents(kx::kEventWarning)) told.emplace(ev.stuff, ev.text);
  EXPECT_EQ(told, (std::multiset<std::pair<int64_t, std::string>>{
                      {VXEC_FILE_EXISTS, R"({"file":"box/)" + nfd + R"("})"},
                      {VXEC_CANT_OPEN_FILE, R"({"file":"box/secret.txt"})"}}));
}

TEST_F(KxFolder, AFolderThatIsGoneOrUnreadableDecidesNothing) {
  folderRow(10, kRootId, "sub");
  fileRow(11, 10, "sub/a.txt", kFilePerms, 0x10, 5, now_ - 1000, kHelloSum, 0x100008);
  activity(10, "sub", 0x12);
  /* Not on disk at all. */
  kx::FolderRunResult out = run(10, "sub");
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_EQ(out.rc, VXEC_OK);
  /* Unreadable (meaningless for root, who reads everything). */
  if (geteuid() != 0) {
    ASSERT_EQ(mkdir((root_ + "/box/sub").c_str(), 0), 0);
    out = run(10, "sub");
    chmod((root_ + "/box/sub").c_str(), 0755);
    EXPECT_NE(out.rc, VXEC_OK);
    EXPECT_TRUE(recorder_.calls.empty());
  }
}

TEST_F(KxFolder, AFolderReplacedByAFileIsRemovedThenAdded) {
  folderRow(10, kRootId, "thing");
  put("thing", "hello", now_ - 1000);
  const kx::FolderRunResult out = run();
  EXPECT_EQ(out.rc, VXEC_OK);
  EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"replace", "box/thing"}, {"file", "box/thing"}}));
}

/* A folder whose run noted its identity, and another folder under its name
 * later (the known one moved away, its inode alive elsewhere). One whose
 * tree is what the rows describe is taken for the known folder. Another
 * one: the folder's own run compares nothing and leaves it to the parent's
 * run, which posts the known one removed (no rename took it) before the
 * new one as new. */
TEST_F(KxFolder, AnotherFolderUnderAKnownFoldersNameIsANewFolder) {
  const std::string folder = root_ + "/box/A";
  /* A moves aside; a new folder A is made with `rel` (of "hello") in it. */
  const auto another = [&](const std::string &aside, const std::string &rel, int64_t mtime) {
    ASSERT_EQ(rename(folder.c_str(), (tmp_ / aside).c_str()), 0);
    ASSERT_EQ(vuMkdir(folder.c_str(), 0755, false), VXEC_OK);
    put("A/" + rel, "hello", mtime);
    touch(folder, now_ - 1000);
  };
  folderRow(10, kRootId, "A");
  fileRow(11, 10, "A/f.txt", kFilePerms, 0x18, 5, now_ - 2000, kHelloSum, 0x100008);
  ASSERT_EQ(vuMkdir(folder.c_str(), 0755, false), VXEC_OK);
  put("A/f.txt", "hello", now_ - 2000);
  touch(folder, now_ - 2000);
  activity(10, "A", 0x12);
  EXPECT_EQ(run(10, "A").rc, VXEC_OK);
  EXPECT_TRUE(recorder_.calls.empty()) << testing::PrintToString(recorder_.calls);

  /* A copy of A's tree in its place. */
  another("aside-0", "f.txt", now_ - 2000);
  table_.findDelete = [](settings *, void *, const dbfs &add, kx::DbfsList &dels, kx::DbfsPtr *found) -> int32_t {
    found->reset();
    for (auto it = dels.begin(); it != dels.end(); ++it) {
      if ((*it)->db.boxPath != add.fs.boxPath) continue;
      *found = std::move(*it);
      dels.erase(it);
      break;
    }
    return VXEC_OK;
  };
  kx::setFolderPosting(ctx_, &table_);
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(recorder_.calls.empty()) << testing::PrintToString(recorder_.calls);
  activity(10, "A", 0x12);
  EXPECT_EQ(run(10, "A").rc, VXEC_OK);
  EXPECT_TRUE(recorder_.calls.empty()) << "the copy was not taken for A: " << testing::PrintToString(recorder_.calls);

  /* Another folder. */
  table_ = recordingTable(&recorder_);
  kx::setFolderPosting(ctx_, &table_);
  another("aside-1", "other.txt", now_ - 1000);
  activity(kRootId, "", 0x10);
  activity(10, "A", 0x12);
  EXPECT_EQ(run(10, "A").rc, VXEC_OK);
  EXPECT_TRUE(recorder_.calls.empty()) << "the rows of A were compared with another folder: "
                                       << testing::PrintToString(recorder_.calls);
  {
    static const char *const sql = "select folderChange from activity where id = 1";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    EXPECT_TRUE(dbNextRow(st) == SQLITE_ROW && kx::dbColInt64(st, 0) == 1) << "the parent's run was not asked for";
    kx::dbFinish(st);
  }
  activity(kRootId, "", 0x12);
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(recorder_.calls, (std::vector<Call>{{"remove", "box/A"}, {"file", "box/A"}}));
}

TEST_F(KxFolder, TheRunGivesUpWhenItsFolderIsMarkedAgain) {
  put("new.txt", "hello", now_ - 1000);
  activity(kRootId, "", 0x10); /* started, continue flag gone */
  const kx::FolderRunResult out = run();
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_EQ(out.rc, VXEC_USER_ABORT);
  EXPECT_FALSE(out.runAgain);
}

/* The folder lock stays on the row from one entry to the next while no
 * pull asks for the folder. A pull that asks makes the run let go after
 * its entry; the pull then renames a file of the folder, and the run,
 * whose comparison is stale now, gives up at its next entry and runs again
 * rather than post what it compared. */
TEST_F(KxFolder, APullTakingTheFolderDuringARunMakesItLetGoAndRunAgain) {
  for (const char *name : {"a.txt", "b.txt", "c.txt"}) put(name, "hello", now_ - 1000);
  PostHooks hooks;
  std::vector<bool> betweenPosts, duringPosts;
  std::thread pull;
  std::atomic<bool> pulled{false};
  hooks.between = [&] { betweenPosts.push_back((rootState() & kx::kActFolderLock) != 0); };
  hooks.post = [&] {
    duringPosts.push_back((rootState() & kx::kActFolderLock) != 0);
    /* During the second post a pull asks for the folder and waits. */
    if (duringPosts.size() != 2) return;
    pull = pullDuringRun(true, [&] {
      EXPECT_EQ(rename((root_ + "/box/c.txt").c_str(), (root_ + "/box/d.txt").c_str()), 0);
      pulled.store(true);
    });
  };
  const kx::FolderRunResult out = runWith(&hooks);
  pull.join();
  EXPECT_TRUE(pulled.load());
  /* Held from the comparison through the first two posts; let go once the
   * pull asked; the third post, of a file the pull renamed, never made. */
  EXPECT_EQ(duringPosts, (std::vector<bool>{true, true}));
  EXPECT_EQ(betweenPosts, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(out.runAgain);
  EXPECT_EQ(rootState() & (kx::kActFolderLock | kx::kActPullLock), 0);
}

/* A run that read the folder's rows while a pull held the folder (marked
 * between the pick and the start) gives up before its first entry. */
TEST_F(KxFolder, ARunStartedWhileAPullHoldsTheFolderGivesUpAndRunsAgain) {
  put("new.txt", "hello", now_ - 1000);
  activity(kRootId, "", 0x12 | kx::kActPullLock);
  const kx::FolderRunResult out = run();
  EXPECT_TRUE(recorder_.calls.empty());
  EXPECT_EQ(out.rc, VXEC_USER_ABORT);
  EXPECT_TRUE(out.runAgain);
}

/* A pull that takes the folder during a run and changes nothing there
 * (this engine's own records coming back, which only give rows their ids)
 * leaves what the run compared as it was: the run lets go after its entry,
 * waits until the pull is done, and goes on with its other entries instead
 * of running again after another quiet time. It never posts while the pull
 * holds the folder. */
TEST_F(KxFolder, APullThatChangesNothingInTheFolderLetsTheRunGoOn) {
  for (const char *name : {"a.txt", "b.txt", "c.txt"}) put(name, "hello", now_ - 1000);
  PostHooks hooks;
  std::atomic<int> entries{0};
  std::vector<int64_t> statesDuringPosts;
  std::thread pull;
  std::atomic<bool> looked{false};
  hooks.between = [&] { entries.fetch_add(1); };
  hooks.post = [&] {
    statesDuringPosts.push_back(rootState());
    /* During the second post a pull asks for the folder, takes it once the
     * run let go, holds it until the run has come to its next entry, and
     * lets go having changed nothing. */
    if (statesDuringPosts.size() != 2) return;
    pull = pullDuringRun(false, [&] {
      EXPECT_TRUE(vxtest::Eventually([&] { return entries.load() == 3; }));
      looked.store(true);
    });
  };
  const kx::FolderRunResult out = runWith(&hooks);
  pull.join();
  EXPECT_TRUE(looked.load());
  EXPECT_EQ(out.rc, VXEC_OK);
  EXPECT_FALSE(out.runAgain);
  ASSERT_EQ(statesDuringPosts.size(), 3u) << "every new file is posted in this run";
  for (const int64_t state : statesDuringPosts) {
    EXPECT_EQ(state & (kx::kActFolderLock | kx::kActPullLock), kx::kActFolderLock) << std::hex << state;
  }
  EXPECT_EQ(rootState() & (kx::kActFolderLock | kx::kActPullLock), 0);
}

/* The pull a run's new files ask for is queued once, when the run ends: its
 * records come back in one pull that does not wait for the folder lock. */
TEST_F(KxFolder, TheNewFilesOfARunAskForOnePullWhenTheRunEnds) {
  kx::makePullData(ctx_);
  for (const char *name : {"a.txt", "b.txt", "c.txt"}) put(name, "hello", now_ - 1000);
  struct Seen {
    settings *ctx;
    std::vector<uint64_t> queuedDuringPosts;
  } seen{ctx_, {}};
  table_.user = &seen;
  table_.postFile = [](settings *ctx, void *u, dbfs &, boxCreds *, int64_t, int64_t) -> int32_t {
    kx::queuePullAfterRun(ctx, "https://p.example/", "u1");
    static_cast<Seen *>(u)->queuedDuringPosts.push_back(ctx->e->pullQueued.load());
    return VXEC_OK;
  };
  kx::setFolderPosting(ctx_, &table_);
  const uint64_t before = ctx_->e->pullQueued.load();
  EXPECT_EQ(kx::folderRun(ctx_, kBoxId, kRootId, "", false).rc, VXEC_OK);
  EXPECT_EQ(seen.queuedDuringPosts, (std::vector<uint64_t>{before, before, before}));
  EXPECT_EQ(ctx_->e->pullQueued.load(), before + 1);
  /* Outside a run the pull is queued at once. */
  kx::queuePullAfterRun(ctx_, "https://p.example/", "u1");
  EXPECT_EQ(ctx_->e->pullQueued.load(), before + 2);
}

TEST_F(KxFolder, TwoRowsOfOneNameMarkTheBoxCorrupted) {
  fileRow(10, kRootId, "twin.txt", kFilePerms, 0x10, 5, now_ - 1000, kHelloSum, 0x8);
  exec("insert into files (id, folderId, boxId, serverId, name, perms, state, objectName) values (11, 1, 1, 5, "
       "'twin.txt', "
       "0x2002000, 0x10, 'twin')");
  const kx::FolderRunResult out = run();
  EXPECT_EQ(out.rc, VXEC_BOX_CORRUPTED);
  EXPECT_TRUE(recorder_.calls.empty());
  kx::Stmt *st = nullptr;
  static const char *const sql = "select state from boxes where id = 1";
  st = dbPrepare(kx::threadDb(ctx_), &sql);
  ASSERT_EQ(dbNextRow(st), SQLITE_ROW);
  EXPECT_NE(kx::dbColInt64(st, 0) & 0x1, 0);
  kx::dbFinish(st);
}

TEST_F(KxFolder, AFolderThreadReleasesItsRowOrRenewsItForAnotherTry) {
  const int64_t old = now_ - 1000;
  put("a.txt", "hello", old);
  fileRow(10, kRootId, "a.txt", kFilePerms, 0x10, 5, old, kHelloSum, 0x100008);
  /* A run on a thread of its own; with `noDescriptor`, the process has no
   * file descriptor left while it runs. */
  const auto threadRun = [&](bool doScan, bool noDescriptor = false) {
    activity(kRootId, "", 0x12);
    auto *start = new kx::folderCtx();
    start->ctx = ctx_;
    start->boxId = kBoxId;
    start->folderId = kRootId;
    start->doScan = doScan;
    start->tid.store(1);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (noDescriptor) {
      rlimit none = saved;
      none.rlim_cur = 0;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    std::thread body([start, this] {
      kx::folderThread(start);
      kx::freeThreadCtx(ctx_);
    });
    body.join();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  };
  const auto row = [&](int64_t *timeStamp, int64_t *state) {
    static const char *const sql = "select timeStamp, state from activity where id = 1";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    const bool found = dbNextRow(st) == SQLITE_ROW;
    if (found) {
      *timeStamp = kx::dbColInt64(st, 0);
      *state = kx::dbColInt64(st, 1);
    }
    kx::dbFinish(st);
    return found;
  };
  int64_t timeStamp = 0, state = 0;
  /* Nothing to do: the row goes. */
  threadRun(true);
  EXPECT_FALSE(row(&timeStamp, &state));
  /* Posting not there yet: the row stays, due again after its settle time. */
  kx::setFolderPosting(ctx_, nullptr);
  put("new.txt", "hello", old);
  threadRun(false);
  ASSERT_TRUE(row(&timeStamp, &state));
  EXPECT_GT(timeStamp, 0);
  EXPECT_EQ(state & kx::kActStarted, 0);
  /* No file descriptor left for the run's own connection: a failure on
   * this machine, told once; the row stays for another try (before, the
   * engine stopped as if its database had failed). */
  takeEvents();
  threadRun(false, true);
  ASSERT_TRUE(row(&timeStamp, &state));
  EXPECT_GT(timeStamp, 0);
  EXPECT_EQ(state & kx::kActStarted, 0);
  const std::vector<kx::AppEvent> told = takeEvents(kx::kEventError);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].stuff, VXEC_CANT_OPEN_FILE);
  EXPECT_NE(told[0].text.find(strerror(EMFILE)), std::string::npos) << told[0].text;
  /* With descriptors again, the run posts what waited. */
  kx::setFolderPosting(ctx_, &table_);
  threadRun(false);
  EXPECT_FALSE(row(&timeStamp, &state));
}

}  // namespace
