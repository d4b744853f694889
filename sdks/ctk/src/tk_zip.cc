/*
 * ZIP archives: the memory file behind minizip's callbacks, single-entry
 * archives in memory, and files from disk added to an open archive.
 *
 * Positions are kept as pointers into the buffer, as minizip's stream model
 * suggests; every change of the buffer (growth) moves `pos` and `end` with it.
 */
#include "tk_zip.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include <minizip/unzip.h>

#include "tk_misc.h"
#include "vu_file.h"
#include "vu_handle.h"
#include "vu_log.h"
#include "vu_memory.h"

namespace {

// Upper bound for the buffer that compressFile allocates; a smaller file gets a buffer of its own
// size. It also keeps each piece far inside the unsigned int in which minizip takes the length of
// a write.
constexpr vusize kFileChunk = 134217728; /* 128 MiB read from disk at a time */

// Lets the early returns of compressFile close the input as well. unique_ptr skips its deleter for
// nullptr, so fclose is not reached when the open failed.
struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

/* The memory file behind a callback's stream, or nullptr after logging why
 * not. */
memFile *checkFile(voidpf stream) {
  if (stream == nullptr) {
    TK_SET_ERROR("file is null");
    return nullptr;
  }
  auto *file = static_cast<memFile *>(stream);
  if (vu::handleCheck(file, TK_TYPE_MEM_FILE) != VXEC_OK) {
    // The type word is read for the log just when the address lies above vu::kLowestHandle. For a
    // small number passed as a pointer 0 is logged instead, because reading through it would
    // crash.
    const vu_uint word = reinterpret_cast<uintptr_t>(stream) <= vu::kLowestHandle ? 0 : file->type;
    TK_SET_ERROR("file type is %lx and not %x", static_cast<unsigned long>(word),
                 static_cast<unsigned>(TK_TYPE_MEM_FILE));
    return nullptr;
  }
  return file;
}

// Counts the data, not the capacity: a writable file with an allocLen of 100 and 30 bytes written
// has a dataLen of 30.
vusize dataLen(const memFile *file) { return static_cast<vusize>(file->end - file->start); }
vusize position(const memFile *file) { return static_cast<vusize>(file->pos - file->start); }

/* Grows a writable buffer to `capacity` bytes, zero from the data's end on. */
void grow(memFile *file, vusize capacity) {
  // Both offsets are taken before the reallocation, since the buffer may move and the old pointers
  // are invalid afterwards. `capacity` must be at least `len`, or the length handed to memset
  // would wrap around.
  const vusize pos = position(file);
  const vusize len = dataLen(file);
  auto *buffer = static_cast<uint8_t *>(vuReallocSize(file->start, capacity, 1));
  memset(buffer + len, 0, capacity - len);
  file->start = buffer;
  file->pos = buffer + pos;
  file->end = buffer + len;
  file->allocLen = capacity;
  file->left = capacity - pos;
}

/* The memory file a minizip handle wrote into or reads from, released with
 * freeMemFile; `keepBuffer` hands the buffer to someone else first. */
struct MemFileOwner {
  // Filled through newMemFile(&mem.file, ...), which leaves it alone on failure; the destructor
  // then has nothing to free.
  memFile *file = nullptr;
  ~MemFileOwner() {
    if (file != nullptr) freeMemFile(file);
  }
  // Clears the three pointers first, so that freeMemFile passes nullptr to free and removes just
  // the record. This is for writable files, whose buffer is on the heap. `file` must be set, and
  // dataLen has to be taken before the call because the record is gone after it.
  alloc_bytes release() {
    alloc_bytes buffer = file->start;
    file->start = file->pos = file->end = nullptr;
    freeMemFile(file);
    file = nullptr;
    return buffer;
  }
};

}  // namespace

/* --- Memory files ---------------------------------------------------------------- */

