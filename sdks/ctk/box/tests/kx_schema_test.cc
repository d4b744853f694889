/*
 * The schema's migration on real SQLite files: every step from a small
 * database at the version before it (tests/schema/vNN.sql), the file at the
 * current version left alone, files refused (newer, damaged, foreign), the
 * failure paths of the cache-folder and unpublishing steps, and rebuilds
 * interrupted in an engine_host process, or left half done by a build that
 * rebuilt outside a transaction, completed with nothing lost.
 */
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host_process.h"
#include "kx_db.h"
#include "kx_fixture.h"
#include "kx_post.h"
#include "kx_schema.h"
#include "tk_misc.h"
#include "vu_memory.h"
#include "vxec.h"

using kxtest::Instance;
using kxtest::TempDir;

namespace {

// Loads old databases from SQL scripts into temporary folders, runs the migration over them and
// compares what a plain SQLite connection reads before and after. Single steps are driven through
// kx::dbOpen and kx::dbUpdateTo, whole starts through an Instance on the folder, and interrupted
// ones through a separate host process. Peek does the reading: content() gives the rows that must
// survive, Peek::schema() the structure to compare with a new file's. The poster for unpublishing
// is set for the whole process and writes to the shared g_posts, so SchemaTest resets both around
// each test. A database has to be in place before the Instance or host on its folder starts.
const std::string kUrl = "https://provider.test/";
// The uids of boxes 1 and 2 as the scripts hold them up to version 12, which also name their cache
// folders. Step 13 replaces them by the values of zb32Uid(17) and zb32Uid(18).
const std::string kHexUid1 = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B";
const std::string kHexUid2 = "2C26B46B68FFC68FF99B453C1D30413413422D70";

std::string fixturePath(int version) {
  char name[32];
  // The version is padded to two digits, so 7 gives /schema/v07.sql.
  snprintf(name, sizeof name, "/schema/v%02d.sql", version);
  return std::string(KX_TESTS_DIR) + name;
}

/* A plain connection for setting files up and reading them back. */
class Peek {
 public:
  // sqlite3_open creates a missing file, which is how loadFixture comes to a new database.
  explicit Peek(const std::string &path) { sqlite3_open(path.c_str(), &db_); }
  ~Peek() { sqlite3_close(db_); }
  Peek(const Peek &) = delete;
  Peek &operator=(const Peek &) = delete;
  void exec(const std::string &sql) {
    char *error = nullptr;
    // sqlite3_exec runs the statements of the text one after another, so a whole script can be
    // passed at once.
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    ASSERT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "") << " in " << sql.substr(0, 200);
  }
  /* Every row, columns joined by "|", rows by "\n". */
  std::string rows(const std::string &sql) {
    sqlite3_stmt *st = nullptr;
    // Only the first statement of the text is compiled. One that fails to compile comes back as an
    // error text, so a comparison with expected rows shows the query instead of just an empty
    // result.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<error: " + sql + ">";
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char *text = sqlite3_column_text(st, i);
        // An SQL null is written as NULL, which keeps it apart from an empty text.
        out.append(i > 0 ? "|" : "").append(text == nullptr ? "NULL" : reinterpret_cast<const char *>(text));
      }
      out += "\n";
    }
    // sqlite3_close refuses to close a connection that still has statements, so each one is
    // released here.
    sqlite3_finalize(st);
    return out;
  }
  // For queries of a single value. No row and a row holding an empty text both give "", and with
  // several rows only the last line break goes.
  std::string one(const std::string &sql) {
    std::string out = rows(sql);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Looks through every entry of sqlite_master, so it finds indexes as well as tables, and the
  // tests use it for both.
  bool hasTable(const std::string &name) { return !one("select 1 from sqlite_master where name = '" + name + "'").empty(); }
  /* Tables with their columns, autoincrement and indexes: the schema as the
   * engine sees it, whatever the text of its create statements. */
  std::string schema() {
    std::string out;
    for (std::string table :
         split(rows("select name from sqlite_master where type = 'table' and name not like 'sqlite_%' order by name"))) {
      // LIKE ignores the case of ASCII letters in SQLite, so the keyword is found however the
      // create statement spells it.
      out += table + (one("select 1 from sqlite_master where name = '" + table + "' and sql like '%autoincrement%'").empty()
                          ? "\n"
                          : " autoincrement\n");
      // Sorted by name because a column added by a migration may stand at another place than in a
      // new table, which is no difference here.
      out += rows("select name, type, \"notnull\", dflt_value, pk from pragma_table_info('" + table + "') order by name");
      for (std::string index : split(rows("select name, \"unique\" from pragma_index_list('" + table + "') order by name"))) {
        const std::string name = index.substr(0, index.find('|'));
        // Indexes that SQLite makes for constraints are named after their table and a number. They
        // are reduced to "auto", so that sqlite_autoindex_versions_1|1 reads as auto|1, while
        // named indexes must match by name.
        out += "index " + (name.rfind("sqlite_autoindex_", 0) == 0 ? std::string("auto") : name) +
               index.substr(index.find('|')) + ": " +
               rows("select name from pragma_index_info('" + name + "') order by seqno");
      }
    }
    return out;
  }
  // The leading 0 makes a missing row read as version 0. The error text of a missing settings
  // table gives 0 too, since stoi stops at the first character that is no digit.
  int version() { return std::stoi("0" + one("select value from settings where section = 'db' and key = 'version'")); }

 private:
  // Returns the parts that end in a line break, so "a\nb\n" gives a and b. Text after the last
  // break would be dropped, but rows() ends each row with one.
  static std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      parts.push_back(text.substr(start, end - start));
    }
    return parts;
  }
  sqlite3 *db_ = nullptr;
};

