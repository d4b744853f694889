/*
 * File, version, chunk and event requests, and the chunk fetch.
 *
 * A version reaches the provider in pieces: postUpdateFile creates it with
 * chunk 1, postChunks sends the rest. A chunk file is deleted only once the
 * provider took it, so whatever stops the loop (a failure, a refusal, quit)
 * leaves exactly the chunks still owed, and the next attempt sends them.
 * Only one request of a version is in flight at a time; what overlaps the
 * wire is reading the next chunk file.
 */
#include "kx_post.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kx_db.h"
#include "kx_failure.h"
#include "kx_fetch.h"
#include "kx_files.h"
#include "kx_inst.h"
#include "kx_inst_local.h"
#include "kx_inst_config.h"
#include "kx_inst_threads.h"
#include "kx_proto.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_proto.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

/* The JSON text of a writer opened by vuJsonStart, closed here. */
int32_t writtenText(vuJson json, int32_t rc, std::string *out) {
  const char *text = nullptr;
  if (rc == VXEC_OK) rc = vuJsonWrite(json, &text);
  if (rc == VXEC_OK) *out = text;
  return rc;
}

/* The request of a box event. */
int32_t eventRequest(settings *ctx, const boxCreds *box, int32_t type, int64_t subjectNodeId, int64_t subjectId,
                     const char *detail1, const char *detail2, std::string *out) {
  vu::UniqueJson json(vuJsonStart(true));
  int32_t rc = getPostObj(ctx, json.get(), box, "push");
  if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "dataType", "event");
  if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "type", type);
  if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "subjectNodeId", subjectNodeId);
  if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "subjectId", subjectId);
  if (rc != VXEC_OK) return rc;
  if ((type & kEncryptedEventTypes) != 0) {
    std::string iv;
    const std::string recipe = getBoxCipher(&iv);
    if (recipe.empty()) return VXEC_GENERAL;
    std::string first, second;
    rc = encryptField(box->boxKey, iv, detail1, &first);
    if (rc == VXEC_OK) rc = encryptField(box->boxKey, iv, detail2, &second);
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "detail1", first.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "detail2", second.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "cipher", recipe.c_str());
  } else {
    rc = vuJsonSetKeyStr(json.get(), "detail1", detail1 == nullptr ? "" : detail1);
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "detail2", detail2 == nullptr ? "" : detail2);
  }
  return writtenText(json.get(), rc, out);
}

/* The text of "objectName" in a reply; 60 when it has none. */
int32_t readObjectName(vuJson reply, std::string *objName) {
  int32_t rc = VXEC_OK;
  const char *name = vuJsonKeyStr(reply, "objectName", &rc);
  if (rc == VXEC_OK && name != nullptr) *objName = name;
  return rc == VXEC_OK && name == nullptr ? VXEC_FILE_NOT_FOUND : rc;
}

/* The chunk files directly in `folder` by number: names "<n>_..." with n
 * from 1, written without leading zeros (the names the chunk writer gives);
 * of two files with one number, the first the listing gives. The walk's
 * code; a missing folder holds none. */
int32_t listChunkFiles(const std::string &folder, std::map<int32_t, std::string> *chunks) {
  auto visit = [](trans_chars path, bool isFolder, ptr user) -> int32_t {
    if (isFolder || path == nullptr) return VXEC_OK;
    const char *name = strrchr(path, '/');
    name = name == nullptr ? path : name + 1;
    if (*name < '1' || *name > '9') return VXEC_OK;
    int64_t number = 0;
    const char *at = name;
    while (*at >= '0' && *at <= '9' && number <= INT32_MAX) number = number * 10 + (*at++ - '0');
    if (*at == '_' && number <= INT32_MAX) static_cast<std::map<int32_t, std::string> *>(user)->emplace(number, path);
    return VXEC_OK;
  };
  return vuFolderWalk(folder.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP, visit, chunks);
}

/* The path of the first chunk file ("1_...") directly in `folder`, empty
 * when there is none. */
