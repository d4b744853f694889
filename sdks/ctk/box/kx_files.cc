/*
 * File helpers and the content chunk format (kx_files.h).
 *
 * Chunks are encrypted independently of each other, so chunking runs two
 * workers over the prepared copy, each with one of the two chunk buffers:
 * the calling thread takes the odd chunks, a helper the even ones. A worker
 * reads its chunk with pread and encrypts it in place piece by piece (each
 * piece still in the processor's cache), then writes the encrypted bytes to
 * a temporary name on a short-lived thread while it computes the SHA-1 that
 * names the chunk, and renames the file once both are done.
 *
 * Joining appends in order, so it runs as a pipeline over the two buffers:
 * the calling thread reads a chunk file and decrypts it in place while a
 * helper appends the previous buffer to the output.
 *
 * The cipher comes from the cryptography library's resolution
 * (getCipherComps) and runs in place on whole blocks; the PKCS#7 padding of
 * a chunk is added and checked here, since the library's buffer functions
 * write to a second buffer.
 */
#include "kx_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "cc_cipher.h"
#include "cc_conventions.h"
#include "cc_digest.h"
#include "cc_encoding.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_inst_threads.h"
#include "kx_room.h"
#include "kx_strings.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_regex.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vxec.h"

namespace kx {
namespace {

/* --- Small owners -------------------------------------------------------------------------------- */

using Fd = vu::Fd;

struct DirCloser {
  void operator()(DIR *dir) const { closedir(dir); }
};

std::string takeText(char *text) { return vu::takeText(text).value_or(std::string()); }

std::string errnoText(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

/* The box root as the settings have it now. */
std::string boxRoot(settings *ctx) {
  EngineConfig &config = configOf(ctx);
  std::lock_guard lock(config.confMux);
  return config.boxRoot;
}

/* `path` as given when absolute, else below the box root. */
std::string boxFullPath(settings *ctx, const char *path, bool absolutePath) {
  if (absolutePath) return path;
  return boxRoot(ctx) + "/" + path;
}

/* A name for a file written beside `target` and renamed onto it once
 * complete: ".<name>.vxtmp-<12 hex digits>" in the target's folder (the
 * project's one pattern for such files). */
std::string tmpBeside(const std::string &target) {
  thread_local std::mt19937_64 rng(std::random_device{}());
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.size() > 200) name.resize(200);
  return format("%s/.%s.vxtmp-%012llx", folder.c_str(), name.c_str(),
                static_cast<unsigned long long>(rng() & 0xFFFFFFFFFFFFull));
}

/* Writes all `len` bytes; 0 or the errno value. */
int writeAll(int fd, const uint8_t *buf, size_t len) {
  while (len > 0) {
    const ssize_t wrote = ::write(fd, buf, len);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (wrote == 0) return EIO;
    buf += wrote;
    len -= static_cast<size_t>(wrote);
  }
  return 0;
}

/* Reads up to `len` bytes, going on after short reads until the end of the
 * file; *got is what was read. 0 or the errno value. */
int readUpTo(int fd, uint8_t *buf, size_t len, size_t *got, bool logRetry, off_t offset = -1) {
  *got = 0;
  while (*got < len) {
    const ssize_t n = offset < 0 ? ::read(fd, buf + *got, len - *got)
                                 : ::pread(fd, buf + *got, len - *got, offset + static_cast<off_t>(*got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
    if (logRetry && *got < len) VU_LOG(VU_LOG_VERB, "retry reading");
  }
  return 0;
}

/* --- The chunk cipher ---------------------------------------------------------------------------- */

/* A cipher of the library's resolution, restarted with the key and IV for
 * every chunk. `error` holds the reason of a failure. */
int32_t chunkCipher(const char *algo, const char *key, const char *iv, bool encrypt,
                    std::unique_ptr<CryptoPP::StreamTransformation> *st, size_t *blockSize, std::string *error) {
  uint8_t keyBytes[nuvacor::kMaxKeySize];
  uint8_t ivBytes[nuvacor::kBlockSize];
  size_t keySize = 0;
  CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme bps;
  const int32_t rc = getCipherComps(algo, key, iv, CC_PAD_PKCS, encrypt, st, nullptr, blockSize, &keySize, keyBytes,
                                    ivBytes, &bps);
  memset(keyBytes, 0, sizeof keyBytes);
  if (rc != VXEC_OK) {
    *error = ccGetError();
    return rc;
  }
  if (*st == nullptr || *blockSize == 0 || *blockSize > nuvacor::kBlockSize) {
    *error = format("algorithm %s is no block cipher mode for chunks", algo);
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

/* Bytes read and encrypted at a time: small enough that a piece is still in
 * the processor's cache when the cipher reaches it. */
constexpr size_t kPiece = 256 * 1024;

/* Reads `len` plain bytes at `offset` of `fd` into `buf` (room for one more
 * block) and encrypts them in place, piece by piece, with PKCS#7 padding;
 * *outLen is the encrypted length. A read error leaves its errno value in
 * *readErr, a file that ends early its length in *got (below `len`); the
 * cipher's code otherwise. */
int32_t readEncryptChunk(int fd, off_t offset, const char *algo, const char *key, const char *iv, uint8_t *buf,
                         size_t len, size_t *got, int *readErr, size_t *outLen, std::string *error) {
  *got = 0;
  *readErr = 0;
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  size_t bs = 0;
  if (const int32_t rc = chunkCipher(algo, key, iv, true, &st, &bs, error); rc != VXEC_OK) return rc;
  try {
    size_t done = 0; /* encrypted so far: whole blocks */
    while (*got < len) {
      size_t n = 0;
      *readErr = readUpTo(fd, buf + *got, std::min(kPiece, len - *got), &n, false, offset + static_cast<off_t>(*got));
      if (*readErr != 0 || n == 0) return VXEC_OK;
      *got += n;
      const size_t whole = (*got - done) / bs * bs;
      if (*got < len && whole > 0) {
        st->ProcessData(buf + done, buf + done, whole);
        done += whole;
      }
    }
    const size_t pad = bs - len % bs;
    memset(buf + len, static_cast<int>(pad), pad);
    st->ProcessData(buf + done, buf + done, len + pad - done);
    *outLen = len + pad;
  } catch (const std::exception &e) {
    *error = nuvacor::exceptionText(e);
    return VXEC_GENERAL;
  }
  return VXEC_OK;
}

/* Decrypts the `len` bytes at `buf` in place and removes the PKCS#7 padding;
 * *outLen is the plain length. 99 for a length that is not whole blocks or
 * a malformed padding. */
int32_t decryptChunk(const char *algo, const char *key, const char *iv, uint8_t *buf, size_t len, size_t *outLen,
                     std::string *error) {
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  size_t bs = 0;
  if (const int32_t rc = chunkCipher(algo, key, iv, false, &st, &bs, error); rc != VXEC_OK) return rc;
  if (len == 0 || len % bs != 0) {
    *error = format("%zu bytes are not whole cipher blocks", len);
    return VXEC_GENERAL;
  }
  try {
    st->ProcessData(buf, buf, len);
  } catch (const std::exception &e) {
    *error = nuvacor::exceptionText(e);
    return VXEC_GENERAL;
  }
  const size_t pad = buf[len - 1];
  bool good = pad >= 1 && pad <= bs;
  for (size_t i = 1; good && i <= pad; ++i) good = buf[len - i] == pad;
  if (!good) {
    *error = "invalid PKCS #7 block padding found";
    return VXEC_GENERAL;
  }
  *outLen = len - pad;
  return VXEC_OK;
}

/* --- Two buffers between two threads ----------------------------------------------------------------- */

/* The two buffers of a join. The caller's thread takes the next buffer (acquire),
 * fills it and hands it on (submit); `drain` then runs on the helper thread,
 * buffer after buffer in submission order. A drain that fails stops further
 * drains; its code is the pipe's error. With a single chunk to do, the drain
 * runs on the caller's thread and no helper is started. */
class ChunkPipe {
 public:
  struct Slot {
    std::unique_ptr<uint8_t[]> buf{new uint8_t[kChunkBufferSize]};
    size_t len = 0;
    int32_t num = 0;
    bool full = false;
  };
  using Drain = std::function<int32_t(Slot &)>;

  ChunkPipe(Drain drain, bool threaded) : drain_(std::move(drain)) {
    if (threaded) helper_ = std::thread([this] { run(); });
  }
  ~ChunkPipe() { finish(); }
  ChunkPipe(const ChunkPipe &) = delete;
  ChunkPipe &operator=(const ChunkPipe &) = delete;

  /* The next buffer once drained; NULL when a drain failed. */
  Slot *acquire() {
    Slot &slot = slots_[next_];
    std::unique_lock lock(mux_);
    cv_.wait(lock, [&] { return !slot.full || error_ != VXEC_OK; });
    return error_ != VXEC_OK ? nullptr : &slot;
  }
  void submit(Slot *slot) {
    next_ ^= 1;
    if (!helper_.joinable()) {
      const int32_t rc = drain_(*slot);
      if (rc != VXEC_OK) error_ = rc;
      return;
    }
    {
      std::lock_guard lock(mux_);
      slot->full = true;
    }
    cv_.notify_all();
  }
  /* Waits for every submitted buffer and ends the helper; the first drain's
   * failure, or 0. */
  int32_t finish() {
    if (helper_.joinable()) {
      {
        std::lock_guard lock(mux_);
        stop_ = true;
      }
      cv_.notify_all();
      helper_.join();
    }
    return error_;
  }

 private:
  void run() {
    vuThreadSetName("chunks");
    size_t at = 0;
    for (;;) {
      Slot &slot = slots_[at];
      {
        std::unique_lock lock(mux_);
        cv_.wait(lock, [&] { return slot.full || stop_; });
        if (!slot.full) return;
        if (error_ != VXEC_OK) return;
      }
      const int32_t rc = drain_(slot);
      {
        std::lock_guard lock(mux_);
        slot.full = false;
        if (rc != VXEC_OK) error_ = rc;
      }
      cv_.notify_all();
      at ^= 1;
    }
  }

  Drain drain_;
  Slot slots_[2];
  size_t next_ = 0; /* caller's thread only */
  std::mutex mux_;
  std::condition_variable cv_;
  bool stop_ = false;          /* under mux_ */
  int32_t error_ = VXEC_OK;    /* under mux_ while the helper runs */
  std::thread helper_;
};

/* Writes `len` bytes as the new file `path`. 0 or the errno value; a failed
 * write leaves no file. */
int writeNew(const std::string &path, const uint8_t *buf, size_t len) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return errno;
  int err = writeAll(fd.get(), buf, len);
  if (const int closeErr = fd.reset(); err == 0) err = closeErr;
  if (err != 0) ::unlink(path.c_str());
  return err;
}

/* Chunks from this size on are written by a thread of their own while the
 * digest that names them is computed. */
constexpr size_t kParallelWrite = 1 << 20;

/* A whole-name match of `name` in the folder walk of getFilenameFromRegex. */
bool nameMatches(vuRegex rx, const char *name) {
  int32_t rc = VXEC_OK;
  return vuRegexMatch(rx, name, &rc);
}

/* The outcome of a chunking shared by its two workers: a real failure wins
 * over a quit, then the lowest chunk number. A real failure stops both
 * workers before their next chunk. */
struct ChunkRun {
  std::mutex mux;
  std::atomic<bool> stop{false};
  int32_t rc = VXEC_OK; /* under mux while workers run */
  int32_t at = 0;       /* the chunk of rc */
  std::string why;      /* the reason of rc: a worker's thread cannot leave it */

  bool stopped() const { return stop.load(); }
  void fail(int32_t n, const vu::Status &failed) {
    const int32_t code = failed.code;
    auto rank = [](int32_t c) { return c == VXEC_USER_ABORT ? 1 : 0; };
    std::lock_guard lock(mux);
    if (rc == VXEC_OK || rank(code) < rank(rc) || (rank(code) == rank(rc) && n < at)) {
      rc = code;
      at = n;
      why = failed.reason;
    }
    /* Each worker sees a quit by itself, between its own chunks. */
    if (code != VXEC_USER_ABORT) stop.store(true);
  }
};

/* Writes the encrypted chunk n of `len` bytes at `buf` as "<dir>/<n>_<SHA-1>"
 * and gives its name. The name is the digest of the bytes, so they go to a
 * temporary name first, written by a thread of their own while the digest
 * is computed (for chunks of kParallelWrite bytes and more), and renamed
 * when both are done. A failure with its reason. */
vu::Status writeChunk(const std::string &dir, int32_t n, const uint8_t *buf, size_t len, std::string *name) {
  const std::string tmp = tmpBeside(format("%s/%d_", dir.c_str(), n));
  int writeErr = 0;
  std::thread writer;
  if (len >= kParallelWrite) writer = std::thread([&] { writeErr = writeNew(tmp, buf, len); });
  char sha[41] = {};
  size_t shaLen = sizeof sha;
  const int32_t hashed = ccMemoryHash(buf, len, "sha-1", CC_ENC_HEX, sha, &shaLen);
  if (writer.joinable()) {
    writer.join();
  } else {
    writeErr = writeNew(tmp, buf, len);
  }
  if (hashed != VXEC_OK) {
    const vu::Status failed = vu::failure(hashed, VU_LOG_CRIT, "failed hashing chunk %d: '%s'", n, ccGetError());
    ::unlink(tmp.c_str());
    return failed;
  }
  VU_LOG(VU_LOG_DBUG, "Making: %d_%s", n, sha);
  *name = format("%d_%s", n, sha);
  const std::string path = dir + "/" + *name;
  if (writeErr == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
    writeErr = errno;
    ::unlink(tmp.c_str());
  }
  if (writeErr != 0) {
    return vu::failure(VXEC_CANT_WRITE_FILE, VU_LOG_CRIT, "failed to write %s ec: %d - %s", path.c_str(),
                       errno2vxec(writeErr), errnoText(writeErr).c_str());
  }
  VU_LOG(VU_LOG_DBUG, "Chunk: %s is %ld bytes", path.c_str(), static_cast<long>(len));
  return {};
}

}  // namespace

/* --- Chunks ------------------------------------------------------------------------------------- */

int32_t encryptToChunks(settings *ctx, verpostctx *vc, dbfs *df) {
  if (ctx == nullptr || vc == nullptr || df == nullptr || vc->box == nullptr || vc->box->boxKey == nullptr) {
    return leaveReason(vu::failure(VXEC_PARAMETER_NOT_SET, VU_LOG_CRIT, "missing context, file record or box key"));
  }
  Fd in(::open(vc->tmpFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    const int err = errno;
    return leaveReason(vu::failure(VXEC_CANT_OPEN_FILE, VU_LOG_CRIT, "failed to read open %s: %s", vc->tmpFile.c_str(),
                                   errnoText(err).c_str()));
  }
  const int64_t size = df->fs.size;
  struct stat st {};
  if (fstat(in.get(), &st) != 0 || st.st_size != size) {
    return leaveReason(vu::failure(VXEC_FAILED_TO_COPY, VU_LOG_CRIT, "prepared copy %s is %lld bytes, its record %lld",
                                   vc->tmpFile.c_str(), static_cast<long long>(st.st_size),
                                   static_cast<long long>(size)));
  }
  const int32_t count = chunkCount(size);
  const std::string filePart(df->fs.boxPath.empty() ? df->db.filePart() : df->fs.filePart());
  VU_LOG(VU_LOG_VERB, "filePart: '%s' size: %lld chunkCount: %d", filePart.c_str(), static_cast<long long>(size),
         count);

  const std::string iv(vc->iv());
  const std::string key(vc->box->boxKey);
  ChunkRun run;
  const EngineThreads &threads = threadsOf(ctx);

  /* One worker: the chunks first, first + 2, ... through its own buffer. */
  auto work = [&](int32_t first, uint8_t *buf) {
    for (int32_t n = first; n <= count; n += 2) {
      if (run.stopped()) return;
      if (n > 1 && threads.quit.load()) {
        run.fail(n, vu::failure(VXEC_USER_ABORT, VU_LOG_VERB, "quit: chunking of '%s' stopped before chunk %d of %d",
                                filePart.c_str(), n, count));
        return;
      }
      const int64_t offset = static_cast<int64_t>(n - 1) * static_cast<int64_t>(kChunkPlainSize);
      const size_t want = static_cast<size_t>(chunkPlainBytes(static_cast<uint64_t>(size), n));
      size_t got = 0, len = 0;
      int err = 0;
      std::string error;
      int32_t rc = readEncryptChunk(in.get(), static_cast<off_t>(offset), kChunkAlgo, key.c_str(), iv.c_str(), buf,
                                    want, &got, &err, &len, &error);
      if (err != 0) {
        run.fail(n, vu::failure(VXEC_FAILED_TO_COPY, VU_LOG_CRIT, "failed reading %s errno: %d - %s",
                                vc->tmpFile.c_str(), err, errnoText(err).c_str()));
        return;
      }
      if (rc == VXEC_OK && got < want) {
        run.fail(n, vu::failure(VXEC_FAILED_TO_COPY, VU_LOG_CRIT, "prepared copy %s ended after %lld of %lld bytes",
                                vc->tmpFile.c_str(), static_cast<long long>(offset + static_cast<int64_t>(got)),
                                static_cast<long long>(size)));
        return;
      }
      if (rc != VXEC_OK) {
        run.fail(n, vu::failure(rc, VU_LOG_CRIT, "Failed encrypting data chunk %d: %s", n, error.c_str()));
        return;
      }
      /* A chunk waits while it would eat into the reserve of the upload
       * folder's file system (told once; the wait ends on quit). */
      if (!waitForRoom(ctx, vc->myUpDir, len)) {
        run.fail(n, vu::failure(VXEC_USER_ABORT, VU_LOG_VERB, "quit while chunk %d waited for room", n));
        return;
      }
      std::string name;
      if (const vu::Status written = writeChunk(vc->myUpDir, n, buf, len, &name); !written.ok()) {
        run.fail(n, written);
        return;
      }
      if (n == 1) {
        vc->chunk1 = name;
        vc->fullChunk1Path = vc->myUpDir + "/" + name;
      }
    }
  };

  /* Two buffers of a chunk and a padding block each. Chunks are encrypted
   * independently, so two workers share the file: this thread takes the
   * odd chunks, a helper the even ones. */
  std::unique_ptr<uint8_t[]> bufs[2];
  bufs[0].reset(new uint8_t[kChunkBufferSize]);
  std::thread helper;
  if (count > 1) {
    bufs[1].reset(new uint8_t[kChunkBufferSize]);
    helper = std::thread([&] {
      vuThreadSetName("chunks");
      work(2, bufs[1].get());
    });
  }
  work(1, bufs[0].get());
  if (helper.joinable()) helper.join();

  if (run.rc == VXEC_OK) {
    /* A copy that grew while it was cut does not match its record either. */
    uint8_t extra = 0;
    size_t got = 0;
    if (readUpTo(in.get(), &extra, 1, &got, false, static_cast<off_t>(size)) == 0 && got > 0) {
      run.fail(count + 1, vu::failure(VXEC_FAILED_TO_COPY, VU_LOG_CRIT, "prepared copy %s grew past %lld bytes",
                                      vc->tmpFile.c_str(), static_cast<long long>(size)));
    }
  }
  return leaveReason(vu::Status(run.rc, run.why));
}

int32_t decryptFromChunks(const char *inDir, const char *outFile, const char *key, const char *algo, const char *iv) {
  if (inDir == nullptr || outFile == nullptr || key == nullptr || algo == nullptr || iv == nullptr ||
      !vuIsDir(inDir)) {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_CRIT, "missing argument or no chunk folder: %s",
                                   inDir != nullptr ? inDir : "(null)"));
  }
  VU_LOG(VU_LOG_VERB, "inDir: %s outFile: %s", inDir, outFile);
  const std::string outDir = takeText(vuDirName(outFile));
  if (!outDir.empty() && !vuIsDir(outDir.c_str())) {
    VU_LOG(VU_LOG_VERB, "it seems box was removed");
    return VXEC_BOX_FOLDER_GONE;
  }
  /* Joined beside the target and renamed onto it; not flushed, since the
   * chunks it is joined from stay where they are. */
  vu::TemporaryFile out(outFile);
  if (const vu::FileStatus opened = out.open(0666); !opened.ok()) {
    return leaveReason(vu::failure(opened.code, VU_LOG_CRIT, "failed to create %s - ec: %d %s", outFile, opened.code,
                                   opened.reason.c_str()));
  }

  int64_t written = 0;
  /* The reason of a failed write, noted by the pipe's writer thread and
   * read once the pipe has finished. */
  std::string writeWhy;
  ChunkPipe pipe(
      [&](ChunkPipe::Slot &slot) -> int32_t {
        if (const int err = writeAll(out.fd(), slot.buf.get(), slot.len); err != 0) {
          writeWhy = format("failed to write to %s ec: %d - %s", outFile, errno2vxec(err), errnoText(err).c_str());
          return VXEC_CANT_OPEN_FILE;
        }
        written += static_cast<int64_t>(slot.len);
        return VXEC_OK;
      },
      true);

  int32_t rc = VXEC_OK;
  std::string why; /* the reason of rc */
  for (int32_t n = 1;; ++n) {
    int32_t code = VXEC_OK;
    const std::string pattern = format("%d_.*", n);
    clearReason();
    const std::string chunk = takeText(getFilenameFromRegex(inDir, pattern.c_str(), &code));
    if (code != VXEC_OK) {
      rc = code;
      why = failureFromLastError(code, format("failed to open %s", inDir).c_str()).reason;
      break;
    }
    if (chunk.empty()) {
      VU_LOG(VU_LOG_VERB, "Done, no file for index %d found.", n);
      break;
    }
    struct stat st {};
    if (::stat(chunk.c_str(), &st) != 0) {
      const int err = errno;
      rc = errno2vxec(err);
      why = format("failed to open %s: %s", chunk.c_str(), errnoText(err).c_str());
      ::unlink(chunk.c_str());
      break;
    }
    if (st.st_size == 0) {
      VU_LOG(VU_LOG_VERB, "Aborting because of sizeless file: %s", chunk.c_str());
      ::unlink(chunk.c_str());
      break;
    }
    if (st.st_size > static_cast<off_t>(kChunkBufferSize)) {
      VU_LOG(VU_LOG_VERB, "Aborting because of excessive size: %ld of file:%s", static_cast<long>(st.st_size),
             chunk.c_str());
      break;
    }
    ChunkPipe::Slot *slot = pipe.acquire();
    if (slot == nullptr) break;
    Fd in(::open(chunk.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) {
      const int err = errno;
      rc = errno2vxec(err);
      why = format("failed to open %s: %s", chunk.c_str(), errnoText(err).c_str());
      ::unlink(chunk.c_str());
      break;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    size_t got = 0;
    if (const int err = readUpTo(in.get(), slot->buf.get(), size, &got, true); err != 0) {
      rc = VXEC_FAILED_TO_COPY;
      why = format("failed reading %s errno: %d - %s", chunk.c_str(), err, errnoText(err).c_str());
      break;
    }
    if (got < size) {
      VU_LOG(VU_LOG_WARN, "read bytes: %ld but size: %ld", static_cast<long>(got), static_cast<long>(size));
    }
    std::string error;
    size_t plainLen = 0;
    rc = decryptChunk(algo, key, iv, slot->buf.get(), got, &plainLen, &error);
    if (rc != VXEC_OK) {
      why = format("failed to decrypt %s: '%s'", chunk.c_str(), error.c_str());
      ::unlink(chunk.c_str());
      break;
    }
    slot->len = plainLen;
    slot->num = n;
    pipe.submit(slot);
  }
  const int32_t drained = pipe.finish();
  if (drained != VXEC_OK && rc == VXEC_OK) {
    rc = drained;
    why = writeWhy;
  }
  if (rc == VXEC_OK) {
    if (const vu::FileStatus placed = out.commit(vu::FileSync::None); !placed.ok()) {
      rc = placed.code;
      why = format("failed to create %s - ec: %d %s", outFile, rc, placed.reason.c_str());
    }
  }
  VU_LOG(VU_LOG_VERB, "Closed outfile: %s size: %lld", outFile, static_cast<long long>(written));
  if (rc != VXEC_OK) VU_LOG(VU_LOG_VERB, "Error code: %d removing outfile: %s", rc, outFile);
  return leaveReason(vu::Status(rc, why));
}

char *getFilenameFromRegex(const char *folderPath, const char *pattern, int32_t *code) {
  int32_t rc = VXEC_OK;
  char *found = nullptr;
  auto done = [&](int32_t result) {
    if (code != nullptr) *code = result;
    return found;
  };
  if (folderPath == nullptr || pattern == nullptr) return done(VXEC_PARAMETER_NOT_SET);
  VU_LOG(VU_LOG_DBUG, "folderPath: '%s' pattern: %s", folderPath, pattern);
  if (!vuIsDir(folderPath)) return done(VXEC_FILE_NOT_FOUND);
  vuRegex rx = vuRegexNew(pattern, VUREGEX_NULL, &rc);
  if (rx == nullptr) {
    return done(leaveReason(vu::failure(rc, VU_LOG_CRIT, "Failed to create regex pattern from %s", pattern)));
  }
  /* The names as they are on disk, so that the path found opens as it is. */
  std::unique_ptr<DIR, DirCloser> dir(opendir(folderPath));
  if (dir == nullptr) {
    rc = errno2vxec(errno);
    VU_LOG(VU_LOG_VERB, "Failed to walk folder %s - ec: %d", folderPath, rc);
    vuRegexFree(rx);
    return done(rc);
  }
  for (;;) {
    errno = 0;
    const dirent *entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        rc = errno2vxec(errno);
        VU_LOG(VU_LOG_VERB, "Failed to walk folder %s - ec: %d", folderPath, rc);
      }
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    if (!nameMatches(rx, entry->d_name)) continue;
    found = vuStrDup(format("%s/%s", folderPath, entry->d_name).c_str());
    break;
  }
  vuRegexFree(rx);
  if (rc != VXEC_OK) {
    free(found);
    found = nullptr;
  }
  return done(rc);
}

/* --- Permissions, dates, checksums -------------------------------------------------------------- */

bool equalKxbFilePerms(uint32_t perms1, uint32_t perms2) {
  const bool set1 = (perms1 & PermNixSet) != 0;
  const bool set2 = (perms2 & PermNixSet) != 0;
  if (set1 != set2) return false;
  if (!set1) return true;
  return (perms1 & PermExec) == (perms2 & PermExec);
}

int32_t setFilePerms(settings *ctx, const char *boxPath, uint32_t dbPerms) {
  if (ctx == nullptr || boxPath == nullptr) return VXEC_PARAMETER_NOT_SET;
  VU_LOG(VU_LOG_VERB, "boxPath: %s dbPerms: %x", boxPath, dbPerms);
  const std::string path = boxFullPath(ctx, boxPath, false);
  /* lstat: a link is no regular file, and chmod would reach its target. */
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      VU_LOG(VU_LOG_VERB, "Ignoring non file %s", path.c_str());
      return VXEC_OK;
    }
    return leaveReason(vu::failure(errno2vxec(err), VU_LOG_WARN, "Couldn't stat %s: %s", path.c_str(),
                                   errnoText(err).c_str()));
  }
  if (!S_ISREG(st.st_mode)) {
    VU_LOG(VU_LOG_VERB, "Ignoring non file %s", path.c_str());
    return VXEC_OK;
  }
  const mode_t oldAttrs = st.st_mode & 07777;
  const mode_t newAttrs = (dbPerms & PermExec) != 0 ? (oldAttrs | 0111) : (oldAttrs & ~static_cast<mode_t>(0111));
  VU_LOG(VU_LOG_DBUG, "oldAttrs: %o newAttrs: %o", static_cast<unsigned>(oldAttrs), static_cast<unsigned>(newAttrs));
  if (newAttrs != oldAttrs && ::chmod(path.c_str(), newAttrs) != 0) {
    const int err = errno;
    return leaveReason(vu::failure(VXEC_CANT_WRITE_FILE, VU_LOG_WARN, "Couldn't chmod %s. errno: %d - %s",
                                   path.c_str(), err, errnoText(err).c_str()));
  }
  return VXEC_OK;
}

uint32_t getFilePerms(const char *fullPath, uint32_t dbPerms) {
  VU_LOG(VU_LOG_VERB, "dbPerms in: %x", dbPerms);
  uint32_t perms = dbPerms & ~static_cast<uint32_t>(PermFile | PermFolder);
  if (fullPath != nullptr && vuIsDir(fullPath)) {
    perms |= PermFolder;
  } else {
    perms |= PermFile;
    if (fullPath != nullptr && vuIsExecutable(fullPath)) {
      perms |= PermExec;
    } else {
      perms &= ~static_cast<uint32_t>(PermExec);
    }
  }
  perms |= PermNixSet;
  VU_LOG(VU_LOG_VERB, "dbPerms out: %x", perms);
  return perms;
}

int32_t setModDate(settings *ctx, const char *modDate, const char *filePath, bool absolutePath) {
  if (ctx == nullptr || modDate == nullptr || filePath == nullptr) return VXEC_PARAMETER_NOT_SET;
  struct tm tm {};
  const char *end = strptime(modDate, "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "modification date '%s' of %s does not parse",
                                   modDate, filePath));
  }
  const std::string path = boxFullPath(ctx, filePath, absolutePath);
  return vuFileSetUtcTime(path.c_str(), static_cast<sec_t>(timegm(&tm)));
}

