/*
 * Symmetric encryption of strings, byte buffers and files.
 */
#include "cc_symmetric.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>

#include "cc_cipher.h"

using namespace nuvacor;

namespace {

using CryptoPP::BlockPaddingSchemeDef;

// Encrypts and decrypts strings, buffers and files with a cipher chosen by name. Each operation
// resolves algorithm, key, IV and padding into a Resolved, then pushes the data through a chain of
// Crypto++ filters: source, cipher, an encoder for text output, sink. String and file decryption
// let the cipher filter deal with the padding, while ccDecryptBytes and ccDecryptorRun switch that
// off and call unpad. File decryption writes to a TempBeside that is renamed over the target at
// the end. A ccDecryptor keeps its Resolved between calls and changes only the IV.
const char kCryptoFailed[] = "The crypto operation failed: ";
const char kCryptoFailedSomehow[] = "The crypto operation failed somehow.";

/* A cipher resolved for one operation. */
struct Resolved {
  // Either st (ECB and CBC) or asc (GCM) carries the operation, and gcm() tells which by looking
  // at asc. The filters hold references to these objects, so a Resolved must outlive the chain
  // built on it.
  std::unique_ptr<CryptoPP::StreamTransformation> st;
  std::unique_ptr<CryptoPP::AuthenticatedSymmetricCipher> asc;
  size_t blockSize = 0;
  size_t keySize = 0;
  uint8_t key[kMaxKeySize] = {};
  uint8_t iv[kBlockSize] = {};
  BlockPaddingSchemeDef::BlockPaddingScheme bps = BlockPaddingSchemeDef::NO_PADDING;

  bool gcm() const { return asc != nullptr; }

