/*
 * The database layer: connections, statements with their cache and busy
 * retries, schema probes, per-thread connections and the SQL-text registry.
 */
#include "kx_db.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <map>

#include "kx_fatal.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_db.h"
#include "kx_inst_threads.h"
#include "kx_tables.h"
#include "kx_life.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

/* The test hook after writing statements (process-wide by design: set once
 * by a test program before instances run). */
std::atomic<DbWriteHook> writeHook{nullptr};
/* The test hook before writing statements (likewise process-wide). */
std::atomic<DbFaultHook> faultHook{nullptr};

constexpr int64_t kBusyStepMs = 50;

const char *baseName(const char *path) {
  if (path == nullptr) return "";
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

/* A failure the layer cannot wait out; `noRoom` for a statement without
 * room on the disk, which a connection in checked mode or under FullThrows
 * hands to its caller to decide (and log): no damage, nothing to cry out.
 * Neither is a checked connection that found no file descriptor left. */
[[noreturn]] void fail(DbCon *db, const std::string &message, int sqliteCode, bool noRoom = false) {
  if (db != nullptr && db->checked) {
    const int err = db->con == nullptr ? 0 : sqlite3_system_errno(db->con);
    const bool noDescriptor = (sqliteCode & 0xff) == SQLITE_CANTOPEN && (err == EMFILE || err == ENFILE);
    VU_LOG(noRoom || noDescriptor ? VU_LOG_VERB : VU_LOG_CRIT, "%s", message.c_str());
    throw DbFailure(message, sqliteCode, noRoom);
  }
  if (db != nullptr && db->fullThrows && noRoom) {
    VU_LOG(VU_LOG_VERB, "%s", message.c_str());
    throw DbFailure(message, sqliteCode, true);
  }
  fatalStop(db == nullptr ? nullptr : db->ctx, "%s", message.c_str());
}

/* The folder of the database file of `db`. */
std::string dbFolder(const DbCon *db) {
  const size_t slash = db->name.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : db->name.substr(0, slash));
}

/* Waits until the file system of the database of `db` has room again:
 * roomFor's reserve free (through DbUpcalls; it tells the user once per
 * pause), the database log checkpointed small meanwhile. A write that
 * failed while the room looks sufficient (a quota, or the test hook) is
 * told as a local failure and tried again after one recheck interval.
 * False when the instance quit first. */
bool waitOutNoRoom(DbCon *db) {
  settings *ctx = db->ctx;
  EngineThreads &threads = threadsOf(ctx);
  const DbUpcalls &up = *dbOf(ctx).upcalls;
  const std::string folder = dbFolder(db);
  bool waited = false;
  for (;;) {
    if (threads.quit.load()) return false;
    dbShrinkLog(db);
    if (up.roomFor(ctx, folder, 0)) {
      if (waited) return true;
      up.reportLocalFailure(ctx, VXEC_CANT_WRITE, folder.c_str());
    }
    if (waitForQuit(ctx, up.recheckMs)) return false;
    waited = true;
  }
}

/* How a replay ended: rc SQLITE_OK; or the failing result, the
 * transaction then rolled back or never begun; or SQLITE_ABORT with
 * `diverged`, the write that left another last inserted row id than it
 * did the first time (`got`), the transaction rolled back. */
struct Replayed {
  int rc = SQLITE_OK;
  const DbCon::Replay *diverged = nullptr;
  int64_t got = 0;
};

/* Begins the transaction of `db` again and replays its writes, each of
 * which must leave the connection's last inserted row id as it did the
 * first time: a caller may have bound the id of a row its transaction
 * inserted into its later writes, and another connection's insert may
 * have taken that id since the rollback. */
