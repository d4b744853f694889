/*
 * Files, paths and folder walks on POSIX calls. See vu_file.h for the rules
 * on name forms and atomic replacement.
 *
 * Failures inside are values: a helper returns a Status (code and the text for
 * the last error, with errno saved the moment the call failed), and the entry
 * point sets the last error once.
 */
#include "vu_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vu_unicode.h"

namespace {

// Reads, writes, copies, renames, walks and removes files and folders through system calls. An
// entry point typically checks its arguments, lets onDisk choose the spelling of the path that
// exists, calls the system and turns a failure into a result code. Whole-file writes go through
// TemporaryFile: open creates and locks a temporary beside the target, write fills it, commit
// renames it into place, and the destructor removes it when it was never renamed. The folder walk
// recurses through walkFolder and serves both the counting and the removal of entries.
constexpr vusize kCopyPiece = 4096;

/* Temporary files of an atomic replacement: ".<name>.vxtmp-" and twelve
 * lower-case hex digits, beside the target. The leading dot keeps them out of
 * listings and never matches a folder-store key file. */
constexpr const char kTmpMark[] = ".vxtmp-";
// Must be even, because randomDigits makes two digits from a byte. isTemporaryOf requires exactly
// this many, so temporaries left with another count would no longer be recognised.
constexpr size_t kTmpRandomDigits = 12;
/* A temporary whose writer holds no lock on it and that nobody wrote to for
 * this long was left by a writer that died. The age covers the moment between
 * creating a temporary and locking it, and writers that do not lock. */
constexpr sec_t kStaleAge = 30;

// Shared by randomDigits and vuOpenTmp; it sets apart names that two threads derive from the same
// clock reading.
std::atomic<unsigned long> g_tmpCounter{0};

using Text = vu::UniqueText;

using Status = vu::FileStatus;

Status failure(int32_t code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A text longer than VU_LAST_ERROR_SIZE - 1 characters is cut. Callers copy errno into a variable
// first, because later calls could change it.
Status failure(int32_t code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char text[VU_LAST_ERROR_SIZE];
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return Status{code, text};
}

/* Sets the last error of a failure once and gives its code. */
int32_t report(const Status &status) {
  // A status without a reason leaves the last error as it was, which is why entry points call
  // vuClearError first.
  if (!status.reason.empty()) vuSetError("%s", status.reason.c_str());
  return status.code;
}

using Fd = vu::Fd;

bool exists(const char *path) {
  struct stat st {};
  // lstat, so a symbolic link whose target is missing still counts as a name that exists.
  return lstat(path, &st) == 0;
}

/* The path as it stands on disk: as given when it exists (or cannot have
 * another form), else its NFC form, else its NFD form, else as given. */
std::string onDisk(const char *path) {
  // An ASCII path has only one form, so the extra lookups are skipped. The other forms are tried
  // on the whole path, not on its parts one by one.
  if (vu::isAscii(path) || exists(path)) return path;
  for (auto form : {vuStrFromNfd, vuStrToNfd}) {
    Text other(form(path));
    if (other != nullptr && strcmp(other.get(), path) != 0 && exists(other.get())) return other.get();
  }
  return path;
}

std::string nfd(std::string_view path) { return vu::nfdOf(path).value_or(std::string(path)); }

/* Writes everything; false with errno of the failed write. */
bool writeAll(int fd, const char *data, vusize length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      // Interrupted before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<vusize>(n);
  }
  return true;
}

/* --- Atomic replacement ------------------------------------------------------------ */

using vu::folderOf;
using vu::nameOf;

/* ".<name>.vxtmp-": the name is shortened so that the whole temporary name
 * stays within the system's limit for a name. */
std::string temporaryPrefix(std::string_view name) {
  // Where NAME_MAX is 255 this is 255 - 1 - 7 - 12 = 235 bytes of the name. Targets that share
  // their first 235 bytes share a prefix too, so the cleanup for one can meet temporaries of the
  // other; the lock and age tests in removeIfStale keep live ones.
  constexpr size_t kRoom = NAME_MAX - 1 - (sizeof kTmpMark - 1) - kTmpRandomDigits;
  const std::string_view kept = name.substr(0, kRoom);
  std::string prefix;
  prefix.reserve(1 + kept.size() + sizeof kTmpMark);
  prefix += '.';
  prefix += kept;
  prefix += kTmpMark;
  return prefix;
}

bool isTemporaryOf(std::string_view entry, const std::string &prefix) {
  if (!entry.starts_with(prefix) || entry.size() != prefix.size() + kTmpRandomDigits) return false;
  for (char c : entry.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

/* Twelve hex digits from the system's random source; the clock and a counter
 * where it has none. */
std::string randomDigits() {
  unsigned char bytes[kTmpRandomDigits / 2] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    vuTimeVal now{};
    vuGetTimeVal(&now);
    // The low 48 bits of v become the six bytes. Microseconds stay below 2^20, so they do not
    // overlap the seconds shifted by 20; the counter's low 8 bits land in bits 40 to 47.
    unsigned long v = (static_cast<unsigned long>(now.sec) << 20) ^ static_cast<unsigned long>(now.usec) ^
                      (g_tmpCounter.fetch_add(1, std::memory_order_relaxed) << 40) ^
                      static_cast<unsigned long>(getpid());
    for (auto &b : bytes) {
      b = static_cast<unsigned char>(v);
      v >>= 8;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  for (unsigned char b : bytes) {
    digits += kHex[b >> 4];
    digits += kHex[b & 0xf];
  }
  return digits;
}

/* Removes one temporary when its writer is gone: nobody holds its lock and
 * nobody wrote to it for a while. A live writer holds the lock until its
 * temporary is renamed into place or removed. */
void removeIfStale(const std::string &path, sec_t now) {
  // O_NOFOLLOW refuses a symbolic link under that name, and O_NONBLOCK keeps the open from waiting
  // on a named pipe; fstat then lets only regular files through.
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (now - static_cast<sec_t>(st.st_mtime) < kStaleAge) return;
  // LOCK_NB gives up at once when a writer holds the lock taken in TemporaryFile::open. The lock
  // gained here ends when fd closes on return.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  /* Still the same file under that name (not renamed into place meanwhile)? */
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) return;
  VU_LOG(VU_LOG_VERB, "removing stale temporary file '%s'", path.c_str());
  unlink(path.c_str());
}

/* Removes the temporary at `path` when no writer holds its lock; false when
 * it is held, gone or no regular file. */
bool removeOrphan(const std::string &path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Unlike removeIfStale there is no age test: the lock alone decides.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct stat named {};
  if (lstat(path.c_str(), &named) != 0 || named.st_ino != st.st_ino || named.st_dev != st.st_dev) return false;
  VU_LOG(VU_LOG_VERB, "removing the temporary file '%s' of a writer that died", path.c_str());
  return unlink(path.c_str()) == 0;
}

/* Removes the temporaries that writers of `target` left behind when they
 * died. Failures are ignored: a temporary that stays does no harm. */
void removeStaleTemporaries(const std::string &target) {
  const std::string folder = folderOf(target);
  const std::string prefix = temporaryPrefix(nameOf(target));
  std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
  if (dir == nullptr) return;
  std::vector<std::string> found;
  for (const struct dirent *entry; (entry = readdir(dir.get())) != nullptr;) {
    // Paths are collected first and removed after the folder is closed, so this loop does not
    // change the listing it is reading.
    if (isTemporaryOf(entry->d_name, prefix)) found.push_back(folder + "/" + entry->d_name);
  }
  dir.reset();
  const sec_t now = vuTimeSec();
  for (const auto &path : found) removeIfStale(path, now);
}

/* Flushes a folder's entries to stable storage, so that a rename into it
 * survives a power cut. */
Status syncFolder(const std::string &folder) {
  Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    const int err = errno;
    return failure(VXEC_CANT_WRITE, "Failed to sync folder '%s' errno: %d - %s", folder.c_str(), err, strerror(err));
  }
  // EINVAL means that the file system cannot sync a folder, which is not counted as a failure.
  if (fsync(dir.get()) != 0 && errno != EINVAL) {
    const int err = errno;
    return failure(VXEC_CANT_WRITE, "Failed to sync folder '%s' errno: %d - %s", folder.c_str(), err, strerror(err));
  }
  return {};
}

}  // namespace

// onDisk makes an existing target keep its spelling: a file stored under its NFD name is replaced
// rather than joined by a second one under the NFC name.
vu::TemporaryFile::TemporaryFile(std::string_view target) : target_(onDisk(std::string(target).c_str())) {}

vu::TemporaryFile::~TemporaryFile() {
  // The descriptor closes only after this body, so the lock is still held during the unlink. When
  // the rename in commit failed, committed_ is false and the temporary goes here as well.
  if (fd_.get() < 0 || committed_) return;
  unlink(name_.c_str());
}

Status vu::TemporaryFile::open(mode_t mode) {
  removeStaleTemporaries(target_);
  const std::string stem = folderOf(target_) + "/" + temporaryPrefix(nameOf(target_));
  int err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    name_ = stem + randomDigits();
    const int fd = ::open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_.reset(fd);
      break;
    }
    // Only a name that is already taken leads to another draw. O_EXCL makes the test and the
    // creation one step.
    if ((err = errno) != EEXIST) break;
  }
  if (fd_.get() < 0) {
    const int32_t code = errno2vxec(err);
    return failure(code, "could not open '%s' ec: %d", name_.c_str(), code);
  }
  // Marks the writer as alive for removeIfStale and removeOrphan, which only try for this lock and
  // never wait.
  flock(fd_.get(), LOCK_EX);
  struct stat old {};
  // An existing regular target passes on its permission bits, and fchmod ignores the umask. The
  // mode argument, less the umask, therefore counts when there is no such target.
  if (stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd_.get(), old.st_mode & 07777);
  return {};
}

