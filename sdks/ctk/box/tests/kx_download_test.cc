/*
 * The download thread of one started engine against the provider emulator:
 * versions posted through box.php by another member of the box, their rows
 * put into the engine's database as the pull would, fetched, joined and
 * placed into the box folder. Folder threads do nothing here, so the only
 * writer in the box folder is the download side.
 *
 * The chunk files of resumed downloads come from the emulator's own reading
 * of the chunk format (vxpeers.boxep chunks).
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_activity.h"
#include "kx_api_files.h"
#include "kx_clock.h"
#include "kx_download.h"
#include "kx_entries.h"
#include "kx_events.h"
#include "kx_fetch.h"
#include "kx_files.h"
#include "kx_inst.h"
#include "kx_inst_remote.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_place.h"
#include "kx_post.h"
#include "kx_proto_fixture.h"
#include "kx_settings.h"
#include "no_descriptor_left.h"
#include "small_fs.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_string.h"
#include "vu_time.h"

using kxtest::BoxEndpointTest;
using kxtest::kBoxKey;
using vxtest::Eventually;
using kxtest::TempDir;

namespace {

constexpr const char kIv[] = "0F1E2D3C4B5A69788796A5B4C3D2E1F0";
/* Three chunks: two full ones and 100 plain bytes. */
constexpr int64_t kPlainSize = 2 * 5242879 + 100;
/* One chunk. */
constexpr int64_t kSmallSize = 1000;
constexpr const char kBob[] = "bob@vxpeers.test";
constexpr const char kBobCode[] = "AC-bob-1234";
constexpr int64_t kRootId = 10, kDocsId = 11;

/* One version seeded on the emulator and in the engine's database. */
struct Seeded {
  int64_t fileId = 0, versionId = 0;
  std::string objName, boxPath, fullPath;
  std::string upDir; /* its chunks not yet posted (postRest) */
};

class KxDownload : public BoxEndpointTest {
 protected:
  static void SetUpTestSuite() {
    BoxEndpointTest::SetUpTestSuite();
    chunkDir_ = std::make_unique<TempDir>();
    plainFile_ = *chunkDir_ / "plain";
    const std::string plain = kxtest::patterned(kPlainSize, 13, 777);
    chunks_ = kxtest::writeChunked(plainFile_, plain, *chunkDir_ / "chunks", kIv);
    vu::UniqueText sum(tkSha1File(plainFile_.c_str()));
    plainSum_ = sum.get();
    smallFile_ = *chunkDir_ / "small";
    kxtest::writeFile(smallFile_, plain.substr(0, kSmallSize));
    smallChunks_ = vxpeers::ExpectedChunks(smallFile_, kBoxKey, kIv, *chunkDir_ / "chunks");
    vu::UniqueText smallSum(tkSha1File(smallFile_.c_str()));
    smallSum_ = smallSum.get();
  }
  static void TearDownTestSuite() {
    chunkDir_.reset();
    BoxEndpointTest::TearDownTestSuite();
  }

  void SetUp() override {
    BoxEndpointTest::SetUp();
    root_ = tmp_ / "root";
    ASSERT_EQ(vuMkdir((root_ + "/alpha/docs").c_str(), 0755, true), VXEC_OK);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
    emu_->AddBoxMember(serverId_, kBob, kBobCode, 4);
    kx::dbExec(kx::threadDb(ctx_),
               {kx::format("insert into files (id, folderId, boxId, serverId, name, perms, objectName) values (%lld, "
                           "0, 1, 900, '', 16384, 'root0'), (%lld, %lld, 1, 901, 'docs', 16384, 'docs0')",
                           static_cast<long long>(kRootId), static_cast<long long>(kDocsId),
                           static_cast<long long>(kRootId))});
    ctx_->e->folderBody.store([](kx::folderCtx *s) { delete s; });
  }
  void TearDown() override {
    chmod((root_ + "/alpha/docs").c_str(), 0755);
    if (inst_ != nullptr && started_) inst_->stop();
    BoxEndpointTest::TearDown();
  }

  void start() {
    ASSERT_EQ(kxSetEventCallback(inst_->get(), kxtest::Recorder::callback, &rec_), VXEC_OK);
    ASSERT_EQ(kxStart(inst_->get()), VXEC_OK);
    started_ = true;
  }

  /* Bob's credentials for box alpha. */
  kx::BoxCredsPtr bob() {
    kx::BoxCredsPtr box = creds();
    free(box->email);
    box->email = vuStrDup(kBob);
    free(box->accessCode);
    box->accessCode = vuStrDup(kBobCode);
    return box;
  }

  /* The last record of `table` in the emulator's box. */
  std::pair<int64_t, int64_t> lastRecord(const char *table) {
    vu::UniqueJson records(vuJsonParse(emu_->BoxRecords(serverId_).c_str(), nullptr));
    int32_t rc = VXEC_OK;
    vuJson list = vuJsonKeyArray(records.get(), table, &rc);
    vuJson last = vuJsonIdxMap(list, vuJsonArrayLen(list, &rc) - 1, &rc);
    return {vuJsonKeyInt(last, "nodeId", &rc), vuJsonKeyInt(last, "id", &rc)};
  }

