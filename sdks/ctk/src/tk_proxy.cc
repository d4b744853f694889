/*
 * The proxy resolver: static proxy or PAC location, the settings they are
 * kept in, fetching and caching the script, and reading the evaluator's
 * answer.
 */
#include "tk_proxy.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "tk_http.h"
#include "tk_misc.h"
#include "tk_pacparser.h"
#include "tk_pool.h"
#include "vu_file.h"
#include "vu_kvstore.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vxec.h"

// Decides which proxy a URL is reached through: a fixed proxy URL, or the answer of a PAC script.
// setProxy and setPacUrl, given a value, drop the other kind and mirror the choice in the
// context's store. getProxy prefers the fixed URL; otherwise it fetches the script again when its
// lifetime is over, runs it and turns the answer into a proxy URL. A resolver's mutex guards its
// settings. The process has one PAC evaluator, which a resolver claims in setPacUrl and holds
// until cleanupLocked; the resolver's mutex is taken before g_pacMux.
struct proxy {
  tkctx *ctx = nullptr;
  bool pacParser = false;   // this resolver holds the process's PAC evaluator
  char *pacUrl = nullptr;   // PAC location, NULL when none
  char *proxy = nullptr;    // static proxy URL, NULL when none
  sec_t expiration = 0;     // the script is fetched again after this; 0 forces it
  vuMutex mux = nullptr;
  std::atomic<bool> quit{false};  // being freed: every operation refuses
};

namespace {

// Seconds that a parsed script is used before it is fetched again.
constexpr sec_t kPacLife = 60;

using Text = vu::UniqueText;

struct ListDeleter {
  void operator()(vuList list) const { vuListFree(list); }
};

/* The resolver that holds the one PAC evaluator; changed only while that
 * resolver's or the claiming resolver's mutex is held, under g_pacMux. */
std::mutex g_pacMux;
proxy *gPacParser = nullptr;

void freeText(char **field) {
  free(*field);
  *field = nullptr;
}

/* Writes or (value NULL) removes one setting in the context's store. */
void storeSetting(proxy *prx, const char *key, const char *value) {
  // Storing is best effort: without a context or a usable store nothing is written, and the
  // setters still report success.
  if (prx->ctx == nullptr) return;
  KvStore *store = prx->ctx->store;
  if (vuValidStore(store) != VXEC_OK || store->set == nullptr) return;
  store->set(store, key, value, static_cast<vusize>(-1));
}

/* Releases the PAC evaluator when this resolver holds it and forgets the PAC
 * location; the resolver's mutex is held. */
void cleanupLocked(proxy *prx) {
  if (prx->pacParser) {
    // Taken while the resolver's mutex is already held, as in claimEvaluator; taking the two the
    // other way round could deadlock.
    std::lock_guard lock(g_pacMux);
    // The evaluator is shut down before gPacParser is cleared, and both happen under the lock, so
    // another resolver cannot start it in between.
    if (parser_cleanup != nullptr) parser_cleanup();
    gPacParser = nullptr;
    prx->pacParser = false;
    VU_LOG(VU_LOG_VERB, "prx %p cleaned up pacparser instance", static_cast<void *>(prx));
  }
  // The location goes together with the claim, so that a resolver never keeps a location it has no
  // evaluator for. The stored setting is left alone; callers that want it removed do that
  // themselves.
  freeText(&prx->pacUrl);
}

/* Claims the process's evaluator for this resolver: 0, 99 when it does not
 * start, 325 when another resolver holds it. */
int32_t claimEvaluator(proxy *prx) {
  // Lets setPacUrl change the location of a resolver that already holds the evaluator without
  // starting it twice.
  if (prx->pacParser) return VXEC_OK;
  std::lock_guard lock(g_pacMux);
  if (gPacParser != nullptr) {
    VU_LOG(VU_LOG_CRIT, "running second proxy instance %p against current pacparser instance %p",
           static_cast<void *>(prx), static_cast<void *>(gPacParser));
    return VXEC_INVALID_STATE;
  }
  // parser_init reports failure with 0, unlike the result codes here. The claim is recorded only
  // after it succeeds, so a failed start leaves the evaluator free for a later try.
  if (parser_init == nullptr || parser_init() == 0) {
    VU_LOG(VU_LOG_CRIT, "failed initializing pacparser instance, PAC file ignored");
    return VXEC_GENERAL;
  }
  gPacParser = prx;
  prx->pacParser = true;
  VU_LOG(VU_LOG_VERB, "prx %p initialized pacparser instance", static_cast<void *>(prx));
  return VXEC_OK;
}

/* The first address of the machine that is not a loopback one: IPv4 before
 * IPv6; empty when there is none. */
std::string ownAddress() {
  struct Family {
    int32_t filter;
    const char *loopback;
    bool prefix;
  };
  for (const Family family : {Family{1, "127.", true}, Family{2, "::1", false}}) {
    std::unique_ptr<struct List, ListDeleter> addresses(vuIpAddrs(family.filter));
    if (addresses == nullptr) continue;
    vuListElmt e = vuListHead(addresses.get(), nullptr);
    for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
      const char *address = static_cast<const char *>(item);
      if (address == nullptr) continue;
      const bool loopback = family.prefix ? vuStrStartsWith(address, family.loopback, nullptr)
                                          : vuStrEquals(address, family.loopback);
      if (!loopback) return address;
    }
  }
  return {};
}

