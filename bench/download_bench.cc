/*
 * The download of one 1 GiB version from the provider emulator.
 *
 * - BM_DownloadPhase1GiB, the download phase: every chunk fetched over HTTP
 *   from box.php (the next ones while the current one is joined), checked
 *   against its Check-Sum, decrypted, and joined into the output of the
 *   chunk folder, which is flushed once and linked as the placing
 *   temporary beside the target (kx_download.h dlGet);
 * - BM_CurlChunkFetches1GiB, its ceiling in the same run: the `curl`
 *   command fetching the same chunks with the same requests from the same
 *   endpoint into files, one process on one connection, one request after
 *   another;
 * - BM_CurlChunkFetchesFlushed1GiB: the same, each file then flushed to the
 *   disk, as the download phase flushes its output (where the disk writes
 *   slower than the network brings, that flush bounds both);
 * - BM_Download1GiB: the download phase and the placing (dlPostProc);
 * - BM_JoinDecrypt1GiB: joining and decrypting the same chunk files already
 *   on disk (decryptFromChunks), no network.
 *
 * Each prints MB/s (10^6 bytes) and CPU seconds per GB (the engine's: this
 * process; curl's: the child; the emulator runs in a process of its own and
 * counts for neither). The table after the runs takes the median of the
 * repetitions (VX_BENCH_REPS of the download phase and of curl, 5 by
 * default, alternating with both curl runs); the aim is 60 % of curl's
 * rate for the download phase, at most 4 engine CPU seconds per GB.
 *
 * The version is posted once through box.php (the engine's own chunk writer
 * and posting), its rows put into the database as the pull would.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_emulator.h"
#include "bench_support.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_engine.h"
#include "kx_files.h"
#include "kx_place.h"
#include "kx_post.h"
#include "kx_proto.h"
#include "kx_records.h"
#include "kx_settings.h"
#include "provider.h"
#include "tk_context.h"
#include "tk_install.h"
#include "tk_misc.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vu_memory.h"
#include "vxec.h"

namespace {

using bench::childCpuSeconds;
using bench::cpuPerGB;
using bench::cpuSeconds;
using bench::kFileSize;
using bench::kIv;
using bench::kKey;

constexpr const char kCode[] = "AC-dlbench-1";

/* The emulator, the instance, the posted version and its chunk files. */
class Fixture {
 public:
  static Fixture &get() {
    static Fixture fixture;
    return fixture;
  }
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  settings *ctx() const { return ctx_; }
  const std::string &chunkDir() const { return chunkDir_; }
  const std::string &joined() const { return joined_; }
  const std::string &dir() const { return eb_.dir; }
  const std::string &url() const { return eb_.url; }

  kx::DlReqPtr request() {
    static const std::string sql = std::string(kx::kDlReqSql) + "where v.id = 1";
    const char *text = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &text);
    kx::DlReqPtr req(dbNextRow(st) == SQLITE_ROW ? kx::dlNew(ctx_, st) : nullptr);
    kx::dbFreeQuery(st);
    return req;
  }
  kx::BoxCredsPtr box() const { return eb_.credentials(); }

 private:
  Fixture() { setUp(); }
  void setUp() {
    if (const char *error = eb_.open("download_bench", kKey, kCode); error != nullptr) return fail(error);
    ctx_ = eb_.ctx;
    kx::loadDlQueue(ctx_);

    const std::string plain = dir() + "/plain";
    if (!bench::writeRandomFile(plain, 7)) return fail("cannot write the plain file");
    vu::UniqueText sum(tkSha1File(plain.c_str()));

    /* Chunk files kept for the ceiling; a copy of them is posted. */
    chunkDir_ = dir() + "/chunks";
    joined_ = dir() + "/joined";
    vuMkdir(chunkDir_.c_str(), 0755, true);
    std::string fileObj;
    kx::verpostctx vc;
    kx::dbfs df;
    if (const char *error = eb_.postFile("big.bin", &fileObj, &df.nodeId, &df.serverId); error != nullptr) {
      return fail(error);
    }
    vc.myUpDir = chunkDir_;
    vc.tmpFile = plain;
    vc.cipher = std::string("cbc-aes-256|") + kIv;
    vc.box = box();
    df.fs.boxPath = "bench/big.bin";
    df.fs.size = kFileSize;
    df.fs.date = "2026-01-01 00:00:00";
    df.fs.chkSum = sum.get();
    if (kx::encryptToChunks(ctx_, &vc, &df) != VXEC_OK) return fail("encryptToChunks failed");
    vuMkdir((dir() + "/post").c_str(), 0755, true);
    struct Copy {
      std::string to;
    } copy{dir() + "/post"};
    vuFolderWalk(
        chunkDir_.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP,
        [](trans_chars path, bool isFolder, ptr user) -> int32_t {
          if (isFolder) return 0;
          const std::string name = vuBaseName(path);
          return vuFileCopy(path, (static_cast<Copy *>(user)->to + "/" + name).c_str());
        },
        &copy);
    vc.myUpDir = dir() + "/post";
    if (const int32_t rc = kx::postUpdateFile(ctx_, &df, &vc); rc != VXEC_OK) {
      fprintf(stderr, "postUpdateFile: %d\n", rc);
      return fail("posting the version failed");
    }
    if (const int32_t rc = kx::postChunks(ctx_, &vc); rc != VXEC_OK) {
      fprintf(stderr, "postChunks: %d\n", rc);
      return fail("posting the chunks failed");
    }
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into files (id, folderId, boxId, serverId, name, perms, objectName, state) values (1, 0, 1, 1, "
                "'big.bin', 8192, '" + fileObj + "', 16)",
                "insert into versions (id, fileId, serverId, size, modDate, chkSum, userId, objectName, cipher) values "
                "(1, 1, 1, " + std::to_string(kFileSize) + ", '2026-01-01 00:00:00', '" + sum.get() + "', 1, '" +
                    vc.objName + "', 'cbc-aes-256|" + kIv + "')"});
    vuFileRemove(plain.c_str());
    ok_ = true;
  }
  void fail(const char *why) { error_ = why; }

  bool ok_ = false;
  std::string error_, chunkDir_, joined_;
  bench::EmulatorBox eb_;
  settings *ctx_ = nullptr;
};

