/*
 * Placing downloaded files (kx_place.h): the checks of the cached object,
 * the version state, the test whether the local file carries changes not
 * yet posted, the copy beside the target and the move that never loses the
 * user's file.
 */
#include "kx_place.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_fetch.h"
#include "kx_files.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_events.h"
#include "kx_pull.h"
#include "kx_room.h"
#include "kx_strings.h"
#include "kx_upload.h"
#include "kx_versions.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_status.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

std::atomic<PlaceMovedHook> gPlaceMovedHook{nullptr};

std::string folderOf(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

/* Flushes a folder's entries (after a rename in it). */
void syncFolder(const std::string &folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (fsync(fd) != 0) VU_LOG(VU_LOG_VERB, "fsync of folder %s failed errno: %d", folder.c_str(), errno);
  close(fd);
}

bool exists(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

/* The target must stay inside the box: every folder from the box folder
 * down to the target's own is a real folder (never a symbolic link), and an
 * existing target is a regular file. Missing folders are left to the copy,
 * which then fails. */
bool targetInsideBox(const std::string &root, const dlReq *r) {
  std::string path = root;
  std::string rest = r->boxPath;
  for (;;) {
    const size_t slash = rest.find('/');
    const std::string part = rest.substr(0, slash);
    path += "/" + part;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return true;
    if (slash == std::string::npos) return S_ISREG(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;
    rest = rest.substr(slash + 1);
  }
}

/* Removes a left-over temporary copy; anything else under that name is not
 * ours and stays. */
void removeRegular(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) vuFileRemove(path.c_str());
}

/* A name beside `path`: `name` in the same folder. */
std::string besides(const std::string &path, const std::string &name) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

/* The name of a placing temporary of file `fileId`: hidden and short
 * whatever the length of the file's own name, so it fits beside any name
 * the file system allows. */
std::string temporaryName(int64_t fileId, const char *suffix) {
  /* Built by appending: a release build's string-overlap check (-Wrestrict)
   * misreads a prepended "." as an overlapping copy. */
  std::string name(1, '.');
  name += std::to_string(fileId);
  name += suffix;
  return name;
}

/* The journal of the placing under way: the target, the new content's
 * copy beside it, the old target's backup, the old content's and the new
 * content's SHA-1, one per line, and a sixth line with the version placed
 * and how far its move came: "<version id> moving" until the new content
 * is in place, then "<version id> placed" (the words are of one length, so
 * the record is rewritten whole over itself). It is written before the
 * copy and cleared once the rows say the version is placed, so that a
 * placing cut short by a kill is put right at the next start
 * (recoverPlacing): a version that was in place is the file's then, even
 * when the user has moved or deleted the file since. Only a dying process
 * needs it, and the system keeps what a process wrote, so it is not
 * flushed.
 *
 * The file stays open on the download thread from one placing to the next:
 * a record is written over the start of the file and cleared by an empty
 * first line, instead of a file made and deleted for every placing. Bytes
 * of a longer earlier record after the sixth line are never read. A write
 * within the first page is whole or not done when the process is killed;
 * before a longer record the file is emptied, so a cut write leaves fewer
 * than five lines, which name nothing. A record of five lines (no version
 * line) names a placing whose move is known only from what the target
 * holds. */
struct Journal {
  std::string target, copy, backup, oldSum, newSum;
  int64_t versionId = 0; /* 0: the record has no version line */
  bool moved = false;    /* the new content was moved into place */
};

constexpr char kJournalMoving[] = "moving";
constexpr char kJournalPlaced[] = "placed";
static_assert(sizeof kJournalMoving == sizeof kJournalPlaced, "a record is rewritten over itself");

std::string journalPath(settings *ctx) { return configOf(ctx).configDir + "/placing"; }

constexpr size_t kJournalWholeWrite = 4096;

struct JournalFile {
  std::string path;
  vu::Fd fd;
  bool armed = false; /* holds a record not yet cleared */
};
thread_local JournalFile tJournal;

/* Frees the journal's name of anything that is no regular file: a folder
 * (someone else's, with whatever it holds) is moved aside under the first
 * free name "placing.aside", "placing.aside.2", ...; anything else (a link,
 * a pipe) is removed. True when the name is free or a regular file; false
 * with the reason left in the thread's error text. */
bool freeJournalName(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) {
    VU_LOG(VU_LOG_WARN, "%s is no file of placing's: removed", path.c_str());
    return vuFileRemove(path.c_str()) == VXEC_OK;
  }
  for (int i = 1; i <= 100; ++i) {
    std::string aside = path + ".aside";
    if (i > 1) aside.append(".").append(std::to_string(i));
    if (vuFileTryRename(path.c_str(), aside.c_str()) == VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "the folder %s took the placing journal's name: moved aside to %s", path.c_str(),
             aside.c_str());
      return true;
    }
    if (!exists(aside)) break;
  }
  tkSetErrorText("the folder %s takes the placing journal's name and cannot be moved aside errno: %d", path.c_str(),
                 errno);
  return false;
}

vu::Fd openJournalFile(const std::string &path) {
  vu::Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    errno = EISDIR;
  }
  return fd;
}

/* The calling thread's open journal of `ctx`, opened (again) when it is
 * another instance's or the file was deleted meanwhile (recoverPlacing).
 * Something else under the journal's name is put out of the way first. */
JournalFile *openJournal(settings *ctx) {
  const std::string path = journalPath(ctx);
  if (tJournal.fd && tJournal.path == path) {
    struct stat st {};
    if (fstat(tJournal.fd.get(), &st) == 0 && st.st_nlink > 0) return &tJournal;
  }
  tJournal.fd = openJournalFile(path);
  if (!tJournal.fd && freeJournalName(path)) tJournal.fd = openJournalFile(path);
  tJournal.path = path;
  tJournal.armed = false;
  return tJournal.fd ? &tJournal : nullptr;
}

