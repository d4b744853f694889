/*
 * The folder thread (kx_folder.h): the run of one folder, the quick scan by
 * size and date, the full comparison of disk and database, the decision for
 * one entry (dbFsRelation) and the hand-off of additions and deletions to
 * posting. The folder's entries are read from disk by kx_folderread.h.
 *
 * A run keeps its state in a FolderRun on its own stack; the lock helpers
 * that posting calls with the instance alone (tryFolderLock, needWeQuit)
 * reach it through the thread-local pointer tRun, set for the length of
 * the run.
 */
#include "kx_folder.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_files.h"
#include "kx_fatal.h"
#include "kx_folderread.h"
#include "kx_inst_config.h"
#include "kx_record.h"
#include "kx_pull.h"
#include "kx_room.h"
#include "kx_settings.h"
#include "kx_upload.h"
#include "kx_versions.h"
#include "kx_wait.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

constexpr int32_t kNetworkModeNone = 239;
/* A run waiting for a pull to let go of its folder looks again this often
 * even when no wake comes. */
constexpr int64_t kPullWaitRecheckMs = 1000;

/* The tag counter is process-wide by design: tags only tell records apart
 * in the log, across all instances. */
std::atomic<uint64_t> gTagCounter{0};

/* --- The run's state ------------------------------------------------------------------------- */

struct FolderRun {
  settings *ctx = nullptr;
  DbCon *db = nullptr;
  int64_t folderId = 0, boxId = 0;
  std::string filePart; /* the folder's path in the box, NFC */
  std::string boxName;
  std::string boxPath;    /* box name, or box name "/" filePart */
  std::string diskFolder; /* the folder's full path as named on disk */
  int64_t folderNodeId = 0, folderServerId = 0;
  int32_t folderState = 0;
  int64_t myLastActivity = -1; /* -1: the row was never read */
  /* The pull's change count of the folder (pulledChanges) when the run
   * read the folder's rows; none when a pull held the folder then. A count
   * that moved means the rows the run compares are stale. */
  std::optional<uint64_t> rowsPulled;
  bool runAgain = false;
  bool lockHeld = false; /* the folder lock is set on the row between entries */
  std::vector<std::pair<std::string, std::string>> owedPulls; /* url, uid: pulled when the run ends */
  BoxCredsPtr box; /* loaded once for the additions */
};

thread_local FolderRun *tRun = nullptr;

/* Sets tRun for a scope. */
class RunScope {
 public:
  explicit RunScope(FolderRun *run) : old_(tRun) { tRun = run; }
  ~RunScope() { tRun = old_; }
  RunScope(const RunScope &) = delete;
  RunScope &operator=(const RunScope &) = delete;

 private:
  FolderRun *old_;
};

/* Notes the pull's change count of the folder before the run reads the
 * folder's rows. */
void noteRowsRead(FolderRun &run);

/* --- Posting defaults ------------------------------------------------------------------------- */

int32_t noFindDelete(settings *, void *, const dbfs &, DbfsList &, DbfsPtr *found) {
  found->reset();
  return VXEC_OK;
}
int32_t noRename(settings *, void *, dbfs &, dbfs &) { return kPostingUnavailable; }
int32_t noPostFile(settings *, void *, dbfs &, boxCreds *, int64_t, int64_t) { return kPostingUnavailable; }
int32_t noEntryPost(settings *, void *, dbfs &) { return kPostingUnavailable; }
int32_t noRemove(settings *, void *, dbfs &, bool) { return kPostingUnavailable; }
int32_t anyVersionWhole(settings *, void *, int64_t, const std::string &, int64_t) { return VXEC_OK; }
int32_t noCompleteVersion(settings *, void *, dbfs &, const std::string &, const std::string &) {
  return VXEC_FEATURE_NOT_SUPPORTED;
}

FolderPosting defaultPosting() {
  FolderPosting table;
  table.findDelete = noFindDelete;
  table.postRename = noRename;
  table.postFile = noPostFile;
  table.postVersion = noEntryPost;
  table.postRemove = noRemove;
  table.postPerm = noEntryPost;
  table.setSubscribe = noEntryPost;
  table.versionWhole = anyVersionWhole;
  table.completeVersion = noCompleteVersion;
  return table;
}

const FolderPosting &posting(settings *ctx) {
  static const FolderPosting defaults = defaultPosting();
  const FolderPosting *table = ctx->e->folderPosting.get();
  return table != nullptr ? *table : defaults;
}

/* The SHA-1 of the file at `path`, lower-case hex; empty when it cannot be
 * read (getChkSum's answer, after its retries). A small file is read whole
 * in one call into a buffer on the stack: the general digest reads through
 * a zeroed buffer of 256 KiB, which showed in a profile of many new small
 * files. */
std::string contentSum(settings *ctx, const std::string &path) {
  constexpr size_t kSmallFile = 64u << 10;
  {
    const vu::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) < kSmallFile) {
      char buffer[kSmallFile];
      ssize_t n = 0;
      do {
        n = read(fd.get(), buffer, sizeof buffer);
      } while (n < 0 && errno == EINTR);
      /* A file that changed size meanwhile takes the general way. */
      if (n == st.st_size) {
        Text sum(tkSha1Mem(buffer, static_cast<vusize>(n)));
        if (sum != nullptr && *sum.get() != '\0') return sum.get();
      }
    }
  }
  Text sum(getChkSum(ctx, path.c_str(), true));
  return sum == nullptr ? std::string() : std::string(sum.get());
}

/* --- Dates ------------------------------------------------------------------------------------- */

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

/* A stored modification date, UTC "%Y-%m-%d %H:%M:%S" (or plain seconds), as
 * UTC seconds; 0 when it does not read. */
