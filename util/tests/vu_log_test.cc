/*
 * Tests the process-wide logger together with its sinks. A line passes the level check, gets its
 * header and goes to a sink callback, either on the calling thread or through a queue that a
 * logger thread empties. Sinks are also called without text, as a signal to flush or to close.
 * Since one logger serves the whole process, the tests stop it before the data its sink uses goes
 * away, and that stop also lets them read captured lines without a lock.
 */
#include "vu_log.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex.h>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "vu_cleaner.h"
#include "vu_thread.h"
#include "vu_time.h"

namespace fs = std::filesystem;

namespace {

// With a threaded logger the sink runs on another thread, so a test that looks while the logger is
// alive takes mux.
struct Capture {
  std::mutex mux;
  std::vector<std::string> lines;
  int flushes = 0;
  int closes = 0;
  int delayUs = 0;
};

void captureSink(ptr userData, uint32_t level, trans_chars text) {
  auto *c = static_cast<Capture *>(userData);
  // Sleeps before taking the lock, so a slow sink does not also hold up a test that reads the
  // capture.
  if (c->delayUs > 0) vuSleepUs(c->delayUs);
  std::lock_guard lock(c->mux);
  if (text != nullptr) {
    c->lines.emplace_back(text);
  } else if (level == 1) {
    ++c->flushes;
  } else {
    ++c->closes;
  }
}

/* Whole-line match of a POSIX extended regular expression. */
bool matches(const std::string &text, const std::string &pattern) {
  // The anchors force the pattern to cover the whole text. Newlines are ordinary characters here,
  // so a pattern has to spell out the one that ends a line.
  regex_t re;
  if (regcomp(&re, ("^" + pattern + "$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

/* The captures outlive every logger of a test: TearDown stops it first. */
class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override { vuStopLogger(); }
  Capture cap;
  Capture first;
  Capture second;
};

TEST(LoggerDeathTest, NothingIsLoggedBeforeSetUp) {
  // This style runs the test in a newly executed process, where no earlier test can have set up a
  // logger.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool logs = vuDoesLog(1);
        vuDoLog(1, __FILE__, __func__, __LINE__, "%s", "dropped");
        exit(logs || vuGetLogLevel() != 0 || vuGetLogCtx() != nullptr ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggerTest, LineFormatAndThreadTags) {
  vuSetLogger(captureSink, 5, &cap, false, false);
  // Holds the line number of the log call directly below, which the expected header quotes. The
  // two must stay adjacent: anything put between them breaks the match.
  const int line = __LINE__ + 1;
  VU_LOG(VU_LOG_INFO, "hello %s", "world");
  std::thread([] {
    vuThreadSetName("pull");
    VU_LOG(VU_LOG_WARN, "named");
  }).join();
  // Trailing blanks and line ends are cut and a single newline added. A thread without a name gets
  // a numbered tag, while the main thread shows the process id alone.
  std::thread([] { VU_LOG(VU_LOG_VERB, "unnamed  \r\n\t "); }).join();
  std::thread([] { VU_LOG(VU_LOG_DBUG, "   "); }).join();

  ASSERT_EQ(cap.lines.size(), 4u);
  const std::string pid = std::to_string(getpid());
  const std::string date = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ";
  EXPECT_TRUE(matches(cap.lines[0], (date + "\\[" + pid + "\\]: INFO: " + __func__ +
                                                        "\\(vu_log_test\\.cc:" + std::to_string(line) +
                                                        "\\): hello world\n")))
      << cap.lines[0];
  EXPECT_TRUE(matches(cap.lines[1], (date + "\\[" + pid + "\\.[0-9]+\\]:\\[pull\\]: WARN: "
                                                                             "operator\\(\\)\\(vu_log_test\\.cc:[0-9]+\\): named\n")))
      << cap.lines[1];
  EXPECT_TRUE(matches(cap.lines[2], (date + "\\[" + pid + "\\.[0-9]+\\]:\\[thread-[0-9]{3}\\]: VERB: "
                                                                             "operator\\(\\)\\(vu_log_test\\.cc:[0-9]+\\): unnamed\n")))
      << cap.lines[2];
  /* A blank message takes the header's last space with it. */
  EXPECT_TRUE(matches(cap.lines[3], (".*DBUG: operator\\(\\)\\(vu_log_test\\.cc:[0-9]+\\):\n")))
      << cap.lines[3];
}

TEST_F(LoggerTest, LevelGatingAndWords) {
  vuSetLogger(captureSink, 3, &cap, false, false);
  EXPECT_TRUE(vuDoesLog(3));
  EXPECT_FALSE(vuDoesLog(4));
  // Level 0 is refused although it lies below the limit of 3.
  EXPECT_FALSE(vuDoesLog(0));
  EXPECT_EQ(vuGetLogCtx(), &cap);
  vuDoLog(4, "x.cc", "f", 1, "hidden");
  vuSetLogLevel(9);
  EXPECT_EQ(vuGetLogLevel(), 9u);
  // Level 7 still prints the DBUG word, and the path is cut down to its file name.
  vuDoLog(7, "/a/b/x.cc", "f", 2, "shown");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find(" DBUG: f(x.cc:2): shown\n"), std::string::npos);
  // A raw line goes through as given, with no header.
  vuRawLog(2, "a host line\n");
  EXPECT_EQ(cap.lines.back(), "a host line\n");
}

TEST_F(LoggerTest, RegisteredSecretsNeverReachTheSink) {
  vuCleanAdd(vuGetCleaner(), "hunter2", "^^^PASSWORD^^^");
  for (bool threaded : {false, true}) {
    vuSetLogger(captureSink, 5, &cap, true, threaded);
    // "hunter2x" contains the secret as part of a longer word, and that part must be replaced too.
    VU_LOG(VU_LOG_INFO, "login with hunter2 and hunter2x");
    vuRawLog(1, "raw hunter2\n");
    vuStopLogger();
  }
  // The cleaner is shared by the process, so a secret left in it would alter the lines of later
  // tests.
  vuCleanRemove(vuGetCleaner(), "hunter2");
  /* Only the test's own lines: the threaded logger may log its own start. */
  std::erase_if(cap.lines, [](const std::string &line) {
    return line.find("login with") == std::string::npos && line.find("raw ") == std::string::npos;
  });
  // Two lines in each of the two modes; stopping the logger inside the loop delivers the queued
  // ones.
  ASSERT_EQ(cap.lines.size(), 4u);
  for (const auto &line : cap.lines) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_NE(line.find("^^^PASSWORD^^^"), std::string::npos) << line;
  }
}

TEST_F(LoggerTest, ThreadedLoggerLosesNoLineWithASlowSink) {
  // At 50 microseconds a line, 2000 lines keep the sink busy for at least a tenth of a second, so
  // the writers can outrun it.
  cap.delayUs = 50;
  vuSetLogger(captureSink, 5, &cap, true, true);
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) VU_LOG(VU_LOG_INFO, "writer %d line %d", t, i);
    });
  }
  for (auto &w : writers) w.join();
  vuFlushLog();
  vuStopLogger();
  std::erase_if(cap.lines, [](const std::string &line) { return line.find(" writer ") == std::string::npos; });
  EXPECT_EQ(cap.lines.size(), static_cast<size_t>(kThreads * kLines));
  // The logger thread also flushes by itself, so the number of flushes is open, but the close must
  // come exactly once.
  EXPECT_GE(cap.flushes, 1);
  EXPECT_EQ(cap.closes, 1);
  /* Each writer's lines arrive in order. */
  std::vector<int> next(kThreads, 0);
  for (const auto &line : cap.lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.substr(line.find("writer")).c_str(), "writer %d line %d", &t, &i), 2);
    // Threads may interleave, yet each one's numbers have to run 0, 1, 2 without a gap; one
    // counter per writer checks that.
    EXPECT_EQ(i, next[t]++);
  }
}

