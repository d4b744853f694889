/*
 * Files, paths and folder walks: tests on paths, opening, sizes and times,
 * free disk space, whole-file reading, atomic whole-file writing and copying
 * through a temporary file and a rename, renaming and removing, folder walks
 * with filters, recursive folder removal and creation, and path texts.
 *
 * Names on disk stay as they were given: Linux file systems compare names by
 * bytes, so the NFC and NFD forms of a name are two names. To behave as if
 * they were one, every function that is handed an existing path and does not
 * find it looks for the path's NFC form, then its NFD form, before reporting
 * it missing, and a write onto a missing target replaces the other form when
 * that one exists. Folder walks hand out paths in NFD while they read the
 * folders by the names found on disk.
 *
 * Whole files are replaced through a temporary file beside the target, named
 * ".<name>.vxtmp-" and twelve hex digits (the name shortened where the whole
 * would pass the system's limit), flushed to stable storage, renamed over the
 * target, and the folder flushed too: a crash or a failed write leaves the old
 * file or the new one, never a torn one. Its writer holds an flock on the
 * temporary until the rename; before writing a target, temporaries of that
 * target that nobody holds and nobody wrote to for 30 seconds are removed as
 * left by writers that died. A replaced file keeps its permission bits; a new
 * file gets the mode asked for (vuFileSetContentsMode, VU_FILE_PRIVATE for
 * files holding secrets), and a copy gets the source's permission bits.
 *
 * Every function that touches the file system, except vuDiskFree,
 * vuFileSetUtcTime and vuWrite, clears the thread's last error first.
 *
 * C++ code has the same replacement as vu::TemporaryFile (a writer filling
 * the temporary itself) and vu::replaceFile (data in memory), with a choice
 * to skip the flushes, the descriptor owner vu::Fd, and path texts as
 * std::string. They leave the last error alone: a failure's reason comes
 * back in a vu::FileStatus.
 */
#ifndef VU_FILE_H
#define VU_FILE_H

#include <stdbool.h>
#include <stdio.h>
#include <sys/stat.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct stat vuStat_t;

/* Folder walk flags, combined by addition. */
enum {
  VU_WALK_PRE_ORDER = 1,  /* a folder is handed over before its entries */
  VU_WALK_POST_ORDER = 2, /* ... or after them */
  VU_WALK_NO_RECURSE = 4, /* sub-folders are entries, not entered */
  VU_WALK_SKIP_TOP = 8,   /* the top folder gets no call of its own */
};

/* The actor of a walk: an entry's full path (folders end in "/"), whether it
 * is a folder, the caller's context. Non-zero stops the walk with that code. */
typedef int32_t (*entryMgr)(trans_chars path, bool isFolder, ptr ctx);
/* The filter of a walk: the folder's path, an entry name ("" for the folder's
 * own call), whether it is a folder, the context. True skips the entry (a
 * skipped folder is not entered). */
typedef bool (*entryFilter)(trans_chars folder, trans_chars name, bool isFolder, ptr ctx);

/* --- Tests on paths: false on any failure ---------------------------------- */

bool vuIsSymlink(trans_chars path);
bool vuFileExists(trans_chars path);
bool vuIsFile(trans_chars path);
bool vuIsDir(trans_chars path);
/* It exists and any execute bit is set. */
bool vuIsExecutable(trans_chars path);

/* --- Files ------------------------------------------------------------------------ */

/* A descriptor (close-on-exec). Flags 0 opens read-only; other flags must
 * hold write access and come with a non-zero mode, else 0 with 77. NULL path:
 * 0 with 64. A refused open gives -1 and the code of errno2vxec. A result of 0
 * means nothing was opened. */
int vuOpen(trans_chars path, int flags, mode_t mode, int32_t *code);
/* fopen; NULL with 64 for a NULL argument, NULL with the mapped code. */
FILE *vuFOpen(trans_chars path, trans_chars mode, int32_t *code);
/* Opens a new file named by `templ` with its last "^^^" replaced by three
 * letters, trying up to 100 names; `templ` keeps the last name tried. 0 with
 * 64 or 77 for bad arguments, -1 with the code when no name could be opened. */
