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
 * - BM_Download1GiB: the download phase and the placing (dlPostProc);
 * - BM_JoinDecrypt1GiB: joining and decrypting the same chunk files already
 *   on disk (decryptFromChunks), no network.
 *
 * Each prints MB/s (10^6 bytes) and CPU seconds per GB (the engine's: this
 * process; curl's: the child; the emulator runs in a process of its own and
 * counts for neither). The table after the runs takes the median of the
 * repetitions (VX_BENCH_REPS of the download phase and of curl, 5 by
 * default, alternating); the aim is 60 % of curl's rate for the download
 * phase, at most 4 engine CPU seconds per GB.
 *
 * The version is posted once through box.php (the engine's own chunk writer
 * and posting), its rows put into the database as the pull would.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_download.h"
#include "kx_engine.h"
#include "kx_files.h"
#include "kx_instance.h"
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
  ~Fixture() {
    if (inst_ != nullptr) kxStop(inst_);
    emu_.reset();
    if (!dir_.empty()) vuFolderRemove(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  settings *ctx() const { return ctx_; }
  const std::string &chunkDir() const { return chunkDir_; }
  const std::string &joined() const { return joined_; }
  const std::string &dir() const { return dir_; }
  const std::string &url() const { return urlSl_; }

  kx::DlReqPtr request() {
    static const std::string sql = std::string(kx::kDlReqSql) + "where v.id = 1";
    const char *text = sql.c_str();
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &text);
    kx::DlReqPtr req(dbNextRow(st) == SQLITE_ROW ? kx::dlNew(ctx_, st) : nullptr);
    kx::dbFreeQuery(st);
    return req;
  }
  kx::BoxCredsPtr box() {
    boxCreds *b = nullptr;
    kx::getBoxCredential(ctx_, &b, 1, nullptr, nullptr);
    return kx::BoxCredsPtr(b);
  }

 private:
  Fixture() { setUp(); }
  void setUp() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/download_bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return fail("mkdtemp failed");
    dir_ = templ;
    emu_ = std::make_unique<vxpeers::ProviderEmulator>();
    setenv(TK_INSTALL_SETTINGS_ENV, emu_->installSettingsPath().c_str(), 1);
    tkReloadInstallSettings();
    if (kxNewInstance((dir_ + "/conf").c_str(), true, &inst_) != VXEC_OK) return fail("kxNewInstance failed");
    ctx_ = kx::settingsGet(inst_, nullptr);
    const std::string root = dir_ + "/root";
    vuMkdir((root + "/bench").c_str(), 0755, true);
    kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr);
    const std::string email = emu_->options().user, urlSl = emu_->url() + "/";
    urlSl_ = urlSl;
    setProvider(&ctx_->tk, emu_->url().c_str(), false);
    setUsername(&ctx_->tk, email.c_str(), false);
    const long long serverBox = emu_->AddBox(email, kCode, "bench");
    vu::UniqueText uid(kx::getUid(ctx_, serverBox, urlSl.c_str(), 21));
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (1, "
                "'" + urlSl + "', " + std::to_string(serverBox) + ", '" + uid.get() + "', 'bench', '" + kKey +
                    "', '" + email + "', '" + kCode + "', 0)",
                "insert into users (boxId, roleId, email, name) values (1, 5, '" + email + "', 'Me')"});
    kx::loadDlQueue(ctx_);

    const std::string plain = dir_ + "/plain";
    FILE *out = fopen(plain.c_str(), "wb");
    if (out == nullptr) return fail("cannot write the plain file");
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 rng(7);
    for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size() * 8)) {
      for (auto &word : block) word = rng();
      fwrite(block.data(), 8, block.size(), out);
    }
    if (fclose(out) != 0) return fail("cannot write the plain file");
    vu::UniqueText sum(tkSha1File(plain.c_str()));

    /* Chunk files kept for the ceiling; a copy of them is posted. */
    chunkDir_ = dir_ + "/chunks";
    joined_ = dir_ + "/joined";
    vuMkdir(chunkDir_.c_str(), 0755, true);
    kx::BoxCredsPtr creds = box();
    std::string fileObj;
    if (kx::postNewFile(ctx_, creds.get(), 0, 0, "big.bin", kx::PermFile, &fileObj) != VXEC_OK) {
      return fail("postNewFile failed");
    }
    kx::verpostctx vc;
    kx::dbfs df;
    vc.myUpDir = chunkDir_;
    vc.tmpFile = plain;
    vc.cipher = std::string("cbc-aes-256|") + kIv;
    vc.box = box();
    {
      vu::UniqueJson records(vuJsonParse(emu_->BoxRecords(serverBox).c_str(), nullptr));
      int32_t code = VXEC_OK;
      vuJson files = vuJsonKeyArray(records.get(), "files", &code);
      vuJson last = vuJsonIdxMap(files, vuJsonArrayLen(files, &code) - 1, &code);
      df.nodeId = vuJsonKeyInt(last, "nodeId", &code);
      df.serverId = vuJsonKeyInt(last, "id", &code);
    }
    df.fs.boxPath = "bench/big.bin";
    df.fs.size = kFileSize;
    df.fs.date = "2026-01-01 00:00:00";
    df.fs.chkSum = sum.get();
    if (kx::encryptToChunks(ctx_, &vc, &df) != VXEC_OK) return fail("encryptToChunks failed");
    vuMkdir((dir_ + "/post").c_str(), 0755, true);
    struct Copy {
      std::string to;
    } copy{dir_ + "/post"};
    vuFolderWalk(
        chunkDir_.c_str(), VU_WALK_NO_RECURSE | VU_WALK_SKIP_TOP,
        [](trans_chars path, bool isFolder, ptr user) -> int32_t {
          if (isFolder) return 0;
          const std::string name = vuBaseName(path);
          return vuFileCopy(path, (static_cast<Copy *>(user)->to + "/" + name).c_str());
        },
        &copy);
    vc.myUpDir = dir_ + "/post";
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
  std::string error_, dir_, chunkDir_, joined_, urlSl_;
  std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  kxbCtx inst_ = nullptr;
  settings *ctx_ = nullptr;
};

