/*
 * Posting local changes and the upload thread (kx_upload.h).
 *
 * A version travels in its post folder, built by kx_postfolder.h; it
 * changes hands only by rename (post folder to upload folder), so whoever
 * holds it holds the whole version. Chunk files leave it one by one as the
 * provider takes them (kx_post.h postChunks), so an interrupted upload
 * resumes with exactly the chunks still owed.
 */
#include "kx_upload.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_files.h"
#include "kx_folder.h"
#include "kx_record.h"
#include "kx_post.h"
#include "kx_postfolder.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_rename.h"
#include "kx_room.h"
#include "kx_strings.h"
#include "kx_versions.h"
#include "kx_wait.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

/* The longest sleep of the idle upload thread. Every producer of its work
 * wakes it and its one deadline is on the engine clock, so this bounds only
 * how late it notices a step of the system clock. */
constexpr int64_t kIdleWaitMs = 60000;

/* Box-relative path of a record's box path (after the box name and "/"). */
std::string pathInBox(const std::string &boxPath) {
  const size_t slash = boxPath.find('/');
  return slash == std::string::npos ? std::string() : boxPath.substr(slash + 1);
}

std::string boxRootOf(settings *ctx) {
  std::lock_guard lock(ctx->e->confMux);
  return ctx->e->boxRoot;
}

/* The entry's full path on disk: as the folder thread read it, else the box
 * root joined with the box path. */
std::string diskPathOf(settings *ctx, const dbfs &rec, const std::string &boxPath) {
  if (!rec.diskPath.empty()) return rec.diskPath;
  const std::string root = boxRootOf(ctx);
  return root.empty() ? std::string() : root + "/" + boxPath;
}

/* Warning 234 with `code` and the box path under `key` in the error JSON. */
void warnPath(settings *ctx, int32_t code, const char *key, const std::string &boxPath) {
  eJsnNew();
  eJsnStr(ctx, key, boxPath.c_str());
  aevPushText(ctx, kEventWarning, code, eJsnOut());
}

/* A write transaction on the calling thread's connection, unless the
 * caller has one open (its transaction then holds the statements together,
 * and its commit decides). */
class WriteTxn {
 public:
  explicit WriteTxn(DbCon *db) : db_(db) {
    if (sqlite3_get_autocommit(db_->con) == 0) return;
    static const char *const sql = "begin immediate";
    open_ = Query(db_, &sql).step() == SQLITE_DONE;
  }
  ~WriteTxn() { commit(); }
  WriteTxn(const WriteTxn &) = delete;
  WriteTxn &operator=(const WriteTxn &) = delete;
  /* False when this transaction's commit committed nothing: the database
   * layer gave it up after a pause for room (kx_db.h), or the instance
   * quits. True when it committed, or when it is not this one's to end. */
  bool commit() {
    if (!open_) return true;
    open_ = false;
    static const char *const sql = "commit";
    return Query(db_, &sql).step() == SQLITE_DONE;
  }

 private:
  DbCon *db_;
  bool open_ = false;
};

/* Runs `body` as one write transaction on the calling thread's connection
 * (WriteTxn), and from its start again while its commit commits nothing:
 * after a pause for room the database layer gives up a transaction whose
 * replay could not keep the row ids its caller saw, and the caller runs it
 * again. `body` therefore reads afresh whatever it writes from. Once the
 * instance quits a lost transaction stays lost: its rows come with the
 * next pull. */
template <class Body>
void runWriteTxn(settings *ctx, Body body) {
  DbCon *db = threadDb(ctx);
  for (;;) {
    WriteTxn txn(db);
    body();
    if (txn.commit()) return;
    if (ctx->e->quit.load()) {
      VU_LOG(VU_LOG_INFO, "a transaction of the upload committed nothing at quit; the next pull brings its rows");
      return;
    }
    VU_LOG(VU_LOG_INFO, "a transaction of the upload was given up after a pause for room; it runs again");
  }
}

/* Writes the row of version vc.objName of file `rec` and makes it the
 * file's current version, in one transaction: a stop in between never
 * leaves the row without being current (the scan would then post the same
 * content again). */
void storeVersion(settings *ctx, const dbfs &rec, const verpostctx &vc) {
  runWriteTxn(ctx, [&] {
    DbCon *db = threadDb(ctx);
    static const char *const insertSql =
        "insert into versions (serverId, fileId, parent, objectName, size, modDate, chkSum, userId, state) "
        "values(-1,  ?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set state = state | ?";
    Query(db, &insertSql)
        .bind(rec.id, rec.objectName, vc.objName, rec.fs.size, rec.fs.date, vc.fsChkSum, vc.box->userId,
              Query::Hex{kNewVersionState}, Query::Hex{kVersionAgainState})
        .step();
    int64_t versionId = 0;
    {
      static const char *const idSql = "select id from versions where objectName = ? and fileId = ?";
      Query q(db, &idSql);
      q.bind(vc.objName, rec.id);
      if (q.row()) versionId = q.int64(0);
    }
    static const char *const currentSql = "update files set versionId = ? where id = ?";
    Query(db, &currentSql).bind(versionId, rec.id).step();
  });
}

/* Records a version the provider took, in one transaction: its row, made
 * current (storeVersion); the prepared copy moved into the cache as the
 * version's cache copy; the cache copies of the file's other versions
 * released. When the database layer gives the transaction up after a pause
 * for room, it runs again without moving the copy a second time. */
void recordPostedVersion(settings *ctx, const dbfs &rec, verpostctx &vc) {
  bool moved = false;
  runWriteTxn(ctx, [&] {
    storeVersion(ctx, rec, vc);
    if (!moved) moveToCache(ctx, vc);
    moved = true;
    cleanFileVersions(ctx, rec.boxId, rec.id, vc.objName.c_str(), false);
  });
}

void trackUpload(settings *ctx, int64_t fileId, bool on) {
  std::lock_guard lock(ctx->e->uploadsMux);
  if (on) {
    ctx->e->uploads.insert(fileId);
  } else {
    ctx->e->uploads.erase(fileId);
  }
}

/* The file counts as being uploaded (the file list's status) while this
 * lives: from the start of its version's preparation, so that the copy,
 * the digest and the encryption of a big file already show as its upload,
 * to the end of its post, whichever way that ends. Event 232 with the box
 * path `boxPath` tells of both changes. */
class UploadMark {
 public:
  UploadMark(settings *ctx, int64_t fileId, const std::string &boxPath)
      : ctx_(ctx), fileId_(fileId), boxPath_(boxPath) {
    trackUpload(ctx_, fileId_, true);
    aevPushText(ctx_, kEventModified, 0, boxPath_.c_str());
  }
  ~UploadMark() {
    trackUpload(ctx_, fileId_, false);
    aevPushText(ctx_, kEventModified, 0, boxPath_.c_str());
  }
  UploadMark(const UploadMark &) = delete;
  UploadMark &operator=(const UploadMark &) = delete;

