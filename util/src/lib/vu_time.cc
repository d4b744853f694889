/*
 * Process and time services on POSIX calls.
 */
#include "vu_time.h"

#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "vu_log.h"

namespace {

/* Exit status of a child whose exec failed. */
constexpr int kExecFailedStatus = 234;

// When a signal interrupts nanosleep, it stores the unslept time in `left`, and the loop sleeps
// again for just that rest. Any other failure ends the loop, so a rejected value cannot spin here.
void sleepFor(struct timespec want) {
  struct timespec left{};
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

int64_t formatTime(trans_chars format, vusize len, char *buffer, sec_t seconds, bool utc) {
  if (format == nullptr || len == 0 || buffer == nullptr) return -1;
  int64_t result = 0;
  // Since 0 stands for now, the epoch second itself cannot be formatted. Seconds and microseconds
  // come from one clock reading, so the returned fraction belongs to the second in the text.
  if (seconds == 0) {
    vuTimeVal now{};
    vuGetTimeVal(&now);
    seconds = now.sec;
    result = now.usec;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm broken{};
  // The _r variants fill the caller's own struct, so threads formatting at the same time do not
  // overwrite each other's result.
  if ((utc ? gmtime_r(&t, &broken) : localtime_r(&t, &broken)) == nullptr ||
      strftime(buffer, len, format, &broken) == 0) {
    /* strftime leaves the buffer undefined when the text does not fit. */
    buffer[0] = '\0';
  }
  return result;
}

sec_t parseTime(trans_chars format, trans_chars text, bool utc) {
  if (format == nullptr || text == nullptr) return -1;
  struct tm broken{};
  strptime(text, format, &broken);
  if (utc) return static_cast<sec_t>(timegm(&broken));
  // A value of -1 lets mktime work out whether daylight saving applies on that date. The zero from
  // the initialisation would claim standard time and shift summer dates.
  broken.tm_isdst = -1;
  return static_cast<sec_t>(mktime(&broken));
}

// Seconds east of UTC, daylight saving included, or 0 when the stamp cannot be broken down. In a
// zone one hour ahead this is 3600, so vuTimeUtcToLocal(7200) gives 10800.
long zoneOffset(sec_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm broken{};
  return localtime_r(&t, &broken) == nullptr ? 0 : broken.tm_gmtoff;
}

}  // namespace

void vuAbortf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  abort();
}

void vuAbortm(const char *message) {
  fprintf(stderr, "%s\n", message);
  abort();
}

void *vuClear(void *mem) {
  free(mem);
  return nullptr;
}

vu_pid vuProcessId(void) { return getpid(); }

void vuSleepMs(msec_t ms) {
  if (ms <= 0) return;
  // nanosleep refuses a nanosecond part of a full second or more, hence the split: 1500 ms becomes
  // 1 s and 500000000 ns.
  sleepFor({static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L});
}

void vuSleepUs(usec_t us) {
  if (us <= 0) return;
  sleepFor({static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L});
}

int32_t vuGetTimeVal(vuTimeVal *tv) {
  if (tv == nullptr) return VXEC_PARAMETER_NOT_SET;
  struct timeval now{};
  gettimeofday(&now, nullptr);
  tv->sec = now.tv_sec;
  tv->usec = now.tv_usec;
  return VXEC_OK;
}

sec_t vuTimeSec(void) {
  vuTimeVal now{};
  vuGetTimeVal(&now);
  return now.sec;
}

msec_t vuTimeMs(void) {
  vuTimeVal now{};
  vuGetTimeVal(&now);
  return now.sec * 1000 + now.usec / 1000;
}

usec_t vuTimeUs(void) {
  vuTimeVal now{};
  vuGetTimeVal(&now);
  return now.sec * 1000000 + now.usec;
}

bool vuTimeEllapsed(sec_t stamp) { return vuTimeSec() >= stamp; }
bool vuTimeMsEllapsed(msec_t stamp) { return vuTimeMs() >= stamp; }
bool vuTimeUsEllapsed(usec_t stamp) { return vuTimeUs() >= stamp; }

void vuTryLoopInit(vuTryLoop *loop, msec_t retryMs, msec_t timeoutMs) {
  if (loop == nullptr) return;
  loop->start = vuTimeMs();
  loop->finish = loop->start + timeoutMs;
  loop->retry = retryMs;
}

bool vuTryLoopDone(vuTryLoop *loop) {
  if (loop == nullptr) return true;
  // The shorter of the remaining time and the retry pause wins: with 30 ms left and a retry of
  // 100, it sleeps 30. Past the deadline the difference is negative and no sleep happens. The
  // clock is read again afterwards because the sleep itself may have used up the time.
  const msec_t pause = std::min(loop->finish - vuTimeMs(), loop->retry);
  if (pause > 0) vuSleepMs(pause);
  return vuTimeMs() >= loop->finish;
}

sec_t vuTimeParse(trans_chars format, trans_chars text) { return parseTime(format, text, false); }
sec_t vuUtcParse(trans_chars format, trans_chars text) { return parseTime(format, text, true); }

int64_t vuTimeFormat(trans_chars format, vusize len, char *buffer, sec_t seconds) {
  return formatTime(format, len, buffer, seconds, false);
}

int64_t vuUtcFormat(trans_chars format, vusize len, char *buffer, sec_t seconds) {
  return formatTime(format, len, buffer, seconds, true);
}

sec_t vuTimeLocalToUtc(sec_t seconds) { return seconds - zoneOffset(seconds); }
sec_t vuTimeUtcToLocal(sec_t seconds) { return seconds + zoneOffset(seconds); }

bool isUnReserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

alloc_chars vuGetLanguage(void) {
  /* The environment decides the language of messages in this order, as it
   * would for setlocale(LC_MESSAGES, ""). The process locale itself is no
   * guide: a process that never called setlocale stays "C" whatever the
   * desktop's language, and one whose categories differ names them all
   * ("LC_CTYPE=...;LC_NUMERIC=..."). */
  const char *name = nullptr;
  for (const char *variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char *value = getenv(variable);
    // A variable set to an empty string counts as unset, so the search moves on to the next one.
    if (value != nullptr && value[0] != '\0') {
      name = value;
      break;
    }
  }
  if (name == nullptr) return strdup("C");
  /* The language is what comes before the territory, code set or modifier;
   * "C", "C.UTF-8" and "POSIX" all name the POSIX locale. */
  const std::string_view language(name, strcspn(name, "_.@"));
  if (language == "C" || language == "POSIX") return strdup("C");
  // The view points into the environment's string and has no terminator of its own, so strndup is
  // given the length. A three-letter language is cut too: "gsw_CH" gives "gs".
  return strndup(language.data(), std::min<size_t>(language.size(), 2));
}

int32_t vuRunProg(char *const argv[], int32_t timeout) {
  const pid_t child = fork();
  if (child < 0) {
    VU_LOG(VU_LOG_CRIT, "Failed to fork ret: %d", -1);
    return -1;
  }
  if (child == 0) {
    /* A child of a threaded process may only call async-signal-safe functions
     * before exec: no logging, no allocation. */
    char *const emptyEnv[] = {nullptr};
    if (timeout == -1) {
      close(STDIN_FILENO);
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
      // A new session detaches the child from the caller's terminal. A freshly forked child does
      // not lead a process group, which setsid requires.
      if (setsid() < 0) _exit(kExecFailedStatus);
    }
    execve(argv[0], argv, emptyEnv);
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited
    // from the parent, which would otherwise run or be flushed twice.
    _exit(kExecFailedStatus);
  }

  int status = 0;
  if (timeout == -1) {
    vuSleepMs(10);
    // The short sleep gives a failing exec time to show up as -2; a child still running by then
    // counts as started.
    if (waitpid(child, &status, WNOHANG) != child) return 0;
  } else {
    int32_t waited = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
      vuSleepMs(1000);
      // The child is polled once a second, so even a quick one can hold the caller for about a
      // second. With a timeout of 0 the first test fails and the loop has no limit.
      if (timeout > 0 && ++waited > timeout) {
        VU_LOG(VU_LOG_WARN, "<- process [%d] timed out ret: %d", child, -3);
        kill(child, SIGKILL);
        // SIGKILL cannot be caught or ignored, so this blocking wait ends soon, and it reaps the
        // child so that no zombie stays behind.
        waitpid(child, &status, 0);
        return -3;
      }
    }
  }
  // A child ended by a signal has no exit status and is reported as -1.
  const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (exitStatus == kExecFailedStatus) {
    VU_LOG(VU_LOG_CRIT, "<- child execve failed ret: %d", -2);
    return -2;
  }
  return exitStatus;
}
