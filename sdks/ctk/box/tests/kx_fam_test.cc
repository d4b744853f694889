/*
 * The fam thread: events to markings on a real box folder (file and folder
 * changes, moves, symbolic links, lost events), the rescan schedule, and on a
 * started instance with the real folder monitor: a change marks its folder,
 * a box-folder rename gives 240, a periodic rescan starts when the engine
 * clock reaches its time, and a vanished box root keeps its boxes until it
 * is back.
 */
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kx_activity.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fam.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "vu_file.h"
#include "vxec.h"

using kxtest::Instance;
using kxtest::TempDir;

namespace {

/* Folder ids of the fixture's box "box" (id 1) and "other" (id 2). */
enum : int64_t { kRoot = 101, kDocs = 102, kSub = 103, kPics = 104, kOtherRoot = 201 };

class KxFam : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(inst_.rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_.get(), nullptr);
    ASSERT_EQ(vuMkdir((root_ + "/box/docs/sub").c_str(), 0755, true), VXEC_OK);
    ASSERT_EQ(vuMkdir((root_ + "/box/pics").c_str(), 0755, true), VXEC_OK);
    ASSERT_EQ(vuMkdir((root_ + "/other").c_str(), 0755, true), VXEC_OK);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
    std::vector<std::string> sql;
    for (int id : {1, 2}) {
      sql.push_back("insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode) values (" +
                    std::to_string(id) + ", 'https://p.example/', " + std::to_string(id + 16) + ", 'uid" +
                    std::to_string(id) + "', '" + (id == 1 ? "box" : "other") + "', 'k', 'me@x.example', 'c')");
      sql.push_back("insert into users (boxId, roleId, email) values (" + std::to_string(id) + ", 5, 'me@x.example')");
    }
    struct Folder {
      int64_t id, boxId;
      const char *name;
    } folders[] = {{kRoot, 1, ""}, {kDocs, 1, "docs"}, {kSub, 1, "docs/sub"}, {kPics, 1, "pics"}, {kOtherRoot, 2, ""}};
    for (const Folder &f : folders) {
      sql.push_back("insert into files (id, folderId, boxId, serverId, name, perms, objectName) values (" +
                    std::to_string(f.id) + ", 0, " + std::to_string(f.boxId) + ", " + std::to_string(f.id + 1000) +
                    ", '" + f.name + "', " + std::to_string(0x4000) + ", 'o" + std::to_string(f.id) + "')");
    }
    sql.push_back("insert into files (id, folderId, boxId, serverId, name, perms, objectName) values (105, 102, 1, "
                  "1105, 'docs/old.txt', 8192, 'o105')");
    kx::dbExec(kx::threadDb(ctx_), sql);
  }

  void openQueue() {
    ctx_->e->actdb = kx::dbMemOpen(ctx_, "actdb", {});
    kx::createActivies(ctx_);
  }

  /* The queue's rows: folder id to (background, folderChange, timeStamp set). */
  struct Mark {
    int64_t id;
    int32_t background, folderChange;
    bool settling;
    bool operator==(const Mark &o) const {
      return id == o.id && background == o.background && folderChange == o.folderChange && settling == o.settling;
    }
  };
  std::vector<Mark> marks() {
    static const char *const sql =
        "select id, background, folderChange, timeStamp from activity order by id";
    kx::Stmt *st = dbPrepare(ctx_->e->actdb.get(), &sql);
    std::vector<Mark> out;
    while (dbNextRow(st) == SQLITE_ROW)
      out.push_back({kx::dbColInt64(st, 0), kx::dbColInt(st, 1), kx::dbColInt(st, 2),
                     kx::dbColInt64(st, 3) != 0 && kx::dbColInt64(st, 3) != kx::dbColInt64(st, 0)});
    kx::dbFinish(st);
    return out;
  }

  void handle(int32_t kind, const std::string &src, const std::string &dst = "") {
    std::unique_ptr<vuFamEvent, kx::FamEventFree> ev(
        vuFamEventNew(kind, (root_ + "/" + src).c_str(), dst.empty() ? nullptr : (root_ + "/" + dst).c_str()));
    kx::famProcessor(ctx_, ev.get());
  }

  int64_t boxCount() {
    static const char *const sql = "select count(*) from boxes";
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &sql);
    dbNextRow(st);
    const int64_t n = kx::dbColInt64(st, 0);
    kx::dbFinish(st);
    return n;
  }

  TempDir dir_;
  std::string root_ = dir_ / "root";
  Instance inst_{dir_ / "config"};
  settings *ctx_ = nullptr;
};