Replayed replayTxn(DbCon *db) {
  Replayed out;
  for (int tries = 1; (out.rc = sqlite3_exec(db->con, "begin immediate", nullptr, nullptr, nullptr)) != SQLITE_OK;
       ++tries) {
    if ((out.rc & 0xff) != SQLITE_BUSY && (out.rc & 0xff) != SQLITE_LOCKED) return out;
    if (threadsOf(db->ctx).quit.load() || waitForQuit(db->ctx, kBusyStepMs)) {
      out.rc = SQLITE_BUSY;
      return out;
    }
  }
  VU_LOG(VU_LOG_INFO, "replaying %zu writes of a transaction rolled back for want of room", db->txnWrites.size());
  sqlite3_set_last_insert_rowid(db->con, db->txnRowidBefore);
  for (const DbCon::Replay &write : db->txnWrites) {
    sqlite3_stmt *raw = nullptr;
    int rc = sqlite3_prepare_v2(db->con, write.sql.c_str(), -1, &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(raw, sqlite3_finalize);
    if (rc == SQLITE_OK) {
      for (const auto &[idx, value] : write.bound) {
        if (const int64_t *number = std::get_if<int64_t>(&value)) {
          sqlite3_bind_int64(raw, idx, *number);
        } else {
          sqlite3_bind_text(raw, idx, std::get<std::string>(value).c_str(), -1, SQLITE_TRANSIENT);
        }
      }
      while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc == SQLITE_OK && sqlite3_last_insert_rowid(db->con) != write.rowid) {
      out.diverged = &write;
      out.got = sqlite3_last_insert_rowid(db->con);
      rc = SQLITE_ABORT;
    }
    if (rc != SQLITE_OK) {
      if (sqlite3_get_autocommit(db->con) == 0) sqlite3_exec(db->con, "rollback", nullptr, nullptr, nullptr);
      out.rc = rc;
      return out;
    }
  }
  return out;
}

/* Whether the instance of `db` quits. */
bool quitting(const DbCon *db) {
  return db->ctx != nullptr && db->ctx->e != nullptr && threadsOf(db->ctx).quit.load();
}

/* One busy round: false when the wait must end (checked mode throws). */
bool busyRound(DbCon *db, int tries, int64_t &quitWaited, int64_t &checkedWaited, const std::string &sql) {
  VU_LOG(tries == 1 ? VU_LOG_VERB : VU_LOG_DBUG, "Waiting for db lock iteration: %d", tries);
  if (db->checked) {
    if (checkedWaited >= kCheckedBusyMs) fail(db, format("Database '%s' stays locked [%s]", db->name.c_str(), sql.c_str()), SQLITE_BUSY);
    checkedWaited += kBusyStepMs;
  }
  settings *ctx = db->ctx;
  if (ctx != nullptr && ctx->e != nullptr && threadsOf(ctx).quit.load()) {
    if (quitWaited >= kQuitBusyMs) {
      VU_LOG(VU_LOG_WARN, "Giving up on a busy database after quit [%s]", sql.c_str());
      return false;
    }
    quitWaited += kBusyStepMs;
  }
  /* Until quit the wait is a wait for quit; afterwards it is the step. */
  if (ctx != nullptr && ctx->e != nullptr && !threadsOf(ctx).quit.load()) {
    waitForQuit(ctx, kBusyStepMs);
  } else {
    vuSleepMs(kBusyStepMs);
  }
  return true;
}

bool startsWith(const std::string &text, const char *prefix) { return text.compare(0, strlen(prefix), prefix) == 0; }

/* Whether `sql` ends the caller's transaction. */
bool endsTxn(const std::string &sql) {
  return startsWith(sql, "commit") || startsWith(sql, "end") || startsWith(sql, "rollback");
}

void startUse(Stmt *st, const char *func, const char *file, int32_t line) {
  st->useline = line == 0 ? -1 : line;
  st->file = file == nullptr ? "" : file;
  st->func = func == nullptr ? "" : func;
  st->logged = false;
  st->parms.clear();
  st->bound.clear();
}

/* Keeps a value bound to a write of a file connection (its replay). */
void keepBound(Stmt *st, int idx, std::variant<int64_t, std::string> value) {
  if (st->trackRows && st->con != nullptr && st->con->cached) st->bound.emplace_back(idx, std::move(value));
}

void appendParm(Stmt *st, const std::string &parm) {
  if (!st->parms.empty()) st->parms += ", ";
  st->parms += parm;
}

/* Ends a use: reset, forget the use's details; the row count of a write. */
int64_t endUse(Stmt *st) {
  if (st == nullptr || st->useline == 0) {
    fatalStop(st == nullptr || st->con == nullptr ? nullptr : st->con->ctx, "trying to free %s statement",
              st == nullptr ? "null" : "idle");
  }
  const int64_t rows = st->trackRows ? st->affectedRows : 0;
  sqlite3_reset(st->stmt);
  sqlite3_clear_bindings(st->stmt);
  st->parms.clear();
  st->bound.clear();
  st->file.clear();
  st->func.clear();
  st->useline = 0;
  return rows;
}

/* A finished statement of a shared connection goes back to its idle
 * pool; one of a cached connection stays in the cache. */
void releaseShared(Stmt *st) {
  DbCon *db = st->con;
  if (db->cached) return;
  std::lock_guard lock(db->idleMux);
  db->idle[st->psql].emplace_back(st);
}

/* An idle statement of a shared connection under `psql` with the text
 * `sql`, or NULL. An idle one of another text under that key (the address
 * of a variable that is not static, now standing for another text) is
 * finalised instead of run. */
std::unique_ptr<Stmt> takeIdle(DbCon *db, const void *psql, const char *sql, const char *func, const char *file,
                               int32_t line) {
  std::lock_guard lock(db->idleMux);
  const auto found = db->idle.find(psql);
  if (found == db->idle.end()) return nullptr;
  std::vector<std::unique_ptr<Stmt>> &pool = found->second;
  while (!pool.empty()) {
    std::unique_ptr<Stmt> st = std::move(pool.back());
    pool.pop_back();
    if (st->sql == sql) return st;
    VU_LOG(VU_LOG_VERB, "statement key 0x%p of %s(%s:%d) reused for another SQL text", psql, func, baseName(file),
           line);
  }
  return nullptr;
}

std::unique_ptr<DbCon> openCommon(settings *ctx, const std::string &name, int flags, bool cached, bool checked) {
  auto db = std::make_unique<DbCon>();
  db->ctx = ctx;
  db->name = name;
  db->cached = cached;
  db->checked = checked;
  const int rc = sqlite3_open_v2(name.c_str(), &db->con, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message =
        format("Failed to open db: %s", db->con == nullptr ? sqlite3_errstr(rc) : sqlite3_errmsg(db->con));
    sqlite3_close_v2(db->con);
    db->con = nullptr;
    fail(db.get(), message, rc);
  }
  sqlite3_extended_result_codes(db->con, 0);
  VU_LOG(VU_LOG_VERB, "Opened '%s': 0x%p", name.c_str(), static_cast<void *>(db->con));
  return db;
}

/* The process-wide SQL-text registry. Texts of a forgotten registration stay
 * allocated: a thread may still hold the pointer it was given. */
struct Registry {
  std::mutex sqlmux;
  std::map<std::atomic<const char *> *, std::unique_ptr<std::string>> keys;
  std::vector<std::unique_ptr<std::string>> retired;
};

Registry &registry() {
  static Registry *reg = new Registry();  // process-wide by design, never destroyed
  return *reg;
}

}  // namespace