int64_t utcSeconds(const char *text) {
  if (text == nullptr || *text == '\0') return 0;
  const auto digits = [&](int at, int count, int *out) {
    int value = 0;
    for (int k = 0; k < count; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (strlen(text) == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
      text[16] == ':' && digits(0, 4, &y) && digits(5, 2, &mo) && digits(8, 2, &d) && digits(11, 2, &h) &&
      digits(14, 2, &mi) && digits(17, 2, &s) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31) {
    return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
  }
  char *end = nullptr;
  const long long plain = strtoll(text, &end, 10);
  return end != text && *end == '\0' ? plain : 0;
}

/* --- Database helpers ---------------------------------------------------------------------------- */

/* The first-missed second of `boxPath`, or -1 when it has no row. */
int64_t fileDeletedSince(DbCon *db, const std::string &boxPath) {
  static const char *const sql = "select value from settings where section = 'fileDeleted' and key = ?";
  Query q(db, &sql);
  q.bind(boxPath);
  return q.row() ? q.int64(0) : -1;
}

void fileDeletedAdd(DbCon *db, const std::string &boxPath, int64_t now) {
  static const char *const sql = "insert into settings (section, key, value) values ('fileDeleted', ?, ?)";
  Query(db, &sql).bind(boxPath, now).step();
}

void fileDeletedRemove(DbCon *db, const std::string &boxPath) {
  static const char *const sql = "delete from settings where section = 'fileDeleted' and key = ?";
  Query(db, &sql).bind(boxPath).step();
}

/* The keys of every fileDeleted row (few: entries missing right now). */
std::unordered_set<std::string> fileDeletedKeys(DbCon *db) {
  static const char *const sql = "select key from settings where section = 'fileDeleted'";
  std::unordered_set<std::string> keys;
  Query q(db, &sql);
  while (q.row()) keys.insert(q.text(0));
  return keys;
}

int32_t networkMode(settings *ctx) {
  return static_cast<int32_t>(getConfigNum(ctx, KXB_conf_NetworkMode, KXB_nm_Lazy));
}

bool quitting(settings *ctx) { return ctx->e->quit.load(); }

/* --- Folder identities ----------------------------------------------------------------------------- */

/* A folder is known by its rows under its name, and is the folder on disk
 * whose entries those rows were compared with: its identity (device and
 * inode) is noted by row id when a run, its own or its parent's, first
 * finds it under that name. A folder found under a known name with another
 * identity is another folder: the one the rows describe moved away or
 * went, and the one there now is new. An identity not noted yet (after a
 * start) is taken as it is found. */
using FolderIdentity = std::pair<uint64_t, uint64_t>;

/* Notes `identity` for folder row `id`, replacing what was noted. */
void noteIdentity(settings *ctx, int64_t id, FolderIdentity identity) {
  if (id == 0 || identity.second == 0) return;
  Engine *e = ctx->e;
  std::lock_guard lock(e->folderIdMux);
  e->folderIds[id] = identity;
}

void forgetIdentity(settings *ctx, int64_t id) {
  Engine *e = ctx->e;
  std::lock_guard lock(e->folderIdMux);
  e->folderIds.erase(id);
}

/* Whether the folder on disk with identity `found`, under the name of
 * folder row `id`, is the folder its rows describe: the one place that
 * tells, for the parent's run and the folder's own. An identity not noted
 * yet is noted and taken; one not known (0) is taken. */
bool sameIdentity(settings *ctx, int64_t id, FolderIdentity found) {
  if (id == 0 || found.second == 0) return true;
  Engine *e = ctx->e;
  std::lock_guard lock(e->folderIdMux);
  const auto [known, noted] = e->folderIds.try_emplace(id, found);
  return noted || known->second == found;
}

/* --- The decision for one entry ------------------------------------------------------------------ */

enum class Adoption { kNone, kAdopted, kLater };

/* True for the recipe of the box's chunk cipher: "cbc-aes-256|" and 32
 * hexadecimal digits. */
bool usableRecipe(std::string_view recipe) {
  constexpr std::string_view kAlgo = "cbc-aes-256|";
  if (recipe.size() != kAlgo.size() + 32 || recipe.substr(0, kAlgo.size()) != kAlgo) return false;
  return std::all_of(recipe.begin() + kAlgo.size(), recipe.end(),
                     [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; });
}

/* The disk holds the content of version `versionId` (`objectName`) just
 * adopted: it becomes the version's cache copy, as a version posted here
 * has one, and the version is marked present, so that the download thread
 * neither fetches nor places what the file already holds (a stale
 * placement could undo a rename not yet posted). Without a copy the
 * version stays unmarked and is fetched as before. */
void cacheAdopted(settings *ctx, DbCon *db, const dbfs &rec, int64_t versionId, const std::string &objectName) {
  if (rec.diskPath.empty()) return;
  Text uid(getUidFromBoxId(ctx, rec.boxId));
  Text cache(uid == nullptr ? nullptr : getCachePath(ctx, uid.get(), objectName.c_str()));
  if (cache == nullptr) return;
  const std::string copy = std::string(cache.get()) + ".adopted~";
  bool cached = vuFileCopy(rec.diskPath.c_str(), copy.c_str()) == VXEC_OK;
  if (cached) {
    Text sum(getChkSum(ctx, copy.c_str(), true));
    cached = sum != nullptr && strcasecmp(sum.get(), rec.fs.chkSum.c_str()) == 0 &&
             vuFileRename(copy.c_str(), cache.get()) == VXEC_OK;
  }
  if (!cached) {
    vuFileRemove(copy.c_str());
    return;
  }
  static const char *const sql = "update versions set state = state | ? where id = ?";
  Query(db, &sql).bind(kVersionDownloaded, versionId).step();
}

/* The disk holds content of file `rec` (rec.fs.chkSum) that a version
 * newer than the current one already has: a version this engine posted,
 * or one it placed, whose row a stop left before it was made current. That
 * version becomes current instead of the content being posted again, and
 * rec's database side follows. "Newer" keeps a deliberate return to an
 * older content a change to post.
 *
 * A version known only from a pull (never whole here) is taken only when
 * the provider holds all its chunks: a version request that reached the
 * provider without its answer, or whose other chunks were refused, leaves
 * a version with its first chunk alone, which no member could ever fetch.
 * One still waiting in this file's post folder is settled from there by
 * the next post (kNone). One the provider lacks chunks of is made whole
 * from the disk, which holds its content: its recipe makes the same
 * chunks again. Without a usable recipe it is not taken (kNone: the
 * content is posted again) and dropped here when this user posted it.
 * kLater when the provider cannot be asked or the chunks not sent now. */
Adoption adoptNewerVersion(settings *ctx, DbCon *db, dbfs &rec) {
  static const char *const findSql =
      "select v.id, v.objectName, v.state, v.size, v.modDate, f.versionId, v.serverId, v.cipher, b.email = u.email "
      "from versions v join files f on f.id = v.fileId join boxes b on b.id = f.boxId left join users u on u.id = "
      "v.userId where v.fileId = ? and v.chkSum = ? and v.id > ifnull(f.versionId, 0) and (v.serverId = -1 or "
      "v.serverId > 0) order by v.id desc limit 1";
  int64_t versionId = 0, state = 0, size = 0, current = 0;
  std::string objectName, date, cipher;
  bool pulledOnly = false, mine = false;
  {
    Query q(db, &findSql);
    q.bind(rec.id, rec.fs.chkSum);
    if (!q.row()) return Adoption::kNone;
    versionId = q.int64(0);
    objectName = q.text(1);
    state = q.int64(2);
    size = q.int64(3);
    date = q.text(4);
    current = q.isNull(5) ? 0 : q.int64(5);
    pulledOnly = q.int64(6) > 0 && (state & kVersionDownloaded) == 0;
    cipher = q.text(7);
    mine = !q.isNull(8) && q.int64(8) != 0;
  }
  if (pulledOnly) {
    if (answerPending(ctx, rec.id)) return Adoption::kNone;
    const FolderPosting &post = posting(ctx);
    clearReason();
    const int32_t whole = post.versionWhole(ctx, post.user, rec.boxId, objectName, size);
    if (whole == VXEC_FILE_NOT_FOUND && usableRecipe(cipher)) {
      VU_LOG(VU_LOG_WARN, "version %s of %s lacks chunks at the provider: they are sent from the disk",
             objectName.c_str(), rec.fs.boxPath.c_str());
      clearReason();
      const int32_t rc = post.completeVersion(ctx, post.user, rec, objectName, cipher);
      if (rc != VXEC_OK) {
        VU_LOG(VU_LOG_VERB, "version %s of %s is not whole yet. Ec: %d%s", objectName.c_str(), rec.fs.boxPath.c_str(),
               rc, because(failureFromLastError(rc)).c_str());
        return Adoption::kLater;
      }
    } else if (whole == VXEC_FILE_NOT_FOUND) {
      VU_LOG(VU_LOG_WARN, "version %s of %s lacks chunks at the provider: the content is posted again",
             objectName.c_str(), rec.fs.boxPath.c_str());
      if (mine) {
        /* Given up: never offered for a restore that cannot succeed. */
        static const char *const dropSql = "delete from versions where id = ? and fileId = ?";
        Query(db, &dropSql).bind(versionId, rec.id).step();
      }
      return Adoption::kNone;
    } else if (whole != VXEC_OK) {
      /* The probe's one line: its request logs nothing of its own. */
      VU_LOG(whole == VXEC_USER_ABORT ? VU_LOG_VERB : VU_LOG_WARN,
             "cannot tell whether version %s of %s is whole now. Ec: %d%s", objectName.c_str(), rec.fs.boxPath.c_str(),
             whole, because(failureFromLastError(whole)).c_str());
      return Adoption::kLater;
    }
  }
  static const char *const currentSql = "update files set versionId = ? where id = ? and ifnull(versionId, 0) = ?";
  Query(db, &currentSql).bind(versionId, rec.id, current).step();
  if (sqlite3_changes(db->con) != 1) return Adoption::kNone;
  VU_LOG(VU_LOG_INFO, "%s holds version %s already: made current, not posted again", rec.fs.boxPath.c_str(),
         objectName.c_str());
  if ((state & kVersionDownloaded) == 0) cacheAdopted(ctx, db, rec, versionId, objectName);
  rec.objectName = objectName;
  rec.vState = static_cast<int32_t>(state);
  rec.db.size = size;
  rec.db.date = date;
  rec.db.chkSum = rec.fs.chkSum;
  return Adoption::kAdopted;
}

class Comparison {
 public:
  explicit Comparison(FolderRun &run) : run_(run), ctx_(run.ctx) {}

  /* A file whose content could not be read is left out of the run; one
   * the user may not read will not sync until that changes, and the user
   * hears of it once (234/69). */
  void unreadable(const dbfs &rec) {
    VU_LOG(VU_LOG_WARN, "cannot read %s - left out of this run", rec.diskPath.c_str());
    const int fd = open(rec.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return;
    }
    if (errno == EACCES || errno == EPERM) warnFileOnce(ctx_, VXEC_CANT_OPEN_FILE, rec.fs.boxPath);
  }

  /* Reads the checksum of the file's content into rec.fs.chkSum, taking back
   * any warning that it could not be read; false, the file told unreadable,
   * when it cannot be read now. */
  bool takeContentSum(dbfs &rec) {
    std::string sum = contentSum(ctx_, rec.diskPath);
    if (sum.empty()) {
      unreadable(rec);
      return false;
    }
    rec.fs.chkSum = std::move(sum);
    forgetFileWarning(ctx_, VXEC_CANT_OPEN_FILE, rec.fs.boxPath);
    return true;
  }

  int32_t folderSync(DbfsList &adds, DbfsList &dels);
  int32_t dbFsRelation(DbfsPtr &rec, DbfsList &adds, DbfsList &dels);

 private:
  int32_t unsettled(const dbfs &rec, int64_t now) {
    VU_LOG(VU_LOG_VERB, "Aborting: %s because minage: %lld < fileage: %lld <= nowage: %lld", rec.fs.boxPath.c_str(),
           static_cast<long long>(now - kSettleSeconds), static_cast<long long>(rec.fileAge),
           static_cast<long long>(now));
    run_.runAgain = true;
    return VXEC_USER_ABORT;
  }
  /* The steps of dbFsRelation: a new entry, a deletion candidate, a file
   * whose size or date changed, changed permission bits. */
  int32_t additionStep(DbfsPtr &rec, DbfsList &adds, int64_t now);
  void deletionStep(DbfsPtr &rec, DbfsList &dels, int64_t now);
  int32_t contentStep(dbfs &rec, int64_t now);
  int32_t permissionStep(dbfs &rec, int64_t now);
  int32_t loadRows();
  int32_t syncLst(const DiskEntry &de, DbfsList &adds, DbfsList &dels);

  FolderRun &run_;
  settings *ctx_;
  bool readOnly_ = false;
  std::unordered_map<std::string, DbfsPtr> dbRows_;
  std::unordered_set<std::string> missedKeys_; /* box paths with a fileDeleted row */
  std::set<int64_t> unanswered_;                 /* files with a version request still without an answer */
};

bool settledAt(int64_t fileAge, int64_t now) { return fileAge <= now - kSettleSeconds || fileAge > now; }

/* A post, counted as a transfer (event 238) while it runs: its answer. */
template <typename Post>
int32_t counted(settings *ctx, Post &&post) {
  countTransfer(ctx, 1);
  const int32_t rc = post();
  countTransfer(ctx, -1);
  return rc;
}

/* Moves the disk side of `rec` (a folder row whose name holds another
 * folder) into a new record of its own, which is decided as new; `rec` is
 * left missing from its name. */
DbfsPtr splitAnotherFolder(dbfs &rec) {
  DbfsPtr fresh(dbfsNew());
  fresh->boxId = rec.boxId;
  fresh->boxName = rec.boxName;
  fresh->url = rec.url;
  fresh->readOnly = rec.readOnly;
  fresh->fs = std::move(rec.fs);
  fresh->fs.perms = getFilePerms(rec.diskPath.c_str(), 0);
  fresh->fileAge = rec.fileAge;
  fresh->diskPath = std::move(rec.diskPath);
  fresh->diskDev = rec.diskDev;
  fresh->diskIno = rec.diskIno;
  rec.fs = fileAttr{};
  rec.diskPath.clear();
  rec.diskDev = rec.diskIno = 0;
  return fresh;
}

int32_t Comparison::permissionStep(dbfs &rec, int64_t now) {
  if (equalKxbFilePerms(rec.db.perms, rec.fs.perms)) return VXEC_OK;
  if (!settledAt(rec.fileAge, now)) return unsettled(rec, now);
  VU_LOG(VU_LOG_VERB, "updating perms from db.perms:0x%x to fs.perms:0x%x", rec.db.perms, rec.fs.perms);
  const FolderPosting &post = posting(ctx_);
  return counted(ctx_, [&] { return post.postPerm(ctx_, post.user, rec); });
}

int32_t Comparison::additionStep(DbfsPtr &rec, DbfsList &adds, int64_t now) {
  if (!settledAt(rec->fileAge, now)) return unsettled(*rec, now);
  if ((rec->fs.perms & PermFolder) != 0) {
    VU_LOG(VU_LOG_VERB, "Adding folder %s under tag: %llu to adds", rec->fs.boxPath.c_str(),
           static_cast<unsigned long long>(rec->tag));
  } else {
    if (!takeContentSum(*rec)) return VXEC_OK;
    VU_LOG(VU_LOG_VERB, "Adding file %s with chkSum %s under tag: %llu to adds", rec->fs.boxPath.c_str(),
           rec->fs.chkSum.c_str(), static_cast<unsigned long long>(rec->tag));
  }
  adds.push_back(std::move(rec));
  return VXEC_OK;
}

void Comparison::deletionStep(DbfsPtr &rec, DbfsList &dels, int64_t now) {
  const bool dbFolder = (rec->db.perms & PermFolder) != 0;
  const bool localCopy = (rec->state & kFileSubscribed) != 0 &&
                         ((rec->state & kFileOriginated) != 0 || (rec->vState & kVersionDownloaded) != 0);
  if (!dbFolder && (rec->vState & kVersionOriginated) == 0 && !localCopy) return;
  rec->canDelete = true;
  if (networkMode(ctx_) != kNetworkModeNone && (rec->state & kFileZapRequested) == 0) {
    const int64_t since = fileDeletedSince(run_.db, rec->db.boxPath);
    if (since < 0) {
      VU_LOG(VU_LOG_VERB, "Marking and adding to settings %s: %lld", rec->db.boxPath.c_str(),
             static_cast<long long>(now));
      fileDeletedAdd(run_.db, rec->db.boxPath, now);
      rec->canDelete = false;
      /* The folder must be looked at again once the grace is over. */
      run_.runAgain = true;
    } else if (now - since < kDeleteGraceSeconds) {
      VU_LOG(VU_LOG_VERB, "minage: %lld fileage: %lld", static_cast<long long>(now - kDeleteGraceSeconds),
             static_cast<long long>(since));
      VU_LOG(VU_LOG_VERB, "Marking to ignoring %s for now.", rec->db.boxPath.c_str());
      rec->canDelete = false;
      run_.runAgain = true;
    } else {
      fileDeletedRemove(run_.db, rec->db.boxPath);
    }
  }
  VU_LOG(VU_LOG_VERB, "Adding id: %lld file %s under tag: %llu to dels", static_cast<long long>(rec->id),
         rec->db.boxPath.c_str(), static_cast<unsigned long long>(rec->tag));
  dels.push_back(std::move(rec));
}

int32_t Comparison::contentStep(dbfs &rec, int64_t now) {
  if (!takeContentSum(rec)) return VXEC_OK;
  VU_LOG(VU_LOG_DBUG, "got fs.chkSum:%s db.chkSum:%s boxPath:%s", rec.fs.chkSum.c_str(), rec.db.chkSum.c_str(),
         rec.fs.boxPath.c_str());
  const Adoption adopted = rec.fs.chkSum != rec.db.chkSum ? adoptNewerVersion(ctx_, run_.db, rec) : Adoption::kAdopted;
  if (adopted == Adoption::kLater) {
    run_.runAgain = true;
    return VXEC_OK;
  }
  /* A version posted without an answer is settled by postVersion also when
   * the disk holds what the database has: a newer version placed over it
   * leaves nothing else to settle it. */
  if (adopted == Adoption::kNone || unanswered_.count(rec.id) != 0) {
    VU_LOG(VU_LOG_VERB, "file meta data changed db.size: %lld fs.size: %lld db.date: %s fs.date: %s",
           static_cast<long long>(rec.db.size), static_cast<long long>(rec.fs.size), rec.db.date.c_str(),
           rec.fs.date.c_str());
    const FolderPosting &post = posting(ctx_);
    if (const int32_t rc = counted(ctx_, [&] { return post.postVersion(ctx_, post.user, rec); }); rc != VXEC_OK)
      return rc;
  } else {
    VU_LOG(VU_LOG_VERB, "ignoring file meta data change of unchanged file");
  }
  return permissionStep(rec, now);
}

int32_t Comparison::dbFsRelation(DbfsPtr &rec, DbfsList &adds, DbfsList &dels) {
  const int64_t now = engineNowSec(ctx_);
  const FolderPosting &post = posting(ctx_);
  for (;;) {
    const bool onDisk = !rec->fs.boxPath.empty();
    const bool inDb = rec->id != 0;
    const bool isFolder = (rec->fs.perms & PermFolder) != 0;
    /* 1. New on disk. */
    if (onDisk && !inDb) return additionStep(rec, adds, now);
    /* 2. Deletion candidate. */
    if ((rec->state & kFileZapRequested) != 0 || (inDb && !onDisk)) {
      deletionStep(rec, dels, now);
      return VXEC_OK;
    }
    if (!inDb) return VXEC_OK; /* neither side: nothing to decide */
    /* 3. On disk and in the database. */
    if (rec->db.boxPath != rec->fs.boxPath) return permissionStep(*rec, now);
    if (!settledAt(rec->fileAge, now)) return unsettled(*rec, now);
    if ((rec->db.perms & PermFolder) != 0) {
      if (isFolder && sameIdentity(ctx_, rec->id, {rec->diskDev, rec->diskIno})) return permissionStep(*rec, now);
      if (isFolder) {
        /* Another folder under the known name: the known one moved away
         * (a rename in this folder finds it among the deletions) or went,
         * and this one is new. Both are decided as such. */
        VU_LOG(VU_LOG_VERB, "%s is another folder than the one known by that name: the known one moved or went",
               rec->fs.boxPath.c_str());
        DbfsPtr fresh = splitAnotherFolder(*rec);
        if (const int32_t rc = dbFsRelation(fresh, adds, dels); rc != VXEC_OK) return rc;
        continue; /* the known folder: missing from this name */
      }
      VU_LOG(VU_LOG_VERB, "remove folder %s", rec->db.boxPath.c_str());
    } else {
      if ((rec->state & kFileSubscribed) == 0) {
        VU_LOG(VU_LOG_VERB, "update subscribe");
        if (const int32_t rc = post.setSubscribe(ctx_, post.user, *rec); rc != VXEC_OK) return rc;
      }
      if (!isFolder) {
        const bool unchanged = rec->db.size == rec->fs.size && rec->db.date == rec->fs.date &&
                               getConfigNum(ctx_, KXB_conf_ChkSum, 0) == 0 && unanswered_.count(rec->id) == 0;
        return unchanged ? permissionStep(*rec, now) : contentStep(*rec, now);
      }
      VU_LOG(VU_LOG_VERB, "remove file %s", rec->db.boxPath.c_str());
    }
    /* Replaced by an entry of the other kind: the known one is removed and
     * the entry is new now (its database side goes). */
    if (const int32_t rc = post.postRemove(ctx_, post.user, *rec, false); rc != VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "Aborting because postRemove '%s' returned Ec: %d", rec->db.boxPath.c_str(), rc);
      return rc;
    }
    rec->id = rec->serverId = rec->nodeId = 0;
    rec->state = rec->vState = 0;
    rec->objectName.clear();
    rec->canDelete = false;
    rec->db = fileAttr{};
    rec->fs.perms = getFilePerms(rec->diskPath.c_str(), 0);
  }
}

/* Fills dbRows_ with the folder's live rows; 333 for two rows of one name. */
int32_t Comparison::loadRows() {
  static const char *const sql = sqlBits<
      "select f.name, f.id, f.nodeId, f.serverId, f.state, f.objectName, f.perms, v.objectName, v.state, v.size, "
      "v.modDate, v.chkSum from files f left join versions v on v.id = f.versionId where f.folderId = ? and f.perms "
      "& 0x%x = 0",
      PermDeleted>;
  Query q(run_.db, &sql);
  q.bind(run_.folderId);
  int32_t rc = VXEC_OK;
  while (q.row()) {
    DbfsPtr rec(dbfsNew());
    const std::string name = q.text(0);
    rec->boxId = run_.boxId;
    rec->boxName = run_.boxName;
    rec->readOnly = readOnly_;
    rec->id = q.int64(1);
    rec->nodeId = q.int64(2);
    rec->serverId = q.int64(3);
    rec->state = q.int32(4);
    rec->db.perms = static_cast<uint32_t>(q.int64(6));
    if (!q.isNull(7)) {
      rec->objectName = q.text(7);
      rec->vState = q.int32(8);
      rec->db.size = q.int64(9);
      rec->db.date = q.text(10);
      rec->db.chkSum = q.text(11);
    } else {
      rec->objectName = q.text(5);
    }
    rec->db.boxPath = name.empty() ? run_.boxName : run_.boxName + "/" + name;
    const std::string base(vu::nameOf(name));
    auto found = dbRows_.find(base);
    if (found != dbRows_.end()) {
      const dbfs &a = *found->second;
      markCorruptedBox(ctx_, run_.boxId,
                       "Box has a duplicate file record '%s' for file: %s format: existing-duplicate id: %lld-%lld "
                       "serverId: %lld-%lld perms: 0x%x-0x%x state: 0x%x-0x%x objectName:%s-%s",
                       base.c_str(), name.c_str(), static_cast<long long>(a.id), static_cast<long long>(rec->id),
                       static_cast<long long>(a.serverId), static_cast<long long>(rec->serverId), a.db.perms,
                       rec->db.perms, a.state, rec->state, a.objectName.c_str(), rec->objectName.c_str());
      rc = VXEC_BOX_CORRUPTED;
      VU_LOG(VU_LOG_WARN, "Failed when getting records %s Ec: %d", run_.boxPath.c_str(), rc);
      break;
    }
    VU_LOG(VU_LOG_DBUG, "Adding DB existing: %s under tag: %llu", rec->db.boxPath.c_str(),
           static_cast<unsigned long long>(rec->tag));
    dbRows_.emplace(base, std::move(rec));
  }
  return rc;
}

int32_t Comparison::syncLst(const DiskEntry &de, DbfsList &adds, DbfsList &dels) {
  if (quitting(ctx_)) {
    VU_LOG(VU_LOG_VERB, "User abort");
    return VXEC_USER_ABORT;
  }
  const std::string boxPath = run_.boxPath + "/" + de.key;
  VU_LOG(VU_LOG_DBUG, "Looking at %s", boxPath.c_str());
  DbfsPtr rec;
  auto found = dbRows_.find(de.key);
  if (found != dbRows_.end()) {
    rec = std::move(found->second);
    dbRows_.erase(found);
    VU_LOG(VU_LOG_DBUG, "Go with existing: %s under tag: %llu", boxPath.c_str(),
           static_cast<unsigned long long>(rec->tag));
  } else {
    rec.reset(dbfsNew());
    rec->boxId = run_.boxId;
    rec->boxName = run_.boxName;
    rec->readOnly = readOnly_;
    VU_LOG(VU_LOG_DBUG, "Adding new: %s under tag: %llu", boxPath.c_str(), static_cast<unsigned long long>(rec->tag));
  }
  const bool isFolder = S_ISDIR(de.st.st_mode);
  rec->diskPath = run_.diskFolder + "/" + de.name;
  rec->fileAge = de.st.st_mtim.tv_sec;
  rec->fs.boxPath = boxPath;
  rec->fs.size = isFolder ? 0 : static_cast<int64_t>(de.st.st_size);
  rec->fs.date = utcText(de.st.st_mtim.tv_sec);
  rec->fs.perms = getFilePerms(rec->diskPath.c_str(), rec->db.perms);
  rec->diskDev = de.st.st_dev;
  rec->diskIno = de.st.st_ino;
  if (rec->id != 0) {
    if (missedKeys_.count(rec->db.boxPath) != 0) {
      /* Seen again: a later disappearance gets its whole grace. */
      VU_LOG(VU_LOG_VERB, "%s is back, forgetting when it was missed", rec->db.boxPath.c_str());
      fileDeletedRemove(run_.db, rec->db.boxPath);
    }
    if ((rec->db.perms & PermFolder) != 0 && isFolder && (rec->state & kFileFolderPresent) == 0) {
      static const char *const sql = sqlBits<"Update files set state = state | 0x%x where id = ?", kFileFolderPresent>;
      Query(run_.db, &sql).bind(rec->id).step();
      rec->state |= kFileFolderPresent;
    }
  }
  if (!tryFolderLock(ctx_, run_.folderId, true)) return VXEC_USER_ABORT;
  const int32_t rc = dbFsRelation(rec, adds, dels);
  VU_LOG(VU_LOG_DBUG, "Done with: %s", boxPath.c_str());
  if (!tryFolderLock(ctx_, run_.folderId, false) && rc == VXEC_OK) return VXEC_USER_ABORT;
  return rc;
}

int32_t Comparison::folderSync(DbfsList &adds, DbfsList &dels) {
  VU_LOG(VU_LOG_VERB, "Starting folderSync on %s", run_.diskFolder.c_str());
  VU_LOG(VU_LOG_VERB, "start boxPath: %s", run_.boxPath.c_str());
  boxCreds *raw = nullptr;
  int32_t rc = getBoxCredential(ctx_, &raw, run_.boxId, nullptr, nullptr);
  BoxCredsPtr box(raw);
  if (rc != VXEC_OK) return rc;
  readOnly_ = (box->userPerms & kRoleWrite) == 0;
  noteRowsRead(run_);
  if ((rc = loadRows()) != VXEC_OK) return rc;
  unanswered_ = unansweredPosts(ctx_);
  missedKeys_ = fileDeletedKeys(run_.db);

  if (struct stat st {}; !run_.filePart.empty() && lstat(run_.diskFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                         !sameIdentity(ctx_, run_.folderId, {st.st_dev, st.st_ino})) {
    /* Another folder under this folder's name: its rows are not its
     * entries. The parent's run tells the two apart; it is due at once (a
     * change of its own keeps its settle time). */
    VU_LOG(VU_LOG_VERB, "%s is another folder than the one its rows describe: left to its parent's run",
           run_.boxPath.c_str());
    setFolderActivity(ctx_, run_.boxId, vu::folderPart(run_.filePart).c_str(), kActDue | kActFolderChange);
    return VXEC_OK;
  }

  VU_LOG(VU_LOG_VERB, "Walking folder %s", run_.diskFolder.c_str());
  FolderReader reader;
  reader.skipped = [&](const std::string &key) {
    /* Left out of this run: a row under the same key is not missing. */
    if (!key.empty()) dbRows_.erase(key);
  };
  reader.boxPath = run_.boxPath;
  reader.entry = [&](const DiskEntry &de) { return syncLst(de, adds, dels); };
  dev_t dev = 0;
  ino_t ino = 0;
  if (const vu::Status read = readFolder(ctx_, run_.diskFolder, true, reader, &dev, &ino); !read.ok()) {
    VU_LOG(read.level, "Failed walking %s Ec: %d%s", run_.diskFolder.c_str(), read.code, because(read).c_str());
    return read.code;
  }
  if (!dbRows_.empty() && !sameFolder(run_.diskFolder, dev, ino)) {
    VU_LOG(VU_LOG_WARN, "folder %s went away while it was read; nothing is taken for deleted",
           run_.diskFolder.c_str());
    return VXEC_OK;
  }
  VU_LOG(VU_LOG_VERB, "Iterate over remaining %d dbfs map items", static_cast<int>(dbRows_.size()));
  std::vector<std::string> keys;
  keys.reserve(dbRows_.size());
  for (const auto &[key, rec] : dbRows_) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const std::string &key : keys) {
    if (quitting(ctx_)) {
      VU_LOG(VU_LOG_VERB, "User abort");
      return VXEC_USER_ABORT;
    }
    DbfsPtr &rec = dbRows_[key];
    VU_LOG(VU_LOG_DBUG, "Doing remaining: %s", rec->db.boxPath.c_str());
    if (!tryFolderLock(ctx_, run_.folderId, true)) return VXEC_USER_ABORT;
    rc = dbFsRelation(rec, adds, dels);
    if (!tryFolderLock(ctx_, run_.folderId, false)) return rc != VXEC_OK ? rc : VXEC_USER_ABORT;
    if (rc != VXEC_OK) return rc;
  }
  VU_LOG(VU_LOG_DBUG, "free row map");
  return VXEC_OK;
}

/* --- The quick scan ------------------------------------------------------------------------------- */

struct HashStat {
  bool folder = false;
  int64_t size = -1;
  int64_t date = 0;
};

int32_t hashScan(FolderRun &run) {
  settings *ctx = run.ctx;
  VU_LOG(VU_LOG_VERB, "Start %s", run.boxPath.c_str());
  static const char *const sql = sqlBits<
      "select substr(f.name, ?) As basename, f.perms, v.size, v.modDate from files f left join versions v on f.id = "
      "v.fileId and f.versionId = v.id where f.folderId = ? and f.perms & 0x%x = 0",
      PermDeleted>;
  std::unordered_map<std::string, HashStat> dbEntries;
  {
    Query q(run.db, &sql);
    /* substr counts characters, not bytes. */
    const auto chars = std::count_if(run.filePart.begin(), run.filePart.end(),
                                     [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    q.bind(run.filePart.empty() ? 1 : static_cast<int64_t>(chars) + 2, run.folderId);
    while (q.row()) {
      HashStat hs;
      hs.folder = (q.int64(1) & PermFolder) != 0;
      if (!hs.folder && !q.isNull(2)) {
        hs.size = q.int64(2);
        hs.date = utcSeconds(q.str(3));
      }
      dbEntries.emplace(q.text(0), hs);
    }
  }

  FolderReader reader;
  reader.skipped = [&](const std::string &key) {
    if (!key.empty()) dbEntries.erase(key);
  };
  reader.entry = [&](const DiskEntry &de) -> int32_t {
    if (quitting(ctx)) return VXEC_USER_ABORT;
    auto found = dbEntries.find(de.key);
    if (found == dbEntries.end()) {
      VU_LOG(VU_LOG_DBUG, "no db entry for %s", de.key.c_str());
      return VXEC_GENERAL;
    }
    if (S_ISDIR(de.st.st_mode)) return found->second.folder ? VXEC_OK : VXEC_GENERAL;
    const HashStat &hs = found->second;
    if (hs.folder || hs.size != static_cast<int64_t>(de.st.st_size)) return VXEC_GENERAL;
    const int64_t diff = static_cast<int64_t>(de.st.st_mtim.tv_sec) - hs.date;
    if (diff == 0) {
      VU_LOG(VU_LOG_DBUG, "file matches");
    } else if (diff == 3600 || diff == -3600) {
      VU_LOG(VU_LOG_DBUG, "file matches off by an hour");
    } else {
      return VXEC_GENERAL;
    }
    dbEntries.erase(found);
    return VXEC_OK;
  };
  dev_t dev = 0;
  ino_t ino = 0;
  /* The reason of a folder that cannot be read goes with the code, for the
   * run's one line. */
  if (const vu::Status read = readFolder(ctx, run.diskFolder, false, reader, &dev, &ino); !read.ok()) {
    return leaveReason(read);
  }
  if (dbEntries.empty()) {
    VU_LOG(VU_LOG_VERB, "%s is unchanged", run.boxPath.c_str());
    return VXEC_OK;
  }
  VU_LOG(VU_LOG_DBUG, "There were %d db records left", static_cast<int>(dbEntries.size()));
  return VXEC_GENERAL;
}

/* Reads the folder's row and finds it on disk. 0; 60 when the folder or its
 * box is gone from the database, or the folder is not on disk. */
int32_t openRun(FolderRun &run) {
  static const char *const sql = sqlBits<
      "select b.name, f.name, f.nodeId, f.serverId from files f join boxes b on b.id = f.boxId where f.perms & "
      "0x%x = 0 and f.id = ?",
      PermDeleted>;
  bool found = false;
  {
    Query q(run.db, &sql);
    q.bind(run.folderId);
    found = q.row();
    if (found) {
      run.boxName = q.text(0);
      run.filePart = q.text(1);
      run.folderNodeId = q.int64(2);
      run.folderServerId = q.int64(3);
    }
  }
  if (!found) {
    VU_LOG(VU_LOG_VERB, "box or folder got removed. quitting");
    return VXEC_FILE_NOT_FOUND;
  }
  run.boxPath = run.filePart.empty() ? run.boxName : run.boxName + "/" + run.filePart;
  std::string root;
  {
    std::lock_guard lock(run.ctx->e->confMux);
    root = run.ctx->e->boxRoot;
  }
  run.diskFolder = root.empty() ? std::string() : resolveOnDisk(root, run.boxPath);
  if (run.diskFolder.empty()) {
    VU_LOG(VU_LOG_WARN, "folder %s is not on disk; nothing is decided here", run.boxPath.c_str());
    return VXEC_FILE_NOT_FOUND;
  }
  return VXEC_OK;
}

/* Runs one post of the run between setting and clearing its folder lock,
 * counted as a transfer. False when the lock was refused (the folder was
 * marked again: the run bails out); *rc is the post's answer, untouched
 * when the post never ran. */
template <typename Post>
bool postLocked(FolderRun &run, int32_t *rc, Post &&post) {
  if (!tryFolderLock(run.ctx, run.folderId, true)) return false;
  *rc = counted(run.ctx, post);
  return tryFolderLock(run.ctx, run.folderId, false);
}

/* Steps 7 and 8: additions, then deletions. */
FolderRunResult postChanges(FolderRun &run, DbfsList &adds, DbfsList &dels) {
  settings *ctx = run.ctx;
  const FolderPosting &post = posting(ctx);
  const bool graceMode = networkMode(ctx) != kNetworkModeNone;
  FolderRunResult out;
  const auto bail = [&](int32_t rc) {
    out.rc = rc;
    out.bailout = true;
    return out;
  };
  /* A deletion that an addition or a rename settles (no longer waits for
   * its grace); a posted removal forgets the folder identity of its row. */
  const auto decided = [&](const dbfs &del, bool removed) {
    if (graceMode && !del.canDelete) fileDeletedRemove(run.db, del.db.boxPath);
    if (removed) forgetIdentity(ctx, del.id);
  };
  /* The deletion under the name an addition takes (a folder found to be
   * another folder than the known one of its name); none: dels.end(). */
  const auto namesake = [&](const dbfs &add) {
    return std::find_if(dels.begin(), dels.end(),
                        [&](const DbfsPtr &del) { return del->db.boxPath == add.fs.boxPath; });
  };
  /* Such additions come last: a rename among the others may still take
   * the known entry of their name along. */
  std::stable_partition(adds.begin(), adds.end(), [&](const DbfsPtr &add) { return namesake(*add) == dels.end(); });
  VU_LOG(VU_LOG_VERB, "Processing %d adds from %s", static_cast<int>(adds.size()), run.boxPath.c_str());
  for (DbfsPtr &add : adds) {
    DbfsPtr del;
    if ((out.rc = post.findDelete(ctx, post.user, *add, dels, &del)) != VXEC_OK) break;
    if (del != nullptr && del->db.boxPath == add->fs.boxPath) {
      /* What its rows describe, under its name: the same folder after all. */
      VU_LOG(VU_LOG_VERB, "%s holds what its rows describe: it is taken for the known folder",
             add->fs.boxPath.c_str());
      noteIdentity(ctx, del->id, {add->diskDev, add->diskIno});
      decided(*del, false);
      continue;
    }
    int32_t rc = VXEC_OK;
    if (const auto known = namesake(*add); known != dels.end()) {
      /* One name holds one record: the known entry of this name, which no
       * rename took along, is posted removed before the new one comes. */
      DbfsPtr gone = std::move(*known);
      dels.erase(known);
      VU_LOG(VU_LOG_VERB, "Deleting %s: another entry took its name", gone->db.boxPath.c_str());
      if (!postLocked(run, &rc, [&] { return post.postRemove(ctx, post.user, *gone, true); })) return bail(rc);
      if (rc != VXEC_OK) {
        VU_LOG(VU_LOG_VERB, "Aborting because postRemove '%s' returned Ec: %d", gone->db.boxPath.c_str(), rc);
        out.rc = rc;
        break;
      }
      decided(*gone, true);
    }
    if (del == nullptr) {
      VU_LOG(VU_LOG_VERB, "Adding %s", add->fs.boxPath.c_str());
      if (run.box == nullptr) {
        boxCreds *raw = nullptr;
        rc = getBoxCredential(ctx, &raw, run.boxId, nullptr, nullptr);
        run.box.reset(raw);
        if (rc != VXEC_OK) return bail(rc);
      }
    }
    /* A rename or move when the addition replaces a deletion, else a new entry. */
    if (!postLocked(run, &rc, [&] {
          return del != nullptr ? post.postRename(ctx, post.user, *del, *add)
                                : post.postFile(ctx, post.user, *add, run.box.get(), run.folderNodeId,
                                                run.folderServerId);
        })) {
      return bail(rc);
    }
    if (rc != VXEC_OK) {
      if (del != nullptr)
        VU_LOG(VU_LOG_VERB, "Aborting because postRename returned Ec: %d", rc);
      else
        VU_LOG(VU_LOG_VERB, "Aborting because postFile '%s' returned Ec: %d", add->fs.boxPath.c_str(), rc);
      out.rc = rc;
      break;
    }
    if (del != nullptr) decided(*del, false);
  }
  VU_LOG(VU_LOG_VERB, "Processing %d dels from %s", static_cast<int>(dels.size()), run.boxPath.c_str());
  for (DbfsPtr &del : dels) {
    if (graceMode && !del->canDelete) {
      VU_LOG(VU_LOG_VERB, "Ignoring delete of %s", del->db.boxPath.c_str());
      continue;
    }
    VU_LOG(VU_LOG_VERB, "Deleting %s", del->db.boxPath.c_str());
    int32_t rc = out.rc;
    if (!postLocked(run, &rc, [&] { return post.postRemove(ctx, post.user, *del, true); })) return bail(rc);
    out.rc = rc;
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "Aborting because postRemove '%s' returned Ec: %d", del->db.boxPath.c_str(), rc);
      return out;
    }
    decided(*del, true);
  }
  return out;
}

}  // namespace

