/*
 * A version's post folder (<postDir>/<file id>, its files as kx_upload.h
 * lists them): building it from the box file (one read of the user's file
 * for both the copy and its digest, then the chunks), its markers and the
 * two points at which they are made durable, and the hand-off of the copy
 * to the cache once the version is posted. Posting and the upload thread
 * (kx_upload.h) work on the folders built here; nothing here talks to the
 * provider or writes a row. A folder is only ever touched by the thread that
 * holds it (a folder thread inside its folder lock, or the upload thread).
 */
#ifndef KX_POSTFOLDER_H
#define KX_POSTFOLDER_H

#include <stdint.h>

#include <string>

#include "kx_records.h"
#include "vu_status.h"

struct settings;

namespace kx {

/* --- Layout ---------------------------------------------------------------------------------- */

/* Fills the paths of `vc` for post folder `dir`; `chkSum` names the content
 * marker ("" gives none). */
void setPaths(verpostctx &vc, const std::string &dir, const std::string &chkSum);

/* The content marker of post folder `dir` (a name of 40 hexadecimal
 * digits), empty when none. */
std::string contentMarkerOf(const std::string &dir);

/* Reads a small text file whole into *out; 60 when it is missing, else the
 * read's code. */
int32_t readText(const std::string &path, std::string *out);

/* --- Preparing a version ----------------------------------------------------------------------- */

/* Prepares post folder <postDir>/<rec.id> for the content rec.fs.chkSum of
 * the file at rec.diskPath and fills `vc`: a complete preparation of that
 * content is reused (its recipe read back), else the folder is built
 * afresh (copy, content marker, recipe, chunks, "done"). 0; 98 when the
 * file changed since the comparison (the copy stays; the next post
 * rebuilds) or the chunking stopped for a quit; the copy's, the chunking's
 * or a marker's code, the folder then removed. A failure comes with its
 * reason and the level of its line, which the caller writes: nothing is
 * logged here. */
vu::Status prepareUpload(settings *ctx, dbfs &rec, verpostctx &vc);

/* Copies `source` to `target` (a new file) and gives the SHA-1 of the bytes
 * written, lower case, in *sum: one read of the source for both. 0; 60 when
 * the source is gone; 69 when it cannot be opened or read; 70 when the copy
 * cannot be written; 99 when the digest fails. Nothing is left at `target`
 * on a failure; the copy is not flushed. */
int32_t copyAndHash(const std::string &source, const std::string &target, std::string *sum);

/* True when the version prepared in `vc` is one chunk (its copy is that
 * small). */
bool copyIsOneChunk(const verpostctx &vc);

/* --- Markers and durability --------------------------------------------------------------------- */

/* The time in marker file `path` (kSendingMarker: ms of the system clock),
 * -1 when there is none, 0 when it cannot be read. */
int64_t markerTime(const std::string &path);

/* Writes the marker `path` holding `when`, unsynced; 0 or the write's code. */
int32_t writeMarker(const std::string &path, int64_t when);

/* Makes the post folder of `vc` durable before its version request leaves
 * (the recipe and the folder); 0, or the code of the open or 70. */
int32_t syncPostFolder(const verpostctx &vc);

/* Writes vc.objName to "objectName" of the post folder of `vc` through a
 * temporary and makes it durable; 0, the write's code, or 70 when a flush
 * fails. */
int32_t writeAnswer(const verpostctx &vc);

/* --- After the post -------------------------------------------------------------------------- */

/* True when the file at `path` holds content whose SHA-1 is `sum`. False
 * also when it cannot be read, and at once, without the digest's further
 * tries, once the instance quits. */
bool holdsContent(settings *ctx, const std::string &path, const std::string &sum);

/* Moves the prepared copy of `vc` (vc.box and vc.objName set) into the
 * cache as the version's cache copy; a download thread that wrote the same
 * content there meanwhile is taken as done. Fills vc.cacheFile. */
void moveToCache(settings *ctx, verpostctx &vc);

/* Removes post folder `dir` with its files. */
void removePostFolder(const std::string &dir);

}  // namespace kx

#endif
