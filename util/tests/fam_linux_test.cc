/*
 * Runs FsEventStream on real folders and checks the batches of events that its callback delivers.
 * A typical test lays out files, starts a stream on root_, changes the tree and waits until the
 * expected entry turns up. The callback appends each batch under mutex_ and signals cv_; the tests
 * look at the batches inside waitFor, with the lock held, or through a snapshot() copy. Where a
 * test depends on a folder being watched already, it first waits for the watch count, because a
 * change made too early would test something else.
 */
#include "fam/linux/fam_linux.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

namespace {

namespace fs = std::filesystem;
using vu::fam::FsEvent;
using vu::fam::FsEventStream;
using namespace std::chrono_literals;

// Changes made well within this time are expected to land in one batch; tests about batch
// boundaries have to run longer than it.
constexpr auto kLatency = 200ms;
// An upper bound only: the waits return as soon as their condition holds, so the full time is
// spent only on a failure.
constexpr auto kDeadline = 10s;

/* A real folder tree under the temporary folder, watched by a stream whose
 * batches are kept for the test to look at. */
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and base_ can be
    // set only after the call.
    std::string templ = (fs::temp_directory_path() / "famlinux.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
    root_ = base_ / "root";
    // A sibling of the watched root, so a rename between the two crosses the edge of the watched
    // tree.
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  void TearDown() override {
    // The callback uses mutex_, cv_ and batches_, which are declared after stream_ and so are
    // destroyed before it. Stopping here ends the callbacks while those members still exist. The
    // pointer is null in tests that make no stream in it.
    if (stream_) stream_->stop();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void startStream() {
    std::string error;
    stream_ = FsEventStream::create(root_.string(), kLatency,
                                    [this](const std::vector<FsEvent> &batch) {
                                      std::lock_guard<std::mutex> lock(mutex_);
                                      batches_.push_back(batch);
                                      cv_.notify_all();
                                    },
                                    &error);
    ASSERT_TRUE(stream_) << error;
    ASSERT_TRUE(stream_->start(&error)) << error;
  }

  /* Polls until `done` holds over the batches received so far. */
  bool waitFor(const std::function<bool(const std::vector<std::vector<FsEvent>> &)> &done) {
    // `done` runs with mutex_ held, so it may keep pointers into batches_ while it runs, but it
    // must not call snapshot() or seen(), which would lock the same mutex again.
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kDeadline, [&] { return done(batches_); });
  }

  ::testing::AssertionResult waitWatches(size_t count) {
    // The watch count changes without a signal on cv_, so it is polled instead of waited for.
    return vxtest::Eventually([&] { return stream_->watchCount() == count; }, kDeadline);
  }

  /* The first entry for `path` in any batch, with its batch and slot. */
  struct Found {
    // Points into the vector given to find() and is valid only as long as that vector; keep the
    // snapshot in a variable if the entry is read later.
    const FsEvent *event = nullptr;
    size_t batch = 0;
    size_t slot = 0;
  };
  // An entry matches when all bits of `flags` are set in it, whatever else is set; the default 0
  // accepts any entry for the path.
  static Found find(const std::vector<std::vector<FsEvent>> &batches, const std::string &path,
                    uint32_t flags = 0) {
    for (size_t b = 0; b < batches.size(); ++b)
      for (size_t i = 0; i < batches[b].size(); ++i)
        if (batches[b][i].path == path && (batches[b][i].flags & flags) == flags) return {&batches[b][i], b, i};
    return {};
  }

  // Looks through every batch kept so far, so an entry that arrived before the call counts too.
  bool seen(const std::string &path, uint32_t flags) {
    return waitFor([&](const auto &b) { return find(b, path, flags).event != nullptr; });
  }

  static void writeFile(const fs::path &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }

  // Returns a copy, so a batch that arrives later cannot move the entries a test is looking at.
  std::vector<std::vector<FsEvent>> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }

  fs::path base_, root_, outside_;
  std::unique_ptr<FsEventStream> stream_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // One element per callback call, in order of arrival; guarded by mutex_.
  std::vector<std::vector<FsEvent>> batches_;
};

