/*
 * Chunk fetching and the joined output of the download (kx_download.h): the
 * file request of the box protocol for one chunk and the one judgement of
 * its answer (which postFileRequest, kx_post.h, shares), the fetchers that
 * fetch a version's next chunks on helper threads while the download thread
 * joins the one before, the joiner that decrypts chunks in order into one
 * output in the chunk folder while it takes their size and SHA-1, and the
 * chunk files of a download folder.
 *
 * An answer is received straight into a chunk buffer (doRequestIntoSink,
 * tk_http.h) and hashed piece by piece as it arrives; the buffer is never
 * reallocated and the fetchers of one version reuse their buffers. The
 * download thread decrypts it in place in its buffer and writes and hashes
 * the plain bytes a piece at a time into the joined output, whose record
 * then names the chunk. So a chunk's bytes are copied once out of the
 * transfer, hashed once as cipher text and once as plain text, and written
 * once. A stopped download resumes from the joined output: the chunks its
 * record names are proven again (encrypted and hashed against their
 * names) before they are trusted, and only the others are fetched. Chunks
 * fetched ahead but not yet joined when the fetchers stop are kept as chunk
 * files, as are those an earlier run left. (Decrypting and writing in the
 * fetchers was measured slower: concurrent writes to one file contend for
 * its lock, and the cores are shared with the transfer.)
 *
 * Nothing here reads the database: fetchChunk and the fetchers run on any
 * thread, and a JSON answer comes back for the caller's thread to judge
 * (handleBoxError).
 */
#ifndef KX_FETCH_H
#define KX_FETCH_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cryptopp/sha.h>

#include "kx_files.h"
#include "kx_records.h"
#include "tk_misc.h"

struct settings;
struct boxCreds;

namespace kx {

/* The encrypted size chunk `num` of a content of `plainSize` bytes must have
 * (PKCS#7 pads a whole block onto an exact multiple); 0 for a number outside
 * the content's chunks. */
uint64_t chunkBytes(uint64_t plainSize, int32_t num);

/* The value of the first response header named "Check-Sum" (HTTP header
 * names ignore case), or NULL. */
const char *checksumHeader(const tkKvList *headers);

/* What the answer to a file request for chunk `num` of `req`'s object is:
 *  - empty: no byte came (rc 0);
 *  - a chunk (rc 0, digest: its SHA-1 in lower-case hex): the answer has a
 *    Check-Sum header that its bytes match and the size the chunk must have;
 *  - boxError (rc 0, status and desc): a JSON answer without Check-Sum, for
 *    the caller to hand to handleBoxError on a thread that may read the
 *    database;
 *  - 59 otherwise (a Check-Sum or size that does not match, an answer that
 *    is neither chunk nor JSON, JSON that does not parse); `why` says why.
 * Nothing is logged, and the thread's error text is left alone. */
struct ChunkReply {
  int32_t rc = 0;
  std::string why;
  bool empty = false;
  bool boxError = false;
  int32_t status = 0;
  std::string desc;
  std::string digest;
};
/* Judges `length` bytes at `body` (NUL-terminated after them) that `url`
 * answered with `headers`. `digest`: the body's SHA-1 in hex when the
 * caller took it as the bytes arrived, or NULL to take it here. */
ChunkReply judgeChunkReply(const std::string &url, const char *body, size_t length, const tkKvList *headers,
                           const std::string *digest, const dlReq *req, int32_t num);

/* The cipher of a version's chunks: its algorithm text, the box key and
 * the version's IV (hex texts). Every chunk restarts with key and IV. */
struct ChunkCipher {
  std::string algo, key, iv;
};

/* Decrypts the `len` encrypted bytes of one chunk at `buf` in place and
 * checks their padding; *plainLen: the plain bytes now at the start of
 * `buf`. 0, or the code of a chunk that does not decrypt (its reason, when
 * the cipher gave one, left in the thread's error text). Any thread. */
int32_t decryptChunk(const ChunkCipher &cipher, uint8_t *buf, size_t len, size_t *plainLen);

/* A buffer for one answer: room for the largest chunk and a NUL after it. */
using ChunkBuffer = std::unique_ptr<uint8_t[]>;
inline constexpr size_t kAnswerRoom = kChunkBufferSize;

class DownloadInProgress; /* kx_inst_remote.h */

/* The bytes a chunk fetch received, kept in the download's count of bytes
 * under way (DownloadInProgress) after the fetch ended until the chunk is
 * joined, kept as a chunk file or dropped: the holder gives them back when
 * it goes, so that the count never leaves out a chunk that is neither on
 * its way nor yet in the download's folder. Movable, not copyable. */
class ReceivedBytes {
 public:
  ReceivedBytes() = default;
  ReceivedBytes(DownloadInProgress *shown, int64_t bytes) : shown_(shown), bytes_(bytes) {}
  ReceivedBytes(ReceivedBytes &&other) noexcept { *this = std::move(other); }
  ReceivedBytes &operator=(ReceivedBytes &&other) noexcept;
  ~ReceivedBytes() { release(); }
  void release();

