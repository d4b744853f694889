/*
 * Versions, trash and restore (see kx_versions.h). The operations here
 * change state bits in `files` and `versions`, remove local copies that are
 * no longer kept and leave the fetching to the download thread through its
 * request flags.
 *
 * Two rules keep the user's files safe while local copies are removed:
 * sub-trees are selected with the exact range of kx_db.h (never LIKE), and
 * a file in the box folder is removed only while it still holds the current
 * version as the database knows it (same size and date, or same checksum).
 * A file changed locally and not yet posted stays; the folder thread then
 * finds it unsubscribed but present, switches it on again and posts it.
 */
#include "kx_versions.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_files.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_push.h"
#include "kx_strings.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

/* Event type of a purge recorded for the push thread. */
constexpr int32_t kEventTypePurged = 8;
// The AND mask that changes nothing. The state updates below have the shape (state | orBits) &
// andBits, so one statement serves both directions: switching on sets bits and passes this mask,
// switching off passes 0 for the OR and a mask with holes for the AND.
constexpr int64_t kAllBits = -1;

// Answers a copy taken under confMux, so callers build paths from it without holding the lock and
// a change of the setting cannot alter the text under them.
std::string boxRootOf(settings *ctx) {
  EngineConfig &config = configOf(ctx);
  std::lock_guard lock(config.confMux);
  return config.boxRoot;
}

std::string orEmpty(const char *text) { return text == nullptr ? std::string() : std::string(text); }

// The box root has an empty path; it yields the bare box name, without a trailing slash.
std::string joinBoxPath(const std::string &boxName, const std::string &filePart) {
  return filePart.empty() ? boxName : boxName + "/" + filePart;
}

/* Removes the cache copy of object `objName` and the restore copy (folder)
 * of version `versionId` of box `uid`; failures are logged. */
void removeCopies(settings *ctx, const std::string &uid, const std::string &objName, int64_t versionId) {
  if (!objName.empty()) {
    Text cache(getCachePath(ctx, uid.c_str(), objName.c_str()));
    if (cache != nullptr && vuFileExists(cache.get())) {
      VU_LOG(VU_LOG_VERB, "removing cached object: %s", cache.get());
      if (vuFileRemove(cache.get()) != VXEC_OK) {
        VU_LOG(VU_LOG_CRIT, "failed to remove: %s ec: %d", cache.get(), errno);
      }
    }
  }
  // Asked without a file name, this gives the version's own restore folder, which is removed with
  // its contents. restoreVersion asks the same function with the file name when it puts a copy
  // there.
  Text restore(getRestorePath(ctx, uid.c_str(), versionId, nullptr, false));
  if (restore != nullptr && vuFileExists(restore.get())) {
    VU_LOG(VU_LOG_VERB, "removing potential restored copy: %s", restore.get());
    if (vuFolderRemove(restore.get()) != VXEC_OK) {
      VU_LOG(VU_LOG_CRIT, "failed to remove: %s ec: %d", restore.get(), errno);
    }
  }
}

/* The current version of a file as the database knows it. */
struct KnownVersion {
  // Stays false when the file's row points to no version (the left joins below then give a null
  // version id). Neither comparison in removeBoxFile can succeed then, so the file on disk is
  // kept.
  bool known = false;
  int64_t size = 0;
  std::string date, chkSum;
};

/* Removes the file `name` of box `boxName` from the box folder when it is
 * there and still holds `version`, queuing event 232; a file that differs
 * (changed here and not yet posted) is kept. */
void removeBoxFile(settings *ctx, const std::string &boxName, const std::string &name, const KnownVersion &version) {
  const std::string root = boxRootOf(ctx);
  // Without a root the path would start at "/", and without a name it would be the box folder
  // itself; neither may ever reach the removal below.
  if (root.empty() || name.empty()) return;
  const std::string full = root + "/" + boxName + "/" + name;
  vuStat_t st{};
  if (vuStat(full.c_str(), &st) != VXEC_OK || !S_ISREG(st.st_mode)) return;
  // The cheap test comes first: equal size and equal modification time, compared as the text
  // utcText makes of the whole seconds. Only when it fails is the file read for its checksum, so a
  // file that was merely touched, with new date but old content, still counts as unchanged.
  bool same =
      version.known && static_cast<int64_t>(st.st_size) == version.size && utcText(st.st_mtim.tv_sec) == version.date;
  if (!same && version.known && !version.chkSum.empty()) {
    // A checksum that cannot be computed comes back null and leaves `same` false: in doubt the
    // file stays.
    Text sum(getChkSum(ctx, full.c_str(), true));
    same = sum != nullptr && version.chkSum == sum.get();
  }
  if (!same) {
    VU_LOG(VU_LOG_WARN, "keeping %s: it differs from its last known version", full.c_str());
    return;
  }
  VU_LOG(VU_LOG_VERB, "removing: %s", full.c_str());
  if (vuFileRemove(full.c_str()) != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "failed to remove: %s ec: %d", full.c_str(), errno);
    return;
  }
  aevPush(ctx, kEventModified, 0, "%s/%s", boxName.c_str(), name.c_str());
}

