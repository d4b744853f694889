/*
 * The folder monitor under bursts of mixed changes: a tree of folders and
 * files is changed at random (fixed seeds), the events are replayed onto a
 * model of the tree as they arrive, and once the monitor is quiet the model
 * must equal the tree on disk.
 *
 * Replaying follows what the events mean to their receiver: a created folder
 * is looked into (its contents come with it, without events of their own), a
 * move takes the old path's sub-tree to the new path, a deletion takes a
 * path's sub-tree away. A created path that is gone again when the receiver
 * looks is looked into wherever a later move takes it, and so is the new path
 * of a move from a path the receiver never saw (it came with a created folder
 * and moved on before the receiver looked). Events that make no sense
 * against the model (a change or a deletion of an unknown path) are noted
 * and shown when the model and the tree differ.
 */
#include "fam/vu_fam.h"

#include "vu_log.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kQuietDeadline = 60s;

/* Relative path -> is a folder. */
using Model = std::map<std::string, bool>;

/* Lists the tree as it is while it changes: a folder that vanishes while it
 * is listed is passed over, and the listing goes on with the others. */
Model listTree(const fs::path &root) {
  Model tree;
  std::vector<fs::path> todo{root};
  while (!todo.empty()) {
    const fs::path dir = std::move(todo.back());
    todo.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kindEc;
      const bool isDir = fs::is_directory(it->symlink_status(kindEc));
      tree[it->path().lexically_relative(root).string()] = isDir;
      if (isDir) todo.push_back(it->path());
    }
  }
  return tree;
}

void eraseTree(Model &model, const std::string &path) {
  model.erase(path);
  for (auto it = model.lower_bound(path + "/"); it != model.end() && it->first.compare(0, path.size() + 1, path + "/") == 0;)
    it = model.erase(it);
}

/* Applies each event to the model as it arrives. */
class Replay {
 public:
  Replay(fs::path root, Model initial) : root_(std::move(root)), model_(std::move(initial)) {}

  static void handler(vuFamEvent *event, ptr context) {
    static_cast<Replay *>(context)->apply(*event);
    vuFamEventFree(event);
  }

  /* Waits until the deletion of `rel` was replayed. */
  bool waitDeleted(const std::string &rel) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kQuietDeadline, [&] { return deleted_.count(rel) > 0; });
  }

  /* The model, and in *unseen the paths whose kind the replay never learnt
   * (they are compared by name only). */
  Model model(Model *unseen) {
    std::lock_guard<std::mutex> lock(mutex_);
    *unseen = unseen_;
    return model_;
  }

  /* The events that name any of the given names (fresh names are unique,
   * so this follows an object through its moves). */
  std::string eventsAbout(const std::vector<std::string> &names) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (size_t i = 0; i < log_.size(); ++i)
      for (const std::string &name : names)
        if (log_[i].find("/" + name) != std::string::npos || log_[i].find(" " + name) != std::string::npos) {
          text += "  " + std::to_string(i + 1) + ": " + log_[i] + "\n";
          break;
        }
    return text;
  }

  std::string events() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (size_t i = 0; i < log_.size(); ++i) text += "  " + std::to_string(i + 1) + ": " + log_[i] + "\n";
    return text;
  }

  std::string notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string &n : notes_) text += n + "\n";
    return text;
  }

 private:
  void apply(const vuFamEvent &event) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string src = relative(event.srcPath);
    const std::string dst = event.dstPath != nullptr ? relative(event.dstPath) : std::string();
    const std::string word = vuFamEventTypeString(event.eventType);
    log_.push_back(word + " " + src + (dst.empty() ? "" : " -> " + dst));
    if (src.empty()) return;
    switch (event.eventType) {
      case vuFamCreated:
        eraseTree(model_, src);
        eraseTree(unseen_, src);
        lookInto(src);
        break;
      case vuFamModified:
        if (model_.count(src) == 0) note("modified, unknown: " + src);
        break;
      case vuFamDeleted:
        if (model_.count(src) == 0) note("deleted, unknown: " + src);
        eraseTree(model_, src);
        eraseTree(unseen_, src);
        deleted_[src] = true;
        break;
      case vuFamMoved: {
        if (model_.count(src) == 0) {
          note("moved, unknown: " + src + " -> " + dst + ", taken as created");
          eraseTree(model_, dst);
          eraseTree(unseen_, dst);
          lookInto(dst);
          break;
        }
        const bool wasUnseen = unseen_.count(src) != 0;
        for (Model *table : {&model_, &unseen_}) {
          Model moved;
          for (auto it = table->lower_bound(src); it != table->end(); ++it) {
            if (it->first != src && it->first.compare(0, src.size() + 1, src + "/") != 0) break;
            moved[dst + it->first.substr(src.size())] = it->second;
          }
          eraseTree(*table, src);
          eraseTree(*table, dst);
          table->insert(moved.begin(), moved.end());
        }
        if (wasUnseen) {
          unseen_.erase(dst);
          lookInto(dst);
        }
        break;
      }
      case vuFamDropped:
        /* The monitor has already reported what the disk shows below the
         * path; only file contents could have changed unseen, and the model
         * holds kinds, not contents. */
        break;
      default:
        note("unexpected event " + word + " " + src);
    }
    cv_.notify_all();
  }

  /* Looks at a path that was reported created, as a receiver does: a folder
   * brings what is in it now. A path already gone again is kept with its kind
   * unknown, and looked into again wherever a move takes it. */
  void lookInto(const std::string &rel) {
    std::error_code ec;
    const fs::path at = root_ / rel;
    const fs::file_status st = fs::symlink_status(at, ec);
    if (!fs::exists(st)) {
      model_[rel] = false;
      unseen_[rel] = true;
      return;
    }
    model_[rel] = fs::is_directory(st);
    if (fs::is_directory(st))
      for (const auto &[below, isDir] : listTree(at)) model_[rel + "/" + below] = isDir;
  }

  std::string relative(const char *path) {
    const std::string prefix = root_.string() + "/";
    const std::string text = path != nullptr ? path : "";
    if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size()) {
      note("outside the tree: " + text);
      return {};
    }
    return text.substr(prefix.size());
  }

  void note(const std::string &text) { notes_.push_back(text + "  (after " + std::to_string(log_.size()) + " events)"); }

  const fs::path root_;
  std::mutex mutex_;
  std::condition_variable cv_;
  Model model_;
  Model unseen_; /* reported created, gone before it was looked at */
  std::map<std::string, bool> deleted_;
  std::vector<std::string> notes_;
  std::vector<std::string> log_;
};

