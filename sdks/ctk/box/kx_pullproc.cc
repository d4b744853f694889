/*
 * One pull of one box (kx_pullproc.h): the request with the last pulled
 * ids, and the member, file and version records of the reply.
 */
#include "kx_pullproc.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kx_activity.h"
#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_events.h"
#include "kx_files.h"
#include "kx_record.h"
#include "kx_members.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_pulled.h"
#include "kx_push.h"
#include "kx_records.h"
#include "kx_reply.h"
#include "kx_upload.h"
#include "kx_versions.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

thread_local int64_t tlPullStamp = 0;

/* Node ids above this are refused: the request writes one array element
 * per node up to the highest one stored. */
constexpr int64_t kMaxPullNode = 4096;

/* The last pulled id of one table kind and node: `id` as the records
 * settled, `stored` as pulldb has it. */
struct PullMark {
  int64_t id = 0;
  int64_t stored = 0;
};

/* The working record of one pull. */
struct PullBox {
  int64_t boxId = 0;
  int64_t microTime = 0;
  std::string url, name, boxKey, email, accessCode, uid;
  int64_t state = 0;
  int64_t serverId = 0;
  int64_t roleId = 0;
  /* The calling thread's connection, looked up once per pull. */
  DbCon *db = nullptr;
  /* The fields of the records under boxKey. */
  std::unique_ptr<PulledFieldDecryptor> fields;
  /* The last pulled ids of members, files and versions by (table kind,
   * node); raisePullId moves them, storeMarks writes them to pulldb. */
  std::map<std::pair<int32_t, int64_t>, PullMark> marks;
};

/* Raises the last pulled id of its table and node to `id` unless it is
 * higher: a mark passes only records settled (applied or given up), and a
 * record applied out of id order never takes it back below them. pulldb
 * gets the marks with storeMarks, once the rows they pass are committed
 * (pulldb's statements are prepared anew at every use, too dear for every
 * record). */
void raisePullId(PullBox &box, int32_t kind, int64_t nodeId, int64_t id) {
  PullMark &mark = box.marks[{kind, nodeId}];
  if (id > mark.id) mark.id = id;
}

/* Writes the marks that rose since they were last written to pulldb. */
void storeMarks(settings *ctx, PullBox &box) {
  for (auto &[key, mark] : box.marks) {
    if (mark.id == mark.stored) continue;
    setPullId(ctx, box.boxId, key.first, key.second, mark.id);
    mark.stored = mark.id;
  }
}

/* A folder's row as a file record's parent: its id, node and server id. */
struct ParentRow {
  int64_t id = 0, nodeId = 0, serverId = 0;
};

/* What one reply's records share: a write transaction on the thread's
 * connection, committed once it has been open kTxnTime (50 ms) and before
 * anything that may wait (a pull lock that has to be taken, an event, the
 * end), so that no other thread waits on it long and it never spans a wait
 * for a folder thread (bounded by time, not by a count of records: every
 * commit writes the index pages it touched to the log again, and the log's
 * checkpoints flush the database file); the pull lock on the folder of the
 * last file records, held while records of the same folder follow each
 * other; and the events of the records, queued once their rows are
 * committed, since the host reads those rows as soon as an event arrives. */
/* The entries of the folder of the last file looked for (ReplyScope's
 * fileHere). Outside the class, so that its default member initialisers
 * are known where the class's optional member needs them. */
struct FolderEntries {
  std::string folder;
  bool read = false, listed = false;
  std::unordered_set<std::string> names;
};

class ReplyScope {
 public:
  ReplyScope(settings *ctx, PullBox &box) : ctx_(ctx), box_(box) {}
  ~ReplyScope() { finish(); }
  ReplyScope(const ReplyScope &) = delete;
  ReplyScope &operator=(const ReplyScope &) = delete;

  /* Opens the transaction unless one is open. */
  void write() {
    if (open_) {
      if (std::chrono::steady_clock::now() - opened_ < kTxnTime) return;
      commit();
    }
    static const char *const sql = "begin immediate";
    open_ = Query(box_.db, &sql).step() == SQLITE_DONE;
    opened_ = std::chrono::steady_clock::now();
  }
  /* Commits the open transaction, then marks the folders its records
   * marked, stores the marks of the records settled and queues their
   * events. A transaction the database layer gave up (lost(): rolled back
   * after a pause for room, its replay unable to write what the records
   * saw) takes them along, and so does every one after it: the records
   * are pulled again. */
  void commit() {
    if (open_) {
      static const char *const sql = "commit";
      static const char *const undoSql = "rollback";
      lost_ = Query(box_.db, lost_ ? &undoSql : &sql).step() != SQLITE_DONE || lost_;
      open_ = false;
    }
    parent_.reset();
    entries_.reset();
    if (lost_) {
      markings_.clear();
      events_.clear();
      return;
    }
    for (const Marking &m : markings_) apply(m);
    markings_.clear();
    storeMarks(ctx_, box_);
    for (const Held &ev : events_) aevPushText(ctx_, ev.type, ev.stuff, ev.text.c_str());
    events_.clear();
  }
  /* Marks folder `path` (its row `rowId` and server id, or, with rowId 0,
   * the live folder of that name) with `state`, at once outside a
   * transaction, else once it is committed: a folder marked due may be
   * picked at once, and its run reads the rows of the records (a version
   * posted from here needs its file's ids) on a connection of its own, which
   * sees them only committed. The pull lock does not cover this: a folder
   * run that ends while the lock is being taken drops the lock's mark with
   * its row. */
  void mark(int64_t rowId, const std::string &path, int64_t serverId, int32_t state) {
    Marking m{rowId, path, serverId, state};
    if (open_) {
      markings_.push_back(std::move(m));
    } else {
      apply(m);
    }
  }
  /* The parent folder row of a file record at `parentPath`, as read in the
   * open transaction by an earlier record (no other connection writes
   * meanwhile); NULL when there is none to reuse. */
  const ParentRow *knownParent(const std::string &parentPath) const {
    return open_ && parent_ && parent_->first == parentPath ? &parent_->second : nullptr;
  }
  void noteParent(const std::string &parentPath, const ParentRow &row) {
    if (open_) parent_.emplace(parentPath, row);
  }
  /* A folder record changes what a parent look-up finds. */
  void forgetParent() { parent_.reset(); }
  /* True when a file stands at `fullPath` (vuIsFile). The records of one
   * folder follow each other: from the second one in a folder, its entries
   * are read once and kept while the transaction is open (kTxnTime at
   * most), and an ASCII name not among them is no file without a stat of
   * its own. A name among them, or one the disk may hold in another normal
   * form, is looked at as before. A file written meanwhile is missed as
   * by a stat just before it, and the folder monitor reports it. */
  bool fileHere(const std::string &fullPath) {
    const size_t slash = fullPath.rfind('/');
    if (slash == std::string::npos || !vu::isAscii(fullPath)) return vuIsFile(fullPath.c_str());
    const std::string_view folder(fullPath.data(), slash);
    if (!entries_ || entries_->folder != folder) {
      entries_.emplace();
      entries_->folder.assign(folder);
      return vuIsFile(fullPath.c_str());
    }
    if (!entries_->read) {
      entries_->read = true;
      const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(entries_->folder.c_str()), closedir);
      entries_->listed = dir != nullptr;
      while (dir != nullptr) {
        const struct dirent *entry = readdir(dir.get());
        if (entry == nullptr) break;
        entries_->names.emplace(entry->d_name);
      }
    }
    if (entries_->listed && entries_->names.count(fullPath.substr(slash + 1)) == 0) return false;
    return vuIsFile(fullPath.c_str());
  }
  /* Queues the event at once outside a transaction, else after its commit. */
  void announce(int32_t type, int64_t stuff, std::string text) {
    if (!open_) {
      aevPushText(ctx_, type, stuff, text.c_str());
      return;
    }
    events_.push_back({type, stuff, std::move(text)});
  }
  /* The pull lock on folder `path` of box `boxId` for one more record,
   * taken unless held; false when the instance quit while waiting. */
  bool lock(int64_t boxId, const std::string &path) {
    if (!locked_ || path != lockPath_) {
      release();
      lockPath_ = path;
      lockBox_ = boxId;
      lockId_ = setPullLock(ctx_, boxId, path.c_str(), false, false);
      locked_ = true;
    }
    ++lockedRecords_;
    return !ctx_->e->quit.load();
  }
  /* The last record under the lock changed nothing on disk: this engine's
   * own file record (its folder marked due for its version) or own folder
   * already there, a duplicate, or another member's file whose content
   * comes with its download. */
  void nothingOnDisk() { ++quietRecords_; }
  /* Releases the lock. A folder whose records changed the disk (folders
   * made, a file found here, or records that stopped half way) is asked to
   * settle, as the lock's marking would have, and a folder run that read
   * its rows before runs again. One whose records changed nothing is not:
   * a settle marking would hold the downloads of the new files (the
   * download lock waits for the folder run it asks for) and the versions
   * that waited for their ids for another quiet time, and a run that gave
   * up for it would wait a quiet time of its own. */
  void release() {
    commit();
    if (locked_ && lockId_ != 0 && quietRecords_ < lockedRecords_) {
      notePulledChange(ctx_, lockId_);
      setFolderActivity(ctx_, lockBox_, lockPath_.c_str(), kActQuiet | kActSettle);
    }
    if (locked_) clearPullLock(ctx_, lockId_);
    locked_ = false;
    lockId_ = 0;
    lockedRecords_ = quietRecords_ = 0;
  }
  void finish() { release(); }
  /* True once a transaction of the scope was lost: the reply's records
   * from the last commit on are to be pulled again. */
  bool lost() const { return lost_; }

 private:
  static constexpr std::chrono::milliseconds kTxnTime{50};
  settings *ctx_;
  PullBox &box_;
  bool open_ = false;
  bool lost_ = false;
  std::optional<std::pair<std::string, ParentRow>> parent_;
  std::optional<FolderEntries> entries_;
  std::chrono::steady_clock::time_point opened_;
  struct Held {
    int32_t type;
    int64_t stuff;
    std::string text;
  };
  std::vector<Held> events_;
  struct Marking {
    int64_t rowId;
    std::string path;
    int64_t serverId;
    int32_t state;
  };
  std::vector<Marking> markings_;
  void apply(const Marking &m) {
    if (m.rowId != 0) {
      setActivity(ctx_, m.rowId, box_.boxId, m.path.c_str(), m.serverId, m.state);
    } else {
      setFolderActivity(ctx_, box_.boxId, m.path.c_str(), m.state);
    }
  }
  bool locked_ = false;
  int64_t lockId_ = 0;
  int64_t lockBox_ = 0;
  std::string lockPath_;
  int lockedRecords_ = 0, quietRecords_ = 0;
};