/* The box name, path, object name and box id of a live version (its file
 * neither deleted nor a folder). */
struct VersionPlace {
  int64_t boxId = 0;
  std::string boxName, filePart, objectName;
};

// A size of 5242879 bytes still fits one chunk; 5242880 is the first that needs two. The SQL
// condition carries that number as literal text, so a change of the chunk size must stop the build
// here until the condition is adapted too.
static_assert(kChunkPlainSize == 5242879, "KX_VERSION_WITHDRAWN_SQL names the smallest size of two chunks");

/* Why version `versionId` at `boxPath` is not fetched: 60. */
vu::Status withdrawnVersion(int64_t versionId, const std::string &boxPath) {
  return vu::failure(VXEC_FILE_NOT_FOUND, VU_LOG_WARN,
                     "version %lld of '%s' cannot be fetched: its author gave it up, the provider lacks chunks of it",
                     static_cast<long long>(versionId), boxPath.c_str());
}

/* The error JSON {"file": box path} of a request on version `versionId`,
 * which its author gave up, and the reason left for the caller; 60 for the
 * caller to return. */
int32_t refuseWithdrawn(settings *ctx, int64_t versionId, const std::string &boxPath) {
  // The JSON is only built here, not queued. The caller fetches it with eJsnOut, as
  // dropWithdrawnRequests does, before another eJsnNew starts a new one.
  eJsnNew();
  eJsnStr(ctx, "file", boxPath.c_str());
  return leaveReason(withdrawnVersion(versionId, boxPath));
}

bool findVersion(settings *ctx, int64_t versionId, VersionPlace *out) {
  // Query is given the address of this pointer, which is the statement's key, so the variable has
  // to be static and each statement needs one of its own. The pattern repeats in the functions
  // below.
  static const char *const sql = sqlBits<
      "select f.boxId, b.name, f.name, v.objectName from versions v join files "
      "f on f.id = v.fileId join boxes b on "
      "b.id = f.boxId where v.id = ? and f.perms & 0x%x = 0",
      kPermDeletedOrFolder>;
  Query q(threadDb(ctx), &sql);
  q.bind(versionId);
  // Also the answer for a version whose file is in the trash or is a folder, as the mask drops
  // both; `out` is then left untouched.
  if (!q.row()) return false;
  out->boxId = q.int64(0);
  out->boxName = q.text(1);
  out->filePart = q.text(2);
  out->objectName = q.text(3);
  return true;
}

/* Builds (once) the text of a statement around one sub-tree clause on
 * `column` into `var` and answers `var`, the statement's key; the clause
 * always takes two parameters (bindTree). */
std::atomic<const char *> *textBelow(settings *ctx, std::atomic<const char *> &var, const char *before,
                                     const char *column, const char *after) {
  // The clause is put together at run time, so sqlBits cannot build the whole text. Each call site
  // passes its own static atomic: with a shared one, the text built first would also be used for
  // the other statement.
  sqlOnce(ctx, var, [&] { return std::string(before) + belowClause(column, "x") + after; });
  return &var;
}

/* Binds the sub-tree range of `filePart` at `first` and answers the next
 * index. For the box root every path is below; the range then matches
 * nothing and the path test itself ("name = ''" is false for files, true
 * for the root folder) is widened by binding the widest range. */
int bindTree(Stmt *st, int first, const std::string &filePart) {
  if (!filePart.empty()) return bindBelow(st, first, filePart);
  /* The box root: every non-empty path sorts at or after "" and before
   * any text that starts with a byte above all UTF-8 lead bytes. */
  dbBindStr(st, first, "");
  dbBindStr(st, first + 1, "\xF8");
  // Both branches use up exactly two parameters, so whatever is bound after the range keeps its
  // place. In cleanSubscribeVersions the box id is 1, the range 2 and 3, and the path 4, for the
  // box root as for any folder.
  return first + 2;
}

/* The permission bits of the live (not deleted) file or folder `path` of
 * box `boxId`; empty where there is none. */
std::optional<int64_t> livePerms(DbCon *db, int64_t boxId, const std::string &path) {
  static const char *const permsSql = sqlBits<
      "select perms from files where perms & "
      "0x%x = 0 and boxId = ? and name = ?",
      PermDeleted>;
  Query q(db, &permsSql);
  q.bind(boxId, path);
  if (!q.row()) return std::nullopt;
  // The optional keeps a live entry whose bits are 0 apart from no entry at all. setSubscribe
  // takes the empty answer as nothing to do, zapPast as an error.
  return q.int64(0);
}

}  // namespace

/* --- Local availability
 * ------------------------------------------------------------------------- */

