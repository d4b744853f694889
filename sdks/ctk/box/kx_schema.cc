/*
 * The database schema at version 26 and its migration. A new file is made
 * at version 26 directly; an older file goes through the numbered steps of
 * the table below, each in one "begin immediate" transaction that also
 * stores the version reached. A rebuilt table is therefore never half
 * copied: an interruption anywhere rolls the whole step back. Files written
 * by builds that rebuilt tables outside a transaction may still hold the
 * leftovers of an interrupted rebuild; the rebuilding steps put those back
 * first (recoverRebuild).
 */
#include "kx_schema.h"

#include <stdlib.h>

#include <atomic>
#include <utility>

#include "kx_bits.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_post.h"
#include "kx_strings.h"
#include "kx_tables.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vxec.h"

namespace kx {

namespace {

/* The box protocol client's poster unless a test sets another (or none). */
std::atomic<UnpublishPoster> unpublishPoster{postUnpublishedFile};
std::atomic<SchemaStatementHook> statementHook{nullptr};

/* Runs one statement of a step and tells the test hook. */
void run(DbCon *db, const std::string &sql) {
  dbExec(db, {sql});
  if (SchemaStatementHook hook = statementHook.load()) hook(sql.c_str());
}

/* Creates the table's indexes that are missing (those of a table a rebuild
 * left without them). */
void ensureIndexes(DbCon *db, const TableDef &table) {
  for (const char *index : table.indexes) {
    std::string text = index;
    const size_t at = text.find("index ") + 6;
    run(db, text.insert(at, "if not exists "));
  }
}

/* Puts back what an interrupted rebuild of an earlier build left: the old
 * table under `bak` while the plain name is missing (the new copy may be
 * incomplete, so the old one comes back), or the complete new table beside
 * an old one never dropped. `newComplete` says whether a table under the
 * plain name beside `bak` is the finished copy (true for the rebuilds that
 * rename the new table into place only after copying). */
void recoverRebuild(DbCon *db, const TableDef &table, const std::string &bak, bool newComplete) {
  if (!dbHasTable(db, bak.c_str())) return;
  const bool hasPlain = dbHasTable(db, table.name);
  VU_LOG(VU_LOG_WARN, "Table '%s' left by an interrupted update of '%s'", bak.c_str(), table.name);
  if (hasPlain && newComplete) {
    run(db, "drop table " + bak);
    ensureIndexes(db, table);
    return;
  }
  if (hasPlain) run(db, std::string("drop table ") + table.name);
  run(db, "alter table " + bak + " rename to " + table.name);
}

/* Rebuilds `table` in its version-26 form with an autoincrementing id. */
int rebuild(DbCon *db, const TableDef &table, int step) {
  const std::string name = table.name, copy = name + "2", bak = name + "bak";
  recoverRebuild(db, table, bak, true);
  if (dbHasAutoInc(db, table.name)) return step;
  run(db, "drop table if exists " + copy);
  run(db, createText(table, copy, true));
  run(db, "insert into " + copy + " (" + table.columns + ") select " + table.columns + " from " + name);
  run(db, "alter table " + name + " rename to " + bak);
  run(db, "alter table " + copy + " rename to " + name);
  run(db, "drop table if exists " + bak);
  for (const char *index : table.indexes) run(db, index);
  return step;
}

/* --- The steps --------------------------------------------------------------------------- */

int step1(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "insure settings table");
  if (dbHasTable(db, "settings")) return 1;
  run(db, kSettingsCreate);
  run(db, "insert into settings (section, key, value) values ('db', 'version', '0')");
  return 1;
}

int step3(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "trim emails");
  run(db, "update users set email = trim(email)");
  return 3;
}

int step4(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add user state column");
  if (!dbHasColumn(db, "users", "state")) run(db, "alter table users add column state integer default 0");
  return 4;
}

int step5(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "remove pushQueue table");
  if (dbHasTable(db, "pushQueue")) run(db, "drop table pushQueue");
  return 5;
}

int step7(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add files nameBoxId index");
  if (!dbHasIndex(db, "files", "nameBoxId")) run(db, kFiles.indexes[0]);
  return 7;
}