int vuOpenTmp(char *templ, int flags, mode_t mode, int32_t *code);
/* The system write's result. */
vusize_s vuWrite(int fd, trans_ptr buffer, vusize length);
/* Total and available bytes of the file system holding `path`. */
int32_t vuDiskFree(trans_chars path, uint64_t *total, uint64_t *available);
/* stat: 60 when missing, 69 with the last error on any other failure. */
int32_t vuStat(trans_chars path, vuStat_t *st);
/* Size and modification time, or 0 with the code of vuStat. */
uint64_t vuFileSize(trans_chars path, int32_t *code);
sec_t vuFileUtcTime(trans_chars path, int32_t *code);
/* Sets access and modification time (a time before 1970 is negative). */
int32_t vuFileSetUtcTime(trans_chars path, sec_t seconds);
/* Reads a whole regular file into new memory with a NUL after it; *length
 * (when given) receives the bytes read. */
int32_t vuFileGetContents(trans_chars path, alloc_chars *contents, vusize *length);
/* Replaces the file atomically with `length` bytes of `contents` ((vusize)-1:
 * its text length; NULL contents: an empty file). A new file is created with
 * mode 0666 less the umask. 70 on a failed write or rename, the old file kept;
 * 70 also when the folder could not be flushed after the rename, the new file
 * being in place but not yet safe from a power cut. */
int32_t vuFileSetContents(trans_chars path, trans_chars contents, vusize length);
/* The permission bits of a file that holds secrets: its owner's alone. */
#define VU_FILE_PRIVATE 0600
/* vuFileSetContents, a new file being created with `mode` (less the umask);
 * an existing file keeps its bits. */
int32_t vuFileSetContentsMode(trans_chars path, trans_chars contents, vusize length, mode_t mode);
/* True when `name` (a name, no path) is one the atomic writers here give
 * their temporaries (".<target name>.vxtmp-" and twelve hex digits). */
bool vuIsTemporaryName(trans_chars name);
/* Removes the temporary `name` in `folder` when its writer is gone (it holds
 * its temporary's lock until the rename). For a caller that knows no writer
 * of its own is at work in the folder: a writer between creating its
 * temporary and locking it would lose it. True when removed. */
bool vuRemoveOrphanTemporary(trans_chars folder, trans_chars name);
/* Copies a regular file atomically onto `destination`, with the source's
 * permission bits (0777 of them). */
int32_t vuFileCopy(trans_chars source, trans_chars destination);
/* Renames, replacing an existing target; 70 with the last error on failure. */
int32_t vuFileRename(trans_chars oldPath, trans_chars newPath);
/* Renames only when the target does not exist; else 70. */
int32_t vuFileTryRename(trans_chars oldPath, trans_chars newPath);
/* Removes a file, a symbolic link (not its target) or an empty folder; a
 * path that is already gone gives 0. On a failure errno holds the system
 * error when the function returns. */
int32_t vuFileRemove(trans_chars path);

/* --- Folders ----------------------------------------------------------------------- */

/* Walks a folder tree (flags VU_WALK_*); see entryMgr and entryFilter. A
 * missing folder gives 0 without a call; a folder that cannot be read gives
 * 60 with the last error. */
int32_t vuFolderWalk(trans_chars folder, int32_t flags, entryMgr actor, ptr ctx);
int32_t vuFilteredFolderWalk(trans_chars folder, int32_t flags, entryFilter filter, entryMgr actor, ptr ctx);
/* The number of direct entries plus one; 0 for a missing folder. */
int32_t vuFolderEntries(trans_chars folder);
/* Removes a folder with everything in it; 77 for "" and "/", 0 when missing,
 * 99 with the last error when an entry cannot be removed. */
int32_t vuFolderRemove(trans_chars folder);
/* Creates a folder, with its missing parents when `deep`. 0 when it exists,
 * 324 when a file stands there, 60 for a missing parent without `deep`. */
int32_t vuMkdir(trans_chars path, mode_t mode, bool deep);
/* The worker of vuMkdir on a writable path without a final "/"; 99 for a path
 * without any "/". */
int32_t vuMkdirRecurse(char *path, mode_t mode, bool deep);

/* --- Path texts (no file-system access) -------------------------------------- */

/* Everything before the last "/" as new text; NULL without a "/". */
alloc_chars vuDirName(trans_chars path);
/* Points after the last "/" (the whole path without one). */
perm_chars vuBaseName(perm_chars path);
/* Points after the last "." of the last part; NULL when there is none, when it
 * starts the part (.profile) or ends it (file.). */
