/*
 * The public file, trash and version lists and the requests on a box's
 * history (kx_api_files.h). The lists are built from one query each on the
 * caller's connection; the requests are thin entries to kx_versions.h.
 *
 * Every text the caller gives is bound, never formatted into SQL: a folder
 * is selected with the database layer's exact range (kx_db.h belowClause),
 * so "a_b" or "50%" lists only itself and a quote is just a character. The
 * only numbers formatted into SQL are the engine's own (flags, ids of the
 * uploads and the download in progress). The file list is ordered here
 * rather than in SQL: path component by component, ASCII case folded first
 * and the bytes deciding between names equal but for case, so that every
 * folder stands directly before its contents even when two sibling names
 * differ only in case.
 */
#include "kx_api_files.h"

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_entries.h"
#include "kx_failure.h"
#include "kx_events.h"
#include "kx_inst.h"
#include "kx_inst_local.h"
#include "kx_inst_remote.h"
#include "kx_life.h"
#include "kx_versions.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vxec.h"

namespace kx {

namespace {

/* versions.state of a version listed as a conflict: marked as a
 * conflicting sibling, and that mark not cleared. */
constexpr int64_t kConflictMask = kVersionConflictChecked | kVersionConflictCleared;
// Compared after masking with kConflictMask: the checked bit must be set and the cleared bit
// unset, so a conflict that was resolved no longer matches.
constexpr int64_t kConflict = kVersionConflictChecked;
/* The flag bits of kxFileList that are FileStatus filters. */
constexpr uint32_t kStatusFilters = FileStatusLocalOff | FileStatusCurrent | FileStatusUploading |
                                    FileStatusDownloading | FileStatusSubscribed | FileStatusUnposted |
                                    FileStatusUnacked;
/* The VersionState bits kxVersionList filters by. */
constexpr uint32_t kVersionFilters = 0xFF;

// Entries are held by unique_ptr until toList hands them to the list, so an exception or an error
// return midway frees the ones already read.
struct FileEntryFree {
  void operator()(fileEntry *e) const { freeFileEntry(e); }
};
using FileEntryPtr = std::unique_ptr<fileEntry, FileEntryFree>;
struct VersionEntryFree {
  void operator()(versionEntry *e) const { freeVersionEntry(e); }
};
using VersionEntryPtr = std::unique_ptr<versionEntry, VersionEntryFree>;
struct ListFree {
  void operator()(List *list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<List, ListFree>;

/* A malloc'd copy, NULL for NULL. */
char *dupText(const char *text) {
  // NULL stays NULL, and a failed copy throws std::bad_alloc, which guarded() turns into
  // VXEC_OUT_OF_MEMORY at the edge of the C interface.
  if (text == nullptr) return nullptr;
  char *copy = strdup(text);
  if (copy == nullptr) throw std::bad_alloc();
  return copy;
}
char *dupText(const std::string &text) { return dupText(text.c_str()); }

/* The stored UTC text "%Y-%m-%d %H:%M:%S" in local time, same format; ""
 * when it does not read as such a date. */
std::string localDate(const char *utc) {
  if (utc == nullptr || *utc == '\0') return {};
  struct tm parts = {};
  // The whole text must match: anything left over after the seconds, such as a fraction, makes the
  // result empty rather than a half-read date.
  const char *end = strptime(utc, "%Y-%m-%d %H:%M:%S", &parts);
  if (end == nullptr || *end != '\0') return {};
  // timegm reads the fields as UTC whatever the process's zone is, and localtime_r then applies
  // that zone. At UTC+2, 23:30:00 becomes 01:30:00 of the following day.
  const time_t when = timegm(&parts);
  struct tm local = {};
  if (localtime_r(&when, &local) == nullptr) return {};
  char text[32];
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) return {};
  return text;
}

/* The download in progress, both ids or neither. forBox: it brings the
 * file new content for the box folder, not a past version into the cache
 * only (the download thread's own test, a version marked kept locally).
 * The file keeps its current version until the new one is placed, so such
 * a download is the file's whatever version the file names meanwhile: a
 * file pulled anew names none, a changed one the version it had. */
struct Download {
  int64_t fid = 0, vid = 0;
  bool forBox = false;
  // Zero means no id, so a pair with either id missing does not count as a download.
  bool active() const { return fid != 0 && vid != 0; }
};

Download downloadSnapshot(settings *ctx) {
  // Both ids come from a single get(), so they belong to the same download. A half-filled pair is
  // reset to zeros, which lets later code test the ids without meeting a lone one.
  const DownloadInProgress::Ids now = remoteOf(ctx).downloading.get();
  Download dl{now.fid, now.vid};
  if (!dl.active()) dl = {};
  return dl;
}

/* downloadSnapshot with forBox read from the version being downloaded. */
Download downloadForList(settings *ctx) {
  Download dl = downloadSnapshot(ctx);
  if (!dl.active()) return dl;
  static const char *const sql = "select state from versions where id = ? and fileId = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(dl.vid, dl.fid);
  // No row, for instance because the version has vanished meanwhile, leaves forBox false. The
  // subscribed bit marks a past version wanted in the cache only, hence the test for its absence.
  dl.forBox = q.row() && (q.int64(0) & kVersionSubscribed) == 0;
  return dl;
}

/* The files being uploaded: posted by a folder thread or by the upload
 * thread. */
std::set<int64_t> uploadSnapshot(settings *ctx) {
  // Merges two sources: the set guarded by uploadsMux and the upload thread's single atomic id.
  // The lock covers just the copy, and the std::set absorbs an id present in both.
  std::set<int64_t> ids;
  EngineLocal &local = localOf(ctx);
  {
    std::lock_guard lock(local.uploadsMux);
    ids = local.uploads;
  }
  if (const int64_t ul = local.ulFid.load(); ul != 0) ids.insert(ul);
  return ids;
}

/* The alternatives of the status filter, each formatted from numbers only;
 * "0 " when the requested statuses cannot occur now (nothing uploading,
 * no download), so that the list is empty. */
std::string statusFilter(uint32_t status, const Download &dl, const std::set<int64_t> &uploading) {
  std::vector<std::string> alts;
  if (status & FileStatusLocalOff) alts.push_back(format("(f.state & 0x%x = 0) ", kFileSubscribed));
  if ((status & FileStatusUploading) && !uploading.empty()) {
    std::string in;
    // Ids 3 and 7 give "f.id in (3, 7) ". The surrounding test keeps an empty set from producing
    // an empty list.
    for (int64_t id : uploading) in += (in.empty() ? "" : ", ") + format("%lld", static_cast<long long>(id));
    alts.push_back("f.id in (" + in + ") ");
  }
  const long long downFile = dl.fid, downVersion = dl.vid;
  // A download for the box folder is matched by file id alone, because the file still names its
  // old version or none. Otherwise the version the file names must be the very one being fetched.
  if ((status & FileStatusDownloading) && dl.active()) {
    alts.push_back(dl.forBox ? format("(f.id = %lld and f.state & 0x%x != 0) ", downFile, kFileSubscribed)
                             : format("(f.id = %lld and v.id = %lld) ", downFile, downVersion));
  }
  // A file without a current version has a NULL v.state from the left join, so NULL must be
  // accepted explicitly; the bit test alone would drop such a row.
  if (status & FileStatusSubscribed) {
    /* Kept locally and waiting for its content (or being downloaded):
     * the files whose status is 0x100 or 0x80. */
    const std::string downloading = dl.forBox ? format("f.id = %lld", downFile) : format("v.id = %lld", downVersion);
    alts.push_back(dl.active() ? format("(f.state & 0x%x != 0 and (v.state is null or v.state & 0x%x = 0 or "
                                        "%s)) ",
                                        kFileSubscribed, kVersionDownloaded, downloading.c_str())
                               : format("(f.state & 0x%x != 0 and (v.state is null or v.state & 0x%x = 0)) ",
                                        kFileSubscribed, kVersionDownloaded));
  }
  if (status & FileStatusCurrent) {
    if (dl.forBox) {
      alts.push_back(format("(f.state & 0x%x != 0 and v.state & 0x%x != 0 and f.id != %lld) ", kFileSubscribed,
                            kVersionDownloaded, downFile));
    } else {
      alts.push_back(dl.active() ? format("(f.state & 0x%x != 0 and v.state & 0x%x != 0 and f.id != %lld and "
                                          "v.id != %lld) ",
                                          kFileSubscribed, kVersionDownloaded, downFile, downVersion)
                                 : format("(f.state & 0x%x != 0 and v.state & 0x%x != 0) ", kFileSubscribed,
                                          kVersionDownloaded));
    }
  }
  // Server id 0 marks an entry not yet posted and -1 one not yet acknowledged, the same values
  // from which fileList sets these two status bits.
  if (status & FileStatusUnposted) alts.push_back("f.serverId = 0 ");
  if (status & FileStatusUnacked) alts.push_back("f.serverId = -1 ");
  if (alts.empty()) return "0 ";
  std::string group;
  // Every alternative ends in a blank, so "or " can be put between them directly. The caller has
  // to add parentheses, as the result is joined to other conditions with "and".
  for (const std::string &alt : alts) group += (group.empty() ? "" : "or ") + alt;
  return group;
}

/* Fills the box path and its two views: "<box>/<name>", or the box name
 * alone for the root entry (name ""), whose file part is "" and file name
 * the box name. */
void setPaths(fileEntry *e, const std::string &boxName, const std::string &name) {
  e->boxPath = dupText(name.empty() ? boxName : boxName + "/" + name);
  // For box "Docs" the root entry's filePart points at the terminating zero, offset 4, which makes
  // it "" without an allocation.
  if (name.empty()) {
    e->filePart = e->boxPath + boxName.size();
    e->fileName = e->boxPath;
    return;
  }
  // With "Docs" and "a/b.txt" the path is "Docs/a/b.txt", filePart starts at offset 5 and fileName
  // is "b.txt". Both point into boxPath and must neither be freed on their own nor outlive it.
  e->filePart = e->boxPath + boxName.size() + 1;
  const char *slash = strrchr(e->filePart, '/');
  e->fileName = slash != nullptr ? slash + 1 : e->filePart;
}

/* ASCII case folded, as the database's nocase. */
int foldedCompare(std::string_view a, std::string_view b) {
  // The common length is compared first and a tie goes to the shorter text, so "ab" stands before
  // "abc". Bytes are taken as unsigned, which places non-ASCII bytes after the ASCII ones.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

/* Box name, then the path inside the box, component by component; a
 * folder's path is a prefix of its contents' and sorts first. */
bool pathBefore(std::string_view a, std::string_view b) {
  // Comparing whole components keeps a folder next to its contents. By plain bytes "a.txt" would
  // fall between "a" and "a/b", since '.' is less than '/'; here the order is "a", "a/b", "a.txt".
  while (true) {
    const size_t ia = a.find('/'), ib = b.find('/');
    const std::string_view ca = a.substr(0, ia), cb = b.substr(0, ib);
    int order = foldedCompare(ca, cb);
    // Decides between "Docs" and "docs", equal when folded. Without it their contents would be
    // interleaved, because the comparison would move on to the next component.
    if (order == 0) order = ca.compare(cb);
    if (order != 0) return order < 0;
    if (ia == std::string_view::npos || ib == std::string_view::npos) {
      // One path has run out of components. If it is a alone, a is the folder above b and goes
      // first; if both have ended they are equal and the answer must be false, as a sort predicate
      // requires.
      return ia == std::string_view::npos && ib != std::string_view::npos;
    }
    a.remove_prefix(ia + 1);
    b.remove_prefix(ib + 1);
  }
}

/* Hands the entries over to a new list in their order. */
template <typename Ptr>
vuList toList(std::vector<Ptr> &entries, vuList (*make)()) {
  // The list is guarded while it is being filled, so a failed append disposes of it before the
  // exception leaves.
  ListPtr list(make());
  if (list == nullptr) throw std::bad_alloc();
  for (Ptr &entry : entries) {
    if (vuListAppendPtr(list.get(), entry.get()) != VXEC_OK) throw std::bad_alloc();
    // Ownership passes only after the append succeeded, so each entry has exactly one owner
    // throughout. The vector keeps its size but holds null pointers afterwards; callers may still
    // count it but not look inside.
    entry.release();
  }
  return list.release();
}

// Builds the query from the filters, reads all rows, then sorts and hands over. outList is
// assigned only at the very end, so an error return leaves the caller's variable as it was.
int32_t fileList(settings *ctx, const char *uid, const char *filePart, uint32_t flags, vuList *outList) {
  // One snapshot serves both the SQL filter and the status of each row; reading it anew per row
  // could mix two different downloads in one list.
  const Download dl = downloadForList(ctx);
  VU_LOG(VU_LOG_VERB, "downloading fileId: %lld versionId: %lld", static_cast<long long>(dl.fid),
         static_cast<long long>(dl.vid));
  const bool recursive = (flags & FileQueryRecursive) != 0;

  /* The folder listed: with the box name, the first component names the
   * box. "a/" is folder "a". */
  std::string path = filePart != nullptr ? filePart : "";
  std::string boxName;
  const bool byBoxName = (flags & FileQueryFilePartWithBoxName) != 0 && !path.empty();
  if (byBoxName) {
    // "Docs/a/b" gives box "Docs" and path "a/b". "Docs" alone, or "Docs/", gives an empty path,
    // which stands for the whole box.
    const size_t slash = path.find('/');
    boxName = path.substr(0, slash);
    path = slash == std::string::npos ? "" : path.substr(slash + 1);
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  /* Where the name below the folder starts in files.name (1-based). */
  const size_t base = path.empty() ? 1 : path.size() + 2;
  // For folder "a" the expression starts at character 3, so "a/b.txt" yields "b.txt". For the box
  // itself it starts at 1 and yields the full name.
  const std::string baseExpr = format("substr(f.name, %zu)", base);

  std::string sql = format(
      "select b.uid, b.name, f.id, f.perms, f.state, v.size, v.modDate, v.state, v.objectName, v.microTime, "
      "f.serverId, v.id, f.name, f.folderId from files f join boxes b on f.boxId = b.id left join versions v on "
      "f.id = v.fileId and f.versionId = v.id where f.perms & 0x%x = 0 and b.state & 0x%x = 0 ",
      static_cast<unsigned>(PermDeleted), static_cast<unsigned>(kBoxRemoving));
  // From here on every "?" added must have its binding below, in the same order: uid, box name,
  // path.
  if (uid != nullptr) sql += "and b.uid = ? ";
  if (byBoxName) sql += "and b.name = ? ";
  // In SQLite "&" binds tighter than "!=", unlike in C, so this tests the masked bits against 0
  // without parentheses.
  if (flags & FileQueryNoFiles) sql += format("and 0 != f.perms & 0x%x ", static_cast<unsigned>(PermFolder));
  const std::set<int64_t> uploading = uploadSnapshot(ctx);
  if (const uint32_t status = flags & kStatusFilters; status != 0) {
    sql += "and (" + statusFilter(status, dl, uploading) + ") ";
  }
  if (!path.empty()) sql += "and " + belowClause("f.name", path) + " ";
  // Limits the list to direct children: "b/c.txt" is dropped for its slash. The second test drops
  // the folder itself, and for an empty path the box's root entry, whose name is ""; a recursive
  // list has neither limit.
  if (!recursive) sql += "and instr(" + baseExpr + ", '/') = 0 and " + baseExpr + " != '' ";

  std::vector<FileEntryPtr> entries;
  // Runs parallel to entries: element i is the sort key of entry i, and both are filled in the
  // same step.
  std::vector<std::string> sorters;
  {
    DbCon *db = threadDb(ctx);
    const char *text = sql.c_str();
    Stmt *st = dbPrepare(db, &text);
    // The index advances only for conditions that were really added; bindBelow returns the next
    // free one, as the range may take more than one parameter.
    int idx = 1;
    if (uid != nullptr) dbBindStr(st, idx++, uid);
    if (byBoxName) dbBindStr(st, idx++, boxName.c_str());
    if (!path.empty()) idx = bindBelow(st, idx, path);
    int step;
    while ((step = dbNextRow(st)) == SQLITE_ROW) {
      FileEntryPtr e(newFileEntry());
      if (e == nullptr) {
        dbFreeQuery(st);
        throw std::bad_alloc();
      }
      const std::string box = dbColString(st, 1), name = dbColString(st, 12);
      e->boxUid = dupText(dbColStr(st, 0));
      e->boxName = dupText(box);
      e->fileId = dbColInt64(st, 2);
      e->perms = static_cast<uint32_t>(dbColInt64(st, 3));
      const int64_t fState = dbColInt64(st, 4);
      e->size = dbColInt64(st, 5);
      // Folders and files without a current version have no date; their date fields are not filled
      // in, unlike objectName, which becomes "" in that case.
      if (!dbColIsNull(st, 6) && *dbColStr(st, 6) != '\0') {
        e->utcModDate = dupText(dbColStr(st, 6));
        const std::string local = localDate(dbColStr(st, 6));
        if (!local.empty()) e->modDate = dupText(local);
      }
      e->vState = dbColInt64(st, 7);
      e->objectName = dupText(dbColIsNull(st, 8) ? "" : dbColStr(st, 8));
      e->versionTime = dbColInt64(st, 9);
      const int64_t serverId = dbColInt64(st, 10);
      e->versionId = dbColInt64(st, 11);
      setPaths(e.get(), box, name);
      e->folderId = dbColInt64(st, 13);
      e->recursive = recursive;
      // Only files get an availability status. It starts as local off and is refined for a
      // subscribed file, so an unsubscribed file remains local off whatever transfer is running.
      if (e->perms & PermFile) {
        e->status = FileStatusLocalOff;
        if (fState & kFileSubscribed) {
          // The first match wins. Uploading hides everything else, and a download for the box
          // folder comes before the downloaded mark: a changed file whose old version is present
          // is shown as downloading, not as current.
          if (uploading.count(e->fileId) != 0) {
            e->status = FileStatusUploading;
          } else if (dl.forBox && e->fileId == dl.fid) {
            e->status = FileStatusDownloading;
          } else if (e->vState & kVersionDownloaded) {
            e->status = FileStatusCurrent;
          } else if (dl.active() && e->fileId == dl.fid && e->versionId == dl.vid) {
            // Reached for a version not downloaded yet that the file names as its current one,
            // when the running download is not for the box folder.
            e->status = FileStatusDownloading;
          } else {
            e->status = FileStatusSubscribed;
          }
        }
      }
      // Added outside the file branch, so folders carry these bits too. They are combined with the
      // availability and never replace it.
      if (serverId == 0) e->status |= FileStatusUnposted;
      if (serverId == -1) e->status |= FileStatusUnacked;
      sorters.push_back(name.empty() ? box : box + "/" + name);
      entries.push_back(std::move(e));
    }
    dbFreeQuery(st);
    // Anything but SQLITE_DONE means the reading broke off. The rows read so far are discarded
    // rather than returned as a list that looks complete.
    if (step != SQLITE_DONE) return VXEC_DB_ERROR;
  }

  // Indices are sorted instead of the entries, so entries and sorters keep matching positions
  // while the comparison looks them up.
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Ignored for a recursive list, where pulling folders to the top would separate them from their
  // contents.
  const bool foldersOnTop = !recursive && (flags & FileQuerySortFoldersOnTop) != 0;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (foldersOnTop) {
      const bool fa = (entries[a]->perms & PermFolder) != 0, fb = (entries[b]->perms & PermFolder) != 0;
      if (fa != fb) return fa;
    }
    return pathBefore(sorters[a], sorters[b]);
  });
  std::vector<FileEntryPtr> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once, so each entry is moved exactly once; entries holds only null pointers
  // after this loop.
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  *outList = toList(sorted, newFileEntryList);
  VU_LOG(VU_LOG_DBUG, "returning %zu items in list %p, ret: %d", sorted.size(), static_cast<void *>(*outList),
         VXEC_OK);
  return VXEC_OK;
}

// The trash of a single box. Unlike fileList the query is fixed and the SQL does the ordering, on
// the full name with ASCII case folded and the exact bytes as tie-break.
int32_t trashList(settings *ctx, const char *uid, vuList *oFileList) {
  /* One row per trashed file that is not hidden from the list and has a
   * deletion event (type 1), with its newest version; folders have no
   * versions. */
  static const char *const sql =
      sqlBits<"select b.name || '/' || f.name, v.size, f.perms, max(v.microTime), f.id, e.microTime, v.id, b.name, "
              "f.folderId, f.name from files f join boxes b on f.boxId = b.id join versions v on f.id = v.fileId join "
              "events e on e.type = 1 and e.subjectId = f.id where b.uid = ? and f.perms & 0x%x != 0 and f.state & "
              "0x%x = 0 group by f.id order by f.name collate nocase, f.name",
              PermDeleted, kFileTrashHidden>;
  std::vector<FileEntryPtr> entries;
  // Kept outside the block so that it can be checked after the query object is gone; the list is
  // built with no statement open.
  int step;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(uid);
    while ((step = q.step()) == SQLITE_ROW) {
      FileEntryPtr e(newFileEntry());
      if (e == nullptr) throw std::bad_alloc();
      const std::string box = q.text(7);
      e->boxUid = dupText(uid);
      e->boxName = dupText(box);
      setPaths(e.get(), box, q.text(9));
      e->size = q.int64(1);
      e->perms = static_cast<uint32_t>(q.int64(2));
      // The newest version's time, from max(). SQLite takes plain columns next to a lone max()
      // from the row that holds the maximum, so size and versionId describe this same version.
      e->versionTime = q.int64(3);
      e->fileId = q.int64(4);
      e->deleteTime = q.int64(5);
      e->versionId = q.int64(6);
      e->folderId = q.int64(8);
      entries.push_back(std::move(e));
    }
  }
  if (step != SQLITE_DONE) return VXEC_DB_ERROR;
  *oFileList = toList(entries, newFileEntryList);
  VU_LOG(VU_LOG_DBUG, "returning %zu items in list %p", entries.size(), static_cast<void *>(*oFileList));
  return VXEC_OK;
}

/* The version filter's alternatives for the known bits of `flags`. */
std::string versionFilter(uint32_t flags) {
  // Alternatives are joined with "or", so a version matching any requested state is listed. An
  // empty result means that no known bit was set, which versionList treats as no filter or as an
  // error.
  std::vector<std::string> alts;
  if (flags & VersionStateNonLocal) {
    alts.push_back(format(" (f.state & 0x%x =0 or (v.state & 0x%x = 0 and v.microTime > 0))", kFileSubscribed,
                          kVersionDownloaded));
  }
  if (flags & VersionStateCurrent) alts.push_back(" (f.versionId = v.id or v.microTime = 0)");
  if (flags & VersionStateLocalOn) {
    alts.push_back(format(" (v.state & 0x%x != 0 and f.versionId != v.id)", kVersionDownloaded));
  }
  if (flags & VersionStateConflict) {
    alts.push_back(format(" v.state & 0x%llx = 0x%llx", static_cast<long long>(kConflictMask),
                          static_cast<long long>(kConflict)));
  }
  if (flags & VersionStateDownloading) alts.push_back(format(" v.state & 0x%x != 0", kVersionDownloading));
  if (flags & VersionStateSubscribed) {
    // Masks both bits and requires only the subscribed one: a version that is wanted but whose
    // content has not arrived. Once the downloaded bit is set it no longer matches.
    alts.push_back(format(" v.state & 0x%x = 0x%x", kVersionDownloaded | kVersionSubscribed, kVersionSubscribed));
  }
  if (flags & VersionStateUnposted) alts.push_back(" v.serverId = 0");
  if (flags & VersionStateUnacked) alts.push_back(" v.serverId = -1");
  std::string filter;
  for (const std::string &alt : alts) filter += (filter.empty() ? "" : " or") + alt;
  return filter;
}

// Lists the versions of one file, or with fileId 0 those of all files that match the flags. Rows
// are read oldest first because the version numbers are derived from that order.
int32_t versionList(settings *ctx, int64_t fileId, uint32_t flags, vuList *oVersionList) {
  const Download dl = downloadSnapshot(ctx);
  VU_LOG(VU_LOG_VERB, "fileId: %lld downloading fileId: %lld versionId: %lld flags: 0x%x",
         static_cast<long long>(fileId), static_cast<long long>(dl.fid), static_cast<long long>(dl.vid), flags);
  const std::string filter = versionFilter(flags & kVersionFilters);
  // Bits outside kVersionFilters are dropped beforehand: with fileId 0, flags of 0x100 leave no
  // filter and are refused, while for a given file they are ignored and all its versions are
  // listed.
  if (fileId == 0 && filter.empty()) {
    return leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_WARN, "None of the flag bits are known"));
  }
  /* A version its author gave up is not offered: the provider lacks chunks
   * of it, so it could never be fetched (kx_versions.h). */
  std::string sql =
      "select v.parent, v.size, v.modDate, u.email, v.state, v.id, f.versionId, v.objectName, f.state, f.id, "
      "v.microtime, v.serverId, b.name || '/' || f.name from files f join versions v on v.fileId = f.id join boxes "
      "b on b.id = f.boxId join users u on u.id = v.userId where not " KX_VERSION_WITHDRAWN_SQL " and";
  if (fileId != 0) {
    sql += " f.id = ?";
    // The parentheses are needed because "and" binds tighter than "or"; without them later
    // alternatives would match versions of other files.
    if (!filter.empty()) sql += " and (" + filter + ")";
  } else {
    sql += " (" + filter + ")";
  }
  // The id settles versions of equal time, so numbers derived from the order do not vary between
  // calls.
  sql += " order by v.microtime, v.id";

