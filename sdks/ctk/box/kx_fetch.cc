/*
 * Chunk fetching and the joined output (kx_fetch.h): the file request of
 * one chunk received into a chunk buffer and judged, the fetchers of a
 * version, the joiner and its record, and the chunk files of a download
 * folder.
 */
#include "kx_fetch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cc_cipher.h"
#include "cc_conventions.h"

#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_remote.h"
#include "kx_proto.h"
#include "tk_http.h"
#include "tk_proto.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

ReceivedBytes &ReceivedBytes::operator=(ReceivedBytes &&other) noexcept {
  if (this != &other) {
    release();
    shown_ = std::exchange(other.shown_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void ReceivedBytes::release() {
  if (shown_ != nullptr && bytes_ != 0) shown_->addReceiving(-bytes_);
  shown_ = nullptr;
  bytes_ = 0;
}

namespace {

using Text = vu::UniqueText;

/* Bytes handed to one write(2), and decrypted and hashed at a time while
 * joining: writes of whole chunks cost the kernel many times more per byte
 * than writes of pieces that stay in the processor's cache. */
constexpr size_t kPiece = 256 * 1024;

/* Writes `len` bytes at `data` to `fd` piece by piece; 0 or the errno. */
int writePieces(int fd, const uint8_t *data, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, data + done, std::min(kPiece, len - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

/* Writes `len` bytes at `data` to `fd` at `offset`, piece by piece; 0 or
 * the errno. */
int pwritePieces(int fd, const uint8_t *data, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pwrite(fd, data + done, std::min(kPiece, len - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

/* Writes a fetched chunk under its final name in one step: a file that has
 * the name is whole, whenever the process dies. Not flushed: a chunk lost
 * with the machine is fetched again, and one that comes back damaged fails
 * its name's SHA-1 when it is joined. A failure leaves its reason. */
int32_t writeChunkFile(const std::string &inDir, int32_t num, const std::string &digest, const uint8_t *data,
                       size_t len, std::string *path) {
  *path = inDir + "/" + std::to_string(num) + "_" + digest;
  const std::string part = inDir + "/." + std::to_string(num) + "_" + digest + ".part";
  const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    const int err = errno;
    return leaveReason(
        vu::failure(errno2vxec(err), VU_LOG_CRIT, "Failed to write %s: %s", path->c_str(), strerror(err)));
  }
  int err = writePieces(fd, data, len);
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(part.c_str(), path->c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(part.c_str());
    /* A failure on this machine, told as such (updateProviderStatus). */
    return leaveReason(vu::failure(VXEC_CANT_WRITE, VU_LOG_CRIT, "Failed to write %s errno: %d - %s", path->c_str(),
                                   err, strerror(err)));
  }
  VU_LOG(VU_LOG_VERB, "Wrote %s", path->c_str());
  return VXEC_OK;
}

std::string hexOf(const uint8_t *raw, size_t len) {
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    text += hex[raw[i] >> 4];
    text += hex[raw[i] & 15];
  }
  return text;
}

/* What a fetch's sink does with each piece: the answer's SHA-1, and the
 * count of bytes under way that the instance shows (the download in
 * progress), which the fetch gives back when it ends, but for a chunk that
 * came: its bytes go with the chunk (Fetched::received). */
struct PieceSink {
  explicit PieceSink(DownloadInProgress &shown) : downloading(shown) {}
  ~PieceSink() { downloading.addReceiving(-counted); }
  PieceSink(const PieceSink &) = delete;
  PieceSink &operator=(const PieceSink &) = delete;

  CryptoPP::SHA1 sha;
  DownloadInProgress &downloading;
  int64_t counted = 0;
};

/* The sink's onBytes of a fetch: each piece into the answer's SHA-1 while it
 * is in the processor's cache and into the bytes under way; a piece at
 * offset 0 starts afresh (the answer comes again). */
int hashPiece(void *user, const uint8_t *data, size_t offset, size_t len) {
  auto *sink = static_cast<PieceSink *>(user);
  int64_t delta = static_cast<int64_t>(len);
  if (offset == 0) {
    sink->sha.Restart();
    delta -= sink->counted;
    sink->counted = 0;
  }
  sink->sha.Update(data, len);
  sink->counted += static_cast<int64_t>(len);
  sink->downloading.addReceiving(delta);
  return 0;
}

ChunkBuffer newChunkBuffer() { return ChunkBuffer(new uint8_t[kAnswerRoom + 1]); }

/* A fresh transformation of `cipher` for one chunk and its block size. */
int32_t chunkTransform(const ChunkCipher &cipher, bool encrypt, std::unique_ptr<CryptoPP::StreamTransformation> *st,
                       size_t *bs) {
  size_t keySize = 0;
  uint8_t keyBytes[64];
  uint8_t ivBytes[32];
  CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme bps;
  int32_t rc = getCipherComps(cipher.algo.c_str(), cipher.key.c_str(), cipher.iv.c_str(), CC_PAD_PKCS, encrypt, st,
                              nullptr, bs, &keySize, keyBytes, ivBytes, &bps);
  memset(keyBytes, 0, sizeof keyBytes);
  if (rc == VXEC_OK && (*st == nullptr || *bs == 0 || *bs > 32 || kPiece % *bs != 0)) rc = VXEC_INVALID_PARAMETER;
  return rc;
}

/* Encrypts the `len` plain bytes of one chunk at `buf` in place, padded
 * (PKCS#7: a whole block onto an exact multiple; `buf` has room for it);
 * *cipherLen: the encrypted bytes. */
int32_t encryptChunk(const ChunkCipher &cipher, uint8_t *buf, size_t len, size_t *cipherLen) {
  *cipherLen = 0;
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  size_t bs = 0;
  if (const int32_t rc = chunkTransform(cipher, true, &st, &bs); rc != VXEC_OK) return rc;
  const size_t pad = bs - len % bs;
  memset(buf + len, static_cast<int>(pad), pad);
  try {
    st->ProcessData(buf, buf, len + pad);
  } catch (const std::exception &e) {
    return leaveReason(
        vu::failure(VXEC_GENERAL, VU_LOG_CRIT, "failed to encrypt a chunk: %s", nuvacor::exceptionText(e)));
  }
  *cipherLen = len + pad;
  return VXEC_OK;
}

}  // namespace

int32_t decryptChunk(const ChunkCipher &cipher, uint8_t *buf, size_t len, size_t *plainLen) {
  *plainLen = 0;
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  size_t bs = 0;
  int32_t rc = chunkTransform(cipher, false, &st, &bs);
  if (rc != VXEC_OK) return rc;
  if (len == 0 || len % bs != 0) return VXEC_GENERAL;
  try {
    st->ProcessData(buf, buf, len);
  } catch (const std::exception &e) {
    return leaveReason(vu::failure(VXEC_GENERAL, VU_LOG_CRIT, "%s", nuvacor::exceptionText(e)));
  }
  const size_t pad = buf[len - 1];
  bool good = pad >= 1 && pad <= bs;
  for (size_t i = 1; good && i <= pad; ++i) good = buf[len - i] == pad;
  if (!good) return VXEC_GENERAL;
  *plainLen = len - pad;
  return VXEC_OK;
}

uint64_t chunkBytes(uint64_t plainSize, int32_t num) {
  if (num < 1 || num > chunkCount(static_cast<int64_t>(plainSize))) return 0;
  return (chunkPlainBytes(plainSize, num) / 16 + 1) * 16;
}

const char *checksumHeader(const tkKvList *headers) {
  for (const tkKvList *item = headers; item != nullptr; item = item->next) {
    if (item->key != nullptr && strcasecmp(item->key, "Check-Sum") == 0) return item->val;
  }
  return nullptr;
}

namespace {

/* A reply that is no chunk: the failure's code and reason. */
ChunkReply refused(vu::Status failure) {
  ChunkReply out;
  out.rc = failure.code;
  out.why = std::move(failure.reason);
  return out;
}

}  // namespace

ChunkReply judgeChunkReply(const std::string &url, const char *body, size_t length, const tkKvList *headers,
                           const std::string *digest, const dlReq *req, int32_t num) {
  ChunkReply out;
  if (body == nullptr || length == 0) {
    out.empty = true;
    return out;
  }
  const char *checksum = checksumHeader(headers);
  if (!vuStrEmpty(checksum)) {
    std::string actual;
    if (digest != nullptr) {
      actual = *digest;
    } else if (Text taken(tkSha1Mem(body, length)); taken != nullptr) {
      actual = taken.get();
    }
    if (actual.empty() || strcasecmp(actual.c_str(), checksum) != 0) {
      return refused(vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN,
                                 "chunk %d of %s does not match its checksum: specified %s, actual %s", num,
                                 req->objectName.c_str(), checksum, actual.c_str()));
    }
    const uint64_t expected = chunkBytes(req->size, num);
    if (length != expected) {
      return refused(vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN,
                                 "chunk %d of %s has the wrong size: %lu bytes, not %llu", num,
                                 req->objectName.c_str(), static_cast<unsigned long>(length),
                                 static_cast<unsigned long long>(expected)));
    }
    out.digest = actual;
    return out;
  }
  if (body[0] == '{') {
    int32_t parseRc = VXEC_OK;
    vu::UniqueJson reply(vuJsonParseLimited(body, kMaxBoxReplyBytes, &parseRc));
    if (reply == nullptr) {
      return refused(vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN, "Unable to parse JSON from '%s' Response '%.*s'",
                                 url.c_str(), static_cast<int>(length < 256 ? length : 256), body));
    }
    out.boxError = true;
    out.status = parseStatus(reply.get());
    int32_t descRc = VXEC_OK;
    const char *desc = vuJsonKeyStr(reply.get(), "desc", &descRc);
    out.desc = desc == nullptr ? "" : desc;
    return out;
  }
  return refused(vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN, "Did not get a header for checksum of chunk %d of %s",
                             num, req->objectName.c_str()));
}

Fetched fetchChunk(settings *ctx, const boxCreds *box, const dlReq *req, int32_t num, ChunkBuffer buffer) {
  Fetched out;
  std::string request;
  {
    vu::UniqueJson json(vuJsonStart(true));
    int32_t rc = getPostObj(ctx, json.get(), box, "requestFile");
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "objectName", req->objectName.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "chunkNum", num);
    const char *text = nullptr;
    if (rc == VXEC_OK) rc = vuJsonWrite(json.get(), &text);
    if (rc != VXEC_OK) {
      out.rc = rc;
      return out;
    }
    request = text;
  }
  tkKvList *first = nullptr;
  out.rc = newKvList(&first, "data", request.c_str());
  tk::UniqueKvList form(first);
  if (out.rc != VXEC_OK) return out;
  if (buffer == nullptr) buffer = newChunkBuffer();
  const std::string url = boxEndpoint(box->urlSl);
  PieceSink pieces(remoteOf(ctx).downloading);
  tkBodySink sink{buffer.get(), kAnswerRoom, hashPiece, &pieces, 0, 0};
  tkKvList *headerList = nullptr;
  const msec_t started = vuTimeMs();
  out.rc = doRequestIntoSink(&ctx->tk, ctx->tk.prx, url.c_str(), form.get(), &sink, &headerList, nullptr, nullptr);
  tk::UniqueKvList headers(headerList);
  const size_t length = sink.length;
  buffer[length] = 0;
  out.body = std::move(buffer);
  if (out.rc != VXEC_OK) {
    /* The toolkit's reason, kept with the fetch: its thread may be one of
     * the fetchers, not the one that decides. */
    out.why = failureFromLastError(out.rc, ("no chunk " + std::to_string(num) + " from " + url).c_str()).reason;
    return out;
  }
  const msec_t elapsed = vuTimeMs() - started;
  if (length > 0 && elapsed > 0) {
    VU_LOG(VU_LOG_VERB, "Downloaded %ld bytes at rate %dkB/s", static_cast<long>(length),
           static_cast<int>(static_cast<int64_t>(length) / elapsed));
  }
  uint8_t raw[CryptoPP::SHA1::DIGESTSIZE];
  pieces.sha.Final(raw);
  const std::string digest = hexOf(raw, sizeof raw);
  const auto *body = reinterpret_cast<const char *>(out.body.get());
  ChunkReply reply = judgeChunkReply(url, body, length, headers.get(), &digest, req, num);
  out.rc = reply.rc;
  if (out.rc != VXEC_OK) out.why = std::move(reply.why);
  out.empty = reply.empty;
  if (reply.boxError) {
    out.boxError = true;
    out.status = reply.status;
    out.desc = std::move(reply.desc);
    out.rc = VXEC_GENERAL;
  }
  if (out.rc != VXEC_OK || out.empty || out.boxError) return out;
  out.digest = std::move(reply.digest);
  out.len = length;
  out.received = ReceivedBytes(&pieces.downloading, std::exchange(pieces.counted, 0));
  return out;
}

int32_t keepChunkFile(const std::string &inDir, int32_t num, Fetched &f, const ChunkCipher &cipher) {
  if (f.rc != VXEC_OK || f.empty || f.boxError || f.decryptRc != VXEC_OK || f.body == nullptr) return VXEC_OK;
  if (f.decrypted) {
    size_t len = 0;
    if (const int32_t rc = encryptChunk(cipher, f.body.get(), f.len, &len); rc != VXEC_OK) return rc;
    f.len = len;
    f.decrypted = false;
  }
  if (f.len == 0) return VXEC_OK;
  std::string path;
  return writeChunkFile(inDir, num, f.digest, f.body.get(), f.len, &path);
}

/* --- Fetching ahead ------------------------------------------------------------------------------ */

FetchAhead::FetchAhead(settings *ctx, const boxCreds *box, const dlReq *req, ChunkCipher cipher,
                       std::vector<int32_t> wanted)
    : ctx_(ctx), box_(box), req_(req), cipher_(std::move(cipher)), wanted_(std::move(wanted)) {
  const size_t threads = std::min(kFetchWindow, wanted_.size());
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Fetched FetchAhead::take(int32_t num) {
  std::unique_lock lock(mux_);
  cv_.wait(lock, [&] { return done_.count(num) != 0; });
  Fetched f = std::move(done_[num]);
  done_.erase(num);
  ++taken_;
  if (f.rc == VXEC_OK && !f.empty) {
    /* The provider serves this version: fetch ahead from now on. */
    window_ = kFetchWindow;
  } else {
    /* The caller stops at this one: no further number goes out. */
    stopped_ = true;
  }
  cv_.notify_all();
  return f;
}

void FetchAhead::recycle(ChunkBuffer buffer) {
  if (buffer == nullptr) return;
  std::lock_guard lock(mux_);
  spare_.push_back(std::move(buffer));
}

void FetchAhead::stop() {
  {
    std::lock_guard lock(mux_);
    stopped_ = true;
  }
  cv_.notify_all();
  for (std::thread &t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  /* Fetched but never taken: kept for the next run, which fetches again
   * what is not kept. */
  for (auto &[num, f] : done_) {
    clearReason();
    if (const int32_t rc = keepChunkFile(req_->inDir, num, f, cipher_); rc != VXEC_OK) {
      VU_LOG(VU_LOG_WARN, "chunk %d of %s is not kept for the next run (ec: %d)%s", num, req_->objectName.c_str(), rc,
             because(failureFromLastError(rc)).c_str());
    }
  }
  done_.clear();
}

void FetchAhead::work() {
  vuThreadSetName("fetch");
  for (;;) {
    int32_t num = 0;
    ChunkBuffer buffer;
    {
      std::unique_lock lock(mux_);
      cv_.wait(lock, [&] { return stopped_ || next_ >= wanted_.size() || next_ < taken_ + window_; });
      if (stopped_ || next_ >= wanted_.size()) return;
      num = wanted_[next_++];
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    Fetched f = fetchChunk(ctx_, box_, req_, num, std::move(buffer));
    if (f.rc == VXEC_OK && !f.empty && !f.boxError) {
      /* Decrypted here, side by side with the other fetchers, so that the
       * download thread only writes and hashes the plain bytes. */
      size_t plainLen = 0;
      clearReason();
      const vu::Status opened = failureFromLastError(decryptChunk(cipher_, f.body.get(), f.len, &plainLen));
      f.decryptRc = opened.code;
      f.decryptWhy = opened.reason;
      f.decrypted = f.decryptRc == VXEC_OK;
      if (f.decrypted) f.len = plainLen;
    }
    {
      std::lock_guard lock(mux_);
      done_[num] = std::move(f);
    }
    cv_.notify_all();
  }
}

/* --- Joining ------------------------------------------------------------------------------------- */

namespace {

/* Reads `len` bytes at `offset` of `fd`; false when fewer are there. */
bool preadAll(int fd, uint8_t *data, size_t len, uint64_t offset) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = pread(fd, data + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Joiner::Joiner(std::string algo, std::string key, std::string iv, uint64_t plainSize)
    : cipher_{std::move(algo), std::move(key), std::move(iv)},
      plainSize_(plainSize),
      count_(chunkCount(static_cast<int64_t>(plainSize))) {}

Joiner::~Joiner() {
  if (fd_ >= 0) close(fd_);
  if (recordFd_ >= 0) close(recordFd_);
}

int32_t Joiner::open(const std::string &inDir) {
  path_ = inDir + "/" + kJoinedName;
  const std::string recordPath = inDir + "/" + kJoinedRecordName;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return errno2vxec(errno);
  struct stat st {};
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    /* Placed or cached under another name: that file is not ours to write. */
    VU_LOG(VU_LOG_VERB, "starting %s afresh", path_.c_str());
    close(fd_);
    unlink(path_.c_str());
    unlink(recordPath.c_str());
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return errno2vxec(errno);
  }
  resume(recordPath);
  recordFd_ = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (recordFd_ < 0) {
    const int err = errno;
    close(fd_);
    fd_ = -1;
    errno = err;
    return errno2vxec(err);
  }
  return VXEC_OK;
}

int32_t Joiner::openAt(const std::string &path) {
  path_ = path;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  return fd_ >= 0 ? VXEC_OK : errno2vxec(errno);
}

/* Takes the chunks the record names into the size and SHA-1 while their
 * plain bytes in the output, encrypted again, match the names: a record
 * line may outlive bytes lost with the machine, and bytes may be damaged
 * on the disk. The record is cut before the first chunk that fails. */
void Joiner::resume(const std::string &recordPath) {
  std::string text;
  if (vu::Fd in(::open(recordPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)); in.get() >= 0) {
    char chunk[4096];
    for (ssize_t n; (n = read(in.get(), chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
  }
  size_t kept = 0;
  std::vector<uint8_t> plain;
  std::vector<uint8_t> cipher(kPiece);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    const int32_t num = joined_ + 1;
    const std::string prefix = std::to_string(num) + "_";
    const uint64_t len = chunkPlainBytes(plainSize_, num);
    if (num > count_ || line.size() != prefix.size() + 40 || line.compare(0, prefix.size(), prefix) != 0) break;
    if (plain.empty()) plain.resize(kAnswerRoom);
    if (!preadAll(fd_, plain.data(), len, static_cast<uint64_t>(num - 1) * kChunkPlainSize)) break;
    std::unique_ptr<CryptoPP::StreamTransformation> st;
    size_t bs = 0;
    if (chunkTransform(cipher_, true, &st, &bs) != VXEC_OK) break;
    /* PKCS#7: a whole block of padding onto an exact multiple. */
    const size_t pad = bs - len % bs;
    memset(plain.data() + len, static_cast<int>(pad), pad);
    CryptoPP::SHA1 sha;
    bool ok = true;
    for (size_t done = 0; ok && done < len + pad;) {
      const size_t n = std::min(kPiece, len + pad - done);
      try {
        st->ProcessData(cipher.data(), plain.data() + done, n);
      } catch (const std::exception &) {
        ok = false;
        break;
      }
      sha.Update(cipher.data(), n);
      done += n;
    }
    uint8_t raw[CryptoPP::SHA1::DIGESTSIZE];
    sha.Final(raw);
    if (!ok || strcasecmp(hexOf(raw, sizeof raw).c_str(), line.c_str() + prefix.size()) != 0) {
      VU_LOG(VU_LOG_WARN, "chunk %d of %s does not match its record; fetched again", num, path_.c_str());
      break;
    }
    absorb(plain.data(), len);
    ++joined_;
    at = end + 1;
    kept = at;
  }
  if (kept != text.size()) {
    if (truncate(recordPath.c_str(), static_cast<off_t>(kept)) != 0 && errno != ENOENT) {
      /* A record that cannot be cut is not trusted at all. */
      unlink(recordPath.c_str());
      sha_.Restart();
      size_ = 0;
      joined_ = 0;
      aligned_ = true;
    }
  }
  if (joined_ > 0) VU_LOG(VU_LOG_VERB, "resuming %s after chunk %d", path_.c_str(), joined_);
}

int32_t Joiner::place(int32_t num, uint8_t *buf, size_t len, const std::string &digest, const std::string &what,
                      size_t *plainLen) {
  *plainLen = 0;
  writeErr_ = 0;
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  size_t bs = 0;
  int32_t rc = chunkTransform(cipher_, false, &st, &bs);
  if (rc == VXEC_OK && (num < 1 || len == 0 || len % bs != 0)) rc = VXEC_GENERAL;
  const uint64_t base = static_cast<uint64_t>(num - 1) * kChunkPlainSize;
  /* The last block, which holds the padding, is written last. */
  size_t written = 0;
  std::string why; /* the reason of rc */
  for (size_t at = 0; rc == VXEC_OK && at < len;) {
    const size_t n = std::min(kPiece, len - at);
    try {
      st->ProcessData(buf + at, buf + at, n);
    } catch (const std::exception &e) {
      why = std::string(": ") + nuvacor::exceptionText(e);
      rc = VXEC_GENERAL;
      break;
    }
    at += n;
    const size_t ready = at == len ? len - bs : at;
    if (const int err = pwritePieces(fd_, buf + written, ready - written, base + written); err != 0) {
      why = "failed to write to " + path_ + " errno: " + std::to_string(err) + " - " + strerror(err);
      writeErr_ = err;
      rc = VXEC_CANT_WRITE;
    }
    written = ready;
  }
  if (rc == VXEC_OK) {
    const size_t pad = buf[len - 1];
    bool good = pad >= 1 && pad <= bs;
    for (size_t i = 1; good && i <= pad; ++i) good = buf[len - i] == pad;
    if (!good) {
      rc = VXEC_GENERAL;
      why = ": bad padding";
    } else if (const int err = pwritePieces(fd_, buf + written, bs - pad, base + written); err != 0) {
      why = "failed to write to " + path_ + " errno: " + std::to_string(err) + " - " + strerror(err);
      writeErr_ = err;
      rc = VXEC_CANT_WRITE;
    } else {
      *plainLen = len - pad;
    }
  }
  if (rc == VXEC_CANT_WRITE) dropFailedChunk(base);
  if (rc == VXEC_OK) joinedChunk(num, base, *plainLen, digest);
  if (rc != VXEC_OK && rc != VXEC_CANT_WRITE) why = "failed to decrypt " + what + why;
  return leaveReason(vu::Status(rc, why));
}

int32_t Joiner::placePlainAndAbsorb(int32_t num, const uint8_t *plain, size_t len, const std::string &digest) {
  writeErr_ = 0;
  if (num < 1) return VXEC_GENERAL;
  const uint64_t base = static_cast<uint64_t>(num - 1) * kChunkPlainSize;
  /* Each piece is hashed right after its write, while it is in the
   * processor's cache. */
  for (size_t at = 0; at < len;) {
    const size_t n = std::min(kPiece, len - at);
    if (const int err = pwritePieces(fd_, plain + at, n, base + at); err != 0) {
      writeErr_ = err;
      dropFailedChunk(base);
      return leaveReason(vu::failure(VXEC_CANT_WRITE, VU_LOG_CRIT, "failed to write to %s errno: %d - %s",
                                     path_.c_str(), err, strerror(err)));
    }
    absorb(plain + at, n);
    at += n;
  }
  joinedChunk(num, base, len, digest);
  return VXEC_OK;
}

void Joiner::dropFailedChunk(uint64_t base) {
  /* No record line names those bytes, so no later run reads them; on a full
   * disk they would keep the room that the database needs to go on. */
  struct stat st {};
  if (fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) > base && ftruncate(fd_, static_cast<off_t>(base)) != 0) {
    VU_LOG(VU_LOG_WARN, "cannot cut %s back to %llu bytes errno: %d", path_.c_str(), static_cast<unsigned long long>(base),
           errno);
  }
}

void Joiner::joinedChunk(int32_t num, uint64_t base, size_t plainLen, const std::string &digest) {
  /* The next chunk's bytes start a whole chunk further on. */
  if (num < count_ && plainLen != kChunkPlainSize) aligned_ = false;
  /* Written back from now on rather than all at the end's flush, which
   * then waits for little; the last chunk's bytes are the end's own. */
  if (num < count_) {
    sync_file_range(fd_, static_cast<off_t>(base), static_cast<off_t>(plainLen), SYNC_FILE_RANGE_WRITE);
  }
  if (num != joined_ + 1) return;
  if (recordFd_ < 0) {
    ++joined_;
    return;
  }
  /* Named only once its bytes are written; lost with the machine, they
   * fail the proof of the next resume. */
  const std::string line = std::to_string(num) + "_" + digest + "\n";
  const auto *bytes = reinterpret_cast<const uint8_t *>(line.data());
  if (writePieces(recordFd_, bytes, line.size()) == 0) ++joined_;
}

void Joiner::absorb(const uint8_t *plain, size_t len) {
  sha_.Update(plain, len);
  size_ += len;
}

int32_t Joiner::finish(bool flush) {
  int32_t rc = VXEC_OK;
  /* Chunks placed beyond the last one absorbed (the join ended early) go. */
  if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) rc = VXEC_CANT_WRITE;
  if (rc == VXEC_OK && flush && fsync(fd_) != 0) rc = VXEC_CANT_WRITE;
  if (close(fd_) != 0 && rc == VXEC_OK) rc = VXEC_CANT_WRITE;
  fd_ = -1;
  if (recordFd_ >= 0) close(recordFd_);
  recordFd_ = -1;
  return rc;
}

int32_t Joiner::publish(const std::string &to) const {
  return link(path_.c_str(), to.c_str()) == 0 ? VXEC_OK : errno2vxec(errno);
}

std::string Joiner::digest() {
  uint8_t raw[CryptoPP::SHA1::DIGESTSIZE];
  sha_.Final(raw);
  return hexOf(raw, sizeof raw);
}

/* --- Chunk files --------------------------------------------------------------------------------- */

void removeChunkFolder(const std::string &inDir) {
  /* Most chunk folders hold only the output and its record by now. */
  unlink((inDir + "/" + kJoinedName).c_str());
  unlink((inDir + "/" + kJoinedRecordName).c_str());
  if (rmdir(inDir.c_str()) == 0 || errno == ENOENT) return;
  vuFolderRemove(inDir.c_str());
}

std::map<int32_t, std::string> chunksOnDisk(const std::string &inDir) {
  std::map<int32_t, std::string> found;
  DIR *dir = opendir(inDir.c_str());
  if (dir == nullptr) return found;
  std::vector<std::string> names;
  for (const struct dirent *entry; (entry = readdir(dir)) != nullptr;) names.emplace_back(entry->d_name);
  closedir(dir);
  for (const std::string &name : names) {
    const size_t bar = name.find('_');
    if (bar == 0 || bar == std::string::npos || name[0] < '0' || name[0] > '9') continue;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".dec") == 0) {
      VU_LOG(VU_LOG_VERB, "Removing left over decrypted: %s", name.c_str());
      vuFileRemove((inDir + "/" + name).c_str());
      continue;
    }
    char *end = nullptr;
    const long num = strtol(name.c_str(), &end, 10);
    if (end != name.c_str() + bar || num < 1 || num > INT32_MAX || found.count(static_cast<int32_t>(num)) != 0) {
      continue;
    }
    const std::string path = inDir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size < 16) {
      /* A short chunk is no chunk: it goes, so that the fetched one is the
       * only file of its number. */
      vuFileRemove(path.c_str());
      continue;
    }
    found[static_cast<int32_t>(num)] = path;
  }
  return found;
}

bool readChunkFile(const std::string &path, std::vector<uint8_t> *bytes) {
  bytes->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    tkSetErrorText("cannot open chunk file %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= kChunkBufferSize;
  if (ok) {
    bytes->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < bytes->size()) {
      const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  close(fd);
  if (!ok) {
    tkSetErrorText("cannot read chunk file %s whole", path.c_str());
    return false;
  }
  Text actual(tkSha1Mem(bytes->data(), bytes->size()));
  const std::string expected = path.substr(path.rfind('_') + 1);
  if (actual == nullptr || strcasecmp(actual.get(), expected.c_str()) != 0) {
    tkSetErrorText("actual chkSum: %s of file %s doesn't match the specified chkSum: %s",
                   actual == nullptr ? "(none)" : actual.get(), path.c_str(), expected.c_str());
    return false;
  }
  return true;
}

}  // namespace kx
