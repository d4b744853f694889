/*
 * Throughput of the box engine's content chunks on a 1 GiB file: cutting a
 * prepared copy into encrypted, hashed chunk files (encryptToChunks) and
 * joining them back into a plain file (decryptFromChunks), file system
 * included (the files live in the page cache of $TMPDIR or /tmp). Beside
 * them, in the same run, the cryptography library's own rate for one chunk
 * in memory (ccEncryptBytes / ccDecryptBytes, "cbc-aes-256", PKCS#7, raw):
 * the ceiling the engine's file work is measured against; the aim is 90 %.
 * A join also writes the whole plain file, so the rate of writing 1 GiB to
 * the same file system is printed beside it as its other ceiling.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
#include "kx_records.h"
#include "lnuvacor.h"
#include "vu_file.h"
#include "vxec.h"

namespace {

using bench::kFileSize;
using bench::kIv;
using bench::kKey;


/* The instance, its box and the 1 GiB prepared copy, made once. */
class Fixture {
 public:
  static Fixture &get() {
    static Fixture fixture;
    return fixture;
  }
  ~Fixture() {
    if (inst_ != nullptr) kxStop(inst_);
    if (!dir_.empty()) vuFolderRemove(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  settings *ctx() const { return ctx_; }
  const std::string &plain() const { return plain_; }
  const std::string &upDir() const { return upDir_; }
  const std::string &joined() const { return joined_; }

  /* A version post of the prepared copy into the upload folder. */
  void prepare(kx::verpostctx *vc, kx::dbfs *df) {
    vc->myUpDir = upDir_;
    vc->tmpFile = plain_;
    vc->cipher = std::string("cbc-aes-256|") + kIv;
    boxCreds *box = nullptr;
    kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr);
    vc->box.reset(box);
    df->fs.boxPath = "Box/big.bin";
    df->fs.size = kFileSize;
  }

  void clearChunks() {
    vuFolderRemove(upDir_.c_str());
    vuMkdir(upDir_.c_str(), 0755, true);
  }

 private:
  Fixture() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/box_bench-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
      fail("mkdtemp failed");
      return;
    }
    dir_ = templ;
    if (kxNewInstance((dir_ + "/conf").c_str(), true, &inst_) != VXEC_OK) {
      fail("kxNewInstance failed");
      return;
    }
    ctx_ = kx::settingsGet(inst_, nullptr);
    kx::dbExec(kx::threadDb(ctx_),
               {std::string("insert into boxes (id, providerUrl, providerVersion, serverId, uid, name, description, "
                            "boxKey, email, accessCode, state) values (1, 'https://p.example/', '5.2', 17, 'u1', "
                            "'Box', '', '") +
                    kKey + "', 'me@x.example', 'code', 0x10)",
                "insert into users (boxId, roleId, email, name) values (1, 5, 'me@x.example', 'Me')"});
    upDir_ = dir_ + "/up";
    joined_ = dir_ + "/joined";
    plain_ = dir_ + "/plain";
    vuMkdir(upDir_.c_str(), 0755, true);
    FILE *out = fopen(plain_.c_str(), "wb");
    if (out == nullptr) {
      fail("cannot write the plain file");
      return;
    }
    std::vector<uint64_t> block(1 << 17); /* 1 MiB */
    std::mt19937_64 rng(42);
    for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size() * 8)) {
      for (auto &word : block) word = rng();
      fwrite(block.data(), 8, block.size(), out);
    }
    if (fclose(out) != 0) {
      fail("cannot write the plain file");
      return;
    }
    ok_ = true;
  }
  void fail(const char *why) { error_ = why; }

  bool ok_ = false;
  std::string error_, dir_, plain_, upDir_, joined_;
  kxbCtx inst_ = nullptr;
  settings *ctx_ = nullptr;
};

std::vector<unsigned char> pattern(size_t size) {
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 11));
  return data;
}

/* The ceiling: the library on one chunk in memory. */
void BM_LibraryChunkEncrypt(benchmark::State &state) {
  const auto plain = pattern(kx::kChunkPlainSize);
  std::vector<unsigned char> cipher(kx::kChunkBufferSize);
  for (auto _ : state) {
    size_t len = cipher.size();
    if (ccEncryptBytes("cbc-aes-256", plain.data(), plain.size(), kKey, cipher.data(), &len, CC_PAD_PKCS, CC_ENC_RAW,
                       kIv) != VXEC_OK) {
      state.SkipWithError(ccGetError());
      break;
    }
    benchmark::DoNotOptimize(cipher.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kx::kChunkPlainSize));
}

