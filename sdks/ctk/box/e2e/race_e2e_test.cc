/*
 * The race test. Alice's and bob's engine hosts share a box; a seeded plan
 * of what users do runs at both members at once: new files, rewrites, new
 * folders (some with a file at once), folders removed, files and folders
 * renamed (to a fresh name, into another folder, into a folder made a
 * moment before, back to a name they left, and a new folder or file made
 * under a name a rename just left), files deleted. Each action waits for
 * its moment: a random pause, or the next line of an engine's log that
 * shows its own work begin (a folder run, the placing of an incoming
 * version, the pulled records that echo its own posts), plus a little. In
 * some sequences one engine is killed (kill -9) at a random point and
 * started again on its folders.
 *
 * Each member acts in names of its own (alice's start with 'a', bob's with
 * 'b'), so that what both did at once has one outcome; the shared names are
 * the deliberate cases whose outcome is defined: one member writes a new
 * version of a file both hold while the other renames it (at the moment
 * its engine places that version, or a random moment after the version
 * was posted): one file under the new name, with the new content.
 *
 * After each sequence, within the time one change may take to reach the
 * other member (a starved folder run fails it):
 *  - both box folders hold exactly the model of what the users did, every
 *    file with its content: a rename stays a rename (no copy, nothing comes
 *    back, nothing is lost);
 *  - each member's live rows of the box are the paths on its disk;
 *  - no engine log has a CRIT line.
 * At the end of a seed no working file is left.
 *
 * The test command runs the fixed seeds below (RaceE2e/FixedSeed). A longer
 * run of fresh seeds, or the replay of a printed one:
 *   E2E_RACE_SEEDS=<count> [E2E_RACE_SEQUENCES=<per seed>] ctkbox_e2e --gtest_filter='RaceE2e.ManySeeds'
 *   E2E_RACE_SEED=<seed> ...                   (one seed, e.g. one that failed)
 * A replay draws the same plan; the engines meet it at other points of
 * their work each run. E2E_KEEP=1 keeps the engines' logs.
 */
#include <stdarg.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_harness.h"
#include "kx_bits.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;

constexpr char kBox[] = "shared";

/* The seeds of the test command, and what each caught in two runs on an
 * engine that had these faults (a seed replays its plan; the engines meet
 * it at other points of their work each run):
 *  - 1: a file renamed while a new version of it was being placed split
 *    into two files, the new name with the old content (both runs);
 *  - 2: a file moved from outside the box into a folder made a moment
 *    before, right after the folder's first run, never reached the other
 *    member (one run), and the split (both runs);
 *  - 8: a new folder made under a renamed folder's old name stopped every
 *    later change at the top of the box (one run), and the split (the
 *    other). */
constexpr unsigned long long kFixedSeeds[] = {1, 2, 8};
constexpr int kFixedSequences = 2;
constexpr int kActionsPerSequence = 8;

/* The chance that a sequence kills an engine, and that it has the shared
 * rewrite-and-rename case. */
constexpr double kKillChance = 0.35;
constexpr double kSharedChance = 0.6;

/* How long a cue on an engine's log is awaited before the action goes
 * ahead anyway. */
constexpr e2e::Deadline kCueWait{0s, 4s};

/* printf for the run's log lines, written out at once: a long run is
 * followed as it goes. */