/* Random changes to a real tree, each picked among what is there now. */
class Burst {
 public:
  Burst(fs::path root, uint32_t seed) : root_(std::move(root)), rng_(seed) {}

  /* d0..d3, each with s0 and s1, and 48 files spread over the twelve folders. */
  void plant() {
    std::vector<fs::path> dirs;
    /* Names built by appending: a release build's string-overlap check
     * (-Wrestrict) misreads a letter prepended to a number as an overlapping
     * copy. */
    for (int d = 0; d < 4; ++d) {
      const fs::path dir = root_ / std::string("d").append(std::to_string(d));
      dirs.push_back(dir);
      for (int s = 0; s < 2; ++s) dirs.push_back(dir / std::string("s").append(std::to_string(s)));
    }
    for (const fs::path &dir : dirs) fs::create_directories(dir);
    for (int i = 0; i < 48; ++i) write(dirs[pick(dirs.size())] / std::string("f").append(std::to_string(i)), "x", "w");
  }

  /* One change; returns what it did, for the failure report. */
  std::string step() {
    std::vector<fs::path> dirs{root_}, files;
    for (const auto &[rel, isDir] : listTree(root_)) {
      if (rel == "sentinel") continue;
      (isDir ? dirs : files).push_back(root_ / rel);
    }
    const std::vector<fs::path> inner(dirs.begin() + 1, dirs.end());
    const int roll = static_cast<int>(pick(100));
    std::error_code ec;
    if (roll < 14 || files.empty()) {
      const fs::path file = dirs[pick(dirs.size())] / fresh();
      write(file, "new", "w");
      return "create " + rel(file);
    }
    if (roll < 28) {
      const fs::path file = files[pick(files.size())];
      write(file, "+", "a");
      return "write " + rel(file);
    }
    if (roll < 42) {
      const fs::path file = files[pick(files.size())];
      const fs::path to = file.parent_path() / fresh();
      fs::rename(file, to, ec);
      return "rename " + rel(file) + " " + rel(to);
    }
    if (roll < 52 && !inner.empty()) {
      const fs::path dir = inner[pick(inner.size())];
      const fs::path to = dir.parent_path() / fresh();
      fs::rename(dir, to, ec);
      return "rename folder " + rel(dir) + " " + rel(to);
    }
    if (roll < 68) {
      const bool folder = !inner.empty() && pick(2) == 0;
      const fs::path from = folder ? inner[pick(inner.size())] : files[pick(files.size())];
      std::vector<fs::path> targets;
      for (const fs::path &d : dirs)
        if (d != from && !isInside(d, from) && d != from.parent_path()) targets.push_back(d);
      if (targets.empty()) return "move: nowhere to go";
      const fs::path to = targets[pick(targets.size())] / fresh();
      fs::rename(from, to, ec);
      return "move " + rel(from) + " " + rel(to);
    }
    if (roll < 80) {
      const fs::path file = files[pick(files.size())];
      fs::remove(file, ec);
      return "delete " + rel(file);
    }
    if (roll < 86 && inner.size() > 4) {
      const fs::path dir = inner[pick(inner.size())];
      fs::remove_all(dir, ec);
      return "delete folder " + rel(dir);
    }
    const fs::path dir = dirs[pick(dirs.size())] / fresh();
    fs::create_directory(dir, ec);
    if (pick(2) == 0) write(dir / fresh(), "inside", "w");
    return "make folder " + rel(dir);
  }