void BM_LibraryChunkDecrypt(benchmark::State &state) {
  const auto plain = pattern(kx::kChunkPlainSize);
  std::vector<unsigned char> cipher(kx::kChunkBufferSize);
  size_t cipherLen = cipher.size();
  ccEncryptBytes("cbc-aes-256", plain.data(), plain.size(), kKey, cipher.data(), &cipherLen, CC_PAD_PKCS, CC_ENC_RAW,
                 kIv);
  std::vector<unsigned char> out(kx::kChunkBufferSize);
  for (auto _ : state) {
    size_t len = out.size();
    if (ccDecryptBytes("cbc-aes-256", cipher.data(), cipherLen, kKey, out.data(), &len, CC_PAD_PKCS, CC_ENC_RAW,
                       kIv) != VXEC_OK) {
      state.SkipWithError(ccGetError());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kx::kChunkPlainSize));
}

/* The file system's part of a join: writing 1 GiB in chunk-sized pieces to a
 * new file in the same folder. */
void BM_WriteFile1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  const auto data = pattern(kx::kChunkPlainSize);
  for (auto _ : state) {
    state.PauseTiming();
    unlink(f.joined().c_str());
    state.ResumeTiming();
    FILE *out = fopen(f.joined().c_str(), "wb");
    if (out == nullptr) {
      state.SkipWithError("cannot write");
      break;
    }
    setvbuf(out, nullptr, _IONBF, 0);
    for (int64_t done = 0; done < kFileSize;) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(kFileSize - done, static_cast<int64_t>(data.size())));
      fwrite(data.data(), 1, n, out);
      done += static_cast<int64_t>(n);
    }
    fclose(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  unlink(f.joined().c_str());
}

/* Chunk and encrypt the 1 GiB copy into chunk files. */
void BM_ChunkFile1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    f.clearChunks();
    kx::verpostctx vc;
    kx::dbfs df;
    f.prepare(&vc, &df);
    state.ResumeTiming();
    if (const int32_t rc = kx::encryptToChunks(f.ctx(), &vc, &df); rc != VXEC_OK) {
      state.SkipWithError(("encryptToChunks failed: " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
}

/* Join and decrypt the chunk files back into a 1 GiB file. */
void BM_JoinFile1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  f.clearChunks();
  kx::verpostctx vc;
  kx::dbfs df;
  f.prepare(&vc, &df);
  if (kx::encryptToChunks(f.ctx(), &vc, &df) != VXEC_OK) {
    state.SkipWithError("encryptToChunks failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    unlink(f.joined().c_str());
    state.ResumeTiming();
    if (const int32_t rc = kx::decryptFromChunks(f.upDir().c_str(), f.joined().c_str(), kKey, kx::kChunkAlgo, kIv);
        rc != VXEC_OK) {
      state.SkipWithError(("decryptFromChunks failed: " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  if (vuFileSize(f.joined().c_str(), nullptr) != static_cast<uint64_t>(kFileSize)) {
    state.SkipWithError("joined file has the wrong size");
  }
  unlink(f.joined().c_str());
  f.clearChunks();
}

BENCHMARK(BM_LibraryChunkEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryChunkDecrypt)->Unit(benchmark::kMillisecond);
/* Real time: the engine's part runs on several threads. */
BENCHMARK(BM_WriteFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ChunkFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_JoinFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/* Keeps each benchmark's bytes per second (the median when repeated). */
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) rates[run.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

void printComparison(const std::map<std::string, double> &rates) {
  const struct {
    const char *ours, *ceiling, *label;
  } rows[] = {
      {"BM_ChunkFile1GiB", "BM_LibraryChunkEncrypt", "chunk and encrypt 1 GiB vs library encryption"},
      {"BM_JoinFile1GiB", "BM_LibraryChunkDecrypt", "join and decrypt 1 GiB vs library decryption"},
      {"BM_JoinFile1GiB", "BM_WriteFile1GiB", "join and decrypt 1 GiB vs writing 1 GiB"},
  };
  std::printf("\n%-48s %10s %10s %8s\n", "comparison (MB/s, 1 MB = 10^6 bytes)", "engine", "library", "ratio");
  for (const auto &row : rows) {
    const auto ours = rates.lower_bound(row.ours); /* named with their run options after the name */
    auto ceiling = rates.lower_bound(row.ceiling);
    if (ceiling != rates.end() && ceiling->first.rfind(row.ceiling, 0) != 0) ceiling = rates.end();
    if (ours == rates.end() || ours->first.rfind(row.ours, 0) != 0 || ceiling == rates.end() ||
        ceiling->second <= 0) {
      continue;
    }
    std::printf("%-48s %10.0f %10.0f %7.0f%%\n", row.label, ours->second / 1e6, ceiling->second / 1e6,
                100.0 * ours->second / ceiling->second);
  }
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printComparison(reporter.rates);
  benchmark::Shutdown();
  return 0;
}
