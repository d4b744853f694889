/*
 * Throughput of the box engine's content chunks: cutting a prepared copy
 * into encrypted, hashed chunk files (encryptToChunks) and joining them back
 * into a plain file (decryptFromChunks), file system included (the files
 * live in the page cache of $TMPDIR or /tmp). Each is compared with a
 * ceiling of the same shape, measured in the same run:
 *
 *  - one chunk worker: encryptToChunks on a file of one chunk (the calling
 *    thread reads, encrypts and hashes; the write runs beside the hash)
 *    against the cryptography library encrypting one chunk in memory on one
 *    thread (ccEncryptBytes, "cbc-aes-256", PKCS#7, raw);
 *  - two chunk workers: encryptToChunks on 1 GiB (odd and even chunks on two
 *    threads) against the library encrypting chunks on two threads at once;
 *  - the join of 1 GiB, which decrypts on the calling thread while a helper
 *    appends: against the library decrypting on one thread, and against
 *    writing 1 GiB in chunk-sized pieces to a new file on the same file
 *    system (the helper's part alone).
 *
 * The 1 GiB runs are one iteration each, repeated (--benchmark_repetitions)
 * and compared by their medians. Before each timed iteration, untimed, the
 * previous output is removed and the file system synced (syncfs), so no
 * write-back of an earlier iteration falls into the next; each of them also
 * runs once untimed before its first repetition. The aim is 90 % of the
 * ceiling. Beside the rates, cpu_s_per_GB: the process's CPU time (all its
 * threads) per 10^9 bytes, which a loaded machine changes less than the
 * wall-clock rates.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "kx_boxes.h"
#include "kx_db.h"
#include "kx_engine.h"
#include "kx_files.h"
#include "kx_life.h"
#include "kx_records.h"
#include "lnuvacor.h"
#include "vu_file.h"
#include "vxec.h"

namespace {

using bench::kFileSize;
using bench::kIv;
using bench::kKey;

/* The largest content of one chunk (chunkCount gives 1). */
constexpr int64_t kOneChunkSize = static_cast<int64_t>(kx::kChunkPlainSize) - 1;

std::vector<unsigned char> pattern(size_t size) {
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 11));
  return data;
}

/* The instance, its box and the prepared copies (1 GiB and one chunk),
 * made once. */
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
  const std::string &oneChunk() const { return oneChunk_; }

  /* Writes back every dirty page of the file system the files live on, so a
   * timed write starts without write-back left over from earlier ones. */
  void settle() const {
    const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    syncfs(fd);
    close(fd);
  }

  /* A version post of the prepared copy `file` of `size` bytes into the
   * upload folder. */
  void prepare(kx::verpostctx *vc, kx::dbfs *df, const std::string &file, int64_t size) {
    vc->myUpDir = upDir_;
    vc->tmpFile = file;
    vc->cipher = std::string("cbc-aes-256|") + kIv;
    boxCreds *box = nullptr;
    kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr);
    vc->box.reset(box);
    df->fs.boxPath = "Box/big.bin";
    df->fs.size = size;
  }
  void prepare(kx::verpostctx *vc, kx::dbfs *df) { prepare(vc, df, plain_, kFileSize); }

  void clearChunks() {
    vuFolderRemove(upDir_.c_str());
    vuMkdir(upDir_.c_str(), 0755, true);
  }

 private:
  Fixture() {
    dir_ = bench::tempDir("box_bench");
    if (dir_.empty()) {
      fail("mkdtemp failed");
      return;
    }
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
    oneChunk_ = dir_ + "/one-chunk";
    vuMkdir(upDir_.c_str(), 0755, true);
    if (!bench::writeRandomFile(plain_, 42)) {
      fail("cannot write the plain file");
      return;
    }
    /* The largest content that is one chunk. */
    const auto one = pattern(kOneChunkSize);
    FILE *out = fopen(oneChunk_.c_str(), "wb");
    if (out == nullptr || fwrite(one.data(), 1, one.size(), out) != one.size() || fclose(out) != 0) {
      fail("cannot write the one-chunk file");
      return;
    }
    settle();
    ok_ = true;
  }
  void fail(const char *why) { error_ = why; }

  bool ok_ = false;
  std::string error_, dir_, plain_, upDir_, joined_, oneChunk_;
  kxbCtx inst_ = nullptr;
  settings *ctx_ = nullptr;
};

/* The ceilings of chunking: the library encrypting one chunk in memory, on
 * as many threads as the benchmark runs with (each thread its own buffers);
 * the rate is the sum of the threads' bytes over the wall-clock time. */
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

/* The ceiling of a join's calling thread: the library decrypting one chunk
 * in memory. */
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

/* Writes 1 GiB in chunk-sized pieces to the new file `path`; false when it
 * cannot. */
bool writeFile1GiB(const std::string &path, const std::vector<unsigned char> &data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (int64_t done = 0; ok && done < kFileSize;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kFileSize - done, static_cast<int64_t>(data.size())));
    ok = write(fd, data.data(), n) == static_cast<ssize_t>(n);
    done += static_cast<int64_t>(n);
  }
  return close(fd) == 0 && ok;
}

/* Times `run` on 1 GiB, once an iteration: `clear` takes away what the last
 * run left and the file system is settled first (outside the timing), and
 * the first call of the process (`warmed` false) runs it once untimed.
 * `run` answers an error for SkipWithError, empty when it went well. Sets
 * the bytes processed and the CPU seconds per GB. */
