/*
 * Toolkit helpers: last error, parameter lists, cleaner hooks, e-mail test,
 * encodings, digests, cryptography wrappers and the machine code.
 */
#include "tk_misc.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine_services.h"
#include "lnuvacor.h"
#include "tk_machine.h"
#include "vu_cleaner.h"
#include "vu_file.h"
#include "vu_handle.h"
#include "vu_map.h"
#include "vu_memory.h"
#include "vu_regex.h"
#include "vu_string.h"
#include "vu_time.h"

namespace {

// Provides the toolkit's C-style helpers, most of which answer with a VXEC code or a heap text
// that the caller frees. Many failing crypto, encoding and regex steps leave their reason in a
// per-thread error buffer, which ytkLastError exposes. The cached machine code, the compiled
// e-mail expression and the quit wake are shared by the whole process. Secrets go into the global
// log cleaner and, when there is a context, into its own set too, so that cleanerClear can take
// back what that context added. Whoever quits an engine must raise its flag before calling
// tkWakeQuitWaiters.
constexpr vusize kErrorSize = 2048;
constexpr const char kSecretReplacement[] = "^^^SECRET^^^";
// In seconds: cleanerDel adds it to the current time to get the moment the removal is due.
constexpr sec_t kUncleanDelay = 120;
/* The pause before a file that could not be read is hashed again. */
constexpr int64_t kHashRetryMs = 1000;

// Each thread reads only its own last error, so a code must be followed up on the thread that
// received it. Longer messages are cut to 2047 characters plus the terminator.
thread_local char t_tkError[kErrorSize];

/* The wake of tkWaitQuit. Process-wide by design: a context holds only a
 * pointer to its engine's quit flag, so there is no per-context place for
 * it; a wake makes every waiter look at its own flag again, and quits are
 * rare. Guarded by its mutex. */
struct QuitWake {
  std::mutex mux;
  std::condition_variable cv;
};

QuitWake &quitWake() {
  // Built on the first call; C++ guarantees that concurrent first callers get one fully
  // constructed object.
  static QuitWake wake;
  return wake;
}

/* The e-mail expression: a dot-atom local part, "@", and dot-separated
 * labels of letters, digits and inner hyphens. */
constexpr const char kEmailPattern[] =
    "[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+(?:\\.[a-zA-Z0-9!#$%&'*+/=?^_`{|}~-]+)*@"
    "(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?\\.)+[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?";

using vu::FreeDeleter;

/* Calls a cryptography function twice: once for the size (answered with
 * 68), once into a buffer of that size. `call(buffer, &size)`. */
template <class Call>
int32_t sizedCall(std::string &out, Call call) {
  size_t size = 0;
  int32_t rc = call(nullptr, &size);
  // The probe is expected to fail with the needed size. An OK here means there is no size to work
  // with, so it becomes VXEC_GENERAL; other codes pass through and `out` stays as it was.
  if (rc != VXEC_OUT_OF_MEMORY) return rc == VXEC_OK ? VXEC_GENERAL : rc;
  out.assign(size, '\0');
  rc = call(out.data(), &size);
  if (rc != VXEC_OK) {
    out.clear();
    return rc;
  }
  // Cuts at the first NUL, because the buffer size may include the terminator: 40 hex digits in a
  // 41-byte buffer become a string of 40. This makes the helper fit for text results only, not for
  // raw bytes.
  out.resize(strnlen(out.data(), out.size()));
  return VXEC_OK;
}

char *dupText(const std::string &text) { return vuStrDup(text.c_str()); }

// A negative length means that the text is NUL-terminated and copied whole; newKvList and addKv
// pass -1 for this.
char *copyN(const char *text, int64_t len) {
  return len < 0 ? vuStrDup(text) : vuStrNDup(text, static_cast<vusize>(len));
}

// Copies both texts, so the caller's may go away afterwards. `next`, `mimeType` and `filePath` are
// not set here: the list walks and freeKvList rely on the allocation coming back zeroed.
tkKvList *newItem(const char *key, int64_t keyLen, const char *val, int64_t valLen) {
  auto *item = static_cast<tkKvList *>(vuMallocSize(1, sizeof(tkKvList)));
  item->type = TK_TYPE_KV_LIST;
  item->key = copyN(key, keyLen);
  item->val = copyN(val, valLen);
  return item;
}

// A file entry is an ordinary item whose `val` holds the path; `filePath` tells it apart from a
// literal value.
tkKvList *newFileItem(const char *key, const char *path, const char *mimeType) {
  tkKvList *item = newItem(key, -1, path, -1);
  item->mimeType = vuStrDup(mimeType);
  item->filePath = true;
  return item;
}

// Takes ownership of `item` in either case: it is linked at the tail, or freed when `list` has the
// wrong type. `list` may be any node, since the walk goes on to the end from there.
int32_t appendItem(tkKvList *list, tkKvList *item) {
  if (list->type != TK_TYPE_KV_LIST) {
    freeKvList(item);
    return VXEC_INVALID_PARAMETER;
  }
  while (list->next != nullptr) list = list->next;
  list->next = item;
  return VXEC_OK;
}

/* A digit's value in the xor of two digit texts; any other byte counts as 0. */
int nibbleOf(char c) { return std::max(vu::hexValue(c), 0); }

/* --- Machine code ---------------------------------------------------------------- */

std::mutex g_machineMux;
// Readers load it without the lock; creating and forgetting the code happen under g_machineMux.
std::atomic<char *> g_machineCode{nullptr};

}  // namespace