[[gnu::format(printf, 1, 2)]] void note(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

/* A content of `size` bytes unique to `serial` under `seed`. */
std::string contentOf(size_t size, uint64_t seed, uint64_t serial) {
  const std::string head = "race " + std::to_string(seed) + " content " + std::to_string(serial) + "\n";
  std::string out = e2e::seededBytes(size, static_cast<uint32_t>(seed * 7919 + serial));
  out.replace(0, std::min(size, head.size()), head.substr(0, std::min(size, head.size())));
  return out;
}

/* Whether `name` is one of the engines' working files or the writer's
 * temporary (left out of a tree; leftovers are checked on their own). */
bool workingName(const std::string &name) {
  return name.ends_with("~") || name.ends_with(".kxtmp") || name == ".e2e-writing" ||
         vuIsTemporaryName(name.c_str());
}

std::string parentOf(const std::string &rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string join(const std::string &folder, const std::string &name) {
  return folder.empty() ? name : folder + "/" + name;
}

/* What the users did: the files (path -> SHA-1) and folders of the box. */
struct Model {
  std::map<std::string, std::string> files;
  std::set<std::string> folders;

  bool has(const std::string &rel) const { return files.count(rel) != 0 || folders.count(rel) != 0; }
  /* `rel` and everything below it moved to `to`. */
  void move(const std::string &rel, const std::string &to) {
    auto carry = [&](auto &set, auto take) {
      std::vector<std::string> below;
      for (const auto &entry : set) {
        const std::string &path = take(entry);
        if (path == rel || path.starts_with(rel + "/")) below.push_back(path);
      }
      return below;
    };
    for (const std::string &path : carry(files, [](const auto &e) -> const std::string & { return e.first; })) {
      const std::string sha1 = files.at(path);
      files.erase(path);
      files[to + path.substr(rel.size())] = sha1;
    }
    for (const std::string &path : carry(folders, [](const std::string &e) -> const std::string & { return e; })) {
      folders.erase(path);
      folders.insert(to + path.substr(rel.size()));
    }
  }
  void remove(const std::string &rel) {
    std::erase_if(files, [&](const auto &e) { return e.first == rel || e.first.starts_with(rel + "/"); });
    std::erase_if(folders, [&](const std::string &e) { return e == rel || e.starts_with(rel + "/"); });
  }
};

/* Reads the lines an engine's log gains from the moment of mark() on. */
class LogCue {
 public:
  explicit LogCue(std::string path) : path_(std::move(path)) {}
  void mark() {
    std::error_code ec;
    offset_ = fs::exists(path_, ec) ? fs::file_size(path_, ec) : 0;
    pending_.clear();
  }
  /* Waits until a line after the mark holds every one of `needles` (the
   * last one at its end when `lastEnds`); false when none came within
   * `deadline`. */
  bool await(const std::vector<std::string> &needles, const e2e::Deadline &deadline, bool lastEnds = false) {
    return e2e::waitUntil([&] { return scan(needles, lastEnds); }, deadline);
  }

 private:
  bool scan(const std::vector<std::string> &needles, bool lastEnds) {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(in.tellg());
    if (size < offset_) offset_ = 0; /* a new log */
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string fresh(size - offset_, '\0');
    in.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
    offset_ = size;
    pending_ += fresh;
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending_.data() + start, end - start);
      if (std::all_of(needles.begin(), needles.end(), [&](const std::string &n) { return line.find(n) != line.npos; }) &&
          (!lastEnds || line.ends_with(needles.back()))) {
        pending_.erase(0, end + 1);
        return true;
      }
    }
    pending_.erase(0, start);
    return false;
  }

  std::string path_;
  size_t offset_ = 0;
  std::string pending_;
};

/* One member: its side, the first letter of its names, and the names its
 * renames and deletions left free. */
struct Member {
  e2e::Side *side;
  char letter;
  std::vector<std::string> leftFiles, leftFolders;
};

/* One seed: a fresh provider, alice and bob in one box, and the sequences. */
class RaceRun {
 public:
  struct Figures {
    int sequences = 0, actions = 0, kills = 0;
    std::vector<std::string> faults;
  };

  explicit RaceRun(uint64_t seed) : seed_(seed), rng_(seed) {}

  Figures run(int sequences) {
    setUp();
    if (!::testing::Test::HasFatalFailure()) {
      for (int s = 1; s <= sequences && figures_.faults.empty(); ++s) {
        where_ = "seed " + std::to_string(seed_) + " sequence " + std::to_string(s);
        sequence();
        ++figures_.sequences;
        check();
      }
      if (figures_.faults.empty()) {
        for (Member &m : members_) e2e::expectNoLeftovers(*m.side);
      }
    }
    return figures_;
  }

 private:
  void setUp() {
    e2e::Side &alice = world_.side("alice");
    e2e::Side &bob = world_.side("bob");
    for (e2e::Side *side : {&alice, &bob}) side->must("delay 0");
    uid_ = world_.makeBox(alice, kBox);
    ASSERT_FALSE(uid_.empty());
    world_.bringIn(alice, uid_, kBox, bob);
    members_ = {Member{&alice, 'a', {}, {}}, Member{&bob, 'b', {}, {}}};
  }

  /* --- Drawing --- */

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <typename T>
  const T &any(const std::vector<T> &from) {
    return from[static_cast<size_t>(uniform(0, static_cast<int>(from.size()) - 1))];
  }

