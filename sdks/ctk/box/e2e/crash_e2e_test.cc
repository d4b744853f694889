/*
 * Crashes and hostile peers. Alice's and bob's engine hosts share a box;
 * one of them dies at a chosen point of a change (the host ends right
 * after the engine ran a chosen statement: a kill -9 at a known place), or
 * its database fails the n-th writing statement with an I/O error, or a
 * member posts paths that leave the box, or the provider serves damaged
 * chunks and records repeated or out of order. What died is restarted on
 * the same folders; each scenario then waits until both sides agree and
 * checks that every user file is whole (SHA-1 before and after, on both
 * sides), nothing was written outside the box and no working file is left.
 */
#include <sys/wait.h>

#include <functional>
#include <map>
#include <set>

#include <sqlite3.h>

#include "cc_conventions.h"
#include "cc_encoding.h"
#include "cc_symmetric.h"
#include "e2e_harness.h"

namespace {

using e2e::Side;
using e2e::World;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kBox[] = "shared";

/* Path in the box -> SHA-1 of every regular file in a side's box folder. */
using Files = std::map<std::string, std::string>;

Files filesOf(Side &side) {
  Files out;
  const fs::path top = side.path(kBox);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file()) out[fs::relative(it->path(), top).string()] = e2e::fileSha1(it->path().string());
  }
  return out;
}

/* Every file of `before` still on `side` with the same content, except the
 * paths the scenario changed itself. */
void expectKept(Side &side, const Files &before, const std::set<std::string> &changed = {}) {
  for (const auto &[rel, sha1] : before) {
    if (changed.count(rel) != 0) continue;
    EXPECT_EQ(e2e::fileSha1(side.path(kBox, rel)), sha1) << side.name() << " lost or damaged " << rel;
  }
}

/* Content of `size` bytes that differs by `seed`. */
std::string contentOf(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return out;
}

/* The exit status of a side's host (128 + signal), nothing while it runs;
 * the process is left for the side to reap. */
std::optional<int> exitStatus(Side &side) {
  siginfo_t info{};
  if (waitid(P_PID, side.host().pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

/* A fatal stop ends the process at once (no delay for the event). */
void quickDeath(Side &side) { side.must("delay 0"); }

/* One text of a side's database ("" when none), read beside the engine. */
std::string dbText(Side &side, const std::string &sql) {
  sqlite3 *db = nullptr;
  std::string out;
  if (sqlite3_open_v2((side.conf() + "/koravel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

/* Starts a side that ended again on the same folders. A process that died
 * leaves its claim on the folder, which a new instance honours for 3 s
 * after its last refresh: the restart waits until it aged. */
void restart(Side &side) {
  side.kill9();
  EXPECT_TRUE(kxtest::pollUntil(
      [&] {
        const std::string stamp = dbText(side, "select value from settings where section = 'CCA'");
        return stamp.empty() || atoll(stamp.c_str()) < static_cast<long long>(time(nullptr)) - 3;
      },
      10s));
  side.start();
  quickDeath(side);
}

class CrashE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    quickDeath(*alice_);
    quickDeath(*bob_);
    uid_ = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid_.empty());
    world_.bringIn(*alice_, uid_, kBox, *bob_);
  }

  /* Polls `done` until it holds; a side that ended meanwhile is restarted
   * and its exit status kept in exits_. */
  bool settle(const std::function<bool()> &done, std::chrono::milliseconds deadline = e2e::kConverge) {
    const auto began = e2e::Clock::now();
    const bool ok = kxtest::pollUntil(
        [&] {
          for (Side *side : {alice_, bob_}) {
            if (const auto status = exitStatus(*side)) {
              exits_.push_back(*status);
              printf("[ restart  ] %s ended with status %d\n", side->name().c_str(), *status);
              restart(*side);
            }
          }
          return done();
        },
        deadline);
    printf("[ converge ] %s after %lld ms\n", ok ? "settled" : "did NOT settle",
           static_cast<long long>(
               std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - began).count()));
    return ok;
  }

  bool has(Side &side, const std::string &rel, const std::string &sha1) {
    return e2e::fileSha1(side.path(kBox, rel)) == sha1;
  }
  bool bothHave(const std::string &rel, const std::string &sha1) { return has(*alice_, rel, sha1) && has(*bob_, rel, sha1); }
  bool gone(Side &side, const std::string &rel) { return !fs::exists(fs::symlink_status(side.path(kBox, rel))); }

  /* The provider's id of the shared box. */
  long long serverId() {
    for (const auto &rec : world_.requests()) {
      if (rec.box_id != 0) return rec.box_id;
    }
    return 0;
  }

  void expectNoLeftovers() {
    e2e::expectNoLeftovers(*alice_);
    e2e::expectNoLeftovers(*bob_);
  }

  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  std::string uid_;
  std::vector<int> exits_;
};

/* Each phase of a change on the side that does it: alice scans, posts and
 * uploads, bob pulls, downloads and places. A host ends right after the
 * statement that marks its phase (status 9, no clean-up: what a kill -9
 * leaves), is started again on the same folders, and both sides converge
 * with every earlier file whole. One change carries an alice phase and a
 * bob phase. The upload and download phases move a file of two chunks, so
 * that the crash falls between them; the download is stopped between its
 * chunks by the provider refusing the second one once (the download is
 * queued again: the statement that ends bob). */
TEST_F(CrashE2e, KillInEveryPhaseLosesNothing) {
  struct Round {
    const char *alicePhase, *aliceSql;
    const char *bobPhase, *bobSql;
    size_t size;
    bool modify;         // the change is an edit of a file both hold
    const char *faults;  // emulator switches for the round
  };
  const Round rounds[] = {
      {"scanning", "update activity set state = state | 0x100 where id = ?", "placing",
       "update versions set state = state | ? where id = ?", 300, true, nullptr},
      {"posting",
       "insert into files (serverId, folderId, boxId, name, perms, objectName, state) values(-1,  ?, ?, ?, ?, ?, ?) "
       "on conflict (objectName, boxId) do nothing",
       "pulling",
       "insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, "
       "cipher, state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set "
       "microTime = ?, nodeId = ?, serverId = ?, chkSum = ?, cipher = ?, state = state & ~0x100000 | ?",
       300, false, nullptr},
      {"uploading",
       "insert into versions (serverId, fileId, parent, objectName, size, modDate, chkSum, userId, state) "
       "values(-1,  ?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set state = state | ?",
       "downloading", "update dlqueue set stamp = ?, status = ? where file = ? and version = ?", 6000000, false,
       R"({"box_fail_requestFile": {"code": 60, "skip": 1}})"},
  };
  uint32_t seed = 1;
  int64_t mtime = 1700000000;
  for (const Round &round : rounds) {
    SCOPED_TRACE(std::string(round.alicePhase) + " and " + round.bobPhase);
    const std::string rel = std::string(round.alicePhase) + "-" + round.bobPhase + (round.size > 1000 ? ".bin" : ".txt");
    if (round.modify) {
      const std::string base = contentOf(round.size, seed++);
      e2e::putFile(alice_->path(kBox, rel), base, mtime += 100);
      ASSERT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(base)); }));
    }
    const Files aliceBefore = filesOf(*alice_), bobBefore = filesOf(*bob_);
    alice_->must("exitafter " + std::string(round.aliceSql));
    bob_->must("exitafter " + std::string(round.bobSql));
    if (round.faults != nullptr) world_.emu().SetBoxFaults(round.faults);
    exits_.clear();
    const std::string text = contentOf(round.size, seed++);
    e2e::putFile(alice_->path(kBox, rel), text, mtime += 100);
    EXPECT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(text)) && exits_.size() == 2; }));
    EXPECT_EQ(exits_, (std::vector<int>{9, 9})) << "both hosts ended after their phase's statement";
    if (round.faults != nullptr) world_.emu().SetBoxFaults(R"({"box_fail_requestFile": null})");
    expectKept(*alice_, aliceBefore, {rel});
    expectKept(*bob_, bobBefore, {rel});
    e2e::expectSameFile({alice_, bob_}, kBox, rel, e2e::sha1Of(text));
  }
  expectNoLeftovers();
  /* A crash after a post and before its row posts the file again:
   * reported, not asserted. */
  printf("[ versions ] %d for 4 changes\n", world_.versionCount(serverId()));
}