  // Wipes the key and IV on every way out, exceptions included. SecureWipeArray is used because a
  // plain memset of memory about to die may be optimized away. The unique_ptr members rule out
  // copying, so these two arrays are not duplicated along with the struct.
  ~Resolved() {
    CryptoPP::SecureWipeArray(key, sizeof key);
    CryptoPP::SecureWipeArray(iv, sizeof iv);
  }
};

int32_t resolve(const char *alg, const char *keyStr, const char *ivector, int padScheme, bool doEncrypt,
                Resolved *r) {
  return getCipherComps(alg, keyStr, ivector, padScheme, doEncrypt, &r->st, &r->asc, &r->blockSize, &r->keySize,
                        r->key, r->iv, &r->bps);
}

/* A new filter that runs the resolved cipher into attachment (taken over):
 * GCM appends or verifies the tag, ECB and CBC apply the padding given. */
CryptoPP::BufferedTransformation *newCipherFilter(Resolved &r, bool doEncrypt,
                                                  BlockPaddingSchemeDef::BlockPaddingScheme padding,
                                                  CryptoPP::BufferedTransformation *attachment) {
  // Padding plays no part in GCM. On decryption the default flags expect the tag at the end of the
  // input and throw when it does not match, which the callers' catch blocks turn into a general
  // failure.
  if (r.gcm()) {
    if (doEncrypt) return new CryptoPP::AuthenticatedEncryptionFilter(*r.asc, attachment, false, TAG_SIZE);
    return new CryptoPP::AuthenticatedDecryptionFilter(
        *r.asc, attachment, CryptoPP::AuthenticatedDecryptionFilter::DEFAULT_FLAGS, TAG_SIZE);
  }
  return new CryptoPP::StreamTransformationFilter(*r.st, attachment, padding);
}

// The common end of the catch blocks here: the exception's text goes behind a fixed prefix, and
// the code is the same whatever was thrown.
int32_t cryptoFailure(const std::exception &e) {
  setErrorFrom(e, kCryptoFailed, kCryptoFailedSomehow);
  return VXEC_GENERAL;
}

int32_t notWholeBlocks(size_t length) {
  setError("instr is [%zu] bytes, but not a multiple of the block size [%d].", length,
           static_cast<int>(kBlockSize));
  return VXEC_INVALID_PARAMETER;
}

/* The padded length of n plaintext bytes. */
size_t paddedLength(const CipherDef &def, size_t n, int padScheme) {
  // With 16-byte blocks, PKCS padding turns 0 bytes into 16, 16 into 32 and 17 into 32, since it
  // adds at least one byte. Otherwise 16 stays 16 and 17 becomes 32. The rounding applies without
  // padding too, where such a length is refused later by the operation itself.
  if (def.getMode() == "gcm") return n + TAG_SIZE;
  const size_t whole = n / kBlockSize * kBlockSize;
  if (padScheme == CC_PAD_PKCS) return whole + kBlockSize;
  return whole == n ? n : whole + kBlockSize;
}

/* The size of the encrypted, encoded form; SIZE_MAX with "invalid encoding
 * %d" for a bad encoding. The padding scheme is not validated here. */
size_t getEncryptedSize(const char *alg, size_t byteLen, int encoding, int padScheme) {
  const size_t padded = paddedLength(CipherDef(alg), byteLen, padScheme);
  if (!isEncoding(encoding)) {
    setError("invalid encoding %d", encoding);
    return SIZE_MAX;
  }
  // Empty input that gets no padding still needs one byte, for the NUL of an empty text.
  if (padded == 0) return 1;
  clearError();
  return encodedSize(padded, encoding);
}

int32_t stringCipherOp(const char *alg, const char *in, size_t inLen, const char *keyStr, char *outStr,
                       size_t *outLen, bool doEncrypt, int padScheme, int /*encoding: always hexadecimal*/,
                       const char *ivector) {
  clearError();
  if (outStr == nullptr || outLen == nullptr) {
    setError("All parameters must be set. We have instr:%p outbuf:%p outLen:%p", ptrOf(in), ptrOf(outStr),
             ptrOf(outLen));
    return VXEC_PARAMETER_NOT_SET;
  }
  // Emptied before the cipher is resolved, so every failure from here on leaves an empty string
  // and not old contents.
  outStr[0] = '\0';
  Resolved r;
  if (const int32_t rc = resolve(alg, keyStr, ivector, padScheme, doEncrypt, &r); rc != VXEC_OK) return rc;
  if (!r.gcm() && padScheme == CC_PAD_NONE && inLen % kBlockSize != 0) return notWholeBlocks(inLen);

  std::string result;
  try {
    if (doEncrypt) {
      // The argument true makes the source pump all its input while it is being constructed, so
      // result is complete when the constructor returns. The source owns the filter, encoder and
      // sink; result is only referred to and therefore has to be declared outside.
      CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte *>(in), inLen, true,
                                    newCipherFilter(r, true, r.bps, newEncoder(CC_ENC_HEX, new CryptoPP::StringSink(result))));
    } else {
      clearError();
      std::string cipherBytes;
      try {
        cipherBytes = decodeText(in, inLen, CC_ENC_HEX);
      } catch (const std::bad_alloc &) {
        setError("Failed malloc(%d)", static_cast<int>((inLen + 1) / 2));
        return VXEC_OUT_OF_MEMORY;
      }
      CryptoPP::StringSource source(cipherBytes, true, newCipherFilter(r, false, r.bps, new CryptoPP::StringSink(result)));
    }
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
  // Equality is refused as well because the NUL needs a place: 64 digits require *outLen to be at
  // least 65. Unlike a size query, this failure leaves *outLen as it was.
  if (result.size() >= *outLen) {
    setError("Needed %ld but got %ld", static_cast<long>(result.size()), static_cast<long>(*outLen));
    return VXEC_OUT_OF_MEMORY;
  }
  // The text ends at its first NUL, so zero bytes left at the end by zero padding are not counted
  // in the length returned.
  const size_t textLen = std::strlen(result.c_str());
  std::memcpy(outStr, result.c_str(), textLen + 1);
  *outLen = textLen + 1;
  return VXEC_OK;
}

/* Removes the padding of a decrypted buffer in place; 0 or 99. */
int32_t unpad(const uint8_t *plain, size_t *length, int padScheme) {
  if (padScheme == CC_PAD_ZEROS) {
    size_t n = *length;
    // Zero padding adds at most one byte less than a block, so no more than that is removed. With
    // 16-byte blocks, 17 data bytes padded to 32 shrink back to 17, and a buffer ending in 20
    // zeros loses only 15. Zeros that belonged to the plaintext cannot be told from padding.
    const size_t stop = n > kBlockSize - 1 ? n - (kBlockSize - 1) : 0;
    while (n > stop && plain[n - 1] == 0) --n;
    *length = n;
    return VXEC_OK;
  }
  if (padScheme != CC_PAD_PKCS) return VXEC_OK;
  const size_t n = *length;
  // PKCS padding gives even an empty plaintext a whole block, so a buffer of no bytes cannot be
  // valid.
  if (n == 0) {
    setError("Invalid padding at offset: %lu", 0UL);
    return VXEC_GENERAL;
  }
  const size_t count = plain[n - 1];
  // The last byte tells how many padding bytes there are. Comparing it with n as well keeps n -
  // count below from wrapping around.
  if (count < 1 || count > kBlockSize || count > n) {
    setError("Invalid padding at offset: %lu", static_cast<unsigned long>(n - 1));
    return VXEC_GENERAL;
  }
  // Every padding byte has to repeat the count: a last byte of 4 requires the final four bytes all
  // to be 4. The offset reported is that of the first one that differs.
  for (size_t i = n - count; i < n; ++i) {
    if (plain[i] != count) {
      setError("Invalid padding at offset: %lu", static_cast<unsigned long>(i));
      return VXEC_GENERAL;
    }
  }
  *length = n - count;
  return VXEC_OK;
}

// The checks shared by ccEncryptBytes and ccDecryptBytes, made before any size is computed. inName
// only names the input argument in the error text.
int32_t checkByteArgs(const char *alg, const void *inBuf, const char *keyStr, size_t *outLen, int padScheme,
                      int encoding, const char *inName) {
  if (alg == nullptr || inBuf == nullptr || keyStr == nullptr || outLen == nullptr) {
    setError("All parameters must be set. We have alg:%s %s:%p keyStr:%p outLen:%p", orNull(alg), inName,
             ptrOf(inBuf), ptrOf(keyStr), ptrOf(outLen));
    return VXEC_PARAMETER_NOT_SET;
  }
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  // The cast turns a negative scheme into a very large number, so one comparison refuses both ends
  // of the range.
  if (static_cast<unsigned>(padScheme) > CC_PAD_PKCS) {
    setError("unsupported padScheme [%d].", padScheme);
    return VXEC_INVALID_PARAMETER;
  }
  return VXEC_OK;
}

/* A file of a fresh name beside a target, created empty and owner-only
 * (it will hold plaintext), locked while it lives, removed when it goes
 * unless it has been moved
 * into place. */
class TempBeside {
 public:
  TempBeside() = default;
  ~TempBeside() {
    // The name is removed while the lock is still held, so a clean-up never finds the file
    // unlocked under its temporary name. After a commit path_ is empty and only the descriptor is
    // closed.
    if (!path_.empty()) unlink(path_.c_str());
    if (lock_ >= 0) close(lock_);
  }
  // Two copies would both remove the same file and close the same descriptor.
  TempBeside(const TempBeside &) = delete;
  TempBeside &operator=(const TempBeside &) = delete;