// Pointers obtained earlier from getMaschineCode dangle after this call, so nobody may still be
// using one. The next getMaschineCode computes the code anew.
void tkForgetMachineCode() {
  std::lock_guard lock(g_machineMux);
  char *old = g_machineCode.exchange(nullptr);
  // The cleaner is given the text itself, so this has to come before the free.
  if (old != nullptr) vuCleanRemove(vuGetCleaner(), old);
  free(old);
}

perm_chars getMaschineCode(void) {
  // Fast path: the acquire load pairs with the release store below, so a non-null pointer leads to
  // the finished text.
  if (char *code = g_machineCode.load(std::memory_order_acquire); code != nullptr) return code;
  std::lock_guard lock(g_machineMux);
  // Another thread may have stored the code while this one waited for the lock; without this
  // second look it would be computed twice and one copy would leak.
  if (char *code = g_machineCode.load(); code != nullptr) return code;
  const std::string joined = tkMachineUuid() + tkMachineSerial();
  // A SHA-256 digest is 32 bytes, which makes 64 hex digits plus the terminator.
  char hash[65] = {};
  size_t len = sizeof hash;
  ccStringHash(joined.c_str(), "sha-256", CC_ENC_HEX, hash, &len);
  char *code = vuStrDup(hash);
  // Registered before the pointer is published, so no caller can log the code while the cleaner
  // does not know it yet.
  vuCleanAdd(vuGetCleaner(), code, "^^^machineCode^^^");
  g_machineCode.store(code, std::memory_order_release);
  return code;
}

/* --- Last error ------------------------------------------------------------------- */

perm_chars ytkLastError(void) { return t_tkError; }

void tkClearError(void) { t_tkError[0] = '\0'; }

// A null `format` clears the error and logs nothing. Otherwise the message is stored for the
// calling thread and logged at info level under the caller's file, function and line.
void setError(const char *file, const char *function, int32_t line, const char *format, ...) {
  if (format == nullptr) {
    t_tkError[0] = '\0';
    return;
  }
  va_list args;
  va_start(args, format);
  if (vsnprintf(t_tkError, sizeof t_tkError, format, args) < 0) t_tkError[0] = '\0';
  va_end(args);
  // The finished message goes through "%s", so a percent sign in it is not taken for a format
  // directive.
  if (vuDoesLog(VU_LOG_INFO)) vuDoLog(VU_LOG_INFO, file, function, line, "%s", t_tkError);
}

// Stores the message like setError but does not log it. A null `format` is not handled here;
// tkClearError empties the buffer.
void tkSetErrorText(const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (vsnprintf(t_tkError, sizeof t_tkError, format, args) < 0) t_tkError[0] = '\0';
  va_end(args);
}