int32_t newMemFile(memFile **file, vusize length, trans_bytes data) {
  if (file == nullptr || length == 0) return VXEC_PARAMETER_NOT_SET;
  // isReadOnly is not set for a writable file, nor is status for either kind, so the record has to
  // come zeroed from vuMallocSize.
  auto *mf = static_cast<memFile *>(vuMallocSize(1, sizeof(memFile)));
  mf->type = TK_TYPE_MEM_FILE;
  mf->allocLen = length;
  mf->left = length;
  // The two kinds differ in where `end` starts: at start + length over the caller's bytes, which
  // are data already, and at `start` for a new buffer, which holds none yet.
  if (data != nullptr) {
    // The const goes away so that both kinds share one pointer type. The isReadOnly tests in the
    // write and seek callbacks keep these bytes from being written or reallocated.
    mf->start = const_cast<uint8_t *>(data);
    mf->end = mf->start + length;
    mf->isReadOnly = true;
  } else {
    mf->start = static_cast<uint8_t *>(vuMallocSize(length, 1));
    mf->end = mf->start;
  }
  mf->pos = mf->start;
  *file = mf;
  return VXEC_OK;
}

int32_t freeMemFile(memFile *file) {
  const int32_t rc = vu::handleCheck(file, TK_TYPE_MEM_FILE);
  if (rc != VXEC_OK) return rc;
  if (!file->isReadOnly) free(file->start);
  // Takes the type mark away before the memory is given back.
  memset(file, 0, sizeof(*file));
  free(file);
  return VXEC_OK;
}

int32_t tkMemFileFuncs(zlib_filefunc_def *funcs, memFile *file) {
  if (funcs == nullptr || file == nullptr) return VXEC_PARAMETER_NOT_SET;
  funcs->zopen_file = mem_open_file_func;
  funcs->zread_file = mem_read_file_func;
  funcs->zwrite_file = mem_write_file_func;
  funcs->ztell_file = mem_tell_file_func;
  funcs->zseek_file = mem_seek_file_func;
  funcs->zclose_file = mem_close_file_func;
  funcs->zerror_file = mem_error_file_func;
  // minizip hands `opaque` to the open callback, which returns it as the stream; the other
  // callbacks then work from the stream alone.
  funcs->opaque = file;
  return VXEC_OK;
}

/* --- Callbacks ---------------------------------------------------------------------- */

voidpf mem_open_file_func(voidpf opaque, const char *, int) {
  // Name and mode are ignored, so the archive functions below can pass nullptr as the path. `end`
  // stays where it is: opening rewinds the file but does not truncate it.
  memFile *file = checkFile(opaque);
  if (file == nullptr) return nullptr;
  file->pos = file->start;
  file->left = file->allocLen;
  file->status = VXEC_OK;
  return file;
}

uLong mem_read_file_func(voidpf, voidpf stream, void *buf, uLong size) {
  memFile *file = checkFile(stream);
  if (file == nullptr) return 0;
  if (buf == nullptr || size == 0) {
    TK_SET_ERROR("buffer not set");
    file->status = VXEC_PARAMETER_NOT_SET;
    return 0;
  }
  // A read is cut at the end of the data: with 10 bytes left, a request for 32 returns 10 and the
  // next one 0, both with status VXEC_OK. The difference cannot be negative, because the write and
  // seek callbacks keep `pos` at or before `end`.
  const vusize count = std::min<vusize>(size, static_cast<vusize>(file->end - file->pos));
  if (count > 0) memcpy(buf, file->pos, count);
  file->pos += count;
  file->left -= count;
  file->status = VXEC_OK;
  return count;
}

uLong mem_write_file_func(voidpf, voidpf stream, const void *buf, uLong size) {
  memFile *file = checkFile(stream);
  if (file == nullptr) return 0;
  if (file->isReadOnly) {
    TK_SET_ERROR("file is read only");
    file->status = VXEC_CANT_WRITE;
    return 0;
  }
  if (buf == nullptr || size == 0) {
    TK_SET_ERROR("buffer not set");
    file->status = VXEC_PARAMETER_NOT_SET;
    return 0;
  }
  // Doubling keeps reallocations rare, and the second term covers a write that doubling would not
  // fit. With allocLen 100 and position 90, a write of 20 bytes grows to max(200, 110) = 200 and
  // one of 300 bytes to max(200, 390) = 390. grow also recomputes `left`, which the subtraction
  // below relies on.
  if (size > file->left) grow(file, std::max<vusize>(file->allocLen * 2, position(file) + size));
  memcpy(file->pos, buf, size);
  file->pos += size;
  file->left -= size;
  // minizip goes back to patch a header it wrote earlier; such a write inside the data must not
  // shorten it, so `end` moves just when it is passed.
  if (file->pos > file->end) file->end = file->pos;
  file->status = VXEC_OK;
  return size;
}

