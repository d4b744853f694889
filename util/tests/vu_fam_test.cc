#include "fam/vu_fam.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fam/vu_fam_testing.h"
#include "vu_log.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 20s;

struct Seen {
  int32_t type;
  std::string src;
  std::string dst;
  Clock::time_point at;
};

/* Keeps every event the monitor hands over. */
class Recorder {
 public:
  static void handler(vuFamEvent *event, ptr context) {
    auto *self = static_cast<Recorder *>(context);
    if (self->closed.load()) self->late.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(self->mutex_);
      self->events_.push_back({event->eventType, event->srcPath != nullptr ? event->srcPath : "",
                               event->dstPath != nullptr ? event->dstPath : "", Clock::now()});
      self->cv_.notify_all();
      if (!self->holdAt_.empty() && self->holdAt_ == event->srcPath) {
        /* Keeps the monitor from examining anything more until let go. */
        self->held_ = true;
        self->cv_.notify_all();
        self->cv_.wait_for(lock, kDeadline, [self] { return self->holdAt_.empty(); });
        self->held_ = false;
      }
    }
    vuFamEventFree(event);
  }

  /* The handler stops at the event for `path` until letGo(). */
  void holdAt(const std::string &path) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdAt_ = path;
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [this] { return held_; });
  }
  void letGo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      holdAt_.clear();
    }
    cv_.notify_all();
  }

  bool waitFor(const std::function<bool(const std::vector<Seen> &)> &done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return done(events_); });
  }

  bool waitEvent(int32_t type, const std::string &src, const std::string &dst = "") {
    return waitFor([&](const auto &events) { return count(events, type, src, dst) > 0; });
  }

  static size_t count(const std::vector<Seen> &events, int32_t type, const std::string &src,
                      const std::string &dst = "") {
    size_t n = 0;
    for (const Seen &e : events) n += e.type == type && e.src == src && (dst.empty() || e.dst == dst);
    return n;
  }

  std::vector<Seen> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::string dump() {
    std::string out;
    for (const Seen &e : events()) out += std::string(vuFamEventTypeString(e.type)) + " " + e.src + " " + e.dst + "\n";
    return out;
  }

  std::atomic<bool> closed{false};
  std::atomic<int> late{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> events_;
  std::string holdAt_;
  bool held_ = false;
};

/* A real folder tree with a monitor on root/; outside/ lies beside it. A
 * sentinel file in root/ marks the end of a step: its deletion is reported
 * after every deletion parked before it. */
