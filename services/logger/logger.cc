/*
 * Line building of the host logger. The header follows the native layout
 * so that host lines sort and read like the engine's own in the shared log
 * file; only the thread tag differs (kHostTag).
 */
#include "logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace vx::logger {

std::string_view LevelWord(int32_t level) {
  switch (level) {
    case LogCrit: return "CRIT";
    case LogWarn: return "WARN";
    case LogInfo: return "INFO";
    case LogVerb: return "VERB";
    case LogDbug: return "DBUG";
    default: return "UNKN";
  }
}

std::string CallerName(const std::source_location &where) {
  const std::string_view full = where.function_name();
  // The parameter list is the first "(" outside template brackets; the name
  // runs back from it to the blank after the return type.
  int depth = 0;
  // Stays npos when no parameter list is found, and substr(0, npos) then keeps the whole text.
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < full.size(); i++) {
    const char c = full[i];
    // Counting brackets skips a "(" inside template arguments, as in a return type
    // std::function<void(int)>.
    if (c == '<') depth++;
    else if (c == '>' && depth > 0) depth--;
    else if (c == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  std::string_view name = full.substr(0, open);
  depth = 0;
  // Walking backwards, '>' opens a bracket pair and '<' closes it, so blanks inside template
  // arguments do not end the name. For "void vx::koravel::Koravel::Start()" the blank is met at i
  // = 5, which leaves "vx::koravel::Koravel::Start". A name with no such blank, as for a
  // constructor, stays whole.
  for (size_t i = name.size(); i > 0; i--) {
    const char c = name[i - 1];
    if (c == '>') depth++;
    else if (c == '<' && depth > 0) depth--;
    else if (c == ' ' && depth == 0) {
      name.remove_prefix(i);
      break;
    }
  }
  constexpr std::string_view kOwnPrefix = "vx::";
  if (name.starts_with(kOwnPrefix)) name.remove_prefix(kOwnPrefix.size());
  return std::string(name);
}

std::string Header(LogLevel level, const std::source_location &where) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  struct tm local {};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::string_view file = where.file_name();
  const size_t slash = file.find_last_of('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);

  char head[96];
  // The microseconds are padded to six digits: 4200 becomes ".004200", so lines within one second
  // still sort as text.
  snprintf(head, sizeof head, "%s.%06ld [%ld]:[", stamp, static_cast<long>(now.tv_usec), static_cast<long>(getpid()));
  std::string line = head;
  line += kHostTag;
  line += "]: ";
  line += LevelWord(level);
  line += ": ";
  line += CallerName(where);
  line += '(';
  line += file;
  line += ':';
  line += std::to_string(where.line());
  line += "): ";
  return line;
}

void Conf::Verb(std::string_view message, std::source_location where) const {
  if (level_ > LogInfo) logl(LogVerb, where, message);
}

void Conf::Warn(std::string_view message, std::source_location where) const {
  if (level_ > LogCrit) logl(LogWarn, where, message);
}

void Conf::Logf(LogLevel level, Format format, ...) const {
  // Tested before any formatting, so a line that is not wanted costs no vsnprintf pass.
  if (level_ < level || !sink_) return;
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy, taken before the
  // first vsnprintf.
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format.text, args);
  va_end(args);
  std::string message;
  if (length > 0) {
    // One extra byte for the terminating null that vsnprintf writes; the second resize cuts it off
    // again. "widget 7" takes 9 bytes, then 8. A length of zero or below leaves the message empty,
    // and the line goes out with its header alone.
    message.resize(static_cast<size_t>(length) + 1);
    vsnprintf(message.data(), message.size(), format.text, again);
    message.resize(static_cast<size_t>(length));
  }
  va_end(again);
  logl(level, format.where, message);
}

void Conf::LogRaw(LogLevel level, const std::string &line) const {
  if (sink_) sink_(level, line);
}

void Conf::logl(LogLevel level, const std::source_location &where, std::string_view message) const {
  // Does not compare level with level_; Verb, Warn and Logf do that before they call. The test on
  // level drops messages logged at LogNone, which Logf's own comparison lets through.
  if (!sink_ || level_ == LogNone || level == LogNone) return;
  std::string line = Header(level, where);
  line += message;
  line += '\n';
  // Runs on the caller's thread with no lock held here, so a sink shared between threads must do
  // its own locking.
  sink_(level, line);
}

std::shared_ptr<const Conf> New(LogLevel level, std::string filePath, Sink sink) {
  return std::make_shared<const Conf>(level, std::move(filePath), std::move(sink));
}

}  // namespace vx::logger