bool writeAt(int fd, const std::string &text) {
  return pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

void writeJournal(settings *ctx, const Journal &j) {
  const std::string text = j.target + "\n" + j.copy + "\n" + j.backup + "\n" + j.oldSum + "\n" + j.newSum + "\n" +
                           std::to_string(j.versionId) + " " + (j.moved ? kJournalPlaced : kJournalMoving) + "\n";
  clearReason();
  JournalFile *f = openJournal(ctx);
  if (f == nullptr || (text.size() > kJournalWholeWrite && ftruncate(f->fd.get(), 0) != 0) ||
      !writeAt(f->fd.get(), text)) {
    const int err = errno;
    VU_LOG(VU_LOG_WARN, "cannot write the placing journal errno: %d%s", err,
           because(failureFromLastError(VXEC_CANT_WRITE)).c_str());
    return;
  }
  f->armed = true;
}

/* The placing is decided: the journal names nothing any more. */
void clearJournal(settings *ctx) {
  if (!tJournal.armed || tJournal.path != journalPath(ctx)) return;
  tJournal.armed = false;
  if (!writeAt(tJournal.fd.get(), "\n")) VU_LOG(VU_LOG_WARN, "cannot clear the placing journal errno: %d", errno);
}

/* What the journal file holds at start. */
enum class JournalRead {
  Nothing, /* no file, or a cleared one */
  Record,  /* five lines naming a placing, and its version line */
  Damaged, /* anything else: cut short, not a regular file, too long */
};

/* A record is five lines of at most a path each and the version line;
 * what lies beyond is not read. */
constexpr size_t kJournalMaxRead = 5 * 4096 + 5 + 32;

/* The version line of a record ("<id> moving" or "<id> placed"), into
 * j->versionId and j->moved; false when `line` is none. */
bool readVersionLine(std::string_view line, Journal *j) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 19 || line[0] == '0') return false;
  int64_t id = 0;
  for (const char c : line.substr(0, space)) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + (c - '0');
  }
  const std::string_view stage = line.substr(space + 1);
  if (stage != kJournalMoving && stage != kJournalPlaced) return false;
  j->versionId = id;
  j->moved = stage == kJournalPlaced;
  return true;
}

