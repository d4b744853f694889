/*
 * The end-to-end harness: one provider emulator (a `World`, with the
 * accounts alice, bob and carol @vxpeers.test) and any number of `Side`s,
 * each an engine_host process on its own configuration folder and box root,
 * logged in as its user and started. A side's standard output is read by a
 * thread of its own, so that the host never blocks on a full pipe; every
 * event and reply line is kept.
 *
 * Helpers: make a box on one side and bring another side into it (an
 * invitation file installed, or a pending invitation subscribed), wait
 * with a deadline until a path on a side has a given SHA-1 (or is gone),
 * the SHA-1, mtime and executable bit of a file, the events a side
 * received, the emulator's request log, and expectNoLeftovers(side). Each
 * wait prints the time it took to converge; nothing asserts on it. Every
 * deadline scales with the engines' time scale and the machine's load
 * (Deadline, below). A failed test keeps its folders and engine logs.
 */
#ifndef KX_E2E_HARNESS_H
#define KX_E2E_HARNESS_H

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cc_conventions.h"
#include "cc_encoding.h"
#include "cc_symmetric.h"
#include "host_process.h"
#include "kx_activity.h"
#include "kx_download.h"
#include "kx_fixture.h"
#include "kx_folder.h"
#include "kx_marker.h"
#include "kx_notify.h"
#include "kx_upload.h"
#include "provider.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_memory.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline long long timeScale();

/* --- Deadlines ---------------------------------------------------------------
 *
 * A wait on the engines ends when what it waits for is there, or when its
 * deadline runs out. A deadline is never a measure of speed: it is the point
 * past which a correct engine can no longer be merely slow. It has two parts:
 *  - engine time: how long the engines' own timers can hold a change up
 *    (settle and grace times, retry delays, polling, reconnecting). The
 *    engines run them timeScale() times faster, so this part shrinks with the
 *    time scale and is whole again at E2E_TIME_SCALE=1.
 *  - work time: what the work itself (processes, requests, encryption,
 *    placing files) may take in a sanitizer build with two cores to itself.
 * Both are spent in machine time: a clock that runs at the share of a core
 * each runnable thread of the machine gets (real time while there is a core
 * for every runnable thread, a third of it when three want each core, never
 * below 1/kMaxStretch), so a loaded machine stretches a wait as it loads.
 * E2E_SLOWNESS (a factor, default 1) stretches every deadline further on a
 * machine known to be slow. */
struct Deadline {
  std::chrono::milliseconds engine{0};
  std::chrono::milliseconds work{0};

  /* Machine time the wait may spend. */
  std::chrono::milliseconds budget() const;
  /* Real time for a wait that cannot follow the load as it goes
   * (vxtest::Eventually): the budget stretched by the load seen now. */
  operator std::chrono::milliseconds() const;
};

/* The most a loaded machine stretches a wait. */
inline constexpr double kMaxStretch = 4;

/* The engine timers one change may meet on its way to the other side: two
 * settle times (a run that meets an entry still settling, or a folder
 * marked again, waits a settle time once more), the grace before a missing
 * file is posted deleted, a download's first retry, a poll round, and the
 * first reconnect of a dropped websocket. */
inline constexpr std::chrono::milliseconds kChangeTimers =
    std::chrono::seconds(2 * kx::kActQuietSeconds + kx::kDeleteGraceSeconds + kx::kDlFirstDelay + kx::kPollSeconds +
                         60 * kx::kWsBackOffSteps[0]);

/* How long a side may take to see a change. */
inline constexpr Deadline kConverge{kChangeTimers, 60s};
/* How long the engines may take to clear their working files once the
 * content converged: the end of a transfer, or its retry. */
inline constexpr Deadline kLeftovers{std::chrono::seconds(kx::kUploadRetrySeconds), 30s};
/* How long an engine_host may take to answer a command, start or end. */
inline constexpr Deadline kHostDeadline{0s, kxtest::kHostWait};

/* E2E_SLOWNESS, at least 1. */
inline double slowness() {
  const char *given = getenv("E2E_SLOWNESS");
  const double factor = given != nullptr && *given != '\0' ? strtod(given, nullptr) : 1;
  return factor > 1 ? factor : 1;
}

