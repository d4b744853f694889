/*
 * Two engines in step, measured end to end: alice's and bob's engine_host
 * processes (the Release build beside this program) share a box on the
 * provider emulator, and each scenario changes alice's box folder (or
 * bob's) and waits for the result on the other side, with the engines'
 * timers at their real values.
 *
 *  - latency of a small new file, a modification, a rename and a delete,
 *    split into detection, posting, notification, pull, download and
 *    placement from the two engines' logs, and the engine's own time beyond
 *    its fixed waits (kActQuietSeconds, kSettleSeconds, kDeleteGraceSeconds);
 *  - one big file each way (1 GiB; upload and download rates from the
 *    emulator's request log, CPU seconds per GB of each process), beside a
 *    plain loopback HTTP upload and download of the same bytes with curl and
 *    the cryptography library's chunk rates;
 *  - many small files in one folder and spread over 100 folders, and the
 *    start-up rescan of them (alice's engine restarted, start to rest),
 *    beside a stat walk of the same tree; BM_StartupRescan does the same on
 *    a tree of its own (VX_BENCH_RESCAN_FILES);
 *  - the peak resident size (VmHWM) of each host in each.
 *
 * Sizes: VX_BENCH_QUICK=1 uses 64 MiB and 1,000 files; VX_BENCH_BIG_MB,
 * VX_BENCH_FILES and VX_BENCH_RESCAN_FILES set them one by one. Each
 * scenario runs once (a fresh emulator and fresh hosts); the figures are
 * printed as tables after the benchmark lines (and on standard error as
 * they come). VX_BENCH_KEEP=1 keeps the folders; VX_BENCH_LOG=1 has every
 * host write its log.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdarg.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "kx_activity.h"
#include "kx_files.h"
#include "kx_folder.h"
#include "lnuvacor.h"
#include "sync_bench_world.h"
#include "tk_misc.h"
#include "vu_memory.h"
#include "vxec.h"

namespace {

using namespace syncbench;
namespace fs = std::filesystem;
constexpr const char *kBox = World::kBox;

/* --- Sizes and the report ------------------------------------------------------------------- */

bool quick() {
  const char *q = getenv("VX_BENCH_QUICK");
  return q != nullptr && *q != '\0' && *q != '0';
}
long long sizeFromEnv(const char *name, long long full, long long small) {
  const char *v = getenv(name);
  if (v != nullptr && *v != '\0') return atoll(v);
  return quick() ? small : full;
}
long long bigBytes() { return sizeFromEnv("VX_BENCH_BIG_MB", 1024, 64) << 20; }
long long manyFiles() { return sizeFromEnv("VX_BENCH_FILES", 10000, 1000); }
long long rescanFiles() { return sizeFromEnv("VX_BENCH_RESCAN_FILES", 100000, 1000); }
std::chrono::seconds bulkDeadline() { return std::chrono::seconds(sizeFromEnv("VX_BENCH_DEADLINE_S", 7200, 900)); }

std::vector<std::string> &report() {
  static std::vector<std::string> lines;
  return lines;
}
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  report().push_back(buf);
  /* Also at once on standard error, so that a long run shows its figures
   * as they come. */
  fprintf(stderr, "%s\n", buf);
}

double mb(long long bytes) { return static_cast<double>(bytes) / 1e6; }

/* --- Files ----------------------------------------------------------------------------------- */

/* Writes `size` bytes of a pattern seeded by `seed` to `path`. */
void writePattern(const std::string &path, long long size, uint64_t seed) {
  std::vector<uint64_t> block(1 << 19);  // 4 MiB
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  FILE *out = fopen(path.c_str(), "wb");
  if (out == nullptr) throw std::runtime_error("cannot write " + path);
  for (long long done = 0; done < size;) {
    for (uint64_t &word : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      word = x;
    }
    const size_t n = static_cast<size_t>(std::min<long long>(size - done, block.size() * 8));
    if (fwrite(block.data(), 1, n, out) != n) throw std::runtime_error("short write " + path);
    done += static_cast<long long>(n);
  }
  if (fclose(out) != 0) throw std::runtime_error("cannot close " + path);
}