// Builds the database of the given version, then runs extra on it to bend it into a special case.
// Its connection is closed on return, before the engine opens the file.
void loadFixture(int version, const std::string &dbPath, const std::string &extra = "") {
  const std::string sql = kxtest::readFile(fixturePath(version));
  // A script that cannot be read would otherwise leave a database without tables, and the test
  // would fail later for a reason hard to see.
  ASSERT_FALSE(sql.empty()) << fixturePath(version);
  Peek peek(dbPath);
  peek.exec(sql);
  if (!extra.empty()) peek.exec(extra);
}

/* The content every migration keeps, read alike from every version: the
 * folder scan finds entries the provider never confirmed again, so only
 * confirmed files count; member addresses and roles as the early steps
 * normalise them. */
std::string content(Peek &peek) {
  // What the steps change on purpose is evened out or left out. The lowest state bit of a box is
  // masked because the rewrite of files sets it anew, role 2 reads as 4 because step 17 turns it
  // into that, and the row of role 2 is skipped because step 14 deletes it. The state, folder and
  // object name of files are not read at all. A step that changes any other value read here makes
  // the comparison fail.
  return peek.rows("select id, microTime, providerUrl, serverId, name, description, boxKey, email, accessCode, "
                   "state & ~0x1 from boxes order by id") +
         peek.rows("select id, boxId, serverId, case roleId when 2 then 4 else roleId end, trim(email), name, notes "
                   "from users order by id") +
         peek.rows("select id, microTime, boxId, nodeId, serverId, name, perms from files "
                   "where serverId not in (0, -1) order by id") +
         peek.rows("select id, microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, "
                   "cipher, state from versions order by id") +
         peek.rows("select * from events order by id") + peek.rows("select id, boxLangId, perms from roles where id != 2");
}

// The uid expected for a box with this provider id, made from kUrl, a colon and the number. A
// failed hash gives "", which then does not match.
std::string zb32Uid(int64_t serverId) {
  return vu::takeText(tkSha1((kUrl + ":" + std::to_string(serverId)).c_str(), 21)).value_or("");
}

/* The schema of a new file. */
std::string freshSchema(settings *ctx, const TempDir &dir) {
  const std::string path = dir / "fresh.sqlite";
  // No script is loaded here, so the tables found afterwards are those dbOpen itself puts into a
  // new file.
  auto db = kx::dbOpen(ctx, path, true);
  kx::dbClose(db);
  Peek peek(path);
  return peek.schema();
}

/* The unpublishing poster of the tests: records each call; fails while
 * `fail` is set. */
struct PostLog {
  std::vector<std::string> calls;
  bool fail = false;
} g_posts;

