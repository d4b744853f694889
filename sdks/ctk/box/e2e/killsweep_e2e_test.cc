/*
 * The kill sweep. Alice's and bob's engine hosts share a box; a seeded
 * workload runs in rounds on one of them (the sender of the round): new
 * files, edits, files of two and three chunks (6 and 12 MiB), renames in
 * place and deletions. After each step the sender, the receiver or both are
 * killed (kill -9) at a random instant measured by the clock, not at a
 * chosen statement, and started again on the same folders; sometimes the
 * restarted host is killed once more while it recovers. In some rounds the
 * provider answers late, after it stored what a request carried, so that
 * more kills fall between a stored post and its answer. Each round ends
 * when both sides have converged, and is then checked against what the
 * workload wrote:
 *  - both box folders hold exactly the live files, each with its content
 *    (SHA-1), and each side's database has that content as the current
 *    version of a live row of that name;
 *  - the provider's store (its SQLite file, read beside it; names and
 *    renames decrypted with the box key) has each live name once, and every
 *    content ever written as exactly one version;
 *  - no version is current anywhere (the newest of a live file at the
 *    provider, or a side's current row) while the provider lacks one of its
 *    chunks;
 *  - no side marked a conflicting version or a duplicate record, no working
 *    file is left, and both databases pass PRAGMA integrity_check (also
 *    right after every kill, before the restart).
 *
 * The test command runs a short sweep of a fixed seed (two rounds);
 * E2E_KILL_SWEEP_ROUNDS=200 runs a long one of a fresh seed, and
 * E2E_KILL_SWEEP_SEED=<seed> replays the workload and the kill
 * plan of a printed seed (the instants themselves meet the engines at other
 * points of their work each run). A round that does not converge or shows
 * a content lost or doubled stops the sweep: what follows would build on a
 * broken box; a leftover or an unsound database is reported and the sweep
 * goes on. E2E_KEEP=1 keeps the engines' logs.
 */
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <sqlite3.h>

#include "e2e_harness.h"

namespace {

using e2e::Side;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr char kBox[] = "shared";

/* Plain bytes per chunk: a version of s bytes has s / kPlainChunk + 1
 * chunks. */
constexpr long long kPlainChunk = 5242879;

/* The short sweep of the test command: about two minutes on two cores in
 * the sanitizer build. */
constexpr int kShortRounds = 2;
constexpr unsigned long long kShortSeed = 1393680036;
constexpr int kStepsPerRound = 4;

/* The kill plan of a step: each side dies with its chance at an instant
 * uniform in [0, kKillWithin) after the step; a restarted host dies again
 * with kKillAgainChance within kKillAgainWithin. */
constexpr double kKillSenderChance = 0.55;
constexpr double kKillReceiverChance = 0.45;
constexpr double kKillAgainChance = 0.2;
constexpr Ms kKillWithin = 5s;
constexpr Ms kKillAgainWithin = 3s;

/* How long the provider holds back each answer in a round, one picked
 * per round. */
constexpr int kReplyDelays[] = {0, 0, 150, 400};

/* How long a round may take to converge, and a change to reach the
 * provider before it is touched again: generous, never a measure. */
constexpr Ms kRoundDeadline = 240s;
constexpr Ms kPostDeadline = 180s;

/* At most this many files of two or three chunks live at once (the
 * provider keeps every version). */
constexpr int kMaxLiveBig = 3;

/* Local date and time to the microsecond, as the engines' log lines have
 * it, to line the sweep's steps up with their logs. */
std::string wallClock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char text[64];
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  snprintf(text + n, sizeof text - n, ".%06ld", static_cast<long>(now.tv_usec));
  return text;
}

/* --- SQLite beside the engines and the emulator -------------------------------------- */

using Row = std::vector<std::string>;

/* The rows of `sql` on the database file `path`, opened read-only beside
 * its writer; NULL reads as "". */
std::vector<Row> query(const std::string &path, const std::string &sql, std::string *error = nullptr) {
  std::vector<Row> rows;
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *st = nullptr;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    if (rc != SQLITE_ROW) break;
    Row row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char *text = sqlite3_column_text(st, i);
      row.emplace_back(text == nullptr ? "" : reinterpret_cast<const char *>(text));
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE && error != nullptr) *error = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

std::string dbOf(Side &side) { return side.conf() + "/koravel.sqlite"; }