 private:
  settings *ctx_;
  int64_t fileId_;
  std::string boxPath_;
};

/* Loads the box's credentials into `out`; the loader's code. */
int32_t loadBox(settings *ctx, int64_t boxId, BoxCredsPtr *out) {
  boxCreds *raw = nullptr;
  const int32_t rc = getBoxCredential(ctx, &raw, boxId, nullptr, nullptr);
  out->reset(raw);
  return rc;
}

/* Runs `write` (a write into post folder `dir` that answers a vu::Status)
 * until it succeeds or fails while the disk there has room. A write that
 * meets a full disk pauses until room returns, as the engine's other
 * writes do (kx_room.h roomFor: the user told once per pause), and goes
 * again: a disk that fills for a while makes no failure of the post. A
 * file that is gone (60) and a stop (98) are no want of room. The write's
 * last failure; 98 when the instance quits during a pause. */
template <class Write>
vu::Status writeWithRoom(settings *ctx, const std::string &dir, Write write) {
  for (;;) {
    vu::Status written = write();
    if (written.ok() || written.code == VXEC_FILE_NOT_FOUND || written.code == VXEC_USER_ABORT ||
        roomFor(ctx, dir, 0)) {
      return written;
    }
    VU_LOG(VU_LOG_VERB, "a write in %s waits for room (ec: %d)%s", dir.c_str(), written.code,
           because(written).c_str());
    if (!waitForRoom(ctx, dir, 0)) {
      return vu::failure(VXEC_USER_ABORT, VU_LOG_VERB, "quit while a write in %s waited for room", dir.c_str());
    }
  }
}

/* The outcome of a write that answered `rc` and left its reason in the
 * thread's error text (cleared before it ran). */
vu::Status outcomeOf(int32_t rc) { return failureFromLastError(rc, VU_LOG_CRIT); }

/* --- The upload folder ------------------------------------------------------------------------ */

void removeUploadFolder(const std::string &path) {
  const int32_t rc = vuIsDir(path.c_str()) ? vuFolderRemove(path.c_str()) : vuFileRemove(path.c_str());
  if (rc != VXEC_OK) VU_LOG(VU_LOG_WARN, "Removing folder %s resulted in ec: %d", path.c_str(), rc);
}

/* A waiting version the provider refused for good: its row goes and the
 * previous version is current again, so the next comparison of the file
 * posts a fresh version instead of leaving this one without its chunks. */
void abandonVersion(settings *ctx, int64_t boxId, const std::string &uid, int64_t fileId, int64_t versionId,
                    const std::string &objName, const std::string &filePart, const vu::Status &refused) {
  DbCon *db = threadDb(ctx);
  static const char *const parentSql =
      "select p.id from versions v join versions p on p.fileId = v.fileId and p.objectName = v.parent where v.id = ?";
  int64_t parentId = 0;
  {
    Query q(db, &parentSql);
    q.bind(versionId);
    if (q.row()) parentId = q.int64(0);
  }
  static const char *const currentSql = "update files set versionId = ? where id = ? and versionId = ?";
  Query(db, &currentSql).bind(parentId, fileId, versionId).step();
  static const char *const dropSql = "delete from versions where id = ?";
  Query(db, &dropSql).bind(versionId).step();
  Text cache(getCachePath(ctx, uid.c_str(), objName.c_str()));
  if (cache != nullptr) vuFileRemove(cache.get());
  VU_LOG(VU_LOG_WARN, "version %s of file %lld dropped (ec: %d)%s; the file is posted again", objName.c_str(),
         static_cast<long long>(fileId), refused.code, because(refused).c_str());
  setFolderActivity(ctx, boxId, vu::folderPart(filePart).c_str(), kActQuiet | kActSettle);
}

/* upFlt: every entry with a name. */
bool upFlt(const std::string &name) { return !name.empty(); }

/* upLst: one folder of the upload folder. */
void upLst(settings *ctx, std::string fullPath, bool *uploading, sec_t *retry) {
  Engine *e = ctx->e;
  while (fullPath.size() > 1 && fullPath.back() == '/') fullPath.pop_back();
  const std::string fileName = vuBaseName(fullPath.c_str());
  const bool isFolder = vuIsDir(fullPath.c_str());
  VU_LOG(VU_LOG_DBUG, "Starting fullPath: '%s' folder: %d fileName: %s", fullPath.c_str(), isFolder ? 1 : 0,
         fileName.c_str());
  const int64_t fileId = folderFileId(fileName);
  if (!isFolder || fileId == 0) {
    VU_LOG(VU_LOG_WARN, "Ignoring garbage folder %s", fullPath.c_str());
    removeUploadFolder(fullPath);
    return;
  }
  verpostctx vc;
  setPaths(vc, fullPath, "");
  int32_t rc = readText(vc.objNameFile, &vc.objName);
  while (!vc.objName.empty() && (vc.objName.back() == '\n' || vc.objName.back() == '\r')) vc.objName.pop_back();
  if (rc == VXEC_FILE_NOT_FOUND) {
    VU_LOG(VU_LOG_VERB, "Ignoring missing objectname file from folder %s", fullPath.c_str());
    removeUploadFolder(fullPath);
    return;
  }
  if (rc != VXEC_OK || vc.objName.empty()) {
    VU_LOG(VU_LOG_WARN, "Cannot get objectname from folder %s ec: %d", fullPath.c_str(), rc);
    removeUploadFolder(fullPath);
    return;
  }
  static const char *const sql =
      "select f.boxId, f.name, v.id from files f join versions v on f.id = v.fileId where f.id = ? and "
      "v.objectName = ?";
  bool found = false;
  int64_t boxId = 0, versionId = 0;
  std::string filePart;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(fileId, vc.objName);
    found = q.row();
    if (found) {
      boxId = q.int64(0);
      filePart = q.text(1);
      versionId = q.int64(2);
    }
  }
  if (!found) {
    VU_LOG(VU_LOG_VERB, "No record, version seem obsolete");
    removeUploadFolder(fullPath);
    return;
  }
  if (loadBox(ctx, boxId, &vc.box) != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "No box record, version seems obsolete");
    removeUploadFolder(fullPath);
    return;
  }
  if (!*uploading) {
    countTransfer(ctx, 1);
    *uploading = true;
  }
  const std::string boxPath = std::string(vc.box->name) + "/" + filePart;
  e->ulFid.store(fileId);
  aevPushText(ctx, kEventModified, 0, boxPath.c_str());
  clearReason();
  rc = postChunks(ctx, &vc);
  const vu::Status sent = failureFromLastError(rc);
  e->ulFid.store(0);
  aevPushText(ctx, kEventModified, 0, boxPath.c_str());
  if (rc == VXEC_OK) {
    if (vuFileExists(fullPath.c_str())) removeUploadFolder(fullPath);
    return;
  }
  /* A quit keeps the folder whatever the code: the next start resumes. */
  if (e->quit.load() || getErrorCodeDuration(rc) == ED_TEMP) {
    VU_LOG(VU_LOG_VERB, "Leaving file %lld version %lld for another time because of ec: %d%s",
           static_cast<long long>(fileId), static_cast<long long>(versionId), rc, because(sent).c_str());
    if (!e->quit.load()) {
      *retry = engineNowSec(ctx) + kUploadRetrySeconds;
      VU_LOG(VU_LOG_VERB, "Setting retry for failed version %s to %ld", vc.objName.c_str(),
             static_cast<long>(*retry));
    }
    return;
  }
  removeUploadFolder(fullPath);
  abandonVersion(ctx, boxId, vc.box->uid, fileId, versionId, vc.objName, filePart, sent);
}

