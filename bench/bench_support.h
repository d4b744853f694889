/*
 * What the box benchmarks share: the key and IV their chunk files are made
 * with (the AES-256 key of the NIST CBC examples), the 1 GiB file size, and
 * the process's CPU time, reported beside wall-clock rates.
 */
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <stdint.h>
#include <sys/resource.h>

namespace bench {

constexpr const char kKey[] = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
constexpr const char kIv[] = "000102030405060708090A0B0C0D0E0F";
constexpr int64_t kFileSize = int64_t{1} << 30;

/* User and system CPU seconds of this process so far. */
inline double cpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench

#endif