/* Fetches the script; NULL (logged) when it cannot be had. */
Text fetchScript(tkctx *ctx, const char *location) {
  const bool remote = vuStrStartsWith(location, "http://", nullptr) || vuStrStartsWith(location, "https://", nullptr);
  if (!remote) {
    const char *path = vuStrStartsWith(location, "file://", nullptr) ? location + 7 : location;
    char *contents = nullptr;
    const int32_t rc = vuFileGetContents(path, &contents, nullptr);
    if (rc != VXEC_OK) {
      free(contents);
      VU_LOG(VU_LOG_WARN, "Got ec: %d getting PAC script from '%s'", rc, location);
      return nullptr;
    }
    return Text(contents);
  }
  if (ctx == nullptr) {
    VU_LOG(VU_LOG_VERB, "context not set");
    return nullptr;
  }
  char *body = nullptr;
  long status = 0;
  // getProxy holds the resolver's mutex during this request, so other lookups on the same resolver
  // wait until it ends.
  const int32_t rc = doRequestWithHeaders(ctx, nullptr, location, nullptr, &body, nullptr, nullptr, nullptr, &status);
  // Owning the body before the checks frees it on the failure returns too.
  Text script(body);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "Got ec: %d getting PAC script from '%s'", rc, location);
    return nullptr;
  }
  /* An error page is no script. */
  if (status >= 400) {
    VU_LOG(VU_LOG_WARN, "Got HTTP status %ld getting PAC script from '%s'", status, location);
    return nullptr;
  }
  return script;
}

/* The target's host: the given one, else the URL's. */
std::string targetHost(const char *url, const char *host) {
  // A host given by the caller is used unchecked against the URL.
  if (!vuStrEmpty(host)) return host;
  std::string result;
  CURLU *parsed = curl_url();
  if (parsed == nullptr) return result;
  char *part = nullptr;
  // Without flags libcurl does not guess a scheme, so "example.com/x" is refused and the host
  // stays empty.
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part != nullptr) {
    // Copied, because libcurl's text is freed just below.
    result = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return result;
}

/* The proxy URL of one PAC answer; NULL for a direct connection. */
Text proxyFromAnswer(std::string_view answer) {
  const std::string_view whole = vu::trimmed(answer);
  if (whole.empty() || whole == "DIRECT") {
    VU_LOG(VU_LOG_VERB, "return null");
    return nullptr;
  }
  struct Row {
    // The space keeps "SOCKS " from matching "SOCKS5 b:1080", so the order of the rows does not
    // matter. Matching is case-sensitive.
    std::string_view keyword;  // with its space
    // socks4a and socks5h make libcurl leave the name lookup to the proxy. An address with no
    // scheme is taken by libcurl as an HTTP proxy.
    const char *scheme;        // put before the address
    const char *logFormat;
  };
  static constexpr Row kRows[] = {
      {"PROXY ", "", "use '%s'"},           {"HTTPS ", "https://", "use '%s'"},
      {"SOCKS ", "socks4a://", "use '%s'"}, {"HTTP ", "", "use HTTP '%s'"},
      {"SOCKS4 ", "socks4a://", "use SOCKS '%s'"}, {"SOCKS5 ", "socks5h://", "use SOCKS '%s'"},
  };
  size_t start = 0;
  // The comparison includes the end, so a closing ";" leaves one last empty piece, which means a
  // direct connection. After a last piece without ";" start is size + 1 and the loop ends.
  while (start <= whole.size()) {
    size_t end = whole.find(';', start);
    if (end == std::string_view::npos) end = whole.size();
    const std::string_view raw = whole.substr(start, end - start);
    start = end + 1;
    VU_LOG(VU_LOG_DBUG, "examine piece '%.*s'", static_cast<int>(raw.size()), raw.data());
    const std::string_view piece = vu::trimmed(raw);
    if (piece.empty() || piece == "DIRECT") {
      VU_LOG(VU_LOG_VERB, "go direct");
      return nullptr;
    }
    for (const Row &row : kRows) {
      if (!piece.starts_with(row.keyword)) continue;
      std::string_view address = piece.substr(row.keyword.size());
      // find_first_not_of gives npos when nothing but blanks follows; min limits that to the
      // length, as remove_prefix must not go past the end.
      address.remove_prefix(std::min(address.find_first_not_of(" \t"), address.size()));
      const std::string result = std::string(row.scheme) + std::string(address);
      VU_LOG(VU_LOG_VERB, row.logFormat, result.c_str());
      return Text(vuStrDup(result.c_str()));
    }
    VU_LOG(VU_LOG_WARN, "unable to interpret PAC response");
  }
  return nullptr;
}

}  // namespace