int32_t setSubscribe(settings *ctx, int64_t boxId, const char *boxName, const char *filePart, bool isOn,
                     const char *objectName, int32_t extraState) {
  // Works in two modes. With an object name it switches one version through versions.state;
  // without one it switches the file, or the files below a folder, through files.state. Switching
  // on only sets bits and asks for a check, while switching off also removes the local copies
  // before it returns.
  VU_LOG(VU_LOG_VERB,
         "boxId: %lld boxName: '%s' filePart: '%s' isON: %d objectName: '%s' "
         "extraState: 0x%x",
         static_cast<long long>(boxId), boxName != nullptr ? boxName : "", filePart != nullptr ? filePart : "",
         isOn ? 1 : 0, objectName != nullptr ? objectName : "", static_cast<unsigned>(extraState));
  if (boxId == 0) return VXEC_INVALID_PARAMETER;
  if (filePart == nullptr || boxName == nullptr) return VXEC_PARAMETER_NOT_SET;
  DbCon *db = threadDb(ctx);
  const std::string path = filePart;
  const std::string boxPath = joinBoxPath(boxName, path);

  if (objectName != nullptr && *objectName != '\0') {
    static const char *const sql = sqlBits<
        "update versions set state = (state | ?) & ? where objectName = ? and "
        "fileId in ( select id from files where "
        "name = ?  and perms & 0x%x = 0  and boxId = ?)",
        kPermDeletedOrFolder>;
    // On, with extraState kVersionFetch: the OR adds fetch and subscribed, the AND keeps
    // everything. Off: the OR adds nothing, the AND clears subscribed, downloaded and whatever
    // extraState names. Downloaded has to go as well, because the copy it stands for is removed
    // just below.
    Query(db, &sql)
        .bind(Query::Hex{isOn ? (extraState | kVersionSubscribed) : 0},
              Query::Hex{isOn ? kAllBits : ~static_cast<int64_t>(extraState | kVersionSubscribed | kVersionDownloaded)},
              objectName, path, boxId)
        .step();
    if (!isOn) {
      static const char *const infoSql = sqlBits<
          "select b.uid, v.id from versions v join files f on f.id = v.fileId "
          "join boxes b on b.id = f.boxId where "
          "f.perms & 0x%x = 0 and b.id = ? and f.name = ? and v.objectName "
          "= ?",
          kPermDeletedOrFolder>;
      std::string uid;
      int64_t versionId = 0;
      {
        // The box uid and version id are needed to locate the copies. The inner scope ends the
        // query before files are removed, and an id still 0 afterwards means that no live file at
        // this path has such a version.
        Query info(db, &infoSql);
        info.bind(boxId, path, objectName);
        if (info.row()) {
          uid = info.text(0);
          versionId = info.int64(1);
        }
      }
      if (versionId == 0) {
        VU_LOG(VU_LOG_CRIT, "there was an error getting the info for objectName");
      } else {
        removeCopies(ctx, uid, objectName, versionId);
      }
    }
    aevPush(ctx, kEventVersionChanged, 0, "%s", boxPath.c_str());
    // Only switching on leaves work for the download thread; the event goes out in both
    // directions.
    if (isOn) requestPastVersionCheck(ctx);
    return VXEC_OK;
  }

  const std::optional<int64_t> found = livePerms(db, boxId, path);
  if (!found) {
    VU_LOG(VU_LOG_VERB, "no files found");
    // An unknown or deleted path counts as success: there is nothing to switch.
    return VXEC_OK;
  }
  const int64_t perms = *found;
  const int64_t orBits = isOn ? (extraState | kFileSubscribed) : 0;
  const int64_t andBits = isOn ? kAllBits : ~static_cast<int64_t>(extraState | kFileSubscribed);
  if ((perms & PermFolder) != 0) {
    static std::atomic<const char *> treeSql{nullptr};
    // One update covers the whole sub-tree. The mask leaves out folder rows as well as deleted
    // ones, so the folder itself keeps its state and only live files below it change. Parameters 1
    // to 4 are the OR bits, the AND bits, the box id and the path; bindFrom answers 5, where the
    // range starts.
    Query up(db, textBelow(ctx, treeSql,
                           sqlBits<"update files set state = (state | ?) & ? where "
                                   "perms & 0x%x = 0 and boxId = ? and "
                                   "(name = ? or ",
                                   kPermDeletedOrFolder>,
                           "name", ")"));
    bindTree(up.get(), up.bindFrom(1, Query::Hex{orBits}, Query::Hex{andBits}, boxId, path), path);
    up.step();
  } else {
    static const char *const fileSql = sqlBits<
        "update files set state = (state | ?) & ? where perms & 0x%x = 0 "
        "and boxId = ? and name = ?",
        kPermDeletedOrFolder>;
    Query(db, &fileSql).bind(Query::Hex{orBits}, Query::Hex{andBits}, boxId, path).step();
  }
  aevPush(ctx, kEventModified, 0, "%s", boxPath.c_str());
  if (isOn) {
    requestVersionCheck(ctx);
  } else {
    // Runs after the update, so the rows are already unsubscribed by the time their files
    // disappear from the box folder. Its result needs no check, since failed removals are logged
    // there.
    cleanSubscribeVersions(ctx, boxId, path.c_str());
  }
  return VXEC_OK;
}

