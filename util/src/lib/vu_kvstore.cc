/*
 * Key-value stores: the store record, the null store, and the folder store
 * that maps each key to a file through a reversible escaping of its bytes.
 */
#include "vu_kvstore.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "vu_file.h"
#include "vu_handle.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_type.h"
#include "vu_unicode.h"

struct FileKvStore {
  vu_uint type;     /* VU_TYPE_FILE_KV_STORE */
  char *folderPath; /* the store's own copy, without a final "/" */
};

static_assert(std::is_standard_layout_v<KvStore>, "the type word must lead the record");
static_assert(std::is_standard_layout_v<FileKvStore>, "the type word must lead the record");

namespace {

constexpr mode_t kFolderMode = 0755;

using Text = vu::UniqueText;

KvStore *KvStoreGet(void *store, int32_t *code) { return vu::handleGet<KvStore>(store, VU_TYPE_KV_STORE, code); }

FileKvStore *FileKvStoreGet(void *ctx, int32_t *code) {
  return vu::handleGet<FileKvStore>(ctx, VU_TYPE_FILE_KV_STORE, code);
}

/* The checks every store operation starts with: a missing or empty key. */
int32_t keyCheck(const char *key) {
  if (key == nullptr) return VXEC_PARAMETER_NOT_SET;
  return *key == '\0' ? VXEC_INVALID_PARAMETER : VXEC_OK;
}

/* --- Null store ------------------------------------------------------------------- */

int32_t nullSet(KvStore *, const char *key, const char *, vusize) { return keyCheck(key); }

int32_t nullGet(KvStore *, const char *key, char **val, vusize *len) {
  if (val == nullptr || len == nullptr) return VXEC_PARAMETER_NOT_SET;
  const int32_t rc = keyCheck(key);
  if (rc != VXEC_OK) return rc;
  *val = nullptr;
  *len = 0;
  return VXEC_OK;
}

int32_t nullList(KvStore *, const char *key, vuList *list) {
  if (list == nullptr) return VXEC_PARAMETER_NOT_SET;
  const int32_t rc = keyCheck(key);
  if (rc != VXEC_OK) return rc;
  *list = nullptr;
  return VXEC_OK;
}

/* --- Folder store ------------------------------------------------------------------ */

bool isWordByte(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

/* Whether byte i of the key is written as it is. "-" and "." only inside a
 * word, so that no path part is "." or "..", nor starts with "-". */
bool isEscaped(std::string_view key, size_t i, bool afterSlash) {
  const auto c = static_cast<unsigned char>(key[i]);
  if (isWordByte(c)) return true;
  if (c != '-' && c != '.') return false;
  return i > 0 && i + 1 < key.size() && !afterSlash && key[i + 1] != ' ';
}

/* The file path of a key: the folder, "/", then the key with spaces as
 * folder levels and every other byte but letters, digits and inner "-" and
 * "." escaped as "_" and two hex digits; a last word "*" stays a wildcard. */
std::string keyToPath(const FileKvStore *fs, std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string path = std::string(fs->folderPath) + "/";
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    const bool afterSlash = path.back() == '/';
    if (c == ' ') {
      if (!afterSlash) path += '/';
    } else if (c == '*' && i + 1 == key.size() && afterSlash) {
      path += '*';
    } else if (isEscaped(key, i, afterSlash)) {
      path += static_cast<char>(c);
    } else {
      path += '_';
      path += kHex[c >> 4];
      path += kHex[c & 0xf];
    }
  }
  return path;
}

/* The key of a path below the store's folder ("a/b_5fc" is "a b_c"). */
std::string pathToKey(std::string_view relative) {
  std::string key;
  for (size_t i = 0; i < relative.size(); ++i) {
    const char c = relative[i];
    if (c == '/') {
      key += ' ';
    } else if (c == '_' && i + 2 < relative.size() && vu::hexValue(relative[i + 1]) >= 0 &&
               vu::hexValue(relative[i + 2]) >= 0) {
      key += static_cast<char>(vu::hexValue(relative[i + 1]) * 16 + vu::hexValue(relative[i + 2]));
      i += 2;
    } else {
      key += c;
    }
  }
  return key;
}

/* The folder store's context after the common checks, or nullptr with the
 * code. */
FileKvStore *fileStoreGet(KvStore *store, const char *key, int32_t *code) {
  *code = keyCheck(key);
  if (*code != VXEC_OK) return nullptr;
  KvStore *rec = KvStoreGet(store, code);
  if (rec == nullptr) return nullptr;
  return FileKvStoreGet(rec->ctx, code);
}

bool endsInWildcard(const std::string &path) { return path.size() >= 2 && path.ends_with("/*"); }

struct ListWalk {
  std::string prefix; /* the store's folder and "/", in the walk's name form */
  vuList keys;
};

/* Key files never start with "." (a leading "." is escaped); files that do
 * are the file layer's temporaries. */
int32_t lister(trans_chars path, bool isFolder, ptr ctx) {
  auto *walk = static_cast<ListWalk *>(ctx);
  if (isFolder) return VXEC_OK;
  std::string_view p(path);
  if (!p.starts_with(walk->prefix) || *vuBaseName(path) == '.') return VXEC_OK;
  const std::string key = pathToKey(p.substr(walk->prefix.size()));
  vuListAppendPtr(walk->keys, vuStrDup(key.c_str()));
  return VXEC_OK;
}

}  // namespace