long mem_tell_file_func(voidpf, voidpf stream) {
  memFile *file = checkFile(stream);
  if (file == nullptr) {
    errno = EBADF;
    return -1;
  }
  file->status = VXEC_OK;
  return static_cast<long>(position(file));
}

long mem_seek_file_func(voidpf, voidpf stream, uLong offset, int origin) {
  memFile *file = checkFile(stream);
  if (file == nullptr) {
    errno = EBADF;
    return -1;
  }
  /* Positions are signed here so that a step back before the start (minizip
   * passes negative steps as large unsigned numbers) is refused, not wrapped. */
  int64_t target = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      target = static_cast<int64_t>(offset);
      break;
    case ZLIB_FILEFUNC_SEEK_CUR:
      // The cast to long brings the sign back: from position 50, a step of -20 leads to 30, while
      // -60 gives -10 and is refused below.
      target = static_cast<int64_t>(position(file)) + static_cast<long>(offset);
      break;
    case ZLIB_FILEFUNC_SEEK_END:
      target = static_cast<int64_t>(dataLen(file)) - static_cast<int64_t>(offset);
      break;
    default:
      VU_LOG(VU_LOG_CRIT, "origin %d is invalid", origin);
      file->status = VXEC_INVALID_PARAMETER;
      errno = EINVAL;
      return -1;
  }
  if (target < 0) {
    VU_LOG(VU_LOG_CRIT, "offset %lld lies before the start", static_cast<long long>(target));
    file->status = VXEC_INVALID_PARAMETER;
    errno = EINVAL;
    return -1;
  }
  vusize where = static_cast<vusize>(target);
  // A read-only file stops at the end of its data, while a writable one grows to exactly the
  // target. With allocLen 100, a seek to 150 makes the capacity 150 and `left` 0, and the next
  // write grows the buffer again.
  if (file->isReadOnly) {
    where = std::min(where, dataLen(file));
  } else if (file->allocLen < where) {
    grow(file, where);
  }
  file->pos = file->start + where;
  // Seeking past the end extends the data, and the skipped bytes read as zeros. Without this `pos`
  // would lie behind `end` and the read callback would compute a negative count.
  if (file->pos > file->end) file->end = file->pos;
  file->left = file->allocLen - where;
  file->status = VXEC_OK;
  return 0;
}

int mem_close_file_func(voidpf, voidpf stream) {
  if (checkFile(stream) == nullptr) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int mem_error_file_func(voidpf, voidpf stream) {
  memFile *file = checkFile(stream);
  if (file == nullptr) return -1;
  // Tells about the last callback alone: a later one that succeeds sets the status back to
  // VXEC_OK.
  return file->status != VXEC_OK ? -1 : 0;
}

/* --- Files from disk ------------------------------------------------------------------- */

int32_t compressFile(zipFile zf, trans_chars path, trans_chars entryName) {
  if (zf == nullptr || path == nullptr) return VXEC_PARAMETER_NOT_SET;
  const char *name = entryName != nullptr ? entryName : vuBaseName(path);
  int32_t rc = VXEC_OK;
  const uint64_t size = vuFileSize(path, &rc);
  // A size of 0 stands for a missing file as well as an empty one, so the code from vuFileSize
  // gives way to one common code. No entry has been opened yet, which leaves the archive
  // unchanged.
  if (size == 0) {
    VU_LOG(VU_LOG_VERB, "Aborting because of sizeless file: %s", path);
    return VXEC_FILE_NOT_FOUND;
  }
  std::unique_ptr<FILE, FileCloser> in(vuFOpen(path, "r", &rc));
  if (!in) {
    TK_SET_ERROR("failed to open %s ec: %d", path, rc);
    return rc;
  }
  /* Entries of 4 GiB or more need the ZIP64 extension to be readable. */
  const int zip64 = size >= 0xffffffffULL ? 1 : 0;
  // From here on an entry is open in the caller's archive. Failures in the loop therefore break
  // instead of returning, so that the entry is closed below.
  if (zipOpenNewFileInZip64(zf, name, nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
                            zip64) != ZIP_OK) {
    TK_SET_ERROR("Error in adding %s in zipfile", name);
    return VXEC_GENERAL;
  }
  const vusize chunk = static_cast<vusize>(std::min<uint64_t>(size, kFileChunk));
  std::unique_ptr<uint8_t, vu::FreeDeleter> buffer(static_cast<uint8_t *>(vuMallocSize(chunk, 1)));
  uint64_t total = 0;
  while (total < size) {
    // A file of 300 MiB is read as 128, 128 and 44 MiB. Stopping at the size measured at the start
    // also means that a file growing meanwhile cannot outgrow the ZIP64 choice made from that
    // size.
    const vusize want = static_cast<vusize>(std::min<uint64_t>(chunk, size - total));
    const vusize got = fread(buffer.get(), 1, want, in.get());
    if (got == 0) {
      if (ferror(in.get())) {
        VU_LOG(VU_LOG_CRIT, "failed to read from %s", path);
        rc = VXEC_CANT_OPEN_FILE;
      }
      break; /* a file that shrank meanwhile ends here */
    }
    const int zrc = zipWriteInFileInZip(zf, buffer.get(), static_cast<unsigned>(got));
    if (zrc != ZIP_OK) {
      VU_LOG(VU_LOG_CRIT, "failed to write to %s zip ec: %d", path, zrc);
      rc = VXEC_CANT_WRITE;
      break;
    }
    total += got;
  }
  // Runs after a failed read or write too. A failure to close is reported just when nothing failed
  // before, so the first cause is the one returned.
  const int zrc = zipCloseFileInZip(zf);
  if (zrc != ZIP_OK && rc == VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "failed to write to %s zip ec: %d", path, zrc);
    rc = VXEC_CANT_WRITE;
  }
  return rc;
}

