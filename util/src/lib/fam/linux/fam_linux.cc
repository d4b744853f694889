/*
 * inotify behind the folder monitor's change stream.
 *
 * The reader thread owns the inotify descriptor, the watch tables and the
 * batch being built; nothing else touches them once start() has returned.
 * Batches go to the delivery thread through a small queue, so a slow callback
 * never keeps the reader from draining the kernel's queue.
 *
 * Watches belong to folder inodes, so a folder renamed inside the tree keeps
 * its watches; only the paths they stand for change. When the old half of a
 * folder's rename arrives, the folder's sub-tree is taken out of the tables
 * (events under it are not expected before the new half, which the kernel
 * queues right behind); the new half puts it back under the new path, and a
 * batch that is cut without the new half removes the sub-tree's watches: the
 * folder has left the tree.
 */
#include "fam/linux/fam_linux.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vu_file.h"
#include "vu_log.h"

namespace vu::fam {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

/* How long the old half of a rename waits for its new half when the batch is
 * due; the kernel queues the two together, so this is only a margin. */
constexpr auto kPairWait = std::chrono::milliseconds(50);
/* The longest a due batch is held back for rename halves. */
constexpr auto kPairWaitMax = std::chrono::milliseconds(500);

using Fd = vu::Fd;

std::string errnoText(int err) { return std::to_string(err) + " - " + std::strerror(err); }

bool isBelow(const std::string &path, const std::string &dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

}  // namespace

struct FsEventStream::Impl {
  Impl(std::string rootPath, std::chrono::milliseconds lat, Callback cb, int inotifyFd, int wakeFd)
      : root(std::move(rootPath)), latency(lat), callback(std::move(cb)), inotify(inotifyFd), wake(wakeFd) {}

  const std::string root;
  const std::chrono::milliseconds latency;
  const Callback callback;
  const Fd inotify;
  const Fd wake;
  std::thread reader;
  std::thread delivery;
  bool started = false;
  std::atomic<size_t> watches{0};
  std::atomic<uint64_t> begun{0};

  /* --- Reader state ----------------------------------------------------- */

  std::unordered_map<int, std::string> wdPath;
  std::map<std::string, int> pathWd; /* sorted, so a sub-tree is one range */
  int rootWd = -1;
  uint64_t lastId = 0;
  size_t refusedWatches = 0; /* refused since the last batch, beyond the one logged */

  struct Entry {
    std::string path;
    uint32_t flags = 0;
    uint64_t id = 0;
    std::string renamedFrom;
    bool dead = false; /* moved to a later slot */
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, size_t> slot;
  Clock::time_point due;   /* when the batch is handed over */
  Clock::time_point dueBy; /* the latest it may be held back to */

  /* The old half of a rename, waiting for its new half. */
  struct Move {
    std::string path;
    bool isDir = false;
    Clock::time_point at;
    std::vector<std::pair<int, std::string>> subtree; /* watch, path below the folder */
  };
  std::unordered_map<uint32_t, Move> moves;

  /* --- Hand-over to the delivery thread ------------------------------------ */

  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::deque<std::vector<FsEvent>> queue;
  bool stopping = false;           /* under queueMutex */
  std::atomic<bool> quit{false};   /* read by the reader without the lock */

  /* --- Pausing the reader (pauseReading) ------------------------------------ */

  std::mutex pauseMutex;
  std::condition_variable pauseCv;
  bool pauseWanted = false; /* under pauseMutex */
  bool pauseHeld = false;   /* under pauseMutex; what the reader does now */
  bool readerGone = false;  /* under pauseMutex */

  void poke() {
    const uint64_t one = 1;
    if (write(wake.get(), &one, sizeof one) < 0) {
      /* A full counter wakes the reader as well. */
    }
  }

  /* Takes up a pause or its end at the top of the reader's loop, where no
   * event is being read; true while paused. */
  bool holding() {
    std::lock_guard<std::mutex> lock(pauseMutex);
    if (pauseHeld != pauseWanted) {
      pauseHeld = pauseWanted;
      pauseCv.notify_all();
    }
    return pauseHeld;
  }

  void readerEnded() {
    std::lock_guard<std::mutex> lock(pauseMutex);
    readerGone = true;
    pauseCv.notify_all();
  }