int32_t setSubscribeEntry(settings *ctx, void *, dbfs &entry) {
  // The database path is preferred; an entry without one is known from its disk side alone, and
  // the path is taken from there. The unused pointer parameter is left unnamed.
  const std::string filePart(entry.db.boxPath.empty() ? entry.fs.filePart() : entry.db.filePart());
  return setSubscribe(ctx, entry.boxId, entry.boxName.c_str(), filePart.c_str(), true, nullptr, 0);
}

int32_t setLocalOn(settings *ctx, const char *uid, const char *filePart, bool localOn) {
  int64_t boxId = 0;
  char *name = nullptr;
  const int32_t rc = getBoxInfoFromUid(ctx, uid, &boxId, &name);
  // Takes ownership of the name before the code is tested, so it is released on the error return
  // too.
  Text boxName(name);
  if (rc != VXEC_OK) return rc;
  return setSubscribe(ctx, boxId, boxName.get(), filePart, localOn, nullptr, 0);
}

int32_t getPastVersion(settings *ctx, int64_t versionId, int32_t action) {
  // The action is 0 for off, or the event the user is to get once the version is here.
  // kEventSaveTo becomes kVersionFetch | kVersionSaveAs, and restoreVersion turns the save-as bit
  // back into kEventSaveTo; kEventOpenReq sets only the fetch bit and comes back as kEventOpenReq.
  bool on = true;
  int32_t extra = 0;
  switch (action) {
    case 0:
      on = false;
      break;
    case kEventSaveTo:
      extra = kVersionFetch | kVersionSaveAs;
      break;
    case kEventOpenReq:
      extra = kVersionFetch;
      break;
    default:
      return VXEC_INVALID_PARAMETER;
  }
  VersionPlace place;
  if (!findVersion(ctx, versionId, &place)) {
    VU_LOG(VU_LOG_VERB, "version not found");
    return VXEC_FILE_NOT_FOUND;
  }
  // Tested only when switching on: a version that was given up can no longer be fetched, but its
  // request and local copies can still be removed.
  if (on && versionWithdrawn(ctx, versionId)) {
    return refuseWithdrawn(ctx, versionId, joinBoxPath(place.boxName, place.filePart));
  }
  return setSubscribe(ctx, place.boxId, place.boxName.c_str(), place.filePart.c_str(), on, place.objectName.c_str(),
                      extra);
}

bool versionWithdrawn(settings *ctx, int64_t versionId) {
  // The condition is spliced in as a string literal. Each statement here that uses it names the
  // versions table `v`; a new one should keep that alias.
  static const char *const sql = "select 1 from versions v where v.id = ? and " KX_VERSION_WITHDRAWN_SQL;
  Query q(threadDb(ctx), &sql);
  q.bind(versionId);
  return q.row();
}

std::vector<std::string> dropWithdrawnRequests(settings *ctx, int64_t fileId) {
  constexpr int32_t kAsked = kVersionFetch | kVersionSaveAs | kVersionRestore | kVersionSubscribed;
  static const char *const sql = sqlBits<
      "select v.id, b.name || '/' || f.name from versions v join files f on f.id = v.fileId join boxes b on b.id = "
      "f.boxId where v.fileId = ? and v.state & 0x%x != 0 and " KX_VERSION_WITHDRAWN_SQL,
      kAsked>;
  DbCon *db = threadDb(ctx);
  // The matches are collected before any is changed, because the update below clears the very bits
  // the query selects by.
  std::vector<std::pair<int64_t, std::string>> ended;
  {
    Query q(db, &sql);
    q.bind(fileId);
    while (q.row()) ended.emplace_back(q.int64(0), q.text(1));
  }
  std::vector<std::string> warnings;
  static const char *const clearSql = sqlBits<"update versions set state = state & ~0x%x where id = ?", kAsked>;
  for (const auto &[versionId, boxPath] : ended) {
    // All four request bits go at once, so the next call no longer finds this version and the user
    // is warned once per request.
    Query(db, &clearSql).bind(versionId).step();
    /* The request ends here, and the user is told (by the caller). */
    VU_LOG(VU_LOG_WARN, "%s", withdrawnVersion(versionId, boxPath).reason.c_str());
    // Called for the JSON it builds, which eJsnOut picks up on the next line; the returned code is
    // of no use here.
    refuseWithdrawn(ctx, versionId, boxPath);
    const char *text = eJsnOut();
    warnings.emplace_back(text == nullptr ? "" : text);
  }
  return warnings;
}

/* --- Past versions and the trash
 * ------------------------------------------------------------------ */