/* --- Records ------------------------------------------------------------------------------------ */

dbfs *dbfsNew() {
  auto *rec = new dbfs();
  rec->tag = gTagCounter.fetch_add(1) + 1;
  return rec;
}

dbfs *dbfsFree(dbfs *record) {
  delete record;
  return nullptr;
}

void setFolderPosting(settings *ctx, const FolderPosting *table) {
  if (table == nullptr) {
    ctx->e->folderPosting.reset();
    return;
  }
  auto copy = std::make_shared<FolderPosting>(defaultPosting());
  copy->user = table->user;
  if (table->findDelete != nullptr) copy->findDelete = table->findDelete;
  if (table->postRename != nullptr) copy->postRename = table->postRename;
  if (table->postFile != nullptr) copy->postFile = table->postFile;
  if (table->postVersion != nullptr) copy->postVersion = table->postVersion;
  if (table->postRemove != nullptr) copy->postRemove = table->postRemove;
  if (table->postPerm != nullptr) copy->postPerm = table->postPerm;
  if (table->setSubscribe != nullptr) copy->setSubscribe = table->setSubscribe;
  if (table->versionWhole != nullptr) copy->versionWhole = table->versionWhole;
  if (table->completeVersion != nullptr) copy->completeVersion = table->completeVersion;
  ctx->e->folderPosting = std::move(copy);
}