  /* Adds `flags` to the path's entry, making it when new. With `after`, the
   * entry must come after that slot (a rename's new path after its old one):
   * an earlier entry of the path moves to the end. Returns the slot. */
  size_t add(const std::string &path, uint32_t flags, size_t after = SIZE_MAX) {
    if (entries.empty()) {
      due = Clock::now() + latency;
      dueBy = due + kPairWaitMax;
      begun.fetch_add(1);
    }
    auto found = slot.find(path);
    if (found != slot.end()) {
      const size_t at = found->second;
      entries[at].flags |= flags;
      entries[at].id = lastId;
      if (after == SIZE_MAX || at > after) return at;
      Entry moved = std::move(entries[at]);
      entries[at] = Entry{};
      entries[at].dead = true;
      entries.push_back(std::move(moved));
      found->second = entries.size() - 1;
      return found->second;
    }
    entries.push_back(Entry{path, flags, lastId, {}, false});
    slot.emplace(path, entries.size() - 1);
    return entries.size() - 1;
  }

  /* A folder of the tree was renamed: the batch's earlier entries below it
   * now stand for paths below its new name, after its new entry. Entries
   * that are the old half of a rename out of the folder stay, so that their
   * new half finds them. */
  void rehome(const std::string &from, const std::string &to, size_t toSlot) {
    std::unordered_set<std::string> sources;
    for (const Entry &e : entries)
      if (!e.dead && !e.renamedFrom.empty()) sources.insert(e.renamedFrom);
    const size_t count = entries.size();
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].dead || !isBelow(entries[i].path, from) || sources.count(entries[i].path) != 0) continue;
      Entry old = std::move(entries[i]);
      entries[i] = Entry{};
      entries[i].dead = true;
      slot.erase(old.path);
      const std::string path = to + old.path.substr(from.size());
      const size_t at = add(path, old.flags, toSlot);
      if (isBelow(old.renamedFrom, from))
        entries[at].renamedFrom = to + old.renamedFrom.substr(from.size());
      else if (!old.renamedFrom.empty())
        entries[at].renamedFrom = std::move(old.renamedFrom);
    }
  }

  void countWatches() { watches.store(wdPath.size(), std::memory_order_relaxed); }

  void refused(const std::string &dir, int err) {
    if (err == ENOSPC) {
      if (refusedWatches++ == 0)
        VU_LOG(VU_LOG_CRIT, "inotify watch limit reached: '%s' and the folders below it are not watched "
                            "(raise fs.inotify.max_user_watches)", dir.c_str());
    } else {
      VU_LOG(VU_LOG_WARN, "cannot watch '%s' errno: %s", dir.c_str(), errnoText(err).c_str());
    }
    add(dir, kUserDropped | kMustScanSubDirs | kIsDir);
  }

  /* Watches one folder; false when it is gone or refused (reported). */
  bool addWatch(const std::string &dir) {
    const bool isRoot = dir == root;
    const int wd = inotify_add_watch(inotify.get(), dir.c_str(), kWatchMask | (isRoot ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) {
      const int err = errno;
      if (err != ENOENT && err != ENOTDIR) refused(dir, err);
      return false;
    }
    auto known = wdPath.find(wd);
    if (known != wdPath.end() && known->second != dir) {
      /* The same folder under another path: the old path is stale. */
      auto stale = pathWd.find(known->second);
      if (stale != pathWd.end() && stale->second == wd) pathWd.erase(stale);
    }
    wdPath[wd] = dir;
    pathWd[dir] = wd;
    if (isRoot) rootWd = wd;
    return true;
  }

  /* Watches a folder and every folder below it. */
  void watchTree(const std::string &top) {
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
      const std::string dir = std::move(todo.back());
      todo.pop_back();
      if (!addWatch(dir)) continue;
      DIR *d = opendir(dir.c_str());
      if (d == nullptr) continue;
      while (const dirent *de = readdir(d)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
        std::string child = dir + "/" + de->d_name;
        bool isDir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
          struct stat st {};
          isDir = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir) todo.push_back(std::move(child));
      }
      closedir(d);
    }
    countWatches();
  }

  /* Takes the watches of a folder and its sub-tree out of the tables. */
  std::vector<std::pair<int, std::string>> detach(const std::string &dir) {
    std::vector<std::pair<int, std::string>> out;
    const std::string below = dir + "/";
    auto it = pathWd.lower_bound(dir);
    while (it != pathWd.end() && (it->first == dir || it->first.compare(0, below.size(), below) == 0)) {
      out.emplace_back(it->second, it->first.substr(dir.size()));
      wdPath.erase(it->second);
      it = pathWd.erase(it);
    }
    countWatches();
    return out;
  }

  void attach(const std::string &dir, const std::vector<std::pair<int, std::string>> &subtree) {
    for (const auto &[wd, rest] : subtree) {
      wdPath[wd] = dir + rest;
      pathWd[dir + rest] = wd;
    }
    countWatches();
  }

  void forget(int wd) {
    auto it = wdPath.find(wd);
    if (it == wdPath.end()) return;
    auto p = pathWd.find(it->second);
    if (p != pathWd.end() && p->second == wd) pathWd.erase(p);
    wdPath.erase(it);
    countWatches();
  }

  /* After lost events the tables may be wrong: watch the tree afresh and drop
   * watches of folders that are no longer in it. */
  void rewatchAll() {
    const std::unordered_map<int, std::string> old = std::move(wdPath);
    wdPath.clear();
    pathWd.clear();
    /* The scan finds folders renamed meanwhile under their new paths. */
    for (auto &[cookie, m] : moves) m.subtree.clear();
    watchTree(root);
    for (const auto &[wd, path] : old)
      if (wdPath.find(wd) == wdPath.end()) inotify_rm_watch(inotify.get(), wd);
    countWatches();
  }

  void handle(const inotify_event &ev) {
    ++lastId;
    if (ev.mask & IN_Q_OVERFLOW) {
      VU_LOG(VU_LOG_CRIT, "inotify queue overflowed: changes below '%s' were lost", root.c_str());
      add(root, kKernelDropped | kMustScanSubDirs | kIsDir);
      rewatchAll();
      return;
    }
    auto known = wdPath.find(ev.wd);
    if (known == wdPath.end()) return; /* a watch already given up */
    if (ev.mask & IN_IGNORED) {
      forget(ev.wd);
      return;
    }
    const std::string dir = known->second;
    const uint32_t kind = (ev.mask & IN_ISDIR) ? kIsDir : kIsFile;

    if (ev.len == 0 || ev.name[0] == '\0') {
      /* The watched folder itself; its parent reports it by name, except the root. */
      if (ev.wd != rootWd) return;
      if (ev.mask & IN_ATTRIB) add(root, kInodeMetaMod | kIsDir);
      if (ev.mask & IN_UNMOUNT) add(root, kUnmounted | kIsDir);
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        VU_LOG(VU_LOG_WARN, "watched folder '%s' was removed or moved away", root.c_str());
        add(root, kRootChanged | kIsDir);
        /* Whatever still arrives would carry paths that are no longer true. */
        for (const auto &[wd, path] : wdPath) inotify_rm_watch(inotify.get(), wd);
        wdPath.clear();
        pathWd.clear();
        countWatches();
      }
      return;
    }

    const std::string path = dir + "/" + ev.name;
    const bool isDir = kind == kIsDir;
    if (ev.mask & IN_CREATE) {
      add(path, kCreated | kind);
      if (isDir) watchTree(path);
    }
    if (ev.mask & IN_DELETE) add(path, kRemoved | kind);
    if (ev.mask & IN_MOVED_FROM) {
      add(path, kRenamed | kind);
      Move m{path, isDir, Clock::now(), {}};
      if (isDir) m.subtree = detach(path);
      moves[ev.cookie] = std::move(m);
    }
    if (ev.mask & IN_MOVED_TO) {
      auto pair = moves.find(ev.cookie);
      if (pair != moves.end()) {
        const auto source = slot.find(pair->second.path);
        const size_t at = add(path, kRenamed | kind, source != slot.end() ? source->second : SIZE_MAX);
        entries[at].renamedFrom = pair->second.path;
        if (pair->second.isDir) {
          attach(path, pair->second.subtree);
          rehome(pair->second.path, path, at);
          /* Folders made in the sub-tree and renamed with it before their
           * creation was read were tried under their old paths, and so was
           * a folder made and renamed at once: they get their watches now.
           * Watches already there are kept as they are. */
          watchTree(path);
        }
        moves.erase(pair);
      } else {
        add(path, kRenamed | kind); /* moved in from outside the tree */
        if (isDir) watchTree(path);
      }
    }
    if (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) add(path, kModified | kind);
    if (ev.mask & IN_ATTRIB) add(path, kInodeMetaMod | kind);
  }

  /* Reads every event the kernel holds now. */
  void drain() {
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = read(inotify.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) VU_LOG(VU_LOG_CRIT, "reading inotify events failed errno: %s", errnoText(errno).c_str());
        return;
      }
      if (n == 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
        handle(*ev);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  /* Hands the batch over: old halves still unpaired left the tree. */
  void cut() {
    for (auto &[cookie, m] : moves)
      for (const auto &[wd, rest] : m.subtree) inotify_rm_watch(inotify.get(), wd);
    moves.clear();
    if (refusedWatches > 1)
      VU_LOG(VU_LOG_CRIT, "inotify watch limit: %zu more folders are not watched", refusedWatches - 1);
    refusedWatches = 0;

    std::vector<FsEvent> batch;
    batch.reserve(entries.size());
    for (Entry &e : entries)
      if (!e.dead) batch.push_back(FsEvent{std::move(e.path), e.flags, e.id, std::move(e.renamedFrom)});
    entries.clear();
    slot.clear();
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      queue.push_back(std::move(batch));
    }
    queueCv.notify_one();
  }

  void readLoop() {
    pthread_setname_np(pthread_self(), "fsev-read");
    while (!quit.load()) {
      const bool paused = holding();
      int timeout = -1;
      if (!entries.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      /* poll() passes over a negative descriptor: paused, the kernel's
       * queue is left alone. */
      pollfd fds[2] = {{paused ? -1 : inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
        VU_LOG(VU_LOG_CRIT, "waiting for inotify events failed errno: %s", errnoText(errno).c_str());
        return;
      }
      if (quit.load()) return;
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        if (read(wake.get(), &count, sizeof count) < 0) {
          /* Already read: nothing to reset. */
        }
      }
      if (fds[0].revents & POLLIN) drain();
      if (entries.empty()) continue;
      const auto now = Clock::now();
      if (now < due) continue;
      if (!moves.empty() && now < dueBy) {
        auto youngest = Clock::time_point::min();
        for (const auto &[cookie, m] : moves) youngest = std::max(youngest, m.at);
        const auto until = std::min(youngest + kPairWait, dueBy);
        if (until > now) {
          due = until;
          continue;
        }
      }
      cut();
    }
  }

  void deliverLoop() {
    pthread_setname_np(pthread_self(), "fsev");
    for (;;) {
      std::vector<FsEvent> batch;
      {
        std::unique_lock<std::mutex> lock(queueMutex);
        queueCv.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) return;
        batch = std::move(queue.front());
        queue.pop_front();
      }
      try {
        callback(batch);
      } catch (const std::exception &e) {
        VU_LOG(VU_LOG_CRIT, "change stream callback failed: %s", e.what());
      }
    }
  }
};