Stmt::~Stmt() {
  if (stmt != nullptr) sqlite3_finalize(stmt);
}

DbCon::~DbCon() {
  stmap.clear();
  idle.clear();
  if (con != nullptr) sqlite3_close_v2(con);
}

/* --- Connections ------------------------------------------------------------------ */

std::unique_ptr<DbCon> dbOpen(settings *ctx, const std::string &filePath, bool checked) {
  if (filePath.empty() || ctx == nullptr) fatalStop(ctx, "Failed loading %s - %d", filePath.c_str(), VXEC_PARAMETER_NOT_SET);
  auto db = openCommon(ctx, filePath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, true, checked);
  try {
    /* A file without any table is new (or a creation that never
     * committed): it gets the whole schema in one transaction, so a
     * failure leaves it empty rather than half made, and a second process
     * creating it at the same moment finds it made. This read is also what
     * finds a file that is no database. */
    auto countTables = [&db] {
      const char *probe = "select count(*) from sqlite_master";
      Stmt *st = dbPrepare(db.get(), &probe);
      const int64_t tables = dbNextRow(st) == SQLITE_ROW ? dbColInt64(st, 0) : 0;
      dbFreeQuery(st);
      return tables;
    };
    if (countTables() == 0) {
      dbExec(db.get(), {"begin immediate"});
      if (countTables() == 0) dbExec(db.get(), schemaCreationList());
      dbExec(db.get(), {"commit"});
    }
    /* NORMAL, not off: under WAL a power cut may lose the last commits but
     * never corrupts the file. */
    dbExec(db.get(), {"PRAGMA synchronous = 1", "PRAGMA temp_store = 2", "PRAGMA journal_mode = WAL"});
  } catch (...) {
    dbDiscard(db);
    throw;
  }
  return db;
}