JournalRead readJournal(settings *ctx, Journal *j) {
  /* Not through a link, and never blocking on a special file. */
  vu::Fd fd(open(journalPath(ctx).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return errno == ENOENT ? JournalRead::Nothing : JournalRead::Damaged;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return JournalRead::Damaged;
  std::string text(kJournalMaxRead, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return JournalRead::Damaged;
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  text.resize(length);
  /* Cleared: an empty first line, whatever an earlier record left after it. */
  if (text.empty() || text[0] == '\n') return JournalRead::Nothing;
  std::string lines[5];
  size_t at = 0;
  for (std::string &line : lines) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return JournalRead::Damaged; /* cut short */
    line = text.substr(at, end - at);
    at = end + 1;
  }
  *j = {lines[0], lines[1], lines[2], lines[3], lines[4]};
  if (j->target.empty() || j->copy.empty() || j->backup.empty()) return JournalRead::Damaged;
  /* Without its version line the record is one of five lines. */
  if (const size_t end = text.find('\n', at); end != std::string::npos) {
    readVersionLine(std::string_view(text).substr(at, end - at), j);
  }
  return JournalRead::Record;
}

/* A SHA-1 as the journal holds it: empty, or 40 hexadecimal digits. */
bool journalSum(const std::string &sum) {
  if (sum.empty()) return true;
  if (sum.size() != 40) return false;
  for (const char c : sum) {
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

/* The file id in a temporary's name "." <id> <suffix>, or empty when `name`
 * is not such a name: the id as placing writes it, decimal without a
 * leading zero. */
std::string temporaryId(std::string_view name, std::string_view suffix) {
  if (name.size() <= suffix.size() + 1 || name[0] != '.' || !name.ends_with(suffix)) return std::string();
  const std::string_view id = name.substr(1, name.size() - 1 - suffix.size());
  if (id.size() > 19 || id[0] == '0') return std::string();
  for (const char c : id) {
    if (c < '0' || c > '9') return std::string();
  }
  return std::string(id);
}

/* True when `a` and `b` may name one file: equal once "." parts, doubled
 * slashes and ".." are spelled out, ignoring case (a box root may lie on a
 * file system that does). */
bool sameName(const std::string &a, const std::string &b) {
  const std::string na = std::filesystem::path(a).lexically_normal().string();
  const std::string nb = std::filesystem::path(b).lexically_normal().string();
  return strcasecmp(na.c_str(), nb.c_str()) == 0;
}

/* Why the journal's record must not be obeyed, or empty when it may be.
 * Only placing writes the journal, but a damaged or foreign one must not
 * move or remove a file anywhere: the target lies inside the folder of one
 * of this engine's boxes (the box root, a box's name, a path of plain parts
 * with no "." or ".."), reached through real folders only, never through a
 * symbolic link; the copy and the backup carry the names placing gives them
 * beside the target, for one file id; the three are three different
 * files, however spelled, and the target carries no temporary's name
 * itself (recovery would move the backup onto the copy and remove it);
 * what stands under the three names is a regular file or nothing; the two
 * sums are SHA-1s or empty. */
std::string journalFault(settings *ctx, const Journal &j) {
  std::string root;
  EngineConfig &config = configOf(ctx);
  {
    std::lock_guard lock(config.confMux);
    root = config.boxRoot;
  }
  if (root.empty() || root[0] != '/') return "no box root";
  if (!j.target.starts_with(root + "/")) return "the target lies outside the box root";
  std::vector<std::string> parts;
  for (size_t at = root.size() + 1;;) {
    const size_t slash = j.target.find('/', at);
    parts.push_back(j.target.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  for (const std::string &part : parts) {
    if (part.empty() || part == "." || part == "..") return "the target's path has an empty, \".\" or \"..\" part";
  }
  if (parts.size() < 2) return "the target is no file inside a box folder";
  bool isBox = false;
  {
    static const char *const sql = "select 1 from boxes where name = ?";
    Query q(threadDb(ctx), &sql);
    q.bind(parts[0]);
    isBox = q.row();
  }
  if (!isBox) return "the target lies in no box folder";

  const std::string folder = folderOf(j.target);
  if (!j.copy.starts_with(folder + "/") || !j.backup.starts_with(folder + "/")) {
    return "a temporary lies outside the target's folder";
  }
  const std::string id = temporaryId(std::string_view(j.copy).substr(folder.size() + 1), kPlaceTmpSuffix);
  if (id.empty() || temporaryId(std::string_view(j.backup).substr(folder.size() + 1), kPlaceBackupSuffix) != id) {
    return "a temporary does not carry a placing temporary's name";
  }
  if (sameName(j.target, j.copy) || sameName(j.target, j.backup) || sameName(j.copy, j.backup)) {
    return "target, copy and backup are not three different names";
  }
  {
    std::string name = j.target.substr(folder.size() + 1);
    for (char &c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!temporaryId(name, kPlaceTmpSuffix).empty() || !temporaryId(name, kPlaceBackupSuffix).empty()) {
      return "the target carries a placing temporary's name";
    }
  }
  if (!journalSum(j.oldSum) || !journalSum(j.newSum)) return "a checksum is no SHA-1";

  /* Every folder from the box folder down is a real one; a missing folder
   * holds nothing to put right. */
  std::string path = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    path += "/" + parts[i];
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::string();
    if (!S_ISDIR(st.st_mode)) return "the target's path passes through a link or a non-folder";
  }
  struct stat seen[3] {};
  bool there[3] = {};
  const std::string *files[3] = {&j.target, &j.copy, &j.backup};
  for (int i = 0; i < 3; ++i) {
    there[i] = lstat(files[i]->c_str(), &seen[i]) == 0;
    if (there[i] && !S_ISREG(seen[i].st_mode)) return "a named path is no regular file";
    for (int k = 0; k < i; ++k) {
      if (there[i] && there[k] && seen[i].st_dev == seen[k].st_dev && seen[i].st_ino == seen[k].st_ino) {
        return "two of the named paths are one file";
      }
    }
  }
  return std::string();
}

/* True when `path` is a regular file with SHA-1 `sum`. */
bool holds(settings *ctx, const std::string &path, const std::string &sum) {
  struct stat st {};
  if (sum.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Text have(getChkSum(ctx, path.c_str(), true));
  return have != nullptr && strcasecmp(have.get(), sum.c_str()) == 0;
}

bool isRegular(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/* The joined content of request `r` when it waits beside the target
 * (r->joinedBeside). */
bool preparedFor(const dlReq *r) { return !r->joinedBeside.empty() && isRegular(r->joinedBeside); }

/* After dlPostProc: joined content that was not placed goes. When the file
 * waits for a later try (`held`) it is kept as the version's cache copy if
 * it can be moved there, so the next try needs neither chunks nor a join.
 * True when nothing of the request's content is left only in its chunks. */
bool settlePrepared(settings *ctx, dlReq *r, bool held) {
  if (r->joinedBeside.empty()) return true;
  bool kept = true;
  if (isRegular(r->joinedBeside)) {
    kept = held && vuFileRename(r->joinedBeside.c_str(), r->objPath.c_str()) == VXEC_OK;
    if (!kept) removeRegular(r->joinedBeside);
    else VU_LOG(VU_LOG_VERB, "kept %s for a later try as %s", r->boxPath.c_str(), r->objPath.c_str());
  }
  clearJournal(ctx);
  r->joinedBeside.clear();
  return kept || !held;
}

bool inAlerts(settings *ctx, const std::string &path) {
  EngineEvents &events = eventsOf(ctx);
  std::lock_guard lock(events.alertsMux);
  return events.alerts.count(path) != 0;
}

void execVersionState(settings *ctx, const char *const *sql, int64_t arg, int64_t versionId) {
  Query q(threadDb(ctx), sql);
  q.bind(arg, versionId).step();
}

/* --- The steps of placing ----------------------------------------------------------------------- */

/* How a step of placing ends it: without a value placing goes on to the
 * next step; with one it ends there with that status, a success when the
 * request is done with or left for a later try (Placing::hold). */
using Ending = std::optional<vu::Status>;

/* One placing under way: the request, what its steps found and what it
 * came to besides its status. */
struct Placing {
  Placing(settings *c, dlReq *req, boxCreds *b)
      : ctx(c), r(req), box(b), deleted((req->filePerms & PermDeleted) != 0),
        prepared(!req->cacheOnly && preparedFor(req)) {}

  settings *ctx;
  dlReq *r;
  boxCreds *box;
  int32_t hold = 0;      /* kPlaceHeld*: why a success left the file for a later try */
  bool blocked = false;  /* the target folder refused the file (237/1 sent) */
  bool deleted;          /* the request is for a deleted file */
  bool prepared;         /* its content was joined beside the target and proven then */
  std::string targetSum; /* SHA-1 of the target as it was found; empty when there is none */
  std::string tmpName;   /* the new content's temporary beside the target: its name */
  std::string tmp;       /* and its full path */
};

/* The cached object of `r` must be what its record promises (size and
 * SHA-1). When it is not, the user is told once (234/318), the object and
 * the chunks go, so that it is never taken from the cache as that version,
 * and the request leaves the queue: 59. */
vu::Status proveCachedObject(settings *ctx, const dlReq *r) {
  int32_t code = VXEC_OK;
  const uint64_t size = vuFileSize(r->objPath.c_str(), &code);
  Text sum(getChkSum(ctx, r->objPath.c_str(), true));
  if (code == VXEC_OK && size == r->size && sum != nullptr && strcasecmp(sum.get(), r->chkSum.c_str()) == 0) return {};
  vu::Status corrupt =
      vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN,
                  "Download corrupt? Record size says:%llu file is:%llu chkSum says:%s file is:%s",
                  static_cast<unsigned long long>(r->size), static_cast<unsigned long long>(size), r->chkSum.c_str(),
                  sum == nullptr ? "(none)" : sum.get());
  warnFileOnce(ctx, VXEC_FILE_CORRUPT, r->boxPath);
  vuFolderRemove(r->inDir.c_str());
  vuFileRemove(r->objPath.c_str());
  dlPop(ctx, r->fileId, r->versionId);
  return corrupt;
}

/* Ends an asked-for fetch, save-as or restore of version `r` (restoring it
 * first when asked to); a deleted file's version is then kept locally and
 * present. */
void endAskedFor(settings *ctx, const dlReq *r, int64_t boxId, bool deleted) {
  if ((r->versionState & kVersionFetch) == 0) return;
  /* Asked for once: a restore that fails is not tried again. */
  clearReason();
  if (const int32_t rc = restoreVersion(ctx, boxId, r->versionId, r->versionState); rc != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "version %lld asked for is not restored (ec: %d)%s", static_cast<long long>(r->versionId), rc,
           because(failureFromLastError(rc)).c_str());
  }
  static const char *const sql = sqlBits<"update versions set state = state & ~0x%x | ? where id = ?",
                                         kVersionRestore | kVersionSaveAs | kVersionFetch>;
  execVersionState(ctx, &sql, deleted ? kVersionDownloaded | kVersionSubscribed : 0, r->versionId);
}

/* The file may have been renamed or deleted since the request was made:
 * the target and everything checked about it is the file's record now.
 * Ends placing when the record is gone (48), its new name is refused (304)
 * or the file is deleted (its chunks and object go; a success). */
Ending followFileRecord(settings *ctx, dlReq *r) {
  static const char *const sql =
      "select f.name, f.perms from versions v join files f on v.fileId = f.id where v.id = ?";
  bool found = false;
  std::string name;
  int64_t perms = 0;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(r->versionId);
    found = q.row();
    if (found) {
      name = q.text(0);
      perms = q.int64(1);
    }
  }
  if (!found) return vu::failure(VXEC_BOX_NOT_FOUND, VU_LOG_VERB, "Failed to get new file name. Box gone?");
  if (name != r->fileName) {
    VU_LOG(VU_LOG_VERB, "filename changed from '%s' to '%s'", r->fileName.c_str(), name.c_str());
    if (checkPulledPath(ctx, r->boxId, name, true, false, "download") != VXEC_OK) {
      return vu::failure(VXEC_INVALID_PATH_NAME, VU_LOG_VERB, "the new name '%s' is refused",
                         shownName(name).c_str());
    }
    dlSetName(r, name);
  }
  if ((perms & PermDeleted) != 0) {
    VU_LOG(VU_LOG_VERB, "File %s has been deleted", r->fullPath.c_str());
    vuFolderRemove(r->inDir.c_str());
    vuFileRemove(r->objPath.c_str());
    dlPop(ctx, r->fileId, 0);
    return vu::Status();
  }
  return std::nullopt;
}

/* True when request `r` is done with because its content is here already:
 * asked for while this engine did not know it held it (a version whose post
 * lost its answer, pulled before the post was settled), the target may be
 * missing only because the user moved or deleted the file since. A restore
 * asks for its version on purpose and is never done with here. */
bool doneAsHeldHere(settings *ctx, const dlReq *r) {
  if ((r->versionState & kVersionFetch) != 0 || !versionHeldHere(ctx, r->fileId, r->versionId)) return false;
  VU_LOG(VU_LOG_VERB, "File %s already holds this version", r->fullPath.c_str());
  dlPop(ctx, r->fileId, r->versionId);
  return true;
}

/* A target that passes through a link or is no regular file (a FIFO, a
 * device, a link) is never written. The file will not sync while it is
 * there: the user hears of it once (234/304), and the file no longer counts
 * as present here, so the list does not show it so and that thing going
 * away is no deletion of the file. */
vu::Status refuseTarget(settings *ctx, const dlReq *r) {
  warnFileOnce(ctx, VXEC_INVALID_PATH_NAME, r->boxPath);
  static const char *const sql =
      "update versions set state = state & ~? where id = (select versionId from files where id = ?)";
  execVersionState(ctx, &sql, kVersionDownloaded, r->fileId);
  return vu::failure(VXEC_INVALID_PATH_NAME, VU_LOG_WARN, "%s passes through a link or is no regular file; not placed",
                     r->fullPath.c_str());
}

/* Placing waits for a later try because of what the target holds. */
Ending holdForTarget(Placing &p) {
  VU_LOG(VU_LOG_VERB, "File %s is being worked on", p.r->fullPath.c_str());
  p.hold = kPlaceHeldByFile;
  return vu::Status();
}

/* A target that exists, with SHA-1 `sum`, may be replaced only when a
 * version of the file holds that content (else it carries changes not yet
 * posted, and placing waits) and that version is not newer than the one
 * placed (else the request is done). A user who may not write has nothing
 * to post, and the target is replaced. */
Ending checkLocalChanges(Placing &p, const std::string &sum) {
  const dlReq *r = p.r;
  if ((p.box->userPerms & kRoleWrite) == 0) return std::nullopt;
  VU_LOG(VU_LOG_VERB, "See if chkSum:%s for file: %s is checked in", sum.c_str(), r->fullPath.c_str());
  /* "Newer" in the provider's order (micro time; a version posted here and
   * not pulled back yet is newer than any). */
  static const char *const sql =
      "select v.id, v.state, v.serverId = -1 or v.microTime > ifnull((select microTime from versions where id = "
      "?), 0) from versions v where v.fileId = ? and v.chkSum = ? and (v.serverId = -1 or v.serverId > 0 )";
  bool known = false, newer = false;
  int64_t state = 0;
  {
    Query q(threadDb(p.ctx), &sql);
    q.bind(r->versionId, r->fileId, sum);
    known = q.row();
    if (known) {
      state = q.int64(1);
      newer = q.int64(2) != 0 && q.int64(0) != r->versionId;
    }
  }
  if (!known) return holdForTarget(p);
  /* An older version never replaces a newer one, whoever posted it and
   * whether or not it came back with a pull; the request is done. A restore
   * asks for an older version on purpose: only a version posted here and
   * not pulled back yet stops it. */
  const bool restoring = (r->versionState & kVersionFetch) != 0;
  if (newer && (!restoring || (state & kVersionOriginated) != 0)) {
    VU_LOG(VU_LOG_VERB, "File %s already has a newer version", r->fullPath.c_str());
    dlPop(p.ctx, r->fileId, r->versionId);
    return vu::Status();
  }
  VU_LOG(VU_LOG_VERB, "File %s is checked in", r->fullPath.c_str());
  VU_LOG(VU_LOG_VERB, "File %s is not modified", r->fullPath.c_str());
  return std::nullopt;
}

/* True when the target of `r` is missing because the user moved or
 * deleted the file: it is kept here and its current version is on this
 * machine (placed, posted or adopted), so it was on the disk. The folder
 * run decides every such file, as a rename (it finds the file under its new
 * name) or a deletion; placing the new version under the old name before
 * it did would make the moved file a second one, or bring back what the
 * user deleted. A restore asks for its version on purpose and never waits. */
bool takenAwayByUser(settings *ctx, const dlReq *r) {
  if ((r->versionState & kVersionFetch) != 0) return false;
  static const char *const sql =
      sqlBits<"select 1 from files f join versions v on v.id = f.versionId where f.id = ? and f.state & 0x%x != 0 and "
              "v.state & 0x%x != 0",
              kFileSubscribed, kVersionDownloaded>;
  Query q(threadDb(ctx), &sql);
  q.bind(r->fileId);
  return q.row();
}

/* The target must lie inside the box (targetInsideBox, else 304) and, when
 * it exists, be readable (else placing waits) and free of local changes
 * (checkLocalChanges); when the user moved or deleted it, placing waits
 * for the folder run to decide (takenAwayByUser). Its SHA-1 goes to
 * p.targetSum. */
Ending checkTarget(Placing &p) {
  std::string root;
  EngineConfig &config = configOf(p.ctx);
  {
    std::lock_guard lock(config.confMux);
    root = config.boxRoot;
  }
  const dlReq *r = p.r;
  if (!targetInsideBox(root, r)) return refuseTarget(p.ctx, r);
  if (!vuIsFile(r->fullPath.c_str())) {
    if (!takenAwayByUser(p.ctx, r)) return std::nullopt;
    VU_LOG(VU_LOG_VERB, "%s was moved or deleted here: placing waits for the folder run", r->fullPath.c_str());
    return holdForTarget(p);
  }
  Text sum(getChkSum(p.ctx, r->fullPath.c_str(), true));
  VU_LOG(VU_LOG_VERB, "Got chkSum:%s for file: %s", sum == nullptr ? "(none)" : sum.get(), r->fullPath.c_str());
  /* Unreadable now: whatever it holds is unknown, so it is not replaced. */
  if (sum == nullptr) return holdForTarget(p);
  p.targetSum = sum.get();
  return checkLocalChanges(p, p.targetSum);
}

/* The journal's record of placing `p`; `moved`: its new content is in
 * place. */
Journal journalOf(const Placing &p, bool moved) {
  return {p.r->fullPath, p.tmp,         besides(p.r->fullPath, temporaryName(p.r->fileId, kPlaceBackupSuffix)),
          p.targetSum,   p.r->chkSum,   p.r->versionId,
          moved};
}

/* Names the placing in the journal, unless content joined beside the
 * target under the same name, with no old file to name, has the journal
 * the join wrote (beginJoinBeside): the same lines, not written again. */
void journalPlacing(const Placing &p) {
  const bool journaled = p.prepared && p.r->joinedBeside == p.tmp && p.targetSum.empty();
  if (journaled) return;
  writeJournal(p.ctx, journalOf(p, false));
}

/* A target folder that exists but cannot be written blocks the file: 237/1
 * with its full path, and the outcome says so. */
void reportBlocked(Placing &p) {
  aevPushText(p.ctx, kEventFileBlocked, 1, p.r->fullPath.c_str());
  p.blocked = true;
}

/* A copy of `r`'s content beside its target does not fit on the target's
 * file system: placing pauses, as a download does, the user told once
 * (roomFor) and the queue row kept for the next look. */
bool pausedForRoom(Placing &p) {
  if (roomFor(p.ctx, folderOf(p.r->fullPath), p.r->size)) return false;
  VU_LOG(VU_LOG_VERB, "placing %s waits for room", p.r->boxPath.c_str());
  p.hold = kPlaceHeldByRoom;
  return true;
}

/* Puts the new content beside the target as p.tmp: the content joined
 * beside it follows the file's name when it was renamed since; anything
 * else is copied from the cache, and the utility's copy flushes it before
 * it takes the temporary's name. A copy that does not fit pauses placing,
 * checked before the copy and again after one that failed (another
 * program may have filled the disk meanwhile). A copy that fails otherwise
 * while folder and object exist blocks the file and keeps its queue row
 * (70); else the rows go (60). The chunk folder stays either way: it is
 * the content's only copy when the joined temporary is lost on the way. */
Ending putBeside(Placing &p) {
  dlReq *r = p.r;
  if (p.prepared && r->joinedBeside != p.tmp) {
    if (vuFileRename(r->joinedBeside.c_str(), p.tmp.c_str()) == VXEC_OK) {
      r->joinedBeside = p.tmp;
    } else {
      removeRegular(r->joinedBeside);
      r->joinedBeside.clear();
    }
  }
  if (preparedFor(r)) {
    VU_LOG(VU_LOG_VERB, "placing %s joined beside its target", p.tmp.c_str());
    return std::nullopt;
  }
  if (pausedForRoom(p)) return vu::Status();
  if (vuFileCopy(r->objPath.c_str(), p.tmp.c_str()) == VXEC_OK) return std::nullopt;
  const std::string why = vuLastError();
  const std::string folder = folderOf(r->fullPath);
  const bool folderThere = vuIsDir(folder.c_str());
  const bool objThere = vuIsFile(r->objPath.c_str());
  removeRegular(p.tmp);
  if (folderThere && objThere && pausedForRoom(p)) return vu::Status();
  const bool missing = !folderThere || !objThere;
  vu::Status failed = vu::failure(missing ? VXEC_FILE_NOT_FOUND : VXEC_CANT_WRITE, missing ? VU_LOG_VERB : VU_LOG_CRIT,
                                  "Failed to copy %s exists:%d to %s folder %s exists: %d%s%s", r->objPath.c_str(),
                                  objThere ? 1 : 0, p.tmp.c_str(), folder.c_str(), folderThere ? 1 : 0,
                                  why.empty() ? "" : ": ", why.c_str());
  if (missing) {
    dlPop(p.ctx, r->fileId, 0);
  } else {
    /* The folder cannot be written: the file is blocked, not given up; the
     * row stays and the next pass tries again. */
    reportBlocked(p);
  }
  return failed;
}

/* The rows of a version whose content is in place: version `versionId`
 * (recipe `cipher`) is file `fileId`'s current one, present here, and a
 * post that awaited its answer is settled by it. */
void markPlaced(settings *ctx, int64_t fileId, int64_t versionId, const std::string &cipher) {
  static const char *const stateSql = "update versions set state = state | ? where id = ?";
  execVersionState(ctx, &stateSql, kVersionDownloaded, versionId);
  static const char *const fileSql = "update files set versionId = ? where id = ?";
  {
    Query q(threadDb(ctx), &fileSql);
    q.bind(versionId, fileId).step();
  }
  versionArrived(ctx, fileId, cipher);
}

/* The new content is the file's: its version is current and present, a
 * blocked report ends (237/0), the older versions' cache copies go and the
 * request leaves the queue. */
void settlePlaced(const Placing &p) {
  const dlReq *r = p.r;
  if (inAlerts(p.ctx, r->fullPath)) aevPushText(p.ctx, kEventFileBlocked, 0, r->fullPath.c_str());
  forgetFileWarning(p.ctx, VXEC_INVALID_PATH_NAME, r->boxPath);
  markPlaced(p.ctx, r->fileId, r->versionId, r->cipher);
  clearDownloadLock(p.ctx);
  cleanFileVersions(p.ctx, p.box->id, r->fileId, r->objectName.c_str(), true);
  dlPop(p.ctx, r->fileId, r->versionId);
}

/* The journal `journal` of the placing under way, when there is one, says
 * whether its new content holds the target (`moved`): from the moment it
 * took the target's name, so that a stop before the rows say so leaves the
 * version the file's however the user moves the file meanwhile, until the
 * old file would be put back over it. */
void markMoved(settings *ctx, const Journal *journal, bool moved) {
  if (journal == nullptr) return;
  Journal j = *journal;
  j.moved = moved;
  writeJournal(ctx, j);
  if (PlaceMovedHook hook = gPlaceMovedHook.load(); hook != nullptr && moved) hook(j.target.c_str());
}

/* safeMove, keeping the journal `journal` (NULL: none) in step. */
int32_t moveOnto(settings *ctx, const char *src, const char *dst, const char *dstSum, const Journal *journal) {
  const std::string folder = folderOf(dst);
  if (!exists(dst) && dstSum != nullptr) {
    /* The user moved or deleted it since the caller looked: placing it under
     * this name now would make a moved file a second one. */
    VU_LOG(VU_LOG_VERB, "%s went since it was looked at. Will retry later.", dst);
    return VXEC_USER_ABORT;
  }
  if (!exists(dst)) {
    /* Exclusive: a file the user creates this instant is never replaced. */
    const int32_t rc = vuFileTryRename(src, dst);
    if (rc != VXEC_OK) return exists(dst) ? VXEC_USER_ABORT : rc;
    markMoved(ctx, journal, true);
    syncFolder(folder);
    return VXEC_OK;
  }
  VU_LOG(VU_LOG_DBUG, "src: '%s' dst: '%s' dstSum: '%s'", src, dst, dstSum == nullptr ? "" : dstSum);
  /* The backup is named after the copy where it has a temporary's name. */
  const std::string_view from(src);
  const std::string_view copySuffix(kPlaceTmpSuffix);
  const std::string backup = from.ends_with(copySuffix)
                                 ? std::string(from.substr(0, from.size() - copySuffix.size())) + kPlaceBackupSuffix
                                 : std::string(dst) + kPlaceBackupSuffix;
  int32_t rc = vuFileRename(dst, backup.c_str());
  /* Gone this instant: moved or deleted by the user, as above. */
  if (rc != VXEC_OK) return exists(dst) ? rc : VXEC_USER_ABORT;
  rc = vuFileTryRename(src, dst);
  if (rc != VXEC_OK) {
    if (exists(dst)) {
      VU_LOG(VU_LOG_VERB, "User must have just saved a new copy of %s. Will retry later.", dst);
      vuFileRemove(backup.c_str());
      syncFolder(folder);
      return VXEC_USER_ABORT;
    }
    /* Nothing is in place: the old file goes back. */
    if (vuFileTryRename(backup.c_str(), dst) != VXEC_OK) {
      VU_LOG(VU_LOG_CRIT, "could not put %s back from %s", dst, backup.c_str());
    }
    syncFolder(folder);
    return rc;
  }
  markMoved(ctx, journal, true);
  Text sum(tkSha1FileCtx(&ctx->tk, backup.c_str()));
  if (sum != nullptr && dstSum != nullptr && strcmp(sum.get(), dstSum) == 0) {
    vuFileRemove(backup.c_str());
    syncFolder(folder);
    return VXEC_OK;
  }
  VU_LOG(VU_LOG_VERB,
         "Checksum of %s (%s) no longer matches what we expect (%s). Will try to restore that and retry later.", dst,
         sum == nullptr ? "" : sum.get(), dstSum == nullptr ? "" : dstSum);
  markMoved(ctx, journal, false);
  rc = vuFileRename(backup.c_str(), dst);
  if (rc != VXEC_OK) VU_LOG(VU_LOG_CRIT, "could not put %s back from %s ec: %d", dst, backup.c_str(), rc);
  syncFolder(folder);
  return VXEC_USER_ABORT;
}

/* Moves p.tmp onto the target (safeMove, the journal kept in step: it says
 * the version is in place from the moment it is), the date and mode set on
 * it first so that the file appears whole with both at once. A target that
 * changed meanwhile makes placing wait; a move that fails gives its code
 * (blocking the file while its folder exists), the temporary removed. */
vu::Status moveIntoPlace(Placing &p) {
  const dlReq *r = p.r;
  /* The content is placed all the same: a date or mode that cannot be set
   * is a warning of its own. */
  clearReason();
  if (const int32_t rc = setModDate(p.ctx, r->modDate.c_str(), p.tmp.c_str(), true); rc != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "the date of %s is not set (ec: %d)%s", r->fullPath.c_str(), rc,
           because(failureFromLastError(rc)).c_str());
  }
  clearReason();
  if (const int32_t rc =
          setFilePerms(p.ctx, besides(r->boxPath, p.tmpName).c_str(), static_cast<uint32_t>(r->filePerms));
      rc != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "the mode of %s is not set (ec: %d)%s", r->fullPath.c_str(), rc,
           because(failureFromLastError(rc)).c_str());
  }
  VU_LOG(VU_LOG_VERB, "Updating: %s", r->fullPath.c_str());
  const Journal journal = journalOf(p, false);
  const int32_t rc =
      moveOnto(p.ctx, p.tmp.c_str(), r->fullPath.c_str(), p.targetSum.empty() ? nullptr : p.targetSum.c_str(), &journal);
  if (rc == VXEC_OK) {
    settlePlaced(p);
    return {};
  }
  if (rc == VXEC_USER_ABORT) {
    VU_LOG(VU_LOG_VERB, "File busy will retry later");
    /* A target taken away meanwhile makes the next try wait for the folder
     * run, which may take the file elsewhere: a copy of the cached object
     * is not left behind (joined content becomes the cache copy). */
    if (!p.prepared && !exists(r->fullPath)) removeRegular(p.tmp);
    p.hold = kPlaceHeldByFile;
    return {};
  }
  const std::string folder = folderOf(r->fullPath);
  vu::Status failed;
  if (vuIsDir(folder.c_str())) {
    failed = vu::failure(rc, VU_LOG_CRIT, "Failed to rename %s", r->fullPath.c_str());
    reportBlocked(p);
  } else {
    failed = vu::failure(rc, VU_LOG_VERB, "moving %s: target folder %s is gone", r->fullPath.c_str(), folder.c_str());
  }
  removeRegular(p.tmp);
  return failed;
}

/* Placing after the download lock is taken (dlPostProc holds it and sends
 * the events): the cached object proven, the version's state settled, the
 * target checked, the content put beside it under the journal and moved
 * into place. */
vu::Status place(Placing &p) {
  settings *ctx = p.ctx;
  dlReq *r = p.r;
  boxCreds *box = p.box;
  /* Content joined beside the target was proven while it was joined; a
   * deleted file's content reaches no target. */
  if ((r->cacheOnly || !p.deleted) && !p.prepared) {
    if (vu::Status proven = proveCachedObject(ctx, r); !proven.ok()) return proven;
  }
  if (!r->cacheOnly && p.deleted) {
    VU_LOG(VU_LOG_VERB, "Ignoring deleted file");
    dlPop(ctx, r->fileId, 0);
    return {};
  }
  endAskedFor(ctx, r, box->id, p.deleted);
  if (r->cacheOnly) {
    static const char *const sql = "update versions set state = state | ? where id = ?";
    execVersionState(ctx, &sql, kVersionDownloaded, r->versionId);
    dlPop(ctx, r->fileId, r->versionId);
    return {};
  }
  if (Ending end = followFileRecord(ctx, r)) return *end;
  if (doneAsHeldHere(ctx, r)) return {};
  if (Ending end = checkTarget(p)) return *end;

  p.tmpName = temporaryName(r->fileId, kPlaceTmpSuffix);
  p.tmp = besides(r->fullPath, p.tmpName);
  journalPlacing(p);
  struct JournalDone {
    settings *ctx;
    ~JournalDone() { clearJournal(ctx); }
  } journalDone{ctx};
  if (Ending end = putBeside(p)) return *end;
  return moveIntoPlace(p);
}

/* The rows of the placing `j` names, whose new content reached its
 * target before a stop cut the placing short: its version becomes the
 * file's current one, present here (markPlaced), and the file's other
 * versions release their cache copies, as a placing that ended does. Only
 * for a record with its version line whose version, of the file its
 * temporaries name, lies at the target's path in its box and holds the
 * record's new content; anything else is logged and left to the next
 * download. */
void settleCutShort(settings *ctx, const Journal &j) {
  if (j.versionId <= 0) return;
  std::string root;
  EngineConfig &config = configOf(ctx);
  {
    std::lock_guard lock(config.confMux);
    root = config.boxRoot;
  }
  const std::string folder = folderOf(j.target);
  const std::string id = temporaryId(std::string_view(j.copy).substr(folder.size() + 1), kPlaceTmpSuffix);
  const std::string inRoot = j.target.substr(root.size() + 1);
  const size_t slash = inRoot.find('/');
  if (id.empty() || slash == std::string::npos) return;
  const int64_t fileId = std::stoll(id);
  static const char *const sql = sqlBits<
      "select f.boxId, v.objectName, v.cipher from versions v join files f on f.id = v.fileId join boxes b on b.id = "
      "f.boxId where v.id = ? and f.id = ? and b.name = ? and f.name = ? and lower(v.chkSum) = lower(?) and f.perms "
      "& 0x%x = 0",
      PermDeleted>;
  bool found = false;
  int64_t boxId = 0;
  std::string objectName, cipher;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(j.versionId, fileId, inRoot.substr(0, slash), inRoot.substr(slash + 1), j.newSum);
    found = q.row();
    if (found) {
      boxId = q.int64(0);
      objectName = q.text(1);
      cipher = q.text(2);
    }
  }
  if (!found) {
    VU_LOG(VU_LOG_WARN, "version %lld of the placing of %s cut short is not that file's now; left to the download",
           static_cast<long long>(j.versionId), j.target.c_str());
    return;
  }
  VU_LOG(VU_LOG_INFO, "version %lld was in place at %s: it is the file's", static_cast<long long>(j.versionId),
         j.target.c_str());
  markPlaced(ctx, fileId, j.versionId, cipher);
  cleanFileVersions(ctx, boxId, fileId, objectName.c_str(), true);
}

}  // namespace

