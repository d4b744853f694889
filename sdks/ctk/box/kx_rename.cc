/*
 * Local renames and moves (see kx_rename.h): the match between a new entry
 * and a missing one of the same folder run, and the rename event that
 * replaces a deletion plus an upload.
 *
 * A new folder is compared with a missing one by two lists in byte order of
 * their paths: its tree on disk, walked with the utility library's
 * filtered walk, and the missing folder's tree of live rows (folders and
 * files kept locally), selected with the database layer's exact sub-tree
 * range. Entries are compared pairwise by base name, kind and, for files,
 * size, date and checksum.
 */
#include "kx_rename.h"

#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_files.h"
#include "kx_folder.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_post.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_strings.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_regex.h"
#include "vu_time.h"
#include "vu_unicode.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

/* The rename search walk context (findCtx). */
struct FindCtx {
  settings *ctx = nullptr;
  size_t boxNameOffset = 0; /* length of the box name + 1 */
  std::string top;          /* the walked folder, NFC */
  std::string topBoxPath;   /* its box path */
  std::vector<fileAttr> *addLs = nullptr;
};

/* findFlt: skips names the ignore rule matches. */
bool findFlt(trans_chars, trans_chars name, bool, ptr user) {
  auto *fc = static_cast<FindCtx *>(user);
  if (name == nullptr || *name == '\0') return false;
  vuRegex rx = configOf(fc->ctx).ignoreMatchRx;
  int32_t code = VXEC_OK;
  return rx != nullptr && vuRegexMatch(rx, name, &code);
}

/* findLst: one entry of the new tree. The walk hands out NFD paths; the
 * entry is read under the name it has on disk (NFD or NFC) and listed under
 * its NFC box path. Links and entries that cannot be read are left out, as
 * the folder thread leaves them out. */