/* --- Single-entry archives in memory ---------------------------------------------- */

int32_t tkZipBytes(trans_chars entryName, trans_bytes data, vusize length, alloc_bytes *out, vusize *outLen) {
  if (data == nullptr || out == nullptr || outLen == nullptr) return VXEC_PARAMETER_NOT_SET;
  const char *name = entryName != nullptr ? entryName : "";
  // Its destructor runs on return, after the zipClose calls, which still write through the memory
  // file.
  MemFileOwner mem;
  // The input's length is just the starting capacity. Headers and data that does not shrink make
  // the write callback grow the buffer.
  int32_t rc = newMemFile(&mem.file, length, nullptr);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("failed to create memfile. Ec: %d", rc);
    return rc;
  }
  zlib_filefunc_def funcs{};
  tkMemFileFuncs(&funcs, mem.file);
  zipFile zf = zipOpen2(nullptr, APPEND_STATUS_CREATE, nullptr, &funcs);
  if (zf == nullptr) {
    TK_SET_ERROR("Failed to create zip file for attachment %s. Ec: %d", name, -1);
    return VXEC_GENERAL;
  }
  // The same threshold as in compressFile: 4294967294 bytes give 0, 4294967295 give 1.
  const int zip64 = length >= 0xffffffffULL ? 1 : 0;
  if (zipOpenNewFileInZip64(zf, name, nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION,
                            zip64) != ZIP_OK) {
    TK_SET_ERROR("Error in opening %s in zipfile", name);
    zipClose(zf, nullptr);
    return VXEC_GENERAL;
  }
  /* minizip counts a write in an unsigned int. */
  const vusize piece = static_cast<vusize>(std::min<uint64_t>(tkIntChunk, 0xffffffffu));
  for (vusize done = 0; done < length;) {
    const vusize n = std::min(piece, length - done);
    if (zipWriteInFileInZip(zf, data + done, static_cast<unsigned>(n)) != ZIP_OK) {
      VU_LOG(VU_LOG_CRIT, "Error in writing %s in zipfile", name);
      zipCloseFileInZip(zf);
      zipClose(zf, nullptr);
      return VXEC_GENERAL;
    }
    done += n;
  }
  if (zipCloseFileInZip(zf) != ZIP_OK) {
    TK_SET_ERROR("Error in closing %s in zipfile", name);
    zipClose(zf, nullptr);
    return VXEC_GENERAL;
  }
  // The central directory is written here, so the length and the buffer are final just after this
  // call succeeded.
  if (zipClose(zf, nullptr) != ZIP_OK) {
    TK_SET_ERROR("Error Closing zipfile for %s", name);
    return VXEC_GENERAL;
  }
  *outLen = dataLen(mem.file);
  *out = mem.release();
  return VXEC_OK;
}