// The caller owns the resolver and ends it with freeProxy. The context is only borrowed, and it is
// used for storing settings; scripts are fetched with the context given to getProxy.
proxy *newProxy(tkctx *ctx) {
  proxy *prx = std::make_unique<proxy>().release();
  prx->ctx = ctx;
  prx->mux = vuMutexInit();
  VU_LOG(VU_LOG_VERB, "created new prx instance %p", static_cast<void *>(prx));
  return prx;
}

proxy *freeProxy(proxy *prx) {
  if (prx == nullptr) return nullptr;
  VU_LOG(VU_LOG_VERB, "ending proxy instance");
  // Set before the mutex is taken, so that a setter or lookup that gets the mutex afterwards sees
  // it and refuses.
  prx->quit.store(true);
  {
    /* An operation in progress finishes first. */
    vu::MutexLock lock(prx->mux);
    cleanupLocked(prx);
  }
  freeText(&prx->proxy);
  prx->mux = vuMutexFree(prx->mux);
  VU_LOG(VU_LOG_VERB, "freeing prx instance %p", static_cast<void *>(prx));
  std::unique_ptr<proxy> owned(prx);
  return nullptr;
}

// Gives the evaluator back and forgets the PAC location; a static proxy stays in force.
void cleanup(proxy *prx) {
  if (prx == nullptr) return;
  vu::MutexLock lock(prx->mux);
  cleanupLocked(prx);
}

int32_t setProxy(proxy *prx, trans_chars proxyUrl) {
  if (prx == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (prx->quit.load()) return VXEC_INVALID_PARAMETER;
  vu::MutexLock lock(prx->mux);
  // Checked again because freeing may have begun while this call waited for the mutex.
  if (prx->quit.load()) {
    VU_LOG(VU_LOG_WARN, "proxy instance has quit");
    return VXEC_INVALID_PARAMETER;
  }
  // An empty URL removes only the static proxy. The PAC location and the evaluator are kept.
  if (vuStrEmpty(proxyUrl)) {
    freeText(&prx->proxy);
    storeSetting(prx, "proxyServer", nullptr);
    return VXEC_OK;
  }
  if (vuStrEquals(prx->proxy, proxyUrl)) {
    VU_LOG(VU_LOG_VERB, "leaving proxy '%s' unchanged", proxyUrl);
    // Tells the caller that nothing changed; neither the store nor the PAC state is touched.
    return VXEC_FILE_EXISTS;
  }
  VU_LOG(VU_LOG_VERB, "updating proxy %p from '%s' to '%s'", static_cast<void *>(prx),
         prx->proxy == nullptr ? "" : prx->proxy, proxyUrl);
  freeText(&prx->proxy);
  prx->proxy = vuStrDup(proxyUrl);
  // The static proxy replaces the script, so the evaluator becomes free for another resolver.
  cleanupLocked(prx);
  storeSetting(prx, "proxyServer", proxyUrl);
  storeSetting(prx, "proxyPacFile", nullptr);
  return VXEC_OK;
}

int32_t setPacUrl(proxy *prx, trans_chars pacUrl) {
  if (prx == nullptr) return VXEC_PARAMETER_NOT_SET;
  if (prx->quit.load()) return VXEC_INVALID_PARAMETER;
  // Comes before the mutex and before any change: when it fails, its code is returned and the
  // settings stay as they were.
  const int32_t state = loadParser();
  if (state != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "failed loading proxy error: %d", state);
    return state;
  }
  vu::MutexLock lock(prx->mux);
  if (prx->quit.load()) {
    VU_LOG(VU_LOG_WARN, "proxy instance has quit");
    return VXEC_INVALID_PARAMETER;
  }
  if (vuStrEmpty(pacUrl)) {
    cleanupLocked(prx);
    storeSetting(prx, "proxyPacFile", nullptr);
    return VXEC_OK;
  }
  // Claimed before the old values are dropped, so a resolver that is refused keeps its static
  // proxy and its stored settings.
  const int32_t claimed = claimEvaluator(prx);
  if (claimed != VXEC_OK) return claimed;
  if (vuStrEquals(prx->pacUrl, pacUrl)) {
    VU_LOG(VU_LOG_VERB, "leaving pacUrl '%s' unchanged", pacUrl);
    return VXEC_FILE_EXISTS;
  }
  VU_LOG(VU_LOG_VERB, "updating pacUrl from '%s' to '%s'", prx->pacUrl == nullptr ? "" : prx->pacUrl, pacUrl);
  freeText(&prx->pacUrl);
  prx->pacUrl = vuStrDup(pacUrl);
  freeText(&prx->proxy);
  storeSetting(prx, "proxyPacFile", pacUrl);
  storeSetting(prx, "proxyServer", nullptr);
  // The evaluator may still hold the script of the previous location; 0 makes the next getProxy
  // fetch the new one.
  prx->expiration = 0;
  return VXEC_OK;
}

