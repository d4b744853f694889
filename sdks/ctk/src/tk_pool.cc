/*
 * The connection pool: request items, their identifiers, lending and giving
 * back handles, expiry and clearing.
 */
#include "tk_pool.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tk_http.h"
#include "tk_misc.h"
#include "tk_proxy.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vxec.h"

namespace {

constexpr sec_t kIdleLife = 360;

struct ItemDeleter {
  void operator()(curlPoolItem *item) const { freeCurlPool(item); }
};
using ItemPtr = std::unique_ptr<curlPoolItem, ItemDeleter>;

using Text = vu::UniqueText;

/* The pool: made on first use and never released, so that handles given
 * back by late threads during process exit still find it. */
struct Pool {
  vuMutex mux = nullptr;
  std::vector<ItemPtr> items;
};

Pool &pool() {
  static Pool &instance = *[] {
    VU_LOG(VU_LOG_INFO, "Creating mutex");
    auto *made = new Pool;
    made->mux = vuMutexInit();
    VU_LOG(VU_LOG_INFO, "Creating pool");
    return made;
  }();
  return instance;
}

std::atomic<sec_t> g_testClock{0};

/* Closes the least recently used idle handles beyond TK_POOL_MAX_IDLE (under
 * the pool's mutex): every idle handle may hold an open connection, and a
 * process that talks to many hosts would otherwise run out of descriptors. */
void closeLeastRecentlyUsed(Pool &p) {
  size_t idle = static_cast<size_t>(std::count_if(p.items.begin(), p.items.end(),
                                                  [](const ItemPtr &item) { return !item->inUse; }));
  for (auto it = p.items.begin(); idle > TK_POOL_MAX_IDLE && it != p.items.end();) {
    if ((*it)->inUse) {
      ++it;
      continue;
    }
    VU_LOG(VU_LOG_VERB, "Closing least recently used handle %p with identifier: '%s'",
           static_cast<void *>((*it)->curlHandle), (*it)->identifier);
    it = p.items.erase(it);
    --idle;
  }
}

ItemPtr newItem() { return ItemPtr(static_cast<curlPoolItem *>(vuMallocSize(1, sizeof(curlPoolItem)))); }

/* A keyed digest of the proxy password for the identifier: it tells two
 * passwords apart within this process without revealing them in the log. */
std::string passwordDigest(const char *password) {
  static const std::string key = [] {
    std::random_device random;
    std::string text;
    for (int i = 0; i < 8; ++i) text += std::to_string(random());
    return text;
  }();
  Text digest(tkSHA256((key + (password == nullptr ? "" : password)).c_str()));
  return std::string(digest == nullptr ? "" : digest.get()).substr(0, 16);
}

void freeText(char **field) {
  free(*field);
  *field = nullptr;
}

void freeCurlText(char **field) {
  curl_free(*field);
  *field = nullptr;
}

/* The share of a pooled item: the TLS sessions its transfers leave for the
 * next one (a connection made afresh resumes its session). One transfer of
 * an item runs at a time (the item is lent to one request, which runs its
 * transfers one after another), so neither the share nor the multi handle
 * needs a lock of its own. */
CURLSH *newShare() {
  CURLSH *share = curl_share_init();
  if (share == nullptr) return nullptr;
  if (const CURLSHcode rc = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      rc != CURLSHE_OK) {
    TK_SET_ERROR("Error setting CURLSHOPT_SHARE. Curl ec: %s", curl_share_strerror(rc));
    curl_share_cleanup(share);
    return nullptr;
  }
  return share;
}

/* The pooled item that lent `lent` (under the pool's mutex), NULL when
 * none did. */
curlPoolItem *lender(Pool &p, CURL *lent) {
  for (const ItemPtr &item : p.items) {
    if (item->curlHandle == lent && item->inUse) return item.get();
  }
  return nullptr;
}

}  // namespace

sec_t cpNow(void) {
  const sec_t fixed = g_testClock.load();
  return fixed != 0 ? fixed : vuTimeSec();
}

void cpSetTestClock(sec_t now) { g_testClock.store(now); }

uint32_t cpPoolSize(void) {
  Pool &p = pool();
  vu::MutexLock lock(p.mux);
  return static_cast<uint32_t>(p.items.size());
}

vuMutex getPoolMux(void) { return pool().mux; }