/* --- Record keys ------------------------------------------------------------------------ */

/* An integer key, read as a JSON number or a decimal text; 0 when absent or
 * of another kind. */
int64_t intKey(vuJson rec, const char *key) {
  int32_t status = VXEC_OK;
  const int64_t value = vuJsonKeyParseInt(rec, key, &status);
  return status == VXEC_OK ? value : 0;
}

/* A text key; empty when absent or of another kind. */
std::string strKey(vuJson rec, const char *key) {
  int32_t status = VXEC_OK;
  const char *value = vuJsonKeyStr(rec, key, &status);
  return status == VXEC_OK && value != nullptr ? std::string(value) : std::string();
}

std::string trimmed(const std::string &text) {
  const char *ws = " \t\r\n\v\f";
  const size_t begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(ws);
  return text.substr(begin, end - begin + 1);
}

/* A field decrypted with the box key and the record's recipe; empty (and
 * *ok false) when it does not decrypt. */
std::string decrypted(PullBox &box, const std::string &recipe, const std::string &hex, bool *ok = nullptr) {
  std::string plain;
  if (box.fields == nullptr) box.fields = std::make_unique<PulledFieldDecryptor>(box.boxKey);
  const int32_t rc = box.fields->decrypt(recipe, hex, &plain);
  if (ok != nullptr) *ok = rc == VXEC_OK;
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "a pulled field of box %lld does not decrypt. Ec: %d", static_cast<long long>(box.boxId), rc);
    plain.clear();
  }
  return plain;
}

/* Object names name cache files and download folders: letters, digits, "-"
 * and "_" only. */