void writeText(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string sha1File(const std::string &path) {
  vu::UniqueText sum(tkSha1File(path.c_str()));
  return sum == nullptr ? "" : sum.get();
}

std::string sha1Text(const std::string &text) {
  vu::UniqueText sum(tkSha1Mem(text.data(), text.size()));
  return sum == nullptr ? "" : sum.get();
}

long long fileSize(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

ino_t fileInode(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

/* Regular files below `dir`. */
long long countFiles(const std::string &dir) {
  long long count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) ++count;
  }
  return count;
}

/* --- Engine logs ---------------------------------------------------------------------------- */

struct LogLine {
  double at = 0;
  std::string thread;  // "pid.tid"
  std::string tag;     // the thread's name ("pull", "folder-3"), "" when none
  std::string text;
};

/* The lines of an engine log from byte `offset` on (advanced past them). */
std::vector<LogLine> readLog(const std::string &path, std::streamoff &offset) {
  std::vector<LogLine> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  in.seekg(offset);
  std::string line;
  time_t cachedDay = -1;
  std::string cachedDate;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a line still being written
    offset = in.tellg();
    /* "YYYY-mm-dd HH:MM:SS.uuuuuu [pid.tid]:[tag]: LEVEL: ..." */
    if (line.size() < 28 || line[4] != '-' || line[26] != ' ') continue;
    struct tm tm {};
    if (line.compare(0, 10, cachedDate) != 0) {
      cachedDate = line.substr(0, 10);
      strptime((cachedDate + " 00:00:00").c_str(), "%Y-%m-%d %H:%M:%S", &tm);
      tm.tm_isdst = -1;
      cachedDay = mktime(&tm);
    }
    const int hh = atoi(line.c_str() + 11), mm = atoi(line.c_str() + 14);
    const double ss = atof(line.c_str() + 17);
    LogLine l;
    l.at = static_cast<double>(cachedDay) + hh * 3600 + mm * 60 + ss;
    const size_t close = line.find(']', 28);
    if (close == std::string::npos) continue;
    l.thread = line.substr(28, close - 28);
    if (line.compare(close, 3, "]:[") == 0) {
      const size_t end = line.find("]:", close + 3);
      if (end != std::string::npos) l.tag = line.substr(close + 3, end - close - 3);
    }
    l.text = line.substr(close);
    out.push_back(std::move(l));
  }
  return out;
}

/* The first line at or after `from` (and not after `to`) with `part` in
 * its text and, when given, thread name `tag`. */
const LogLine *firstLine(const std::vector<LogLine> &lines, double from, double to, const std::string &part,
                         const std::string &tag = "") {
  const LogLine *best = nullptr;
  for (const LogLine &l : lines) {
    if (l.at < from || l.at > to) continue;
    if (!tag.empty() && l.tag != tag) continue;
    if (l.text.find(part) == std::string::npos) continue;
    if (best == nullptr || l.at < best->at) best = &l;
  }
  return best;
}
/* --- The emulator's request log -------------------------------------------------------------- */

std::string whoSent(const vxpeers::BoxRequestRecord &rec) {
  if (rec.data.find("\"alice@") != std::string::npos) return "alice";
  if (rec.data.find("\"bob@") != std::string::npos) return "bob";
  return "?";
}
std::string opName(const vxpeers::BoxRequestRecord &rec) {
  return rec.data_type.empty() ? rec.op : rec.op + "/" + rec.data_type;
}

/* "who op xN, ..." of the requests after index `after`. */
std::string requestSummary(const std::vector<vxpeers::BoxRequestRecord> &records, int after) {
  std::map<std::string, int> counts;
  for (const auto &rec : records) {
    if (rec.index > after) ++counts[whoSent(rec) + " " + opName(rec)];
  }
  std::string out;
  for (const auto &[what, n] : counts) out += (out.empty() ? "" : ", ") + what + " x" + std::to_string(n);
  /* The emulator keeps only its latest requests. */
  if (!records.empty() && records.front().index > after + 1) out += " (the emulator's latest " +
                                                                   std::to_string(records.size()) + " only)";
  return out.empty() ? "(none)" : out;
}
int lastIndex(const std::vector<vxpeers::BoxRequestRecord> &records) {
  return records.empty() ? 0 : records.back().index;
}

/* Watches the request log every `period` and notes when each request was
 * first seen (arrival, to within the period); those in the log when the
 * watch starts count as seen at time 0, before any span asked for. */
