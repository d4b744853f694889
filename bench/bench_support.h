/*
 * What the box benchmarks share: the key and IV their chunk files are made
 * with (the AES-256 key of the NIST CBC examples), the 1 GiB file size and
 * its random content, the CPU time of the process and of its children,
 * reported beside wall-clock rates, the curl configuration of the ceilings,
 * and console reporters that keep every benchmark's rates for the tables
 * printed after the runs (median, lowest and highest of the repetitions),
 * with the mains that print them.
 */
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

/* `text` as a double-quoted value of a curl configuration file. */
inline std::string curlQuoted(const std::string &text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

/* Appends to the curl configuration `config` one more POST to `url` with
 * the form field data=`request`, then `line` (its output or another form
 * field), without waiting for "100 Continue". */
inline void addCurlPost(std::string *config, const std::string &url, const std::string &request,
                        const std::string &line) {
  if (!config->empty()) *config += "next\n";
  *config += "url = " + curlQuoted(url) + "\n";
  *config += "form-string = " + curlQuoted("data=" + request) + "\n";
  *config += line + "\n";
  *config += "header = \"Expect:\"\n";
}

constexpr const char kKey[] = "603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4";
constexpr const char kIv[] = "000102030405060708090A0B0C0D0E0F";
constexpr int64_t kFileSize = int64_t{1} << 30;

/* User and system CPU seconds of `who` (RUSAGE_SELF or RUSAGE_CHILDREN). */
inline double rusageSeconds(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

/* User and system CPU seconds of this process so far. */
inline double cpuSeconds() { return rusageSeconds(RUSAGE_SELF); }

/* User and system CPU seconds of the children that ended and were waited for. */
inline double childCpuSeconds() { return rusageSeconds(RUSAGE_CHILDREN); }

/* The counter "cpu_s_per_GB": `cpu` seconds per 10^9 bytes of the timed
 * iterations, `bytesPerIteration` each (none when nothing was timed). */
inline void cpuPerGB(benchmark::State &state, double cpu, int64_t bytesPerIteration = kFileSize) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerIteration);
  if (bytes > 0) state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

/* A new folder "<prefix>-XXXXXX" in $TMPDIR (/tmp when unset); empty when it
 * cannot be made. */
inline std::string tempDir(const std::string &prefix) {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  return mkdtemp(templ.data()) == nullptr ? std::string() : templ;
}

/* Writes kFileSize bytes of the 64-bit Mersenne Twister seeded with `seed`
 * to `path`, 1 MiB at a time; false when it cannot. */
inline bool writeRandomFile(const std::string &path, uint64_t seed) {
  FILE *out = fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  std::vector<uint64_t> block(1 << 17); /* 1 MiB */
  std::mt19937_64 rng(seed);
  for (int64_t done = 0; done < kFileSize; done += static_cast<int64_t>(block.size() * 8)) {
    for (auto &word : block) word = rng();
    fwrite(block.data(), 8, block.size(), out);
  }
  return fclose(out) == 0;
}

/* The bytes per second of one benchmark over its repetitions. */
struct Rate {
  std::vector<double> samples; /* one per run, when the runs were reported */
  double median = 0, low = 0, high = 0;
  bool valid() const { return median > 0; }
};

/* The median of `values` (0 when there are none). */
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

/* A rate from separate samples. */
inline Rate rateOf(const std::vector<double> &samples) {
  Rate rate;
  rate.samples = samples;
  if (samples.empty()) return rate;
  rate.median = median(samples);
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  rate.low = *lo;
  rate.high = *hi;
  return rate;
}

/* "median (lowest-highest)" in MB/s (10^6 bytes), or "n/a". */
inline std::string describe(const Rate &rate) {
  if (!rate.valid()) return "n/a";
  char text[64];
  if (rate.low == rate.high) {
    snprintf(text, sizeof text, "%.0f", rate.median / 1e6);
  } else {
    snprintf(text, sizeof text, "%.0f (%.0f-%.0f)", rate.median / 1e6, rate.low / 1e6, rate.high / 1e6);
  }
  return text;
}

/* The console output as usual, and each benchmark's bytes per second kept
 * under the benchmark's function name ("/threads:<n>" added for more than
 * one thread, other run options left out): every
 * run's rate, or, when only aggregates are reported, the median with the
 * "min" and "max" statistics where the benchmark computes them. */
class RateReporter : public benchmark::ConsoleReporter {
 public:
  /* Colours only on a terminal. */
  RateReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end() || run.error_occurred) continue;
      std::string name = run.run_name.function_name;
      if (run.threads > 1) name += "/threads:" + std::to_string(run.threads);
      if (run.run_type == Run::RT_Iteration) {
        samples_[name].push_back(it->second.value);
      } else if (run.aggregate_name == "median" || run.aggregate_name == "min" || run.aggregate_name == "max") {
        aggregates_[name][run.aggregate_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  Rate rate(const std::string &name) const {
    if (const auto s = samples_.find(name); s != samples_.end() && !s->second.empty()) return rateOf(s->second);
    Rate rate;
    const auto a = aggregates_.find(name);
    if (a == aggregates_.end()) return rate;
    const auto value = [&](const char *key) {
      const auto v = a->second.find(key);
      return v == a->second.end() ? 0.0 : v->second;
    };
    rate.median = value("median");
    rate.low = value("min") > 0 ? value("min") : rate.median;
    rate.high = value("max") > 0 ? value("max") : rate.median;
    return rate;
  }

  /* The most runs any benchmark reported (repetitions when not aggregated). */
  size_t mostSamples() const {
    size_t most = 0;
    for (const auto &[name, values] : samples_) most = std::max(most, values.size());
    return most;
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
  std::map<std::string, std::map<std::string, double>> aggregates_;
};

/* Keeps each benchmark's rate (bytes per second) and CPU seconds per GB
 * ("cpu_s_per_GB", 0 when absent) of every iteration, for a table of
 * medians after runs that alternate between two benchmarks. */
class PhaseReporter : public benchmark::ConsoleReporter {
 public:
  struct Rows {
    std::vector<double> rate, cpu;
  };
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      const auto cpu = run.counters.find("cpu_s_per_GB");
      if (rate == run.counters.end() || run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      Rows &row = rows[run.run_name.function_name];
      row.rate.push_back(rate->second.value);
      row.cpu.push_back(cpu == run.counters.end() ? 0.0 : cpu->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Rows> rows;
};

/* The "min" and "max" statistics beside Google Benchmark's own, so a report
 * of aggregates only still shows the spread (->Apply(bench::withSpread)). */
inline void withSpread(benchmark::internal::Benchmark *b) {
  b->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); });
}

/* Runs the benchmarks chosen on the command line with a RateReporter and
 * hands it to `print` for the tables after the runs; main's exit code. */
inline int runWithRates(int argc, char **argv, const std::function<void(const RateReporter &)> &print) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print(reporter);
  benchmark::Shutdown();
  return 0;
}

/* A second ceiling of runAlternating: its benchmark's name, body and how
 * its ratio line names it. */
struct OtherCeiling {
  const char *name = nullptr;
  void (*body)(benchmark::State &) = nullptr;
  const char *what = nullptr;
};

/* One phase of the engine against its ceiling, run alternately so that
 * both see the same load of a shared machine: VX_BENCH_REPS (5) runs of
 * each (and of `other`, when given), one iteration a run, beside the
 * benchmarks registered statically; after the runs a table of every
 * benchmark's median rate and CPU seconds per GB and the engine's share of
 * each ceiling's rate (aim 60 % of the first), under `phase` ("upload
 * phase"). Returns main's exit code. */
inline int runAlternating(int argc, char **argv, const char *phase, const char *engineName,
                          void (*engine)(benchmark::State &), const char *ceilingName,
                          void (*ceiling)(benchmark::State &), OtherCeiling other = {}) {
  const char *reps = getenv("VX_BENCH_REPS");
  const int count = reps != nullptr && atoi(reps) > 0 ? atoi(reps) : 5;
  for (int i = 0; i < count; ++i) {
    benchmark::RegisterBenchmark(engineName, engine)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    benchmark::RegisterBenchmark(ceilingName, ceiling)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    if (other.body != nullptr) {
      benchmark::RegisterBenchmark(other.name, other.body)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  PhaseReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::map<std::string, double> rate;
  std::printf("\n%-32s %5s %10s %12s\n", "1 GiB, median (1 MB = 10^6 B)", "runs", "MB/s", "CPU s/GB");
  for (const auto &[name, row] : reporter.rows) {
    rate[name] = median(row.rate);
    std::printf("%-32s %5zu %10.0f %12.2f\n", name.c_str(), row.rate.size(), rate[name] / 1e6, median(row.cpu));
  }
  const double ours = rate[engineName], theirs = rate[ceilingName];
  if (ours > 0 && theirs > 0) {
    std::printf("\n%s: engine %.0f MB/s, curl %.0f MB/s: %.0f %% of curl (aim 60 %%)\n", phase, ours / 1e6,
                theirs / 1e6, 100.0 * ours / theirs);
  }
  if (const double second = other.body != nullptr ? rate[other.name] : 0; ours > 0 && second > 0) {
    std::printf("%s: engine %.0f MB/s, %s %.0f MB/s: %.0f %%\n", phase, ours / 1e6, other.what, second / 1e6,
                100.0 * ours / second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

#endif
