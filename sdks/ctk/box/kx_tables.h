/*
 * The tables of the database at the current schema version: their create
 * texts and the creation list of a new file. Text alone, with no database
 * access, so that the database layer (kx_db.h), which makes a new file with
 * it, and the migration (kx_schema.h), which rebuilds tables into these
 * forms, both stand on it.
 */
#ifndef KX_TABLES_H
#define KX_TABLES_H

#include <string>
#include <vector>

namespace kx {

inline constexpr int kSchemaVersion = 26;

/* The tables that steps rebuild, in their version-26 form. `rest` is the
 * create text after the id column; `columns` names every column for the
 * copies. */
struct TableDef {
  const char *name;
  const char *rest;
  const char *columns;
  std::vector<const char *> indexes;
};

extern const TableDef kBoxes, kUsers, kFiles, kVersions, kEvents;
extern const char *const kSettingsCreate;
extern const char *const kRolesCreate;

/* "create table <as> (id integer primary key [autoincrement] not null, <rest>)". */
std::string createText(const TableDef &table, const std::string &as, bool autoIncrement);

/* Tables, indexes, the version row, the four built-in roles and the
 * single-instance marker row of a new file, in the order they run. */
std::vector<std::string> schemaCreationList();

}  // namespace kx

#endif