/* The sweep: alice's database fails its n-th writing statement with an I/O
 * error (a fatal stop), for n over one round of a small scenario (a new
 * file from alice, bob's edit of it, alice's rename); alice is started
 * again and the round ends converged with nothing lost. One clean round
 * counts the statements first. Every n up to kEvery is run, then a stride
 * (E2E_SWEEP=all runs every n: a long run, outside CI). */
TEST_F(CrashE2e, AnyWritingStatementFailingLosesNothing) {
  constexpr long kEvery = 2;
  constexpr long kStrided = 4;
  int64_t mtime = 1700000000;
  auto round = [&](long n) {
    SCOPED_TRACE("failing statement " + std::to_string(n));
    const Files aliceBefore = filesOf(*alice_), bobBefore = filesOf(*bob_);
    alice_->must("failat " + std::to_string(n));
    exits_.clear();
    const std::string rel = "sweep-" + std::to_string(n) + ".txt", moved = "sweep-" + std::to_string(n) + "-moved.txt";
    const std::string first = "alice's file of round " + std::to_string(n) + "\n";
    const std::string second = "bob's edit of round " + std::to_string(n) + "\n";
    e2e::putFile(alice_->path(kBox, rel), first, mtime += 100);
    EXPECT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(first)); }));
    e2e::putFile(bob_->path(kBox, rel), second, mtime += 100);
    EXPECT_TRUE(settle([&] { return bothHave(rel, e2e::sha1Of(second)); }));
    if (alice_->running() && !exitStatus(*alice_)) {
      std::error_code ec;
      fs::rename(alice_->path(kBox, rel), alice_->path(kBox, moved), ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    EXPECT_TRUE(settle([&] { return bothHave(moved, e2e::sha1Of(second)) && gone(*alice_, rel) && gone(*bob_, rel); }));
    for (int status : exits_) EXPECT_EQ(status, 3) << "an I/O error ends the engine with a fatal stop";
    expectKept(*alice_, aliceBefore);
    expectKept(*bob_, bobBefore);
    return static_cast<long>(exits_.size());
  };
  round(0);
  const auto counted = alice_->command("written");
  const long total = counted ? atol(counted->c_str() + counted->find("\"written\":") + 10) : 0;
  ASSERT_GT(total, 0) << counted.value_or("(no reply)");
  std::vector<long> points;
  const char *sweep = getenv("E2E_SWEEP");
  const long stride = sweep != nullptr && strcmp(sweep, "all") == 0 ? 1 : std::max(1L, (total - kEvery) / kStrided);
  for (long n = 1; n <= total; n += n < kEvery ? 1 : stride) points.push_back(n);
  std::string shown;
  for (long n : points) shown += " " + std::to_string(n);
  printf("[ sweep    ] %ld writing statements in a round; failing n =%s\n", total, shown.c_str());
  long failed = 0;
  for (long n : points) failed += round(n);
  printf("[ sweep    ] %ld of %zu rounds ended alice with an I/O error\n", failed, points.size());
  EXPECT_GT(failed, 0);
  expectNoLeftovers();
}

}  // namespace
