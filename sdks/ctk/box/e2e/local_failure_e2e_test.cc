/*
 * Failures on this machine are told as what they are, never as the provider
 * going off-line: bob's configuration folder (database, post and download
 * folders) on a small file system that fills up, and bob's engine without a
 * file descriptor left. Each is told once (event 233 with the code), however
 * many requests fail meanwhile; no 235/312 comes; and once there is room,
 * or descriptors, again, the engine is in step by itself.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "e2e_harness.h"
#include "kx_events.h"
#include "small_fs.h"
#include "vxec.h"

namespace {

using e2e::Side;
using e2e::World;
namespace fs = std::filesystem;

constexpr const char kBox[] = "shared";

/* The lines of the file at `path` that hold `part`. */
int linesWith(const std::string &path, const std::string &part) {
  std::ifstream in(path);
  int count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(part) != std::string::npos;
  return count;
}

/* The events of `side` from the `from`th on of `type` (and `stuff`, -1 any)
 * whose text holds `part`. */
int eventsSince(const Side &side, size_t from, int32_t type, int64_t stuff = -1, const std::string &part = "") {
  const std::vector<e2e::HostEvent> events = side.events();
  int count = 0;
  for (size_t i = from; i < events.size(); ++i) {
    count += events[i].type == type && (stuff == -1 || events[i].stuff == stuff) &&
             events[i].text.find(part) != std::string::npos;
  }
  return count;
}

/* Alice and bob in one box; bob's configuration folder may first be made
 * the mount point of a file system of its own (mountConf). */
class LocalFailureE2e : public ::testing::Test {
 protected:
  ~LocalFailureE2e() override {
    if (bob_ != nullptr) bob_->stop();
    if (mounted_) umount2(bobConf().c_str(), MNT_DETACH);
    if (!smallDisk_.empty()) umount2(smallDisk_.c_str(), MNT_DETACH);
  }

  std::string bobConf() const { return world_.dir() + "/bob/conf"; }

  /* A tmpfs of `size` at bob's configuration folder; false when this
   * process may not mount (it is not root). */
  bool mountConf(const char *size) {
    fs::create_directories(bobConf());
    mounted_ = mount("tmpfs", bobConf().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    return mounted_;
  }

  /* The box shared, and one file in step. */
  void share() {
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    const std::string uid = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid.empty());
    world_.bringIn(*alice_, uid, kBox, *bob_);
    e2e::putFile(alice_->path(kBox, "first.txt"), "in step\n", 1700000000);
    ASSERT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "first.txt"), e2e::sha1Of("in step\n")));
  }

  /* `provoke` makes bob fail on his machine until `mend` ends the fault.
   * Waits until bob was told of it (233 with `code` and `part` in its
   * text) and met it twice more; then it was told once and no off-line
   * report came. Once mended, alice's `rel` (written by `provoke`, or else
   * now) reaches bob, and still no off-line report came. */
  void expectToldOnceThenMended(int64_t code, const std::string &part, const std::function<void()> &provoke,
                                const std::function<void()> &mend, const std::string &rel, const std::string &text) {
    const size_t from = bob_->events().size();
    const int toldBefore = linesWith(bob_->logFile(), "told already");
    provoke();
    ASSERT_TRUE(vxtest::Eventually([&] { return eventsSince(*bob_, from, kx::kEventError, code, part) > 0; },
                                  e2e::kConverge))
        << "bob was not told of the failure on his machine";
    EXPECT_TRUE(vxtest::Eventually([&] { return linesWith(bob_->logFile(), "told already") >= toldBefore + 2; },
                                  e2e::kConverge))
        << "the failing work was not tried again";
    EXPECT_EQ(eventsSince(*bob_, from, kx::kEventError), 1) << "told once, not once per request";
    mend();
    if (!fs::exists(alice_->path(kBox, rel))) e2e::putFile(alice_->path(kBox, rel), text, 1700000200);
    EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, rel), e2e::sha1Of(text))) << "no recovery";
    EXPECT_EQ(eventsSince(*bob_, from, kx::kEventUpdateStatus, VXEC_OFFLINE), 0)
        << "a failure on bob's machine showed the provider off-line";
    EXPECT_EQ(eventsSince(*bob_, from, kx::kEventError), 1);
  }

  /* Bob's `folder` (his configuration folder or box root) on a file system
   * of 64 MiB with 4 MiB left: six contents of 6 MiB from alice wait, bob
   * is told once (233/70 naming the folder), and once room returns all of
   * them arrive, with bob's engine running all along (no 245). */
  void smallDiskPausesThenResumes(const std::string &folder) {
    fs::create_directories(folder);
    if (mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64m") != 0) {
      GTEST_SKIP() << "a small file system for bob needs root to mount";
    }
    smallDisk_ = folder;
    share();
    struct statvfs room {};
    ASSERT_EQ(statvfs(folder.c_str(), &room), 0);
    const uint64_t available = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
    const std::string filler = folder + "/.filler";
    kxtest::writeFile(filler, std::string(available - (4u << 20), '\0'));
    const size_t from = bob_->events().size();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 6; ++i) {
      files.emplace_back("big" + std::to_string(i) + ".bin", e2e::seededBytes(6u << 20, 20 + i));
      e2e::putFile(alice_->path(kBox, files.back().first), files.back().second, 1700000300 + i);
    }
    const std::string where = R"(\"path\":\")" + folder + R"(\")";
    ASSERT_TRUE(vxtest::Eventually([&] { return eventsSince(*bob_, from, kx::kEventError, VXEC_CANT_WRITE, where) > 0; },
                                  e2e::kConverge))
        << "bob was not told that his disk is full";
    EXPECT_EQ(eventsSince(*bob_, from, kx::kEventShutdown), 0) << "a full disk stopped the engine";
    fs::remove(filler);
    for (const auto &[rel, text] : files) {
      EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, rel), e2e::sha1Of(text))) << rel << " did not arrive";
    }
    EXPECT_EQ(eventsSince(*bob_, from, kx::kEventError), 1) << "told once";
    EXPECT_EQ(eventsSince(*bob_, from, kx::kEventShutdown), 0) << "a full disk stopped the engine";
    EXPECT_EQ(eventsSince(*bob_, from, kx::kEventUpdateStatus, VXEC_OFFLINE), 0);
  }

  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  bool mounted_ = false;
  std::string smallDisk_;
};