// Writes the four ids as box/file/node/server. The poster is a plain function without a context of
// its own, so the log has to be a global. A call is noted even when it is made to fail.
int32_t recordPost(settings *, int64_t boxId, int64_t fileId, int64_t nodeId, int64_t serverId) {
  g_posts.calls.push_back(std::to_string(boxId) + "/" + std::to_string(fileId) + "/" + std::to_string(nodeId) + "/" +
                          std::to_string(serverId));
  return g_posts.fail ? VXEC_NO_INTERNET : VXEC_OK;
}

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the calls and the fail flag left by the test before.
    g_posts = {};
    kx::setUnpublishPoster(recordPost);
  }
  // Puts the engine's own poster back, also after a test that has set none at all.
  void TearDown() override { kx::setUnpublishPoster(kx::postUnpublishedFile); }
};

// One step: the script of version `from` is loaded and migrated up to `step`, which skips a number
// where there is no such version, as from 1 to 3. A null setup is passed over, but check is called
// without a test and must be set. Both get the folder of the instance, not the one that holds the
// database.
struct StepCase {
  int from;
  int step;
  std::function<void(const TempDir &)> setup;
  std::function<void(Peek &, const TempDir &)> check;
};

// Each case migrates twice: first by its own step alone, so that check sees the database just
// after it, then through the remaining steps to the current version.
TEST_F(SchemaTest, EveryStepMigratesItsFixtureAndTheChainEndsAtTheNewSchema) {
  const std::string uid1 = zb32Uid(17), uid2 = zb32Uid(18);
  const std::vector<StepCase> cases = {
      {0, 1, nullptr, [](Peek &p, const TempDir &) { EXPECT_TRUE(p.hasTable("settings")); }},
      {1, 3, nullptr,
       [](Peek &p, const TempDir &) {
         EXPECT_EQ(p.rows("select email from users order by id"),
                   "me@example.com\nbob@example.com\nme@example.com\nme@example.com\n");
       }},
      {3, 4, nullptr, [](Peek &p, const TempDir &) { EXPECT_EQ(p.one("select sum(state) from users"), "0"); }},
      {4, 5, nullptr, [](Peek &p, const TempDir &) { EXPECT_FALSE(p.hasTable("pushQueue")); }},
      {5, 7, nullptr, [](Peek &p, const TempDir &) { EXPECT_TRUE(p.hasTable("nameBoxId")); }},
      {7, 8, nullptr,
       [](Peek &p, const TempDir &) {
         // SQLite does not let such an automatic index be dropped on its own, so its absence shows
         // that the table was rebuilt. The named index checked next takes over.
         EXPECT_FALSE(p.hasTable("sqlite_autoindex_versions_1"));
         EXPECT_TRUE(p.hasTable("uniqueObjectNameFileId"));
         EXPECT_FALSE(p.hasTable("tmp"));
       }},
      {8, 9, nullptr, [](Peek &p, const TempDir &) { EXPECT_TRUE(p.hasTable("iobjectName")); }},
      {9, 10, nullptr, [](Peek &p, const TempDir &) { EXPECT_TRUE(p.hasTable("iServerId")); }},
      {10, 11, nullptr, [](Peek &p, const TempDir &) { EXPECT_TRUE(p.hasTable("iFileId")); }},
      {11, 12, nullptr,
       [](Peek &p, const TempDir &) { EXPECT_EQ(p.one("select count(*) from boxes where invTemplate = ''"), "3"); }},
      {12, 13,
       [](const TempDir &dir) {
         // Only box 1 gets a cache folder, so the step must also manage with box 2, which has none
         // to move.
         mkdir((dir / "cache").c_str(), 0755);
         mkdir((dir / ("cache/" + kHexUid1)).c_str(), 0755);
         kxtest::writeFile(dir / ("cache/" + kHexUid1 + "/ob"), "cached");
       },
       [&](Peek &p, const TempDir &dir) {
         EXPECT_EQ(p.rows("select uid from boxes order by id"), uid1 + "\n" + uid2 + "\n\n") << "box 3 has no provider id";
         EXPECT_EQ(kxtest::readFile(dir / ("cache/" + uid1 + "/ob")), "cached");
         EXPECT_FALSE(vuIsDir((dir / ("cache/" + kHexUid1)).c_str()));
       }},
      {13, 14, nullptr, [](Peek &p, const TempDir &) { EXPECT_EQ(p.one("select count(*) from roles where id = 2"), "0"); }},
      {14, 15, nullptr,
       [](Peek &p, const TempDir &) {
         // Exactly one post: file 3 of box 1, at node 7 with server id 103.
         EXPECT_EQ(g_posts.calls, std::vector<std::string>{"1/3/7/103"});
         // The file is at 100610 before the step, as the test of failing posts below shows. Bits
         // 0x600 are cleared and the rest stays, which gives 100010.
         EXPECT_EQ(p.one("select printf('%x', state) from files where id = 3"), "100010");
       }},
      {15, 16, nullptr,
       [](Peek &p, const TempDir &) { EXPECT_EQ(p.one("select count(*) from files where state & 0xf00 != 0"), "0"); }},
      {16, 17, nullptr, [](Peek &p, const TempDir &) { EXPECT_EQ(p.one("select roleId from users where id = 2"), "4"); }},
      {17, 18, nullptr, [](Peek &p, const TempDir &) { EXPECT_EQ(p.one("select count(*) from users where meta = ''"), "4"); }},
      {18, 19, nullptr,
       [](Peek &p, const TempDir &) { EXPECT_EQ(p.one("select count(*) from boxes where providerVersion = ''"), "3"); }},
      {19, 20, nullptr,
       [](Peek &p, const TempDir &) {
         // The ids are kept and 4 is missing. Entry 3 lies in folder 2, which itself lies in
         // folder 1, and points to version 2.
         EXPECT_EQ(p.rows("select id, folderId, objectName, versionId, printf('%x', state) from files order by id"),
                   "1|0|u20-1|0|0\n2|1|u20-2|0|0\n3|2|u20-3|2|100000\n5|0|u20-5|0|0\n")
             << "the entry never posted is left out; roots have no folder";
         EXPECT_FALSE(p.hasTable("filesV"));
         EXPECT_FALSE(p.hasTable("filesbak"));
         EXPECT_FALSE(p.hasTable("files2"));
         EXPECT_FALSE(p.hasTable("iobjectName"));
         // The lowest state bit marks a box as corrupted, and a sound database must not get it.
         EXPECT_EQ(p.one("select sum(state & 1) from boxes"), "0");
       }},
      {20, 22, nullptr, [](Peek &p, const TempDir &) { EXPECT_FALSE(p.hasTable("boxesbak")); }},
      {22, 23, nullptr, [](Peek &p, const TempDir &) { EXPECT_FALSE(p.hasTable("usersbak")); }},
      {23, 24, nullptr, [](Peek &p, const TempDir &) { EXPECT_TRUE(p.hasTable("iFolderId")); }},
      {24, 25, nullptr, [](Peek &p, const TempDir &) { EXPECT_TRUE(p.hasTable("iFileId")); }},
      {25, 26, nullptr, [](Peek &p, const TempDir &) { EXPECT_FALSE(p.hasTable("events2")); }},
  };
  // The table whose create statement must hold autoincrement after the step of that number. The
  // keys have to match the steps in the cases above.
  const std::map<int, const char *> autoIncOf = {{22, "boxes"}, {23, "users"}, {24, "files"}, {25, "versions"}, {26, "events"}};

  TempDir dir;
  Instance instance(dir.path());
  ASSERT_EQ(instance.rc(), 0);
  const std::string fresh = freshSchema(instance.get(), dir);
  for (const StepCase &c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step) + " from version " + std::to_string(c.from));
    // The check of step 15 compares the whole list, so posts made by the chain of an earlier case
    // must be gone.
    g_posts.calls.clear();
    TempDir work;
    const std::string path = work / "koravel.sqlite";
    loadFixture(c.from, path);
    Peek peek(path);
    // Read before the engine touches the file, as this is what the end of the chain is measured
    // against.
    const std::string before = content(peek);
    // Cases that start before version 13 move cache folders in the same instance folder, so
    // whatever an earlier case left there is removed first.
    vuFolderRemove((dir / "cache").c_str());
    if (c.setup) c.setup(dir);

    auto db = kx::dbOpen(instance.get(), path, true);
    // Goes no further than this step, otherwise check would see the work of later ones, such as
    // tables rebuilt once more.
    ASSERT_EQ(kx::dbUpdateTo(instance.get(), db.get(), c.step), 0);
    EXPECT_EQ(peek.version(), c.step);
    c.check(peek, dir);
    if (autoIncOf.count(c.step) != 0) {
      EXPECT_NE(peek.one(std::string("select sql from sqlite_master where name = '") + autoIncOf.at(c.step) + "'")
                    .find("autoincrement"),
                std::string::npos);
    }
    ASSERT_EQ(kx::dbDoUpdates(instance.get(), db.get()), 0);
    kx::dbClose(db);
    EXPECT_EQ(peek.version(), kx::kSchemaVersion);
    EXPECT_EQ(peek.schema(), fresh);
    EXPECT_EQ(content(peek), before) << "nothing is lost on the way to the current version";
    // Boxes 1 and 2 have a provider id and end with a uid of 32 characters. Box 3 has no id and
    // keeps an empty one.
    EXPECT_EQ(peek.one("select count(*) from boxes where length(uid) = 32"), "2");
  }
}