  /* Bob posts `name` (path in the box, in "docs") with the plain content's
   * three chunks (only the first without `allChunks`; postRest sends the
   * others), or with `chunks` of another content, its version record saying
   * `chkSum` and `size` (the real ones by default); the engine's rows say
   * what the pull would store. */
  Seeded seed(const std::string &name, uint32_t perms, const std::string &modDate, std::string chkSum = {},
              int64_t size = kPlainSize, bool allChunks = true, const std::vector<vxpeers::ChunkInfo> *chunks = nullptr) {
    Seeded s;
    auto box = bob();
    std::string fileObj;
    EXPECT_EQ(kx::postNewFile(ctx_, box.get(), 0, 0, ("docs/" + name).c_str(), perms, &fileObj), VXEC_OK);
    const auto [fileNode, fileServerId] = lastRecord("files");
    kx::dbfs df;
    df.nodeId = fileNode;
    df.serverId = fileServerId;
    df.fs.boxPath = "alpha/docs/" + name;
    df.fs.size = size;
    df.fs.date = modDate;
    df.fs.chkSum = chkSum.empty() ? plainSum_ : chkSum;
    kx::verpostctx vc;
    vc.myUpDir = tmp_ / ("up-" + name);
    EXPECT_EQ(vuMkdir(vc.myUpDir.c_str(), 0755, true), VXEC_OK);
    for (const auto &c : chunks == nullptr ? chunks_ : *chunks) {
      EXPECT_EQ(vuFileCopy((*chunkDir_ / ("chunks/" + c.name)).c_str(), (vc.myUpDir + "/" + c.name).c_str()),
                VXEC_OK);
    }
    vc.cipher = std::string("cbc-aes-256|") + kIv;
    vc.box = std::move(box);
    EXPECT_EQ(kx::postUpdateFile(ctx_, &df, &vc), VXEC_OK);
    if (allChunks) {
      EXPECT_EQ(kx::postChunks(ctx_, &vc), VXEC_OK);
    } else {
      s.upDir = vc.myUpDir;
    }
    const auto [versionNode, versionServerId] = lastRecord("versions");
    (void)versionNode;
    s.fileId = ++nextId_;
    s.versionId = s.fileId + 1000;
    s.objName = vc.objName;
    s.boxPath = "alpha/docs/" + name;
    s.fullPath = root_ + "/" + s.boxPath;
    kx::dbExec(kx::threadDb(ctx_),
               {kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, objectName, state) "
                           "values (%lld, %lld, 1, %lld, %lld, 'docs/%s', %u, '%s', 16)",
                           static_cast<long long>(s.fileId), static_cast<long long>(kDocsId),
                           static_cast<long long>(fileNode), static_cast<long long>(fileServerId), name.c_str(),
                           perms, fileObj.c_str()),
                kx::format("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, "
                           "cipher, state) values (%lld, %lld, %lld, %lld, '%s', '%s', 1, '%s', 'cbc-aes-256|%s', 0)",
                           static_cast<long long>(s.versionId), static_cast<long long>(s.fileId),
                           static_cast<long long>(versionServerId), static_cast<long long>(size), modDate.c_str(),
                           chkSum.empty() ? plainSum_.c_str() : chkSum.c_str(), s.objName.c_str(), kIv)});
    return s;
  }

  /* Bob posts the chunks that seed held back. */
  void postRest(const Seeded &s) {
    kx::verpostctx vc;
    vc.myUpDir = s.upDir;
    vc.objName = s.objName;
    vc.box = bob();
    EXPECT_EQ(kx::postChunks(ctx_, &vc), VXEC_OK);
  }

  /* The chunk numbers fetched for `objName` since the emulator's reset. */
  std::vector<int> fetched(const std::string &objName) {
    std::vector<int> nums;
    for (const auto &req : emu_->BoxRequests()) {
      if (req.op != "requestFile") continue;
      vu::UniqueJson data(vuJsonParse(req.data.c_str(), nullptr));
      int32_t rc = VXEC_OK;
      const char *obj = vuJsonKeyStr(data.get(), "objectName", &rc);
      if (obj != nullptr && objName == obj) nums.push_back(static_cast<int>(vuJsonKeyInt(data.get(), "chunkNum", &rc)));
    }
    return nums;
  }

  /* The request for a seeded version, as the thread makes it. */
  kx::DlReqPtr request(const Seeded &s) {
    const std::string sql = std::string(kx::kDlReqSql) + "where v.id = " + std::to_string(s.versionId);
    const char *text = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &text);
    kx::DlReqPtr req(dbNextRow(st) == SQLITE_ROW ? kx::dlNew(ctx_, st) : nullptr);
    kx::dbFreeQuery(st);
    return req;
  }

  /* The placing temporary beside the seeded file's target. */
  std::string besideTarget(const Seeded &s) {
    return root_ + "/alpha/docs/." + std::to_string(s.fileId) + kx::kPlaceTmpSuffix;
  }

  /* How many chunk files of number `num` the version's chunk folder holds. */
  int chunksOnDisk(const Seeded &s, int num) {
    int n = 0;
    const std::string prefix = std::to_string(num) + "_";
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(ctx_->e->downDir + "/" + s.objName, ec)) {
      n += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
  }

  /* Whether the record of the version's joined output names chunk `num`. */
  bool joinedChunk(const Seeded &s, int num) {
    const std::string record = ctx_->e->downDir + "/" + s.objName + "/" + kx::kJoinedRecordName;
    const std::string text = vuFileExists(record.c_str()) ? kxtest::readFile(record) : std::string();
    const std::string line = std::to_string(num) + "_";
    return text.rfind(line, 0) == 0 || text.find("\n" + line) != std::string::npos;
  }

  /* Log lines that contain `text`. */
  static int linesWith(kxtest::LogCapture &log, const std::string &text) {
    int n = 0;
    for (const std::string &line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  int64_t dbInt(const std::string &sql) {
    const std::string text = dbText(sql);
    return text == "<none>" ? -1 : atoll(text.c_str());
  }

  bool placed(const Seeded &s) {
    return vuIsFile(s.fullPath.c_str()) && dbInt("select state & 8 from versions where id = " +
                                                 std::to_string(s.versionId)) == 8;
  }

  /* How often chunk `chunk` of the version was asked for. */
  int tries(const Seeded &s, int chunk) {
    const std::vector<int> nums = fetched(s.objName);
    return static_cast<int>(std::count(nums.begin(), nums.end(), chunk));
  }

  /* The most tries a file can have had within `seconds` when each one waits
   * 10, 20, ... 640 s after the one before (a second less for rounding). */
  static int mostTries(int64_t seconds) {
    int n = 1;
    int64_t at = 0, delay = kx::kDlFirstDelay;
    while ((at += delay - 1) <= seconds) {
      ++n;
      delay = std::min<int64_t>(delay * 2, kx::kDlLastDelay);
    }
    return n;
  }

  /* The delay of the file's queue row in seconds (its status), -1 without one. */
  int64_t delayOf(const Seeded &s) {
    const std::string text = "select status from dlqueue where file = " + std::to_string(s.fileId);
    const char *sql = text.c_str();
    kx::Stmt *st = dbPrepare(ctx_->e->dldb.get(), &sql);
    const int64_t status = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return status;
  }

  int64_t queueRows() {
    const char *sql = "select count(*) from dlqueue";
    kx::Stmt *st = dbPrepare(ctx_->e->dldb.get(), &sql);
    const int64_t n = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return n;
  }

  int countEvents(int32_t type, int64_t stuff, const std::string &text) {
    int n = 0;
    for (const auto &ev : rec_.events()) {
      n += ev.type == type && ev.stuff == stuff && ev.text.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  bool sawEvent(int32_t type, int64_t stuff, const std::string &text) { return countEvents(type, stuff, text) > 0; }

  /* While a download waits for room, the host saw its transfer stop once
   * (event 238 at most up to 1 and back to 0, for the first look that
   * found no room), not 1 and 0 on every look. */
  void expectTransferToldStoppedOnce() {
    int told = 0;
    int64_t last = 0;
    for (const auto &ev : rec_.events()) {
      if (ev.type != kx::kEventTransferring) continue;
      ++told;
      last = ev.stuff;
    }
    EXPECT_LE(told, 2) << "event 238 on every look at the room";
    EXPECT_EQ(last, 0) << "the host sees a transfer running";
  }

  /* Room returns (the filler goes): the file arrives whole, the pause was
   * told once, and the engine stops. */
  void expectPlacedOnceRoomReturns(const Seeded &s, const std::string &filler) {
    std::remove(filler.c_str());
    ASSERT_TRUE(Eventually([&] { return placed(s); }, std::chrono::seconds(60)));
    EXPECT_EQ(kxtest::readFile(s.fullPath), kxtest::readFile(plainFile_));
    int told = 0;
    for (const auto &ev : rec_.events()) told += ev.type == kx::kEventError ? 1 : 0;
    EXPECT_EQ(told, 1) << "told once";
    inst_->stop();
    started_ = false;
  }

  static inline std::unique_ptr<TempDir> chunkDir_;
  static inline std::string plainFile_, plainSum_, smallFile_, smallSum_;
  static inline std::vector<vxpeers::ChunkInfo> chunks_, smallChunks_;
  kxtest::Recorder rec_;
  std::string root_;
  bool started_ = false;
  int64_t nextId_ = 100;
};

TEST_F(KxDownload, AVersionLandsWithItsDateAndPermissions) {
  const Seeded exec = seed("run.sh", kx::PermFile | kx::PermNixSet | kx::PermExec, "2026-01-02 03:04:05");
  const Seeded plain = seed("notes.txt", kx::PermFile | kx::PermNixSet, "2025-06-07 08:09:10");
  start();
  ASSERT_TRUE(Eventually([&] { return placed(exec) && placed(plain); }, std::chrono::seconds(60)));

  EXPECT_EQ(kxtest::readFile(exec.fullPath), kxtest::readFile(plainFile_));
  struct stat st {};
  ASSERT_EQ(stat(exec.fullPath.c_str(), &st), 0);
  struct tm tmv {};
  strptime("2026-01-02 03:04:05", "%Y-%m-%d %H:%M:%S", &tmv);
  EXPECT_EQ(st.st_mtime, timegm(&tmv));
  EXPECT_NE(st.st_mode & 0111, 0u) << "executable";
  ASSERT_EQ(stat(plain.fullPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
  strptime("2025-06-07 08:09:10", "%Y-%m-%d %H:%M:%S", &tmv);
  EXPECT_EQ(st.st_mtime, timegm(&tmv));

  /* The file's row names its version right after the version row is marked
   * downloaded, which placed() sees. */
  EXPECT_TRUE(Eventually([&] {
    return dbInt("select versionId from files where id = " + std::to_string(exec.fileId)) == exec.versionId;
  })) << dbInt("select versionId from files where id = " + std::to_string(exec.fileId));
  /* Each chunk once; the ones after the first may be fetched side by side. */
  std::vector<int> nums = fetched(exec.objName);
  std::sort(nums.begin(), nums.end());
  EXPECT_EQ(nums, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(Eventually([&] { return queueRows() == 0; }));
  EXPECT_TRUE(Eventually([&] { return sawEvent(kx::kEventModified, 0, exec.boxPath); }));
  EXPECT_FALSE(vuFileExists((exec.fullPath + ".tmqz~").c_str()));
  EXPECT_FALSE(vuFileExists((exec.fullPath + ".deleteme~").c_str()));
  /* The chunk folder goes after the event of the placed file. */
  EXPECT_TRUE(Eventually([&] { return !vuFileExists((ctx_->e->downDir + "/" + exec.objName).c_str()); }))
      << "chunk folder gone";
}

TEST_F(KxDownload, TheVersionCheckQueuesTheProvidersNewestNotTheLastLearned) {
  /* Two members' concurrent edits: the one this engine learned of last
   * (the higher row id) is the older one at the provider. */
  const Seeded s = seed("both.bin", kx::PermFile, "2026-02-03 04:05:06");
  const int64_t older = s.versionId + 1;
  kx::dbExec(kx::threadDb(ctx_),
             {"update versions set microTime = 2000 where id = " + std::to_string(s.versionId),
              kx::format("insert into versions (id, microTime, fileId, serverId, size, modDate, chkSum, userId, "
                         "objectName, cipher, state) values (%lld, 1000, %lld, 999, 1, '2026-01-01 00:00:00', 'aa', 1, "
                         "'older', 'cbc-aes-256|%s', 0)",
                         static_cast<long long>(older), static_cast<long long>(s.fileId), kIv)});
  kx::loadDlQueue(ctx_);
  const char *sql = "select version from dlqueue where file = ?";
  kx::Stmt *st = dbPrepare(ctx_->e->dldb.get(), &sql);
  kx::dbBindInt(st, 1, s.fileId);
  const int64_t queued = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
  kx::dbFreeQuery(st);
  EXPECT_EQ(queued, s.versionId);
}

TEST_F(KxDownload, AVersionQueuedByAPullWaitsForThatRunsEnd) {
  /* The pull queues inside its open write transaction: a row the thread
   * took before the commit would find no version and be dropped. */
  kx::loadDlQueue(ctx_);
  const Seeded s = seed("pulled.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 4242);
  auto status = [&] {
    const char *sql = "select status from dlqueue";
    kx::Stmt *st = dbPrepare(ctx_->e->dldb.get(), &sql);
    const int64_t value = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return value;
  };
  EXPECT_EQ(status(), kx::kDlAwaitingPull);
  kx::dlReady(ctx_, 4241);
  EXPECT_EQ(status(), kx::kDlAwaitingPull) << "another run's end";
  kx::dlReady(ctx_, 4242);
  EXPECT_EQ(status(), 0);
  start();
  EXPECT_TRUE(Eventually([&] { return placed(s); }, std::chrono::seconds(60)));
}

TEST_F(KxDownload, AResumedDownloadFetchesOnlyTheMissingChunks) {
  /* Chunks 1 and 2 left by an earlier run; in the second case chunk 2 was
   * damaged on disk and is fetched again. */
  const Seeded intact = seed("intact.bin", kx::PermFile, "2026-02-03 04:05:06");
  const Seeded damaged = seed("damaged.bin", kx::PermFile, "2026-02-03 04:05:06");
  for (const Seeded *s : {&intact, &damaged}) {
    const std::string dir = ctx_->e->downDir + "/" + s->objName;
    ASSERT_EQ(vuMkdir(dir.c_str(), 0755, true), VXEC_OK);
    for (int n : {1, 2}) {
      const std::string name = chunks_.at(n - 1).name;
      ASSERT_EQ(vuFileCopy((*chunkDir_ / ("chunks/" + name)).c_str(), (dir + "/" + name).c_str()), VXEC_OK);
    }
  }
  {
    const std::string chunk2 = ctx_->e->downDir + "/" + damaged.objName + "/" + chunks_.at(1).name;
    std::string bytes = kxtest::readFile(chunk2);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x40);
    kxtest::writeFile(chunk2, bytes);
  }
  start();
  ASSERT_TRUE(Eventually([&] { return placed(intact) && placed(damaged); }, std::chrono::seconds(60)));
  EXPECT_EQ(fetched(intact.objName), (std::vector<int>{3}));
  EXPECT_EQ(fetched(damaged.objName), (std::vector<int>{2, 3}));
  EXPECT_EQ(kxtest::readFile(damaged.fullPath), kxtest::readFile(plainFile_));
}

TEST_F(KxDownload, AVersionThisEngineHoldsIsNeitherFetchedNorPlacedAgain) {
  /* The user's own version, current and present here, requested anyway:
   * pulled while its post's answer was lost and queued before the post was
   * settled, with a partial download of it left by a kill. Meanwhile the
   * user moved the file away: neither request may bring it back. */
  const Seeded held = seed("moved.bin", kx::PermFile, "2026-02-03 04:05:06");
  const Seeded other = seed("other.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::dbExec(kx::threadDb(ctx_),
             {kx::format("update versions set state = 8 where id = %lld", static_cast<long long>(held.versionId)),
              kx::format("update files set versionId = %lld where id = %lld", static_cast<long long>(held.versionId),
                         static_cast<long long>(held.fileId))});
  const std::string partial = ctx_->e->downDir + "/" + held.objName;
  ASSERT_EQ(vuMkdir(partial.c_str(), 0755, true), VXEC_OK);
  const std::string first = chunks_.at(0).name;
  ASSERT_EQ(vuFileCopy((*chunkDir_ / ("chunks/" + first)).c_str(), (partial + "/" + first).c_str()), VXEC_OK);
  start();
  /* Queued as a pull run queues it while the file's folder runs; the run
   * and the folder's end then free the row. The start's own pull may come
   * before or after: either way the row is ready once. */
  constexpr int64_t kStamp = 7;
  kx::dlQueue(ctx_, held.fileId, kDocsId, held.versionId, kStamp);
  kx::dlReady(ctx_, kStamp);
  kx::dlFolderReady(ctx_, kDocsId);
  ASSERT_TRUE(Eventually([&] { return placed(other) && queueRows() == 0 && !vuIsDir(partial.c_str()); },
                        std::chrono::seconds(60)));
  EXPECT_FALSE(vuIsFile(held.fullPath.c_str()));
  EXPECT_TRUE(fetched(held.objName).empty());
}

/* The resume walk's actor on its own (dlResumeEntry), for each kind of
 * entry under the download folder: a chunk folder of a version still
 * wanted is completed and placed, one of a deleted file goes, and a name
 * starting with "." or naming no object is left alone. */
TEST_F(KxDownload, TheResumeActorCompletesDropsOrLeavesEachEntry) {
  kx::loadDlQueue(ctx_);
  const Seeded wanted = seed("wanted.bin", kx::PermFile, "2026-02-03 04:05:06");
  const Seeded deleted = seed("deleted.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::dbExec(kx::threadDb(ctx_), {kx::format("update files set perms = perms | %d where id = %lld",
                                             static_cast<int>(kx::PermDeleted),
                                             static_cast<long long>(deleted.fileId))});
  struct Case {
    std::string name;
    bool isFolder;
    bool stays;   /* the entry is left as it is */
    bool places;  /* its version reaches the box folder */
  } cases[] = {{wanted.objName, true, false, true},
               {deleted.objName, true, false, false},
               {".hidden", true, true, false},
               {"noSuchObject", false, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string entry = ctx_->e->downDir + "/" + c.name;
    if (c.isFolder) {
      ASSERT_EQ(vuMkdir(entry.c_str(), 0755, true), VXEC_OK);
    } else {
      kxtest::writeFile(entry, "not a chunk folder");
    }
    EXPECT_EQ(kx::dlResumeEntry(entry.c_str(), c.isFolder, ctx_), VXEC_OK);
    EXPECT_EQ(vuIsDir(entry.c_str()) || vuIsFile(entry.c_str()), c.stays);
  }
  EXPECT_TRUE(placed(wanted));
  EXPECT_EQ(kxtest::readFile(wanted.fullPath), kxtest::readFile(plainFile_));
  EXPECT_FALSE(vuIsFile(deleted.fullPath.c_str()));
  EXPECT_TRUE(fetched(deleted.objName).empty());
}

TEST_F(KxDownload, AVersionWhoseSizeOrChecksumDoesNotMatchIsRefusedWith318) {
  const Seeded badSum = seed("sum.bin", kx::PermFile, "2026-02-03 04:05:06", std::string(40, 'a'));
  const Seeded badSize = seed("size.bin", kx::PermFile, "2026-02-03 04:05:06", {}, kPlainSize + 1);
  start();
  for (const Seeded *s : {&badSum, &badSize}) {
    EXPECT_TRUE(Eventually([&] { return sawEvent(kx::kEventWarning, VXEC_FILE_CORRUPT, "\"" + s->boxPath + "\""); },
                          std::chrono::seconds(60)))
        << s->boxPath;
    EXPECT_FALSE(vuFileExists(s->fullPath.c_str())) << s->boxPath;
    EXPECT_TRUE(Eventually([&] { return !vuFileExists((ctx_->e->downDir + "/" + s->objName).c_str()); }))
        << s->boxPath;
  }
  EXPECT_TRUE(Eventually([&] { return queueRows() == 0; }));
}

/* A version whose record claims more bytes than any disk holds is a lie
 * about its size, not a want of room, whichever way it comes: met by the
 * resume walk (its chunk folder left from an earlier try) it is dropped
 * with one warning 234/318 and its chunks go, and no pause for room is
 * told (one for so many bytes would never end). */
TEST_F(KxDownload, AResumedVersionLargerThanTheDiskIsDroppedNotAPauseForRoom) {
  kx::loadDlQueue(ctx_);
  const Seeded s = seed("huge.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::dbExec(kx::threadDb(ctx_), {kx::format("update versions set size = %lld where id = %lld", 1ll << 60,
                                             static_cast<long long>(s.versionId))});
  kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 1);
  kx::dlReady(ctx_, 1);
  const std::string inDir = ctx_->e->downDir + "/" + s.objName;
  ASSERT_EQ(vuMkdir(inDir.c_str(), 0755, true), VXEC_OK);
  takeEvents();
  EXPECT_EQ(kx::dlResumeEntry(inDir.c_str(), true, ctx_), VXEC_OK);
  std::vector<kx::AppEvent> told;
  for (const kx::AppEvent &ev : takeEvents()) {
    if (ev.type == kx::kEventError || ev.type == kx::kEventWarning) told.push_back(ev);
  }
  ASSERT_EQ(told.size(), 1u) << "told as a pause for room, or not told";
  EXPECT_EQ(told[0].type, kx::kEventWarning);
  EXPECT_EQ(told[0].stuff, VXEC_FILE_CORRUPT);
  EXPECT_NE(told[0].text.find("\"" + s.boxPath + "\""), std::string::npos) << told[0].text;
  EXPECT_FALSE(vuFileExists(inDir.c_str()));
  EXPECT_EQ(queueRows(), 0);
  EXPECT_TRUE(fetched(s.objName).empty());
}

TEST_F(KxDownload, AChunkThatFailsItsCheckSumHoldsBackItsFileNotTheProvider) {
  const msec_t t0 = vuTimeMs();
  kx::setTestClock(ctx_, t0);
  emu_->SetBoxFaults(R"({"box_corrupt_next": 1})");
  const Seeded s = seed("flip.bin", kx::PermFile, "2026-02-03 04:05:06");
  start();
  ASSERT_TRUE(Eventually([&] { return delayOf(s) == kx::kDlFirstDelay; }));
  /* Past the file's own delay it is tried again. */
  kx::setTestClock(ctx_, t0 + (kx::kDlFirstDelay + 1) * 1000);
  ASSERT_TRUE(Eventually([&] { return placed(s); }, std::chrono::seconds(60)));
  EXPECT_EQ(kxtest::readFile(s.fullPath), kxtest::readFile(plainFile_));
  const std::vector<int> nums = fetched(s.objName);
  EXPECT_EQ(std::count(nums.begin(), nums.end(), 1), 2) << "chunk 1 fetched again";
  EXPECT_FALSE(sawEvent(kx::kEventUpdateStatus, VXEC_OFFLINE, urlSl_));
  EXPECT_EQ(kx::providerOfflineUntil(ctx_, urlSl_.c_str()), 0);
}

TEST_F(KxDownload, BadChunksHoldBackOnlyTheirOwnFilesWithOneWarningEach) {
  /* Three files the provider cannot serve beside a sound one: chunk 1
   * fails its Check-Sum; chunk 2 is shorter than the size calls for; chunks
   * 2 and 3 were never posted (60). The last two leave chunk 1 in the
   * download folder. The engine clock runs 100 times as fast. */
  const std::string date = "2026-02-03 04:05:06";
  const Seeded flipped = seed("flipped.bin", kx::PermFile, date);
  const Seeded shortened = seed("shortened.bin", kx::PermFile, date);
  const Seeded gap = seed("gap.bin", kx::PermFile, date, {}, kPlainSize, false);
  const Seeded sound = seed("sound.bin", kx::PermFile, date);
  emu_->CorruptChunk(flipped.objName, 1, "flip");
  emu_->CorruptChunk(shortened.objName, 2, "shorten");
  struct Bad {
    const Seeded *s;
    int chunk;
    int64_t code;
  };
  const Bad bad[] = {{&flipped, 1, VXEC_PROTOCOL_ERROR}, {&shortened, 2, VXEC_PROTOCOL_ERROR},
                     {&gap, 2, VXEC_FILE_NOT_FOUND}};
  auto warnings = [&](const Bad &b) { return countEvents(kx::kEventWarning, b.code, "\"" + b.s->boxPath + "\""); };
  kx::setTimeScale(ctx_, 100);
  start();
  const sec_t started = kx::engineNowSec(ctx_);
  ASSERT_TRUE(Eventually([&] { return placed(sound); }, std::chrono::seconds(60)));

  for (const Bad &b : bad) {
    EXPECT_TRUE(Eventually([&] { return warnings(b) == 1; }, std::chrono::seconds(60))) << b.s->boxPath;
  }
  ASSERT_TRUE(Eventually([&] { return kx::engineNowSec(ctx_) > started + 600; }, std::chrono::seconds(60)));
  for (const Bad &b : bad) {
    const int n = tries(*b.s, b.chunk);
    const int64_t seconds = kx::engineNowSec(ctx_) - started;
    EXPECT_GE(n, 4) << b.s->boxPath;
    EXPECT_LE(n, mostTries(seconds)) << b.s->boxPath << " within " << seconds << " s";
    EXPECT_EQ(warnings(b), 1) << b.s->boxPath;
    EXPECT_FALSE(placed(*b.s)) << b.s->boxPath;
  }
  EXPECT_EQ(tries(gap, 1), 1) << "chunk 1 kept in the download folder";
  EXPECT_EQ(tries(shortened, 1), 1) << "chunk 1 kept in the download folder";

  /* The provider has the chunks right again (the bit flipped back, the
   * missing chunks posted): those files arrive on their next try; the one
   * still damaged warns no more. */
  emu_->CorruptChunk(flipped.objName, 1, "flip");
  postRest(gap);
  EXPECT_TRUE(Eventually([&] { return placed(flipped) && placed(gap); }, std::chrono::seconds(60)));
  EXPECT_EQ(kxtest::readFile(flipped.fullPath), kxtest::readFile(plainFile_));
  EXPECT_EQ(kxtest::readFile(gap.fullPath), kxtest::readFile(plainFile_));
  EXPECT_FALSE(placed(shortened));
  for (const Bad &b : bad) EXPECT_EQ(warnings(b), 1) << b.s->boxPath;
  EXPECT_FALSE(sawEvent(kx::kEventUpdateStatus, VXEC_OFFLINE, urlSl_)) << "the provider was never off-line";
  EXPECT_EQ(kx::providerOfflineUntil(ctx_, urlSl_.c_str()), 0);
}

/* A file whose chunk keeps failing is told of from the fourth fault in a
 * row, once per cause however many faults follow; once the file arrived
 * that is forgotten, and faults that come back are told again. Each round
 * takes the file's local copy away and lets the provider fail its first
 * chunk `faults` times before serving it. The engine clock runs 100 times
 * as fast. */
TEST_F(KxDownload, AFileThatArrivedIsToldOfAgainWhenItsFaultsComeBack) {
  const Seeded s = seed("again.bin", kx::PermFile, "2026-02-03 04:05:06");
  struct Round {
    const char *faults;
    int count;
    int64_t code;
    int told; /* warnings of `code` after the round */
  };
  const Round rounds[] = {
      {R"({"box_corrupt_next": 3})", 3, VXEC_PROTOCOL_ERROR, 0},
      {R"({"box_corrupt_next": 5})", 5, VXEC_PROTOCOL_ERROR, 1},
      {R"({"box_corrupt_next": 4})", 4, VXEC_PROTOCOL_ERROR, 2},
      {R"({"box_fail_requestFile": {"code": 60, "count": 5}})", 5, VXEC_FILE_NOT_FOUND, 1},
  };
  const std::string file = "\"" + s.boxPath + "\"";
  vu::UniqueText cache(kx::getCachePath(ctx_, uids_[1].c_str(), s.objName.c_str()));
  ASSERT_NE(cache, nullptr);
  kx::setTimeScale(ctx_, 100);
  int asked = 0;
  for (const Round &r : rounds) {
    SCOPED_TRACE(r.faults);
    emu_->SetBoxFaults(r.faults);
    if (!started_) {
      start();
    } else {
      ASSERT_EQ(vuFileRemove(s.fullPath.c_str()), VXEC_OK);
      ASSERT_EQ(vuFileRemove(cache.get()), VXEC_OK);
      kx::dbExec(kx::threadDb(ctx_),
                 {"update versions set state = state & ~8 where id = " + std::to_string(s.versionId)});
      kx::requestVersionCheck(ctx_);
    }
    ASSERT_TRUE(Eventually([&] { return placed(s); }, std::chrono::seconds(60)));
    EXPECT_EQ(kxtest::readFile(s.fullPath), kxtest::readFile(plainFile_));
    EXPECT_EQ(tries(s, 1) - asked, r.count + 1) << "every fault a try of its own";
    asked = tries(s, 1);
    EXPECT_TRUE(Eventually([&] { return countEvents(kx::kEventWarning, r.code, file) == r.told; }));
    EXPECT_EQ(countEvents(kx::kEventWarning, r.code, file), r.told);
  }
  EXPECT_FALSE(sawEvent(kx::kEventUpdateStatus, VXEC_OFFLINE, urlSl_));
}

TEST_F(KxDownload, APastVersionWithABadChunkWaitsOnItsOwnDelay) {
  /* A past version kept locally whose copy is missing, of a file not kept
   * locally: fetched into the cache only, without a queue row. */
  const Seeded s = seed("old.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::dbExec(kx::threadDb(ctx_), {"update files set state = 0 where id = " + std::to_string(s.fileId),
                                  "update versions set state = 32 where id = " + std::to_string(s.versionId)});
  emu_->CorruptChunk(s.objName, 1, "flip");
  auto cached = [&] { return dbInt("select state & 8 from versions where id = " + std::to_string(s.versionId)) == 8; };
  const std::string file = "\"" + s.boxPath + "\"";
  kx::setTimeScale(ctx_, 100);
  start();
  const sec_t started = kx::engineNowSec(ctx_);
  ASSERT_TRUE(Eventually([&] { return countEvents(kx::kEventWarning, VXEC_PROTOCOL_ERROR, file) == 1; },
                        std::chrono::seconds(60)));
  ASSERT_TRUE(Eventually([&] { return kx::engineNowSec(ctx_) > started + 600; }, std::chrono::seconds(60)));
  const int n = tries(s, 1);
  const int64_t seconds = kx::engineNowSec(ctx_) - started;
  EXPECT_LE(n, mostTries(seconds)) << "within " << seconds << " s";
  EXPECT_EQ(countEvents(kx::kEventWarning, VXEC_PROTOCOL_ERROR, file), 1);
  EXPECT_FALSE(cached());

  emu_->CorruptChunk(s.objName, 1, "flip");
  EXPECT_TRUE(Eventually(cached, std::chrono::seconds(60)));
  EXPECT_FALSE(vuFileExists(s.fullPath.c_str())) << "the cache only";
  EXPECT_FALSE(sawEvent(kx::kEventUpdateStatus, VXEC_OFFLINE, urlSl_));
}

TEST_F(KxDownload, AnUnwritableTargetFolderIsReportedBlockedEverySecondUntilFixed) {
  const Seeded s = seed("blocked.txt", kx::PermFile, "2026-02-03 04:05:06");
  const std::string docs = root_ + "/alpha/docs";
  ASSERT_EQ(chmod(docs.c_str(), 0555), 0);
  /* The superuser writes anyway: a folder where the copy must go blocks it
   * the same way. */
  const std::string obstacle = docs + "/." + std::to_string(s.fileId) + kx::kPlaceTmpSuffix;
  if (geteuid() == 0) {
    ASSERT_EQ(mkdir(obstacle.c_str(), 0755), 0);
  }
  kxtest::LogCapture log(VU_LOG_CRIT);
  start();
  ASSERT_TRUE(Eventually([&] { return sawEvent(kx::kEventFileBlocked, 1, s.fullPath); }, std::chrono::seconds(60)));
  /* Tried again about every second (the host sees the state once). */
  auto tries = [&] {
    int n = 0;
    for (const std::string &line : log.lines()) n += line.find("Failed to copy") != std::string::npos ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return tries() >= 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(queueRows(), 1) << "the row stays while blocked";
  EXPECT_FALSE(vuFileExists(s.fullPath.c_str()));

  ASSERT_EQ(chmod(docs.c_str(), 0755), 0);
  rmdir(obstacle.c_str());
  ASSERT_TRUE(Eventually([&] { return placed(s); }, std::chrono::seconds(10)));
  EXPECT_TRUE(Eventually([&] { return sawEvent(kx::kEventFileBlocked, 0, s.fullPath); }));
  int ones = 0;
  for (const auto &ev : rec_.events()) ones += ev.type == kx::kEventFileBlocked && ev.stuff == 1 ? 1 : 0;
  EXPECT_EQ(ones, 1);
}

/* A content waiting in the cache whose placing finds the box root filled
 * to the last byte by another program: placing pauses as a download does.
 * The user is told once (233/70 with the box root), placing looks again
 * without a critical line or a 237 each time, and the file is placed once
 * room returns. Needs a small file system of its own (root only). */
TEST_F(KxDownload, ABoxRootFilledDuringPlacingPausesItToldOnce) {
  const Seeded s = seed("cached.bin", kx::PermFile, "2026-02-03 04:05:06");
  {
    kx::DlReqPtr req = request(s);
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(vuMkdir(vu::folderOf(req->objPath).c_str(), 0755, true), VXEC_OK);
    ASSERT_EQ(vuFileCopy(plainFile_.c_str(), req->objPath.c_str()), VXEC_OK);
  }
  vxtest::SmallFileSystem small(root_, "16m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  ASSERT_EQ(vuMkdir((root_ + "/alpha/docs").c_str(), 0755, true), VXEC_OK);
  const std::string filler = root_ + "/.filler";
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
  kxtest::LogCapture log(VU_LOG_VERB);
  start();
  ASSERT_TRUE(Eventually([&] { return sawEvent(kx::kEventError, VXEC_CANT_WRITE, "\"path\":\"" + root_ + "\""); },
                         std::chrono::seconds(60)))
      << "placing was not paused for room";
  EXPECT_TRUE(Eventually([&] { return linesWith(log, "placing alpha/docs/cached.bin waits for room") >= 3; },
                         std::chrono::seconds(30)))
      << "placing did not look again";
  expectTransferToldStoppedOnce();
  EXPECT_TRUE(fetched(s.objName).empty()) << "the cached content was fetched again";
  EXPECT_EQ(countEvents(kx::kEventFileBlocked, 1, s.fullPath), 0);
  int crit = 0;
  for (const std::string &line : log.lines()) crit += line.find("Failed to copy") != std::string::npos ? 1 : 0;
  EXPECT_EQ(crit, 0) << "a pause for room logged as a failure";

  expectPlacedOnceRoomReturns(s, filler);
}

/* The box root and the download folder on one file system that has room
 * for the content, or for its first chunk, but not for both: the download
 * waits before it fetches anything, the user told once (233/70 with the
 * box root), and the content arrives once room returns. Needs a small file
 * system of its own (root only). */
TEST_F(KxDownload, OneFileSystemForBoxRootAndDownloadsMustHoldContentAndChunkTogether) {
  const std::string small = tmp_ / "small";
  vxtest::SmallFileSystem smallFs(small, "64m");
  if (!smallFs.mounted()) GTEST_SKIP() << smallFs.why();
  const std::string downDir = ctx_->e->downDir;
  ASSERT_EQ(vuMkdir((small + "/down").c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(mount((small + "/down").c_str(), downDir.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  struct Unbind {
    std::string dir;
    ~Unbind() { umount2(dir.c_str(), MNT_DETACH); }
  } unbind{downDir};
  root_ = small + "/root";
  ASSERT_EQ(vuMkdir((root_ + "/alpha/docs").c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
  const Seeded s = seed("both.bin", kx::PermFile, "2026-02-03 04:05:06");
  /* Beyond the reserve of 1 MiB: the content and 2 MiB, less than its
   * first chunk (5 MiB) besides. */
  struct statvfs fs {};
  ASSERT_EQ(statvfs(small.c_str(), &fs), 0);
  const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  const std::string filler = small + "/.filler";
  kxtest::writeFile(filler, std::string(available - (1u << 20) - kPlainSize - (2u << 20), '\0'));
  kxtest::LogCapture log(VU_LOG_VERB);
  start();
  ASSERT_TRUE(Eventually([&] { return sawEvent(kx::kEventError, VXEC_CANT_WRITE, "\"path\":\"" + root_ + "\""); },
                         std::chrono::seconds(60)))
      << "the download was not paused for room";
  EXPECT_TRUE(Eventually([&] { return linesWith(log, "alpha/docs/both.bin waits for room") >= 3; },
                         std::chrono::seconds(30)))
      << "the download did not look again";
  expectTransferToldStoppedOnce();
  EXPECT_TRUE(fetched(s.objName).empty()) << "fetched before content and chunk had room together";
  EXPECT_FALSE(vuFileExists(s.fullPath.c_str()));

  expectPlacedOnceRoomReturns(s, filler);
}

TEST_F(KxDownload, NotFoundAnswersDelayTheRowUpTo640SecondsWithOneWarning) {
  /* Not started: dlGet runs on the test's thread, the events stay queued. */
  kx::loadDlQueue(ctx_);
  const Seeded s = seed("gone.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 1);
  emu_->SetBoxFaults(R"({"box_fail_requestFile": {"code": 60, "count": -1}})");
  takeEvents();
  const std::string sql = std::string(kx::kDlReqSql) + "where v.id = " + std::to_string(s.versionId);
  std::vector<int64_t> delays;
  for (int i = 0; i < 8; ++i) {
    const char *text = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &text);
    ASSERT_EQ(dbNextRow(st), SQLITE_ROW);
    kx::DlReqPtr req(kx::dlNew(ctx_, st));
    kx::dbFreeQuery(st);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_FILE_NOT_FOUND);
    const char *statusSql = "select status from dlqueue";
    st = dbPrepare(ctx_->e->dldb.get(), &statusSql);
    delays.push_back(dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1);
    kx::dbFreeQuery(st);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{10, 20, 40, 80, 160, 320, 640, 640}));
  const auto warnings = takeEvents(kx::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].stuff, VXEC_FILE_NOT_FOUND);
  EXPECT_NE(warnings[0].text.find("\"" + s.boxPath + "\""), std::string::npos);
}

/* True when the placing journal `path` names a placing: it is there and
 * its first line (the target) is not empty. */
bool journalNamesAPlacing(const std::string &path) {
  const std::string text = vuFileExists(path.c_str()) ? kxtest::readFile(path) : std::string();
  return !text.empty() && text[0] != '\n';
}

/* Once chunk 1 came, the next chunks are fetched side by side. One of them
 * failing (the second, or the third while the second is joined) fails the
 * try: whatever else was fetched stays on disk and is not asked for again,
 * the failed chunk is not kept, and nothing is left beside the target. The
 * next try fetches the failed chunk alone and places the joined file. */
TEST_F(KxDownload, AChunkFailingWhileTheNextAreFetchedKeepsTheRestForTheNextTry) {
  kx::loadDlQueue(ctx_);
  const std::string journal = ctx_->e->configDir + "/placing";
  for (const int bad : {2, 3}) {
    SCOPED_TRACE(bad);
    const Seeded s = seed("ahead" + std::to_string(bad) + ".bin", kx::PermFile, "2026-02-03 04:05:06");
    kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 1);
    kx::dlReady(ctx_, 1);
    emu_->CorruptChunk(s.objName, bad, "flip");
    kx::DlReqPtr req = request(s);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_PROTOCOL_ERROR);
    EXPECT_EQ(tries(s, 1), 1);
    EXPECT_EQ(tries(s, bad), 1);
    EXPECT_TRUE(joinedChunk(s, 1));
    EXPECT_EQ(chunksOnDisk(s, bad), 0) << "a chunk that failed its Check-Sum is not kept";
    EXPECT_FALSE(joinedChunk(s, bad));
    for (int n = 2; n <= 3; ++n) {
      if (n != bad) {
        /* Joined before the failure, or fetched ahead and kept as a file. */
        EXPECT_EQ(chunksOnDisk(s, n) + (joinedChunk(s, n) ? 1 : 0), tries(s, n)) << "chunk " << n << " fetched is kept";
      }
    }
    EXPECT_FALSE(vuFileExists(besideTarget(s).c_str()));
    EXPECT_FALSE(vuFileExists(s.fullPath.c_str()));
    EXPECT_FALSE(journalNamesAPlacing(journal));
    EXPECT_EQ(delayOf(s), kx::kDlFirstDelay);

    emu_->CorruptChunk(s.objName, bad, "flip"); /* the provider serves it right again */
    req = request(s);
    ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(tries(s, n), n == bad ? 2 : 1) << "chunk " << n;
    EXPECT_TRUE(vuIsFile(besideTarget(s).c_str())) << "joined beside the target";
    const kx::PlaceOutcome outcome = kx::placeDownload(ctx_, req.get(), creds().get());
    ASSERT_EQ(outcome.rc, VXEC_OK);
    EXPECT_FALSE(outcome.blocked);
    EXPECT_EQ(kxtest::readFile(s.fullPath), kxtest::readFile(plainFile_));
    EXPECT_FALSE(vuFileExists(besideTarget(s).c_str()));
    EXPECT_FALSE(journalNamesAPlacing(journal));
    EXPECT_FALSE(vuFileExists((ctx_->e->downDir + "/" + s.objName).c_str())) << "chunk folder gone";
  }
}

/* The pieces of chunk bytes the emulator noted in `direction` ("sent" or
 * "received") since its reset: {monotonic microseconds, bytes}, in order. */
std::vector<std::pair<int64_t, int64_t>> transferPieces(const vxpeers::ProviderEmulator &emu, const char *direction) {
  std::vector<std::pair<int64_t, int64_t>> pieces;
  std::istringstream lines(emu.Control("GET", "/__control/box/transfers").body);
  std::string what;
  int64_t at = 0, bytes = 0;
  while (lines >> what >> at >> bytes) {
    if (what == direction) pieces.emplace_back(at, bytes);
  }
  return pieces;
}

/* The interval over which a rate is seen from outside, in microseconds;
 * how far it may exceed the limit, and the bytes that buffers on the way
 * (the connections', the emulator's own reads) and the budget's burst let
 * through ahead of it. */
constexpr int64_t kWindow = 2000000;
constexpr double kRateSlack = 1.25;
constexpr int64_t kByteSlack = 1536 * 1024;

/* The most bytes of `pieces` within any `window` microseconds. */
int64_t mostWithin(const std::vector<std::pair<int64_t, int64_t>> &pieces, int64_t window) {
  int64_t most = 0, sum = 0;
  for (size_t first = 0, last = 0; first < pieces.size(); sum -= pieces[first++].second) {
    for (; last < pieces.size() && pieces[last].first < pieces[first].first + window; ++last) sum += pieces[last].second;
    most = std::max(most, sum);
  }
  return most;
}

/* The download limit bounds what the engine fetches in all, as a user reads
 * the setting, while the fetchers take the chunks after the first side by
 * side: what the provider sent stays within the limit over the whole
 * download and over each interval of it, with slack (kRateSlack,
 * kByteSlack). */
TEST_F(KxDownload, TheDownloadLimitBoundsAllFetchesTogether) {
  constexpr int64_t kLimit = 2048 * 1024;
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_SpeedDownload), "2048", nullptr), VXEC_OK);
  kx::loadDlQueue(ctx_);
  const Seeded s = seed("limited.bin", kx::PermFile, "2026-02-03 04:05:06");
  emu_->SetBoxFaults(R"({"box_transfer_log": true})");
  kx::DlReqPtr req = request(s);
  ASSERT_NE(req, nullptr);
  ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);

  const auto sent = transferPieces(*emu_, "sent");
  ASSERT_FALSE(sent.empty());
  int64_t total = 0;
  for (const auto &piece : sent) total += piece.second;
  EXPECT_GE(total, kPlainSize);
  const double seconds = static_cast<double>(sent.back().first - sent.front().first) / 1e6;
  EXPECT_GE(seconds, static_cast<double>(total - kByteSlack) / (kRateSlack * kLimit))
      << total << " bytes sent in " << seconds << " s; at the limit they take " << static_cast<double>(total) / kLimit
      << " s";
  EXPECT_LE(mostWithin(sent, kWindow), kRateSlack * kLimit * kWindow / 1e6 + kByteSlack)
      << "the most bytes sent within " << kWindow / 1000 << " ms";
}