class RequestWatch {
 public:
  explicit RequestWatch(vxpeers::ProviderEmulator &emu, std::chrono::milliseconds period = 50ms) : emu_(emu) {
    thread_ = std::thread([this, period] {
      for (bool first = true; !stop_; first = false) {
        try {
          const auto records = emu_.BoxRequests();
          const double now = first ? 0 : wallNow();
          std::lock_guard lock(mu_);
          for (const auto &rec : records) {
            if (seen_.count(rec.index) == 0) seen_[rec.index] = {now, rec};
          }
        } catch (const std::exception &) {
        }
        std::this_thread::sleep_for(period);
      }
    });
  }
  ~RequestWatch() {
    stop_ = true;
    thread_.join();
  }
  /* First and last time a request of `who` whose op name starts with one
   * of `ops` was seen at or after `from`; {0, 0} when none. */
  std::pair<double, double> span(const std::string &who, const std::vector<std::string> &ops, double from) {
    std::lock_guard lock(mu_);
    double first = 0, last = 0;
    for (const auto &[index, seen] : seen_) {
      if (seen.first < from || whoSent(seen.second) != who) continue;
      const std::string name = opName(seen.second);
      if (std::none_of(ops.begin(), ops.end(), [&](const std::string &op) { return name.rfind(op, 0) == 0; }))
        continue;
      if (first == 0 || seen.first < first) first = seen.first;
      last = std::max(last, seen.first);
    }
    return {first, last};
  }
  /* "who op xN, ..." of every request seen at or after `from`. */
  std::string summary(double from) {
    std::lock_guard lock(mu_);
    std::map<std::string, int> counts;
    for (const auto &[index, seen] : seen_) {
      if (seen.first >= from) ++counts[whoSent(seen.second) + " " + opName(seen.second)];
    }
    std::string out;
    for (const auto &[what, n] : counts) out += (out.empty() ? "" : ", ") + what + " x" + std::to_string(n);
    return out.empty() ? "(none)" : out;
  }

 private:
  vxpeers::ProviderEmulator &emu_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, std::pair<double, vxpeers::BoxRequestRecord>> seen_;
  std::thread thread_;
};

/* CPU seconds of alice, bob and the emulator. */
struct Cpu {
  double alice = 0, bob = 0, emu = 0;
};
Cpu cpuOf(World &w) {
  return {procCpuSeconds(w.alice().pid()), procCpuSeconds(w.bob().pid()), procCpuSeconds(w.emuPid())};
}
void resetPeaks(World &w) {
  resetPeakRss(w.alice().pid());
  resetPeakRss(w.bob().pid());
}
std::string peaks(World &w) {
  char buf[128];
  snprintf(buf, sizeof buf, "peak RSS alice %.1f MB, bob %.1f MB", mb(procPeakRss(w.alice().pid())),
           mb(procPeakRss(w.bob().pid())));
  return buf;
}

/* --- Latency of single changes --------------------------------------------------------------- */

struct Phases {
  double total = 0;
  double detect = 0, post = 0, notify = 0, pull = 0, download = 0, place = 0;
  double famAfter = -1, scanAfter = -1;  // the monitor's event and the folder run, after the change
};

/* Splits the time from `t0` (the change) to `placed` (seen on bob's side)
 * by the markers of alice's log (sending) and bob's (receiving). */
