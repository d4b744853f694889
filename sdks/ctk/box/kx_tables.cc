/*
 * The tables at the current schema version (kx_tables.h).
 */
#include "kx_tables.h"

#include <stdio.h>

namespace kx {

// Supplies SQLite create statements and seed rows as plain strings, leaving it to callers to run
// them. Each table definition holds the column text once; createText wraps it with a name and id
// column, and schemaCreationList joins the results with the index texts and first rows into one
// ordered script. The definitions contain vectors filled during static initialisation, so another
// source file's static initialiser must not rely on them.
const TableDef kBoxes = {
    "boxes",
    "microTime integer null, providerUrl text not null, providerVersion text default '', serverId integer default 0, "
    "uid text default '', name text unique not null, description text default '', boxKey text not null, "
    "email text not null, accessCode text not null, state integer default 0, invTemplate text not null default ''",
    "id, microTime, providerUrl, providerVersion, serverId, uid, name, description, boxKey, email, accessCode, state, "
    "invTemplate",
    {}};
// An email can occur once per box. With "on conflict fail", a violating statement stops but keeps
// the rows it had already changed.
const TableDef kUsers = {
    "users",
    "microTime integer null, boxId integer not null, nodeId integer default 0, serverId integer default 0, "
    "roleId integer not null, email text not null, name text default '', notes text default '', meta text default '', "
    "state integer default 0, constraint uniqueBoxEmail unique (boxId, email) on conflict fail",
    "id, microTime, boxId, nodeId, serverId, roleId, email, name, notes, meta, state",
    {}};
// The unique index also counts the default '' of objectName as a value, so two files of one box
// cannot both leave it empty.
const TableDef kFiles = {
    "files",
    "folderId integer not null, microTime integer null, boxId integer not null, nodeId integer default 0, "
    "serverId integer default 0, name text not null, perms integer not null, objectName text default '', "
    "versionId integer default 0, state integer default 0",
    "id, folderId, microTime, boxId, nodeId, serverId, name, perms, objectName, versionId, state",
    {"create index nameBoxId on files (name, boxId)", "create unique index iObjectNameBoxId on files (objectName, boxId)",
     "create index iServerId on files (serverId)", "create index iFolderId on files (folderId)"}};
const TableDef kVersions = {
    "versions",
    "microTime integer null, fileId integer not null, nodeId integer default 0, serverId integer default 0, "
    "size integer not null, modDate integer not null, chkSum text not null, userId integer not null, "
    "parent text default '', objectName text default '', cipher text default '', state integer default 0",
    "id, microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, cipher, state",
    {"create unique index uniqueObjectNameFileId on versions (objectName, fileId)",
     "create index iFileId on versions (fileId)"}};
const TableDef kEvents = {
    "events",
    "microTime integer null, boxId integer not null, nodeId integer default 0, serverId integer default 0, "
    "type integer not null, userId integer not null, subjectId integer not null, detail1 text default '', "
    "detail2 text default '', state integer default 0",
    "id, microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2, state",
    {}};

// A second plain insert of the same section and key fails, so changing a value takes an update or
// a replace.
const char *const kSettingsCreate =
    "create table settings (section text not null, key text not null, value text default '', "
    "constraint uniqueSectionKey unique (section, key) on conflict fail)";
const char *const kRolesCreate =
    "create table roles (id integer primary key autoincrement, microTime integer null, boxLangId integer not null, "
    "nodeId integer null, serverId integer null, perms integer not null, name text null)";

// `as` may differ from table.name, but the index texts name their table literally and do not
// follow it. It is pasted in unquoted, so pass a plain identifier.
std::string createText(const TableDef &table, const std::string &as, bool autoIncrement) {
  return "create table " + as + " (id integer primary key " + (autoIncrement ? "autoincrement " : "") + "not null, " +
         table.rest + ")";
}

std::vector<std::string> schemaCreationList() {
  // Inserting and deleting role 100 leaves the autoincrement counter at 100, so the next role
  // without an explicit id gets 101. The built-in ids 1 to 5 lie below that and do not move it.
  std::vector<std::string> list = {
      createText(kBoxes, "boxes", true),
      kRolesCreate,
      "insert into roles (id, boxLangId, perms) values (100, 0, 0)",
      "delete from roles where id = 100",
      createText(kUsers, "users", true),
      createText(kFiles, "files", true),
  };
  // Indexes must follow their table's create text, since SQLite rejects an index on a table that
  // does not exist.
  list.insert(list.end(), kFiles.indexes.begin(), kFiles.indexes.end());
  list.push_back(createText(kVersions, "versions", true));
  list.insert(list.end(), kVersions.indexes.begin(), kVersions.indexes.end());
  list.push_back(createText(kEvents, "events", true));
  list.emplace_back(kSettingsCreate);
  // The literal '26' must change together with kSchemaVersion.
  list.emplace_back("insert into settings (section, key, value) values ('db', 'version', '26')");
  const struct {
    int id, lang, perms;
  } roles[] = {{1, 56, 0xffff}, {3, 58, 0x1}, {4, 81, 0x3}, {5, 82, 0xffffff}};
  for (const auto &role : roles) {
    // The longest row, for id 5, takes 94 characters; snprintf would cut a longer one at 127 and
    // leave broken SQL.
    char row[128];
    snprintf(row, sizeof row, "insert into roles (microtime, id, boxLangId, perms) values (1417616297100000, %d, %d, 0x%x)",
             role.id, role.lang, role.perms);
    list.emplace_back(row);
  }
  list.emplace_back("insert into settings (section, key, value) values( 'CCA', '0', '0')");
  return list;
}

}  // namespace kx
