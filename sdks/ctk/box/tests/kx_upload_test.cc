/*
 * Posting against the provider emulator: folder runs on a real box folder
 * and a real database hand their decisions to the installed posting table,
 * and what reaches the emulator is read back from its request log and its
 * records. The pull is played by the test (the node and server ids of new
 * records are copied from the emulator), the upload thread's walk is run on
 * the test thread, and the engine killed in the middle of an upload runs in
 * engine_host.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host_process.h"
#include "kx_activity.h"
#include "kx_api_files.h"
#include "kx_clock.h"
#include "kx_download.h"
#include "kx_entries.h"
#include "kx_files.h"
#include "kx_fixture.h"
#include "kx_folder.h"
#include "kx_post.h"
#include "kx_postfolder.h"
#include "kx_proto_fixture.h"
#include "kx_pull.h"
#include "kx_pullproc.h"
#include "kx_settings.h"
#include "kx_upload.h"
#include "small_fs.h"
#include "tk_misc.h"
#include "vu_json.h"

/* Every fsync and fdatasync of the test program passes through here on its
 * way to the kernel; while a test has set gSyncWatch, the call is shown to
 * it first (the path of the descriptor), so that a test can tell what was
 * made durable, and when. */
namespace {
std::mutex gSyncMux;
std::function<void(const std::string &)> gSyncWatch; /* under gSyncMux */
std::atomic<bool> gSyncWatched{false};

void showSync(int fd) {
  if (!gSyncWatched.load()) return;
  char link[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
  if (n <= 0) return;
  std::lock_guard lock(gSyncMux);
  if (gSyncWatch) gSyncWatch(std::string(link, static_cast<size_t>(n)));
}

/* What `body` answers, with every sync it makes shown to `watch`. */
template <typename Body>
auto watchingSyncs(std::function<void(const std::string &)> watch, Body body) {
  {
    std::lock_guard lock(gSyncMux);
    gSyncWatch = std::move(watch);
  }
  gSyncWatched.store(true);
  auto result = body();
  gSyncWatched.store(false);
  std::lock_guard lock(gSyncMux);
  gSyncWatch = nullptr;
  return result;
}
}  // namespace

extern "C" int fsync(int fd) {
  showSync(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  showSync(fd);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

using kxtest::BoxEndpointTest;
using vxtest::Eventually;
using vxpeers::BoxRequestRecord;

namespace {

constexpr uint32_t kFilePerms = kx::PermFile | kx::PermNixSet;
constexpr uint32_t kFolderPerms = kx::PermFolder | kx::PermNixSet;

/* A text of `bytes` bytes that differs with `seed`. */
std::string content(size_t bytes, char seed) {
  std::string text(bytes, seed);
  for (size_t i = 0; i < bytes; i += 4093) text[i] = static_cast<char>(seed + i % 7);
  return text;
}

class KxUpload : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(offlineBoxRoot(root_));
    kx::setTestClock(ctx_, (time(nullptr) + 100) * 1000);
    /* The box's top folder, posted as the activity thread would. */
    kx::dbfs top;
    top.boxId = 1;
    top.boxName = "alpha";
    top.fs.boxPath = "alpha";
    top.fs.perms = kFolderPerms;
    kx::BoxCredsPtr box = creds();
    ASSERT_EQ(kx::postFile(ctx_, top, box.get(), 0, 0), VXEC_OK);
    rootId_ = top.id;
    ASSERT_GT(rootId_, 0);
    pull();
    takeEvents();
    seen_ = emu_->BoxRequests().size();
  }

  /* Plays the pull: the node and server ids of the box's records. */
  void pull() {
    const std::string text = emu_->BoxRecords(serverId_);
    int32_t rc = VXEC_OK;
    vu::UniqueJson json(vuJsonParse(text.c_str(), &rc));
    ASSERT_NE(json, nullptr);
    vuJson files = vuJsonKeyArray(json.get(), "files", &rc);
    const vusize count = vuJsonArrayLen(files, &rc);
    for (vusize i = 0; i < count; ++i) {
      vuJson file = vuJsonIdxMap(files, i, &rc);
      exec(kx::format("update files set nodeId = %lld, serverId = %lld where objectName = '%s' and boxId = 1",
                      static_cast<long long>(vuJsonKeyInt(file, "nodeId", &rc)),
                      static_cast<long long>(vuJsonKeyInt(file, "id", &rc)), vuJsonKeyStr(file, "objectName", &rc)));
    }
  }

  void exec(const std::string &sql) { kx::dbExec(kx::threadDb(ctx_), {sql}); }

  /* The box file `part` with `text`, modified long enough ago to be settled. */
  std::string put(const std::string &part, const std::string &text) {
    const std::string path = root_ + "/alpha/" + part;
    kxtest::writeFile(path, text);
    age(path);
    return path;
  }
  static void age(const std::string &path, int64_t ago = 1000) {
    const time_t t = time(nullptr) - ago;
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(lutimes(path.c_str(), tv), 0);
  }

  /* One folder run of the folder `filePart` (row `folderId`), marked due. */
  kx::FolderRunResult run(int64_t folderId = 0, const std::string &filePart = "") {
    if (folderId == 0) folderId = rootId_;
    kx::dbExec(ctx_->e->actdb.get(),
               {kx::format("insert or replace into activity (id, boxId, filePart, orderStamp, serverId, state) values "
                           "(%lld, 1, '%s', 1, 5, 18)",
                           static_cast<long long>(folderId), filePart.c_str())});
    return kx::folderRun(ctx_, 1, folderId, filePart, false);
  }

  /* The box requests since the last call, pushes of `dataType` only when
   * given. */
  std::vector<BoxRequestRecord> newRequests(const std::string &dataType = "") {
    const auto all = emu_->BoxRequests();
    std::vector<BoxRequestRecord> out;
    for (size_t i = seen_; i < all.size(); ++i) {
      if (dataType.empty() || all[i].data_type == dataType) out.push_back(all[i]);
    }
    seen_ = all.size();
    return out;
  }

  int64_t fileId(const std::string &name) {
    const std::string id = dbText("select id from files where boxId = 1 and name = '" + name + "'");
    return id == "<none>" ? 0 : std::stoll(id);
  }

  /* The named member of a request's JSON. */
  static std::string member(const BoxRequestRecord &req, const char *key) {
    int32_t rc = VXEC_OK;
    vu::UniqueJson json(vuJsonParse(req.data.c_str(), &rc));
    if (json == nullptr) return {};
    vu::UniqueText text(vuJsonKeyToStr(json.get(), key, &rc));
    return text == nullptr ? std::string() : std::string(text.get());
  }

  /* The emulator's own check of a stored version: complete and decrypting
   * to the checksum it was posted with. */
  bool versionIntact(const std::string &objectName) {
    const std::string check = emu_->BoxContentCheck(objectName, kxtest::kBoxKey);
    return check.find("\"ok\": true") != std::string::npos && check.find("\"chkSumMatches\": true") != std::string::npos;
  }

  std::string root_;
  int64_t rootId_ = 0;
  size_t seen_ = 0;
};

TEST_F(KxUpload, CreateModifyChmodAndDeleteReachTheProvider) {
  const std::string path = put("a.txt", "first words");
  ASSERT_EQ(run().rc, VXEC_OK);
  auto created = newRequests();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].data_type, "newFile");
  EXPECT_EQ(member(created[0], "perms"), std::to_string(kFilePerms));
  EXPECT_EQ(dbText("select serverId || ' ' || state from files where name = 'a.txt'"), "-1 26214416");
  auto events = takeEvents(kx::kEventCreated);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "alpha/a.txt");

  /* The content follows once the record is known with its node id. */
  pull();
  ASSERT_EQ(run().rc, VXEC_OK);
  auto versions = newRequests("updateFile");
  ASSERT_EQ(versions.size(), 1u);
  vu::UniqueText sum(tkSha1Mem("first words", 11));
  EXPECT_EQ(member(versions[0], "chkSum"), sum.get());
  const std::string first = dbText("select v.objectName from files f join versions v on v.id = f.versionId where "
                                   "f.name = 'a.txt'");
  ASSERT_NE(first, "<none>");
  EXPECT_TRUE(versionIntact(first));
  vu::UniqueText cache(kx::getCachePath(ctx_, uids_[1].c_str(), first.c_str()));
  EXPECT_EQ(kxtest::readFile(cache.get()), "first words");
  EXPECT_FALSE(vuFileExists((ctx_->e->postDir + "/" + std::to_string(fileId("a.txt"))).c_str()));
  EXPECT_EQ(kxtest::readFile(path), "first words");

  /* Touched, not changed: nothing is sent. */
  age(path, 500);
  ASSERT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(newRequests().empty());

  put("a.txt", "second words, longer");
  ASSERT_EQ(run().rc, VXEC_OK);
  versions = newRequests("updateFile");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(member(versions[0], "parent"), first);
  EXPECT_EQ(dbText("select count(*) from versions v join files f on f.id = v.fileId where f.name = 'a.txt'"), "2");

  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  age(path);
  ASSERT_EQ(run().rc, VXEC_OK);
  auto perms = newRequests("event");
  ASSERT_EQ(perms.size(), 1u);
  EXPECT_EQ(member(perms[0], "type"), std::to_string(kx::ActivityFilePerms));
  EXPECT_EQ(member(perms[0], "detail1"), std::to_string(kFilePerms));
  EXPECT_EQ(member(perms[0], "detail2"), std::to_string(kFilePerms | kx::PermExec));

  ASSERT_EQ(unlink(path.c_str()), 0);
  takeEvents();
  ASSERT_EQ(run().rc, VXEC_OK);
  auto deletions = newRequests("event");
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(member(deletions[0], "type"), std::to_string(kx::ActivityFileDeleted));
  EXPECT_EQ(dbText("select perms & 0x800000 != 0 from files where name = 'a.txt'"), "1");
  EXPECT_EQ(takeEvents(kx::kEventDeleted).size(), 1u);
}