int32_t recoverVersion(settings *ctx, int64_t id, int32_t extraState) {
  // The meaning of `id` depends on extraState: with exactly kVersionRestore it is the id of a file
  // in the trash, whose version is chosen here; with anything else it is the version itself.
  // Nothing is copied in this function. It marks the version and asks the download thread for it.
  VU_LOG(VU_LOG_VERB, "id: %lld extraState: 0x%x", static_cast<long long>(id), static_cast<unsigned>(extraState));
  if (id == 0) return VXEC_INVALID_PARAMETER;
  DbCon *db = threadDb(ctx);
  int64_t versionId = id;
  if (extraState == kVersionRestore) {
    // `f` is the file to restore, `g` a live entry of the same box and name. If the file was never
    // deleted, `g` is the file itself, so restoring a live file is refused in the same way as
    // restoring onto a taken path.
    static const char *const takenSql = sqlBits<
        "select b.name || '/' || g.name from files f join files g on f.boxId = "
        "g.boxId and f.name = g.name join boxes "
        "b on b.id = f.boxId where g.perms & 0x%x = 0 and f.id = ?",
        PermDeleted>;
    std::string taken;
    {
      Query q(db, &takenSql);
      q.bind(id);
      if (q.row()) taken = q.text(0);
    }
    if (!taken.empty()) {
      eJsnNew();
      eJsnStr(ctx, "file", taken.c_str());
      aevPushText(ctx, kEventWarning, VXEC_FILE_EXISTS, eJsnOut());
      return VXEC_FILE_EXISTS;
    }
    // v.id stands beside max() without being aggregated, so the query relies on the database
    // taking it from the row with the maximum, as SQLite does. With versions 11 at microtime 100
    // and 12 at 200, the answer is 12; if 12 was given up by its author, the condition drops it
    // and the answer is 11.
    static const char *const newestSql =
        "select v.id, max(v.microtime) from versions v where v.fileId = ? and not " KX_VERSION_WITHDRAWN_SQL
        " group by v.fileId";
    {
      Query q(db, &newestSql);
      q.bind(id);
      versionId = q.row() ? q.int64(0) : 0;
    }
    // Reached when the file has no version or when each one it has was given up.
    if (versionId == 0) {
      return leaveReason(
          vu::failure(VXEC_FILE_NOT_FOUND, VU_LOG_WARN, "no version id for fileId:%lld", static_cast<long long>(id)));
    }
  }
  // A restore skips this test, since the query above has already passed over versions that were
  // given up.
  if (extraState != kVersionRestore && versionWithdrawn(ctx, versionId)) {
    static const char *const pathSql =
        "select b.name || '/' || f.name from versions v join files f on f.id = v.fileId join boxes b on b.id = "
        "f.boxId where v.id = ?";
    Query q(db, &pathSql);
    q.bind(versionId);
    return refuseWithdrawn(ctx, versionId, q.row() ? q.text(0) : std::string());
  }
  static const char *const markSql = "update versions set state = state | ? where id = ?";
  // Fetch and subscribed are set whatever the caller asked for; extraState adds what is to happen
  // with the version afterwards. The mark is written before the request, so the check that follows
  // can find it.
  Query(db, &markSql).bind(Query::Hex{extraState | kVersionFetch | kVersionSubscribed}, versionId).step();
  requestPastVersionCheck(ctx);
  return VXEC_OK;
}