  std::string fresh(Member &m, const char *kind, const std::string &ext = "") {
    return std::string(1, m.letter) + kind + std::to_string(++names_) + ext;
  }
  bool owns(const Member &m, const std::string &rel) const { return rel.front() == m.letter; }
  std::vector<std::string> filesOf(const Member &m) const {
    std::vector<std::string> out;
    for (const auto &[rel, sha1] : model_.files) {
      if (owns(m, rel)) out.push_back(rel);
    }
    return out;
  }
  std::vector<std::string> foldersOf(const Member &m) const {
    std::vector<std::string> out;
    for (const std::string &rel : model_.folders) {
      if (owns(m, rel)) out.push_back(rel);
    }
    return out;
  }
  /* The top of the box or one of `m`'s folders. */
  std::string someFolder(const Member &m) {
    const std::vector<std::string> folders = foldersOf(m);
    return folders.empty() || chance(0.4) ? "" : any(folders);
  }

  /* --- Acting --- */

  void say(const Member &m, const std::string &what) {
    note("[ race     ] %s %s: %s\n", where_.c_str(), m.side->name().c_str(), what.c_str());
    ++figures_.actions;
  }

  std::string disk(const Member &m, const std::string &rel) const { return m.side->path(kBox, rel); }

  /* Writes a new content to `rel` on `m`; mostly small, sometimes large
   * enough that its placing at the other member takes a while. */
  void write(Member &m, const std::string &rel, size_t size = 0) {
    if (size == 0) size = chance(0.15) ? static_cast<size_t>(uniform(1, 3)) << 20 : static_cast<size_t>(uniform(1, 8192));
    const std::string text = contentOf(size, seed_, ++serial_);
    e2e::putFile(disk(m, rel), text, mtime_ += 100);
    model_.files[rel] = e2e::sha1Of(text);
  }

  void makeFolder(Member &m, const std::string &rel) {
    fs::create_directory(disk(m, rel));
    model_.folders.insert(rel);
  }

  void rename(Member &m, const std::string &rel, const std::string &to) {
    std::error_code ec;
    fs::rename(disk(m, rel), disk(m, to), ec);
    if (ec) {
      /* What the user made is no longer where the user left it: the engine
       * moved or removed it. */
      fault(m.side->name() + "'s rename of " + rel + " -> " + to + " found no " + rel + " (" + ec.message() + ")");
      return;
    }
    const bool folder = model_.folders.count(rel) != 0;
    model_.move(rel, to);
    (folder ? m.leftFolders : m.leftFiles).push_back(rel);
  }

  /* A name `m` left free whose folder is still there, or "". */
  std::string leftName(const std::vector<std::string> &left) {
    std::vector<std::string> free;
    for (const std::string &rel : left) {
      const std::string parent = parentOf(rel);
      if (!model_.has(rel) && (parent.empty() || model_.folders.count(parent) != 0)) free.push_back(rel);
    }
    return free.empty() ? "" : any(free);
  }

  /* Waits for a line of `at`'s log after `log`'s mark that holds
   * `needles` (LogCue::await), or until that wait gives up, and then up to
   * `most` more. */
  void awaitCue(const Member &at, LogCue &log, const std::vector<std::string> &needles, bool lastEnds,
                const std::string &what, int most) {
    const bool seen = log.await(needles, kCueWait, lastEnds);
    const Ms extra(uniform(0, most));
    note("[ cue      ] %s: %s %s %s, +%lld ms\n", where_.c_str(), at.side->name().c_str(), what.c_str(),
         seen ? "began" : "did not begin in time", static_cast<long long>(extra.count()));
    std::this_thread::sleep_for(extra);
  }

  /* Waits for the moment of the next action: a pause, or the next line of
   * an engine's log that shows its own work begin, and a little more. */
  void cue(Member &m, Member &other) {
    struct Kind {
      const char *what;
      std::vector<std::string> needles;
      bool own;
    };
    static const Kind kinds[] = {
        {"a folder run", {"Starting folderSync on"}, true},
        {"the echo of its posts", {"applyRecords("}, true},
        {"a download at the other member", {"fetchUnlessCached("}, false},
    };
    if (chance(0.5)) {
      std::this_thread::sleep_for(Ms(uniform(0, 1500)));
      return;
    }
    const Kind &kind = kinds[uniform(0, 2)];
    Member &at = kind.own ? m : other;
    LogCue log(at.side->logFile());
    log.mark();
    awaitCue(at, log, kind.needles, false, kind.what, 400);
  }