namespace {

/* The box database of the running test and how often the pull played by
 * pullBetweenInsertAndRead gave a posted row its ids. */
std::string gPostedRowDb;
std::atomic<int> gPulledBetween{0};

/* Plays a pull that applies the record of a new post right after the post
 * inserted its row and before it reads the row back: the row gets its
 * server id from another connection. */
void pullBetweenInsertAndRead(const char *sql) {
  if (std::string_view(sql).rfind("insert into files (serverId, folderId", 0) != 0) return;
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(gPostedRowDb.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, "update files set serverId = 990001, nodeId = 1 where serverId = -1", nullptr, nullptr,
                     nullptr) == SQLITE_OK &&
        sqlite3_changes(db) == 1) {
      gPulledBetween.fetch_add(1);
    }
  }
  sqlite3_close(db);
}

}  // namespace

/* The row a post inserted is told as created even when a pull gave it its
 * ids before the post read it back (the pull found the row there and told
 * nothing; a new box's folder then never showed). */
TEST_F(KxUpload, ANewRecordIsToldCreatedWhenAPullGaveItsRowItsIdsBeforeThePostReadIt) {
  put("b.txt", "second words");
  gPostedRowDb = sqlite3_db_filename(kx::threadDb(ctx_)->con, "main");
  gPulledBetween.store(0);
  kx::setDbWriteHook(pullBetweenInsertAndRead);
  const kx::FolderRunResult out = run();
  kx::setDbWriteHook(nullptr);
  ASSERT_EQ(out.rc, VXEC_OK);
  ASSERT_EQ(gPulledBetween.load(), 1);
  auto events = takeEvents(kx::kEventCreated);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "alpha/b.txt");
}

TEST_F(KxUpload, FolderDeletionPostsEverythingBelowDeepestFirstAndNoSibling) {
  /* Rows as the pull would have stored them; "axb" and "A_B" are siblings
   * that a wildcard or case-blind selection of "a_b/" would take along. */
  const struct {
    int64_t id;
    int64_t folderId;
    const char *name;
    uint32_t perms;
  } rows[] = {{50, 0, "a_b", kFolderPerms}, {51, 50, "a_b/one", kFilePerms}, {52, 50, "a_b/two", kFilePerms},
              {60, 0, "axb", kFolderPerms}, {61, 60, "axb/one", kFilePerms}, {70, 0, "A_B", kFolderPerms},
              {71, 70, "A_B/one", kFilePerms}};
  for (const auto &row : rows) {
    exec(kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, objectName) values "
                    "(%lld, %lld, 1, 1, %lld, '%s', %u, 0x18, 'o%lld')",
                    static_cast<long long>(row.id), static_cast<long long>(row.folderId == 0 ? rootId_ : row.folderId),
                    static_cast<long long>(row.id + 900), row.name, row.perms, static_cast<long long>(row.id)));
    if ((row.perms & kx::PermFolder) != 0) {
      ASSERT_EQ(vuMkdir((root_ + "/alpha/" + row.name).c_str(), 0755, false), 0);
    }
  }
  ASSERT_EQ(vuFolderRemove((root_ + "/alpha/a_b").c_str()), VXEC_OK);
  ASSERT_EQ(run().rc, VXEC_OK);
  std::vector<std::string> subjects;
  for (const BoxRequestRecord &req : newRequests("event")) {
    EXPECT_EQ(member(req, "type"), std::to_string(kx::ActivityFileDeleted));
    subjects.push_back(member(req, "subjectId"));
  }
  EXPECT_EQ(subjects, (std::vector<std::string>{"952", "951", "950"}));
  EXPECT_EQ(takeEvents(kx::kEventDeleted).size(), 3u);
  EXPECT_EQ(dbText("select group_concat(name) from (select name from files where perms & 0x800000 = 0 and name <> '' "
                   "order by name)"),
            "A_B,A_B/one,axb,axb/one");
}

TEST_F(KxUpload, ReadOnlyMemberIsRefusedWith314AndTheDeletionUndone) {
  exec("update users set roleId = 3 where boxId = 1");
  exec("insert into users (boxId, roleId, email) values (1, 5, 'owner@vxpeers.test')");
  exec(kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, objectName) values "
                  "(80, %lld, 1, 1, 980, 'docs', %u, 0x18, 'o80'), (81, 80, 1, 1, 981, 'docs/x.txt', %u, 0x18, 'o81')",
                  static_cast<long long>(rootId_), kFolderPerms, kFilePerms));
  ASSERT_EQ(vuMkdir((root_ + "/alpha/docs").c_str(), 0755, false), 0);
  put("docs/x.txt", "kept");
  const std::string before = dbText("select group_concat(id || perms || state || versionId) from files");

  /* An edit: a version the member may not post. */
  put("docs/x.txt", "edited by a reader");
  ASSERT_EQ(run(80, "docs").rc, VXEC_OK);
  auto warnings = takeEvents(kx::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].stuff, VXEC_WROTE_READ_ONLY_BOX);
  EXPECT_NE(warnings[0].text.find("alpha/docs/x.txt"), std::string::npos);
  EXPECT_EQ(dbText("select group_concat(id || perms || state || versionId) from files"), before);

  /* A deletion of the folder: one warning, the folder back. */
  ASSERT_EQ(vuFolderRemove((root_ + "/alpha/docs").c_str()), VXEC_OK);
  ASSERT_EQ(run().rc, VXEC_OK);
  warnings = takeEvents(kx::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].stuff, VXEC_WROTE_READ_ONLY_BOX);
  EXPECT_NE(warnings[0].text.find("alpha/docs"), std::string::npos);
  EXPECT_TRUE(vuIsDir((root_ + "/alpha/docs").c_str()));
  EXPECT_TRUE(newRequests().empty());
  EXPECT_EQ(dbText("select perms & 0x800000 from files where id = 80"), "0");
  EXPECT_EQ(dbText("select state & 0x10 from files where id = 81"), "0");
}