void cpPopulateRestItem(cpItem item, tkctx *ctx, trans_chars url, trans_chars proxyUrl) {
  if (item == nullptr || ctx == nullptr || url == nullptr) return;
  item->isSsl = vuStrCaseStartsWith(url, "https", nullptr);
  if (item->isSsl) item->certPath = vuStrDup(getCertPath(ctx));

  item->cu = curl_url();
  if (item->cu != nullptr && curl_url_set(item->cu, CURLUPART_URL, url, 0) == CURLUE_OK) {
    curl_url_get(item->cu, CURLUPART_SCHEME, &item->proto, 0);
    curl_url_get(item->cu, CURLUPART_HOST, &item->host, 0);
    if (curl_url_get(item->cu, CURLUPART_PORT, &item->port, 0) != CURLUE_OK) item->port = nullptr;
  }

  std::string identifier = std::string(item->proto == nullptr ? "" : item->proto) + "|" +
                           (item->host == nullptr ? "" : item->host);
  if (item->port != nullptr) identifier += std::string("|") + item->port;
  if (proxyUrl != nullptr) {
    item->proxy = vuStrDup(proxyUrl);
    identifier += std::string("|") + proxyUrl;
    if (ctx->proxyUser != nullptr) {
      item->proxyUser = vuStrDup(ctx->proxyUser);
      item->proxyPass = vuStrDup(ctx->proxyPass);
      identifier += std::string("|") + ctx->proxyUser + "|" + passwordDigest(ctx->proxyPass);
    }
  }
  if (ctx->downloadLimit != 0 || ctx->uploadLimit != 0) {
    identifier.append("|").append(std::to_string(ctx->downloadLimit));
    identifier.append("|").append(std::to_string(ctx->uploadLimit));
  }
  /* A reused handle keeps the trust it was made with: contexts that trust
   * other certificates never share a handle. */
  if (item->isSsl) {
    identifier += item->ignoreSslErrors     ? "|trust:none"
                  : item->certPath == nullptr ? "|trust:system"
                                              : std::string("|trust:") + item->certPath;
  }
  item->identifier = vuStrDup(identifier.c_str());

  item->devMode = ctx->devMode;
  item->curlTimeout = ctx->curlTimeout;
  item->downloadLimit = ctx->downloadLimit;
  item->uploadLimit = ctx->uploadLimit;
}

CURL *cpGetHandle(tkctx *ctx, proxy *prx, trans_chars url) {
  VU_LOG(VU_LOG_VERB, "starting url: '%s'", url == nullptr ? "" : url);
  if (ctx == nullptr || url == nullptr) {
    TK_SET_ERROR("no context or url for a connection");
    return nullptr;
  }
  /* Resolving may fetch a PAC script through this pool: before the lock. */
  Text proxyUrl(prx == nullptr ? nullptr : getProxy(ctx, prx, url, nullptr));
  ItemPtr fresh = newItem();
  cpPopulateRestItem(fresh.get(), ctx, url, proxyUrl.get());

  Pool &p = pool();
  vu::MutexLock lock(p.mux);
  for (auto it = p.items.begin(); it != p.items.end();) {
    curlPoolItem *item = it->get();
    if (item->inUse || !vuStrEquals(item->identifier, fresh->identifier)) {
      ++it;
      continue;
    }
    const CURLcode rc = curl_easy_setopt(item->curlHandle, CURLOPT_URL, url);
    if (rc != CURLE_OK) {
      VU_LOG(VU_LOG_WARN, "Failed to re-use handle %p Curl ec: %s", static_cast<void *>(item->curlHandle),
             curl_easy_strerror(rc));
      it = p.items.erase(it);
      continue;
    }
    item->inUse = true;
    item->expires = cpNow() + kIdleLife;
    VU_LOG(VU_LOG_VERB, "Return used handle %p with identifier: '%s'", static_cast<void *>(item->curlHandle),
           item->identifier);
    return item->curlHandle;
  }

  CURL *handle = initCurlCon(fresh.get(), url);
  if (handle == nullptr) {
    TK_SET_ERROR("Failed to create new handle");
    return nullptr;
  }
  fresh->curlHandle = handle;
  fresh->multi = curl_multi_init();
  fresh->share = fresh->multi == nullptr ? nullptr : newShare();
  if (fresh->share == nullptr) {
    TK_SET_ERROR("Failed to create new handle: no multi handle or share for its transfers");
    return nullptr;
  }
  fresh->inUse = true;
  fresh->expires = cpNow() + kIdleLife;
  VU_LOG(VU_LOG_VERB, "Return new handle %p with identifier: '%s'", static_cast<void *>(handle), fresh->identifier);
  p.items.push_back(std::move(fresh));
  return handle;
}

CURL *cpTransferHandle(CURL *lent, CURL *model) {
  CURLSH *share = nullptr;
  {
    Pool &p = pool();
    vu::MutexLock lock(p.mux);
    if (const curlPoolItem *item = lender(p, lent)) share = item->share;
  }
  if (share == nullptr) {
    TK_SET_ERROR("Handle %p is not lent by the pool", static_cast<void *>(lent));
    return nullptr;
  }
  CURL *transfer = model == nullptr ? nullptr : curl_easy_duphandle(model);
  if (transfer == nullptr) {
    TK_SET_ERROR("Error calling curl_easy_duphandle");
    return nullptr;
  }
  /* A copy carries no share: it is set anew. */
  if (const CURLcode rc = curl_easy_setopt(transfer, CURLOPT_SHARE, share); rc != CURLE_OK) {
    TK_SET_ERROR("Error setting CURLOPT_SHARE. Curl ec: %s", curl_easy_strerror(rc));
    curl_easy_cleanup(transfer);
    return nullptr;
  }
  return transfer;
}

