/*
 * File helpers and the content chunk format. A version's content travels to
 * and from the provider as numbered chunks: plain chunks of 5,242,879 bytes
 * (the last one holds the rest, possibly nothing), each encrypted on its own
 * with "cbc-aes-256", the box key and the version's IV, PKCS padding and raw
 * output, and named "<n>_<SHA-1 of the encrypted bytes, upper-case hex>".
 * encryptToChunks writes them, decryptFromChunks joins them back. Around
 * them: the engine's permission bits of a local file, modification dates,
 * whole-file checksums (lower-case hex, unlike chunk names), the cache and
 * restore paths, finding a folder entry by a name pattern, and splitting a
 * local path into box name and path inside the box.
 *
 * The helpers keep no state of their own; they run on the calling thread
 * (getRestorePath uses its database connection) and meet other threads only
 * in the file system. New texts are malloc'ed; the caller frees them with
 * free(). A path given as not absolute is taken below the box root.
 *
 * Files appear under their final names only when whole: chunk files and a
 * joined output are written under a temporary name beside their target
 * (".<name>.vxtmp-<hex>") and renamed once written.
 *
 * A failure is answered with its code and its reason left in the thread's
 * error text (kx_failure.h); these helpers log nothing about it, their
 * callers decide.
 */
#ifndef KX_FILES_H
#define KX_FILES_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kx_records.h"
#include "kxb_chunks.h"

struct settings;

