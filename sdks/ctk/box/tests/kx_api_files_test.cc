/*
 * The public file, trash and version lists and the history requests on a
 * real database: top-level and recursive listings (every folder directly
 * before its contents, also beside a sibling whose name differs only in
 * case), listings by box name, the status of each entry and the status
 * filters with a download and uploads in progress, the trash, version
 * numbering and filters, the handle and argument rules of every function,
 * and box names and paths with "%", "_" and quotes that must select only
 * themselves.
 */
#include "kx_api_files.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kx_activity.h"
#include "kx_db.h"
#include "kx_engine.h"
#include "kx_entries.h"
#include "kx_fixture.h"
#include "kx_inst_remote.h"
#include "kx_record.h"
#include "vu_file.h"
#include "vu_list.h"
#include "vxec.h"

namespace {

// Each uid is 32 characters long. The length matters: kxSetLocalOn answers VXEC_INVALID_UID to
// "short" but VXEC_BOX_NOT_FOUND to kUnknownUid, which has the right length and no row in boxes.
constexpr const char kUid[] = "ubox1ubox1ubox1ubox1ubox1ubox1ub";
constexpr const char kUid2[] = "ubox2ubox2ubox2ubox2ubox2ubox2ub";
constexpr const char kUid3[] = "ubox3ubox3ubox3ubox3ubox3ubox3ub";
constexpr const char kUnknownUid[] = "unknownunknownunknownunknownunkn";
// The same moment as kMtime, written in UTC. The two constants must be changed together, since the
// local-time text expected below is computed from kMtime while the database rows carry this text.
constexpr const char kMtimeText[] = "2020-09-13 12:26:40";
constexpr int64_t kMtime = 1600000000;

// Ties the list to a scope, so a failing ASSERT that leaves the test early still frees it.
// unique_ptr skips the deleter for a null pointer, so a call that handed out no list can be
// wrapped as well.
struct ListFree {
  void operator()(List *list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<List, ListFree>;

// Walks the list with a cursor and ends when the cursor turns null, not when an item does. The
// returned pointers are borrowed from the list: the ListPtr that owns it has to outlive each use
// of them.
template <typename T>
std::vector<T *> items(vuList list) {
  std::vector<T *> out;
  vuListElmt el = vuListHead(list, nullptr);
  for (void *item = vuListNextData(&el, nullptr); el != nullptr; item = vuListNextData(&el, nullptr)) {
    out.push_back(static_cast<T *>(item));
  }
  return out;
}

/* Three boxes: "box" with a small tree, a trashed file and versions;
 * "a_b%'" whose folder names are patterns of each other; "axbz'", a name
 * the first one's would match as a pattern. */
class KxApiFiles : public kxtest::BoxRootTest {
 protected:
  // A fatal failure in the base SetUp only returns from that function, so it is asked for here
  // before root_ and ctx_ are used. Rows are inserted directly, without going through the API
  // under test, and later tests rely on the exact ids, times and state bits.
  void SetUp() override {
    BoxRootTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(vuMkdir((root_ + "/box").c_str(), 0755, true), VXEC_OK);
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
    box(1, kUid, "box");
    // The helpers paste names into SQL text, so a quote is written twice: this box is stored as
    // a_b%'. Read as a pattern, "_" would take the x and "%" the z of the third box, axbz'.
    box(2, kUid2, "a_b%''");
    box(3, kUid3, "axbz''");
    // id, box, name, perms, state, serverId
    folder(1, 1, "", 0);
    file(10, 1, 1, "alpha.txt", 0, 30);
    // A name holds the whole path inside the box, not just the last part, and the root folder has
    // the empty name. The last argument of folder() is the id of the parent folder, here the root,
    // 1.
    folder(2, 1, "docs", 1);
    file(3, 1, 2, "docs/a.txt", 0x10, 31);   // kept, downloaded
    file(4, 1, 2, "docs/b.txt", 0, 32);      // not kept
    file(8, 1, 2, "docs/dl.txt", 0x10, 33);  // kept, not yet downloaded
    file(5, 1, 2, "docs/new.txt", 0x10, 0);  // new here, never posted
    folder(6, 1, "docs/sub", 2);
    file(7, 1, 6, "docs/sub/c.txt", 0, 34);
    file(11, 1, 1, "docs.txt", 0, -1);  // posted, not yet confirmed
    folder(12, 1, "Docs2", 1);
    // Perms 0x802000 is the file bit 0x2000 together with the bit 0x800000 that the trashed files
    // carry. The versionId is given here because the update further down touches only rows whose
    // perms are exactly 0x2000.
    exec("insert into files (id, folderId, boxId, serverId, name, perms, versionId, objectName) values "
         "(9, 2, 1, 35, 'docs/gone.txt', 0x802000, 109, 'o:9')");
    exec("insert into files (id, folderId, boxId, serverId, name, perms, versionId, objectName) values "
         "(13, 2, 1, 36, 'docs/gone2.txt', 0x802000, 113, 'o:13')");  // trashed without a deletion event
    // versions: id, file, microTime, objectName, parent, state, serverId
    version(100, 3, 1000, "o1", "", 0, 40);
    // Id 99 is deliberately later than id 100: in time order the versions of file 3 are 100, 99,
    // 101. A numbering by id instead of microTime would therefore show up in the version test.
    version(99, 3, 1500, "o2", "o1", 0, 41);
    version(101, 3, 2000, "o3", "o2", 0x8, 42);  // current, downloaded
    version(104, 4, 3000, "o4", "", 0x8020, 0);  // subscribed, conflict, unposted
    version(108, 8, 3000, "o8", "", 0x20, 43);
    version(105, 5, 3000, "o5", "", 0x8, 44);
    version(107, 7, 3000, "o7", "", 0, 45);
    version(110, 10, 3000, "o10", "", 0, 46);
    version(111, 11, 3000, "o11", "", 0, -1);
    // Two versions of the trashed file 9, so that the trash list has to choose: 109 at time 200 is
    // newer than 106 at time 100.
    version(106, 9, 100, "o9a", "", 0, 47);
    version(109, 9, 200, "o9b", "o9a", 0, 48);
    version(113, 13, 200, "o13", "", 0, 49);
    // Points each live file at its newest version, for example file 3 at 101 (time 2000). It has
    // to run after the versions are inserted. Files added later, by the lines below or by a test,
    // keep the versionId unset unless they set it themselves.
    exec("update files set versionId = (select v.id from versions v where v.fileId = files.id order by "
         "v.microTime desc limit 1) where perms = 0x2000");
    // The deletion event of file 9. Its microTime 5000 is what the trash list reports as
    // deleteTime; file 13 gets no such event and must stay out of that list.
    exec("insert into events (boxId, serverId, type, userId, subjectId, microTime) values (1, 50, 1, 7, 9, 5000)");

    folder(20, 2, "", 0);
    // Id 0 leaves the choice of the id to SQLite. The six folders and six files of this box need
    // twelve ids, which fit between the fixed ids 20 and 40; many more rows here could run into
    // 40.
    for (const char *name : {"a_b", "axb", "A_B", "q''", "50%", "50x"}) folder(0, 2, name, 20);
    // Folder id 0 links these files to no folder row. The listings still expect them under their
    // folders, so they can be found only through the path in the name.
    file(0, 2, 0, "a_b/in.txt", 0, 60);
    file(0, 2, 0, "axb/out.txt", 0, 61);
    file(0, 2, 0, "A_B/up.txt", 0, 62);
    file(0, 2, 0, "q''/x.txt", 0, 63);
    file(0, 2, 0, "50%/p.txt", 0, 64);
    file(0, 2, 0, "50x/y.txt", 0, 65);
    folder(40, 3, "", 0);
    folder(0, 3, "a_b", 40);
    folder(0, 3, "docs", 40);
    file(0, 3, 0, "a_b/other.txt", 0, 66);
    file(0, 3, 0, "docs/else.txt", 0, 67);
  }

  // Runs the text as it stands on this thread's database connection, with no parameters bound;
  // callers must have doubled the quotes inside names.
  void exec(const std::string &sql) { kx::dbExec(kx::threadDb(ctx_), {sql}); }
  // Gives the first column of the first row, or -1 when the query has no row. The queries used
  // here yield counts or state bits, which are not negative, so -1 in a failed check points to a
  // missing row.
  int64_t num(const std::string &sql) {
    const char *text = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &text);
    const int64_t value = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFreeQuery(st);
    return value;
  }
  // Also adds the box's own user: id 7 for box 1, 72 and 73 for boxes 2 and 3. User 7 is the one
  // version() writes as the author, so it supplies the e-mail read from a version and the userId
  // of the purge event.
  void box(int id, const char *uid, const char *name) {
    exec(kx::format("insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) "
                    "values (%d, 'https://p.example/', %d, '%s', '%s', 'key', 'me@x.example', 'code', 0x10)",
                    id, 16 + id, uid, name));
    exec(kx::format("insert into users (id, boxId, roleId, email, name) values (%d, %d, 5, 'me@x.example', 'Me')",
                    id == 1 ? 7 : 70 + id, id));
  }
  // Perms 0x4000 marks a folder. The text from std::to_string is a temporary that lives until the
  // whole exec statement ends, so its c_str() is still valid inside format; taking it into a
  // variable first would leave a dangling pointer.
  void folder(int id, int boxId, const char *name, int folderId) {
    exec(kx::format("insert into files (id, folderId, boxId, serverId, name, perms, objectName) values (%s, %d, %d, "
                    "20, '%s', 0x4000, 'o:' || '%s')",
                    id == 0 ? "null" : std::to_string(id).c_str(), folderId, boxId, name, name));
  }
  // Perms 0x2000 marks a file. In state, 0x10 means kept locally. A serverId of 0 stands for a
  // file never posted and -1 for one posted but not confirmed, which become the unposted and
  // unacked status bits.
  void file(int id, int boxId, int folderId, const char *name, int state, int serverId) {
    exec(kx::format("insert into files (id, folderId, boxId, serverId, name, perms, state, objectName) values (%s, %d, "
                    "%d, %d, '%s', 0x2000, %d, 'o:' || '%s')",
                    id == 0 ? "null" : std::to_string(id).c_str(), folderId, boxId, serverId, name, state, name));
  }
  // The size is derived from the id, so a wrong version is visible in the size too: version 101
  // has 1010 bytes and 109 has 1090. The parent is the objectName of another version, not its id,
  // and is empty for a first version.
  void version(int id, int fileId, int64_t microTime, const char *object, const char *parent, int state,
               int serverId) {
    exec(kx::format("insert into versions (id, fileId, microTime, serverId, size, modDate, chkSum, userId, parent, "
                    "objectName, state) values (%d, %d, %lld, %d, %d, '%s', 'sum', 7, '%s', '%s', %d)",
                    id, fileId, static_cast<long long>(microTime), serverId, id * 10, kMtimeText, parent, object,
                    state));
  }

  /* The box paths of kxFileList, or the code as "rc <n>". */
  std::vector<std::string> list(const char *uid, const char *filePart, uint32_t flags) {
    vuList raw = nullptr;
    const int32_t rc = kxFileList(inst_.get(), uid, filePart, flags, &raw);
    // Takes ownership before the return code is looked at, so neither way out of the function can
    // leak. The paths are copied into strings because the entries go away with the list at the
    // return.
    ListPtr owned(raw);
    // The code takes the place of the paths, so a failed call cannot be mistaken for an empty
    // listing, which some cases expect.
    if (rc != VXEC_OK) return {"rc " + std::to_string(rc)};
    std::vector<std::string> out;
    for (fileEntry *e : items<fileEntry>(raw)) out.push_back(e->boxPath);
    return out;
  }
  /* Box path and status of each entry of kxFileList. */
  std::vector<std::pair<std::string, uint32_t>> statuses(const char *filePart, uint32_t flags) {
    vuList raw = nullptr;
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns one. After a failure the test goes on with whatever the call handed
    // out.
    EXPECT_EQ(kxFileList(inst_.get(), kUid, filePart, flags, &raw), VXEC_OK);
    ListPtr owned(raw);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (fileEntry *e : items<fileEntry>(raw)) out.emplace_back(e->boxPath, e->status);
    return out;
  }
};

// Names sort without regard to case, so "Docs2" follows "docs.txt". Recursively, a plain
// comparison of paths would put "docs.txt" before "docs/a.txt", because "." is 0x2e and "/" is
// 0x2f; the expected order keeps the contents right behind their folder instead. The root entry
// appears only in a recursive listing of a whole box, and a listed folder is never an entry of its
// own listing.
TEST_F(KxApiFiles, TopLevelHasNoRootAndRecursiveHasFoldersBeforeTheirContents) {
  using V = std::vector<std::string>;
  struct Case {
    const char *uid;
    // Null and "" both mean the top of the box, and a trailing slash changes nothing. With
    // FileQueryFilePartWithBoxName the first part of the path is the box name; without that flag
    // and without a uid, the path is looked up in each box.
    const char *path;
    uint32_t flags;
    V expected;
  } cases[] = {
      {kUid, nullptr, 0, {"box/alpha.txt", "box/docs", "box/docs.txt", "box/Docs2"}},
      {kUid, "", FileQuerySortFoldersOnTop, {"box/docs", "box/Docs2", "box/alpha.txt", "box/docs.txt"}},
      {kUid, nullptr, FileQueryNoFiles, {"box/docs", "box/Docs2"}},
      {kUid,
       nullptr,
       FileQueryRecursive,
       {"box", "box/alpha.txt", "box/docs", "box/docs/a.txt", "box/docs/b.txt", "box/docs/dl.txt",
        "box/docs/new.txt", "box/docs/sub", "box/docs/sub/c.txt", "box/docs.txt", "box/Docs2"}},
      // the sort-on-top flag orders a flat list only
      {kUid,
       "docs",
       FileQueryRecursive | FileQuerySortFoldersOnTop,
       {"box/docs/a.txt", "box/docs/b.txt", "box/docs/dl.txt", "box/docs/new.txt", "box/docs/sub",
        "box/docs/sub/c.txt"}},
      {kUid, "docs/", 0, {"box/docs/a.txt", "box/docs/b.txt", "box/docs/dl.txt", "box/docs/new.txt", "box/docs/sub"}},
      {kUid, "docs", FileQuerySortFoldersOnTop,
       {"box/docs/sub", "box/docs/a.txt", "box/docs/b.txt", "box/docs/dl.txt", "box/docs/new.txt"}},
      // names equal but for case: each folder stays right before its own contents
      {kUid2,
       nullptr,
       FileQueryRecursive,
       {"a_b%'", "a_b%'/50%", "a_b%'/50%/p.txt", "a_b%'/50x", "a_b%'/50x/y.txt", "a_b%'/A_B", "a_b%'/A_B/up.txt",
        "a_b%'/a_b", "a_b%'/a_b/in.txt", "a_b%'/axb", "a_b%'/axb/out.txt", "a_b%'/q'", "a_b%'/q'/x.txt"}},
      // by box name: the subtree of that folder in that box only
      {nullptr,
       "box/docs",
       FileQueryFilePartWithBoxName | FileQueryRecursive,
       {"box/docs/a.txt", "box/docs/b.txt", "box/docs/dl.txt", "box/docs/new.txt", "box/docs/sub",
        "box/docs/sub/c.txt"}},
      {nullptr, "box", FileQueryFilePartWithBoxName, {"box/alpha.txt", "box/docs", "box/docs.txt", "box/Docs2"}},
      // without box name or uid, the folder of every box
      {nullptr, "docs", 0,
       {"axbz'/docs/else.txt", "box/docs/a.txt", "box/docs/b.txt", "box/docs/dl.txt", "box/docs/new.txt",
        "box/docs/sub"}},
      {kUid, "nothing", FileQueryRecursive, {}},
  };
  // The message prints "-" or nothing for a null uid or path, since streaming a null char pointer
  // is undefined. The flags appear in hex to match the flag values.
  for (const Case &c : cases) {
    EXPECT_EQ(list(c.uid, c.path, c.flags), c.expected)
        << (c.uid ? c.uid : "-") << " '" << (c.path ? c.path : "") << "' 0x" << std::hex << c.flags;
  }
}

// In an SQL LIKE, "a_b" would also match "axb", and "A_B" too since LIKE ignores the case of ASCII
// letters; "50%" would match "50x". Each row of box 2 has such a neighbour, so a listing that
// treats the path as a pattern returns an extra file. The texts with quotes would widen the
// condition to all rows if they were pasted into the statement.
TEST_F(KxApiFiles, PathsWithWildcardsAndQuotesSelectOnlyThemselves) {
  using V = std::vector<std::string>;
  struct Case {
    const char *uid;
    const char *path;
    uint32_t flags;
    V expected;
  } cases[] = {
      {kUid2, "a_b", FileQueryRecursive, {"a_b%'/a_b/in.txt"}},
      {kUid2, "A_B", FileQueryRecursive, {"a_b%'/A_B/up.txt"}},
      {kUid2, "50%", FileQueryRecursive, {"a_b%'/50%/p.txt"}},
      {kUid2, "q'", FileQueryRecursive, {"a_b%'/q'/x.txt"}},
      {kUid2, "%", FileQueryRecursive, {}},
      {kUid2, "_", FileQueryRecursive, {}},
      {kUid2, "q' or '1'='1", FileQueryRecursive, {}},
      {nullptr, "a_b%'/a_b", FileQueryFilePartWithBoxName | FileQueryRecursive, {"a_b%'/a_b/in.txt"}},
      {nullptr, "axbz'/a_b", FileQueryFilePartWithBoxName | FileQueryRecursive, {"axbz'/a_b/other.txt"}},
      {nullptr, "a_b%'", FileQueryFilePartWithBoxName | FileQueryNoFiles,
       {"a_b%'/50%", "a_b%'/50x", "a_b%'/A_B", "a_b%'/a_b", "a_b%'/axb", "a_b%'/q'"}},
      {nullptr, "%", FileQueryFilePartWithBoxName | FileQueryRecursive, {}},
      {nullptr, "a_b%", FileQueryFilePartWithBoxName | FileQueryRecursive, {}},
      {"%", nullptr, FileQueryRecursive, {}},
      {"' or ''='", nullptr, FileQueryRecursive, {}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(list(c.uid, c.path, c.flags), c.expected)
        << (c.uid ? c.uid : "-") << " '" << (c.path ? c.path : "") << "' 0x" << std::hex << c.flags;
  }
  vuList raw = nullptr;
  // A uid that names no box is no error for kxTrashList: it answers VXEC_OK with an empty list,
  // unlike kxSetLocalOn, which refuses such a uid.
  ASSERT_EQ(kxTrashList(inst_.get(), "%", &raw), VXEC_OK);
  ListPtr trash(raw);
  EXPECT_EQ(vuListSize(raw, nullptr), 0u);
  // a box named by a pattern is switched alone
  ASSERT_EQ(kxSetLocalOn(inst_.get(), kUid2, "a_b", true), VXEC_OK);
  // In SQLite "&" binds tighter than "!=", unlike in C, so this tests (state & 0x10) != 0. The
  // fixture sets that bit nowhere in box 2, so exactly one row means that neither axb/out.txt nor
  // A_B/up.txt was switched along with a_b/in.txt, nor the folder row itself.
  EXPECT_EQ(num("select count(*) from files where state & 0x10 != 0 and boxId = 2"), 1);
  EXPECT_EQ(num("select state & 0x10 from files where name = 'a_b/in.txt' and boxId = 2"), 0x10);
}

TEST_F(KxApiFiles, EntriesCarryTheirStatusAndFields) {
  using S = std::vector<std::pair<std::string, uint32_t>>;
  // The status comes from the file row and its version. a.txt is kept (0x10 in the file) and its
  // version is here (0x8), which gives 0x20; dl.txt is kept but version 108 lacks 0x8, which gives
  // 0x100; b.txt is not kept, which gives 0x10. The unposted bit 0x200 is added on top, and
  // folders have status 0.
  EXPECT_EQ(statuses("docs", 0), (S{{"box/docs/a.txt", 0x20},
                                    {"box/docs/b.txt", 0x10},
                                    {"box/docs/dl.txt", 0x100},
                                    {"box/docs/new.txt", 0x20 | 0x200},
                                    {"box/docs/sub", 0}}));
  EXPECT_EQ(statuses(nullptr, 0), (S{{"box/alpha.txt", 0x10}, {"box/docs", 0}, {"box/docs.txt", 0x10 | 0x400},
                                     {"box/Docs2", 0}}));
  // not kept locally or not yet posted, in that folder only (folders are never kept themselves)
  EXPECT_EQ(statuses("docs", FileStatusLocalOff | FileStatusUnposted),
            (S{{"box/docs/b.txt", 0x10}, {"box/docs/new.txt", 0x220}, {"box/docs/sub", 0}}));
  // An entry passes when it has one of the filter bits, and it is shown with its full status:
  // new.txt is 0x220 although only 0x20 was asked for. The folder docs/sub, let through by the
  // local-off filter above, is not selected here.
  EXPECT_EQ(statuses("docs", FileStatusCurrent), (S{{"box/docs/a.txt", 0x20}, {"box/docs/new.txt", 0x220}}));
  EXPECT_EQ(statuses("docs", FileStatusSubscribed), (S{{"box/docs/dl.txt", 0x100}}));
  EXPECT_EQ(statuses(nullptr, FileStatusUnacked), (S{{"box/docs.txt", 0x410}}));
  // nothing in transfer: the transfer filters select nothing
  EXPECT_EQ(statuses("docs", FileStatusUploading | FileStatusDownloading), S{});

  // The download is named by a file and a version together: file 8 and its version 108. Both
  // upload sources are then filled, the uploads set with file 3 and ulFid with file 5, and each of
  // them alone has to make its file count as uploading.
  ctx_->e->downloading.set(8, 108);
  {
    std::lock_guard lock(ctx_->e->uploadsMux);
    ctx_->e->uploads.insert(3);
  }
  ctx_->e->ulFid.store(5);
  // A transfer replaces the current or subscribed bit and leaves the others: a.txt goes from 0x20
  // to 0x40, dl.txt from 0x100 to 0x80, and new.txt from 0x220 to 0x240, keeping 0x200.
  EXPECT_EQ(statuses("docs", 0), (S{{"box/docs/a.txt", 0x40},
                                    {"box/docs/b.txt", 0x10},
                                    {"box/docs/dl.txt", 0x80},
                                    {"box/docs/new.txt", 0x40 | 0x200},
                                    {"box/docs/sub", 0}}));
  EXPECT_EQ(statuses("docs", FileStatusUploading), (S{{"box/docs/a.txt", 0x40}, {"box/docs/new.txt", 0x240}}));
  EXPECT_EQ(statuses("docs", FileStatusDownloading), (S{{"box/docs/dl.txt", 0x80}}));
  // The subscribed filter goes on selecting a file while it is being downloaded, although the
  // status then shows 0x80 and no longer 0x100.
  EXPECT_EQ(statuses("docs", FileStatusSubscribed), (S{{"box/docs/dl.txt", 0x80}}));
  // The transfers are taken back before the fields are read; otherwise a.txt would report status
  // 0x40 instead of the 0x20 expected in the number table.
  ctx_->e->downloading.clear();
  ctx_->e->ulFid.store(0);
  {
    std::lock_guard lock(ctx_->e->uploadsMux);
    ctx_->e->uploads.clear();
  }

  vuList raw = nullptr;
  ASSERT_EQ(kxFileList(inst_.get(), kUid, nullptr, FileQueryRecursive, &raw), VXEC_OK);
  ListPtr owned(raw);
  const std::vector<fileEntry *> all = items<fileEntry>(raw);
  // Fatal, because the next line indexes the entries. In the recursive order, index 0 is the root,
  // 1 is alpha.txt, 2 is docs and 3 is docs/a.txt.
  ASSERT_GE(all.size(), 4u);
  const fileEntry *root = all[0], *a = all[3];
  int32_t st = -1;
  EXPECT_STREQ(kxFileStr(root, KXB_fl_FilePart, &st), "");
  EXPECT_STREQ(kxFileStr(root, KXB_fl_FileName, &st), "box");
  EXPECT_STREQ(kxFileStr(root, KXB_fl_BoxPath, &st), "box");
  // The root has no version and so no date. The null text comes with VXEC_OK: only the status
  // tells an absent value from a refused call.
  EXPECT_EQ(kxFileStr(root, KXB_fl_UtcModDate, &st), nullptr);
  EXPECT_EQ(st, VXEC_OK);
  EXPECT_TRUE(root->recursive);

  // The expected local text is computed with the time zone of the running process, so the check
  // holds in any zone, while the UTC text is compared with the constant.
  time_t when = kMtime;
  struct tm local = {};
  localtime_r(&when, &local);
  char localText[32];
  strftime(localText, sizeof localText, "%Y-%m-%d %H:%M:%S", &local);
  const struct {
    kxbFileField field;
    const char *text;
  } texts[] = {{KXB_fl_BoxName, "box"},        {KXB_fl_BoxUid, kUid},         {KXB_fl_FilePart, "docs/a.txt"},
               {KXB_fl_ModDate, localText},    {KXB_fl_UtcModDate, kMtimeText}, {KXB_fl_BoxPath, "box/docs/a.txt"},
               {KXB_fl_FileName, "a.txt"}};
  for (const auto &t : texts) {
    // Reset before each read, so that VXEC_OK can only come from this call and not be left over
    // from the one before.
    st = -1;
    EXPECT_STREQ(kxFileStr(a, t.field, &st), t.text) << t.field;
    EXPECT_EQ(st, VXEC_OK);
  }
  const struct {
    kxbFileField field;
    int64_t value;
  } nums[] = {{KXB_fl_Size, 1010},    {KXB_fl_Perms, 0x2000},   {KXB_fl_VersionTime, 2000}, {KXB_fl_DeleteTime, 0},
              {KXB_fl_FileId, 3},     {KXB_fl_Status, 0x20},    {KXB_fl_VersionId, 101}};
  for (const auto &n : nums) {
    st = -1;
    EXPECT_EQ(kxFileNum(a, n.field, &st), n.value) << n.field;
    EXPECT_EQ(st, VXEC_OK);
  }
  EXPECT_EQ(a->folderId, 2);
}

/* A download that brings a file new content shows the file as downloading
 * until the content is placed, whichever version the file names meanwhile:
 * a file pulled anew names none, a changed one the version it had (placing
 * names the new one). A past version fetched into the cache only leaves its
 * file as it was. */
TEST_F(KxApiFiles, AFileIsDownloadingWhileItsNewContentComes) {
  using S = std::vector<std::pair<std::string, uint32_t>>;
  // Inserted after the update in SetUp, so its versionId stays unset even once version 1300
  // exists. That is the state of a file pulled anew.
  file(300, 1, 2, "docs/fresh.bin", 0x10, 70);    // pulled anew, no version of its own yet
  version(1300, 300, 4000, "o30", "", 0, 71);
  file(301, 1, 2, "docs/changed.bin", 0x10, 72);  // kept, its version here, a newer one coming
  version(1301, 301, 1000, "o31a", "", 0x8, 73);
  version(1302, 301, 4000, "o31b", "o31a", 0, 74);
  // Set by hand to the older version 1301, which is here (0x8), although 1302 is newer. The file
  // therefore starts as current, 0x20, with newer content still to come.
  exec("update files set versionId = 1301 where id = 301");
  const S before{{"box/docs/changed.bin", 0x20}, {"box/docs/fresh.bin", 0x100}};
  // Keeps just the two files of this test, as the folder also holds the files from SetUp. The
  // order of the list is preserved, changed.bin before fresh.bin.
  const auto both = [&](uint32_t flags) {
    S out;
    for (const auto &e : statuses("docs", flags))
      if (e.first == "box/docs/changed.bin" || e.first == "box/docs/fresh.bin") out.push_back(e);
    return out;
  };
  EXPECT_EQ(both(0), before);

  // The expected lists without a filter and under three filters. In the second case changed.bin
  // leaves the current list and joins the subscribed one while 1302 comes, next to fresh.bin,
  // which again waits with 0x100.
  const struct {
    int64_t fid, vid;
    S all, downloading, subscribed, current;
  } cases[] = {
      {300, 1300, {{"box/docs/changed.bin", 0x20}, {"box/docs/fresh.bin", 0x80}}, {{"box/docs/fresh.bin", 0x80}},
       {{"box/docs/fresh.bin", 0x80}}, {{"box/docs/changed.bin", 0x20}}},
      {301, 1302, {{"box/docs/changed.bin", 0x80}, {"box/docs/fresh.bin", 0x100}}, {{"box/docs/changed.bin", 0x80}},
       {{"box/docs/changed.bin", 0x80}, {"box/docs/fresh.bin", 0x100}}, {}},
  };
  for (const auto &c : cases) {
    // Replaces the pair of the previous round without a clear in between, so the second round also
    // shows that file 300 stops being shown as downloading.
    ctx_->e->downloading.set(c.fid, c.vid);
    EXPECT_EQ(both(0), c.all) << c.fid;
    EXPECT_EQ(both(FileStatusDownloading), c.downloading) << c.fid;
    EXPECT_EQ(both(FileStatusSubscribed), c.subscribed) << c.fid;
    EXPECT_EQ(both(FileStatusCurrent), c.current) << c.fid;
  }
  // A past version fetched for the cache (marked kept locally).
  exec("update versions set state = 0x20 where id = 1302");
  // The same pair as in the second case above. The one difference is the bit 0x20 in the state of
  // version 1302: it marks the version itself as asked for, so file 301 stays at 0x20 and the
  // downloading filter finds nothing.
  ctx_->e->downloading.set(301, 1302);
  EXPECT_EQ(both(0), before);
  EXPECT_EQ(both(FileStatusDownloading), S{});
  ctx_->e->downloading.clear();
}

// Box 1 has two trashed files, 9 and 13, and only 9 has a deletion event, so one entry is
// expected. Its version fields come from the newest version, 109, and its delete time from the
// event.
TEST_F(KxApiFiles, TrashListsDeletedFilesWithADeletionEvent) {
  vuList raw = nullptr;
  ASSERT_EQ(kxTrashList(inst_.get(), kUid, &raw), VXEC_OK);
  ListPtr owned(raw);
  const std::vector<fileEntry *> trash = items<fileEntry>(raw);
  ASSERT_EQ(trash.size(), 1u);
  const fileEntry *e = trash[0];
  EXPECT_STREQ(e->boxPath, "box/docs/gone.txt");
  EXPECT_STREQ(e->filePart, "docs/gone.txt");
  EXPECT_STREQ(e->fileName, "gone.txt");
  EXPECT_STREQ(e->boxUid, kUid);
  EXPECT_EQ(e->fileId, 9);
  EXPECT_EQ(e->versionId, 109);  // the newest
  EXPECT_EQ(e->versionTime, 200);
  EXPECT_EQ(e->size, 1090);
  EXPECT_EQ(e->deleteTime, 5000);
  EXPECT_EQ(e->perms, 0x802000u);
  // A trashed entry has no status bits and no modification date, although version 109 has a
  // modDate in the database. Code that reads such an entry has to expect the null.
  EXPECT_EQ(e->status, 0u);
  EXPECT_EQ(e->utcModDate, nullptr);

  // The first list still belongs to its own ListPtr, so the variable can be reused for the next
  // call. A box with nothing in the trash gives VXEC_OK and an empty list.
  raw = nullptr;
  ASSERT_EQ(kxTrashList(inst_.get(), kUid2, &raw), VXEC_OK);
  ListPtr empty(raw);
  EXPECT_EQ(vuListSize(raw, nullptr), 0u);
}

TEST_F(KxApiFiles, VersionsAreNumberedInTimeOrderAndHandedOutNewestFirst) {
  // The fields compared for each entry. The defaulted comparison covers all of them, so a field
  // added here is checked in each expected row as well.
  struct Row {
    int64_t id;
    intptr_t version, parentVersion;
    uint32_t state;
    std::string parent;
    bool operator==(const Row &) const = default;
  };
  auto versions = [&](int64_t fileId, uint32_t flags) {
    vuList raw = nullptr;
    const int32_t rc = kxVersionList(inst_.get(), fileId, flags, &raw);
    ListPtr owned(raw);
    std::vector<Row> out;
    // A failed call becomes a single row with the negated code as its id, which matches no
    // expected list. The type is spelled out because both returns of the lambda must deduce the
    // same one.
    if (rc != VXEC_OK) return std::vector<Row>{{-rc, 0, 0, 0, ""}};
    for (versionEntry *e : items<versionEntry>(raw)) {
      out.push_back({e->versionId, e->version, e->parentVersion, e->state, e->parent});
    }
    return out;
  };
  using R = std::vector<Row>;
  // By time, 100 (1000) is number 1, 99 (1500) number 2 and 101 (2000) number 3. The parent text
  // "o2" is the objectName of version 99, so the parentVersion of 101 is 2; a version without a
  // parent has parentVersion 0.
  EXPECT_EQ(versions(3, 0), (R{{101, 3, 2, VersionStateCurrent, "o2"},
                               {99, 2, 1, VersionStateNonLocal, "o1"},
                               {100, 1, 0, VersionStateNonLocal, ""}}));
  // any filter bit: unnumbered
  EXPECT_EQ(versions(3, VersionStateCurrent), (R{{101, 0, 0, VersionStateCurrent, "o2"}}));
  // With a filter, both numbers are 0 but the parent's object name is still given, so a caller can
  // follow the chain by name.
  EXPECT_EQ(versions(3, VersionStateNonLocal),
            (R{{99, 0, 0, VersionStateNonLocal, "o1"}, {100, 0, 0, VersionStateNonLocal, ""}}));
  // subscribed, not downloaded, conflicting, never posted
  EXPECT_EQ(versions(0, VersionStateUnposted),
            (R{{104, 0, 0, VersionStateNonLocal | VersionStateSubscribed | VersionStateConflict |
                               VersionStateUnposted,
                ""}}));
  // File id 0 searches the versions of all files, which is why a filter is required with it. Only
  // version 104 has the conflict bit 0x8000.
  EXPECT_EQ(versions(0, VersionStateConflict).size(), 1u);
  ctx_->e->downloading.set(8, 108);
  // Version 108 has 0x20 but not 0x8 in its state. While it is the download in progress,
  // Downloading stands in the place of Subscribed, and the line after the clear shows Subscribed
  // coming back.
  EXPECT_EQ(versions(8, 0), (R{{108, 1, 0, VersionStateNonLocal | VersionStateDownloading, ""}}));
  ctx_->e->downloading.clear();
  EXPECT_EQ(versions(8, 0), (R{{108, 1, 0, VersionStateNonLocal | VersionStateSubscribed, ""}}));
  // An unknown file id is not an error: the call succeeds and the list is empty.
  EXPECT_EQ(versions(4242, 0), R{});

  vuList raw = nullptr;
  ASSERT_EQ(kxVersionList(inst_.get(), 3, 0, &raw), VXEC_OK);
  ListPtr owned(raw);
  // The vector is a temporary and gone after this line, but the entry belongs to the list, which
  // the ListPtr keeps until the end of the test.
  const versionEntry *newest = items<versionEntry>(raw).at(0);
  int32_t st = -1;
  // Not a column of the version: it is looked up through the version's userId 7 in the users row
  // that box() added.
  EXPECT_STREQ(kxVersionStr(newest, KXB_ver_Email, &st), "me@x.example");
  EXPECT_STREQ(kxVersionStr(newest, KXB_ver_ParentVersion, &st), "o2");
  EXPECT_STREQ(kxVersionStr(newest, KXB_ver_UtcModDate, &st), kMtimeText);
  EXPECT_NE(kxVersionStr(newest, KXB_ver_ModDate, &st), nullptr);
  EXPECT_EQ(kxVersionNum(newest, KXB_ver_Id, &st), 101);
  EXPECT_EQ(kxVersionNum(newest, KXB_ver_MicroTime, &st), 2000);
  EXPECT_EQ(kxVersionNum(newest, KXB_ver_Size, &st), 1010);
  EXPECT_EQ(kxVersionNum(newest, KXB_ver_Version, &st), 3);
  EXPECT_EQ(kxVersionNum(newest, KXB_ver_State, &st), VersionStateCurrent);
  EXPECT_EQ(st, VXEC_OK);
  EXPECT_STREQ(newest->boxPath, "box/docs/a.txt");
}

/* A version of two chunks that its author gave up and posted again from
 * the same parent is not offered: the list numbers the versions without
 * it, under every filter. */
TEST_F(KxApiFiles, AVersionItsAuthorGaveUpIsNotListed) {
  // Both versions name "o7", the object of version 107, as their parent, and 121 is the later one.
  // That shared parent is what makes 120 the version given up. Its 0x20 would otherwise place it
  // in the subscribed list.
  version(120, 7, 3500, "o7b", "o7", 0x20, 51);  // given up, its fetch asked for before
  version(121, 7, 4000, "o7c", "o7", 0, 52);
  // Overrides the sizes of 1200 and 1210 bytes that version() derives from the ids, because the
  // case needs versions of more than one chunk.
  exec("update versions set size = 6000000 where id in (120, 121)");
  const auto listed = [&](int64_t fileId, uint32_t flags) {
    vuList raw = nullptr;
    EXPECT_EQ(kxVersionList(inst_.get(), fileId, flags, &raw), VXEC_OK);
    ListPtr owned(raw);
    std::vector<std::pair<int64_t, intptr_t>> out;
    for (versionEntry *e : items<versionEntry>(raw)) out.emplace_back(e->versionId, e->parentVersion);
    return out;
  };
  using L = std::vector<std::pair<int64_t, intptr_t>>;
  // Version 107 is number 1 and the parent of 121. Version 120 is left out of both the entries and
  // the numbering.
  EXPECT_EQ(listed(7, 0), (L{{121, 1}, {107, 0}}));
  // Version 120 also has the bit 0x20 and a later time, so it would come first if the filter let
  // it through. Versions 108 and 104 share the time 3000 and come with the higher id first.
  EXPECT_EQ(listed(0, VersionStateSubscribed), (L{{108, 0}, {104, 0}}));
  {
    /* Refused once, with its reason, where the call settles. */
    kxtest::LogCapture log(VU_LOG_VERB);
    EXPECT_EQ(kxGetPastVersion(inst_.get(), 120, 248), VXEC_FILE_NOT_FOUND);
    std::vector<std::string> refusals;
    for (const std::string &line : log.lines()) {
      if (line.find("cannot be fetched") != std::string::npos) refusals.push_back(line);
    }
    // Fatal, since refusals[0] is read next. Exactly one line is required: a second layer logging
    // the same refusal would make this two.
    ASSERT_EQ(refusals.size(), 1u) << log.text();
    EXPECT_NE(refusals[0].find("version 120 of 'box/docs/sub/c.txt' cannot be fetched"), std::string::npos)
        << refusals[0];
    EXPECT_NE(refusals[0].find("(ec: 60)"), std::string::npos) << refusals[0];
  }
  EXPECT_STREQ(kxErrorJson(), "{\"file\":\"box/docs/sub/c.txt\"}");
}

// Both calls fail with the same code, and only the log tells them apart: flags 0 gives no warning,
// the unknown bit 0x100 does. The absence has to be checked before the second call, because the
// capture goes on collecting lines.
TEST_F(KxApiFiles, VersionListWithoutFileNeedsAKnownFlag) {
  kxtest::LogCapture log(VU_LOG_WARN);
  vuList raw = nullptr;
  EXPECT_EQ(kxVersionList(inst_.get(), 0, 0, &raw), VXEC_PARAMETER_NOT_SET);
  EXPECT_FALSE(log.has("None of the flag bits are known"));
  EXPECT_EQ(kxVersionList(inst_.get(), 0, 0x100, &raw), VXEC_PARAMETER_NOT_SET);
  EXPECT_TRUE(log.has("None of the flag bits are known"));
  EXPECT_EQ(raw, nullptr);
}

// Steps on one database, each building on the state the earlier ones left, so their order matters.
// Most results are read back from the rows, since these calls return nothing but a code.
TEST_F(KxApiFiles, RequestsReachTheHistory) {
  EXPECT_EQ(kxGetPastVersion(inst_.get(), 100, 248), VXEC_OK);
  EXPECT_EQ(num("select state from versions where id = 100"), 0x1020);
  // Action 248 set 0x1020 on the version; action 0 takes the request bit 0x20 away again and
  // leaves 0x1000.
  EXPECT_EQ(kxGetPastVersion(inst_.get(), 100, 0), VXEC_OK);
  EXPECT_EQ(num("select state from versions where id = 100"), 0x1000);
  EXPECT_EQ(kxRecoverVersion(inst_.get(), 99, true), VXEC_OK);
  EXPECT_EQ(num("select state from versions where id = 99"), 0x3020);
  // Takes the id of a file, not of a version: the bits land on version 109, the newest one of file
  // 9.
  EXPECT_EQ(kxRestoreFile(inst_.get(), 9), VXEC_OK);
  EXPECT_EQ(num("select state from versions where id = 109"), 0x201020);
  EXPECT_EQ(kxPurgeFile(inst_.get(), kUid, 9), VXEC_OK);
  // The purge is recorded as an event about file 9 by user 7, the user that belongs to this box.
  EXPECT_EQ(num("select count(*) from events where type = 8 and subjectId = 9 and userId = 7"), 1);
  EXPECT_EQ(kxZapPast(inst_.get(), kUid, "docs/a.txt"), VXEC_OK);
  EXPECT_EQ(num("select state & 0x400000 from files where id = 3"), 0x400000);
  EXPECT_EQ(kxSetLocalOn(inst_.get(), kUid, "docs/b.txt", true), VXEC_OK);
  EXPECT_EQ(num("select state & 0x10 from files where id = 4"), 0x10);
  // Checked before the whole box is switched on. File 7 lies in docs/sub, so it shows that
  // switching one file touched no other, and afterwards that a null path reaches files in nested
  // folders.
  EXPECT_EQ(num("select state & 0x10 from files where id = 7"), 0);
  EXPECT_EQ(kxSetLocalOn(inst_.get(), kUid, nullptr, true), VXEC_OK);  // the whole box
  EXPECT_EQ(num("select state & 0x10 from files where id = 7"), 0x10);
}

// The expected codes follow one scheme: a missing argument gives VXEC_PARAMETER_NOT_SET, a handle
// or entry of the wrong kind VXEC_INVALID_PARAMETER, a uid of the wrong length VXEC_INVALID_UID,
// and a well-formed but unknown uid VXEC_BOX_NOT_FOUND.
TEST_F(KxApiFiles, HandlesArgumentsAndFieldsAreChecked) {
  vuList raw = nullptr;
  ASSERT_EQ(kxFileList(inst_.get(), kUid, "docs", 0, &raw), VXEC_OK);
  ListPtr files(raw);
  const fileEntry *fe = items<fileEntry>(raw).at(0);
  raw = nullptr;
  ASSERT_EQ(kxVersionList(inst_.get(), 3, 0, &raw), VXEC_OK);
  ListPtr versions(raw);
  const versionEntry *ve = items<versionEntry>(raw).at(0);

  const kxbCtx ok = inst_.get();
  // An address too low to be an object. It has to be refused by its value, as reading it would
  // crash the test.
  const auto small = reinterpret_cast<kxbCtx>(0x10);
  // A real object of another type: the memory can be read, so it has to be refused by what it
  // contains. The two entry casts below do the same with a file entry and a version entry.
  const auto notCtx = reinterpret_cast<kxbCtx>(const_cast<fileEntry *>(fe));
  const auto fileAsVersion = reinterpret_cast<const versionEntry *>(fe);
  const auto versionAsFile = reinterpret_cast<const fileEntry *>(ve);
  const auto smallFile = reinterpret_cast<const fileEntry *>(0x10);
  const auto smallVersion = reinterpret_cast<const versionEntry *>(0x10);
  vuList out = nullptr;
  int32_t st = 0;
  // Gives the status only if the value is also the failure value, null here and -1 in the number
  // readers. Otherwise the result is -1000, which no case expects, so an error code that comes
  // along with a value fails too. The field is an int so that numbers outside the enum and fields
  // of the other entry type can be passed.
  auto fstr = [&](const fileEntry *e, int field) {
    st = 0;
    const char *v = kxFileStr(e, static_cast<kxbFileField>(field), &st);
    return v == nullptr ? st : -1000;
  };
  auto fnum = [&](const fileEntry *e, int field) {
    st = 0;
    const int64_t v = kxFileNum(e, static_cast<kxbFileField>(field), &st);
    return v == -1 ? st : -1000;
  };
  auto vstr = [&](const versionEntry *e, int field) {
    st = 0;
    const char *v = kxVersionStr(e, static_cast<kxbVersionField>(field), &st);
    return v == nullptr ? st : -1000;
  };
  auto vnum = [&](const versionEntry *e, int field) {
    st = 0;
    const int64_t v = kxVersionNum(e, static_cast<kxbVersionField>(field), &st);
    return v == -1 ? st : -1000;
  };
  // The calls run while this array is being built, in the order written, and the loop below only
  // compares the codes. They share the variable out, which must therefore still be null after the
  // last one.
  const struct {
    const char *what;
    int32_t rc;
    int32_t expected;
  } cases[] = {
      {"list null instance", kxFileList(nullptr, kUid, nullptr, 0, &out), VXEC_PARAMETER_NOT_SET},
      {"list small handle", kxFileList(small, kUid, nullptr, 0, &out), VXEC_INVALID_PARAMETER},
      {"list entry as instance", kxFileList(notCtx, kUid, nullptr, 0, &out), VXEC_INVALID_PARAMETER},
      {"list no out", kxFileList(ok, kUid, nullptr, 0, nullptr), VXEC_PARAMETER_NOT_SET},
      {"trash null instance", kxTrashList(nullptr, kUid, &out), VXEC_PARAMETER_NOT_SET},
      {"trash small handle", kxTrashList(small, kUid, &out), VXEC_INVALID_PARAMETER},
      {"trash no uid", kxTrashList(ok, nullptr, &out), VXEC_PARAMETER_NOT_SET},
      {"trash empty uid", kxTrashList(ok, "", &out), VXEC_PARAMETER_NOT_SET},
      {"trash no out", kxTrashList(ok, kUid, nullptr), VXEC_PARAMETER_NOT_SET},
      {"versions small handle", kxVersionList(small, 3, 0, &out), VXEC_INVALID_PARAMETER},
      {"versions no out", kxVersionList(ok, 3, 0, nullptr), VXEC_PARAMETER_NOT_SET},
      {"local-on null instance", kxSetLocalOn(nullptr, kUid, "docs", true), VXEC_PARAMETER_NOT_SET},
      {"local-on no uid", kxSetLocalOn(ok, nullptr, "docs", true), VXEC_PARAMETER_NOT_SET},
      {"local-on short uid", kxSetLocalOn(ok, "short", "docs", true), VXEC_INVALID_UID},
      {"local-on unknown uid", kxSetLocalOn(ok, kUnknownUid, "docs", true), VXEC_BOX_NOT_FOUND},
      {"past small handle", kxGetPastVersion(small, 100, 248), VXEC_INVALID_PARAMETER},
      {"past action 244", kxGetPastVersion(ok, 100, 244), VXEC_INVALID_PARAMETER},
      {"past unknown id", kxGetPastVersion(ok, 4242, 248), VXEC_FILE_NOT_FOUND},
      {"restore small handle", kxRestoreFile(small, 9), VXEC_INVALID_PARAMETER},
      {"restore id 0", kxRestoreFile(ok, 0), VXEC_INVALID_PARAMETER},
      {"restore no version", kxRestoreFile(ok, 4242), VXEC_FILE_NOT_FOUND},
      {"recover null instance", kxRecoverVersion(nullptr, 100, false), VXEC_PARAMETER_NOT_SET},
      {"recover id 0", kxRecoverVersion(ok, 0, false), VXEC_INVALID_PARAMETER},
      {"purge small handle", kxPurgeFile(small, kUid, 9), VXEC_INVALID_PARAMETER},
      {"purge no uid", kxPurgeFile(ok, nullptr, 9), VXEC_PARAMETER_NOT_SET},
      {"purge unknown box", kxPurgeFile(ok, kUnknownUid, 9), VXEC_BOX_NOT_FOUND},
      {"purge unknown file", kxPurgeFile(ok, kUid, 4242), VXEC_FILE_NOT_FOUND},
      {"zap null instance", kxZapPast(nullptr, kUid, "docs/a.txt"), VXEC_PARAMETER_NOT_SET},
      {"zap no uid", kxZapPast(ok, nullptr, "docs/a.txt"), VXEC_PARAMETER_NOT_SET},
      {"zap no path", kxZapPast(ok, kUid, nullptr), VXEC_PARAMETER_NOT_SET},
      {"zap empty path", kxZapPast(ok, kUid, ""), VXEC_PARAMETER_NOT_SET},
      {"zap short uid", kxZapPast(ok, "short", "docs/a.txt"), VXEC_INVALID_UID},
      {"zap folder", kxZapPast(ok, kUid, "docs"), VXEC_PATH_IS_FOLDER},
      {"zap no such file", kxZapPast(ok, kUid, "docs/none"), VXEC_FILE_NOT_FOUND},
      {"file str null", fstr(nullptr, KXB_fl_BoxName), VXEC_PARAMETER_NOT_SET},
      {"file str small", fstr(smallFile, KXB_fl_BoxName), VXEC_INVALID_PARAMETER},
      {"file str of a version", fstr(versionAsFile, KXB_fl_BoxName), VXEC_INVALID_PARAMETER},
      {"file str number field", fstr(fe, KXB_fl_Size), VXEC_INVALID_PARAMETER},
      {"file str below range", fstr(fe, 600), VXEC_INVALID_PARAMETER},
      {"file str above range", fstr(fe, 615), VXEC_INVALID_PARAMETER},
      {"file num null", fnum(nullptr, KXB_fl_Size), VXEC_PARAMETER_NOT_SET},
      {"file num of a version", fnum(versionAsFile, KXB_fl_Size), VXEC_INVALID_PARAMETER},
      {"file num text field", fnum(fe, KXB_fl_BoxName), VXEC_INVALID_PARAMETER},
      {"file num version field", fnum(fe, KXB_ver_Id), VXEC_INVALID_PARAMETER},
      {"version str null", vstr(nullptr, KXB_ver_Email), VXEC_PARAMETER_NOT_SET},
      {"version str small", vstr(smallVersion, KXB_ver_Email), VXEC_INVALID_PARAMETER},
      {"version str of a file", vstr(fileAsVersion, KXB_ver_Email), VXEC_INVALID_PARAMETER},
      {"version str number field", vstr(ve, KXB_ver_Id), VXEC_INVALID_PARAMETER},
      {"version str above range", vstr(ve, 709), VXEC_INVALID_PARAMETER},
      {"version num null", vnum(nullptr, KXB_ver_Id), VXEC_PARAMETER_NOT_SET},
      {"version num of a file", vnum(fileAsVersion, KXB_ver_Id), VXEC_INVALID_PARAMETER},
      {"version num text field", vnum(ve, KXB_ver_ParentVersion), VXEC_INVALID_PARAMETER},
      {"version num file field", vnum(ve, KXB_fl_Size), VXEC_INVALID_PARAMETER},
  };
  for (const auto &c : cases) EXPECT_EQ(c.rc, c.expected) << c.what;
  EXPECT_EQ(out, nullptr);  // no failing call handed out a list
  // a failed reader gives -1 / NULL also without a status
  EXPECT_EQ(kxFileNum(fe, static_cast<kxbFileField>(600), nullptr), -1);
  EXPECT_EQ(kxVersionStr(nullptr, KXB_ver_Email, nullptr), nullptr);
}

/* The download in progress switches from one file to the next while the
 * lists read it: every read is a pair the download thread set, or none,
 * never the file of one download with the version of another (the version
 * of file n is n + 1000 here). */
TEST(KxDownloadInProgress, AReaderNeverTakesTheFileOfOneDownloadWithTheVersionOfAnother) {
  // Used on its own, without an instance: the writer is this thread, the readers call get() at the
  // same time and take no lock of their own.
  kx::DownloadInProgress downloading;
  constexpr int64_t kSwitches = 100000, kLeastReads = 100000;
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0}, mixed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const kx::DownloadInProgress::Ids ids = downloading.get();
        // With no download both ids must be 0. The pair 5 and 1005 is whole; 5 and 1006, or 0 and
        // 1005, would be mixed.
        if (ids.vid != (ids.fid == 0 ? 0 : ids.fid + 1000)) mixed.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  /* Switched as the thread does: one download, none, the next; on until
   * the readers have read often enough to meet the switches. */
  for (int64_t n = 1; n <= kSwitches || reads.load() < kLeastReads; ++n) {
    downloading.set(n, n + 1000);
    downloading.clear();
  }
  // Set before the joins: the readers loop until they see it, and joining first would wait
  // forever.
  done.store(true);
  for (std::thread &reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
}

/* The bytes under way are read with the file they belong to: while the
 * download switches from one file to the next, every read of
 * kxDownloadReceiving gives a file with its own bytes or with none, never
 * the bytes of the download after it (the fetches of file n have received
 * 3 n bytes here). */
TEST(KxDownloadInProgress, AReaderNeverTakesTheBytesOfOneDownloadForTheFileOfAnother) {
  // Declared before the instance, so it is destroyed after it: the directory is still there while
  // the instance shuts down.
  kxtest::TempDir tmp;
  kxtest::Instance inst(tmp / "conf");
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = kx::settingsGet(inst.get(), nullptr);
  ASSERT_NE(ctx, nullptr);
  // The object inside the instance's own engine, the one kxDownloadReceiving reports on, so the
  // test covers the path through the public function and not just the class.
  kx::DownloadInProgress &downloading = ctx->e->downloading;
  constexpr int64_t kSwitches = 100000, kLeastReads = 100000;
  std::atomic<bool> done{false};
  // The count moving records reads that met bytes under way. Without it the test could pass with
  // each read finding 0 bytes, which proves nothing about mixing.
  std::atomic<int64_t> reads{0}, mixed{0}, moving{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        int64_t fileId = -1, bytes = -1;
        // A failed call is counted as mixed, so that it fails the test from a reader thread as
        // well. Both values start at -1, so a call that leaves them alone is caught by the next
        // check.
        if (kxDownloadReceiving(inst.get(), &fileId, &bytes) != VXEC_OK) mixed.fetch_add(1);
        // Zero bytes are right for any file, because the file is set before its bytes arrive.
        // Otherwise file 4 must come with 12 bytes; file 5 with 12 would be the bytes of another
        // download.
        if (bytes != 0 && bytes != 3 * fileId) mixed.fetch_add(1);
        if (bytes != 0) moving.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  /* As the thread and its fetches do: a download, its chunk's bytes coming
   * and given back as the fetch ends, none, the next. On a busy machine the
   * readers may be scheduled only between whole switches: the writer goes
   * on, within the wait limit, until a read has met bytes under way. */
  const auto until = std::chrono::steady_clock::now() + vxtest::kWaitLimit;
  for (int64_t n = 1; n <= kSwitches || reads.load() < kLeastReads ||
                      (moving.load() == 0 && std::chrono::steady_clock::now() < until);
       ++n) {
    // The order keeps the rule: the file is named before its bytes are added, and the same amount
    // is given back before the clear. The next file therefore starts from 0 and not from what the
    // previous one received.
    downloading.set(n, n + 1000);
    downloading.addReceiving(3 * n);
    downloading.addReceiving(-3 * n);
    downloading.clear();
  }
  done.store(true);
  for (std::thread &reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(moving.load(), 0) << "no read met bytes under way";
}

}  // namespace
