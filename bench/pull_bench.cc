/*
 * A pull of 10,000 new file records: one request to the provider emulator
 * (its batch raised to take them all) and the application of every record
 * (decrypted name, path check, parent lookup, pull lock, row upsert, pull
 * id, event), beside a floor measured in the same run: decrypting the same
 * 10,000 names with the cryptography library and inserting the rows into
 * SQLite in one transaction. The aim is at most twice the floor for the
 * processing of the reply (BM_ApplyTenThousandFiles: the same reply, as the
 * emulator sent it, applied by the code the pull applies it with); the
 * whole pull adds the emulator's answer and the transfer.
 *
 * The records are written straight into the emulator's store file once (as
 * member pushes would have left them); every iteration starts from a box
 * that has pulled its members and its top folder only.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_emulator.h"
#include "cc_conventions.h"
#include "cc_encoding.h"
#include "cc_symmetric.h"
#include "kx_activity.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_engine.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_pullproc.h"
#include "kx_settings.h"
#include "provider.h"
#include "tk_context.h"
#include "tk_install.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace {

constexpr int kRecords = 10000;
constexpr char kKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr char kCode[] = "AC-bench-1";

struct Setup {
  std::unique_ptr<vxpeers::ProviderEmulator> emu;
  std::string base, uid;
  kxbCtx inst = nullptr;
  settings *ctx = nullptr;
  long long serverBox = 0;
  int64_t topId = 0;
  std::vector<std::string> hexNames, recipes;
  std::string replyText; /* the emulator's answer to the pull of every file */

  Setup() {
    emu = std::make_unique<vxpeers::ProviderEmulator>();
    setenv(TK_INSTALL_SETTINGS_ENV, emu->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    char templ[] = "/tmp/pullbench-XXXXXX";
    base = mkdtemp(templ);
    if (kxNewInstance((base + "/conf").c_str(), true, &inst) != VXEC_OK) abort();
    ctx = kx::settingsGet(inst, nullptr);
    kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), (base + "/root").c_str(), nullptr);
    vuMkdir((base + "/root/bench").c_str(), 0755, true);
    const std::string email = emu->options().user;
    const std::string urlSl = emu->url() + "/";
    setProvider(&ctx->tk, emu->url().c_str(), false);
    setUsername(&ctx->tk, email.c_str(), false);
    serverBox = emu->AddBox(email, kCode, "bench");
    vu::UniqueText made(kx::getUid(ctx, serverBox, urlSl.c_str(), 21));
    uid = made.get();
    kx::dbExec(kx::threadDb(ctx),
               {"insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (1, "
                "'" + urlSl + "', " + std::to_string(serverBox) + ", '" + uid + "', 'bench', '" + kKey + "', '" +
                    email + "', '" + kCode + "', 0)",
                "insert into users (boxId, roleId, email, name) values (1, 5, '" + email + "', 'Me')"});
    kx::makePullData(ctx);
    ctx->e->actdb = kx::dbMemOpen(ctx, "actdb", {});
    kx::createActivies(ctx);
    kx::loadDlQueue(ctx);
    seedStore();
    emu->SetBoxFaults("{\"box_pull_batch\": 20000}");
    /* Everything once (the members and the top folder stay); each iteration
     * then pulls the files again. */
    bool more = false;
    kx::dbExec(kx::threadDb(ctx), {"pragma wal_autocheckpoint = 1000"});
    kx::pullProcessor(ctx, uid.c_str(), &more);
    reset();
    int32_t rc = VXEC_OK;
    const std::string request = kx::pullRequestJson(ctx, 1, 1, kCode, email.c_str(), serverBox, &rc);
    kx::BulkReply reply;
    if (rc != VXEC_OK ||
        kx::postToBoxBulk(ctx, uid.c_str(), 1, 5, urlSl.c_str(), request.c_str(), "records", &reply) != VXEC_OK) {
      abort();
    }
    replyText = std::string(reply.text());
  }

  /* The top folder and kRecords files in the emulator's store, as pushes
   * leave them. */
  void seedStore() {
    sqlite3 *db = nullptr;
    if (sqlite3_open(emu->boxDbPath().c_str(), &db) != SQLITE_OK) abort();
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    int64_t micro = 1700000000000000;
    const std::string email = emu->options().user;
    auto insert = [&](const std::string &name, const std::string &recipe, int perms, int64_t folderId) {
      sqlite3_stmt *st = nullptr;
      sqlite3_prepare_v2(db,
                         "insert into files (box, nodeId, microTime, folderNodeId, folderId, name, perms, objectName, "
                         "cipher, email) values (?, 1, ?, 1, ?, ?, ?, lower(hex(randomblob(16))), ?, ?)",
                         -1, &st, nullptr);
      sqlite3_bind_int64(st, 1, serverBox);
      sqlite3_bind_int64(st, 2, ++micro);
      sqlite3_bind_int64(st, 3, folderId);
      sqlite3_bind_text(st, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 5, perms);
      sqlite3_bind_text(st, 6, recipe.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 7, email.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) abort();
      sqlite3_finalize(st);
      return sqlite3_last_insert_rowid(db);
    };
    const int64_t top = insert("", kx::getBoxCipher(), 0x4000, 0);
    topId = top;
    for (int i = 0; i < kRecords; ++i) {
      std::string iv;
      const std::string recipe = kx::getBoxCipher(&iv);
      std::string hex;
      const std::string name = "quarter-" + std::to_string(i) + ".pdf";
      kx::encryptField(kKey, iv, name.c_str(), &hex);
      hexNames.push_back(hex);
      recipes.push_back(recipe);
      insert(hex, recipe, 0x2000, top);
    }
    bench::setBoxMicroTime(db, serverBox, micro);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  /* Back to a box that has only its members and top folder. */
  void reset() {
    kx::dbExec(kx::threadDb(ctx), {"delete from files where boxId = 1 and name <> ''"});
    kx::setPullId(ctx, 1, kx::kPullFiles, 1, topId);
    std::lock_guard lock(ctx->e->evMux);
    ctx->e->appEvs.clear();
  }
};