char *getModDate(const char *fullPath) {
  if (fullPath == nullptr) return nullptr;
  int32_t rc = VXEC_OK;
  const time_t when = static_cast<time_t>(vuFileUtcTime(fullPath, &rc));
  if (rc != VXEC_OK) return nullptr;
  struct tm tm {};
  if (gmtime_r(&when, &tm) == nullptr) return nullptr;
  char text[20];
  if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) != 19) return nullptr;
  return vuStrDup(text);
}

int64_t getLocalFileAge(const char *fullPath) {
  if (fullPath == nullptr) return 0;
  int32_t rc = VXEC_OK;
  return vuFileUtcTime(fullPath, &rc);
}

char *getChkSum(settings *ctx, const char *filePath, bool absolutePath) {
  if (ctx == nullptr || filePath == nullptr) return nullptr;
  const std::string path = boxFullPath(ctx, filePath, absolutePath);
  if (!vuIsFile(path.c_str())) return nullptr;
  return tkSha1FileCtx(&ctx->tk, path.c_str());
}

/* --- Paths ------------------------------------------------------------------------------------- */

namespace {

/* A single path component that stays inside the folder it is joined to. */
bool isPlainName(const char *name) {
  return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0;
}

}  // namespace

char *getCachePath(settings *ctx, const char *uid, const char *objName) {
  if (ctx == nullptr || !isPlainName(uid) || !isPlainName(objName)) {
    leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_CRIT, "no cache path for uid '%s' object '%s'",
                            uid != nullptr ? uid : "(null)", objName != nullptr ? objName : "(null)"));
    return nullptr;
  }
  const std::string folder = format("%s/%s/%.2s", configOf(ctx).cacheDir.c_str(), uid, objName);
  if (!vuIsDir(folder.c_str())) {
    VU_LOG(VU_LOG_VERB, "creating cache folder '%s'", folder.c_str());
    if (const int32_t rc = vuMkdir(folder.c_str(), 0755, true); rc != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "failed creating '%s' ec: %d", folder.c_str(), rc);
    }
  } else {
    VU_LOG(VU_LOG_VERB, "using cache folder '%s'", folder.c_str());
  }
  return vuStrDup((folder + "/" + objName).c_str());
}

