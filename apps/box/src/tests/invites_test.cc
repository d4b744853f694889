/*
 * The invitation table: random keys, use and removal, queued installations
 * dropped at Stop; and the installer on real engines (alice invites bob):
 * installations run in the order queued, a failed one does not stop the
 * next, and every invitation leaves the table either way.
 */
#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "invites.h"
#include "natives_fixture.h"
#include "shell.h"

namespace {

using vxtest::Eventually;

// No installer is started and the Shell has no engine, so entries change only through the calls
// made here, and a queued entry stays queued.
TEST(Invites, KeysAreRandomAndEntriesLeaveByRemoveOrStop) {
  shell::Shell sh;
  shell::Invites invites(sh);
  std::set<uint32_t> keys;
  for (int i = 0; i < 50; ++i) keys.insert(invites.Add(vx::koravel::Invite{}));
  EXPECT_EQ(keys.size(), 50u);
  EXPECT_EQ(keys.count(0), 0u);
  // The set is sorted, so a is the smallest and b the largest of the 50 keys, which makes them two
  // different entries.
  const uint32_t a = *keys.begin(), b = *keys.rbegin();

  uint32_t seenKey = 0;
  EXPECT_TRUE(invites.WithInvite(a, [&](vx::koravel::Invite &inv) { seenKey = inv.Key; }));
  EXPECT_EQ(seenKey, a);
  invites.Remove(a);
  invites.Remove(a);  // unknown keys are fine
  EXPECT_FALSE(invites.WithInvite(a, [](vx::koravel::Invite &) { ADD_FAILURE() << "removed entry used"; }));
  EXPECT_FALSE(invites.InstallAsync(a, "gone"));

  // Queued but never installed (no installer running): Stop frees them.
  ASSERT_TRUE(invites.InstallAsync(b, "queued"));
  // The name given to InstallAsync is already in the entry while it waits, before any installation
  // has run.
  std::string name;
  EXPECT_TRUE(invites.WithInvite(b, [&](vx::koravel::Invite &inv) { name = inv.Name; }));
  EXPECT_EQ(name, "queued");
  invites.Stop();
  EXPECT_FALSE(invites.WithInvite(b, [](vx::koravel::Invite &) {}));
  // The second smallest key was neither removed nor queued before, so its refusal here comes from
  // Stop alone.
  EXPECT_FALSE(invites.InstallAsync(*std::next(keys.begin()), "after stop"));
}

TEST(InvitesOnEngines, InstallationsRunInOrderAndAFailureDoesNotStopTheNext) {
  auto emu = nativestest::StartEmulator();
  nativestest::TempDir tmp;
  {
    // Both users live in this inner block so that their engines stop before StopEmulator takes the
    // provider away.
    nativestest::User alice(*emu, tmp.path(), "alice");
    nativestest::User bob(*emu, tmp.path(), "bob");
    ASSERT_TRUE(alice.shell.kxl && bob.shell.kxl);

    std::vector<std::string> names = {"first", "second", "third"};
    std::vector<uint32_t> keys;
    for (const std::string &box : names) {
      auto [uid, err] = alice.shell.kxl->AddBox(box, "");
      ASSERT_FALSE(err) << err->Error();
      const std::string container = nativestest::InvitationFor(alice, uid, bob.email, tmp / (box + ".invite"));
      auto [invite, rerr] = bob.shell.kxl->ReadBoxInvite(container, "");
      ASSERT_FALSE(rerr) << rerr->Error();
      // Keys are collected in the order of names, so keys[i] and names[i] belong to the same box
      // when they are queued below.
      keys.push_back(bob.shell.invites->Add(std::move(invite)));
      if (box == "first") {
        // Gone at the provider before bob installs it: that one fails.
        auto [infos, ierr] = alice.shell.kxl->GetBoxInfoList(uid, "");
        ASSERT_FALSE(ierr) << ierr->Error();
        ASSERT_EQ(infos.size(), 1u);
        emu->RemoveBox(infos[0].Id);
      }
    }

    std::mutex mu;
    std::vector<std::string> lines;
    // Set before Start so that no installation's line is missed; the lock is needed because lines
    // may arrive from other threads.
    bob.shell.PropagateLogger(std::make_shared<vx::logger::Conf>(
        vx::logger::LogVerb, "", [&](vx::logger::LogLevel, const std::string &line) {
          std::lock_guard lock(mu);
          lines.push_back(line);
        }));
    // All three are queued before Start, so the order is the queue's and does not depend on
    // timing.
    for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(bob.shell.invites->InstallAsync(keys[i], names[i]));
    bob.shell.invites->Start();
    EXPECT_TRUE(Eventually([&] {
      return std::none_of(keys.begin(), keys.end(),
                          [&](uint32_t k) { return bob.shell.invites->WithInvite(k, [](vx::koravel::Invite &) {}); });
    }, std::chrono::seconds(60)));
    bob.shell.invites->Stop();
    // The logger's callback refers to mu and lines, which are destroyed before bob, so it is
    // detached while they still exist.
    bob.shell.PropagateLogger(nullptr);

    std::set<std::string> held;
    EXPECT_TRUE(Eventually([&] {
      held.clear();
      for (const auto &b : bob.shell.kxl->GetBoxInfoList("", "").value) held.insert(b.Name);
      return held == std::set<std::string>{"second", "third"};
    })) << held.size();

    std::lock_guard lock(mu);
    std::vector<std::string> installed;
    // Walking the log lines in the outer loop keeps the order of installation, which the set
    // compared above cannot show; "first" failed and must have no such line.
    for (const std::string &line : lines) {
      for (const std::string &box : names) {
        if (line.find("Installed box '" + box + "' uid: '") != std::string::npos) installed.push_back(box);
      }
    }
    EXPECT_EQ(installed, (std::vector<std::string>{"second", "third"}));
  }
  nativestest::StopEmulator(emu);
}

}  // namespace