  /* One action of `m`. */
  void act(Member &m) {
    enum Op { kNewFile, kRewrite, kMkdir, kRmdir, kRenameFile, kMoveIntoNew, kRenameFolder, kDelete };
    std::discrete_distribution<int> pick({3, 2, 2, 1, 3, 3, 3, 1});
    Op op = static_cast<Op>(pick(rng_));
    const std::vector<std::string> files = filesOf(m), folders = foldersOf(m);
    if (files.empty() && (op == kRewrite || op == kRenameFile || op == kDelete)) op = kNewFile;
    if (folders.empty() && (op == kRmdir || op == kRenameFolder)) op = kMkdir;
    switch (op) {
      case kNewFile: {
        const std::string rel = join(someFolder(m), fresh(m, "f", ".bin"));
        write(m, rel);
        say(m, "new " + rel);
        break;
      }
      case kRewrite: {
        const std::string &rel = any(files);
        write(m, rel);
        say(m, "rewrite " + rel);
        break;
      }
      case kMkdir: {
        const std::string rel = join(someFolder(m), fresh(m, "d"));
        makeFolder(m, rel);
        const bool withFile = chance(0.5), withFolder = chance(0.3);
        if (withFile) write(m, join(rel, fresh(m, "f", ".bin")));
        if (withFolder) {
          const std::string sub = join(rel, fresh(m, "d"));
          makeFolder(m, sub);
          write(m, join(sub, fresh(m, "f", ".bin")));
        }
        say(m, "mkdir " + rel + (withFile ? " with a file" : "") + (withFolder ? " and a folder with a file" : ""));
        break;
      }
      case kRmdir: {
        const std::string &rel = any(folders);
        fs::remove_all(disk(m, rel));
        model_.remove(rel);
        m.leftFolders.push_back(rel);
        say(m, "remove folder " + rel);
        break;
      }
      case kRenameFile: {
        const std::string rel = any(files);
        std::string to = chance(0.3) ? leftName(m.leftFiles) : "";
        const char *how = "back to a name it left";
        if (to.empty()) {
          to = join(chance(0.5) ? someFolder(m) : parentOf(rel), fresh(m, "f", ".bin"));
          how = "to a fresh name";
        }
        if (to == rel) break;
        rename(m, rel, to);
        say(m, "rename " + rel + " -> " + to + " (" + how + ")");
        /* Sometimes a new file under the name just left. */
        if (chance(0.3)) {
          std::this_thread::sleep_for(Ms(uniform(0, 1000)));
          write(m, rel);
          say(m, "new " + rel + " under the name just left");
        }
        break;
      }
      case kMoveIntoNew: {
        /* A change at the top of the box, a new folder a moment later,
         * and a file moved into it a moment after that: one of the box or
         * one from outside it (on the same file system: a rename). */
        const bool fromOutside = files.empty() || chance(0.7);
        const std::string outside = fs::path(m.side->root()).parent_path() / ("outside-" + std::to_string(++names_));
        std::string text;
        if (fromOutside) {
          text = contentOf(static_cast<size_t>(uniform(1, 8192)), seed_, ++serial_);
          e2e::putFile(outside, text, mtime_ += 100);
        }
        const std::string top = fresh(m, "f", ".bin");
        LogCue log(m.side->logFile());
        log.mark();
        write(m, top);
        say(m, "new " + top);
        if (chance(0.3)) {
          std::this_thread::sleep_for(Ms(uniform(900, 1900)));
        } else {
          /* Shortly before the top folder's run, which waits a settle time
           * after the folder monitor reported the change. */
          awaitCue(m, log, {"Adding famEvent", disk(m, top)}, false, "the report of " + top, 0);
          std::this_thread::sleep_for(Ms(uniform(400, 1000)));
        }
        const std::string folder = fresh(m, "d");
        log.mark();
        makeFolder(m, folder);
        say(m, "mkdir " + folder);
        const int when = uniform(0, 3);
        if (when == 0) {
          std::this_thread::sleep_for(Ms(uniform(200, 800)));
        } else if (when == 1) {
          /* Around the moment the folder monitor hands over the batch that
           * the new folder began (its events wait a second). */
          std::this_thread::sleep_for(Ms(uniform(950, 1100)));
        } else {
          /* Right after the new folder's first run read it (empty), which
           * follows the run of its parent that found it. */
          awaitCue(m, log, {"Starting folderSync on " + disk(m, folder)}, true, "the first run of " + folder, 120);
        }
        const std::string to = join(folder, fresh(m, "f", ".bin"));
        if (fromOutside) {
          fs::rename(outside, disk(m, to));
          model_.files[to] = e2e::sha1Of(text);
          say(m, "move a file from outside the box -> " + to + " (into the folder just made)");
        } else {
          const std::string rel = any(files);
          rename(m, rel, to);
          say(m, "move " + rel + " -> " + to + " (into the folder just made)");
        }
        break;
      }
      case kRenameFolder: {
        /* One to three folders renamed in a burst; often new folders, each
         * with a file, under the names just left a moment later. */
        std::vector<std::string> picked = folders;
        std::shuffle(picked.begin(), picked.end(), rng_);
        picked.resize(std::min<size_t>(picked.size(), static_cast<size_t>(uniform(1, 3))));
        std::vector<std::string> left;
        for (const std::string &rel : picked) {
          if (!model_.has(rel)) continue; /* moved with an earlier one of the burst */
          std::string to = chance(0.3) ? leftName(m.leftFolders) : "";
          if (to.empty() || to.starts_with(rel + "/")) to = rel + "." + std::to_string(++names_);
          rename(m, rel, to);
          say(m, "rename folder " + rel + " -> " + to);
          left.push_back(rel);
        }
        if (chance(0.7)) {
          std::this_thread::sleep_for(chance(0.5) ? 300ms : 1000ms);
          for (const std::string &rel : left) {
            if (model_.has(rel) || !(parentOf(rel).empty() || model_.folders.count(parentOf(rel)) != 0)) continue;
            makeFolder(m, rel);
            write(m, join(rel, fresh(m, "f", ".bin")));
            say(m, "mkdir " + rel + " with a file, under the name just left");
          }
        }
        break;
      }
      case kDelete: {
        const std::string &rel = any(files);
        fs::remove(disk(m, rel));
        model_.files.erase(rel);
        m.leftFiles.push_back(rel);
        say(m, "delete " + rel);
        break;
      }
    }
  }

