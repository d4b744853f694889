/*
 * The logger: two static contexts of which one is current, swapped by
 * vuSetLogger so that the new logger takes lines while the old one drains.
 *
 * A logging thread marks the context it uses (an in-flight count) and checks
 * that it is still current before touching anything else; vuSetLogger waits
 * for the retired context's count to reach zero before it frees the queue or
 * the cleaning buffer. In synchronous mode the context's own lock serialises
 * cleaning and sink calls.
 *
 * Every hand-off waits on the atomic it is about (users, flushReq, quitting)
 * with std::atomic::wait, and whoever changes one to the awaited value
 * notifies: nothing sleeps in a loop.
 */
#include "vu_log.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vu_cleaner.h"
#include "vu_file.h"
#include "vu_handle.h"
#include "vu_list.h"
#include "vu_string.h"
#include "vu_thread.h"
#include "vu_time.h"
#include "vu_type.h"

namespace {

constexpr uint32_t kQueueBound = 100000;
/* After the queue ran dry, how long the logger waits for more lines before
 * it flushes the sink. */
constexpr msec_t kPopWaitMs = 250;
constexpr sec_t kFlushEvery = 60;
constexpr sec_t kCheckEvery = 3;
constexpr vusize kCleanBufferSize = 2048;

/* A queued line; a NULL text is a flush (level 1) or close (level 0). */
struct logMsg {
  uint32_t logLevel;
  char *msg;
};

void *freeLogMsg(void *item) {
  auto *m = static_cast<logMsg *>(item);
  if (m != nullptr) free(m->msg);
  free(m);
  return nullptr;
}

enum class Mode { Drop, Sync, Queue };

struct LoggerCtx {
  explicit LoggerCtx(const char *name) : threadName(name) {}

  std::atomic<Mode> mode{Mode::Drop};
  std::atomic<uint32_t> level{0};
  vuLogFunc logger = nullptr;
  ptr ctx = nullptr;
  vuCleaner cleaner = nullptr;
  vuString clnBuf = nullptr;
  vuList queue = nullptr;
  vuThread logThread = nullptr;
  std::atomic<bool> flushReq{false};
  std::atomic<bool> quitting{false};
  std::atomic<int> users{0};
  std::mutex syncMux;
  const char *threadName;
};

LoggerCtx g_contexts[2] = {LoggerCtx("logger1"), LoggerCtx("logger2")};
std::atomic<LoggerCtx *> g_current{&g_contexts[0]};
std::mutex g_changeMux;

thread_local int t_building = 0;

/* Marks the current context in use for the life of the object. */
class CtxUse {
 public:
  CtxUse() {
    for (;;) {
      ctx_ = g_current.load();
      ctx_->users.fetch_add(1);
      if (g_current.load() == ctx_) return;
      release(ctx_);
    }
  }
  CtxUse(const CtxUse &) = delete;
  CtxUse &operator=(const CtxUse &) = delete;
  ~CtxUse() { release(ctx_); }
  LoggerCtx *operator->() const { return ctx_; }
  LoggerCtx &operator*() const { return *ctx_; }