bool validObjectName(const std::string &name) {
  if (name.empty() || name.size() > 128) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

/* True when every existing component of `path` below `base` is a real
 * folder (no symbolic link, no file), so that making the rest stays inside
 * `base`. */
bool realFoldersBelow(const std::string &base, const std::string &path) {
  std::string at = base;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    /* Appended in place (a release build misreads "/" + substr as an
     * overlapping copy). */
    at += '/';
    at.append(path, from, slash - from);
    from = slash + 1;
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) return true; /* the rest is made anew */
    if (!S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

/* --- Members ---------------------------------------------------------------------------- */

bool pullUser(settings *ctx, PullBox &box, ReplyScope &scope, vuJson rec) {
  const int64_t nodeId = intKey(rec, "nodeId"), id = intKey(rec, "id");
  const std::string email = trimmed(strKey(rec, "email"));
  int64_t roleId = intKey(rec, "roleId");
  if (roleId == 2) {
    VU_LOG(VU_LOG_VERB, "migrating obsolete role 2 to 4");
    roleId = 4;
  }
  if (email.empty() || email.find('@') == std::string::npos) {
    VU_LOG(VU_LOG_WARN, "skipping member record %lld of box %lld: e-mail '%s' is no address (%d)",
           static_cast<long long>(id), static_cast<long long>(box.boxId), email.c_str(), VXEC_INVALID_EMAIL);
    raisePullId(box, kPullUsers, nodeId, id);
    return true;
  }
  scope.write();
  const std::string recipe = strKey(rec, "cipher");
  const std::string name = trimmed(decrypted(box, recipe, strKey(rec, "name")));
  const std::string notes = trimmed(decrypted(box, recipe, strKey(rec, "notes")));
  const std::string metaHex = strKey(rec, "meta");
  const std::string meta = metaHex.empty() ? std::string() : trimmed(decrypted(box, recipe, metaHex));
  insertUser(ctx, intKey(rec, "microTime"), box.boxId, nodeId, id, roleId, email.c_str(), name.c_str(), notes.c_str(),
             meta.c_str());
  raisePullId(box, kPullUsers, nodeId, id);
  return true;
}

/* --- Files and folders ------------------------------------------------------------------ */

/* The members of a file record, read without a tree (noteElement): a reply
 * is mostly file records. */
const std::vector<std::string> kFileKeys = {"nodeId", "id",         "microTime", "folderId",
                                            "perms",  "objectName", "cipher",    "name"};
enum FileKey { kKeyNode, kKeyId, kKeyMicroTime, kKeyFolder, kKeyPerms, kKeyObject, kKeyCipher, kKeyName };

/* A file record as its members give it, its path decrypted. */
struct FileRecord {
  int64_t nodeId = 0, id = 0, microTime = 0;
  /* A record from before folder ids were kept has a null one. */
  bool helpMigrate = false;
  uint32_t perms = 0;
  std::string objectName;
  bool folder = false;
  /* The path in the box, and whether it decrypted. */
  std::string path;
  bool decryptedOk = false;
  std::string parentPath;
};

/* Reads the members of file record `rec` and decrypts its path (a warning
 * when it does not decrypt); gives the record. */
FileRecord readFileRecord(PullBox &box, const std::vector<NotedValue> &rec) {
  FileRecord r;
  r.nodeId = notedInt(rec[kKeyNode]);
  r.id = notedInt(rec[kKeyId]);
  r.microTime = notedInt(rec[kKeyMicroTime]);
  r.helpMigrate = rec[kKeyFolder].kind == NotedValue::kNull;
  r.perms = static_cast<uint32_t>(notedInt(rec[kKeyPerms]));
  r.objectName = notedText(rec[kKeyObject]);
  r.folder = (r.perms & PermFolder) != 0;
  r.path = trimmed(decrypted(box, notedText(rec[kKeyCipher]), notedText(rec[kKeyName]), &r.decryptedOk));
  const size_t lastSlash = r.path.rfind('/');
  r.parentPath = lastSlash == std::string::npos ? std::string() : r.path.substr(0, lastSlash);
  return r;
}

/* Checks the record's path and object name, with a warning for the one
 * refused; true when the record is refused (and only its id is taken). */
bool fileRecordRefused(settings *ctx, const PullBox &box, const FileRecord &r) {
  if (checkPulledPath(ctx, box.boxId, r.path, r.decryptedOk, r.folder, r.folder ? "folder record" : "file record") ==
          VXEC_OK &&
      validObjectName(r.objectName)) {
    return false;
  }
  if (r.decryptedOk && !validObjectName(r.objectName)) {
    VU_LOG(VU_LOG_WARN, "skipping file record %lld of box %lld: object name '%s' refused (%d)",
           static_cast<long long>(r.id), static_cast<long long>(box.boxId), r.objectName.c_str(),
           VXEC_INVALID_PARAMETER);
  }
  return true;
}

/* What the live row of the same name tells of a file record. */
struct SameName {
  /* Another member's row of that name with another object: the record is
   * kept as a deleted duplicate. */
  bool duplicate = false;
  /* No live row of that name. */
  bool isNew = false;
  /* This engine's unposted row of that name with another object, deleted
   * once the record is applied; 0 for none. */
  int64_t cleanUpId = 0;
};

/* Looks for a live row of the record's name; gives what it tells. */
SameName findSameName(const PullBox &box, const FileRecord &r) {
  static const char *const sql =
      sqlBits<"select id, serverId, objectName from files where boxId = ? and name = ? and perms & 0x%x = 0",
              PermDeleted>;
  SameName same;
  Query q(box.db, &sql);
  q.bind(box.boxId, r.path);
  if (q.row()) {
    if (q.int64(1) < 1) {
      if (q.text(2) != r.objectName) {
        VU_LOG(VU_LOG_VERB, "will clean up my duplicate");
        same.cleanUpId = q.int64(0);
      }
    } else if (q.text(2) != r.objectName) {
      VU_LOG(VU_LOG_VERB, "we'll mark this as a duplicate");
      same.duplicate = true;
    }
  } else {
    same.isNew = true;
  }
  return same;
}

/* Finds the row of the record's parent folder into *parent (reused from
 * the record before when it had the same one). False when there is none:
 * the box is marked corrupted and the record is to be skipped. */
bool findParent(settings *ctx, const PullBox &box, ReplyScope &scope, const FileRecord &r, ParentRow *parent) {
  if (const ParentRow *known = scope.knownParent(r.parentPath)) {
    *parent = *known;
  } else {
    static const char *const sql =
        sqlBits<"select id, nodeId, serverId from files where name = ? and boxId = ? and 0x%x = perms & 0x%x and "
                "serverId > 0 order by id desc",
                PermFolder, kPermDeletedOrFolder>;
    Query q(box.db, &sql);
    q.bind(r.parentPath, box.boxId);
    if (q.row()) *parent = {q.int64(0), q.int64(1), q.int64(2)};
    if (parent->id != 0) scope.noteParent(r.parentPath, *parent);
  }
  if (parent->id != 0) return true;
  /* Creation order puts a folder before its children: a record whose
   * folder is unknown is broken (or malicious). Nothing of it reaches the
   * disk or the database. */
  markCorruptedBox(ctx, box.boxId, "No folderId for file '%s'", r.path.c_str());
  VU_LOG(VU_LOG_WARN, "skipping file record %lld of box %lld: no folder '%s' for '%s' (%d)",
         static_cast<long long>(r.id), static_cast<long long>(box.boxId), r.parentPath.c_str(), r.path.c_str(),
         VXEC_BOX_CORRUPTED);
  return false;
}

/* Queues the folder id of a record from before folder ids were kept, for
 * the provider to learn. */
void queueMigration(settings *ctx, const PullBox &box, const FileRecord &r, const ParentRow &parent) {
  VU_LOG(VU_LOG_VERB, "queuing migration folder info for boxId: %lld filePart: '%s' fileId: %lld folderId: %lld",
         static_cast<long long>(box.boxId), r.path.c_str(), static_cast<long long>(r.id),
         static_cast<long long>(parent.serverId));
  addMigration(ctx, box.boxId, r.nodeId, r.id, parent.nodeId, parent.serverId);
}

/* A file record's row as the write left it: its id, state and name (the
 * record's path, unless this engine renamed its own entry since posting
 * it). */
struct FileRow {
  int64_t id = -1, state = 0;
  std::string name;
};

/* Inserts or updates the record's row (a duplicate deleted); gives its id
 * and state. Those of a row the write inserted and nothing else changed
 * are known (an update leaves the connection's last inserted row id as it
 * was; a trigger would count a change of its own), others are read. */
FileRow writeFileRow(const PullBox &box, const FileRecord &r, const SameName &same, const ParentRow &parent) {
  FileRow row;
  {
    static const char *const sqlUpsert =
        "insert into files (folderId, microTime, boxId, nodeId, serverId, perms, objectName, name, state) values (?, "
        "?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, boxId) do update set microTime = ?, nodeId = ?, serverId = "
        "?, state = state & ~ ? | ?";
    static const char *const sqlDup = sqlBits<
        "insert into files (folderId, microTime, boxId, nodeId, serverId, perms, objectName, name, state) values (?, "
        "?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, boxId) do update set microTime = ?, nodeId = ?, serverId = "
        "?, perms = perms | 0x%x, state = state & ~ ? | ?",
        PermDeleted>;
    const int64_t stateBits = !r.folder && (box.state & kBoxLocalOn) ? kFileSubscribed : 0;
    const int64_t clearBits = r.folder ? kFileOriginated : 0;
    const int64_t setBits = same.duplicate ? kFileDuplicate : stateBits;
    Query q(box.db, same.duplicate ? &sqlDup : &sqlUpsert);
    q.bind(parent.id, r.microTime, box.boxId, r.nodeId, r.id,
           Query::Hex{same.duplicate ? (r.perms | PermDeleted) : r.perms}, r.objectName, r.path,
           Query::Hex{setBits | kFilePulledNew}, r.microTime, r.nodeId, r.id, Query::Hex{clearBits},
           Query::Hex{setBits});
    const int64_t lastBefore = sqlite3_last_insert_rowid(box.db->con);
    const int64_t changesBefore = sqlite3_total_changes64(box.db->con);
    q.step();
    if (q.lastInsertId() != lastBefore && sqlite3_total_changes64(box.db->con) == changesBefore + 1) {
      row.id = q.lastInsertId();
      row.state = setBits | kFilePulledNew;
      row.name = r.path;
    }
  }
  if (row.id == -1) {
    static const char *const sql = "select id, state, name from files where boxId = ? and objectName = ?";
    Query q(box.db, &sql);
    q.bind(box.boxId, r.objectName);
    while (q.row()) {
      row.id = q.int64(0);
      row.state = q.int64(1);
      row.name = q.text(2);
    }
  }
  return row;
}

/* Where a file record lands on disk. */
struct DiskPlace {
  std::string boxDir, fullPath;
};

/* The box folder and the record's full path under the box root. */
DiskPlace diskPlaceOf(settings *ctx, const PullBox &box, const FileRecord &r) {
  Engine *e = ctx->e;
  std::string root;
  {
    std::lock_guard lock(e->confMux);
    root = e->boxRoot;
  }
  DiskPlace at;
  at.boxDir = root + "/" + box.name;
  at.fullPath = r.path.empty() ? at.boxDir : at.boxDir + "/" + r.path;
  return at;
}

/* Marks the folders the record concerns for their runs (or tells the scope
 * that it changed nothing on disk). True when the record's folder is to be
 * looked at on disk (made when missing); *fromUs: the record came from
 * this engine; *created: false for a duplicate. */
bool markFileRecord(ReplyScope &scope, const FileRecord &r, bool duplicate, const FileRow &row,
                    const std::string &fullPath, bool *fromUs, bool *created) {
  if (row.state & kFileFromUs) {
    VU_LOG(VU_LOG_VERB, "this record came from us");
    *fromUs = true;
    if (r.folder) {
      /* An entry of the box: marked by the folder step, where it finds it. */
      if (!duplicate && !r.path.empty()) return true;
      /* The files put into a new folder wait only for its ids to be posted:
       * they settled before its record went, so it is due now, its entries
       * read (a later change in it still settles first). */
      scope.mark(row.id, r.path, r.id, kActQuiet | kActDue | kActFolderChange);
      if (duplicate && !r.path.empty()) scope.nothingOnDisk();
      return !duplicate;
    }
    /* The file settled before its record was posted; its version waited
     * only for these ids, so its folder is due now, not after another
     * quiet time. */
    scope.mark(0, r.parentPath, 0, kActQuiet | kActDue);
    if (!r.path.empty()) scope.nothingOnDisk();
    return false;
  }
  if (duplicate) {
    *created = false;
    if (!r.path.empty()) scope.nothingOnDisk();
    return false;
  }
  if (r.folder) return true;
  if (scope.fileHere(fullPath)) {
    VU_LOG(VU_LOG_VERB, "this record didn't seem to come from us but the file is here");
    scope.mark(0, r.parentPath, 0, kActQuiet | kActSettle);
  } else if (!r.path.empty()) {
    /* Its content comes with its download: nothing here changed. */
    scope.nothingOnDisk();
  }
  return false;
}

/* The folder step of this engine's own folder record of an entry in the
 * box: the folder was made here and posted from here, so it is never made
 * by its record. Where it stands now (under the row's name, which a rename
 * posted since has changed) it is due at once, its entries read: the files
 * put into it waited only for its ids, and they settled before its record
 * went (a later change in it still settles first). Where it is missing, the
 * user moved or removed it after its record went, and that change wins: the
 * folder above is left to settle, and its run posts the change (a rename of
 * the folder waited for the ids this record brings). *created: false unless
 * the folder stands under the record's path. */
bool ownRecordFolder(ReplyScope &scope, const FileRecord &r, const FileRow &row, const DiskPlace &at,
                     bool *created) {
  const std::string fullPath = row.name == r.path ? at.fullPath : at.boxDir + "/" + row.name;
  if (row.name != r.path) {
    VU_LOG(VU_LOG_VERB, "folder %s was renamed here to %s since its record was posted", r.path.c_str(),
           row.name.c_str());
    *created = false;
  }
  VU_LOG(VU_LOG_VERB, "checking for file %s", fullPath.c_str());
  struct stat st;
  if (lstat(fullPath.c_str(), &st) != 0) {
    VU_LOG(VU_LOG_INFO, "not creating folder %s: it was moved or removed here since its record was posted",
           fullPath.c_str());
    *created = false;
  } else if (!S_ISDIR(st.st_mode)) {
    VU_LOG(VU_LOG_INFO, "not creating folder %s because there's already a file by that name", fullPath.c_str());
    *created = false;
  } else {
    scope.mark(row.id, row.name, r.id, kActQuiet | kActDue | kActFolderChange);
    /* There already: its record changed nothing here, so the folder above
     * need not settle (which would hold its due subfolders back for a quiet
     * time). */
    scope.nothingOnDisk();
  }
  return true;
}

/* Makes the folder of a folder record unless it is there (marking one
 * found there for its run). *created: false when nothing was made. False
 * when making it failed (its row is then deleted). */
bool makeRecordFolder(const PullBox &box, ReplyScope &scope, const FileRecord &r, const FileRow &row,
                      const DiskPlace &at, bool fromUs, bool *created) {
  if (fromUs && !r.path.empty()) return ownRecordFolder(scope, r, row, at, created);
  const std::string &fullPath = at.fullPath;
  VU_LOG(VU_LOG_VERB, "checking for file %s", fullPath.c_str());
  struct stat st;
  const bool exists = lstat(fullPath.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) {
    VU_LOG(VU_LOG_INFO, "not creating folder %s because there's already a file by that name", fullPath.c_str());
    *created = false;
  } else if (exists) {
    if (!fromUs) {
      VU_LOG(VU_LOG_VERB, "this record didn't seem to come from us but the folder is here");
      scope.mark(row.id, r.path, r.id, kActSettle | kActFolderChange);
    }
  } else if (!realFoldersBelow(at.boxDir, r.path)) {
    /* A symbolic link (or a file) on the way would take the new folder
     * elsewhere: nothing is made, the row stays for the folder thread. */
    VU_LOG(VU_LOG_WARN, "not creating folder %s: a part of its path is no folder (%d)", fullPath.c_str(),
           VXEC_INVALID_PATH_NAME);
    *created = false;
  } else {
    VU_LOG(VU_LOG_VERB, "creating folder %s", fullPath.c_str());
    const int32_t rc = vuMkdir(fullPath.c_str(), 0755, true);
    if (rc != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "failed creating folder %s", fullPath.c_str());
      static const char *const sqlDel = "delete from files where objectName = ?";
      Query(box.db, &sqlDel).bind(r.objectName).step();
      return false;
    }
  }
  return true;
}

/* Ends an applied record: takes its id, deletes this engine's row it
 * replaced, announces what it created and ends the box's first pull. */
void settleFileRecord(PullBox &box, ReplyScope &scope, const FileRecord &r, const SameName &same, bool created) {
  raisePullId(box, kPullFiles, r.nodeId, r.id);
  if (same.cleanUpId != 0) {
    static const char *const sqlClean = "delete from files where id = ?";
    Query(box.db, &sqlClean).bind(same.cleanUpId).step();
  }
  if (created && !same.duplicate) scope.announce(kEventCreated, r.perms, box.name + "/" + r.path);
  if (box.state & kBoxFirstPull) {
    static const char *const sql = sqlBits<"update boxes set state = state & ~0x%x where id = ?", kBoxFirstPull>;
    Query(box.db, &sql).bind(box.boxId).step();
    box.state &= ~kBoxFirstPull;
  }
}

/* Applies one file or folder record: its row, its folder on disk, the
 * folders to mark. False when the pull stops (quit while waiting for the
 * pull lock, a folder that could not be made). */
bool pullFile(settings *ctx, PullBox &box, ReplyScope &scope, const std::vector<NotedValue> &rec) {
  const FileRecord r = readFileRecord(box, rec);
  if (fileRecordRefused(ctx, box, r)) {
    raisePullId(box, kPullFiles, r.nodeId, r.id);
    return true;
  }
  const SameName same = findSameName(box, r);
  ParentRow parent;
  if (!r.path.empty()) {
    if (!findParent(ctx, box, scope, r, &parent)) {
      raisePullId(box, kPullFiles, r.nodeId, r.id);
      return true;
    }
    if (!scope.lock(box.boxId, r.parentPath)) return false;
  }
  scope.write();
  if (r.folder) scope.forgetParent();
  if (r.helpMigrate) queueMigration(ctx, box, r, parent);
  const FileRow row = writeFileRow(box, r, same, parent);
  const DiskPlace at = diskPlaceOf(ctx, box, r);
  bool fromUs = false, created = same.isNew;
  if (markFileRecord(scope, r, same.duplicate, row, at.fullPath, &fromUs, &created) &&
      !makeRecordFolder(box, scope, r, row, at, fromUs, &created)) {
    return false;
  }
  settleFileRecord(box, scope, r, same, created);
  return true;
}

/* --- Versions --------------------------------------------------------------------------- */

bool pullVersion(settings *ctx, PullBox &box, ReplyScope &scope, vuJson rec) {
  const int64_t nodeId = intKey(rec, "nodeId"), id = intKey(rec, "id"), microTime = intKey(rec, "microTime");
  const int64_t fileNodeId = intKey(rec, "fileNodeId"), fileServerId = intKey(rec, "fileId");
  const int64_t size = intKey(rec, "size");
  const std::string modDate = strKey(rec, "modDate"), chkSum = strKey(rec, "chkSum"), email = strKey(rec, "email");
  const std::string parent = strKey(rec, "parent"), objectName = strKey(rec, "objectName");
  const std::string cipher = strKey(rec, "cipher");

  auto skip = [&](const char *why, int32_t code) {
    VU_LOG(VU_LOG_WARN, "skipping version record %lld of box %lld (file %lld/%lld, author '%s'): %s (%d)",
           static_cast<long long>(id), static_cast<long long>(box.boxId), static_cast<long long>(fileNodeId),
           static_cast<long long>(fileServerId), email.c_str(), why, code);
    raisePullId(box, kPullVersions, nodeId, id);
    return true;
  };

  /* The box, the file and the author. */
  std::string uid, boxName, fileName;
  int64_t boxState = 0, fileId = 0, folderId = 0, fileState = 0, userId = 0;
  bool boxFound = false;
  {
    static const char *const sql = "select uid, state, name from boxes where id = ?";
    Query q(box.db, &sql);
    q.bind(box.boxId);
    if (q.row()) {
      boxFound = true;
      uid = q.text(0);
      boxState = q.int64(1);
      boxName = q.text(2);
    }
  }
  if (!boxFound) {
    VU_LOG(VU_LOG_INFO,
           "Failed to get fileId for boxId: %lld fileServerId: %lld or user id for email: %s. Aborting pull",
           static_cast<long long>(box.boxId), static_cast<long long>(fileServerId), email.c_str());
    return false;
  }
  if (boxState & kBoxRemoving) {
    VU_LOG(VU_LOG_INFO, "Abort pulling '%s' since box %s was deleted", objectName.c_str(), boxName.c_str());
    return false;
  }
  {
    static const char *const sql =
        "select name, id, folderId, state from files where serverId = ? and nodeId = ? and boxId = ?";
    Query q(box.db, &sql);
    q.bind(fileServerId, fileNodeId, box.boxId);
    if (q.row()) {
      fileName = q.text(0);
      fileId = q.int64(1);
      folderId = q.int64(2);
      fileState = q.int64(3);
    }
  }
  {
    static const char *const sql = "select id from users where boxId = ? and email = ?";
    Query q(box.db, &sql);
    q.bind(box.boxId, email);
    if (q.row()) userId = q.int64(0);
  }
  if (fileId == 0) return skip("no such file in the box (a skipped or unknown file record)", VXEC_FILE_NOT_FOUND);
  if (userId == 0) return skip("its author is no member of the box", VXEC_INVALID_EMAIL);
  if (!validObjectName(objectName)) return skip("its object name is refused", VXEC_INVALID_PARAMETER);
  if (size < 0) return skip("a negative size", VXEC_INVALID_PARAMETER);

  scope.write();
  /* The cache. */
  int64_t cacheBit = 0;
  {
    vu::UniqueText cachePath(getCachePath(ctx, uid.c_str(), objectName.c_str()));
    vu::UniqueText sum(cachePath == nullptr ? nullptr : getChkSum(ctx, cachePath.get(), true));
    if (sum != nullptr && chkSum == sum.get()) cacheBit = kVersionDownloaded;
    VU_LOG(VU_LOG_VERB, "cacheFile checksum: '%s' so state: 0x%x cache path: %s", sum == nullptr ? "" : sum.get(),
           static_cast<unsigned>(cacheBit), cachePath == nullptr ? "" : cachePath.get());
  }
  {
    static const char *const sql = sqlBits<
        "insert into versions (microTime, fileId, nodeId, serverId, size, modDate, chkSum, userId, parent, objectName, "
        "cipher, state) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict (objectName, fileId) do update set "
        "microTime = ?, nodeId = ?, serverId = ?, chkSum = ?, cipher = ?, state = state & ~0x%x | ?",
        kVersionOriginated>;
    Query(box.db, &sql)
        .bind(microTime, fileId, nodeId, id, size, modDate, chkSum, userId, parent, objectName, cipher,
              Query::Hex{cacheBit | kVersionPulledNew}, microTime, nodeId, id, chkSum, cipher, Query::Hex{cacheBit})
        .step();
  }
  if (fileState & kFileOriginated) {
    static const char *const sql = sqlBits<"update files set state = state & ~0x%x where id = ?", kFileOriginated>;
    Query(box.db, &sql).bind(fileId).step();
  }
  raisePullId(box, kPullVersions, nodeId, id);
  /* A later version by the same author may mean an earlier one was given
   * up: what was asked of it ends here instead of waiting for its chunks. */
  for (std::string &warning : dropWithdrawnRequests(ctx, fileId)) {
    scope.announce(kEventWarning, VXEC_FILE_NOT_FOUND, std::move(warning));
  }

  VU_LOG(VU_LOG_VERB, "Trigger content download queuing");
  if (fileState & kFileSubscribed) {
    static const char *const sql = "select id from versions where fileId = ? order by microTime desc limit 1";
    int64_t versionId = 0;
    {
      Query q(box.db, &sql);
      q.bind(fileId);
      if (q.row()) versionId = q.int64(0);
    }
    if (versionId != 0) {
      if (activeFolder(ctx, folderId)) {
        dlQueue(ctx, fileId, folderId, versionId, tlPullStamp);
        if (!activeFolder(ctx, folderId)) dlFolderReady(ctx, folderId);
      } else {
        dlQueue(ctx, fileId, 0, versionId, tlPullStamp);
      }
    }
  }
  scope.announce(kEventModified, 0, boxName + "/" + fileName);
  return true;
}

/* --- The request ------------------------------------------------------------------------ */

bool loadPullBox(settings *ctx, const char *uid, PullBox *box) {
  static const char *const sql = sqlBits<
      "select b.id, b.microTime, b.providerUrl, b.name, b.boxKey, b.email, b.accessCode, b.state, b.serverId, "
      "u.roleId from boxes b left join users u on b.email = u.email  and b.id = u.boxid where b.uid = ? and 0 = "
      "b.state & 0x%x",
      kBoxRemoving>;
  box->db = threadDb(ctx);
  Query q(box->db, &sql);
  q.bind(uid);
  if (!q.row()) return false;
  box->boxId = q.int64(0);
  box->microTime = q.int64(1);
  box->url = q.text(2);
  box->name = q.text(3);
  box->boxKey = q.text(4);
  box->email = q.text(5);
  box->accessCode = q.text(6);
  box->state = q.int64(7);
  box->serverId = q.int64(8);
  box->roleId = q.isNull(9) ? 0 : q.int64(9);
  box->uid = uid;
  return true;
}

/* The "table" of each table kind. */
constexpr const char *kTableNames[] = {"users", "files", "versions", "events"};

/* The table kind of a record's "table", -1 for another value. */
int32_t tableKind(const std::string &table) {
  if (table == "users") return kPullUsers;
  if (table == "files") return kPullFiles;
  if (table == "versions") return kPullVersions;
  if (table == "events") return kPullEvents;
  return -1;
}

}  // namespace