/* A file on its way down is listed as downloading from its first chunk
 * fetched until its content is placed (then it is in step): all the while
 * its chunks are fetched ahead and joined, though the file names no
 * version of its own yet. The download limit makes the way take seconds. */
TEST_F(KxDownload, AFileIsListedAsDownloadingFromItsFirstChunkUntilItIsPlaced) {
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_SpeedDownload), "4096", nullptr), VXEC_OK);
  const Seeded s = seed("coming.bin", kx::PermFile, "2026-02-03 04:05:06");
  auto status = [&] {
    vuList raw = nullptr;
    EXPECT_EQ(kxFileList(ctx_, nullptr, "docs", 0, &raw), VXEC_OK);
    uint32_t found = 0;
    int32_t code = VXEC_OK;
    const uint32_t count = raw == nullptr ? 0 : vuListSize(raw, &code);
    for (uint32_t i = 0; i < count; ++i) {
      const auto *e = static_cast<const fileEntry *>(vuListIdxData(raw, static_cast<int32_t>(i), &code));
      if (e != nullptr && e->fileId == s.fileId) found = e->status;
    }
    vuListFree(raw);
    return found;
  };
  EXPECT_EQ(status(), 0x100u) << "waiting for its download";
  start();
  /* Each look: a chunk on disk or joined first, then the listing, then
   * whether the file is placed; a chunk seen before the listing means the
   * download was under way when the listing was made. */
  int underWay = 0, arriving = 0;
  int64_t most = 0;
  std::vector<std::string> wrong;
  ASSERT_TRUE(Eventually(
      [&] {
        int64_t receivingFile = 0, receiving = 0;
        EXPECT_EQ(kxDownloadReceiving(ctx_, &receivingFile, &receiving), VXEC_OK);
        const bool chunk = joinedChunk(s, 1) || chunksOnDisk(s, 1) > 0;
        const uint32_t listed = status();
        const bool done = placed(s);
        if (chunk && listed == 0x80) ++underWay;
        if (chunk && listed != 0x80 && !(listed == 0x20 && done)) wrong.push_back(std::to_string(listed));
        /* Bytes on their way before any chunk landed: what tells a host the
         * download moves while its first chunks come. */
        if (receivingFile == s.fileId && receiving > 0 && !chunk) ++arriving;
        if (receiving > 0) {
          EXPECT_EQ(receivingFile, s.fileId) << "bytes under way of no download";
        }
        most = std::max(most, receiving);
        return done && listed == 0x20;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(wrong, std::vector<std::string>{}) << "listed so while its chunks were here";
  EXPECT_GT(underWay, 0) << "the download was never seen under way";
  EXPECT_GT(arriving, 0) << "no bytes were seen arriving before the first chunk landed";
  /* Three chunks, each answer a little larger than its plain bytes. */
  EXPECT_LE(most, kPlainSize + 3 * 4096);
  /* Every fetch gave its bytes back when it ended. */
  EXPECT_TRUE(Eventually([&] {
    int64_t receivingFile = -1, receiving = -1;
    return kxDownloadReceiving(ctx_, &receivingFile, &receiving) == VXEC_OK && receiving == 0;
  }));
  int64_t id = 0;
  EXPECT_EQ(kxDownloadReceiving(ctx_, &id, nullptr), VXEC_PARAMETER_NOT_SET);
}

/* The upload limit, too, bounds what the engine sends in all while two
 * versions' chunks go out at once (as two folder threads, or a folder thread
 * and the upload thread, send them): what the provider received stays within
 * the limit over the whole and over each interval. */
TEST_F(KxDownload, TheUploadLimitBoundsAllSendsTogether) {
  constexpr int64_t kLimit = 2048 * 1024;
  const Seeded first = seed("up1.bin", kx::PermFile, "2026-02-03 04:05:06", {}, kPlainSize, false);
  const Seeded second = seed("up2.bin", kx::PermFile, "2026-02-03 04:05:06", {}, kPlainSize, false);
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_SpeedUpload), "2048", nullptr), VXEC_OK);
  emu_->SetBoxFaults(R"({"box_transfer_log": true})");
  std::thread other([&] { postRest(second); });
  postRest(first);
  other.join();

  const auto received = transferPieces(*emu_, "received");
  ASSERT_FALSE(received.empty());
  int64_t total = 0;
  for (const auto &piece : received) total += piece.second;
  EXPECT_GE(total, 2 * 5242880) << "both versions' second chunks";
  const double seconds = static_cast<double>(received.back().first - received.front().first) / 1e6;
  EXPECT_GE(seconds, static_cast<double>(total - kByteSlack) / (kRateSlack * kLimit))
      << total << " bytes received in " << seconds << " s; at the limit they take "
      << static_cast<double>(total) / kLimit << " s";
  EXPECT_LE(mostWithin(received, kWindow), kRateSlack * kLimit * kWindow / 1e6 + kByteSlack)
      << "the most bytes received within " << kWindow / 1000 << " ms";
}