/* A version of `part` with `bytes` bytes, posted by a folder run after the
 * record itself. */
#define POST_NEW_FILE(part, bytes)          \
  do {                                      \
    put(part, content(bytes, 'k'));         \
    ASSERT_EQ(run().rc, VXEC_OK);           \
    pull();                                 \
    newRequests();                          \
  } while (0)

/* The names in a folder, sorted. */
std::vector<std::string> namesIn(const std::string &folder) {
  std::vector<std::string> names;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

/* A version's post folder is made durable twice, not once per marker:
 * before its request leaves it holds "sending", the recipe, the content
 * marker, "done" and every chunk, so that a crash after the request is
 * settled from it; once the answer is in, "objectName" is durable while
 * "sending" is still there, so that the version always gets its other
 * chunks. The chunks and the markers are never synced one by one. */
TEST_F(KxUpload, APostFolderIsMadeDurableBeforeTheRequestAndAfterTheAnswerOnly) {
  POST_NEW_FILE("two.bin", kx::kChunkPlainSize + 1000);
  const std::string folder = ctx_->e->postDir + "/" + std::to_string(fileId("two.bin"));
  struct Sync {
    std::string path;                /* relative to the post folder; "." the folder */
    std::vector<std::string> names;  /* the folder's entries, at a folder sync */
    size_t versionRequests = 0;      /* updateFile requests the emulator had */
    std::string text;                /* the content of a synced file */
  };
  std::vector<Sync> syncs;
  const auto watch = [&](const std::string &path) {
    if (path != folder && path.rfind(folder + "/", 0) != 0) return;
    Sync sync;
    sync.path = path == folder ? "." : path.substr(folder.size() + 1);
    if (path != folder) {
      sync.text = kxtest::readFile(path);
    } else {
      sync.names = namesIn(folder);
      for (const auto &request : emu_->BoxRequests()) sync.versionRequests += request.data_type == "updateFile";
    }
    syncs.push_back(std::move(sync));
  };
  ASSERT_EQ(watchingSyncs(watch, [&] { return run().rc; }), VXEC_OK);
  const auto versions = newRequests("updateFile");
  ASSERT_EQ(versions.size(), 1u);
  const std::string objectName = dbText("select v.objectName from files f join versions v on v.id = f.versionId");
  EXPECT_TRUE(versionIntact(objectName));

  ASSERT_EQ(syncs.size(), 4u);
  EXPECT_EQ(syncs[0].path, "cipher");
  EXPECT_EQ(syncs[1].path, ".");
  EXPECT_EQ(syncs[1].versionRequests, 0u);
  std::vector<std::string> expected = {"cipher", "done", "file", "sending", member(versions[0], "chkSum")};
  const std::vector<std::string> &before = syncs[1].names;
  int chunks = 0;
  for (const std::string &name : before) chunks += name.rfind("1_", 0) == 0 || name.rfind("2_", 0) == 0;
  EXPECT_EQ(chunks, 2);
  for (const std::string &name : expected) {
    EXPECT_NE(std::find(before.begin(), before.end(), name), before.end()) << name;
  }
  EXPECT_EQ(std::find(before.begin(), before.end(), "objectName"), before.end());
  EXPECT_EQ(syncs[0].text, member(versions[0], "cipher"));

  /* After the answer: the object name (written whole through a temporary
   * file), then the folder, which still holds "sending". */
  EXPECT_NE(syncs[2].path.find("objectName"), std::string::npos) << syncs[2].path;
  EXPECT_EQ(syncs[3].path, ".");
  EXPECT_EQ(syncs[3].versionRequests, 1u);
  const std::vector<std::string> &after = syncs[3].names;
  EXPECT_NE(std::find(after.begin(), after.end(), "objectName"), after.end());
  EXPECT_NE(std::find(after.begin(), after.end(), "sending"), after.end());
}

/* A file is listed as being uploaded from the start of its version's
 * preparation (a big file's copy, digest and chunks take seconds), not
 * only once its request leaves, and no longer once its post is over. */
TEST_F(KxUpload, AFileIsListedAsUploadingFromItsPreparationToTheEndOfItsPost) {
  POST_NEW_FILE("big.bin", 2 * kx::kChunkPlainSize + 1000);
  const int64_t id = fileId("big.bin");
  const std::string folder = ctx_->e->postDir + "/" + std::to_string(id);
  auto status = [&] {
    vuList raw = nullptr;
    EXPECT_EQ(kxFileList(ctx_, nullptr, nullptr, FileQueryRecursive, &raw), VXEC_OK);
    uint32_t found = 0;
    int32_t code = VXEC_OK;
    const uint32_t count = raw == nullptr ? 0 : vuListSize(raw, &code);
    for (uint32_t i = 0; i < count; ++i) {
      const auto *e = static_cast<const fileEntry *>(vuListIdxData(raw, static_cast<int32_t>(i), &code));
      if (e != nullptr && e->fileId == id) found = e->status;
    }
    vuListFree(raw);
    return found;
  };
  /* The first flush of the post folder comes after the preparation and
   * before the version's request. */
  std::vector<uint32_t> prepared;
  const auto watch = [&](const std::string &path) {
    if (path.rfind(folder + "/", 0) == 0 && prepared.empty()) prepared.push_back(status());
  };
  ASSERT_EQ(watchingSyncs(watch, [&] { return run().rc; }), VXEC_OK);
  ASSERT_EQ(newRequests("updateFile").size(), 1u);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0] & 0x1F0, static_cast<uint32_t>(FileStatusUploading));
  EXPECT_EQ(status() & 0x1F0, static_cast<uint32_t>(FileStatusCurrent));
}

/* A version of one chunk is whole with its request: its folder is made
 * durable before the request as any version's, but the answer writes
 * nothing to it (no "objectName", no flush) and the folder goes once the
 * row is current. */
TEST_F(KxUpload, AVersionOfOneChunkIsMadeDurableBeforeItsRequestOnlyAndLeavesNoFolder) {
  POST_NEW_FILE("one.bin", 1000);
  const std::string folder = ctx_->e->postDir + "/" + std::to_string(fileId("one.bin"));
  std::vector<std::string> synced; /* relative to the post folder; "." the folder */
  const auto watch = [&](const std::string &path) {
    if (path == folder) synced.emplace_back(".");
    if (path.rfind(folder + "/", 0) == 0) synced.push_back(path.substr(folder.size() + 1));
  };
  ASSERT_EQ(watchingSyncs(watch, [&] { return run().rc; }), VXEC_OK);
  ASSERT_EQ(newRequests("updateFile").size(), 1u);
  EXPECT_EQ(synced, (std::vector<std::string>{"cipher", "."}));
  EXPECT_FALSE(vuFileExists(folder.c_str())) << namesIn(folder).size() << " entries left";
  const std::string objectName = dbText("select v.objectName from files f join versions v on v.id = f.versionId");
  EXPECT_TRUE(versionIntact(objectName));
}

/* The content marker and "done" of a post folder are further names of one
 * empty file in the post folder's parent, not files of their own; where
 * that file cannot be linked (here a folder stands in its place), they are
 * plain empty files. Either way the preparation is reused after a refused
 * version request and the version arrives whole. */
