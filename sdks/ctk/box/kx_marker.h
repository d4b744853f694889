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

/* Room kept for the marker's last write. A stop writes the stamp 0 through
 * the database's log, which a disk that another program filled to its last
 * byte leaves no room to grow into; without it the folder stays held for a
 * few seconds as after a kill. A started instance puts kMarkerRoomBytes
 * aside in its temporary folder (keepMarkerRoom; nothing when they do not
 * fit), and a stop that finds no room gives them back to the disk for its
 * write (freeMarkerRoom: true when there were some). The instance's own
 * thread that starts and stops it. */
inline constexpr uint64_t kMarkerRoomBytes = 64u << 10;
/* Its file's name in the temporary folder, where it stays while the
 * instance runs (the folder goes with the stop). */
inline constexpr char kMarkerRoomName[] = "marker-room";
void keepMarkerRoom(settings *ctx);
bool freeMarkerRoom(settings *ctx);

}  // namespace kx

#endif
