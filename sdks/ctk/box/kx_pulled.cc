/*
 * Pulled events (kx_pulled.h): the event records of a pull, stored in the
 * box's history and carried out on disk and in the rows.
 *
 * Disk work follows three rules. Every path is checked (checkPulledPath,
 * which also tells the user of a name it refuses) and acted on only when no
 * folder between the box's folder and the entry is a symbolic link, so
 * nothing outside the box folder is ever reached. A rename is exclusive:
 * an entry standing at the target is never replaced. A deletion or purge
 * removes only content the provider has: a regular file whose SHA-1 is
 * that of a version the provider knows (of any row of its name, deleted
 * rows included: the provider's trash keeps those); anything else stays,
 * with the folders that hold it.
 */
#include "kx_pulled.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_files.h"
#include "kx_record.h"
#include "kx_pull.h"
#include "kx_records.h"
#include "kx_versions.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

struct TextFree {
  void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

bool quitting(settings *ctx) { return ctx->e->quit.load(); }

std::string boxRootOf(settings *ctx) {
  std::lock_guard lock(ctx->e->confMux);
  return ctx->e->boxRoot;
}

/* Waits one second of the engine clock; true when the instance quit. */
bool waitSecond(settings *ctx) { return waitUntil(ctx, engineNowMs(ctx) + 1000) || quitting(ctx); }

bool isAlerted(settings *ctx, const std::string &path) {
  std::lock_guard lock(ctx->e->alertsMux);
  return ctx->e->alerts.count(path) != 0;
}

/* An integer key: a JSON number or a decimal text; 0 when absent. */
int64_t keyInt(vuJson record, const char *key) {
  int32_t status = 0;
  const int64_t value = vuJsonKeyParseInt(record, key, &status);
  return status == VXEC_OK ? value : 0;
}

/* A text key; empty when absent or of another kind. */
std::string keyText(vuJson record, const char *key) {
  int32_t status = 0;
  const char *value = vuJsonKeyStr(record, key, &status);
  return value != nullptr && status == VXEC_OK ? std::string(value) : std::string();
}

/* The decimal number at the start of `text`; 0 when it has none. */
int64_t numberOf(const std::string &text) { return strtoll(text.c_str(), nullptr, 10); }

/* lstat of `path`, or of its NFD form when the NFC one is missing. */
bool lstatEither(const std::string &path, struct stat *st, std::string *found = nullptr) {
  if (::lstat(path.c_str(), st) == 0) {
    if (found != nullptr) *found = path;
    return true;
  }
  const std::string nfd = vu::nfdOf(path).value_or(path);
  if (nfd != path && ::lstat(nfd.c_str(), st) == 0) {
    if (found != nullptr) *found = nfd;
    return true;
  }
  return false;
}

/* True when no folder between `boxDir` and the entry `rel` (a checked path
 * in the box) is a symbolic link or something other than a folder: the
 * entry then lies inside the box folder. A missing folder ends the walk
 * (nothing below it exists). */
bool insideBoxFolder(const std::string &boxDir, const std::string &rel) {
  size_t slash = rel.find('/');
  while (slash != std::string::npos) {
    struct stat st {};
    if (!lstatEither(boxDir + "/" + rel.substr(0, slash), &st)) return true;
    if (!S_ISDIR(st.st_mode)) return false;
    slash = rel.find('/', slash + 1);
  }
  return true;
}

/* True when the content with SHA-1 `sum` of the entry `name` of box `boxId`
 * is a version the provider has (posted from here or pulled). */
bool providerHasContent(DbCon *db, int64_t boxId, const std::string &name, const char *sum) {
  static const char *const sql =
      "select v.id from files f join versions v on v.fileId = f.id where f.boxId = ? and f.name = ? and "
      "v.chkSum = ? collate nocase and (v.serverId = -1 or v.serverId > 0) limit 1";
  Query q(db, &sql);
  q.bind(boxId, name, sum);
  return q.row();
}

/* One removal of a pulled deletion or purge. */
struct Removal {
  settings *ctx;
  DbCon *db;
  int64_t boxId;
  int32_t rc = VXEC_OK; /* the first failed removal */
  int64_t kept = 0;     /* entries left on disk on purpose */
  int64_t removed = 0;

  void fail(int32_t code, const std::string &path) {
    const int err = errno;
    VU_LOG(VU_LOG_CRIT, "Failed deleting %s ec: %d - error '%s'", path.c_str(), code, strerror(err));
    if (rc == VXEC_OK) rc = code;
  }

