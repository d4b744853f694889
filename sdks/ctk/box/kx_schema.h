/*
 * The database schema: the statements that create a new database file at
 * the current version, and the migration of an existing file to it, one
 * numbered step after another. Every step runs in a transaction of its own
 * together with the stored version it reaches, so an interrupted migration
 * leaves the file at the last completed step and the next start goes on
 * from there.
 */
#ifndef KX_SCHEMA_H
#define KX_SCHEMA_H

#include <stdint.h>

#include <string>
#include <vector>

#include "kx_tables.h" /* kSchemaVersion */

struct settings;

namespace kx {

struct DbCon;

/* Brings the database on `db` to kSchemaVersion. 0 (a file already there is
 * not written to); 307 when a step fails (the file stays at the last
 * completed step and the next start tries again); 308 for a file that is
 * not one of ours (no settings table and not the tables of the oldest
 * schema) or whose stored version is not a number; 4 for a file of a newer
 * version than this program knows. A failing SQL statement is the
 * connection's failure (a throw in checked mode, else a fatal stop), after
 * the step's transaction was rolled back. */
int32_t dbDoUpdates(settings *ctx, DbCon *db);

/* dbDoUpdates, stopping once the file is at `target` (or beyond). */
int32_t dbUpdateTo(settings *ctx, DbCon *db, int target);

/* Posts the former "file unpublished" event (type 0x200) of one file to the
 * provider for the migration step that retires publishing; 0 when posted.
 * By default the box protocol client's (kx_post.h); without one, a file that
 * is still published keeps the migration from passing that step (307). */
using UnpublishPoster = int32_t (*)(settings *ctx, int64_t boxId, int64_t fileId, int64_t nodeId, int64_t serverId);
/* Process-wide: set once before instances are made. */
void setUnpublishPoster(UnpublishPoster poster);

/* A test hook, process-wide: called with the text of every statement a
 * migration step has just run (inside the step's transaction), so that a
 * test can end the process between two statements. NULL removes it. */
using SchemaStatementHook = void (*)(const char *sql);
void setSchemaStatementHook(SchemaStatementHook hook);

}  // namespace kx

#endif
