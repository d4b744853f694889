/*
 * The program "koravel" as a child process: the command line's early ends,
 * the automatic start the user does not want, and a configured instance
 * against the provider emulator that shows its page, hands over to itself
 * when started a second time and ends through its shutdown on SIGTERM.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "koravel.h"
#include "provider.h"
#include "small_fs.h"
#include "tk_install.h"
#include "web_processes.h"

#include "../shell_files.h"
#include "program.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using programtest::kProgramWait;
using vxtest::Eventually;
using shelltest::ReadText;
using shelltest::WriteText;

constexpr auto kDeadline = 90s;

/* One run of the program with its own HOME and XDG folders; its standard
 * output and error go to files. */
class Program {
 public:
  Program(const shelltest::TempDir &dir, const std::string &name, const std::vector<std::string> &args)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    pid_ = programtest::SpawnProgram(args, {"HOME=" + dir / "home", "XDG_CONFIG_HOME=" + dir / "xdg"}, out_, err_);
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  /* The exit status, or -1 when it did not end normally before the
   * deadline. */
  int Wait() {
    Eventually(
        [&] {
          int st = 0;
          if (status_ || ::waitpid(pid_, &st, WNOHANG) != pid_) return status_;
          status_ = true;
          exit_ = programtest::ExitCode(st);
          return true;
        },
        kDeadline);
    return status_ ? exit_ : -1;
  }
  bool Running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = true;
    exit_ = programtest::ExitCode(st);
    return false;
  }
  std::string Out() const { return ReadText(out_); }
  std::string Err() const { return ReadText(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool status_ = false;
  int exit_ = -1;
};

/* Ends, as the system's memory killer would, the web processes that the
 * program `parent` started; how many. */
int KillWebProcessesOf(pid_t parent) {
  int killed = 0;
  for (const pid_t pid : vxtest::WebProcessesOf(parent)) {
    if (::kill(pid, SIGKILL) == 0) ++killed;
  }
  return killed;
}

size_t Count(const std::string &text, const std::string &part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

std::string Autostart(const shelltest::TempDir &dir) { return dir / "xdg/autostart/net.koravel.koravel.desktop"; }

TEST(ProgramTest, CommandLineEndsEarly) {
  shelltest::TempDir dir;
  fs::create_directories(dir / "home");

  Program help(dir, "help", {"-h", "-c", dir / "conf"});
  ASSERT_TRUE(help.Started());
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_NE(help.Out().find("Usage:\n  -D\tTurn on diagnostics from the beginning\n"), std::string::npos)
      << help.Out();

  Program empty(dir, "empty", {"-c", ""});
  EXPECT_EQ(empty.Wait(), 1);
  EXPECT_EQ(empty.Out(), "Please specify a valid config directory with -c\n");
  EXPECT_FALSE(fs::exists(dir / "home/.vexano")) << "nothing is created";
  EXPECT_FALSE(fs::exists(dir / "home/Documents"));

  // A configuration folder that cannot be made.
  WriteText(dir / "plain", "a file");
  Program unwritable(dir, "unwritable", {"-c", dir / "plain/conf"});
  EXPECT_EQ(unwritable.Wait(), 1);
  EXPECT_EQ(unwritable.Out(), "Failed creating confDir '" + dir / "plain/conf" + "'. Exiting.\n");

  // A bad option is reported with the usage and the program goes on with
  // what came before it: here, to the automatic start the user declined.
  WriteText(dir / "conf/boxGui.ini", "[common]\nstartWithSystem = 0\n");
  for (const auto &[name, bad] : {std::pair{"unknown", std::vector<std::string>{"-x", "-D"}},
                                  std::pair{"novalue", std::vector<std::string>{"-r"}}}) {
    std::vector<std::string> args = {"-c", dir / "conf", "-m"};
    args.insert(args.end(), bad.begin(), bad.end());
    Program run(dir, name, args);
    EXPECT_EQ(run.Wait(), 0) << name;
    const std::string out = run.Out();
    EXPECT_NE(out.find(name == std::string("unknown") ? "flag provided but not defined: -x\n"
                                                      : "flag needs an argument: -r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nUsage:\n"), std::string::npos) << out;
  }
}

TEST(ProgramTest, DeclinedAutomaticStartEndsBeforeTheEngine) {
  shelltest::TempDir dir;
  WriteText(dir / "conf/boxGui.ini", "[common]\nstartWithSystem = 0\n");
  WriteText(Autostart(dir), "[Desktop Entry]\n");
  Program run(dir, "auto", {"-c", dir / "conf", "-m", "-l", dir / "auto.log", "-v"});
  EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
  EXPECT_FALSE(fs::exists(dir / "conf/lib"));
  EXPECT_FALSE(fs::exists(Autostart(dir))) << "the entry follows startWithSystem";
  const std::string log = ReadText(dir / "auto.log");
  EXPECT_NE(log.find("I exit because user does not want auto start (startWithSystem != 1)"), std::string::npos)
      << log;
  EXPECT_NE(ReadText(dir / "conf/boxGui.ini").find("foldersOnTop = false"), std::string::npos);
}

// A start on a configuration folder whose disk is full: the engine refuses
// it (70) with a reason naming the folder, and the user is told, not only
// the log: standard error names the folder, says that its disk is full and
// what to do, a window says the same until it is closed (here by SIGTERM,
// as a session's end would), and the program ends with status 1. Needs a
// small file system of its own (root only).
TEST(ProgramTest, AStartOnAFullConfigurationDiskTellsTheUser) {
  shelltest::TempDir dir;
  const std::string conf = dir / "conf";
  vxtest::SmallFileSystem small(conf, "16m");
  if (!small.mounted()) GTEST_SKIP() << small.why();
  fs::create_directories(dir / "root");
  {
    auto [k, err] = vx::koravel::NewInstance(conf + "/lib");
    ASSERT_FALSE(err) << err->Explained();
    auto [dirty, setErr] = k->SetConfig(vx::koravel::ConfigBoxRoot, dir / "root");
    ASSERT_FALSE(setErr) << setErr->Error();
    k->Stop();
  }
  // What the shell itself writes before the engine is there already is.
  fs::create_directories(conf + "/drops");
  WriteText(conf + "/boxGui.ini", "[common]\nfoldersOnTop = false\n");
  ASSERT_NO_FATAL_FAILURE(vxtest::fillToTheLastByte(conf + "/filler"));

  const std::string log = dir / "full.log";
  Program run(dir, "full", {"-c", conf, "-l", log, "-v"});
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(Eventually([&] { return !run.Running() || ReadText(log).find("* Starting start failure window *") != std::string::npos; },
                         kProgramWait))
      << run.Out() << run.Err() << ReadText(log);
  EXPECT_TRUE(run.Running()) << "the window waits for the user: " << run.Out() << run.Err();
  const std::string err = run.Err();
  EXPECT_NE(err.find("koravel cannot start: the disk of its configuration folder '" + conf + "/lib' is full. Make room "
                     "on that disk"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Details: no room on the disk of the configuration folder '" + conf + "/lib'"), std::string::npos)
      << err;
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 1) << run.Out() << run.Err();
  EXPECT_NE(run.Out().find("New instance failed: 70 (no room on the disk of the configuration folder '" + conf + "/lib'"),
            std::string::npos)
      << run.Out();
  EXPECT_EQ(ReadText(log).find("starting main loop"), std::string::npos);
}

TEST(ProgramTest, ConfiguredInstanceRunsHandsOverAndEndsOnSigterm) {
  shelltest::TempDir dir;
  vxpeers::ProviderEmulator emu;
  // The configuration as the provider setup leaves it.
  const std::string conf = dir / "conf";
  programtest::ConfigureInstance(emu, conf, dir / "root");
  ASSERT_FALSE(HasFatalFailure());

  // An invitation given on the command line is copied into the drop folder.
  WriteText(dir / "invite.koravel", "invitation bytes");
  const std::string log = dir / "first.log";
  Program first(dir, "first", {"-c", conf, "-l", log, "-v", dir / "invite.koravel"});
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(Eventually([&] { return !first.Running() || ReadText(log).find("page: koravelEventCb 247") != std::string::npos; }, kProgramWait))
      << ReadText(log);
  ASSERT_TRUE(first.Running()) << first.Out() << first.Err() << ReadText(log);
  EXPECT_NE(ReadText(log).find("starting main loop"), std::string::npos);
  EXPECT_NE(ReadText(log).find("Copying given file '" + dir / "invite.koravel" + "' to drops '" + conf +
                               "/drops/invite.koravel'"),
            std::string::npos);
  // The running instance's drop folder then takes the copy as an invitation
  // (these bytes are none) and removes it.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(conf + "/drops/invite.koravel"); }, kProgramWait)) << ReadText(log);

  // A second start on the same folder leaves the "restore" request, which the
  // first instance takes, and ends. The invitation it is given already lies
  // in the drop folder (held open for writing, so the watcher leaves it
  // alone meanwhile) and is not copied onto itself.
  const std::string held = conf + "/drops/held.koravel";
  const int heldFd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(heldFd, 0);
  ASSERT_EQ(::write(heldFd, "held bytes", 10), 10);
  Program second(dir, "second", {"-c", conf, "-l", dir / "second.log", "-v", held});
  EXPECT_EQ(second.Wait(), 0) << second.Out() << second.Err();
  const std::string secondLog = ReadText(dir / "second.log");
  EXPECT_NE(secondLog.find("Exiting in favor of other instance"), std::string::npos) << secondLog;
  EXPECT_NE(secondLog.find("is already in drops"), std::string::npos) << secondLog;
  EXPECT_EQ(secondLog.find("failed to copy"), std::string::npos) << secondLog;
  EXPECT_EQ(ReadText(held), "held bytes");
  ::close(heldFd);
  EXPECT_TRUE(Eventually([&] { return ReadText(log).find("restore request") != std::string::npos; }, kProgramWait)) << ReadText(log);
  EXPECT_TRUE(first.Running());

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0) << first.Out() << first.Err();
  const std::string text = ReadText(log);
  EXPECT_NE(text.find("*** Ending koravel ***"), std::string::npos) << text;
  EXPECT_EQ(text.find("restarting requested"), std::string::npos);

  unsetenv(TK_INSTALL_SETTINGS_ENV);
  tkReloadInstallSettings();
}

// The main page's web process ends (killed as the memory killer kills):
// the program goes on, the page is loaded again and learns again what the
// shell told it once (its process id) and that the engine is up (247).
TEST(ProgramTest, AMainPageWhoseWebProcessEndsComesBackWithTheEnginesState) {
  shelltest::TempDir dir;
  vxpeers::ProviderEmulator emu;
  const std::string conf = dir / "conf";
  programtest::ConfigureInstance(emu, conf, dir / "root");
  ASSERT_FALSE(HasFatalFailure());
  const std::string log = dir / "reload.log";
  Program run(dir, "reload", {"-c", conf, "-l", log, "-v"});
  ASSERT_TRUE(run.Started());
  const std::string started = "page: koravelEventCb 247";
  const std::string processId = "page: koravelEventCb 277 " + std::to_string(run.Pid());
  ASSERT_TRUE(Eventually([&] { return !run.Running() || ReadText(log).find(started) != std::string::npos; }, kProgramWait))
      << ReadText(log);
  ASSERT_EQ(Count(ReadText(log), processId), 1u) << ReadText(log);

  ASSERT_GT(KillWebProcessesOf(run.Pid()), 0);
  EXPECT_TRUE(Eventually([&] { return !run.Running() || Count(ReadText(log), started) == 2; }, kProgramWait))
      << ReadText(log);
  ASSERT_TRUE(run.Running()) << run.Out() << run.Err() << ReadText(log);
  const std::string text = ReadText(log);
  EXPECT_EQ(Count(text, processId), 2u) << text;
  EXPECT_NE(text.find("ended: it crashed; loading its page again"), std::string::npos) << text;

  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(), 0) << run.Out() << run.Err();
  unsetenv(TK_INSTALL_SETTINGS_ENV);
  tkReloadInstallSettings();
}

}  // namespace
