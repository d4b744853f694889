/*
 * The single-instance marker.
 */
#include "kx_marker.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kx_db.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_threads.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

/* The process id seen on the first call in this process: a forked child
 * that inherits an instance counts the parent's marker as its own.
 * Process-wide by design. */
std::atomic<int64_t> g_initialPid{0};

/* The marker's transaction statements, cached like any other. */
const char *const kBegin = "begin immediate";
const char *const kCommit = "commit";
const char *const kRollback = "rollback";

int32_t decide(settings *ctx, DbCon *db, bool starting);

/* The file that holds the room kept for the marker's last write. */
std::string markerRoomPath(settings *ctx) { return configOf(ctx).tmpDir + "/" + kMarkerRoomName; }

}  // namespace

void keepMarkerRoom(settings *ctx) {
  const std::string path = markerRoomPath(ctx);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = fd < 0 ? errno : posix_fallocate(fd, 0, static_cast<off_t>(kMarkerRoomBytes));
  if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
  if (err == 0) return;
  unlink(path.c_str());
  VU_LOG(VU_LOG_VERB, "no room kept for the marker's last write in %s errno: %d", path.c_str(), err);
}

bool freeMarkerRoom(settings *ctx) { return unlink(markerRoomPath(ctx).c_str()) == 0; }

/* The read and the rewrite are one transaction, so that two processes
 * starting at the same moment see each other's claim. */
int32_t manageConCurrentAccess(settings *ctx, DbCon *db, bool starting) {
  const bool began = Query(db, &kBegin).step() == SQLITE_DONE;
  int32_t rc = VXEC_OK;
  try {
    rc = decide(ctx, db, starting);
    if (began) Query(db, &kCommit).step();
  } catch (...) {
    /* A failed commit may have ended the transaction already. */
    if (began && sqlite3_get_autocommit(db->con) == 0) Query(db, &kRollback).step();
    throw;
  }
  return rc;
}

namespace {

int32_t decide(settings *ctx, DbCon *db, bool starting) {
  static const char *const readSql = "select key, value from settings where section = 'CCA'";
  bool found = false;
  int64_t pid = 0, stamp = 0;
  {
    Query q(db, &readSql);
    found = q.row();
    if (found) {
      pid = vuStrToInt64(q.str(0));
      stamp = vuStrToInt64(q.str(1));
    }
  }

  if (!found && starting) {
    VU_LOG(VU_LOG_VERB, "no CCA entry");
    return VXEC_CCA_UNKNOWN;
  }
  const int64_t mypid = vuProcessId();
  int64_t expected = 0;
  g_initialPid.compare_exchange_strong(expected, mypid);
  const int64_t now = threadsOf(ctx).quit.load() ? 0 : vuTimeSec();

  if (!found) {
    static const char *const insertSql = "insert into settings (section, key, value) values( 'CCA', ?, ?)";
    Query(db, &insertSql).bind(mypid, now).step();
    return VXEC_OK;
  }
  int64_t testpid = mypid;
  const int64_t initial = g_initialPid.load();
  if (pid != mypid && pid == initial) {
    VU_LOG(VU_LOG_VERB, "Updating instance pid from parent %lld to child %lld", static_cast<long long>(initial),
           static_cast<long long>(mypid));
    g_initialPid.store(mypid);
    testpid = pid;
  }
  if (stamp >= now - 3 && pid < testpid) {
    VU_LOG(VU_LOG_VERB, "CCA still has timestamp: %lld from instance: %lld. Shutting down pid: %lld",
           static_cast<long long>(stamp), static_cast<long long>(pid), static_cast<long long>(testpid));
    return VXEC_CCA_SHUTDOWN;
  }
  static const char *const updateSql = "update settings set key = ?, value = ? where section = 'CCA'";
  Query(db, &updateSql).bind(mypid, now).step();
  return VXEC_OK;
}

}  // namespace

}  // namespace kx