/* --- Parameter lists --------------------------------------------------------------- */

int32_t newKvList(tkKvList **list, trans_chars key, trans_chars val) { return newKvListN(list, key, -1, val, -1); }

// Overwrites `*list` without freeing what it pointed to, so it must not hold a list that is still
// needed.
int32_t newKvListN(tkKvList **list, trans_chars key, int64_t keyLen, trans_chars val, int64_t valLen) {
  if (list == nullptr || key == nullptr || val == nullptr) return VXEC_PARAMETER_NOT_SET;
  *list = newItem(key, keyLen, val, valLen);
  return VXEC_OK;
}

int32_t addKv(tkKvList *list, trans_chars key, trans_chars val) { return addKvN(list, key, -1, val, -1); }

int32_t addKvN(tkKvList *list, trans_chars key, int64_t keyLen, trans_chars val, int64_t valLen) {
  if (list == nullptr || key == nullptr || val == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Checked before the item is built, so a wrong list costs no allocation.
  if (list->type != TK_TYPE_KV_LIST) return VXEC_INVALID_PARAMETER;
  return appendItem(list, newItem(key, keyLen, val, valLen));
}

int32_t newKvListFile(tkKvList **list, trans_chars key, trans_chars path, trans_chars mimeType) {
  if (list == nullptr || key == nullptr || path == nullptr) return VXEC_PARAMETER_NOT_SET;
  *list = newFileItem(key, path, mimeType);
  return VXEC_OK;
}

int32_t addKvFile(tkKvList *list, trans_chars key, trans_chars path, trans_chars mimeType) {
  if (list == nullptr || key == nullptr || path == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (list->type != TK_TYPE_KV_LIST) return VXEC_INVALID_PARAMETER;
  return appendItem(list, newFileItem(key, path, mimeType));
}

// Joins the items in list order: a/1 followed by b/2 gives "a=1&b=2". Only values are URI-encoded;
// keys are written as they stand. A file entry contributes its path, not the file's content.
int32_t kvListToString(const tkKvList *list, alloc_chars *out) {
  if (list == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (list->type != TK_TYPE_KV_LIST) return VXEC_INVALID_PARAMETER;
  vuString text = vuStringNew("");
  for (const tkKvList *item = list; item != nullptr; item = item->next) {
    if (item != list) vuStringAppend(text, "&");
    vuStringAppend(text, item->key);
    vuStringAppend(text, "=");
    vuStringAppendUriEncoded(text, item->val);
  }
  *out = const_cast<char *>(vuStringGetCString(text));
  // The character buffer now belongs to the caller and has to outlive the string object released
  // here.
  vuStringFree(text, true);
  return VXEC_OK;
}

// Frees from the given node to the end, so it must be given the head: an earlier node would keep a
// dangling `next`.
int32_t freeKvList(tkKvList *list) {
  if (list == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (list->type != TK_TYPE_KV_LIST) return VXEC_INVALID_PARAMETER;
  while (list != nullptr) {
    // Read first, because the node is wiped and freed before the loop moves on.
    tkKvList *next = list->next;
    free(list->key);
    free(list->val);
    free(list->mimeType);
    *list = tkKvList{};
    free(list);
    list = next;
  }
  return VXEC_OK;
}

/* --- Secrets in the log ------------------------------------------------------------- */

void cleanerAdd(tkctx *ctx, trans_chars secret, trans_chars label) {
  if (secret == nullptr || *secret == '\0') return;
  // A label such as "token" makes the log show "^^^token^^^" in place of the secret.
  const std::string replacement = label != nullptr ? std::string("^^^") + label + "^^^" : kSecretReplacement;
  /* A pending removal is cancelled before the secret is added back, so that
   * the engine's cleaner cannot remove it after the addition. */
  if (ctx != nullptr) unCleaner(ctx, secret);
  vuCleanAdd(vuGetCleaner(), secret, replacement.c_str());
  // Remembered per context so that cleanerClear can find it again.
  if (ctx != nullptr) vuSetPutItem(ctx->secrets, secret);
}

void cleanerDel(tkctx *ctx, trans_chars secret) {
  if (secret == nullptr || *secret == '\0') return;
  // The secret normally stays masked for another 120 seconds, until the registered removal is due.
  // When the removal cannot be registered, the secret leaves the cleaner at once.
  if (!registerToClean(ctx, secret, vuTimeSec() + kUncleanDelay)) vuCleanRemove(vuGetCleaner(), secret);
  if (ctx != nullptr) vuSetRemoveItem(ctx->secrets, secret);
}

// Unlike cleanerDel, this removes the context's secrets from the cleaner immediately, without the
// delay.
void cleanerClear(tkctx *ctx) {
  if (ctx == nullptr || ctx->secrets == nullptr) return;
  vuList items = nullptr;
  if (vuSetItemList(ctx->secrets, &items) == VXEC_OK && items != nullptr) {
    vuListElmt at = vuListHead(items, nullptr);
    while (at != nullptr) {
      // vuListNextData also advances `at`, which is why the loop has no step of its own.
      auto *secret = static_cast<const char *>(vuListNextData(&at, nullptr));
      if (secret != nullptr) vuCleanRemove(vuGetCleaner(), secret);
    }
    vuListFree(items);
  }
  vuSetRemoveAll(ctx->secrets);
}

void setCleanLogger(vuLogFunc logger, uint32_t level, ptr userData) {
  vuSetLogger(logger, level, userData, true, true);
}

/* --- Texts ---------------------------------------------------------------------------- */

bool isValidEmail(trans_chars address, int32_t *code) {
  if (address == nullptr) {
    if (code != nullptr) *code = VXEC_PARAMETER_NOT_SET;
    return false;
  }
  static int32_t compileCode = VXEC_OK;
  // Compiled once, on the first call with an address. A failure is kept too: `compileCode` is
  // static, so later calls report the same code without another attempt.
  static vuRegex expression = vuRegexNew(kEmailPattern, VUREGEX_NULL, &compileCode);
  if (expression == nullptr) {
    TK_SET_ERROR("Regex compilation failed ec: %d", compileCode);
    if (code != nullptr) *code = compileCode;
    return false;
  }
  int32_t rc = VXEC_OK;
  const bool valid = vuRegexMatch(expression, address, &rc);
  VU_LOG(VU_LOG_VERB, valid ? "Email [%s] is valid" : "Email [%s] is invalid", address);
  if (code != nullptr) *code = rc;
  return valid;
}

// Works in place on the length both texts share; the rest of `second` is left alone. With "0F" and
// "357", 0^3 is 3 and F^5 is A, so `second` becomes "3A7". Results are upper case.
int32_t XorHexStrings(trans_chars first, char *second) {
  if (first == nullptr || second == nullptr) return VXEC_PARAMETER_NOT_SET;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const vusize n = std::min(strlen(first), strlen(second));
  for (vusize i = 0; i < n; ++i) second[i] = kDigits[nibbleOf(first[i]) ^ nibbleOf(second[i])];
  return VXEC_OK;
}

int32_t b64Encode(const void *bytes, vusize count, alloc_chars *out) {
  // Empty input is refused here, whereas b64Decode accepts an empty text.
  if (bytes == nullptr || out == nullptr || count == 0) return VXEC_PARAMETER_NOT_SET;
  std::string text;
  const int32_t rc = sizedCall(text, [&](char *buf, size_t *len) {
    return ccEncodeBytes(bytes, count, CC_ENC_BASE64_LINES, buf, len);
  });
  if (rc != VXEC_OK) {
    TK_SET_ERROR("error: %d base64 encoding '%s'", rc, ccGetError());
    return rc;
  }
  *out = dupText(text);
  return VXEC_OK;
}

int32_t b64Decode(trans_chars text, alloc_bytes *out, vusize *length) {
  if (text == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  const vusize inLen = strlen(text);
  /* Room for the bytes and a terminator, also for empty input. */
  auto *bytes = static_cast<uint8_t *>(vuMallocSize(inLen + 1, 1));
  size_t size = inLen + 1;
  // Empty text skips the decoder and counts as success with zero bytes.
  const int32_t rc = inLen == 0 ? VXEC_OK : ccDecodeNBytes(text, inLen, CC_ENC_BASE64_LINES, bytes, &size);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("error: %d base64 decoding '%s'", rc, ccGetError());
    free(bytes);
    return rc;
  }
  // Without the decoder `size` still holds the buffer size of 1, so it is set to the real count.
  if (inLen == 0) size = 0;
  // The terminator lets decoded text be used as a C string and is not counted in `length`: "TWFu"
  // gives 3 bytes with the NUL at index 3.
  bytes[size] = '\0';
  if (length != nullptr) *length = size;
  *out = bytes;
  return VXEC_OK;
}

// Returns a pointer into `text`, not a copy: it lives as long as `text` does and must not be freed
// on its own.
perm_chars stripBOM(perm_chars text) {
  if (text == nullptr) return nullptr;
  const auto *b = reinterpret_cast<const unsigned char *>(text);
  // The comparisons stop at the first mismatch, so a text shorter than the mark is not read past
  // its terminator.
  if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    VU_LOG(VU_LOG_VERB, "stripping utf8 BOM");
    return text + 3;
  }
  // For UTF-16 only the mark is skipped; the bytes after it are not converted.
  if (b[0] == 0xFE && b[1] == 0xFF) {
    VU_LOG(VU_LOG_VERB, "stripping utf16be BOM");
    return text + 2;
  }
  if (b[0] == 0xFF && b[1] == 0xFE) {
    VU_LOG(VU_LOG_VERB, "stripping utf16le BOM");
    return text + 2;
  }
  VU_LOG(VU_LOG_VERB, "no BOM to strip");
  return text;
}

/* --- Quit ------------------------------------------------------------------------------- */

bool tkWaitQuit(const tkctx *ctx, int64_t ms) {
  // Returns true as soon as the flag is seen raised, false when the time runs out. Without a
  // context or flag it is a plain pause of `ms` milliseconds, and a negative time counts as 0.
  const std::atomic<bool> *quit = ctx != nullptr ? ctx->quit : nullptr;
  QuitWake &wake = quitWake();
  std::unique_lock lock(wake.mux);
  /* The flag is read under the wake's mutex, which tkWakeQuitWaiters takes
   * after the flag was raised: a wake between the read and the wait is not
   * lost. */
  return wake.cv.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)),
                          [&] { return quit != nullptr && quit->load(); });
}