  /* In time order; handed out newest first. */
  std::vector<VersionEntryPtr> entries;
  // Index i belongs to entries[i]. Kept aside because the name is needed only to resolve parents.
  std::vector<std::string> objectNames;
  {
    const char *text = sql.c_str();
    Stmt *st = dbPrepare(threadDb(ctx), &text);
    if (fileId != 0) dbBindInt(st, 1, fileId);
    int step;
    while ((step = dbNextRow(st)) == SQLITE_ROW) {
      VersionEntryPtr e(newVersionEntry());
      if (e == nullptr) {
        dbFreeQuery(st);
        throw std::bad_alloc();
      }
      e->parent = dupText(dbColIsNull(st, 0) ? "" : dbColStr(st, 0));
      e->size = dbColInt64(st, 1);
      e->utcDate = dupText(dbColStr(st, 2));
      e->date = dupText(localDate(dbColStr(st, 2)));
      e->email = dupText(dbColStr(st, 3));
      const int64_t vState = dbColInt64(st, 4);
      e->versionId = dbColInt64(st, 5);
      const int64_t current = dbColInt64(st, 6);
      objectNames.push_back(dbColString(st, 7));
      const int64_t fState = dbColInt64(st, 8);
      e->fileId = dbColInt64(st, 9);
      e->microTime = dbColInt64(st, 10);
      const int64_t serverId = dbColInt64(st, 11);
      e->boxPath = dupText(dbColStr(st, 12));
      // No positive time yet. For a subscribed file such a version counts as current even without
      // the downloaded mark and although the file may name another one.
      const bool unconfirmed = e->microTime <= 0;
      // Example for a subscribed file whose current version is 9: downloaded version 9 is current,
      // downloaded version 7 is local on, and version 5 without the mark is non-local. If the file
      // is not subscribed, all three are non-local.
      if ((fState & kFileSubscribed) && ((vState & kVersionDownloaded) || unconfirmed)) {
        e->state = (e->versionId == current || unconfirmed) ? VersionStateCurrent : VersionStateLocalOn;
      } else {
        e->state = VersionStateNonLocal;
      }
      // Wanted but not present. The snapshot taken at the start decides between being fetched
      // right now and waiting; the bit is added to the base state from above.
      if ((vState & (kVersionDownloaded | kVersionSubscribed)) == kVersionSubscribed) {
        e->state |= (dl.active() && e->versionId == dl.vid) ? VersionStateDownloading : VersionStateSubscribed;
      }
      if ((vState & kConflictMask) == kConflict) e->state |= VersionStateConflict;
      if (serverId == 0) e->state |= VersionStateUnposted;
      if (serverId == -1) e->state |= VersionStateUnacked;
      entries.push_back(std::move(e));
    }
    dbFreeQuery(st);
    if (step != SQLITE_DONE) return VXEC_DB_ERROR;
  }
  // Numbers are given only without a filter: a filtered list has gaps, so positions in it would
  // not be version numbers. An empty filter also implies one file, since fileId 0 was refused
  // above.
  if (filter.empty()) {
    std::unordered_map<std::string, intptr_t> numbers;
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i]->version = static_cast<intptr_t>(i + 1);
      // emplace keeps the first entry, so if two versions share an object name, a parent reference
      // resolves to the older one's number.
      if (!objectNames[i].empty()) numbers.emplace(objectNames[i], entries[i]->version);
    }
    // A second pass, so that every number is known before any parent is looked up. With objects A,
    // B, C in time order and A as parent of C, C has version 3 and parentVersion 1; a parent not
    // found gives 0.
    for (VersionEntryPtr &e : entries) {
      const auto found = *e->parent != '\0' ? numbers.find(e->parent) : numbers.end();
      e->parentVersion = found != numbers.end() ? found->second : 0;
    }
  }
  // Must come after the numbering, because objectNames is not reversed along and its positions
  // would no longer match.
  std::reverse(entries.begin(), entries.end());
  *oVersionList = toList(entries, newVersionEntryList);
  VU_LOG(VU_LOG_DBUG, "returning %zu items in list %p, ret: %d", entries.size(), static_cast<void *>(*oVersionList),
         VXEC_OK);
  return VXEC_OK;
}

