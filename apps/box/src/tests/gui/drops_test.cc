/*
 * Requests through the drop folder of the running program "koravel" (a
 * child process, configured against the provider emulator): "restore"
 * raises its window, "quit" ends it through its shutdown, "restart" ends it
 * and starts it again with the same arguments, "diagnostics" switches
 * diagnostics logging on (telling the page first) and off again. The test
 * process adopts the restarted instance (child subreaper) so it can wait
 * for its end.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "koravel.h"
#include "provider.h"
#include "tk_install.h"

#include "../shell_files.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using programtest::kProgramWait;
using vxtest::Eventually;
using shelltest::ReadText;
using shelltest::WriteText;

size_t Count(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DropRequests : public ::testing::Test {
 protected:
  void SetUp() override { programtest::ConfigureInstance(emu_, conf_, dir_ / "root"); }
  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }

  /* Starts the program and waits until its engine is up. */
  pid_t StartUp(const std::string &log) {
    const pid_t pid = programtest::SpawnProgram({"-c", conf_, "-l", log, "-v"},
                                                {"HOME=" + dir_ / "home", "XDG_CONFIG_HOME=" + dir_ / "xdg"});
    EXPECT_GT(pid, 0);
    if (pid <= 0) return pid;
    started_.push_back(pid);
    EXPECT_TRUE(Eventually([&] { return ReadText(log).find("page: koravelEventCb 247") != std::string::npos; }, kProgramWait))
        << ReadText(log);
    return pid;
  }

  /* The exit status of child `pid` (also an adopted one), or -1 when it
   * did not end before the deadline. */
  int WaitFor(pid_t pid) {
    int status = -1;
    Eventually([&] {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) != pid) return false;
      status = programtest::ExitCode(st);
      return true;
    }, kProgramWait);
    if (status >= 0) std::erase(started_, pid);
    return status;
  }

  vxpeers::ProviderEmulator emu_;
  shelltest::TempDir dir_;
  const std::string conf_ = dir_ / "conf";
  const std::string drops_ = conf_ + "/drops";
  std::vector<pid_t> started_;
};

TEST_F(DropRequests, RestoreRaisesTheWindowAndQuitEndsThroughTheShutdown) {
  const std::string log = dir_ / "first.log";
  const pid_t pid = StartUp(log);
  ASSERT_GT(pid, 0);

  WriteText(drops_ + "/restore", "");
  ASSERT_TRUE(Eventually([&] { return ReadText(log).find("page: trayRestore") != std::string::npos; }, kProgramWait))
      << ReadText(log);
  EXPECT_NE(ReadText(log).find("restore request"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return !fs::exists(drops_ + "/restore"); }, kProgramWait));

  WriteText(drops_ + "/quit", "");
  EXPECT_EQ(WaitFor(pid), 0) << ReadText(log);
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("quit requested"), std::string::npos) << text;
  EXPECT_NE(text.find("page: trayQuit"), std::string::npos);
  EXPECT_NE(text.find("*** Ending koravel ***"), std::string::npos);
  EXPECT_EQ(text.find("restarting requested"), std::string::npos);
  EXPECT_FALSE(fs::exists(drops_ + "/quit"));
}

TEST_F(DropRequests, DiagnosticsSwitchesOnTellingThePageFirstAndOffWithThePackage) {
  const std::string log = dir_ / "diag.log";
  const pid_t pid = StartUp(log);
  ASSERT_GT(pid, 0);
  // While diagnostics run, the shell's lines go to the diagnostics log.
  const std::string diagLog = conf_ + "/gui.log";
  auto both = [&] { return ReadText(log) + ReadText(diagLog); };

  WriteText(drops_ + "/diagnostics", "");
  ASSERT_TRUE(Eventually([&] { return both().find("page: koravelEventCb 273 2") != std::string::npos; }, kProgramWait)) << both();
  EXPECT_NE(ReadText(log).find("diagnostics request"), std::string::npos);
  EXPECT_NE(ReadText(log).find("kxCb type:273 stuff:2 "), std::string::npos);
  // The page is told first; the diagnostics log begins right after.
  EXPECT_TRUE(Eventually([&] { return ReadText(diagLog).find("*** Starting koravel-") != std::string::npos; },
                         kProgramWait))
      << both();
  EXPECT_TRUE(Eventually([&] { return !fs::exists(drops_ + "/diagnostics"); }, kProgramWait));

  // The second request ends them: the page is handed the package, not
  // told first.
  WriteText(drops_ + "/diagnostics", "");
  const std::string mark = "kxCb type:273 stuff:0 string:'";
  // The whole line: the log may be read while the line is still written.
  auto whole = [&](const std::string &t) {
    const size_t found = t.find(mark);
    return found != std::string::npos && t.find("'\n", found + mark.size()) != std::string::npos;
  };
  ASSERT_TRUE(Eventually([&] { return whole(ReadText(log)); }, kProgramWait)) << both();
  const std::string text = ReadText(log);
  const size_t at = text.find(mark) + mark.size();
  const std::string package = text.substr(at, text.find('\'', at) - at);
  EXPECT_TRUE(fs::is_regular_file(package)) << package;
  EXPECT_EQ(Count(text, "kxCb type:273 stuff:2 "), 1u) << text;
  EXPECT_TRUE(Eventually([&] { return !fs::exists(drops_ + "/diagnostics"); }, kProgramWait));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitFor(pid), 0) << ReadText(log);
}

TEST_F(DropRequests, RestartStartsTheProgramAgainWithTheSameArguments) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::string log = dir_ / "restart.log";
  const pid_t pid = StartUp(log);
  ASSERT_GT(pid, 0);

  WriteText(drops_ + "/restart", "");
  EXPECT_EQ(WaitFor(pid), 0) << ReadText(log);
  EXPECT_FALSE(fs::exists(drops_ + "/restart"));
  // The new instance logs into the same file and announces its process.
  ASSERT_TRUE(Eventually([&] { return Count(ReadText(log), "page: koravelEventCb 247") == 2; }, kProgramWait)) << ReadText(log);
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("restart requested"), std::string::npos);
  EXPECT_NE(text.find("Exec params: [-c " + conf_ + " -l " + log + " -v]"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "*** Starting koravel"), 2u);
  pid_t again = -1;
  // The last process id announced is the new instance's.
  const std::string mark = "kxCb type:277 stuff:";
  if (const size_t at = text.rfind(mark); at != std::string::npos)
    again = static_cast<pid_t>(std::stol(text.substr(at + mark.size())));
  ASSERT_GT(again, 0);
  ASSERT_NE(again, pid);
  started_.push_back(again);

  ::kill(again, SIGTERM);
  EXPECT_EQ(WaitFor(again), 0) << ReadText(log);
  EXPECT_EQ(Count(ReadText(log), "*** Ending koravel ***"), 2u);
}

}  // namespace