class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char *level = std::getenv("VX_FAM_TEST_LOG"))
      vuSetLogger(vuStdErrLogSink, static_cast<uint32_t>(std::atoi(level)), nullptr, false, false);
    std::string templ = (fs::temp_directory_path() / "vufam.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    write(root_ / "sentinel", "s");
  }

  void TearDown() override {
    rec_.letGo();
    monitor_ = vuFamKillMonitor(monitor_);
    if (std::getenv("VX_FAM_TEST_LOG")) vuStopLogger();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void start() {
    monitor_ = vuFamMonitorFilePath(root_.c_str(), "famTest", Recorder::handler, &rec_);
    ASSERT_NE(monitor_, nullptr) << vuLastError();
  }

  /* Deletes the sentinel and waits for its deletion to be reported. */
  void settle() {
    fs::remove(root_ / "sentinel");
    ASSERT_TRUE(rec_.waitEvent(vuFamDeleted, p("sentinel"))) << rec_.dump();
  }

  std::string p(const std::string &rel) const { return (root_ / rel).string(); }

  /* The files d0/f36 and d0/sub/g, and the empty folders d1 and d2. */
  void makeFoldersToMove() {
    fs::create_directories(root_ / "d0" / "sub");
    fs::create_directories(root_ / "d1");
    fs::create_directories(root_ / "d2");
    write(root_ / "d0" / "f36", "x");
    write(root_ / "d0" / "sub" / "g", "y");
  }

  static void write(const fs::path &path, const std::string &text, const char *mode = "w") {
    FILE *f = std::fopen(path.c_str(), mode);
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  fs::path base_, root_, outside_;
  Recorder rec_;
  vuFamCtx monitor_ = nullptr;
};

TEST_F(MonitorTest, RenameInsideTheTreeIsOneMove) {
  write(root_ / "a.txt", "a");
  start();
  fs::rename(root_ / "a.txt", root_ / "b.txt");
  ASSERT_TRUE(rec_.waitEvent(vuFamMoved, p("a.txt"), p("b.txt"))) << rec_.dump();
  settle();
  const auto events = rec_.events();
  size_t about = 0;
  for (const Seen &e : events) about += e.src == p("a.txt") || e.src == p("b.txt");
  EXPECT_EQ(about, 1u) << rec_.dump();
}

TEST_F(MonitorTest, DeletionIsReportedAfterTheCleanersDelayInNfc) {
  const std::string nfd = "cafe\xCC\x81.txt", nfc = "caf\xC3\xA9.txt";
  write(root_ / nfd, "x");
  start();
  const auto removed = Clock::now();
  fs::remove(root_ / nfd);
  ASSERT_TRUE(rec_.waitEvent(vuFamDeleted, p(nfc))) << rec_.dump();
  const auto events = rec_.events();
  for (const Seen &e : events)
    if (e.src == p(nfc)) {
      EXPECT_GE(e.at - removed, 1900ms) << "latency and the cleaner's delay";
    }
  EXPECT_EQ(rec_.dump(), "deleted " + p(nfc) + " \n");
}

TEST_F(MonitorTest, MovingOutIsADeletionAndMovingInACreation) {
  write(root_ / "leaving.txt", "x");
  write(outside_ / "coming.txt", "y");
  start();
  fs::rename(root_ / "leaving.txt", outside_ / "leaving.txt");
  fs::rename(outside_ / "coming.txt", root_ / "coming.txt");
  ASSERT_TRUE(rec_.waitEvent(vuFamDeleted, p("leaving.txt"))) << rec_.dump();
  ASSERT_TRUE(rec_.waitEvent(vuFamModified, p("coming.txt"))) << rec_.dump();
  const auto events = rec_.events();
  ASSERT_EQ(Recorder::count(events, vuFamCreated, p("coming.txt")), 1u) << rec_.dump();
  for (const Seen &e : events) EXPECT_NE(e.type, vuFamMoved) << rec_.dump();
}

TEST_F(MonitorTest, SavingThroughATemporaryFileIsOneMoveAndNoDeletion) {
  write(root_ / "doc.txt", "version 1");
  write(root_ / "sheet.txt", "version 1");
  start();
  /* Written and renamed at once: the temporary name is never seen. */
  write(root_ / "doc.txt.tmp", "version 2");
  fs::rename(root_ / "doc.txt.tmp", root_ / "doc.txt");
  /* Written, reported, then renamed. */
  write(root_ / "sheet.txt.tmp", "version 2");
  ASSERT_TRUE(rec_.waitEvent(vuFamCreated, p("sheet.txt.tmp"))) << rec_.dump();
  fs::rename(root_ / "sheet.txt.tmp", root_ / "sheet.txt");
  ASSERT_TRUE(rec_.waitEvent(vuFamMoved, p("sheet.txt.tmp"), p("sheet.txt"))) << rec_.dump();
  settle();
  const auto events = rec_.events();
  EXPECT_EQ(Recorder::count(events, vuFamMoved, p("doc.txt.tmp"), p("doc.txt")), 1u) << rec_.dump();
  EXPECT_EQ(Recorder::count(events, vuFamMoved, p("sheet.txt.tmp"), p("sheet.txt")), 1u) << rec_.dump();
  for (const char *name : {"doc.txt", "doc.txt.tmp", "sheet.txt", "sheet.txt.tmp"})
    EXPECT_EQ(Recorder::count(events, vuFamDeleted, p(name)), 0u) << name << "\n" << rec_.dump();
}

TEST_F(MonitorTest, ADeletedFileIsNotTheSourceOfTheNextSave) {
  /* ext4 hands the freed inode number to the next new file at once. */
  write(root_ / "A.txt", "a");
  struct stat before {};
  ASSERT_EQ(stat((root_ / "A.txt").c_str(), &before), 0);
  start();
  fs::remove(root_ / "A.txt");
  write(root_ / "C.txt.tmp", "c");
  struct stat reused {};
  ASSERT_EQ(stat((root_ / "C.txt.tmp").c_str(), &reused), 0);
  fs::rename(root_ / "C.txt.tmp", root_ / "C.txt");
  ASSERT_TRUE(rec_.waitEvent(vuFamDeleted, p("A.txt"))) << rec_.dump();
  ASSERT_TRUE(rec_.waitFor([&](const auto &events) {
    return Recorder::count(events, vuFamMoved, p("C.txt.tmp"), p("C.txt")) +
               Recorder::count(events, vuFamCreated, p("C.txt")) > 0;
  })) << rec_.dump();
  for (const Seen &e : rec_.events())
    if (e.type == vuFamMoved) {
      EXPECT_NE(e.src, p("A.txt")) << rec_.dump();
    }
  if (before.st_ino != reused.st_ino) GTEST_LOG_(INFO) << "the inode number was not reused this time";
}

TEST_F(MonitorTest, NewFolderIsReportedAndItsFilesKeepTheirPathsThroughARename) {
  start();
  fs::create_directories(root_ / "d" / "sub");
  write(root_ / "d" / "f1", "1");
  write(root_ / "d" / "sub" / "f2", "2");
  ASSERT_TRUE(rec_.waitEvent(vuFamCreated, p("d"))) << rec_.dump();

  write(root_ / "d" / "f1", "+", "a");
  ASSERT_TRUE(rec_.waitEvent(vuFamModified, p("d/f1"))) << rec_.dump();

  fs::rename(root_ / "d", root_ / "e");
  ASSERT_TRUE(rec_.waitEvent(vuFamMoved, p("d"), p("e"))) << rec_.dump();
  write(root_ / "e" / "f1", "+", "a");
  write(root_ / "e" / "sub" / "f2", "+", "a");
  ASSERT_TRUE(rec_.waitEvent(vuFamModified, p("e/f1"))) << rec_.dump();
  ASSERT_TRUE(rec_.waitEvent(vuFamModified, p("e/sub/f2"))) << rec_.dump();

  /* Changed and renamed within one batch. */
  write(root_ / "e" / "f1", "+", "a");
  fs::rename(root_ / "e", root_ / "g");
  ASSERT_TRUE(rec_.waitEvent(vuFamMoved, p("e"), p("g"))) << rec_.dump();
  ASSERT_TRUE(rec_.waitEvent(vuFamModified, p("g/f1"))) << rec_.dump();
  settle();
  const auto events = rec_.events();
  for (const char *known : {"e/f1", "e/sub/f2", "g/f1"})
    EXPECT_EQ(Recorder::count(events, vuFamCreated, p(known)), 0u) << known << "\n" << rec_.dump();
  for (const Seen &e : events)
    if (e.type == vuFamDeleted) {
      EXPECT_EQ(e.src, p("sentinel")) << rec_.dump();
    }
}

TEST_F(MonitorTest, FolderMovedInIsOneCreationAndItsFilesAreKnown) {
  fs::create_directories(outside_ / "m" / "s");
  write(outside_ / "m" / "f", "f");
  write(outside_ / "m" / "s" / "g", "g");
  start();
  fs::rename(outside_ / "m", root_ / "m");
  ASSERT_TRUE(rec_.waitEvent(vuFamCreated, p("m"))) << rec_.dump();
  write(root_ / "m" / "s" / "g", "+", "a");
  ASSERT_TRUE(rec_.waitEvent(vuFamModified, p("m/s/g"))) << rec_.dump();
  const auto events = rec_.events();
  EXPECT_EQ(events.size(), 2u) << rec_.dump();
}

TEST_F(MonitorTest, ARenameInAFolderThatMovedOnBeforeItWasExaminedStaysAMove) {
  fs::create_directories(root_ / "d0");
  fs::create_directories(root_ / "d1");
  write(root_ / "d0" / "f36", "x");
  start();
  /* The handler holds the monitor at the gate's event, so the batches after
   * it are examined only when the disk has moved on. */
  rec_.holdAt(p("gate"));
  write(root_ / "gate", "g");
  ASSERT_TRUE(rec_.waitHeld()) << rec_.dump();
  fs::rename(root_ / "d0" / "f36", root_ / "d0" / "n1002");
  write(root_ / "d0" / "fresh", "new");
  /* Pacing, not a check: lets the stream hand the rename over in a batch of
   * its own before the folder moves. */
  std::this_thread::sleep_for(2s);
  fs::rename(root_ / "d0", root_ / "d1" / "n1003");
  rec_.letGo();
  settle();
  const auto events = rec_.events();
  EXPECT_EQ(Recorder::count(events, vuFamMoved, p("d0/f36"), p("d0/n1002")), 1u) << rec_.dump();
  EXPECT_EQ(Recorder::count(events, vuFamMoved, p("d0"), p("d1/n1003")), 1u) << rec_.dump();
  EXPECT_EQ(Recorder::count(events, vuFamCreated, p("d1/n1003/fresh")) +
                Recorder::count(events, vuFamCreated, p("d0/fresh")),
            1u)
      << rec_.dump();
  for (const char *gone : {"d0/f36", "d0/n1002", "d1/n1003/f36", "d1/n1003/n1002", "d1/n1003"})
    EXPECT_EQ(Recorder::count(events, vuFamDeleted, p(gone)), 0u) << gone << "\n" << rec_.dump();
}

TEST_F(MonitorTest, WhatMovesOutOfANewFolderBeforeTheReceiverLooksIsFollowedByMoves) {
  fs::create_directories(outside_ / "d" / "sub");
  write(outside_ / "d" / "sub" / "f", "f");
  start();
  /* The handler holds at the new folder's creation: the monitor has taken
   * in what the folder holds, the receiver has not looked into it yet. */
  rec_.holdAt(p("d"));
  fs::rename(outside_ / "d", root_ / "d");
  ASSERT_TRUE(rec_.waitHeld()) << rec_.dump();
  fs::rename(root_ / "d" / "sub", root_ / "placed");
  fs::rename(root_ / "placed", root_ / "final");
  rec_.letGo();
  settle();
  /* A receiver that found "d" empty learns "final" only from the moves. */
  std::string at = p("d/sub");
  for (const Seen &e : rec_.events()) {
    if (e.type == vuFamMoved && e.src == at) at = e.dst;
    if (e.type == vuFamDeleted) {
      EXPECT_EQ(e.src, p("sentinel")) << rec_.dump();
    }
  }
  EXPECT_EQ(at, p("final")) << rec_.dump();
}

TEST_F(MonitorTest, NamesSeenInANewFolderAndRenamedAtOnceAreReportedGone) {
  fs::create_directories(outside_ / "d");
  fs::create_directories(outside_ / "e");
  start();
  rec_.holdAt(p("d"));
  fs::rename(outside_ / "d", root_ / "d");
  fs::rename(outside_ / "e", root_ / "e");
  ASSERT_TRUE(rec_.waitHeld()) << rec_.dump();
  /* The monitor took "d" in empty and holds before "e". The receiver looks
   * into "d" once "tmp" and "file" are there; both are renamed before the
   * monitor reads of them: "tmp" in place, "file" into "e", which the monitor
   * then takes in with "file" under its new name. */
  fs::create_directories(root_ / "d" / "tmp");
  write(root_ / "d" / "file", "f");
  std::set<std::string> seen{p("d"), p("d/tmp"), p("d/file")};
  fs::rename(root_ / "d" / "tmp", root_ / "d" / "final");
  fs::rename(root_ / "d" / "file", root_ / "e" / "x");
  rec_.letGo();
  settle();
  for (const Seen &e : rec_.events()) {
    if (e.type == vuFamDeleted) seen.erase(e.src);
    if (e.type == vuFamMoved && seen.erase(e.src) != 0) seen.insert(e.dst);
    if (e.type == vuFamCreated) seen.insert(e.src);
  }
  EXPECT_EQ(seen.count(p("d/tmp")) + seen.count(p("d/file")), 0u) << rec_.dump();
  EXPECT_EQ(seen.count(p("d/final")), 1u) << rec_.dump();
}

TEST_F(MonitorTest, ASaveOverAPathIsReportedWhenTheNewFileGotTheOldFilesInodeNumber) {
  /* ext4 hands a freed inode number to the next new file: a file saved
   * through a temporary right after the path's old file went mostly carries
   * the very number the monitor knows for the path, and a save through a
   * second name of the same file always does. Each way is tried until the
   * number came back once. */
  const auto saveAs = [this](const fs::path &tmp, const std::string &text) {
    write(tmp, text);
    struct stat st {};
    EXPECT_EQ(stat(tmp.c_str(), &st), 0);
    fs::rename(tmp, root_ / "c.txt");
    return st.st_ino;
  };
  const struct {
    const char *how;
    std::function<ino_t(const std::string &text)> save;
  } cases[] = {
      {"removed, then saved through a temporary",
       [&](const std::string &text) {
         fs::remove(root_ / "c.txt");
         return saveAs(root_ / ".saving", text);
       }},
      {"set aside for a copy that took its place, removed, then saved through a temporary",
       [&](const std::string &text) {
         fs::rename(root_ / "c.txt", root_ / "c.txt.aside");
         write(root_ / "c.txt.copy", "placed copy");
         fs::rename(root_ / "c.txt.copy", root_ / "c.txt");
         fs::remove(root_ / "c.txt.aside");
         return saveAs(root_ / ".saving", text);
       }},
      {"saved through a second name of the same file",
       [&](const std::string &text) {
         fs::create_hard_link(root_ / "c.txt", root_ / ".saving");
         fs::remove(root_ / "c.txt");
         return saveAs(root_ / ".saving", text);
       }},
  };
  constexpr int kRounds = 10;
  write(root_ / "c.txt", "first");
  start();
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    bool reused = false;
    for (int i = 0; i < kRounds && !reused; ++i, ++round) {
      struct stat old {};
      ASSERT_EQ(stat((root_ / "c.txt").c_str(), &old), 0);
      /* The receiver is held while the disk changes, so the monitor looks
       * at the paths of the round only once all is done. */
      const std::string gate = "gate" + std::to_string(round);
      rec_.holdAt(p(gate));
      write(root_ / gate, "g");
      ASSERT_TRUE(rec_.waitHeld()) << rec_.dump();
      const size_t before = rec_.events().size();
      reused = c.save("saved in round " + std::to_string(round)) == old.st_ino;
      rec_.letGo();
      EXPECT_TRUE(rec_.waitFor([&](const auto &events) {
        for (size_t k = before; k < events.size(); ++k)
          if (events[k].src == p("c.txt") || events[k].dst == p("c.txt")) return true;
        return false;
      })) << "round " << round << (reused ? " (the inode number came back)" : "") << "\n"
          << rec_.dump();
    }
    if (!reused) GTEST_LOG_(INFO) << "the inode number never came back in " << kRounds << " rounds";
  }
}

