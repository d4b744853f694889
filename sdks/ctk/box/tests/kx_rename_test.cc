/*
 * Local renames and moves through a real folder run against the provider
 * emulator: renames of a file and of a folder tree reach the box endpoint
 * as rename events with both paths encrypted, and the rows follow, while
 * look-alike siblings ("axb", "A_B" beside "a_b") keep their names; entries
 * that do not fit (no matching addition, another date, marked for purging,
 * a file for a folder, a move into another folder) are posted as deletions
 * and additions; a refused event changes nothing; a read-only member's
 * rename is undone on disk with 314.
 */
#include "kx_clock.h"
#include "kx_rename.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx_activity.h"
#include "kx_files.h"
#include "kx_folder.h"
#include "kx_post.h"
#include "kx_proto_fixture.h"
#include "kx_settings.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_memory.h"

using kxtest::BoxEndpointTest;
using kxtest::kBoxKey;

namespace {

// The same instant as kMtimeText, in UTC: this one stamps files on disk, the text goes into
// versions.modDate. Change both together, or no file on disk carries the date of its row any more.
constexpr int64_t kMtime = 1600000000;
constexpr const char kMtimeText[] = "2020-09-13 12:26:40";

// The key is the fixture's fixed box key, so a detail encrypted with another key or iv fails the
// expectation here. A null result becomes an empty string, which lets the caller's comparison fail
// instead of crashing.
std::string decrypt(const std::string &cipher, const std::string &iv) {
  char *plain = nullptr;
  EXPECT_EQ(tkDecryptString("cbc-aes-256", cipher.c_str(), kBoxKey, iv.c_str(), &plain), VXEC_OK);
  std::string text = plain == nullptr ? "" : plain;
  free(plain);
  return text;
}

/* What the non-rename entries of posting were asked to do. */
struct Calls {
  // One entry per call in call order, as a verb and the path with the box folder in front, such as
  // "file alpha/copy.txt". Rows in the database hold the same path without "alpha/".
  std::vector<std::string> list;
};

// Matching and renaming run the engine's real functions; the other entries are recorders that
// return success and touch neither database nor provider. A row reported as removed therefore
// still exists afterwards. The lambdas capture nothing, so `calls` reaches them through the user
// pointer and must outlive the table.
kx::FolderPosting table(Calls *calls) {
  kx::FolderPosting t;
  t.user = calls;
  t.findDelete = kx::findDelete;
  t.postRename = kx::postRename;
  t.postFile = [](settings *, void *u, kx::dbfs &add, boxCreds *, int64_t, int64_t) -> int32_t {
    static_cast<Calls *>(u)->list.push_back("file " + add.fs.boxPath);
    return VXEC_OK;
  };
  t.postRemove = [](settings *, void *u, kx::dbfs &del, bool) -> int32_t {
    // The path comes from the database side, because an entry to be deleted is no longer on disk.
    static_cast<Calls *>(u)->list.push_back("remove " + del.db.boxPath);
    return VXEC_OK;
  };
  t.postVersion = [](settings *, void *u, kx::dbfs &e) -> int32_t {
    static_cast<Calls *>(u)->list.push_back("version " + e.fs.boxPath);
    return VXEC_OK;
  };
  t.postPerm = [](settings *, void *u, kx::dbfs &e) -> int32_t {
    static_cast<Calls *>(u)->list.push_back("perm " + e.fs.boxPath);
    return VXEC_OK;
  };
  t.setSubscribe = [](settings *, void *u, kx::dbfs &e) -> int32_t {
    static_cast<Calls *>(u)->list.push_back("subscribe " + e.fs.boxPath);
    return VXEC_OK;
  };
  return t;
}

class KxRename : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(offlineBoxRoot(root_));
    // The box's root folder: id 1 is the folderId of every top-level row below, and its empty name
    // makes their names start without a slash.
    exec(
        "insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, objectName) values (1, 0, 1, "
        "11, 21, '', 0x2004000, 0x18, 'root')");
    // Activity lives in a database of its own. This row refers to the root folder by its serverId
    // 21; tests that run the root folder twice put its state back to 0x12 in between.
    kx::dbExec(ctx_->e->actdb.get(), {"insert into activity (id, boxId, filePart, orderStamp, serverId, state) values "
                                      "(1, 1, '', 1, 21, 0x12)"});
    kx::setFolderPosting(ctx_, &table_);
    // The test clock takes milliseconds, hence the factor; it stands 100 s ahead of the real time
    // at which the test writes its files.
    kx::setTestClock(ctx_, (time(nullptr) + 100) * 1000);
  }
  void TearDown() override {
    // The engine was given the address of a fixture member, so it is taken back before the base
    // class tears down and the member goes away.
    kx::setFolderPosting(ctx_, nullptr);
    BoxEndpointTest::TearDown();
  }

  void exec(const std::string &sql) { kx::dbExec(kx::threadDb(ctx_), {sql}); }
  // Uses the engine's own checksum function on a scratch file, so a row's sum equals the one the
  // engine computes for a file with the same text. The scratch file lies outside the box folder
  // and is overwritten by each call.
  std::string sha1(const std::string &text) {
    const std::string path = tmp_ / "sum";
    kxtest::writeFile(path, text);
    vu::UniqueText sum(kx::getChkSum(ctx_, path.c_str(), true));
    return sum == nullptr ? "" : sum.get();
  }
  // Missing parents are created too: "ren/sub" makes both folders. A failed assertion leaves this
  // helper, not the calling test.
  void mkdirs(const std::string &path) { ASSERT_EQ(vuMkdir((root_ + "/alpha/" + path).c_str(), 0755, true), VXEC_OK); }
  /* A file on disk with `text` at kMtime (+ `shift` seconds). */
  void put(const std::string &path, const std::string &text, int64_t shift = 0) {
    const std::string full = root_ + "/alpha/" + path;
    kxtest::writeFile(full, text);
    // The times are set after the write, since writing would move them to the present.
    struct timeval tv[2] = {{kMtime + shift, 0}, {kMtime + shift, 0}};
    ASSERT_EQ(utimes(full.c_str(), tv), 0);
  }
  // Server ids are derived from the row id, which makes events easy to trace: row 10 gets nodeId
  // 110 and serverId 210, the subject id seen in a rename event.
  void folderRow(int64_t id, int64_t folderId, const std::string &name) {
    exec(
        kx::format("insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, objectName) "
                   "values (%lld, %lld, 1, %lld, %lld, '%s', 0x2004000, 0x18, 'fo%lld')",
                   static_cast<long long>(id), static_cast<long long>(folderId), static_cast<long long>(id + 100),
                   static_cast<long long>(id + 200), name.c_str(), static_cast<long long>(id)));
  }
  /* A posted file kept locally whose current version holds `text`. */
  void fileRow(int64_t id, int64_t folderId, const std::string &name, const std::string &text, int32_t state = 0x10) {
    // The file points at a version with the same id as itself, inserted next.
    exec(kx::format(
        "insert into files (id, folderId, boxId, nodeId, serverId, name, perms, state, versionId, "
        "objectName) values (%lld, %lld, 1, %lld, %lld, '%s', 0x2002000, %d, %lld, 'fo%lld')",
        static_cast<long long>(id), static_cast<long long>(folderId), static_cast<long long>(id + 100),
        static_cast<long long>(id + 200), name.c_str(), state, static_cast<long long>(id), static_cast<long long>(id)));
    // Size, date and checksum all describe `text`, so put() with the same text and no shift
    // creates a file that agrees with this version in all three.
    exec(
        kx::format("insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, state) "
                   "values (%lld, %lld, 5, %zu, '%s', '%s', 1, 'obj%lld', 0x100028)",
                   static_cast<long long>(id), static_cast<long long>(id), text.size(), kMtimeText, sha1(text).c_str(),
                   static_cast<long long>(id)));
  }
  /* A tree on disk and in the database: `dir`/x.txt, `dir`/sub/y.txt. */
  void tree(int64_t firstId, const std::string &dir, const std::string &onDisk) {
    // Uses the four ids from firstId on, so callers must leave room between trees. The texts
    // contain `dir` and not `onDisk`: a renamed tree keeps its content, while two trees never
    // share any.
    folderRow(firstId, 1, dir);
    fileRow(firstId + 1, firstId, dir + "/x.txt", "x of " + dir);
    folderRow(firstId + 2, firstId, dir + "/sub");
    fileRow(firstId + 3, firstId + 2, dir + "/sub/y.txt", "y of " + dir);
    mkdirs(onDisk + "/sub");
    put(onDisk + "/x.txt", "x of " + dir);
    put(onDisk + "/sub/y.txt", "y of " + dir);
  }
  std::string name(int64_t id) { return dbText("select name from files where id = " + std::to_string(id)); }
  // Forgets the recorded calls and resets the emulator first, so calls_ and renames() describe
  // this run alone.
  kx::FolderRunResult run(int64_t folderId = 1, const std::string &filePart = "") {
    calls_.list.clear();
    emu_->Reset();
    return kx::folderRun(ctx_, 1, folderId, filePart, false);
  }
  /* The rename events the emulator received: (subject id, old, new). */
  std::vector<std::string> renames() {
    std::vector<std::string> out;
    for (const auto &request : emu_->BoxRequests()) {
      vu::UniqueJson json(vuJsonParse(request.data.c_str(), nullptr));
      if (request.data_type != "event" || vuJsonKeyInt(json.get(), "type", nullptr) != kx::ActivityFileName) continue;
      // The cipher field is the cipher name, a separator and the iv: "cbc-aes-256" has 11
      // characters, so the iv begins at offset 12. Both details of an event share it.
      const std::string iv = std::string(vuJsonKeyStr(json.get(), "cipher", nullptr)).substr(12);
      out.push_back(std::to_string(vuJsonKeyInt(json.get(), "subjectId", nullptr)) + " " +
                    decrypt(vuJsonKeyStr(json.get(), "detail1", nullptr), iv) + " -> " +
                    decrypt(vuJsonKeyStr(json.get(), "detail2", nullptr), iv));
    }
    // Sorted so that expectations do not depend on the order in which the run posts its events.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> sortedCalls() {
    std::vector<std::string> out = calls_.list;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> eventTexts(int32_t type) {
    std::vector<std::string> out;
    for (const kx::AppEvent &ev : takeEvents(type)) out.push_back(ev.text);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  Calls calls_;
  kx::FolderPosting table_ = table(&calls_);
};

// A row update that selects children by a pattern could take the "_" of "a_b" as any character, or
// ignore case, and so rewrite the children of "axb" or "A_B" as well. Those two trees are
// unchanged on disk to expose that.
TEST_F(KxRename, RenamedFileAndFolderBecomeRenameEventsAndLookAlikeSiblingsKeepTheirNames) {
  fileRow(10, 1, "a.txt", "content of a");
  put("b.txt", "content of a");
  tree(20, "a_b", "ren");
  tree(30, "axb", "axb");
  tree(40, "A_B", "A_B");

  const kx::FolderRunResult out = run();
  EXPECT_EQ(out.rc, VXEC_OK);
  EXPECT_TRUE(sortedCalls().empty()) << "nothing uploaded, nothing removed: " << ::testing::PrintToString(calls_.list);
  // The folder tree needs a single event, for its top folder 220; the rows beneath it follow
  // locally without events of their own.
  EXPECT_EQ(renames(), (std::vector<std::string>{"210 a.txt -> b.txt", "220 a_b -> ren"}));
  EXPECT_EQ(name(10), "b.txt");
  EXPECT_EQ(name(20), "ren");
  EXPECT_EQ(name(21), "ren/x.txt");
  EXPECT_EQ(name(22), "ren/sub");
  EXPECT_EQ(name(23), "ren/sub/y.txt");
  for (int64_t base : {30, 40}) {
    const std::string dir = base == 30 ? "axb" : "A_B";
    EXPECT_EQ(name(base + 1), dir + "/x.txt");
    EXPECT_EQ(name(base + 3), dir + "/sub/y.txt");
  }
  // Unlike the provider, the application hears of each path that has a new name, including those
  // inside the renamed folder.
  EXPECT_EQ(eventTexts(kx::kEventCreated), (std::vector<std::string>{"alpha/b.txt", "alpha/ren", "alpha/ren/sub",
                                                                     "alpha/ren/sub/y.txt", "alpha/ren/x.txt"}));

  /* The next run finds nothing to do. */
  kx::dbExec(ctx_->e->actdb.get(), {"update activity set state = 0x12 where id = 1"});
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(calls_.list.empty()) << ::testing::PrintToString(calls_.list);
  EXPECT_TRUE(renames().empty());
}

TEST_F(KxRename, EntriesThatDoNotFitArePostedAsDeletionsAndAdditions) {
  fileRow(10, 1, "gone.txt", "gone");          /* no addition at all */
  fileRow(11, 1, "dated.txt", "same content"); /* the copy has another date */
  // Same text, hence same size and checksum as dated.txt; the 60 s shift is the sole difference
  // that prevents a match.
  put("copy.txt", "same content", 60);
  // The default state 0x10 plus the bit 0x400000. Text and date agree with fresh.txt, so that bit
  // alone rules the match out.
  fileRow(12, 1, "purged.txt", "purge me", 0x400010); /* marked for purging */
  put("fresh.txt", "purge me");
  fileRow(13, 1, "wasfile", ""); /* a file is no source of a folder */
  mkdirs("nowfolder");
  folderRow(14, 1, "moved"); /* its file moved into another folder */
  fileRow(15, 14, "moved/m.txt", "m");
  mkdirs("moved");
  mkdirs("other");
  // Equal in name, text and date to the row of moved/m.txt, but in another folder.
  put("other/m.txt", "m");

  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_TRUE(renames().empty());
  // The run covers the root level only: "other" is posted as a new folder without its m.txt, and
  // "moved", present on both sides, causes no call although its file is missing.
  EXPECT_EQ(sortedCalls(),
            (std::vector<std::string>{"file alpha/copy.txt", "file alpha/fresh.txt", "file alpha/nowfolder",
                                      "file alpha/other", "remove alpha/dated.txt", "remove alpha/gone.txt",
                                      "remove alpha/purged.txt", "remove alpha/wasfile"}));

  /* The move: a deletion in one folder ... */
  kx::dbExec(ctx_->e->actdb.get(), {"insert into activity (id, boxId, filePart, orderStamp, serverId, state) values "
                                    "(14, 1, 'moved', 2, 214, 0x12)"});
  // Folder 14 is run by itself, so the copy in "other" is not among its additions and the missing
  // file ends as a deletion.
  EXPECT_EQ(run(14, "moved").rc, VXEC_OK);
  EXPECT_EQ(calls_.list, std::vector<std::string>{"remove alpha/moved/m.txt"});
  EXPECT_TRUE(renames().empty());
}

// Neither side has children, so there is no content to compare and being empty is enough for a
// match.
TEST_F(KxRename, EmptyFoldersFitEachOtherButNotAFile) {
  folderRow(10, 1, "old-empty");
  mkdirs("new-empty");
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(renames(), std::vector<std::string>{"210 old-empty -> new-empty"});
  EXPECT_TRUE(calls_.list.empty());
  EXPECT_EQ(name(10), "new-empty");
}

TEST_F(KxRename, RefusedEventChangesNothingAndTheNextRunRenames) {
  fileRow(10, 1, "a.txt", "content of a");
  put("b.txt", "content of a");
  emu_->Reset();
  emu_->SetBoxFaults(R"({"box_fail_push_event": {"code": 99}})");
  calls_.list.clear();
  // Called directly because run() would reset the emulator after the fault has been set.
  const kx::FolderRunResult refused = kx::folderRun(ctx_, 1, 1, "", false);
  EXPECT_NE(refused.rc, VXEC_OK);
  // The row keeps its old name until the provider accepts the event, which leaves the next run the
  // same difference to find.
  EXPECT_EQ(name(10), "a.txt");
  EXPECT_TRUE(calls_.list.empty()) << "the addition is not posted as new either";
  EXPECT_TRUE(takeEvents(kx::kEventCreated).empty());

  kx::dbExec(ctx_->e->actdb.get(), {"update activity set state = 0x12 where id = 1"});
  EXPECT_EQ(run().rc, VXEC_OK);
  EXPECT_EQ(renames(), std::vector<std::string>{"210 a.txt -> b.txt"});
  EXPECT_EQ(name(10), "b.txt");
}

TEST_F(KxRename, ReadOnlyMemberRenameIsUndoneOnDiskWith314) {
  // The local user gets role 3, and the next line adds another member with role 5, so the box
  // still has somebody above the reader.
  exec("update users set roleId = 3 where boxId = 1 and email = '" + email_ + "'");
  exec("insert into users (boxId, roleId, email) values (1, 5, 'owner@vxpeers.test')");
  fileRow(10, 1, "a.txt", "content of a");
  put("b.txt", "content of a");
  EXPECT_EQ(run().rc, VXEC_OK);
  // The rename is undone without asking the provider: no request of any kind reaches the box
  // endpoint.
  EXPECT_TRUE(emu_->BoxRequests().empty());
  EXPECT_EQ(kxtest::readFile(root_ + "/alpha/a.txt"), "content of a");
  EXPECT_FALSE(vuFileExists((root_ + "/alpha/b.txt").c_str()));
  EXPECT_EQ(name(10), "a.txt");
  const auto warnings = takeEvents(kx::kEventWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].stuff, VXEC_WROTE_READ_ONLY_BOX);
  // The warning names the path that was restored, not the name the user had chosen.
  EXPECT_EQ(warnings[0].text, "{\"name\":\"alpha/a.txt\"}");
}

}  // namespace
