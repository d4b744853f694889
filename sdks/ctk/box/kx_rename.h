/*
 * Local renames and moves. A user who renames a file or folder inside a box
 * leaves the folder thread (kx_folder.h) with an entry on disk that the
 * database lacks and a row that the disk lacks. Before the new entry is
 * posted as new, findDelete looks among the run's deletions for the one it
 * replaces: a file fits when size, modification date and checksum are equal,
 * a folder when its whole tree matches entry by entry. postRename then posts
 * one rename event of the existing record (ActivityFileName, both paths
 * encrypted), renames the rows, the folder's whole sub-tree in one
 * statement, and nothing is uploaded again.
 *
 * Only the deletions of the same run are searched, so a rename within a
 * folder (also of a subfolder) becomes a rename event, while a move into
 * another folder stays a deletion in one folder and an addition in the
 * other.
 *
 * Both entries have the shape of the folder thread's posting table
 * (FolderPosting) and run on the folder thread and its connection, inside
 * its folder lock (postRename) or just before it (findDelete).
 */
#ifndef KX_RENAME_H
#define KX_RENAME_H

#include <stdint.h>

#include "kx_folder.h"
#include "kx_records.h"

struct settings;

namespace kx {

/* Looks in `dels` for the deletion that the new entry `add` (its disk side
 * filled; fs.chkSum set for a file) replaces. The first that fits is moved
 * out of `dels` into *found; *found stays NULL when none fits. A file fits a
 * file row not marked for purging (files.state 0x400000) with equal size,
 * date text and checksum; a folder fits a folder row whose tree of live
 * folders and locally kept files lists, in byte order of the paths, the
 * same base names and kinds and, for files, the same size, date and
 * checksum as the new folder's tree on disk (two empty folders fit).
 * Entries that vanish or cannot be read while the new tree is walked, and
 * links, are left out of its list.
 * `user` is unused. Always 0. */
int32_t findDelete(settings *ctx, void *user, const dbfs &add, DbfsList &dels, DbfsPtr *found);

/* Posts the rename of `del` (the missing entry, its database side) to the
 * name of `add` (the new entry, its disk side) and applies it:
 *  - in a box the user may not write, the entry is moved back on disk from
 *    add's name to del's, warning event 234 with 314 ({"name": del's box
 *    path}) is queued, the provider hears nothing; 0;
 *  - 64 when del's record was never posted (no node id);
 *  - the credentials' code when the box cannot be loaded;
 *  - postEvent's code when the provider refuses the event (nothing is
 *    changed locally, so the next run finds the pair again);
 *  - otherwise 0: del's row (and for a folder every row below it) takes
 *    the new name, event 230 for the new and 231 for the old path of every
 *    row below, then 230 for the new name and 231 for the old.
 * `user` is unused. */
int32_t postRename(settings *ctx, void *user, dbfs &del, dbfs &add);

/* Byte-wise order of the paths in the box of two attributes (strcmp of
 * filePart): below zero, zero or above zero. */
int pathcomp(const fileAttr &a, const fileAttr &b);

}  // namespace kx

#endif