/* --- Posts the provider took before a stop -------------------------------------------------------- */

/* One folder handed over from the post folder at start. The provider took
 * its version once "objectName" was written; postVersion removes the
 * content marker only once the version's row is current, so a folder with
 * both may have lost its row (a stop in between). The row is made again,
 * current, when the box file still holds that content; the copy then goes
 * to the cache and what postVersion had left to remove goes, as if the
 * post had run on, so that the upload thread sends the remaining chunks and
 * the scan finds the file unchanged. Otherwise the folder is left as it is
 * (the upload thread drops a folder without a row; the scan posts what the
 * file holds now). */
void recoverAcceptedPost(settings *ctx, const std::string &dir, int64_t fileId) {
  verpostctx vc;
  setPaths(vc, dir, contentMarkerOf(dir));
  if (vc.sumFile == dir + "/" || !vuIsFile(vc.doneFile.c_str())) return;
  if (readText(vc.objNameFile, &vc.objName) != VXEC_OK) return;
  while (!vc.objName.empty() && (vc.objName.back() == '\n' || vc.objName.back() == '\r')) vc.objName.pop_back();
  if (vc.objName.empty()) return;
  vc.fsChkSum = vuBaseName(vc.sumFile.c_str());

  DbCon *db = threadDb(ctx);
  dbfs rec;
  rec.id = fileId;
  std::string name;
  {
    static const char *const sql =
        sqlBits<"select f.boxId, f.name, coalesce(v.objectName, f.objectName) from files f left join versions v on "
                "v.id = f.versionId where f.id = ? and f.perms & 0x%x = 0",
                PermDeleted>;
    Query q(db, &sql);
    q.bind(fileId);
    if (!q.row()) return;
    rec.boxId = q.int64(0);
    name = q.text(1);
    rec.objectName = q.text(2);
  }
  if (loadBox(ctx, rec.boxId, &vc.box) != VXEC_OK) return;
  bool known = false;
  {
    static const char *const sql = "select id from versions where fileId = ? and objectName = ?";
    Query q(db, &sql);
    known = q.bind(fileId, vc.objName).row();
  }
  if (!known) {
    const std::string root = boxRootOf(ctx);
    const std::string disk = root + "/" + vc.box->name + "/" + name;
    if (root.empty() || name.empty() || !holdsContent(ctx, disk, vc.fsChkSum)) {
      VU_LOG(VU_LOG_VERB, "version %s of file %lld was posted; the file changed since", vc.objName.c_str(),
             static_cast<long long>(fileId));
      return;
    }
    int32_t rc = VXEC_OK;
    rec.fs.size = static_cast<int64_t>(vuFileSize(disk.c_str(), &rc));
    Text date(getModDate(disk.c_str()));
    if (rc != VXEC_OK || date == nullptr) return;
    rec.fs.date = date.get();
    VU_LOG(VU_LOG_INFO, "version %s of file %lld was posted before a stop; recording it", vc.objName.c_str(),
           static_cast<long long>(fileId));
    storeVersion(ctx, rec, vc);
  }
  if (vuIsFile(vc.tmpFile.c_str())) moveToCache(ctx, vc);
  cleanFileVersions(ctx, rec.boxId, fileId, vc.objName.c_str(), false);
  vuFileRemove(vc.cipherFile.c_str());
  vuFileRemove(vc.sumFile.c_str());
  int32_t rc = VXEC_OK;
  Text first(getFilenameFromRegex(dir.c_str(), "1_.*", &rc));
  if (first != nullptr) vuFileRemove(first.get());
}

/* True when box `boxId` has a live record named `name` that the provider
 * gave (a pull brought it). */
bool liveRecordNamed(DbCon *db, int64_t boxId, const std::string &name) {
  static const char *const sql =
      sqlBits<"select 1 from files where name = ? and boxId = ? and perms & 0x%x = 0 and serverId > 0 limit 1",
              PermDeleted>;
  Query q(db, &sql);
  return q.bind(name, boxId).row();
}

/* --- A version request whose answer was lost -------------------------------------------------- */

/* The post folder `dir` of file `rec` holds a version whose request left
 * without an answer (kSendingMarker, written at `sentAt`). The version's
 * recipe names it: a fresh IV per preparation, stored by the provider with
 * the version record. Once a pull that began after the request has gone
 * through, the database has that record if the provider took it:
 * - taken: the version gets its object name and the rest of its chunks
 *   (from the folder, as if the answer had come), and becomes current when
 *   the file still holds its content;
 * - not taken: the marker goes and the folder is posted as prepared.
 * *later when no such pull has gone through yet (one is queued). */
