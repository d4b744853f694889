/*
 * The post folder of a version (kx_postfolder.h).
 *
 * The post folder is the unit of work: everything a version needs travels
 * in it, and it changes hands only by rename (post folder to upload folder),
 * so whoever holds it holds the whole version.
 */
#include "kx_postfolder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "cc_digest.h"
#include "cc_encoding.h"
#include "errors.h"
#include "kx_failure.h"
#include "kx_files.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_proto.h"
#include "kx_upload.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;
using vu::Fd;

constexpr size_t kCopyBuffer = 1u << 20;
constexpr size_t kCopyBufferMin = 4096;

/* Writes `text` as the whole content of `path` (created, or truncated),
 * without syncing: a success, the code of a failed open, or 70 when the
 * write fails (a full disk), with the system's reason. */
vu::Status writeUnsynced(const std::string &path, std::string_view text) {
  Fd out(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    const int err = errno;
    return vu::failure(errno2vxec(err), VU_LOG_WARN, "cannot create %s: %s", path.c_str(), strerror(err));
  }
  if (!text.empty() && vuWrite(out.get(), text.data(), static_cast<vusize>(text.size())) !=
                           static_cast<ssize_t>(text.size())) {
    return vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN, "cannot write %s: %s", path.c_str(), strerror(errno));
  }
  return {};
}

/* Creates an empty marker file. */
vu::Status touch(const std::string &path) { return writeUnsynced(path, {}); }

/* Makes the empty marker `path` of a post folder: another name of the one
 * empty file kept in postDir (kEmptyMarkerName), so that it costs the file
 * system no inode of its own. A post folder's markers live for seconds, and
 * ext4 without a journal does not give out an inode freed within the last
 * minutes again, so each inode freed makes every later allocation search
 * further. A plain empty file when no link can be made (the shared file
 * cannot be made, or it has the most names the file system allows). */
