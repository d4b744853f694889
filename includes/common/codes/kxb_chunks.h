/*
 * How a version's content is cut into chunks, the one rule for the engine
 * that cuts, fetches and joins them and for the desktop that tells how far
 * a transfer has come. The content is cut into plain chunks of
 * KXB_CHUNK_PLAIN_SIZE bytes (one byte less than 5 MiB); the last chunk
 * holds the rest, so a content whose size is a whole multiple of the chunk
 * size, 0 included, ends in an empty chunk. Each chunk travels encrypted
 * on its own; this rule decides how many the provider holds for a version.
 */
#ifndef KXB_CHUNKS_H
#define KXB_CHUNKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Plain bytes of a full chunk (0x4FFFFF). */
#define KXB_CHUNK_PLAIN_SIZE 5242879

/* The number of chunks of a content of `size` bytes: size / 5,242,879 + 1.
 * A negative size (one not known) has none. */
static inline int32_t kxbChunkCount(int64_t size) {
  return size < 0 ? 0 : (int32_t)(size / KXB_CHUNK_PLAIN_SIZE) + 1;
}

/* The plain bytes of chunk `num` (from 1) of a content of `size` bytes; 0
 * for a number outside its chunks and for its empty last chunk. */
static inline int64_t kxbChunkPlainBytes(int64_t size, int64_t num) {
  if (num < 1 || num > kxbChunkCount(size)) return 0;
  const int64_t before = (num - 1) * KXB_CHUNK_PLAIN_SIZE;
  const int64_t rest = size - before;
  return rest < KXB_CHUNK_PLAIN_SIZE ? rest : KXB_CHUNK_PLAIN_SIZE;
}

/* The plain bytes of the chunks 1 to `num` of a content of `size` bytes
 * (all of them for a number past the last). */
static inline int64_t kxbChunksPlainBytes(int64_t size, int64_t num) {
  if (num < 1 || size < 0) return 0;
  if (num >= kxbChunkCount(size)) return size;
  return num * KXB_CHUNK_PLAIN_SIZE;
}

#ifdef __cplusplus
}
#endif

#endif
