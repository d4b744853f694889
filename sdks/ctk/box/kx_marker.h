/*
 * The single-instance marker: one row of the database's settings table
 * (section 'CCA') names the process that last claimed the configuration
 * folder and the time of its last refresh. A running instance refreshes it
 * about every 3 seconds; a starting one gives way to a live instance with a
 * lower process id that refreshed it within the last 3 seconds; a stopping
 * one writes the stamp 0, which frees the folder at once.
 */
#ifndef KX_MARKER_H
#define KX_MARKER_H

#include <stdint.h>

struct settings;

namespace kx {

struct DbCon;

/* Reads and rewrites the marker on `db` (the caller's connection). 0: it now
 * names this process (or was stored for the first time); 315: no marker row
 * and `starting`; 317: another instance holds the folder, nothing changed.
 * While the instance's quit flag is up the stamp written is 0. */
int32_t manageConCurrentAccess(settings *ctx, DbCon *db, bool starting);

}  // namespace kx

#endif