/* --- Locks -------------------------------------------------------------------------------------- */

namespace {

/* Reads the folder's activity row again when any marking happened since it
 * was last read. */
void refreshFolderState(FolderRun &run) {
  Engine *e = run.ctx->e;
  const int64_t last = e->lastActivity.load();
  if (run.myLastActivity >= last && run.myLastActivity >= 0) return;
  run.myLastActivity = last;
  static const char *const sql = "select state from activity where id = ?";
  Query q(e->actdb.get(), &sql);
  q.bind(run.folderId);
  if (q.row()) {
    run.folderState = q.int32(0);
  } else {
    VU_LOG(VU_LOG_VERB, "activity record for %lld not found", static_cast<long long>(run.folderId));
    run.folderState = 0;
  }
}

/* The activity row's orderStamp and state; false without a row. */
bool readRow(settings *ctx, int64_t folderId, int64_t *orderStamp, int64_t *state) {
  static const char *const sql = "select orderStamp, state from activity where id = ?";
  Query q(ctx->e->actdb.get(), &sql);
  if (!q.bind(folderId).row()) return false;
  *orderStamp = q.int64(0);
  *state = q.int64(1);
  return true;
}

/* True when a pull holds the folder, or changed its entries, since the
 * run read the folder's rows: a run that compared those rows with the
 * folder on disk would take a pulled rename for a deletion and an
 * addition. */
bool pulledSinceRowsRead(const FolderRun &run) {
  int64_t stamp = 0, state = 0;
  if (!readRow(run.ctx, run.folderId, &stamp, &state)) return false;
  return !run.rowsPulled || pulledChanges(run.ctx, run.folderId) != *run.rowsPulled || (state & kActPullLock) != 0;
}

void setLockBit(settings *ctx, int64_t folderId, bool on) {
  static const char *const setSql = sqlBits<"update activity set state = state | 0x%x where id = ?", kActFolderLock>;
  if (on) {
    Query(ctx->e->actdb.get(), &setSql).bind(folderId).step();
    return;
  }
  /* A pull waiting for the folder's lock (setPullLock) may go on; it marks
   * the row with the pull lock before it looks at the folder lock, so a
   * row without it has no one to wake. Waking every waiting thread of the
   * instance twice per entry was a good part of a run's cost. */
  static const char *const clearSql =
      sqlBits<"update activity set state = state & ~0x%x where id = ? returning state", kActFolderLock>;
  bool pullWaits = false;
  {
    Query q(ctx->e->actdb.get(), &clearSql);
    if (q.bind(folderId).row()) pullWaits = (q.int64(0) & kActPullLock) != 0;
  }
  if (pullWaits) activityChanged(ctx);
}

void noteRowsRead(FolderRun &run) {
  int64_t stamp = 0, state = 0;
  run.rowsPulled.reset();
  if (run.ctx->e->actdb == nullptr) return;
  /* The count first: a pull that changes the folder after it was read
   * either moves it or holds the folder when the row is read. */
  const uint64_t pulled = pulledChanges(run.ctx, run.folderId);
  if (!readRow(run.ctx, run.folderId, &stamp, &state)) return;
  if ((state & kActPullLock) == 0) run.rowsPulled = pulled;
}

/* True while a pull holds folder `folderId` or waits for it. */
bool pullOnFolder(settings *ctx, int64_t folderId) {
  int64_t stamp = 0, state = 0;
  return readRow(ctx, folderId, &stamp, &state) && (state & kActPullLock) != 0;
}

/* Sets the folder lock for a run that does not hold it. A pull that holds
 * the folder, or waits for it, goes first: the lock is let go again until
 * the pull clears its own (clearPullLock wakes this wait), and then taken
 * anew, so that the run never works beside a pull. A run that read its
 * rows under a pull takes the lock at once: it gives up anyway. False when
 * the instance quits meanwhile (the lock is not held then). */
bool takeFolderLock(FolderRun &run) {
  settings *ctx = run.ctx;
  bool said = false;
  for (;;) {
    setLockBit(ctx, run.folderId, true);
    if (!run.rowsPulled || !pullOnFolder(ctx, run.folderId)) {
      run.lockHeld = true;
      return true;
    }
    setLockBit(ctx, run.folderId, false);
    if (!said) {
      VU_LOG(VU_LOG_VERB, "a pull holds folder %lld; its run waits until the pull is done",
             static_cast<long long>(run.folderId));
      said = true;
    }
    waitWake(ctx, Waiter::folderLock, kPullWaitRecheckMs, [&] { return !pullOnFolder(ctx, run.folderId); });
    if (quitting(ctx)) return false;
  }
}

}  // namespace

