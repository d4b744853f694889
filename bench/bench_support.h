/*
 * What the box benchmarks share: the key and IV their chunk files are made
 * with (the AES-256 key of the NIST CBC examples), the 1 GiB file size, the
 * process's CPU time, reported beside wall-clock rates, and a console
 * reporter that keeps every benchmark's rates for the comparison tables
 * printed after the runs (median, lowest and highest of the repetitions).
 */
#ifndef BENCH_SUPPORT_H
#define BENCH_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

}  // namespace bench

#endif