/* An upload's chunk posts count the bytes they have sent while the chunk
 * is on its way (kxUploadSending for the file whose folder they post
 * from): the count moves within one chunk, before the provider takes it,
 * stays within a chunk's bytes and the request around them, and is given
 * back as each post ends. The upload limit makes each chunk take seconds. */
TEST_F(KxDownload, AnUploadCountsTheBytesOfItsChunkUnderWay) {
  const Seeded s = seed("sent.bin", kx::PermFile, "2026-02-03 04:05:06", {}, kPlainSize, false);
  const int64_t fileId = 4242;
  const std::string folder = tmp_ / ("post/" + std::to_string(fileId));
  ASSERT_EQ(vuMkdir((tmp_ / "post").c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(rename(s.upDir.c_str(), folder.c_str()), 0);
  std::string second;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("2_", 0) == 0) second = entry.path().string();
  }
  ASSERT_FALSE(second.empty());
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_SpeedUpload), "2048", nullptr), VXEC_OK);
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    kx::verpostctx vc;
    vc.myUpDir = folder;
    vc.objName = s.objName;
    vc.box = bob();
    EXPECT_EQ(kx::postChunks(ctx_, &vc), VXEC_OK);
    posted = true;
  });
  /* The counts seen while chunk 2 was still owed (its file there). */
  std::set<int64_t> withinSecond;
  int64_t most = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        int64_t bytes = -1;
        EXPECT_EQ(kxUploadSending(ctx_, fileId, &bytes), VXEC_OK);
        const bool owed = vuFileExists(second.c_str());
        if (owed && bytes > 0) withinSecond.insert(bytes);
        most = std::max(most, bytes);
        return posted.load();
      },
      std::chrono::seconds(60)));
  poster.join();
  EXPECT_GE(withinSecond.size(), 2u) << "the count did not move while chunk 2 was on its way";
  EXPECT_LE(most, 5242880 + 4096) << "more than a chunk and its request under way";
  int64_t bytes = -1;
  EXPECT_EQ(kxUploadSending(ctx_, fileId, &bytes), VXEC_OK);
  EXPECT_EQ(bytes, 0) << "every post gave its bytes back when it ended";
  EXPECT_EQ(kxUploadSending(ctx_, fileId, nullptr), VXEC_PARAMETER_NOT_SET);
}