  /* Creates the file; errno is kept on failure. */
  bool create(const char *target) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      CryptoPP::byte suffix[6];
      // Throws when the system's random source fails. The call is made outside the inner try of
      // fileCipherOp, so the handler in ccDecryptFile reports it.
      CryptoPP::OS_GenerateRandomBlock(false, suffix, sizeof suffix);
      char name[16];
      std::snprintf(name, sizeof name, "%02x%02x%02x%02x%02x%02x", suffix[0], suffix[1], suffix[2], suffix[3],
                    suffix[4], suffix[5]);
      const std::string path = temporaryPrefix(target) + name;
      // O_EXCL makes the call fail when the name exists, so a file or symbolic link already there
      // is neither opened nor truncated.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        // Set only once the file is ours; otherwise the destructor could remove a file that
        // someone else created under that name.
        path_ = path;
        /* The lock tells the utility library's clean-up of stale
         * temporaries that this one has a live writer. */
        flock(fd, LOCK_EX | LOCK_NB);
        // The lock belongs to this open descriptor, so it is kept open for the object's life
        // although the data is written through another stream.
        lock_ = fd;
        /* A target that is replaced keeps its permission bits. */
        struct stat info {};
        // Only a regular file passes on its bits; when there is no target yet, the result stays at
        // 0600. The mask drops the file type that st_mode also carries.
        if (stat(target, &info) == 0 && S_ISREG(info.st_mode)) fchmod(fd, info.st_mode & 07777);
        return true;
      }
      // Only a name collision is worth another try. Other errors end the loop with the errno of
      // open intact for the caller's message.
      if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }

  const std::string &path() const { return path_; }

  /* Flushes the written file to the disk, renames it over target and makes
   * the rename durable by syncing the folder; errno is kept on failure. */
  bool commit(const char *target) {
    // The data was written through the sink's own stream, which must be closed by now. Syncing
    // through any descriptor of the file flushes what was written to it, so a fresh read-only one
    // will do.
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = fsync(fd) == 0;
    // Saved because close may overwrite errno.
    const int err = errno;
    close(fd);
    if (!synced) {
      errno = err;
      return false;
    }
    // The rename replaces the target in one step, so a reader finds either the old file or the
    // complete new one. When it fails path_ is still set, and the destructor removes the
    // temporary.
    if (rename(path_.c_str(), target) != 0) return false;
    // The temporary name no longer belongs to this object, so the destructor must not unlink it.
    path_.clear();
    syncFolderOf(target);
    return true;
  }

 private:
  /* The name pattern every atomic replacement of the project uses, so that
   * a temporary left by a killed writer is recognised and removed later:
   * ".<name>.vxtmp-" plus twelve hex digits, beside the target, the name
   * shortened to keep the whole within the system's limit for a name. */
  static std::string temporaryPrefix(const char *target) {
    // The temporary goes into the target's own folder because rename does not work across file
    // systems. "/data/a.bin" gives "/data/.a.bin.vxtmp-", and a target without a slash gives a
    // name in the current folder.
    const std::string path = target;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The dot, ".vxtmp-" and the twelve digits take 1 + 7 + 12 = 20 characters, so where NAME_MAX
    // is 255 the target's name keeps at most 235.
    constexpr size_t kRoom = NAME_MAX - 1 - (sizeof ".vxtmp-" - 1) - 12;
    return folder + "." + name.substr(0, kRoom) + ".vxtmp-";
  }

  /* The rename is in place either way; a folder that cannot be synced
   * (some file systems refuse it) only loses the durability. */
  static void syncFolderOf(const char *target) {
    std::string folder = target;
    const size_t slash = folder.rfind('/');
    // "a.bin" gives ".", "/a.bin" gives "/" and "/data/a.bin" gives "/data". The root is a case of
    // its own because cutting at the slash would leave an empty name.
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
  }

  std::string path_;
  int lock_ = -1;
};

