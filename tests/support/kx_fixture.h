/*
 * Shared pieces of the engine's tests: a temporary configuration folder, an
 * instance owner, an event recorder with a polling wait (eventually.h), a log
 * capture, the fatal stop's exit function turned into an exception, and an
 * instance on a small file system of its own (small_fs.h).
 */
#ifndef VX_TESTS_SUPPORT_KX_FIXTURE_H
#define VX_TESTS_SUPPORT_KX_FIXTURE_H

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "kx_db.h"
#include "kx_engine.h"
#include "kx_fatal.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "kxb_options.h"
#include "small_fs.h"
#include "temp_dir.h"
#include "vu_file.h"
#include "vu_log.h"

namespace kxtest {

/* A folder under the system's temporary folder, removed with its content. */
class TempDir : public vxtest::TempDirName {
 public:
  TempDir() {
    char templ[] = "/tmp/kxtest-XXXXXX";
    const char *made = mkdtemp(templ);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    chmod(path_.c_str(), 0755);
    vuFolderRemove(path_.c_str());
  }
};

inline std::string readFile(const std::string &path) { return vxtest::readText(path); }

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/* An event as the callback saw it. */
struct Event {
  int32_t type;
  int64_t stuff;
  bool hasText;
  std::string text;
};

/* Records the events of an instance. */
class Recorder {
 public:
  static void callback(int32_t type, int64_t stuff, const char *text, void *user) {
    auto *self = static_cast<Recorder *>(user);
    std::lock_guard lock(self->mux_);
    self->events_.push_back({type, stuff, text != nullptr, text == nullptr ? "" : text});
  }
  std::vector<Event> events() {
    std::lock_guard lock(mux_);
    return events_;
  }
  ::testing::AssertionResult waitFor(int32_t type) {
    return vxtest::Eventually([&] {
      for (const Event &ev : events()) {
        if (ev.type == type) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mux_;
  std::vector<Event> events_;
};

/* Takes the process-wide logger for its scope and keeps the lines it gets:
 * those up to `level`, as the cleaner left them with `cleaned`, else as
 * written. */
class LogCapture {
 public:
  explicit LogCapture(uint32_t level, bool cleaned = false) { vuSetLogger(sink, level, this, cleaned, false); }
  ~LogCapture() { vuStopLogger(); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;
  /* The lines one after another, as the sink got them. */
  std::string text() {
    std::lock_guard lock(mux_);
    std::string all;
    for (const std::string &line : lines_) all += line;
    return all;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mux_);
    return lines_;
  }
  /* True when one line contains `part`. */
  bool has(const std::string &part) { return count(part) > 0; }
  /* The lines that contain `part`. */
  size_t count(const std::string &part) {
    std::lock_guard lock(mux_);
    size_t n = 0;
    for (const std::string &line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  static void sink(ptr user, uint32_t, trans_chars line) {
    if (line == nullptr) return;
    auto *self = static_cast<LogCapture *>(user);
    std::lock_guard lock(self->mux_);
    self->lines_.emplace_back(line);
  }
  std::mutex mux_;
  std::vector<std::string> lines_;
};

/* The fatal stop of a test: the exit function throws this. */
struct FatalExit : std::runtime_error {
  int status;
  explicit FatalExit(int code) : std::runtime_error("fatal stop"), status(code) {}
};

/* Installs the throwing exit function, and no delay for the fatal stops of
 * `ctx`, for one scope. */
class FatalGuard {
 public:
  explicit FatalGuard(settings *ctx)
      : ctx_(ctx),
        old_(kx::setExitFunction([](int status) { throw FatalExit(status); })),
        delay_(ctx->e->deathDelay.exchange(0)) {}
  ~FatalGuard() {
    kx::setExitFunction(old_);
    ctx_->e->deathDelay.store(delay_);
  }

 private:
  settings *ctx_;
  kx::ExitFunction old_;
  int32_t delay_;
};

/* An instance freed at the end of the scope unless stopped. */
class Instance {
 public:
  explicit Instance(const std::string &dir, bool force = true) { rc_ = kxNewInstance(dir.c_str(), force, &ctx_); }
  ~Instance() {
    if (ctx_ != nullptr) kxStop(ctx_);
  }
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;
  int32_t rc() const { return rc_; }
  kxbCtx get() const { return ctx_; }
  int32_t stop() {
    const int32_t rc = kxStop(ctx_);
    ctx_ = nullptr;
    return rc;
  }

 private:
  kxbCtx ctx_ = nullptr;
  int32_t rc_ = -1;
};

/* The common start of tests that work on box folders: an instance (not
 * started) configured in <tmp>/conf with its box root at <tmp>/boxes. A
 * fixture deriving from it calls BoxRootTest::SetUp() first. */
class BoxRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(inst_.rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_.get(), nullptr);
    ASSERT_NE(ctx_, nullptr);
    root_ = tmp_ / "boxes";
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
  }

  TempDir tmp_;
  Instance inst_{tmp_ / "conf"};
  settings *ctx_ = nullptr;
  std::string root_;
};

/* An engine instance (not started) whose configuration folder is a small
 * file system of its own (20 MiB), for the writes short of room. Only root
 * may mount it; the tests skip otherwise. */
class ShortOfRoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    small_.emplace(conf_, "20m");
    if (!small_->mounted()) GTEST_SKIP() << small_->why();
    inst_.emplace(conf_);
    ASSERT_EQ(inst_->rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_->get(), nullptr);
  }
  void TearDown() override {
    inst_.reset();
    small_.reset();
  }

  TempDir tmp_;
  const std::string conf_ = tmp_ / "conf";
  std::optional<vxtest::SmallFileSystem> small_;
  std::optional<Instance> inst_;
  settings *ctx_ = nullptr;
};

/* Fixture `Base` (with its temporary folder tmp_ and the configuration
 * folder tmp_/conf) on a small file system of its own (20 MiB) for that
 * folder, made before Base sets up; the database's fault hook is taken
 * away after each test. Only root may mount it; the tests skip otherwise. */
template <class Base>
class OnASmallConfFolder : public Base {
 protected:
  void SetUp() override {
    small_.emplace(this->tmp_ / "conf", "20m");
    if (!small_->mounted()) GTEST_SKIP() << small_->why();
    Base::SetUp();
  }
  void TearDown() override {
    kx::setDbFaultHook(nullptr);
    Base::TearDown();
    small_.reset();
  }

  std::optional<vxtest::SmallFileSystem> small_;
};

/* Takes the events queued on `ctx` so far (an instance not started: no
 * dispatch thread takes them), those of `type` only when it is not 0. */
inline std::vector<kx::AppEvent> takeEvents(settings *ctx, int32_t type = 0) {
  std::lock_guard lock(ctx->e->evMux);
  std::vector<kx::AppEvent> taken;
  for (const kx::AppEvent &ev : ctx->e->appEvs) {
    if (type == 0 || ev.type == type) taken.push_back(ev);
  }
  ctx->e->appEvs.clear();
  return taken;
}

}  // namespace kxtest

#endif