 private:
  static void release(LoggerCtx *ctx) {
    if (ctx->users.fetch_sub(1) == 1) ctx->users.notify_all();
  }
  LoggerCtx *ctx_;
};

/* Blocks until nobody uses `ctx` any more. */
void waitUnused(LoggerCtx &ctx) {
  for (int n = ctx.users.load(); n != 0; n = ctx.users.load()) ctx.users.wait(n);
}

/* Blocks until `flag` reads `value`. */
void waitUntil(const std::atomic<bool> &flag, bool value) {
  for (bool now = flag.load(); now != value; now = flag.load()) flag.wait(now);
}

/* Sets `flag` and wakes whoever waits for it. */
void signal(std::atomic<bool> &flag, bool value) {
  flag.store(value);
  flag.notify_all();
}

const char *levelWord(uint32_t level) {
  static constexpr const char *kWords[] = {"????", "CRIT", "WARN", "INFO", "VERB", "DBUG"};
  return kWords[level < 5 ? level : 5];
}

/* The text as the sink should see it: cleaned when the context cleans. */
std::string cleanedCopy(LoggerCtx &ctx, const char *text) {
  if (ctx.cleaner == nullptr) return text;
  vuString out = nullptr;
  if (vuCleanToString(ctx.cleaner, text, 0, &out) != VXEC_OK) return {};
  std::string cleaned = vuStringGetCString(out);
  vuStringFree(out, false);
  return cleaned;
}

/* Hands a line (or a request: NULL) to the current context. */
void dispatch(uint32_t level, const char *text) {
  CtxUse ctx;
  switch (ctx->mode.load()) {
    case Mode::Drop:
      return;
    case Mode::Sync: {
      std::lock_guard lock(ctx->syncMux);
      if (text != nullptr && ctx->cleaner != nullptr && ctx->clnBuf != nullptr) {
        vuStringReset(ctx->clnBuf);
        if (vuCleanToWriter(ctx->cleaner, text, 0,
                            [](perm_ptr buf, trans_chars bytes, vusize n) -> vusize_s {
                              vuStringAppendn(static_cast<vuString>(const_cast<void *>(buf)), bytes, n);
                              return static_cast<vusize_s>(n);
                            },
                            ctx->clnBuf) != VXEC_OK) {
          return;
        }
        ctx->logger(ctx->ctx, level, vuStringGetCString(ctx->clnBuf));
      } else {
        ctx->logger(ctx->ctx, level, text);
      }
      return;
    }
    case Mode::Queue: {
      auto *m = static_cast<logMsg *>(vuMallocSize(1, sizeof(logMsg)));
      m->logLevel = level;
      if (text != nullptr) {
        std::string line = cleanedCopy(*ctx, text);
        m->msg = static_cast<char *>(vuMemDup(line.c_str(), line.size() + 1));
      }
      if (vuListAppendPtr(ctx->queue, m) != VXEC_OK) freeLogMsg(m);
      return;
    }
  }
}

void *loggerMain(void *arg) {
  auto &ctx = *static_cast<LoggerCtx *>(arg);
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  sec_t nextFlush = vuTimeSec() + kFlushEvery;
  bool flushed = false;
  for (;;) {
    /* Blocks on the queue: lines, flush and close requests wake it. A sink
     * with unflushed lines is flushed once the queue stayed dry for
     * kPopWaitMs; a flushed one sleeps until its periodic flush. */
    msec_t waitMs = kPopWaitMs;
    if (flushed) waitMs = std::clamp<msec_t>(nextFlush * 1000 - vuTimeMs(), 0, kFlushEvery * 1000);
    int32_t rc = VXEC_OK;
    auto *m = static_cast<logMsg *>(vuListTryPop(ctx.queue, waitMs, &rc));
    if (m == nullptr && !flushed) nextFlush = vuTimeSec();
    if (m != nullptr) {
      ctx.logger(ctx.ctx, m->logLevel, m->msg);
      if (m->msg == nullptr && ctx.flushReq.load()) {
        signal(ctx.flushReq, false);
        nextFlush = vuTimeSec() + kFlushEvery;
        flushed = true;
      } else {
        flushed = false;
      }
      freeLogMsg(m);
    }
    if (vuTimeEllapsed(nextFlush)) {
      ctx.logger(ctx.ctx, 1, nullptr);
      nextFlush = vuTimeSec() + kFlushEvery;
      flushed = true;
    }
    if (ctx.quitting.load() && vuListSize(ctx.queue, nullptr) == 0) {
      ctx.logger(ctx.ctx, 0, nullptr);
      signal(ctx.flushReq, false);
      signal(ctx.quitting, false);
      return nullptr;
    }
  }
}

void clearContext(LoggerCtx &ctx) {
  ctx.mode.store(Mode::Drop);
  ctx.level.store(0);
  ctx.logger = nullptr;
  ctx.ctx = nullptr;
  ctx.cleaner = nullptr;
  ctx.clnBuf = vuStringFree(ctx.clnBuf, false);
  ctx.queue = vuListFree(ctx.queue);
  ctx.logThread = nullptr;
  ctx.flushReq.store(false);
  ctx.quitting.store(false);
}

/* A flush (1) or close (0) request that waits until the sink was asked. */
void request(uint32_t level) {
  CtxUse ctx;
  switch (ctx->mode.load()) {
    case Mode::Drop:
      return;
    case Mode::Sync: {
      std::lock_guard lock(ctx->syncMux);
      ctx->logger(ctx->ctx, level, nullptr);
      return;
    }
    case Mode::Queue:
      ctx->flushReq.store(true);
      dispatch(level, nullptr);
      waitUntil(ctx->flushReq, false);
      return;
  }
}

/* --- File sink ---------------------------------------------------------------- */

vu_inode inodeOf(const char *path) {
  vuStat_t st{};
  return vuStat(path, &st) == VXEC_OK ? static_cast<vu_inode>(st.st_ino) : 0;
}

}  // namespace

