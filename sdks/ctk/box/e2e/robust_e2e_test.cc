/*
 * Two engines in step when things go wrong: a conflicting edit made while
 * one engine was stopped, large files and a download stopped half-way, the
 * provider off-line, deletions held back by the grace, a placement the
 * disk refuses, and box refusals (48, 10). Every scenario checks content,
 * mtime and executable bit where a file must arrive, that the user's files
 * stay where they must, and that no working file is left.
 */
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <fstream>

#include "e2e_harness.h"
#include "kx_events.h"
#include "kx_place.h"
#include "kxb_fields.h"
#include "vu_json.h"
#include "vxec.h"

namespace {

using e2e::Side;
using e2e::World;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

/* `size` bytes that differ with `seed` (no two chunks alike). */
std::string bytesOf(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x);
  }
  return out;
}

/* Whether the text of file `path` holds `part`. */
bool fileHas(const std::string &path, const std::string &part) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

/* The "json" value of a listing reply, parsed (null when none). */
vu::UniqueJson listing(Side &side, const std::string &command) {
  const auto reply = side.command(command);
  if (e2e::replyRc(reply) != 0) return nullptr;
  int32_t status = 0;
  return vu::UniqueJson(vuJsonParse(reply->c_str(), &status));
}

class RobustE2e : public e2e::SharedBoxTest {
 protected:
  void put(Side &from, const std::string &rel, const std::string &text, int64_t mtime, bool executable = false,
           const std::string &box = kBox) {
    e2e::putFile(from.path(box, rel), text, mtime, executable);
  }
  /* The local id of `name` at the top of the box on `side`, 0 when none. */
  int64_t fileId(Side &side, const std::string &name) {
    vu::UniqueJson reply = listing(side, "files " + uid_ + " 0");
    if (reply == nullptr) return 0;
    vuJson list = vuJsonKeyArray(reply.get(), "json", nullptr);
    const vusize n = vuJsonArrayLen(list, nullptr);
    for (vusize i = 0; i < n; ++i) {
      vuJson entry = vuJsonIdxMap(list, i, nullptr);
      const char *got = vuJsonKeyStr(entry, "FileName", nullptr);
      if (got != nullptr && name == got) return vuJsonKeyInt(entry, "FileId", nullptr);
    }
    return 0;
  }

  /* The number of versions of file `id` on `side` whose state has `bits`. */
  int versionsWith(Side &side, int64_t id, int64_t bits) {
    vu::UniqueJson reply = listing(side, "versions " + std::to_string(id) + " 0");
    if (reply == nullptr) return 0;
    vuJson list = vuJsonKeyArray(reply.get(), "json", nullptr);
    int count = 0;
    const vusize n = vuJsonArrayLen(list, nullptr);
    for (vusize i = 0; i < n; ++i) {
      if ((vuJsonKeyInt(vuJsonIdxMap(list, i, nullptr), "State", nullptr) & bits) == bits) ++count;
    }
    return count;
  }
};

/* Alice builds two versions on top of the common one while bob's engine is
 * stopped and bob edits the same file: once bob starts, his edit reaches
 * the provider before anything replaces it, as a sibling of alice's first
 * edit, and bob is told of the conflict (event 234 with 313, the version's
 * conflict bit in his version list) within one conflict check. */