Setup &setup() {
  static Setup *s = [] {
    vuSetLogLevel(VU_LOG_NONE);
    return new Setup();
  }();
  return *s;
}

/* Every record applied, and the rate counted. */
void checkAppliedAndCount(Setup &s, benchmark::State &state) {
  const char *sql = "select count(*) from files where boxId = 1 and name <> ''";
  kx::Stmt *st = dbPrepare(kx::threadDb(s.ctx), &sql);
  const int64_t rows = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : 0;
  kx::dbFreeQuery(st);
  if (rows != kRecords) state.SkipWithError("not every record was applied");
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(kRecords), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PullTenThousandFiles(benchmark::State &state) {
  Setup &s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
    bool more = true;
    while (more) {
      if (kx::pullProcessor(s.ctx, s.uid.c_str(), &more) != VXEC_OK) state.SkipWithError("pull failed");
    }
  }
  checkAppliedAndCount(s, state);
}

/* The processing alone: the reply the emulator sends for the pull above,
 * applied to the box as pullProcessor applies it. */
void BM_ApplyTenThousandFiles(benchmark::State &state) {
  Setup &s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    s.reset();
    state.ResumeTiming();
    bool more = false;
    if (kx::applyPullReply(s.ctx, s.uid.c_str(), s.replyText, &more) != VXEC_OK) state.SkipWithError("apply failed");
  }
  checkAppliedAndCount(s, state);
}

/* The floor: the same names decrypted and the rows inserted in one
 * transaction into a file database of the same table form. */
void BM_FloorDecryptAndInsert(benchmark::State &state) {
  Setup &s = setup();
  const std::string path = s.base + "/floor.sqlite";
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "pragma journal_mode = wal; pragma synchronous = 1; create table if not exists files (id integer "
               "primary key autoincrement not null, folderId integer not null, microTime integer null, boxId integer "
               "not null, nodeId integer default 0, serverId integer default 0, name text not null, perms integer not "
               "null, objectName text default '', versionId integer default 0, state integer default 0); create "
               "unique index if not exists o on files (objectName, boxId); create index if not exists n on files "
               "(name, boxId)",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "delete from files", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into files (folderId, microTime, boxId, nodeId, serverId, perms, objectName, name, "
                       "state) values (1, ?, 1, 1, ?, 8192, ?, ?, 0x2000000)",
                       -1, &st, nullptr);
    for (int i = 0; i < kRecords; ++i) {
      const std::string &hex = s.hexNames[i];
      const std::string iv = s.recipes[i].substr(s.recipes[i].find('|') + 1);
      size_t size = ccDecryptedSize(hex.size(), CC_ENC_HEX);
      std::string plain(size, '\0');
      ccDecryptBytes("cbc-aes-256", hex.data(), hex.size(), kKey, plain.data(), &size, CC_PAD_ZEROS, CC_ENC_HEX,
                     iv.c_str());
      plain.resize(strlen(plain.c_str()));
      const std::string object = std::to_string(i);
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, i + 1);
      sqlite3_bind_text(st, 3, object.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 4, plain.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(kRecords), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_FloorDecryptAndInsert)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplyTenThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PullTenThousandFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
