/*
 * Throughput of the cryptography library on the work the box engine gives
 * it: content chunks of 5,242,879 bytes through "cbc-aes-256" with PKCS#7
 * padding in raw bytes, SHA-1 of a 5 MiB buffer and of a 5 MiB file, and
 * AES-256-GCM. After the runs the program measures `openssl speed` on the
 * same machine (when the command exists) and prints both figures side by
 * side with their ratio; the aim is 90 % of OpenSSL or better. Reference
 * runs of Crypto++'s own modes, without the library around them, show how
 * much of a gap is the wrapper's and how much the dependency's.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/modes.h>

#include "lnuvacor.h"

namespace {

constexpr size_t kChunk = 5242879;
constexpr size_t kFiveMiB = 5u << 20;
const char kKey[] = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
const char kIv[] = "000102030405060708090A0B0C0D0E0F";

std::vector<unsigned char> pattern(size_t size) {
  std::vector<unsigned char> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 11));
  return data;
}

void encryptBytes(benchmark::State &state, const char *alg, int pad) {
  const auto plain = pattern(kChunk);
  std::vector<unsigned char> cipher(kChunk + 32);
  for (auto _ : state) {
    size_t len = cipher.size();
    if (ccEncryptBytes(alg, plain.data(), plain.size(), kKey, cipher.data(), &len, pad, CC_ENC_RAW, kIv) !=
        VXEC_OK) {
      state.SkipWithError(ccGetError());
      break;
    }
    benchmark::DoNotOptimize(cipher.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

void decryptBytes(benchmark::State &state, const char *alg, int pad) {
  const auto plain = pattern(kChunk);
  std::vector<unsigned char> cipher(kChunk + 32);
  size_t cipherLen = cipher.size();
  if (ccEncryptBytes(alg, plain.data(), plain.size(), kKey, cipher.data(), &cipherLen, pad, CC_ENC_RAW, kIv) !=
      VXEC_OK) {
    state.SkipWithError(ccGetError());
    return;
  }
  std::vector<unsigned char> out(cipherLen);
  for (auto _ : state) {
    size_t len = out.size();
    if (ccDecryptBytes(alg, cipher.data(), cipherLen, kKey, out.data(), &len, pad, CC_ENC_RAW, kIv) != VXEC_OK) {
      state.SkipWithError(ccGetError());
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

void BM_ChunkEncryptCbcAes256(benchmark::State &state) { encryptBytes(state, "cbc-aes-256", CC_PAD_PKCS); }
void BM_ChunkDecryptCbcAes256(benchmark::State &state) { decryptBytes(state, "cbc-aes-256", CC_PAD_PKCS); }
void BM_GcmEncryptAes256(benchmark::State &state) { encryptBytes(state, "gcm-aes-256", CC_PAD_NONE); }
void BM_GcmDecryptAes256(benchmark::State &state) { decryptBytes(state, "gcm-aes-256", CC_PAD_NONE); }

void BM_Sha1Memory5MiB(benchmark::State &state) {
  const auto data = pattern(kFiveMiB);
  char digest[41];
  for (auto _ : state) {
    size_t len = sizeof digest;
    if (ccMemoryHash(data.data(), data.size(), "SHA-1", CC_ENC_HEX, digest, &len) != VXEC_OK) {
      state.SkipWithError(ccGetError());
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFiveMiB));
}

void BM_Sha1File5MiB(benchmark::State &state) {
  const auto data = pattern(kFiveMiB);
  const std::string path =
      (std::filesystem::temp_directory_path() / ("nuvacor-bench-" + std::to_string(getpid()) + ".bin")).string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  char digest[41];
  for (auto _ : state) {
    size_t len = sizeof digest;
    if (ccFileHash(path.c_str(), "SHA-1", CC_ENC_HEX, digest, &len) != VXEC_OK) {
      state.SkipWithError(ccGetError());
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFiveMiB));
}

/* Crypto++'s modes alone on the same data: the ceiling of the library. */
template <class Mode>
void kernel(benchmark::State &state, size_t ivSize) {
  const auto in = pattern(kChunk + 1);
  std::vector<unsigned char> out(in.size());
  const CryptoPP::byte key[32] = {1, 2, 3};
  const CryptoPP::byte iv[16] = {4, 5, 6};
  Mode mode;
  mode.SetKeyWithIV(key, sizeof key, iv, ivSize);
  for (auto _ : state) {
    mode.Resynchronize(iv, static_cast<int>(ivSize));
    mode.ProcessData(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

void BM_KernelCbcEncrypt(benchmark::State &state) { kernel<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(state, 16); }
void BM_KernelCbcDecrypt(benchmark::State &state) { kernel<CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption>(state, 16); }
void BM_KernelGcmEncrypt(benchmark::State &state) { kernel<CryptoPP::GCM<CryptoPP::AES>::Encryption>(state, 8); }

BENCHMARK(BM_ChunkEncryptCbcAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkDecryptCbcAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1Memory5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha1File5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GcmEncryptAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GcmDecryptAes256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelCbcEncrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelCbcDecrypt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KernelGcmEncrypt)->Unit(benchmark::kMillisecond);

/* Keeps each benchmark's bytes per second (the median when repeated)
 * beside the usual console output. */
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

/* Bytes per second of `openssl speed` on 16 KiB blocks, or 0 when the
 * command is missing or says something else. */
double opensslRate(const std::string &args) {
  const std::string command = "openssl speed -seconds 2 -bytes 16384 " + args + " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[512];
  std::string last;
  while (fgets(line, sizeof line, pipe) != nullptr) last = line;
  pclose(pipe);
  const size_t k = last.rfind('k');
  if (k == std::string::npos) return 0;
  size_t start = last.find_last_of(" \t", k);
  start = start == std::string::npos ? 0 : start + 1;
  return std::strtod(last.substr(start, k - start).c_str(), nullptr) * 1000.0;
}

void printComparison(const std::map<std::string, double> &rates) {
  struct Row {
    const char *ours;
    const char *openssl;
    const char *label;
  } rows[] = {
      {"BM_ChunkEncryptCbcAes256", "-evp aes-256-cbc", "chunk encryption vs aes-256-cbc"},
      {"BM_ChunkDecryptCbcAes256", "-decrypt -evp aes-256-cbc", "chunk decryption vs aes-256-cbc -decrypt"},
      {"BM_Sha1Memory5MiB", "-evp sha1", "SHA-1 of memory vs sha1"},
      {"BM_Sha1File5MiB", "-evp sha1", "SHA-1 of a file vs sha1"},
      {"BM_GcmEncryptAes256", "-evp aes-256-gcm", "GCM encryption vs aes-256-gcm"},
      {"BM_GcmDecryptAes256", "-decrypt -evp aes-256-gcm", "GCM decryption vs aes-256-gcm -decrypt"},
      {"BM_KernelCbcEncrypt", "-evp aes-256-cbc", "(Crypto++ CBC alone vs aes-256-cbc)"},
      {"BM_KernelCbcDecrypt", "-decrypt -evp aes-256-cbc", "(Crypto++ CBC alone vs -decrypt)"},
      {"BM_KernelGcmEncrypt", "-evp aes-256-gcm", "(Crypto++ GCM alone vs aes-256-gcm)"},
  };
  std::map<std::string, double> yardsticks;
  std::printf("\n%-44s %12s %12s %8s\n", "comparison (MB/s, 1 MB = 10^6 bytes)", "nuvacor", "openssl", "ratio");
  for (const Row &row : rows) {
    const auto ours = rates.find(row.ours);
    if (ours == rates.end()) continue;
    auto known = yardsticks.find(row.openssl);
    if (known == yardsticks.end()) known = yardsticks.emplace(row.openssl, opensslRate(row.openssl)).first;
    const double theirs = known->second;
    if (theirs <= 0) {
      std::printf("%-44s %12.0f %12s %8s\n", row.label, ours->second / 1e6, "n/a", "");
    } else {
      std::printf("%-44s %12.0f %12.0f %7.0f%%\n", row.label, ours->second / 1e6, theirs / 1e6,
                  100.0 * ours->second / theirs);
    }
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