namespace kx {

/* Plain bytes of a full chunk (one byte less than 5 MiB); the chunk rule
 * itself is kxb_chunks.h, which the desktop counts by as well. */
inline constexpr size_t kChunkPlainSize = KXB_CHUNK_PLAIN_SIZE;
/* Encrypted bytes of a full chunk; a chunk file this large or larger is not
 * a chunk. */
inline constexpr size_t kChunkCryptSize = 5242880;
/* Each of the two buffers of chunking and joining: a chunk and one padding
 * block. */
inline constexpr size_t kChunkBufferSize = 5242895;
/* The chunk cipher, and its part of a version's recipe
 * ("cbc-aes-256|<IV in hex>"). */
inline constexpr const char kChunkAlgo[] = "cbc-aes-256";

/* The number of chunks of a content of `size` bytes: size / 5,242,879 + 1
 * (a multiple of the chunk size, 0 included, ends in an empty chunk). */
inline int32_t chunkCount(int64_t size) { return kxbChunkCount(size); }
/* The plain bytes of chunk `num` (from 1) of a content of `size` bytes: 0
 * for a number outside its chunks and for its empty last chunk. */
inline uint64_t chunkPlainBytes(uint64_t size, int32_t num) {
  return static_cast<uint64_t>(kxbChunkPlainBytes(static_cast<int64_t>(size), num));
}

/* A local path split at the box root (parseFilePath). Every text is owned; an
 * empty filePart stands for a box's top folder. */
struct parsedPath {
  std::string fullPath;   /* given: the local path */
  std::string boxPath;    /* the path below the box root: box name "/" file part */
  std::string boxName;    /* boxPath up to its first "/" */
  std::string filePart;   /* boxPath after that "/"; empty for a box's top folder */
  std::string folderPart; /* the folder part of filePart; empty when it has none */
};

/* --- Chunks ------------------------------------------------------------------------------------- */

/* Cuts the prepared copy vc->tmpFile into encrypted chunk files
 * "<myUpDir>/<n>_<SHA-1>", n from 1 to chunkCount(df->fs.size), with the box
 * key of vc->box and the IV of vc->cipher, and notes chunk 1 in vc->chunk1
 * and vc->fullChunk1Path. Reads, encrypts and hashes through two buffers of
 * kChunkBufferSize, one per worker: the calling thread cuts the odd chunks,
 * a helper the even ones; the instance's quit is seen before every chunk
 * after the first.
 * 0 when every chunk is written; 64 for a missing argument or box; 69 when
 * the copy cannot be opened; 73 when the copy is not exactly df->fs.size
 * bytes long (it changed since it was measured: shorter or longer) or cannot
 * be read; the cryptography library's code when a chunk does not encrypt; 85
 * when a chunk file cannot be written; 98 when the instance quits between two
 * chunks. Chunk files already written stay for the caller to post or
 * remove. */
int32_t encryptToChunks(settings *ctx, verpostctx *vc, dbfs *df);

/* Joins the chunk files "1_*", "2_*", ... of folder `inDir` into `outFile`,
 * each decrypted with `algo`, `key` (hex) and `iv` (hex), stopping at the
 * first missing number. The output is written beside `outFile` under a
 * temporary name and renamed onto it only at the end, so `outFile` is never
 * seen half-written.
 * 0 when the join ended; this includes the early end at a chunk file of size
 * 0 (which is removed) or of kChunkBufferSize + 1 bytes or more, which leaves
 * a shorter output: the caller compares the joined size and checksum with
 * the version's before using it. 77 for a missing argument or an `inDir` that
 * is no folder; 322 when the folder of `outFile` is gone; the system's code
 * when a chunk file cannot be opened (it is removed); 73 on a read error; the
 * cryptography library's code (99 for a length that is not whole blocks or a
 * bad padding) when a chunk does not decrypt (that chunk file is removed);
 * 69 when the output cannot be written. On every failure
 * no output is left and an existing `outFile` is kept as it was. */
int32_t decryptFromChunks(const char *inDir, const char *outFile, const char *key, const char *algo, const char *iv);

/* The full path of the first direct entry of `folderPath` (sub-folders are
 * entries, not entered) whose whole name matches the case-sensitive regular
 * expression `pattern`; a new text, or NULL when none matches. *code (when
 * given): 0, also when nothing matched; 60 for a missing folder; the regular
 * expression's code for a bad pattern; the walk's code when the folder cannot
 * be read. */
char *getFilenameFromRegex(const char *folderPath, const char *pattern, int32_t *code);

/* --- Permissions, dates, checksums -------------------------------------------------------------- */

/* True when the two permission words (FilePerm) describe the same local mode:
 * false when exactly one has PermNixSet; with both, when their PermExec bits
 * are equal; with neither, true. */
bool equalKxbFilePerms(uint32_t perms1, uint32_t perms2);

/* Sets or clears the three execute bits (0111) of the regular file at
 * `boxPath` (below the box root) as `dbPerms` has PermExec. 0, also for a
 * path that is no regular file (left alone); the stat's code when its mode
 * cannot be read; 85 when it cannot be changed. */
int32_t setFilePerms(settings *ctx, const char *boxPath, uint32_t dbPerms);

/* The permission word of the local entry `fullPath`: `dbPerms` with
 * PermFolder for a folder or PermFile otherwise, PermExec for an executable
 * file (cleared for a file that is not), and PermNixSet; other bits of
 * `dbPerms` kept. */
uint32_t getFilePerms(const char *fullPath, uint32_t dbPerms);

/* Sets the modification time of `filePath` (below the box root unless
 * `absolutePath`) to `modDate`, UTC "%Y-%m-%d %H:%M:%S". 0; 64 for a missing
 * argument; 77 for a date that does not parse; the utility's code when the
 * time cannot be set. */
int32_t setModDate(settings *ctx, const char *modDate, const char *filePath, bool absolutePath);

/* The modification time of `fullPath` as UTC "%Y-%m-%d %H:%M:%S" (a new text
 * of 19 characters), or NULL when it cannot be read or reads as 0. */
char *getModDate(const char *fullPath);

/* The modification time of `fullPath` in UTC seconds; 0 when it is
 * missing. */
int64_t getLocalFileAge(const char *fullPath);

/* The SHA-1 of the content of the regular file `filePath` (below the box
 * root unless `absolutePath`) as 40 lower-case hex digits, a new text; NULL
 * for anything that is no regular file or cannot be read (the toolkit's
 * file hash retries twice, a second apart, while the file exists). */
char *getChkSum(settings *ctx, const char *filePath, bool absolutePath);

/* --- Paths ------------------------------------------------------------------------------------- */

/* The cache path of object `objName` of box `uid`:
 * "<config>/cache/<uid>/<first two characters of objName>/<objName>", a new
 * text (NULL for a missing argument or a name that is no single path
 * component, the reason left in the thread's error text). Its folder is made
 * (0755, with parents) when missing; a failure to make it is logged as a
 * warning and the path still returned. */
char *getCachePath(settings *ctx, const char *uid, const char *objName);

/* The restore path of version `versionId` of box `uid`:
 * "<tmp>/restored/<uid>/<versionId>", and with `filePath` the base name of
 * `filePath` with the version's number (1 for the file's oldest version)
 * before its extension ("report_3.pdf") or after a name without one
 * ("notes_3"). With `createDir` the folder is made (0755). A new text; NULL
 * for a missing uid. Uses the calling thread's connection. */
char *getRestorePath(settings *ctx, const char *uid, int64_t versionId, const char *filePath, bool createDir);

/* Splits pp->fullPath at the box root (compared ignoring case unless the file
 * system has case) into boxPath, boxName, filePart and folderPart, replacing
 * their earlier values. Every component is checked: one that the ignore
 * pattern matches whole makes the path ignored; one in which the invalid-name
 * pattern finds a match makes it invalid, and with `doComplain` event 234
 * with 304 is queued, its text the error JSON naming the path below the box
 * root ("name"). True when the record was filled; false (record untouched)
 * for a path outside the box root, at the root itself, ignored or invalid. */
bool parseFilePath(settings *ctx, parsedPath *pp, bool doComplain);

}  // namespace kx

#endif