std::unique_ptr<DbCon> dbMemOpen(settings *ctx, const std::string &name, const std::vector<std::string> &initSql) {
  auto db = openCommon(ctx, name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY | SQLITE_OPEN_FULLMUTEX,
                       false, false);
  dbExec(db.get(), initSql);
  return db;
}

void dbClose(std::unique_ptr<DbCon> &db) {
  if (db == nullptr) return;
  VU_LOG(VU_LOG_VERB, "Checking for leaked connections in %s", db->name.c_str());
  for (const auto &[key, st] : db->stmap) {
    if (st->useline != 0) {
      fatalStop(db->ctx, "Statement '%s' from %s:%d isn't finished.", st->sql.c_str(), st->file.c_str(), st->useline);
    }
  }
  VU_LOG(VU_LOG_VERB, "Closing '%s: 0x%p", db->name.c_str(), static_cast<void *>(db->con));
  db.reset();
}

void dbDiscard(std::unique_ptr<DbCon> &db) { db.reset(); }

/* --- Statements ----------------------------------------------------------------------- */

Stmt *dbPrepareFn(DbCon *db, const void *psql, const char *sql, const char *func, const char *file, int32_t line) {
  if (db == nullptr || db->con == nullptr) {
    fatalStop(db == nullptr ? nullptr : db->ctx, "%s(%s:%d) Database access is not initialized!", func, baseName(file),
              line);
  }
  if (sql == nullptr) fail(db, format("%s(%s:%d) no SQL text", func, baseName(file), line), SQLITE_MISUSE);
  if (db->cached) {
    const auto found = db->stmap.find(psql);
    if (found != db->stmap.end()) {
      Stmt *st = found->second.get();
      if (st->useline != 0) {
        fail(db, format("Statement '%s' from %s:%d isn't finished.", st->sql.c_str(), st->file.c_str(), st->useline),
             SQLITE_MISUSE);
      }
      if (st->sql == sql) {
        startUse(st, func, file, line);
        return st;
      }
      /* The key (the address of a variable that is not static) now stands
       * for another text: the cached statement must not run in its place. */
      VU_LOG(VU_LOG_VERB, "statement key 0x%p of %s(%s:%d) reused for another SQL text", psql, func, baseName(file),
             line);
      db->stmap.erase(found);
    }
  } else if (std::unique_ptr<Stmt> st = takeIdle(db, psql, sql, func, file, line)) {
    startUse(st.get(), func, file, line);
    return st.release();
  }
  auto st = std::make_unique<Stmt>();
  st->sql = sql;
  int64_t quitWaited = 0, checkedWaited = 0;
  for (int tries = 1;; ++tries) {
    const int rc = sqlite3_prepare_v3(db->con, sql, -1, SQLITE_PREPARE_PERSISTENT, &st->stmt, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
      if (!busyRound(db, tries, quitWaited, checkedWaited, st->sql)) {
        fail(db, format("SQL of %s(%s:%d) [%s]. Error: %d - %s", func, baseName(file), line, sql, rc, "busy after quit"),
             rc);
      }
      continue;
    }
    /* Preparing reads the schema, which on a database with a log may
     * first have to make or grow its shared-memory index: without room
     * that fails as an I/O error whose system error says so. */
    fail(db, format("SQL of %s(%s:%d) [%s]. Error: %d - %s", func, baseName(file), line, sql, rc, sqlite3_errmsg(db->con)),
         rc, db->cached && isRoomFault(db, rc));
  }
  st->psql = psql;
  st->con = db;
  st->trackRows = !startsWith(st->sql, "select");
  st->trackInsert = startsWith(st->sql, "insert");
  startUse(st.get(), func, file, line);
  if (!db->cached) return st.release();
  VU_LOG(VU_LOG_DBUG, "Storing stmt key: 0x%p val: 0x%p sql: '%s'", psql, static_cast<void *>(st.get()), sql);
  Stmt *raw = st.get();
  db->stmap.emplace(psql, std::move(st));
  return raw;
}

void dbBindInt(Stmt *st, int idx, int64_t value) {
  sqlite3_bind_int64(st->stmt, idx, value);
  keepBound(st, idx, value);
  if (vuDoesLog(VU_LOG_VERB)) appendParm(st, format("%d:%lld", idx, static_cast<long long>(value)));
}