bool tryFolderLock(settings *ctx, int64_t folderId, bool on) {
  if (ctx->e->actdb == nullptr) return false;
  FolderRun *run = tRun != nullptr && tRun->folderId == folderId ? tRun : nullptr;
  if (run == nullptr) {
    setLockBit(ctx, folderId, on);
    if (tRun == nullptr) return true;
  } else if (on && !run->lockHeld) {
    if (!takeFolderLock(*run)) return false;
    /* The lock is taken afresh: at the run's first entry, or after it let
     * a pull go first. What the run compared is stale when the pull changed
     * the folder's entries meanwhile; a pull that only looked leaves it. */
    if (pulledSinceRowsRead(*run)) {
      VU_LOG(VU_LOG_VERB, "a pull changed folder %lld since its rows were read; it runs again",
             static_cast<long long>(folderId));
      setLockBit(ctx, folderId, false);
      run->lockHeld = false;
      run->runAgain = true;
      return false;
    }
  }
  refreshFolderState(*tRun);
  const bool goOn = (tRun->folderState & kActSettle) != 0;
  if (run != nullptr && run->lockHeld && (!on || !goOn)) {
    /* A run keeps the lock from one entry to the next (two statements on
     * the shared queue per entry and side were a good part of a run's
     * cost) while no pull asks for the folder: a pull marks the row with
     * its lock before it waits, and the marking makes refreshFolderState
     * read the row again. */
    if (!on && goOn && (run->folderState & kActPullLock) == 0) return true;
    setLockBit(ctx, folderId, false);
    run->lockHeld = false;
  }
  if (goOn) {
    VU_LOG(VU_LOG_DBUG, "continue folderId: %lld", static_cast<long long>(folderId));
    return true;
  }
  VU_LOG(VU_LOG_VERB, "abort folderId: %lld", static_cast<long long>(folderId));
  if (on && run == nullptr) setLockBit(ctx, folderId, false);
  return false;
}

