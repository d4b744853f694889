/*
 * What the two-engine benchmark stands on: the provider emulator with the
 * accounts alice and bob, and engine_host processes ("sides", on the tests'
 * host_process.h) on folders of their own, as in the end-to-end harness but
 * without GoogleTest, and with the process figures the benchmark reports
 * (CPU seconds from /proc/<pid>/stat, the peak resident size VmHWM from
 * /proc/<pid>/status, reset through clear_refs so that each scenario has
 * its own peak).
 *
 * Failures throw std::runtime_error; the benchmark turns them into a
 * skipped run with the reason.
 */
#ifndef SYNC_BENCH_WORLD_H
#define SYNC_BENCH_WORLD_H

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host_process.h"
#include "provider.h"
#include "tk_install.h"

namespace syncbench {

using namespace std::chrono_literals;

/* Seconds since the epoch, with microseconds: the clock the engines' log
 * lines are written in, so that bench times and log times compare. */
inline double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/* Polls `done` every `step` until it holds or `deadline` passes. */
inline bool pollUntil(const std::function<bool()> &done, std::chrono::milliseconds deadline,
                      std::chrono::milliseconds step = 2ms) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

/* --- Process figures ------------------------------------------------------------------------ */

/* User plus system CPU seconds of process `pid` (its threads included), -1
 * when it is gone. */
inline double procCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  /* After the name: state is field 3; utime and stime are fields 14 and 15. */
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* VmHWM of `pid` in bytes, -1 when unknown. */
inline long long procPeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
  }
  return -1;
}

/* Starts a new peak for VmHWM of `pid`. */
inline void resetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

/* The process id of this process's child whose command line contains
 * `part` (the emulator: "vxpeers"), -1 when none. */
inline pid_t childWith(const std::string &part) {
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent *entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long long ppid = 0;
    fields >> state >> ppid;
    if (ppid != getpid()) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string args((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (args.find(part) != std::string::npos) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

using kxtest::replyRc;
using kxtest::replyText;

/* --- Sides and the world -------------------------------------------------------------------- */

class Side {
 public:
  Side(std::string dir, std::string email, std::string password, std::string providerUrl, bool log)
      : dir_(std::move(dir)), email_(std::move(email)), password_(std::move(password)),
        providerUrl_(std::move(providerUrl)), log_(log) {
    std::filesystem::create_directories(root());
  }
  ~Side() { stop(); }
  Side(const Side &) = delete;
  Side &operator=(const Side &) = delete;

  const std::string &email() const { return email_; }
  std::string conf() const { return dir_ + "/conf"; }
  std::string root() const { return dir_ + "/root"; }
  std::string logFile() const { return dir_ + "/engine.log"; }
  std::string path(const std::string &box, const std::string &rel = "") const {
    return root() + "/" + box + (rel.empty() ? "" : "/" + rel);
  }
  pid_t pid() const { return host_ == nullptr ? -1 : host_->pid(); }
  /* Whether the next start writes the engine's log (--log). */
  void setLog(bool log) { log_ = log; }

  /* Starts the process and sets its options; returns the time just before
   * `start` was sent (the engine's start). */
  double start() {
    /* VX_BENCH_ENGINE_HOST runs another engine_host (an earlier build, for
     * a before and after on the same machine). */
    const char *other = getenv("VX_BENCH_ENGINE_HOST");
    const std::string binary = other != nullptr && *other != '\0' ? other : SYNC_BENCH_ENGINE_HOST;
    kxtest::HostOptions options{.args = {conf()}, .binary = binary, .keepStderr = false};
    if (log_) options.args.insert(options.args.end(), {"--log", logFile()});
    host_ = std::make_unique<kxtest::HostProcess>(std::move(options));
    if (!host_->waitLine("{\"reply\":\"new\",\"rc\":0", 0, 60s)) throw std::runtime_error("engine_host did not start");
    for (const std::string &line : {"set providerUrl " + providerUrl_, "set vexanoUser " + email_,
                                    "set vexanoPass " + password_, "set boxRoot " + root()}) {
      must(line);
    }
    const double began = wallNow();
    must("start");
    return began;
  }
  void stop() {
    if (host_ == nullptr) return;
    host_->command("stop", 120s);
    host_->waitExit(120s);
    host_.reset();
  }
  std::optional<std::string> command(const std::string &text) {
    if (host_ == nullptr) return std::nullopt;
    return host_->command(text, 120s);
  }
  void must(const std::string &text) {
    const auto reply = command(text);
    if (replyRc(reply) != 0) throw std::runtime_error(text + " -> " + reply.value_or("(no reply)"));
  }

 private:
  std::string dir_, email_, password_, providerUrl_;
  bool log_;
  std::unique_ptr<kxtest::HostProcess> host_;
};

/* The emulator with alice and bob, a temporary folder, and the two sides
 * sharing box `kBox` (alice made it, bob installed her invitation). */
class World {
 public:
  static constexpr const char kBox[] = "shared";

  /* `log`: the hosts write their logs (VX_BENCH_LOG=1 turns them on in
   * every scenario, for a look at where the time goes). */
  explicit World(bool log) {
    const char *always = getenv("VX_BENCH_LOG");
    if (always != nullptr && *always == '1') log = true;
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/syncbench-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = buf.data();
    emu_ = std::make_unique<vxpeers::ProviderEmulator>();
    emu_->Configure(R"({"accounts": {)"
                    R"("alice@vxpeers.test": {"password": "alice's password", "memberInfo": "private+share+koravel"},)"
                    R"("bob@vxpeers.test": {"password": "bob's password", "memberInfo": "private+share+koravel"}}})");
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    emuPid_ = childWith("vxpeers");
    alice_ = std::make_unique<Side>(dir_ + "/alice", "alice@vxpeers.test", "alice's password", emu_->url(), log);
    bob_ = std::make_unique<Side>(dir_ + "/bob", "bob@vxpeers.test", "bob's password", emu_->url(), log);
    alice_->start();
    bob_->start();
    const auto made = alice_->command(std::string("addbox ") + kBox);
    uid_ = replyText(made, "uid");
    if (replyRc(made) != 0 || uid_.size() != 32) throw std::runtime_error("addbox -> " + made.value_or("(no reply)"));
    const std::string invite = dir_ + "/bob.invite";
    alice_->must("invite " + uid_ + " " + bob_->email() + " 4 " + invite);
    bob_->must("install " + invite);
    if (!pollUntil([&] { return std::filesystem::is_directory(bob_->path(kBox)); }, 120s, 20ms))
      throw std::runtime_error("bob has no box folder");
  }
  ~World() {
    alice_.reset();
    bob_.reset();
    emu_.reset();
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
    std::error_code ec;
    if (getenv("VX_BENCH_KEEP") != nullptr) {
      fprintf(stderr, "[ kept ] %s\n", dir_.c_str());
    } else {
      std::filesystem::remove_all(dir_, ec);
    }
  }
  World(const World &) = delete;
  World &operator=(const World &) = delete;

  Side &alice() { return *alice_; }
  Side &bob() { return *bob_; }
  vxpeers::ProviderEmulator &emu() { return *emu_; }
  pid_t emuPid() const { return emuPid_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  pid_t emuPid_ = -1;
  std::unique_ptr<Side> alice_, bob_;
  std::string uid_;
};

}  // namespace syncbench

#endif
