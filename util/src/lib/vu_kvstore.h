/*
 * Key-value stores: the record through which the provider toolkit keeps its
 * settings, identity and provider configuration without knowing where they
 * live. A store is a typed record of three operations (set, get, list) and a
 * context that its maker fills in; the engine supplies its own store, and two
 * ready-made stores come with the library: the null store, which keeps
 * nothing, and the folder store, which keeps every key as a file.
 *
 * Keys are words separated by single spaces; the words form a hierarchy (the
 * folder store makes each word a folder level). In a folder store on F, a key
 * lives in F/ followed by the key with every space turned into "/" (runs of
 * spaces and leading spaces making no empty level), letters and digits kept,
 * "-" and "." kept inside a word, and every other byte written as "_" with two
 * lower-case hex digits: "user profile.name" is F/user/profile.name, ".x" is
 * F/_2ex, "a_b" is F/a_5fb. A last word "*" is a wildcard for everything
 * below the words before it. Names can therefore never leave F.
 *
 * Neither the record nor the folder store adds a lock: a store that several
 * threads use must be safe in its own operations. The folder store replaces
 * each value atomically through a temporary file (vu_file.h) and keeps it in
 * a private file (0600): values are settings, identities and keys. Listing
 * skips files whose names start with "." (temporaries; no key maps to one).
 */
#ifndef VU_KVSTORE_H
#define VU_KVSTORE_H

#include "vu_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KvStore KvStore;
typedef struct FileKvStore *vuFileStore;
typedef struct List *vuList;

/* Releases a store's context. */
typedef void (*vuFreeFunc)(void *ctx);
/* Stores `len` bytes of `val` under `key` ((vusize)-1: the text length of
 * val); a NULL val deletes the key. */
typedef int32_t (*kvset)(KvStore *store, const char *key, const char *val, vusize len);
/* *val receives new memory holding the value (the caller frees it) and *len
 * its length; a missing key gives a non-zero code, or NULL with 0. */
typedef int32_t (*kvget)(KvStore *store, const char *key, char **val, vusize *len);
/* *list receives a new list of the keys found at or below `key`, or NULL. */
typedef int32_t (*kvlist)(KvStore *store, const char *key, vuList *list);

struct KvStore {
  vu_uint type;       /* VU_TYPE_KV_STORE */
  vuFreeFunc ctxFree; /* releases ctx when the store is freed; may be NULL */
  kvset set;
  kvget get;
  kvlist list;
  void *ctx; /* the implementation's context */
};

/* A new store record with every operation and the context NULL, for its
 * maker to fill in. */
KvStore *vuNewStore(void);
/* A store that keeps nothing: set gives 0, get gives NULL and 0 bytes, list
 * gives NULL; each gives 64 for a NULL key (or out argument), 77 for "". */
KvStore *vuNewNullStore(void);
/* A folder store on folderPath, which is created (with its parents, mode
 * 0755) when it is not a folder. NULL with 64 for a NULL path, or with the
 * code of the folder creation. */
KvStore *vuNewFileStore(const char *folderPath, int32_t *code);
/* Releases a store: its ctxFree (when set) is called with its context, and
 * the record is freed. Anything that is not a store is ignored. */
void vuFreeStore(void *store);
/* 0 for a store, 64 for NULL, 77 for anything else. */
int32_t vuValidStore(void *store);
/* Releases a folder store's context; the ctxFree of folder stores. */
void vuKvFileFree(void *ctx);

/* The folder store's operations. Checks, in this order: 64 for a NULL key
 * (and a NULL out argument), 77 for "", 64 / 77 for a missing / invalid store,
 * 64 / 77 for a missing / foreign context. */
/* Writes the key's file (creating its folders) or, for a NULL val, removes
 * it. A key ending in the wildcard word "*" takes only NULL (else 77 with the
 * last error "Trailing wildcard * is only valid with NULL values") and
 * removes the folder of the words before it with all keys below. */
int32_t vuFileStoreSet(KvStore *store, const char *key, const char *val, vusize len);
/* Reads the key's file whole; 60 for a key that was never set. */
int32_t vuFileStoreGet(KvStore *store, const char *key, char **val, vusize *len);
/* A new list of new texts: every key below the key's folder (below the words
 * before a wildcard), at any depth. A key that names no folder gives an empty
 * list with 0. */
int32_t vuFileStoreList(KvStore *store, const char *key, vuList *list);

#ifdef __cplusplus
}
#endif

#endif