template <class Clear, class Run>
void settledRuns(benchmark::State &state, Fixture &f, bool &warmed, Clear clear, Run run) {
  if (!warmed) {
    warmed = true;
    clear();
    run();
  }
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear();
    f.settle();
    state.ResumeTiming();
    const double cpu0 = bench::cpuSeconds();
    if (const std::string error = run(); !error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    cpu += bench::cpuSeconds() - cpu0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileSize);
  bench::cpuPerGB(state, cpu, kFileSize);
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
  static bool warmed = false;
  settledRuns(
      state, f, warmed, [&f] { unlink(f.joined().c_str()); },
      [&f, &data] { return writeFile1GiB(f.joined(), data) ? std::string() : std::string("cannot write"); });
  unlink(f.joined().c_str());
}

/* One chunk worker: a content of one chunk cut into its chunk file, again
 * and again (each run replaces the file of the last). */
void BM_ChunkOneChunk(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  f.clearChunks();
  kx::verpostctx vc;
  kx::dbfs df;
  f.prepare(&vc, &df, f.oneChunk(), kOneChunkSize);
  const double cpu0 = bench::cpuSeconds();
  for (auto _ : state) {
    if (const int32_t rc = kx::encryptToChunks(f.ctx(), &vc, &df); rc != VXEC_OK) {
      state.SkipWithError(("encryptToChunks failed: " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOneChunkSize);
  bench::cpuPerGB(state, bench::cpuSeconds() - cpu0, kOneChunkSize);
  f.clearChunks();
}

/* Cuts the 1 GiB copy into a clean upload folder; 0 or the engine's code. */
int32_t chunkFile1GiB(Fixture &f) {
  kx::verpostctx vc;
  kx::dbfs df;
  f.prepare(&vc, &df);
  return kx::encryptToChunks(f.ctx(), &vc, &df);
}

/* Two chunk workers: the 1 GiB copy cut into its 205 chunk files. */
void BM_ChunkFile1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  static bool warmed = false;
  settledRuns(
      state, f, warmed, [&f] { f.clearChunks(); },
      [&f] {
        const int32_t rc = chunkFile1GiB(f);
        return rc == VXEC_OK ? std::string() : "encryptToChunks failed: " + std::to_string(rc);
      });
  f.clearChunks();
}

/* Join and decrypt the chunk files back into a 1 GiB file. */
void BM_JoinFile1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) {
    state.SkipWithError(f.error().c_str());
    return;
  }
  f.clearChunks();
  if (chunkFile1GiB(f) != VXEC_OK) {
    state.SkipWithError("encryptToChunks failed");
    return;
  }
  static bool warmed = false;
  settledRuns(
      state, f, warmed, [&f] { unlink(f.joined().c_str()); },
      [&f] {
        const int32_t rc = kx::decryptFromChunks(f.upDir().c_str(), f.joined().c_str(), kKey, kx::kChunkAlgo, kIv);
        return rc == VXEC_OK ? std::string() : "decryptFromChunks failed: " + std::to_string(rc);
      });
  if (vuFileSize(f.joined().c_str(), nullptr) != static_cast<uint64_t>(kFileSize)) {
    state.SkipWithError("joined file has the wrong size");
  }
  unlink(f.joined().c_str());
  f.clearChunks();
}

/* Wall-clock time throughout: the engine's parts run on several threads. */
BENCHMARK(BM_LibraryChunkEncrypt)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(2)
    ->Apply(bench::withSpread);
BENCHMARK(BM_LibraryChunkDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::withSpread);
BENCHMARK(BM_ChunkOneChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::withSpread);
BENCHMARK(BM_WriteFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->Apply(bench::withSpread);
BENCHMARK(BM_ChunkFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->Apply(bench::withSpread);
BENCHMARK(BM_JoinFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->Apply(bench::withSpread);

void printComparison(const bench::RateReporter &reporter) {
  const struct {
    const char *ours, *ceiling, *label;
  } rows[] = {
      {"BM_ChunkOneChunk", "BM_LibraryChunkEncrypt", "one worker: chunk vs library encryption, 1 thread"},
      {"BM_ChunkFile1GiB", "BM_LibraryChunkEncrypt/threads:2", "two workers: 1 GiB vs encryption, 2 threads"},
      {"BM_JoinFile1GiB", "BM_LibraryChunkDecrypt", "join 1 GiB vs library decryption, 1 thread"},
      {"BM_JoinFile1GiB", "BM_WriteFile1GiB", "join 1 GiB vs writing 1 GiB"},
  };
  std::printf("\nMB/s (1 MB = 10^6 bytes), median (lowest-highest) over the repetitions; the ratio compares the "
              "medians\n");
  std::printf("%-52s %20s %20s %7s\n", "comparison", "engine", "ceiling", "ratio");
  for (const auto &row : rows) {
    const bench::Rate ours = reporter.rate(row.ours);
    const bench::Rate ceiling = reporter.rate(row.ceiling);
    if (!ours.valid() || !ceiling.valid()) continue;
    std::printf("%-52s %20s %20s %6.0f%%\n", row.label, bench::describe(ours).c_str(),
                bench::describe(ceiling).c_str(), 100.0 * ours.median / ceiling.median);
  }
}

}  // namespace

int main(int argc, char **argv) { return bench::runWithRates(argc, argv, printComparison); }
