/*
 * One-shot and incremental digests.
 */
#include "cc_digest.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <string>
#include <vector>

#include <cryptopp/filters.h>
#include <cryptopp/sha.h>
#include <cryptopp/sha3.h>

using namespace nuvacor;

namespace {

// One read asks for at most this many bytes, so the memory used for a file digest stays the same
// whatever the file's length.
constexpr size_t kFileReadSize = 1 << 18;

// The bits field must equal eight times the DigestSize of the object that make returns: the
// one-shot functions size the caller's buffer from bits, while ccHashFinish asks the running
// object.
struct DigestRow {
  const char *name;
  size_t bits;
  std::unique_ptr<CryptoPP::HashTransformation> (*make)();
};

// Returning the base class gives each instantiation the same function type, so one table column
// can point to all of them.
template <class Hash>
std::unique_ptr<CryptoPP::HashTransformation> makeHash() {
  return std::make_unique<Hash>();
}

// A row added here becomes available to the one-shot calls and to the digest handles alike, since
// both find their algorithm through findDigest.
const DigestRow kDigests[] = {
    {"SHA-1", 160, makeHash<CryptoPP::SHA1>},        {"SHA-224", 224, makeHash<CryptoPP::SHA224>},
    {"SHA-256", 256, makeHash<CryptoPP::SHA256>},    {"SHA-384", 384, makeHash<CryptoPP::SHA384>},
    {"SHA-512", 512, makeHash<CryptoPP::SHA512>},    {"SHA3-224", 224, makeHash<CryptoPP::SHA3_224>},
    {"SHA3-256", 256, makeHash<CryptoPP::SHA3_256>}, {"SHA3-384", 384, makeHash<CryptoPP::SHA3_384>},
    {"SHA3-512", 512, makeHash<CryptoPP::SHA3_512>},
};

// The alg text must not be null, because strcasecmp reads it at once; callers test it first. The
// row returned lives in the static table, so nobody frees it.
const DigestRow *findDigest(const char *alg) {
  for (const DigestRow &row : kDigests) {
    if (strcasecmp(row.name, alg) == 0) return &row;
  }
  setError("Algorithm [%s] not found", alg);
  return nullptr;
}

/* Which encodings a function writes; the others in 20 to 25 fail late. */
enum class Produces { kTextAndBase64, kTextOnly };

// Raw output passes validateEncoding but ends in the default branch here. Base64 depends on the
// caller: 23 is true for ccStringHash and false for ccMemoryHash.
bool produces(Produces what, int encoding) {
  switch (encoding) {
    case CC_ENC_HEX:
    case CC_ENC_ZBASE32:
    case CC_ENC_HEX_LOWER:
      return true;
    case CC_ENC_BASE64:
    case CC_ENC_BASE64_LINES:
      return what == Produces::kTextAndBase64;
    default:
      return false;
  }
}

/* Argument, encoding and size checks shared by the one-shot functions;
 * *bits receives the digest length. */
int32_t checkOneShot(const void *input, const char *alg, int encoding, const char *out, size_t *outLen,
                     size_t *bits) {
  // A missing out is accepted only together with a zero *outLen, which is the form of a size
  // query. outLen is tested before it is dereferenced.
  if (input == nullptr || alg == nullptr || outLen == nullptr || (out == nullptr && *outLen != 0)) {
    return VXEC_PARAMETER_NOT_SET;
  }
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  // The name must be resolved before the size, because the size follows from the digest length in
  // the row.
  const DigestRow *row = findDigest(alg);
  if (row == nullptr) return VXEC_INVALID_PARAMETER;
  const size_t needed = ccGetBufferSize(row->bits, encoding);
  // A size query and a short buffer take the same path and set no error text. SHA-256 in
  // hexadecimal needs 256 / 4 + 1 = 65, so a capacity of 64 is answered with 68 and 65.
  if (out == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  *bits = row->bits;
  return VXEC_OK;
}

/* Encodes a finished digest into out; failCode for an encoding the caller
 * does not produce or a text that does not fit. */
int32_t writeDigest(const std::string &digest, Produces what, int encoding, char *out, size_t *outLen,
                    int32_t failCode) {
  // This test comes before encodeText, which throws for raw output; here the refusal becomes
  // failCode instead.
  if (!produces(what, encoding)) {
    setError("invalid encoding");
    return failCode;
  }
  const std::string text = encodeText(digest.data(), digest.size(), encoding);
  // The text is measured again with its NUL before the copy, so the copy does not depend on the
  // size formula agreeing with the encoder. SHA-1 in z-base-32 gives 32 characters and needs 33.
  if (text.size() + 1 > *outLen) {
    setError("needed more bytes than we had, check ccGetBufferSize!");
    return failCode;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *outLen = text.size() + 1;
  return VXEC_OK;
}

// The result holds raw digest bytes, which may include zero bytes, so callers must go by its size
// and not treat it as a C string.
std::string digestOf(CryptoPP::HashTransformation &hash, const void *data, size_t len) {
  std::string digest(hash.DigestSize(), '\0');
  hash.CalculateDigest(reinterpret_cast<CryptoPP::byte *>(digest.data()), static_cast<const CryptoPP::byte *>(data),
                       len);
  return digest;
}

int32_t memoryDigest(const void *data, size_t len, const char *alg, int encoding, char *out, size_t *outLen,
                     Produces what) {
  clearError();
  size_t bits = 0;
  if (const int32_t rc = checkOneShot(data, alg, encoding, out, outLen, &bits); rc != VXEC_OK) return rc;
  // The check has proved that out exists and has room for at least one character. Writing the
  // empty text now means that a later failure leaves "" behind.
  out[0] = '\0';
  try {
    std::unique_ptr<CryptoPP::HashTransformation> hash;
    if (const int32_t rc = getHashTransformation(alg, &hash); rc != VXEC_OK) return rc;
    return writeDigest(digestOf(*hash, data, len), what, encoding, out, outLen, VXEC_GENERAL);
  } catch (const std::exception &e) {
    out[0] = '\0';
    setErrorFrom(e, "", "digest failed");
    return VXEC_GENERAL;
  }
}

/* Streams a file through the digest in large reads (a digest filter of
 * Crypto++ would pull the file in pieces of one hash block). */
int32_t digestFile(const char *filename, CryptoPP::HashTransformation &hash, std::string *digest) {
  // The buffer is allocated before the file is opened, so a failed allocation cannot leave a
  // descriptor open.
  std::vector<CryptoPP::byte> buffer(kFileReadSize);
  const int fd = open(filename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    setError("error opening file for reading: %s: %s", filename, std::strerror(errno));
    return VXEC_CANT_OPEN_FILE;
  }
  for (;;) {
    // A read may deliver fewer bytes than asked for; only the delivered count is hashed, and only
    // a count of 0 ends the loop.
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      // A signal arrived before any byte was transferred, so repeating the read neither loses nor
      // doubles data.
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      setError("error reading file: %s: %s", filename, std::strerror(errno));
      close(fd);
      return VXEC_CANT_OPEN_FILE;
    }
    hash.Update(buffer.data(), static_cast<size_t>(got));
  }
  close(fd);
  // The string must have its full length before Final writes the digest straight into it.
  digest->assign(hash.DigestSize(), '\0');
  hash.Final(reinterpret_cast<CryptoPP::byte *>(digest->data()));
  return VXEC_OK;
}

}  // namespace

namespace nuvacor {

int32_t getHashTransformation(const char *alg, std::unique_ptr<CryptoPP::HashTransformation> *hash) {
  const DigestRow *row = findDigest(alg);
  if (row == nullptr) return VXEC_INVALID_PARAMETER;
  *hash = row->make();
  return VXEC_OK;
}

// The 0 for an unknown name cannot be mistaken for a length, as each row has a positive one.
size_t ccGetHashBitlen(const char *alg) {
  const DigestRow *row = findDigest(alg);
  return row != nullptr ? row->bits : 0;
}

}  // namespace nuvacor

int32_t ccHashInit(const char *alg, void **hashCtx) {
  clearError();
  if (alg == nullptr || hashCtx == nullptr) return VXEC_PARAMETER_NOT_SET;
  *hashCtx = nullptr;
  try {
    std::unique_ptr<CryptoPP::HashTransformation> hash;
    // The local pointer owns the object until release hands it to the caller, so an early return
    // or exception leaves *hashCtx null.
    if (const int32_t rc = getHashTransformation(alg, &hash); rc != VXEC_OK) return rc;
    *hashCtx = hash.release();
    return VXEC_OK;
  } catch (...) {
    return VXEC_GENERAL;
  }
}

// May be called any number of times between ccHashInit and ccHashFinish. A failure does not
// release the handle, so the caller still has to finish or free it.
int32_t ccHashUpdate(void *hashCtx, const void *buf, size_t len) {
  clearError();
  if (hashCtx == nullptr || buf == nullptr) return VXEC_PARAMETER_NOT_SET;
  try {
    static_cast<CryptoPP::HashTransformation *>(hashCtx)->Update(static_cast<const CryptoPP::byte *>(buf), len);
    return VXEC_OK;
  } catch (...) {
    return VXEC_GENERAL;
  }
}

int32_t ccHashFinish(void *hashCtx, int encoding, char *out, size_t *outLen) {
  clearError();
  if (hashCtx == nullptr || outLen == nullptr || (out == nullptr && *outLen != 0)) return VXEC_PARAMETER_NOT_SET;
  if (const int32_t rc = validateEncoding(encoding); rc != VXEC_OK) return rc;
  auto *running = static_cast<CryptoPP::HashTransformation *>(hashCtx);
  // The handle carries no table row, so the length comes from the object: SHA-512 has 64 bytes,
  // thus 512 bits, and z-base-32 needs 103 + 1 = 104.
  const size_t needed = ccGetBufferSize(running->DigestSize() * 8, encoding);
  if (out == nullptr || *outLen < needed) {
    *outLen = needed;
    return VXEC_OUT_OF_MEMORY;
  }
  // Ownership passes here. The returns above leave the handle with the caller for another try;
  // from this line on it is deleted on every path, including the refusal of encodings 22 to 24.
  std::unique_ptr<CryptoPP::HashTransformation> hash(running);
  out[0] = '\0';
  try {
    std::string digest(hash->DigestSize(), '\0');
    hash->Final(reinterpret_cast<CryptoPP::byte *>(digest.data()));
    return writeDigest(digest, Produces::kTextOnly, encoding, out, outLen, VXEC_GENERAL);
  } catch (const std::exception &e) {
    out[0] = '\0';
    setErrorFrom(e, "", "digest failed");
    return VXEC_GENERAL;
  }
}

void *ccHashFree(void *hashCtx) {
  std::unique_ptr<CryptoPP::HashTransformation> hash(static_cast<CryptoPP::HashTransformation *>(hashCtx));
  return nullptr;
}

int32_t ccStringHash(const char *data, const char *alg, int encoding, char *out, size_t *outLen) {
  // The length is taken only from a text that exists; a null pointer travels on with length 0 and
  // is refused by checkOneShot.
  return memoryDigest(data, data != nullptr ? std::strlen(data) : 0, alg, encoding, out, outLen,
                      Produces::kTextAndBase64);
}

int32_t ccMemoryHash(const void *buf, size_t len, const char *alg, int encoding, char *out, size_t *outLen) {
  return memoryDigest(buf, len, alg, encoding, out, outLen, Produces::kTextOnly);
}

int32_t ccFileHash(const char *filename, const char *alg, int encoding, char *out, size_t *outLen) {
  clearError();
  size_t bits = 0;
  if (const int32_t rc = checkOneShot(filename, alg, encoding, out, outLen, &bits); rc != VXEC_OK) return rc;
  out[0] = '\0';
  try {
    std::unique_ptr<CryptoPP::HashTransformation> hash;
    if (const int32_t rc = getHashTransformation(alg, &hash); rc != VXEC_OK) return rc;
    std::string digest;
    if (const int32_t rc = digestFile(filename, *hash, &digest); rc != VXEC_OK) return rc;
    return writeDigest(digest, Produces::kTextOnly, encoding, out, outLen, VXEC_CANT_OPEN_FILE);
  } catch (const std::exception &e) {
    out[0] = '\0';
    setErrorFrom(e, "", "digest of the file failed");
    return VXEC_CANT_OPEN_FILE;
  }
}