Status vu::TemporaryFile::write(const char *data, vusize length) {
  if (writeAll(fd_.get(), data, length)) return {};
  const int err = errno;
  return failure(VXEC_CANT_WRITE, "Failed to write file '%s' errno: %d - %s", name_.c_str(), err, strerror(err));
}

/* The lock is held until the name is the target's. */
Status vu::TemporaryFile::commit(FileSync sync) {
  const bool flush = sync == FileSync::FileAndFolder;
  // The data must reach the disk before the name does; otherwise a power cut after the rename
  // could leave the target with incomplete contents.
  if (flush && fsync(fd_.get()) != 0) {
    const int err = errno;
    return failure(VXEC_CANT_WRITE, "Failed to write file '%s' errno: %d - %s", name_.c_str(), err, strerror(err));
  }
  if (rename(name_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    return failure(VXEC_CANT_WRITE, "Failed to rename file '%s' to '%s' errno: %d - %s", name_.c_str(),
                   target_.c_str(), err, strerror(err));
  }
  // The temporary's name is gone now, so the destructor must not unlink it. A failed folder sync
  // below is still reported, although the target already has the new contents.
  committed_ = true;
  Status synced = flush ? syncFolder(folderOf(target_)) : Status{};
  fd_.reset();
  return synced;
}

// A failure up to the rename leaves the old target untouched, since the data went to tmp, whose
// destructor removes it.
Status vu::replaceFile(std::string_view path, std::string_view data, mode_t mode, FileSync sync) {
  TemporaryFile tmp(path);
  Status status = tmp.open(mode);
  if (status.ok()) status = tmp.write(data.data(), data.size());
  if (status.ok()) status = tmp.commit(sync);
  return status;
}

namespace {

Status setContents(const char *path, const char *contents, vusize length, mode_t mode) {
  // NULL contents make an empty file whatever the length; a length of -1 cast to vusize means the
  // text up to its zero byte.
  if (contents == nullptr) length = 0;
  if (contents != nullptr && length == static_cast<vusize>(-1)) length = strlen(contents);
  return vu::replaceFile(path, std::string_view(contents == nullptr ? "" : contents, length), mode);
}

Status copyFile(const char *source, const char *destination) {
  const std::string from = onDisk(source);
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) return {VXEC_FILE_NOT_FOUND, {}};
  // Tested before the open, because opening a named pipe for reading could block.
  if (!S_ISREG(st.st_mode)) return failure(VXEC_INVALID_PARAMETER, "File '%s' is not a regular file to read", source);
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    const int err = errno;
    return failure(errno2vxec(err), "Failed to open file '%s' errno: %d - %s", source, err, strerror(err));
  }
  /* Private until written; then the source's permission bits. */
  vu::TemporaryFile tmp(destination);
  if (Status status = tmp.open(S_IRUSR | S_IWUSR); !status.ok()) return status;
  // Read from the open descriptor, so the bits belong to the file being copied. They replace those
  // that open took over from an existing destination, and & 0777 leaves out the set-id and sticky
  // bits.
  if (fstat(in.get(), &st) == 0) fchmod(tmp.fd(), st.st_mode & 0777);

  thread_local char piece[kCopyPiece];
  for (;;) {
    const ssize_t n = read(in.get(), piece, sizeof piece);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return failure(VXEC_CANT_OPEN_FILE, "Failed to read from file '%s' errno: %d - %s", source, err, strerror(err));
    }
    if (n == 0) break;
    if (Status status = tmp.write(piece, static_cast<vusize>(n)); !status.ok()) return status;
  }
  in.reset();
  return tmp.commit();
}