vu::Status makeEmptyMarker(settings *ctx, const std::string &path) {
  EngineConfig &config = configOf(ctx);
  const std::string shared = config.postDir + "/" + kEmptyMarkerName;
  if (link(shared.c_str(), path.c_str()) == 0) return {};
  if (errno == ENOENT && vuIsDir(config.postDir.c_str())) {
    Fd made(open(shared.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (made.get() >= 0 && link(shared.c_str(), path.c_str()) == 0) return {};
  }
  return touch(path);
}

/* fsync of the file or folder `path`: a success, the code of a failed open,
 * or 70 when the sync fails, with the system's reason. */
vu::Status syncPath(const std::string &path, bool isFolder) {
  Fd fd(open(path.c_str(), (isFolder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return vu::failure(errno2vxec(err), VU_LOG_WARN, "cannot open %s: %s", path.c_str(), strerror(err));
  }
  if (fsync(fd.get()) != 0) {
    return vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN, "cannot sync %s: %s", path.c_str(), strerror(errno));
  }
  return {};
}

/* The copy of copyAndHash, the reason of a failure with it. */
vu::Status copyWithHash(const std::string &source, const std::string &target, std::string *sum);

}  // namespace

/* Reads a small text file whole; 60 when it is missing. */
int32_t readText(const std::string &path, std::string *out) {
  if (!vuFileExists(path.c_str())) return VXEC_FILE_NOT_FOUND;
  char *contents = nullptr;
  vusize length = 0;
  const int32_t rc = vuFileGetContents(path.c_str(), &contents, &length);
  Text owned(contents);
  if (rc != VXEC_OK) return rc;
  out->assign(contents == nullptr ? "" : contents, length);
  return VXEC_OK;
}

/* kSendingMarker is written (with the system time in ms) before a version
 * request goes and removed once the answer is in; while it is there the
 * folder is never rebuilt nor sent again before a pull has told whether the
 * provider took the version. */

/* The time in marker file `path`, -1 when there is none (0 when it cannot
 * be read: any pull since then settles it). */
int64_t markerTime(const std::string &path) {
  std::string text;
  if (readText(path, &text) != VXEC_OK) return vuFileExists(path.c_str()) ? 0 : -1;
  const char *end = nullptr;
  int64_t value = 0;
  return vuStrParseInt64(text.c_str(), &end, 10, &value) == VXEC_OK && value > 0 ? value : 0;
}

int32_t writeMarker(const std::string &path, int64_t when) {
  return leaveReason(writeUnsynced(path, std::to_string(when)));
}

/* The post folder's markers are plain writes, none synced on its own: what
 * a crash must find is made durable at the two points where a version
 * changes hands. Before its request leaves, syncPostFolder makes the folder
 * hold "sending", the recipe, the content marker and "done" (a version the
 * provider may have taken is then always settled from the folder, never
 * posted twice); after the answer, "objectName" is written synced before
 * "sending" goes (a version the provider took always gets its other
 * chunks). A marker torn by a kill is harmless: "done" follows the recipe,
 * "sending" follows "done", and an unreadable "sending" counts as sent at
 * time 0. */

/* Makes the post folder of `vc` durable before its version request leaves:
 * the recipe, the one marker read back for its bytes, and the folder, whose
 * entries are the other markers. */
int32_t syncPostFolder(const verpostctx &vc) {
  const vu::Status synced = syncPath(vc.cipherFile, false);
  return leaveReason(synced.ok() ? syncPath(vc.myUpDir, true) : synced);
}

/* Writes the answer's object name to "objectName" of the post folder of
 * `vc` and makes it durable before anything else of the post moves on. The
 * name goes to a temporary renamed into place, so a stop of the process
 * never leaves a part of it under that name. The file is flushed after the
 * rename, then the folder: on a journalling file system the file's flush
 * commits the rename with it and the folder's finds nothing left to
 * commit, one journal commit per version where flushing the temporary
 * before the rename and the folder after it cost two. (Until the flushes
 * return, a power cut may keep the rename without the bytes.) 0, the code
 * of the write, or 70 when a flush fails. */
int32_t writeAnswer(const verpostctx &vc) {
  vu::TemporaryFile out(vc.objNameFile);
  vu::FileStatus status = out.open(0666);
  if (status.ok()) status = out.write(vc.objName.data(), static_cast<vusize>(vc.objName.size()));
  if (status.ok()) status = out.commit(vu::FileSync::None);
  if (!status.ok()) {
    return leaveReason(
        vu::failure(status.code, VU_LOG_WARN, "cannot write %s: %s", vc.objNameFile.c_str(), status.reason.c_str()));
  }
  const vu::Status synced = syncPath(vc.objNameFile, false);
  return leaveReason(synced.ok() ? syncPath(vc.myUpDir, true) : synced);
}

/* Copies `source` to `target` (a new file in a post folder made afresh for
 * it) and gives the SHA-1 of the bytes written, lower case: one read of the
 * user's file for both. The copy is written in place, neither through a
 * temporary nor flushed: nothing reads "file" before the content marker and
 * "done" follow it, so a copy cut short by a stop is never taken for whole
 * (the folder is built again), and what a crash must find in the folder is
 * made durable by syncPostFolder. (A temporary beside it cost a listing of
 * the folder, a lock and a rename per version.) 60 when the source is gone;
 * 69 when it cannot be opened or read; 70 when the copy cannot be written (a
 * full disk); 99 when the digest fails. Nothing is left at `target` on a
 * failure. */
int32_t copyAndHash(const std::string &source, const std::string &target, std::string *sum) {
  return leaveReason(copyWithHash(source, target, sum));
}

namespace {

vu::Status copyWithHash(const std::string &source, const std::string &target, std::string *sum) {
  Fd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.get() < 0) {
    const int err = errno;
    return vu::failure(err == ENOENT || err == ENOTDIR ? VXEC_FILE_NOT_FOUND : VXEC_CANT_OPEN_FILE, VU_LOG_WARN,
                       "cannot open %s: %s", source.c_str(), strerror(err));
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return vu::failure(VXEC_CANT_OPEN_FILE, VU_LOG_WARN, "%s is no regular file", source.c_str());
  }
  posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (out.get() < 0) {
    const int err = errno;
    return vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN, "cannot copy to %s: %s", target.c_str(), strerror(err));
  }
  /* Whatever stops the copy takes the part written with it. */
  bool whole = false;
  struct Partial {
    const std::string &path;
    const bool &whole;
    ~Partial() {
      if (!whole) unlink(path.c_str());
    }
  } partial{target, whole};
  void *hash = nullptr;
  if (ccHashInit("sha-1", &hash) != VXEC_OK) return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "no SHA-1 digest");
  /* Sized to the file (one more byte sees its end in the same read), and
   * left uninitialised: most files posted are small, and zeroing and
   * mapping a megabyte for each showed in a profile of many new files. */
  const size_t bufferSize =
      std::clamp<size_t>(static_cast<size_t>(st.st_size) + 1, kCopyBufferMin, kCopyBuffer);
  std::unique_ptr<char[]> buffer(new char[bufferSize]);
  vu::Status copied;
  for (;;) {
    const ssize_t n = read(in.get(), buffer.get(), bufferSize);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = vu::failure(VXEC_CANT_OPEN_FILE, VU_LOG_WARN, "cannot read %s: %s", source.c_str(), strerror(errno));
      break;
    }
    if (ccHashUpdate(hash, buffer.get(), static_cast<size_t>(n)) != VXEC_OK) {
      copied = vu::failure(VXEC_GENERAL, VU_LOG_WARN, "cannot digest %s", source.c_str());
      break;
    }
    if (vuWrite(out.get(), buffer.get(), static_cast<vusize>(n)) != static_cast<vusize_s>(n)) {
      const int err = errno;
      copied = vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN, "cannot copy to %s: %s", target.c_str(), strerror(err));
      break;
    }
  }
  char digest[41] = {};
  size_t len = sizeof digest;
  if (copied.ok()) {
    if (ccHashFinish(hash, CC_ENC_HEX_LOWER, digest, &len) != VXEC_OK) {
      copied = vu::failure(VXEC_GENERAL, VU_LOG_WARN, "cannot digest %s", source.c_str());
    }
    hash = nullptr;
  }
  ccHashFree(hash);
  if (!copied.ok()) return copied;
  if (close(out.release()) != 0) {
    const int err = errno;
    return vu::failure(VXEC_CANT_WRITE, VU_LOG_WARN, "cannot copy to %s: %s", target.c_str(), strerror(err));
  }
  whole = true;
  *sum = digest;
  return {};
}

}  // namespace