perm_chars vuFileExtension(perm_chars path);
/* An absolute path: as it is, or below the current folder. */
alloc_chars vuFullPath(trans_chars path);
/* base + "/" + file (one "/" between); a copy of the other when one is NULL. */
alloc_chars vuPathJoin(trans_chars base, trans_chars file);
/* vuPathJoin with the platform's separator, which is "/" here. */
alloc_chars vuPathJoinNative(trans_chars base, trans_chars file);
/* The parts joined by single "/"; NULL for a count below 1 or a NULL part. */
alloc_chars vuPathMultiJoin(int32_t count, ...);
/* vuPathMultiJoin with the platform's separator ("/"). */
alloc_chars vuPathMultiJoinNative(int32_t count, ...);

#ifdef __cplusplus
}

#include <errno.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace vu {

/* --- Path texts (no file-system access; vuPathJoin joins) ------------------------------ */

/* The folder of `path`: everything before its last "/", "/" for a path
 * right below the root, "." for a bare name. */
std::string folderOf(std::string_view path);
/* The last part of `path`: everything after its last "/" (all of it
 * without one); a view into `path`. */
std::string_view nameOf(std::string_view path);
/* The folder part of a path relative to a root (a box path, an event
 * text): everything before the last "/", empty for an entry of the root. */
std::string folderPart(std::string_view path);

/* A file descriptor owned until the end of its scope, closed then. Every
 * descriptor the native code opens for a scope is held by one. */
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  /* Gives the descriptor up to the caller, unclosed. */
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  /* Closes the descriptor held (if any) and holds `fd`. Gives close's errno,
   * 0 when it worked: a writer learns there of a write the kernel could not
   * complete. */
  int reset(int fd = -1) {
    int err = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) err = errno;
    fd_ = fd;
    return err;
  }

 private:
  int fd_ = -1;
};

/* --- Whole-file replacement ------------------------------------------------------------- */

/* The outcome of a step of the C++ file interface: a code and, for a
 * failure, the reason (errno's text included) for the caller's error or
 * last error. */
struct FileStatus {
  int32_t code = VXEC_OK;
  std::string reason;
  bool ok() const { return code == VXEC_OK; }
};

/* How a replacement reaches stable storage. */
enum class FileSync {
  /* The data before the rename, the folder's entry after it: after a crash
   * or a power cut the target is the old file or the new one. For every
   * file that holds something found nowhere else (settings, user data). */
  FileAndFolder,
  /* Neither: for a file made again from what is kept elsewhere (an icon
   * drawn at every start, a file joined from chunks that stay), where a
   * flush per write costs more than making it again. A crash of the process
   * still leaves the old file or the new one; a power cut may leave the new
   * name with part of its content. */
  None,
};

/* A temporary file beside `target` (named as the file head says), open for
 * writing and locked by its writer until commit() renames it onto the
 * target; removed when dropped before that. The writer that fills it
 * piece by piece uses this; replaceFile does it for data in memory. The
 * target is taken in the form found on disk (see the file head). */
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string_view target);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;

  /* Creates the temporary with `mode` (less the umask). When the target is
   * a regular file already, the temporary takes its permission bits before
   * it holds any data, so a file of secrets never becomes readable to
   * others. The code of the failed open (errno2vxec). */
  FileStatus open(mode_t mode);
  /* The temporary's descriptor and path, for a writer of its own. */
  int fd() const { return fd_.get(); }
  const std::string &name() const { return name_; }
  /* Appends all `length` bytes; 70 on failure. */
  FileStatus write(const char *data, vusize length);
  /* Flushes as `sync` says and renames the temporary onto the target; 70
   * on failure, the target untouched. With FileSync::FileAndFolder a
   * failed folder flush is 70 too, the new file being in place. */
  FileStatus commit(FileSync sync = FileSync::FileAndFolder);

 private:
  std::string target_;
  std::string name_;
  Fd fd_;
  bool committed_ = false;
};

/* Replaces `path` whole with `data` through a TemporaryFile; a new file
 * gets `mode` (less the umask), an existing one keeps its permission bits.
 * vuFileSetContentsMode with a choice of flushing. */
FileStatus replaceFile(std::string_view path, std::string_view data, mode_t mode,
                       FileSync sync = FileSync::FileAndFolder);

}  // namespace vu
#endif

#endif