void tkWakeQuitWaiters(void) {
  QuitWake &wake = quitWake();
  {
    // The empty locked block is deliberate: it waits out any waiter that has read the flag but is
    // not asleep yet, so the notification reaches it.
    std::lock_guard lock(wake.mux);
  }
  wake.cv.notify_all();
}

/* --- Digests ---------------------------------------------------------------------------- */

alloc_chars tkSha1(trans_chars text, int encoding) {
  char hash[41] = {};
  // SHA-1 has 160 bits: at 5 bits per z-base-32 character that is 32 characters, at 4 bits per hex
  // digit 40, each plus the terminator.
  size_t len = encoding == CC_ENC_ZBASE32 ? 33 : 41;
  // A null text or a failed hash yields an empty string rather than null, so the caller has
  // something to free either way.
  if (text == nullptr || ccStringHash(text, "sha-1", encoding, hash, &len) != VXEC_OK) hash[0] = '\0';
  return vuStrDup(hash);
}

// Without a context there is no quit flag, so the pauses between attempts run their full length.
alloc_chars tkSha1File(trans_chars path) { return tkSha1FileCtx(nullptr, path); }

// Tries up to three times with a pause of one second between attempts, so a persistent failure
// takes at least two seconds. Returns null when the file is gone, the instance quits or the third
// attempt fails.
alloc_chars tkSha1FileCtx(tkctx *ctx, trans_chars path) {
  for (int attempt = 1;; ++attempt) {
    char hash[41] = {};
    size_t len = sizeof hash;
    const int32_t rc = ccFileHash(path, "sha-1", CC_ENC_HEX_LOWER, hash, &len);
    if (rc == VXEC_OK) return vuStrDup(hash);
    // A vanished file ends the attempts without setting the last error; only giving up after the
    // third attempt does that.
    if (!vuIsFile(path)) {
      VU_LOG(VU_LOG_VERB, "couldn't get hash of '%s' it was deleted", path);
      return nullptr;
    }
    if (attempt == 3) {
      TK_SET_ERROR("ccFileHash Ec: %d msg '%s' giving up", rc, ccGetError());
      return nullptr;
    }
    VU_LOG(VU_LOG_VERB, "ccFileHash Ec: %d msg '%s' will retry", rc, ccGetError());
    if (tkWaitQuit(ctx, kHashRetryMs)) {
      VU_LOG(VU_LOG_VERB, "no hash of '%s': the instance quits", path);
      return nullptr;
    }
  }
}