/* Fills the paths of the version context for post folder `dir`. */
void setPaths(verpostctx &vc, const std::string &dir, const std::string &chkSum) {
  vc.myUpDir = dir;
  vc.tmpFile = dir + "/file";
  vc.objNameFile = dir + "/objectName";
  vc.sumFile = dir + "/" + chkSum;
  vc.cipherFile = dir + "/cipher";
  vc.doneFile = dir + "/done";
}

/* prepareUpload: reuses a complete preparation of the same content, or
 * builds the post folder afresh. */
vu::Status prepareUpload(settings *ctx, dbfs &rec, verpostctx &vc) {
  const std::string dir = configOf(ctx).postDir + "/" + std::to_string(rec.id);
  setPaths(vc, dir, rec.fs.chkSum);
  vc.fullBoxPath = rec.diskPath;
  if (!rec.fs.chkSum.empty() && vuIsFile(vc.sumFile.c_str()) && vuIsFile(vc.doneFile.c_str())) {
    const int32_t rc = readText(vc.cipherFile, &vc.cipher);
    if (rc != VXEC_OK || vc.cipher.empty()) {
      vuFileRemove(vc.doneFile.c_str());
      return vu::failure(rc != VXEC_OK ? rc : VXEC_FILE_NOT_FOUND, VU_LOG_CRIT, "failed to read cipher recipe ec: %d",
                         rc);
    }
    vc.fsChkSum = rec.fs.chkSum;
    VU_LOG(VU_LOG_VERB, "reusing the prepared version in %s", dir.c_str());
    return {};
  }

  vuFolderRemove(dir.c_str());
  int32_t rc = vuMkdir(dir.c_str(), 0755, false);
  if (rc != VXEC_OK) return vu::failure(rc, VU_LOG_WARN, "cannot create the post folder %s", dir.c_str());
  if (const vu::Status copied = copyWithHash(vc.fullBoxPath, vc.tmpFile, &vc.fsChkSum); !copied.ok()) {
    vuFolderRemove(dir.c_str());
    /* A file gone since the comparison is no failure to warn of. */
    return vu::failure(copied.code, copied.code == VXEC_FILE_NOT_FOUND ? VU_LOG_VERB : VU_LOG_WARN,
                       "Failed to copy file: %s to %s%s", vc.fullBoxPath.c_str(), vc.tmpFile.c_str(),
                       because(copied).c_str());
  }
  if (strcasecmp(vc.fsChkSum.c_str(), rec.fs.chkSum.c_str()) != 0) {
    /* The file changed since the comparison: the next settle brings a
     * fresh run. The copy stays; the next post rebuilds the folder. */
    return vu::failure(VXEC_USER_ABORT, VU_LOG_VERB, "chkSum of %s is %s and doesn't match file %s's %s",
                       vc.tmpFile.c_str(), vc.fsChkSum.c_str(), vc.fullBoxPath.c_str(), rec.fs.chkSum.c_str());
  }
  if (const vu::Status made = makeEmptyMarker(ctx, vc.sumFile); !made.ok()) {
    vuFolderRemove(dir.c_str());
    return vu::failure(made.code, VU_LOG_CRIT, "Failed to create %s%s", vc.sumFile.c_str(), because(made).c_str());
  }
  clearReason();
  vc.cipher = getBoxCipher();
  if (vc.cipher.empty()) {
    vuFolderRemove(dir.c_str());
    return failureFromLastError(VXEC_GENERAL, VU_LOG_CRIT);
  }
  VU_LOG(VU_LOG_VERB, "Chunk %s", vc.tmpFile.c_str());
  clearReason();
  rc = encryptToChunks(ctx, &vc, &rec);
  if (rc != VXEC_OK) {
    /* Half-written chunks would only fill the disk: the next post starts
     * the folder again anyway. */
    vuFolderRemove(dir.c_str());
    return failureFromLastError(rc, rc == VXEC_USER_ABORT ? VU_LOG_VERB : VU_LOG_CRIT);
  }
  if (const vu::Status written = writeUnsynced(vc.cipherFile, vc.cipher); !written.ok()) {
    vuFolderRemove(dir.c_str());
    return vu::failure(written.code, VU_LOG_CRIT, "failed to write cipher recipe%s", because(written).c_str());
  }
  if (const vu::Status made = makeEmptyMarker(ctx, vc.doneFile); !made.ok()) {
    vuFolderRemove(dir.c_str());
    return vu::failure(made.code, VU_LOG_CRIT, "Failed to create %s%s", vc.doneFile.c_str(), because(made).c_str());
  }
  return {};
}

