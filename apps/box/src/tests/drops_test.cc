/*
 * The drop-folder watcher on real engines and a real inotify watch: it
 * waits for the engine, takes a file only once it is complete, reads other
 * names (also "Quit") as invitations, walks sub-folders at the next scan,
 * deletes a link without touching its target, and puts a real invitation
 * into the table with event 239. Events reach the log through KxCb (there
 * is no page here).
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "drops.h"
#include "events.h"
#include "natives_fixture.h"
#include "shell.h"
#include "shell_files.h"

namespace {

namespace fs = std::filesystem;
using vxtest::Eventually;

/* Events KxCb logged with `code`. */
size_t CountEvents(const std::string &log, int code) {
  const std::string mark = "kxCb type:" + std::to_string(code) + " ";
  size_t count = 0;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++count;
  return count;
}

/* Writes `text` beside the drop folder and moves it in whole. */
void MoveIn(const std::string &dir, const std::string &name, const std::string &text) {
  const std::string staged = dir + "/staged-" + std::to_string(::getpid());
  shelltest::WriteText(staged, text);
  fs::rename(staged, dir + "/drops/" + name);
}

/* A user's engine with the drop folder, the event module and a logger the
 * test reads. */
struct DropsUser {
  DropsUser(vxpeers::ProviderEmulator &emu, const std::string &dir, const std::string &name)
      : user(emu, dir, name), drops(user.shell) {
    shell::Shell &s = user.shell;
    s.dropsDir = dir + "/drops";
    fs::create_directories(s.dropsDir);
    s.events = std::make_unique<shell::Events>(s);
    s.PropagateLogger(lines.conf());
  }
  ~DropsUser() {
    drops.Stop();
    user.shell.events->Stop();
  }
  nativestest::User user;
  shelltest::LogLines lines;
  shell::Drops drops;
};

TEST(DropsStart, FolderThatCannotBeWatchedFailsWithItsReasonUnlogged) {
  nativestest::TempDir tmp;
  shelltest::LogLines lines;
  shell::Shell s;
  s.dropsDir = tmp / "missing";
  s.PropagateLogger(lines.conf());
  {
    shell::Drops drops(s);
    shell::Status started = drops.Start();
    EXPECT_EQ(started.code, VXEC_FILE_NOT_FOUND) << started.reason;
    // The start-up's complaint reads "Failed to " and the reason.
    EXPECT_EQ(started.reason, "add '" + s.dropsDir + "' notifier: No such file or directory");
  }
  EXPECT_EQ(lines.All(), "") << "the start-up tells it once, not the watcher";
  s.PropagateLogger(nullptr);
}