std::vector<std::string> loggerThreads() {
  std::vector<std::string> names;
  // Linux lists the threads of the process here. One that ends before its name is read yields an
  // empty name and is skipped.
  for (const auto &task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("logger")) names.push_back(name);
  }
  return names;
}

TEST_F(LoggerTest, ReplacingLeavesOneLoggerThreadAndSurvivesConcurrentLogging) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  vuSetLogger(captureSink, 5, &first, true, true);
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&stop] {
      while (!stop.load()) VU_LOG(VU_LOG_INFO, "busy");
    });
  }
  for (int i = 0; i < 20; ++i) {
    // The three moduli mix sinks and modes, including switches to and from a synchronous logger,
    // while the writers keep logging.
    vuSetLogger(captureSink, 5, i % 2 == 0 ? &second : &first, i % 3 == 0, i % 4 != 0);
  }
  vuSetLogger(captureSink, 5, &second, true, true);
  /* A finished logger thread may linger in /proc for a moment after its end. */
  std::vector<std::string> threads;
  // The predicate keeps its last sample, so the names compared further down are those of the
  // passing attempt.
  EXPECT_TRUE(vxtest::Eventually([&] { return (threads = loggerThreads()).size() == 1; }));
  ASSERT_EQ(threads.size(), 1u);
  stop.store(true);
  for (auto &w : writers) w.join();
  vuSetLogger(captureSink, 5, &first, false, true);
  std::vector<std::string> after;
  EXPECT_TRUE(vxtest::Eventually([&] { return (after = loggerThreads()).size() == 1; }));
  ASSERT_EQ(after.size(), 1u);
  // A count of one could also mean that the old thread lived on; the different name proves it was
  // replaced.
  EXPECT_NE(after[0], threads[0]);
}