/* Runs a list builder; an allocation failure is a code, never an
 * exception through the C interface. */
template <typename Build>
int32_t guarded(Build build) {
  try {
    return build();
  } catch (const std::bad_alloc &) {
    return leaveReason(vu::failure(VXEC_OUT_OF_MEMORY, VU_LOG_CRIT, "out of memory building a list"));
  }
}

bool given(const char *text) { return text != nullptr && *text != '\0'; }

}  // namespace

}  // namespace kx

/* --- Public entry points ------------------------------------------------------------------- */

using namespace kx;

// Checks the arguments and turns empty texts into NULL, so "" and NULL both mean no restriction.
// The public function around it clears the old reason first and settles the result afterwards, a
// split most entries below share.
static int32_t fileListBody(kxbCtx instance, const char *uid, const char *filePart, uint32_t flags, vuList *outList) {
  VU_LOG(VU_LOG_VERB, "uid: '%s' filePart: '%s' flags: 0x%x", uid != nullptr ? uid : "",
         filePart != nullptr ? filePart : "", flags);
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (outList == nullptr) return VXEC_PARAMETER_NOT_SET;
  // The lambda captures by reference, which is fine because guarded runs it before returning.
  return guarded([&] {
    return fileList(ctx, given(uid) ? uid : nullptr, given(filePart) ? filePart : nullptr, flags, outList);
  });
}