TEST(DropsOnEngine, EntriesAreTakenOnceCompleteAndLinksNeverFollowed) {
  auto emu = nativestest::StartEmulator();
  nativestest::TempDir tmp;
  {
    DropsUser bob(*emu, tmp.path(), "bob");
    ASSERT_TRUE(bob.user.shell.kxl);
    const std::string drops = tmp / "drops";
    auto logged = [&] { return bob.lines.All(); };

    // Nothing is scanned before the engine is up; the first scan takes what
    // lies there already.
    MoveIn(tmp.path(), "Quit", "not a request: the name is compared exactly");
    ASSERT_TRUE(bob.drops.Start().ok());
    EXPECT_FALSE(bob.lines.Has("monitoring " + drops));
    bob.user.shell.boxUp = true;
    bob.drops.BoxUp();
    ASSERT_TRUE(Eventually([&] { return !fs::exists(drops + "/Quit"); })) << logged();
    ASSERT_TRUE(Eventually([&] { return bob.lines.Has("done scanning"); })) << logged();
    EXPECT_TRUE(bob.lines.Has("monitoring " + drops));
    EXPECT_TRUE(bob.lines.Has("failed to read file as an invitation: "));
    EXPECT_EQ(CountEvents(logged(), 233), 1u) << logged();
    EXPECT_FALSE(bob.lines.Has("quit requested"));

    // A file written slowly is left while it is open for writing, even when
    // another file starts a scan meanwhile; a file in a sub-folder and a
    // link wait for that scan too (their own changes start none).
    std::ofstream slow(drops + "/slow.kxbx", std::ios::binary);
    slow << "first half " << std::flush;
    fs::create_directories(drops + "/sub/deeper");
    shelltest::WriteText(drops + "/sub/deeper/invite", "no invitation either");
    shelltest::WriteText(tmp / "secret", "outside the drop folder");
    fs::create_symlink(tmp / "secret", drops + "/link");
    MoveIn(tmp.path(), "trigger", "start a scan");
    ASSERT_TRUE(Eventually([&] { return !fs::exists(drops + "/trigger"); })) << logged();
    ASSERT_TRUE(Eventually([&] { return CountEvents(logged(), 233) == 4; })) << logged();  // trigger, sub, link
    EXPECT_TRUE(fs::exists(drops + "/slow.kxbx")) << "taken before it was complete";
    // The scan may meet the slow file after the others.
    EXPECT_TRUE(Eventually([&] {
      return bob.lines.Has("still being written, left for later: " + drops + "/slow.kxbx");
    })) << logged();
    // An entry goes after its event.
    EXPECT_TRUE(Eventually([&] { return !fs::exists(drops + "/sub/deeper/invite"); })) << logged();
    EXPECT_TRUE(fs::is_directory(drops + "/sub/deeper")) << "folders stay";
    EXPECT_TRUE(Eventually([&] { return !fs::exists(fs::symlink_status(drops + "/link")); })) << logged();
    EXPECT_EQ(shelltest::ReadText(tmp / "secret"), "outside the drop folder");
    EXPECT_TRUE(bob.lines.Has("kxCb type:233 stuff:69 ")) << "the link is refused unread";

    slow << "second half" << std::flush;
    slow.close();
    ASSERT_TRUE(Eventually([&] { return !fs::exists(drops + "/slow.kxbx"); })) << logged();
    ASSERT_TRUE(Eventually([&] { return CountEvents(logged(), 233) == 5; })) << logged();

    // Stop ends the watcher at once, also one still waiting for the engine.
    shell::Shell idle;
    idle.dropsDir = drops;
    shell::Drops waiting(idle);
    ASSERT_TRUE(waiting.Start().ok());
    waiting.Stop();
  }
  nativestest::StopEmulator(emu);
}

TEST(DropsOnEngines, AnInvitationFileEntersTheTableWithEvent239) {
  auto emu = nativestest::StartEmulator();
  nativestest::TempDir tmp;
  {
    nativestest::User alice(*emu, tmp.path(), "alice");
    DropsUser bob(*emu, tmp.path(), "bob");
    ASSERT_TRUE(alice.shell.kxl && bob.user.shell.kxl);
    auto [uid, err] = alice.shell.kxl->AddBox("dropped", "");
    ASSERT_FALSE(err) << err->Error();
    const std::string container = nativestest::InvitationFor(alice, uid, bob.user.email, tmp / "made.invite");
    ASSERT_FALSE(container.empty());

    bob.user.shell.boxUp = true;
    ASSERT_TRUE(bob.drops.Start().ok());
    MoveIn(tmp.path(), "dropped.kxbx", container);
    ASSERT_TRUE(Eventually([&] { return CountEvents(bob.lines.All(), 239) == 1; })) << bob.lines.All();
    const std::string log = bob.lines.All();
    const std::string mark = "kxCb type:239 stuff:";
    const size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos);
    const uint32_t key = static_cast<uint32_t>(std::stoul(log.substr(at + mark.size())));
    std::string gotUid, isInvite;
    EXPECT_TRUE(bob.user.shell.invites->WithInvite(key, [&](vx::koravel::Invite &inv) {
      gotUid = inv.Get(vx::koravel::InviteUid).value;
      isInvite = inv.Get(vx::koravel::InviteIsInvite).value;
    }));
    EXPECT_EQ(gotUid, uid);
    EXPECT_EQ(isInvite, "1");
    EXPECT_TRUE(Eventually([&] { return !fs::exists(tmp / "drops/dropped.kxbx"); }));
    EXPECT_EQ(CountEvents(bob.lines.All(), 233), 0u) << bob.lines.All();
  }
  nativestest::StopEmulator(emu);
}

}  // namespace
