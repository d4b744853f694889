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
 */
#include <fts.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kx_db.h"
#include "kx_engine.h"
#include "kx_folder.h"
#include "kx_instance.h"
#include "kx_settings.h"
#include "vu_file.h"
#include "vu_log.h"
#include "vxec.h"

namespace {

constexpr int kTopFolders = 10;
constexpr int kSubFolders = 99;
constexpr int kFilesPerFolder = 100;

struct Tree {
  std::string base, root;
  kxbCtx inst = nullptr;
  settings *ctx = nullptr;
  std::vector<int64_t> folderIds;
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
    char date[32];
    struct tm tmv {};
    gmtime_r(&stamp, &tmv);
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tmv);
    int64_t nextId = 2;
    static const char *const fileSql =
        "insert into files (id, folderId, boxId, serverId, name, perms, state, versionId, objectName) values (?, ?, "
        "1, ?, ?, ?, ?, ?, ?)";
    static const char *const versionSql =
        "insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, state) values (?, ?, "
        "1, ?, ?, 'sum', 1, ?, 8)";
    const auto row = [&](int64_t folderId, const std::string &name, bool folder, int64_t size) {
      const int64_t id = nextId++;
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
        kx::dbBindStr(st, 4, date);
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

}  // namespace

int main(int argc, char **argv) {
  vuSetLogLevel(VU_LOG_NONE);
  benchmark::Initialize(&argc, argv);
  tree();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