/* A made line has the logged line's form whatever the logger's level; a
 * debug line goes to standard output at once, past the logger and its sink. */
TEST_F(LoggerTest, MadeLinesAndDebugLinesHaveTheLineFormat) {
  const std::string head = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} \\[" +
                           std::to_string(getpid()) + "\\]: ";
  // First without any logger, then with one whose level would drop a debug line.
  for (uint32_t level : {0u, 3u}) {
    SCOPED_TRACE(level);
    if (level != 0) vuSetLogger(captureSink, level, &cap, false, false);
    char *made = vuMakeLogMsg(VU_LOG_DBUG, "/a/b/x.cc", "f", 7, "n=%d \r\n", 5);
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(matches(made, head + "DBUG: f\\(x\\.cc:7\\): n=5\n")) << made;
    free(made);

    testing::internal::CaptureStdout();
    vuLogDbg("/a/b/y.cc", "g", 9, "%s", "to the console");
    const std::string out = testing::internal::GetCapturedStdout();
    // The debug call takes no level and prints the CRIT word.
    EXPECT_TRUE(matches(out, head + "CRIT: g\\(y\\.cc:9\\): to the console\n")) << out;
  }
  EXPECT_TRUE(cap.lines.empty());
}

/* A sink that holds the logger thread inside its first line until opened. */
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> lines{0};
};

void gatedSink(ptr userData, uint32_t, trans_chars text) {
  auto *gate = static_cast<Gate *>(userData);
  // Flush and close signals pass without waiting, so they neither block nor count as lines.
  if (text == nullptr) return;
  // Returns once open is no longer false, and at once if it was opened earlier.
  gate->open.wait(false);
  gate->lines.fetch_add(1);
}

/* With the logger thread stuck in its sink, a writer fills the queue's
 * 100,000 lines and waits for room; lifting the bound lets it go on. */
TEST_F(LoggerTest, UnblockingLetsWritersPastAFullQueue) {
  Gate gate;
  vuSetLogger(gatedSink, VU_LOG_INFO, &gate, false, true);
  constexpr int kBound = 100000;
  // Fifty lines more than the queue holds, so the writer cannot finish while the gate is shut.
  constexpr int kLines = kBound + 50;
  std::atomic<int> written{0};
  std::thread writer([&written] {
    for (int i = 0; i < kLines; ++i) {
      VU_LOG(VU_LOG_INFO, "line %d", i);
      written.fetch_add(1);
    }
  });
  /* The bound's worth in the queue (and one in the sink): the next waits. */
  EXPECT_TRUE(vxtest::Eventually([&] { return written.load() >= kBound; }));
  EXPECT_LT(written.load(), kLines);
  vuLoggerUnblock();
  EXPECT_TRUE(vxtest::Eventually([&] { return written.load() == kLines; }));
  // Opened after the writer is through, which shows that lifting the bound released it and not a
  // draining queue. The store comes before the notify, as a woken waiter looks at the value again.
  gate.open.store(true);
  gate.open.notify_all();
  writer.join();
  vuStopLogger();
  EXPECT_EQ(gate.lines.load(), kLines + 1) << "every line and the unblocking's own";
}

/* The unblocking says so in the log, with the result of lifting the bound: a
 * synchronous logger has no queue to lift. */