int64_t pullStamp() { return tlPullStamp; }
void setPullStamp(int64_t stamp) { tlPullStamp = stamp; }

std::string pullRequestJson(settings *ctx, int64_t boxId, int64_t microTime, const char *accessCode,
                            const char *email, int64_t serverId, int32_t *code) {
  boxCreds creds{};
  creds.type = KX_TYPE_BOX_CREDS;
  creds.serverId = serverId;
  creds.email = const_cast<char *>(email);
  creds.accessCode = const_cast<char *>(accessCode);
  vu::UniqueJson json(vuJsonStart(true));
  int32_t rc = getPostObj(ctx, json.get(), &creds, "pull");
  if (rc == VXEC_OK && microTime == 0) rc = vuJsonSetKeyInt(json.get(), "boxTime", 1);
  static const char *const sql = "select tbl, node, id from pullData where box = ? order by tbl, node";
  static const char *const names[] = {"users", "files", "versions", "events"};
  bool had[4] = {false, false, false, false};
  if (rc == VXEC_OK && ctx->e->pulldb != nullptr) {
    Query q(ctx->e->pulldb.get(), &sql);
    q.bind(boxId);
    int64_t openTbl = -1, lastNode = 0;
    while (rc == VXEC_OK && q.row()) {
      const int64_t tbl = q.int64(0), node = q.int64(1), id = q.int64(2);
      if (tbl < 0 || tbl > 3 || node < 1 || node > kMaxPullNode) continue;
      if (tbl != openTbl) {
        if (openTbl >= 0) rc = vuJsonEndArray(json.get());
        if (rc == VXEC_OK) rc = vuJsonStartKeyArray(json.get(), names[tbl]);
        openTbl = tbl;
        lastNode = 0;
        had[tbl] = true;
      }
      for (int64_t n = lastNode + 1; rc == VXEC_OK && n < node; ++n) rc = vuJsonSetInt(json.get(), 0);
      if (rc == VXEC_OK) rc = vuJsonSetInt(json.get(), id);
      lastNode = node;
    }
    if (rc == VXEC_OK && openTbl >= 0) rc = vuJsonEndArray(json.get());
  }
  for (int tbl = 0; rc == VXEC_OK && tbl < 4; ++tbl) {
    if (had[tbl]) continue;
    rc = vuJsonStartKeyArray(json.get(), names[tbl]);
    if (rc == VXEC_OK) rc = vuJsonSetInt(json.get(), 0);
    if (rc == VXEC_OK) rc = vuJsonEndArray(json.get());
  }
  const char *out = nullptr;
  if (rc == VXEC_OK) rc = vuJsonWrite(json.get(), &out);
  if (code != nullptr) *code = rc;
  return rc == VXEC_OK && out != nullptr ? std::string(out) : std::string();
}