TEST_F(KxUpload, EmptyMarkersAreLinksToOneFileWhereTheyCanBe) {
  const std::string shared = ctx_->e->postDir + "/" + kx::kEmptyMarkerName;
  for (const bool linkable : {true, false}) {
    SCOPED_TRACE(linkable ? "linkable" : "a folder in the shared file's place");
    vuFolderRemove(shared.c_str());
    if (!linkable) {
      ASSERT_EQ(vuMkdir(shared.c_str(), 0755, false), VXEC_OK);
    }
    const std::string name = linkable ? "linked.bin" : "plain.bin";
    POST_NEW_FILE(name, 3000);
    const std::string folder = ctx_->e->postDir + "/" + std::to_string(fileId(name));
    emu_->SetBoxFaults(R"({"box_fail_push_updateFile": {"code": 53, "count": 1}})");
    EXPECT_NE(run().rc, VXEC_OK);
    std::vector<struct stat> markers;
    for (const std::string &entry : namesIn(folder)) {
      if (entry != "done" && entry.size() != 40) continue;
      struct stat st {};
      ASSERT_EQ(stat((folder + "/" + entry).c_str(), &st), 0) << entry;
      markers.push_back(st);
    }
    ASSERT_EQ(markers.size(), 2u) << "the content marker and \"done\"";
    struct stat sharedSt {};
    ASSERT_EQ(stat(shared.c_str(), &sharedSt), 0);
    for (const struct stat &st : markers) {
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_ino == sharedSt.st_ino, linkable);
    }
    newRequests();
    ASSERT_EQ(run().rc, VXEC_OK);
    EXPECT_EQ(newRequests("updateFile").size(), 1u);
    EXPECT_FALSE(vuFileExists(folder.c_str()));
    const std::string objectName = dbText("select v.objectName from files f join versions v on v.id = f.versionId "
                                          "where f.name = '" + name + "'");
    EXPECT_TRUE(versionIntact(objectName));
  }
}

TEST_F(KxUpload, FailedChunksGoToTheUploadThreadWhichRetriesThem) {
  POST_NEW_FILE("big.bin", kx::kChunkPlainSize + 1000);
  const int64_t id = fileId("big.bin");
  const std::string waiting = ctx_->e->upDir + "/" + std::to_string(id);
  emu_->SetBoxFaults(R"({"box_fail_push_fileChunk": {"code": 53, "count": 2}})");
  EXPECT_NE(run().rc, VXEC_OK);
  EXPECT_EQ(newRequests("updateFile").size(), 1u);
  ASSERT_TRUE(vuIsDir(waiting.c_str()));
  EXPECT_TRUE(ctx_->e->uploadRequest.load());
  const std::string objectName = dbText(
      "select v.objectName from files f join versions v on v.id = f.versionId where f.name = 'big.bin'");
  EXPECT_EQ(kxtest::readFile(waiting + "/objectName"), objectName);

  /* A temporary failure: kept, and tried again 360 s later. */
  bool uploading = false;
  sec_t retry = 0;
  kx::walkUploads(ctx_, &uploading, &retry);
  EXPECT_TRUE(uploading);
  EXPECT_EQ(retry, kx::engineNowSec(ctx_) + kx::kUploadRetrySeconds);
  EXPECT_TRUE(vuIsDir(waiting.c_str()));
  EXPECT_FALSE(versionIntact(objectName));

  retry = 0;
  kx::walkUploads(ctx_, &uploading, &retry);
  EXPECT_EQ(retry, 0);
  EXPECT_FALSE(vuFileExists(waiting.c_str()));
  EXPECT_TRUE(versionIntact(objectName));
  EXPECT_EQ(newRequests("fileChunk").size(), 2u); /* the refused one and its retry */
}

/* The upload thread's body on a thread of its own until the end of the
 * scope, which quits the instance. */
class UploadThread {
 public:
  explicit UploadThread(settings *ctx)
      : ctx_(ctx), thread_([ctx] {
          kx::ulThread(ctx);
          kx::freeThreadCtx(ctx);
        }) {}
  ~UploadThread() {
    kx::requestQuit(ctx_);
    thread_.join();
  }
  UploadThread(const UploadThread &) = delete;
  UploadThread &operator=(const UploadThread &) = delete;

 private:
  settings *ctx_;
  std::thread thread_;
};

/* The engine clock stands still throughout: the sleeping thread takes a
 * version handed over at once, and its retry when the clock is moved to the
 * retry's second, with no time passing on its own. */
TEST_F(KxUpload, TheSleepingUploadThreadTakesHandedOverWorkAndItsRetryOnTheEngineClock) {
  POST_NEW_FILE("big.bin", kx::kChunkPlainSize + 1000);
  const std::string waiting = ctx_->e->upDir + "/" + std::to_string(fileId("big.bin"));
  const auto chunkRequests = [&] {
    size_t count = 0;
    for (const BoxRequestRecord &req : emu_->BoxRequests()) count += req.data_type == "fileChunk" ? 1 : 0;
    return count;
  };
  UploadThread thread(ctx_);
  /* Its first walk (of an empty upload folder) has begun. */
  ASSERT_TRUE(Eventually([&] { return !ctx_->e->uploadRequest.load(); }, std::chrono::seconds(30)));

  /* Refused once by the folder run and once by the upload thread. */
  emu_->SetBoxFaults(R"({"box_fail_push_fileChunk": {"code": 53, "count": 2}})");
  EXPECT_NE(run().rc, VXEC_OK);
  /* The thread counts its walk down after it set the retry. */
  ASSERT_TRUE(Eventually([&] { return chunkRequests() == 2 && ctx_->e->xferCnt.load() == 0; },
                        std::chrono::seconds(30)));
  EXPECT_TRUE(vuIsDir(waiting.c_str()));
  const std::string objectName = dbText(
      "select v.objectName from files f join versions v on v.id = f.versionId where f.name = 'big.bin'");
  EXPECT_FALSE(versionIntact(objectName));

  kx::setTestClock(ctx_, kx::engineNowMs(ctx_) + kx::kUploadRetrySeconds * 1000);
  ASSERT_TRUE(Eventually([&] { return !vuFileExists(waiting.c_str()); }, std::chrono::seconds(30)));
  EXPECT_TRUE(versionIntact(objectName));
  EXPECT_EQ(chunkRequests(), 3u);
}

TEST_F(KxUpload, ARefusedUploadIsTakenBackAndPostedAfresh) {
  POST_NEW_FILE("big.bin", kx::kChunkPlainSize + 1000);
  emu_->SetBoxFaults(R"({"box_fail_push_fileChunk": {"code": 60, "count": 2}})");
  EXPECT_NE(run().rc, VXEC_OK);
  const std::string refused = dbText("select objectName from versions");
  bool uploading = false;
  sec_t retry = 0;
  kx::walkUploads(ctx_, &uploading, &retry);
  EXPECT_EQ(retry, 0);
  EXPECT_EQ(dbText("select count(*) from versions"), "0");
  EXPECT_EQ(dbText("select versionId from files where name = 'big.bin'"), "0");
  EXPECT_FALSE(vuFileExists((ctx_->e->upDir + "/" + std::to_string(fileId("big.bin"))).c_str()));

  newRequests();
  ASSERT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(newRequests("updateFile").size(), 1u);
  const std::string fresh = dbText("select v.objectName from files f join versions v on v.id = f.versionId");
  EXPECT_NE(fresh, refused);
  EXPECT_TRUE(versionIntact(fresh));
}