struct sinkCtx {
  vu_uint type = VU_TYPE_SINK_CTX;
  std::string filePath;
  std::string newFilePath;
  vuWriteFunc writeCb = fputs;
  vuCloseFunc closeCb = nullptr;
  perm_ptr closeCtx = nullptr;
  sec_t checkTime = 0;
  std::mutex fmux;
  FILE *wh = nullptr;
  vu_inode curNode = 0;
};

struct preCtx {
  vu_uint type = VU_TYPE_PRE_CTX;
  std::mutex mux;
  std::vector<std::pair<uint32_t, std::string>> logs;
};

namespace {

sinkCtx *sinkCtxGet(const void *handle, int32_t *code = nullptr) {
  return vu::handleGet<sinkCtx>(handle, VU_TYPE_SINK_CTX, code);
}

void closeSinkFile(sinkCtx &s) {
  if (s.wh != nullptr) fclose(s.wh);
  s.wh = nullptr;
  s.checkTime = 0;
  s.curNode = 0;
}

}  // namespace

/* --- Logging -------------------------------------------------------------------- */

bool vuDoesLog(uint32_t level) { return level != 0 && level <= g_current.load()->level.load(); }

void vuDoLog(uint32_t level, const char *path, const char *function, int32_t line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vuDoLogV(level, path, function, line, format, args);
  va_end(args);
}

void vuDoLogV(uint32_t level, const char *path, const char *function, int32_t line, const char *format,
              va_list args) {
  if (!vuDoesLog(level)) return;
  std::unique_ptr<char, decltype(&free)> text(vuMakeLogMsgV(level, path, function, line, format, args), free);
  dispatch(level, text.get());
}

void vuRawLog(uint32_t level, trans_chars text) {
  if (text == nullptr || !vuDoesLog(level)) return;
  dispatch(level, text);
}

alloc_chars vuMakeLogMsg(uint32_t level, const char *path, const char *function, int32_t line,
                         const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = vuMakeLogMsgV(level, path, function, line, format, args);
  va_end(args);
  return text;
}

alloc_chars vuMakeLogMsgV(uint32_t level, const char *path, const char *function, int32_t line,
                          const char *format, va_list args) {
  if (t_building++ > 0) vuAbortm("vuMakeLogMsgV is called recursively");
  vuTimeVal now{};
  vuGetTimeVal(&now);
  char date[32];
  vuTimeFormat("%Y-%m-%d %H:%M:%S", sizeof date, date, now.sec);
  const char *base = path == nullptr ? "" : vuBaseName(path);

  std::string header = [&] {
    const char *fmt = "%s.%06d [%d%s %s: %s(%s:%d): ";
    const int n = snprintf(nullptr, 0, fmt, date, static_cast<int>(now.usec), vuProcessId(), vuThreadLogTag(),
                           levelWord(level), function == nullptr ? "" : function, base, line);
    std::string h(static_cast<vusize>(n), '\0');
    snprintf(h.data(), h.size() + 1, fmt, date, static_cast<int>(now.usec), vuProcessId(), vuThreadLogTag(),
             levelWord(level), function == nullptr ? "" : function, base, line);
    return h;
  }();

  int msgLen = 0;
  if (format != nullptr) {
    va_list measure;
    va_copy(measure, args);
    msgLen = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (msgLen < 0) msgLen = 0;
  }
  vusize total = header.size() + static_cast<vusize>(msgLen);
  auto *text = static_cast<char *>(vuMallocSize(total + 2, 1));
  memcpy(text, header.data(), header.size());
  if (msgLen > 0) {
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text + header.size(), static_cast<vusize>(msgLen) + 1, format, copy);
    va_end(copy);
  }
  while (total > 0 && strchr(" \t\r\n", text[total - 1]) != nullptr) --total;
  text[total] = '\n';
  text[total + 1] = '\0';
  --t_building;
  return text;
}