int32_t settleLostAnswer(settings *ctx, dbfs &rec, const std::string &dir, int64_t sentAt, const boxCreds &box,
                         bool *later) {
  *later = false;
  verpostctx vc;
  setPaths(vc, dir, contentMarkerOf(dir));
  const std::string marker = dir + "/" + kSendingMarker;
  if (readText(vc.cipherFile, &vc.cipher) != VXEC_OK || vc.cipher.empty() || vc.sumFile == dir + "/") {
    /* Not a whole preparation: no request can have left from it. */
    vuFileRemove(marker.c_str());
    return VXEC_OK;
  }
  vc.fsChkSum = vuBaseName(vc.sumFile.c_str());
  DbCon *db = threadDb(ctx);
  int64_t versionId = 0;
  std::string parent;
  {
    static const char *const sql =
        "select id, objectName, parent from versions where fileId = ? and cipher = ? limit 1";
    Query q(db, &sql);
    if (q.bind(rec.id, vc.cipher).row()) {
      versionId = q.int64(0);
      vc.objName = q.text(1);
      parent = q.text(2);
    }
  }
  const std::string key = "version " + std::to_string(rec.id);
  noteUnanswered(ctx, key, sentAt);
  if (versionId == 0) {
    if (!answersSettled(ctx, box.urlSl, box.uid, key)) {
      VU_LOG(VU_LOG_INFO, "the version of %s posted from %s got no answer; a pull tells whether it arrived",
             rec.fs.boxPath.c_str(), dir.c_str());
      *later = true;
      return VXEC_OK;
    }
    VU_LOG(VU_LOG_INFO, "the provider did not take the version of %s that got no answer; it is posted again",
           rec.fs.boxPath.c_str());
    vuFileRemove(marker.c_str());
    forgetUnanswered(ctx, key);
    return VXEC_OK;
  }
  forgetUnanswered(ctx, key);
  VU_LOG(VU_LOG_INFO, "the provider took version %s of %s before its answer was lost; its other chunks follow",
         vc.objName.c_str(), rec.fs.boxPath.c_str());
  int32_t rc = loadBox(ctx, rec.boxId, &vc.box);
  if (rc != VXEC_OK) return rc;
  const vu::Status written = writeWithRoom(ctx, dir, [&] {
    clearReason();
    return outcomeOf(vuFileSetContents(vc.objNameFile.c_str(), vc.objName.c_str(), vc.objName.size()));
  });
  if (!written.ok()) {
    return leaveReason(vu::failure(written.code, written.level, "failed to write objectName file %s%s",
                                   vc.objNameFile.c_str(), because(written).c_str()));
  }
  vuFileRemove(marker.c_str());
  trackUpload(ctx, rec.id, true);
  aevPushText(ctx, kEventModified, 0, rec.fs.boxPath.c_str());
  if (strcasecmp(rec.fs.chkSum.c_str(), vc.fsChkSum.c_str()) == 0) {
    storeVersion(ctx, rec, vc);
    moveToCache(ctx, vc);
    cleanFileVersions(ctx, rec.boxId, rec.id, vc.objName.c_str(), false);
    rec.objectName = vc.objName;
    rec.db.chkSum = vc.fsChkSum;
  } else {
    /* The file changed since: the version stays a past one, whole. It is
     * the parent of the version posted next when it followed the current
     * one; a newer version (another member's, placed here since) stays the
     * parent otherwise. */
    vuFileRemove(vc.tmpFile.c_str());
    if (parent == rec.objectName) rec.objectName = vc.objName;
  }
  vuFileRemove(vc.cipherFile.c_str());
  vuFileRemove(vc.sumFile.c_str());
  Text first(getFilenameFromRegex(dir.c_str(), "1_.*", &rc));
  if (first != nullptr) vuFileRemove(first.get());
  rc = postChunks(ctx, &vc);
  if (rc != VXEC_OK) transferUpload(ctx, rec.id);
  trackUpload(ctx, rec.id, false);
  aevPushText(ctx, kEventModified, 0, rec.fs.boxPath.c_str());
  return rc;
}

/* --- The posting table's entries ---------------------------------------------------------------- */

int32_t postFileEntry(settings *ctx, void *, dbfs &add, boxCreds *box, int64_t folderNodeId, int64_t folderServerId) {
  return postFile(ctx, add, box, folderNodeId, folderServerId);
}
int32_t postVersionEntry(settings *ctx, void *, dbfs &entry) { return postVersion(ctx, entry); }
/* Both removals the folder thread asks for (a missing entry, and an entry
 * replaced by one of the other kind) are top-level: a folder's rows below
 * go with it either way. */
int32_t postRemoveEntry(settings *ctx, void *, dbfs &entry, bool) { return postRemove(ctx, entry, false); }
int32_t postPermEntry(settings *ctx, void *, dbfs &entry) { return postPerm(ctx, entry); }

int32_t postRootFolder(settings *ctx, dbfs &folder, boxCreds *box) { return postFile(ctx, folder, box, 0, 0); }

/* The chunks after the first of version `objectName` (recipe `cipher`),
 * cut again from the file on disk in a post folder of their own: the box
 * key and the recipe's IV make the very chunks the version was begun
 * with. */
int32_t completeVersionEntry(settings *ctx, void *, dbfs &rec, const std::string &objectName,
                             const std::string &cipher) {
  verpostctx vc;
  int32_t rc = loadBox(ctx, rec.boxId, &vc.box);
  if (rc != VXEC_OK) return rc;
  if ((vc.box->userPerms & kRoleWrite) == 0) return VXEC_WROTE_READ_ONLY_BOX;
  const std::string dir = ctx->e->postDir + "/" + std::to_string(rec.id);
  setPaths(vc, dir, rec.fs.chkSum);
  vc.fullBoxPath = diskPathOf(ctx, rec, rec.fs.boxPath);
  vc.cipher = cipher;
  vc.objName = objectName;
  vuFolderRemove(dir.c_str());
  if ((rc = vuMkdir(dir.c_str(), 0755, false)) != VXEC_OK) return rc;
  rc = copyAndHash(vc.fullBoxPath, vc.tmpFile, &vc.fsChkSum);
  if (rc == VXEC_OK && strcasecmp(vc.fsChkSum.c_str(), rec.fs.chkSum.c_str()) != 0) rc = VXEC_USER_ABORT;
  if (rc == VXEC_OK) rc = encryptToChunks(ctx, &vc, &rec);
  if (rc == VXEC_OK) {
    rc = leaveReason(writeWithRoom(ctx, dir, [&] {
      clearReason();
      return outcomeOf(vuFileSetContents(vc.objNameFile.c_str(), objectName.c_str(), objectName.size()));
    }));
  }
  if (rc != VXEC_OK) {
    vuFolderRemove(dir.c_str());
    return rc;
  }
  vuFileRemove(vc.fullChunk1Path.c_str());
  moveToCache(ctx, vc);
  trackUpload(ctx, rec.id, true);
  rc = postChunks(ctx, &vc);
  if (rc != VXEC_OK) {
    /* Handed on: the upload thread sends the rest. */
    rc = transferUpload(ctx, rec.id);
  }
  trackUpload(ctx, rec.id, false);
  return rc;
}

/* Whether the provider holds every chunk of a version: its last chunk is
 * fetched into a folder of its own and dropped (chunks go in number order,
 * so the last one arrives last). */