bool versionHeldHere(settings *ctx, int64_t fileId, int64_t versionId) {
  static const char *const sql = sqlBits<
      "select 1 from files f join versions v on v.id = f.versionId where f.id = ? and v.id = ? and v.state & 0x%x != 0",
      kVersionDownloaded>;
  Query q(threadDb(ctx), &sql);
  q.bind(fileId, versionId);
  return q.row();
}

PlaceOutcome placeDownload(settings *ctx, dlReq *r, boxCreds *box) {
  VU_LOG(VU_LOG_VERB, "doing fileId: %lld versionId: %lld %s object: %s cacheOnly: %d",
         static_cast<long long>(r->fileId), static_cast<long long>(r->versionId), r->boxPath.c_str(),
         r->objectName.c_str(), r->cacheOnly ? 1 : 0);
  Placing p(ctx, r, box);
  vu::Status placed;
  const bool locked = setDownloadLock(ctx, r->folderId);
  if (!locked) {
    VU_LOG(VU_LOG_VERB, "Folder is locked, bailing out");
    p.hold = kPlaceHeldByFolder;
  } else {
    placed = place(p);
    clearDownloadLock(ctx);
  }
  const bool held = !placed.ok() || p.hold != 0;
  const bool chunksSpare = settlePrepared(ctx, r, held);
  if (placed.ok()) {
    /* A pause for room changed nothing the host shows; it was told (233). */
    if (p.hold != kPlaceHeldByRoom) {
      aevPushText(ctx, r->cacheOnly ? kEventVersionChanged : kEventModified, 0, r->boxPath.c_str());
    }
    /* A file left for later keeps its chunks unless its content waits in
     * the cache. */
    if (!held || (chunksSpare && vuIsFile(r->objPath.c_str()))) removeChunkFolder(r->inDir);
  }
  PlaceOutcome out;
  /* Placing decides its outcome here: the one line of a failure. */
  out.rc = KX_SETTLE(placed, "placing");
  out.hold = p.hold;
  out.blocked = p.blocked;
  return out;
}