void dbBindHex(Stmt *st, int idx, int64_t value) {
  sqlite3_bind_int64(st->stmt, idx, value);
  keepBound(st, idx, value);
  if (vuDoesLog(VU_LOG_VERB)) appendParm(st, format("%d:0x%llx", idx, static_cast<unsigned long long>(value)));
}

void dbBindStr(Stmt *st, int idx, const char *text) {
  sqlite3_bind_text(st->stmt, idx, text == nullptr ? "" : text, -1, SQLITE_TRANSIENT);
  keepBound(st, idx, std::string(text == nullptr ? "" : text));
  if (vuDoesLog(VU_LOG_VERB)) appendParm(st, format("%d:'%s'", idx, text == nullptr ? "" : text));
}

void dbBindSecret(Stmt *st, int idx, const char *text) {
  sqlite3_bind_text(st->stmt, idx, text == nullptr ? "" : text, -1, SQLITE_TRANSIENT);
  keepBound(st, idx, std::string(text == nullptr ? "" : text));
  if (vuDoesLog(VU_LOG_VERB)) appendParm(st, format("%d", idx));
}

int dbNextRowLog(Stmt *st, const char *file, const char *func, int32_t line, uint32_t logLevel) {
  if (st == nullptr || st->useline == 0) {
    fatalStop(st == nullptr || st->con == nullptr ? nullptr : st->con->ctx, "%s(%s:%d) stepping a %s statement", func,
              baseName(file), line, st == nullptr ? "null" : "finished");
  }
  DbCon *db = st->con;
  bool logged = false;
  if (!st->logged) {
    st->logged = true;
    if (vuDoesLog(logLevel)) {
      logged = true;
      if (st->parms.empty()) {
        vuDoLog(logLevel, file, func, line, "SQL: %s", st->sql.c_str());
      } else {
        vuDoLog(logLevel, file, func, line, "SQL: %s, (%s)", st->sql.c_str(), st->parms.c_str());
      }
    }
  }
  int64_t quitWaited = 0, checkedWaited = 0;
  int rc = SQLITE_OK;
  int tries = 1;
  std::unique_lock<std::mutex> lock(db->mExeMutex, std::defer_lock);
  if (st->trackRows && db->txnLost) {
    /* The caller's transaction is gone: its writes, and its end, are
     * answered unrun. */
    st->affectedRows = st->lastInsertId = 0;
    if (!endsTxn(st->sql) || quitting(db)) return SQLITE_BUSY;
    db->txnLost = false;
    return startsWith(st->sql, "rollback") ? SQLITE_DONE : SQLITE_BUSY;
  }
  if (st->trackRows && db->cached && db->txnWrites.empty() && sqlite3_get_autocommit(db->con) == 0) {
    db->txnRowidBefore = sqlite3_last_insert_rowid(db->con);
  }
  const DbFaultHook fault = st->trackRows ? faultHook.load() : nullptr;
  bool paused = false;
  /* The hook is asked once per attempt; a busy round repeats its answer. */
  bool askHook = true;
  int injected = SQLITE_OK;
  for (;; ++tries) {
    const bool inTxn = db->cached && sqlite3_get_autocommit(db->con) == 0;
    if (askHook) injected = fault != nullptr ? fault(st->sql.c_str()) : SQLITE_OK;
    askHook = false;
    if (st->trackRows) lock.lock();
    rc = injected != SQLITE_OK ? injected : sqlite3_step(st->stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) break;
    if (st->trackRows) lock.unlock();
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
      sqlite3_reset(st->stmt);
      if (!busyRound(db, tries, quitWaited, checkedWaited, st->sql)) return SQLITE_BUSY;
      continue;
    }
    const std::string message = format("SQL [%s]. Error:%s", st->sql.c_str(),
                                       injected != SQLITE_OK ? sqlite3_errstr(rc) : sqlite3_errmsg(db->con));
    /* A read may need room too (the log's shared-memory index made or
     * grown); only the checked connection says so, the others pause for
     * writes alone. */
    const bool noRoom =
        (st->trackRows || db->checked) && db->cached && isRoomFault(db, rc, injected != SQLITE_OK);
    if (!noRoom || db->checked || db->fullThrows || db->ctx == nullptr || db->ctx->e == nullptr ||
        dbOf(db->ctx).upcalls == nullptr) {
      if (noRoom && inTxn && sqlite3_get_autocommit(db->con) != 0) db->txnWrites.clear();
      fail(db, message, rc, noRoom);
    }
    /* No room: the statement, or its whole transaction, was rolled back.
     * Paused until there is room, then tried again. */
    sqlite3_reset(st->stmt);
    const bool txnGone = inTxn && sqlite3_get_autocommit(db->con) != 0;
    if (!paused) {
      VU_LOG(VU_LOG_WARN, "no room on the disk for a database write, paused until there is: %s", message.c_str());
      paused = true;
    }
    for (;;) {
      if (!waitOutNoRoom(db)) {
        VU_LOG(VU_LOG_WARN, "a database write given up at quit for want of room [%s]", st->sql.c_str());
        if (txnGone) {
          db->txnWrites.clear();
          db->txnLost = true;
        }
        return SQLITE_BUSY;
      }
      askHook = true;
      if (!txnGone) break;
      const Replayed replayed = replayTxn(db);
      if (replayed.rc == SQLITE_OK) break;
      if (replayed.diverged != nullptr) {
        VU_LOG(VU_LOG_WARN,
               "a transaction rolled back for want of room is given up, its caller runs it again: replayed, [%s] "
               "left row id %lld where it had left %lld (another connection's insert took it meanwhile)",
               replayed.diverged->sql.c_str(), static_cast<long long>(replayed.got),
               static_cast<long long>(replayed.diverged->rowid));
        db->txnWrites.clear();
        db->txnLost = !endsTxn(st->sql);
        st->affectedRows = st->lastInsertId = 0;
        return SQLITE_BUSY;
      }
      if (isRoomFault(db, replayed.rc)) continue;
      if ((replayed.rc & 0xff) == SQLITE_BUSY) {
        db->txnWrites.clear();
        db->txnLost = true;
        return SQLITE_BUSY;
      }
      db->txnWrites.clear();
      fail(db, format("SQL [%s]. Error: %s (replaying its transaction)", st->sql.c_str(), sqlite3_errstr(replayed.rc)),
           replayed.rc);
    }
  }
  if (paused) VU_LOG(VU_LOG_INFO, "room on the disk again, the database write went through [%s]", st->sql.c_str());
  if (tries > 1) VU_LOG(VU_LOG_VERB, "Succeeded after %d tries", tries);
  if (st->trackRows && db->cached) {
    /* The writes of an open transaction are kept for its replay. */
    if (sqlite3_get_autocommit(db->con) != 0) {
      db->txnWrites.clear();
    } else if (!startsWith(st->sql, "begin") && rc == SQLITE_DONE) {
      db->txnWrites.push_back({st->sql, st->bound, sqlite3_last_insert_rowid(db->con)});
    }
  }
  if (st->trackRows) {
    if (st->trackInsert) {
      st->lastInsertId = sqlite3_last_insert_rowid(db->con);
      VU_LOG(VU_LOG_DBUG, "lastInsertId: %lld", static_cast<long long>(st->lastInsertId));
    } else {
      st->affectedRows = sqlite3_changes64(db->con);
      VU_LOG(VU_LOG_DBUG, "affectedRows: %lld", static_cast<long long>(st->affectedRows));
    }
    lock.unlock();
    if (const DbWriteHook hook = writeHook.load()) hook(st->sql.c_str());
  }
  if (logged) VU_LOG(VU_LOG_DBUG, "SQL: %s", "done");
  return rc;
}

