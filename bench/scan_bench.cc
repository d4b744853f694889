/*
 * The start-up scan: the quick scan (size and date against the database) of
 * 100,000 unchanged files in 1,000 folders, beside a plain stat walk (fts)
 * of the same tree in the same run. The aim is at most three times the walk
 * and a peak resident size under 100 MB.
 *
 * The tree and its database rows are made once, in a temporary folder, by
 * the first benchmark that runs: 10 folders below the box's top folder,
 * 99 below each of them (1,000 folders with the top ones), 100 files of 1 to
 * 100 bytes in each. Folders with subfolders always count as changed in the
 * quick scan (10 of them); the others must all come out unchanged.
 *
 * With the test peers linked in (provider.h found), BM_RestartUnchanged
 * restarts a whole engine on the same tree: the provider emulator's store
 * holds the box with every folder, file and version record as a synced box
 * leaves them, and a second instance's database the matching rows with the
 * last pulled ids, both written directly (syncing 100,000 files through the
 * engine takes hours). Each iteration is one start (kxNewInstance, kxStart:
 * login, notifications, the first pull, the full rescan of every folder)
 * timed until no folder is queued or running any more; the stop is not
 * timed. The engine's requests to the emulator during the start are counted.
 * VX_BENCH_LOG=1 writes the engine's log to standard error.
 */
#include <fts.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_db.h"
#include "kx_engine.h"
#include "kx_folder.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_settings.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vxec.h"

#if __has_include("provider.h")
#define SCAN_BENCH_RESTART 1
#include <sqlite3.h>

#include "bench_emulator.h"
#include "kx_boxes.h"
#include "kx_proto.h"
#include "provider.h"
#include "tk_context.h"
#include "tk_install.h"
#include "vu_memory.h"
#include "vu_string.h"
#endif

namespace {

constexpr int kTopFolders = 10;
constexpr int kSubFolders = 99;
constexpr int kFilesPerFolder = 100;

/* One row of the tree's `files` table (the top folder has id 1, folder 0). */
struct Entry {
  int64_t id, folderId;
  std::string name;
  bool folder;
  int64_t size;
};

struct Tree {
  std::string base, root, date;
  kxbCtx inst = nullptr;
  settings *ctx = nullptr;
  std::vector<int64_t> folderIds;
  std::vector<Entry> entries;
  int64_t files = 0;

