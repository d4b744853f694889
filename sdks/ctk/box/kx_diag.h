/*
 * The diagnostics package: on the user's request the engine packs what
 * support needs to understand a problem into one ZIP file in the instance's
 * temporary folder, "koravel-diagnostics.zip": copies of the main database
 * and of the three in-memory work databases, a listing of the box root, the
 * settings file, the warning log and the host's log.
 *
 * Nothing secret leaves in it: the database copy has every box key and
 * access code blanked and is rebuilt (VACUUM with secure deletion), so no
 * freed page keeps an old value; the settings file copy has the values of
 * its secret options blanked; the logs are passed through the log cleaner
 * with every secret the process knows and the keys and codes of the boxes.
 * The package stays until the next start empties the temporary folder; the
 * intermediate files are removed.
 */
#ifndef KX_DIAG_H
#define KX_DIAG_H

#include <stdint.h>

typedef struct settings *kxbCtx; /* as in kx_api_instance.h */

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the package with the host's log file `logPath` (NULL or "": none)
 * on the calling thread, while the engine goes on. *diagPath (optional)
 * receives the package's path, borrowed from the instance, whatever the
 * result. 0; 70 when the package cannot be created; the code of the first
 * entry that could not be added (the package then holds the entries before
 * it). The handle rule's code for a bad instance. */
int32_t kxDiagnostics(kxbCtx instance, const char *logPath, const char **diagPath);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <set>
#include <string>

#include "vu_status.h"

struct settings;
struct sqlite3;

namespace kx {

/* The package, as kxDiagnostics builds it; `debugLog` empty for none. A
 * copy that cannot be made is left out (logged); a package that cannot be
 * written is the failure answered, for kxDiagnostics to settle. */
vu::Status createCleanDbCopy(settings *ctx, const std::string &debugLog);

/* Copies the whole "main" database of `db` into a new file at `savePath`
 * through SQLite's online backup (a consistent snapshot while others
 * write). 0; 308 when the file cannot be opened; 99 when the backup fails.
 * The file is closed in every case. */
int32_t saveMemDb(sqlite3 *db, const std::string &savePath);

/* The listing walk of the box root `root` (which ends without "/"): one
 * line per entry below the folders whose names are in `boxNames` (other
 * entries directly in the root are skipped), sorted by path:
 * "<mtime %Y-%m-%d %H:%M:%S> <size, 12 wide>    <mode, 10>  <path>\n",
 * the path relative to the root without a trailing "/". */
std::string boxRootListing(const std::string &root, const std::set<std::string> &boxNames);

/* The mode column of a listing line, as a long directory listing shows it:
 * "d" or "-", then rwx for owner, group and others with s/S and t/T for
 * the set-id and sticky bits. */
std::string modeText(uint32_t mode);

}  // namespace kx
#endif

#endif