int32_t findLst(trans_chars path, bool isFolder, ptr user) {
  auto *fc = static_cast<FindCtx *>(user);
  std::string onDisk = path;
  while (onDisk.size() > 1 && onDisk.back() == '/') onDisk.pop_back();
  struct stat st {};
  if (lstat(onDisk.c_str(), &st) != 0) {
    onDisk = vu::nfcOf(onDisk).value_or(onDisk);
    if (lstat(onDisk.c_str(), &st) != 0) return VXEC_OK;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return VXEC_OK;
  const std::string nfc = vu::nfcOf(onDisk).value_or(onDisk);
  if (nfc.size() <= fc->top.size() || nfc.compare(0, fc->top.size(), fc->top) != 0) return VXEC_OK;
  fileAttr attr;
  attr.boxPath = fc->topBoxPath + nfc.substr(fc->top.size());
  attr.perms = S_ISDIR(st.st_mode) ? PermFolder : PermFile;
  attr.size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  attr.date = utcText(st.st_mtim.tv_sec);
  if (!S_ISDIR(st.st_mode)) {
    Text sum(getChkSum(fc->ctx, onDisk.c_str(), true));
    if (sum == nullptr) return VXEC_OK;
    attr.chkSum = sum.get();
  }
  (void)isFolder;
  VU_LOG(VU_LOG_DBUG, "Adding %s", attr.boxPath.c_str());
  fc->addLs->push_back(std::move(attr));
  return VXEC_OK;
}

/* The tree of the missing folder `del` from the database, in byte order. */
std::vector<fileAttr> dbTree(settings *ctx, const dbfs &del) {
  static std::atomic<const char *> sql{nullptr};
  sqlOnce(ctx, sql, [] {
    return sqlBits<
               "select b.name || '/' || f.name as boxPath, v.size, f.perms, "
               "v.modDate, v.chkSum from files f join boxes b "
               "on b.id = f.boxId left join versions v on f.id = v.fileId and "
               "f.versionId = v.id where f.boxId = ? and "
               "f.perms & 0x%x = 0 and (f.state & 0x%x != 0 or f.perms & "
               "0x%x != 0) and ",
               PermDeleted, kFileSubscribed, PermFolder> +
           belowClause("f.name", "x") + " order by f.name";
  });
  std::vector<fileAttr> list;
  Query q(threadDb(ctx), &sql);
  bindBelow(q.get(), q.bindFrom(1, del.boxId), del.db.filePart());
  while (q.row()) {
    fileAttr attr;
    attr.boxPath = q.text(0);
    attr.size = q.int64(1);
    attr.perms = static_cast<uint32_t>(q.int64(2));
    attr.date = q.text(3);
    attr.chkSum = q.text(4);
    VU_LOG(VU_LOG_DBUG, "adding boxPath: '%s' filePart: '%.*s' size: %lld", attr.boxPath.c_str(),
           static_cast<int>(attr.filePart().size()), attr.filePart().data(), static_cast<long long>(attr.size));
    list.push_back(std::move(attr));
  }
  return list;
}

/* True when the tree of the missing folder `del` matches `addLs`. */
bool treesMatch(settings *ctx, const dbfs &del, const std::vector<fileAttr> &addLs) {
  if (del.db.filePart().empty()) return false;
  VU_LOG(VU_LOG_VERB, "Getting sorted list from db");
  const std::vector<fileAttr> rmLs = dbTree(ctx, del);
  if (rmLs.size() != addLs.size()) {
    VU_LOG(VU_LOG_VERB, "List size of files: %d differs from db: %d", static_cast<int>(addLs.size()),
           static_cast<int>(rmLs.size()));
    return false;
  }
  for (size_t i = 0; i < rmLs.size(); ++i) {
    const fileAttr &rm = rmLs[i];
    const fileAttr &add = addLs[i];
    VU_LOG(VU_LOG_DBUG, "comparing rm(%s) to add(%s)", rm.boxPath.c_str(), add.boxPath.c_str());
    if (vu::nameOf(rm.boxPath) != vu::nameOf(add.boxPath)) {
      VU_LOG(VU_LOG_VERB, "names don't match");
      return false;
    }
    const bool rmFolder = (rm.perms & PermFolder) != 0;
    if (rmFolder != ((add.perms & PermFolder) != 0)) {
      VU_LOG(VU_LOG_VERB, "kinds of %s don't match", rm.boxPath.c_str());
      return false;
    }
    if (rmFolder) continue;
    if (rm.size != add.size || rm.date != add.date || rm.chkSum != add.chkSum) {
      VU_LOG(VU_LOG_VERB,
             "size rm: %lld add: %lld date rm: %s add: %s chkSum rm: %s add: "
             "%s doesn't match",
             static_cast<long long>(rm.size), static_cast<long long>(add.size), rm.date.c_str(), add.date.c_str(),
             rm.chkSum.c_str(), add.chkSum.c_str());
      return false;
    }
  }
  return true;
}

std::string boxRootOf(settings *ctx) {
  EngineConfig &config = configOf(ctx);
  std::lock_guard lock(config.confMux);
  return config.boxRoot;
}

}  // namespace

int pathcomp(const fileAttr &a, const fileAttr &b) {
  const std::string_view x = a.filePart(), y = b.filePart();
  return x.compare(y);
}