const char *dbColStr(Stmt *st, int idx) { return reinterpret_cast<const char *>(sqlite3_column_text(st->stmt, idx)); }

char *dbColStrDup(Stmt *st, int idx) {
  const char *text = dbColStr(st, idx);
  return text == nullptr ? nullptr : vuStrDup(text);
}

std::string dbColString(Stmt *st, int idx) {
  const char *text = dbColStr(st, idx);
  return text == nullptr ? std::string() : std::string(text);
}

int32_t dbColInt(Stmt *st, int idx) { return sqlite3_column_int(st->stmt, idx); }
int64_t dbColInt64(Stmt *st, int idx) { return sqlite3_column_int64(st->stmt, idx); }
bool dbColIsNull(Stmt *st, int idx) { return sqlite3_column_type(st->stmt, idx) == SQLITE_NULL; }
int64_t getLastInsertId(Stmt *st) { return st->lastInsertId; }

void dbFinish(Stmt *st) {
  endUse(st);
  releaseShared(st);
}

int64_t dbFinishGetRows(Stmt **st) {
  const int64_t rows = endUse(*st);
  releaseShared(*st);
  *st = nullptr;
  return rows;
}

void dbFreeQuery(Stmt *st) {
  endUse(st);
  DbCon *db = st->con;
  if (!db->cached) {
    delete st;
    return;
  }
  VU_LOG(VU_LOG_DBUG, "Freeing stmt key: 0x%p val: 0x%p sql: '%s'", st->psql, static_cast<void *>(st), st->sql.c_str());
  db->stmap.erase(st->psql);
}

