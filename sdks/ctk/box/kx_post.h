/*
 * The box-endpoint requests that carry a box's content: a new file or folder
 * record, a new version with its first chunk, the further chunks of a
 * version, a box event, and the fetch of one chunk. The first four go
 * through postToBox (kx_proto.h) and share its reply checks, failure effects
 * and on-line reports; the chunk fetch sends its own request, because its
 * reply is the chunk's bytes with a "Check-Sum" header rather than JSON.
 *
 * Callers: the folder threads and the upload thread (new files, versions,
 * chunks), the push thread (events), the download thread (chunk fetches) and
 * the migration step that retires publishing (the former "unpublished"
 * event, registered here with the schema). Nothing is kept between calls;
 * an upload folder or a download folder is handled by one thread at a time.
 * A failure's reason is left in the thread's error text (kx_failure.h) and
 * not logged here: the caller that decides about it writes the one line.
 */
#ifndef KX_POST_H
#define KX_POST_H

#include <stdint.h>

#include <string>

#include "kx_bits.h"
#include "kx_records.h"
#include "tk_http.h"

struct settings;

namespace kx {

/* The types whose details travel encrypted. */
inline constexpr int32_t kEncryptedEventTypes =
    ActivityFileName | ActivityUserName | ActivityUserNotes | ActivityUserMeta;

/* Creates a file or folder record on the provider: `name` (the path in the
 * box) encrypted under a fresh recipe, `perms` and the parent folder's node
 * id and server id. On 0, *objName is the provider's object name. The result
 * of postToBox, or 60 when its reply had no "objectName". */
int32_t postNewFile(settings *ctx, const boxCreds *box, int64_t folderNodeId, int64_t folderServerId,
                    const char *name, uint32_t perms, std::string *objName);

/* Counts the bytes the chunk posts of one file send, as they go, in the
 * instance's uploadSending under that file's id (kxUploadSending), which
 * with the chunks its post folder still holds tells how far the upload
 * has come. A post's bytes stay counted after its request ends until the
 * chunk it carried is recorded as taken (removeTaken), so that the count
 * never drops while the chunk still names them as owed; they leave when
 * the meter ends (a chunk not taken, which goes again later). No count for
 * a folder that is named for no file. Used on the posting thread. */
class SendingMeter {
 public:
  SendingMeter(settings *ctx, const std::string &postFolder);
  ~SendingMeter();
  SendingMeter(const SendingMeter &) = delete;
  SendingMeter &operator=(const SendingMeter &) = delete;

  /* The meter for a request's body (postToBox); NULL without a count. */
  const tkSendMeter *get() const { return fileId_ > 0 ? &meter_ : nullptr; }
  /* Removes the chunk file `path`, which the provider took, and takes the
   * bytes counted for it out of the count, both under the lock that
   * kxUploadSending reads the count under: a reader that looks at the
   * folder, then at the count, and again at the folder when the count went
   * down, never sees the chunk gone while its bytes still count, nor the
   * other way round. vuFileRemove's result. */
  int32_t removeTaken(const std::string &path);

 private:
  static void sent(void *user, int64_t delta);
  void add(int64_t delta); /* under uploadsMux */

  settings *ctx_;
  int64_t fileId_ = 0;
  int64_t counted_ = 0; /* this meter's part of the count */
  const tkSendMeter meter_{&SendingMeter::sent, this, 1};
};

/* Posts a new version of the file `df` with its first chunk, the file
 * "1_*" of vc->myUpDir (its path and name are set in vc->fullChunk1Path and
 * vc->chunk1). On 0, vc->objName is the version's object name and
 * vc->sending keeps counting the bytes the request sent until the caller
 * has recorded the version and removes chunk 1 through it. 69 when there
 * is no chunk 1 (nothing sent); the result of postToBox; 60 when its reply
 * had no "objectName". */
int32_t postUpdateFile(settings *ctx, dbfs *df, verpostctx *vc);

/* Posts the chunk files left in vc->myUpDir for the version vc->objName,
 * one request at a time in number order, deleting each once the provider
 * took it, and removes the folder when all are sent. While a chunk is on
 * the wire the next one is read from disk on a helper thread (one ahead,
 * joined before the call returns). A folder without any chunk file is
 * removed at once (0). The first failure stops the loop and is returned,
 * the unsent chunk files (the failed one included) and the folder kept for
 * a later attempt: 98 also when the instance quits; 60 once the chunks
 * before a gap in the numbers are sent. */
int32_t postChunks(settings *ctx, verpostctx *vc);

/* Posts a box event of `type` about the subject (node id, id) with two
 * details (NULL as ""); the details of kEncryptedEventTypes travel encrypted
 * under one fresh recipe sent as "cipher". The result of postToBox. */
int32_t postEvent(settings *ctx, const boxCreds *box, int32_t type, int64_t subjectNodeId, int64_t subjectId,
                  const char *detail1, const char *detail2);

/* Fetches chunk `chunkNum` of the version req->objectName (of plain size
 * req->size) and writes it as "<req->inDir>/<chunkNum>_<SHA-1>" (the folder
 * made when missing). 0 also for an empty answer, which writes nothing; 59
 * when the bytes do not match their "Check-Sum" header (compared ignoring
 * case), are not the size the chunk must have, or come without the header
 * and are no JSON; for a JSON answer the code handleBoxError makes of its
 * status (an "OK" status counts as 99); the transport's code; the folder's
 * or the write's code. Nothing is written on any failure. */
int32_t postFileRequest(settings *ctx, const boxCreds *box, const dlReq *req, int32_t chunkNum);

/* The schema migration's poster of the former "unpublished" event of a file
 * (kx_schema.h): reads the box from the database as it stands mid-migration
 * and posts without touching it. 0 when the provider took the event. */
int32_t postUnpublishedFile(settings *ctx, int64_t boxId, int64_t fileId, int64_t nodeId, int64_t serverId);

}  // namespace kx

#endif