/* Encryption streams into outFile itself. Decryption streams into a file
 * beside it, which replaces outFile only when all went well (for GCM: once
 * the tag verified): a failed decryption leaves outFile as it was and no
 * plaintext anywhere. */
int32_t fileCipherOp(const char *alg, const char *inFile, const char *keyStr, const char *outFile, int padScheme,
                     const char *ivector, bool doEncrypt) {
  clearError();
  if (inFile == nullptr || outFile == nullptr) {
    setError("All parameters must be set. We have inFile:%p outFile:%p", ptrOf(inFile), ptrOf(outFile));
    return VXEC_PARAMETER_NOT_SET;
  }
  Resolved r;
  // Resolved before either file is touched, so a bad algorithm, key or IV changes nothing on disk.
  if (const int32_t rc = resolve(alg, keyStr, ivector, padScheme, doEncrypt, &r); rc != VXEC_OK) return rc;
  struct stat info {};
  if (stat(inFile, &info) != 0) {
    setError("Unable to stat [%s].", inFile);
    return VXEC_GENERAL;
  }
  // GCM takes any length and a padding scheme is left to the cipher filter, so the file's size
  // matters only for ECB and CBC without padding. An empty file counts as whole blocks.
  const bool wholeBlocks = r.gcm() || padScheme != CC_PAD_NONE || static_cast<size_t>(info.st_size) % kBlockSize == 0;
  TempBeside temp;
  std::string writePath = outFile;
  if (!doEncrypt) {
    if (!wholeBlocks) {
      setError("file length is [%zu] bytes, but not a multiple of the block size [%d].",
               static_cast<size_t>(info.st_size), static_cast<int>(kBlockSize));
      return VXEC_INVALID_PARAMETER;
    }
    if (!temp.create(outFile)) {
      setError("%sunable to create a file beside [%s]: %s", kCryptoFailed, outFile, std::strerror(errno));
      return VXEC_GENERAL;
    }
    writePath = temp.path();
  }
  try {
    auto *sink = new CryptoPP::FileSink(writePath.c_str(), true);
    // Owns the sink until release() hands it to the filter chain, so that leaving early still
    // closes the file.
    std::unique_ptr<CryptoPP::BufferedTransformation> ownedSink(sink);
    if (!wholeBlocks) {
      setError("file length is [%zu] bytes, but not a multiple of the block size [%d].",
               static_cast<size_t>(info.st_size), static_cast<int>(kBlockSize));
      return VXEC_INVALID_PARAMETER;
    }
    // Reads, converts and writes the whole file during construction. The source is local to the
    // try block, so the sink is destroyed and its file closed before commit opens the temporary
    // again; moving the commit inside the block would break that order.
    CryptoPP::FileSource source(inFile, true, newCipherFilter(r, doEncrypt, r.bps, ownedSink.release()));
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
  // Reached only when nothing threw, for GCM after the tag matched. On the failure returns above,
  // the destructor of temp deletes the partial plaintext.
  if (!doEncrypt && !temp.commit(outFile)) {
    setError("%sunable to put the result in place as [%s]: %s", kCryptoFailed, outFile, std::strerror(errno));
    return VXEC_GENERAL;
  }
  return VXEC_OK;
}

}  // namespace