bool needWeQuit(settings *ctx) {
  if (tRun == nullptr || ctx->e->actdb == nullptr) return false;
  refreshFolderState(*tRun);
  const bool quit = (tRun->folderState & (kActSettle | kActFolderChange)) == 0;
  VU_LOG(VU_LOG_DBUG, "%s", quit ? "Yes" : "No");
  return quit;
}

int64_t runningFolderId() { return tRun == nullptr ? 0 : tRun->folderId; }

void setRunAgain() {
  if (tRun != nullptr) tRun->runAgain = true;
}

void queuePullAfterRun(settings *ctx, const char *url, const char *uid) {
  if (tRun == nullptr || url == nullptr || uid == nullptr) {
    queuePull(ctx, url, uid);
    return;
  }
  const std::pair<std::string, std::string> key(url, uid);
  if (std::find(tRun->owedPulls.begin(), tRun->owedPulls.end(), key) == tRun->owedPulls.end())
    tRun->owedPulls.push_back(key);
}

/* --- Runs ---------------------------------------------------------------------------------------- */

FolderRunResult folderRun(settings *ctx, int64_t boxId, int64_t folderId, const std::string &filePart, bool doScan) {
  FolderRunResult out;
  FolderRun run;
  run.ctx = ctx;
  run.boxId = boxId;
  run.folderId = folderId;
  run.filePart = filePart;
  RunScope scope(&run);
  /* The lock kept between entries goes with the run, whichever way it
   * ends, and then the pulls its posts asked for are queued. */
  struct RunEnd {
    FolderRun &run;
    ~RunEnd() {
      if (run.lockHeld) setLockBit(run.ctx, run.folderId, false);
      run.lockHeld = false;
      for (const auto &[url, uid] : run.owedPulls) queuePull(run.ctx, url.c_str(), uid.c_str());
    }
  } end{run};
  if (quitting(ctx)) {
    VU_LOG(VU_LOG_VERB, "Not running since we're quitting");
    return out;
  }
  if (ctx->e->rootGone.load()) {
    VU_LOG(VU_LOG_VERB, "box root is missing; not looking at folder %lld", static_cast<long long>(folderId));
    return out;
  }
  run.db = threadDb(ctx);
  if (openRun(run) != VXEC_OK) return out;
  if (quitting(ctx)) {
    VU_LOG(VU_LOG_VERB, "User abort");
    out.bailout = true;
    return out;
  }
  /* The download thread may be placing a file here: read the folder once it
   * is done. */
  waitForDownloadLock(ctx, folderId);
  if (doScan) {
    clearReason();
    const int32_t rc = hashScan(run);
    if (rc == VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "Skipping %s", run.boxPath.c_str());
      out.unchanged = true;
      return out;
    }
    if (rc != VXEC_GENERAL) {
      VU_LOG(rc == VXEC_USER_ABORT ? VU_LOG_VERB : VU_LOG_WARN, "quick scan of %s failed Ec: %d%s",
             run.boxPath.c_str(), rc, because(failureFromLastError(rc)).c_str());
      out.rc = rc;
      out.runAgain = run.runAgain;
      return out;
    }
  }
  DbfsList adds, dels;
  Comparison cmp(run);
  const int32_t rc = cmp.folderSync(adds, dels);
  if (rc != VXEC_OK) {
    out.rc = rc;
    out.runAgain = run.runAgain;
    return out;
  }
  out = postChanges(run, adds, dels);
  out.runAgain = out.runAgain || run.runAgain;
  return out;
}