TEST_F(RobustE2e, ConflictingEditWhileStoppedIsPostedAndMarked) {
  put(*alice_, "c.txt", "base\n", 1700000000);
  expectAlike(*bob_, "c.txt", "base\n");
  const long long box = serverId();
  bob_->stop();
  put(*alice_, "c.txt", "alice's edit\n", 1700001000);
  ASSERT_TRUE(vxtest::Eventually([&] { return world_.versionCount(box) == 2; }, e2e::kConverge));
  put(*alice_, "c.txt", "alice's edit, again\n", 1700001100);
  ASSERT_TRUE(vxtest::Eventually([&] { return world_.versionCount(box) == 3; }, e2e::kConverge));
  const std::string mine = "bob's edit while stopped\n";
  put(*bob_, "c.txt", mine, 1700002000);

  bob_->start();
  bool lost = false;
  ASSERT_TRUE(vxtest::Eventually(
      [&] {
        const bool intact = e2e::fileSha1(bob_->path(kBox, "c.txt")) == e2e::sha1Of(mine);
        if (world_.versionCount(box) == 4) return true;
        lost = !intact;
        return lost;
      },
      e2e::kConverge));
  EXPECT_FALSE(lost) << "bob's unposted edit was replaced before it was posted";
  /* Bob's edit went up as a new version of the common one. */
  bool posted = false;
  for (const auto &rec : world_.requests("push")) {
    if (rec.data_type == "updateFile" && rec.data.find(bob_->email()) != std::string::npos) posted = true;
  }
  EXPECT_TRUE(posted) << "no updateFile from bob";

  const int64_t id = fileId(*bob_, "c.txt");
  ASSERT_NE(id, 0);
  const auto began = e2e::Clock::now();
  EXPECT_TRUE(vxtest::Eventually(
      [&] { return bob_->hasEvent(kx::kEventWarning, "c.txt", VXEC_FILE_CONFLICT); }, e2e::kConverge))
      << "no conflict warning on bob";
  EXPECT_TRUE(vxtest::Eventually([&] { return versionsWith(*bob_, id, VersionStateConflict) >= 1; }, e2e::kConverge))
      << "no version of c.txt has the conflict bit on bob";
  printf("[ converge ] conflict marked on bob after %lld ms\n",
         static_cast<long long>(
             std::chrono::duration_cast<std::chrono::milliseconds>(e2e::Clock::now() - began).count()));
  /* Whatever content wins, both sides end with the same file. */
  ASSERT_TRUE(vxtest::Eventually(
      [&] {
        const std::string a = e2e::fileSha1(alice_->path(kBox, "c.txt"));
        return !a.empty() && a == e2e::fileSha1(bob_->path(kBox, "c.txt"));
      },
      e2e::kConverge));
  printf("[ conflict ] c.txt ends as %s\n",
         e2e::fileSha1(bob_->path(kBox, "c.txt")) == e2e::sha1Of(mine) ? "bob's edit" : "alice's last edit");
  expectNoLeftovers();
}

/* Empty, exactly one full chunk, three chunks (and 100 MiB with
 * E2E_LARGE=1) arrive whole, with mtime and mode. */
TEST_F(RobustE2e, LargeFilesArriveWhole) {
  struct Case {
    const char *rel;
    size_t size;
    bool executable;
  };
  std::vector<Case> cases = {{"sizes/empty.bin", 0, false},
                             {"sizes/one-chunk.bin", 5242879, true},
                             {"sizes/three-chunks.bin", 12u << 20, false}};
  if (getenv("E2E_LARGE") != nullptr) cases.push_back({"sizes/hundred.bin", 100u << 20, false});
  std::vector<std::string> sums;
  int64_t mtime = 1700000000;
  for (const Case &c : cases) {
    const std::string content = bytesOf(c.size, static_cast<uint32_t>(c.size));
    sums.push_back(e2e::sha1Of(content));
    put(*alice_, c.rel, content, mtime += 100, c.executable);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    expectAlikeSha1(*bob_, cases[i].rel, sums[i]);
    EXPECT_EQ(fs::file_size(bob_->path(kBox, cases[i].rel)), cases[i].size) << cases[i].rel;
  }
  expectNoLeftovers();
}

/* Bob's engine is stopped while the second chunk of a three-chunk file
 * cannot be fetched; after the restart the download resumes with the
 * chunks still missing and the file arrives whole. */
TEST_F(RobustE2e, StoppedDownloadResumesAfterRestart) {
  /* The first chunk is served, every later one refused. (A refusal, not a
   * closed connection: with the provider marked off-line the engine drops
   * the chunks it holds and starts the download afresh.) */
  world_.emu().SetBoxFaults(R"({"box_fail_requestFile": {"code": 77, "skip": 1, "count": -1}})");
  const std::string content = bytesOf(12u << 20, 7);
  put(*alice_, "big.bin", content, 1700000000);
  const fs::path downloads = fs::path(bob_->conf()) / "downloads";
  auto chunksHeld = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(downloads, ec); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file()) ++n;
    }
    return n;
  };
  /* The second chunk was asked for (and refused): the first is whole. */
  ASSERT_TRUE(vxtest::Eventually([&] { return !world_.requests("requestFile").empty() &&
                                             world_.requests("requestFile").back().code == 77; },
                                e2e::kConverge))
      << "no chunk refused";
  bob_->stop();
  EXPECT_GE(chunksHeld(), 1) << "the stop dropped the fetched chunk";
  EXPECT_FALSE(fs::exists(bob_->path(kBox, "big.bin")));
  world_.emu().SetBoxFaults(R"({"box_fail_requestFile": null})");
  const size_t before = world_.requests().size();

  bob_->start();
  expectAlikeSha1(*bob_, "big.bin", e2e::sha1Of(content));
  const auto all = world_.requests();
  std::vector<int64_t> fetched;
  for (size_t i = before; i < all.size(); ++i) {
    if (all[i].op != "requestFile" || all[i].answer != "chunk") continue;
    int32_t status = 0;
    vu::UniqueJson data(vuJsonParse(all[i].data.c_str(), &status));
    fetched.push_back(data == nullptr ? -1 : vuJsonKeyInt(data.get(), "chunkNum", nullptr));
  }
  EXPECT_EQ(fetched, (std::vector<int64_t>{2, 3})) << "the chunk held before the stop was fetched again";
  expectNoLeftovers();
}