std::string firstChunkIn(const std::string &folder) {
  const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
  if (dir == nullptr) return {};
  while (const struct dirent *ent = readdir(dir.get())) {
    if (ent->d_name[0] == '1' && ent->d_name[1] == '_') return folder + "/" + ent->d_name;
  }
  return {};
}

/* How many chunk files are read ahead of the one on the wire. */
constexpr size_t kChunksAhead = 1;

/* Reads the chunk files of a send into the page cache ahead of it, on a
 * thread of its own and at most kChunksAhead past the chunk on the wire:
 * sending a chunk then never waits for the disk (the chunks of an upload
 * resumed after a restart are cold), while what is held stays bounded
 * however long the version. The requests themselves go one at a time, in
 * number order: a version's chunks reach the provider in that order, and
 * its last chunk arriving last is what tells that the version is whole.
 * Reading ahead is only advice: each request reads its file itself, so a
 * chunk the reader could not read is sent, or fails, as it would have. */
class ChunkReadAhead {
 public:
  explicit ChunkReadAhead(const std::vector<std::string> &paths) : paths_(paths) {
    if (paths_.size() > 1) thread_ = std::thread([this] { run(); });
  }
  ~ChunkReadAhead() {
    {
      std::lock_guard lock(mux_);
      stop_.store(true);
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ChunkReadAhead(const ChunkReadAhead &) = delete;
  ChunkReadAhead &operator=(const ChunkReadAhead &) = delete;

  /* The chunk at `index` of the paths goes on the wire now. */
  void sending(size_t index) {
    {
      std::lock_guard lock(mux_);
      sending_ = index;
    }
    cv_.notify_all();
  }

 private:
  void run() {
    vuThreadSetName("chunkread");
    std::unique_ptr<char[]> buffer(new char[kReadPiece]);
    for (size_t index = 1; index < paths_.size(); ++index) {
      {
        std::unique_lock lock(mux_);
        cv_.wait(lock, [&] { return stop_.load() || index <= sending_ + kChunksAhead; });
        if (stop_.load()) return;
      }
      readThrough(paths_[index], buffer.get());
    }
  }

  /* Reads `path` to its end, stopping early when the send ends. */
  void readThrough(const std::string &path, char *buffer) {
    const vu::Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
      const ssize_t n = read(fd.get(), buffer, kReadPiece);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || stop_.load()) break;
    }
  }

  static constexpr size_t kReadPiece = 256u << 10;
  const std::vector<std::string> &paths_;
  std::mutex mux_;
  std::condition_variable cv_;
  size_t sending_ = 0;          /* under mux_ */
  std::atomic<bool> stop_{false}; /* set under mux_, read while reading too */
  std::thread thread_;
};

}  // namespace

SendingMeter::SendingMeter(settings *ctx, const std::string &postFolder) : ctx_(ctx) {
  const std::string_view name = vu::nameOf(postFolder);
  if (!name.empty() && name.size() <= 18 && name[0] != '0' &&
      name.find_first_not_of("0123456789") == std::string_view::npos) {
    fileId_ = std::stoll(std::string(name));
  }
}

SendingMeter::~SendingMeter() {
  if (counted_ == 0) return;
  std::lock_guard lock(localOf(ctx_).uploadsMux);
  add(-counted_);
}

void SendingMeter::sent(void *user, int64_t delta) {
  auto *self = static_cast<SendingMeter *>(user);
  std::lock_guard lock(localOf(self->ctx_).uploadsMux);
  self->add(delta);
}

void SendingMeter::add(int64_t delta) {
  EngineLocal &local = localOf(ctx_);
  int64_t &bytes = local.uploadSending[fileId_];
  bytes += delta;
  counted_ += delta;
  if (bytes == 0) local.uploadSending.erase(fileId_);
}

int32_t SendingMeter::removeTaken(const std::string &path) {
  std::lock_guard lock(localOf(ctx_).uploadsMux);
  const int32_t removed = vuFileRemove(path.c_str());
  if (counted_ != 0) add(-counted_);
  return removed;
}