 private:
  DownloadInProgress *shown_ = nullptr;
  int64_t bytes_ = 0;
};

/* One fetched chunk: its `len` bytes in `body` (encrypted, or plain once
 * `decrypted`) and the SHA-1 of the encrypted bytes (lower-case hex), the
 * chunk's name being "<num>_<digest>"; or why there are none. `body` also
 * comes back after a failure, so that its buffer can be used again. */
struct Fetched {
  int32_t rc = 0;
  std::string why; /* the reason of rc, taken on the fetching thread */
  std::string digest;
  ChunkBuffer body;
  size_t len = 0;
  bool decrypted = false;
  int32_t decryptRc = 0; /* a chunk that did not decrypt (its bytes spoilt) */
  std::string decryptWhy; /* and why, when the cipher said */
  bool empty = false;    /* an empty answer */
  bool boxError = false; /* a JSON answer: status and desc for handleBoxError */
  int32_t status = 0;
  std::string desc;
  ReceivedBytes received; /* of a chunk that came, until it is joined or kept */
};

/* Fetches chunk `num` of the request's version into `buffer` (NULL: a new
 * one) and judges it (judgeChunkReply); nothing is written. The request's
 * code or the judgement's. Any thread. */
Fetched fetchChunk(settings *ctx, const boxCreds *box, const dlReq *req, int32_t num, ChunkBuffer buffer);

/* Writes fetched chunk `num` into the chunk folder inDir (which exists)
 * under its final name "<num>_<SHA-1>" in one step, without a flush, for a
 * later run to join; a decrypted one is encrypted again with `cipher`
 * first, a chunk that did not decrypt is not kept. 0; the cipher's code when
 * a decrypted chunk cannot be encrypted again; 70 when it cannot be written;
 * a failure's reason left in the thread's error text, not logged. */
int32_t keepChunkFile(const std::string &inDir, int32_t num, Fetched &f, const ChunkCipher &cipher);

/* The fetchers of one version: up to kFetchWindow threads take the missing
 * chunk numbers in order, fetch them and decrypt them in place with
 * `cipher` while the caller joins the chunks before them. Before the provider has served one chunk of the version a
 * single fetch is out, so that a version the provider refuses costs one
 * request, not a window of them; after that at most kFetchWindow numbers
 * are out beyond the last one the caller took, so memory stays at a few
 * chunk buffers whatever the file's size. Stopping lets the fetches under
 * way end, hands out no further number and keeps every chunk fetched but
 * not taken as a chunk file of the request's inDir (keepChunkFile), so
 * that a later run does not fetch it again. */
inline constexpr size_t kFetchWindow = 4;
class FetchAhead {
 public:
  FetchAhead(settings *ctx, const boxCreds *box, const dlReq *req, ChunkCipher cipher, std::vector<int32_t> wanted);
  FetchAhead(const FetchAhead &) = delete;
  FetchAhead &operator=(const FetchAhead &) = delete;
  ~FetchAhead() { stop(); }

  /* The next number in order, once fetched. */
  Fetched take(int32_t num);
  /* A buffer the caller is done with, for the next fetch. */
  void recycle(ChunkBuffer buffer);
  void stop();

 private:
  void work();

  settings *ctx_;
  const boxCreds *box_;
  const dlReq *req_;
  const ChunkCipher cipher_;
  const std::vector<int32_t> wanted_;
  std::mutex mux_;
  std::condition_variable cv_;
  size_t next_ = 0, taken_ = 0, window_ = 1;
  bool stopped_ = false;
  std::map<int32_t, Fetched> done_;
  std::vector<ChunkBuffer> spare_;
  std::vector<std::thread> workers_;
};

/* Names of the joined output in a chunk folder and of its record: one
 * line "<num>_<SHA-1 of the encrypted chunk>" per chunk whose plain bytes
 * the output holds, in number order from 1, each written after the chunk's
 * bytes. Neither name is taken for a chunk (chunksOnDisk). */
inline constexpr const char kJoinedName[] = "joined";
inline constexpr const char kJoinedRecordName[] = "joined.chunks";

/* Removes chunk folder `inDir` with everything in it: the joined output
 * and its record by name, the folder's walk only when more is left. */
void removeChunkFolder(const std::string &inDir);

/* Joins the decrypted chunks of a content of `plainSize` bytes into one
 * output file in the chunk folder: each chunk's plain bytes are written
 * where they belong ((num - 1) * kChunkPlainSize) and taken in number order
 * into the content's size and SHA-1. The output is cut to the bytes taken
 * when it ends, so that it holds exactly what was hashed. Download thread
 * only. */
class Joiner {
 public:
  Joiner(std::string algo, std::string key, std::string iv, uint64_t plainSize);
  Joiner(const Joiner &) = delete;
  Joiner &operator=(const Joiner &) = delete;
  ~Joiner();