Phases splitPhases(const std::vector<LogLine> &a, const std::vector<LogLine> &b, double t0, double placed,
                   const std::string &bobPath) {
  Phases p;
  p.total = placed - t0;
  const double end = placed + 0.5;
  if (const LogLine *l = firstLine(a, t0, end, "got event", "fam")) p.famAfter = l->at - t0;
  if (const LogLine *l = firstLine(a, t0, end, "* * *  Starting")) p.scanAfter = l->at - t0;
  /* Alice's posts: every box request of hers that is not a pull (a post
   * with a file part is logged as binary data, so the request line is the
   * marker, and its answer the first data in on the same thread). */
  std::vector<LogLine> posts;
  for (const LogLine &l : a) {
    if (l.text.find("exchange(") != std::string::npos && l.tag != "pull" && l.at >= t0 && l.at <= placed)
      posts.push_back(l);
  }
  const LogLine *postStart = posts.empty() ? nullptr : &posts.front();
  const LogLine *postLast = posts.empty() ? nullptr : &posts.back();
  const LogLine *postEnd = nullptr;
  if (postLast != nullptr) {
    for (const LogLine &l : a) {
      if (l.at >= postLast->at && l.thread == postLast->thread && l.text.find("CURL DATA IN") != std::string::npos) {
        postEnd = &l;
        break;
      }
    }
  }
  const double sent = postLast != nullptr ? postLast->at : t0;
  const LogLine *notify = firstLine(b, sent, end, "WST got:");
  const LogLine *pullEnd = firstLine(b, notify != nullptr ? notify->at : sent, end, "Pushing type 2", "pull");
  const LogLine *placeStart =
      firstLine(b, pullEnd != nullptr ? pullEnd->at : sent, end, "Updating: " + bobPath);
  /* Each boundary follows the one before; a missing marker makes its
   * phase empty. */
  double at = t0;
  auto step = [&](const LogLine *marker) {
    const double next = std::min(placed, std::max(at, marker != nullptr ? marker->at : at));
    const double took = next - at;
    at = next;
    return took;
  };
  p.detect = step(postStart);
  p.post = step(postEnd);
  p.notify = step(notify);
  p.pull = step(pullEnd);
  p.download = step(placeStart);
  p.place = placed - at;
  return p;
}