TEST_F(KxUpload, UploadFolderLeftoversAreDropped) {
  const struct {
    const char *name;
    const char *objectName; /* NULL: none */
  } cases[] = {{"garbage", "0123"}, {"12x", "0123"}, {"77", nullptr}, {"78", ""}, {"79", "no-such-version"}};
  for (const auto &c : cases) {
    const std::string dir = ctx_->e->upDir + "/" + c.name;
    ASSERT_EQ(vuMkdir(dir.c_str(), 0755, false), VXEC_OK);
    kxtest::writeFile(dir + "/2_AB", "chunk");
    if (c.objectName != nullptr) kxtest::writeFile(dir + "/objectName", c.objectName);
  }
  bool uploading = false;
  sec_t retry = 0;
  kx::walkUploads(ctx_, &uploading, &retry);
  for (const auto &c : cases) EXPECT_FALSE(vuFileExists((ctx_->e->upDir + "/" + c.name).c_str())) << c.name;
  EXPECT_FALSE(uploading);
  EXPECT_TRUE(newRequests().empty());
}

/* The comparison's view of file `id` (posted: its provider ids are read
 * from its row, as the emulator may be shared by several tests) for a
 * direct postVersion. */
kx::dbfs versionRecord(settings *ctx, int64_t id, const std::string &disk, const std::string &sum) {
  kx::dbfs rec;
  rec.boxId = 1;
  rec.boxName = "alpha";
  rec.id = id;
  static const char *const sql = "select nodeId, serverId from files where id = ?";
  kx::Query q(kx::threadDb(ctx), &sql);
  q.bind(id);
  if (q.row()) {
    rec.nodeId = q.int64(0);
    rec.serverId = q.int64(1);
  }
  rec.fs.boxPath = "alpha/" + disk.substr(disk.rfind('/') + 1);
  rec.diskPath = disk;
  rec.fs.size = static_cast<int64_t>(vuFileSize(disk.c_str(), nullptr));
  vu::UniqueText date(kx::getModDate(disk.c_str()));
  rec.fs.date = date == nullptr ? "" : date.get();
  rec.fs.chkSum = sum;
  return rec;
}

TEST_F(KxUpload, BadInputPostsNothingAndLeavesTheFileAlone) {
  POST_NEW_FILE("f.bin", 3u << 20);
  const int64_t id = fileId("f.bin");
  const std::string disk = root_ + "/alpha/f.bin";
  const std::string original = kxtest::readFile(disk);
  vu::UniqueText sum(kx::getChkSum(ctx_, disk.c_str(), true));
  const std::string postDir = ctx_->e->postDir + "/" + std::to_string(id);

  /* Changed after the comparison: the checksum no longer matches. */
  kx::dbfs changed = versionRecord(ctx_, id, disk, std::string(40, 'a'));
  EXPECT_EQ(kx::postVersion(ctx_, changed), VXEC_USER_ABORT);
  EXPECT_FALSE(vuFileExists((postDir + "/done").c_str()));

  /* A full disk while the copy is written (a file size limit stands in). */
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 1u << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  kx::dbfs full = versionRecord(ctx_, id, disk, sum.get());
  int32_t fullRc = VXEC_OK;
  {
    /* Logged once, by the post that decides, with the copy's reason. */
    kxtest::LogCapture log(VU_LOG_WARN);
    fullRc = kx::postVersion(ctx_, full);
    setrlimit(RLIMIT_FSIZE, &old);
    int lines = 0;
    for (const std::string &line : log.lines()) {
      if (line.find(disk) == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find("cannot prepare alpha/f.bin for posting (ec: 70): Failed to copy file: " + disk),
                std::string::npos)
          << line;
    }
    EXPECT_EQ(lines, 1) << log.text();
  }
  EXPECT_EQ(fullRc, VXEC_CANT_WRITE);
  EXPECT_FALSE(vuFileExists(postDir.c_str()));

  /* Gone before it was copied. */
  kx::dbfs gone = versionRecord(ctx_, id, disk, sum.get());
  gone.diskPath = root_ + "/alpha/vanished.bin";
  EXPECT_EQ(kx::postVersion(ctx_, gone), VXEC_FILE_NOT_FOUND);

  EXPECT_TRUE(newRequests().empty());
  EXPECT_EQ(dbText("select count(*) from versions"), "0");
  EXPECT_EQ(kxtest::readFile(disk), original);

  /* The next pass takes it whole. */
  ASSERT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(newRequests("updateFile").size(), 1u);
  EXPECT_TRUE(versionIntact(dbText("select objectName from versions")));
}

/* Posting whose configuration folder is a small file system of its own.
 * Only root may mount it; the tests skip otherwise. */
using KxUploadShortOfRoom = kxtest::OnASmallConfFolder<KxUpload>;

/* The file the test hook fills the disk with when the post writes the row
 * of the version the provider took (process-wide, as the hook is). */
std::string gVersionFiller;
std::atomic<bool> gVersionFilled{false};
int fillOnAVersionRow(const char *sql) {
  if (std::string_view(sql).rfind("insert into versions (serverId, fileId, parent, objectName", 0) == 0 &&
      !gVersionFilled.exchange(true)) {
    vxtest::fillToTheLastByte(gVersionFiller);
  }
  return SQLITE_OK;
}

/* The transaction that records a posted version (its row, made current)
 * finds the disk full at its commit: rolled back, paused. Meanwhile another
 * writer takes the id the version's row had and commits once room is back.
 * Replayed, the row would get another id than the one the file's row was
 * pointed at, so the database layer gives the transaction up; the post
 * runs it again, and the file's row points at its own new version, not at
 * the old one nor at the other writer's row. Needs a small file system of
 * its own (root). */