namespace {

/* The record members a reply is ordered and checked by, read while it is
 * walked. */
const std::vector<std::string> kOrderKeys = {"table", "nodeId", "id", "microTime"};

/* One record of a reply as the walk placed it: 32 bytes, so that the list
 * of a long reply stays well below the reply's own size (a record is at
 * least 35 bytes of text). */
struct Entry {
  int64_t id, microTime;
  uint32_t offset, length; /* the record's text in the reply */
  int16_t nodeId;
  int8_t kind;
  bool repeat; /* the same table, node and id came earlier in apply order */
};
static_assert(sizeof(Entry) <= 32);
static_assert(kMaxPullReplyBytes <= UINT32_MAX && kMaxPullNode <= INT16_MAX);

/* A warning a reply can repeat for every one of its records: the first few
 * are logged one by one, the rest counted in one line. */
class Warnings {
 public:
  bool due() { return ++count_ <= kEach; }
  void summary(int64_t boxId, const char *what) const {
    if (count_ <= kEach) return;
    VU_LOG(VU_LOG_WARN, "skipped %zu more records of box %lld %s", count_ - kEach, static_cast<long long>(boxId), what);
  }

 private:
  static constexpr size_t kEach = 8;
  size_t count_ = 0;
};

/* The records of a reply in reply order, placed by the walk that cuts the
 * reply's head (postToBoxBulk), which parses none of them: each is parsed
 * alone when it is applied. Records skipped on the way are told once the
 * reply is taken (tellSkipped). */
class ReplyRecords {
 public:
  explicit ReplyRecords(int64_t boxId) : boxId_(boxId) {}
  ReplyRecords(const ReplyRecords &) = delete;
  ReplyRecords &operator=(const ReplyRecords &) = delete;