void BM_ChangeLatency(benchmark::State &state) {
  for (auto _ : state) {
    try {
      World w(true);
      resetPeaks(w);
      std::streamoff aOff = 0, bOff = 0;
      /* Let the start-up work (first pulls, the box's folder runs) pass. */
      std::this_thread::sleep_for(std::chrono::seconds(kx::kActQuietSeconds + 3));
      readLog(w.alice().logFile(), aOff);
      readLog(w.bob().logFile(), bOff);

      const std::string small = std::string(1000, 'a') + "\n";
      const std::string changed = std::string(1500, 'b') + "\n";
      struct Change {
        const char *name;
        std::function<void()> make;
        std::function<bool()> done;
        std::string bobFile;
        int64_t fixed;
      };
      const std::string aNew = w.alice().path(kBox, "note.txt"), bNew = w.bob().path(kBox, "note.txt");
      const std::string aMoved = w.alice().path(kBox, "renamed.txt"), bMoved = w.bob().path(kBox, "renamed.txt");
      const std::vector<Change> changes = {
          {"new file (1 kB)", [&] { writeText(aNew, small); },
           [&] { return sha1File(bNew) == sha1Text(small); }, bNew, kx::kActQuietSeconds},
          {"modification", [&] { writeText(aNew, changed); },
           [&] { return sha1File(bNew) == sha1Text(changed); }, bNew, kx::kActQuietSeconds},
          {"rename", [&] { fs::rename(aNew, aMoved); },
           [&] { return sha1File(bMoved) == sha1Text(changed) && !fs::exists(bNew); }, bMoved,
           kx::kActQuietSeconds},
          /* In the default network mode (239) a deletion has no grace. */
          {"delete", [&] { fs::remove(aMoved); }, [&] { return !fs::exists(bMoved); }, bMoved,
           kx::kActQuietSeconds},
      };
      say("Latency of one change, alice -> bob (seconds; fixed waits: folder quiet %llds, settle %llds, "
          "deletion grace %llds)",
          static_cast<long long>(kx::kActQuietSeconds), static_cast<long long>(kx::kSettleSeconds),
          static_cast<long long>(kx::kDeleteGraceSeconds));
      say("| change | total | fixed | own | detection | posting | notification | pull | download | placement | "
          "monitor event | folder run |");
      say("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|");
      std::vector<std::string> requestLines;
      double ownSum = 0;
      for (const Change &c : changes) {
        const int before = lastIndex(w.emu().BoxRequests());
        const double t0 = wallNow();
        c.make();
        if (!pollUntil(c.done, 300s)) throw std::runtime_error(std::string(c.name) + " did not reach bob");
        const double placed = wallNow();
        std::this_thread::sleep_for(1s);  // let the last log lines land
        const auto a = readLog(w.alice().logFile(), aOff);
        const auto b = readLog(w.bob().logFile(), bOff);
        const Phases p = splitPhases(a, b, t0, placed, c.bobFile);
        const double own = p.total - static_cast<double>(c.fixed);
        ownSum += own;
        say("| %s | %.2f | %lld | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f |", c.name, p.total,
            static_cast<long long>(c.fixed), own, p.detect, p.post, p.notify, p.pull, p.download, p.place,
            p.famAfter, p.scanAfter);
        requestLines.push_back(std::string("  ") + c.name + ": " + requestSummary(w.emu().BoxRequests(), before));
        state.counters[std::string(c.name).substr(0, 3) + "_s"] = p.total;
        /* The next change starts on a quiet engine. */
        std::this_thread::sleep_for(2s);
        readLog(w.alice().logFile(), aOff);
        readLog(w.bob().logFile(), bOff);
      }
      say("Requests to the emulator per change:");
      for (const std::string &line : requestLines) say("%s", line.c_str());
      say("Latency run: %s (logs at the most detailed level)", peaks(w).c_str());
      state.SetIterationTime(ownSum);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

/* --- Ceilings: loopback HTTP with curl, the cryptography library ----------------------------- */

/* A trivial loopback HTTP server: PUT or POST bodies are read and dropped;
 * GET /<n> answers n bytes. One connection at a time. */
class SinkServer {
 public:
  SinkServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
      throw std::runtime_error("sink server failed");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SinkServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    std::vector<char> buf(1 << 20, 'x');
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char ch[4096];
      size_t bodyStart = std::string::npos;
      while (bodyStart == std::string::npos) {
        const ssize_t n = read(c, ch, sizeof ch);
        if (n <= 0) break;
        head.append(ch, static_cast<size_t>(n));
        const size_t at = head.find("\r\n\r\n");
        if (at != std::string::npos) bodyStart = at + 4;
      }
      if (bodyStart != std::string::npos) {
        if (head.rfind("GET /", 0) == 0) {
          long long left = atoll(head.c_str() + 5);
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(left) +
                                    "\r\nConnection: close\r\n\r\n";
          bool ok = write(c, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
          while (ok && left > 0) {
            const ssize_t n = write(c, buf.data(), static_cast<size_t>(std::min<long long>(left, buf.size())));
            ok = n > 0;
            left -= n;
          }
        } else {
          long long left = 0;
          for (const char *key : {"Content-Length: ", "content-length: "}) {
            const size_t at = head.find(key);
            if (at != std::string::npos) left = atoll(head.c_str() + at + strlen(key));
          }
          left -= static_cast<long long>(head.size() - bodyStart);
          while (left > 0) {
            const ssize_t n = read(c, buf.data(), buf.size());
            if (n <= 0) break;
            left -= n;
          }
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
          if (write(c, reply.data(), reply.size()) < 0) {
          }
        }
      }
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

/* Runs `command` with the shell; wall seconds and CPU seconds of the
 * command (its children reaped by then). */
std::pair<double, double> timedCommand(const std::string &command) {
  const double cpu = bench::childCpuSeconds();
  const double began = wallNow();
  if (system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return {wallNow() - began, bench::childCpuSeconds() - cpu};
}

/* MB/s of the library encrypting (or decrypting) one chunk in memory. */
double libraryRate(bool encrypt) {
  std::vector<unsigned char> plain(kx::kChunkPlainSize, 0x5a), cipher(kx::kChunkBufferSize),
      out(kx::kChunkBufferSize);
  size_t cipherLen = cipher.size();
  ccEncryptBytes("cbc-aes-256", plain.data(), plain.size(), bench::kKey, cipher.data(), &cipherLen, CC_PAD_PKCS,
                 CC_ENC_RAW, bench::kIv);
  const double began = wallNow();
  long long bytes = 0;
  while (wallNow() - began < 1.0) {
    size_t len = out.size();
    const int32_t rc = encrypt ? ccEncryptBytes("cbc-aes-256", plain.data(), plain.size(), bench::kKey, out.data(),
                                                &len, CC_PAD_PKCS, CC_ENC_RAW, bench::kIv)
                               : ccDecryptBytes("cbc-aes-256", cipher.data(), cipherLen, bench::kKey, out.data(),
                                                &len, CC_PAD_PKCS, CC_ENC_RAW, bench::kIv);
    if (rc != VXEC_OK) throw std::runtime_error("library chunk failed");
    bytes += static_cast<long long>(plain.size());
  }
  return mb(bytes) / (wallNow() - began);
}

/* --- One big file each way -------------------------------------------------------------------- */

void BM_BigFileEachWay(benchmark::State &state) {
  const long long size = bigBytes();
  for (auto _ : state) {
    try {
      World w(false);
      std::this_thread::sleep_for(3s);
      resetPeaks(w);
      RequestWatch watch(w.emu());
      const double gb = static_cast<double>(size) / 1e9;
      say("One file of %.0f MiB each way (MB/s = 10^6 bytes per second; CPU s per GB of content)",
          static_cast<double>(size) / 1048576.0);
      say("| direction | change to placed s | beyond quiet s | version posts began s | upload MB/s | download MB/s | "
          "CPU s/GB sender | CPU s/GB receiver | CPU s/GB emulator |");
      say("|---|---:|---:|---:|---:|---:|---:|---:|---:|");
      double transferSum = 0;
      for (int way = 0; way < 2; ++way) {
        Side &from = way == 0 ? w.alice() : w.bob();
        Side &to = way == 0 ? w.bob() : w.alice();
        const std::string sender = way == 0 ? "alice" : "bob", receiver = way == 0 ? "bob" : "alice";
        const std::string staged = w.dir() + "/staged.bin";
        writePattern(staged, size, static_cast<uint64_t>(way) + 7);
        const std::string target = to.path(kBox, "big.bin");
        const ino_t oldInode = fileInode(target);
        const Cpu cpu0 = cpuOf(w);
        const double t0 = wallNow();
        fs::rename(staged, from.path(kBox, "big.bin"));
        if (!pollUntil([&] { return fileSize(target) == size && fileInode(target) != oldInode; }, bulkDeadline(),
                       20ms))
          throw std::runtime_error("the big file did not reach " + receiver);
        const double placed = wallNow();
        const Cpu cpu1 = cpuOf(w);
        std::this_thread::sleep_for(200ms);
        /* The version's posts: the file record of a new file goes first, on
         * a folder run of its own. */
        const auto up = watch.span(sender, {"push/updateFile", "push/fileChunk"}, t0);
        const auto down = watch.span(receiver, {"requestFile"}, t0);
        if (sha1File(target) != sha1File(from.path(kBox, "big.bin")))
          throw std::runtime_error("the placed big file differs");
        const double upRate = up.second > up.first ? mb(size) / (up.second - up.first) : 0;
        const double downRate = down.first > 0 ? mb(size) / (placed - down.first) : 0;
        const double senderCpu = way == 0 ? cpu1.alice - cpu0.alice : cpu1.bob - cpu0.bob;
        const double receiverCpu = way == 0 ? cpu1.bob - cpu0.bob : cpu1.alice - cpu0.alice;
        say("| %s -> %s | %.1f | %.1f | %.1f | %.0f | %.0f | %.2f | %.2f | %.2f |", sender.c_str(), receiver.c_str(),
            placed - t0, placed - t0 - static_cast<double>(kx::kActQuietSeconds), up.first > 0 ? up.first - t0 : -1,
            upRate, downRate, senderCpu / gb,
            receiverCpu / gb, (cpu1.emu - cpu0.emu) / gb);
        state.counters[way == 0 ? "up_MBps" : "up2_MBps"] = upRate;
        state.counters[way == 0 ? "down_MBps" : "down2_MBps"] = downRate;
        transferSum += placed - t0;
        std::this_thread::sleep_for(3s);
      }
      say("Big file run: %s", peaks(w).c_str());

      /* The same bytes over plain loopback HTTP with curl, and the library. */
      SinkServer sink;
      const std::string bytes = w.alice().path(kBox, "big.bin");
      const auto put = timedCommand("curl -sS -o /dev/null -H 'Expect:' -T '" + bytes + "' " + sink.url() + "/up");
      const auto get = timedCommand("curl -sS -o /dev/null " + sink.url() + "/" + std::to_string(size));
      /* The emulator's own part: the file's first chunk posted to its box
       * endpoint as often as the file has chunks (refused after parsing). */
      const std::string chunk = w.dir() + "/chunk.bin";
      writePattern(chunk, kx::kChunkPlainSize, 3);
      const long long chunks = (size + kx::kChunkPlainSize - 1) / kx::kChunkPlainSize;
      const double emuCpu0 = procCpuSeconds(w.emuPid());
      const auto emu = timedCommand("curl -sS -o /dev/null -F 'data={\"op\":\"none\"}' -F 'file=@" + chunk + "' '" +
                                    w.emu().boxUrl() + "?n=[1-" + std::to_string(chunks) + "]'");
      const double emuCpu = procCpuSeconds(w.emuPid()) - emuCpu0;
      say("Ceilings in the same run:");
      say("  curl upload of the file to a loopback sink: %.0f MB/s (curl %.2f CPU s/GB)", mb(size) / put.first,
          put.second / gb);
      say("  curl download of as many bytes from the sink: %.0f MB/s (curl %.2f CPU s/GB)", mb(size) / get.first,
          get.second / gb);
      say("  curl posting %lld chunk-sized files to the emulator's box endpoint: %.0f MB/s (emulator %.2f CPU s/GB)",
          chunks, mb(chunks * static_cast<long long>(kx::kChunkPlainSize)) / emu.first,
          emuCpu / (static_cast<double>(chunks * static_cast<long long>(kx::kChunkPlainSize)) / 1e9));
      say("  library chunk encryption %.0f MB/s, decryption %.0f MB/s (one thread, in memory)", libraryRate(true),
          libraryRate(false));
      state.SetIterationTime(transferSum);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

/* --- Many small files ------------------------------------------------------------------------ */

double measureRescan(World &w, const std::string &rel, benchmark::State &state);

/* Writes `count` files of 4 KiB below `dir` in `folders` folders. */
void writeMany(const std::string &dir, long long count, long long folders) {
  fs::create_directories(dir);
  for (long long i = 0; i < count; ++i) {
    char rel[64];
    if (folders <= 1) {
      snprintf(rel, sizeof rel, "f%06lld.txt", i);
    } else {
      snprintf(rel, sizeof rel, "d%04lld/f%06lld.txt", i % folders, i);
    }
    const std::string path = dir + "/" + rel;
    if (folders > 1 && i < folders) fs::create_directories(fs::path(path).parent_path());
    std::string text = "file " + std::to_string(i) + "\n";
    text.resize(4096, 'p');
    writeText(path, text);
  }
}

/* Waits until `dir` holds `count` files; the time the first one came, or
 * throws when the deadline passes or nothing moves for ten minutes. */
double waitCount(const std::string &dir, long long count) {
  const auto end = std::chrono::steady_clock::now() + bulkDeadline();
  long long seen = -1;
  double first = 0;
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    const long long now = fs::exists(dir) ? countFiles(dir) : 0;
    if (now > 0 && first == 0) first = wallNow();
    if (now >= count) return first;
    if (now != seen) {
      seen = now;
      moved = std::chrono::steady_clock::now();
    }
    if (std::chrono::steady_clock::now() > end || std::chrono::steady_clock::now() - moved > 600s)
      throw std::runtime_error("only " + std::to_string(now) + " of " + std::to_string(count) + " files came");
    std::this_thread::sleep_for(200ms);
  }
}

void BM_ManyFiles(benchmark::State &state) {
  const long long folders = state.range(0);
  const long long count = manyFiles();
  for (auto _ : state) {
    try {
      World w(false);
      std::this_thread::sleep_for(3s);
      resetPeaks(w);
      const Cpu cpu0 = cpuOf(w);
      const std::string sub = folders <= 1 ? "one" : "spread";
      /* Every request, not only the emulator's latest: a look a second
       * keeps up with the rates here (the log holds 4,096). */
      std::optional<RequestWatch> watch(std::in_place, w.emu(), 1000ms);
      const double began = wallNow();
      writeMany(w.alice().path(kBox, sub), count, folders);
      const double written = wallNow();
      const double first = waitCount(w.bob().path(kBox, sub), count);
      const double all = wallNow();
      const Cpu cpu1 = cpuOf(w);
      std::this_thread::sleep_for(1100ms);
      const auto posted = watch->span("alice", {"push/newFile", "push/updateFile", "push/fileChunk"}, began);
      const std::string seen = watch->summary(began);
      watch.reset();
      say("%lld files of 4 KiB in %lld folder(s): written in %.1f s; after the last write the first came in %.1f s, "
          "all in %.1f s (%.0f files/s from the first); CPU s alice %.1f, bob %.1f, emulator %.1f; %s",
          count, folders, written - began, first - written, all - written,
          static_cast<double>(count) / std::max(0.001, all - first), cpu1.alice - cpu0.alice, cpu1.bob - cpu0.bob,
          cpu1.emu - cpu0.emu, peaks(w).c_str());
      say("  CPU ms per file: alice %.2f, bob %.2f, emulator %.2f; alice's posts from %.1f s to %.1f s after the "
          "last write (to within a second)",
          1000 * (cpu1.alice - cpu0.alice) / static_cast<double>(count),
          1000 * (cpu1.bob - cpu0.bob) / static_cast<double>(count),
          1000 * (cpu1.emu - cpu0.emu) / static_cast<double>(count), posted.first - written, posted.second - written);
      say("  requests: %s", seen.c_str());
      state.counters["files_per_s"] = static_cast<double>(count) / std::max(0.001, all - first);
      state.SetIterationTime(all - written);
      measureRescan(w, sub, state);
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

/* --- The start-up rescan --------------------------------------------------------------------- */

long long g_walked = 0;
int walkOne(const char *, const struct stat *, int, struct FTW *) {
  ++g_walked;
  return 0;
}

/* Seconds from `began` to the end of the last folder run in `side`'s log,
 * once no folder run has logged for kActQuietSeconds + 3 s. */
double untilFoldersDone(Side &side, double began) {
  std::streamoff offset = 0;
  double last = 0;
  const auto end = std::chrono::steady_clock::now() + bulkDeadline();
  while (std::chrono::steady_clock::now() < end) {
    for (const LogLine &l : readLog(side.logFile(), offset)) {
      if (l.at >= began && l.tag.rfind("folder-", 0) == 0) last = std::max(last, l.at);
    }
    if (last > 0 && wallNow() - last > static_cast<double>(kx::kActQuietSeconds + 3)) return last - began;
    std::this_thread::sleep_for(500ms);
  }
  throw std::runtime_error("the folder runs did not end");
}

/* Restarts alice's engine on her synced tree below `rel` and reports the
 * time from start to rest beside a stat walk of that tree. */
double measureRescan(World &w, const std::string &rel, benchmark::State &state) {
  std::this_thread::sleep_for(std::chrono::seconds(kx::kActQuietSeconds + 5));
  w.alice().stop();
  /* The end of the rescan is read from the log: the last folder run. */
  w.alice().setLog(true);
  fs::remove(w.alice().logFile());
  const double start = w.alice().start();
  const double idle = untilFoldersDone(w.alice(), start);
  const double cpu = procCpuSeconds(w.alice().pid());
  const long long peak = procPeakRss(w.alice().pid());
  g_walked = 0;
  const double walk0 = wallNow();
  nftw(w.alice().path(kBox, rel).c_str(), walkOne, 64, FTW_PHYS);
  const double walk = wallNow() - walk0;
  say("  restart of alice's engine on them, start to the end of the last folder run: %.2f s (%.2f CPU s, peak RSS %.1f MB; logging "
      "on); a stat walk of the same tree (%lld entries): %.3f s",
      idle, cpu, mb(peak), g_walked, walk);
  state.counters["rescan_s"] = idle;
  state.counters["walk_s"] = walk;
  return idle;
}

void BM_StartupRescan(benchmark::State &state) {
  const long long count = rescanFiles();
  const long long folders = std::max(1LL, count / 100);
  for (auto _ : state) {
    try {
      World w(false);
      std::this_thread::sleep_for(3s);
      const double began = wallNow();
      writeMany(w.alice().path(kBox, "scan"), count, folders);
      const double written = wallNow();
      waitCount(w.bob().path(kBox, "scan"), count);
      say("Start-up rescan: %lld files in %lld folders synced first (written in %.1f s, on bob %.1f s after the "
          "last write)",
          count, folders, written - began, wallNow() - written);
      state.SetIterationTime(measureRescan(w, "scan", state));
    } catch (const std::exception &e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

BENCHMARK(BM_ChangeLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_BigFileEachWay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ManyFiles)->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
/* Its own tree of VX_BENCH_RESCAN_FILES files, synced first (slow at
 * 100,000); the many-files runs restart alice on theirs as well. */
BENCHMARK(BM_StartupRescan)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("\n");
  for (const std::string &line : report()) printf("%s\n", line.c_str());
  return 0;
}