  Tree() {
    char templ[] = "/tmp/scanbench-XXXXXX";
    base = mkdtemp(templ);
    root = base + "/boxes";
    if (kxNewInstance((base + "/conf").c_str(), true, &inst) != VXEC_OK) abort();
    ctx = kx::settingsGet(inst, nullptr);
    kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr);
    vuMkdir((root + "/box").c_str(), 0755, true);
    kx::DbCon *db = kx::threadDb(ctx);
    kx::dbExec(db, {"insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) "
                    "values (1, 'https://p.example/', 17, 'u1', 'box', 'key', 'me@x.example', 'code', 0x10)",
                    "insert into users (boxId, roleId, email) values (1, 5, 'me@x.example')",
                    "insert into files (id, folderId, boxId, serverId, name, perms, state) values (1, 0, 1, 1, '', "
                    "0x2004000, 0x18)",
                    "begin"});
    const time_t stamp = time(nullptr) - 3600 * 24;
    char dateText[32];
    struct tm tmv {};
    gmtime_r(&stamp, &tmv);
    strftime(dateText, sizeof dateText, "%Y-%m-%d %H:%M:%S", &tmv);
    date = dateText;
    int64_t nextId = 2;
    static const char *const fileSql =
        "insert into files (id, folderId, boxId, serverId, name, perms, state, versionId, objectName) values (?, ?, "
        "1, ?, ?, ?, ?, ?, ?)";
    static const char *const versionSql =
        "insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, state) values (?, ?, "
        "1, ?, ?, 'sum', 1, ?, 8)";
    const auto row = [&](int64_t folderId, const std::string &name, bool folder, int64_t size) {
      const int64_t id = nextId++;
      entries.push_back({id, folderId, name, folder, size});
      kx::Stmt *st = dbPrepare(db, &fileSql);
      kx::dbBindInt(st, 1, id);
      kx::dbBindInt(st, 2, folderId);
      kx::dbBindInt(st, 3, id);
      kx::dbBindStr(st, 4, name.c_str());
      kx::dbBindInt(st, 5, folder ? 0x2004000 : 0x2002000);
      kx::dbBindInt(st, 6, folder ? 0x18 : 0x10);
      kx::dbBindInt(st, 7, folder ? 0 : id);
      kx::dbBindStr(st, 8, kx::format("f%lld", static_cast<long long>(id)).c_str());
      dbNextRow(st);
      kx::dbFinish(st);
      if (!folder) {
        st = dbPrepare(db, &versionSql);
        kx::dbBindInt(st, 1, id);
        kx::dbBindInt(st, 2, id);
        kx::dbBindInt(st, 3, size);
        kx::dbBindStr(st, 4, date.c_str());
        kx::dbBindStr(st, 5, kx::format("obj%lld", static_cast<long long>(id)).c_str());
        dbNextRow(st);
        kx::dbFinish(st);
      }
      return id;
    };
    const auto fill = [&](int64_t folderId, const std::string &name) {
      folderIds.push_back(folderId);
      const std::string dir = root + "/box/" + name;
      mkdir(dir.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        const std::string fileName = kx::format("file-%d.dat", f);
        const std::string path = dir + "/" + fileName;
        const std::string content(static_cast<size_t>(f % 100 + 1), 'x');
        FILE *out = fopen(path.c_str(), "wb");
        if (out == nullptr) abort();
        fwrite(content.data(), 1, content.size(), out);
        fclose(out);
        struct timeval tv[2] = {{stamp, 0}, {stamp, 0}};
        utimes(path.c_str(), tv);
        row(folderId, name + "/" + fileName, false, static_cast<int64_t>(content.size()));
        ++files;
      }
    };
    for (int t = 0; t < kTopFolders; ++t) {
      const std::string top = kx::format("top-%d", t);
      const int64_t topId = row(1, top, true, 0);
      fill(topId, top);
      for (int s = 0; s < kSubFolders; ++s) {
        const std::string sub = kx::format("%s/sub-%d", top.c_str(), s);
        fill(row(topId, sub, true, 0), sub);
      }
    }
    kx::dbExec(db, {"commit"});
  }
  ~Tree() {
    kxStop(inst);
    vuFolderRemove(base.c_str());
  }
};

Tree &tree() {
  static Tree made;
  return made;
}

int64_t peakRssMb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

void BM_QuickScanUnchanged(benchmark::State &state) {
  Tree &t = tree();
  int64_t unchanged = 0;
  for (auto _ : state) {
    unchanged = 0;
    for (const int64_t id : t.folderIds) {
      if (kx::quickScan(t.ctx, id) == VXEC_OK) ++unchanged;
    }
  }
  if (unchanged != static_cast<int64_t>(t.folderIds.size()) - kTopFolders) state.SkipWithError("a folder changed");
  state.counters["folders"] = static_cast<double>(t.folderIds.size());
  state.counters["files"] = static_cast<double>(t.files);
  state.counters["peakMB"] = static_cast<double>(peakRssMb());
}
BENCHMARK(BM_QuickScanUnchanged)->Unit(benchmark::kMillisecond);

void BM_StatWalk(benchmark::State &state) {
  Tree &t = tree();
  int64_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    char *paths[] = {const_cast<char *>(t.root.c_str()), nullptr};
    FTS *fts = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    while (FTSENT *ent = fts_read(fts)) {
      if (ent->fts_info == FTS_F) {
        benchmark::DoNotOptimize(ent->fts_statp->st_size + ent->fts_statp->st_mtime);
        ++entries;
      }
    }
    fts_close(fts);
  }
  state.counters["files"] = static_cast<double>(entries);
}
BENCHMARK(BM_StatWalk)->Unit(benchmark::kMillisecond);