/* An object renamed away while a new object takes its name, both before
 * the monitor looks: the stream names the old name first (at its first
 * change), with the new object there already under another inode. The
 * object that was known there is the one at the rename's new path: one
 * move, then the newcomer as created; nothing is reported deleted, and
 * what was known below the old name is known below the new one. */
TEST_F(MonitorTest, AnObjectRenamedAwayWhileANewOneTakesItsNameIsAMoveAndACreation) {
  const struct {
    const char *how;
    const char *name;
    bool folder;
  } cases[] = {{"a folder", "A", true}, {"a file", "f.txt", false}};
  fs::create_directories(root_ / "A" / "s");
  write(root_ / "A" / "f.txt", "f");
  write(root_ / "A" / "s" / "g.txt", "g");
  write(root_ / "f.txt", "old file");
  start();
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.how);
    const std::string name = c.name, away = name + ".1";
    /* The receiver is held while the disk changes, so the monitor looks at
     * the paths only once all is done. */
    const std::string gate = "gate" + std::to_string(round++);
    rec_.holdAt(p(gate));
    write(root_ / gate, "g");
    ASSERT_TRUE(rec_.waitHeld()) << rec_.dump();
    const size_t before = rec_.events().size();
    fs::rename(root_ / name, root_ / away);
    if (c.folder) {
      fs::create_directory(root_ / name);
      write(root_ / name / "other.txt", "other");
    } else {
      write(root_ / name, "new file");
    }
    rec_.letGo();
    ASSERT_TRUE(rec_.waitEvent(vuFamMoved, p(name), p(away))) << rec_.dump();
    ASSERT_TRUE(rec_.waitEvent(vuFamCreated, p(name))) << rec_.dump();
    /* What was known below the old name went along; the newcomer's content
     * is known in its place. */
    if (c.folder) {
      fs::rename(root_ / away / "f.txt", root_ / away / "h.txt");
      fs::rename(root_ / name / "other.txt", root_ / name / "o2.txt");
      ASSERT_TRUE(rec_.waitEvent(vuFamMoved, p(away + "/f.txt"), p(away + "/h.txt"))) << rec_.dump();
      ASSERT_TRUE(rec_.waitEvent(vuFamMoved, p(name + "/other.txt"), p(name + "/o2.txt"))) << rec_.dump();
    }
    write(root_ / "sentinel", "s");
    settle();
    const auto events = rec_.events();
    std::vector<Seen> mine(events.begin() + static_cast<long>(before), events.end());
    EXPECT_EQ(Recorder::count(mine, vuFamMoved, p(name), p(away)), 1u) << rec_.dump();
    EXPECT_EQ(Recorder::count(mine, vuFamCreated, p(name)), 1u) << rec_.dump();
    EXPECT_EQ(Recorder::count(mine, vuFamCreated, p(away)), 0u) << rec_.dump();
    size_t gone = 0;
    for (const Seen &e : mine) {
      gone += e.type == vuFamDeleted && e.src != p("sentinel") && e.src.rfind(p(gate), 0) != 0;
    }
    EXPECT_EQ(gone, 0u) << rec_.dump();
    const auto moved = std::find_if(mine.begin(), mine.end(), [&](const Seen &e) { return e.type == vuFamMoved; });
    const auto made = std::find_if(mine.begin(), mine.end(),
                                   [&](const Seen &e) { return e.type == vuFamCreated && e.src == p(name); });
    EXPECT_LT(moved - mine.begin(), made - mine.begin()) << "the move is told first\n" << rec_.dump();
  }
}