/* The bytes of a version's request, which carries its first chunk, stay
 * counted for the file after the provider answered, while the engine
 * records the version, until the chunk's file goes as taken: the figure of
 * an upload never drops at a chunk's end. A request the provider did not
 * take gives its bytes back at once (the chunk goes again later). */
TEST_F(KxDownload, AVersionsRequestKeepsItsBytesCountedUntilItsFirstChunkGoesAsTaken) {
  const Seeded s = seed("kept.bin", kx::PermFile, "2026-02-03 04:05:06", {}, kPlainSize, false);
  const auto [fileNode, fileServerId] = lastRecord("files");
  ASSERT_EQ(vuMkdir((tmp_ / "post").c_str(), 0755, true), VXEC_OK);
  const struct {
    int64_t fileId;
    bool taken;
  } cases[] = {{4343, true}, {4344, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fileId);
    kx::verpostctx vc;
    vc.myUpDir = tmp_ / ("post/" + std::to_string(c.fileId));
    ASSERT_EQ(vuMkdir(vc.myUpDir.c_str(), 0755, true), VXEC_OK);
    for (const auto &chunk : chunks_) {
      ASSERT_EQ(vuFileCopy((s.upDir + "/" + chunk.name).c_str(), (vc.myUpDir + "/" + chunk.name).c_str()), VXEC_OK);
    }
    vc.cipher = std::string("cbc-aes-256|") + kIv;
    vc.box = bob();
    if (!c.taken) {
      free(vc.box->accessCode);
      vc.box->accessCode = vuStrDup("AC-not-bobs");
    }
    kx::dbfs df;
    df.nodeId = fileNode;
    df.serverId = fileServerId;
    df.objectName = s.objName;
    df.fs.boxPath = "alpha/docs/kept.bin";
    df.fs.size = kPlainSize;
    df.fs.date = "2026-02-03 04:05:07";
    df.fs.chkSum = plainSum_;
    const int32_t rc = kx::postUpdateFile(ctx_, &df, &vc);
    int64_t bytes = -1;
    EXPECT_EQ(kxUploadSending(ctx_, c.fileId, &bytes), VXEC_OK);
    if (!c.taken) {
      EXPECT_NE(rc, VXEC_OK);
      EXPECT_EQ(bytes, 0) << "a request not taken kept its bytes counted";
      EXPECT_EQ(vc.sending, nullptr);
      continue;
    }
    ASSERT_EQ(rc, VXEC_OK);
    EXPECT_GE(bytes, 5242880) << "the request's bytes left the count before its chunk went as taken";
    EXPECT_LE(bytes, 5242880 + 4096);
    ASSERT_NE(vc.sending, nullptr);
    EXPECT_EQ(vc.sending->removeTaken(vc.fullChunk1Path), VXEC_OK);
    EXPECT_FALSE(vuFileExists(vc.fullChunk1Path.c_str()));
    EXPECT_EQ(kxUploadSending(ctx_, c.fileId, &bytes), VXEC_OK);
    EXPECT_EQ(bytes, 0) << "the taken chunk's bytes still counted";
  }
}