KvStore *vuNewStore(void) {
  auto store = std::make_unique<KvStore>();
  store->type = VU_TYPE_KV_STORE;
  return store.release();
}

KvStore *vuNewNullStore(void) {
  KvStore *store = vuNewStore();
  store->set = nullSet;
  store->get = nullGet;
  store->list = nullList;
  return store;
}

KvStore *vuNewFileStore(const char *folderPath, int32_t *code) {
  int32_t rc = folderPath == nullptr ? VXEC_PARAMETER_NOT_SET : VXEC_OK;
  if (rc == VXEC_OK && !vuIsDir(folderPath)) rc = vuMkdir(folderPath, kFolderMode, true);
  if (code != nullptr) *code = rc;
  if (rc != VXEC_OK) return nullptr;

  auto fs = std::make_unique<FileKvStore>();
  fs->type = VU_TYPE_FILE_KV_STORE;
  std::string_view folder(folderPath);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  fs->folderPath = vuStrNDup(folder.data(), folder.size());

  KvStore *store = vuNewStore();
  store->ctxFree = vuKvFileFree;
  store->set = vuFileStoreSet;
  store->get = vuFileStoreGet;
  store->list = vuFileStoreList;
  store->ctx = fs.release();
  return store;
}

void vuFreeStore(void *store) {
  KvStore *rec = KvStoreGet(store, nullptr);
  if (rec == nullptr) return;
  std::unique_ptr<KvStore> owned(rec);
  if (rec->ctxFree != nullptr) rec->ctxFree(rec->ctx);
  *rec = KvStore{};
}

int32_t vuValidStore(void *store) {
  int32_t code = VXEC_OK;
  KvStoreGet(store, &code);
  return code;
}

void vuKvFileFree(void *ctx) {
  FileKvStore *fs = FileKvStoreGet(ctx, nullptr);
  if (fs == nullptr) return;
  std::unique_ptr<FileKvStore> owned(fs);
  free(fs->folderPath);
  *fs = FileKvStore{};
}

int32_t vuFileStoreSet(KvStore *store, const char *key, const char *val, vusize len) {
  vuClearError();
  int32_t code = VXEC_OK;
  FileKvStore *fs = fileStoreGet(store, key, &code);
  if (fs == nullptr) return code;

  std::string path = keyToPath(fs, key);
  if (endsInWildcard(path)) {
    if (val != nullptr) {
      vuSetError("Trailing wildcard * is only valid with NULL values");
      return VXEC_INVALID_PARAMETER;
    }
    path.resize(path.size() - 2);
    return vuFolderRemove(path.c_str());
  }

  const std::string folder = vu::folderOf(path);
  if (!vuIsDir(folder.c_str())) {
    code = vuMkdir(folder.c_str(), kFolderMode, true);
    if (code != VXEC_OK) {
      VU_LOG(VU_LOG_VERB, "failed creating folder '%s' error: %d", folder.c_str(), code);
      return code;
    }
  }
  if (val != nullptr) {
    /* Values are settings, identities and keys: private files. */
    code = vuFileSetContentsMode(path.c_str(), val, len, VU_FILE_PRIVATE);
    if (code != VXEC_OK) VU_LOG(VU_LOG_VERB, "failed writing value into '%s' error: %d", path.c_str(), code);
    return code;
  }
  code = vuFileRemove(path.c_str());
  const int err = errno;
  if (code != VXEC_OK) VU_LOG(VU_LOG_VERB, "failed deleting '%s' errno: %d - %s", path.c_str(), err, strerror(err));
  return code;
}

int32_t vuFileStoreGet(KvStore *store, const char *key, char **val, vusize *len) {
  if (key != nullptr && (val == nullptr || len == nullptr)) return VXEC_PARAMETER_NOT_SET;
  int32_t code = VXEC_OK;
  FileKvStore *fs = fileStoreGet(store, key, &code);
  if (fs == nullptr) return code;
  return vuFileGetContents(keyToPath(fs, key).c_str(), val, len);
}

int32_t vuFileStoreList(KvStore *store, const char *key, vuList *list) {
  if (key != nullptr && list == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t code = VXEC_OK;
  FileKvStore *fs = fileStoreGet(store, key, &code);
  if (fs == nullptr) return code;

  std::string path = keyToPath(fs, key);
  if (endsInWildcard(path)) path.resize(path.size() - 2);
  /* The walk hands out paths in NFD; the escaped part of a path is ASCII. */
  Text folder(vuStrToNfd(fs->folderPath));
  ListWalk walk{std::string(folder != nullptr ? folder.get() : fs->folderPath) + "/", vuListNew(vuTypePtrFree())};
  code = vuFolderWalk(path.c_str(), 0, lister, &walk);
  if (code != VXEC_OK) {
    vuListFree(walk.keys);
    return code;
  }
  *list = walk.keys;
  return VXEC_OK;
}
