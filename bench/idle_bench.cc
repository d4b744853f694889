/*
 * An idle engine, measured: alice's and bob's engine_host processes (the
 * Release build beside this program) share a box on the provider emulator
 * with a few files in it, in step; once they have settled, nothing changes
 * for a fixed period, and the benchmark reports the CPU each engine used in
 * it as a share of one core, beside the goal (0.2 %), and per thread of the
 * engine its CPU time and how often it woke (voluntary and involuntary
 * context switches from /proc/<pid>/task/<tid>/status) - a thread that
 * wakes on a timer shows as a steady rate there. CPU comes in the kernel's
 * 10 ms clock ticks (/proc/<pid>/stat) and, finer, as the threads' run time
 * (se.sum_exec_runtime of /proc/<pid>/task/<tid>/sched, where the kernel
 * has it): an idle engine uses a few ticks a minute, which ticks alone
 * cannot tell apart.
 *
 * Flags (before Google Benchmark's own):
 *   --idle_seconds=N    the measured period (default 60)
 *   --settle_seconds=N  the wait between "in step" and the period (default 20)
 * VX_IDLE_ENGINE_HOST runs another engine_host (an older build, for a
 * before-and-after); VX_BENCH_KEEP=1 keeps the folders, VX_BENCH_LOG=1 has
 * the hosts write their logs (which costs CPU of its own).
 */
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string idleEngineHost() {
  const char *other = getenv("VX_IDLE_ENGINE_HOST");
  return other != nullptr && *other != '\0' ? other : IDLE_BENCH_ENGINE_HOST;
}

}  // namespace

#define SYNC_BENCH_ENGINE_HOST idleEngineHost()
#include "sync_bench_world.h"

namespace {

using namespace std::chrono_literals;
using syncbench::World;

constexpr double kGoalPercent = 0.2;
constexpr int kFiles = 5;

int gIdleSeconds = 60;
int gSettleSeconds = 20;
std::vector<std::string> gReport;

/* One thread's figures: its name, CPU seconds (clock ticks), run time in
 * seconds (-1 when the kernel does not tell it), context switches. */
struct ThreadFigures {
  std::string name;
  double cpu = 0;
  double run = -1;
  long long switches = 0;
};

std::string readAll(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/* Every thread of `pid` by thread id. */
std::map<long, ThreadFigures> threadFigures(pid_t pid) {
  std::map<long, ThreadFigures> out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR *dir = opendir(base.c_str());
  if (dir == nullptr) return out;
  while (dirent *entry = readdir(dir)) {
    const long tid = atol(entry->d_name);
    if (tid <= 0) continue;
    const std::string at = base + "/" + entry->d_name;
    ThreadFigures f;
    f.name = readAll(at + "/comm");
    while (!f.name.empty() && f.name.back() == '\n') f.name.pop_back();
    const std::string stat = readAll(at + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) stime = std::stoull(field);
    }
    f.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::istringstream sched(readAll(at + "/sched"));
    std::string line;
    while (std::getline(sched, line)) {
      if (line.rfind("se.sum_exec_runtime", 0) == 0) f.run = atof(line.c_str() + line.find(':') + 1) / 1000;
    }
    std::istringstream status(readAll(at + "/status"));
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        f.switches += atoll(line.c_str() + line.find(':') + 1);
      }
    }
    out[tid] = f;
  }
  closedir(dir);
  return out;
}

/* The threads' figures over the period, by name: threads of the same name
 * (folder threads) are added up. */
std::map<std::string, ThreadFigures> periodByName(const std::map<long, ThreadFigures> &before,
                                                  const std::map<long, ThreadFigures> &after) {
  std::map<std::string, ThreadFigures> byName;
  for (const auto &[tid, now] : after) {
    ThreadFigures &sum = byName[now.name];
    sum.name = now.name;
    const auto then = before.find(tid);
    sum.cpu += now.cpu - (then == before.end() ? 0 : then->second.cpu);
    sum.switches += now.switches - (then == before.end() ? 0 : then->second.switches);
    if (now.run >= 0) sum.run = std::max(sum.run, 0.0) + now.run - (then == before.end() ? 0 : then->second.run);
  }
  return byName;
}

/* The run time of every thread alive at the end of the period; -1 when
 * the kernel does not tell it. */
double periodRunTime(const std::map<long, ThreadFigures> &before, const std::map<long, ThreadFigures> &after) {
  double total = -1;
  for (const auto &[name, f] : periodByName(before, after)) {
    if (f.run >= 0) total = std::max(total, 0.0) + f.run;
  }
  return total;
}