int32_t restoreVersion(settings *ctx, int64_t boxId, int64_t versionId, int32_t vState) {
  // Hands over a version whose object already lies in the cache. A restore moves it to its old
  // path in the box folder; any other request copies it to the restore folder and names that path
  // in an event.
  VU_LOG(VU_LOG_VERB, "boxId: %lld versionId: %lld vState: 0x%x", static_cast<long long>(boxId),
         static_cast<long long>(versionId), static_cast<unsigned>(vState));
  if (boxId == 0 || versionId == 0) {
    return leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_CRIT, "parameter missing"));
  }
  boxCreds *raw = nullptr;
  int32_t rc = getBoxCredential(ctx, &raw, boxId, nullptr, nullptr);
  // Owns the credentials from here on, so each return below releases them, the one for a failed
  // lookup included.
  BoxCredsPtr box(raw);
  if (rc != VXEC_OK) return rc;
  DbCon *db = threadDb(ctx);

  // The box id is part of the condition: a version that belongs to another box gives no row, both
  // names stay empty and the call ends with the parameter error.
  static const char *const namesSql =
      "select f.name, v.objectName from files f join versions v on v.fileId = "
      "f.id where f.boxId = ? and v.id = ?";
  std::string fileName, objName;
  {
    Query q(db, &namesSql);
    q.bind(boxId, versionId);
    if (q.row()) {
      fileName = q.text(0);
      objName = q.text(1);
    }
  }
  VU_LOG(VU_LOG_VERB, "fileName:%s objName:%s", fileName.c_str(), objName.c_str());
  if (fileName.empty() || objName.empty()) {
    return leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_CRIT, "file or object name missing"));
  }
  Text cache(getCachePath(ctx, box->uid, objName.c_str()));
  if (cache == nullptr || !vuIsFile(cache.get())) {
    return leaveReason(vu::failure(VXEC_CANT_OPEN_FILE, VU_LOG_CRIT, "File %s not a file",
                                   cache != nullptr ? cache.get() : objName.c_str()));
  }

  // Tested as one bit among others, because vState may carry further flags; recoverVersion
  // compares its argument for equality instead.
  if ((vState & kVersionRestore) != 0) {
    static const char *const takenSql = sqlBits<
        "select b.name || '/' || g.name from files f join files g on f.boxId = "
        "g.boxId and f.name = g.name join "
        "versions v on v.fileId = f.id join boxes b on b.id = f.boxId where 0 "
        "= g.perms & 0x%x and v.id = ?",
        PermDeleted>;
    std::string taken;
    {
      Query q(db, &takenSql);
      q.bind(versionId);
      if (q.row()) taken = q.text(0);
    }
    const std::string target = boxRootOf(ctx) + "/" + box->name + "/" + fileName;
    /* A file the database does not know yet may hold the path on disk: it
     * is never replaced. */
    if (taken.empty() && vuFileExists(target.c_str())) taken = std::string(box->name) + "/" + fileName;
    if (!taken.empty()) {
      eJsnNew();
      eJsnStr(ctx, "file", taken.c_str());
      aevPushText(ctx, kEventWarning, VXEC_FILE_EXISTS, eJsnOut());
      // The path is taken, so the fetched copy has no use any more. The request counts as dealt
      // with: the user gets the warning and the caller gets success.
      vuFileRemove(cache.get());
      return VXEC_OK;
    }
    // The folder may have been deleted along with the file, so missing parents are created first.
    Text folder(vuDirName(target.c_str()));
    if (folder != nullptr) vuMkdir(folder.get(), 0755, true);
    rc = vuFileTryRename(cache.get(), target.c_str());
    // The copy is tried only while the target is still absent. If something appeared there since
    // the check above, the rename's code stands and the restore fails, rather than writing over
    // that file.
    if (rc != VXEC_OK && !vuFileExists(target.c_str())) {
      /* The cache and the box folder may be on different file systems. */
      rc = vuFileCopy(cache.get(), target.c_str());
    }
    if (rc != VXEC_OK) {
      const vu::Status failed =
          vu::failure(rc, VU_LOG_CRIT, "Got error: %d trying to move %s to %s", rc, cache.get(), target.c_str());
      vuFileRemove(cache.get());
      return leaveReason(failed);
    }
    // After a rename there is nothing left to remove; after the copy this drops the leftover cache
    // file.
    vuFileRemove(cache.get());
    aevPush(ctx, kEventFileRestored, 0, "%s/%s", box->name, fileName.c_str());
    return VXEC_OK;
  }

  Text restore(getRestorePath(ctx, box->uid, versionId, fileName.c_str(), true));
  if (restore == nullptr) return VXEC_PARAMETER_NOT_SET;
  // A copy, not a move: the cache keeps its object, and the user gets a file of their own to open
  // or save.
  rc = vuFileCopy(cache.get(), restore.get());
  if (rc != VXEC_OK) {
    return leaveReason(
        vu::failure(rc, VU_LOG_CRIT, "Failed with ec: %d trying to copy %s to %s", rc, cache.get(), restore.get()));
  }
  aevPushText(ctx, (vState & kVersionSaveAs) != 0 ? kEventSaveTo : kEventOpenReq, versionId, restore.get());
  return VXEC_OK;
}

int32_t zapPast(settings *ctx, int64_t boxId, const char *filePart) {
  // Only requests the removal of past versions. It marks the file with kFileZapRequested and
  // raises activity on the folder that contains it.
  VU_LOG(VU_LOG_VERB, "boxId: %lld filePart: '%s'", static_cast<long long>(boxId), filePart != nullptr ? filePart : "");
  if (boxId == 0 || filePart == nullptr || *filePart == '\0') return VXEC_PARAMETER_NOT_SET;
  DbCon *db = threadDb(ctx);
  const std::optional<int64_t> perms = livePerms(db, boxId, filePart);
  if (!perms) {
    VU_LOG(VU_LOG_VERB, "file not found because box is loaded");
    return VXEC_FILE_NOT_FOUND;
  }
  if ((*perms & PermFolder) != 0) return VXEC_PATH_IS_FOLDER;

  // The count above 1 makes sure there is a past to remove: a file with a single version gives no
  // row, one with three does. An unsubscribed file gives none either, and in both cases fileId
  // stays 0 and the call succeeds without marking anything.
  static const char *const fileSql = sqlBits<
      "select f.id, f.folderId from files f join versions v on f.id = v.fileId "
      "where f.name = ? and f.perms & "
      "0x%x = 0 and f.state & 0x%x != 0 and f.boxId = ? group by f.id "
      "having count(v.id) > 1",
      PermDeleted, kFileSubscribed>;
  int64_t fileId = 0, folderId = 0;
  {
    Query q(db, &fileSql);
    q.bind(filePart, boxId);
    if (q.row()) {
      fileId = q.int64(0);
      folderId = q.int64(1);
    }
  }
  if (fileId == 0) return VXEC_OK;

  static const char *const markSql = sqlBits<"update files set state = state | 0x%x where id = ?", kFileZapRequested>;
  // Marked before the activity is raised, so that the folder's next pass finds the request in the
  // row.
  Query(db, &markSql).bind(fileId).step();

  static const char *const folderSql = "select name, serverId from files where id = ?";
  std::string folderName;
  int64_t folderServerId = 0;
  bool haveFolder = false;
  {
    Query q(db, &folderSql);
    q.bind(folderId);
    haveFolder = q.row();
    if (haveFolder) {
      folderName = q.text(0);
      folderServerId = q.int64(1);
    }
  }
  if (haveFolder) setActivity(ctx, folderId, boxId, folderName.c_str(), folderServerId, kActSettle);
  return VXEC_OK;
}

