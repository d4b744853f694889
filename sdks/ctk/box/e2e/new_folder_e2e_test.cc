/*
 * A file moved into a folder made a moment before: alice's box root has a
 * change of its own (a new file), she makes m/ and then moves a file from
 * outside the box into it. The run that reads m/ can come before the folder
 * monitor reports m/ created, and the monitor takes in what m/ holds by then
 * without an event of its own; the file still reaches bob. The timings are
 * those of a user or a script; the top of the box goes on syncing after.
 */
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "e2e_harness.h"

namespace {

using namespace std::chrono_literals;

/* From the change at the top to mkdir, and from mkdir to the move into it. */
struct Timing {
  const char *name;
  std::chrono::milliseconds toFolder, toMove;
};

class NewFolderE2e : public e2e::SharedBoxTest, public ::testing::WithParamInterface<Timing> {
 protected:
  std::set<std::string> tree(e2e::Side &side) { return e2e::treeOf(side.path(kBox), {}); }
};

TEST_P(NewFolderE2e, AFileMovedIntoAFolderJustMadeArrives) {
  const Timing &t = GetParam();
  /* Outside the box, on the same file system: the move is a rename. */
  const std::string outside = world_.dir() + "/alice/f.bin";
  const std::string content = e2e::seededBytes(3000, 7);
  e2e::putFile(outside, content, 1700000000);

  e2e::putFile(alice_->path(kBox, "first.txt"), "first\n", 1700000100);
  std::this_thread::sleep_for(t.toFolder);
  std::filesystem::create_directory(alice_->path(kBox, "m"));
  std::this_thread::sleep_for(t.toMove);
  std::filesystem::rename(outside, alice_->path(kBox, "m/f.bin"));

  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "m/f.bin"), e2e::sha1Of(content)));
  e2e::putFile(alice_->path(kBox, "later.txt"), "later\n", 1700000200);
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "later.txt"), e2e::sha1Of("later\n")));
  const std::set<std::string> expected = {"first.txt", "later.txt", "m", "m/f.bin"};
  EXPECT_TRUE(e2e::waitUntil([&] { return tree(*bob_) == expected; }))
      << "bob holds:\n" << testing::PrintToString(tree(*bob_));
  EXPECT_EQ(tree(*alice_), expected);
}

INSTANTIATE_TEST_SUITE_P(Timings, NewFolderE2e,
                         ::testing::Values(Timing{"Quick", 900ms, 200ms}, Timing{"Middling", 1400ms, 500ms},
                                           Timing{"Slow", 1900ms, 800ms}),
                         [](const ::testing::TestParamInfo<Timing> &info) { return std::string(info.param.name); });

}  // namespace