int32_t postNewFile(settings *ctx, const boxCreds *box, int64_t folderNodeId, int64_t folderServerId,
                    const char *name, uint32_t perms, std::string *objName) {
  if (ctx == nullptr || box == nullptr || objName == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::string iv;
  const std::string recipe = getBoxCipher(&iv);
  if (recipe.empty()) return VXEC_GENERAL;
  std::string encrypted;
  int32_t rc = encryptField(box->boxKey, iv, name, &encrypted);
  std::string request;
  if (rc == VXEC_OK) {
    vu::UniqueJson json(vuJsonStart(true));
    rc = getPostObj(ctx, json.get(), box, "push");
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "dataType", "newFile");
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "name", encrypted.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "cipher", recipe.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "perms", perms);
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "folderNodeId", folderNodeId);
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "folderId", folderServerId);
    rc = writtenText(json.get(), rc, &request);
  }
  if (rc != VXEC_OK) return rc;
  vu::UniqueJson reply = postToBox(ctx, box->uid, box->id, box->userRoleId, box->urlSl, request.c_str(), nullptr, &rc);
  if (rc == VXEC_OK && reply != nullptr) return readObjectName(reply.get(), objName);
  return rc;
}

int32_t postUpdateFile(settings *ctx, dbfs *df, verpostctx *vc) {
  if (ctx == nullptr || df == nullptr || vc == nullptr || vc->box == nullptr) return VXEC_PARAMETER_NOT_SET;
  const boxCreds *box = vc->box.get();
  /* Chunking names the first chunk; a reused preparation is looked up. */
  if (vc->fullChunk1Path.empty() || vu::folderPart(vc->fullChunk1Path) != vc->myUpDir) {
    vc->fullChunk1Path = firstChunkIn(vc->myUpDir);
    if (vc->fullChunk1Path.empty()) {
      return leaveReason(vu::failure(VXEC_CANT_OPEN_FILE, VU_LOG_WARN, "Failed to find file 1_* in %s",
                                     vc->myUpDir.c_str()));
    }
  }
  vc->chunk1 = vu::nameOf(vc->fullChunk1Path);
  int32_t rc = VXEC_OK;

  std::string request;
  {
    vu::UniqueJson json(vuJsonStart(true));
    rc = getPostObj(ctx, json.get(), box, "push");
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "dataType", "updateFile");
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "nodeId", df->nodeId);
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "fileId", df->serverId);
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "size", df->fs.size);
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "parent", df->objectName.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "modDate", df->fs.date.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "chkSum", df->fs.chkSum.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "chunkName", vc->chunk1.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "cipher", vc->cipher.c_str());
    rc = writtenText(json.get(), rc, &request);
  }
  if (rc != VXEC_OK) return rc;
  vc->sending = std::make_shared<SendingMeter>(ctx, vc->myUpDir);
  vu::UniqueJson reply = postToBox(ctx, box->uid, box->id, box->userRoleId, box->urlSl, request.c_str(),
                                   vc->fullChunk1Path.c_str(), &rc, nullptr, vc->sending->get());
  switch (rc) {
    case VXEC_BOX_NOT_FOUND:
    case VXEC_NO_INTERNET:
    case VXEC_GENERAL:
    case VXEC_INVALID_CREDENTIALS:
      break;
    default:
      if (reply == nullptr) break;
      rc = readObjectName(reply.get(), &vc->objName);
      VU_LOG(VU_LOG_VERB, "ret: %d objectName: %s", rc, vc->objName.c_str());
      break;
  }
  /* A version not taken sends its chunk again: its bytes are not under way. */
  if (rc != VXEC_OK) vc->sending.reset();
  return rc;
}

