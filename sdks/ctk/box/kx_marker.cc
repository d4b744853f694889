/*
 * The single-instance marker.
 */
#include "kx_marker.h"

#include <atomic>

#include "kx_db.h"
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

int execOne(DbCon *db, const char *sql) {
  Stmt *st = dbPrepare(db, &sql);
  const int rc = dbNextRow(st);
  dbFreeQuery(st);
  return rc;
}

int32_t decide(settings *ctx, DbCon *db, bool starting);

}  // namespace

/* The read and the rewrite are one transaction, so that two processes
 * starting at the same moment see each other's claim. */
int32_t manageConCurrentAccess(settings *ctx, DbCon *db, bool starting) {
  const bool began = execOne(db, "begin immediate") == SQLITE_DONE;
  int32_t rc = VXEC_OK;
  try {
    rc = decide(ctx, db, starting);
  } catch (...) {
    if (began) execOne(db, "rollback");
    throw;
  }
  if (began) execOne(db, "commit");
  return rc;
}

namespace {

int32_t decide(settings *ctx, DbCon *db, bool starting) {
  static const char *const readSql = "select key, value from settings where section = 'CCA'";
  Stmt *st = dbPrepare(db, &readSql);
  const bool found = dbNextRow(st) == SQLITE_ROW;
  const int64_t pid = found ? vuStrToInt64(dbColStr(st, 0)) : 0;
  const int64_t stamp = found ? vuStrToInt64(dbColStr(st, 1)) : 0;
  dbFinish(st);

  if (!found && starting) {
    VU_LOG(VU_LOG_VERB, "no CCA entry");
    return VXEC_CCA_UNKNOWN;
  }
  const int64_t mypid = vuProcessId();
  int64_t expected = 0;
  g_initialPid.compare_exchange_strong(expected, mypid);
  const int64_t now = ctx->e->quit.load() ? 0 : vuTimeSec();

  if (!found) {
    static const char *const insertSql = "insert into settings (section, key, value) values( 'CCA', ?, ?)";
    st = dbPrepare(db, &insertSql);
    dbBindInt(st, 1, mypid);
    dbBindInt(st, 2, now);
    dbNextRow(st);
    dbFinish(st);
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
  st = dbPrepare(db, &updateSql);
  dbBindInt(st, 1, mypid);
  dbBindInt(st, 2, now);
  dbNextRow(st);
  dbFinish(st);
  return VXEC_OK;
}

}  // namespace

}  // namespace kx