/* Exclusive rename; where the file system refuses the flag, a hard link and
 * an unlink, which refuse an existing target just the same. */
int renameNoReplace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // These errors say that the flag is not supported. Others, such as EEXIST, are final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (link(from, to) != 0) return -1;
  // For a moment both names exist. When this unlink fails, they both stay and the call reports
  // failure.
  return unlink(from);
}

Status renameFile(trans_chars oldPath, trans_chars newPath, bool replace) {
  if (oldPath == nullptr || newPath == nullptr) return {VXEC_PARAMETER_NOT_SET, {}};
  const std::string from = onDisk(oldPath);
  // An existing file under another normal form of the new name is found here, so it is replaced,
  // or makes the exclusive rename fail.
  const std::string to = onDisk(newPath);
  const int rc = replace ? rename(from.c_str(), to.c_str()) : renameNoReplace(from.c_str(), to.c_str());
  if (rc != 0) {
    const int err = errno;
    return failure(VXEC_CANT_WRITE, "Failed to rename file '%s' to '%s' errno: %d - %s", oldPath, to.c_str(), err,
                   strerror(err));
  }
  return {};
}

/* --- Folder walk ------------------------------------------------------------------- */

struct Walk {
  entryFilter filter;
  // A result other than VXEC_OK ends the whole walk and becomes its result.
  entryMgr actor;
  ptr ctx;
};