TEST_F(KxFam, ChangesMarkTheirFolders) {
  openQueue();
  kxtest::writeFile(root_ + "/box/docs/a.txt", "x");
  ASSERT_EQ(vuMkdir((root_ + "/box/docs/new").c_str(), 0755, false), VXEC_OK);
  ASSERT_EQ(symlink("/etc", (root_ + "/box/docs/link").c_str()), 0);
  kxtest::writeFile(root_ + "/box/pics/p.jpg", "x");
  kxtest::writeFile(root_ + "/box/top.txt", "x");
  struct Case {
    const char *what;
    int32_t kind;
    const char *src, *dst;
    std::vector<Mark> expect;
  } cases[] = {
      {"a file saved in docs", vuFamModified, "box/docs/a.txt", "", {{kDocs, 0, 0, true}}},
      {"a new folder in docs", vuFamCreated, "box/docs/new", "", {{kDocs, 0, 1, true}}},
      /* Its run may have read it before a file moved into it, which the
       * monitor took in with it, without an event. */
      {"a folder reported new that the database knows", vuFamCreated, "box/docs/sub", "",
       {{kDocs, 0, 1, true}, {kSub, 0, 1, true}}},
      {"a deleted file the database knows", vuFamDeleted, "box/docs/old.txt", "", {{kDocs, 0, 0, true}}},
      {"a deleted folder the database knows", vuFamDeleted, "box/docs/sub", "", {{kDocs, 0, 1, true}}},
      {"a file moved between folders", vuFamMoved, "box/docs/gone.jpg", "box/pics/p.jpg",
       {{kDocs, 0, 0, true}, {kPics, 0, 0, true}}},
      {"a file renamed within docs", vuFamMoved, "box/docs/b.txt", "box/docs/a.txt", {{kDocs, 0, 0, true}}},
      {"a file in the box's top folder", vuFamModified, "box/top.txt", "", {{kRoot, 0, 0, true}}},
      /* What was put into it before the monitor watched it has no event. */
      {"the box's folder appearing", vuFamCreated, "box", "", {{kRoot, 0, 1, true}}},
      {"a symbolic link", vuFamCreated, "box/docs/link", "", {}},
      {"a path outside every box", vuFamModified, "nobox/a.txt", "", {}},
      {"an ignored name", vuFamModified, "box/docs/.DS_Store", "", {}},
  };
  for (const Case &c : cases) {
    kx::dbExec(ctx_->e->actdb.get(), {"delete from activity"});
    handle(c.kind, c.src, c.dst == nullptr ? "" : c.dst);
    const std::vector<Mark> got = marks();
    EXPECT_EQ(got.size(), c.expect.size()) << c.what;
    for (size_t i = 0; i < got.size() && i < c.expect.size(); ++i) EXPECT_TRUE(got[i] == c.expect[i]) << c.what;
  }
}

TEST_F(KxFam, LostEventsRescanTheAffectedBox) {
  openQueue();
  handle(vuFamDropped, "box/docs");
  std::vector<Mark> got = marks();
  ASSERT_EQ(got.size(), 4u);
  for (const Mark &m : got) {
    EXPECT_LT(m.id, kOtherRoot) << "only box 1";
    EXPECT_EQ(m.background, 1);
  }
  EXPECT_TRUE(ctx_->e->famLost.load());
  kx::dbExec(ctx_->e->actdb.get(), {"delete from activity"});
  handle(vuFamDropped, "");
  EXPECT_EQ(marks().size(), 5u) << "lost at the root: every box";
}

TEST(KxFamSchedule, RescansByNetworkModeAndWantedFiles) {
  struct Case {
    int64_t mode, wanted;
    bool lost;
    sec_t after;
  } cases[] = {
      {KXB_nm_None, 0, false, 0},       {KXB_nm_None, 50000, false, 0},   {KXB_nm_None, 0, true, 120},
      {KXB_nm_Lazy, 0, false, 120},     {KXB_nm_Standard, 0, false, 60},  {KXB_nm_Standard, 9998, false, 60},
      {KXB_nm_Standard, 9999, false, 60}, {KXB_nm_Standard, 10000, false, 120},
      {KXB_nm_Aggressive, 25000, false, 90},
  };
  for (const Case &c : cases) {
    const sec_t next = kx::nextScanTime(c.mode, c.wanted, 1000, c.lost);
    EXPECT_EQ(next == 0 ? 0 : next - 1000, c.after) << c.mode << " " << c.wanted;
  }
}

TEST_F(KxFam, ScanRemovesOnlyBoxesWhoseFolderLeftAPresentRoot) {
  openQueue();
  ASSERT_EQ(vuFolderRemove((root_ + "/other").c_str()), VXEC_OK);
  kx::famScan(ctx_);
  EXPECT_EQ(boxCount(), 1) << "the folder of 'other' is gone from a present root";
  EXPECT_EQ(marks().size(), 4u) << "the folders of 'box' queued";

  ASSERT_EQ(vuFolderRemove(root_.c_str()), VXEC_OK);
  kx::famScan(ctx_);
  EXPECT_EQ(boxCount(), 1) << "a missing root removes nothing";
}

/* The monitor may tell of the file alone that took a box folder's place:
 * the folder is gone all the same, the box removed here and the user told. */