int32_t quickScan(settings *ctx, int64_t folderId) {
  FolderRun run;
  run.ctx = ctx;
  run.folderId = folderId;
  run.db = threadDb(ctx);
  RunScope scope(&run);
  const int32_t rc = openRun(run);
  return rc != VXEC_OK ? rc : hashScan(run);
}

namespace {

/* Opens the run's own connection to the database. A process out of file
 * descriptors cannot open it: that is a failure on this machine, told once,
 * and the folder runs again later; any other failure stops the engine, as
 * a failing statement does. False when the run cannot go on. */
bool openRunDb(settings *ctx) {
  if (hasThreadCtx(ctx)) return true;
  const auto noDescriptor = [ctx](const char *what) {
    VU_LOG(VU_LOG_VERB, "no descriptor left for the folder run's database: %s", what);
    reportLocalFailure(ctx, VXEC_CANT_OPEN_FILE, nullptr);
    return false;
  };
  if (const int err = tkDescriptorsExhausted()) return noDescriptor(strerror(err));
  try {
    adoptThreadDb(ctx, dbOpen(ctx, configOf(ctx).dbFile, true));
    return true;
  } catch (const DbFailure &failure) {
    if (tkDescriptorsExhausted() == 0) fatalStop(ctx, "%s", failure.what());
    return noDescriptor(failure.what());
  }
}

}  // namespace