int step8(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "reverse version fileId objectName constraint");
  /* The new table here is made and filled before tmp is dropped, so a
   * table under the plain name beside tmp may be incomplete. */
  recoverRebuild(db, kVersions, "tmp", false);
  if (!dbHasIndex(db, "versions", "sqlite_autoindex_versions_1")) return 8;
  run(db, "alter table versions rename to tmp");
  run(db, createText(kVersions, "versions", false));
  run(db, kVersions.indexes[0]);
  run(db, std::string("insert into versions (") + kVersions.columns + ") select " + kVersions.columns + " from tmp");
  run(db, "drop table tmp");
  return 8;
}

int step9(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add files iobjectName index");
  if (!dbHasIndex(db, "files", "iobjectName")) run(db, "create index iobjectName on files (objectName)");
  return 9;
}

int step10(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add files iServerId index");
  if (!dbHasIndex(db, "files", "iServerId")) run(db, kFiles.indexes[2]);
  return 10;
}

int step11(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add versions iFileId index");
  if (!dbHasIndex(db, "versions", "iFileId")) run(db, kVersions.indexes[1]);
  return 11;
}

int step12(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add boxes.invTemplate column");
  if (!dbHasColumn(db, "boxes", "invTemplate")) {
    run(db, "alter table boxes add column invTemplate text Not null Default ''");
  }
  return 12;
}

/* The box uid: SHA-1 of "<provider URL>:<provider's box id>" in z-base-32. */
std::string zb32Uid(const std::string &providerUrl, int64_t serverId) {
  const std::string text = format("%s:%lld", providerUrl.c_str(), static_cast<long long>(serverId));
  return vu::takeText(tkSha1(text.c_str(), 21)).value_or("");
}

/* Converts hexadecimal uids and moves each box's cache folder along. A
 * folder that cannot be moved undoes the moves made so far and fails the
 * step, so uids and folders never disagree and the next start tries again. */
int step13(settings *ctx, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "convert uids from hex to zb32");
  std::vector<std::pair<std::string, std::string>> pairs;
  const char *sql = "select uid, providerUrl, serverId from boxes where serverId > 0";
  Stmt *st = dbPrepare(db, &sql);
  while (dbNextRow(st) == SQLITE_ROW) {
    std::string uid = dbColString(st, 0);
    if (uid.size() == 32) continue;
    pairs.emplace_back(std::move(uid), zb32Uid(dbColString(st, 1), dbColInt64(st, 2)));
  }
  dbFreeQuery(st);

  const std::string &cache = configOf(ctx).cacheDir;
  std::vector<std::pair<std::string, std::string>> moved;
  for (const auto &[oldUid, newUid] : pairs) {
    if (oldUid.empty()) continue;
    const std::string from = cache + "/" + oldUid, to = cache + "/" + newUid;
    if (!vuIsDir(from.c_str())) continue;
    VU_LOG(VU_LOG_VERB, "renaming '%s' to '%s'", from.c_str(), to.c_str());
    const int32_t rc = vuFileTryRename(from.c_str(), to.c_str());
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_CRIT, "Failed with ec: %d renaming '%s' to '%s'. Update aborted.", rc, from.c_str(), to.c_str());
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        if (vuFileTryRename(it->second.c_str(), it->first.c_str()) != VXEC_OK) {
          VU_LOG(VU_LOG_CRIT, "Failed moving '%s' back to '%s'", it->second.c_str(), it->first.c_str());
        }
      }
      return 0;
    }
    moved.emplace_back(from, to);
  }

  static const char *const update = "update boxes set uid = ? where uid = ?";
  for (const auto &[oldUid, newUid] : pairs) Query(db, &update).bind(newUid, oldUid).step();
  if (SchemaStatementHook hook = statementHook.load()) hook(update);
  return 13;
}

int step14(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "remove publish role");
  run(db, "delete from roles where id = 2");
  return 14;
}

