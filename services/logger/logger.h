/*
 * The host side's logger. Every host module logs through a Conf: a level,
 * the log file the lines end up in, and a sink that receives each finished
 * line. The logger builds the line in the layout of the native log lines,
 *   2026-12-13 21:58:50.123456 [4242]:[HOST]: VERB: koravel::Koravel::Start(koravel.cc:42): text
 * (local time with microseconds, the process id, the host tag, the level
 * word, the function that asked for the line with its file's base name and
 * line, then the message and a line feed), and hands it to the sink. In the
 * running program the sink is the binding's LogClean, which puts the line
 * into the native logger, so host and native lines share one file, one
 * level and one secret cleaner.
 *
 * A Conf never changes after it is made and is safe to use from any thread;
 * switching loggers means handing out another Conf. A Conf without a sink or
 * with level 0 is silent. The logger never reports failures.
 */
#ifndef VX_SERVICES_LOGGER_H
#define VX_SERVICES_LOGGER_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "vu_printf_arg.h"

namespace vx::logger {

enum LogLevel : int32_t {
  LogNone = 0,
  LogCrit = 1,
  LogWarn = 2,
  LogInfo = 3,
  LogVerb = 4,
  LogDbug = 5,
};

/* The tag that marks host-side lines where native lines carry their
 * thread's tag. */
inline constexpr std::string_view kHostTag = "HOST";

/* Receives a level and one finished line (ending in a line feed). */
using Sink = std::function<void(LogLevel level, const std::string &line)>;

/* A format text together with the place that logs: the place is taken where
 * the format is written, so lines name the code that asked for them. */
struct Format {
  Format(const char *text, std::source_location where = std::source_location::current()) : text(text), where(where) {}
  const char *text;
  std::source_location where;
};

/* The level word of a line: "CRIT" ... "DBUG", "UNKN" for other values. */
std::string_view LevelWord(int32_t level);
/* "koravel::Koravel::Start" for the function of `where`: return type,
 * parameters and the program's own namespace prefix removed. */
std::string CallerName(const std::source_location &where);
/* The line header up to and including the ": " before the message. */
std::string Header(LogLevel level, const std::source_location &where);

class Conf {
 public:
  /* The silent logger: level 0, no path, no sink. */
  Conf() = default;
  Conf(LogLevel level, std::string filePath, Sink sink)
      : level_(level), filePath_(std::move(filePath)), sink_(std::move(sink)) {}

  LogLevel Level() const { return level_; }
  const std::string &Path() const { return filePath_; }
  bool IsVerb() const { return level_ >= LogVerb; }

  /* The message at level 4 when the level is above 3. */
  void Verb(std::string_view message, std::source_location where = std::source_location::current()) const;
  /* The message at level 2 when the level is above 1. */
  void Warn(std::string_view message, std::source_location where = std::source_location::current()) const;

  /* printf-style lines at level 4, 2 and 1; std::string arguments may be
   * passed as they are. */
  template <class... Args>
  void Verbf(Format format, const Args &...args) const {
    Logf(LogVerb, format, vu::printfArg(args)...);
  }
  template <class... Args>
  void Warnf(Format format, const Args &...args) const {
    Logf(LogWarn, format, vu::printfArg(args)...);
  }
  template <class... Args>
  void Critf(Format format, const Args &...args) const {
    Logf(LogCrit, format, vu::printfArg(args)...);
  }
  /* Formats and writes the message at `level` when the logger's level is at
   * least `level`. Prefer the typed forms above. */
  void Logf(LogLevel level, Format format, ...) const;

  /* Hands a complete line to the sink unchanged: no level test, no header. */
  void LogRaw(LogLevel level, const std::string &line) const;
  /* The writer behind all of them: nothing without a sink or at level 0,
   * else the header, the message and a line feed to the sink. */
  void logl(LogLevel level, const std::source_location &where, std::string_view message) const;

 private:
  LogLevel level_ = LogNone;
  std::string filePath_;
  Sink sink_;
};

/* A new logger to share among modules. */
std::shared_ptr<const Conf> New(LogLevel level, std::string filePath, Sink sink);

}  // namespace vx::logger

#endif
