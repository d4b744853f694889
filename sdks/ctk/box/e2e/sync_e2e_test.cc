/*
 * Two engines in step: alice's and bob's engine_host processes share a box
 * on the provider emulator; what one side changes in its box folder
 * reaches the other with no test command (change notifications, or
 * polling when the websocket is refused). Every scenario checks content,
 * mtime and executable bit on both sides and that no working file is left.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iterator>

#include "e2e_harness.h"

namespace {

using e2e::Side;
using e2e::World;
using namespace std::chrono_literals;

class SyncE2e : public e2e::SharedBoxTest {
 protected:
  void expectGone(Side &side, const std::string &rel) {
    EXPECT_TRUE(world_.waitSha1(side, side.path(kBox, rel), "")) << rel;
  }
  /* One batch of files written on `from` (old mtimes, so that they are
   * settled at once) and seen alike on `to`. */
  struct Put {
    std::string rel, text;
    bool executable = false;
  };
  void putAll(Side &from, Side &to, const std::vector<Put> &puts) {
    int64_t mtime = 1700000000;
    for (const Put &put : puts) e2e::putFile(from.path(kBox, put.rel), put.text, mtime += 100, put.executable);
    for (const Put &put : puts) expectAlike(to, put.rel, put.text);
  }
};

/* No test command: the change notification makes bob pull. */
TEST_F(SyncE2e, NewFileAndFolderReachTheOtherSide) {
  putAll(*alice_, *bob_,
         {{"a.txt", "first file\n"}, {"docs/inner/b.sh", "#!/bin/sh\necho hi\n", true}, {"empty.bin", ""}});
  EXPECT_TRUE(e2e::fileExecutable(bob_->path(kBox, "docs/inner/b.sh")));
  EXPECT_FALSE(e2e::fileExecutable(bob_->path(kBox, "a.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(bob_->path(kBox, "docs/inner")));
  EXPECT_FALSE(world_.requests("pull").empty());
  /* The event follows the placing on the engine's event thread. */
  EXPECT_TRUE(vxtest::Eventually([&] { return bob_->hasEvent(0, "shared/docs/inner/b.sh"); }, e2e::kConverge))
      << "bob was told of the placed file";
  EXPECT_EQ(world_.versionCount(serverId()), 3);
  expectNoLeftovers();
}

/* Edits go both ways and build one version chain on the provider. */
TEST_F(SyncE2e, ModificationsGoBothWaysAsAVersionChain) {
  putAll(*alice_, *bob_, {{"m.txt", "one\n"}, {"x/n.txt", "alpha\n"}});
  putAll(*bob_, *alice_, {{"m.txt", "two, from bob\n"}, {"x/n.txt", "beta, from bob\n", true}});
  putAll(*alice_, *bob_, {{"m.txt", "three, from alice again\n"}});
  EXPECT_EQ(world_.versionCount(serverId()), 5);
  expectNoLeftovers();
}

/* Renames and moves within and across folders, a deleted file and a
 * deleted tree. */
TEST_F(SyncE2e, RenamesMovesAndDeletionsFollow) {
  putAll(*alice_, *bob_,
         {{"r/a.txt", "file a\n"},
          {"r/b.txt", "file b\n"},
          {"r/sub/c.txt", "file c\n"},
          {"t/d.txt", "file d\n"},
          {"gone.txt", "to delete\n"},
          {"tree/x/y.txt", "deep\n"},
          {"tree/z.txt", "shallow\n"}});
  namespace fs = std::filesystem;
  fs::rename(alice_->path(kBox, "r/a.txt"), alice_->path(kBox, "r/a2.txt"));
  fs::rename(alice_->path(kBox, "r/b.txt"), alice_->path(kBox, "t/b.txt"));
  fs::rename(alice_->path(kBox, "r/sub"), alice_->path(kBox, "r/sub2"));
  fs::remove(alice_->path(kBox, "gone.txt"));
  fs::remove_all(alice_->path(kBox, "tree"));
  expectAlike(*bob_, "r/a2.txt", "file a\n");
  expectAlike(*bob_, "t/b.txt", "file b\n");
  expectAlike(*bob_, "r/sub2/c.txt", "file c\n");
  expectAlike(*bob_, "t/d.txt", "file d\n");
  for (const char *rel : {"r/a.txt", "r/b.txt", "r/sub", "gone.txt", "tree"}) expectGone(*bob_, rel);
  /* A rename within a folder (r/a.txt, r/sub) is a rename event and sends no
   * content; a move into another folder (r/b.txt to t/b.txt) is a deletion
   * in one folder and an addition in the other, so b.txt's content goes up
   * once more; deletions add no version. The 7 first versions and that one. */
  EXPECT_EQ(world_.versionCount(serverId()), 8);
  expectNoLeftovers();
}

/* With the websocket upgrade refused, bob polls and the change still
 * arrives. */
TEST_F(SyncE2e, WebsocketRefusedChangesArriveByPolling) {
  world_.emu().SetFaults(R"({"kxws_refuse": true})");
  world_.emu().Control("POST", "/__control/kxws", R"({"drop": true})");
  ASSERT_TRUE(e2e::waitUntil([&] { return world_.emu().Counter("kxws_refused") >= 2; }));
  putAll(*alice_, *bob_, {{"polled.txt", "arrived by polling\n"}});
  putAll(*bob_, *alice_, {{"back.txt", "and back\n"}});
  expectNoLeftovers();
}

/* Both sides change one file while the notifications are withheld: both
 * edits reach the provider as versions of the same parent and the sides
 * converge on one content. (No conflict mark here: the check marks a
 * sibling as looked at when it first sees it, and warns only when a
 * sibling already had a successor then; a version added on top later
 * gives no warning.) */
TEST_F(SyncE2e, ConcurrentEditsBothReachTheProviderAndConverge) {
  putAll(*alice_, *bob_, {{"c.txt", "base\n"}});
  world_.emu().SetFaults(R"({"kxws_notify_off": true})");
  e2e::putFile(alice_->path(kBox, "c.txt"), "alice's edit\n", 1700001000);
  e2e::putFile(bob_->path(kBox, "c.txt"), "bob's edit\n", 1700002000);
  ASSERT_TRUE(e2e::waitUntil([&] { return world_.versionCount(serverId()) == 3; }));
  world_.emu().SetFaults(R"({"kxws_notify_off": null})");
  /* Any change now notifies both sides. */
  putAll(*alice_, *bob_, {{"kick.txt", "wake up\n"}});
  std::string winner;
  ASSERT_TRUE(e2e::waitUntil([&] {
    const std::string a = e2e::fileSha1(alice_->path(kBox, "c.txt"));
    if (a != e2e::fileSha1(bob_->path(kBox, "c.txt"))) return false;
    winner = a;
    return true;
  }));
  EXPECT_TRUE(winner == e2e::sha1Of("alice's edit\n") || winner == e2e::sha1Of("bob's edit\n")) << winner;
  /* Alice builds on the content both now hold, at once (her engine may
   * still be placing the other edit over hers); bob follows. */
  putAll(*alice_, *bob_, {{"c.txt", "on top\n"}});
  EXPECT_EQ(world_.versionCount(serverId()), 5);
  expectNoLeftovers();
}

/* A file saved over a name right after the file there went. The new file
 * mostly gets the old one's inode number (ext4 hands a freed number to the
 * next new file), and always does when it is saved through a second name
 * of the same file; the folder monitor knows the number for the name, yet
 * the save is news and reaches the other side. */
TEST_F(SyncE2e, ASaveUnderTheInodeNumberOfTheReplacedFileReachesTheOtherSide) {
  namespace fs = std::filesystem;
  const struct {
    const char *rel;
    std::function<void(const std::string &path, const std::string &text, int64_t mtime)> save;
  } cases[] = {
      {"removed-then-saved.txt",
       [](const std::string &path, const std::string &text, int64_t mtime) {
         fs::remove(path);
         e2e::putFile(path, text, mtime);
       }},
      {"saved-through-a-second-name.txt",
       [](const std::string &path, const std::string &text, int64_t mtime) {
         const std::string second = fs::path(path).parent_path() / ".e2e-writing";
         ASSERT_EQ(link(path.c_str(), second.c_str()), 0) << strerror(errno);
         fs::remove(path);
         kxtest::writeFile(second, text);
         const timespec times[2] = {{mtime, 0}, {mtime, 0}};
         utimensat(AT_FDCWD, second.c_str(), times, 0);
         fs::rename(second, path);
       }},
  };
  std::vector<Put> first;
  for (const auto &c : cases) first.push_back({c.rel, std::string("first content of ") + c.rel + "\n"});
  putAll(*alice_, *bob_, first);
  int64_t mtime = 1700005000;
  for (const auto &c : cases) c.save(alice_->path(kBox, c.rel), std::string("saved again: ") + c.rel + "\n", mtime += 100);
  for (const auto &c : cases) expectAlike(*bob_, c.rel, std::string("saved again: ") + c.rel + "\n");
  EXPECT_EQ(world_.versionCount(serverId()), 2 * static_cast<int>(std::size(cases)));
  expectNoLeftovers();
}

}  // namespace