/* The share of a core a runnable thread of the machine gets now: the online
 * cores over the runnable threads (from /proc/loadavg, this one not
 * counted), between 1/kMaxStretch and 1; 1 when it cannot be read. */
inline double coreShare() {
  static const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  FILE *file = fopen("/proc/loadavg", "re");
  if (file == nullptr) return 1;
  long runnable = 0;
  const int got = fscanf(file, "%*f %*f %*f %ld/", &runnable);
  fclose(file);
  if (got != 1 || runnable - 1 <= cores) return 1;
  return std::max(1 / kMaxStretch, static_cast<double>(cores) / static_cast<double>(runnable - 1));
}

inline std::chrono::milliseconds Deadline::budget() const {
  const auto scaled = engine / std::max(1LL, timeScale()) + work;
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(scaled.count()) * slowness()));
}

inline Deadline::operator std::chrono::milliseconds() const {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(budget().count()) / coreShare()));
}

/* Polls `done` every 10 ms until it holds (true) or `deadline` has run out
 * in machine time (false); the load is sampled every 100 ms. */
inline bool waitUntil(const std::function<bool()> &done, const Deadline &deadline = kConverge) {
  const double budget = static_cast<double>(deadline.budget().count());
  double spent = 0;
  double share = coreShare();
  auto last = Clock::now(), sampled = last;
  while (!done()) {
    if (spent >= budget) return false;
    std::this_thread::sleep_for(10ms);
    const auto now = Clock::now();
    if (now - sampled >= 100ms) {
      share = coreShare();
      sampled = now;
    }
    spent += static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(now - last).count()) / 1000 *
             share;
    last = now;
  }
  return true;
}

/* `size` deterministic bytes that differ with `seed` (not compressible by
 * accident). */
inline std::string seededBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char &c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