  /* A killed engine started again on its folders. A killed process leaves
   * its claim on the folder, which a new instance honours for 3 s after its
   * last refresh: the start waits until it aged. */
  void killAndRestart(Member &m, const std::string &when) {
    m.side->kill9();
    ++figures_.kills;
    note("[ kill     ] %s %s %s\n", where_.c_str(), m.side->name().c_str(), when.c_str());
    EXPECT_TRUE(e2e::waitUntil(
        [&] {
          const std::string stamp = e2e::dbText(*m.side, "select value from settings where section = 'CCA'");
          return stamp.empty() || atoll(stamp.c_str()) < static_cast<long long>(time(nullptr)) - 3;
        },
        e2e::Deadline{0s, 10s}))
        << m.side->name() << "'s claim did not age";
    m.side->start();
    m.side->must("delay 0");
  }

  /* The shared case: `writer` writes a new version of a file both hold;
   * `renamer` renames that file once the version was posted, while its
   * engine fetches and places it or at a random moment. */
  void rewriteAndRename(Member &writer, Member &renamer, const std::string &rel, bool kill) {
    LogCue placing(renamer.side->logFile());
    placing.mark();
    write(writer, rel, (6u << 20) + static_cast<size_t>(uniform(0, 65536)));
    const std::string sha1 = model_.files.at(rel);
    say(writer, "rewrite " + rel + " (both hold it)");
    EXPECT_TRUE(e2e::waitUntil([&] {
      return e2e::dbText(*writer.side, "select count(*) from versions where lower(chkSum) = '" + sha1 +
                                           "' and serverId > 0") != "0";
    })) << where_ << ": " << writer.side->name() << " did not post " << rel;
    if (chance(0.7)) {
      awaitCue(renamer, placing,
               {"[download]", "Adding event type: 'modified' string: '" + std::string(kBox) + "/" + rel + "'"}, false,
               "the download of " + rel, 150);
    } else {
      std::this_thread::sleep_for(Ms(uniform(0, 1500)));
    }
    const std::string to = rel.substr(0, rel.rfind('.')) + "-moved.bin";
    rename(renamer, rel, to);
    say(renamer, "rename " + rel + " -> " + to + " (while the new version comes)");
    if (kill) {
      std::this_thread::sleep_for(Ms(uniform(0, 1500)));
      killAndRestart(renamer, "after its rename of " + rel);
    }
  }