int32_t zapPastOf(settings *ctx, const char *uid, const char *filePart) {
  int64_t boxId = 0;
  const int32_t rc = getBoxInfoFromUid(ctx, uid, &boxId, nullptr);
  if (rc != VXEC_OK) return rc;
  return zapPast(ctx, boxId, filePart);
}

int32_t serverDelete(settings *ctx, const char *uid, int64_t fileId) {
  // Records the purge as an event row for the push thread; the file's own row is not changed here.
  // The user's role in the box is checked before anything is written.
  VU_LOG(VU_LOG_VERB, "uid: '%s' fileId: %lld", uid != nullptr ? uid : "", static_cast<long long>(fileId));
  if (uid == nullptr || *uid == '\0') return VXEC_PARAMETER_NOT_SET;
  boxCreds *raw = nullptr;
  const int32_t rc = getBoxCredential(ctx, &raw, 0, uid, nullptr);
  BoxCredsPtr box(raw);
  if (rc != VXEC_OK) return rc;
  if ((box->userPerms & kRoleDeleteFiles) == 0) return VXEC_INSUFFICIENT_PERMS;
  DbCon *db = threadDb(ctx);
  /* The file must belong to the box whose permissions were checked. */
  static const char *const fileSql = "select name, perms from files where id = ? and boxId = ?";
  std::string name;
  int64_t perms = 0;
  {
    Query q(db, &fileSql);
    q.bind(fileId, box->id);
    if (!q.row()) return VXEC_FILE_NOT_FOUND;
    name = q.text(0);
    perms = q.int64(1);
  }

  static const char *const eventSql = "insert into events (boxId, type, userId, subjectId) values(?, 8, ?, ?)";
  // The statement spells the type as a literal 8, and this ties that digit to the constant.
  static_assert(kEventTypePurged == 8);
  // The row has to be in place before requestPush, as the push thread is asked to send what the
  // table holds.
  Query(db, &eventSql).bind(box->id, box->userId, fileId).step();
  aevPush(ctx, kEventDeleted, perms, "%s/%s", box->name, name.c_str());
  requestPush(ctx);
  return VXEC_OK;
}

/* --- Cleaning local copies
 * ------------------------------------------------------------------------ */

void cleanFileVersions(settings *ctx, int64_t boxId, int64_t fileId, const char *objectName, bool keepFs) {
  // With an object name, that version and every subscribed one are kept and the rest lose their
  // copies. With null, no version is spared, subscribed past ones included, and the file in the
  // box folder goes too unless keepFs is set.
  VU_LOG(VU_LOG_VERB, "fileId: %lld boxId: %lld objectName: %s", static_cast<long long>(fileId),
         static_cast<long long>(boxId), objectName != nullptr ? objectName : "(null)");
  DbCon *db = threadDb(ctx);
  if (objectName != nullptr) {
    static const char *const copiesSql = sqlBits<
        "select b.uid, v.objectName, v.id from versions v join files f on f.id "
        "= v.fileId join boxes b on b.id = "
        "f.boxId where f.perms & 0x%x = 0 and v.state & 0x%x = 0  and b.id = "
        "? and f.id = ? and v.objectName != ?",
        PermFolder, kVersionSubscribed>;
    struct Copy {
      std::string uid, objName;
      int64_t versionId;
    };
    std::vector<Copy> copies;
    {
      Query q(db, &copiesSql);
      q.bind(boxId, fileId, objectName);
      while (q.row()) copies.push_back({q.text(0), q.text(1), q.int64(2)});
    }
    static const char *const clearSql = sqlBits<
        "update versions set state = state & ~ 0x%x where state & 0x%x = 0 "
        "and objectName != ? and fileId in (  "
        "select id   from files   where perms & 0x%x = 0  and id = ? and "
        "boxId = ?)",
        kVersionOriginated | kVersionDownloaded, kVersionSubscribed, PermDeleted>;
    Query(db, &clearSql).bind(objectName, fileId, boxId).step();
    // Only runs once the query has ended and the bits are cleared, so the rows no longer claim
    // copies that are about to disappear.
    for (const Copy &copy : copies) removeCopies(ctx, copy.uid, copy.objName, copy.versionId);
    return;
  }

  static const char *const clearAllSql = sqlBits<
      "update versions set state = state & ~ 0x%x where fileId in ( select "
      "id  from files  where perms & "
      "0x%x = 0  and id = ? and boxId = ?)",
      kVersionOriginated | kVersionSubscribed | kVersionDownloaded, PermDeleted>;
  Query(db, &clearAllSql).bind(fileId, boxId).step();
  if (!keepFs) {
    // The left join still gives a row for a file without a current version; its version columns
    // are null, `known` becomes false and removeBoxFile keeps the file. A deleted file or a folder
    // gives no row, so the name stays empty and nothing is tried.
    static const char *const fileSql = sqlBits<
        "select b.name, f.name, v.id, v.size, v.modDate, v.chkSum from files f "
        "join boxes b on b.id = f.boxId left "
        "join versions v on v.id = f.versionId where f.perms & 0x%x = 0 "
        "and f.id = ? and b.id = ?",
        kPermDeletedOrFolder>;
    std::string boxName, name;
    KnownVersion known;
    {
      Query q(db, &fileSql);
      q.bind(fileId, boxId);
      if (q.row()) {
        boxName = q.text(0);
        name = q.text(1);
        known.known = !q.isNull(2);
        known.size = q.int64(3);
        known.date = q.text(4);
        known.chkSum = q.text(5);
      }
    }
    if (!name.empty()) removeBoxFile(ctx, boxName, name, known);
  }
  // Only folders are excluded here, so the cache and restore copies of a deleted file are removed
  // as well.
  static const char *const copiesSql = sqlBits<
      "select b.uid, v.objectName, v.id from versions v join files f on f.id = "
      "v.fileId join boxes b on b.id = "
      "f.boxId where f.perms & 0x%x = 0 and b.id = ? and f.id = ?",
      PermFolder>;
  std::vector<std::pair<std::string, std::pair<std::string, int64_t>>> copies;
  {
    Query q(db, &copiesSql);
    q.bind(boxId, fileId);
    while (q.row()) copies.push_back({q.text(0), {q.text(1), q.int64(2)}});
  }
  for (const auto &copy : copies) removeCopies(ctx, copy.first, copy.second.first, copy.second.second);
}