FsEventStream::FsEventStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FsEventStream::~FsEventStream() { stop(); }

std::unique_ptr<FsEventStream> FsEventStream::create(std::string_view root, std::chrono::milliseconds latency,
                                                     Callback callback, std::string *error) {
  std::string top(root);
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) {
    if (error != nullptr) *error = "inotify_init1 failed errno: " + errnoText(errno);
    return nullptr;
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    close(in);
    if (error != nullptr) *error = "eventfd failed errno: " + errnoText(err);
    return nullptr;
  }
  return std::unique_ptr<FsEventStream>(
      new FsEventStream(std::make_unique<Impl>(std::move(top), latency, std::move(callback), in, wake)));
}

bool FsEventStream::start(std::string *error) {
  Impl &s = *impl_;
  if (s.started) return true;
  const int wd = inotify_add_watch(s.inotify.get(), s.root.c_str(), kWatchMask);
  if (wd < 0) {
    if (error != nullptr) *error = "cannot watch '" + s.root + "' errno: " + errnoText(errno);
    return false;
  }
  s.watchTree(s.root);
  try {
    s.delivery = std::thread([&s] { s.deliverLoop(); });
    s.reader = std::thread([&s] {
      s.readLoop();
      s.readerEnded();
    });
  } catch (const std::system_error &e) {
    if (error != nullptr) *error = std::string("cannot start the stream's threads: ") + e.what();
    s.started = true;
    stop();
    return false;
  }
  s.started = true;
  return true;
}

void FsEventStream::stop() {
  Impl &s = *impl_;
  if (!s.started) return;
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    s.stopping = true;
  }
  s.quit.store(true);
  s.poke();
  s.queueCv.notify_all();
  if (s.reader.joinable()) s.reader.join();
  if (s.delivery.joinable()) s.delivery.join();
  s.started = false;
}

void FsEventStream::pauseReading(bool paused) {
  Impl &s = *impl_;
  std::unique_lock<std::mutex> lock(s.pauseMutex);
  s.pauseWanted = paused;
  if (!s.started) {
    s.pauseHeld = paused;
    return;
  }
  s.poke();
  s.pauseCv.wait(lock, [&s, paused] { return s.pauseHeld == paused || s.readerGone; });
}

size_t FsEventStream::watchCount() const { return impl_->watches.load(std::memory_order_relaxed); }

uint64_t FsEventStream::batchesBegun() const { return impl_->begun.load(); }

}  // namespace vu::fam