/* A chunk fetched counts as under way until it is joined or kept: its
 * bytes stay in the download's count after its fetch ended, as long as
 * the fetched chunk is held, and leave with it. A fetch that failed gives
 * its bytes back at once. */
TEST_F(KxDownload, AFetchedChunkCountsAsUnderWayUntilItIsJoinedOrKept) {
  const Seeded s = seed("held.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::DownloadInProgress &shown = kx::remoteOf(ctx_).downloading;
  shown.set(s.fileId, s.versionId);
  kx::dlReq req;
  req.objectName = s.objName;
  req.size = kPlainSize;
  auto box = bob();
  auto receiving = [&] {
    int64_t fileId = 0, bytes = -1;
    EXPECT_EQ(kxDownloadReceiving(ctx_, &fileId, &bytes), VXEC_OK);
    return bytes;
  };
  {
    kx::Fetched f = kx::fetchChunk(ctx_, box.get(), &req, 2, nullptr);
    ASSERT_EQ(f.rc, VXEC_OK) << f.why;
    EXPECT_EQ(receiving(), static_cast<int64_t>(f.len)) << "the fetched chunk's bytes left the count";
    kx::Fetched moved = std::move(f);
    EXPECT_EQ(receiving(), static_cast<int64_t>(moved.len));
  }
  EXPECT_EQ(receiving(), 0) << "the chunk's bytes outlived it";
  req.objectName = "no-such-object";
  {
    kx::Fetched f = kx::fetchChunk(ctx_, box.get(), &req, 1, nullptr);
    EXPECT_FALSE(f.rc == VXEC_OK && !f.empty && !f.boxError) << "a chunk of no such object";
    EXPECT_EQ(receiving(), 0) << "a failed fetch kept bytes counted";
  }
  shown.clear();
}

/* A content of one chunk is joined straight into the placing temporary
 * beside its target, which the journal names, with no chunk folder; a try
 * whose chunk fails its Check-Sum leaves nothing beside the target and
 * nothing named in the journal, and the next try places the file. */
TEST_F(KxDownload, AOneChunkContentIsJoinedBesideItsTargetAndAFailedTryLeavesNothing) {
  kx::loadDlQueue(ctx_);
  const std::string journal = ctx_->e->configDir + "/placing";
  const Seeded s = seed("one.txt", kx::PermFile, "2026-02-03 04:05:06", smallSum_, kSmallSize, true, &smallChunks_);
  const std::string chunkFolder = ctx_->e->downDir + "/" + s.objName;
  kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 1);
  kx::dlReady(ctx_, 1);
  emu_->CorruptChunk(s.objName, 1, "flip");
  kx::DlReqPtr req = request(s);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_PROTOCOL_ERROR);
  EXPECT_FALSE(vuFileExists(besideTarget(s).c_str()));
  EXPECT_FALSE(journalNamesAPlacing(journal));
  EXPECT_FALSE(vuFileExists(chunkFolder.c_str()));

  emu_->CorruptChunk(s.objName, 1, "flip"); /* the provider serves it right again */
  req = request(s);
  ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);
  EXPECT_EQ(kxtest::readFile(besideTarget(s)), kxtest::readFile(smallFile_));
  EXPECT_EQ(kxtest::readFile(journal).rfind(s.fullPath + "\n" + besideTarget(s) + "\n", 0), 0u);
  EXPECT_FALSE(vuFileExists(chunkFolder.c_str()));
  ASSERT_EQ(kx::dlPostProc(ctx_, req.get(), creds().get()), VXEC_OK);
  EXPECT_EQ(kxtest::readFile(s.fullPath), kxtest::readFile(smallFile_));
  EXPECT_TRUE(placed(s));
  EXPECT_FALSE(vuFileExists(besideTarget(s).c_str()));
  EXPECT_FALSE(journalNamesAPlacing(journal));
}