  void sequence() {
    Member &alice = members_[0], &bob = members_[1];
    /* The shared file both hold before the sequence begins. */
    const bool shared = chance(kSharedChance);
    const bool aliceWrites = chance(0.5);
    std::string sharedRel;
    if (shared) {
      sharedRel = "s" + std::to_string(++names_) + ".bin";
      write(aliceWrites ? bob : alice, sharedRel, 4096);
      const std::string sha1 = model_.files.at(sharedRel);
      for (Member *m : {&alice, &bob}) {
        ASSERT_TRUE(world_.waitSha1(*m->side, disk(*m, sharedRel), sha1)) << where_ << ": " << sharedRel;
      }
    }
    const bool kill = chance(kKillChance);
    const int killAt = uniform(0, kActionsPerSequence - 1);
    const int sharedAt = uniform(0, kActionsPerSequence - 1);
    const bool killInShared = kill && chance(0.5);
    note("[ sequence ] %s: %d actions%s%s\n", where_.c_str(), kActionsPerSequence,
           shared ? ", a shared rewrite and rename" : "", kill ? ", a kill" : "");
    for (int a = 0; a < kActionsPerSequence && !::testing::Test::HasFatalFailure(); ++a) {
      Member &m = chance(0.5) ? alice : bob;
      Member &other = &m == &alice ? bob : alice;
      if (shared && a == sharedAt) {
        rewriteAndRename(aliceWrites ? alice : bob, aliceWrites ? bob : alice, sharedRel, killInShared);
      } else {
        act(m);
      }
      cue(m, other);
      if (kill && !killInShared && a == killAt) killAndRestart(chance(0.5) ? alice : bob, "at a random point");
    }
  }

  /* --- Checking --- */

  /* The paths on `m`'s disk (folders too), and the files' SHA-1s when
   * `sums` is given. */
  std::set<std::string> treeOf(const Member &m, std::map<std::string, std::string> *sums) {
    std::set<std::string> out;
    const fs::path top = m.side->path(kBox);
    e2e::walkTree(top, [&](const fs::directory_entry &entry) {
      if (workingName(entry.path().filename().string())) return;
      const std::string rel = entry.path().lexically_relative(top).string();
      out.insert(rel);
      if (sums != nullptr && model_.files.count(rel) != 0) (*sums)[rel] = e2e::fileSha1(entry.path().string());
    });
    return out;
  }

  /* The names of `m`'s live rows of the box, its top folder left out. */
  std::set<std::string> rowsOf(const Member &m) {
    const std::string names = e2e::dbText(
        *m.side, "select group_concat(f.name, '|') from files f join boxes b on b.id = f.boxId where b.uid = '" +
                     uid_ + "' and f.perms & " + std::to_string(kx::PermDeleted) + " = 0 and f.name != ''");
    std::set<std::string> out;
    std::stringstream split(names);
    for (std::string name; std::getline(split, name, '|');) out.insert(name);
    return out;
  }

  static std::string listed(const std::set<std::string> &paths) {
    std::string out;
    for (const std::string &p : paths) out += (out.empty() ? "" : ", ") + p;
    return out;
  }

  /* What keeps the box from matching the model, now; empty when nothing. */
  std::vector<std::string> problems() {
    std::vector<std::string> out;
    std::set<std::string> want;
    for (const auto &[rel, sha1] : model_.files) want.insert(rel);
    want.insert(model_.folders.begin(), model_.folders.end());
    for (Member &m : members_) {
      const std::string who = m.side->name() + ": ";
      std::map<std::string, std::string> sums;
      const std::set<std::string> tree = treeOf(m, &sums);
      std::set<std::string> missing, extra, rowsOnly, diskOnly;
      std::ranges::set_difference(want, tree, std::inserter(missing, missing.end()));
      std::ranges::set_difference(tree, want, std::inserter(extra, extra.end()));
      if (!missing.empty()) out.push_back(who + "missing " + listed(missing));
      if (!extra.empty()) out.push_back(who + "there but not made or left by the users: " + listed(extra));
      for (const auto &[rel, sha1] : sums) {
        if (sha1 != model_.files.at(rel)) out.push_back(who + rel + " holds " + sha1 + ", not " + model_.files.at(rel));
      }
      const std::set<std::string> rows = rowsOf(m);
      std::ranges::set_difference(rows, tree, std::inserter(rowsOnly, rowsOnly.end()));
      std::ranges::set_difference(tree, rows, std::inserter(diskOnly, diskOnly.end()));
      if (!rowsOnly.empty()) out.push_back(who + "live rows of paths not on its disk: " + listed(rowsOnly));
      if (!diskOnly.empty()) out.push_back(who + "no live row of " + listed(diskOnly));
    }
    return out;
  }