// Returns 0 for a missing algorithm. padScheme is not checked here, unlike in ccEncryptedSize.
size_t ccEncryptedStringSize(const char *alg, size_t byteLen, int padScheme) {
  clearError();
  if (alg == nullptr) {
    setError("Algoritm must be set.");
    return 0;
  }
  return getEncryptedSize(alg, byteLen, CC_ENC_HEX, padScheme);
}

size_t ccDecryptedStringSize(size_t byteLen) {
  clearError();
  if (byteLen == 0) return 1;
  // An upper bound, since the padding inside is not known from the length: 32 digits give 17,
  // which is 16 bytes and a NUL. An odd digit count is rounded up, so 5 gives 4.
  return byteLen / 2 + byteLen % 2 + 1;
}

size_t ccEncryptedSize(const char *alg, size_t byteLen, int encoding, int padScheme) {
  clearError();
  if (alg == nullptr) {
    setError("Algoritm must be set.");
    return 0;
  }
  // 0 stands for an error in this function, with the reason in the thread's error text.
  if (validateEncoding(encoding) != VXEC_OK) return 0;
  if (static_cast<unsigned>(padScheme) > CC_PAD_PKCS) {
    setError("unsupported padScheme [%d].", padScheme);
    return 0;
  }
  return getEncryptedSize(alg, byteLen, encoding, padScheme);
}

size_t ccDecryptedSize(size_t byteLen, int encoding) {
  clearError();
  if (validateEncoding(encoding) != VXEC_OK) return 0;
  return decodedSize(byteLen, encoding);
}