/* The SHA-1 of `text`, lower-case hex. */
inline std::string sha1Of(const std::string &text) {
  vu::UniqueText sum(tkSha1Mem(text.data(), text.size()));
  std::string out = sum == nullptr ? "" : sum.get();
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

/* The SHA-1 of the file at `path` (lower-case hex), "" when there is none
 * or it is no regular file. */
inline std::string fileSha1(const std::string &path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return sha1Of(kxtest::readFile(path));
}

/* The modification time of `path` in whole seconds, -1 when missing. */
inline int64_t fileMtime(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

/* Whether the owner may execute `path`. */
inline bool fileExecutable(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

/* Writes `text` to `path` through a temporary and a rename (as an editor
 * saves), with mtime `mtime` when not -1, and the executable bits when
 * asked. Folders on the way are made. */
inline void putFile(const std::string &path, const std::string &text, std::optional<int64_t> mtime = std::nullopt,
                    bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string tmp = std::filesystem::path(path).parent_path() / ".e2e-writing";
  kxtest::writeFile(tmp, text);
  chmod(tmp.c_str(), executable ? 0755 : 0644);
  if (mtime.has_value()) {
    const timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
    utimensat(AT_FDCWD, tmp.c_str(), times, 0);
  }
  std::filesystem::rename(tmp, path);
}

/* One line of a host's standard output, parsed. */
struct HostEvent {
  int32_t type = 0;
  int64_t stuff = 0;
  std::string text;  // the JSON text value as printed ("null" when none)
};

/* One engine_host process; its output is kept line by line. */
using Host = kxtest::HostProcess;
using kxtest::replyRc;
using kxtest::replyText;

class World;

/* One engine on its own folders, logged in as `email`. */
class Side {
 public:
  Side(World &world, const std::string &name, const std::string &email, const std::string &password);
  ~Side() { stop(); }
  Side(const Side &) = delete;
  Side &operator=(const Side &) = delete;

  const std::string &name() const { return name_; }
  const std::string &email() const { return email_; }
  std::string conf() const { return dir_ + "/conf"; }
  std::string root() const { return dir_ + "/root"; }
  std::string logFile() const { return dir_ + "/engine.log"; }
  /* A path inside box folder `box`. */
  std::string path(const std::string &box, const std::string &rel = "") const {
    return root() + "/" + box + (rel.empty() ? "" : "/" + rel);
  }
  Host &host() { return *host_; }

  /* Starts the host process and the engine (again after stop or kill9). */
  void start();
  /* kxStop and the end of the process. */
  void stop() {
    if (host_ == nullptr) return;
    host_->command("stop", kHostDeadline);
    host_->waitExit(kHostDeadline);
    host_.reset();
  }
  void kill9() {
    if (host_ == nullptr) return;
    host_->kill9();
    host_.reset();
  }
  bool running() const { return host_ != nullptr; }

  /* A command's reply line (empty optional when none came). */
  std::optional<std::string> command(const std::string &text) {
    if (host_ == nullptr) return std::nullopt;
    return host_->command(text, kHostDeadline);
  }
  /* A command that must answer rc 0. */
  void must(const std::string &text) {
    const auto reply = command(text);
    ASSERT_EQ(replyRc(reply), 0) << name_ << ": " << text << " -> " << reply.value_or("(no reply)");
  }

  /* The events this run of the host printed. */
  std::vector<HostEvent> events() const;
  /* Whether an event of `type` (any: 0) with `stuff` (any: -1) and with
   * `textPart` in its text came in this run. */
  bool hasEvent(int32_t type, const std::string &textPart = "", int64_t stuff = -1) const {
    for (const HostEvent &ev : events()) {
      if ((type == 0 || ev.type == type) && (stuff == -1 || ev.stuff == stuff) &&
          ev.text.find(textPart) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  World &world_;
  std::string name_, email_, password_;
  std::string dir_;
  std::unique_ptr<Host> host_;
};

/* How a World reaches its provider: plain HTTP and directly unless asked. */
struct WorldOptions {
  /* HTTPS and WSS under the test CA, which the installation settings the
   * sides run with name as trusted (certificate and host name verified). */
  bool tls = false;
  /* Every side's proxy server (proxyServer), e.g. a vxpeers::Proxy's url();
   * empty: none. */
  std::string proxy;
};

/* The provider emulator with the three accounts, and the sides on it. */
class World {
 public:
  explicit World(WorldOptions options = {}) : options_(std::move(options)) {
    vxpeers::ProviderOptions provider;
    provider.tls = options_.tls;
    emu_ = std::make_unique<vxpeers::ProviderEmulator>(provider);
    /* Accounts that may keep boxes ("koravel" in the member information). */
    emu_->Configure(R"({"accounts": {)"
                    R"("alice@vxpeers.test": {"password": "alice's password", "memberInfo": "private+share+koravel"},)"
                    R"("bob@vxpeers.test": {"password": "bob's password", "memberInfo": "private+share+koravel"},)"
                    R"("carol@vxpeers.test": {"password": "carol's password", "memberInfo": "private+share+koravel"}}})");
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
  }
  ~World() {
    sides_.clear();
    emu_.reset();
    /* The folders of a failed test (each side's engine.log, configuration
     * and box root) are kept for a look after the run; E2E_KEEP=1 keeps
     * them after any test, E2E_KEEP=0 never. */
    const char *keep = getenv("E2E_KEEP");
    if (keep != nullptr ? strcmp(keep, "0") != 0 : ::testing::Test::HasFailure()) {
      const std::string kept = tmp_.path() + ".kept";
      std::error_code ec;
      std::filesystem::rename(tmp_.path(), kept, ec);
      if (!ec) {
        std::filesystem::create_directory(tmp_.path(), ec);
        printf("[ e2e kept ] %s (engine logs: %s/<side>/engine.log)\n", kept.c_str(), kept.c_str());
      }
    }
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }

  vxpeers::ProviderEmulator &emu() { return *emu_; }
  const std::string &dir() const { return tmp_.path(); }
  const WorldOptions &options() const { return options_; }

  /* A started side logged in as alice, bob or carol (by first name); a
   * second side of one user gets another `label`. */
  Side &side(const std::string &user, const std::string &label = "") {
    const std::string email = user + "@vxpeers.test";
    const std::string password = user + "'s password";
    sides_.push_back(std::make_unique<Side>(*this, label.empty() ? user : label, email, password));
    return *sides_.back();
  }

  /* Makes box `box` on `owner`; its uid ("" on failure, with a test
   * failure). */
  std::string makeBox(Side &owner, const std::string &box) {
    const auto reply = owner.command("addbox " + box);
    EXPECT_EQ(replyRc(reply), 0) << reply.value_or("(no reply)");
    const std::string uid = replyText(reply, "uid");
    EXPECT_EQ(uid.size(), 32u) << reply.value_or("(no reply)");
    return uid;
  }

  /* `owner` invites `member` to box `uid` with `roleId` by an invitation
   * file, which `member` installs; then waits until the box folder exists
   * on `member`. */
  void bringIn(Side &owner, const std::string &uid, const std::string &box, Side &member, int roleId = 4) {
    const std::string file = dir() + "/" + member.name() + "-" + uid + ".invite";
    owner.must("invite " + uid + " " + member.email() + " " + std::to_string(roleId) + " " + file);
    member.must("install " + file);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_directory(member.path(box)); }))
        << member.name() << " has no folder of " << box;
  }

  /* `member` subscribes box `uid` from its pending invitation (one its
   * user installed on another side) and waits for the box folder. */
  void subscribe(Side &member, const std::string &uid, const std::string &box) {
    member.must("subscribe " + uid);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::is_directory(member.path(box)); }))
        << member.name() << " has no folder of " << box;
  }

  /* Waits until `path` on `side` has SHA-1 `sha1` ("" : until it is gone);
   * prints the time it took. */
  bool waitSha1(Side &side, const std::string &path, const std::string &sha1,
                const Deadline &deadline = kConverge) {
    const auto began = Clock::now();
    const bool done = waitUntil(
        [&] { return sha1.empty() ? !std::filesystem::exists(std::filesystem::symlink_status(path)) : fileSha1(path) == sha1; },
        deadline);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    printf("[ converge ] %s %s %s after %lld ms\n", side.name().c_str(), path.c_str(),
           done ? "converged" : "did NOT converge", static_cast<long long>(ms));
    return done;
  }

  /* Whether `path` on `side` is a folder (or is gone) within the deadline. */
  bool waitFolder(Side &side, const std::string &path, bool present = true,
                  const Deadline &deadline = kConverge) {
    const auto began = Clock::now();
    const bool done = waitUntil(
        [&] { return std::filesystem::is_directory(path) == present && (present || !std::filesystem::exists(path)); },
        deadline);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    printf("[ converge ] %s folder %s %s after %lld ms\n", side.name().c_str(), path.c_str(),
           done ? "converged" : "did NOT converge", static_cast<long long>(ms));
    return done;
  }

  /* The number of versions of box `serverId` on the emulator. */
  int versionCount(long long serverId) const {
    const std::string records = emu_->BoxRecords(serverId);
    int count = 0;
    for (size_t at = records.find("\"chunkCount\""); at != std::string::npos;
         at = records.find("\"chunkCount\"", at + 1))
      ++count;
    return count;
  }

  /* The box endpoint's requests since the last Reset, of `op` when given. */
  std::vector<vxpeers::BoxRequestRecord> requests(const std::string &op = "") const {
    std::vector<vxpeers::BoxRequestRecord> out;
    for (const auto &rec : emu_->BoxRequests()) {
      if (op.empty() || rec.op == op) out.push_back(rec);
    }
    return out;
  }

 private:
  WorldOptions options_;
  kxtest::TempDir tmp_;
  std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  std::vector<std::unique_ptr<Side>> sides_;
};

inline Side::Side(World &world, const std::string &name, const std::string &email, const std::string &password)
    : world_(world), name_(name), email_(email), password_(password), dir_(world.dir() + "/" + name) {
  std::filesystem::create_directories(root());
  start();
}

/* The engines' timers (settle and quiet times, grace periods, polling and
 * back-offs) run this many times faster than real time: the one test-only
 * time scale. E2E_TIME_SCALE overrides it; 1 runs them at their real values. */
inline long long timeScale() {
  const char *given = getenv("E2E_TIME_SCALE");
  return given != nullptr && *given != '\0' ? strtoll(given, nullptr, 10) : 10;
}

inline void Side::start() {
  /* The hosts' standard error goes to the test's output. */
  host_ = std::make_unique<Host>(kxtest::HostOptions{
      .args = {conf(), "--log", logFile()}, .timeScale = timeScale(), .keepStderr = false});
  const auto made = host_->waitLine("{\"reply\":\"new\"", 0, kHostDeadline);
  ASSERT_EQ(replyRc(made), 0) << name_ << ": " << made.value_or("(no reply)");
  for (const std::string &line : {"set providerUrl " + world_.emu().url(), "set vexanoUser " + email_,
                                  "set vexanoPass " + password_, "set boxRoot " + root()}) {
    must(line);
  }
  if (!world_.options().proxy.empty()) must("set proxyServer " + world_.options().proxy);
  must("start");
}

inline std::vector<HostEvent> Side::events() const {
  std::vector<HostEvent> out;
  if (host_ == nullptr) return out;
  for (const std::string &line : host_->lines()) {
    if (line.rfind("{\"event\":", 0) != 0) continue;
    HostEvent ev;
    ev.type = atoi(line.c_str() + 9);
    const size_t stuff = line.find("\"stuff\":");
    if (stuff != std::string::npos) ev.stuff = atoll(line.c_str() + stuff + 8);
    const size_t text = line.find("\"text\":");
    if (text != std::string::npos) ev.text = line.substr(text + 7, line.size() - text - 8);
    out.push_back(ev);
  }
  return out;
}

/* Calls `visit` with each entry below `dir`. The engines work on meanwhile:
 * an entry that goes while the walk passes ends the walk instead of throwing
 * (the callers look again until their deadline). */
template <typename Visit>
void walkTree(const std::filesystem::path &dir, Visit visit) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    visit(*it);
  }
}

