/*
 * The database layer: every piece of engine code reaches SQLite through it.
 * A connection (dbcon) carries its own prepared-statement cache, keyed by the
 * address of the caller's SQL-text variable, and an execution lock held
 * around each step of a writing statement; a statement (stmt) carries the
 * caller's source position, the bound parameters for the log and the
 * results of its last write. Each thread that enters the engine gets its own
 * connection to the main database file (getThreadCtx). The in-memory work
 * databases are shared by several threads: their connection keeps, under a
 * mutex, a pool of idle prepared statements per key, from which a use takes
 * one (or prepares one when none is idle) and to which dbFinish returns it
 * reset, so that several threads may run the same statement at once.
 *
 * A busy database is never an error: preparing and stepping wait 50 ms per
 * try. While the instance runs there is no limit; once it quits, a busy wait
 * gives up after kQuitBusyMs and the step answers SQLITE_BUSY, so that no
 * wait outlives the instance.
 *
 * Running out of room is a pause, never a stop. A write on a file connection
 * that finds no room on the disk (SQLITE_FULL, or an I/O error whose system
 * error is ENOSPC or EDQUOT: isRoomFault) is rolled back by SQLite, the
 * statement alone or its whole transaction. The layer then waits until the
 * database's file system has room again (told to the user once per pause,
 * as roomFor does, the database log checkpointed small meanwhile) and tries
 * the write again; when the transaction went with it, the layer begins it
 * again and replays the writes it had made (each connection keeps the
 * writes of its open transaction, with their values, for this). The caller
 * sees the write done, later. A replay must write what the caller saw: a
 * caller may have kept the id of a row its transaction inserted and bound
 * it into later writes, and another connection may have taken that id
 * between the rollback and the replay. So each replayed write must leave
 * the connection's last inserted row id as it did the first time; when one
 * does not, the transaction is given up as lost (rolled back): the step
 * answers SQLITE_BUSY unrun, and so does every further write until the
 * caller ends its transaction: its commit answers SQLITE_BUSY (nothing was
 * committed), its rollback SQLITE_DONE, and the caller runs the
 * transaction again. Once the instance quits, the wait gives up: the step
 * answers SQLITE_BUSY as a busy wait after quit does, and a transaction
 * lost that way leaves every further write of the connection answered so
 * too. A connection under FullThrows throws instead of waiting.
 *
 * Any other failure is a fatal stop (kx_fatal.h): a damaged database, an I/O
 * error, a misuse; except on a connection in checked mode (the one
 * kxNewInstance opens), where it throws DbFailure to the entry point, which
 * returns 308. There a statement without room throws too, marked `noRoom`
 * and never waited for (the entry point refuses with the no-room code):
 * reads included, since opening a database with a log may have to make or
 * grow its shared-memory index, which fails as an I/O error whose system
 * error is ENOSPC.
 *
 * The layer sits below the engine's modules: of them it includes only the
 * fatal stop, the quit wait and the schema, which include nothing above it
 * either. The room and its notice are the room module's (kx_room.h
 * roomFor), the thread's error JSON the error texts' (kx_strings.h): the
 * layer reaches them only through the table each instance is handed when
 * made (DbUpcalls); the fatal stop tells the host through the notice the
 * instance was handed likewise (kx_fatal.h).
 *
 * Patterns of use:
 *  - repeated SQL: `static const char *const sql = "...";` then
 *    dbPrepare(db, &sql) ... dbFinish(st): cached per connection;
 *  - one-time SQL: a local variable, dbPrepare(db, &sql) ... dbFreeQuery(st);
 *  - SQL built once at run time: `static std::atomic<const char *> sql;`
 *    with sqlOnce(ctx, sql, builder), registered in the process-wide
 *    SQL-text registry and built again after freeSqlKeys.
 */
#ifndef KX_DB_H
#define KX_DB_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "vu_log.h"

struct settings;