int step15(settings *ctx, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "unpublish files");
  struct Published {
    int64_t id, boxId, nodeId, serverId;
  };
  std::vector<Published> files;
  const char *sql = "select f.id, f.boxId, f.nodeId, f.serverId from files f where f.state & ? != 0";
  Stmt *st = dbPrepare(db, &sql);
  dbBindHex(st, 1, 0x400);
  while (dbNextRow(st) == SQLITE_ROW) {
    files.push_back({dbColInt64(st, 0), dbColInt64(st, 1), dbColInt64(st, 2), dbColInt64(st, 3)});
    VU_LOG(VU_LOG_VERB, "fileId: %lld boxId: %lld nodeId: %lld serverId: %lld",
           static_cast<long long>(files.back().id), static_cast<long long>(files.back().boxId),
           static_cast<long long>(files.back().nodeId), static_cast<long long>(files.back().serverId));
  }
  dbFreeQuery(st);

  for (const Published &file : files) {
    static const char *const boxSql = "select id from boxes where id = ?";
    const bool hasBox = Query(db, &boxSql).bind(file.boxId).row();
    if (!hasBox) {
      VU_LOG(VU_LOG_VERB, "no box %lld for published file %lld", static_cast<long long>(file.boxId),
             static_cast<long long>(file.id));
      return 0;
    }
    const UnpublishPoster poster = unpublishPoster.load();
    clearReason();
    const int32_t posted =
        poster == nullptr ? VXEC_GENERAL : poster(ctx, file.boxId, file.id, file.nodeId, file.serverId);
    if (posted != VXEC_OK) {
      /* The poster left why; the migration stops here and is tried again. */
      const vu::Status failed = failureFromLastError(posted);
      VU_LOG(VU_LOG_VERB, "post failed%s%s", failed.reason.empty() ? "" : ": ", failed.reason.c_str());
      return 0;
    }
    static const char *const clear = "update files set state = state & ~ ? where id = ?";
    Query(db, &clear).bind(Query::Hex{0xf00}, file.id).step();
  }
  return 15;
}

int step16(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "remove publish flags");
  run(db, "update files set state = state & ~ 0xf00");
  return 16;
}

int step17(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "update roles to move 2 to 4");
  run(db, "update users set roleId = 4 where roleId = 2");
  return 17;
}

int step18(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add users.meta column");
  if (!dbHasColumn(db, "users", "meta")) run(db, "alter table users add column meta text not null Default ''");
  return 18;
}

int step19(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "add boxes.providerVersion column");
  if (!dbHasColumn(db, "boxes", "providerVersion")) {
    run(db, "alter table boxes add column providerVersion text not null default ''");
  }
  return 19;
}

/* Marks a box found damaged by the files rewrite as corrupted, on the
 * migration's connection (the box code's own marking works on the thread's
 * connection, which would wait behind this transaction). */
void markDamaged(settings *ctx, DbCon *db, int64_t boxId) {
  const char *reason = "marking the db from previous error";
  static const char *const read =
      sqlBits<"select name from boxes where id = ? and 0 = state & 0x%x and 0 = state & 0x%x", kBoxRemoving,
              kBoxCorrupted>;
  std::string name;
  {
    Query q(db, &read);
    q.bind(boxId);
    if (!q.row()) return;
    name = q.text(0);
  }
  static const char *const mark = sqlBits<"update boxes set state = state | 0x%x where id = ?", kBoxCorrupted>;
  Query(db, &mark).bind(boxId).step();
  VU_LOG(VU_LOG_CRIT, "Marked boxId: %lld name: '%s' corrupted because of: '%s'", static_cast<long long>(boxId),
         name.c_str(), reason);
  eJsnNew();
  eJsnStr(ctx, "boxname", name.empty() ? format("boxId: %lld", static_cast<long long>(boxId)).c_str() : name.c_str());
  aevPushText(ctx, kEventError, VXEC_BOX_CORRUPTED, eJsnOut());
  eJsnFree();
}

/* Rewrites files so that every entry knows its folder and its current
 * version; entries the provider never confirmed are left out (the folder
 * scan finds them again). Runs on the migration's connection inside its
 * transaction, so an interruption leaves the old table as it was. */
