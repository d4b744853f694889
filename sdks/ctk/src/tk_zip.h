/*
 * ZIP archives in memory and from disk, on minizip.
 *
 * A memFile is a growable memory buffer behind minizip's seven file
 * callbacks (tkMemFileFuncs fills the table), so that an archive can be
 * written into memory or read from the caller's bytes without a file. On top
 * of it, tkZipBytes packs one buffer as a single-entry archive in memory and
 * tkUnzipSingle unpacks such an archive again (the attachment packing of the
 * secure-message container stands on these two). compressFile adds one file
 * from disk to an archive the caller has opened; the engine builds its
 * diagnostics package with it.
 *
 * Unpacking trusts nothing of the archive: the entry's declared size is
 * capped at TK_ZIP_MAX_ENTRY (larger entries are refused with 99), and its
 * CRC is checked.
 */
#ifndef CTK_TK_ZIP_H
#define CTK_TK_ZIP_H

#include <stdbool.h>
#include <stdint.h>

#include <minizip/ioapi.h>
#include <minizip/zip.h>

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

enum : vu_uint { TK_TYPE_MEM_FILE = 2358 };

/* The largest piece handed to one minizip read or write call. */
static const uint64_t tkIntChunk = 4294967295u;

/* The largest uncompressed entry tkUnzipSingle accepts: 256 MiB. */
static const uint64_t TK_ZIP_MAX_ENTRY = 256u * 1024 * 1024;

/* An in-memory file. The data runs from `start` to `end`; the buffer holds
 * `allocLen` bytes, of which `left` lie at or after `pos`. */
typedef struct memFile {
  vu_uint type; /* TK_TYPE_MEM_FILE */
  uint8_t *start;
  uint8_t *pos;
  uint8_t *end;
  vusize allocLen;
  vusize left;
  bool isReadOnly; /* the caller's bytes: never written, grown or freed */
  int32_t status;  /* result of the last callback: 0, 64, 70 or 77 */
} memFile;

/* A new memory file at *file: with `data`, a read-only file over the
 * caller's `length` bytes (which must outlive it); without, a writable file
 * with a zeroed buffer of `length` bytes and no data. 64 for a missing out
 * argument or a length of 0. */
int32_t newMemFile(memFile **file, vusize length, trans_bytes data);
/* Frees the record and, unless read-only, its buffer. 64 for none, 77 for
 * another record. */
int32_t freeMemFile(memFile *file);
/* Fills minizip's function table with the callbacks below and `file` as
 * the opaque value; the file stays the caller's. 64 for a missing argument. */
int32_t tkMemFileFuncs(zlib_filefunc_def *funcs, memFile *file);

/* minizip's callbacks; `opaque` and `stream` are the memory file. Open
 * rewinds the file and returns it; close leaves it for its owner to free. */
voidpf mem_open_file_func(voidpf opaque, const char *filename, int mode);
uLong mem_read_file_func(voidpf opaque, voidpf stream, void *buf, uLong size);
uLong mem_write_file_func(voidpf opaque, voidpf stream, const void *buf, uLong size);
long mem_tell_file_func(voidpf opaque, voidpf stream);
long mem_seek_file_func(voidpf opaque, voidpf stream, uLong offset, int origin);
int mem_close_file_func(voidpf opaque, voidpf stream);
int mem_error_file_func(voidpf opaque, voidpf stream);

/* Adds the file at `path` to the open archive as one deflated entry named
 * `entryName` (NULL: the file's base name); the archive stays open. 60 for
 * an empty or missing file (nothing added), the opener's code, 69 when
 * reading fails, 70 when writing the entry fails, 99 when no entry can be
 * opened. */
int32_t compressFile(zipFile zf, trans_chars path, trans_chars entryName);

/* Packs `length` bytes as the one entry `entryName` of a new archive in
 * memory: *out (freed by the caller) and *outLen. 64 for missing arguments or
 * no bytes, 99 when minizip fails; the outputs are untouched on failure. */
int32_t tkZipBytes(trans_chars entryName, trans_bytes data, vusize length, alloc_bytes *out, vusize *outLen);
/* Unpacks the one entry of the archive in `length` bytes of `archive`: *out
 * holds its contents followed by a zero byte (freed by the caller), *outLen
 * their length. 64 for missing arguments; 99 for an archive that cannot be
 * read, has not exactly one entry, declares more than TK_ZIP_MAX_ENTRY bytes,
 * is short of its declared size or fails its CRC. */
int32_t tkUnzipSingle(trans_bytes archive, vusize length, alloc_bytes *out, vusize *outLen);

#ifdef __cplusplus
}
#endif

#endif