  /* The regular file `disk` (entry `name` in the box). */
  void file(const std::string &disk, const std::string &name) {
    Text sum(getChkSum(ctx, disk.c_str(), true));
    if (sum == nullptr || !providerHasContent(db, boxId, name, sum.get())) {
      VU_LOG(VU_LOG_INFO, "keeping %s: its content is no version the provider has", disk.c_str());
      ++kept;
      return;
    }
    VU_LOG(VU_LOG_VERB, "removing file: %s", disk.c_str());
    const int32_t code = vuFileRemove(disk.c_str());
    if (code != VXEC_OK) {
      fail(code, disk);
      return;
    }
    ++removed;
  }

  /* The folder `disk` (entry `name`) with what it holds; true when it is
   * gone. */
  bool folder(const std::string &disk, const std::string &name) {
    const int64_t keptBefore = kept;
    const int32_t rcBefore = rc;
    {
      std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(disk.c_str()), closedir);
      if (dir == nullptr) {
        if (errno == ENOENT) return true; /* gone meanwhile */
        fail(VXEC_CANT_WRITE, disk);
        return false;
      }
      while (const struct dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        const std::string child = disk + "/" + entry->d_name;
        const std::string childName = name + "/" + vu::nfcOf(entry->d_name).value_or(entry->d_name);
        struct stat st {};
        if (::lstat(child.c_str(), &st) != 0) continue; /* gone meanwhile */
        if (S_ISDIR(st.st_mode)) {
          folder(child, childName);
        } else if (S_ISREG(st.st_mode)) {
          file(child, childName);
        } else {
          VU_LOG(VU_LOG_INFO, "keeping %s: no regular file", child.c_str());
          ++kept;
        }
      }
    }
    if (kept != keptBefore || rc != rcBefore) return false;
    VU_LOG(VU_LOG_VERB, "removing dir: %s", disk.c_str());
    const int32_t code = vuFileRemove(disk.c_str());
    if (code != VXEC_OK) {
      fail(code, disk);
      return false;
    }
    return true;
  }

  /* The entry of a file or folder row at `fullPath`. */
  void entry(const std::string &fullPath, const std::string &name, bool isFolder) {
    struct stat st {};
    std::string disk;
    if (!lstatEither(fullPath, &st, &disk)) return;
    if (isFolder && S_ISDIR(st.st_mode)) {
      folder(disk, name);
    } else if (!isFolder && S_ISREG(st.st_mode)) {
      file(disk, name);
    } else {
      VU_LOG(VU_LOG_INFO, "keeping %s: not the kind of its row", disk.c_str());
      ++kept;
    }
  }
};

/* Reads the event's keys into `ev`. */
void readEvent(evdata *ev, vuJson record) {
  ev->nodeId = keyInt(record, "nodeId");
  ev->serverId = keyInt(record, "id");
  ev->microTime = keyInt(record, "microTime");
  ev->type = keyInt(record, "type");
  ev->email = keyText(record, "email");
  ev->subjectNodeId = keyInt(record, "subjectNodeId");
  ev->subject = keyText(record, "subject");
  ev->detail1 = keyText(record, "detail1");
  ev->detail2 = keyText(record, "detail2");
  ev->sqldet1 = ev->detail1;
  ev->sqldet2 = ev->detail2;
}

bool isFileType(int64_t type) { return type == 1 || type == 2 || type == 4 || type == 8; }
bool isMemberType(int64_t type) { return type != 0 && (type & ~kMemberEventTypes) == 0 && (type & (type - 1)) == 0; }

void storePullId(evdata *ev) { setPullId(ev->ctx, ev->boxId, kPullEvents, ev->nodeId, ev->serverId); }

/* Runs the prepared event insert, then stores the pull id. */
void storeEvent(evdata *ev) {
  if (ev->evst != nullptr) {
    dbNextRow(ev->evst);
    dbFinish(ev->evst);
    ev->evst = nullptr;
  }
  storePullId(ev);
}

/* A record whose path may not be used: acknowledged (its pull id), not
 * applied and not stored. */
bool skipRecord(evdata *ev, const char *why) {
  VU_LOG(VU_LOG_WARN, "Skipping event %lld of type %lld in box %lld: %s", static_cast<long long>(ev->serverId),
         static_cast<long long>(ev->type), static_cast<long long>(ev->boxId), why);
  storePullId(ev);
  return true;
}

/* Reads the subject file's row (box name, path, perms and state) into `ev`,
 * with the paths that follow from it; false when there is no such row. */