/* True when `path` holds content whose SHA-1 is `sum`. */
bool holdsContent(settings *ctx, const std::string &path, const std::string &sum) {
  Text have(tkSha1FileCtx(&ctx->tk, path.c_str()));
  return have != nullptr && strcasecmp(have.get(), sum.c_str()) == 0;
}

/* Moves the prepared copy into the cache as the version's cache copy,
 * tolerating a download thread that wrote the same object meanwhile. */
void moveToCache(settings *ctx, verpostctx &vc) {
  Text cache(getCachePath(ctx, vc.box->uid, vc.objName.c_str()));
  if (cache == nullptr) return;
  vc.cacheFile = cache.get();
  vc.cacheFileTmp = vc.cacheFile + ".tmp";
  const std::pair<const std::string *, const std::string *> moves[] = {{&vc.tmpFile, &vc.cacheFileTmp},
                                                                       {&vc.cacheFileTmp, &vc.cacheFile}};
  for (const auto &[from, to] : moves) {
    VU_LOG(VU_LOG_VERB, "moving %s %s", from->c_str(), to->c_str());
    if (vuFileRename(from->c_str(), to->c_str()) == VXEC_OK) continue;
    if (holdsContent(ctx, *to, vc.fsChkSum) || holdsContent(ctx, vc.cacheFile, vc.fsChkSum)) {
      VU_LOG(VU_LOG_VERB, "Download thread beat me to writing uploaded file to %s", to->c_str());
      vuFileRemove(from->c_str());
      if (to == &vc.cacheFileTmp && vuIsFile(vc.cacheFile.c_str())) break;
      continue;
    }
    Text folder(vuDirName(vc.cacheFile.c_str()));
    const bool folderExists = folder != nullptr && vuIsDir(folder.get());
    const bool sourceExists = vuFileExists(from->c_str());
    VU_LOG(folderExists && sourceExists ? VU_LOG_WARN : VU_LOG_VERB,
           "Failed to move file: %s exists:%d to: %s exists:%d folderExists:%d", from->c_str(), sourceExists ? 1 : 0,
           to->c_str(), vuFileExists(to->c_str()) ? 1 : 0, folderExists ? 1 : 0);
    break;
  }
}

/* True when the version prepared in `vc` is one chunk: its copy ("file",
 * which the chunks were cut from) is that small. */
bool copyIsOneChunk(const verpostctx &vc) {
  struct stat st {};
  return stat(vc.tmpFile.c_str(), &st) == 0 && chunkCount(st.st_size) == 1;
}

/* Removes post folder `dir` with its files; one listing, no walk (a post
 * folder holds no subfolder; should one be there, the utility library's
 * removal takes the rest). */
void removePostFolder(const std::string &dir) {
  bool flat = false;
  if (const std::unique_ptr<DIR, int (*)(DIR *)> folder(opendir(dir.c_str()), closedir); folder != nullptr) {
    flat = true;
    const int fd = dirfd(folder.get());
    while (const struct dirent *ent = readdir(folder.get())) {
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
      if (unlinkat(fd, ent->d_name, 0) != 0) flat = false;
    }
  }
  if (!flat || (rmdir(dir.c_str()) != 0 && errno != ENOENT)) vuFolderRemove(dir.c_str());
}

std::string contentMarkerOf(const std::string &dir) {
  int32_t rc = VXEC_OK;
  Text found(getFilenameFromRegex(dir.c_str(), "[0-9a-fA-F]{40}", &rc));
  return found == nullptr ? std::string() : std::string(vuBaseName(found.get()));
}

}  // namespace kx