TEST_F(SchemaTest, FileAtCurrentVersionIsNotWritten) {
  TempDir dir;
  Instance instance(dir.path());
  ASSERT_EQ(instance.rc(), 0);
  const std::string path = dir / "current.sqlite";
  auto db = kx::dbOpen(instance.get(), path, true);
  Peek peek(path);
  // Gives content() a row to compare. It goes through the other connection, so it does not count
  // in the changes of the engine's own.
  peek.exec("insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u/', 'n', 'k', 'e', 'c')");
  const std::string before = peek.rows("select type, name, sql from sqlite_master order by name") + content(peek);
  // SQLite counts here the rows this connection has inserted, updated or deleted. Changes of the
  // schema are not among them, hence the comparison of sqlite_master as well.
  const int changes = sqlite3_total_changes(db->con);
  EXPECT_EQ(kx::dbDoUpdates(instance.get(), db.get()), 0);
  EXPECT_EQ(sqlite3_total_changes(db->con), changes);
  kx::dbClose(db);
  EXPECT_EQ(peek.rows("select type, name, sql from sqlite_master order by name") + content(peek), before);
}

TEST_F(SchemaTest, NewerDamagedAndForeignFilesAreRefusedUntouched) {
  // The value 2x starts with a digit, so it is refused only if the whole text is checked and not
  // just the number at its start.
  const struct {
    const char *what;
    int fixture; /* -1: no fixture */
    const char *sql;
    int32_t code;
  } cases[] = {
      {"newer version", 25, "update settings set value = '27' where key = 'version'", VXEC_OUTDATED_CLIENT},
      {"version not a number", 25, "update settings set value = '2x' where key = 'version'", VXEC_CANNOT_OPEN_DB},
      {"foreign file", -1, "create table recipes (id integer primary key, title text); insert into recipes values (1, 'x')",
       VXEC_CANNOT_OPEN_DB},
      {"unversioned file lacking tables", 0, "drop table events", VXEC_CANNOT_OPEN_DB},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "koravel.sqlite";
    // Without a script the file is the empty one that Peek creates below, and the SQL of the case
    // fills it.
    if (c.fixture >= 0) loadFixture(c.fixture, path);
    Peek peek(path);
    peek.exec(c.sql);
    const std::string before = peek.rows("select type, name, sql from sqlite_master order by name") +
                               (peek.hasTable("settings") ? peek.rows("select * from settings") : "");
    Instance instance(dir.path());
    EXPECT_EQ(instance.rc(), c.code);
    EXPECT_EQ(peek.rows("select type, name, sql from sqlite_master order by name") +
                  (peek.hasTable("settings") ? peek.rows("select * from settings") : ""),
              before);
  }
}