int32_t ccEncryptString(const char *alg, const char *inStr, const char *keyStr, char *outStr, size_t *outLen,
                        int padScheme, const char *ivector) {
  if (inStr == nullptr) return VXEC_PARAMETER_NOT_SET;
  try {
    // A capacity of 0 asks for the size and is answered before the key, IV or output pointer is
    // looked at, so these may still be missing.
    if (outLen != nullptr && *outLen == 0) {
      if (alg == nullptr) {
        setError("cipher must be set");
        return VXEC_PARAMETER_NOT_SET;
      }
      *outLen = getEncryptedSize(alg, std::strlen(inStr), CC_ENC_HEX, padScheme);
      return VXEC_OUT_OF_MEMORY;
    }
    return stringCipherOp(alg, inStr, std::strlen(inStr), keyStr, outStr, outLen, true, padScheme, CC_ENC_HEX,
                          ivector);
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}

int32_t ccDecryptString(const char *alg, const char *inStr, const char *keyStr, char *outStr, size_t *outLen,
                        int padScheme, const char *ivector) {
  if (inStr == nullptr) return VXEC_PARAMETER_NOT_SET;
  try {
    // The size comes from the input length alone, so the algorithm is not needed for the query,
    // and the real result can be shorter.
    if (outLen != nullptr && *outLen == 0) {
      *outLen = ccDecryptedStringSize(std::strlen(inStr));
      return VXEC_OUT_OF_MEMORY;
    }
    return stringCipherOp(alg, inStr, std::strlen(inStr), keyStr, outStr, outLen, false, padScheme, CC_ENC_HEX,
                          ivector);
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}

int32_t ccEncryptBytes(const char *alg, const void *inBuf, size_t inLen, const char *keyStr, void *outBuf,
                       size_t *outLen, int padScheme, int encoding, const char *ivector) {
  clearError();
  if (const int32_t rc = checkByteArgs(alg, inBuf, keyStr, outLen, padScheme, encoding, "instr"); rc != VXEC_OK) {
    return rc;
  }
  try {
    const size_t needed = getEncryptedSize(alg, inLen, encoding, padScheme);
    // Any short capacity is answered with the size needed, not only 0 as in ccEncryptString, and
    // no error text is set. outBuf is checked afterwards so that a query may pass NULL.
    if (*outLen < needed) {
      *outLen = needed;
      return VXEC_OUT_OF_MEMORY;
    }
    if (outBuf == nullptr) {
      setError("outbuf not set");
      return VXEC_PARAMETER_NOT_SET;
    }
    Resolved r;
    if (const int32_t rc = resolve(alg, keyStr, ivector, padScheme, true, &r); rc != VXEC_OK) return rc;
    if (!r.gcm() && padScheme == CC_PAD_NONE && inLen % kBlockSize != 0) return notWholeBlocks(inLen);

    auto *out = static_cast<CryptoPP::byte *>(outBuf);
    const bool text = encoding != CC_ENC_RAW;
    // For text one byte is held back from the sink for the NUL written at out[written] below.
    // ArraySink drops what does not fit but still counts it, so the code relies on needed being
    // the true size.
    const size_t capacity = text ? needed - 1 : needed;
    size_t written = 0;
    // Empty input without PKCS padding in ECB or CBC yields no ciphertext, so the chain is skipped
    // and written stays 0.
    if (paddedLength(CipherDef(alg), inLen, padScheme) > 0) {
      auto *sink = new CryptoPP::ArraySink(out, capacity);
      CryptoPP::BufferedTransformation *next = text ? newEncoder(encoding, sink) : sink;
      CryptoPP::StringSource source(static_cast<const CryptoPP::byte *>(inBuf), inLen, true,
                                    newCipherFilter(r, true, r.bps, next));
      // Read inside the block because the source owns the sink and destroys it at the closing
      // brace.
      written = static_cast<size_t>(sink->TotalPutLength());
    }
    // The length returned includes the NUL for text encodings and is the plain byte count for raw
    // output.
    if (text) {
      out[written] = 0;
      *outLen = written + 1;
    } else {
      *outLen = written;
    }
    return VXEC_OK;
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}

int32_t ccDecryptBytes(const char *alg, const void *inBuf, size_t inLen, const char *keyStr, void *outBuf,
                       size_t *outLen, int padScheme, int encoding, const char *ivector) {
  clearError();
  if (const int32_t rc = checkByteArgs(alg, inBuf, keyStr, outLen, padScheme, encoding, "inBuf"); rc != VXEC_OK) {
    return rc;
  }
  try {
    if (inLen > 0) {
      // Covers the whole decoded ciphertext, padding included, because the padding is decrypted
      // into outBuf before it is removed.
      const size_t needed = ccDecryptedSize(inLen, encoding);
      if (*outLen < needed) {
        *outLen = needed;
        return VXEC_OUT_OF_MEMORY;
      }
    }
    if (outBuf == nullptr) {
      setError("outbuf not set");
      return VXEC_PARAMETER_NOT_SET;
    }
    Resolved r;
    if (const int32_t rc = resolve(alg, keyStr, ivector, padScheme, false, &r); rc != VXEC_OK) return rc;

    const CryptoPP::byte *cipherBytes = static_cast<const CryptoPP::byte *>(inBuf);
    size_t cipherLen = inLen;
    std::string decoded;
    // Raw input is read in place. Otherwise cipherBytes points into decoded, which therefore has
    // to live until the source has run.
    if (encoding != CC_ENC_RAW) {
      try {
        decoded = decodeText(static_cast<const char *>(inBuf), inLen, encoding);
      } catch (const std::bad_alloc &) {
        setError("Failed malloc(%ld)", static_cast<long>(decodedSize(inLen, encoding)));
        return VXEC_OUT_OF_MEMORY;
      }
      cipherBytes = reinterpret_cast<const CryptoPP::byte *>(decoded.data());
      cipherLen = decoded.size();
    }
    if (!r.gcm() && padScheme == CC_PAD_NONE && cipherLen % kBlockSize != 0) return notWholeBlocks(cipherLen);

    /* The cipher leaves every padding in place; it is checked below. */
    auto *out = static_cast<CryptoPP::byte *>(outBuf);
    auto *sink = new CryptoPP::ArraySink(out, *outLen);
    CryptoPP::StringSource source(cipherBytes, cipherLen, true,
                                  newCipherFilter(r, false, BlockPaddingSchemeDef::NO_PADDING, sink));
    // For ECB and CBC this still counts the padding, which unpad then takes off by shortening the
    // length; for GCM the tag is not part of it. The output is raw bytes with no NUL added.
    size_t plainLen = static_cast<size_t>(sink->TotalPutLength());
    if (!r.gcm()) {
      if (const int32_t rc = unpad(out, &plainLen, padScheme); rc != VXEC_OK) return rc;
    }
    *outLen = plainLen;
    return VXEC_OK;
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}

// Keeps a keyed cipher for many texts under one key, so that the key is resolved only once. The
// cipher's chaining state lives in here and changes with each run, so two threads must not use one
// object at the same time. padScheme is kept because unpad runs for each text.
struct ccDecryptor {
  Resolved r;
  int padScheme = CC_PAD_NONE;
};

int32_t ccDecryptorNew(const char *alg, const char *keyStr, int padScheme, ccDecryptor **out) {
  clearError();
  if (out == nullptr || alg == nullptr || keyStr == nullptr) {
    setError("All parameters must be set. We have alg:%s keyStr:%p out:%p", orNull(alg), ptrOf(keyStr), ptrOf(out));
    return VXEC_PARAMETER_NOT_SET;
  }
  *out = nullptr;
  if (static_cast<unsigned>(padScheme) > CC_PAD_PKCS) {
    setError("unsupported padScheme [%d].", padScheme);
    return VXEC_INVALID_PARAMETER;
  }
  try {
    // Held by a unique_ptr until release(), so an early return also destroys the Resolved and
    // wipes its key.
    auto dec = std::make_unique<ccDecryptor>();
    dec->padScheme = padScheme;
    /* Keyed with a zero IV; each text brings its own. */
    if (const int32_t rc = resolve(alg, keyStr, "00000000000000000000000000000000", padScheme, false, &dec->r);
        rc != VXEC_OK) {
      return rc;
    }
    // ccDecryptorRun works on st alone and has no step that would verify a tag, so GCM is turned
    // away here.
    if (dec->r.gcm()) {
      setError("a decryptor takes ECB and CBC only, not [%s].", alg);
      return VXEC_INVALID_PARAMETER;
    }
    *out = dec.release();
    return VXEC_OK;
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}

int32_t ccDecryptorRun(ccDecryptor *dec, const void *inBuf, size_t inLen, const char *ivector, void *outBuf,
                       size_t *outLen) {
  clearError();
  if (dec == nullptr || (inBuf == nullptr && inLen > 0) || outLen == nullptr) {
    setError("All parameters must be set. We have dec:%p inBuf:%p outLen:%p", ptrOf(dec), ptrOf(inBuf),
             ptrOf(outLen));
    return VXEC_PARAMETER_NOT_SET;
  }
  // Applies to all padding schemes, since ECB and CBC ciphertext consists of whole blocks.
  if (inLen % kBlockSize != 0) return notWholeBlocks(inLen);
  // Room for the full input is required even though the plaintext may be shorter: the padding is
  // decrypted too and removed only afterwards.
  if (*outLen < inLen) {
    *outLen = inLen;
    return VXEC_OUT_OF_MEMORY;
  }
  if (outBuf == nullptr && inLen > 0) {
    setError("outbuf not set");
    return VXEC_PARAMETER_NOT_SET;
  }
  try {
    auto *keying = dynamic_cast<CryptoPP::SimpleKeyingInterface *>(dec->r.st.get());
    // True for CBC. ECB has no IV, so ivector is ignored there and may be NULL.
    if (keying != nullptr && keying->IsResynchronizable()) {
      uint8_t iv[kBlockSize];
      const size_t ivLen = ivector == nullptr ? 0 : strlen(ivector);
      // A missing IV has length 0 and so is invalid. The loop runs only while valid holds, so it
      // does not read ivector unless all its digits are present.
      bool valid = ivLen == 2 * kBlockSize;
      for (size_t i = 0; valid && i < kBlockSize; ++i) {
        int byte = 0;
        for (const char c : {ivector[2 * i], ivector[2 * i + 1]}) {
          const int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
          valid = valid && digit >= 0;
          // Two digits make a byte: "1F" gives 1, then 1 << 4 | 15 = 31. The mask gives a bad
          // digit's -1 a defined value, which is never used because valid is already false.
          byte = byte << 4 | (digit & 0xF);
        }
        iv[i] = static_cast<uint8_t>(byte);
      }
      if (!valid) {
        setError("the IV must be %d hexadecimal digits.", static_cast<int>(2 * kBlockSize));
        return VXEC_INVALID_PARAMETER;
      }
      // Sets the chaining back to this text's IV. Without it the block would be chained to the
      // last one of the previous run.
      keying->Resynchronize(iv, static_cast<int>(kBlockSize));
    }
    auto *out = static_cast<uint8_t *>(outBuf);
    // Empty input skips the cipher. unpad then refuses it for PKCS and returns a length of 0 for
    // the other schemes.
    if (inLen > 0) dec->r.st->ProcessData(out, static_cast<const uint8_t *>(inBuf), inLen);
    size_t plainLen = inLen;
    if (const int32_t rc = unpad(out, &plainLen, dec->padScheme); rc != VXEC_OK) return rc;
    *outLen = plainLen;
    return VXEC_OK;
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}

// Destroying the object wipes its key. NULL is accepted, and the NULL returned lets a caller clear
// its pointer in the same statement.
ccDecryptor *ccDecryptorFree(ccDecryptor *dec) {
  delete dec;
  return nullptr;
}

int32_t ccEncryptFile(const char *alg, const char *inFile, const char *keyStr, const char *outFile, int padScheme,
                      const char *ivector) {
  try {
    // The handler here is for what throws outside the inner try of fileCipherOp, such as resolving
    // the cipher, so that no exception crosses the C interface.
    return fileCipherOp(alg, inFile, keyStr, outFile, padScheme, ivector, true);
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}

int32_t ccDecryptFile(const char *alg, const char *inFile, const char *keyStr, const char *outFile, int padScheme,
                      const char *ivector) {
  try {
    // An exception that leaves fileCipherOp unwinds its TempBeside first, so the temporary file is
    // already gone when the error is recorded.
    return fileCipherOp(alg, inFile, keyStr, outFile, padScheme, ivector, false);
  } catch (const std::exception &e) {
    return cryptoFailure(e);
  }
}
