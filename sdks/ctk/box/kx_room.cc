/*
 * Failures on this machine and the room on the disks the engine writes to:
 * the cause of a local failure as the system tells it (the request's own
 * failure, no descriptor left, a folder that cannot be written, a file
 * system short of space), the notice told once per cause, and the pauses
 * for room with their notices.
 *
 * A local failure never marks the provider off-line: that would stop every
 * box of the provider for a minute at a time and tell the user the wrong
 * thing, again and again, while the engine only has to try again once it
 * can write.
 */
#include "kx_room.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_events.h"
#include "kx_inst_threads.h"
#include "kx_strings.h"
#include "kx_wait.h"
#include "tk_http.h"
#include "tk_notice.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vxec.h"

namespace kx {

namespace {

/* Below this many free bytes a file system counts as full: a chunk of up to
 * 5 MiB and its copy no longer fit (the box root is held to the same). */
constexpr uint64_t kLocalSpaceReserve = 0xA00000;

/* What a failure on this machine had as cause (reportLocalFailure). */
struct LocalCause {
  int32_t code = VXEC_OK;
  int err = 0;        /* the system error, 0 when not known */
  std::string folder; /* "" for a cause of the whole process */
};

/* The folder of `path`, or the path itself when it is one. */
std::string folderOf(const char *path) {
  if (vuStrEmpty(path)) return "";
  if (vuIsDir(path)) return path;
  std::string text = path;
  const size_t slash = text.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? text : text.substr(0, slash);
}

/* The configuration folder or box root that `folder` lies in, else
 * `folder`: the place a pause for room is told for. */
std::string placeOf(settings *ctx, const std::string &folder) {
  EngineConfig &config = configOf(ctx);
  std::string root;
  {
    std::lock_guard lock(config.confMux);
    root = config.boxRoot;
  }
  for (const std::string &place : {std::string(config.configDir), root}) {
    if (!place.empty() && (folder == place || folder.rfind(place + "/", 0) == 0)) return place;
  }
  return folder;
}

/* The cause under which a want of room in `place` is told. */
std::string roomCause(const std::string &place) {
  return "local|" + std::to_string(VXEC_CANT_WRITE) + "|" + std::to_string(ENOSPC) + "|" + place;
}

/* Notes that writes in `place` pause until `bytes` beyond the reserve are
 * free. */
void notePause(settings *ctx, const std::string &place, uint64_t bytes) {
  EngineEvents &events = eventsOf(ctx);
  std::lock_guard lock(events.roomMux);
  uint64_t &wanted = events.roomPauses[place];
  wanted = std::max(wanted, bytes);
}

/* Ends the pause of `place` once `free` bytes beyond the reserve cover
 * what it waits for: a later want of room there is a new pause, told
 * again. */
void endPauseIfCovered(settings *ctx, const std::string &place, uint64_t free) {
  {
    EngineEvents &events = eventsOf(ctx);
    std::lock_guard lock(events.roomMux);
    const auto found = events.roomPauses.find(place);
    if (found == events.roomPauses.end() || found->second > free) return;
    events.roomPauses.erase(found);
  }
  tkNoticeEnd(&ctx->tk, roomCause(place));
  VU_LOG(VU_LOG_INFO, "room in %s again: %llu bytes beyond the reserve; writing there goes on", place.c_str(),
         static_cast<unsigned long long>(free));
}

/* Whether the file system of `folder` is short of space. */
bool spaceShort(const std::string &folder) {
  uint64_t total = 0, available = 0;
  if (folder.empty() || vuDiskFree(folder.c_str(), &total, &available) != VXEC_OK || total == 0) return false;
  if (available >= kLocalSpaceReserve) return false;
  VU_LOG(VU_LOG_VERB, "only %llu bytes left for %s", static_cast<unsigned long long>(available), folder.c_str());
  return true;
}

/* The system error of writing in `folder` now (a byte into a new hidden
 * file, removed again), 0 when that works. */
int writeError(const std::string &folder) {
  const std::string probe = folder + "/.write-check-" + std::to_string(vuThreadGetId());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const int err = ::write(fd, "-", 1) == 1 ? 0 : (errno != 0 ? errno : EIO);
  ::close(fd);
  ::unlink(probe.c_str());
  return err;
}

/* Finds the cause of a failure on this machine with `code` (see
 * reportLocalFailure); err 0 when none can be named. */
LocalCause localCause(settings *ctx, int32_t code, const char *folder) {
  int err = 0;
  perm_chars path = nullptr;
  if (tkLocalFailure(&err, &path) == code) {
    const bool wholeProcess = err == EMFILE || err == ENFILE || err == ENOMEM;
    return {code, err, wholeProcess ? "" : folderOf(path)};
  }
  if (const int exhausted = tkDescriptorsExhausted()) return {VXEC_CANT_OPEN_FILE, exhausted, ""};
  const EngineConfig &config = configOf(ctx);
  const std::string given = folderOf(folder);
  const std::string checked = given.empty() ? config.configDir : given;
  if (const int failed = writeError(checked)) return {VXEC_CANT_WRITE, failed, checked};
  /* A byte still fits, a chunk may not: the folders the engine writes
   * chunks and copies into, in case one lies on a file system of its own. */
  std::vector<std::string> candidates{checked};
  if (given.empty()) candidates.insert(candidates.end(), {config.downDir, config.postDir, config.upDir, config.tmpDir});
  for (const std::string &candidate : candidates) {
    if (spaceShort(candidate)) return {VXEC_CANT_WRITE, ENOSPC, candidate};
  }
  return {code, 0, checked};
}

}  // namespace

bool isLocalFailure(int32_t code) {
  switch (code) {
    case VXEC_OUT_OF_MEMORY:
    case VXEC_CANT_OPEN_FILE:
    case VXEC_CANT_WRITE:
    case VXEC_CANT_WRITE_FILE:
      return true;
    default:
      return false;
  }
}

void reportLocalFailure(settings *ctx, int32_t code, const char *folder) {
  if (ctx == nullptr || ctx->e == nullptr) return;
  LocalCause cause = localCause(ctx, code, folder);
  if (cause.err == 0 || cause.err == ENOENT || cause.err == ENOTDIR) {
    /* Nothing that lasts: a file gone meanwhile, or a failure the next try
     * may not meet. */
    VU_LOG(VU_LOG_INFO, "failure %d on this machine without a lasting cause (%s)", code,
           cause.err == 0 ? "none found" : strerror(cause.err));
    return;
  }
  const std::string what = strerror(cause.err);
  if (cause.err == ENOSPC && !cause.folder.empty()) {
    /* One pause per place, as roomFor tells it, ended when room returns. */
    cause.folder = placeOf(ctx, cause.folder);
    notePause(ctx, cause.folder, 0);
  }
  const std::string key = "local|" + std::to_string(cause.code) + "|" + std::to_string(cause.err) + "|" + cause.folder;
  if (!tkNoticeBegins(&ctx->tk, key, engineNowSec(ctx), kLocalFailureQuietSeconds)) {
    VU_LOG(VU_LOG_VERB, "local failure %d (%s) in '%s' told already", cause.code, what.c_str(), cause.folder.c_str());
    return;
  }
  VU_LOG(VU_LOG_WARN, "cannot work on this machine: ec %d (%s) in '%s'; the provider is not to blame", cause.code,
         what.c_str(), cause.folder.c_str());
  std::vector<std::pair<const char *, std::string>> fields;
  if (!cause.folder.empty()) fields.emplace_back("path", cause.folder);
  fields.emplace_back("error", what);
  aevPushText(ctx, kEventError, cause.code, detailJson(fields).c_str());
}

uint64_t roomReserve(uint64_t total) {
  const uint64_t share = total / 100;
  return share < kRoomReserveMin ? kRoomReserveMin : (share > kRoomReserveMax ? kRoomReserveMax : share);
}

bool roomFor(settings *ctx, const std::string &folder, uint64_t bytes) {
  uint64_t total = 0, available = 0;
  if (folder.empty() || vuDiskFree(folder.c_str(), &total, &available) != VXEC_OK || total == 0) return true;
  const uint64_t reserve = roomReserve(total);
  const std::string named = placeOf(ctx, folder);
  if (available >= reserve && available - reserve >= bytes) {
    endPauseIfCovered(ctx, named, available - reserve);
    return true;
  }
  /* The engine's own database log would eat the reserve while paused:
   * checkpointed to nothing, which may be room enough. */
  if (hasThreadCtx(ctx)) {
    dbShrinkLog(threadDb(ctx));
    if (vuDiskFree(folder.c_str(), &total, &available) == VXEC_OK && available >= reserve &&
        available - reserve >= bytes) {
      endPauseIfCovered(ctx, named, available - reserve);
      return true;
    }
  }
  notePause(ctx, named, bytes);
  /* Told once per pause, under the same cause as a write that failed for
   * want of room. */
  if (!tkNoticeBegins(&ctx->tk, roomCause(named), engineNowSec(ctx), kLocalFailureQuietSeconds)) {
    VU_LOG(VU_LOG_VERB, "no room for %llu bytes in %s (%llu left), told already", static_cast<unsigned long long>(bytes),
           folder.c_str(), static_cast<unsigned long long>(available));
    return false;
  }
  VU_LOG(VU_LOG_WARN, "no room for %llu bytes in %s: %llu left, %llu kept free; writing there pauses",
         static_cast<unsigned long long>(bytes), folder.c_str(), static_cast<unsigned long long>(available),
         static_cast<unsigned long long>(reserve));
  aevPushText(ctx, kEventError, VXEC_CANT_WRITE,
              detailJson({{"path", named}, {"error", strerror(ENOSPC)}, {"room", std::to_string(available)}}).c_str());
  return false;
}

bool waitForRoom(settings *ctx, const std::string &folder, uint64_t bytes) {
  const EngineThreads &threads = threadsOf(ctx);
  for (;;) {
    if (roomFor(ctx, folder, bytes)) return true;
    if (threads.quit.load()) return false;
    waitWake(ctx, Waiter::general, kRoomRecheckMs, [] { return false; });
  }
}


}  // namespace kx
