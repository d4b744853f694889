/*
 * What the transport tests share: a context on a map store, a log capture,
 * and one request through the HTTP client with all its outputs.
 */
#ifndef CTK_TESTS_TK_NET_FIXTURE_H
#define CTK_TESTS_TK_NET_FIXTURE_H

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_standin.h"
#include "tk_context.h"
#include "tk_http.h"
#include "tk_machine.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "vu_kvstore.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"

namespace tknet {

using Text = vu::UniqueText;

// A null pointer becomes std::nullopt, so tests can tell "no text" from an empty one.
inline std::optional<std::string> take(char *p) { return vu::takeText(p); }

/* A settings store over a map. */
struct MapStore {
  // Guards values against callbacks on different threads. Tests that read values directly take no
  // lock, so they do it after the request has returned.
  std::mutex mux;
  std::map<std::string, std::string> values;
};

// Store callback for writing: a null value erases the key. The length is ignored, so a value ends
// at its first NUL.
inline int32_t mapSet(KvStore *store, const char *key, const char *val, vusize) {
  auto *m = static_cast<MapStore *>(store->ctx);
  std::lock_guard lock(m->mux);
  if (val == nullptr) {
    m->values.erase(key);
  } else {
    m->values[key] = val;
  }
  return VXEC_OK;
}

inline int32_t mapGet(KvStore *store, const char *key, char **val, vusize *len) {
  auto *m = static_cast<MapStore *>(store->ctx);
  std::lock_guard lock(m->mux);
  const auto it = m->values.find(key);
  // A missing key leaves both outputs untouched; the caller has to go by the return code.
  if (it == m->values.end()) return VXEC_FILE_NOT_FOUND;
  *val = vuStrDup(it->second.c_str());
  if (len != nullptr) *len = it->second.size();
  return VXEC_OK;
}

/* Lines that reach the log (after the cleaner). */
struct LogCapture {
  // Held for each append and while all() joins the lines.
  std::mutex mux;
  std::vector<std::string> lines;
  std::string all() {
    std::lock_guard lock(mux);
    std::string text;
    for (const auto &line : lines) text += line;
    return text;
  }
};

// Logger callback; user must be the LogCapture given to vuSetLogger, and it must outlive the
// logging.
inline void captureLine(ptr user, uint32_t, trans_chars text) {
  if (text == nullptr) return;
  auto *c = static_cast<LogCapture *>(user);
  std::lock_guard lock(c->mux);
  c->lines.emplace_back(text);
}

/* Everything one request gives back. */
struct Outcome {
  // Starts at -1 so that an Outcome that was never filled does not look like a success.
  int32_t rc = -1;
  std::optional<std::string> body;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string errorText;
};

// Runs one request, copies each output into the Outcome and frees the originals, so callers own
// nothing raw.
inline Outcome perform(tkctx *ctx, proxy *prx, const std::string &url, const tkKvList *params = nullptr) {
  Outcome out;
  char *body = nullptr;
  vusize len = 0;
  tkKvList *headers = nullptr;
  char *error = nullptr;
  out.rc = doRequestWithHeaders(ctx, prx, url.c_str(), params, &body, &len, &headers, &error, &out.status);
  if (body != nullptr) {
    // Built from the reported length, so NUL bytes in a body survive. An empty body is still a
    // value, while no body leaves std::nullopt.
    out.body = std::string(body, len);
    free(body);
  }
  for (const tkKvList *h = headers; h != nullptr; h = h->next) out.headers.emplace_back(h->key, h->val);
  if (headers != nullptr) freeKvList(headers);
  if (error != nullptr) out.errorText = error;
  free(error);
  return out;
}

/* A context on a map store with a fixed machine identity; the pool is
 * emptied and the test clock reset afterwards. */
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standinReset();
    tkSetMachineSourceForTest("0123456789abcdef0123456789abcdef", "");
    ctx_ = newStoreContext(&map_, &store_);
  }
  void TearDown() override {
    vuStopLogger();
    // The context goes before the store it was created on, and both go before map_, which the
    // store's callbacks reach through ctx.
    if (ctx_ != nullptr) freeContext(ctx_);
    vuFreeStore(store_);
    cpClear();
    cpSetTestClock(0);
    tkSetMachineSourceForTest(std::nullopt, std::nullopt);
  }

  static tkctx *newStoreContext(MapStore *map, KvStore **store) {
    *store = vuNewStore();
    (*store)->set = mapSet;
    (*store)->get = mapGet;
    (*store)->ctx = map;
    tkctx *ctx = nullptr;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // pointer. If creation fails, the test goes on with whatever newContext left in ctx.
    EXPECT_EQ(newContext(&ctx, *store, nullptr, nullptr, nullptr), VXEC_OK);
    tkSetEngineServices(ctx, standinServices());
    return ctx;
  }

  void captureLog(uint32_t level = VU_LOG_DBUG) { vuSetLogger(captureLine, level, &log_, true, false); }
  // Stops the capture first, so the lines no longer change and a test may then walk log_.lines
  // without the lock.
  std::string logged() {
    vuStopLogger();
    return log_.all();
  }

  MapStore map_;
  KvStore *store_ = nullptr;
  tkctx *ctx_ = nullptr;
  LogCapture log_;
};

}  // namespace tknet

#endif