int32_t dlPostProc(settings *ctx, dlReq *r, boxCreds *box) { return placeDownload(ctx, r, box).rc; }

std::string beginJoinBeside(settings *ctx, dlReq *r) {
  r->joinedBeside.clear();
  if (r->cacheOnly || (r->filePerms & PermDeleted) != 0) return std::string();
  std::string root;
  EngineConfig &config = configOf(ctx);
  {
    std::lock_guard lock(config.confMux);
    root = config.boxRoot;
  }
  if (!vuIsDir(folderOf(r->fullPath).c_str()) || !targetInsideBox(root, r)) return std::string();
  const std::string tmp = besides(r->fullPath, temporaryName(r->fileId, kPlaceTmpSuffix));
  writeJournal(ctx, {r->fullPath, tmp, besides(r->fullPath, temporaryName(r->fileId, kPlaceBackupSuffix)),
                     std::string(), r->chkSum, r->versionId, false});
  removeRegular(tmp);
  return tmp;
}

void endJoinBeside(settings *ctx, dlReq *r, const std::string &path, bool whole) {
  if (whole) {
    r->joinedBeside = path;
    return;
  }
  removeRegular(path);
  clearJournal(ctx);
  r->joinedBeside.clear();
}

int32_t safeMove(settings *ctx, const char *src, const char *dst, const char *dstSum) {
  return moveOnto(ctx, src, dst, dstSum, nullptr);
}