int32_t findDelete(settings *ctx, void *, const dbfs &add, DbfsList &dels, DbfsPtr *found) {
  VU_LOG(VU_LOG_VERB, "Checking for deletes before adding %s", add.fs.boxPath.c_str());
  const bool addFolder = (add.fs.perms & PermFolder) != 0;
  std::vector<fileAttr> addLs;
  if (addFolder) {
    VU_LOG(VU_LOG_VERB, "Getting file list of %s", add.fs.boxPath.c_str());
    FindCtx fc;
    fc.ctx = ctx;
    fc.boxNameOffset = add.boxName.size() + 1;
    fc.top = vu::nfcOf(add.diskPath).value_or(add.diskPath);
    fc.topBoxPath = add.fs.boxPath;
    fc.addLs = &addLs;
    const int32_t rc =
        vuFilteredFolderWalk(add.diskPath.c_str(), VU_WALK_PRE_ORDER + VU_WALK_SKIP_TOP, findFlt, findLst, &fc);
    if (rc != VXEC_OK) {
      /* The tree cannot be read whole: no rename, the entry is posted as new.
       */
      VU_LOG(VU_LOG_VERB, "walking %s returned ec: %d", add.diskPath.c_str(), rc);
      return VXEC_OK;
    }
    VU_LOG(VU_LOG_VERB, "Sorting file list of %s", add.fs.boxPath.c_str());
    std::sort(addLs.begin(), addLs.end(), [](const fileAttr &a, const fileAttr &b) { return pathcomp(a, b) < 0; });
  }
  for (auto it = dels.begin(); it != dels.end(); ++it) {
    const dbfs &del = **it;
    VU_LOG(VU_LOG_VERB, "Looking at delete %s", del.db.boxPath.c_str());
    if (del.id == 0 || !del.fs.boxPath.empty()) continue; /* still on disk: no source of a rename */
    const bool delFolder = (del.db.perms & PermFolder) != 0;
    bool fits = false;
    if (addFolder) {
      if (!delFolder) continue;
      fits = treesMatch(ctx, del, addLs);
      if (fits) VU_LOG(VU_LOG_VERB, "Matched the deleted folder tag: %llu", static_cast<unsigned long long>(del.tag));
    } else {
      if (delFolder) continue;
      VU_LOG(VU_LOG_VERB,
             "checking size del: %lld add: %lld date del: %s add: %s chkSum "
             "del: %s add: %s",
             static_cast<long long>(del.db.size), static_cast<long long>(add.fs.size), del.db.date.c_str(),
             add.fs.date.c_str(), del.db.chkSum.c_str(), add.fs.chkSum.c_str());
      fits = (del.state & kFileZapRequested) == 0 && !add.fs.chkSum.empty() && del.db.size == add.fs.size &&
             del.db.date == add.fs.date && del.db.chkSum == add.fs.chkSum;
      if (fits) VU_LOG(VU_LOG_VERB, "Matched the deleted file tag: %llu", static_cast<unsigned long long>(del.tag));
    }
    if (fits) {
      *found = std::move(*it);
      dels.erase(it);
      return VXEC_OK;
    }
  }
  VU_LOG(VU_LOG_VERB, "no match found");
  return VXEC_OK;
}

namespace {

/* The name of live row `id` now ("" when there is none). */
std::string rowNamed(settings *ctx, int64_t id) {
  static const char *const sql = sqlBits<"select name from files where id = ? and perms & 0x%x = 0", PermDeleted>;
  Query q(threadDb(ctx), &sql);
  q.bind(id);
  return q.row() ? q.text(0) : std::string();
}

}  // namespace