void vuLogDbg(const char *path, const char *function, int32_t line, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = vuMakeLogMsgV(VU_LOG_CRIT, path, function, line, format, args);
  va_end(args);
  fputs(text, stdout);
  fflush(stdout);
  free(text);
}

/* --- Set-up ----------------------------------------------------------------------- */

void vuSetLogger(vuLogFunc sink, uint32_t level, ptr userData, bool cleaned, bool threaded) {
  std::lock_guard change(g_changeMux);
  LoggerCtx *old = g_current.load();
  LoggerCtx *next = old == &g_contexts[0] ? &g_contexts[1] : &g_contexts[0];
  waitUnused(*next);
  clearContext(*next);

  if (sink != nullptr) {
    next->logger = sink;
    next->ctx = userData;
    if (cleaned) {
      next->cleaner = vuGetCleaner();
      next->clnBuf = vuStringNewn(nullptr, kCleanBufferSize);
    }
    if (threaded) {
      next->queue = vuListNewBound(vuTypePtr(freeLogMsg), kQueueBound, true);
      next->mode.store(Mode::Queue);
      next->logThread = vuThreadCreateBg(loggerMain, vuStrDup(next->threadName), next);
      if (next->logThread == nullptr) {
        next->queue = vuListFree(next->queue);
        next->mode.store(Mode::Sync);
      }
    } else {
      next->mode.store(Mode::Sync);
    }
    next->level.store(level);
  }
  g_current.store(next);

  /* No new line reaches the old context now; the lines of threads still
   * inside it land before it closes (its queue no longer blocks them). */
  if (old->queue != nullptr) vuListBind(old->queue, false);
  waitUnused(*old);
  if (old->logger != nullptr) {
    if (old->logThread != nullptr) {
      old->quitting.store(true);
      /* A flush request wakes the logger thread out of its wait for lines. */
      auto *wake = static_cast<logMsg *>(vuMallocSize(1, sizeof(logMsg)));
      wake->logLevel = 1;
      if (vuListAppendPtr(old->queue, wake) != VXEC_OK) freeLogMsg(wake);
      waitUntil(old->quitting, false);
    } else {
      std::lock_guard lock(old->syncMux);
      old->logger(old->ctx, 0, nullptr);
    }
  }
  if (old->logThread != nullptr) vuThreadWait(old->logThread, 1, nullptr);
  old->logThread = nullptr;
  clearContext(*old);
}

void vuStopLogger(void) { vuSetLogger(nullptr, 0, nullptr, false, false); }

void vuSetLogLevel(uint32_t level) { g_current.load()->level.store(level); }

uint32_t vuGetLogLevel(void) { return g_current.load()->level.load(); }

perm_ptr vuGetLogCtx(void) {
  CtxUse ctx;
  return ctx->logger == nullptr ? nullptr : ctx->ctx;
}

void vuFlushLog(void) { request(1); }

void vuLastLog(void) { request(0); }

void vuLoggerUnblock(void) {
  const void *unblocked = nullptr;
  int32_t rc = VXEC_OK;
  {
    /* Held while lifting: the context's queue is not freed under it. */
    CtxUse ctx;
    unblocked = &*ctx;
    rc = vuListBind(ctx->queue, false);
  }
  VU_LOG(VU_LOG_INFO, "Unblocked logger 0x%p ec: %d", unblocked, rc);
}

/* --- Sinks -------------------------------------------------------------------------- */