int32_t postChunks(settings *ctx, verpostctx *vc) {
  if (ctx == nullptr || vc == nullptr || vc->box == nullptr) return VXEC_PARAMETER_NOT_SET;
  const boxCreds *box = vc->box.get();
  const char *dir = vc->myUpDir.c_str();
  std::map<int32_t, std::string> chunks;
  int32_t rc = listChunkFiles(vc->myUpDir, &chunks);
  if (rc != VXEC_OK) return leaveReason(vu::failure(rc, VU_LOG_WARN, "failed to open %s - ec: %d", dir, rc));
  if (chunks.empty()) {
    VU_LOG(VU_LOG_VERB, "Removing stale upload dir %s", dir);
    vuFolderRemove(dir);
    return VXEC_OK;
  }
  /* What can be sent is the run of numbers from the lowest present; a
   * chunk beyond a gap stays. */
  std::vector<std::string> run;
  int32_t next = chunks.begin()->first;
  for (auto at = chunks.begin(); at != chunks.end() && at->first == next; ++at, ++next) run.push_back(at->second);
  const int32_t highest = chunks.rbegin()->first;
  ChunkReadAhead ahead(run);
  SendingMeter sending(ctx, vc->myUpDir);
  for (size_t index = 0; index < run.size(); ++index) {
    ahead.sending(index);
    const std::string &chunk = run[index];
    const std::string name(vu::nameOf(chunk));
    std::string request;
    {
      vu::UniqueJson json(vuJsonStart(true));
      rc = getPostObj(ctx, json.get(), box, "push");
      if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "dataType", "fileChunk");
      if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "objectName", vc->objName.c_str());
      if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "chunkName", name.c_str());
      rc = writtenText(json.get(), rc, &request);
    }
    if (rc != VXEC_OK) return rc;
    postToBox(ctx, box->uid, box->id, box->userRoleId, box->urlSl, request.c_str(), chunk.c_str(), &rc, nullptr,
              sending.get());
    /* A chunk not taken stays: deleting it would leave the provider a
     * version with a missing chunk while the database calls it current. */
    if (rc != VXEC_OK) return rc;
    const int32_t removed = sending.removeTaken(chunk);
    if (removed != VXEC_OK) VU_LOG(VU_LOG_WARN, "failed to remove sent chunk %s. Ec: %d", chunk.c_str(), removed);
    if (threadsOf(ctx).quit.load()) return VXEC_USER_ABORT;
  }
  VU_LOG(VU_LOG_VERB, "Done, no file for index %d found.", next);
  if (next <= highest) {
    /* Chunks beyond a gap: removing them would leave the version
     * incomplete on the provider without a trace here. */
    return leaveReason(vu::failure(VXEC_FILE_NOT_FOUND, VU_LOG_WARN, "chunk %d missing in %s before chunk %d", next,
                                   dir, highest));
  }
  vuFolderRemove(dir);
  return VXEC_OK;
}