  /* What the walk hands each element to. */
  ElementSink sink() {
    return [this](const ReplyElement &el) { take(el); };
  }
  void tellSkipped() const {
    for (const std::string &line : skipped_) VU_LOG(VU_LOG_WARN, "%s", line.c_str());
    noObject_.summary(boxId_, "that are no object");
    outOfRange_.summary(boxId_, "with node or id out of range");
  }

  std::vector<Entry> order;
  bool timed = true; /* every record has its micro time */
  size_t count = 0;  /* the elements walked */

 private:
  void take(const ReplyElement &el) {
    ++count;
    if (el.length == 0) {
      if (noObject_.due()) {
        skipped_.push_back(format("skipping record %ld of box %lld: no object (%d)", static_cast<long>(el.index),
                                  static_cast<long long>(boxId_), VXEC_PROTOCOL_ERROR));
      }
      return;
    }
    const std::vector<NotedValue> &v = *el.values;
    const std::string table = notedText(v[0]);
    const int32_t kind = tableKind(table);
    if (kind < 0) return;
    const int64_t nodeId = notedInt(v[1]), id = notedInt(v[2]);
    if (nodeId < 1 || nodeId > kMaxPullNode || id < 1) {
      if (outOfRange_.due()) {
        skipped_.push_back(format("skipping %s record of box %lld: node %lld id %lld out of range (%d)",
                                  table.c_str(), static_cast<long long>(boxId_), static_cast<long long>(nodeId),
                                  static_cast<long long>(id), VXEC_INVALID_PARAMETER));
      }
      return;
    }
    const int64_t microTime = notedInt(v[3]);
    if (microTime <= 0) timed = false;
    order.push_back({id, microTime, static_cast<uint32_t>(el.offset), static_cast<uint32_t>(el.length),
                     static_cast<int16_t>(nodeId), static_cast<int8_t>(kind), false});
  }