/* One text of a side's database ("" when none), read beside the engine
 * (waiting up to 5 s for its lock). */
inline std::string dbText(const Side &side, const std::string &sql) {
  sqlite3 *db = nullptr;
  std::string out;
  if (sqlite3_open_v2((side.conf() + "/koravel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
        sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

/* The files the engine left in its working folders (temporary, post,
 * upload, download) and placing backups or upload marks in the box root.
 * The post folder's one shared empty file and the room kept for the
 * single-instance marker's last write stay there by design. */
inline std::vector<std::string> leftovers(const Side &side) {
  std::vector<std::string> found;
  namespace fs = std::filesystem;
  const fs::path shared = fs::path(side.conf()) / "post" / kx::kEmptyMarkerName;
  const fs::path markerRoom = fs::path(side.conf()) / "tmp" / kx::kMarkerRoomName;
  for (const char *folder : {"tmp", "post", "uploads", "downloads"}) {
    walkTree(fs::path(side.conf()) / folder, [&](const fs::directory_entry &entry) {
      std::error_code ec;
      const bool folder = entry.is_directory(ec);
      if (!ec && !folder && entry.path() != shared && entry.path() != markerRoom) found.push_back(entry.path().string());
    });
  }
  walkTree(side.root(), [&](const fs::directory_entry &entry) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".deleteme~") || name.ends_with(".kxtmp") || name.ends_with(".tmqz~") || name == ".e2e-writing" ||
        vuIsTemporaryName(name.c_str())) {
      found.push_back(entry.path().string());
    }
  });
  return found;
}

/* No leftovers within the deadline (the engine may still be finishing a
 * transfer when the content already converged). */
inline void expectNoLeftovers(const Side &side, const Deadline &deadline = kLeftovers) {
  waitUntil([&] { return leftovers(side).empty(); }, deadline);
  for (const std::string &path : leftovers(side)) ADD_FAILURE() << side.name() << " left " << path;
}

/* SHA-1, mtime and executable bit of `rel` in box `box` are the same on
 * every side given, and the SHA-1 is `sha1`. */
inline void expectSameFile(const std::vector<Side *> &sides, const std::string &box, const std::string &rel,
                           const std::string &sha1) {
  const std::string first = sides.front()->path(box, rel);
  for (Side *side : sides) {
    const std::string path = side->path(box, rel);
    EXPECT_EQ(fileSha1(path), sha1) << side->name() << " " << rel;
    EXPECT_EQ(fileMtime(path), fileMtime(first)) << side->name() << " " << rel;
    EXPECT_EQ(fileExecutable(path), fileExecutable(first)) << side->name() << " " << rel;
  }
}

/* The usual start of a scenario: alice makes the box "shared" and brings
 * bob into it. `prepare` runs on each side before the box is made. */
class SharedBoxTest : public ::testing::Test {
 protected:
  static constexpr const char kBox[] = "shared";

  virtual void prepare(Side &) {}

  void SetUp() override {
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    prepare(*alice_);
    prepare(*bob_);
    uid_ = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid_.empty());
    world_.bringIn(*alice_, uid_, kBox, *bob_);
  }

  /* The provider's id of the shared box, from the requests seen. */
  long long serverId() {
    for (const auto &rec : world_.requests()) {
      if (rec.box_id != 0) return rec.box_id;
    }
    return 0;
  }

  /* Waits until `rel` holds `sha1` on `side` and the same mtime and
   * executable bit as on the other side (the placed file gets its mtime
   * and mode after its content). */
  void expectAlikeSha1(Side &side, const std::string &rel, const std::string &sha1, const std::string &box = kBox) {
    ASSERT_TRUE(world_.waitSha1(side, side.path(box, rel), sha1)) << rel;
    waitUntil([&] {
      return fileMtime(alice_->path(box, rel)) == fileMtime(bob_->path(box, rel)) &&
             fileExecutable(alice_->path(box, rel)) == fileExecutable(bob_->path(box, rel));
    });
    expectSameFile({alice_, bob_}, box, rel, sha1);
  }
  void expectAlike(Side &side, const std::string &rel, const std::string &text, const std::string &box = kBox) {
    expectAlikeSha1(side, rel, sha1Of(text), box);
  }
  void expectNoLeftovers() {
    e2e::expectNoLeftovers(*alice_);
    e2e::expectNoLeftovers(*bob_);
  }

  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  std::string uid_;
};