// The result is new text that the caller owns. NULL means no proxy, and it is also the answer when
// the script cannot be fetched or gives none, so such failures lead to a direct connection.
alloc_chars getProxy(tkctx *ctx, proxy *prx, trans_chars url, trans_chars host) {
  VU_LOG(VU_LOG_DBUG, "proxy: %p url: '%s'", static_cast<void *>(prx), url == nullptr ? "" : url);
  if (prx == nullptr) {
    VU_LOG(VU_LOG_VERB, "proxy instance not set");
    return nullptr;
  }
  if (prx->quit.load()) {
    VU_LOG(VU_LOG_VERB, "proxy instance quitting");
    return nullptr;
  }
  vu::MutexLock lock(prx->mux);
  if (prx->quit.load()) {
    VU_LOG(VU_LOG_WARN, "proxy instance has quit");
    return nullptr;
  }
  if (prx->proxy != nullptr) {
    VU_LOG(VU_LOG_DBUG, "returning static '%s'", prx->proxy);
    return vuStrDup(prx->proxy);
  }
  if (prx->pacUrl == nullptr) {
    VU_LOG(VU_LOG_DBUG, "returning nothing");
    return nullptr;
  }
  if (vuStrEmpty(url)) {
    VU_LOG(VU_LOG_VERB, "missing parameters among url: '%s'", url == nullptr ? "" : url);
    return nullptr;
  }
  // The parser calls below rely on this claim: while it lasts, no other resolver can start or
  // clean up the evaluator, and the mutex held here keeps this resolver from giving it up.
  if (!prx->pacParser) return nullptr;
  // A script parsed at 1000 expires at 1060: a call at 1060 still uses it, one at 1061 fetches it
  // again.
  if (cpNow() > prx->expiration) {
    Text script = fetchScript(ctx, prx->pacUrl);
    // The expiry is unchanged here, as after a failed parse, so the next call tries again at once.
    if (script == nullptr) return nullptr;
    if (parser_parse(script.get()) == 0) {
      VU_LOG(VU_LOG_WARN, "Failed PAC parsing script '%s'", prx->pacUrl);
    } else {
      const std::string address = ownAddress();
      if (!address.empty()) {
        parser_myip(address.c_str());
        VU_LOG(VU_LOG_DBUG, "PAC set my ip to '%s'", address.c_str());
      }
      // Reads the clock again, so the time spent fetching does not shorten the script's life.
      prx->expiration = cpNow() + kPacLife;
    }
  }
  const std::string targetHostName = targetHost(url, host);
  const char *answer = parser_find(url, targetHostName.c_str());
  VU_LOG(VU_LOG_DBUG, "PAC response '%s'", answer == nullptr ? "" : answer);
  if (answer == nullptr) {
    VU_LOG(VU_LOG_WARN, "Failed finding proxy for host: '%s' url: '%s'", targetHostName.c_str(), url);
    return nullptr;
  }
  return proxyFromAnswer(answer).release();
}