int32_t versionWholeEntry(settings *ctx, void *, int64_t boxId, const std::string &objectName, int64_t size) {
  BoxCredsPtr box;
  int32_t rc = loadBox(ctx, boxId, &box);
  if (rc != VXEC_OK) return rc;
  dlReq req;
  req.ctx = ctx;
  req.urlSl = box->urlSl;
  req.uid = box->uid;
  req.boxId = boxId;
  req.objectName = objectName;
  req.size = static_cast<uint64_t>(size < 0 ? 0 : size);
  static std::atomic<uint64_t> probes{0};
  req.inDir = ctx->e->tmpDir + "/whole-" + std::to_string(probes.fetch_add(1) + 1);
  rc = postFileRequest(ctx, box.get(), &req, chunkCount(size));
  const bool fetched = rc == VXEC_OK && vuIsDir(req.inDir.c_str());
  vuFolderRemove(req.inDir.c_str());
  if (rc == VXEC_OK && !fetched) rc = VXEC_PROTOCOL_ERROR;
  return rc;
}

}  // namespace

int64_t folderFileId(const std::string &name) {
  int64_t fileId = 0;
  const char *end = nullptr;
  if (name.empty() || name[0] < '0' || name[0] > '9' || vuStrParseInt64(name.c_str(), &end, 10, &fileId) != VXEC_OK ||
      end == nullptr || *end != '\0' || fileId <= 0) {
    return 0;
  }
  return fileId;
}

/* --- Posting ------------------------------------------------------------------------------------- */

int32_t postFile(settings *ctx, dbfs &rec, boxCreds *box, int64_t folderNodeId, int64_t folderServerId) {
  if (ctx == nullptr || box == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "boxId: %lld boxPath: %s perms: 0x%x", static_cast<long long>(rec.boxId),
         rec.fs.boxPath.c_str(), rec.fs.perms);
  if (rec.readOnly || (box->userPerms & kRoleWrite) == 0) {
    warnPath(ctx, VXEC_WROTE_READ_ONLY_BOX, "name", rec.fs.boxPath);
    return VXEC_OK;
  }
  const std::string disk = diskPathOf(ctx, rec, rec.fs.boxPath);
  struct stat st {};
  if (disk.empty() || lstat(disk.c_str(), &st) != 0) {
    VU_LOG(VU_LOG_VERB, "File %s disappeared", disk.c_str());
    return VXEC_USER_ABORT;
  }
  const std::string name = pathInBox(rec.fs.boxPath);
  const bool isFolder = (rec.fs.perms & PermFolder) != 0;
  DbCon *db = threadDb(ctx);
  /* A record of this name posted before without an answer (or by a process
   * that ended before it stored the answer) is known once a pull went
   * through; the provider keeps every record it is sent. */
  const std::string key = "file " + std::to_string(rec.boxId) + " " + name;
  if (!answersSettled(ctx, box->urlSl, box->uid, key)) {
    if (runningFolderId() == 0) return VXEC_USER_ABORT; /* a box's own folder: its poster tries again */
    setRunAgain();
    return VXEC_OK;
  }
  if (!name.empty() && liveRecordNamed(db, rec.boxId, name)) {
    VU_LOG(VU_LOG_INFO, "%s has a record at the provider already: not posted again", rec.fs.boxPath.c_str());
    forgetUnanswered(ctx, key);
    setFolderActivity(ctx, rec.boxId, vu::folderPart(name).c_str(), kActQuiet | kActSettle);
    return VXEC_OK;
  }
  std::string objName;
  noteUnanswered(ctx, key, static_cast<int64_t>(vuTimeMs()));
  int32_t rc = postNewFile(ctx, box, folderNodeId, folderServerId, name.c_str(), rec.fs.perms, &objName);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "post failed with Ec: %d", rc);
    settleFailedPost(ctx, key, box->urlSl, box->uid);
    return rc;
  }
  forgetUnanswered(ctx, key);
  static const char *const insertSql =
      "insert into files (serverId, folderId, boxId, name, perms, objectName, state) values(-1,  ?, ?, ?, ?, ?, ?) "
      "on conflict (objectName, boxId) do nothing";
  /* Whether this insert made the row decides who tells of it: a pull may
   * apply the record between the insert and the read below (and then finds
   * the row here and tells nothing), or before the insert (and then tells
   * of the row it made). */
  Query(db, &insertSql)
      .bind(runningFolderId(), rec.boxId, name, rec.fs.perms, objName,
            Query::Hex{isFolder ? kNewFolderState : kNewFileState})
      .step();
  /* The rows this statement itself changed (a conflict changes none); the
   * last inserted row id would not tell, as a freed id is given again. */
  const bool inserted = sqlite3_changes64(db->con) == 1;
  bool found = false;
  int64_t id = 0, serverId = 0;
  {
    static const char *const readSql = "select id, serverId from files where objectName = ? and boxId = ?";
    Query q(db, &readSql);
    found = q.bind(objName, rec.boxId).row();
    if (found) {
      id = q.int64(0);
      serverId = q.int64(1);
    }
  }
  if (!found) {
    VU_LOG(VU_LOG_WARN, "No record for boxId: %lld objectName: %s after upsert", static_cast<long long>(rec.boxId),
           objName.c_str());
    return VXEC_USER_ABORT;
  }
  rec.id = id;
  if (inserted) {
    VU_LOG(VU_LOG_VERB, "we added this record");
    aevPushText(ctx, kEventCreated, rec.fs.perms, rec.fs.boxPath.c_str());
  }
  if (serverId < 0) {
    if (!isFolder) queuePullAfterRun(ctx, box->urlSl, box->uid);
  } else if (serverId > 0) {
    VU_LOG(VU_LOG_VERB, "the pull applied its record already");
    if (isFolder) {
      VU_LOG(VU_LOG_VERB, "Trigger activity in %s", rec.fs.boxPath.c_str());
      setActivity(ctx, id, rec.boxId, name.c_str(), serverId, kActSettle | kActFolderChange);
    } else {
      setFolderActivity(ctx, rec.boxId, vu::folderPart(name).c_str(), kActQuiet | kActSettle);
    }
  }
  return VXEC_OK;
}