void folderThread(folderCtx *start) {
  std::unique_ptr<folderCtx> owned(start);
  settings *ctx = owned->ctx;
  const int64_t boxId = owned->boxId, folderId = owned->folderId;
  const std::string filePart = owned->filePart;
  const bool doScan = owned->doScan;
  owned.reset();
  VU_LOG(VU_LOG_INFO, "* * *  Starting boxId: %lld actFilePart: '%s' doHScan: %d  * * *", static_cast<long long>(boxId),
         filePart.c_str(), doScan ? 1 : 0);
  FolderRunResult out;
  if (openRunDb(ctx)) {
    out = folderRun(ctx, boxId, folderId, filePart, doScan);
    VU_LOG(VU_LOG_VERB, "return code: %d runAgain: %d bailout: %d", out.rc, out.runAgain ? 1 : 0, out.bailout ? 1 : 0);
  } else {
    out.runAgain = true;
  }
  if (out.runAgain) {
    renewActivity(ctx, folderId);
  } else if (!out.bailout && out.rc != VXEC_OK && out.rc != VXEC_USER_ABORT && out.rc != VXEC_BOX_CORRUPTED) {
    renewActivity(ctx, folderId);
  }
  if (!quitting(ctx)) clearActivity(ctx, folderId, boxId, filePart.c_str());
  /* Downloads held back while this folder ran may be placed now. */
  dlFolderReady(ctx, folderId);
}

}  // namespace kx