int step20(settings *ctx, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "rewrite files table");
  recoverRebuild(db, kFiles, "filesbak", true);
  if (dbHasColumn(db, "files", "folderId")) return 20;
  for (const char *view : {"boxesV", "filesV", "versionsV", "eventsV", "timeV"}) {
    run(db, format("drop view if exists `%s`", view));
  }
  run(db, "drop table if exists files2");
  run(db, createText(kFiles, "files2", false));

  std::vector<int64_t> damaged;
  const char *read =
      "select f.id, f.microTime, f.boxId, f.nodeId, f.serverId, f.name, f.perms, v.id, f.state from files f "
      "left join versions v on v.fileId = f.id and v.objectName = f.objectName";
  static const char *const folderAt =
      "select id from files where name = ? and boxId = ? and perms & ? != 0  and microTime <= ?order by microTime desc";
  static const char *const folderAny =
      "select id from files where name = ? and boxId = ? and perms & ? != 0 order by microTime desc";
  static const char *const insert =
      "insert into files2 (id, folderId, microTime, boxId, nodeId, serverId, name, perms, versionId, state, "
      "objectName)values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  Stmt *rows = dbPrepare(db, &read);
  while (dbNextRow(rows) == SQLITE_ROW) {
    const int64_t id = dbColInt64(rows, 0), boxId = dbColInt64(rows, 2), serverId = dbColInt64(rows, 4);
    if (serverId == 0 || serverId == -1) continue;
    const bool timed = !dbColIsNull(rows, 1) && dbColInt64(rows, 1) > 0;
    const std::string name = dbColString(rows, 5), folder = vu::folderPart(name);
    int64_t folderId = 0;
    {
      Query q(db, timed ? &folderAt : &folderAny);
      const int next = q.bindFrom(1, folder, boxId, Query::Hex{PermFolder});
      if (timed) q.bindFrom(next, dbColInt64(rows, 1));
      if (q.row()) {
        folderId = q.int64(0);
      } else {
        VU_LOG(VU_LOG_CRIT, "No folder id for deleted path: '%s'", name.c_str());
        damaged.push_back(boxId);
      }
    }
    if (folderId == id) folderId = 0;

    Query q(db, &insert);
    q.bind(id, folderId);
    if (!dbColIsNull(rows, 1)) q.bindFrom(3, dbColInt64(rows, 1));
    q.bindFrom(4, boxId, dbColInt64(rows, 3), serverId, name, Query::Hex{dbColInt64(rows, 6)}, dbColInt64(rows, 7),
               Query::Hex{dbColInt64(rows, 8) & ~int64_t{0x2 | 0x4 | 0x10 | 0x8000000}},
               format("u20-%lld", static_cast<long long>(id)));
    q.step();
  }
  dbFreeQuery(rows);
  if (SchemaStatementHook hook = statementHook.load()) hook(insert);

  run(db, "alter table files rename to filesbak");
  run(db, "alter table files2 rename to files");
  const char *const names[] = {"nameBoxId", "iObjectNameBoxId", "iServerId", "iFolderId"};
  for (size_t i = 0; i < kFiles.indexes.size(); ++i) {
    run(db, format("drop index if exists %s", names[i]));
    run(db, kFiles.indexes[i]);
  }
  run(db, "drop table if exists filesbak");
  for (const int64_t boxId : damaged) markDamaged(ctx, db, boxId);
  return 20;
}

int step22(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "make boxes.id autoincrement");
  return rebuild(db, kBoxes, 22);
}

int step23(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "make users.id autoincrement");
  return rebuild(db, kUsers, 23);
}

int step24(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "make files.id autoincrement");
  return rebuild(db, kFiles, 24);
}

int step25(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "make versions.id autoincrement");
  return rebuild(db, kVersions, 25);
}

int step26(settings *, DbCon *db) {
  VU_LOG(VU_LOG_VERB, "make events.id autoincrement");
  return rebuild(db, kEvents, 26);
}

/* One migration step: takes the instance and its connection, returns the
 * version reached or 0 on failure. Entry i produces version i + 1; no step
 * produces versions 2, 6 or 21. */