namespace kx {

/* Busy waits once the instance quits, and during kxNewInstance. */
inline constexpr int64_t kQuitBusyMs = 2000;
inline constexpr int64_t kCheckedBusyMs = 3000;

/* A database failure on a connection in checked mode (`noRoom` when the
 * disk had no room for the statement), or a write without room under
 * FullThrows (`noRoom`). */
struct DbFailure : std::runtime_error {
  int sqliteCode;
  bool noRoom = false;
  DbFailure(const std::string &what, int code, bool room = false)
      : std::runtime_error(what), sqliteCode(code), noRoom(room) {}
};

struct DbCon;

/* What the layer asks of the engine above it, handed to each instance when
 * it is made (EngineDb::upcalls, kx_inst_db.h), so that the layer includes
 * none of the modules above it. Without it a write without room fails as
 * any other, and a thread's context goes alone. */
struct DbUpcalls {
  /* Whether `bytes` more fit on the file system of `folder` and leave its
   * reserve free, the pause told once when they do not (kx_room.h
   * roomFor). */
  bool (*roomFor)(settings *ctx, const std::string &folder, uint64_t bytes);
  /* A write in `folder` failed with `code` although the room looks
   * sufficient (kx_room.h reportLocalFailure). */
  void (*reportLocalFailure)(settings *ctx, int32_t code, const char *folder);
  /* Milliseconds between two looks at the room. */
  int64_t recheckMs;
  /* Drops the engine's other state of the calling thread with its context
   * (freeThreadCtx): its error JSON (kx_strings.h eJsnFree). */
  void (*threadLeaves)();
};

/* One prepared statement (stmt). */
struct Stmt {
  sqlite3_stmt *stmt = nullptr;
  int32_t useline = 0; /* line of the use in progress, 0 while idle */
  std::string file;    /* file of the use in progress */
  std::string func;
  bool logged = false;
  bool trackRows = false;   /* writes: steps under the execution lock */
  bool trackInsert = false; /* records the new row id */
  int64_t affectedRows = 0;
  int64_t lastInsertId = 0;
  const void *psql = nullptr; /* cache key */
  DbCon *con = nullptr;
  std::string sql;
  std::string parms; /* bound parameters for the log (VERB only) */
  /* The values bound for the use in progress, by index (a write in a
   * transaction is replayed with them after a pause for room). */
  std::vector<std::pair<int, std::variant<int64_t, std::string>>> bound;
  ~Stmt();
};

/* One open connection (dbcon). */
struct DbCon {
  settings *ctx = nullptr;
  std::string name;
  sqlite3 *con = nullptr;
  std::mutex mExeMutex;
  bool cached = true;   /* file connections cache their statements */
  bool checked = false; /* failures throw DbFailure instead of a fatal stop */
  /* While set (FullThrows), a write the disk has no room for throws
   * DbFailure (noRoom) instead of waiting for room: the caller decides. */
  bool fullThrows = false;
  /* The writes of the open transaction, for its replay after a pause for
   * room (file connections only); emptied when it ends. `rowid`: the
   * connection's last inserted row id after the write, as its caller could
   * read it. */
  struct Replay {
    std::string sql;
    std::vector<std::pair<int, std::variant<int64_t, std::string>>> bound;
    int64_t rowid = 0;
  };
  std::vector<Replay> txnWrites;
  /* The last inserted row id before the open transaction's first write:
   * where its replay starts. */
  int64_t txnRowidBefore = 0;
  /* A transaction rolled back for want of room and given up, at quit or
   * because its replay would not have written what its caller saw: every
   * further write of the connection answers SQLITE_BUSY unrun; while the
   * instance runs, until the caller's commit or rollback. */
  bool txnLost = false;
  std::unordered_map<const void *, std::unique_ptr<Stmt>> stmap;
  /* Shared by several threads (not `cached`): the statements no use holds,
   * by key, under idleMux. A statement in use belongs to its user alone. */
  std::mutex idleMux;
  std::unordered_map<const void *, std::vector<std::unique_ptr<Stmt>>> idle;
  ~DbCon();
};

/* Makes a write on `db` that finds no room on the disk throw DbFailure for
 * its lifetime: for writes that can wait and be tried again. The caller
 * catches it; an open transaction was rolled back or is the caller's to
 * roll back (sqlite3_get_autocommit). One thread's connection only. */
class FullThrows {
 public:
  explicit FullThrows(DbCon *db) : db_(db), was_(db->fullThrows) { db_->fullThrows = true; }
  ~FullThrows() { db_->fullThrows = was_; }
  FullThrows(const FullThrows &) = delete;
  FullThrows &operator=(const FullThrows &) = delete;

