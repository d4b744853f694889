/*
 * A folder renamed, and a new folder made under its old name soon after:
 * alice renames A (holding f.txt and s/g.txt) to A.1 and makes a new A with
 * other.txt. The new A is another folder than the one her rows know by that
 * name: the known one moved (a rename event, no content sent again) and the
 * new one is new. Both sides end with exactly A.1/f.txt, A.1/s/g.txt and
 * A/other.txt, and alice's database with rows for exactly those, without a
 * restart. The gap between the rename and the new folder runs from none,
 * through the folder monitor's batching window, to past the settle time;
 * each gap also with alice's configuration folder full for a while, which
 * pauses her engine's work in the middle of it. The same with other renames
 * and a new folder at the top of the box meanwhile: they all arrive, and so
 * does a change made there after it.
 */
#include <sys/statvfs.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "e2e_harness.h"
#include "kx_events.h"
#include "small_fs.h"
#include "vxec.h"

namespace {

using e2e::Side;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char kBox[] = "shared";

struct Case {
  const char *name;
  std::chrono::milliseconds gap; /* between the rename and the new folder */
  bool pauseForRoom;             /* alice's configuration folder full meanwhile */
};

std::ostream &operator<<(std::ostream &out, const Case &c) { return out << c.name; }

/* Alice and bob in one box; alice's configuration folder on a small file
 * system of its own for the cases with a pause for room. */
class FolderIdentityE2e : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().pauseForRoom) {
      small_.emplace(aliceConf(), "48m");
      if (!small_->mounted()) GTEST_SKIP() << small_->why();
    }
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    const std::string uid = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid.empty());
    world_.bringIn(*alice_, uid, kBox, *bob_);
  }
  void TearDown() override {
    if (alice_ != nullptr) alice_->stop();
    small_.reset();
  }

  /* The provider's id of the shared box, from the requests seen. */
  long long serverId() {
    for (const auto &rec : world_.requests()) {
      if (rec.box_id != 0) return rec.box_id;
    }
    return 0;
  }

  std::string aliceConf() const { return world_.dir() + "/alice/conf"; }

  /* The paths in the box folder on `side`, relative to it. */
  std::set<std::string> tree(Side &side) { return e2e::treeOf(side.path(kBox), {}); }

  /* The names of alice's live rows of the box, its top folder left out. */
  std::set<std::string> aliceRows() {
    const std::string names = e2e::dbText(
        *alice_, "select group_concat(name, '|') from files where perms & " + std::to_string(kx::PermDeleted) +
                     " = 0 and name != ''");
    std::set<std::string> out;
    for (size_t at = 0; at <= names.size() && !names.empty();) {
      const size_t bar = std::min(names.find('|', at), names.size());
      out.insert(names.substr(at, bar - at));
      at = bar + 1;
    }
    return out;
  }

  e2e::World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  std::optional<vxtest::SmallFileSystem> small_;
};

TEST_P(FolderIdentityE2e, ANewFolderUnderARenamedFoldersOldNameIsAnotherFolder) {
  const Case &c = GetParam();
  e2e::putFile(alice_->path(kBox, "A/f.txt"), "file f\n", 1700000000);
  e2e::putFile(alice_->path(kBox, "A/s/g.txt"), "file g\n", 1700000100);
  for (const char *rel : {"A/f.txt", "A/s/g.txt"}) {
    ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, rel), e2e::fileSha1(alice_->path(kBox, rel)))) << rel;
  }
  const std::string filler = aliceConf() + "/filler";
  if (c.pauseForRoom) {
    ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
  }

  fs::rename(alice_->path(kBox, "A"), alice_->path(kBox, "A.1"));
  std::this_thread::sleep_for(c.gap);
  fs::create_directory(alice_->path(kBox, "A"));
  e2e::putFile(alice_->path(kBox, "A/other.txt"), "other\n", 1700000200);

  if (c.pauseForRoom) {
    const std::string where = R"(\"path\":\")" + aliceConf() + R"(\")";
    EXPECT_TRUE(e2e::waitUntil([&] {
      for (const e2e::HostEvent &ev : alice_->events()) {
        if (ev.type == kx::kEventError && ev.stuff == VXEC_CANT_WRITE && ev.text.find(where) != std::string::npos) {
          return true;
        }
      }
      return false;
    })) << "alice's engine was not told that her configuration folder is full";
    fs::remove(filler);
  }

  const std::set<std::string> expected = {"A", "A/other.txt", "A.1", "A.1/f.txt", "A.1/s", "A.1/s/g.txt"};
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "A/other.txt"), e2e::sha1Of("other\n")));
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "A.1/f.txt"), e2e::sha1Of("file f\n")));
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "A.1/s/g.txt"), e2e::sha1Of("file g\n")));
  EXPECT_TRUE(e2e::waitUntil([&] { return tree(*bob_) == expected; }))
      << "bob holds:\n" << testing::PrintToString(tree(*bob_));
  EXPECT_TRUE(e2e::waitUntil([&] { return aliceRows() == expected; }))
      << "alice's rows:\n" << testing::PrintToString(aliceRows());
  EXPECT_EQ(tree(*alice_), expected);

  /* It stays so: a later change goes through after it, and nothing else
   * came meanwhile. */
  e2e::putFile(alice_->path(kBox, "A/later.txt"), "later\n", 1700000300);
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "A/later.txt"), e2e::sha1Of("later\n")));
  std::set<std::string> after = expected;
  after.insert("A/later.txt");
  EXPECT_TRUE(e2e::waitUntil([&] { return aliceRows() == after; }))
      << "alice's rows:\n" << testing::PrintToString(aliceRows());
  EXPECT_EQ(tree(*bob_), after);
  EXPECT_EQ(tree(*alice_), after);
  /* A.1 is the known folder renamed: its contents were not sent again. */
  EXPECT_EQ(world_.versionCount(serverId()), 4);
  e2e::expectNoLeftovers(*alice_);
  e2e::expectNoLeftovers(*bob_);
}

