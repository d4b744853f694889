/*
 * Files, paths and folder walks on POSIX calls. See vu_file.h for the rules
 * on name forms and atomic replacement.
 */
#include "vu_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vu_unicode.h"

namespace {

constexpr vusize kCopyPiece = 4096;
constexpr const char kTmpSuffix[] = ".^^^";

std::atomic<unsigned long> g_tmpCounter{0};

using Text = vu::UniqueText;

/* Closes a descriptor when it goes out of scope. */
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ > 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool exists(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0;
}

/* The path as it stands on disk: as given when it exists (or cannot have
 * another form), else its NFC form, else its NFD form, else as given. */
std::string onDisk(const char *path) {
  if (isAscii(path) || exists(path)) return path;
  for (auto form : {vuStrFromNfd, vuStrToNfd}) {
    Text other(form(path));
    if (other != nullptr && strcmp(other.get(), path) != 0 && exists(other.get())) return other.get();
  }
  return path;
}

std::string nfd(std::string_view path) {
  if (isAscii(path)) return std::string(path);
  Text converted(vuStrToNfd(std::string(path).c_str()));
  return converted == nullptr ? std::string(path) : std::string(converted.get());
}

bool writeAll(int fd, const char *data, vusize length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<vusize>(n);
  }
  return true;
}

/* Opens the temporary file beside `target` for an atomic replacement. When
 * the target exists, the temporary file takes its permissions before it holds
 * any data, so a file of secrets never becomes readable to others. */