  /* Opens the output of chunk folder `inDir` (which exists) and its record.
   * An output an earlier run left is resumed: the chunks its record names,
   * from 1 on, are read back, encrypted and hashed against their names and
   * taken into the size and SHA-1 (joined() says how many); the record is
   * cut before the first that fails. An output that another name shares (a
   * link of it placed or cached) is never written again: it goes and a new
   * one starts. 0 or the errno's code (errno kept). */
  int32_t open(const std::string &inDir);
  /* Opens a new output at `path` (nothing may stand there) without a
   * record: a join that is not resumed, for a content of one chunk. 0 or
   * the errno's code (errno kept). */
  int32_t openAt(const std::string &path);
  bool active() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }
  /* The chunks from 1 on that the output holds, proven. */
  int32_t joined() const { return joined_; }

  /* Decrypts chunk `num` (`len` bytes at `buf`, `digest` the SHA-1 of
   * those encrypted bytes) in place and writes its plain bytes into the
   * output a piece at a time (decrypted and written while it is in the
   * processor's cache), then adds it to the record; *plainLen: the plain
   * bytes now at the start of `buf`. `what` names the chunk in the reason.
   * 0; 70 when the output cannot be written; another code when the chunk
   * does not decrypt; a failure's reason left in the thread's error text,
   * not logged. A chunk before the last that is not a whole chunk of plain
   * bytes leaves the output not aligned(): it then never holds the
   * content. */
  int32_t place(int32_t num, uint8_t *buf, size_t len, const std::string &digest, const std::string &what,
                size_t *plainLen);
  /* The same for a chunk decrypted already, its `len` plain bytes at
   * `plain`, which are also taken into the size and SHA-1 (absorb) as they
   * are written. 0, or 70 when the output cannot be written: the join then
   * ends, as its size and SHA-1 may hold part of the chunk. */
  int32_t placePlainAndAbsorb(int32_t num, const uint8_t *plain, size_t len, const std::string &digest);
  /* Takes the plain bytes of the next chunk, in number order, into the
   * size and SHA-1. */
  void absorb(const uint8_t *plain, size_t len);
  /* Ends the output: cut to the bytes absorbed, flushed to stable storage
   * when `flush`, closed. The output and its record stay. */
  int32_t finish(bool flush);
  /* Gives the ended output a second name `to` (a hard link; nothing may
   * stand there), so that it is placed without a copy while the chunk
   * folder keeps it for a later try. 0 or the errno's code (errno kept),
   * e.g. for `to` on another file system. */
  int32_t publish(const std::string &to) const;

  /* Whether every chunk before the last was a whole chunk, so that the
   * output holds the bytes absorbed in their order. */
  bool aligned() const { return aligned_; }
  uint64_t size() const { return size_; }
  /* The SHA-1 of the plain bytes, lower-case hex; once, at the end. */
  std::string digest();

  const ChunkCipher &cipher() const { return cipher_; }
  /* The system error of the last place or placePlainAndAbsorb that
   * answered 70 (ENOSPC when the disk had no room), 0 otherwise. */
  int writeError() const { return writeErr_; }

 private:
  void resume(const std::string &recordPath);
  /* Chunk `num`'s `plainLen` bytes are written at `base`: into the record. */
  void joinedChunk(int32_t num, uint64_t base, size_t plainLen, const std::string &digest);
  /* A chunk whose write failed at `base` leaves no bytes behind. */
  void dropFailedChunk(uint64_t base);

  ChunkCipher cipher_;
  std::string path_;
  uint64_t plainSize_;
  int32_t count_;
  int fd_ = -1;
  int recordFd_ = -1;
  int32_t joined_ = 0;
  bool aligned_ = true;
  int writeErr_ = 0;
  uint64_t size_ = 0;
  CryptoPP::SHA1 sha_;
};

/* The chunk files of `inDir` by number: "<n>_<SHA-1>" of 16 bytes or more.
 * Shorter ones are no chunks and go, and so do decrypted leftovers
 * ("*.dec"). */
std::map<int32_t, std::string> chunksOnDisk(const std::string &inDir);

/* Reads a chunk file and checks it against the SHA-1 in its name; false,
 * with the reason left in the thread's error text, when it cannot be read
 * or does not match. */
bool readChunkFile(const std::string &path, std::vector<uint8_t> *bytes);

}  // namespace kx

#endif