/* The per-thread lines of one engine over the period, busiest first. */
void reportThreads(const char *who, const std::map<long, ThreadFigures> &before,
                   const std::map<long, ThreadFigures> &after, double seconds) {
  const std::map<std::string, ThreadFigures> byName = periodByName(before, after);
  std::vector<ThreadFigures> rows;
  for (auto &[name, f] : byName) rows.push_back(f);
  std::sort(rows.begin(), rows.end(), [](const ThreadFigures &a, const ThreadFigures &b) {
    return a.switches != b.switches ? a.switches > b.switches : a.name < b.name;
  });
  char line[200];
  for (const ThreadFigures &f : rows) {
    snprintf(line, sizeof line, "| %-5s | %-16s | %8.0f | %12.3f | %10.2f |", who, f.name.c_str(), f.cpu * 1000,
             f.run * 1000, static_cast<double>(f.switches) / seconds);
    gReport.push_back(line);
  }
}

void BM_IdleEngine(benchmark::State &state) {
  for (auto _ : state) {
    try {
      World w(false);
      /* A synced box: a few files on alice's side, in step on bob's. */
      for (int i = 0; i < kFiles; ++i) {
        std::ofstream(w.alice().path(World::kBox, "file-" + std::to_string(i) + ".txt")) << "idle " << i << "\n";
      }
      const bool inStep = syncbench::pollUntil(
          [&] {
            for (int i = 0; i < kFiles; ++i) {
              if (!std::filesystem::exists(w.bob().path(World::kBox, "file-" + std::to_string(i) + ".txt")))
                return false;
            }
            return true;
          },
          300s, 50ms);
      if (!inStep) throw std::runtime_error("bob never got alice's files");
      fprintf(stderr, "in step; settling for %d s, then measuring %d s\n", gSettleSeconds, gIdleSeconds);
      std::this_thread::sleep_for(std::chrono::seconds(gSettleSeconds));

      const pid_t pids[2] = {w.alice().pid(), w.bob().pid()};
      const char *names[2] = {"alice", "bob"};
      double cpuBefore[2];
      std::map<long, ThreadFigures> threadsBefore[2];
      for (int s = 0; s < 2; ++s) {
        cpuBefore[s] = syncbench::procCpuSeconds(pids[s]);
        threadsBefore[s] = threadFigures(pids[s]);
      }
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.SetIterationTime(seconds);

      char line[200];
      gReport.push_back("");
      snprintf(line, sizeof line, "Idle engines over %.0f s (goal: under %.1f %% of a core each):", seconds,
               kGoalPercent);
      gReport.push_back(line);
      gReport.push_back("");
      gReport.push_back("| engine | CPU ms | % of a core | goal | run time ms | % of a core |");
      gReport.push_back("|--------|-------:|------------:|-----:|------------:|------------:|");
      std::map<long, ThreadFigures> threadsAfter[2];
      for (int s = 0; s < 2; ++s) {
        const double cpu = syncbench::procCpuSeconds(pids[s]) - cpuBefore[s];
        threadsAfter[s] = threadFigures(pids[s]);
        const double percent = cpu / seconds * 100;
        const double run = periodRunTime(threadsBefore[s], threadsAfter[s]);
        snprintf(line, sizeof line, "| %-6s | %6.0f | %9.3f %% | %s | %11.3f | %9.4f %% |", names[s], cpu * 1000,
                 percent, percent < kGoalPercent ? "met" : "missed", run * 1000, run / seconds * 100);
        gReport.push_back(line);
        state.counters[std::string(names[s]) + "_core_pct"] = percent;
        if (run >= 0) state.counters[std::string(names[s]) + "_run_pct"] = run / seconds * 100;
      }
      gReport.push_back("");
      gReport.push_back("Per thread (CPU ms in ticks and run time ms over the period, wake-ups per second):");
      gReport.push_back("");
      gReport.push_back("| side  | thread           | CPU ms   | run time ms  | wakes/s    |");
      gReport.push_back("|-------|------------------|---------:|-------------:|-----------:|");
      for (int s = 0; s < 2; ++s) reportThreads(names[s], threadsBefore[s], threadsAfter[s], seconds);
    } catch (const std::exception &ex) {
      state.SkipWithError(ex.what());
      return;
    }
  }
}

BENCHMARK(BM_IdleEngine)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

/* Takes this program's own flags out of argv. */
void takeFlags(int *argc, char **argv) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (strncmp(argv[i], "--idle_seconds=", 15) == 0) {
      gIdleSeconds = std::max(1, atoi(argv[i] + 15));
    } else if (strncmp(argv[i], "--settle_seconds=", 17) == 0) {
      gSettleSeconds = std::max(0, atoi(argv[i] + 17));
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
}

}  // namespace

int main(int argc, char **argv) {
  takeFlags(&argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string &line : gReport) printf("%s\n", line.c_str());
  return 0;
}