  /* A pause of 0 to 8 ms, so that a burst spans several of the stream's
   * batches. */
  void pause() { std::this_thread::sleep_for(std::chrono::microseconds(pick(8000))); }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string fresh() { return std::string("n").append(std::to_string(next_++)); }
  std::string rel(const fs::path &p) const { return p.lexically_relative(root_).string(); }
  static bool isInside(const fs::path &p, const fs::path &dir) {
    const std::string a = p.string(), b = dir.string() + "/";
    return a.compare(0, b.size(), b) == 0;
  }
  static void write(const fs::path &path, const char *text, const char *mode) {
    if (FILE *f = std::fopen(path.c_str(), mode)) {
      std::fputs(text, f);
      std::fclose(f);
    }
  }

  const fs::path root_;
  std::mt19937 rng_;
  int next_ = 1000;
};

/* The unique names (made by the burst or planted as files) along a path. */
void names(const std::string &path, std::vector<std::string> *out) {
  for (const auto &part : fs::path(path))
    if (const std::string name = part.string(); !name.empty() && (name[0] == 'n' || name[0] == 'f'))
      out->push_back(name);
}

/* What differs between the model and the tree (the kind of an unseen path
 * is not known); the names along the paths concerned go to *paths. */
std::string differences(const Model &model, const Model &unseen, const Model &tree, std::vector<std::string> *paths) {
  std::string text;
  for (const auto &[path, isDir] : tree) {
    const auto it = model.find(path);
    if (it == model.end())
      text += "  missing from the events: " + path + (isDir ? "/" : "") + "\n";
    else if (it->second != isDir && unseen.count(path) == 0)
      text += "  wrong kind: " + path + "\n";
    else
      continue;
    names(path, paths);
  }
  for (const auto &[path, isDir] : model)
    if (tree.count(path) == 0) {
      text += "  not on disk: " + path + (isDir ? "/" : "") + "\n";
      names(path, paths);
    }
  return text;
}

class FamStressTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    if (const char *level = std::getenv("VX_FAM_TEST_LOG"))
      vuSetLogger(vuStdErrLogSink, static_cast<uint32_t>(std::atoi(level)), nullptr, false, false);
    std::string templ = (fs::temp_directory_path() / "famstress.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    base_ = templ;
  }
  void TearDown() override {
    if (std::getenv("VX_FAM_TEST_LOG")) vuStopLogger();
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

TEST_P(FamStressTest, ReplayedEventsGiveTheTree) {
  constexpr int kSteps = 250;
  const fs::path root = base_ / "root";
  fs::create_directories(root);
  Burst burst(root, GetParam());
  burst.plant();
  {
    FILE *s = std::fopen((root / "sentinel").c_str(), "w");
    ASSERT_NE(s, nullptr);
    std::fclose(s);
  }
  Replay replay(root, listTree(root));
  vuFamCtx monitor = vuFamMonitorFilePath(root.c_str(), "famStress", Replay::handler, &replay);
  ASSERT_NE(monitor, nullptr) << vuLastError();

  std::vector<std::string> steps;
  for (int i = 0; i < kSteps; ++i) {
    steps.push_back(burst.step());
    burst.pause();
  }
  /* The sentinel goes last: its deletion is reported after everything the
   * burst did. */
  fs::remove(root / "sentinel");
  const bool quiet = replay.waitDeleted("sentinel");
  monitor = vuFamKillMonitor(monitor);
  ASSERT_TRUE(quiet) << "the sentinel's deletion was never reported";

  std::vector<std::string> paths;
  Model unseen;
  const Model model = replay.model(&unseen);
  const std::string diff = differences(model, unseen, listTree(root), &paths);
  if (std::getenv("VX_FAM_TEST_NOTES") != nullptr) std::printf("notes:\n%s", replay.notes().c_str());
  if (!diff.empty()) {
    std::string history;
    for (const std::string &s : steps) history += "  " + s + "\n";
    ADD_FAILURE() << "seed " << GetParam() << ": the replayed events differ from the tree\n"
                  << diff << "events about them:\n" << replay.eventsAbout(paths) << "notes:\n" << replay.notes()
                  << "steps:\n" << history << "all events:\n" << replay.events();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, FamStressTest, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