/* The lines the library logs while a test runs, from any thread. */
class LogLines {
 public:
  LogLines() {
    {
      std::lock_guard<std::mutex> lock(mutex());
      lines().clear();
    }
    vuSetLogger(sink, VU_LOG_DBUG, nullptr, false, false);
  }
  ~LogLines() { vuStopLogger(); }
  static size_t count(const std::string &part) {
    std::lock_guard<std::mutex> lock(mutex());
    size_t n = 0;
    for (const std::string &line : lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  static ::testing::AssertionResult waitFor(const std::string &part) {
    return vxtest::Eventually([&] { return count(part) != 0; }, kDeadline);
  }

 private:
  static void sink(ptr, uint32_t, trans_chars line) {
    if (line == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex());
    lines().emplace_back(line);
  }
  static std::mutex &mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string> &lines() {
    static std::vector<std::string> l;
    return l;
  }
};

TEST_F(MonitorTest, TheCleanerSleepsWhileNothingIsParkedAndEndsWhenStopped) {
  for (const bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "a deletion pending" : "idle");
    LogLines log;
    write(root_ / "doomed", "x");
    start();
    ASSERT_TRUE(LogLines::waitFor("starting"));
    if (!pending) {
      std::this_thread::sleep_for(1500ms); /* room for a wake-up to show up */
      EXPECT_EQ(LogLines::count("Running on bucket"), 0u) << "nothing parked, nothing to do";
    }
    fs::remove(root_ / "doomed");
    ASSERT_TRUE(LogLines::waitFor("putting path: '" + p("doomed") + "'"));
    if (!pending) {
      ASSERT_TRUE(rec_.waitEvent(vuFamDeleted, p("doomed"))) << rec_.dump();
      EXPECT_GT(LogLines::count("Running on bucket"), 0u);
    }
    /* The cleaner is in a wait without limit (idle) or until the next
     * second (a deletion pending); stopping wakes it either way, so it ends
     * by itself instead of being cancelled after the 5 s grace. */
    auto stopped = std::async(std::launch::async, [this] { return vuFamKillMonitor(monitor_); });
    ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(stopped.get(), nullptr);
    monitor_ = nullptr;
    EXPECT_EQ(LogLines::count("Fam cleaner thread famTest has been shut down"), 1u);
    EXPECT_EQ(LogLines::count("timed out and was killed"), 0u);
  }
}

/* The stream reads a folder's move only after the monitor examined renames
 * in that folder (a loaded machine): the renamed paths are gone with the
 * folder, and wait for its move, however late it is read, instead of being
 * reported deleted and then created at the folder's new place. */
TEST_F(MonitorTest, RenamesInAFolderWhoseMoveIsReadLateStayMoves) {
  makeFoldersToMove();
  start();
  vu::fam::FsEventStream *stream = vu::fam::monitorStream(monitor_);
  ASSERT_NE(stream, nullptr);
  rec_.holdAt(p("gate"));
  write(root_ / "gate", "g");
  ASSERT_TRUE(rec_.waitHeld()) << rec_.dump();
  const uint64_t begun = stream->batchesBegun();
  fs::rename(root_ / "d0" / "f36", root_ / "d0" / "n1002");
  fs::rename(root_ / "d0" / "sub" / "g", root_ / "d0" / "sub" / "h");
  /* The renames are read into a batch; the folder's move stays with the
   * kernel until the reader goes on. */
  ASSERT_TRUE(vxtest::Eventually([&] { return stream->batchesBegun() > begun; }, kDeadline));
  stream->pauseReading(true);
  fs::rename(root_ / "d0", root_ / "d1" / "n1003");
  LogLines log;
  rec_.letGo();
  const auto deleted = [&] {
    const auto events = rec_.events();
    return Recorder::count(events, vuFamDeleted, p("d0/n1002")) + Recorder::count(events, vuFamDeleted, p("d0/sub/h"));
  };
  const auto waits = [&](const char *rel) {
    std::string line = "'";
    line += p(rel);
    line += "' waits for the news of its folder";
    return LogLines::count(line) != 0;
  };
  ASSERT_TRUE(
      vxtest::Eventually([&] { return deleted() != 0 || (waits("d0/n1002") && waits("d0/sub/h")); }, kDeadline));
  EXPECT_EQ(deleted(), 0u) << rec_.dump();
  stream->pauseReading(false);
  settle();
  const auto events = rec_.events();
  EXPECT_EQ(Recorder::count(events, vuFamMoved, p("d0/f36"), p("d0/n1002")), 1u) << rec_.dump();
  EXPECT_EQ(Recorder::count(events, vuFamMoved, p("d0/sub/g"), p("d0/sub/h")), 1u) << rec_.dump();
  EXPECT_EQ(Recorder::count(events, vuFamMoved, p("d0"), p("d1/n1003")), 1u) << rec_.dump();
  for (const Seen &e : events) {
    if (e.type == vuFamCreated) {
      EXPECT_EQ(e.src, p("gate")) << rec_.dump();
    }
    if (e.type == vuFamDeleted) {
      EXPECT_EQ(e.src, p("sentinel")) << rec_.dump();
    }
  }
}

/* Renames and the moves of the folders they were made in, read at once into
 * one batch: when the monitor examines a rename, the disk has moved on with
 * its folder, and the stream names one path of the pair where it was before
 * that move and the other where it is after. Each rename is still one move:
 * nothing is reported deleted, nothing created. */
struct BatchRenames {
  const char *name;
  std::vector<std::pair<const char *, const char *>> renames; /* in this order, relative to the root */
  std::vector<std::pair<const char *, const char *>> files;   /* where each file was, where it ends */
};

const BatchRenames kBatchRenames[] = {
    {"InTheirFolderWhichThenMoves",
     {{"d0/f36", "d0/n1002"}, {"d0/sub/g", "d0/sub/h"}, {"d0", "d1/n1003"}},
     {{"d0/f36", "d1/n1003/n1002"}, {"d0/sub/g", "d1/n1003/sub/h"}}},
    {"IntoAnotherFolderAndBothFoldersMove",
     {{"d0/f36", "d2/x"}, {"d0", "d1/n1003"}, {"d2", "d1/n1004"}},
     {{"d0/f36", "d1/n1004/x"}, {"d0/sub/g", "d1/n1003/sub/g"}}},
};

void PrintTo(const BatchRenames &c, std::ostream *os) { *os << c.name; }

class BatchRenameTest : public MonitorTest, public ::testing::WithParamInterface<BatchRenames> {};

TEST_P(BatchRenameTest, RenamesInFoldersThatMovedOnWithinOneBatchStayMoves) {
  const BatchRenames &c = GetParam();
  makeFoldersToMove();
  start();
  vu::fam::FsEventStream *stream = vu::fam::monitorStream(monitor_);
  ASSERT_NE(stream, nullptr);
  /* The kernel holds every change until the reader goes on: they are read
   * at once, into one batch. */
  stream->pauseReading(true);
  for (const auto &[from, to] : c.renames) fs::rename(root_ / from, root_ / to);
  stream->pauseReading(false);
  settle();
  /* The receiver's view, applied in order: each file ends where it is,
   * having moved there. */
  const auto events = rec_.events();
  for (const auto &[was, is] : c.files) {
    std::string at = p(was);
    for (const Seen &e : events) {
      if (e.type != vuFamMoved) continue;
      if (at == e.src)
        at = e.dst;
      else if (at.starts_with(e.src + "/"))
        at = e.dst + at.substr(e.src.size());
    }
    EXPECT_EQ(at, p(is)) << rec_.dump();
  }
  for (const Seen &e : events) {
    EXPECT_NE(e.type, vuFamCreated) << rec_.dump();
    if (e.type == vuFamDeleted) {
      EXPECT_EQ(e.src, p("sentinel")) << rec_.dump();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MonitorTest, BatchRenameTest, ::testing::ValuesIn(kBatchRenames),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MonitorTest, HardLinksAreNotMoves) {
  write(root_ / "one", "x");
  ASSERT_EQ(link((root_ / "one").c_str(), (root_ / "two").c_str()), 0);
  start();
  write(root_ / "one", "+", "a");
  ASSERT_TRUE(rec_.waitEvent(vuFamModified, p("one"))) << rec_.dump();
  settle();
  for (const Seen &e : rec_.events()) EXPECT_NE(e.type, vuFamMoved) << rec_.dump();
}

TEST_F(MonitorTest, StopReturnsPromptlyAndNoEventFollows) {
  start();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) {
      const fs::path file = root_ / std::string("w").append(std::to_string(i % 20));
      if (i % 3 == 2) {
        std::error_code ec;
        fs::remove(file, ec);
      } else {
        write(file, "x", "a");
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(rec_.waitFor([](const auto &events) { return events.size() >= 5; }));
  EXPECT_FALSE(vuFamQuit(monitor_));
  const auto before = Clock::now();
  monitor_ = vuFamKillMonitor(monitor_);
  rec_.closed.store(true);
  EXPECT_EQ(monitor_, nullptr);
  EXPECT_LT(Clock::now() - before, 5s);
  std::this_thread::sleep_for(300ms); /* room for a stray call to show up */
  writing.store(false);
  writer.join();
  EXPECT_EQ(rec_.late.load(), 0);
  EXPECT_TRUE(vuFamQuit(nullptr));
  EXPECT_EQ(vuFamKillMonitor(nullptr), nullptr);
}

TEST_F(MonitorTest, AMissingFolderGivesNoMonitor) {
  EXPECT_EQ(vuFamMonitorFilePath((base_ / "missing").c_str(), "famTest", Recorder::handler, &rec_), nullptr);
  EXPECT_NE(std::string(vuLastError()).find("missing"), std::string::npos) << vuLastError();
  EXPECT_EQ(vuFamMonitorFilePath(nullptr, "famTest", Recorder::handler, &rec_), nullptr);
}

TEST(FamEvent, RecordsTextsAndLogLines) {
  const struct {
    int32_t type;
    const char *word;
  } words[] = {{vuFamCreated, "created"}, {vuFamDeleted, "deleted"}, {vuFamModified, "modified"},
               {vuFamMoved, "moved"},     {vuFamAttrib, "attrib"},   {3, "unknown"}};
  for (const auto &w : words) EXPECT_STREQ(vuFamEventTypeString(w.type), w.word);

  vuFamEvent *moved = vuFamEventNew(vuFamMoved, "/r/a", "/r/b");
  vuFamEvent *created = vuFamEventNew(vuFamCreated, "/r/c", nullptr);
  EXPECT_EQ(created->dstPath, nullptr);
  char *text = vuFamEventString(moved);
  EXPECT_STREQ(text, "famEvent type: moved file: [/r/a] dest: [/r/b]");
  std::free(text);
  text = vuFamEventString(created);
  EXPECT_STREQ(text, "famEvent type: created file: [/r/c]");
  std::free(text);

  static std::vector<std::string> lines;
  lines.clear();
  vuSetLogger([](ptr, uint32_t, trans_chars line) { if (line != nullptr) lines.emplace_back(line); }, VU_LOG_DBUG,
              nullptr, false, false);
  vuFamLogEvent(VU_LOG_INFO, moved, "got");
  vuFamLogEvent(VU_LOG_INFO, nullptr, "got");
  vuFamLogEvent(VU_LOG_INFO, created, "got");
  vuStopLogger();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("got famEvent type: moved file: [/r/a] dest: [/r/b]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("vu_fam_test.cc"), std::string::npos) << "the caller's position: " << lines[0];
  EXPECT_NE(lines[1].find("got famEvent (null)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("got famEvent type: created file: [/r/c]"), std::string::npos) << lines[2];

  EXPECT_EQ(vuFamEventFree(moved), nullptr);
  EXPECT_EQ(vuFamEventFree(created), nullptr);
  EXPECT_EQ(vuFamEventFree(nullptr), nullptr);
}

}  // namespace