void setPlaceMovedHook(PlaceMovedHook hook) { gPlaceMovedHook = hook; }

void recoverPlacing(settings *ctx) {
  Journal j;
  const JournalRead read = readJournal(ctx, &j);
  if (read != JournalRead::Record) {
    struct stat st {};
    const bool folder = lstat(journalPath(ctx).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (read == JournalRead::Damaged && !folder) {
      VU_LOG(VU_LOG_WARN, "the placing journal is damaged: no file is touched");
    }
    if (!folder) vuFileRemove(journalPath(ctx).c_str());
    clearReason();
    if (!freeJournalName(journalPath(ctx))) {
      /* The next placing tries again to free it. */
      VU_LOG(VU_LOG_WARN, "%s",
             failureFromLastError(VXEC_CANT_WRITE, "the placing journal's name is not free").reason.c_str());
    }
    return;
  }
  if (const std::string fault = journalFault(ctx, j); !fault.empty()) {
    VU_LOG(VU_LOG_WARN, "the placing journal names '%s', '%s', '%s': %s; no file is touched", j.target.c_str(),
           j.copy.c_str(), j.backup.c_str(), fault.c_str());
    vuFileRemove(journalPath(ctx).c_str());
    return;
  }
  VU_LOG(VU_LOG_WARN, "placing %s was cut short: putting it right", j.target.c_str());
  bool restored = false;
  if (exists(j.backup)) {
    struct stat st {};
    const bool targetThere = lstat(j.target.c_str(), &st) == 0;
    if (!targetThere && j.moved) {
      /* The new content was in place and the user moved or deleted it
       * since: the old content is not the file's any more. */
      if (holds(ctx, j.backup, j.oldSum)) {
        vuFileRemove(j.backup.c_str());
      } else {
        VU_LOG(VU_LOG_WARN, "%s holds a content of its own: it stays", j.backup.c_str());
      }
    } else if (!targetThere) {
      /* Set aside, the new content not in place yet: the old file returns. */
      restored = true;
      if (vuFileTryRename(j.backup.c_str(), j.target.c_str()) != VXEC_OK) {
        VU_LOG(VU_LOG_CRIT, "could not put %s back from %s", j.target.c_str(), j.backup.c_str());
      }
    } else if (holds(ctx, j.backup, j.oldSum)) {
      /* The new content is in place and the old one was what was seen. */
      vuFileRemove(j.backup.c_str());
    } else if (holds(ctx, j.target, j.newSum)) {
      /* The old file changed before it was set aside: it is the user's,
       * and it returns; the download comes again. */
      restored = true;
      if (vuFileRename(j.backup.c_str(), j.target.c_str()) != VXEC_OK) {
        VU_LOG(VU_LOG_CRIT, "could not put %s back from %s", j.target.c_str(), j.backup.c_str());
      }
    } else {
      VU_LOG(VU_LOG_WARN, "%s and %s both hold a content of their own: both stay", j.target.c_str(),
             j.backup.c_str());
    }
  }
  removeRegular(j.copy);
  syncFolder(folderOf(j.target));
  /* The version reached its target: the rows say so before any thread
   * runs, so that no download places it again where the user took it
   * away, and the folder run tells the provider of the move or deletion. */
  if (!restored && (j.moved || holds(ctx, j.target, j.newSum))) settleCutShort(ctx, j);
  vuFileRemove(journalPath(ctx).c_str());
}

}  // namespace kx