  int64_t boxId_;
  Warnings noObject_, outOfRange_;
  std::vector<std::string> skipped_;
};

/* Stores the box's micro time when the reply's head gives one. */
void storeBoxMicroTime(const PullBox &box, vuJson head) {
  const std::string micro = strKey(head, "boxMicroTime");
  const int64_t value = micro.empty() ? 0 : vuStrToInt64(micro.c_str());
  if (value != 0) {
    static const char *const sql = "update boxes set microTime = ? where id = ?";
    Query(box.db, &sql).bind(value, box.boxId).step();
  }
}

/* The last pulled id by (table kind, node). */
using PullFloor = std::map<std::pair<int32_t, int64_t>, int64_t>;

/* Reads the last ids the request was sent with, and starts the box's marks
 * from them; gives them. A record at or below its table's and node's is
 * pulled already. The marks stored while the reply is applied rise past
 * records as they settle, but a record above the request's mark that a
 * later one of its table overtook is still applied: only a record this
 * reply brings twice is not applied twice. */
PullFloor readPullFloor(Engine *e, PullBox &box) {
  PullFloor floor;
  {
    static const char *const sql = "select tbl, node, id from pullData where box = ?";
    Query q(e->pulldb.get(), &sql);
    q.bind(box.boxId);
    while (q.row()) floor[{static_cast<int32_t>(q.int64(0)), q.int64(1)}] = q.int64(2);
  }
  box.marks.clear();
  for (const auto &[key, id] : floor) box.marks[key] = {id, id};
  return floor;
}

/* Puts the records in creation order (micro time, then table, then id:
 * what the provider sends), whatever order the reply has, so that a folder
 * comes before its children, a member before what it posted and a file
 * before its versions and events. A reply with a record lacking its micro
 * time keeps its own order. */
void sortInCreationOrder(ReplyRecords &records) {
  if (!records.timed) return;
  std::stable_sort(records.order.begin(), records.order.end(), [](const Entry &a, const Entry &b) {
    return std::tie(a.microTime, a.kind, a.id) < std::tie(b.microTime, b.kind, b.id);
  });
}

/* Marks each record the reply holds twice as a repeat after its first
 * place, where alone it is applied: a later one finds it applied, or the
 * pull stopped before. */
void markRepeats(std::vector<Entry> &order) {
  std::vector<uint32_t> byKey(order.size());
  for (size_t i = 0; i < byKey.size(); ++i) byKey[i] = static_cast<uint32_t>(i);
  std::stable_sort(byKey.begin(), byKey.end(), [&](uint32_t a, uint32_t b) {
    const Entry &x = order[a], &y = order[b];
    return std::tie(x.kind, x.nodeId, x.id) < std::tie(y.kind, y.nodeId, y.id);
  });
  for (size_t i = 1; i < byKey.size(); ++i) {
    const Entry &before = order[byKey[i - 1]];
    Entry &entry = order[byKey[i]];
    entry.repeat = before.kind == entry.kind && before.nodeId == entry.nodeId && before.id == entry.id;
  }
}

/* True when the record is pulled already (at or below the request's mark,
 * or a repeat), with a warning while they are few. */
bool pulledAlready(const PullBox &box, const PullFloor &floor, const Entry &entry, Warnings &warnings) {
  const auto below = floor.find({entry.kind, entry.nodeId});
  if ((below == floor.end() || entry.id > below->second) && !entry.repeat) return false;
  if (warnings.due()) {
    VU_LOG(VU_LOG_WARN, "skipping %s record %lld/%lld of box %lld: pulled already (%d)", kTableNames[entry.kind],
           static_cast<long long>(entry.nodeId), static_cast<long long>(entry.id), static_cast<long long>(box.boxId),
           VXEC_INVALID_PARAMETER);
  }
  return true;
}

/* Parses the record's text: a file record's members into *fileRec, any
 * other record into *rec. False when it does not read: the record is given
 * up, its id taken. */
bool readRecord(settings *ctx, PullBox &box, std::string_view text, const Entry &entry, ElementNotes &notes,
                std::vector<NotedValue> *fileRec, vu::UniqueJson *rec) {
  int32_t parsed = VXEC_OK;
  if (entry.kind == kPullFiles) {
    parsed = notes.note(text, entry.offset, entry.length, kMaxBoxReplyBytes, kFileKeys, fileRec);
  } else {
    *rec = parseElement(text, entry.offset, entry.length, kMaxBoxReplyBytes, &parsed);
  }
  if (parsed == VXEC_OK && (entry.kind == kPullFiles || *rec != nullptr)) return true;
  /* No record this engine takes is that long: it is given up. */
  VU_LOG(VU_LOG_WARN, "skipping %s record %lld/%lld of box %lld: %u bytes do not read (%d)", kTableNames[entry.kind],
         static_cast<long long>(entry.nodeId), static_cast<long long>(entry.id), static_cast<long long>(box.boxId),
         static_cast<unsigned>(entry.length), parsed);
  if (entry.kind != kPullEvents) {
    raisePullId(box, entry.kind, entry.nodeId, entry.id);
  } else if (entry.id > getPullId(ctx, box.boxId, kPullEvents, entry.nodeId)) {
    /* Event ids are stored by the events' own handler (kx_pulled.h). */
    setPullId(ctx, box.boxId, kPullEvents, entry.nodeId, entry.id);
  }
  return false;
}

/* Applies one parsed record by its table; false when the pull stops. */
bool applyRecord(settings *ctx, PullBox &box, ReplyScope &scope, const Entry &entry,
                 const std::vector<NotedValue> &fileRec, vuJson rec) {
  bool applied = true;
  switch (entry.kind) {
    case kPullUsers:
      applied = pullUser(ctx, box, scope, rec);
      break;
    case kPullFiles:
      applied = pullFile(ctx, box, scope, fileRec);
      if (!applied) VU_LOG(VU_LOG_INFO, "Aborting due to files failure");
      break;
    case kPullVersions:
      applied = pullVersion(ctx, box, scope, rec);
      if (!applied) VU_LOG(VU_LOG_INFO, "Aborting due to versions failure");
      break;
    default:
      /* Events take their own locks and may wait: nothing held here. */
      scope.release();
      /* Not before the records lost with the transaction just ended. */
      if (scope.lost()) break;
      applied = pullEvent(ctx, box.boxId, box.name.c_str(), box.boxKey.c_str(), rec);
      if (!applied) VU_LOG(VU_LOG_INFO, "Aborting due to events failure");
      break;
  }
  return applied;
}

/* Applies the records in `order` that are not pulled already, until quit
 * or a record that stops the pull (then *more is cleared), or a lost
 * transaction (then *more is set: the records not committed come again
 * with the next request, at once). True when every record was applied. */
bool applyRecords(settings *ctx, PullBox &box, std::string_view text, const std::vector<Entry> &order,
                  const PullFloor &floor, bool *more) {
  Engine *e = ctx->e;
  ReplyScope scope(ctx, box);
  bool whole = true;
  Warnings pulledBefore;
  std::vector<NotedValue> fileRec;
  ElementNotes notes;
  for (const Entry &entry : order) {
    if (e->quit.load()) {
      whole = false;
      break;
    }
    const char *table = kTableNames[entry.kind];
    VU_LOG(VU_LOG_VERB, "Doing record: %s %lld/%lld", table, static_cast<long long>(entry.nodeId),
           static_cast<long long>(entry.id));
    if (pulledAlready(box, floor, entry, pulledBefore)) continue;
    vu::UniqueJson rec;
    if (!readRecord(ctx, box, text, entry, notes, &fileRec, &rec)) continue;
    const auto started = std::chrono::steady_clock::now();
    const bool applied = applyRecord(ctx, box, scope, entry, fileRec, rec.get());
    if (scope.lost()) break;
    if (!applied) {
      *more = false;
      whole = false;
      break;
    }
    VU_LOG(VU_LOG_VERB, "Doing %s took: %lld ms", table,
           static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));
  }
  scope.finish();
  pulledBefore.summary(box.boxId, "pulled already");
  if (scope.lost()) {
    whole = false;
    if (!e->quit.load()) {
      VU_LOG(VU_LOG_INFO, "records of box %lld were lost with their transaction; they are pulled again",
             static_cast<long long>(box.boxId));
      *more = true;
    }
  }
  return whole;
}

