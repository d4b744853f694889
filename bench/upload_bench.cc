/*
 * The upload of one 1 GiB file to the provider emulator.
 *
 * - BM_ChunkPosts1GiB, the upload phase: the version's 204 chunks after the
 *   first posted by the engine (kx_post.h postChunks) from a post folder
 *   prepared beforehand, the version itself posted with chunk 1 outside the
 *   timing;
 * - BM_CurlChunkPosts1GiB, its ceiling in the same run: the `curl` command
 *   posting the same chunk files with the same requests to the same
 *   endpoint, one process on one connection;
 * - BM_Upload1GiB, the whole post (kx_upload.h postVersion): the copy of the
 *   box file hashed as it is read, the chunk files, the version with chunk
 *   1, the other chunks, the copy moved into the cache;
 * - BM_Chunk1GiB: chunking the same file alone (kx_files.h encryptToChunks).
 *
 * Each prints MB/s (10^6 bytes) and CPU seconds per GB (the engine's: this
 * process; curl's: the child). The table after the runs takes the median of
 * the repetitions (VX_BENCH_REPS of the upload phase and of curl, 5 by
 * default, alternating); the aim is 60 % of curl's rate for the upload
 * phase, at most 4 engine CPU seconds per GB.
 *
 * The file's record is posted once through box.php and its ids put into the
 * database as the pull would.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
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
#include "kx_engine.h"
#include "kx_files.h"
#include "kx_post.h"
#include "kx_proto.h"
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

using bench::childCpuSeconds;
using bench::cpuPerGB;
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
  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  settings *ctx() const { return ctx_; }
  const std::string &dir() const { return eb_.dir; }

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
  kx::BoxCredsPtr box() const { return eb_.credentials(); }
  const std::string &file() const { return file_; }
  const std::string &url() const { return eb_.url; }

 private:
  Fixture() { setUp(); }
  void setUp() {
    if (const char *error = eb_.open("upload_bench", kKey, kCode); error != nullptr) return fail(error);
    ctx_ = eb_.ctx;

    file_ = eb_.root + "/bench/big.bin";
    if (!bench::writeRandomFile(file_, 11)) return fail("cannot write the box file");
    vu::UniqueText sum(tkSha1File(file_.c_str()));
    sum_ = sum.get();

    std::string fileObj;
    if (const char *error = eb_.postFile("big.bin", &fileObj, &nodeId_, &serverId_); error != nullptr) {
      return fail(error);
    }
    kx::dbExec(kx::threadDb(ctx_),
               {"insert into files (id, folderId, boxId, nodeId, serverId, name, perms, objectName, state) values (1, "
                "0, 1, " + std::to_string(nodeId_) + ", " + std::to_string(serverId_) + ", 'big.bin', 8192, '" +
                fileObj + "', 16)"});
    ok_ = true;
  }
  void fail(const char *why) { error_ = why; }

  bool ok_ = false;
  std::string error_, file_, sum_;
  int64_t nodeId_ = 0, serverId_ = 0;
  bench::EmulatorBox eb_;
  settings *ctx_ = nullptr;
};

/* A version of the file posted with its chunk 1, its other chunk files
 * waiting in a post folder of their own, as postVersion leaves them. */
struct PreparedVersion {
  kx::verpostctx vc;
  int64_t bytes = 0; /* of the waiting chunk files */
  std::vector<std::string> chunks;
};

int32_t prepareVersion(Fixture &f, const std::string &dir, PreparedVersion *out) {
  vuFolderRemove(dir.c_str());
  vuMkdir(dir.c_str(), 0755, false);
  kx::verpostctx &vc = out->vc;
  kx::dbfs df = f.record();
  vc.myUpDir = dir;
  vc.tmpFile = f.file();
  vc.cipher = kx::getBoxCipher();
  vc.box = f.box();
  int32_t rc = kx::encryptToChunks(f.ctx(), &vc, &df);
  if (rc == VXEC_OK) rc = kx::postUpdateFile(f.ctx(), &df, &vc);
  if (rc != VXEC_OK) return rc;
  vuFileRemove(vc.fullChunk1Path.c_str());
  for (int32_t n = 2; n <= kx::chunkCount(kFileSize); ++n) {
    int32_t code = VXEC_OK;
    vu::UniqueText path(kx::getFilenameFromRegex(dir.c_str(), (std::to_string(n) + "_.*").c_str(), &code));
    if (path == nullptr) return VXEC_FILE_NOT_FOUND;
    out->chunks.emplace_back(path.get());
    out->bytes += static_cast<int64_t>(vuFileSize(path.get(), &code));
  }
  return VXEC_OK;
}