using Step = int (*)(settings *ctx, DbCon *db);
constexpr int kStepCount = kSchemaVersion;
const Step kSteps[kStepCount] = {step1,  nullptr, step3,  step4,  step5,  nullptr, step7,  step8,  step9,
                                 step10, step11,  step12, step13, step14, step15,  step16, step17, step18,
                                 step19, step20,  nullptr, step22, step23, step24,  step25, step26};

/* The stored version, or -1 when the version row holds something that is
 * not a version number. 0 without a settings table or version row. */
int readVersion(DbCon *db) {
  if (!dbHasTable(db, "settings")) return 0;
  const char *sql = "select value from settings where section = 'db' and key = 'version'";
  Stmt *st = dbPrepare(db, &sql);
  int version = 0;
  if (dbNextRow(st) == SQLITE_ROW) {
    const std::string text = dbColString(st, 0);
    char *end = nullptr;
    const long value = strtol(text.c_str(), &end, 10);
    version = text.empty() || *end != '\0' || value < 0 || value > 1000000 ? -1 : static_cast<int>(value);
  }
  dbFreeQuery(st);
  return version;
}

void storeVersion(DbCon *db, int version) {
  static const char *const sql = "update settings set value = ? where section='db' and key='version'";
  Query update(db, &sql);
  update.bind(version).step();
  if (update.changes() == 0) {
    /* A settings table whose version row was never written. */
    static const char *const insert = "insert into settings (section, key, value) values ('db', 'version', ?)";
    Query(db, &insert).bind(version).step();
  }
}

/* A file without a version: ours only with the tables the oldest schema
 * already had. */
bool looksLikeOurs(DbCon *db) {
  for (const char *table : {"boxes", "roles", "users", "files", "versions", "events"}) {
    if (!dbHasTable(db, table)) return false;
  }
  return true;
}

/* Rolls back the step in progress when an SQL failure escapes it. */
void rollbackQuietly(DbCon *db) {
  if (db->con != nullptr && !sqlite3_get_autocommit(db->con)) sqlite3_exec(db->con, "rollback", nullptr, nullptr, nullptr);
}

}  // namespace

void setUnpublishPoster(UnpublishPoster poster) { unpublishPoster.store(poster); }

void setSchemaStatementHook(SchemaStatementHook hook) { statementHook.store(hook); }

int32_t dbDoUpdates(settings *ctx, DbCon *db) { return dbUpdateTo(ctx, db, kSchemaVersion); }

int32_t dbUpdateTo(settings *ctx, DbCon *db, int target) {
  int version = readVersion(db);
  if (version == kSchemaVersion || (version >= target && version <= kSchemaVersion)) return VXEC_OK;
  if (version > kSchemaVersion) {
    return leaveReason(vu::failure(VXEC_OUTDATED_CLIENT, VU_LOG_CRIT,
                                   "The database is at version %d, newer than this program's %d", version,
                                   kSchemaVersion));
  }
  if (version < 0 || (version == 0 && !looksLikeOurs(db))) {
    return leaveReason(vu::failure(VXEC_CANNOT_OPEN_DB, VU_LOG_CRIT,
                                   "'%s' is not a database of this program (damaged or foreign)", db->name.c_str()));
  }
  try {
    for (;;) {
      dbExec(db, {"begin immediate"});
      /* Another process may have moved the file on while this one waited. */
      version = readVersion(db);
      if (version < 0 || version >= target) {
        dbExec(db, {"commit"});
        if (version > kSchemaVersion) return VXEC_OUTDATED_CLIENT;
        return version < 0 ? VXEC_CANNOT_OPEN_DB : VXEC_OK;
      }
      int i = version;
      while (kSteps[i] == nullptr) ++i;
      const int reached = kSteps[i](ctx, db);
      if (reached == 0) {
        dbExec(db, {"rollback"});
        return leaveReason(vu::failure(VXEC_DB_ERROR, VU_LOG_CRIT, "Update #%d failed", i));
      }
      VU_LOG(VU_LOG_VERB, "Running func %d returned version %d", i, reached);
      storeVersion(db, reached);
      dbExec(db, {"commit"});
    }
  } catch (...) {
    rollbackQuietly(db);
    throw;
  }
}

}  // namespace kx