/* Gaps: none; within the folder monitor's batching window (1 s); past the
 * engines' settle time (scaled by the test time scale) and the monitor's
 * parking of a vanished path (2 s). */
INSTANTIATE_TEST_SUITE_P(Gaps, FolderIdentityE2e,
                         ::testing::Values(Case{"Immediate", 0ms, false}, Case{"WithinTheBatchingWindow", 500ms, false},
                                           Case{"AfterTheSettleTime", 3500ms, false},
                                           Case{"ImmediateWithAPauseForRoom", 0ms, true},
                                           Case{"WithinTheBatchingWindowWithAPauseForRoom", 500ms, true},
                                           Case{"AfterTheSettleTimeWithAPauseForRoom", 3500ms, true}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

/* The new folder among other changes at the top of the box, which the box
 * root's run takes in: a file and a folder renamed, a new folder. */
class FolderIdentityAtABusyTopE2e : public FolderIdentityE2e {};

TEST_P(FolderIdentityAtABusyTopE2e, EveryChangeAtTheTopOfTheBoxArrives) {
  const Case &c = GetParam();
  e2e::putFile(alice_->path(kBox, "A/f.txt"), "file f\n", 1700000000);
  e2e::putFile(alice_->path(kBox, "A/s/g.txt"), "file g\n", 1700000100);
  e2e::putFile(alice_->path(kBox, "top.txt"), "top\n", 1700000200);
  e2e::putFile(alice_->path(kBox, "B/b.txt"), "file b\n", 1700000300);
  for (const char *rel : {"A/f.txt", "A/s/g.txt", "top.txt", "B/b.txt"}) {
    ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, rel), e2e::fileSha1(alice_->path(kBox, rel)))) << rel;
  }

  fs::rename(alice_->path(kBox, "A"), alice_->path(kBox, "A.1"));
  std::this_thread::sleep_for(c.gap);
  fs::create_directory(alice_->path(kBox, "A"));
  e2e::putFile(alice_->path(kBox, "A/other.txt"), "other\n", 1700000400);
  fs::rename(alice_->path(kBox, "top.txt"), alice_->path(kBox, "top-moved.txt"));
  fs::rename(alice_->path(kBox, "B"), alice_->path(kBox, "B.1"));
  e2e::putFile(alice_->path(kBox, "C/c.txt"), "file c\n", 1700000500);

  std::set<std::string> expected = {"A",       "A/other.txt", "A.1", "A.1/f.txt", "A.1/s", "A.1/s/g.txt",
                                    "B.1",     "B.1/b.txt",   "C",   "C/c.txt",   "top-moved.txt"};
  EXPECT_TRUE(e2e::waitUntil([&] { return tree(*bob_) == expected; }))
      << "bob holds:\n" << testing::PrintToString(tree(*bob_));
  EXPECT_TRUE(e2e::waitUntil([&] { return aliceRows() == expected; }))
      << "alice's rows:\n" << testing::PrintToString(aliceRows());

  /* The top of the box goes on syncing. */
  e2e::putFile(alice_->path(kBox, "later.txt"), "later\n", 1700000600);
  expected.insert("later.txt");
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "later.txt"), e2e::sha1Of("later\n")));
  EXPECT_TRUE(e2e::waitUntil([&] { return tree(*bob_) == expected; }))
      << "bob holds:\n" << testing::PrintToString(tree(*bob_));
  EXPECT_EQ(tree(*alice_), expected);
  /* The renames were sent as renames: no content twice. */
  EXPECT_EQ(world_.versionCount(serverId()), 7);
}

/* Gaps a user leaves between the rename and the new folder. */
INSTANTIATE_TEST_SUITE_P(Gaps, FolderIdentityAtABusyTopE2e,
                         ::testing::Values(Case{"AThirdOfASecond", 300ms, false}, Case{"ASecond", 1000ms, false}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