int32_t cleanSubscribeVersions(settings *ctx, int64_t boxId, const char *filePart) {
  // Three passes over the same selection, the entry `path` and everything below it: clear the
  // version bits, remove unchanged files from the box folder, then remove cache and restore
  // copies. It serves a single file just as well, for which only the exact name matches.
  const std::string path = orEmpty(filePart);
  VU_LOG(VU_LOG_VERB, "boxId: %lld filePart: %s", static_cast<long long>(boxId), path.c_str());
  DbCon *db = threadDb(ctx);

  static std::atomic<const char *> clearSql{nullptr};
  {
    Query q(db, textBelow(ctx, clearSql,
                          sqlBits<"update versions set state = state & ~ 0x%x "
                                  "where fileId in ( select id from files "
                                  "where perms & 0x%x = 0  and boxId = ?  and (",
                                  kVersionOriginated | kVersionSubscribed | kVersionDownloaded, PermDeleted>,
                          "name", " or name = ?))"));
    q.bind(boxId);
    // The range selects what lies below the path and the last parameter the path itself. For
    // "docs" that takes "docs" and "docs/a.txt" but not "docs2/a.txt". With LIKE, a "_" or "%" in
    // a folder name would act as a wildcard and could reach files elsewhere.
    q.bindFrom(bindTree(q.get(), 2, path), path);
    q.step();
  }

  static std::atomic<const char *> filesSql{nullptr};
  struct LocalFile {
    std::string boxName, name;
    KnownVersion known;
  };
  // The rows are gathered first because removeBoxFile may have to read whole files for their
  // checksums; the query is finished by then.
  std::vector<LocalFile> files;
  {
    Query q(db, textBelow(ctx, filesSql,
                          sqlBits<"select b.name, f.name, v.id, v.size, v.modDate, v.chkSum "
                                  "from boxes b join files f on b.id = "
                                  "f.boxId left join versions v on v.id = f.versionId where "
                                  "f.perms & 0x%x = 0 and b.id = ? and (",
                                  kPermDeletedOrFolder>,
                          "f.name", " or f.name = ?)"));
    q.bind(boxId);
    q.bindFrom(bindTree(q.get(), 2, path), path);
    while (q.row()) {
      LocalFile file;
      file.boxName = q.text(0);
      file.name = q.text(1);
      file.known.known = !q.isNull(2);
      file.known.size = q.int64(3);
      file.known.date = q.text(4);
      file.known.chkSum = q.text(5);
      files.push_back(std::move(file));
    }
  }
  // Files changed here and not yet posted survive this pass, so a folder switched off may still
  // hold some of its files afterwards.
  for (const LocalFile &file : files) removeBoxFile(ctx, file.boxName, file.name, file.known);

  static std::atomic<const char *> copiesSql{nullptr};
  std::vector<std::pair<std::string, std::pair<std::string, int64_t>>> copies;
  {
    Query q(db, textBelow(ctx, copiesSql,
                          sqlBits<"select b.uid, v.objectName, v.id from boxes b join files "
                                  "f on b.id = f.boxId join versions v on f.id "
                                  "= v.fileId where f.perms & 0x%x = 0 and b.id = ? and (",
                                  PermFolder>,
                          "f.name", " or f.name = ?)"));
    q.bind(boxId);
    q.bindFrom(bindTree(q.get(), 2, path), path);
    while (q.row()) copies.push_back({q.text(0), {q.text(1), q.int64(2)}});
  }
  for (const auto &copy : copies) removeCopies(ctx, copy.first, copy.second.first, copy.second.second);
  // Always success: a copy that could not be removed is logged and does not stop the others.
  return VXEC_OK;
}

}  // namespace kx