int32_t postEvent(settings *ctx, const boxCreds *box, int32_t type, int64_t subjectNodeId, int64_t subjectId,
                  const char *detail1, const char *detail2) {
  if (ctx == nullptr || box == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::string request;
  int32_t rc = eventRequest(ctx, box, type, subjectNodeId, subjectId, detail1, detail2, &request);
  if (rc == VXEC_OK) postToBox(ctx, box->uid, box->id, box->userRoleId, box->urlSl, request.c_str(), nullptr, &rc);
  return rc;
}

int32_t postFileRequest(settings *ctx, const boxCreds *box, const dlReq *req, int32_t chunkNum) {
  if (ctx == nullptr || box == nullptr || req == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::string request;
  int32_t rc = VXEC_OK;
  {
    vu::UniqueJson json(vuJsonStart(true));
    rc = getPostObj(ctx, json.get(), box, "requestFile");
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "objectName", req->objectName.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "chunkNum", chunkNum);
    rc = writtenText(json.get(), rc, &request);
  }
  if (rc != VXEC_OK) return rc;
  tkKvList *first = nullptr;
  rc = newKvList(&first, "data", request.c_str());
  tk::UniqueKvList form(first);
  if (rc != VXEC_OK) return leaveReason(vu::failure(rc, VU_LOG_CRIT, "failed to create parameter list. Ec: %d", rc));
  const std::string url = boxEndpoint(box->urlSl);
  char *body = nullptr;
  vusize length = 0;
  tkKvList *headerList = nullptr;
  const msec_t started = vuTimeMs();
  rc = doRequestWithHeaders(&ctx->tk, ctx->tk.prx, url.c_str(), form.get(), &body, &length, &headerList, nullptr,
                            nullptr);
  Text owned(body);
  tk::UniqueKvList headers(headerList);
  /* The request's reason is the toolkit's, left in the thread's error text. */
  if (rc != VXEC_OK) return rc;
  if (body == nullptr || length == 0) return VXEC_OK;
  const msec_t elapsed = vuTimeMs() - started;
  if (elapsed > 0) {
    VU_LOG(VU_LOG_VERB, "Downloaded %ld bytes at rate %dkB/s", static_cast<long>(length),
           static_cast<int>(static_cast<int64_t>(length) / elapsed));
  }

  const ChunkReply reply = judgeChunkReply(url, body, length, headers.get(), nullptr, req, chunkNum);
  if (reply.boxError) {
    return handleBoxError(ctx, box->id, box->uid, box->userRoleId, reply.status, reply.desc.c_str());
  }
  if (reply.rc != VXEC_OK) return leaveReason(vu::failure(reply.rc, VU_LOG_WARN, "%s", reply.why.c_str()));
  rc = vuMkdir(req->inDir.c_str(), 0755, false);
  if (rc != VXEC_OK) {
    return leaveReason(vu::failure(rc, VU_LOG_WARN, "Failed to create cache folder %s ec: %d", req->inDir.c_str(), rc));
  }
  const std::string path = req->inDir + "/" + std::to_string(chunkNum) + "_" + reply.digest;
  rc = vuFileSetContents(path.c_str(), body, length);
  if (rc != VXEC_OK) return leaveReason(vu::failure(rc, VU_LOG_CRIT, "Failed to write %s", path.c_str()));
  VU_LOG(VU_LOG_VERB, "Wrote %s", path.c_str());
  return VXEC_OK;
}

int32_t postUnpublishedFile(settings *ctx, int64_t boxId, int64_t fileId, int64_t nodeId, int64_t serverId) {
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "boxId: %lld fileId: %lld", static_cast<long long>(boxId), static_cast<long long>(fileId));
  /* The migration holds its own connection in a transaction; the box row is
   * read on a connection of this call, in the columns every schema version
   * has. */
  boxCreds box{};
  box.type = KX_TYPE_BOX_CREDS;
  std::string urlSl, email, accessCode, boxKey;
  try {
    std::unique_ptr<DbCon> db = dbOpen(ctx, configOf(ctx).dbFile, true);
    bool found = false;
    {
      static const char *const sql = "select providerUrl, serverId, email, accessCode, boxKey from boxes where id = ?";
      Query q(db.get(), &sql);
      found = q.bind(boxId).row();
      if (found) {
        urlSl = q.text(0);
        box.serverId = q.int64(1);
        email = q.text(2);
        accessCode = q.text(3);
        boxKey = q.text(4);
      }
    }
    dbClose(db);
    if (!found) return VXEC_BOX_NOT_FOUND;
  } catch (const DbFailure &failure) {
    return leaveReason(vu::failure(VXEC_CANNOT_OPEN_DB, VU_LOG_CRIT, "cannot read box %lld: %s",
                                   static_cast<long long>(boxId), failure.what()));
  }
  box.id = boxId;
  box.urlSl = urlSl.data();
  box.email = email.data();
  box.accessCode = accessCode.data();
  box.boxKey = boxKey.data();
  std::string request;
  int32_t rc = eventRequest(ctx, &box, KXB_ev_FileUnpublished, nodeId, serverId, nullptr, nullptr, &request);
  if (rc == VXEC_OK) rc = postToBoxPlain(ctx, urlSl.c_str(), request.c_str(), nullptr);
  const std::string what = format("Failed to unpublish file %lld", static_cast<long long>(fileId));
  return leaveReason(failureFromLastError(rc, what.c_str()));
}

}  // namespace kx