TEST_F(KxUploadShortOfRoom, AVersionRowGivenUpAfterAPauseForRoomIsWrittenAgain) {
  put("a.txt", "first words");
  ASSERT_EQ(run().rc, VXEC_OK);
  pull();
  const int64_t id = fileId("a.txt");
  ASSERT_GT(id, 0);
  kx::dbShrinkLog(kx::threadDb(ctx_));
  kxtest::LogCapture log(VU_LOG_WARN);
  gVersionFiller = tmp_ / "conf/filler";
  gVersionFilled = false;
  kx::setDbFaultHook(fillOnAVersionRow);
  std::atomic<bool> done{false};
  int32_t rc = -1;
  std::thread post([&] {
    rc = run().rc;
    kx::freeThreadCtx(ctx_);
    done = true;
  });
  ASSERT_TRUE(Eventually([&] { return log.has("paused until there is"); }, std::chrono::seconds(30)))
      << "the post did not pause";
  kx::setDbFaultHook(nullptr);
  /* The other writer takes the next id of versions, and commits once room
   * is back. */
  sqlite3 *other = nullptr;
  ASSERT_EQ(sqlite3_open(sqlite3_db_filename(kx::threadDb(ctx_)->con, "main"), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 10000);
  const std::string otherRow = "insert into versions (fileId, size, modDate, chkSum, userId, objectName) values (" +
                               std::to_string(id + 1000) + ", 1, 1, 'x', 1, 'other')";
  EXPECT_EQ(sqlite3_exec(other, ("begin immediate; " + otherRow).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  const int64_t otherId = sqlite3_last_insert_rowid(other);
  std::filesystem::remove(gVersionFiller);
  EXPECT_EQ(sqlite3_exec(other, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(Eventually([&] { return done.load(); }, std::chrono::seconds(30)));
  post.join();
  EXPECT_EQ(rc, VXEC_OK);
  EXPECT_TRUE(log.has("is given up")) << "the transaction kept its row ids";

  const auto posted = newRequests("updateFile");
  ASSERT_EQ(posted.size(), 1u) << "posted once";
  vu::UniqueText sum(tkSha1Mem("first words", 11));
  const std::string current = "from files f join versions v on v.id = f.versionId where f.id = " + std::to_string(id);
  ASSERT_EQ(dbText("select v.fileId || ' ' || v.chkSum " + current), std::to_string(id) + " " + sum.get())
      << "the file's row does not point at its own version";
  EXPECT_TRUE(versionIntact(dbText("select v.objectName " + current)));
  EXPECT_EQ(dbText("select fileId || ' ' || objectName from versions where id = " + std::to_string(otherId)),
            std::to_string(id + 1000) + " other")
      << "the other writer's row changed";
}

/* A post whose writes into its post folder meet a full configuration disk:
 * the "sending" marker of a preparation made before the disk filled, or
 * the copy of a preparation. The post pauses, the user is told once (233 with
 * 70 for the configuration folder), nothing is logged as critical, and the
 * version goes through, once, when room returns. Needs a small file system
 * of its own (root). */
TEST_F(KxUploadShortOfRoom, APostThatMeetsAFullDiskPausesToldOnceAndGoesOnWhenRoomReturns) {
  const struct {
    const char *what;
    bool preparedBefore;
  } cases[] = {{"the sending marker", true}, {"the copy of the preparation", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string(c.preparedBefore ? "marker" : "copy") + ".txt";
    const std::string text = std::string("words of ") + name;
    const std::string disk = put(name, text);
    ASSERT_EQ(run().rc, VXEC_OK);
    pull();
    const int64_t id = fileId(name);
    ASSERT_GT(id, 0);
    newRequests();
    vu::UniqueText sum(tkSha1Mem(text.c_str(), text.size()));
    kx::dbfs rec = versionRecord(ctx_, id, disk, sum.get());
    if (c.preparedBefore) {
      kx::verpostctx vc;
      vc.box = creds();
      kx::dbfs prepared = rec;
      const vu::Status made = kx::prepareUpload(ctx_, prepared, vc);
      ASSERT_TRUE(made.ok()) << made.reason;
    }
    kx::dbShrinkLog(kx::threadDb(ctx_));
    takeEvents();
    const std::string filler = tmp_ / "conf/filler";
    kxtest::LogCapture log(VU_LOG_VERB);
    vxtest::fillToTheLastByte(filler);
    std::atomic<bool> done{false};
    int32_t rc = -1;
    std::thread post([&] {
      rc = kx::postVersion(ctx_, rec);
      kx::freeThreadCtx(ctx_);
      done = true;
    });
    EXPECT_TRUE(Eventually([&] { return done.load() || log.has("waits for room"); }, std::chrono::seconds(30)));
    EXPECT_TRUE(log.has("waits for room")) << "the post did not pause";
    std::filesystem::remove(filler);
    ASSERT_TRUE(Eventually([&] { return done.load(); }, std::chrono::seconds(30)));
    post.join();
    EXPECT_EQ(rc, VXEC_OK) << log.text();
    for (const std::string &line : log.lines()) EXPECT_EQ(line.find("CRIT"), std::string::npos) << line;
    const auto told = takeEvents(kx::kEventError);
    ASSERT_EQ(told.size(), 1u) << "told once";
    EXPECT_EQ(told[0].stuff, VXEC_CANT_WRITE);
    EXPECT_NE(told[0].text.find(tmp_ / "conf"), std::string::npos) << told[0].text;
    EXPECT_EQ(newRequests("updateFile").size(), 1u) << "posted once";
    const std::string current =
        dbText("select v.objectName from files f join versions v on v.id = f.versionId where f.id = " +
               std::to_string(id));
    ASSERT_NE(current, "<none>") << "no version is current";
    EXPECT_TRUE(versionIntact(current)) << current;
    EXPECT_FALSE(vuFileExists((ctx_->e->postDir + "/" + std::to_string(id)).c_str()));
  }
}

/* True when the emulator refused a chunk with `code`. */
bool chunkRefused(const vxpeers::ProviderEmulator &emu, int code) {
  for (const BoxRequestRecord &req : emu.BoxRequests()) {
    if (req.data_type == "fileChunk" && req.code == code) return true;
  }
  return false;
}

TEST_F(KxUpload, EngineKilledAfterTheFirstChunkCompletesTheVersionAfterRestart) {
  POST_NEW_FILE("three.bin", 2 * kx::kChunkPlainSize + 1000);
  const int64_t id = fileId("three.bin");
  const std::string conf = tmp_ / "conf";
  inst_.reset();
  /* Chunk 1 travels with the version; every further chunk is refused until
   * the engine is killed. */
  emu_->SetBoxFaults(R"({"box_fail_push_fileChunk": {"code": 53, "count": -1}})");
  {
    kxtest::HostProcess host({conf, "--force"});
    ASSERT_TRUE(host.lineWith("{\"reply\":\"new\""));
    ASSERT_TRUE(host.command("set boxRoot " + root_));
    ASSERT_TRUE(host.command("set networkMode 239"));
    ASSERT_TRUE(host.command("start"));
    ASSERT_TRUE(Eventually([&] { return chunkRefused(*emu_, 53); }, std::chrono::seconds(60)));
    host.kill9();
  }
  emu_->SetBoxFaults(R"({"box_fail_push_fileChunk": null})");
  std::string objectName;
  {
    kxtest::HostProcess host({conf, "--force"});
    ASSERT_TRUE(host.lineWith("{\"reply\":\"new\""));
    /* The killed engine's marker holds the folder for a few seconds. */
    ASSERT_TRUE(Eventually(
        [&] {
          const auto reply = host.command("start");
          return reply && reply->find("\"rc\":0") != std::string::npos;
        },
        std::chrono::seconds(30)));
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string records = emu_->BoxRecords(serverId_);
          return records.find("\"complete\": true") != std::string::npos &&
                 !vuFileExists((conf + "/uploads/" + std::to_string(id)).c_str());
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(host.command("stop"));
    EXPECT_EQ(host.waitExit(), 0);
  }
  inst_ = std::make_unique<kxtest::Instance>(conf);
  ASSERT_EQ(inst_->rc(), VXEC_OK);
  ctx_ = kx::settingsGet(inst_->get(), nullptr);
  objectName = dbText(kx::format(
      "select v.objectName from files f join versions v on v.id = f.versionId where f.id = %lld",
      static_cast<long long>(id)));
  EXPECT_TRUE(versionIntact(objectName));
  EXPECT_FALSE(vuFileExists((ctx_->e->upDir + "/" + std::to_string(id)).c_str()));
  EXPECT_FALSE(vuFileExists((ctx_->e->postDir + "/" + std::to_string(id)).c_str()));
}

/* The engine dies after the provider took a new version and before its row
 * was current (right after one of the statements that record it). At the
 * next start the version is recorded from its post folder, since the file
 * still holds that content, and only its remaining chunk is sent: the
 * content is posted once. A version of one chunk leaves no "objectName"
 * (its folder still says "sending"): a pull tells that the provider took
 * it. A file edited while the engine was down is posted as one further
 * version instead. */
struct KillCase {
  const char *name;
  const char *statement;
  bool editedWhileDown;
  size_t bytes = kx::kChunkPlainSize + 1000;
};

void PrintTo(const KillCase &c, std::ostream *out) { *out << c.name; }

class KxUploadKill : public KxUpload, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KxUploadKill, AKillBetweenPostAndRowPostsNoSecondVersion) {
  const KillCase &c = GetParam();
  POST_NEW_FILE("two.bin", c.bytes);
  const int64_t id = fileId("two.bin");
  const std::string conf = tmp_ / "conf";
  const std::string post = conf + "/post/" + std::to_string(id), up = conf + "/uploads/" + std::to_string(id);
  inst_.reset();
  {
    kxtest::HostProcess host({conf, "--force", "--exit-after", c.statement});
    ASSERT_TRUE(host.lineWith("{\"reply\":\"new\""));
    ASSERT_TRUE(host.command("set boxRoot " + root_));
    ASSERT_TRUE(host.command("set networkMode 239"));
    ASSERT_TRUE(host.command("start"));
    EXPECT_EQ(host.waitExit(std::chrono::seconds(60)), 9) << host.stderrText();
  }
  ASSERT_EQ(newRequests("updateFile").size(), 1u);
  if (c.bytes > kx::kChunkPlainSize) {
    ASSERT_TRUE(vuIsFile((post + "/objectName").c_str())) << "the provider took the version";
  } else {
    ASSERT_TRUE(vuIsFile((post + "/" + kx::kSendingMarker).c_str())) << "the answer is not settled on disk";
  }
  std::string content = kxtest::readFile(root_ + "/alpha/two.bin");
  if (c.editedWhileDown) {
    content = "edited while the engine was down";
    put("two.bin", content);
  }
  {
    kxtest::HostProcess host({conf, "--force"});
    ASSERT_TRUE(host.lineWith("{\"reply\":\"new\""));
    /* The killed engine's marker holds the folder for a few seconds. */
    ASSERT_TRUE(Eventually(
        [&] {
          const auto reply = host.command("start");
          return reply && reply->find("\"rc\":0") != std::string::npos;
        },
        std::chrono::seconds(30)));
    const size_t posts = c.editedWhileDown ? 2 : 1;
    size_t seen = 1;
    /* Settled: the provider holds the complete version, nothing is left to
     * send, and the file has its current version again (a version the
     * pull brought back is made current by the folder's next run). */
    const std::regex currentVersion("\"FileId\":" + std::to_string(id) + ",[^}]*\"VersionId\":[1-9]");
    ASSERT_TRUE(Eventually(
        [&] {
          seen += newRequests("updateFile").size();
          if (seen < posts || emu_->BoxRecords(serverId_).find("\"complete\": true") == std::string::npos ||
              vuFileExists(up.c_str()) || vuFileExists(post.c_str()))
            return false;
          const auto files = host.command("files");
          return files && std::regex_search(*files, currentVersion);
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(host.command("stop"));
    EXPECT_EQ(host.waitExit(), 0);
    seen += newRequests("updateFile").size();
    EXPECT_EQ(seen, posts) << "versions posted";
  }
  inst_ = std::make_unique<kxtest::Instance>(conf);
  ASSERT_EQ(inst_->rc(), VXEC_OK);
  ctx_ = kx::settingsGet(inst_->get(), nullptr);
  auto current = [&](const std::string &field) {
    return dbText("select v." + field + " from files f join versions v on v.id = f.versionId where f.id = " +
                  std::to_string(id));
  };
  ASSERT_NE(current("objectName"), "<none>")
      << "no current version; file: "
      << dbText("select versionId || ' ' || state || ' ' || perms from files where id = " + std::to_string(id))
      << " versions: "
      << dbText("select group_concat(id || ':' || state || ':' || objectName, ', ') from versions where fileId = " +
                std::to_string(id));
  EXPECT_TRUE(versionIntact(current("objectName")));
  vu::UniqueText sum(tkSha1Mem(content.data(), content.size()));
  EXPECT_EQ(current("chkSum"), sum.get());
  EXPECT_EQ(dbText("select count(*) from versions where fileId = " + std::to_string(id) + " and chkSum = '" +
                   sum.get() + "'"),
            "1");
  EXPECT_EQ(kxtest::readFile(root_ + "/alpha/two.bin"), content);
}

const KillCase kKillCases[] = {
    {"AfterTheRowIsInserted",
     "insert into versions (serverId, fileId, parent, objectName, size, modDate, chkSum, userId, state) values(-1,  ?, "
     "?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set state = state | ?",
     false},
    {"AfterTheRowIsMadeCurrent", "update files set versionId = ? where id = ?", false},
    {"AndTheFileIsEditedWhileDown",
     "insert into versions (serverId, fileId, parent, objectName, size, modDate, chkSum, userId, state) values(-1,  ?, "
     "?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set state = state | ?",
     true},
    {"OneChunkAfterTheRowIsInserted",
     "insert into versions (serverId, fileId, parent, objectName, size, modDate, chkSum, userId, state) values(-1,  ?, "
     "?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set state = state | ?",
     false, 1000},
    {"OneChunkAfterTheRowIsMadeCurrentAndTheFileIsEditedWhileDown", "update files set versionId = ? where id = ?", true,
     1000},
};

INSTANTIATE_TEST_SUITE_P(Kills, KxUploadKill, ::testing::ValuesIn(kKillCases),
                         [](const ::testing::TestParamInfo<KillCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

/* Posts whose answer never arrives (the provider takes the request, the
 * connection drops before the reply), with real pulls: what the provider
 * took comes back through the pull, and nothing is posted a second time
 * before one went through. */
class KxLostAnswer : public KxUpload {
 protected:
  void SetUp() override {
    KxUpload::SetUp();
    if (HasFatalFailure()) return;
    kx::makePullData(ctx_);
    kx::loadDlQueue(ctx_);
  }

  void pullAll() {
    bool more = true;
    for (int i = 0; more && i < 20; ++i) ASSERT_EQ(kx::pullProcessor(ctx_, uids_[1].c_str(), &more), VXEC_OK);
  }

  /* Posts `name` new, edits it to `content` and loses the answer of that
   * update's request: its post folder, holding "sending", is answered. */
  std::string loseUpdateAnswer(const char *name, const std::string &content) {
    const int64_t id = fileId(name);
    const std::string post = ctx_->e->postDir + "/" + std::to_string(id);
    put(name, content);
    emu_->SetBoxFaults(R"({"box_fail_push_updateFile": {"drop": "mid"}})");
    EXPECT_NE(run().rc, VXEC_OK);
    EXPECT_TRUE(vuIsFile((post + "/sending").c_str()));
    return post;
  }

  /* The data types of the pushes since the last look. */
  std::vector<std::string> pushes() {
    std::vector<std::string> out;
    for (const BoxRequestRecord &req : newRequests()) {
      if (!req.data_type.empty()) out.push_back(req.data_type);
    }
    return out;
  }

  /* The provider's records of `table` ("files", "versions", "events"). */
  std::vector<std::string> records(const char *table, const char *key) {
    int32_t rc = VXEC_OK;
    vu::UniqueJson json(vuJsonParse(emu_->BoxRecords(serverId_).c_str(), &rc));
    std::vector<std::string> out;
    vuJson list = json == nullptr ? nullptr : vuJsonKeyArray(json.get(), table, &rc);
    const vusize count = list == nullptr ? 0 : vuJsonArrayLen(list, &rc);
    for (vusize i = 0; i < count; ++i) {
      vu::UniqueText text(vuJsonKeyToStr(vuJsonIdxMap(list, i, &rc), key, &rc));
      out.emplace_back(text == nullptr ? "" : text.get());
    }
    return out;
  }
};

TEST_F(KxLostAnswer, ANewRecordIsPostedOnceAndItsContentFollows) {
  put("a.txt", "first words");
  emu_->SetBoxFaults(R"({"box_fail_push_newFile": {"drop": "mid"}})");
  EXPECT_NE(run().rc, VXEC_OK);
  EXPECT_EQ(newRequests("newFile").size(), 1u);
  EXPECT_EQ(records("files", "objectName").size(), 2u) << "the box's folder and a.txt";

  /* Not posted again until a pull has told. */
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(newRequests("newFile").empty());
  pullAll();
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(newRequests("newFile").empty());
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(records("files", "objectName").size(), 2u);
  const std::string current =
      dbText("select v.objectName from files f join versions v on v.id = f.versionId where f.name = 'a.txt'");
  ASSERT_NE(current, "<none>");
  EXPECT_TRUE(versionIntact(current));
}

TEST_F(KxLostAnswer, AVersionTakenWithoutAnAnswerGetsItsOtherChunksNotASecondPost) {
  POST_NEW_FILE("big.bin", 100);
  put("big.bin", content(2 * kx::kChunkPlainSize + 10, 'q'));
  const std::string post = ctx_->e->postDir + "/" + std::to_string(fileId("big.bin"));
  emu_->SetBoxFaults(R"({"box_fail_push_updateFile": {"drop": "mid"}})");
  EXPECT_NE(run().rc, VXEC_OK);
  EXPECT_EQ(newRequests("updateFile").size(), 1u);
  EXPECT_TRUE(vuIsFile((post + "/sending").c_str()));

  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(newRequests().empty()) << "nothing is sent before a pull has told";
  pullAll();
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(pushes(), (std::vector<std::string>{"fileChunk", "fileChunk"}));
  const std::string current =
      dbText("select v.objectName from files f join versions v on v.id = f.versionId where f.name = 'big.bin'");
  EXPECT_TRUE(versionIntact(current));
  EXPECT_EQ(records("versions", "objectName").size(), 1u);
  EXPECT_FALSE(vuFileExists(post.c_str()));
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(newRequests().empty());
}

TEST_F(KxLostAnswer, AVersionWithChunksMissingAtTheProviderIsMadeWholeNotPostedTwice) {
  /* What an engine of before left: a version the provider holds with its
   * first chunk only, its post folder gone, its record pulled. */
  POST_NEW_FILE("big.bin", 100);
  const std::string text = content(kx::kChunkPlainSize + 10, 'r');
  put("big.bin", text);
  emu_->SetBoxFaults(R"({"box_fail_push_updateFile": {"drop": "mid"}})");
  EXPECT_NE(run().rc, VXEC_OK);
  ASSERT_EQ(vuFolderRemove((ctx_->e->postDir + "/" + std::to_string(fileId("big.bin"))).c_str()), VXEC_OK);
  pullAll();
  const std::string partial = dbText("select objectName from versions where chkSum = '" +
                                     std::string(vu::UniqueText(tkSha1Mem(text.data(), text.size())).get()) + "'");
  ASSERT_NE(partial, "<none>");
  ASSERT_FALSE(versionIntact(partial));
  newRequests();

  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(pushes(), std::vector<std::string>{"fileChunk"});
  EXPECT_TRUE(versionIntact(partial));
  EXPECT_EQ(dbText("select v.objectName from files f join versions v on v.id = f.versionId where f.name = 'big.bin'"),
            partial);
  EXPECT_EQ(records("versions", "objectName").size(), 1u);
  EXPECT_FALSE(vuFileExists((ctx_->e->postDir + "/" + std::to_string(fileId("big.bin"))).c_str()));
  EXPECT_EQ(dbText("select state & 8 from versions where objectName = '" + partial + "'"), "8")
      << "the disk's content is its cache copy: the download thread neither fetches nor places it";
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(pushes().empty());
}

/* The file changed again before the lost answer was settled: the version
 * the provider took is the parent of the next, which is no sibling of it
 * (siblings are concurrent edits, marked conflicting at every member). */
TEST_F(KxLostAnswer, AnEditAfterAVersionTakenWithoutAnAnswerFollowsIt) {
  POST_NEW_FILE("a.txt", 100);
  put("a.txt", "the first content");
  emu_->SetBoxFaults(R"({"box_fail_push_updateFile": {"drop": "mid"}})");
  EXPECT_NE(run().rc, VXEC_OK);
  put("a.txt", "edited before the answer was known");
  pullAll();
  EXPECT_EQ(run().rc, VXEC_OK);
  const std::vector<std::string> names = records("versions", "objectName");
  const std::vector<std::string> parents = records("versions", "parent");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(parents[1], names[0]);
}

/* The provider took the version without an answer, another member's edit
 * of it was placed over it and the file was renamed before the lost answer
 * was settled: the disk then holds what the database has, so no change of
 * the file leads to its post folder any more. The pull that went through
 * does, and the version is settled from the folder without a second post. */
TEST_F(KxLostAnswer, AVersionOvertakenAndRenamedBeforeItsAnswerWasKnownIsSettled) {
  POST_NEW_FILE("a.txt", 100);
  const int64_t id = fileId("a.txt");
  const std::string post = loseUpdateAnswer("a.txt", "alice's edit");
  ASSERT_FALSE(HasFailure());
  pullAll();
  const std::string taken = dbText("select objectName from versions where serverId > 0 and fileId = " +
                                   std::to_string(id));
  ASSERT_NE(taken, "<none>");

  /* The other member's version, placed as the download thread places it. */
  const std::string other = "bob's edit of it";
  const std::string path = put("a.txt", other);
  vu::UniqueText sum(tkSha1Mem(other.data(), other.size()));
  vu::UniqueText date(kx::getModDate(path.c_str()));
  ASSERT_NE(date, nullptr);
  exec(kx::format("insert into versions (fileId, nodeId, serverId, microTime, size, modDate, chkSum, userId, parent, "
                  "objectName, cipher, state) select fileId, nodeId, serverId + 1000, microTime + 1, %zu, '%s', '%s', "
                  "userId, objectName, 'overtaking', 'cbc-aes-256|00000000000000000000000000000000', %d from versions "
                  "where objectName = '%s'",
                  other.size(), date.get(), sum.get(), static_cast<int>(kx::kVersionDownloaded), taken.c_str()));
  exec("update files set versionId = (select id from versions where objectName = 'overtaking') where id = " +
       std::to_string(id));
  ASSERT_EQ(rename(path.c_str(), (root_ + "/alpha/b.txt").c_str()), 0);
  newRequests();

  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(pushes(), std::vector<std::string>{"event"}) << "the rename alone";
  pullAll();
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_FALSE(vuFileExists(post.c_str()));
  EXPECT_TRUE(pushes().empty()) << "the version is not posted again";
  EXPECT_EQ(records("versions", "objectName"), std::vector<std::string>{taken});
  EXPECT_EQ(dbText("select v.objectName from files f join versions v on v.id = f.versionId where f.id = " +
                   std::to_string(id)),
            "overtaking");
  EXPECT_EQ(kxtest::readFile(root_ + "/alpha/b.txt"), other);
}

/* A version request without an answer of a file that is gone since (deleted
 * by another member): no folder thread looks at the file again, and the
 * pull that went through removes the post folder. */
TEST_F(KxLostAnswer, APostFolderOfAFileGoneMeanwhileGoesWithThePull) {
  POST_NEW_FILE("a.txt", 100);
  const int64_t id = fileId("a.txt");
  const std::string post = loseUpdateAnswer("a.txt", "the first content");
  ASSERT_FALSE(HasFailure());
  exec(kx::format("update files set perms = perms | %u where id = %lld", kx::PermDeleted, static_cast<long long>(id)));
  pullAll();
  EXPECT_FALSE(vuFileExists(post.c_str()));
}

TEST_F(KxLostAnswer, ARenameIsPostedOnce) {
  POST_NEW_FILE("a.txt", 100);
  pullAll();
  ASSERT_EQ(run().rc, VXEC_OK);
  ASSERT_EQ(rename((root_ + "/alpha/a.txt").c_str(), (root_ + "/alpha/b.txt").c_str()), 0);
  newRequests();
  emu_->SetBoxFaults(R"({"box_fail_push_event": {"drop": "mid"}})");
  EXPECT_NE(run().rc, VXEC_OK);
  EXPECT_EQ(newRequests("event").size(), 1u);
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(newRequests().empty());
  pullAll();
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(records("events", "type").size(), 1u);
  EXPECT_EQ(dbText("select name from files where id = " + std::to_string(fileId("b.txt"))), "b.txt");
}

}  // namespace
