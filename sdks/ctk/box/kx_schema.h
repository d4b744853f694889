/*
 * The database schema: the statements that create a new database file at
 * the current version, and the migration of an existing file to it.
 */
#ifndef KX_SCHEMA_H
#define KX_SCHEMA_H

#include <stdint.h>

#include <string>
#include <vector>

struct settings;

namespace kx {

struct DbCon;

inline constexpr int kSchemaVersion = 26;

/* Tables, indexes, the version row, the four built-in roles and the
 * single-instance marker row of a new file, in the order they run. */
std::vector<std::string> schemaCreationList();

/* Brings the database on `db` to kSchemaVersion. 0, or 307 when a step
 * fails or a step the file needs is not available. */
int32_t dbDoUpdates(settings *ctx, DbCon *db);

}  // namespace kx

#endif