void setCpuCounter(benchmark::State &state, double cpu) {
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations()) * kFileSize / 1e9);
}

/* CPU seconds of the children that ended (curl). */
double childCpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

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
  setCpuCounter(state, cpu);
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
    if (rc == VXEC_OK && place) rc = kx::dlPostProc(f.ctx(), req.get(), box.get(), nullptr);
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
  setCpuCounter(state, cpu);
}

void BM_DownloadPhase1GiB(benchmark::State &state) { download(state, false); }
void BM_Download1GiB(benchmark::State &state) { download(state, true); }

/* The ceiling: curl fetches the same chunks with the same requests from the
 * same endpoint into files, one after another on one connection. */
void BM_CurlChunkFetches1GiB(benchmark::State &state) {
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
    if (!text.empty()) text += "next\n";
    text += "url = " + bench::curlQuoted(kx::boxEndpoint(f.url())) + "\n";
    text += "form-string = " + bench::curlQuoted(std::string("data=") + request) + "\n";
    text += "output = " + bench::curlQuoted(out + "/" + std::to_string(n)) + "\n";
    text += "header = \"Expect:\"\n";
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
  setCpuCounter(state, cpu);
}

/* The whole download and the join alone, each repetition one iteration.
 * The download phase and curl are registered in main, alternately. */
BENCHMARK(BM_Download1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_JoinDecrypt1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  /* The engine's and curl's runs alternate, so that both see the same load
   * of a shared machine; VX_BENCH_REPS of each (5). */
  const char *reps = getenv("VX_BENCH_REPS");
  const int count = reps != nullptr && atoi(reps) > 0 ? atoi(reps) : 5;
  for (int i = 0; i < count; ++i) {
    benchmark::RegisterBenchmark("BM_DownloadPhase1GiB", BM_DownloadPhase1GiB)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_CurlChunkFetches1GiB", BM_CurlChunkFetches1GiB)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PhaseReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::map<std::string, double> rate;
  std::printf("\n%-28s %5s %10s %12s\n", "1 GiB, median (1 MB = 10^6 B)", "runs", "MB/s", "CPU s/GB");
  for (const auto &[name, row] : reporter.rows) {
    rate[name] = bench::median(row.rate);
    std::printf("%-28s %5zu %10.0f %12.2f\n", name.c_str(), row.rate.size(), rate[name] / 1e6, bench::median(row.cpu));
  }
  const double engine = rate["BM_DownloadPhase1GiB"], curl = rate["BM_CurlChunkFetches1GiB"];
  if (engine > 0 && curl > 0) {
    std::printf("\ndownload phase: engine %.0f MB/s, curl %.0f MB/s: %.0f %% of curl (aim 60 %%)\n", engine / 1e6,
                curl / 1e6, 100.0 * engine / curl);
  }
  benchmark::Shutdown();
  return 0;
}