TEST_F(SchemaTest, FailedCacheFolderMoveUndoesTheMovesAndIsTriedAgain) {
  TempDir dir;
  const std::string path = dir / "koravel.sqlite";
  loadFixture(12, path);
  const std::string uid1 = zb32Uid(17), uid2 = zb32Uid(18);
  // The cache folder comes first because mkdir makes one level at a time. The last entry is the
  // name the folder of box 2 is to be moved to.
  for (const std::string &folder : {std::string("cache"), "cache/" + kHexUid1, "cache/" + kHexUid2, "cache/" + uid2}) {
    mkdir((dir / folder).c_str(), 0755);
  }
  kxtest::writeFile(dir / ("cache/" + kHexUid1 + "/ob1"), "one");
  // A folder can be renamed onto an empty one but not onto one with content, so this file is what
  // makes the second move fail.
  kxtest::writeFile(dir / ("cache/" + uid2 + "/in-the-way"), "x");
  {
    // The scope ends this instance before the next one opens the same folder.
    Instance instance(dir.path());
    EXPECT_EQ(instance.rc(), VXEC_DB_ERROR);
  }
  Peek peek(path);
  EXPECT_EQ(peek.version(), 12);
  // The database must go back together with the folders: if only one of them did, the uids would
  // name folders that are not there.
  EXPECT_EQ(peek.rows("select uid from boxes where id < 3 order by id"), kHexUid1 + "\n" + kHexUid2 + "\n");
  EXPECT_EQ(kxtest::readFile(dir / ("cache/" + kHexUid1 + "/ob1")), "one") << "the first move is undone";
  EXPECT_FALSE(vuIsDir((dir / ("cache/" + uid1)).c_str()));

  // With the obstacle gone, a plain new start has to finish the migration without further repair.
  vuFolderRemove((dir / ("cache/" + uid2)).c_str());
  Instance again(dir.path());
  ASSERT_EQ(again.rc(), 0);
  EXPECT_EQ(peek.rows("select uid from boxes where id < 3 order by id"), uid1 + "\n" + uid2 + "\n");
  EXPECT_EQ(kxtest::readFile(dir / ("cache/" + uid1 + "/ob1")), "one");
  EXPECT_TRUE(vuIsDir((dir / ("cache/" + uid2)).c_str()));
}