int32_t kxFileList(kxbCtx instance, const char *uid, const char *filePart, uint32_t flags, vuList *outList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(fileListBody(instance, uid, filePart, flags, outList), VU_LOG_VERB),
                   "listing the files");
}

static int32_t trashListBody(kxbCtx instance, const char *uid, vuList *oFileList) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // The box is required here, whereas kxFileList accepts none and then lists all boxes.
  if (oFileList == nullptr || !given(uid)) return VXEC_PARAMETER_NOT_SET;
  return guarded([&] { return trashList(ctx, uid, oFileList); });
}

int32_t kxTrashList(kxbCtx instance, const char *uid, vuList *oFileList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(trashListBody(instance, uid, oFileList), VU_LOG_VERB), "listing the trash");
}

// The optional separates a field that is no text, nullopt, from a text field whose value is NULL,
// such as the date of a folder. The pointer returned belongs to the entry and is valid only as
// long as it lives.
const char *kxFileStr(const fileEntry *entry, kxbFileField field, int32_t *status) {
  const auto pick = [field](const fileEntry &e) -> std::optional<const char *> {
    switch (field) {
      case KXB_fl_BoxName: return e.boxName;
      case KXB_fl_BoxUid: return e.boxUid;
      case KXB_fl_FilePart: return e.filePart;
      case KXB_fl_ModDate: return e.modDate;
      case KXB_fl_UtcModDate: return e.utcModDate;
      case KXB_fl_BoxPath: return e.boxPath;
      case KXB_fl_FileName: return e.fileName;
      default: return std::nullopt;
    }
  };
  return readEntryField<fileEntry>(entry, fileEntryGet, status, static_cast<const char *>(nullptr), pick);
}