/* The provider is down while alice adds and changes files; her engine's
 * attempt fails, and once the provider is back the retry posts them and
 * bob gets them. */
TEST_F(RobustE2e, ChangesMadeOfflineArriveOnceTheProviderIsBack) {
  put(*alice_, "kept.txt", "before\n", 1700000000);
  expectAlike(*bob_, "kept.txt", "before\n");
  world_.emu().Pause();
  put(*alice_, "off/new.txt", "written off-line\n", 1700000100, true);
  put(*alice_, "kept.txt", "changed off-line\n", 1700000200);
  /* Alice's engine has seen the new file while nobody answers. */
  ASSERT_TRUE(vxtest::Eventually(
      [&] { return fileHas(alice_->logFile(), "/" + std::string(kBox) + "/off/new.txt'"); }, e2e::kConverge));
  world_.emu().Restart();
  expectAlike(*bob_, "off/new.txt", "written off-line\n");
  expectAlike(*bob_, "kept.txt", "changed off-line\n");
  EXPECT_TRUE(e2e::fileExecutable(bob_->path(kBox, "off/new.txt")));
  expectNoLeftovers();
}

/* With the standard network mode a deletion waits for the grace: a file
 * deleted for good goes on the other side after it, one put back within
 * it is never deleted there. */
TEST_F(RobustE2e, DeletionWaitsForTheGraceAndARecreatedFileStays) {
  alice_->must("set networkMode 241");
  put(*alice_, "gone.txt", "to delete\n", 1700000000);
  put(*alice_, "back.txt", "put back\n", 1700000100);
  expectAlike(*bob_, "gone.txt", "to delete\n");
  expectAlike(*bob_, "back.txt", "put back\n");
  fs::remove(alice_->path(kBox, "gone.txt"));
  fs::remove(alice_->path(kBox, "back.txt"));
  /* Alice's engine has seen both deletions and holds them back. */
  const std::string held = "Marking and adding to settings " + std::string(kBox) + "/";
  ASSERT_TRUE(vxtest::Eventually(
      [&] { return fileHas(alice_->logFile(), held + "back.txt") && fileHas(alice_->logFile(), held + "gone.txt"); },
      e2e::kConverge));
  put(*alice_, "back.txt", "put back\n", 1700000100);
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "gone.txt"), ""));
  /* Anything alice posts after that has reached bob too. */
  put(*alice_, "later.txt", "after the grace\n", 1700000200);
  expectAlike(*bob_, "later.txt", "after the grace\n");
  e2e::expectSameFile({alice_, bob_}, kBox, "back.txt", e2e::sha1Of("put back\n"));
  for (const auto &rec : world_.requests("push")) {
    if (rec.data_type == "event") printf("[ events ] %s\n", rec.data.c_str());
  }
  expectNoLeftovers();
}

/* Makes a folder refuse new files, and takes that back when it ends: the
 * folder's write bits for an ordinary user; for root (who ignores them)
 * the immutable flag, or where that is not allowed non-empty folders in
 * place of the placing's temporary files. */