char *getRestorePath(settings *ctx, const char *uid, int64_t versionId, const char *filePath, bool createDir) {
  if (ctx == nullptr || !isPlainName(uid)) return nullptr;
  static const char *const sql =
      "select v.id from versions v join versions t on t.fileId = v.fileId where t.id = ? order by v.microtime";
  int32_t number = 0;
  {
    Query q(threadDb(ctx), &sql);
    q.bind(versionId);
    while (q.row()) {
      ++number;
      if (q.int64(0) == versionId) break;
    }
  }

  const std::string uidFolder = format("%s/%s", configOf(ctx).restoreDir.c_str(), uid);
  std::string path = format("%s/%lld", uidFolder.c_str(), static_cast<long long>(versionId));
  if (createDir) {
    for (const std::string *folder : {&uidFolder, static_cast<const std::string *>(&path)}) {
      if (const int32_t rc = vuMkdir(folder->c_str(), 0755, false); rc != VXEC_OK) {
        VU_LOG(VU_LOG_WARN, "failed creating '%s' ec: %d", folder->c_str(), rc);
      }
    }
  }
  if (filePath != nullptr) {
    const char *base = vuBaseName(filePath);
    const char *ext = vuFileExtension(base);
    if (ext != nullptr) {
      path += format("/%.*s_%d.%s", static_cast<int>(ext - 1 - base), base, number, ext);
    } else {
      path += format("/%s_%d", base, number);
    }
  }
  return vuStrDup(path.c_str());
}