TEST_F(LoggerTest, UnblockingIsLoggedWithItsResult) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded);
    cap.lines.clear();
    vuSetLogger(captureSink, VU_LOG_INFO, &cap, false, threaded);
    vuLoggerUnblock();
    vuStopLogger();
    std::erase_if(cap.lines, [](const std::string &line) { return line.find("Unblocked") == std::string::npos; });
    ASSERT_EQ(cap.lines.size(), 1u);
    // The number at the end is the result of lifting the bound, which differs between the two
    // modes.
    EXPECT_TRUE(matches(cap.lines[0], ".* INFO: vuLoggerUnblock\\(vu_log\\.cc:[0-9]+\\): Unblocked logger 0x0x[0-9a-f]+ ec: " +
                                          std::string(threaded ? "0" : "64") + "\n"))
        << cap.lines[0];
  }
}

/* The logger thread waits for lines; replacing the logger wakes it at once
 * instead of when its wait would have ended anyway (a quarter second). */
TEST_F(LoggerTest, ReplacingAnIdleThreadedLoggerDoesNotWaitOutItsPoll) {
  const msec_t start = vuTimeMs();
  for (int i = 0; i < 40; ++i) vuSetLogger(captureSink, 3, i % 2 == 0 ? &first : &second, false, true);
  vuStopLogger();
  // If each of the 40 loggers waited out its quarter second, this would take about ten seconds.
  EXPECT_LT(vuTimeMs() - start, 5000);
  // Thirty-nine closes come from replacements and one from the stop.
  EXPECT_EQ(first.closes + second.closes, 40);
}

/* Lines stop coming: the logger flushes the sink by itself once its queue
 * stayed dry, and a logger asleep after such a flush wakes for the next
 * line and flushes again. */
TEST_F(LoggerTest, ThreadedLoggerFlushesOnceTheQueueRunsDry) {
  vuSetLogger(captureSink, VU_LOG_INFO, &cap, false, true);
  const auto flushes = [this] {
    std::lock_guard lock(cap.mux);
    return cap.flushes;
  };
  /* A new logger has nothing flushed yet: it flushes once before any line. */
  ASSERT_TRUE(vxtest::Eventually([&] { return flushes() >= 1; }));
  for (int round = 0; round < 2; ++round) {
    // Read before the line is logged, so that a flush caused by it is sure to raise the count.
    const int before = flushes();
    VU_LOG(VU_LOG_INFO, "dry line %d", round);
    EXPECT_TRUE(vxtest::Eventually([&] { return flushes() > before; })) << "round " << round;
    std::lock_guard lock(cap.mux);
    ASSERT_EQ(cap.lines.size(), static_cast<size_t>(round + 1)) << "the flush follows the line";
    EXPECT_NE(cap.lines.back().find("dry line " + std::to_string(round)), std::string::npos) << cap.lines.back();
  }
}