TEST_F(StreamTest, CreateThenWriteIsOneEntryWithTheFlagsOred) {
  startStream();
  // Creating, writing and closing follow each other far faster than kLatency, so the changes are
  // due in the same batch.
  writeFile(root_ / "a.txt", "hello");
  const std::string path = (root_ / "a.txt").string();
  ASSERT_TRUE(seen(path, vu::fam::kCreated));
  auto batches = snapshot();
  const Found f = find(batches, path);
  // The mask leaves room for other flags on the entry; only these three must all be set.
  EXPECT_EQ(f.event->flags & (vu::fam::kCreated | vu::fam::kModified | vu::fam::kIsFile),
            vu::fam::kCreated | vu::fam::kModified | vu::fam::kIsFile);
  size_t entries = 0;
  // Adds 1 for each entry with this path, in the batch of the creation only; a second entry there
  // would mean the changes were not merged.
  for (const auto &e : batches[f.batch]) entries += e.path == path;
  EXPECT_EQ(entries, 1u);

  ::chmod(path.c_str(), 0600);
  EXPECT_TRUE(seen(path, vu::fam::kInodeMetaMod));
  fs::remove(root_ / "a.txt");
  EXPECT_TRUE(seen(path, vu::fam::kRemoved | vu::fam::kIsFile));
}

TEST_F(StreamTest, RenameInsideTheTreeIsPairedOldPathFirst) {
  // Both files exist before the stream starts, so the write below is a plain change to a known
  // file.
  writeFile(root_ / "new.txt", "old target");
  writeFile(root_ / "doc.tmp", "x");
  startStream();
  /* The target changes first, so its entry would come before the old path's. */
  writeFile(root_ / "new.txt", "changed");
  fs::rename(root_ / "doc.tmp", root_ / "new.txt");
  const std::string from = (root_ / "doc.tmp").string(), to = (root_ / "new.txt").string();
  ASSERT_TRUE(waitFor([&](const auto &b) {
    const Found f = find(b, to, vu::fam::kRenamed);
    return f.event != nullptr && f.event->renamedFrom == from;
  }));
  auto batches = snapshot();
  const Found target = find(batches, to, vu::fam::kRenamed);
  const Found source = find(batches, from, vu::fam::kRenamed);
  ASSERT_NE(source.event, nullptr);
  EXPECT_EQ(source.batch, target.batch);
  // A receiver that works through the batch in order must meet the old path before the new one.
  EXPECT_LT(source.slot, target.slot);
  EXPECT_TRUE(target.event->flags & vu::fam::kModified) << "flags of the earlier write stay with the path";
}

TEST_F(StreamTest, RenameHalvesStayTogetherAcrossManyBatches) {
  writeFile(root_ / "f0", "x");
  startStream();
  // 60 renames with 7 ms between them take at least 420 ms, more than twice the 200 ms latency, so
  // batch boundaries fall among them.
  constexpr int kRenames = 60;
  for (int i = 1; i <= kRenames; ++i) {
    fs::rename(root_ / std::string("f").append(std::to_string(i - 1)), root_ / std::string("f").append(std::to_string(i)));
    std::this_thread::sleep_for(7ms);
  }
  const std::string last = (root_ / std::string("f").append(std::to_string(kRenames))).string();
  ASSERT_TRUE(seen(last, vu::fam::kRenamed));
  auto batches = snapshot();
  for (int i = 1; i <= kRenames; ++i) {
    const std::string from = (root_ / std::string("f").append(std::to_string(i - 1))).string();
    const std::string to = (root_ / std::string("f").append(std::to_string(i))).string();
    const Found target = find(batches, to, vu::fam::kRenamed);
    ASSERT_NE(target.event, nullptr) << to;
    EXPECT_EQ(target.event->renamedFrom, from);
    const Found source = find(batches, from, vu::fam::kRenamed);
    ASSERT_NE(source.event, nullptr) << from;
    /* f(i-1) may have two entries (made, then renamed away); the pairing is
     * in the batch of the target. */
    bool before = false;
    for (size_t s = 0; s < target.slot; ++s) before |= batches[target.batch][s].path == from;
    EXPECT_TRUE(before) << from << " before " << to;
  }
  // With a single batch there would have been no boundary at which a pair could be split.
  EXPECT_GT(batches.size(), 1u);
}

TEST_F(StreamTest, NewFoldersAreWatchedToTheirDepth) {
  startStream();
  ASSERT_TRUE(waitWatches(1));
  fs::create_directories(root_ / "a" / "b" / "c");
  ASSERT_TRUE(seen((root_ / "a").string(), vu::fam::kCreated | vu::fam::kIsDir));
  // One watch per folder: the root, a, a/b and a/b/c. The event for "a" alone does not show that
  // the deeper ones are watched, so the file is written only after this.
  ASSERT_TRUE(waitWatches(4));
  writeFile(root_ / "a" / "b" / "c" / "deep.txt", "x");
  EXPECT_TRUE(seen((root_ / "a" / "b" / "c" / "deep.txt").string(), vu::fam::kCreated));
  fs::remove_all(root_ / "a");
  EXPECT_TRUE(seen((root_ / "a").string(), vu::fam::kRemoved | vu::fam::kIsDir));
  EXPECT_TRUE(waitWatches(1));
}