// The counterpart for numeric fields. The fallback is -1, so a caller should look at status before
// taking -1 for a value.
int64_t kxFileNum(const fileEntry *entry, kxbFileField field, int32_t *status) {
  const auto pick = [field](const fileEntry &e) -> std::optional<int64_t> {
    switch (field) {
      case KXB_fl_Size: return e.size;
      case KXB_fl_Perms: return e.perms;
      case KXB_fl_VersionTime: return e.versionTime;
      case KXB_fl_DeleteTime: return e.deleteTime;
      case KXB_fl_FileId: return e.fileId;
      case KXB_fl_Status: return e.status;
      case KXB_fl_VersionId: return e.versionId;
      default: return std::nullopt;
    }
  };
  return readEntryField<fileEntry>(entry, fileEntryGet, status, int64_t{-1}, pick);
}

static int32_t setLocalOnBody(kxbCtx instance, const char *uid, const char *filePart, bool localOn) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (!given(uid)) return VXEC_PARAMETER_NOT_SET;
  // A missing path becomes "", the name under which the box's root entry is stored.
  return setLocalOn(ctx, uid, filePart != nullptr ? filePart : "", localOn);
}

int32_t kxSetLocalOn(kxbCtx instance, const char *uid, const char *filePart, bool localOn) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(setLocalOnBody(instance, uid, filePart, localOn)),
                   "changing the local availability");
}

