/*
 * The fatal stop and its replaceable exit function.
 */
#include "kx_fatal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "kx_inst.h"
#include "kx_inst_threads.h"
#include "vu_log.h"
#include "vu_time.h"

namespace kx {

namespace {

// _exit runs no atexit handlers or static destructors, which could pull objects from under threads
// still running.
void defaultExit(int status) { _exit(status); }

std::atomic<ExitFunction> g_exit{defaultExit};

}  // namespace

// Null becomes defaultExit, so g_exit never holds null and fatalStop calls it unchecked.
ExitFunction setExitFunction(ExitFunction fn) { return g_exit.exchange(fn == nullptr ? defaultExit : fn); }

void fatalStop(settings *ctx, const char *format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  // Cuts a message beyond 4095 bytes; the text stays terminated.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  VU_LOG(VU_LOG_CRIT, "%s", text);
  EngineThreads *threads = ctx == nullptr ? nullptr : &threadsOf(ctx);
  if (threads != nullptr && threads->fatalNotice != nullptr) threads->fatalNotice(ctx, text);
  fprintf(stderr, "%s\n", text);
  fflush(stderr);
  const int32_t delay = threads == nullptr ? 0 : threads->deathDelay.load();
  if (delay > 0) vuSleepMs(delay);
  // Comes before the exit call, since _exit does no flushing of its own.
  vuFlushLog();
  g_exit.load()(kFatalExitStatus);
  // Keeps the noreturn promise if a replacement returns.
  abort();
}

}  // namespace kx
