/*
 * The HTTP client's cost per request over the pool: small requests one
 * after another to the loopback test server, all over the connection the
 * first one opened, as the engine's many small requests to its provider go.
 *
 * - BM_PooledGet: a GET of a 4 KiB body;
 * - BM_PooledFormPost: a form of a short text and a 4 KiB file.
 *
 * The CPU time is this thread's, where the client and libcurl run (the
 * server is a process of its own): the client's cost per request, what a
 * change to the pool or to how a transfer is set up moves. The real time
 * holds the server's Python as well. Each run also checks that its requests
 * kept to one connection.
 */
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "peer.h"
#include "tk_context.h"
#include "tk_http.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

tkctx *context() {
  static tkctx *ctx = [] {
    tkctx *made = nullptr;
    return newContext(&made, nullptr, nullptr, nullptr, nullptr) == VXEC_OK ? made : nullptr;
  }();
  return ctx;
}

void run(benchmark::State &state, const std::string &path, const tkKvList *params) {
  vxpeers::HttpServer server;
  const std::string url = server.url(path);
  tkctx *ctx = context();
  for (auto _ : state) {
    char *body = nullptr;
    vusize length = 0;
    const int32_t rc = doRequestWithHeaders(ctx, nullptr, url.c_str(), params, &body, &length, nullptr, nullptr,
                                            nullptr);
    free(body);
    if (rc != VXEC_OK) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  const vxpeers::Stats stats = server.GetStats();
  if (stats.connections != 1) state.SkipWithError("the requests did not keep to one connection");
  state.counters["connections"] = stats.connections;
  state.SetItemsProcessed(state.iterations());
  cpClear();
}

void BM_PooledGet(benchmark::State &state) { run(state, "/bytes/4096", nullptr); }

void BM_PooledFormPost(benchmark::State &state) {
  const std::string file = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/http_bench.bin";
  std::ofstream(file, std::ios::binary) << std::string(4096, 'f');
  tkKvList *params = nullptr;
  if (newKvList(&params, "data", "{\"op\":\"push\"}") != VXEC_OK ||
      addKvFile(params, "chunk", file.c_str(), "application/octet-stream") != VXEC_OK) {
    state.SkipWithError("no form");
    return;
  }
  run(state, "/echo", params);
  freeKvList(params);
  remove(file.c_str());
}

}  // namespace

BENCHMARK(BM_PooledGet)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PooledFormPost)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