// Returns a bare code and neither clears nor leaves a reason, so polling it does not disturb the
// reason of an earlier call.
int32_t kxDownloadReceiving(kxbCtx instance, int64_t *fileId, int64_t *bytes) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (fileId == nullptr || bytes == nullptr) return VXEC_PARAMETER_NOT_SET;
  /* One read: the bytes are the file's, never those of the download after it. */
  const DownloadInProgress::Receiving now = remoteOf(ctx).downloading.receiving();
  *fileId = now.fid;
  *bytes = now.bytes;
  return VXEC_OK;
}

int32_t kxUploadSending(kxbCtx instance, int64_t fileId, int64_t *bytes) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  if (bytes == nullptr) return VXEC_PARAMETER_NOT_SET;
  EngineLocal &local = localOf(ctx);
  // Held to the end of the function, because the iterator is read after the lookup and another
  // thread may change the map.
  std::lock_guard lock(local.uploadsMux);
  // A file with no entry reports 0 with VXEC_OK, so 0 does not tell whether an upload is running;
  // a negative stored count is raised to 0 as well.
  const auto it = local.uploadSending.find(fileId);
  *bytes = it == local.uploadSending.end() ? 0 : std::max<int64_t>(it->second, 0);
  return VXEC_OK;
}

static int32_t getPastVersionBody(kxbCtx instance, int64_t versionId, int32_t action) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  return getPastVersion(ctx, versionId, action);
}

