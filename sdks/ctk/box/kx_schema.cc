/*
 * The database schema at version 26 and its migration. A new file is made
 * at version 26 directly; the numbered steps that bring older files up are
 * filled in step by step (the table below), and a file that needs a step not
 * yet present is refused rather than half migrated.
 */
#include "kx_schema.h"

#include <stdio.h>

#include "kx_db.h"
#include "vu_log.h"
#include "vxec.h"

namespace kx {

namespace {

/* One migration step: takes the instance and its connection, returns the
 * version reached or 0 on failure. */
using Step = int (*)(settings *ctx, DbCon *db);

/* Entry i produces version i + 1; NULL entries are steps that do not exist
 * (2, 6 and 21) or are not present yet. */
constexpr int kStepCount = kSchemaVersion;
const Step kSteps[kStepCount] = {};
/* Steps that never existed: no version is produced by them. */
bool isGap(int i) { return i == 1 || i == 5 || i == 20; }

}  // namespace

std::vector<std::string> schemaCreationList() {
  std::vector<std::string> list = {
      "create table boxes (id integer primary key autoincrement not null, microTime integer null, "
      "providerUrl text not null, providerVersion text default '', serverId integer default 0, uid text default '', "
      "name text unique not null, description text default '', boxKey text not null, email text not null, "
      "accessCode text not null, state integer default 0, invTemplate text not null default '')",
      "create table roles (id integer primary key autoincrement, microTime integer null, boxLangId integer not null, "
      "nodeId integer null, serverId integer null, perms integer not null, name text null)",
      "insert into roles (id, boxLangId, perms) values (100, 0, 0)",
      "delete from roles where id = 100",
      "create table users (id integer primary key autoincrement not null, microTime integer null, "
      "boxId integer not null, nodeId integer default 0, serverId integer default 0, roleId integer not null, "
      "email text not null, name text default '', notes text default '', meta text default '', "
      "state integer default 0, constraint uniqueBoxEmail unique (boxId, email) on conflict fail)",
      "create table files (id integer primary key autoincrement not null, folderId integer not null, "
      "microTime integer null, boxId integer not null, nodeId integer default 0, serverId integer default 0, "
      "name text not null, perms integer not null, objectName text default '', versionId integer default 0, "
      "state integer default 0)",
      "create index nameBoxId on files (name, boxId)",
      "create unique index iObjectNameBoxId on files (objectName, boxId)",
      "create index iServerId on files (serverId)",
      "create index iFolderId on files (folderId)",
      "create table versions (id integer primary key autoincrement not null, microTime integer null, "
      "fileId integer not null, nodeId integer default 0, serverId integer default 0, size integer not null, "
      "modDate integer not null, chkSum text not null, userId integer not null, parent text default '', "
      "objectName text default '', cipher text default '', state integer default 0)",
      "create unique index uniqueObjectNameFileId on versions (objectName, fileId)",
      "create index iFileId on versions (fileId)",
      "create table events (id integer primary key autoincrement not null, microTime integer null, "
      "boxId integer not null, nodeId integer default 0, serverId integer default 0, type integer not null, "
      "userId integer not null, subjectId integer not null, detail1 text default '', detail2 text default '', "
      "state integer default 0)",
      "create table settings (section text not null, key text not null, value text default '', "
      "constraint uniqueSectionKey unique (section, key) on conflict fail)",
      "insert into settings (section, key, value) values ('db', 'version', '26')",
  };
  const struct {
    int id, lang, perms;
  } roles[] = {{1, 56, 0xffff}, {3, 58, 0x1}, {4, 81, 0x3}, {5, 82, 0xffffff}};
  for (const auto &role : roles) {
    char text[160];
    snprintf(text, sizeof text,
             "insert into roles (microtime, id, boxLangId, perms) values (1417616297100000, %d, %d, 0x%x)", role.id,
             role.lang, role.perms);
    list.emplace_back(text);
  }
  list.emplace_back("insert into settings (section, key, value) values( 'CCA', '0', '0')");
  return list;
}

int32_t dbDoUpdates(settings *ctx, DbCon *db) {
  const int version = dbGetVersion(db);
  for (int i = version; i < kStepCount; ++i) {
    if (isGap(i)) continue;
    const Step step = kSteps[i];
    if (step == nullptr) {
      VU_LOG(VU_LOG_CRIT, "Update #%d failed: the database at version %d needs a migration this build lacks", i,
             version);
      return VXEC_DB_ERROR;
    }
    const int reached = step(ctx, db);
    if (reached == 0) {
      VU_LOG(VU_LOG_CRIT, "Update #%d failed", i);
      return VXEC_DB_ERROR;
    }
    VU_LOG(VU_LOG_VERB, "Running func %d returned version %d", i, reached);
    static const char *const sql = "update settings set value = ? where section='db' and key='version'";
    Stmt *st = dbPrepare(db, &sql);
    dbBindInt(st, 1, reached);
    dbNextRow(st);
    dbFinish(st);
  }
  return VXEC_OK;
}

}  // namespace kx