 private:
  DbCon *db_;
  bool was_;
};

/* Whether step result `rc` of `db` means the disk had no room: SQLITE_FULL,
 * or an I/O error whose system error is ENOSPC or EDQUOT. An injected
 * result (`injected`, the test hook's) is judged by its code alone. */
bool isRoomFault(DbCon *db, int rc, bool injected = false);

/* Checkpoints the database log of `db` and truncates it to nothing, when
 * no reader holds it and `db` has no transaction open; a pause for room
 * runs it so that the engine does not eat the room its own writes need. */
void dbShrinkLog(DbCon *db);

/* The connection of one thread that uses the engine (threadCtx). */
struct ThreadCtx {
  std::unique_ptr<DbCon> dbh;
};

/* --- Connections ------------------------------------------------------------------ */

/* Opens the main database file, creating it at the current schema when it
 * does not exist, and sets the connection's pragmas. With `checked`, every
 * failure of this connection (and busy waits beyond kCheckedBusyMs) throws
 * DbFailure; without it, a failure is a fatal stop. */
std::unique_ptr<DbCon> dbOpen(settings *ctx, const std::string &filePath, bool checked);
/* Opens an in-memory database shared by several threads and runs `initSql`. */
std::unique_ptr<DbCon> dbMemOpen(settings *ctx, const std::string &name, const std::vector<std::string> &initSql);
/* Checks for unfinished statements (a fatal stop), finalises the cache and
 * closes. */
void dbClose(std::unique_ptr<DbCon> &db);
/* Closes without the check, for a connection abandoned after a failure. */
void dbDiscard(std::unique_ptr<DbCon> &db);

/* --- Statements ----------------------------------------------------------------------- */

Stmt *dbPrepareFn(DbCon *db, const void *psql, const char *sql, const char *func, const char *file, int32_t line);
#define dbPrepare(db, psql) ::kx::dbPrepareFn((db), (psql), *(psql), __func__, __FILE__, __LINE__)

void dbBindInt(Stmt *st, int idx, int64_t value);
void dbBindHex(Stmt *st, int idx, int64_t value);
/* NULL binds the empty text. */
void dbBindStr(Stmt *st, int idx, const char *text);
/* A box key or access code: bound like text, logged as its index alone. */
void dbBindSecret(Stmt *st, int idx, const char *text);

/* SQLITE_ROW (100) or SQLITE_DONE (101); SQLITE_BUSY when the instance quit
 * and the database stayed busy. */
int dbNextRowLog(Stmt *st, const char *file, const char *func, int32_t line, uint32_t logLevel);
#define dbNextRow(st) ::kx::dbNextRowLog((st), __FILE__, __func__, __LINE__, VU_LOG_VERB)

const char *dbColStr(Stmt *st, int idx);
/* The column's text as a new text that the caller frees; NULL for SQL NULL. */
char *dbColStrDup(Stmt *st, int idx);
std::string dbColString(Stmt *st, int idx);
int32_t dbColInt(Stmt *st, int idx);
int64_t dbColInt64(Stmt *st, int idx);
bool dbColIsNull(Stmt *st, int idx);
int64_t getLastInsertId(Stmt *st);

/* Ends the use; the statement stays cached (back in the idle pool on a
 * shared connection). */
void dbFinish(Stmt *st);
/* The rows changed by the use (0 for a select); ends it and clears *st. */
int64_t dbFinishGetRows(Stmt **st);
/* Ends the use and drops the statement from the cache. */
void dbFreeQuery(Stmt *st);
/* A statement used within one scope: prepared through the connection's
 * cache in the constructor (keyed by the SQL-text variable, like
 * dbPrepare, and with the caller's position), finished in the destructor,
 * so no path out of the scope leaves it unfinished.
 *
 *   static const char *const sql = "select name from files where id = ? and boxId = ?";
 *   Query q(db, &sql);
 *   q.bind(id, boxId);
 *   if (q.row()) name = q.text(0);
 *
 * A statement the caller drops from the cache, or one of a shared
 * connection, goes the same way (dbFinish returns it to the idle pool
 * there). */
class Query {
 public:
  /* An integer bound with dbBindHex (shown in hex in the log). */
  struct Hex {
    int64_t value;
  };

  Query(DbCon *db, const char *const *psql, const char *func = __builtin_FUNCTION(),
        const char *file = __builtin_FILE(), int32_t line = __builtin_LINE())
      : st_(dbPrepareFn(db, psql, *psql, func, file, line)), func_(func), file_(file), line_(line) {}
  Query(DbCon *db, std::atomic<const char *> *psql, const char *func = __builtin_FUNCTION(),
        const char *file = __builtin_FILE(), int32_t line = __builtin_LINE())
      : st_(dbPrepareFn(db, psql, psql->load(), func, file, line)), func_(func), file_(file), line_(line) {}
  ~Query() {
    if (st_ != nullptr) dbFinish(st_);
  }
  Query(const Query &) = delete;
  Query &operator=(const Query &) = delete;

  /* Binds `values` to the parameters from `first` on: integers as numbers,
   * Hex as numbers shown in hex, texts (const char *, std::string) as text.
   * Answers the next parameter's index. */
  template <class... T>
  int bindFrom(int first, const T &...values) {
    (bindOne(first++, values), ...);
    return first;
  }
  /* bindFrom(1, values...). */
  template <class... T>
  Query &bind(const T &...values) {
    bindFrom(1, values...);
    return *this;
  }

  /* One step: SQLITE_ROW, SQLITE_DONE or (the instance quit) SQLITE_BUSY. */
  int step() { return dbNextRowLog(st_, file_, func_, line_, VU_LOG_VERB); }
  /* One step; true when it gave a row. */
  bool row() { return step() == SQLITE_ROW; }