  std::vector<std::string> critLines() {
    std::vector<std::string> out;
    for (Member &m : members_) {
      std::ifstream log(m.side->logFile());
      for (std::string line; std::getline(log, line);) {
        if (line.find(": CRIT: ") != std::string::npos) out.push_back(m.side->name() + "'s log: " + line);
      }
    }
    return out;
  }

  /* The end of a sequence: settled within the bound, then checked. */
  void check() {
    const auto began = e2e::Clock::now();
    std::vector<std::string> found;
    const bool settled = e2e::waitUntil([&] {
      found = problems();
      return found.empty();
    });
    note("[ settle   ] %s %s after %lld ms\n", where_.c_str(), settled ? "settled" : "did NOT settle",
           static_cast<long long>(std::chrono::duration_cast<Ms>(e2e::Clock::now() - began).count()));
    for (const std::string &line : critLines()) found.push_back(line);
    for (const std::string &problem : found) fault(problem);
  }

  void fault(const std::string &problem) {
    ADD_FAILURE() << where_ << ": " << problem;
    figures_.faults.push_back(where_ + ": " + problem);
  }

  uint64_t seed_;
  std::mt19937_64 rng_;
  e2e::World world_;
  std::string uid_;
  std::vector<Member> members_;
  Model model_;
  std::string where_ = "set-up";
  int names_ = 0;
  uint64_t serial_ = 0;
  int64_t mtime_ = 1700000000;
  Figures figures_;
};

unsigned long long fromEnvironment(const char *name, unsigned long long fallback) {
  const char *text = getenv(name);
  return text != nullptr && *text != '\0' ? strtoull(text, nullptr, 10) : fallback;
}

void report(uint64_t seed, const RaceRun::Figures &f) {
  note("[ race     ] seed %llu: %d sequences, %d actions, %d kills, %zu faults (replay: E2E_RACE_SEED=%llu)\n",
         static_cast<unsigned long long>(seed), f.sequences, f.actions, f.kills, f.faults.size(),
         static_cast<unsigned long long>(seed));
}

class RaceE2e : public ::testing::TestWithParam<unsigned long long> {};

TEST_P(RaceE2e, FixedSeed) {
  const RaceRun::Figures figures = RaceRun(GetParam()).run(kFixedSequences);
  report(GetParam(), figures);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RaceE2e, ::testing::ValuesIn(kFixedSeeds));

/* The long run: E2E_RACE_SEEDS fresh seeds, or the one E2E_RACE_SEED; each
 * of E2E_RACE_SEQUENCES sequences (default 4). Skipped without either. */
TEST(RaceE2eLong, ManySeeds) {
  const unsigned long long given = fromEnvironment("E2E_RACE_SEED", 0);
  const unsigned long long count = given != 0 ? 1 : fromEnvironment("E2E_RACE_SEEDS", 0);
  if (count == 0) GTEST_SKIP() << "E2E_RACE_SEEDS=<count> or E2E_RACE_SEED=<seed> runs it";
  const int sequences = static_cast<int>(fromEnvironment("E2E_RACE_SEQUENCES", 4));
  std::random_device fresh;
  int totalSequences = 0, failed = 0;
  size_t faults = 0;
  for (unsigned long long i = 0; i < count; ++i) {
    const uint64_t seed = given != 0 ? given : (static_cast<uint64_t>(fresh()) << 32 | fresh());
    const RaceRun::Figures figures = RaceRun(seed).run(sequences);
    report(seed, figures);
    totalSequences += figures.sequences;
    faults += figures.faults.size();
    failed += figures.faults.empty() ? 0 : 1;
  }
  note("[ race     ] %llu seeds, %d sequences, %d seeds with faults, %zu faults\n", count, totalSequences, failed,
         faults);
}

}  // namespace