TEST_F(LocalFailureE2e, SmallConfigurationFolderPausesTransfersAndResumesWithoutAStop) {
  smallDiskPausesThenResumes(bobConf());
}

TEST_F(LocalFailureE2e, SmallBoxRootPausesTransfersAndResumesWithoutAStop) {
  smallDiskPausesThenResumes(world_.dir() + "/bob/root");
}

/* Bob's configuration folder fills up: a content of two chunks, which is
 * joined in his download folder (one chunk alone is joined beside its
 * target in the box folder), no longer fits. */
TEST_F(LocalFailureE2e, FullConfigurationFolderIsToldOnceNotAsTheProviderOffline) {
  if (!mountConf("48m")) GTEST_SKIP() << "a small file system for the configuration folder needs root to mount";
  share();
  /* 2 MiB stay free: the database goes on, a content of 6 MiB cannot. */
  struct statvfs room {};
  ASSERT_EQ(statvfs(bobConf().c_str(), &room), 0);
  const uint64_t available = static_cast<uint64_t>(room.f_bavail) * room.f_frsize;
  ASSERT_GT(available, 4u << 20);
  const std::string filler = bobConf() + "/filler";
  kxtest::writeFile(filler, std::string(available - (2u << 20), '\0'));
  const std::string where = R"(\"path\":\")" + bobConf() + R"(\")";
  const std::string big = e2e::seededBytes(6u << 20, 3);
  expectToldOnceThenMended(
      VXEC_CANT_WRITE, where, [&] { e2e::putFile(alice_->path(kBox, "big.bin"), big, 1700000100); },
      [&] { fs::remove(filler); }, "big.bin", big);
}

/* Bob's configuration folder filled to its last byte by another program
 * while bob saves a file, alice adds one and bob adds a box: a pause, never
 * a stop. The pause is told once (233/70 naming the folder), adding the box
 * answers 70, and once room returns both files arrive once. A second pause
 * is told again, and a stop asked for during it is a clean stop. */