  const char *str(int col) const { return dbColStr(st_, col); }
  std::string text(int col) const { return dbColString(st_, col); }
  int32_t int32(int col) const { return dbColInt(st_, col); }
  int64_t int64(int col) const { return dbColInt64(st_, col); }
  bool isNull(int col) const { return dbColIsNull(st_, col); }
  int64_t lastInsertId() const { return getLastInsertId(st_); }
  /* The rows the last write changed; ends the use. */
  int64_t changes() { return dbFinishGetRows(&st_); }
  /* The statement, for the helpers that take one (bindBelow). */
  Stmt *get() const { return st_; }

 private:
  template <class T>
  void bindOne(int idx, const T &value) {
    if constexpr (std::is_same_v<T, Hex>) {
      dbBindHex(st_, idx, value.value);
    } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
      dbBindInt(st_, idx, static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
      dbBindStr(st_, idx, value.c_str());
    } else {
      static_assert(std::is_convertible_v<T, const char *>, "bind integers, Hex or texts");
      dbBindStr(st_, idx, value);
    }
  }

  Stmt *st_;
  const char *func_;
  const char *file_;
  int32_t line_;
};

/* Single quotes doubled. */
std::string dbEscape(const std::string &text);

/* The paths below a folder, selected exactly. Every query of the engine that
 * takes "everything below this folder" uses this range instead of
 * LIKE '<path>/%', which reads "_" and "%" in a name as wildcards and ignores
 * ASCII case, and so would take sibling folders ("a_b" would select "axb"
 * and "A_B"). The range is byte order: column >= begin and column < end,
 * with begin = path + "/" and end = path + "0" ("0" follows "/"); the
 * column must compare in binary order (SQLite's default collation). For
 * the box root (an empty path) every non-empty path is below: begin "" and
 * end the empty text mean no upper bound, so use belowClause's form. */
struct BelowRange {
  std::string begin, end;
};
BelowRange belowRange(std::string_view folderPath);
/* "(<column> >= ? and <column> < ?)" for a folder, "(<column> <> '')" for
 * the box root (no parameters); bind with bindBelow from `first`, which
 * answers the next parameter index. */
std::string belowClause(const char *column, std::string_view folderPath);
int bindBelow(Stmt *st, int first, std::string_view folderPath);
/* printf into a string of the length the text needs. */
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Test hook, process-wide: called with the SQL text after each step of a
 * writing statement completed (outside a transaction, the change is then
 * committed); the test host ends the process there to interrupt a sequence
 * of writes. NULL (the default): none. Set before instances run. */
using DbWriteHook = void (*)(const char *sql);
void setDbWriteHook(DbWriteHook hook);

/* Test hook, process-wide: called with the SQL text once before a writing
 * statement is stepped; a result code other than SQLITE_OK (an I/O error
 * such as SQLITE_IOERR_WRITE, never a busy code) is taken as that step's
 * result and handled as a real failure: the statement never runs. The test
 * host fails the n-th writing statement this way. NULL (the default): none. */
using DbFaultHook = int (*)(const char *sql);
void setDbFaultHook(DbFaultHook hook);

/* Runs one-time SQL texts in order, each stepped once. */
void dbExec(DbCon *db, const std::vector<std::string> &sqls);

/* --- Schema probes (on the given connection) ------------------------------------------ */

bool dbHasTable(DbCon *db, const char *name);
bool dbHasAutoInc(DbCon *db, const char *table);
bool dbHasIndex(DbCon *db, const char *table, const char *name);
bool dbHasColumn(DbCon *db, const char *table, const char *name);
/* 0 without a settings table or version row. */
int dbGetVersion(DbCon *db);

/* --- Thread contexts ------------------------------------------------------------------ */

/* The calling thread's context, made with its connection on the first call. */
ThreadCtx *getThreadCtx(settings *ctx);
/* The calling thread's connection (getThreadCtx(ctx)->dbh). */
DbCon *threadDb(settings *ctx);
/* True when the calling thread has a connection. */
bool hasThreadCtx(settings *ctx);
/* Installs a connection opened elsewhere as the calling thread's. */
void adoptThreadDb(settings *ctx, std::unique_ptr<DbCon> db);
/* Drops the calling thread's context, closing its connection, and its error
 * JSON; the last use of the engine database on that thread. */
void freeThreadCtx(settings *ctx);

/* --- SQL-text registry (process-wide) ------------------------------------------------- */

/* The text of `var`, built by `build` and registered on first use. */
const char *sqlOnce(settings *ctx, std::atomic<const char *> &var, const std::function<std::string()> &build,
                    const char *func = __builtin_FUNCTION(), const char *file = __builtin_FILE(),
                    int32_t line = __builtin_LINE());
/* Forgets every registered text; each variable is reset to NULL. */
void freeSqlKeys();

}  // namespace kx

#endif