TEST_F(SchemaTest, PublishedFileThatCannotBeUnpublishedStopsTheMigration) {
  const struct {
    const char *what;
    bool poster, fail;
    const char *extra;
  } cases[] = {
      {"no box protocol client", false, false, ""},
      {"post fails", true, true, ""},
      {"file of a missing box", true, false, "update files set boxId = 9 where id = 3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The null poster stands for an engine that cannot post at all. TearDown restores the usual
    // one.
    kx::setUnpublishPoster(c.poster ? recordPost : nullptr);
    g_posts.fail = c.fail;
    TempDir dir;
    loadFixture(14, dir / "koravel.sqlite", c.extra);
    Instance instance(dir.path());
    EXPECT_EQ(instance.rc(), VXEC_DB_ERROR);
    Peek peek(dir / "koravel.sqlite");
    // The step must not be counted as done, and below, the file must keep its published bits, so
    // that a later start tries again.
    EXPECT_EQ(peek.version(), 14);
    EXPECT_EQ(peek.one("select printf('%x', state) from files where id = 3"), "100610");
  }
}

TEST_F(SchemaTest, FilesRewriteMarksTheBoxOfAnEntryWithoutFolderCorrupted) {
  TempDir dir;
  // The new entry is named as lying in a folder "lost", for which the rewrite is expected to find
  // no entry.
  loadFixture(19, dir / "koravel.sqlite",
              "insert into files (id, microTime, boxId, nodeId, serverId, name, perms, objectName, state) "
              "values (6, 5000, 2, 7, 106, 'lost/x.txt', 0x2000, '', 0)");
  Instance instance(dir.path());
  ASSERT_EQ(instance.rc(), 0);
  Peek peek(dir / "koravel.sqlite");
  EXPECT_EQ(peek.rows("select id, state & 1 from boxes order by id"), "1|0\n2|1\n3|0\n");
  // The entry itself is kept and gets folder 0, the value roots have. Only the mark on box 2 tells
  // the difference.
  EXPECT_EQ(peek.one("select folderId from files where id = 6"), "0");
}

/* A database left by a build that rebuilt tables outside a transaction,
 * interrupted at various points: put back with nothing lost. */
TEST_F(SchemaTest, LeftoversOfAnUntransactedRebuildArePutBack) {
  const struct {
    const char *what;
    int fixture;
    const char *sql;
  } cases[] = {
      {"versions renamed to tmp, new table made", 7,
       "alter table versions rename to tmp; create table versions (id integer primary key not null, microTime integer "
       "null, fileId integer not null, nodeId integer default 0, serverId integer default 0, size integer not null, "
       "modDate integer not null, chkSum text not null, userId integer not null, parent text default '', objectName "
       "text default '', cipher text default '', state integer default 0)"},
      {"boxes renamed away before the copy took its place", 20,
       "create table boxes2 (id integer primary key autoincrement not null, name text); alter table boxes rename to "
       "boxesbak"},
      {"files in place, old table never dropped", 23,
       "create table files2 (id integer primary key autoincrement not null, folderId integer not null, microTime "
       "integer null, boxId integer not null, nodeId integer default 0, serverId integer default 0, name text not "
       "null, perms integer not null, objectName text default '', versionId integer default 0, state integer default "
       "0); insert into files2 select * from files; alter table files rename to filesbak; alter table files2 rename "
       "to files"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "koravel.sqlite";
    loadFixture(c.fixture, path);
    Peek peek(path);
    // Read before the SQL of the case, which renames or replaces tables that content() selects
    // from.
    const std::string before = content(peek);
    peek.exec(c.sql);
    Instance instance(dir.path());
    ASSERT_EQ(instance.rc(), 0);
    EXPECT_EQ(peek.version(), kx::kSchemaVersion);
    EXPECT_EQ(content(peek), before);
    // Every leftover name is checked in every case, since the later steps rebuild tables under
    // these names too.
    for (const char *table : {"tmp", "boxes2", "boxesbak", "files2", "filesbak"}) EXPECT_FALSE(peek.hasTable(table));
    // An index follows its table through a rename and goes when that table is dropped, so this one
    // must belong to the table now in place.
    EXPECT_TRUE(peek.hasTable("iFolderId"));
  }
}

/* The engine ended between two statements of a step (engine_host's hook
 * _exits there): the step is rolled back whole, and the next start
 * completes the migration with every row. */
TEST_F(SchemaTest, RebuildInterruptedInAnotherProcessIsCompletedByTheNextStart) {
  // The stored version is that of the last step completed before the exit. The chain starts at 7,
  // so boxes renamed in the step from 20 to 22 leave 20 behind.
  const struct {
    const char *after;
    int storedVersion;
  } cases[] = {
      {"alter table versions rename to tmp", 7},
      {"alter table files rename to filesbak", 19},
      {"alter table boxes rename to boxesbak", 20},
      {"insert into files2 (id, folderId, microTime, boxId, nodeId, serverId, name, perms, objectName, versionId, "
       "state) select id, folderId, microTime, boxId, nodeId, serverId, name, perms, objectName, versionId, state "
       "from files",
       23},
      {"drop table if exists versionsbak", 24},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.after);
    TempDir dir;
    const std::string path = dir / "koravel.sqlite";
    /* engine_host has no box protocol client to unpublish with. */
    loadFixture(7, path, "update files set state = state & ~0x400");
    std::string before;
    {
      // Closed before the host starts, so that the other process has the file to itself.
      Peek peek(path);
      before = content(peek);
    }
    kxtest::HostProcess host({dir.path(), "--exit-after", c.after});
    // The code 9 comes from the hook's exit and shows that the statement was reached. A host that
    // ran through or failed otherwise would end differently.
    EXPECT_EQ(host.waitExit(), 9) << host.stderrText();
    {
      // The first read after the sudden end makes SQLite discard the unfinished transaction, so
      // these checks see what the next start will find.
      Peek peek(path);
      EXPECT_EQ(peek.version(), c.storedVersion);
      for (const char *table : {"boxes", "users", "files", "versions", "events"}) EXPECT_TRUE(peek.hasTable(table));
      EXPECT_FALSE(peek.hasTable("tmp"));
      EXPECT_FALSE(peek.hasTable("filesbak"));
      EXPECT_FALSE(peek.hasTable("boxesbak"));
    }
    // The same folder without the hook. Its reply to the creation of the instance must carry rc 0
    // before it is told to stop.
    kxtest::HostProcess next({dir.path()});
    const auto created = next.lineWith("{\"reply\":\"new\"");
    ASSERT_TRUE(created.has_value());
    EXPECT_NE(created->find("\"rc\":0"), std::string::npos) << *created;
    next.command("stop");
    // The process has to be gone before the file is read, so that the result is what it left on
    // disk.
    EXPECT_EQ(next.waitExit(), 0);
    Peek peek(path);
    EXPECT_EQ(peek.version(), kx::kSchemaVersion);
    EXPECT_EQ(content(peek), before);
  }
}

}  // namespace