int32_t postRename(settings *ctx, void *, dbfs &del, dbfs &add) {
  const std::string srcPath(del.db.filePart());
  const std::string destPath(add.fs.filePart());
  VU_LOG(VU_LOG_VERB, "Renaming %s to %s", del.db.boxPath.c_str(), add.fs.boxPath.c_str());
  VU_LOG(VU_LOG_VERB, "boxId: %lld boxName: %s srcPath: %s destPath: %s", static_cast<long long>(del.boxId),
         del.boxName.c_str(), srcPath.c_str(), destPath.c_str());
  if (srcPath.empty() || destPath.empty()) return VXEC_PARAMETER_NOT_SET;

  if (del.readOnly) {
    /* Undo the rename on disk: the entry goes back to its old name beside
     * the new one (same folder), never over an entry that took that name. */
    const std::string from = !add.diskPath.empty() ? add.diskPath : boxRootOf(ctx) + "/" + add.fs.boxPath;
    Text folder(vuDirName(from.c_str()));
    const std::string back = (folder != nullptr ? std::string(folder.get()) : boxRootOf(ctx)) + "/" +
                             std::string(vu::nameOf(del.db.boxPath));
    const int32_t rc = vuFileTryRename(from.c_str(), back.c_str());
    if (rc != VXEC_OK) VU_LOG(VU_LOG_WARN, "cannot move %s back to %s ec: %d", from.c_str(), back.c_str(), rc);
    eJsnNew();
    eJsnStr(ctx, "name", del.db.boxPath.c_str());
    aevPushText(ctx, kEventWarning, VXEC_WROTE_READ_ONLY_BOX, eJsnOut());
    return VXEC_OK;
  }
  if (del.nodeId == 0) {
    VU_LOG(VU_LOG_VERB, "File record not yet posted");
    return VXEC_PARAMETER_NOT_SET;
  }
  boxCreds *raw = nullptr;
  int32_t rc = getBoxCredential(ctx, &raw, del.boxId, nullptr, nullptr);
  BoxCredsPtr box(raw);
  if (rc != VXEC_OK) return rc;
  /* A rename posted before without an answer is applied to the rows by the
   * pull that brings it back: after one went through, the row tells. */
  const std::string key = "rename " + std::to_string(del.id);
  if (!answersSettled(ctx, box->urlSl, box->uid, key)) {
    setRunAgain();
    return VXEC_OK;
  }
  if (rowNamed(ctx, del.id) == destPath) {
    VU_LOG(VU_LOG_INFO, "the rename of %s to %s reached the provider already", srcPath.c_str(), destPath.c_str());
    forgetUnanswered(ctx, key);
    return VXEC_OK;
  }
  noteUnanswered(ctx, key, static_cast<int64_t>(vuTimeMs()));
  rc = postEvent(ctx, box.get(), ActivityFileName, del.nodeId, del.serverId, srcPath.c_str(), destPath.c_str());
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_VERB, "Aborting because postRename '%s' to '%s' returned Ec: %d", srcPath.c_str(), destPath.c_str(),
           rc);
    settleFailedPost(ctx, key, box->urlSl, box->uid);
    return rc;
  }
  forgetUnanswered(ctx, key);

  /* The provider has the new name: the rows follow in one transaction, so
   * that no reader sees a folder renamed without its tree. */
  DbCon *db = threadDb(ctx);
  static const char *const beginSql = "begin immediate";
  static const char *const commitSql = "commit";
  bool inTx = false;
  if (sqlite3_get_autocommit(db->con) != 0) inTx = Query(db, &beginSql).step() == SQLITE_DONE;

  static const char *const renameSql = "update files set name = ? where id = ?";
  Query(db, &renameSql).bind(destPath, del.id).step();

  struct Below {
    std::string name;
    int64_t perms;
  };
  std::vector<Below> below;
  if ((del.db.perms & PermFolder) != 0) {
    static std::atomic<const char *> listSql{nullptr};
    sqlOnce(ctx, listSql, [] {
      return sqlBits<"select name, perms from files where perms & 0x%x = 0 and ", PermDeleted> +
             belowClause("name", "x") + " and boxId = ? order by name desc";
    });
    {
      Query q(db, &listSql);
      q.bindFrom(bindBelow(q.get(), 1, srcPath), del.boxId);
      while (q.row()) below.push_back({q.text(0), q.int64(1)});
    }

    static std::atomic<const char *> treeSql{nullptr};
    sqlOnce(ctx, treeSql, [] {
      return "update files set name = ? || substr(name, ?) where " + belowClause("name", "x") + " and boxId = ?";
    });
    Query q(db, &treeSql);
    q.bindFrom(bindBelow(q.get(), q.bindFrom(1, destPath, static_cast<int64_t>(srcPath.size()) + 1), srcPath),
               del.boxId);
    q.step();
  }
  if (inTx) Query(db, &commitSql).step();

  aevPush(ctx, kEventCreated, static_cast<int64_t>(del.db.perms), "%s", add.fs.boxPath.c_str());
  for (const Below &row : below) {
    const std::string to = destPath + row.name.substr(srcPath.size());
    VU_LOG(VU_LOG_VERB, "from: %s to: %s", row.name.c_str(), to.c_str());
    aevPush(ctx, kEventCreated, row.perms, "%s/%s", del.boxName.c_str(), to.c_str());
    aevPush(ctx, kEventDeleted, row.perms, "%s/%s", del.boxName.c_str(), row.name.c_str());
  }
  aevPush(ctx, kEventDeleted, static_cast<int64_t>(del.db.perms), "%s", del.db.boxPath.c_str());
  return VXEC_OK;
}

}  // namespace kx