TEST_F(StreamTest, RenamedFolderKeepsItsWatchesUnderTheNewPaths) {
  fs::create_directories(root_ / "x" / "y");
  startStream();
  ASSERT_TRUE(waitWatches(3));
  fs::rename(root_ / "x", root_ / "z");
  ASSERT_TRUE(waitFor([&](const auto &b) {
    const Found f = find(b, (root_ / "z").string(), vu::fam::kRenamed | vu::fam::kIsDir);
    return f.event != nullptr && f.event->renamedFrom == (root_ / "x").string();
  }));
  // Read once, without polling: the watches for the root, the folder and its "y" must still be
  // there when the rename is reported, not dropped and added again later.
  EXPECT_EQ(stream_->watchCount(), 3u);
  writeFile(root_ / "z" / "y" / "f.txt", "x");
  EXPECT_TRUE(seen((root_ / "z" / "y" / "f.txt").string(), vu::fam::kCreated));
  // A watch that still held the old folder name would report the new file under x/y.
  EXPECT_EQ(find(snapshot(), (root_ / "x" / "y" / "f.txt").string()).event, nullptr);
}

TEST_F(StreamTest, EntriesBelowARenamedFolderFollowItInTheBatch) {
  fs::create_directories(root_ / "x");
  writeFile(root_ / "x" / "edited", "1");
  writeFile(root_ / "x" / "leaving", "1");
  startStream();
  ASSERT_TRUE(waitWatches(2));
  // Written while the folder is still "x", yet expected below as z/edited, since the folder's
  // rename falls in the same batch.
  writeFile(root_ / "x" / "edited", "2");
  fs::rename(root_ / "x" / "leaving", root_ / "left");
  fs::rename(root_ / "x", root_ / "z");
  ASSERT_TRUE(seen((root_ / "z").string(), vu::fam::kRenamed));
  auto batches = snapshot();
  const Found folder = find(batches, (root_ / "z").string(), vu::fam::kRenamed);
  const Found edited = find(batches, (root_ / "z" / "edited").string(), vu::fam::kModified);
  ASSERT_NE(edited.event, nullptr);
  EXPECT_EQ(edited.batch, folder.batch);
  // After the folder's own entry, so that "z" is known by the time something inside it is named.
  EXPECT_GT(edited.slot, folder.slot);
  EXPECT_EQ(find(batches, (root_ / "x" / "edited").string()).event, nullptr);
  /* The old half of the rename out of the folder keeps its name and its place. */
  const Found source = find(batches, (root_ / "x" / "leaving").string(), vu::fam::kRenamed);
  const Found target = find(batches, (root_ / "left").string(), vu::fam::kRenamed);
  ASSERT_NE(source.event, nullptr);
  ASSERT_NE(target.event, nullptr);
  EXPECT_EQ(target.event->renamedFrom, source.event->path);
  EXPECT_LT(source.slot, target.slot);
}

/* Folders made and renamed before the reader saw them being made: watching
 * them under the paths they were made with fails, and the rename must not
 * leave them unwatched. */
TEST_F(StreamTest, FoldersRenamedBeforeTheirCreationWasReadAreWatchedUnderTheNewPaths) {
  struct Case {
    const char *existing; /* a folder there before, or "" */
    const char *from;     /* made with "inner" inside, then renamed */
    const char *to;
  };
  // The first case renames within the root, the second into another watched folder. In the third
  // the folder exists and is watched already, so only "inner" is new.
  for (const Case &c : {Case{"", "made", "placed"}, Case{"", "made", "other/placed"},
                        Case{"kept", "kept", "placed"}}) {
    SCOPED_TRACE(c.to + std::string(" from ") + c.from);
    fs::remove_all(root_);
    fs::create_directories(root_ / "other");
    if (*c.existing != '\0') fs::create_directories(root_ / c.existing);
    {
      // The first and third cases both end at "placed", so an entry left from an earlier round
      // could satisfy the wait below.
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.clear();
    }
    startStream();
    ASSERT_TRUE(waitWatches(*c.existing != '\0' ? 3 : 2));
    // With reading paused, the creation and the rename both wait in the queue; when the creation
    // is read, its path is already gone.
    stream_->pauseReading(true);
    fs::create_directories(root_ / c.from / "inner");
    fs::rename(root_ / c.from, root_ / c.to);
    stream_->pauseReading(false);
    const std::string to = (root_ / c.to).string();
    ASSERT_TRUE(waitFor([&](const auto &b) {
      const Found f = find(b, to, vu::fam::kRenamed | vu::fam::kIsDir);
      return f.event != nullptr && f.event->renamedFrom == (root_ / c.from).string();
    }));
    /* The root, "other", the folder and its "inner". */
    EXPECT_TRUE(waitWatches(4)) << stream_->watchCount();
    writeFile(root_ / c.to / "inner" / "seen.txt", "x");
    EXPECT_TRUE(seen(to + "/inner/seen.txt", vu::fam::kCreated));
    // The next round deletes and rebuilds the root, which this stream must no longer be watching.
    stream_->stop();
  }
}