BelowRange belowRange(std::string_view folderPath) {
  if (folderPath.empty()) return {};
  std::string path(folderPath);
  return {path + "/", path + "0"};
}

std::string belowClause(const char *column, std::string_view folderPath) {
  if (folderPath.empty()) return format("(%s <> '')", column);
  return format("(%s >= ? and %s < ?)", column, column);
}

int bindBelow(Stmt *st, int first, std::string_view folderPath) {
  if (folderPath.empty()) return first;
  const BelowRange range = belowRange(folderPath);
  dbBindStr(st, first, range.begin.c_str());
  dbBindStr(st, first + 1, range.end.c_str());
  return first + 2;
}

std::string dbEscape(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

std::string format(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int size = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  if (size > 0) {
    text.resize(static_cast<size_t>(size));
    vsnprintf(text.data(), text.size() + 1, fmt, again);
  }
  va_end(again);
  return text;
}

void dbExec(DbCon *db, const std::vector<std::string> &sqls) {
  for (const std::string &text : sqls) {
    const char *sql = text.c_str();
    Stmt *st = dbPrepare(db, &sql);
    dbNextRowLog(st, __FILE__, __func__, __LINE__, VU_LOG_DBUG);
    dbFreeQuery(st);
  }
}

/* --- Schema probes ---------------------------------------------------------------------- */

namespace {

bool hasRow(DbCon *db, const char *const *psql, std::initializer_list<const char *> args) {
  Stmt *st = dbPrepare(db, psql);
  int idx = 1;
  for (const char *arg : args) dbBindStr(st, idx++, arg);
  const bool found = dbNextRow(st) == SQLITE_ROW;
  dbFinish(st);
  return found;
}

}  // namespace

bool dbHasTable(DbCon *db, const char *name) {
  static const char *const sql = "select name from sqlite_master where type='table' and name = ?";
  return hasRow(db, &sql, {name});
}

bool dbHasAutoInc(DbCon *db, const char *table) {
  static const char *const sql = "select 1 from sqlite_master where tbl_name = ? and sql like '%autoincrement%'";
  return hasRow(db, &sql, {table});
}

bool dbHasIndex(DbCon *db, const char *table, const char *name) {
  static const char *const sql = "select name from sqlite_master where type='index' and tbl_name = ? and name = ?";
  return hasRow(db, &sql, {table, name});
}

bool dbHasColumn(DbCon *db, const char *table, const char *name) {
  static const char *const sql = "select name from pragma_table_info(?)";
  Stmt *st = dbPrepare(db, &sql);
  dbBindStr(st, 1, table);
  bool found = false;
  while (!found && dbNextRow(st) == SQLITE_ROW) found = dbColString(st, 0) == name;
  dbFinish(st);
  return found;
}

int dbGetVersion(DbCon *db) {
  if (!dbHasTable(db, "settings")) return 0;
  static const char *const sql = "select value from settings where section = 'db' and key = 'version'";
  Stmt *st = dbPrepare(db, &sql);
  const int version = dbNextRow(st) == SQLITE_ROW ? dbColInt(st, 0) : 0;
  dbFinish(st);
  return version;
}

/* --- Thread contexts ---------------------------------------------------------------------- */

ThreadCtx *getThreadCtx(settings *ctx) {
  EngineConfig &config = configOf(ctx);
  EngineDb &databases = dbOf(ctx);
  const vu_tid id = vuThreadGetId();
  {
    std::lock_guard lock(databases.tcMux);
    const auto found = databases.tcMap.find(id);
    if (found != databases.tcMap.end()) return found->second.get();
  }
  auto tc = std::make_unique<ThreadCtx>();
  tc->dbh = dbOpen(ctx, config.dbFile, false);
  VU_LOG(VU_LOG_INFO, "Opened db with handle: 0x%p", static_cast<void *>(tc->dbh.get()));
  std::lock_guard lock(databases.tcMux);
  const auto [at, inserted] = databases.tcMap.emplace(id, std::move(tc));
  return at->second.get();
}

DbCon *threadDb(settings *ctx) { return getThreadCtx(ctx)->dbh.get(); }

bool hasThreadCtx(settings *ctx) {
  EngineDb &databases = dbOf(ctx);
  std::lock_guard lock(databases.tcMux);
  return databases.tcMap.count(vuThreadGetId()) != 0;
}

void adoptThreadDb(settings *ctx, std::unique_ptr<DbCon> db) {
  auto tc = std::make_unique<ThreadCtx>();
  db->checked = false;
  tc->dbh = std::move(db);
  EngineDb &databases = dbOf(ctx);
  std::lock_guard lock(databases.tcMux);
  databases.tcMap[vuThreadGetId()] = std::move(tc);
}

void freeThreadCtx(settings *ctx) {
  EngineDb &databases = dbOf(ctx);
  if (databases.upcalls != nullptr) databases.upcalls->threadLeaves();
  std::unique_ptr<ThreadCtx> tc;
  {
    std::lock_guard lock(databases.tcMux);
    const auto found = databases.tcMap.find(vuThreadGetId());
    if (found == databases.tcMap.end()) return;
    tc = std::move(found->second);
    databases.tcMap.erase(found);
  }
  VU_LOG(VU_LOG_INFO, "Closing db handle: 0x%p", static_cast<void *>(tc->dbh.get()));
  dbClose(tc->dbh);
}

/* --- SQL-text registry ------------------------------------------------------------------ */

const char *sqlOnce(settings *ctx, std::atomic<const char *> &var, const std::function<std::string()> &build,
                    const char *func, const char *file, int32_t line) {
  if (const char *text = var.load(std::memory_order_acquire); text != nullptr) return text;
  Registry &reg = registry();
  std::lock_guard lock(reg.sqlmux);
  if (const char *text = var.load(); text != nullptr) return text;
  auto text = std::make_unique<std::string>(build());
  if (reg.keys.count(&var) != 0) {
    fatalStop(ctx, "duplicate sql address key 0x%p = '%s' at %s(%s:%d)", static_cast<void *>(&var), text->c_str(), func,
              baseName(file), line);
  }
  VU_LOG(VU_LOG_DBUG, "Storing string key: 0x%p  val: '%s'", static_cast<void *>(&var), text->c_str());
  const char *raw = text->c_str();
  reg.keys.emplace(&var, std::move(text));
  var.store(raw, std::memory_order_release);
  return raw;
}

void freeSqlKeys() {
  Registry &reg = registry();
  std::lock_guard lock(reg.sqlmux);
  VU_LOG(VU_LOG_DBUG, "Freeing 0x%p", static_cast<void *>(&reg.keys));
  for (auto &[var, text] : reg.keys) {
    VU_LOG(VU_LOG_DBUG, "Freeing string key: 0x%p val: '%s'", static_cast<void *>(var), text->c_str());
    var->store(nullptr);
    reg.retired.push_back(std::move(text));
  }
  reg.keys.clear();
}

bool isRoomFault(DbCon *db, int rc, bool injected) {
  if ((rc & 0xff) == SQLITE_FULL) return true;
  if ((rc & 0xff) != SQLITE_IOERR || injected || db == nullptr || db->con == nullptr) return false;
  const int err = sqlite3_system_errno(db->con);
  return err == ENOSPC || err == EDQUOT;
}

void dbShrinkLog(DbCon *db) {
  if (db == nullptr || db->con == nullptr || !db->cached || sqlite3_get_autocommit(db->con) == 0) return;
  int logFrames = 0, checkpointed = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db->con, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &checkpointed);
  VU_LOG(VU_LOG_DBUG, "log of %s checkpointed to nothing: %d (%d of %d frames)", db->name.c_str(), rc, checkpointed,
         logFrames);
}

void setDbWriteHook(DbWriteHook hook) { writeHook.store(hook); }
void setDbFaultHook(DbFaultHook hook) { faultHook.store(hook); }

}  // namespace kx