bool parseFilePath(settings *ctx, parsedPath *pp, bool doComplain) {
  if (ctx == nullptr || pp == nullptr) return false;
  const std::string &fullPath = pp->fullPath;
  VU_LOG(VU_LOG_VERB, "fullpath: %s", fullPath.c_str());
  const std::string root = boxRoot(ctx);
  if (root.empty() || fullPath.size() <= root.size() + 1 || fullPath[root.size()] != '/') return false;
  EngineConfig &config = configOf(ctx);
  if (config.fsHasCase) {
    if (fullPath.compare(0, root.size(), root) != 0) return false;
  } else {
    const std::string head = takeText(vuUtf8ToLower(fullPath.substr(0, root.size()).c_str()));
    if (head != takeText(vuUtf8ToLower(root.c_str()))) return false;
  }
  const std::string boxPath = fullPath.substr(root.size() + 1);

  size_t from = 0;
  while (from <= boxPath.size()) {
    size_t slash = boxPath.find('/', from);
    if (slash == std::string::npos) slash = boxPath.size();
    const std::string part = boxPath.substr(from, slash - from);
    from = slash + 1;
    if (part.empty()) continue;
    VU_LOG(VU_LOG_DBUG, "Checking part: '%s'", part.c_str());
    int32_t rc = VXEC_OK;
    if (vuRegexMatch(config.ignoreMatchRx, part.c_str(), &rc)) {
      VU_LOG(VU_LOG_VERB, "ignoring %s.", boxPath.c_str());
      return false;
    }
    if (vuRegexFind(config.invalidFileFindRx, part.c_str(), &rc)) {
      VU_LOG(VU_LOG_VERB, "ignoring invalid %s.", boxPath.c_str());
      if (doComplain) {
        eJsnNew();
        eJsnStr(ctx, "name", boxPath.c_str());
        aevPushText(ctx, kEventWarning, VXEC_INVALID_PATH_NAME, eJsnOut());
        eJsnFree();
      }
      return false;
    }
    VU_LOG(VU_LOG_DBUG, "Approved: '%s'", part.c_str());
  }

  const size_t slash = boxPath.find('/');
  pp->boxPath = boxPath;
  pp->boxName = boxPath.substr(0, slash);
  pp->filePart = slash == std::string::npos ? std::string() : boxPath.substr(slash + 1);
  pp->folderPart = vu::folderPart(pp->filePart);
  VU_LOG(VU_LOG_VERB, "boxPath: %s boxName: %s filePart: %s folderPart: %s from: %s", pp->boxPath.c_str(),
         pp->boxName.c_str(), slash == std::string::npos ? "(null)" : pp->filePart.c_str(), pp->folderPart.c_str(),
         fullPath.c_str());
  return true;
}

}  // namespace kx