int32_t postVersion(settings *ctx, dbfs &rec) {
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  Engine *e = ctx->e;
  VU_LOG(VU_LOG_VERB, "boxId: %lld boxPath: %s perms: 0x%x", static_cast<long long>(rec.boxId),
         rec.fs.boxPath.c_str(), rec.fs.perms);
  if (rec.readOnly) {
    warnPath(ctx, VXEC_WROTE_READ_ONLY_BOX, "name", rec.fs.boxPath);
    return VXEC_OK;
  }
  if (rec.nodeId == 0) {
    VU_LOG(VU_LOG_VERB, "File record not yet posted");
    return VXEC_PARAMETER_NOT_SET;
  }
  verpostctx vc;
  if (loadBox(ctx, rec.boxId, &vc.box) != VXEC_OK) return VXEC_GENERAL;
  if ((vc.box->userPerms & kRoleWrite) == 0) {
    warnPath(ctx, VXEC_WROTE_READ_ONLY_BOX, "name", rec.fs.boxPath);
    return VXEC_OK;
  }
  if (rec.diskPath.empty()) rec.diskPath = diskPathOf(ctx, rec, rec.fs.boxPath);
  const std::string dir = e->postDir + "/" + std::to_string(rec.id);
  const std::string marker = dir + "/" + kSendingMarker;
  if (const int64_t sentAt = markerTime(marker); sentAt >= 0) {
    bool later = false;
    clearReason();
    const int32_t rc = settleLostAnswer(ctx, rec, dir, sentAt, *vc.box, &later);
    if (later) {
      setRunAgain();
      return VXEC_OK;
    }
    if (rc != VXEC_OK) {
      VU_LOG(rc == VXEC_USER_ABORT ? VU_LOG_VERB : VU_LOG_WARN,
             "the unanswered version of %s is not settled (ec: %d)%s", rec.fs.boxPath.c_str(), rc,
             because(failureFromLastError(rc)).c_str());
      return rc;
    }
    if (strcasecmp(rec.db.chkSum.c_str(), rec.fs.chkSum.c_str()) == 0) {
      /* Nothing to post: a preparation the provider did not take has no
       * post left to reuse it. */
      if (vuIsDir(dir.c_str()) && !vuFileExists((dir + "/objectName").c_str())) removePostFolder(dir);
      return VXEC_OK;
    }
  }
  const UploadMark uploading(ctx, rec.id, rec.fs.boxPath);
  int32_t rc = VXEC_OK;
  /* A preparation that meets a full disk starts again once room returns. */
  if (const vu::Status prepared = writeWithRoom(ctx, e->postDir, [&] { return prepareUpload(ctx, rec, vc); });
      !prepared.ok()) {
    VU_LOG(prepared.level, "cannot prepare %s for posting (ec: %d)%s", rec.fs.boxPath.c_str(), prepared.code,
           because(prepared).c_str());
    /* A post folder that cannot be written (no space, no descriptor) is
     * this machine's failure, told as such once per cause. */
    if (isLocalFailure(prepared.code)) reportLocalFailure(ctx, prepared.code, e->postDir.c_str());
    return prepared.code;
  }
  if (e->quit.load() || needWeQuit(ctx)) {
    VU_LOG(VU_LOG_VERB, "User abort");
    return VXEC_USER_ABORT;
  }
  /* "sending", then the folder made durable, before the request leaves;
   * both go again after a pause for room. */
  const vu::Status marked = writeWithRoom(ctx, dir, [&] {
    clearReason();
    if (const vu::Status made = outcomeOf(writeMarker(marker, static_cast<int64_t>(vuTimeMs()))); !made.ok()) {
      vuFileRemove(marker.c_str()); /* no request left: nothing to settle */
      return vu::failure(made.code, made.level, "Failed to create %s%s", marker.c_str(), because(made).c_str());
    }
    clearReason();
    const vu::Status synced = outcomeOf(syncPostFolder(vc));
    if (synced.ok()) return synced;
    vuFileRemove(marker.c_str());
    return vu::failure(synced.code, synced.level, "cannot make %s durable before its version is posted%s",
                       dir.c_str(), because(synced).c_str());
  });
  if (!marked.ok()) {
    VU_LOG(marked.level, "the version of %s is not posted (ec: %d)%s", rec.fs.boxPath.c_str(), marked.code,
           because(marked).c_str());
    return marked.code;
  }
  clearReason();
  rc = postUpdateFile(ctx, &rec, &vc);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "aborting since return code was %d%s", rc, because(failureFromLastError(rc)).c_str());
    if (boxAnswered()) {
      vuFileRemove(marker.c_str()); /* refused: not taken */
    } else {
      /* Whether the provider took it is known after the next pull. */
      queuePull(ctx, vc.box->urlSl, vc.box->uid);
    }
  } else if (copyIsOneChunk(vc)) {
    /* The request carried the whole version: nothing is left to send, so
     * "objectName" (what makes a stop resume the other chunks) is not
     * written, and "sending" stays until the row is committed. A stop
     * before the commit leaves the folder to settle the version from the
     * next pull, as for a lost answer; a stop after it leaves a folder that
     * the next post of the file settles as taken. */
    recordPostedVersion(ctx, rec, vc);
    removePostFolder(dir);
    vc.sending.reset();
  } else {
    /* A stop while this waits for room leaves "sending": the next pull
     * tells that the provider took the version. */
    const vu::Status answered = writeWithRoom(ctx, dir, [&] {
      clearReason();
      return outcomeOf(writeAnswer(vc));
    });
    if (!answered.ok()) {
      VU_LOG(answered.level, "failed to write objectName file %s ec : %d%s", vc.objNameFile.c_str(), answered.code,
             because(answered).c_str());
    } else {
      vuFileRemove(marker.c_str());
    }
    recordPostedVersion(ctx, rec, vc);
    vuFileRemove(vc.cipherFile.c_str());
    vuFileRemove(vc.sumFile.c_str());
    vc.sending->removeTaken(vc.fullChunk1Path);
    vc.sending.reset();
    clearReason();
    rc = postChunks(ctx, &vc);
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "the other chunks of %s go with the upload thread (ec: %d)%s", rec.fs.boxPath.c_str(), rc,
             because(failureFromLastError(rc)).c_str());
      transferUpload(ctx, rec.id);
    }
  }
  return rc;
}