CURLcode cpPerform(CURL *lent, CURL *transfer) {
  CURLM *multi = nullptr;
  {
    Pool &p = pool();
    vu::MutexLock lock(p.mux);
    if (const curlPoolItem *item = lender(p, lent)) multi = item->multi;
  }
  if (multi == nullptr || transfer == nullptr) return CURLE_FAILED_INIT;
  if (curl_multi_add_handle(multi, transfer) != CURLM_OK) return CURLE_FAILED_INIT;
  /* curl_easy_perform's loop: the transfer's time-outs and stop checks run
   * inside curl_multi_perform, and the wait ends at its next deadline. */
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    int queued = 0;
    while (const CURLMsg *msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == transfer) {
        result = msg->data.result;
        done = true;
      }
    }
    if (!done && mc == CURLM_OK) mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (!done && mc != CURLM_OK) {
      result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      done = true;
    }
  }
  curl_multi_remove_handle(multi, transfer);
  return result;
}

CURL *cpReleaseHandle(CURL *handle) {
  Pool &p = pool();
  vu::MutexLock lock(p.mux);
  for (auto it = p.items.begin(); it != p.items.end(); ++it) {
    curlPoolItem *item = it->get();
    if (item->curlHandle != handle) continue;
    if (item->closeMe) {
      VU_LOG(VU_LOG_VERB, "Deleting closed handle %p", static_cast<void *>(handle));
      p.items.erase(it);
    } else {
      VU_LOG(VU_LOG_VERB, "Released handle %p", static_cast<void *>(handle));
      item->inUse = false;
      item->expires = cpNow() + kIdleLife;
      /* The pool stays in order of last use, the most recent at the end. */
      std::rotate(it, it + 1, p.items.end());
      closeLeastRecentlyUsed(p);
    }
    return nullptr;
  }
  VU_LOG(VU_LOG_VERB, "Handle %p to release not found", static_cast<void *>(handle));
  return nullptr;
}

void cpReap(void) {
  VU_LOG(VU_LOG_VERB, "starting");
  Pool &p = pool();
  vu::MutexLock lock(p.mux);
  VU_LOG(VU_LOG_VERB, "with %d entries", static_cast<int>(p.items.size()));
  const sec_t now = cpNow();
  std::erase_if(p.items, [now](const ItemPtr &item) {
    if (item->inUse || now < item->expires) return false;
    VU_LOG(VU_LOG_VERB, "Removing unused curl pool handle %p", static_cast<void *>(item->curlHandle));
    return true;
  });
}

void cpClear(void) {
  VU_LOG(VU_LOG_VERB, "starting");
  Pool &p = pool();
  vu::MutexLock lock(p.mux);
  VU_LOG(VU_LOG_VERB, "with %d entries", static_cast<int>(p.items.size()));
  std::erase_if(p.items, [](const ItemPtr &item) {
    if (item->inUse) {
      VU_LOG(VU_LOG_DBUG, "Scheduling close of handle %p", static_cast<void *>(item->curlHandle));
      item->closeMe = true;
      return false;
    }
    VU_LOG(VU_LOG_VERB, "Deleting handle %p", static_cast<void *>(item->curlHandle));
    return true;
  });
}

void cpClearItem(cpItem item) {
  if (item == nullptr) return;
  item->devMode = false;
  item->ignoreSslErrors = false;
  item->curlTimeout = 0;
  item->downloadLimit = 0;
  item->uploadLimit = 0;
  item->tlsUse = KXB_tls_Default;
  item->quit = nullptr;
  item->stallTimeout = 0;
  freeCurlText(&item->proto);
  freeCurlText(&item->host);
  freeCurlText(&item->port);
  if (item->cu != nullptr) curl_url_cleanup(item->cu);
  item->cu = nullptr;
  for (char **text : {&item->smtpUrl, &item->smtpServer, &item->smtpUser, &item->smtpPass, &item->proxy,
                      &item->proxyUser, &item->proxyPass, &item->certPath, &item->identifier}) {
    freeText(text);
  }
}

cpItem freeCurlPool(cpItem item) {
  if (item == nullptr) return nullptr;
  if (item->curlHandle != nullptr) curl_easy_cleanup(item->curlHandle);
  item->curlHandle = nullptr;
  if (item->multi != nullptr) curl_multi_cleanup(item->multi);
  item->multi = nullptr;
  /* After every handle that used it is gone. */
  if (item->share != nullptr) curl_share_cleanup(item->share);
  item->share = nullptr;
  cpClearItem(item);
  free(item);
  return nullptr;
}
