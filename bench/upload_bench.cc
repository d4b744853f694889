/*
 * The upload of one 1 GiB file to the provider emulator: a new version
 * posted by the engine's posting (kx_upload.h postVersion: the copy of the
 * box file hashed as it is read, the chunks written, the version posted
 * with chunk 1 and the other chunks sent one by one over HTTP to box.php,
 * the copy moved into the cache). Beside it, in the same run, the ceiling:
 * chunking the same file alone (kx_files.h encryptToChunks). Each prints
 * MB/s (10^6 bytes) and the engine's CPU seconds per GB (this process only;
 * the emulator runs in its own); the aim is 70 % of the ceiling's rate.
 *
 * The file's record is posted once through box.php and its ids put into the
 * database as the pull would.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_engine.h"
#include "kx_files.h"
#include "kx_instance.h"
#include "kx_post.h"
#include "kx_records.h"
#include "kx_settings.h"
#include "kx_upload.h"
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
using bench::kKey;

constexpr const char kCode[] = "AC-ulbench-1";

/* The emulator, the instance, the box file and its posted record. */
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
  const std::string &dir() const { return dir_; }

  /* The comparison's view of the box file, as a folder run hands it over. */
  kx::dbfs record() const {
    kx::dbfs rec;
    rec.boxId = 1;
    rec.boxName = "bench";
    rec.id = 1;
    rec.nodeId = nodeId_;
    rec.serverId = serverId_;
    rec.fs.boxPath = "bench/big.bin";
    rec.diskPath = file_;
    rec.fs.size = kFileSize;
    rec.fs.date = "2026-01-01 00:00:00";
    rec.fs.chkSum = sum_;
    rec.fs.perms = kx::PermFile;
    return rec;
  }
  kx::BoxCredsPtr box() {
    boxCreds *b = nullptr;
    kx::getBoxCredential(ctx_, &b, 1, nullptr, nullptr);
    return kx::BoxCredsPtr(b);
  }
  const std::string &file() const { return file_; }

 private:
  Fixture() { setUp(); }
  void setUp() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/upload_bench-XXXXXX";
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
    setProvider(&ctx_->tk, emu_->url().c_str(), false);
    setUsername(&ctx_->tk, email.c_str(), false);
    const long long serverBox = emu_->AddBox(email, kCode, "bench");
    vu::UniqueText uid(kx::getUid(ctx_, serverBox, urlSl.c_str(), 21));
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into boxes (id, providerUrl, serverId, uid, name, boxKey, email, accessCode, state) values (1, "
                "'" + urlSl + "', " + std::to_string(serverBox) + ", '" + uid.get() + "', 'bench', '" + kKey +
                    "', '" + email + "', '" + kCode + "', 0)",
                "insert into users (boxId, roleId, email, name) values (1, 5, '" + email + "', 'Me')"});

    file_ = root + "/bench/big.bin";
    FILE *out = fopen(file_.c_str(), "wb");
    if (out == nullptr) return fail("cannot write the box file");
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 rng(11);
    for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size() * 8)) {
      for (auto &word : block) word = rng();
      fwrite(block.data(), 8, block.size(), out);
    }
    if (fclose(out) != 0) return fail("cannot write the box file");
    vu::UniqueText sum(tkSha1File(file_.c_str()));
    sum_ = sum.get();

    kx::BoxCredsPtr creds = box();
    std::string fileObj;
    if (kx::postNewFile(ctx_, creds.get(), 0, 0, "big.bin", kx::PermFile, &fileObj) != VXEC_OK) {
      return fail("postNewFile failed");
    }
    vu::UniqueJson records(vuJsonParse(emu_->BoxRecords(serverBox).c_str(), nullptr));
    int32_t code = VXEC_OK;
    vuJson files = vuJsonKeyArray(records.get(), "files", &code);
    vuJson last = vuJsonIdxMap(files, vuJsonArrayLen(files, &code) - 1, &code);
    nodeId_ = vuJsonKeyInt(last, "nodeId", &code);
    serverId_ = vuJsonKeyInt(last, "id", &code);
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into files (id, folderId, boxId, nodeId, serverId, name, perms, objectName, state) values (1, "
                "0, 1, " + std::to_string(nodeId_) + ", " + std::to_string(serverId_) + ", 'big.bin', 8192, '" +
                fileObj + "', 16)"});
    ok_ = true;
  }
  void fail(const char *why) { error_ = why; }

  bool ok_ = false;
  std::string error_, dir_, file_, sum_;
  int64_t nodeId_ = 0, serverId_ = 0;
  std::unique_ptr<vxpeers::ProviderEmulator> emu_;
  kxbCtx inst_ = nullptr;
  settings *ctx_ = nullptr;
};

void setCpuCounter(benchmark::State &state, double cpu) {
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(state.iterations()) * kFileSize / 1e9);
}

/* The ceiling: the same file cut into encrypted chunk files on disk. */
void BM_Chunk1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  const std::string out = f.dir() + "/chunks";
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vuFolderRemove(out.c_str());
    vuMkdir(out.c_str(), 0755, false);
    kx::verpostctx vc;
    kx::dbfs df = f.record();
    vc.myUpDir = out;
    vc.tmpFile = f.file();
    vc.cipher = std::string("cbc-aes-256|000102030405060708090A0B0C0D0E0F");
    vc.box = f.box();
    const double before = cpuSeconds();
    state.ResumeTiming();
    if (const int32_t rc = kx::encryptToChunks(f.ctx(), &vc, &df); rc != VXEC_OK) {
      state.SkipWithError(("encryptToChunks failed: " + std::to_string(rc)).c_str());
      break;
    }
    cpu += cpuSeconds() - before;
  }
  vuFolderRemove(out.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  setCpuCounter(state, cpu);
}

/* A new version of the file posted whole: copy, chunks, version, chunks. */
void BM_Upload1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kx::dbfs rec = f.record();
    const double before = cpuSeconds();
    state.ResumeTiming();
    if (const int32_t rc = kx::postVersion(f.ctx(), rec); rc != VXEC_OK) {
      state.SkipWithError(("postVersion failed: " + std::to_string(rc)).c_str());
      break;
    }
    cpu += cpuSeconds() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  setCpuCounter(state, cpu);
}

BENCHMARK(BM_Chunk1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Upload1GiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      const auto cpu = run.counters.find("cpu_s_per_GB");
      if (rate == run.counters.end()) continue;
      if (run.run_type == Run::RT_Iteration) {
        rows[run.run_name.str()] = {rate->second.value, cpu == run.counters.end() ? 0.0 : cpu->second.value};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, double>> rows;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ceiling = 0;
  for (const auto &[name, row] : reporter.rows) {
    if (name.rfind("BM_Chunk1GiB", 0) == 0) ceiling = row.first;
  }
  std::printf("\n%-44s %10s %12s %8s\n", "1 GiB (MB/s, 1 MB = 10^6 bytes)", "MB/s", "CPU s/GB", "of chunk");
  for (const auto &[name, row] : reporter.rows) {
    std::printf("%-44s %10.0f %12.2f %7.0f%%\n", name.c_str(), row.first / 1e6, row.second,
                ceiling > 0 ? 100.0 * row.first / ceiling : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