/* One text of a side's database, "" when none. */
std::string dbText(Side &side, const std::string &sql) {
  const std::vector<Row> rows = query(dbOf(side), sql);
  return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

/* PRAGMA integrity_check of a side's database: "ok" or what it found. */
std::string integrity(Side &side) {
  std::string error;
  const std::vector<Row> rows = query(dbOf(side), "PRAGMA integrity_check", &error);
  if (!error.empty()) return "cannot check: " + error;
  std::string out;
  for (const Row &row : rows) out += (out.empty() ? "" : "; ") + row[0];
  return out;
}

/* --- The provider's store ------------------------------------------------------------- */

struct ProviderVersion {
  long long id = 0, fileId = 0, size = 0;
  std::string chkSum, objectName;
  std::set<long long> chunks;  // numbers stored

  long long chunkCount() const { return size / kPlainChunk + 1; }
  bool complete() const {
    return static_cast<long long>(chunks.size()) == chunkCount() && *chunks.begin() == 1 &&
           *chunks.rbegin() == chunkCount();
  }
  std::string describe() const {
    std::string stored;
    for (long long n : chunks) stored += (stored.empty() ? "" : ",") + std::to_string(n);
    return "version " + std::to_string(id) + " of file " + std::to_string(fileId) + " object " + objectName +
           " chkSum " + chkSum + " size " + std::to_string(size) + " chunks [" + stored + "] of " +
           std::to_string(chunkCount());
  }
};

struct ProviderFile {
  long long id = 0, perms = 0;
  std::string name;  // as the box's members see it now: renames applied
  bool live = true;  // no deletion event names it
};

/* The box as the provider holds it, names decrypted and the rename and
 * deletion events applied in order. The workload renames files only, so
 * a rename moves one record. */
struct ProviderView {
  std::map<long long, ProviderFile> files;
  std::vector<ProviderVersion> versions;  // by id
  std::vector<std::string> faults;        // what could not be read

  bool isFolder(const ProviderFile &file) const { return (file.perms & 0x4000) != 0; }

  /* Live file records (not folders) by name. */
  std::map<std::string, std::vector<long long>> liveFiles() const {
    std::map<std::string, std::vector<long long>> out;
    for (const auto &[id, file] : files) {
      if (file.live && !isFolder(file)) out[file.name].push_back(id);
    }
    return out;
  }
  const ProviderVersion *newest(long long fileId) const {
    const ProviderVersion *found = nullptr;
    for (const ProviderVersion &v : versions) {
      if (v.fileId == fileId) found = &v;
    }
    return found;
  }
  const ProviderVersion *byObject(const std::string &objectName) const {
    for (const ProviderVersion &v : versions) {
      if (v.objectName == objectName) return &v;
    }
    return nullptr;
  }
  std::vector<const ProviderVersion *> withChkSum(const std::string &sha1) const {
    std::vector<const ProviderVersion *> out;
    for (const ProviderVersion &v : versions) {
      if (v.chkSum == sha1) out.push_back(&v);
    }
    return out;
  }
};

/* `hex` decrypted with the box key under `recipe` ("cbc-aes-256|<iv>");
 * false when it does not decrypt. */
bool decryptField(const std::string &key, const std::string &recipe, const std::string &hex, std::string *out) {
  out->clear();
  if (hex.empty()) return true;
  const size_t bar = recipe.find('|');
  if (bar == std::string::npos) return false;
  char *plain = nullptr;
  const int32_t rc = tkDecryptStringUnlogged(recipe.substr(0, bar).c_str(), hex.c_str(), key.c_str(),
                                             recipe.substr(bar + 1).c_str(), &plain);
  vu::UniqueText owned(plain);
  if (rc != 0 || plain == nullptr) return false;
  *out = plain;
  return true;
}

ProviderView readProvider(const std::string &store, long long box, const std::string &key) {
  ProviderView view;
  const std::string where = " where box = " + std::to_string(box);
  for (const Row &row : query(store, "select id, perms, name, cipher from files" + where + " order by id")) {
    ProviderFile file;
    file.id = atoll(row[0].c_str());
    file.perms = atoll(row[1].c_str());
    if (!decryptField(key, row[3], row[2], &file.name)) {
      view.faults.push_back("file " + row[0] + " has no readable name");
    }
    view.files[file.id] = file;
  }
  for (const Row &row :
       query(store, "select id, type, subjectId, detail2, coalesce(cipher, '') from events" + where + " order by id")) {
    const long long type = atoll(row[1].c_str());
    const auto subject = view.files.find(atoll(row[2].c_str()));
    if (subject == view.files.end()) continue;
    if (type == 1) subject->second.live = false;
    if (type == 2 && !decryptField(key, row[4], row[3], &subject->second.name)) {
      view.faults.push_back("rename event " + row[0] + " has no readable name");
    }
  }
  std::map<std::string, size_t> byObject;
  for (const Row &row :
       query(store, "select id, fileId, size, chkSum, objectName from versions" + where + " order by id")) {
    ProviderVersion v;
    v.id = atoll(row[0].c_str());
    v.fileId = atoll(row[1].c_str());
    v.size = atoll(row[2].c_str());
    v.chkSum = row[3];
    for (char &c : v.chkSum) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    v.objectName = row[4];
    byObject[v.objectName] = view.versions.size();
    view.versions.push_back(std::move(v));
  }
  for (const Row &row : query(store, "select c.objectName, c.num from chunks c join versions v on v.objectName = "
                                     "c.objectName where v.box = " + std::to_string(box))) {
    const auto at = byObject.find(row[0]);
    if (at != byObject.end()) view.versions[at->second].chunks.insert(atoll(row[1].c_str()));
  }
  return view;
}

/* --- What the workload wrote ----------------------------------------------------------- */

/* One content written into the box. */
struct Content {
  std::string rel;    // path in the box when written
  std::string sha1;   // lower-case hex
  long long size = 0;
  std::string label;  // "round.step" that wrote it
};

/* `size` bytes, unique to `serial` under `seed`. */
std::string contentOf(size_t size, uint64_t seed, uint64_t serial) {
  std::string head = "kill sweep " + std::to_string(seed) + " change " + std::to_string(serial) + "\n";
  std::string out(size, '\0');
  memcpy(out.data(), head.data(), std::min(size, head.size()));
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + serial * 0xBF58476D1CE4E5B9ull + 1;
  for (size_t i = head.size(); i < size; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<char>('a' + (x >> 33) % 26);
  }
  return out;
}

/* The exit status of a side's host (128 + signal), nothing while it runs;
 * the process is left for the side to reap. */
std::optional<int> exitStatus(Side &side) {
  if (!side.running()) return std::nullopt;
  siginfo_t info{};
  if (waitid(P_PID, side.host().pid(), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

/* A file's SHA-1 read again only when its size, time or inode changed:
 * 12 MiB files are polled on two sides. */
class Sha1Cache {
 public:
  std::string of(const std::string &path) {
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const Key key{static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 +
                                                          st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_ino), static_cast<long long>(st.st_ctim.tv_nsec)};
    auto &entry = cache_[path];
    if (entry.first != key || entry.second.empty()) entry = {key, e2e::fileSha1(path)};
    return entry.second;
  }

 private:
  using Key = std::tuple<long long, long long, long long, long long>;
  std::map<std::string, std::pair<Key, std::string>> cache_;
};

class KillSweepE2e : public e2e::SharedBoxTest {
 protected:
  /* A fatal stop ends the process at once: a host that ends on its own is
   * seen as soon as it happens. */
  void prepare(Side &side) override { side.must("delay 0"); }

  Side &sender() { return senderIsAlice_ ? *alice_ : *bob_; }
  Side &receiver() { return senderIsAlice_ ? *bob_ : *alice_; }

  /* --- Kills and restarts --- */

  /* Kills `side` now; its database must be sound as the kill left it. */
  void kill(Side &side, const std::string &when) {
    const pid_t pid = side.host().pid();
    side.kill9();
    printf("[ kill     ] %s %s (pid %d) %s at %s\n", where_.c_str(), side.name().c_str(), static_cast<int>(pid),
           when.c_str(), wallClock().c_str());
    ++kills_;
    const std::string check = integrity(side);
    EXPECT_EQ(check, "ok") << side.name() << "'s database right after the kill at " << where_;
  }

  /* Starts the given killed sides again on their folders. A killed process
   * leaves its claim on the folder, which a new instance honours for 3 s
   * after its last refresh: the start waits until it aged. */
  void restart(const std::vector<Side *> &sides) {
    for (Side *side : sides) {
      EXPECT_TRUE(vxtest::Eventually(
          [&] {
            const std::string stamp = dbText(*side, "select value from settings where section = 'CCA'");
            return stamp.empty() || atoll(stamp.c_str()) < static_cast<long long>(time(nullptr)) - 3;
          },
          10s))
          << side->name() << "'s claim did not age";
    }
    for (Side *side : sides) {
      side->start();
      side->must("delay 0");
      printf("[ restart  ] %s %s (pid %d) at %s\n", where_.c_str(), side->name().c_str(),
             static_cast<int>(side->host().pid()), wallClock().c_str());
    }
  }

  /* A host that ended on its own is a fault of the engine: it is reported
   * with its status, and started again so the sweep can go on. */
  void reviveDead() {
    std::vector<Side *> dead;
    for (Side *side : {alice_, bob_}) {
      if (const auto status = exitStatus(*side)) {
        ADD_FAILURE() << side->name() << " ended on its own with status " << *status << " in " << where_
                      << " (seed " << seed_ << ")";
        side->kill9();
        dead.push_back(side);
      }
    }
    if (!dead.empty()) restart(dead);
  }

  /* Sleeps until `instant`, watching for hosts that ended. */
  void sleepUntil(Clock::time_point instant) {
    while (Clock::now() < instant) {
      reviveDead();
      std::this_thread::sleep_for(std::min<Clock::duration>(instant - Clock::now(), 100ms));
    }
  }

  /* Polls `done` every quarter second until it holds or `deadline` passed,
   * starting again any host that ended meanwhile. */
  bool settle(const std::function<bool()> &done, Ms deadline) {
    const auto end = Clock::now() + deadline;
    for (;;) {
      reviveDead();
      if (done()) return true;
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(250ms);
    }
  }

  /* The kills after one step: each side with its chance at a random
   * instant after `began`, then the restarts, and sometimes a second kill
   * of a restarted host while it recovers. */
  void killAfterStep(Clock::time_point began) {
    std::vector<std::pair<Ms, Side *>> plan;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<long long> within(0, kKillWithin.count() - 1);
    if (chance(rng_) < kKillSenderChance) plan.emplace_back(Ms(within(rng_)), &sender());
    if (chance(rng_) < kKillReceiverChance) plan.emplace_back(Ms(within(rng_)), &receiver());
    std::sort(plan.begin(), plan.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<Side *> killed;
    for (const auto &[delay, side] : plan) {
      sleepUntil(began + delay);
      kill(*side, "+" + std::to_string(delay.count()) + " ms after the step");
      killed.push_back(side);
    }
    if (killed.empty()) return;
    restart(killed);
    const auto restarted = Clock::now();
    std::uniform_int_distribution<long long> again(0, kKillAgainWithin.count() - 1);
    for (Side *side : killed) {
      if (chance(rng_) >= kKillAgainChance) continue;
      const Ms delay(again(rng_));
      sleepUntil(restarted + delay);
      kill(*side, "again +" + std::to_string(delay.count()) + " ms after its restart");
      restart({side});
    }
  }

  /* --- The workload --- */

  /* A fresh name in `folder` ("" for the box's top). */
  std::string freshName(const std::string &folder, const std::string &kind, const std::string &ext) {
    const std::string base = "r" + std::to_string(round_) + "-" + kind + std::to_string(++names_) + ext;
    return folder.empty() ? base : folder + "/" + base;
  }

  static std::string folderOf(const std::string &rel) {
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
  }

  int liveBig() const {
    int count = 0;
    for (const auto &[rel, content] : live_) count += content.size > kPlainChunk ? 1 : 0;
    return count;
  }

  /* A size of the class `chunks` (1: up to 64 KiB; 2: about 6 MiB; 3:
   * about 12 MiB). */
  long long sizeOf(int chunks) {
    std::uniform_int_distribution<long long> small(1, 65536), near(-65536, 65536);
    if (chunks == 2) return 6 * 1024 * 1024 + near(rng_);
    if (chunks == 3) return 12 * 1024 * 1024 + near(rng_);
    return small(rng_);
  }

  /* Writes a new content of `size` bytes to `rel` on the sender. */
  void write(const std::string &rel, long long size) {
    const std::string text = contentOf(static_cast<size_t>(size), seed_, ++serial_);
    Content content{rel, e2e::sha1Of(text), size, where_};
    e2e::putFile(sender().path(kBox, rel), text, mtime_ += 100);
    live_[rel] = content;
    written_.push_back(content);
  }

  /* Waits until the provider holds `rel` as the one live file of that name
   * with its current content as newest version: a change is posted before
   * the workload touches that file again, so each content is one change. */
  bool awaitPosted(const std::string &rel) {
    const std::string sha1 = live_.at(rel).sha1;
    const bool ok = settle(
        [&] {
          const ProviderView view = provider();
          const auto live = view.liveFiles();
          const auto named = live.find(rel);
          if (named == live.end() || named->second.size() != 1) return false;
          const ProviderVersion *newest = view.newest(named->second[0]);
          return newest != nullptr && newest->chkSum == sha1;
        },
        kPostDeadline);
    if (!ok) {
      ADD_FAILURE() << rel << " with content " << sha1 << " (" << live_.at(rel).label
                    << ") did not reach the provider as one live file, " << where_ << ", seed " << seed_;
      evidence({rel, sha1});
    }
    return ok;
  }

  /* One step of the workload on the sender; false when it could not run. */
  bool step() {
    enum Op { kNew, kEdit, kBig2, kBig3, kRename, kDelete };
    std::discrete_distribution<int> pick({3, 3, 1, 1, 2, 1});
    Op op = static_cast<Op>(pick(rng_));
    if (live_.empty() && (op == kEdit || op == kRename || op == kDelete)) op = kNew;
    if ((op == kBig2 || op == kBig3) && liveBig() >= kMaxLiveBig) op = kEdit;
    std::string rel;
    if (op == kEdit || op == kRename || op == kDelete) {
      std::uniform_int_distribution<size_t> any(0, live_.size() - 1);
      rel = std::next(live_.begin(), static_cast<long>(any(rng_)))->first;
      if (!awaitPosted(rel)) return false;
    }
    std::uniform_int_distribution<int> topOrSub(0, 1);
    const std::string folder = topOrSub(rng_) == 0 ? "" : "sub";
    std::string what;
    switch (op) {
      case kNew:
      case kBig2:
      case kBig3: {
        const int chunks = op == kNew ? 1 : op == kBig2 ? 2 : 3;
        rel = freshName(folder, "n", chunks == 1 ? ".txt" : ".bin");
        write(rel, sizeOf(chunks));
        what = "new " + rel;
        break;
      }
      case kEdit: {
        std::discrete_distribution<int> chunks({0, 3, 1, 1});
        int n = chunks(rng_);
        if (n > 1 && live_.at(rel).size <= kPlainChunk && liveBig() >= kMaxLiveBig) n = 1;
        write(rel, sizeOf(n));
        what = "edit " + rel;
        break;
      }
      case kRename: {
        const std::string to = freshName(folderOf(rel), "m", rel.substr(rel.rfind('.')));
        std::error_code ec;
        fs::rename(sender().path(kBox, rel), sender().path(kBox, to), ec);
        if (ec) {
          ADD_FAILURE() << "rename " << rel << ": " << ec.message();
          return false;
        }
        live_[to] = live_.at(rel);
        live_.erase(rel);
        what = "rename " + rel + " -> " + to;
        rel = to;
        break;
      }
      case kDelete: {
        std::error_code ec;
        fs::remove(sender().path(kBox, rel), ec);
        if (ec) {
          ADD_FAILURE() << "delete " << rel << ": " << ec.message();
          return false;
        }
        live_.erase(rel);
        what = "delete " + rel;
        break;
      }
    }
    const auto began = Clock::now();
    const auto found = live_.find(rel);
    printf("[ step     ] %s %s: %s%s at %s\n", where_.c_str(), sender().name().c_str(), what.c_str(),
           found == live_.end()
               ? ""
               : (" (" + std::to_string(found->second.size) + " bytes, " + found->second.sha1 + ")").c_str(),
           wallClock().c_str());
    killAfterStep(began);
    return !HasFatalFailure();
  }

  /* --- The checks --- */

  ProviderView provider() { return readProvider(world_.emu().boxDbPath(), boxServerId_, boxKey_); }

  /* The regular files of a side's box folder (relative path -> SHA-1),
   * leaving out the engines' working names ending in "~" (leftovers are
   * checked on their own) and the workload's own temporary. */
  std::map<std::string, std::string> treeOf(Side &side) {
    std::map<std::string, std::string> out;
    /* The engine moves files while it places them: every step of the walk
     * tolerates an entry that just went away. */
    const std::string top = side.path(kBox) + "/";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      const std::string name = it->path().filename().string();
      if (!it->is_regular_file(ec) || name.ends_with("~") || name == ".e2e-writing" || !path.starts_with(top)) {
        ec.clear();
        continue;
      }
      const std::string sha1 = sha1s_.of(path);
      if (!sha1.empty()) out[path.substr(top.size())] = sha1;
    }
    return out;
  }

  /* What keeps the round from having converged, now; empty when nothing. */
  std::vector<std::string> convergenceProblems() {
    std::vector<std::string> problems;
    const ProviderView view = provider();
    problems.insert(problems.end(), view.faults.begin(), view.faults.end());
    for (Side *side : {alice_, bob_}) {
      const std::string who = side->name() + ": ";
      const auto tree = treeOf(*side);
      for (const auto &[rel, content] : live_) {
        const auto at = tree.find(rel);
        if (at == tree.end()) {
          problems.push_back(who + rel + " is missing (want " + content.sha1 + " of " + content.label + ")");
        } else if (at->second != content.sha1) {
          problems.push_back(who + rel + " holds " + at->second + ", not " + content.sha1 + " of " + content.label);
        }
      }
      for (const auto &[rel, sha1] : tree) {
        if (live_.count(rel) == 0) {
          problems.push_back(who + rel + " is there (" + sha1 + ") but was deleted or renamed");
        }
      }
      /* The side's database: one live row per live file, its current
       * version the content on disk, complete at the provider. */
      std::map<std::string, int> rows;
      for (const Row &row : query(dbOf(*side),
                                  "select f.name, coalesce(v.objectName, ''), coalesce(v.chkSum, '') from files f "
                                  "left join versions v on v.id = f.versionId join boxes b on b.id = f.boxId where "
                                  "b.uid = '" + uid_ + "' and f.perms & 0x804000 = 0")) {
        const std::string &rel = row[0];
        ++rows[rel];
        std::string sum = row[2];
        for (char &c : sum) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const auto model = live_.find(rel);
        if (model == live_.end()) {
          problems.push_back(who + "the database has a live row of " + rel + ", which was deleted or renamed");
          continue;
        }
        if (sum != model->second.sha1) {
          problems.push_back(who + "the current version of " + rel + " is " + (sum.empty() ? "none" : sum) +
                             ", not " + model->second.sha1);
        }
        const ProviderVersion *v = view.byObject(row[1]);
        if (!row[1].empty() && v == nullptr) {
          problems.push_back(who + "the current version " + row[1] + " of " + rel + " is unknown to the provider");
        } else if (v != nullptr && !v->complete()) {
          problems.push_back(who + "the current version of " + rel + " lacks chunks at the provider: " + v->describe());
        }
      }
      for (const auto &[rel, count] : rows) {
        if (count > 1) problems.push_back(who + "the database has " + std::to_string(count) + " live rows of " + rel);
      }
      for (const auto &[rel, content] : live_) {
        if (rows.count(rel) == 0) problems.push_back(who + "the database has no live row of " + rel);
      }
    }
    /* The provider: each live file once, its newest version the content,
     * complete. */
    const auto live = view.liveFiles();
    for (const auto &[name, ids] : live) {
      if (live_.count(name) == 0) {
        problems.push_back("provider: file " + std::to_string(ids[0]) + " " + name +
                           " is live but was deleted or renamed");
      } else if (ids.size() > 1) {
        std::string list;
        for (long long id : ids) list += " " + std::to_string(id);
        problems.push_back("provider: " + std::to_string(ids.size()) + " live file records named " + name + ":" + list);
      }
    }
    for (const auto &[rel, content] : live_) {
      const auto named = live.find(rel);
      if (named == live.end()) {
        problems.push_back("provider: no live file " + rel);
        continue;
      }
      for (long long id : named->second) {
        const ProviderVersion *newest = view.newest(id);
        if (newest == nullptr) {
          problems.push_back("provider: file " + std::to_string(id) + " " + rel + " has no version");
        } else if (newest->chkSum != content.sha1) {
          problems.push_back("provider: the newest version of " + rel + " is not " + content.sha1 + ": " +
                             newest->describe());
        } else if (!newest->complete()) {
          problems.push_back("provider: the newest version of " + rel + " lacks chunks: " + newest->describe());
        }
      }
    }
    return problems;
  }

  /* What the history of the box shows: each content written exactly once
   * as a version at the provider, nothing there that was not written, no
   * conflicting version or duplicate record on a side. */
  std::vector<std::string> historyProblems() {
    std::vector<std::string> problems;
    const ProviderView view = provider();
    std::set<std::string> sums;
    for (const Content &content : written_) {
      sums.insert(content.sha1);
      const auto found = view.withChkSum(content.sha1);
      if (found.size() == 1) continue;
      std::string list;
      for (const ProviderVersion *v : found) list += "\n    " + v->describe();
      problems.push_back("content " + content.sha1 + " of " + content.rel + " (" + content.label + ") is " +
                         std::to_string(found.size()) + " versions at the provider, not one" + list);
    }
    for (const ProviderVersion &v : view.versions) {
      if (sums.count(v.chkSum) == 0) problems.push_back("provider: a content nobody wrote: " + v.describe());
    }
    for (Side *side : {alice_, bob_}) {
      for (const Row &row :
           query(dbOf(*side), "select f.name, v.objectName, v.chkSum from versions v join files f on f.id = v.fileId "
                              "where v.state & 0x8000 != 0")) {
        problems.push_back(side->name() + ": version " + row[1] + " (" + row[2] + ") of " + row[0] +
                           " is marked conflicting");
      }
      for (const Row &row : query(dbOf(*side), "select name, objectName from files where state & 0x8000 != 0")) {
        problems.push_back(side->name() + ": file record " + row[1] + " of " + row[0] + " is marked a duplicate");
      }
    }
    return problems;
  }

  /* Prints the lines of both engines' logs that name any of `needles`. */
  void evidence(const std::vector<std::string> &needles) {
    for (Side *side : {alice_, bob_}) {
      std::istringstream log(kxtest::readFile(side->logFile()));
      std::vector<std::string> hits;
      for (std::string line; std::getline(log, line);) {
        for (const std::string &needle : needles) {
          if (!needle.empty() && line.find(needle) != std::string::npos) {
            hits.push_back(line);
            break;
          }
        }
      }
      constexpr size_t kShown = 40;
      printf("[ evidence ] %s's log: %zu lines name %s%s\n", side->name().c_str(), hits.size(), needles[0].c_str(),
             hits.size() > kShown ? " (the last ones)" : "");
      for (size_t i = hits.size() > kShown ? hits.size() - kShown : 0; i < hits.size(); ++i) {
        printf("    %s\n", hits[i].c_str());
      }
    }
  }

  /* The end of a round: converged, then checked. False when it failed. */
  bool checkRound() {
    const auto began = Clock::now();
    std::vector<std::string> problems;
    const bool converged = settle(
        [&] {
          problems = convergenceProblems();
          return problems.empty();
        },
        kRoundDeadline);
    printf("[ converge ] %s %s after %lld ms\n", where_.c_str(), converged ? "converged" : "did NOT converge",
           static_cast<long long>(std::chrono::duration_cast<Ms>(Clock::now() - began).count()));
    for (const std::string &problem : problems) {
      ADD_FAILURE() << where_ << " (seed " << seed_ << "): " << problem;
    }
    /* Also after a round that did not converge: a doubled content often
     * explains why. */
    for (const std::string &problem : historyProblems()) {
      ADD_FAILURE() << where_ << " (seed " << seed_ << "): " << problem;
      problems.push_back(problem);
    }
    std::set<std::vector<std::string>> shown;
    for (const std::string &problem : problems) {
      /* The object names and checksums a problem names, looked up in the
       * logs (once each). */
      std::vector<std::string> needles;
      for (size_t at = 0; at < problem.size();) {
        const size_t end = problem.find_first_not_of("0123456789abcdef", at);
        const size_t len = (end == std::string::npos ? problem.size() : end) - at;
        if (len == 32 || len == 40) needles.push_back(problem.substr(at, len));
        at = end == std::string::npos ? problem.size() : end + 1;
      }
      /* And the workload's file names it mentions (a rename or deletion
       * that went astray names no checksum of its own). */
      std::istringstream words(problem);
      for (std::string word; words >> word;) {
        while (!word.empty() && (word.back() == ',' || word.back() == ':' || word.back() == ')')) word.pop_back();
        const size_t slash = word.rfind('/');
        const std::string base = slash == std::string::npos ? word : word.substr(slash + 1);
        if (base.size() > 4 && (base.ends_with(".bin") || base.ends_with(".txt"))) needles.push_back(base);
      }
      if (!needles.empty() && shown.insert(needles).second) evidence(needles);
    }
    for (Side *side : {alice_, bob_}) {
      expectNoNewLeftovers(*side);
      EXPECT_EQ(integrity(*side), "ok") << side->name() << "'s database after " << where_;
    }
    return problems.empty();
  }

  /* No working file left on `side` beyond those reported in an earlier
   * round (the engine may still be finishing a transfer, so this waits a
   * while). A leftover does not stop the sweep: later rounds do not build
   * on it, and each is reported once. */
  void expectNoNewLeftovers(Side &side) {
    auto fresh = [&] {
      std::vector<std::string> out;
      for (const std::string &path : e2e::leftovers(side)) {
        if (reportedLeftovers_.count(path) == 0) out.push_back(path);
      }
      return out;
    };
    vxtest::Eventually([&] { return fresh().empty(); }, 30s);
    std::set<std::string> needles;
    for (const std::string &path : fresh()) {
      ADD_FAILURE() << side.name() << " left " << path << " after " << where_ << " (seed " << seed_ << ")";
      reportedLeftovers_.insert(path);
      /* What the logs call it: a working folder by its path ("bob/conf/post/35"
       * of a version's post folder), a box file by its name without the
       * working suffix. */
      const size_t conf = path.find("/conf/");
      if (conf != std::string::npos) {
        const size_t folder = path.find('/', path.find('/', conf + 6) + 1);
        needles.insert(side.name() + "/" +
                       path.substr(conf + 1, folder == std::string::npos ? std::string::npos : folder - conf - 1));
      } else {
        const std::string name = fs::path(path).filename().string();
        const size_t dot = name.ends_with("~") ? name.rfind('.') : std::string::npos;
        needles.insert(dot == std::string::npos ? name : name.substr(0, dot));
      }
    }
    for (const std::string &needle : needles) evidence({needle});
  }

  std::mt19937_64 rng_;
  uint64_t seed_ = 0;
  long long boxServerId_ = 0;
  std::string boxKey_;
  bool senderIsAlice_ = true;
  int round_ = 0;
  std::string where_ = "set-up";
  int names_ = 0;
  uint64_t serial_ = 0;
  int64_t mtime_ = 1700000000;
  int kills_ = 0;
  std::map<std::string, Content> live_;
  std::vector<Content> written_;
  std::set<std::string> reportedLeftovers_;
  Sha1Cache sha1s_;
};

/* The number in environment variable `name`, or `fallback`. */
unsigned long long fromEnvironment(const char *name, unsigned long long fallback) {
  const char *text = getenv(name);
  return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 10) : fallback;
}

TEST_F(KillSweepE2e, RandomKillsOfSenderAndReceiverLoseAndDoubleNothing) {
  /* The short sweep of the test command replays one workload and kill
   * plan (the instants still meet the engines at other points each run); a
   * long sweep draws a fresh seed unless one is given. */
  const int rounds = static_cast<int>(fromEnvironment("E2E_KILL_SWEEP_ROUNDS", kShortRounds));
  seed_ = fromEnvironment("E2E_KILL_SWEEP_SEED", rounds == kShortRounds ? kShortSeed : std::random_device{}());
  rng_.seed(seed_);
  printf("[ sweep    ] seed %llu, %d rounds of %d steps (replay: E2E_KILL_SWEEP_SEED=%llu E2E_KILL_SWEEP_ROUNDS=%d)\n",
         static_cast<unsigned long long>(seed_), rounds, kStepsPerRound, static_cast<unsigned long long>(seed_),
         rounds);
  RecordProperty("seed", std::to_string(seed_));

  const std::string box = " from boxes where uid = '" + uid_ + "'";
  boxServerId_ = atoll(dbText(*alice_, "select serverId" + box).c_str());
  boxKey_ = dbText(*alice_, "select boxKey" + box);
  ASSERT_GT(boxServerId_, 0);
  ASSERT_EQ(boxKey_.size(), 64u);
  /* The workload starts once both engines hold the box as usable, its top
   * folder known to the provider: the sweep is about kills, not about a
   * box still being set up. */
  for (Side *side : {alice_, bob_}) {
    ASSERT_TRUE(settle(
        [&] {
          return dbText(*side, "select count(*) from files f join boxes b on b.id = f.boxId where b.uid = '" + uid_ +
                                   "' and b.state & 0x41 = 0 and f.name = '' and f.serverId > 0") == "1";
        },
        e2e::kConverge))
        << side->name() << " does not hold the box as usable";
  }

  int round = 1;
  for (; round <= rounds; ++round) {
    round_ = round;
    senderIsAlice_ = std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
    /* A provider slow to answer (after it carried a request out) widens
     * the window in which a kill loses the answer to a stored post. */
    const int delay = kReplyDelays[std::uniform_int_distribution<size_t>(0, std::size(kReplyDelays) - 1)(rng_)];
    world_.emu().SetFaults(delay == 0 ? R"({"delay_ms": null})" : R"({"delay_ms": )" + std::to_string(delay) + "}");
    printf("[ round    ] %d: %s sends, the provider answers %d ms after carrying a request out\n", round,
           sender().name().c_str(), delay);
    bool ran = true;
    for (int s = 1; s <= kStepsPerRound && ran; ++s) {
      where_ = "round " + std::to_string(round) + "." + std::to_string(s);
      ran = step();
    }
    where_ = "round " + std::to_string(round);
    if (!ran || !checkRound()) break;
  }
  printf("[ sweep    ] seed %llu: %d of %d rounds passed, %d kills, %zu contents written\n",
         static_cast<unsigned long long>(seed_), std::min(round, rounds + 1) - 1, rounds, kills_, written_.size());
  if (round <= rounds) printf("[ sweep    ] stopped at round %d\n", round);
}

}  // namespace