int32_t postRemove(settings *ctx, dbfs &rec, bool isRecursing) {
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "boxId: %lld db.boxPath: %s keepFs: %d isRecursing: %d", static_cast<long long>(rec.boxId),
         rec.db.boxPath.c_str(), 1, isRecursing ? 1 : 0);
  const bool isFolder = (rec.db.perms & PermFolder) != 0;
  const std::string filePart = pathInBox(rec.db.boxPath);
  if (rec.readOnly) {
    if (!isRecursing) warnPath(ctx, VXEC_WROTE_READ_ONLY_BOX, "name", rec.db.boxPath);
    if (isFolder) {
      const std::string disk = diskPathOf(ctx, dbfs{}, rec.db.boxPath);
      if (!disk.empty()) vuMkdir(disk.c_str(), 0755, false);
    } else {
      setSubscribe(ctx, rec.boxId, rec.boxName.c_str(), filePart.c_str(), false, nullptr, 0);
    }
  }
  if (rec.nodeId == 0) {
    VU_LOG(VU_LOG_VERB, "File record not yet posted");
    return VXEC_USER_ABORT;
  }
  if (isFolder && !isRecursing) {
    std::vector<dbfs> below;
    {
      /* Two texts: the box root's has no range to bind. */
      static std::atomic<const char *> belowSql{nullptr}, rootSql{nullptr};
      std::atomic<const char *> &sql = filePart.empty() ? rootSql : belowSql;
      sqlOnce(ctx, sql, [&] {
        return format("select name, perms, nodeId, serverId, id, state from files where perms & 0x%x = 0 and ",
                      static_cast<unsigned>(PermDeleted)) +
               belowClause("name", filePart.empty() ? "" : "x") + " and boxId = ? order by name desc";
      });
      Query q(threadDb(ctx), &sql);
      q.bindFrom(bindBelow(q.get(), 1, filePart), rec.boxId);
      while (q.row()) {
        dbfs sub;
        sub.tag = rec.tag;
        sub.boxId = rec.boxId;
        sub.boxName = rec.boxName;
        sub.url = rec.url;
        sub.readOnly = rec.readOnly;
        sub.db.boxPath = rec.boxName + "/" + q.text(0);
        sub.db.perms = static_cast<uint32_t>(q.int64(1));
        sub.nodeId = q.int64(2);
        sub.serverId = q.int64(3);
        sub.id = q.int64(4);
        sub.state = q.int32(5);
        below.push_back(std::move(sub));
      }
    }
    for (dbfs &sub : below) {
      VU_LOG(VU_LOG_VERB, "Adding move boxPath: %s under tag: %lld", sub.db.boxPath.c_str(),
             static_cast<long long>(rec.tag));
      clearReason();
      const int32_t rc = postRemove(ctx, sub, true);
      if (rc != VXEC_OK) {
        VU_LOG(rc == VXEC_USER_ABORT ? VU_LOG_VERB : VU_LOG_WARN,
               "Aborting folder remove because of ec: %d posting %s%s", rc, sub.db.boxPath.c_str(),
               because(failureFromLastError(rc)).c_str());
        return rc;
      }
    }
  }
  if (rec.readOnly) return VXEC_OK;
  BoxCredsPtr box;
  int32_t rc = loadBox(ctx, rec.boxId, &box);
  if (rc != VXEC_OK) return rc;
  rc = postEvent(ctx, box.get(), ActivityFileDeleted, rec.nodeId, rec.serverId, nullptr, nullptr);
  if (rc == VXEC_FOLDER_NOT_EMPTY) {
    if (isFolder) {
      VU_LOG(VU_LOG_VERB, "Recreating folder '%s'", rec.db.boxPath.c_str());
      const std::string disk = diskPathOf(ctx, dbfs{}, rec.db.boxPath);
      if (!disk.empty()) vuMkdir(disk.c_str(), 0755, false);
      warnPath(ctx, VXEC_FOLDER_NOT_EMPTY, "file", rec.db.boxPath);
    }
    return rc;
  }
  if (rc == VXEC_FOLDER_GONE) {
    VU_LOG(VU_LOG_VERB, "ignoring VXEC_FOLDER_GONE error we got for our delete");
  } else if (rc != VXEC_OK) {
    return rc;
  }
  if ((rec.state & kFileZapRequested) != 0) {
    rc = postEvent(ctx, box.get(), ActivityFilePurged, rec.nodeId, rec.serverId, nullptr, nullptr);
    if (rc != VXEC_OK) return rc;
    setRunAgain();
  }
  cleanFileVersions(ctx, rec.boxId, rec.id, nullptr, true);
  /* A version of the file still being prepared or waiting for an answer
   * has nothing left to go to. */
  const std::string post = ctx->e->postDir + "/" + std::to_string(rec.id);
  if (!isFolder && vuIsDir(post.c_str())) vuFolderRemove(post.c_str());
  static const char *const sql =
      sqlBits<"update files set perms = perms | 0x%x, state = state & ~ 0x%x where id = ?", PermDeleted,
              kFileOriginated>;
  Query(threadDb(ctx), &sql).bind(rec.id).step();
  aevPushText(ctx, kEventDeleted, rec.db.perms, rec.db.boxPath.c_str());
  return VXEC_OK;
}

int32_t postPerm(settings *ctx, dbfs &rec) {
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "boxId: %lld db.name: %s", static_cast<long long>(rec.boxId), rec.db.boxPath.c_str());
  if (rec.readOnly) {
    VU_LOG(VU_LOG_VERB, "not processing perms on read only box %s", rec.boxName.c_str());
    return VXEC_OK;
  }
  if (rec.nodeId == 0) {
    VU_LOG(VU_LOG_VERB, "File record not yet posted");
    return VXEC_PARAMETER_NOT_SET;
  }
  BoxCredsPtr box;
  if (loadBox(ctx, rec.boxId, &box) != VXEC_OK) return VXEC_GENERAL;
  const std::string oldBits = std::to_string(static_cast<int32_t>(rec.db.perms));
  const std::string newBits = std::to_string(static_cast<int32_t>(rec.fs.perms));
  const int32_t rc =
      postEvent(ctx, box.get(), ActivityFilePerms, rec.nodeId, rec.serverId, oldBits.c_str(), newBits.c_str());
  if (rc == VXEC_FOLDER_GONE) {
    VU_LOG(VU_LOG_VERB, "ignoring VXEC_FOLDER_GONE error for our perm update");
  } else if (rc != VXEC_OK) {
    return rc;
  }
  static const char *const sql = "update files set perms = ? where id = ?";
  Query(threadDb(ctx), &sql).bind(rec.fs.perms, rec.id).step();
  rec.db.perms = rec.fs.perms;
  return VXEC_OK;
}

/* --- The upload thread --------------------------------------------------------------------------- */

void requestUpload(settings *ctx) {
  ctx->e->uploadRequest.store(true);
  wakeWaiters(ctx, Waiter::upload);
}