int32_t kxGetPastVersion(kxbCtx instance, int64_t versionId, int32_t action) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(getPastVersionBody(instance, versionId, action), VU_LOG_VERB),
                   "getting a past version");
}

static int32_t restoreFileBody(kxbCtx instance, int64_t fileId) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // Passes a file id where recoverVersionBody passes a version id. The last argument tells
  // recoverVersion which kind it has been given, so the two must be changed together.
  return recoverVersion(ctx, fileId, kVersionRestore);
}

int32_t kxRestoreFile(kxbCtx instance, int64_t fileId) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(restoreFileBody(instance, fileId)), "restoring the file");
}

static int32_t recoverVersionBody(kxbCtx instance, int64_t versionId, bool doSaveAs) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // The flag only chooses the mode: a separate copy through kVersionSaveAs, or kVersionFetch
  // otherwise.
  return recoverVersion(ctx, versionId, doSaveAs ? kVersionSaveAs : kVersionFetch);
}

int32_t kxRecoverVersion(kxbCtx instance, int64_t versionId, bool doSaveAs) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(recoverVersionBody(instance, versionId, doSaveAs)),
                   "recovering the version");
}

static int32_t purgeFileBody(kxbCtx instance, const char *uid, int64_t fileId) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // An empty uid is passed on as NULL and not refused here, unlike in zapPastBody.
  return serverDelete(ctx, given(uid) ? uid : nullptr, fileId);
}