TEST_F(LocalFailureE2e, ConfigurationDiskFullToTheLastByteIsAPauseNotAStop) {
  if (!mountConf("48m")) GTEST_SKIP() << "a small file system for the configuration folder needs root to mount";
  share();
  const std::string where = R"(\"path\":\")" + bobConf() + R"(\")";
  const std::string filler = bobConf() + "/filler";
  const size_t from = bob_->events().size();
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
  e2e::putFile(bob_->path(kBox, "from-bob.txt"), "saved while full\n", 1700000400);
  e2e::putFile(alice_->path(kBox, "from-alice.txt"), "sent while full\n", 1700000401);
  ASSERT_TRUE(vxtest::Eventually(
      [&] { return eventsSince(*bob_, from, kx::kEventError, VXEC_CANT_WRITE, where) > 0; }, e2e::kConverge))
      << "bob was not told that his disk is full";
  const auto added = bob_->command("addbox second");
  EXPECT_EQ(e2e::replyRc(added), VXEC_CANT_WRITE) << added.value_or("(no reply)");
  /* A while without room: the engine's writes keep failing meanwhile. */
  EXPECT_FALSE(vxtest::Eventually([&] { return eventsSince(*bob_, from, kx::kEventShutdown) > 0; },
                                  std::chrono::seconds(8)))
      << "a full disk stopped the engine";
  fs::remove(filler);
  EXPECT_TRUE(world_.waitSha1(*alice_, alice_->path(kBox, "from-bob.txt"), e2e::sha1Of("saved while full\n")))
      << "bob's file did not arrive once room returned";
  EXPECT_TRUE(world_.waitSha1(*bob_, bob_->path(kBox, "from-alice.txt"), e2e::sha1Of("sent while full\n")))
      << "alice's file did not arrive once room returned";
  EXPECT_EQ(eventsSince(*bob_, from, kx::kEventError), 1) << "the pause told once";
  EXPECT_EQ(eventsSince(*bob_, from, kx::kEventShutdown), 0);
  EXPECT_EQ(eventsSince(*bob_, from, kx::kEventUpdateStatus, VXEC_OFFLINE), 0);

  /* A second pause soon after: told again; a stop during it is clean. */
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(filler));
  e2e::putFile(bob_->path(kBox, "second.txt"), "saved in the second pause\n", 1700000402);
  EXPECT_TRUE(vxtest::Eventually(
      [&] { return eventsSince(*bob_, from, kx::kEventError, VXEC_CANT_WRITE, where) == 2; }, e2e::kConverge))
      << "the second pause was not told";
  const auto stopped = bob_->host().command("stop", std::chrono::seconds(30));
  EXPECT_EQ(e2e::replyRc(stopped), VXEC_OK) << stopped.value_or("(no reply)");
  EXPECT_EQ(bob_->host().waitExit(std::chrono::seconds(30)).value_or(-1), 0) << "the stop was not a clean stop";
  EXPECT_EQ(eventsSince(*bob_, from, kx::kEventShutdown), 0);
  bob_->kill9();
  fs::remove(filler);
}

/* Whether process `pid` runs a folder thread (named "folder-<n>"). */
bool runsFolderThread(pid_t pid) {
  std::error_code ec;
  for (const auto &task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name.rfind("folder-", 0) == 0) return true;
  }
  return false;
}

/* Bob's engine can open no file descriptor: its soft limit comes down to
 * half the descriptors it holds, below the numbers that come and go (those
 * it holds for good are the low ones, opened at its start), so that no
 * descriptor it closes meanwhile makes room for another. The emulator
 * restarts, so every request needs a new connection, which finds no
 * descriptor for its socket. That comes while bob's side is quiet: a folder
 * thread starting meanwhile could not open its database connection, which
 * stops the engine (a fault of its own). */
TEST_F(LocalFailureE2e, NoDescriptorLeftIsToldOnceNotAsTheProviderOffline) {
  share();
  e2e::putFile(bob_->path(kBox, "from-bob.txt"), "posted by bob\n", 1700000050);
  ASSERT_TRUE(world_.waitSha1(*alice_, alice_->path(kBox, "from-bob.txt"), e2e::sha1Of("posted by bob\n")));
  const pid_t pid = bob_->host().pid();
  ASSERT_TRUE(vxtest::Eventually([&] { return !runsFolderThread(pid); }, e2e::kConverge));
  rlim_t open = 0;
  for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) open += !entry.path().empty();
  rlimit saved{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0) << strerror(errno);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min(saved.rlim_cur, open / 2);
  expectToldOnceThenMended(
      VXEC_CANT_OPEN_FILE, strerror(EMFILE),
      [&] {
        ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0) << strerror(errno);
        world_.emu().Restart();
      },
      [&] { ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &saved, nullptr), 0) << strerror(errno); }, "after.txt",
      "written once bob had descriptors again\n");
}

}  // namespace
