/*
 * The engine instance of the engine's fuzz targets: one per process, made
 * in the process's scratch folder and never started, so no engine thread
 * runs and every call is made on the fuzzer's thread. It holds box "alpha"
 * (the local member, its owner, and bob as a writer) with its folder below
 * the box root, and the work databases that a pull and the notification
 * thread use. resetBox() puts box, databases and folders back as they were
 * before each input, so that an input does the same wherever it runs.
 *
 * The engine logs at its most detailed level into a sink that drops every
 * line, so that each line is made and cleaned as in a real log.
 *
 * Beside the box root lies a folder that nothing may ever write into:
 * outsideUntouched() tells whether it is still empty and whether the box
 * root holds nothing but the box's folder.
 */
#ifndef VX_FUZZ_ENGINE_FIXTURE_H
#define VX_FUZZ_ENGINE_FIXTURE_H

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_input.h"
#include "kx_activity.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_engine.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_settings.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vxec.h"

namespace fuzz {

inline constexpr char kBoxKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
inline constexpr char kProviderUrl[] = "https://provider.invalid/";
inline constexpr char kMe[] = "alice@vxpeers.test";
inline constexpr char kBob[] = "bob@vxpeers.test";
inline constexpr long long kServerBoxId = 7001;
/* The pull ids every input starts from, per table and node 1. */
inline constexpr int64_t kStartPullId = 3;

struct EngineFixture {
  settings *ctx = nullptr;
  std::string uid;
  std::filesystem::path root, boxDir, outside;
};

/* Every line the engine would log is made, cleaned and dropped: a line
 * that quotes outside input is parsed input too. */
inline void dropLine(ptr, uint32_t, trans_chars) {}
inline void logEverything() { vuSetLogger(dropLine, VU_LOG_DBUG, nullptr, true, false); }

inline EngineFixture makeEngine() {
  logEverything();
  EngineFixture f;
  const std::filesystem::path base = scratch() / "engine";
  std::filesystem::create_directories(base);
  kxbCtx handle = nullptr;
  if (kxNewInstance((base / "conf").c_str(), true, &handle) != VXEC_OK) fail("no engine instance");
  f.ctx = kx::settingsGet(handle, nullptr);
  if (f.ctx == nullptr) fail("no engine settings");
  f.root = base / "root";
  f.boxDir = f.root / "alpha";
  f.outside = base / "outside";
  std::filesystem::create_directories(f.boxDir);
  std::filesystem::create_directories(f.outside);
  if (kx::setConfig(f.ctx, kx::confField(KXB_conf_BoxRoot), f.root.c_str(), nullptr) != VXEC_OK) {
    fail("the box root is refused");
  }
  vu::UniqueText uid(kx::getUid(f.ctx, kServerBoxId, kProviderUrl, 21));
  if (uid == nullptr) fail("no box uid");
  f.uid = uid.get();
  kx::dbExec(kx::threadDb(f.ctx),
             {"insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (1, '" +
              std::string(kProviderUrl) + "', " + std::to_string(kServerBoxId) + ", '" + f.uid + "', 'alpha', '" +
              kBoxKey + "', '" + kMe + "', 'AC-fuzz-0001', 0x10)"});
  kx::makePullData(f.ctx);
  f.ctx->e->actdb = kx::dbMemOpen(f.ctx, "actdb", {});
  kx::createActivies(f.ctx);
  kx::loadDlQueue(f.ctx);
  return f;
}

/* The process's engine, made on first use. */
inline EngineFixture &engine() {
  static EngineFixture f = makeEngine();
  return f;
}

/* Box alpha as before any input: no records but its members, the start
 * pull ids, empty work queues, no events, and in its folder only the
 * folder "docs" with the file "docs/a.txt" and the file "top.txt". */
inline void resetBox(EngineFixture &f) {
  settings *ctx = f.ctx;
  kx::dbExec(kx::threadDb(ctx),
             {"delete from versions", "delete from files", "delete from events", "delete from users",
              "update boxes set state = 0x10, microTime = 0, name = 'alpha' where id = 1",
              "insert into users (boxId, nodeId, serverId, roleId, email, name) values (1, 1, 1, 4, '" +
                  std::string(kMe) + "', 'Me')",
              "insert into users (boxId, nodeId, serverId, roleId, email, name) values (1, 1, 2, 5, "
              "'owner@vxpeers.test', 'Owner')",
              "insert into users (boxId, nodeId, serverId, roleId, email, name) values (1, 1, 3, 4, '" +
                  std::string(kBob) + "', 'Bob')"});
  kx::dbExec(ctx->e->pulldb.get(), {"delete from pullData", "delete from box", "delete from provider"});
  for (int32_t table = 0; table < 4; ++table) kx::setPullId(ctx, 1, table, 1, kStartPullId);
  kx::dbExec(ctx->e->actdb.get(), {"delete from activity", "delete from current"});
  kx::dbExec(ctx->e->dldb.get(), {"delete from dlqueue", "delete from dlbackoff"});
  {
    std::lock_guard lock(ctx->e->evMux);
    ctx->e->appEvs.clear();
  }
  std::error_code ec;
  std::filesystem::remove_all(f.root, ec);
  std::filesystem::create_directories(f.boxDir / "docs", ec);
  /* Files for pulled records and events to find on disk. */
  for (const char *name : {"docs/a.txt", "top.txt"}) {
    FILE *file = fopen((f.boxDir / name).c_str(), "w");
    if (file == nullptr) fail("cannot write a file of the box", name);
    fputs(name, file);
    fclose(file);
  }
}

/* Runs `work`, raising the instance's quit flag should it take longer than
 * `limit`, and lowers the flag again afterwards. Some of what a pull
 * carries out waits for the disk until the instance quits (a pulled rename
 * onto a name that stands is tried again every second); such a wait ends
 * here as it would when the user quits. True when the flag was raised. */
template <typename Work>
bool runBounded(EngineFixture &f, std::chrono::milliseconds limit, Work work) {
  std::mutex mux;
  std::condition_variable cv;
  bool done = false, raised = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mux);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      raised = true;
      kx::requestQuit(f.ctx);
    }
  });
  work();
  {
    std::lock_guard lock(mux);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  f.ctx->e->quit.store(false);
  return raised;
}

/* Nothing was written beside the box root, and the root holds only the
 * box's folder. */
inline bool outsideUntouched(const EngineFixture &f, std::string *found) {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(f.outside, ec)) {
    *found = entry.path().string();
    return false;
  }
  for (const auto &entry : std::filesystem::directory_iterator(f.root, ec)) {
    if (entry.path() != f.boxDir) {
      *found = entry.path().string();
      return false;
    }
  }
  return true;
}

}  // namespace fuzz

#endif