bool entryIsFolder(const std::string &folder, const struct dirent *entry) {
  if (entry->d_type == DT_DIR) return true;
  // Some file systems do not fill in d_type; only then is the lstat needed. Either way a symbolic
  // link to a folder is no folder here, so the walk does not follow it.
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return lstat((folder + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The folder's own call, before or after its entries. */
int32_t ownCall(const Walk &walk, const std::string &shown) {
  if (walk.filter != nullptr) {
    const std::string withoutSlash = shown.substr(0, shown.size() - 1);
    // The empty name tells the filter that this is the folder's own call. A true result skips only
    // the actor call; the entries are walked all the same.
    if (walk.filter(withoutSlash.c_str(), "", true, walk.ctx)) return VXEC_OK;
  }
  return walk.actor == nullptr ? VXEC_OK : walk.actor(shown.c_str(), true, walk.ctx);
}

struct DirClose {
  void operator()(DIR *dir) const { closedir(dir); }
};

/* Walks one level: `disk` is the folder as named on disk, `shown` the NFD
 * form handed to the filter and actor; both end in "/". */
int32_t walkFolder(const Walk &walk, const std::string &disk, const std::string &shown, int32_t flags) {
  const bool ownCalls = (flags & VU_WALK_SKIP_TOP) == 0;
  int32_t rc = VXEC_OK;
  if (ownCalls && (flags & VU_WALK_PRE_ORDER) != 0 && (rc = ownCall(walk, shown)) != VXEC_OK) return rc;

  std::unique_ptr<DIR, DirClose> dir(opendir(disk.c_str()));
  if (dir == nullptr) {
    const int err = errno;
    struct stat st {};
    // A folder that vanished since it was listed counts as walked; one that is still there but
    // cannot be opened is a failure.
    if (stat(disk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return VXEC_OK;
    vuSetError("failed opening '%s' errno: %d - %s", shown.c_str(), err, strerror(err));
    return VXEC_FILE_NOT_FOUND;
  }

  for (const struct dirent *entry; (entry = readdir(dir.get())) != nullptr;) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const bool isFolder = entryIsFolder(disk, entry);
    const std::string shownName = nfd(name);
    if (walk.filter != nullptr && walk.filter(shown.c_str(), shownName.c_str(), isFolder, walk.ctx)) continue;

    std::string entryShown = shown + shownName;
    if (isFolder) entryShown += '/';
    if (isFolder && (flags & VU_WALK_NO_RECURSE) == 0) {
      // disk grows by the raw name, which opendir needs, and shown by the NFD name.
      // VU_WALK_SKIP_TOP is removed, so it affects the top folder alone. With VU_WALK_POST_ORDER
      // and a folder "a" holding only c/d, the actor gets "a/c/d", "a/c/" and "a/" in that order.
      rc = walkFolder(walk, disk + std::string(name) + '/', entryShown, flags & ~VU_WALK_SKIP_TOP);
    } else if (walk.actor != nullptr) {
      // With VU_WALK_NO_RECURSE a subfolder comes here like a file, but with a trailing slash.
      rc = walk.actor(entryShown.c_str(), isFolder, walk.ctx);
    }
    if (rc != VXEC_OK) return rc;
  }
  // Closed before the folder's own call, whose actor may remove the folder.
  dir.reset();

  if (ownCalls && (flags & VU_WALK_POST_ORDER) != 0) return ownCall(walk, shown);
  return VXEC_OK;
}

/* Removes a file, a symbolic link (not its target) or an empty folder. 0 when
 * it is gone (also when it was gone before); else the code of the system
 * error, whose number goes to *err (0 on success). */
int32_t removePath(const char *path, int *err) {
  *err = 0;
  const std::string target = onDisk(path);
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) return VXEC_OK;
  if ((S_ISDIR(st.st_mode) ? rmdir(target.c_str()) : unlink(target.c_str())) == 0) return VXEC_OK;
  // Saved because the next lstat can overwrite errno. That lstat catches a path that someone else
  // removed in between, which counts as success.
  const int saved = errno;
  if (lstat(target.c_str(), &st) != 0) return VXEC_OK;
  *err = saved;
  return errno2vxec(saved);
}

/* The remover of vuFolderRemove: the first entry that cannot be removed
 * stops the walk with its reason in the last error. */
int32_t removeEntry(trans_chars path, bool, ptr) {
  if (path == nullptr || *path == '\0' || strcmp(path, "/") == 0) return VXEC_INVALID_PARAMETER;
  int err = 0;
  // The walk hands over the NFD form; removePath looks up the spelling on disk again.
  if (removePath(path, &err) != VXEC_OK) {
    return report(failure(VXEC_GENERAL, "failed removing '%s' error: %d - %s", path, err, strerror(err)));
  }
  return VXEC_OK;
}

int32_t countEntry(trans_chars, bool, ptr ctx) {
  ++*static_cast<int32_t *>(ctx);
  return VXEC_OK;
}

/* --- Path texts --------------------------------------------------------------------- */

alloc_chars joinPaths(trans_chars base, trans_chars file) {
  if (base == nullptr && file == nullptr) return nullptr;
  if (base == nullptr) return vuStrDup(file);
  if (file == nullptr) return vuStrDup(base);
  std::string joined(base);
  // An empty base gets the slash as well, so "" and "b" give "/b". A slash at the start of file is
  // not removed: "a" and "/b" give "a//b".
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += file;
  return vuStrDup(joined.c_str());
}

// count must match the arguments passed; one NULL among them makes the whole result NULL.
alloc_chars multiJoin(int32_t count, va_list args) {
  if (count <= 0) return nullptr;
  std::string joined;
  for (int32_t i = 0; i < count; ++i) {
    const char *part = va_arg(args, const char *);
    if (part == nullptr) return nullptr;
    std::string_view p(part);
    // "/a/", "/b/" and "c" become "/a", "b" and "c" and join to "/a/b/c". The first part is not
    // stripped at the front, so an absolute path stays absolute. At most one slash goes from
    // either side.
    if (i > 0 && p.starts_with('/')) p.remove_prefix(1);
    if (p.ends_with('/')) p.remove_suffix(1);
    if (i > 0) joined += '/';
    joined += p;
  }
  return vuStrDup(joined.c_str());
}

}  // namespace

/* --- Tests on paths ------------------------------------------------------------------- */

bool vuIsSymlink(trans_chars path) {
  struct stat st {};
  return path != nullptr && lstat(onDisk(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool vuFileExists(trans_chars path) {
  struct stat st {};
  // stat follows links, so a link with a missing target does not exist here, although vuIsSymlink
  // finds it.
  return path != nullptr && stat(onDisk(path).c_str(), &st) == 0;
}

bool vuIsFile(trans_chars path) {
  struct stat st {};
  return path != nullptr && stat(onDisk(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool vuIsDir(trans_chars path) {
  struct stat st {};
  return path != nullptr && stat(onDisk(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool vuIsExecutable(trans_chars path) {
  struct stat st {};
  // One of the three execute bits is enough, whoever runs the process; a folder with search
  // permission passes too.
  return path != nullptr && stat(onDisk(path).c_str(), &st) == 0 && (st.st_mode & 0111) != 0;
}

/* --- Files ------------------------------------------------------------------------------- */

int vuOpen(trans_chars path, int flags, mode_t mode, int32_t *code) {
  vuClearError();
  int32_t rc = VXEC_OK;
  int fd = 0;
  if (path == nullptr) {
    rc = VXEC_PARAMETER_NOT_SET;
  } else if (flags != 0 && ((flags & O_ACCMODE) == O_RDONLY || mode == 0)) {
    // Flags of 0 ask for plain reading. Other flags must include write access and come with a mode
    // other than 0, even when no file is to be created.
    rc = VXEC_INVALID_PARAMETER;
  } else {
    const std::string target = onDisk(path);
    fd = flags == 0 ? open(target.c_str(), O_RDONLY | O_CLOEXEC) : open(target.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
      rc = errno2vxec(errno);
      // A failed open gives -1, while a parameter error above leaves the result at 0; the code
      // tells the cases apart.
      fd = -1;
    }
  }
  if (code != nullptr) *code = rc;
  return fd;
}

FILE *vuFOpen(trans_chars path, trans_chars mode, int32_t *code) {
  vuClearError();
  int32_t rc = VXEC_OK;
  FILE *stream = nullptr;
  if (path == nullptr || mode == nullptr) {
    rc = VXEC_PARAMETER_NOT_SET;
  } else if ((stream = fopen(onDisk(path).c_str(), mode)) == nullptr) {
    rc = errno2vxec(errno);
  }
  if (code != nullptr) *code = rc;
  return stream;
}

// templ is overwritten in place, so it must be writable, and after the tries it holds the last
// name used. The flags need O_CREAT | O_EXCL for a taken name to be noticed and another one tried.
int vuOpenTmp(char *templ, int flags, mode_t mode, int32_t *code) {
  vuClearError();
  int32_t rc = VXEC_OK;
  char *marker = nullptr;
  if (templ == nullptr) {
    rc = VXEC_PARAMETER_NOT_SET;
  } else if ((flags & O_ACCMODE) == O_RDONLY || mode == 0 ||
             (marker = const_cast<char *>(vuLastSubStr(templ, "^^^"))) == nullptr) {
    rc = VXEC_INVALID_PARAMETER;
  }
  if (rc != VXEC_OK) {
    if (code != nullptr) *code = rc;
    return 0;
  }

  static constexpr char kPool[] = "abcdefghijklmnopqrstuvwxyz";
  vuTimeVal now{};
  vuGetTimeVal(&now);
  const unsigned long v = (static_cast<unsigned long>(now.sec) ^ static_cast<unsigned long>(now.usec)) +
                          g_tmpCounter.fetch_add(1, std::memory_order_relaxed);
  int fd = -1;
  for (unsigned long i = 0; i < 100; ++i) {
    // The letters are the digits of x in base 26, lowest first: 1000 gives 12, 12 and 1, so "mmb".
    // 123 shares no factor with 26, so the steps do not fall back on a name already tried.
    const unsigned long x = v + 123 * i;
    marker[0] = kPool[x % 26];
    marker[1] = kPool[(x / 26) % 26];
    marker[2] = kPool[(x / 676) % 26];
    fd = vuOpen(templ, flags, mode, &rc);
    if (fd > 0 || rc != VXEC_FILE_EXISTS) break;
  }
  if (code != nullptr) *code = rc;
  return fd;
}

// A single system call: it may write less than length, and the caller handles that and an
// interruption.
vusize_s vuWrite(int fd, trans_ptr buffer, vusize length) { return write(fd, buffer, length); }

int32_t vuDiskFree(trans_chars path, uint64_t *total, uint64_t *available) {
  if (path == nullptr || (total == nullptr && available == nullptr)) return VXEC_PARAMETER_NOT_SET;
  struct statvfs fs {};
  const bool ok = statvfs(onDisk(path).c_str(), &fs) == 0;
  if (total != nullptr) *total = ok ? static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize : 0;
  // f_bavail leaves out blocks reserved for privileged users. The count is in units of f_frsize:
  // 1,000 blocks of 4,096 give 4,096,000 bytes.
  if (available != nullptr) *available = ok ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
  return ok ? VXEC_OK : VXEC_CANT_OPEN_FILE;
}

int32_t vuStat(trans_chars path, vuStat_t *st) {
  vuClearError();
  if (path == nullptr || st == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (stat(onDisk(path).c_str(), st) == 0) return VXEC_OK;
  const int err = errno;
  // A missing path is an ordinary answer and sets no last error text; other failures do.
  if (err == ENOENT || err == ENOTDIR) return VXEC_FILE_NOT_FOUND;
  return report(failure(VXEC_CANT_OPEN_FILE, "failed accessing '%s' errno: %d - %s", path, err, strerror(err)));
}

uint64_t vuFileSize(trans_chars path, int32_t *code) {
  vuStat_t st{};
  const int32_t rc = vuStat(path, &st);
  if (code != nullptr) *code = rc;
  // 0 stands for an empty file as well as for a failure, so a caller that must tell them apart
  // passes code.
  return rc == VXEC_OK ? static_cast<uint64_t>(st.st_size) : 0;
}

sec_t vuFileUtcTime(trans_chars path, int32_t *code) {
  vuStat_t st{};
  const int32_t rc = vuStat(path, &st);
  if (code != nullptr) *code = rc;
  return rc == VXEC_OK ? static_cast<sec_t>(st.st_mtime) : 0;
}

int32_t vuFileSetUtcTime(trans_chars path, sec_t seconds) {
  if (path == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Access and modification time both get the value, with no fraction of a second.
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(AT_FDCWD, onDisk(path).c_str(), times, 0) != 0) return errno2vxec(errno);
  return VXEC_OK;
}

namespace {

Status getContents(const char *path, alloc_chars *contents, vusize *length) {
  const std::string source = onDisk(path);
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) return {VXEC_FILE_NOT_FOUND, {}};
  if (!S_ISREG(st.st_mode)) return failure(VXEC_INVALID_PARAMETER, "File '%s' is not a regular file to read", path);
  Fd fd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return failure(errno2vxec(err), "Failed to open file '%s' errno: %d - %s", path, err, strerror(err));
  }
  if (fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return failure(VXEC_CANT_OPEN_FILE, "Failed to get attributes of file '%s': errno: %d - %s", path, err,
                   strerror(err));
  }
  // The size comes from the open descriptor. Bytes appended later are left out; a file that shrank
  // ends the loop at n == 0, and length gets what was really read.
  const auto size = static_cast<vusize>(st.st_size);
  // malloc directly, so a file too large for memory gives VXEC_OUT_OF_MEMORY instead of ending the
  // process as vuMallocSize does.
  Text buffer(static_cast<char *>(malloc(size + 1)));
  if (buffer == nullptr) {
    return failure(VXEC_OUT_OF_MEMORY, "Could not allocate %lu bytes to read file \u201c%s\u201d",
                   static_cast<unsigned long>(size + 1), path);
  }
  vusize got = 0;
  while (got < size) {
    const vusize want = std::min<vusize>(size - got, 0xFFFFFFFFu);
    const ssize_t n = read(fd.get(), buffer.get() + got, want);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return failure(VXEC_CANT_OPEN_FILE, "Failed to read from file '%s' errno: %d - %s", path, err, strerror(err));
    }
    if (n == 0) break;
    got += static_cast<vusize>(n);
  }
  // The extra byte holds a zero that length does not count. Contents with zero bytes of their own
  // can be measured only by length.
  buffer.get()[got] = '\0';
  if (length != nullptr) *length = got;
  *contents = buffer.release();
  return {};
}

}  // namespace

int32_t vuFileGetContents(trans_chars path, alloc_chars *contents, vusize *length) {
  vuClearError();
  if (path == nullptr || contents == nullptr) return VXEC_PARAMETER_NOT_SET;
  *contents = nullptr;
  if (length != nullptr) *length = 0;
  return report(getContents(path, contents, length));
}

int32_t vuFileSetContents(trans_chars path, trans_chars contents, vusize length) {
  // The umask cuts 0666 for a new file; an existing regular file keeps its permission bits.
  return vuFileSetContentsMode(path, contents, length, 0666);
}

int32_t vuFileSetContentsMode(trans_chars path, trans_chars contents, vusize length, mode_t mode) {
  vuClearError();
  if (path == nullptr) return VXEC_PARAMETER_NOT_SET;
  return report(setContents(path, contents, length, mode & 0777));
}

int32_t vuFileCopy(trans_chars source, trans_chars destination) {
  vuClearError();
  if (source == nullptr || destination == nullptr) return VXEC_PARAMETER_NOT_SET;
  return report(copyFile(source, destination));
}

bool vuIsTemporaryName(trans_chars name) {
  if (name == nullptr || name[0] != '.') return false;
  const std::string_view entry(name);
  constexpr size_t kMark = sizeof kTmpMark - 1;
  if (entry.size() < 1 + kMark + kTmpRandomDigits) return false;
  // ".a.vxtmp-0123456789ab" has 21 characters, so mark is 21 - 12 - 7 = 2. The prefix is rebuilt
  // as ".a.vxtmp-", and isTemporaryOf applies the same test as the cleanup.
  const size_t mark = entry.size() - kTmpRandomDigits - kMark;
  return isTemporaryOf(entry, std::string(entry.substr(0, mark)) + kTmpMark);
}

bool vuRemoveOrphanTemporary(trans_chars folder, trans_chars name) {
  if (folder == nullptr || !vuIsTemporaryName(name)) return false;
  return removeOrphan(std::string(folder) + "/" + name);
}

int32_t vuFileRename(trans_chars oldPath, trans_chars newPath) {
  vuClearError();
  return report(renameFile(oldPath, newPath, true));
}

int32_t vuFileTryRename(trans_chars oldPath, trans_chars newPath) {
  vuClearError();
  return report(renameFile(oldPath, newPath, false));
}

int32_t vuFileRemove(trans_chars path) {
  vuClearError();
  if (path == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_DBUG, "delete '%s'", path);
  int err = 0;
  const int32_t rc = removePath(path, &err);
  // Put back for the caller, since calls after the failed removal may have changed errno. No last
  // error text is written for the failure.
  if (err != 0) errno = err;
  return rc;
}

/* --- Folders ------------------------------------------------------------------------------ */

int32_t vuFolderWalk(trans_chars folder, int32_t flags, entryMgr actor, ptr ctx) {
  return vuFilteredFolderWalk(folder, flags, nullptr, actor, ctx);
}

int32_t vuFilteredFolderWalk(trans_chars folder, int32_t flags, entryFilter filter, entryMgr actor, ptr ctx) {
  vuClearError();
  if (folder == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::string disk = onDisk(folder);
  if (disk.empty() || disk.back() != '/') disk += '/';
  struct stat st {};
  // A missing folder is an empty walk, not an error. stat follows links, so the top folder may be
  // given as a link, unlike the folders below it.
  if (stat(disk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return VXEC_OK;
  std::string shown = nfd(folder);
  if (shown.empty() || shown.back() != '/') shown += '/';
  return walkFolder(Walk{filter, actor, ctx}, disk, shown, flags);
}

int32_t vuFolderEntries(trans_chars folder) {
  int32_t count = 0;
  // VU_WALK_PRE_ORDER adds the call for the folder itself: an empty folder gives 1, one with two
  // entries 3, a missing one 0.
  vuFolderWalk(folder, VU_WALK_PRE_ORDER | VU_WALK_NO_RECURSE, countEntry, &count);
  return count;
}

int32_t vuFolderRemove(trans_chars folder) {
  vuClearError();
  if (folder != nullptr) VU_LOG(VU_LOG_DBUG, "delete '%s'", folder);
  if (folder == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (*folder == '\0' || strcmp(folder, "/") == 0) return VXEC_INVALID_PARAMETER;
  const std::string target = onDisk(folder);
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) return VXEC_OK;
  // lstat does not follow links, so for a link to a folder only the link goes and the folder's
  // contents stay.
  if (!S_ISDIR(st.st_mode)) return vuFileRemove(folder);
  // Post-order, because rmdir needs a folder to be empty by its turn.
  return vuFolderWalk(folder, VU_WALK_POST_ORDER, removeEntry, nullptr);
}

int32_t vuMkdir(trans_chars path, mode_t mode, bool deep) {
  vuClearError();
  if (path == nullptr || *path == '\0') return VXEC_PARAMETER_NOT_SET;
  if (vuIsDir(path)) return VXEC_OK;
  if (mode == 0) return VXEC_INVALID_PARAMETER;
  // A copy, because vuMkdirRecurse writes into its path. A trailing slash is dropped, or the last
  // part would be empty.
  std::string writable(path);
  if (writable.size() > 1 && writable.back() == '/') writable.pop_back();
  return vuMkdirRecurse(writable.data(), mode, deep);
}

int32_t vuMkdirRecurse(char *path, mode_t mode, bool deep) {
  if (path == nullptr) return VXEC_PARAMETER_NOT_SET;
  const std::string target = onDisk(path);
  struct stat st {};
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return VXEC_OK;
    if (S_ISREG(st.st_mode)) return VXEC_FILE_EXISTS;
  }
  char *slash = strrchr(path, '/');
  // A bare name without a slash ends here; a folder in the current one has to be given as
  // "./name".
  if (slash == nullptr) return VXEC_GENERAL;

  if (slash != path) {
    *slash = '\0';
    int32_t rc = VXEC_OK;
    // The path is cut at its last slash, so the same buffer names the parent, and it is whole
    // again before the function returns. For "/a/b/c" with only "/a" present and deep set, the
    // inner call for "/a/b" finds "/a" and makes b, then this one makes c.
    if (!vuIsDir(path)) rc = deep ? vuMkdirRecurse(path, mode, deep) : VXEC_FILE_NOT_FOUND;
    *slash = '/';
    if (rc != VXEC_OK) return rc;
  }
  // Another process may have made the folder since the first test, which counts as success.
  if (mkdir(target.c_str(), mode) != 0) return vuIsDir(target.c_str()) ? VXEC_OK : VXEC_CANT_WRITE;
  return VXEC_OK;
}

/* --- Path texts --------------------------------------------------------------------------- */

alloc_chars vuDirName(trans_chars path) {
  if (path == nullptr) return nullptr;
  const char *slash = strrchr(path, '/');
  // "a/b/c" gives "a/b". Without a slash the result is NULL, where vu::folderOf gives ".".
  return slash == nullptr ? nullptr : vuStrNDup(path, static_cast<vusize>(slash - path));
}

perm_chars vuBaseName(perm_chars path) {
  if (path == nullptr) return nullptr;
  const char *slash = strrchr(path, '/');
  // Points into path and lives only as long as it does; after a trailing slash it is the empty
  // text.
  return slash == nullptr ? path : slash + 1;
}

perm_chars vuFileExtension(perm_chars path) {
  if (path == nullptr || *path == '\0') return nullptr;
  const char *name = vuBaseName(path);
  const char *dot = strrchr(name, '.');
  // Only the name is searched, so a dot in a folder does not count. "a.tar.gz" gives "gz";
  // ".profile" and "name." give NULL.
  if (dot == nullptr || dot == name || dot[1] == '\0') return nullptr;
  return dot + 1;
}

alloc_chars vuFullPath(trans_chars path) {
  if (path != nullptr && *path == '/') return vuStrDup(path);
  char cwd[1024] = {};
  // getcwd fails when the path does not fit the buffer, and on Linux it may give a text without a
  // leading slash for a folder outside the process's root.
  if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') {
    vuSetError("invalid current directory '%s'", cwd);
    return nullptr;
  }
  // The parts are only joined: ".." and symbolic links stay unresolved.
  return path == nullptr ? vuStrDup(cwd) : joinPaths(cwd, path);
}

alloc_chars vuPathJoin(trans_chars base, trans_chars file) { return joinPaths(base, file); }

alloc_chars vuPathJoinNative(trans_chars base, trans_chars file) { return joinPaths(base, file); }

alloc_chars vuPathMultiJoin(int32_t count, ...) {
  va_list args;
  va_start(args, count);
  char *joined = multiJoin(count, args);
  va_end(args);
  return joined;
}

alloc_chars vuPathMultiJoinNative(int32_t count, ...) {
  va_list args;
  va_start(args, count);
  char *joined = multiJoin(count, args);
  va_end(args);
  return joined;
}

// The result can be opened as a folder even without a folder part: "name" gives ".", "/name" gives
// "/" and "a/name" gives "a".
std::string vu::folderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

// The result is a view into path, so the text behind path must outlive it.
std::string_view vu::nameOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Unlike folderOf, gives the text before the last slash as it stands: empty for "name" and for
// "/name".
std::string vu::folderPart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}