alloc_chars tkShaMem(trans_chars alg, int encoding, const void *bytes, vusize count) {
  std::string digest;
  static const char kEmpty = '\0';
  // The code is not passed on: after a failure `digest` is empty and the caller gets an empty
  // text.
  sizedCall(digest, [&](char *buf, size_t *len) {
    // Null `bytes` stands for empty input and is replaced by a valid address; `count` must be 0 in
    // that case.
    return ccMemoryHash(bytes == nullptr ? &kEmpty : bytes, count, alg, encoding, buf, len);
  });
  return dupText(digest);
}

alloc_chars tkSha1Mem(const void *bytes, vusize count) { return tkShaMem("sha-1", CC_ENC_HEX_LOWER, bytes, count); }

alloc_chars tkSHA256(trans_chars text) {
  char hash[65] = {};
  size_t len = sizeof hash;
  if (text == nullptr || ccStringHash(text, "sha-256", CC_ENC_HEX, hash, &len) != VXEC_OK) hash[0] = '\0';
  return vuStrDup(hash);
}

/* --- String encryption ---------------------------------------------------------------------- */

int32_t tkEncryptString(trans_chars alg, trans_chars text, trans_chars key, trans_chars iv, alloc_chars *out) {
  // `iv` is not checked and goes to the cipher call as given, null included.
  if (alg == nullptr || text == nullptr || key == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  size_t size = ccEncryptedStringSize(alg, strlen(text), CC_PAD_ZEROS);
  // Owns the buffer until success: the error return frees it and leaves `*out` untouched.
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(vuMallocSize(size + 1, 1)));
  const int32_t rc = ccEncryptString(alg, text, key, buffer.get(), &size, CC_PAD_ZEROS, iv);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to encrypt string. Ec: %d %s", rc, ccGetError());
    return rc;
  }
  *out = buffer.release();
  return VXEC_OK;
}