bool readSubject(evdata *ev) {
  static const char *const sql =
      "select b.name, f.name, f.perms, f.state from files f join boxes b on b.id = f.boxId where f.id = ?";
  {
    Query q(threadDb(ev->ctx), &sql);
    q.bind(ev->sid);
    if (!q.row()) return false;
    ev->bName = q.text(0);
    ev->fName = q.text(1);
    ev->fPerms = static_cast<uint32_t>(q.int64(2));
    ev->fState = static_cast<uint32_t>(q.int64(3));
  }
  ev->parentFolder = vu::folderPart(ev->fName);
  const std::string boxDir = boxRootOf(ev->ctx) + "/" + ev->bName;
  ev->fullPath = ev->fName.empty() ? boxDir : boxDir + "/" + ev->fName;
  ev->boxPath = ev->bName + "/" + ev->fName;
  ev->folder = (ev->fPerms & PermFolder) != 0;
  return true;
}

/* Whether the subject (of a checked path) stands on disk as what its row
 * says it is. */
void lookOnDisk(evdata *ev) {
  const std::string boxDir = boxRootOf(ev->ctx) + "/" + ev->bName;
  struct stat st {};
  ev->filePresent = insideBoxFolder(boxDir, ev->fName) && lstatEither(ev->fullPath, &st) &&
                    (ev->folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

/* The pull lock on the subject's folder; false when the instance quit while
 * waiting (nothing may be touched then). The lock may have waited for a
 * folder run that changed the subject meanwhile: one that posted the
 * user's rename of it, of which this event may be the echo, with another
 * entry already made under the old name. So the row is read again under
 * the lock, and a subject that moved into another folder is locked there. */
bool takePullLock(evdata *ev, bool folder, int64_t *lockId) {
  for (;;) {
    const std::string parent = ev->parentFolder;
    *lockId = setPullLock(ev->ctx, ev->boxId, parent.c_str(), folder);
    if (*lockId == 0) return !quitting(ev->ctx);
    if (!readSubject(ev)) return true;
    lookOnDisk(ev);
    if (ev->parentFolder == parent) return true;
    VU_LOG(VU_LOG_VERB, "%s moved to another folder while the pull waited for its folder", ev->fName.c_str());
    clearPullLock(ev->ctx, *lockId);
  }
}

void logStart(const evdata *ev) {
  VU_LOG(VU_LOG_VERB, "start with microTime: %lld subjectNodeId: %lld serverId: %lld",
         static_cast<long long>(ev->microTime), static_cast<long long>(ev->subjectNodeId),
         static_cast<long long>(ev->serverId));
}

bool doFileDelete(evdata *ev) {
  settings *ctx = ev->ctx;
  logStart(ev);
  if (ev->fName.empty()) {
    VU_LOG(VU_LOG_WARN, "%s", "Refusing to delete top koravel folder. Event ignored");
    markCorruptedBox(ctx, ev->boxId, "delete boxes root folder event");
    if (quitting(ctx)) return false;
    storeEvent(ev);
    VU_LOG(VU_LOG_VERB, "returning success: %d", 1);
    return true;
  }
  int64_t lockId = 0;
  if (!takePullLock(ev, true, &lockId)) return false;
  if ((ev->fPerms & PermDeleted) != 0) {
    /* Deleted here already: the echo of this member's own deletion, posted
     * by a folder run, or one pulled before. What stands under the name now
     * (and the rows below it) is another entry, maybe one the user renamed
     * to it since: neither the disk nor a row is touched. */
    VU_LOG(VU_LOG_VERB, "%s is deleted here already: only the event is stored", ev->fullPath.c_str());
    storeEvent(ev);
    clearPullLock(ctx, lockId);
    return true;
  }
  DbCon *db = threadDb(ctx);
  const std::string boxDir = boxRootOf(ctx) + "/" + ev->bName;
  int64_t kept = 0;
  if ((ev->fState & kFileZapRequested) == 0 && insideBoxFolder(boxDir, ev->fName)) {
    for (;;) {
      Removal removal{ctx, db, ev->boxId};
      removal.entry(ev->fullPath, ev->fName, ev->folder);
      if (removal.rc == VXEC_OK) {
        kept = removal.kept;
        if (isAlerted(ctx, ev->fullPath)) aevPush(ctx, kEventFileBlocked, 0, "%s", ev->fullPath.c_str());
        break;
      }
      VU_LOG(VU_LOG_CRIT, "Failed to delete: %s Ec: %d. Will retry in a sec", ev->fullPath.c_str(), removal.rc);
      aevPush(ctx, kEventFileBlocked, 1, "%s", ev->fullPath.c_str());
      if (waitSecond(ctx)) break;
    }
  }
  if (!quitting(ctx)) {
    cleanFileVersions(ctx, ev->boxId, ev->sid, nullptr, true);
    static const char *const delSql =
        sqlBits<"update files set perms = perms | 0x%x, state = state & ~0x%x where id = ?", PermDeleted,
                kFileOriginated>;
    Query(db, &delSql).bind(ev->sid).step();
    if (ev->folder) {
      /* The provider's tree below the folder went with it. What stays on
       * disk has no live row now, and the folder thread posts it as new. */
      static std::atomic<const char *> belowSql;
      sqlOnce(ctx, belowSql, [] {
        return sqlBits<"update files set perms = perms | 0x%x, state = state & ~0x%x where boxId = ? and ", PermDeleted,
                       kFileOriginated> +
               belowClause("name", "x") + sqlBits<" and perms & 0x%x = 0", PermDeleted>;
      });
      const char *text = belowSql.load();
      Query below(db, &text);
      bindBelow(below.get(), below.bindFrom(1, ev->boxId), ev->fName);
      below.step();
    }
    static const char *const unpostedSql = "delete from versions where serverId = 0 and fileId = ?";
    Query(db, &unpostedSql).bind(ev->sid).step();
    aevPush(ctx, kEventDeleted, ev->fPerms, "%s", ev->boxPath.c_str());
    if (kept != 0) {
      VU_LOG(VU_LOG_INFO, "%lld entries of %s stay to be posted as new", static_cast<long long>(kept),
             ev->fullPath.c_str());
      setFolderActivity(ctx, ev->boxId, ev->parentFolder.c_str(), kActFolderChange);
    }
    storeEvent(ev);
  }
  clearPullLock(ctx, lockId);
  const bool ok = !quitting(ctx);
  VU_LOG(VU_LOG_VERB, "returning success: %d", ok ? 1 : 0);
  return ok;
}

bool doFileName(evdata *ev) {
  settings *ctx = ev->ctx;
  logStart(ev);
  const std::string &newName = ev->detstr2;
  if (checkPulledPath(ctx, ev->boxId, newName, !newName.empty(), false, "renamed path") != VXEC_OK) {
    return skipRecord(ev, "refused new path");
  }
  /* Nothing to do for a subject that has the new name (this engine posted
   * the rename) or would move into itself; asked again under the lock. */
  const auto needless = [&]() -> const char * {
    if (newName == ev->fName) return "renamed to its own name";
    if (newName.compare(0, ev->fName.size() + 1, ev->fName + "/") == 0) return "moved into itself";
    return nullptr;
  };
  if (const char *why = needless()) return skipRecord(ev, why);
  int64_t lockId = 0;
  if (!takePullLock(ev, true, &lockId)) return false;
  /* The lock may have waited for the download thread placing this very
   * file, or for a folder run: the row and the disk were read again. */
  if (const char *why = needless()) {
    clearPullLock(ctx, lockId);
    return skipRecord(ev, why);
  }
  const std::string boxDir = boxRootOf(ctx) + "/" + ev->bName;
  if (ev->filePresent && ev->fName == ev->detstr1) {
    ev->det1Path = boxDir + "/" + ev->detstr1;
    ev->det2Path = boxDir + "/" + newName;
    bool renamed = false;
    while (!renamed) {
      struct stat st {};
      if (!lstatEither(ev->det1Path, &st)) break; /* gone meanwhile: only the rows change */
      int32_t rc = VXEC_CANT_WRITE;
      if (insideBoxFolder(boxDir, newName)) {
        const std::string parent = vu::folderPart(ev->det2Path);
        rc = vuMkdir(parent.c_str(), 0755, true);
        if (rc == VXEC_OK) {
          VU_LOG(VU_LOG_VERB, "renaming src: %s to dest: %s", ev->det1Path.c_str(), ev->det2Path.c_str());
          /* Exclusive: whatever stands at the target is the user's. */
          rc = vuFileTryRename(ev->det1Path.c_str(), ev->det2Path.c_str());
        }
      }
      if (rc == VXEC_OK) {
        renamed = true;
        break;
      }
      VU_LOG(VU_LOG_CRIT, "Failed to move file from: %s to: %s. Ec: %d suspending folder w/pull lock",
             ev->det1Path.c_str(), ev->det2Path.c_str(), rc);
      aevPush(ctx, kEventFileBlocked, 1, "%s", ev->det1Path.c_str());
      if (waitSecond(ctx)) {
        clearPullLock(ctx, lockId);
        return false;
      }
    }
    if (isAlerted(ctx, ev->det1Path)) aevPush(ctx, kEventFileBlocked, 0, "%s", ev->det1Path.c_str());
  }
  DbCon *db = threadDb(ctx);
  static const char *const nameSql = "update files set name = ? where id = ?";
  Query(db, &nameSql).bind(newName, ev->sid).step();
  const std::string newParent = vu::folderPart(newName);
  if (newParent != ev->parentFolder) {
    /* A move: the row belongs to its new folder's row from now on, where
     * the folder thread looks for it. */
    static const char *const parentSql = sqlBits<
        "update files set folderId = (select p.id from files p where p.boxId = ? and p.name = ? and p.perms & "
        "0x%x = 0x%x order by p.id desc limit 1) where id = ? and exists (select p.id from files p where "
        "p.boxId = ? and p.name = ? and p.perms & 0x%x = 0x%x)",
        kPermDeletedOrFolder, PermFolder, kPermDeletedOrFolder, PermFolder>;
    Query(db, &parentSql).bind(ev->boxId, newParent, ev->sid, ev->boxId, newParent).step();
  }
  if (ev->folder) {
    static std::atomic<const char *> belowSql;
    sqlOnce(ctx, belowSql, [] {
      return "update files set name = ? || substr(name, length(?) + 1) where boxId = ? and " + belowClause("name", "x");
    });
    const char *text = belowSql.load();
    Query below(db, &text);
    bindBelow(below.get(), below.bindFrom(1, newName, ev->fName, ev->boxId), ev->fName);
    below.step();
  }
  storeEvent(ev);
  aevPush(ctx, kEventDeleted, ev->fPerms, "%s/%s", ev->bName.c_str(), ev->fName.c_str());
  aevPush(ctx, kEventCreated, ev->fPerms, "%s/%s", ev->bName.c_str(), newName.c_str());
  clearPullLock(ctx, lockId);
  return true;
}

bool doFilePerm(evdata *ev) {
  settings *ctx = ev->ctx;
  const uint32_t newPerms = static_cast<uint32_t>(numberOf(ev->detail2));
  VU_LOG(VU_LOG_VERB, "start with microTime: %lld subjectNodeId: %lld serverId: %lld oldperms: %x newperms: %x",
         static_cast<long long>(ev->microTime), static_cast<long long>(ev->subjectNodeId),
         static_cast<long long>(ev->serverId), ev->fPerms, newPerms);
  bool ok = true;
  int64_t lockId = 0;
  if (!equalKxbFilePerms(ev->fPerms, newPerms)) {
    if (!takePullLock(ev, false, &lockId)) return false;
    notePulledChange(ctx, lockId);
    const std::string boxDir = boxRootOf(ctx) + "/" + ev->bName;
    const bool inside = insideBoxFolder(boxDir, ev->fName);
    for (;;) {
      struct stat st {};
      if (!inside || !lstatEither(ev->fullPath, &st) || !S_ISREG(st.st_mode)) break;
      clearReason();
      const int32_t rc = setFilePerms(ctx, ev->boxPath.c_str(), newPerms);
      if (rc == VXEC_OK) break;
      VU_LOG(VU_LOG_CRIT, "Failed to set permissions on %s. Ec: %d suspending folder w/pull lock: %s",
             ev->fullPath.c_str(), rc, failureFromLastError(rc).reason.c_str());
      aevPush(ctx, kEventFileBlocked, 1, "%s", ev->fullPath.c_str());
      if (waitSecond(ctx)) {
        ok = false;
        break;
      }
    }
    if (!quitting(ctx)) {
      if (isAlerted(ctx, ev->fullPath)) aevPush(ctx, kEventFileBlocked, 0, "%s", ev->fullPath.c_str());
      static const char *const permSql = "update files set perms = ? where id = ?";
      Query(threadDb(ctx), &permSql).bind(newPerms, ev->sid).step();
    }
  }
  if (!quitting(ctx)) storeEvent(ev);
  clearPullLock(ctx, lockId);
  VU_LOG(VU_LOG_VERB, "returning success: %d", ok ? 1 : 0);
  return ok;
}

bool doFileEvent(evdata *ev) {
  settings *ctx = ev->ctx;
  if (!readSubject(ev)) {
    const bool gone = boxGone(ctx, ev->boxId);
    VU_LOG(gone ? VU_LOG_VERB : VU_LOG_CRIT, "Failed to get filename for subject file id: %lld of boxName: %s. Aborting pull",
           static_cast<long long>(ev->sid), ev->boxName.c_str());
    return gone;
  }
  /* A name stored before the pull checked names is checked here again. */
  if (checkPulledPath(ctx, ev->boxId, ev->fName, true, ev->type != ActivityFileName, "event subject") != VXEC_OK) {
    return skipRecord(ev, "refused subject path");
  }
  lookOnDisk(ev);
  VU_LOG(VU_LOG_VERB, "fperms of %s are: 0x%x present: %d", ev->fullPath.c_str(), ev->fPerms, ev->filePresent ? 1 : 0);
  switch (ev->type) {
    case ActivityFileDeleted:
      return doFileDelete(ev);
    case ActivityFileName:
      return doFileName(ev);
    case ActivityFilePerms:
      return doFilePerm(ev);
    case ActivityFilePurged:
      /* Not stored and no pull id: the next pull delivers the record again,
       * and then, the file unknown, it is stored. */
      doPurge(ctx, ev->sid);
      return true;
    default:
      return false;
  }
}

/* The local event this record echoes, by the echo query of its type. */
int64_t findEcho(evdata *ev, int64_t *serverId) {
  DbCon *db = threadDb(ev->ctx);
  static const char *const plainSql =
      "select id, serverId from events where (serverId = -1 or serverId = 0) and boxId = ? and type = ? and userId = "
      "? and subjectId = ? order by id limit 1";
  static const char *const detailSql =
      "select id, serverId from events where (serverId = -1 or serverId = 0) and boxId = ? and type = ? and userId = "
      "? and subjectId = ?  and detail1 = ? and detail2 = ? order by id limit 1";
  const bool plain = (ev->type & kEchoWithoutDetails) != 0;
  Query q(db, plain ? &plainSql : &detailSql);
  const int next = q.bindFrom(1, ev->boxId, ev->type, ev->userId, ev->sid);
  if (!plain) q.bindFrom(next, ev->sqldet1, ev->sqldet2);
  int64_t id = 0;
  *serverId = 1;
  if (q.row()) {
    id = q.int64(0);
    *serverId = q.int64(1);
  }
  return id;
}

}  // namespace

void insertEvent(evdata *ev, int64_t boxId) {
  static const char *const sql =
      "insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId) values (?, ?, ?, ?, ?, 0, 0)";
  Query(threadDb(ev->ctx), &sql).bind(ev->microTime, boxId, ev->nodeId, ev->serverId, ev->type).step();
  setPullId(ev->ctx, boxId, kPullEvents, ev->nodeId, ev->serverId);
}

void doUserEvent(evdata *ev) {
  DbCon *db = threadDb(ev->ctx);
  static const char *const roleSql = "update users set roleId = ? where id = ?";
  static const char *const nameSql = "update users set name = ? where id = ?";
  static const char *const notesSql = "update users set notes = ? where id = ?";
  static const char *const revokeSql = "update users set roleId = 0 where id = ?";
  static const char *const activeSql = sqlBits<"update users set state = state | 0x%x where id = ?", kMemberActivated>;
  static const char *const metaSql = "update users set meta = ? where id = ?";
  switch (ev->type) {
    case ActivityUserRole: {
      int64_t role = numberOf(ev->detail2);
      if (role == 2) {
        VU_LOG(VU_LOG_VERB, "%s", "migrating obsolete role 2 to 4");
        role = 4;
      }
      Query(db, &roleSql).bind(role, ev->sid).step();
      break;
    }
    case ActivityUserName:
    case ActivityUserNotes:
    case ActivityUserMeta:
      Query(db, ev->type == ActivityUserName    ? &nameSql
                : ev->type == ActivityUserNotes ? &notesSql
                                                : &metaSql)
          .bind(ev->detstr2, ev->sid)
          .step();
      break;
    case ActivityUserRevoke:
      Query(db, &revokeSql).bind(ev->sid).step();
      break;
    case ActivityUserActive:
      Query(db, &activeSql).bind(ev->sid).step();
      break;
    default:
      break;
  }
  storeEvent(ev);
}

void doPurge(settings *ctx, int64_t fileId) {
  DbCon *db = threadDb(ctx);
  static const char *const fileSql =
      "select f.perms, f.state, b.name, f.name, b.id from boxes b join files f on f.boxId = b.id where f.id = ?";
  uint32_t perms = 0, state = 0;
  std::string boxName, name;
  int64_t boxId = 0;
  {
    Query q(db, &fileSql);
    q.bind(fileId);
    if (!q.row()) {
      VU_LOG(VU_LOG_VERB, "Ignoring file purge of non existent file id: %lld", static_cast<long long>(fileId));
      return;
    }
    perms = static_cast<uint32_t>(q.int64(0));
    state = static_cast<uint32_t>(q.int64(1));
    boxName = q.text(2);
    name = q.text(3);
    boxId = q.int64(4);
  }
  VU_LOG(VU_LOG_VERB, "fileId: %lld perms: 0x%x state: 0x%x", static_cast<long long>(fileId), perms, state);
  if ((perms & PermDeleted) == 0 && (state & kFileZapRequested) == 0 && !name.empty() &&
      checkPulledPath(ctx, boxId, name, true, false, "purged path") == VXEC_OK) {
    const std::string boxDir = boxRootOf(ctx) + "/" + boxName;
    if (insideBoxFolder(boxDir, name)) {
      Removal removal{ctx, db, boxId};
      removal.entry(boxDir + "/" + name, name, (perms & PermFolder) != 0);
      if (removal.kept != 0) setFolderActivity(ctx, boxId, vu::folderPart(name).c_str(), kActFolderChange);
    }
  }
  static const char *const versionsSql =
      "select b.uid, v.objectName, v.id from boxes b join files f on f.boxId = b.id join versions v on v.fileId = "
      "f.id where f.id = ?";
  {
    Query q(db, &versionsSql);
    q.bind(fileId);
    while (q.row()) {
      const std::string uid = q.text(0);
      const std::string objName = q.text(1);
      const int64_t versionId = q.int64(2);
      /* Object names come from the provider: one that could leave the cache
       * folder names no cached copy. */
      const bool plainName = !objName.empty() && objName.find('/') == std::string::npos && objName != "." &&
                             objName != ".." && objName.size() >= 2;
      if (plainName) {
        Text cache(getCachePath(ctx, uid.c_str(), objName.c_str()));
        if (cache != nullptr) {
          VU_LOG(VU_LOG_VERB, "removing cached object: %s", cache.get());
          const int32_t rc = vuFileRemove(cache.get());
          if (rc != VXEC_OK) {
            VU_LOG(VU_LOG_CRIT, "Failed deleting %s ec: %d - error '%s'", cache.get(), rc, vuLastError());
          }
        }
      }
      Text restored(getRestorePath(ctx, uid.c_str(), versionId, nullptr, false));
      if (restored != nullptr) {
        VU_LOG(VU_LOG_VERB, "removing potential restored copy: %s", restored.get());
        const int32_t rc = vuIsDir(restored.get()) ? vuFolderRemove(restored.get()) : vuFileRemove(restored.get());
        if (rc != VXEC_OK) {
          VU_LOG(VU_LOG_CRIT, "Failed deleting %s ec: %d - error '%s'", restored.get(), rc, vuLastError());
        }
      }
    }
  }
  static const char *const eventsSql = sqlBits<"delete from events where 0 != type & 0x%x and subjectId = ?",
                                               ActivityFileDeleted | ActivityFileName | ActivityFilePerms>;
  static const char *const delVersionsSql = "delete from versions where fileId = ?";
  static const char *const delFileSql = "delete from files where id = ?";
  for (const char *const *sql : {&eventsSql, &delVersionsSql, &delFileSql}) Query(db, sql).bind(fileId).step();
  if (ctx->e->actdb != nullptr) {
    static const char *const actSql = "delete from activity where id = ?";
    Query(ctx->e->actdb.get(), &actSql).bind(fileId).step();
  }
}

bool pullEvent(settings *ctx, int64_t boxId, const char *boxName, const char *boxKey, vuJson record) {
  evdata ev;
  ev.ctx = ctx;
  ev.tctx = getThreadCtx(ctx);
  ev.boxName = boxName != nullptr ? boxName : "";
  ev.boxId = boxId;
  readEvent(&ev, record);
  const std::string cipher = keyText(record, "cipher");
  const int64_t subjectId = (ev.type & kMemberEventTypes) != 0 ? 0 : numberOf(ev.subject);

  if (ev.type == kObsoleteEventTypeA || ev.type == kObsoleteEventTypeB) {
    VU_LOG(VU_LOG_VERB, "Short circuiting obsolete event type 0x%llx", static_cast<unsigned long long>(ev.type));
    insertEvent(&ev, boxId);
    return true;
  }
  DbCon *db = threadDb(ctx);
  const bool fileType = isFileType(ev.type);
  if (!fileType && !isMemberType(ev.type)) {
    VU_LOG(VU_LOG_WARN, "%s", "Ignoring unknown event type.");
    return true;
  }
  {
    static const char *const fileSql =
        "select u.id, f.id, f.state from users u, files f where u.boxId = ? and u.email = ? and f.serverId = ? and "
        "f.nodeId = ?";
    static const char *const userSql =
        "select u.id, o.id from users u, users o where u.boxId = ? and u.email = ? and o.boxId = ? and o.email = ?";
    bool found = false;
    {
      Query q(db, fileType ? &fileSql : &userSql);
      const int next = q.bindFrom(1, boxId, ev.email);
      if (fileType) {
        q.bindFrom(next, subjectId, ev.subjectNodeId);
      } else {
        q.bindFrom(next, boxId, ev.subject);
      }
      found = q.row();
      if (found) {
        ev.userId = q.int64(0);
        ev.sid = q.int64(1);
        if (fileType) ev.fState = static_cast<uint32_t>(q.int64(2));
      }
    }
    if (!found) {
      if (ev.type == ActivityFilePurged) {
        VU_LOG(VU_LOG_VERB, "%s", "Ignoring file purge of non existent file");
        insertEvent(&ev, boxId);
        return true;
      }
      VU_LOG(VU_LOG_INFO,
             "Failed to get local file or user id for boxId: %lld subjectId: %lld subject: '%s' email: %s. Aborting "
             "pull",
             static_cast<long long>(boxId), static_cast<long long>(subjectId), ev.subject.c_str(), ev.email.c_str());
      return false;
    }
  }
  if ((ev.type & kEncryptedEventTypes) != 0) {
    for (auto [hex, out] : {std::pair{&ev.detail1, &ev.detstr1}, std::pair{&ev.detail2, &ev.detstr2}}) {
      const int32_t rc = decryptPulledField(boxKey, cipher, *hex, out);
      if (rc != VXEC_OK) {
        VU_LOG(VU_LOG_WARN, "Could not decrypt a detail of event %lld. Ec: %d", static_cast<long long>(ev.serverId),
               rc);
        out->clear();
      }
    }
    ev.sqldet1 = ev.detstr1;
    ev.sqldet2 = ev.detstr2;
  } else {
    ev.detstr1 = ev.detail1;
    ev.detstr2 = ev.detail2;
  }

  int64_t echoServerId = 0;
  int64_t echoId = findEcho(&ev, &echoServerId);
  if (echoId != 0 && echoServerId == 0) {
    VU_LOG(VU_LOG_VERB, "%s", "waiting for potential race condition to end");
    if (waitSecond(ctx)) return false;
    echoId = findEcho(&ev, &echoServerId);
  }
  if (echoId >= 1) {
    if (ev.type == ActivityFilePurged) doPurge(ctx, ev.sid);
    static const char *const ackSql = "update events set nodeId = ?, serverId = ?, microTime = ? where id = ?";
    Query(db, &ackSql).bind(ev.nodeId, ev.serverId, ev.microTime, echoId).step();
    storePullId(&ev);
    return true;
  }

  if (fileType && (ev.fState & kFileDuplicate) != 0) {
    static const char *const liveSql = sqlBits<
        "select f.id from files f join files e on f.name = e.name and f.boxId = e.boxId where f.id < e.id and "
        "e.serverId = ? and 0 = f.perms & 0x%x",
        PermDeleted>;
    Query q(db, &liveSql);
    q.bind(subjectId);
    if (!q.row()) return true;
    ev.sid = q.int64(0);
  }

  static const char *const insertSql =
      "insert into events (microTime, boxId, nodeId, serverId, type, userId, subjectId, detail1, detail2) values (?, "
      "?, ?, ?, ?, ?, ?, ?, ?)";
  ev.evst = dbPrepare(db, &insertSql);
  dbBindInt(ev.evst, 1, ev.microTime);
  dbBindInt(ev.evst, 2, boxId);
  dbBindInt(ev.evst, 3, ev.nodeId);
  dbBindInt(ev.evst, 4, ev.serverId);
  dbBindInt(ev.evst, 5, ev.type);
  dbBindInt(ev.evst, 6, ev.userId);
  dbBindInt(ev.evst, 7, ev.sid);
  dbBindStr(ev.evst, 8, ev.sqldet1.c_str());
  dbBindStr(ev.evst, 9, ev.sqldet2.c_str());
  bool ok = true;
  if (fileType) {
    ok = doFileEvent(&ev);
  } else {
    doUserEvent(&ev);
  }
  if (ev.evst != nullptr) {
    dbFinish(ev.evst);
    ev.evst = nullptr;
  }
  return ok;
}

}  // namespace kx