int openTemporaryBeside(const std::string &target, std::string &tmpName, int32_t *code) {
  std::string templ = target + kTmpSuffix;
  const int fd = vuOpenTmp(templ.data(), O_CREAT | O_EXCL | O_RDWR, 0666, code);
  tmpName = templ;
  struct stat old {};
  if (fd > 0 && stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
  return fd;
}

/* Flushes and closes the temporary file and renames it onto `target`;
 * removes it when anything fails. */
int32_t commitTemporary(Fd &fd, const std::string &tmpName, const std::string &target) {
  if (fsync(fd.get()) != 0) {
    vuSetError("Failed to write file '%s' errno: %d - %s", tmpName.c_str(), errno, strerror(errno));
    fd.reset();
    unlink(tmpName.c_str());
    return VXEC_CANT_WRITE;
  }
  fd.reset();
  if (rename(tmpName.c_str(), target.c_str()) != 0) {
    vuSetError("Failed to rename file '%s' to '%s' errno: %d - %s", tmpName.c_str(), target.c_str(), errno,
               strerror(errno));
    unlink(tmpName.c_str());
    return VXEC_CANT_WRITE;
  }
  return VXEC_OK;
}

/* Exclusive rename; where the file system refuses the flag, a hard link and
 * an unlink, which refuse an existing target just the same. */
int renameNoReplace(const char *from, const char *to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  if (link(from, to) != 0) return -1;
  return unlink(from);
}

int32_t renameFile(trans_chars oldPath, trans_chars newPath, bool replace) {
  vuClearError();
  if (oldPath == nullptr || newPath == nullptr) return VXEC_PARAMETER_NOT_SET;
  const std::string from = onDisk(oldPath);
  const std::string to = onDisk(newPath);
  const int rc = replace ? rename(from.c_str(), to.c_str()) : renameNoReplace(from.c_str(), to.c_str());
  if (rc != 0) {
    vuSetError("Failed to rename file '%s' to '%s' errno: %d - %s", oldPath, to.c_str(), errno, strerror(errno));
    return VXEC_CANT_WRITE;
  }
  return VXEC_OK;
}

/* --- Folder walk ------------------------------------------------------------------- */

struct Walk {
  entryFilter filter;
  entryMgr actor;
  ptr ctx;
};

bool entryIsFolder(const std::string &folder, const struct dirent *entry) {
  if (entry->d_type == DT_DIR) return true;
  if (entry->d_type != DT_UNKNOWN) return false;
  struct stat st {};
  return lstat((folder + entry->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* The folder's own call, before or after its entries. */
int32_t ownCall(const Walk &walk, const std::string &shown) {
  if (walk.filter != nullptr) {
    const std::string withoutSlash = shown.substr(0, shown.size() - 1);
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
      rc = walkFolder(walk, disk + std::string(name) + '/', entryShown, flags & ~VU_WALK_SKIP_TOP);
    } else if (walk.actor != nullptr) {
      rc = walk.actor(entryShown.c_str(), isFolder, walk.ctx);
    }
    if (rc != VXEC_OK) return rc;
  }
  dir.reset();

  if (ownCalls && (flags & VU_WALK_POST_ORDER) != 0) return ownCall(walk, shown);
  return VXEC_OK;
}

int32_t removeEntry(trans_chars path, bool, ptr) {
  if (path == nullptr || *path == '\0' || strcmp(path, "/") == 0) return VXEC_INVALID_PARAMETER;
  const int32_t rc = vuFileRemove(path);
  if (rc != VXEC_OK && exists(onDisk(path).c_str())) {
    vuSetError("failed removing '%s' error: %d - %s", path, errno, strerror(errno));
    return VXEC_GENERAL;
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
  if (joined.empty() || joined.back() != '/') joined += '/';
  joined += file;
  return vuStrDup(joined.c_str());
}

alloc_chars multiJoin(int32_t count, va_list args) {
  if (count <= 0) return nullptr;
  std::string joined;
  for (int32_t i = 0; i < count; ++i) {
    const char *part = va_arg(args, const char *);
    if (part == nullptr) return nullptr;
    std::string_view p(part);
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
    rc = VXEC_INVALID_PARAMETER;
  } else {
    const std::string target = onDisk(path);
    fd = flags == 0 ? open(target.c_str(), O_RDONLY | O_CLOEXEC) : open(target.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
      rc = errno2vxec(errno);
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

vusize_s vuWrite(int fd, trans_ptr buffer, vusize length) { return write(fd, buffer, length); }

int32_t vuDiskFree(trans_chars path, uint64_t *total, uint64_t *available) {
  if (path == nullptr || (total == nullptr && available == nullptr)) return VXEC_PARAMETER_NOT_SET;
  struct statvfs fs {};
  const bool ok = statvfs(onDisk(path).c_str(), &fs) == 0;
  if (total != nullptr) *total = ok ? static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize : 0;
  if (available != nullptr) *available = ok ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
  return ok ? VXEC_OK : VXEC_CANT_OPEN_FILE;
}

int32_t vuStat(trans_chars path, vuStat_t *st) {
  vuClearError();
  if (path == nullptr || st == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (stat(onDisk(path).c_str(), st) == 0) return VXEC_OK;
  if (errno == ENOENT || errno == ENOTDIR) return VXEC_FILE_NOT_FOUND;
  vuSetError("failed accessing '%s' errno: %d - %s", path, errno, strerror(errno));
  return VXEC_CANT_OPEN_FILE;
}

uint64_t vuFileSize(trans_chars path, int32_t *code) {
  vuStat_t st{};
  const int32_t rc = vuStat(path, &st);
  if (code != nullptr) *code = rc;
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
  if (seconds < 0) return VXEC_INVALID_PARAMETER;
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (utimensat(AT_FDCWD, onDisk(path).c_str(), times, 0) != 0) return errno2vxec(errno);
  return VXEC_OK;
}

int32_t vuFileGetContents(trans_chars path, alloc_chars *contents, vusize *length) {
  vuClearError();
  if (path == nullptr || contents == nullptr) return VXEC_PARAMETER_NOT_SET;
  *contents = nullptr;
  if (length != nullptr) *length = 0;

  const std::string source = onDisk(path);
  struct stat st {};
  if (stat(source.c_str(), &st) != 0) return VXEC_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) {
    vuSetError("File '%s' is not a regular file to read", path);
    return VXEC_INVALID_PARAMETER;
  }
  Fd fd(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    vuSetError("Failed to open file '%s' errno: %d - %s", path, errno, strerror(errno));
    return errno2vxec(errno);
  }
  if (fstat(fd.get(), &st) != 0) {
    vuSetError("Failed to get attributes of file '%s': errno: %d - %s", path, errno, strerror(errno));
    return VXEC_CANT_OPEN_FILE;
  }
  const auto size = static_cast<vusize>(st.st_size);
  Text buffer(static_cast<char *>(malloc(size + 1)));
  if (buffer == nullptr) {
    vuSetError("Could not allocate %lu bytes to read file \u201c%s\u201d", static_cast<unsigned long>(size + 1), path);
    return VXEC_OUT_OF_MEMORY;
  }
  vusize got = 0;
  while (got < size) {
    const vusize want = std::min<vusize>(size - got, 0xFFFFFFFFu);
    const ssize_t n = read(fd.get(), buffer.get() + got, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      vuSetError("Failed to read from file '%s' errno: %d - %s", path, errno, strerror(errno));
      return VXEC_CANT_OPEN_FILE;
    }
    if (n == 0) break;
    got += static_cast<vusize>(n);
  }
  buffer.get()[got] = '\0';
  if (length != nullptr) *length = got;
  *contents = buffer.release();
  return VXEC_OK;
}

int32_t vuFileSetContents(trans_chars path, trans_chars contents, vusize length) {
  vuClearError();
  if (path == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (contents == nullptr) length = 0;
  if (contents != nullptr && length == static_cast<vusize>(-1)) length = strlen(contents);

  const std::string target = onDisk(path);
  std::string tmpName;
  int32_t rc = VXEC_OK;
  Fd fd(openTemporaryBeside(target, tmpName, &rc));
  if (fd.get() <= 0) {
    vuSetError("could not open '%s' ec: %d", tmpName.c_str(), rc);
    return rc;
  }
  if (!writeAll(fd.get(), contents, length)) {
    vuSetError("Failed to write file '%s' errno: %d - %s", tmpName.c_str(), errno, strerror(errno));
    fd.reset();
    unlink(tmpName.c_str());
    return VXEC_CANT_WRITE;
  }
  return commitTemporary(fd, tmpName, target);
}

int32_t vuFileCopy(trans_chars source, trans_chars destination) {
  vuClearError();
  if (source == nullptr || destination == nullptr) return VXEC_PARAMETER_NOT_SET;
  const std::string from = onDisk(source);
  struct stat st {};
  if (stat(from.c_str(), &st) != 0) return VXEC_FILE_NOT_FOUND;
  if (!S_ISREG(st.st_mode)) {
    vuSetError("File '%s' is not a regular file to read", source);
    return VXEC_INVALID_PARAMETER;
  }
  Fd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    vuSetError("Failed to open file '%s' errno: %d - %s", source, errno, strerror(errno));
    return errno2vxec(errno);
  }
  const std::string target = onDisk(destination);
  std::string tmpName;
  int32_t rc = VXEC_OK;
  Fd out(openTemporaryBeside(target, tmpName, &rc));
  if (out.get() <= 0) {
    vuSetError("could not open '%s' ec: %d", tmpName.c_str(), rc);
    return rc;
  }

  thread_local char piece[kCopyPiece];
  for (;;) {
    const ssize_t n = read(in.get(), piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      vuSetError("Failed to read from file '%s' errno: %d - %s", source, errno, strerror(errno));
      rc = VXEC_CANT_OPEN_FILE;
    } else if (n > 0 && !writeAll(out.get(), piece, static_cast<vusize>(n))) {
      vuSetError("Failed to write file '%s' errno: %d - %s", tmpName.c_str(), errno, strerror(errno));
      rc = VXEC_CANT_WRITE;
    }
    if (rc != VXEC_OK) {
      out.reset();
      unlink(tmpName.c_str());
      return rc;
    }
    if (n == 0) break;
  }
  in.reset();
  return commitTemporary(out, tmpName, target);
}

int32_t vuFileRename(trans_chars oldPath, trans_chars newPath) { return renameFile(oldPath, newPath, true); }

int32_t vuFileTryRename(trans_chars oldPath, trans_chars newPath) { return renameFile(oldPath, newPath, false); }

int32_t vuFileRemove(trans_chars path) {
  vuClearError();
  if (path == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_DBUG, "delete '%s'", path);
  const std::string target = onDisk(path);
  struct stat st {};
  if (lstat(target.c_str(), &st) != 0) return VXEC_OK;
  const int rc = S_ISDIR(st.st_mode) ? rmdir(target.c_str()) : unlink(target.c_str());
  if (rc == 0) return VXEC_OK;
  const int err = errno;
  if (lstat(target.c_str(), &st) != 0) return VXEC_OK;
  errno = err;
  return errno2vxec(err);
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
  if (stat(disk.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return VXEC_OK;
  std::string shown = nfd(folder);
  if (shown.empty() || shown.back() != '/') shown += '/';
  return walkFolder(Walk{filter, actor, ctx}, disk, shown, flags);
}

int32_t vuFolderEntries(trans_chars folder) {
  int32_t count = 0;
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
  if (!S_ISDIR(st.st_mode)) return vuFileRemove(folder);
  return vuFolderWalk(folder, VU_WALK_POST_ORDER, removeEntry, nullptr);
}

int32_t vuMkdir(trans_chars path, mode_t mode, bool deep) {
  vuClearError();
  if (path == nullptr || *path == '\0') return VXEC_PARAMETER_NOT_SET;
  if (vuIsDir(path)) return VXEC_OK;
  if (mode == 0) return VXEC_INVALID_PARAMETER;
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
  if (slash == nullptr) return VXEC_GENERAL;

  if (slash != path) {
    *slash = '\0';
    int32_t rc = VXEC_OK;
    if (!vuIsDir(path)) rc = deep ? vuMkdirRecurse(path, mode, deep) : VXEC_FILE_NOT_FOUND;
    *slash = '/';
    if (rc != VXEC_OK) return rc;
  }
  if (mkdir(target.c_str(), mode) != 0) return vuIsDir(target.c_str()) ? VXEC_OK : VXEC_CANT_WRITE;
  return VXEC_OK;
}

/* --- Path texts --------------------------------------------------------------------------- */

alloc_chars vuDirName(trans_chars path) {
  if (path == nullptr) return nullptr;
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? nullptr : vuStrNDup(path, static_cast<vusize>(slash - path));
}

perm_chars vuBaseName(perm_chars path) {
  if (path == nullptr) return nullptr;
  const char *slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

perm_chars vuFileExtension(perm_chars path) {
  if (path == nullptr || *path == '\0') return nullptr;
  const char *name = vuBaseName(path);
  const char *dot = strrchr(name, '.');
  if (dot == nullptr || dot == name || dot[1] == '\0') return nullptr;
  return dot + 1;
}

alloc_chars vuFullPath(trans_chars path) {
  if (path != nullptr && *path == '/') return vuStrDup(path);
  char cwd[1024] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') {
    vuSetError("invalid current directory '%s'", cwd);
    return nullptr;
  }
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