// Same work as tkDecryptString, but a failure neither sets the last error nor logs, which suits
// callers for whom a failed decryption is an expected outcome.
int32_t tkDecryptStringUnlogged(trans_chars alg, trans_chars cipher, trans_chars key, trans_chars iv,
                                alloc_chars *out) {
  if (alg == nullptr || cipher == nullptr || key == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  size_t size = ccDecryptedStringSize(strlen(cipher));
  std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(vuMallocSize(size + 1, 1)));
  const int32_t rc = ccDecryptString(alg, cipher, key, buffer.get(), &size, CC_PAD_ZEROS, iv);
  if (rc != VXEC_OK) return rc;
  *out = buffer.release();
  return VXEC_OK;
}

int32_t tkDecryptString(trans_chars alg, trans_chars cipher, trans_chars key, trans_chars iv, alloc_chars *out) {
  // Repeats the check of the inner function so that a missing parameter returns its code without
  // being reported as a failed decryption.
  if (alg == nullptr || cipher == nullptr || key == nullptr || out == nullptr) return VXEC_PARAMETER_NOT_SET;
  const int32_t rc = tkDecryptStringUnlogged(alg, cipher, key, iv, out);
  if (rc != VXEC_OK) {
    TK_SET_ERROR("Failed to decrypt hex encoded %s. Ec: %d %s", cipher, rc, ccGetError());
  }
  return rc;
}