/* The upload phase: the engine posts the waiting chunks. */
void BM_ChunkPosts1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  double cpu = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    PreparedVersion version;
    if (const int32_t rc = prepareVersion(f, f.dir() + "/engine", &version); rc != VXEC_OK) {
      state.SkipWithError(("preparing the version failed: " + std::to_string(rc)).c_str());
      break;
    }
    bytes = version.bytes;
    const double before = cpuSeconds();
    state.ResumeTiming();
    if (const int32_t rc = kx::postChunks(f.ctx(), &version.vc); rc != VXEC_OK) {
      state.SkipWithError(("postChunks failed: " + std::to_string(rc)).c_str());
      break;
    }
    cpu += cpuSeconds() - before;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  cpuPerGB(state, cpu, bytes);
}

/* The ceiling: curl posts the same chunk files with the same requests to
 * the same endpoint, one after another on one connection. */
void BM_CurlChunkPosts1GiB(benchmark::State &state) {
  Fixture &f = Fixture::get();
  if (!f.ok()) return state.SkipWithError(f.error().c_str());
  double cpu = 0;
  int64_t bytes = 0;
  const std::string config = f.dir() + "/curl.conf";
  for (auto _ : state) {
    state.PauseTiming();
    PreparedVersion version;
    if (const int32_t rc = prepareVersion(f, f.dir() + "/curl", &version); rc != VXEC_OK) {
      state.SkipWithError(("preparing the version failed: " + std::to_string(rc)).c_str());
      break;
    }
    bytes = version.bytes;
    std::string text;
    for (const std::string &chunk : version.chunks) {
      vu::UniqueJson json(vuJsonStart(true));
      int32_t rc = kx::getPostObj(f.ctx(), json.get(), version.vc.box.get(), "push");
      if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "dataType", "fileChunk");
      if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "objectName", version.vc.objName.c_str());
      if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "chunkName", vuBaseName(chunk.c_str()));
      const char *request = nullptr;
      if (rc == VXEC_OK) rc = vuJsonWrite(json.get(), &request);
      if (rc != VXEC_OK) return state.SkipWithError("cannot build a chunk request");
      bench::addCurlPost(&text, kx::boxEndpoint(f.url()), request, "form = " + bench::curlQuoted("file=@" + chunk));
    }
    vuFileSetContents(config.c_str(), text.c_str(), text.size());
    const std::string command = "curl -sS -K '" + config + "'";
    const double before = childCpuSeconds();
    state.ResumeTiming();
    FILE *out = popen(command.c_str(), "r");
    std::string answers;
    char piece[4096];
    size_t n = 0;
    while (out != nullptr && (n = fread(piece, 1, sizeof piece, out)) > 0) answers.append(piece, n);
    const int status = out == nullptr ? -1 : pclose(out);
    state.PauseTiming();
    cpu += childCpuSeconds() - before;
    size_t ok = 0;
    for (size_t at = answers.find("\"OK\""); at != std::string::npos; at = answers.find("\"OK\"", at + 1)) ++ok;
    vuFolderRemove(version.vc.myUpDir.c_str());
    state.ResumeTiming();
    if (status != 0 || ok != version.chunks.size()) {
      state.SkipWithError(("curl took " + std::to_string(ok) + " of " + std::to_string(version.chunks.size()) +
                           " chunks, status " + std::to_string(status))
                              .c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytes);
  cpuPerGB(state, cpu, bytes);
}

/* Chunking alone: the same file cut into encrypted chunk files on disk. */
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
  cpuPerGB(state, cpu);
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
  cpuPerGB(state, cpu);
}

/* The whole post and chunking alone, each repetition one iteration. The
 * upload phase and curl are registered in main, alternately. */
BENCHMARK(BM_Upload1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_Chunk1GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return bench::runAlternating(argc, argv, "upload phase", "BM_ChunkPosts1GiB", BM_ChunkPosts1GiB,
                               "BM_CurlChunkPosts1GiB", BM_CurlChunkPosts1GiB);
}