TEST_F(StreamTest, FoldersMovedOutLoseTheirWatchesAndMovedInGainThem) {
  fs::create_directories(root_ / "leaving" / "sub");
  fs::create_directories(outside_ / "coming" / "sub" / "sub2");
  startStream();
  ASSERT_TRUE(waitWatches(3));

  fs::rename(root_ / "leaving", outside_ / "left");
  ASSERT_TRUE(seen((root_ / "leaving").string(), vu::fam::kRenamed | vu::fam::kIsDir));
  // Wait for the drop to the root alone before writing outside, or a watch about to be removed
  // could still report the file.
  ASSERT_TRUE(waitWatches(1));
  writeFile(outside_ / "left" / "sub" / "unseen.txt", "x");

  fs::rename(outside_ / "coming", root_ / "came");
  ASSERT_TRUE(waitFor([&](const auto &b) {
    const Found f = find(b, (root_ / "came").string(), vu::fam::kRenamed | vu::fam::kIsDir);
    // The old path lies outside the tree, so there is no source to name.
    return f.event != nullptr && f.event->renamedFrom.empty();
  }));
  ASSERT_TRUE(waitWatches(4));
  writeFile(root_ / "came" / "sub" / "sub2" / "seen.txt", "x");
  ASSERT_TRUE(seen((root_ / "came" / "sub" / "sub2" / "seen.txt").string(), vu::fam::kCreated));
  // seen.txt was written later and has arrived, so an event for unseen.txt would have had its
  // chance to show up by now.
  for (const auto &batch : snapshot())
    for (const auto &e : batch) EXPECT_EQ(e.path.find("unseen"), std::string::npos) << e.path;
}

TEST_F(StreamTest, RemovedRootIsReported) {
  startStream();
  fs::remove_all(root_);
  EXPECT_TRUE(seen(root_.string(), vu::fam::kRootChanged));
  EXPECT_TRUE(waitWatches(0));
}

TEST_F(StreamTest, MissingRootFailsToStart) {
  std::string error;
  auto stream = FsEventStream::create((base_ / "missing").string(), kLatency, [](const auto &) {}, &error);
  // A missing folder is no error for create(); only start() touches it and reports the failure.
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->start(&error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST_F(StreamTest, StopJoinsPromptlyAndNoCallbackFollows) {
  // The callback, the writer and the test thread share these counters. They are declared before
  // the stream, so they outlive it.
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  std::atomic<int> calls{0};
  std::string error;
  auto stream = FsEventStream::create(root_.string(), 50ms,
                                      [&](const auto &) {
                                        // `stopped` is set only after stop() has returned, so a
                                        // callback that finds it set began too late.
                                        if (stopped.load()) late.fetch_add(1);
                                        calls.fetch_add(1);
                                        std::this_thread::sleep_for(30ms); /* a slow receiver */
                                      },
                                      &error);
  ASSERT_TRUE(stream && stream->start(&error)) << error;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) {
      writeFile(root_ / std::string("w").append(std::to_string(i % 50)), "x");
      std::this_thread::sleep_for(1ms);
    }
  });
  // Waiting for three calls makes sure that stop() interrupts a stream in full flow, with a slow
  // callback and new changes every millisecond or so.
  ASSERT_TRUE(vxtest::Eventually([&] { return calls.load() >= 3; }, kDeadline));

  const auto before = std::chrono::steady_clock::now();
  stream->stop();
  stopped.store(true);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  std::this_thread::sleep_for(200ms); /* room for a stray callback to show up */
  // The writer runs on through the 200 ms above, four times this stream's latency, so a reader
  // still alive would have had something to report.
  writing.store(false);
  writer.join();
  EXPECT_EQ(late.load(), 0);
  // A second stop() must return without harm.
  stream->stop();
}

}  // namespace