/* A download cut off after its first chunk (the provider had no other
 * yet) resumes from its joined output: a sound output costs no chunk twice;
 * an output whose bytes were damaged or lost, or that another name shares,
 * is not trusted for the chunks concerned. The placed content is the
 * version's in every case. */
TEST_F(KxDownload, ACutOffDownloadResumesFromItsJoinedOutputOnlyWhereItIsSound) {
  kx::loadDlQueue(ctx_);
  struct Case {
    const char *name;
    int fetchedTwice; /* chunk 1 fetched again: 1 yes, 0 no */
    void (*harm)(const std::string &joined, const std::string &other);
  } cases[] = {
      {"sound.bin", 0, [](const std::string &, const std::string &) {}},
      {"flipped.bin", 1,
       [](const std::string &joined, const std::string &) {
         std::string bytes = kxtest::readFile(joined);
         bytes[4096] = static_cast<char>(bytes[4096] ^ 0x01);
         kxtest::writeFile(joined, bytes);
       }},
      {"lost.bin", 1,
       [](const std::string &joined, const std::string &) { ASSERT_EQ(truncate(joined.c_str(), 1000), 0); }},
      {"shared.bin", 1,
       [](const std::string &joined, const std::string &other) { ASSERT_EQ(link(joined.c_str(), other.c_str()), 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Seeded s = seed(c.name, kx::PermFile, "2026-02-03 04:05:06", {}, kPlainSize, false);
    kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 1);
    kx::dlReady(ctx_, 1);
    kx::DlReqPtr req = request(s);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_FILE_NOT_FOUND);
    EXPECT_TRUE(joinedChunk(s, 1));
    EXPECT_FALSE(joinedChunk(s, 2));
    EXPECT_FALSE(vuFileExists(besideTarget(s).c_str()));
    const std::string joined = ctx_->e->downDir + "/" + s.objName + "/" + kx::kJoinedName;
    const std::string otherPath = tmp_ / ("other-" + std::string(c.name));
    c.harm(joined, otherPath);
    const std::string other = vuFileExists(otherPath.c_str()) ? kxtest::readFile(otherPath) : std::string();

    postRest(s);
    req = request(s);
    ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);
    EXPECT_EQ(tries(s, 1), 1 + c.fetchedTwice);
    EXPECT_EQ(tries(s, 2), 2) << "not found, then served";
    ASSERT_EQ(kx::dlPostProc(ctx_, req.get(), creds().get()), VXEC_OK);
    EXPECT_TRUE(kxtest::readFile(s.fullPath) == kxtest::readFile(plainFile_)) << "the version's content";
    EXPECT_TRUE(placed(s));
    if (!other.empty()) {
      EXPECT_TRUE(kxtest::readFile(otherPath) == other) << "a shared output is never written";
    }
    kx::dlPop(ctx_, s.fileId, 0);
  }
}

/* A join that the disk refuses part way through a chunk (a file size limit
 * stands in for a full disk) leaves no part of that chunk behind: on a full
 * disk those bytes would keep the room the database needs. Once there is
 * room, the download goes on and the content is whole. */
TEST_F(KxDownload, AChunkTheDiskRefusesLeavesNoBytesBehind) {
  kx::loadDlQueue(ctx_);
  const Seeded s = seed("full.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 1);
  kx::dlReady(ctx_, 1);
  kx::DlReqPtr req = request(s);
  ASSERT_NE(req, nullptr);
  const std::string folder = ctx_->e->downDir + "/" + s.objName;
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 1u << 20; /* within the first chunk */
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t rc = kx::dlGet(ctx_, req.get(), creds().get());
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(rc, VXEC_CANT_WRITE);
  /* Whole chunks fetched ahead may stay as chunk files for the next try. */
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename();
    if (name == kx::kJoinedName) {
      EXPECT_EQ(entry.file_size(ec), 0u) << "bytes of a chunk no record names";
    } else if (name != kx::kJoinedRecordName) {
      EXPECT_EQ(entry.file_size(ec), static_cast<uintmax_t>(chunks_.at(2).size)) << name;
    }
  }

  req = request(s);
  ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);
  ASSERT_EQ(kx::dlPostProc(ctx_, req.get(), creds().get()), VXEC_OK);
  EXPECT_TRUE(kxtest::readFile(s.fullPath) == kxtest::readFile(plainFile_));
}

/* A chunk whose write meets a disk that another program filled while the
 * chunk was on its way (its room was there when the walk looked) is a
 * pause like one the look finds: no critical line, the pause told once
 * (233/70 with the configuration folder), and the download goes on once
 * room returns. Needs a small file system of its own (root only). */
TEST_F(KxDownload, AChunkWriteOnADiskFilledMeanwhileIsAPause) {
  kx::loadDlQueue(ctx_);
  const std::string downDir = ctx_->e->downDir;
  vxtest::SmallFileSystem small(downDir, "16m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  const Seeded s = seed("filled.bin", kx::PermFile, "2026-02-03 04:05:06");
  kx::DlReqPtr req = request(s);
  ASSERT_NE(req, nullptr);
  takeEvents();
  kxtest::LogCapture log(VU_LOG_VERB);
  /* Every answer waits: the disk is filled while the first chunk is on its
   * way. */
  emu_->SetBoxFaults(R"({"delay_ms": 1500})");
  std::atomic<int32_t> rc{-1};
  std::thread download([&] { rc = kx::dlGet(ctx_, req.get(), creds().get()); });
  const bool asked = Eventually([&] { return !fetched(s.objName).empty(); }, std::chrono::seconds(30));
  const std::string filler = downDir + "/.filler";
  vxtest::fillToTheLastByte(filler);
  download.join();
  ASSERT_TRUE(asked) << "no chunk was asked for";
  emu_->SetBoxFaults(R"({"delay_ms": null})");
  EXPECT_EQ(rc.load(), VXEC_CANT_WRITE);
  EXPECT_EQ(linesWith(log, "Failed to decrypt"), 0) << "a disk without room logged as a failure";
  for (const std::string &line : log.lines()) EXPECT_EQ(line.find("CRIT"), std::string::npos) << line;
  EXPECT_GE(linesWith(log, "waits for room"), 1);
  const std::vector<kx::AppEvent> told = takeEvents(kx::kEventError);
  ASSERT_EQ(told.size(), 1u) << "told once";
  EXPECT_EQ(told[0].stuff, VXEC_CANT_WRITE);
  EXPECT_NE(told[0].text.find("\"path\":\"" + ctx_->e->configDir + "\""), std::string::npos) << told[0].text;

  std::remove(filler.c_str());
  req = request(s);
  ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);
  ASSERT_EQ(kx::dlPostProc(ctx_, req.get(), creds().get()), VXEC_OK);
  EXPECT_TRUE(kxtest::readFile(s.fullPath) == kxtest::readFile(plainFile_));
}

/* The joined content becomes the placing temporary beside the target
 * (a second name of the chunk folder's output), which the journal names:
 * killed before placing, the next start clears it away and leaves the
 * target as it was; the joined output stays, so the next try needs no
 * fetch. Placed, the temporary is the file (no copy in the cache); a
 * target being worked on keeps its bytes and the joined content waits in
 * the cache. */
TEST_F(KxDownload, ContentJoinedBesideItsTargetIsPlacedAsItIsOrClearedAfterAKill) {
  kx::loadDlQueue(ctx_);
  const std::string journal = ctx_->e->configDir + "/placing";
  struct Case {
    const char *name;
    const char *userBytes; /* the target before; NULL: none */
  } cases[] = {{"new.bin", nullptr}, {"edited.bin", "the user's own edit\n"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Seeded s = seed(c.name, kx::PermFile, "2026-02-03 04:05:06");
    if (c.userBytes != nullptr) kxtest::writeFile(s.fullPath, c.userBytes);
    kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 1);
    kx::dlReady(ctx_, 1);
    kx::DlReqPtr req = request(s);
    ASSERT_NE(req, nullptr);
    ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);
    EXPECT_EQ(kxtest::readFile(besideTarget(s)), kxtest::readFile(plainFile_));
    EXPECT_EQ(kxtest::readFile(journal).rfind(s.fullPath + "\n" + besideTarget(s) + "\n", 0), 0u);
    EXPECT_FALSE(vuFileExists(req->objPath.c_str())) << "no copy in the cache";

    /* Killed here: the next start puts things right. */
    kx::recoverPlacing(ctx_);
    EXPECT_FALSE(vuFileExists(besideTarget(s).c_str()));
    EXPECT_FALSE(vuFileExists(journal.c_str()));
    if (c.userBytes == nullptr) {
      EXPECT_FALSE(vuFileExists(s.fullPath.c_str()));
    } else {
      EXPECT_EQ(kxtest::readFile(s.fullPath), c.userBytes);
    }

    req = request(s);
    ASSERT_EQ(kx::dlGet(ctx_, req.get(), creds().get()), VXEC_OK);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(tries(s, n), 1) << "chunk " << n << " came from disk";
    const kx::PlaceOutcome outcome = kx::placeDownload(ctx_, req.get(), creds().get());
    ASSERT_EQ(outcome.rc, VXEC_OK);
    EXPECT_FALSE(vuFileExists(besideTarget(s).c_str()));
    EXPECT_FALSE(journalNamesAPlacing(journal));
    if (c.userBytes == nullptr) {
      EXPECT_EQ(outcome.hold, 0);
      EXPECT_EQ(kxtest::readFile(s.fullPath), kxtest::readFile(plainFile_));
      EXPECT_FALSE(vuFileExists(req->objPath.c_str()));
      EXPECT_TRUE(placed(s));
    } else {
      EXPECT_EQ(outcome.hold, kx::kPlaceHeldByFile);
      EXPECT_EQ(kxtest::readFile(s.fullPath), c.userBytes);
      EXPECT_EQ(kxtest::readFile(req->objPath), kxtest::readFile(plainFile_)) << "waits in the cache";
      EXPECT_FALSE(vuFileExists((ctx_->e->downDir + "/" + s.objName).c_str())) << "its chunks are spare";
      EXPECT_EQ(queueRows(), 1);
    }
    kx::dlPop(ctx_, s.fileId, 0);
  }
}