int32_t transferUpload(settings *ctx, int64_t fileId) {
  Engine *e = ctx->e;
  const std::string from = e->postDir + "/" + std::to_string(fileId);
  const std::string to = e->upDir + "/" + std::to_string(fileId);
  VU_LOG(VU_LOG_VERB, "Migrating %s to %s", from.c_str(), to.c_str());
  int32_t rc = VXEC_OK;
  {
    /* An older version of the file still waiting there is superseded by
     * this one; the upload thread is kept out of it while it goes. */
    std::lock_guard lock(e->uploadDirMux);
    if (vuFileExists(to.c_str())) {
      VU_LOG(VU_LOG_VERB, "dropping the superseded upload %s", to.c_str());
      vuFolderRemove(to.c_str());
    }
    rc = vuFileRename(from.c_str(), to.c_str());
  }
  if (rc == VXEC_OK) {
    requestUpload(ctx);
  } else {
    VU_LOG(VU_LOG_WARN, "Moving %s to %s failed with ec: %d", from.c_str(), to.c_str(), rc);
  }
  return rc;
}

bool answerPending(settings *ctx, int64_t fileId) {
  return vuFileExists((ctx->e->postDir + "/" + std::to_string(fileId) + "/" + kSendingMarker).c_str());
}

std::set<int64_t> unansweredPosts(settings *ctx) {
  std::vector<std::string> folders;
  vuFolderWalk(
      ctx->e->postDir.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP,
      [](trans_chars path, bool isFolder, ptr user) -> int32_t {
        if (path != nullptr && isFolder) static_cast<std::vector<std::string> *>(user)->emplace_back(path);
        return VXEC_OK;
      },
      &folders);
  std::set<int64_t> ids;
  for (std::string path : folders) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int64_t fileId = folderFileId(vuBaseName(path.c_str()));
    if (fileId > 0 && vuFileExists((path + "/" + kSendingMarker).c_str())) ids.insert(fileId);
  }
  return ids;
}

void revisitUnansweredPosts(settings *ctx, int64_t boxId) {
  for (const int64_t fileId : unansweredPosts(ctx)) {
    static const char *const sql = "select boxId, name, perms from files where id = ?";
    bool found = false;
    int64_t fileBox = 0;
    uint32_t perms = 0;
    std::string name;
    {
      Query q(threadDb(ctx), &sql);
      found = q.bind(fileId).row();
      if (found) {
        fileBox = q.int64(0);
        name = q.text(1);
        perms = static_cast<uint32_t>(q.int64(2));
      }
    }
    if (found && fileBox != boxId) continue;
    if (!found || (perms & PermDeleted) != 0) {
      /* No folder thread posts for a file that is gone. */
      const std::string dir = ctx->e->postDir + "/" + std::to_string(fileId);
      VU_LOG(VU_LOG_INFO, "the file posted from %s without an answer is gone: its folder goes", dir.c_str());
      removePostFolder(dir);
      forgetUnanswered(ctx, "version " + std::to_string(fileId));
      continue;
    }
    VU_LOG(VU_LOG_VERB, "a pull went through: %s settles its version that got no answer", name.c_str());
    setFolderActivity(ctx, boxId, vu::folderPart(name).c_str(), kActQuiet | kActDue);
  }
}

void versionArrived(settings *ctx, int64_t fileId, const std::string &cipher) {
  if (cipher.empty() || !answerPending(ctx, fileId)) return;
  const std::string dir = ctx->e->postDir + "/" + std::to_string(fileId);
  std::string prepared;
  if (readText(dir + "/cipher", &prepared) != VXEC_OK || prepared != cipher) return;
  VU_LOG(VU_LOG_INFO, "the version posted from %s without an answer arrived whole: its folder is done", dir.c_str());
  vuFolderRemove(dir.c_str());
  forgetUnanswered(ctx, "version " + std::to_string(fileId));
}

void walkUploads(settings *ctx, bool *uploading, sec_t *retry) {
  Engine *e = ctx->e;
  std::vector<std::string> entries;
  vuFolderWalk(
      e->upDir.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP,
      [](trans_chars path, bool, ptr user) -> int32_t {
        if (path != nullptr) static_cast<std::vector<std::string> *>(user)->emplace_back(path);
        return VXEC_OK;
      },
      &entries);
  for (const std::string &path : entries) {
    if (e->quit.load()) break;
    std::string name = path;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (!upFlt(vuBaseName(name.c_str()))) continue;
    std::lock_guard lock(e->uploadDirMux);
    upLst(ctx, path, uploading, retry);
  }
}

void recoverAcceptedPosts(settings *ctx) {
  Engine *e = ctx->e;
  std::vector<std::string> entries;
  vuFolderWalk(
      e->upDir.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP,
      [](trans_chars path, bool isFolder, ptr user) -> int32_t {
        if (path != nullptr && isFolder) static_cast<std::vector<std::string> *>(user)->emplace_back(path);
        return VXEC_OK;
      },
      &entries);
  for (std::string path : entries) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const int64_t fileId = folderFileId(vuBaseName(path.c_str()));
    if (fileId > 0) recoverAcceptedPost(ctx, path, fileId);
  }
}

void ulThread(settings *ctx) {
  Engine *e = ctx->e;
  threadDb(ctx);
  bool uploading = false;
  sec_t retry = 0;
  e->uploadRequest.store(true);
  while (!e->quit.load()) {
    bool walk = false;
    if (e->uploadRequest.load()) {
      VU_LOG(VU_LOG_VERB, "Got upload request, will walk folder");
      walk = true;
    } else if (retry != 0 && engineNowSec(ctx) >= retry) {
      VU_LOG(VU_LOG_VERB, "Will retry to walk folder");
      walk = true;
    }
    if (walk) {
      e->uploadRequest.store(false);
      retry = 0;
      walkUploads(ctx, &uploading, &retry);
      if (uploading) {
        countTransfer(ctx, -1);
        uploading = false;
      }
      continue;
    }
    /* Asleep until a request, the retry's second on the engine clock, quit,
     * or a test that moves the clock or changes its pace (the deadline is
     * then worked out again). */
    const int64_t clockBefore = e->testNowMs.load();
    const int64_t paceBefore = e->scaleRealMs.load();
    const int64_t realMs = retry == 0 ? kIdleWaitMs : realMsUntil(ctx, retry * 1000, kIdleWaitMs);
    waitWakeSince(ctx, Waiter::upload, clockBefore, realMs,
                  [e, paceBefore] { return e->uploadRequest.load() || e->scaleRealMs.load() != paceBefore; });
  }
}

void installPosting(settings *ctx) {
  FolderPosting table;
  table.findDelete = findDelete;
  table.postRename = postRename;
  table.postFile = postFileEntry;
  table.postVersion = postVersionEntry;
  table.postRemove = postRemoveEntry;
  table.postPerm = postPermEntry;
  table.setSubscribe = setSubscribeEntry;
  table.versionWhole = versionWholeEntry;
  table.completeVersion = completeVersionEntry;
  setFolderPosting(ctx, &table);
  setRootFolderPoster(ctx, postRootFolder);
}

}  // namespace kx