/* The ceiling without the network: join and decrypt the chunk files
 * already on disk. */
void BM_JoinDecrypt1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(f.joined().c_str());
    const double before = cpuSeconds();
    state.ResumeTiming();
    if (const int32_t rc = kx::decryptFromChunks(f.chunkDir().c_str(), f.joined().c_str(), kKey, kx::kChunkAlgo, kIv);
        rc != VXEC_OK) {
      state.SkipWithError(("decryptFromChunks failed: " + std::to_string(rc)).c_str());
      break;
    }
    cpu += cpuSeconds() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  cpuPerGB(state, cpu);
  unlink(f.joined().c_str());
}

/* The download phase (place = false), or the download phase and the
 * placing: nothing of an earlier run is left, neither chunks nor content. */
void download(benchmark::State &state, bool place) {
  Fixture &f = Fixture::get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kx::DlReqPtr req = f.request();
    kx::BoxCredsPtr box = f.box();
    if (req == nullptr || box == nullptr) {
      state.SkipWithError("no request");
      break;
    }
    vuFileRemove(req->objPath.c_str());
    vuFolderRemove(req->inDir.c_str());
    vuFileRemove(req->fullPath.c_str());
    kx::dbExec(kx::threadDb(f.ctx()), {"update versions set state = 0 where id = 1"});
    const double before = cpuSeconds();
    state.ResumeTiming();
    int32_t rc = kx::dlGet(f.ctx(), req.get(), box.get());
    if (rc == VXEC_OK && place) rc = kx::dlPostProc(f.ctx(), req.get(), box.get());
    state.PauseTiming();
    cpu += cpuSeconds() - before;
    /* What a stop would leave: the joined temporary goes as after a kill. */
    kx::recoverPlacing(f.ctx());
    state.ResumeTiming();
    if (rc != VXEC_OK) {
      state.SkipWithError(("download failed: " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  cpuPerGB(state, cpu);
}

void BM_DownloadPhase1GiB(benchmark::State &state) { download(state, false); }
void BM_Download1GiB(benchmark::State &state) { download(state, true); }

/* The ceiling: curl fetches the same chunks with the same requests from the
 * same endpoint into files, one after another on one connection; with
 * `flush`, each file is then flushed to the disk within the timing, as the
 * download phase flushes its output before it may be placed. */
void curlFetches(benchmark::State &state, bool flush) {
  Fixture &f = Fixture::get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  kx::DlReqPtr req = f.request();
  kx::BoxCredsPtr box = f.box();
  if (req == nullptr || box == nullptr) return state.SkipWithError("no request");
  const int32_t count = kx::chunkCount(kFileSize);
  const std::string out = f.dir() + "/curl", config = f.dir() + "/curl.conf";
  std::string text;
  for (int32_t n = 1; n <= count; ++n) {
    vu::UniqueJson json(vuJsonStart(true));
    int32_t rc = kx::getPostObj(f.ctx(), json.get(), box.get(), "requestFile");
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "objectName", req->objectName.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "chunkNum", n);
    const char *request = nullptr;
    if (rc == VXEC_OK) rc = vuJsonWrite(json.get(), &request);
    if (rc != VXEC_OK) return state.SkipWithError("cannot build a chunk request");
    bench::addCurlPost(&text, kx::boxEndpoint(f.url()), request,
                       "output = " + bench::curlQuoted(out + "/" + std::to_string(n)));
  }
  vuFileSetContents(config.c_str(), text.c_str(), text.size());
  const std::string command = "curl -sS -K '" + config + "'";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vuFolderRemove(out.c_str());
    vuMkdir(out.c_str(), 0755, false);
    const double before = childCpuSeconds();
    state.ResumeTiming();
    const int status = system(command.c_str());
    for (int32_t n = 1; flush && status == 0 && n <= count; ++n) {
      const int fd = open((out + "/" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        fsync(fd);
        close(fd);
      }
    }
    state.PauseTiming();
    cpu += childCpuSeconds() - before;
    int64_t bytes = 0;
    for (int32_t n = 1; n <= count; ++n) {
      struct stat st {};
      if (stat((out + "/" + std::to_string(n)).c_str(), &st) == 0) bytes += st.st_size;
    }
    state.ResumeTiming();
    if (status != 0 || bytes < kFileSize) {
      state.SkipWithError(("curl fetched " + std::to_string(bytes) + " bytes, status " + std::to_string(status)).c_str());
      break;
    }
  }
  vuFolderRemove(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  cpuPerGB(state, cpu);
}

void BM_CurlChunkFetches1GiB(benchmark::State &state) { curlFetches(state, false); }
void BM_CurlChunkFetchesFlushed1GiB(benchmark::State &state) { curlFetches(state, true); }

/* The whole download and the join alone, each repetition one iteration.
 * The download phase and curl are registered in main, alternately. */
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_JoinDecrypt1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return bench::runAlternating(argc, argv, "download phase", "BM_DownloadPhase1GiB", BM_DownloadPhase1GiB,
                               "BM_CurlChunkFetches1GiB", BM_CurlChunkFetches1GiB,
                               {"BM_CurlChunkFetchesFlushed1GiB", BM_CurlChunkFetchesFlushed1GiB,
                                "curl with its files flushed"});
}
