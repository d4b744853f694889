// Share after Manage: the main window's share check (isSharingAllowed of
// mainCommands.js) on a real window whose natives are those of alice's
// engine against the provider emulator. In a run of the program that has
// not logged in yet, the manage dialog's quota call (getMetrics) logs in,
// and the connect reply tells the provider's version; the box alice owns
// stays shareable afterwards, as before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui_support.h"
#include "koravel.h"
#include "natives.h"
#include "provider.h"
#include "shell.h"
#include "ui_engine.h"

#include "../natives_fixture.h"

namespace {

using namespace std::chrono_literals;
using guitest::Eval;
using guitest::RunUntil;

// Starts the share check of box `uid` and waits for its outcome: "true"
// when it allows sharing, else the texts of the message box it shows (or
// "false" when it shows none).
std::string ShareCheck(const std::shared_ptr<ui::Window> &w, const std::string &uid) {
  Eval(w, R"(document.querySelectorAll("dialog.vx-msgbox").forEach((d) => d.remove());
      window.allowed = undefined;
      import("app://html/mainCommands.js").then((m) => m.isSharingAllowed(")" +
              uid + R"(")).then((a) => { window.allowed = a; });
      return true;)");
  const std::string outcome = R"(const box = document.querySelector("dialog.vx-msgbox");
      if (box) return box.textContent;
      return window.allowed === undefined ? null : String(window.allowed);)";
  std::string got;
  RunUntil([&] { return (got = Eval(w, outcome)) != "null"; }, 60s);
  return got;
}

// Alice's engine on the folders below `dir`, under the tests' time scale;
// configured on its first start, as the provider set-up leaves it.
std::unique_ptr<vx::koravel::Koravel> StartAlice(vxpeers::ProviderEmulator &emu, const std::string &dir, bool first) {
  auto [k, err] = vx::koravel::NewInstance(dir + "/conf");
  EXPECT_FALSE(err) << err->Error();
  if (err) return nullptr;
  if (first) {
    std::filesystem::create_directories(dir + "/root");
    for (auto [key, value] : std::vector<std::pair<vx::koravel::ConfigField, std::string>>{
             {vx::koravel::ConfigProviderUrl, emu.url()},
             {vx::koravel::ConfigVexanoUser, "alice@vxpeers.test"},
             {vx::koravel::ConfigVexanoPass, "alice's password"},
             {vx::koravel::ConfigBoxRoot, dir + "/root"}}) {
      auto set = k->SetConfig(key, value);
      EXPECT_FALSE(set.err) << set.err->Error();
    }
  }
  k->SetTimeScale(10);
  const vx::Error started = k->Start();
  EXPECT_FALSE(started) << started->Error();
  return started ? nullptr : std::move(k);
}

TEST(ShareAfterManage, TheManageDialogsQuotaCallLeavesTheBoxShareable) {
  guitest::TheApp();
  auto emu = nativestest::StartEmulator();
  shelltest::TempDir tmp;
  const std::string dir = tmp.path() + "/alice";
  std::string uid;
  {
    auto k = StartAlice(*emu, dir, true);
    ASSERT_TRUE(k);
    auto [added, err] = k->AddBox("shared things", "");
    ASSERT_FALSE(err) << err->Error();
    uid = added;
    ASSERT_TRUE(RunUntil(
        [&] {
          auto [boxes, listErr] = k->GetBoxInfoList(uid, "");
          return !listErr && !boxes.empty() && boxes.front().Id > 0;
        },
        120s))
        << "the provider did not take the box";
    k->Stop();
  }
  // The program started again on alice's folders: its first login is the
  // manage dialog's.
  shell::Shell sh;
  sh.kxl = StartAlice(*emu, dir, false);
  ASSERT_TRUE(sh.kxl);
  auto w = guitest::TestWindow();
  w->Show();
  auto loaded = guitest::LoadAndWait(
      w, [&] { w->LoadHtml("<!doctype html><html><body>share</body></html>", "app://sharetest/index.html"); });
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(loaded->ok) << loaded->error;
  shell::RegisterNatives(sh, *w, {});

  EXPECT_EQ(ShareCheck(w, uid), "\"true\"");
  // What the manage dialog asks each time it opens.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(Eval(w, "return (await native.getMetrics()).status;"), "\"OK\"");
    EXPECT_EQ(ShareCheck(w, uid), "\"true\"") << "after the quota call " << i;
  }
  w->Close();
  sh.kxl->Stop();
  sh.kxl.reset();
  nativestest::StopEmulator(emu);
}

}  // namespace