/* Every path below `dir`, folders included, relative to it, leaving out
 * what is below the folders named in `skip` (relative too). An entry that
 * goes while the walk passes ends it, as in `walkTree` (the callers look
 * again until their deadline). */
inline std::set<std::string> treeOf(const std::string &dir, const std::set<std::string> &skip) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    out.insert(rel);
    if (skip.count(rel) != 0) it.disable_recursion_pending();
  }
  return out;
}

/* What `side` holds of the provider's ids of box `uid`: the box's server id,
 * its key and the server id of its top folder (0 or "" when unknown). */
struct BoxIds {
  long long serverId;
  std::string key;
  long long top;
};

inline BoxIds boxIds(const Side &side, const std::string &uid) {
  const std::string where = " from boxes where uid = '" + uid + "'";
  return {atoll(dbText(side, "select serverId" + where).c_str()), dbText(side, "select boxKey" + where),
          atoll(dbText(side, "select serverId from files where name = '' and boxId = (select id" + where + ")").c_str())};
}

/* Hexadecimal ciphertext of the raw bytes `plain` (a NUL may be among
 * them) under the box key, zero padded, as a member's client writes a name. */
inline std::string encryptName(const std::string &plain, const std::string &key, const std::string &iv) {
  size_t size = ccEncryptedSize("cbc-aes-256", plain.size(), CC_ENC_HEX, CC_PAD_ZEROS);
  std::string out(size, '\0');
  EXPECT_EQ(ccEncryptBytes("cbc-aes-256", plain.data(), plain.size(), key.c_str(), out.data(), &size, CC_PAD_ZEROS,
                           CC_ENC_HEX, iv.c_str()),
            VXEC_OK);
  out.resize(strlen(out.c_str()));
  return out;
}

/* Posts the box request `data` (with `chunk` when given) to the emulator's
 * box endpoint as a member's client would and expects "OK" in the answer,
 * naming `what` when it is not; the reply's body. */
inline std::string postToBox(World &world, const std::string &data, const std::string *chunk, const std::string &what) {
  vxpeers::FormBody form = vxpeers::BoxForm(data, chunk);
  vxpeers::FetchOptions o;
  o.method = "POST";
  o.body = form.body;
  o.content_type = form.content_type;
  const vxpeers::Reply reply = vxpeers::Fetch(world.emu().boxUrl(), o);
  EXPECT_NE(reply.body.find("\"OK\""), std::string::npos) << what << " -> " << reply.body;
  return reply.body;
}

}  // namespace e2e

#endif