class FolderBlock {
 public:
  explicit FolderBlock(const std::string &folder) : folder_(folder) {
    if (geteuid() != 0) {
      chmod(folder_.c_str(), 0555);
      how_ = "write bits";
      return;
    }
    const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) how_ = "immutable flag";
    }
    if (fd >= 0) close(fd);
    if (how_.empty()) {
      /* The temporary is named by the file's id, which the test does not
       * know before the file arrives: every id a test box reaches is taken. */
      for (int id = 1; id <= kSquattedIds; ++id) {
        const std::string squatter = folder_ + "/." + std::to_string(id) + kx::kPlaceTmpSuffix;
        fs::create_directories(squatter + "/inside");
        squatters_.push_back(squatter);
      }
      how_ = "folders at the temporaries' names";
    }
    printf("[ blocked ] %s by %s\n", folder_.c_str(), how_.c_str());
  }
  ~FolderBlock() { release(); }
  void release() {
    if (how_ == "write bits") chmod(folder_.c_str(), 0755);
    if (how_ == "immutable flag") {
      const int fd = open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int flags = 0;
      if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
      }
      if (fd >= 0) close(fd);
    }
    for (const std::string &squatter : squatters_) fs::remove_all(squatter);
    squatters_.clear();
    how_.clear();
  }

 private:
  static constexpr int kSquattedIds = 64;
  std::string folder_, how_;
  std::vector<std::string> squatters_;
};

/* A file bob's disk refuses to take is reported blocked (event 237) and
 * kept in the queue; once the folder takes files again it arrives. */
TEST_F(RobustE2e, BlockedPlacementArrivesOnceUnblocked) {
  put(*alice_, "blk/first.txt", "first\n", 1700000000);
  expectAlike(*bob_, "blk/first.txt", "first\n");
  FolderBlock block(bob_->path(kBox, "blk"));
  put(*alice_, "blk/second.txt", "second\n", 1700000100);
  EXPECT_TRUE(vxtest::Eventually([&] { return bob_->hasEvent(kx::kEventFileBlocked, "blk/second.txt", 1); },
                                e2e::kConverge))
      << "bob was not told that the file is blocked";
  EXPECT_FALSE(fs::exists(bob_->path(kBox, "blk/second.txt")));
  block.release();
  expectAlike(*bob_, "blk/second.txt", "second\n");
  EXPECT_EQ(e2e::fileSha1(bob_->path(kBox, "blk/first.txt")), e2e::sha1Of("first\n"));
  expectNoLeftovers();
}

/* The provider answers alice's post in a box with 48 (no such box) or 10
 * (credentials refused): her engine lets the box go or marks it gone, and
 * every file in her box folder, the refused one too, stays as it was; bob
 * keeps his, and the other box goes on. */
TEST_F(RobustE2e, BoxRefusalsKeepTheLocalFiles) {
  struct Case {
    int code;
    const char *box;
    int32_t eventType;
    int64_t stuff;
  };
  for (const Case &c : {Case{48, "refused48", kx::kEventBoxGone, 0}, Case{10, "refused10", kx::kEventWarning, 319}}) {
    SCOPED_TRACE(c.box);
    const std::string uid = world_.makeBox(*alice_, c.box);
    ASSERT_FALSE(uid.empty());
    world_.bringIn(*alice_, uid, c.box, *bob_);
    put(*alice_, "old.txt", "posted before\n", 1700000000, false, c.box);
    expectAlike(*bob_, "old.txt", "posted before\n", c.box);
    world_.emu().SetBoxFaults(R"({"box_fail_push_newFile": {"code": )" + std::to_string(c.code) + "}}");
    put(*alice_, "new.txt", "refused\n", 1700000100, false, c.box);
    EXPECT_TRUE(vxtest::Eventually([&] { return alice_->hasEvent(c.eventType, "", c.stuff); }, e2e::kConverge))
        << "alice's engine did not take the refusal " << c.code;
    world_.emu().SetBoxFaults(R"({"box_fail_push_newFile": null})");
    EXPECT_EQ(e2e::fileSha1(alice_->path(c.box, "old.txt")), e2e::sha1Of("posted before\n"));
    EXPECT_EQ(e2e::fileSha1(alice_->path(c.box, "new.txt")), e2e::sha1Of("refused\n"));
    EXPECT_EQ(e2e::fileMtime(alice_->path(c.box, "new.txt")), 1700000100);
    EXPECT_EQ(e2e::fileSha1(bob_->path(c.box, "old.txt")), e2e::sha1Of("posted before\n"));
  }
  /* The shared box goes on. */
  put(*alice_, "still.txt", "still in step\n", 1700000300);
  expectAlike(*bob_, "still.txt", "still in step\n");
  expectNoLeftovers();
}

}  // namespace