#ifdef SCAN_BENCH_RESTART

constexpr char kBoxKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
constexpr char kAccessCode[] = "AC-scan-1";

/* The provider emulator with the tree's box in its store, and the database
 * of a second instance (its own configuration folder) whose rows match the
 * store's records, made once. */
struct Restart {
  std::unique_ptr<vxpeers::ProviderEmulator> emu;
  std::string conf, url, email, uid;
  long long serverBox = 0;
  int64_t rows = 0;

  explicit Restart(Tree &t) {
    emu = std::make_unique<vxpeers::ProviderEmulator>();
    setenv(TK_INSTALL_SETTINGS_ENV, emu->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    conf = t.base + "/restart-conf";
    url = emu->url() + "/";
    email = emu->options().user;
    serverBox = emu->AddBox(email, kAccessCode, "box");

    /* The store: every folder, file and version record of the box, as the
     * box's pushes leave them (names are not read: nothing is pulled). The
     * server ids of the files are the engine's row ids; the versions get
     * their own. */
    sqlite3 *db = nullptr;
    if (sqlite3_open(emu->boxDbPath().c_str(), &db) != SQLITE_OK) abort();
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    sqlite3_stmt *file = nullptr, *version = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into files (id, box, nodeId, microTime, folderNodeId, folderId, name, perms, objectName, "
                       "cipher, email) values (?, ?, 1, ?, 1, ?, 'AB', ?, ?, ?, ?)",
                       -1, &file, nullptr);
    sqlite3_prepare_v2(db,
                       "insert into versions (box, nodeId, microTime, fileNodeId, fileId, size, modDate, chkSum, email, "
                       "parent, objectName, cipher) values (?, 1, ?, 1, ?, ?, ?, 'sum', ?, '', ?, ?)",
                       -1, &version, nullptr);
    const std::string recipe = kx::getBoxCipher();
    int64_t micro = 1700000000000000;
    std::map<int64_t, int64_t> versionIds; /* file id -> version server id */
    auto add = [&](const Entry &e) {
      sqlite3_bind_int64(file, 1, e.id);
      sqlite3_bind_int64(file, 2, serverBox);
      sqlite3_bind_int64(file, 3, ++micro);
      sqlite3_bind_int64(file, 4, e.folderId);
      sqlite3_bind_int(file, 5, e.folder ? 0x4000 : 0x2000);
      sqlite3_bind_text(file, 6, kx::format("f%lld", static_cast<long long>(e.id)).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(file, 7, recipe.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(file, 8, email.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(file) != SQLITE_DONE) abort();
      sqlite3_reset(file);
      if (e.folder) return;
      sqlite3_bind_int64(version, 1, serverBox);
      sqlite3_bind_int64(version, 2, ++micro);
      sqlite3_bind_int64(version, 3, e.id);
      sqlite3_bind_int64(version, 4, e.size);
      sqlite3_bind_text(version, 5, t.date.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(version, 6, email.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(version, 7, kx::format("obj%lld", static_cast<long long>(e.id)).c_str(), -1,
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(version, 8, recipe.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(version) != SQLITE_DONE) abort();
      sqlite3_reset(version);
      versionIds[e.id] = sqlite3_last_insert_rowid(db);
    };
    add({1, 0, "", true, 0});
    for (const Entry &e : t.entries) add(e);
    sqlite3_finalize(file);
    sqlite3_finalize(version);
    bench::setBoxMicroTime(db, serverBox, micro);
    sqlite3_stmt *st = nullptr;
    /* The member records as the engine will have pulled them. */
    std::vector<std::pair<int64_t, int64_t>> members; /* server id, node id */
    sqlite3_prepare_v2(db, "select id, nodeId from users where box = ?", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, serverBox);
    while (sqlite3_step(st) == SQLITE_ROW) members.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1));
    sqlite3_finalize(st);
    sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    sqlite3_close(db);

    /* The second instance's rows: the same tree, synced. */
    kxbCtx inst = nullptr;
    if (kxNewInstance(conf.c_str(), true, &inst) != VXEC_OK) abort();
    settings *ctx = kx::settingsGet(inst, nullptr);
    kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), t.root.c_str(), nullptr);
    vu::UniqueText made(kx::getUid(ctx, serverBox, url.c_str(), 21));
    uid = made.get();
    kx::DbCon *kdb = kx::threadDb(ctx);
    std::vector<std::string> sql = {
        "insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (1, '" +
            url + "', " + std::to_string(serverBox) + ", '" + uid + "', 'box', '" + kBoxKey + "', '" + email + "', '" +
            kAccessCode + "', 0)"};
    for (const auto &[serverId, nodeId] : members) {
      sql.push_back(kx::format("insert into users (boxId, roleId, email, name, serverId, nodeId) values (1, 5, '%s', "
                               "'Me', %lld, %lld)",
                               email.c_str(), static_cast<long long>(serverId), static_cast<long long>(nodeId)));
    }
    sql.push_back("insert into files (id, folderId, boxId, serverId, nodeId, name, perms, state, objectName) values (1, "
                  "0, 1, 1, 1, '', 0x2004000, 0x18, 'f1')");
    sql.push_back("begin");
    kx::dbExec(kdb, sql);
    static const char *const fileSql =
        "insert into files (id, folderId, boxId, serverId, nodeId, name, perms, state, versionId, objectName) values "
        "(?, ?, 1, ?, 1, ?, ?, ?, ?, ?)";
    static const char *const versionSql =
        "insert into versions (id, fileId, serverId, nodeId, size, modDate, chkSum, userId, objectName, state) values "
        "(?, ?, ?, 1, ?, ?, 'sum', 1, ?, 8)";
    for (const Entry &e : t.entries) {
      kx::Stmt *q = dbPrepare(kdb, &fileSql);
      kx::dbBindInt(q, 1, e.id);
      kx::dbBindInt(q, 2, e.folderId);
      kx::dbBindInt(q, 3, e.id);
      kx::dbBindStr(q, 4, e.name.c_str());
      kx::dbBindInt(q, 5, e.folder ? 0x2004000 : 0x2002000);
      kx::dbBindInt(q, 6, e.folder ? 0x18 : 0x10);
      kx::dbBindInt(q, 7, e.folder ? 0 : e.id);
      kx::dbBindStr(q, 8, kx::format("f%lld", static_cast<long long>(e.id)).c_str());
      dbNextRow(q);
      kx::dbFinish(q);
      ++rows;
      if (e.folder) continue;
      q = dbPrepare(kdb, &versionSql);
      kx::dbBindInt(q, 1, e.id);
      kx::dbBindInt(q, 2, e.id);
      kx::dbBindInt(q, 3, versionIds[e.id]);
      kx::dbBindInt(q, 4, e.size);
      kx::dbBindStr(q, 5, t.date.c_str());
      kx::dbBindStr(q, 6, kx::format("obj%lld", static_cast<long long>(e.id)).c_str());
      dbNextRow(q);
      kx::dbFinish(q);
    }
    kx::dbExec(kdb, {"commit"});
    kxStop(inst);
  }
  ~Restart() {
    unsetenv(TK_INSTALL_SETTINGS_ENV);
    tkReloadInstallSettings();
  }
};

Restart &restart() {
  static Restart made(tree());
  return made;
}

/* Rows of the activity queue: folders due or running. */
int64_t queued(settings *ctx) {
  static const char *const sql = "select count(*) from activity";
  kx::Stmt *st = dbPrepare(ctx->e->actdb.get(), &sql);
  const int64_t count = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
  kx::dbFinish(st);
  return count;
}

int64_t fileRows(settings *ctx) {
  static const char *const sql = "select count(*) from files where boxId = 1 and name <> ''";
  kx::Stmt *st = dbPrepare(kx::threadDb(ctx), &sql);
  const int64_t count = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
  kx::dbFinish(st);
  return count;
}

/* One start of the engine on the synced tree, from kxNewInstance until its
 * full rescan has run every folder: the queue was filled and is empty again
 * with no folder thread left. */
void BM_RestartUnchanged(benchmark::State &state) {
  Restart &r = restart();
  using clock = std::chrono::steady_clock;
  std::map<std::string, int64_t> requests;
  int64_t rowsAfter = 0;
  double firstRun = 0;
  for (auto _ : state) {
    const int before = static_cast<int>(r.emu->BoxRequests().size());
    const auto began = clock::now();
    kxbCtx inst = nullptr;
    if (kxNewInstance(r.conf.c_str(), true, &inst) != VXEC_OK) {
      state.SkipWithError("kxNewInstance failed");
      break;
    }
    settings *ctx = kx::settingsGet(inst, nullptr);
    setProvider(&ctx->tk, r.emu->url().c_str(), false);
    setUsername(&ctx->tk, r.email.c_str(), false);
    {
      std::lock_guard lock(*ctx->tk.amux);
      free(ctx->tk.password);
      ctx->tk.password = vuStrDup(r.emu->options().password.c_str());
    }
    if (kxStart(inst) != VXEC_OK) {
      state.SkipWithError("kxStart failed");
      kxStop(inst);
      break;
    }
    /* Polled every 2 ms: the queue fills when the fam thread's full rescan
     * loads it, and drains as the folder threads end. */
    bool filled = false;
    const auto deadline = began + std::chrono::minutes(10);
    for (;;) {
      const int64_t count = queued(ctx);
      if (count > 0 && !filled) {
        filled = true;
        firstRun = std::chrono::duration<double>(clock::now() - began).count();
      }
      if (filled && count == 0 && ctx->e->folderCnt.load() == 0) break;
      if (clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double seconds = std::chrono::duration<double>(clock::now() - began).count();
    state.SetIterationTime(seconds);
    rowsAfter = fileRows(ctx);
    kxStop(inst);
    if (clock::now() > deadline) {
      state.SkipWithError("the rescan did not end within 10 minutes");
      break;
    }
    requests.clear();
    const auto log = r.emu->BoxRequests();
    for (size_t i = static_cast<size_t>(before); i < log.size(); ++i) ++requests[log[i].op];
  }
  if (rowsAfter != r.rows) state.SkipWithError("the start changed the files table");
  int64_t total = 0;
  for (const auto &[op, count] : requests) {
    state.counters["req_" + op] = static_cast<double>(count);
    total += count;
  }
  state.counters["requests"] = static_cast<double>(total);
  state.counters["queued_at_s"] = firstRun;
  state.counters["folders"] = static_cast<double>(tree().folderIds.size() + 1);
  state.counters["files"] = static_cast<double>(tree().files);
}
BENCHMARK(BM_RestartUnchanged)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

#endif

}  // namespace

int main(int argc, char **argv) {
  /* VX_BENCH_LOG=1: the engine's log (level 4) on standard error. */
  const char *log = getenv("VX_BENCH_LOG");
  if (log != nullptr && *log != '\0' && *log != '0') {
    vuSetLogger([](ptr, uint32_t, trans_chars text) { if (text != nullptr) fputs(text, stderr); }, VU_LOG_VERB, nullptr,
                false, true);
  } else {
    vuSetLogLevel(VU_LOG_NONE);
  }
  benchmark::Initialize(&argc, argv);
  tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