int32_t kxPurgeFile(kxbCtx instance, const char *uid, int64_t fileId) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(purgeFileBody(instance, uid, fileId)), "purging the file");
}

static int32_t zapPastBody(kxbCtx instance, const char *uid, const char *filePart) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // The path is required as well, so an omitted one is refused instead of being taken for the
  // whole box.
  if (!given(uid) || !given(filePart)) return VXEC_PARAMETER_NOT_SET;
  return zapPastOf(ctx, uid, filePart);
}

int32_t kxZapPast(kxbCtx instance, const char *uid, const char *filePart) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(zapPastBody(instance, uid, filePart)), "removing the past versions");
}

static int32_t versionListBody(kxbCtx instance, int64_t fileId, uint32_t flags, vuList *oVersionList) {
  int32_t rc = VXEC_OK;
  settings *ctx = settingsGet(instance, &rc);
  if (ctx == nullptr) return rc;
  // Without a file there must be at least one flag; whether a known bit is among them is checked
  // later, in versionList.
  if (oVersionList == nullptr || (fileId == 0 && flags == 0)) return VXEC_PARAMETER_NOT_SET;
  return guarded([&] { return versionList(ctx, fileId, flags, oVersionList); });
}

int32_t kxVersionList(kxbCtx instance, int64_t fileId, uint32_t flags, vuList *oVersionList) {
  kx::clearReason();
  return KX_SETTLE(kx::failureFromLastError(versionListBody(instance, fileId, flags, oVersionList)),
                   "listing the versions");
}

// ParentVersion as a text is the object name of the parent, "" when there is none, and not a
// version number.
const char *kxVersionStr(const versionEntry *entry, kxbVersionField field, int32_t *status) {
  const auto pick = [field](const versionEntry &e) -> std::optional<const char *> {
    switch (field) {
      case KXB_ver_Email: return e.email;
      case KXB_ver_ParentVersion: return e.parent;
      case KXB_ver_UtcModDate: return e.utcDate;
      case KXB_ver_ModDate: return e.date;
      default: return std::nullopt;
    }
  };
  return readEntryField<versionEntry>(entry, versionEntryGet, status, static_cast<const char *>(nullptr), pick);
}

int64_t kxVersionNum(const versionEntry *entry, kxbVersionField field, int32_t *status) {
  const auto pick = [field](const versionEntry &e) -> std::optional<int64_t> {
    switch (field) {
      case KXB_ver_Id: return e.versionId;
      case KXB_ver_MicroTime: return e.microTime;
      case KXB_ver_Size: return e.size;
      // Assigned only in a list made without a filter; see versionList.
      case KXB_ver_Version: return e.version;
      case KXB_ver_State: return e.state;
      default: return std::nullopt;
    }
  };
  return readEntryField<versionEntry>(entry, versionEntryGet, status, int64_t{-1}, pick);
}