/* Notes how far the box's pulls reached: with every record applied and
 * none waiting, everything the provider held when this request left
 * (`sentAt`) is in the database. */
void notePulledThrough(Engine *e, const char *uid, int64_t sentAt, bool whole, bool more) {
  std::lock_guard lock(e->pulledMux);
  int64_t &replied = e->pulledReplied[uid];
  replied = std::max(replied, sentAt);
  if (whole && !more) {
    int64_t &mark = e->pulledThrough[uid];
    mark = std::max(mark, sentAt);
  }
}

/* Applies the reply `text` (its head `head`, checked by postToBoxBulk, and
 * its records as the same walk placed them) to `box`: pullProcessor from
 * the reply on. `sentAt`: when the request left (ms). */
int32_t applyReply(settings *ctx, PullBox &box, std::string_view text, vuJson head, ReplyRecords &records,
                   int64_t sentAt, bool *hasMore) {
  Engine *e = ctx->e;
  storeBoxMicroTime(box, head);
  int32_t status = VXEC_OK;
  if (vuJsonKeyArray(head, "records", &status) == nullptr) {
    VU_LOG(VU_LOG_CRIT, "Server didn't return records");
    return VXEC_OK;
  }
  bool more = intKey(head, "hasMore") != 0;
  records.tellSkipped();
  const PullFloor floor = readPullFloor(e, box);
  sortInCreationOrder(records);
  markRepeats(records.order);
  const bool counted = records.count > 0 && !e->quit.load();
  if (counted) countTransfer(ctx, +1);
  const bool whole = applyRecords(ctx, box, text, records.order, floor, &more);
  if (e->quit.load()) more = false;
  notePulledThrough(e, box.uid.c_str(), sentAt, whole, more);
  if (whole && !more) revisitUnansweredPosts(ctx, box.boxId);
  if (counted) countTransfer(ctx, -1);
  if (hasMore != nullptr) *hasMore = more;
  return VXEC_OK;
}

}  // namespace

int32_t pullProcessor(settings *ctx, const char *uid, bool *hasMore) {
  if (hasMore != nullptr) *hasMore = false;
  PullBox box;
  if (uid == nullptr || !loadPullBox(ctx, uid, &box)) {
    VU_LOG(VU_LOG_VERB, "no box creds for: %s", uid == nullptr ? "(null)" : uid);
    VU_LOG(VU_LOG_VERB, "Nothing to pull");
    return VXEC_OK;
  }
  int32_t rc = VXEC_OK;
  const std::string request = pullRequestJson(ctx, box.boxId, box.microTime, box.accessCode.c_str(),
                                              box.email.c_str(), box.serverId, &rc);
  if (rc != VXEC_OK || request.empty()) {
    VU_LOG(VU_LOG_WARN, "Nothing to pull: the request did not write. Ec: %d", rc);
    return VXEC_OK;
  }
  {
    std::string shown = request;
    if (!box.accessCode.empty()) {
      for (size_t at = shown.find(box.accessCode); at != std::string::npos; at = shown.find(box.accessCode, at)) {
        shown.replace(at, box.accessCode.size(), "");
      }
    }
    VU_LOG(VU_LOG_VERB, "boxId: %lld boxName: %s boxState: %x postData: %s", static_cast<long long>(box.boxId),
           box.name.c_str(), static_cast<unsigned>(box.state), shown.c_str());
  }
  const int64_t sentAt = static_cast<int64_t>(vuTimeMs());
  BulkReply reply;
  ReplyRecords records(box.boxId);
  rc = postToBoxBulk(ctx, uid, box.boxId, box.roleId, box.url.c_str(), request.c_str(), "records", &reply, kOrderKeys,
                     records.sink());
  /* A failed request was logged, with its reason, where it failed
   * (kx_proto.h); the pull thread backs off by its code. */
  if (rc != VXEC_OK) return rc;
  if (reply.head == nullptr) return VXEC_GENERAL;
  return applyReply(ctx, box, reply.text(), reply.head.get(), records, sentAt, hasMore);
}

int32_t applyPullReply(settings *ctx, const char *uid, std::string_view reply, bool *hasMore) {
  if (hasMore != nullptr) *hasMore = false;
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  PullBox box;
  if (uid == nullptr || !loadPullBox(ctx, uid, &box)) return VXEC_OK;
  if (reply.size() > kMaxPullReplyBytes) return VXEC_PROTOCOL_ERROR;
  std::string headText;
  ReplyRecords records(box.boxId);
  int32_t rc = walkReply(reply, "records", &headText, kMaxBoxReplyBytes, kOrderKeys, records.sink());
  vu::UniqueJson head;
  if (rc == VXEC_OK) head.reset(vuJsonParseLimited(headText.c_str(), kMaxBoxReplyBytes, &rc));
  if (head == nullptr) return VXEC_PROTOCOL_ERROR;
  return applyReply(ctx, box, reply, head.get(), records, static_cast<int64_t>(vuTimeMs()), hasMore);
}

}  // namespace kx