class FileSinkTest : public LoggerTest {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/vu_log_test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  // Replaces the inherited teardown, so it has to stop the logger itself, and does so before
  // deleting the folder the sink writes into.
  void TearDown() override {
    vuStopLogger();
    fs::remove_all(dir_);
  }
  static std::string read(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string dir_;
};

void countClose(perm_ptr ctx) { ++*static_cast<int *>(const_cast<void *>(ctx)); }

TEST_F(FileSinkTest, MovedLogFileIsReplacedAfterTheCheckInterval) {
  const std::string log = dir_ + "/test.log";
  vuSinkCtx sink = vuSinkCtxNew(log.c_str(), nullptr, nullptr);
  /* Synchronous: no flush closes the file, only the identity check does. */
  vuSetLogger(vuFileLogSink, 3, sink, true, false);
  VU_LOG(VU_LOG_INFO, "first");
  // An open file follows its rename, so the next line still lands in the moved file.
  fs::rename(log, dir_ + "/test.log.1");
  VU_LOG(VU_LOG_INFO, "right after the move");
  EXPECT_TRUE(vxtest::Eventually([&] {
    // Logs on every attempt because the file's identity is checked when a line is written; waiting
    // alone would not bring the new file.
    VU_LOG(VU_LOG_INFO, "later");
    return fs::exists(log);
  }));
  vuStopLogger();
  const std::string moved = read(dir_ + "/test.log.1");
  EXPECT_NE(moved.find("first"), std::string::npos);
  EXPECT_NE(moved.find("right after the move"), std::string::npos);
  EXPECT_NE(read(log).find("later"), std::string::npos);
  // The sink context is released after the logger has stopped, since the logger uses it until
  // then.
  vuSinkCtxFree(sink);
}

TEST_F(FileSinkTest, SwitchingThePathClosesOnceAndWritesTheNewFile) {
  const std::string a = dir_ + "/a.log";
  const std::string b = dir_ + "/b.log";
  int closes = 0;
  vuSinkCtx sink = vuSinkCtxNew(a.c_str(), countClose, &closes);
  vuSetLogger(vuFileLogSink, 3, sink, false, true);
  VU_LOG(VU_LOG_INFO, "to a");
  // Setting the path already in use changes nothing, so the close callback stays silent until the
  // real switch.
  EXPECT_EQ(vuSinkCtxPath(sink, a.c_str()), VXEC_OK);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(vuSinkCtxPath(sink, b.c_str()), VXEC_OK);
  EXPECT_EQ(closes, 1);
  VU_LOG(VU_LOG_INFO, "to b");
  // Pushes the queued line out to the file before it is read back.
  vuFlushLog();
  EXPECT_NE(read(a).find("to a"), std::string::npos);
  EXPECT_EQ(read(a).find("to b"), std::string::npos);
  EXPECT_NE(read(b).find("to b"), std::string::npos);
  EXPECT_EQ(vuSinkCtxPath(sink, ""), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuSinkCtxPath(reinterpret_cast<vuSinkCtx>(3), "x"), VXEC_INVALID_PARAMETER);
  vuStopLogger();
  vuSinkCtxFree(sink);
}

int g_written = 0;

/* A line writer of our own: marks each line and counts it. */
int markedWriter(trans_chars line, FILE *file) {
  // The line arrives with its newline, so the format adds none.
  ++g_written;
  return fprintf(file, "> %s", line);
}

TEST_F(FileSinkTest, LineWriterWritesEachLineAndNullRestoresTheDefault) {
  const std::string log = dir_ + "/w.log";
  vuSinkCtx sink = vuSinkCtxNew(log.c_str(), nullptr, nullptr);
  EXPECT_EQ(vuSinkWriteCb(sink, markedWriter), VXEC_OK);
  // A synchronous logger writes each line before the call returns, so changing the writer in
  // between affects exactly the next line.
  vuSetLogger(vuFileLogSink, 3, sink, false, false);
  VU_LOG(VU_LOG_INFO, "marked");
  EXPECT_EQ(vuSinkWriteCb(sink, nullptr), VXEC_OK);
  VU_LOG(VU_LOG_INFO, "plain");
  vuStopLogger();
  EXPECT_EQ(g_written, 1);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(matches(lines[0], "> [0-9]{4}-.* INFO: .*: marked")) << lines[0];
  EXPECT_TRUE(matches(lines[1], "[0-9]{4}-.* INFO: .*: plain")) << lines[1];

  EXPECT_EQ(vuSinkWriteCb(nullptr, markedWriter), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuSinkWriteCb(reinterpret_cast<vuSinkCtx>(3), markedWriter), VXEC_INVALID_PARAMETER);
  // Readable memory that is no sink: it has to be refused by its content, unlike the address 3
  // above.
  char notASink[64] = {};
  EXPECT_EQ(vuSinkWriteCb(reinterpret_cast<vuSinkCtx>(notASink), markedWriter), VXEC_INVALID_PARAMETER);
  vuSinkCtxFree(sink);
}

TEST_F(LoggerTest, PreLogLinesAreHandedOnLater) {
  vuPreCtx pre = vuPreCtxNew();
  vuPreLogSink(pre, 2, "early warning\n");
  vuPreLogSink(pre, 5, "early debug\n");
  vuSetLogger(captureSink, 3, &cap, false, false);
  // Hands the stored lines to the current logger, so that one must be set up first. Its level of 3
  // lets the line of level 2 through and drops the one of level 5; a closing notice follows.
  EXPECT_EQ(vuPreCtxFree(pre, true), nullptr);
  ASSERT_EQ(cap.lines.size(), 2u);
  EXPECT_EQ(cap.lines[0], "early warning\n");
  EXPECT_NE(cap.lines[1].find("* * * End of pre log messages"), std::string::npos);
}

}  // namespace