int32_t tkUnzipSingle(trans_bytes archive, vusize length, alloc_bytes *out, vusize *outLen) {
  if (archive == nullptr || length == 0 || out == nullptr || outLen == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Declared before `uf` and hence destroyed after it: unzClose still calls the close callback,
  // which checks the record.
  MemFileOwner mem;
  newMemFile(&mem.file, length, archive);
  zlib_filefunc_def funcs{};
  tkMemFileFuncs(&funcs, mem.file);
  struct UnzCloser {
    void operator()(void *uf) const { unzClose(uf); }
  };
  std::unique_ptr<void, UnzCloser> uf(unzOpen2(nullptr, &funcs));
  if (!uf) {
    TK_SET_ERROR("Failed to open zip file. Ec: %d", -1);
    return VXEC_GENERAL;
  }
  unz_global_info global{};
  int zrc = unzGetGlobalInfo(uf.get(), &global);
  if (zrc != UNZ_OK) {
    TK_SET_ERROR("error %d with zipfile in unzGetGlobalInfo", zrc);
    return VXEC_GENERAL;
  }
  if (global.number_entry != 1) {
    TK_SET_ERROR("zipfile must only have [1] entry, but has [%d]", static_cast<int>(global.number_entry));
    return VXEC_GENERAL;
  }
  unz_file_info info{};
  zrc = unzGetCurrentFileInfo(uf.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (zrc != UNZ_OK) {
    TK_SET_ERROR("error %d with zipfile in unzGetCurrentFileInfo", zrc);
    return VXEC_GENERAL;
  }
  /* The declared size decides the allocation: a crafted archive must not
   * make us reserve more than any genuine entry needs. */
  if (info.uncompressed_size > TK_ZIP_MAX_ENTRY) {
    TK_SET_ERROR("zipfile entry declares %llu bytes, more than the limit of %llu",
                 static_cast<unsigned long long>(info.uncompressed_size), static_cast<unsigned long long>(TK_ZIP_MAX_ENTRY));
    return VXEC_GENERAL;
  }
  zrc = unzOpenCurrentFile(uf.get());
  if (zrc != UNZ_OK) {
    TK_SET_ERROR("error %d with zipfile in unzOpenCurrentFile", zrc);
    return VXEC_GENERAL;
  }
  const vusize size = static_cast<vusize>(info.uncompressed_size);
  // The extra byte is the zero behind the contents, and it keeps the allocation above 0 bytes for
  // an empty entry.
  std::unique_ptr<uint8_t, vu::FreeDeleter> buffer(static_cast<uint8_t *>(vuMallocSize(size + 1, 1)));
  for (vusize done = 0; done < size;) {
    /* minizip answers a read with an int */
    const unsigned want = static_cast<unsigned>(std::min<uint64_t>(size - done, INT32_MAX));
    // With the size capped at 256 MiB, `want` covers the whole entry, so the loop runs once at
    // most; an answer shorter than `want` is refused below.
    const int got = unzReadCurrentFile(uf.get(), buffer.get() + done, want);
    if (got < 0) {
      TK_SET_ERROR("error %d with zipfile in unzReadCurrentFile", got);
      unzCloseCurrentFile(uf.get());
      return VXEC_GENERAL;
    }
    if (static_cast<unsigned>(got) < want) {
      TK_SET_ERROR("error only read %d bytes from zipfile instead of %u", got, want);
      unzCloseCurrentFile(uf.get());
      return VXEC_GENERAL;
    }
    done += static_cast<vusize>(got);
  }
  // minizip compares the CRC here, once the entry has been read to its end. The result must
  // therefore be checked before the buffer is handed out.
  zrc = unzCloseCurrentFile(uf.get());
  if (zrc != UNZ_OK) {
    TK_SET_ERROR("error %d with zipfile in unzCloseCurrentFile", zrc);
    return VXEC_GENERAL;
  }
  *out = buffer.release();
  *outLen = size;
  return VXEC_OK;
}
