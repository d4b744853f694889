/*
 * Throughput of the cryptography library on the work the box engine gives
 * it: content chunks of 5,242,879 bytes through "cbc-aes-256" with PKCS#7
 * padding in raw bytes, SHA-1 of a 5 MiB buffer and of a 5 MiB file, and
 * AES-256-GCM. After the runs the program measures `openssl speed` on the
 * same machine (when the command exists), as many times as the benchmarks
 * were repeated (five at least), and prints the medians side by side with
 * their ratio; the aim is 90 % of OpenSSL or better. Reference
 * runs of Crypto++'s own modes, without the library around them, show how
 * much of a gap is the wrapper's and how much the dependency's.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/modes.h>

#include "bench_support.h"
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

BENCHMARK(BM_ChunkEncryptCbcAes256)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_ChunkDecryptCbcAes256)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_Sha1Memory5MiB)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_Sha1File5MiB)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_GcmEncryptAes256)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_GcmDecryptAes256)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_KernelCbcEncrypt)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_KernelCbcDecrypt)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);
BENCHMARK(BM_KernelGcmEncrypt)->Unit(benchmark::kMillisecond)->Apply(bench::withSpread);

/* Bytes per second of one `openssl speed` run of 2 s on 16 KiB blocks, or 0
 * when the command is missing or says something else. */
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

/* The samples of `openssl speed` for one algorithm, taken one after another;
 * empty when the command gives nothing. */
std::vector<double> opensslSamples(const std::string &args, size_t count) {
  std::vector<double> rates;
  for (size_t i = 0; i < count; ++i) {
    const double rate = opensslRate(args);
    if (rate <= 0) break;
    rates.push_back(rate);
  }
  return rates;
}

void printComparison(const bench::RateReporter &reporter) {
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
  /* As many reference samples as the benchmarks have, five at least. */
  const size_t count = std::max<size_t>(5, reporter.mostSamples());
  std::map<std::string, bench::Rate> yardsticks;
  std::printf("\nMB/s (1 MB = 10^6 bytes), median (lowest-highest): nuvacor over its repetitions, openssl over %zu "
              "runs of `openssl speed -seconds 2`; the ratio compares the medians\n",
              count);
  std::printf("%-44s %22s %22s %8s\n", "comparison", "nuvacor", "openssl", "ratio");
  for (const Row &row : rows) {
    const bench::Rate ours = reporter.rate(row.ours);
    if (!ours.valid()) continue;
    auto known = yardsticks.find(row.openssl);
    if (known == yardsticks.end()) {
      known = yardsticks.emplace(row.openssl, bench::rateOf(opensslSamples(row.openssl, count))).first;
    }
    const bench::Rate &theirs = known->second;
    if (!theirs.valid()) {
      std::printf("%-44s %22s %22s %8s\n", row.label, bench::describe(ours).c_str(), "n/a", "");
    } else {
      std::printf("%-44s %22s %22s %7.0f%%\n", row.label, bench::describe(ours).c_str(),
                  bench::describe(theirs).c_str(), 100.0 * ours.median / theirs.median);
    }
  }
}

}  // namespace

int main(int argc, char **argv) { return bench::runWithRates(argc, argv, printComparison); }