TEST_F(KxFam, AFileInPlaceOfABoxFolderIsTheFolderGone) {
  openQueue();
  ASSERT_EQ(vuFolderRemove((root_ + "/other").c_str()), VXEC_OK);
  kxtest::writeFile(root_ + "/other", "a file now\n");
  handle(vuFamModified, "other");
  EXPECT_EQ(boxCount(), 1);
  handle(vuFamCreated, "box/docs/a.txt");
  EXPECT_EQ(boxCount(), 1) << "files in a box folder are no box folder";
}

/* A started instance with the real monitor; folder threads do nothing. */
class KxFamLive : public KxFam {
 protected:
  void start() {
    ctx_->e->folderBody.store([](kx::folderCtx *s) { delete s; });
    ASSERT_EQ(kxSetEventCallback(inst_.get(), kxtest::Recorder::callback, &rec_), VXEC_OK);
    ASSERT_EQ(kxStart(inst_.get()), VXEC_OK);
    /* The start-up scan has queued every folder of both boxes. */
    ASSERT_TRUE(vxtest::Eventually([&] { return marks().size() == 5; }));
  }
  /* Stopped before the recorder goes: the dispatch thread calls it. */
  void TearDown() override { inst_.stop(); }
  bool foreground(int64_t id) {
    for (const Mark &m : marks())
      if (m.id == id && m.background == 0) return true;
    return false;
  }
  bool sawEvent(int32_t type, int64_t stuff, const std::string &text) {
    for (const kxtest::Event &ev : rec_.events())
      if (ev.type == type && ev.stuff == stuff && ev.text.find(text) != std::string::npos) return true;
    return false;
  }
  kxtest::Recorder rec_;
};

TEST_F(KxFamLive, AChangeOnDiskMarksItsFolder) {
  start();
  kxtest::writeFile(root_ + "/box/pics/new.jpg", "data");
  EXPECT_TRUE(vxtest::Eventually([&] { return foreground(kPics); }));
}

TEST_F(KxFamLive, ABoxFolderRenameRenamesTheBox) {
  start();
  ASSERT_EQ(rename((root_ + "/other").c_str(), (root_ + "/renamed").c_str()), 0);
  EXPECT_TRUE(vxtest::Eventually([&] { return sawEvent(kx::kEventBoxRename, 0x4000, "renamed/"); }));
  EXPECT_EQ(boxCount(), 2);
}

/* The engine clock's second as the rescan's log line gives it. */
std::string logTime(msec_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm parts {};
  localtime_r(&t, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

/* The fam thread sleeps until the rescan's time on the engine clock: a
 * clock moved short of it starts none, one moved onto it starts it then. */
TEST_F(KxFamLive, APeriodicRescanStartsWhenTheStoppedClockReachesItsTime) {
  constexpr msec_t kStart = 1'700'000'000'000;
  const msec_t due = kStart + kx::scanFactor(KXB_nm_Lazy) * 1000;
  kxtest::LogCapture log(VU_LOG_VERB);
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_NetworkMode), std::to_string(KXB_nm_Lazy).c_str(), nullptr),
            VXEC_OK);
  kx::setTestClock(ctx_, kStart);
  start();
  ASSERT_TRUE(vxtest::Eventually([&] { return log.has("Next scan for"); }));
  kx::setTestClock(ctx_, due - 1000);
  kx::setTestClock(ctx_, due);
  EXPECT_TRUE(vxtest::Eventually([&] { return log.has("Time to scan"); }));
  EXPECT_TRUE(log.has("Time to scan: " + logTime(due))) << "not before its time";
}

TEST_F(KxFamLive, AVanishedBoxRootKeepsItsBoxesUntilItIsBack) {
  start();
  ASSERT_EQ(vuFolderRemove(root_.c_str()), VXEC_OK);
  ASSERT_TRUE(vxtest::Eventually([&] { return sawEvent(kx::kEventWarning, VXEC_FOLDER_GONE, "root"); }));
  EXPECT_TRUE(ctx_->e->rootGone.load());
  /* Long enough for the monitor's deletions to have come and gone. */
  EXPECT_FALSE(vxtest::Eventually(
      [&] { return boxCount() != 2 || sawEvent(kx::kEventWarning, VXEC_BOX_FOLDER_GONE, ""); },
      std::chrono::seconds(3)))
      << "a box dropped while its root is gone";
  EXPECT_EQ(boxCount(), 2);

  /* Back whole, as a disk mounted again. */
  ASSERT_EQ(vuMkdir((dir_ / "staging/box").c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(vuMkdir((dir_ / "staging/other").c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(rename((dir_ / "staging").c_str(), root_.c_str()), 0);
  ASSERT_TRUE(vxtest::Eventually([&] { return !ctx_->e->rootGone.load(); }));
  kxtest::writeFile(root_ + "/box/again.txt", "x");
  EXPECT_TRUE(vxtest::Eventually([&] { return foreground(kRoot); })) << "watched again";
}

}  // namespace