void vuFileLogSink(ptr userData, uint32_t level, trans_chars text) {
  sinkCtx *s = sinkCtxGet(userData);
  if (s == nullptr) {
    if (text != nullptr) fputs(text, stderr);
    return;
  }
  /* One lock for the whole call: a retiring logger may close the file while
   * its successor writes to the same sink. */
  std::lock_guard lock(s->fmux);
  if (text == nullptr) {
    closeSinkFile(*s);
    if (level == 0) {
      if (s->closeCb != nullptr) s->closeCb(s->closeCtx);
      if (!s->newFilePath.empty()) s->filePath = std::exchange(s->newFilePath, {});
    }
    return;
  }
  if (s->wh != nullptr && vuTimeEllapsed(s->checkTime)) {
    s->checkTime = vuTimeSec() + kCheckEvery;
    if (inodeOf(s->filePath.c_str()) != s->curNode) {
      closeSinkFile(*s);
    } else {
      fflush(s->wh);
    }
  }
  if (s->wh == nullptr) {
    s->wh = vuFOpen(s->filePath.c_str(), "a", nullptr);
    if (s->wh != nullptr) {
      s->checkTime = vuTimeSec() + kCheckEvery;
      s->curNode = inodeOf(s->filePath.c_str());
    }
  }
  if (s->wh != nullptr) {
    s->writeCb(text, s->wh);
  } else {
    fputs(text, stderr);
  }
}

void vuStdErrLogSink(ptr, uint32_t, trans_chars text) {
  if (text != nullptr) fputs(text, stderr);
}

vuSinkCtx vuSinkCtxNew(trans_chars filePath, vuCloseFunc closeCb, perm_ptr closeCtx) {
  if (filePath == nullptr) return nullptr;
  auto s = std::make_unique<sinkCtx>();
  s->filePath = filePath;
  s->closeCb = closeCb;
  s->closeCtx = closeCtx;
  return s.release();
}

int32_t vuSinkWriteCb(vuSinkCtx ctx, vuWriteFunc writer) {
  int32_t rc = VXEC_OK;
  sinkCtx *s = sinkCtxGet(ctx, &rc);
  if (s == nullptr) return rc;
  std::lock_guard lock(s->fmux);
  s->writeCb = writer == nullptr ? fputs : writer;
  return VXEC_OK;
}

int32_t vuSinkCtxPath(vuSinkCtx ctx, trans_chars path) {
  if (ctx == nullptr || path == nullptr || *path == '\0') return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  sinkCtx *s = sinkCtxGet(ctx, &rc);
  if (s == nullptr) return rc;
  {
    std::lock_guard lock(s->fmux);
    if (s->filePath == path) return VXEC_OK;
    s->newFilePath = path;
  }
  vuLastLog();
  return VXEC_OK;
}

vuSinkCtx vuSinkCtxFree(vuSinkCtx ctx) {
  std::unique_ptr<sinkCtx> s(sinkCtxGet(ctx));
  if (s != nullptr) s->type = 0;
  return nullptr;
}

vuPreCtx vuPreCtxNew(void) { return std::make_unique<preCtx>().release(); }

void vuPreLogSink(ptr userData, uint32_t level, trans_chars text) {
  preCtx *p = vu::handleGet<preCtx>(userData, VU_TYPE_PRE_CTX);
  if (p == nullptr) {
    if (text != nullptr) fputs(text, stderr);
    return;
  }
  if (text == nullptr) return;
  std::lock_guard lock(p->mux);
  p->logs.emplace_back(level, text);
}

vuPreCtx vuPreCtxFree(vuPreCtx ctx, bool flush) {
  std::unique_ptr<preCtx> p(vu::handleGet<preCtx>(ctx, VU_TYPE_PRE_CTX));
  if (p == nullptr) return nullptr;
  if (flush) {
    bool handedOn = false;
    for (const auto &[level, text] : p->logs) {
      if (vuDoesLog(level)) {
        dispatch(level, text.c_str());
        handedOn = true;
      }
    }
    if (handedOn && vuGetLogLevel() >= VU_LOG_INFO) VU_LOG(VU_LOG_INFO, "%s", "* * * End of pre log messages");
  }
  p->type = 0;
  return nullptr;
}