/* A file whose placing must wait (its folder held by the pull, or its
 * target carrying changes not yet posted) is tried once, and not again on
 * the thread's further passes while the engine clock stands still; it is
 * tried again when its folder is released or a new queuing of it comes. */
TEST_F(KxDownload, AFileWhosePlacingWaitsIsTriedAgainWhenReleasedNotOnEveryPass) {
  struct Case {
    const char *name;
    bool folderHeld;     /* else the target holds bytes of the user's own */
    const char *attempt; /* the log line of an attempt that waits */
  } cases[] = {{"folder.bin", true, "Folder is locked, bailing out"},
               {"target.bin", false, "is being worked on"}};
  /* Seeded before the start, not yet wanted here: nothing moves until each
   * case asks for its file. */
  std::vector<Seeded> seeded;
  for (const Case &c : cases) seeded.push_back(seed(c.name, kx::PermFile, "2026-02-03 04:05:06"));
  kx::dbExec(kx::threadDb(ctx_), {"update files set state = 0 where name like 'docs/%.bin'"});
  kxtest::LogCapture log(VU_LOG_VERB);
  start();
  ctx_->e->testNowMs.store(kx::engineNowMs(ctx_));
  for (size_t i = 0; i < seeded.size(); ++i) {
    const Case &c = cases[i];
    const Seeded &s = seeded[i];
    SCOPED_TRACE(c.name);
    const int before = linesWith(log, c.attempt);
    if (c.folderHeld) {
      /* The start's own look at the folder may still hold its row (a slow
       * machine): it goes first, else the pull's lock joins it. */
      const auto docsRows = [&] {
        const char *sql = "select count(*) from activity where id = ?";
        kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
        kx::dbBindInt(st, 1, kDocsId);
        const int64_t rows = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
        kx::dbFreeQuery(st);
        return rows;
      };
      (void)Eventually([&] { return docsRows() == 0; }, std::chrono::seconds(10));
      kx::dbExec(ctx_->e->actdb.get(), {kx::format("insert into activity (id, boxId, filePart, orderStamp, state) "
                                                   "values (%lld, 1, 'docs', 1, %d) on conflict (id) do update "
                                                   "set state = state | %d",
                                                   static_cast<long long>(kDocsId), kx::kActPullLock,
                                                   kx::kActPullLock)});
    } else {
      kxtest::writeFile(s.fullPath, "the user's own edit\n");
    }
    kx::dbExec(kx::threadDb(ctx_), {"update files set state = 16 where id = " + std::to_string(s.fileId)});
    kx::requestVersionCheck(ctx_);
    ASSERT_TRUE(Eventually([&] { return linesWith(log, c.attempt) == before + 1; }, std::chrono::seconds(60)));
    /* Three more passes of the thread. */
    for (int i = 0; i < 3; ++i) {
      const int passes = linesWith(log, "Requested try to bring older files up to date");
      kx::requestVersionCheck(ctx_);
      ASSERT_TRUE(Eventually([&] { return linesWith(log, "Requested try to bring older files up to date") > passes; }));
    }
    EXPECT_EQ(linesWith(log, c.attempt), before + 1) << "not tried again meanwhile";
    EXPECT_FALSE(placed(s));

    if (c.folderHeld) {
      kx::dbExec(ctx_->e->actdb.get(), {"delete from activity where id = " + std::to_string(kDocsId)});
      kx::dlFolderReleased(ctx_, kDocsId);
    } else {
      ASSERT_EQ(vuFileRemove(s.fullPath.c_str()), VXEC_OK);
      kx::dlQueue(ctx_, s.fileId, 0, s.versionId, 77);
      kx::dlReady(ctx_, 77);
    }
    ASSERT_TRUE(Eventually([&] { return placed(s); }, std::chrono::seconds(60)));
    EXPECT_EQ(kxtest::readFile(s.fullPath), kxtest::readFile(plainFile_));
    EXPECT_EQ(linesWith(log, c.attempt), before + 1);
  }
}

/* Downloads whose joined output cannot be opened for want of a file
 * descriptor: a passing shortage on this machine. The user is told once
 * (233 with 69), nothing is logged as critical, and the thread tries one
 * download about every second however often the pull wakes it meanwhile,
 * not every queued file on every wake; once descriptors return, the files
 * arrive. */
TEST_F(KxDownload, JoinsWithoutADescriptorLeftWaitToldOnceAndGoOnWhenOneReturns) {
  const auto small = [&](const std::string &name) {
    return seed(name, kx::PermFile, "2026-02-03 04:05:06", smallSum_, kSmallSize, true, &smallChunks_);
  };
  /* One download goes through first: the checks of the sanitizer builds
   * that need a descriptor of their own have then run for its kinds of
   * objects. */
  const Seeded warm = small("warm.bin");
  std::vector<Seeded> waiting;
  for (const char *name : {"a.bin", "b.bin", "c.bin", "d.bin"}) waiting.push_back(small(name));
  kx::dbExec(kx::threadDb(ctx_), {"update files set state = 0 where name != 'docs/warm.bin' and name like 'docs/%'"});
  kxtest::LogCapture log(VU_LOG_DBUG);
  start();
  ASSERT_TRUE(Eventually([&] { return placed(warm); }));
  /* The engine is quiet first: its threads have opened their database
   * connections, and no folder thread runs or is to run (here one does
   * nothing, and its folder stays marked: the marks go). A thread that
   * starts or ends without a descriptor is not what this is about, and the
   * checks of the sanitizer builds need descriptors of their own. */
  const auto folderThreads = [] {
    int n = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      n += std::getline(comm, name) && name.rfind("folder-", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  const auto activityRows = [&] {
    const char *sql = "select count(*) from activity";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    const int64_t rows = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return rows;
  };
  ASSERT_TRUE(Eventually([&] {
    kx::dbExec(ctx_->e->actdb.get(), {"delete from activity"});
    return linesWith(log, "Got upload request, will walk folder") > 0 && linesWith(log, "for next run") > 0 &&
           folderThreads() == 0 && activityRows() == 0;
  }));
  const auto tries = [&] {
    int n = 0;
    for (const Seeded &w : waiting) n += linesWith(log, w.objName + "/" + kx::kJoinedName);
    return n;
  };
  std::chrono::steady_clock::duration took{};
  int tried = 0;
  {
    vxtest::NoDescriptorLeft none;
    kx::dbExec(kx::threadDb(ctx_), {"update files set state = 16"});
    int64_t stamp = 100;
    for (const Seeded &w : waiting) kx::dlQueue(ctx_, w.fileId, 0, w.versionId, stamp);
    kx::dlReady(ctx_, stamp);
    const bool first = Eventually([&] { return tries() > 0; });
    const auto from = std::chrono::steady_clock::now();
    /* Woken all the while, as the pull wakes it for each file it learns
     * of: three more tries take two pauses at least. */
    const bool more = Eventually([&] {
      ++stamp;
      kx::dlQueue(ctx_, waiting[0].fileId, 0, waiting[0].versionId, stamp);
      kx::dlReady(ctx_, stamp);
      return tries() >= 4;
    });
    took = std::chrono::steady_clock::now() - from;
    tried = tries();
    ASSERT_TRUE(first) << "no join met the shortage";
    ASSERT_TRUE(more) << "not tried again";
  }
  EXPECT_LE(tried, 5) << "every queued file tried on every wake";
  EXPECT_GE(took, std::chrono::milliseconds(2 * kx::kDlBlockedRetryMs - 200)) << "tried again on every wake";
  for (const Seeded &w : waiting) {
    ASSERT_TRUE(Eventually([&] { return placed(w); })) << w.boxPath << " did not arrive once descriptors returned";
    EXPECT_EQ(kxtest::readFile(w.fullPath), kxtest::readFile(smallFile_));
  }
  EXPECT_EQ(countEvents(kx::kEventError, VXEC_CANT_OPEN_FILE, strerror(EMFILE)), 1) << "told once";
  for (const std::string &line : log.lines()) EXPECT_EQ(line.find("CRIT"), std::string::npos) << line;
}

/* The files whose placing waits belong to their instance: releasing a
 * folder in one engine leaves the waits of another engine in the same
 * process as they are, though both use the same folder and file ids. */
TEST(KxDownloadHolds, TwoEnginesInOneProcessKeepTheirOwnWaits) {
  TempDir tmp;
  kxtest::Instance first(tmp / "first"), second(tmp / "second");
  ASSERT_EQ(first.rc(), VXEC_OK);
  ASSERT_EQ(second.rc(), VXEC_OK);
  settings *engines[] = {kx::settingsGet(first.get(), nullptr), kx::settingsGet(second.get(), nullptr)};
  const msec_t later = kx::engineNowMs(engines[0]) + 3600 * 1000;
  for (settings *ctx : engines) {
    ASSERT_NE(ctx, nullptr);
    std::lock_guard lock(ctx->e->dlHoldsMux);
    ctx->e->dlHolds[7] = {3, later};
    ctx->e->dlHolds[8] = {4, later};
  }
  auto heldFiles = [](settings *ctx) {
    std::lock_guard lock(ctx->e->dlHoldsMux);
    std::vector<int64_t> files;
    for (const auto &[file, hold] : ctx->e->dlHolds) files.push_back(file);
    return files;
  };
  kx::dlFolderReleased(engines[0], 3);
  EXPECT_EQ(heldFiles(engines[0]), std::vector<int64_t>{8});
  EXPECT_EQ(heldFiles(engines[1]), (std::vector<int64_t>{7, 8}));
  kx::dlFolderReleased(engines[1], 4);
  EXPECT_EQ(heldFiles(engines[0]), std::vector<int64_t>{8});
  EXPECT_EQ(heldFiles(engines[1]), std::vector<int64_t>{7});
}

}  // namespace
