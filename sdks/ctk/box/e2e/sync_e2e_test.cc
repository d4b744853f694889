/*
 * Two engines in step: alice's and bob's engine_host processes share a box
 * on the provider emulator; what one side changes in its box folder
 * reaches the other with no test command (change notifications, or
 * polling when the websocket is refused). Every scenario checks content,
 * mtime and executable bit on both sides and that no working file is left.
 */
#include "e2e_harness.h"

namespace {

using e2e::Side;
using e2e::World;

class SyncE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    uid_ = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid_.empty());
    world_.bringIn(*alice_, uid_, kBox, *bob_);
  }

  /* Writes `rel` on `from` and waits until both sides hold it alike. */
  void writeAndSee(Side &from, Side &to, const std::string &rel, const std::string &text, bool executable = false,
                   int64_t mtime = 1700000000) {
    e2e::putFile(from.path(kBox, rel), text, mtime, executable);
    ASSERT_TRUE(world_.waitSha1(to, to.path(kBox, rel), e2e::sha1Of(text)));
    expectAlike(rel, text);
  }
  void expectAlike(const std::string &rel, const std::string &text) {
    /* The placed file gets its mtime after its content: wait for both. */
    kxtest::pollUntil([&] {
      return e2e::fileMtime(alice_->path(kBox, rel)) == e2e::fileMtime(bob_->path(kBox, rel)) &&
             e2e::fileExecutable(alice_->path(kBox, rel)) == e2e::fileExecutable(bob_->path(kBox, rel));
    }, e2e::kConverge);
    e2e::expectSameFile({alice_, bob_}, kBox, rel, e2e::sha1Of(text));
  }
  void expectNoLeftovers() {
    e2e::expectNoLeftovers(*alice_);
    e2e::expectNoLeftovers(*bob_);
  }

  static constexpr const char kBox[] = "shared";
  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  std::string uid_;
};

TEST_F(SyncE2e, NewFileAndFolderReachTheOtherSide) {
  writeAndSee(*alice_, *bob_, "a.txt", "first file\n");
  writeAndSee(*alice_, *bob_, "docs/inner/b.sh", "#!/bin/sh\necho hi\n", true, 1690000000);
  EXPECT_TRUE(e2e::fileExecutable(bob_->path(kBox, "docs/inner/b.sh")));
  EXPECT_FALSE(world_.requests("pull").empty());
  expectNoLeftovers();
}

}  // namespace
