/*
 * Page-script utilities. Every window of the program uses this module: it
 * registers the three natives every page script calls ("inspect",
 * "logging", "log"), maps the pages' resource URLs onto the resource boxes
 * built into the program, builds the result object every native function
 * hands back to a page, and offers small helpers to the shell and the
 * dialogs: file tests, digests and copies, an event throttle, version
 * comparison, dates, child processes, opening files with the desktop and
 * the autostart entry.
 *
 * The helpers keep no shared state, except the module's logger and the
 * inspector flag (process-wide by design, guarded) and each EventThrottle,
 * which guards itself. Window-bound calls (Register, SetLoadHandler) run on
 * the main thread with the UI engine; everything else runs on any thread.
 */
#ifndef VX_SERVICES_UTILS_H
#define VX_SERVICES_UTILS_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "logger.h"
#include "vxerror.h"

namespace vx::utils {

/* --- The module's logger and the inspector flag ------------------------------------ */

/* Makes `conf` the module's logger (none: the silent logger). Process-wide. */
void SetLogger(std::shared_ptr<const logger::Conf> conf);
/* The module's logger; never null. */
std::shared_ptr<const logger::Conf> Logger();

/* True when the program runs with inspector support; set once by the shell
 * before any window exists. */
void SetInspect(bool on);
bool Inspect();

/* --- The UI result object ------------------------------------------------------------ */

/* One value of a result object: text (often JSON text), integer, float or
 * boolean. */
using UiValue = std::variant<std::string, int64_t, double, bool>;

/* One named value of a success object. */
struct Kv {
  Kv(std::string k, UiValue v) : K(std::move(k)), V(std::move(v)) {}
  Kv(std::string k, const char *v) : K(std::move(k)), V(std::string(v)) {}
  Kv(std::string k, std::string v) : K(std::move(k)), V(std::move(v)) {}
  Kv(std::string k, int v) : K(std::move(k)), V(int64_t{v}) {}
  Kv(std::string k, int64_t v) : K(std::move(k)), V(v) {}
  Kv(std::string k, double v) : K(std::move(k)), V(v) {}
  Kv(std::string k, bool v) : K(std::move(k)), V(v) {}
  std::string K;
  UiValue V;
};

/* What a native function hands back to a page: an object with "status"
 * ("OK" or "ERROR") and further members in the order they were set. The
 * bridge sends it to the page as JSON text (ToJson). */
class UiResult {
 public:
  /* Sets a member; an existing member of that name keeps its place and
   * takes the new value. */
  void Set(std::string name, UiValue value);
  /* The member's value; none when there is no such member. */
  const UiValue *Get(std::string_view name) const;
  const std::vector<Kv> &Members() const { return members_; }
  bool IsOk() const;
  /* The object as JSON text; floats that are not finite become null. */
  std::string ToJson() const;

 private:
  std::vector<Kv> members_;
};

/* {status "OK", values...} with the values in the given order. */
UiResult UiOk(std::initializer_list<Kv> values = {});
UiResult UiOk(const std::vector<Kv> &values);
/* {status "ERROR", ec: Code(), desc: Description()}; traces Error() at
 * level 4. */
UiResult UiError(const VxError &error);

/* The names the page scripts' documentation uses for the same two. */
inline UiResult SciterOk(std::initializer_list<Kv> values = {}) { return UiOk(values); }
inline UiResult SciterError(const VxError &error) { return UiError(error); }

/* --- The three natives every page calls ------------------------------------------- */

/* An argument of a native call as the page passed it: JSON text (the
 * string "a" arrives as "\"a\"", the number 5 as "5"). */
using JsonArg = std::string;

/* The element texts of a JSON array text ("[1,\"a\"]" -> "1", "\"a\""),
 * each trimmed of white space; none when the text is no array. */
std::optional<std::vector<JsonArg>> SplitJsonArray(std::string_view json);
/* A value of a result object as JSON text. */
std::string ToJson(const UiValue &value);

/* "inspect": Inspect() as a boolean. */
UiValue NativeInspect();
/* "logging": true when the module's logger writes level 4. */
UiValue NativeLogging();
/* "log": exactly one argument, whose text (a string's content, any other
 * value's JSON text) plus a line feed goes unchanged to the logger's sink
 * at level 4; answers the integer 0. Any other count answers the error
 * object with 77 "log takes exactly one parameter" and logs nothing. */
std::variant<UiValue, UiResult> NativeLog(const std::vector<JsonArg> &args);

/* --- Resource URLs -------------------------------------------------------------------- */

/* When `uri` begins with scheme + ":/", the rest after the colon and its
 * one to three slashes (with one leading "/" kept when `absolute`) and
 * true; otherwise `uri` unchanged and false.
 *   file:///utils/utils.js, "file", false -> utils/utils.js
 *   file:///utils/utils.js, "file", true  -> /utils/utils.js            */
std::pair<std::string, bool> SnipScheme(std::string_view uri, std::string_view scheme, bool absolute);

/* The scheme the pages' own resources are reached through; its URLs map
 * onto boxes the same way as file URLs: app:///<box>/<path>. */
inline constexpr std::string_view kAppScheme = "app";

/* A request for a file of a resource box: the first path segment names the
 * box, the rest is the file's path name inside it. */
struct ResourceRef {
  std::string box;
  std::string path;
};
/* The box and path an `app:` URL names; none for another scheme, a path
 * without "/" after the box name, or an empty file path. A query or
 * fragment is not part of the path. */
std::optional<ResourceRef> ResourceOf(std::string_view uri);

/* Reads a file of a box by its path name: the bytes, or none when the box
 * has no such file. */
using BoxReader = std::function<std::optional<std::string>(std::string_view path)>;
/* The reader of the named box, or none when no box has that name. */
using BoxGetter = std::function<std::optional<BoxReader>(std::string_view box)>;

/* The bytes an `app:` URL names, looked up through `getter`; none (with a
 * trace "failed loading box:" or "failed loading:" at level 4) when the
 * URL names no file of a box. Never a file of the disk. */
std::optional<std::string> LoadResource(std::string_view uri, const BoxGetter &getter);

/* --- JSON, versions, fields and dates --------------------------------------------------- */

/* `text` as the content of a JSON string for a page, without the quotes:
 * vu::JsonQuoted(text, vu::JsonQuoting::Page) (vu_json.h) less its quotes,
 * for callers that write the quotes themselves. */
std::string JSONEscape(std::string_view text);

/* Reads the JSON string text that starts at json[at] (its opening quote):
 * its content with the escapes decoded (a lone surrogate as U+FFFD), and
 * `at` moved behind the closing quote. None, `at` unchanged, when no
 * well-formed string starts there. */
std::optional<std::string> ReadJsonString(std::string_view json, size_t &at);
/* The content of `json` when it is exactly one JSON string text; else none. */
std::optional<std::string> JsonStringValue(std::string_view json);
/* The value of `json` when it is an optional "-" and 1 to `maxDigits`
 * decimal digits (at most 18, so it never overflows); else none. */
std::optional<int64_t> JsonIntValue(std::string_view json, size_t maxDigits = 18);

/* -1, 0 or 1 as version `a` is older than, the same as or newer than `b`.
 * "V"/"v" are dropped, "-" and "_" separate fields like "."; fields compare
 * as decimal numbers of any length, a field that is no number counts 0,
 * and a missing field counts 0 (10.15 equals 10.15.0). */
int CompareVersion(std::string_view a, std::string_view b);

/* The index-th field (from 1) of `text` split at `separator`; empty text
 * when there is no such field (index 0 or below included). An empty
 * separator makes the whole text field 1. */
std::string StringField(std::string_view text, int index, std::string_view separator);

/* The local time of `microseconds` since 1970 (the fraction dropped)
 * formatted by the strftime layout `layout`; an empty layout gives
 * "2026-12-13 21:58:50". */
std::string DateFromMicroTime(int64_t microseconds, std::string_view layout);

/* --- Files ----------------------------------------------------------------------------- */

/* The SHA-1 of the file's content as 40 lower-case hex digits, or the open
 * or read error. */
Result<std::string> FileSha1(const std::string &path);
/* The file's size in bytes, or the error of examining it. */
Result<int64_t> FileSize(const std::string &path);
/* True when the path exists and is a regular file / a folder; any failure
 * to examine it gives false. Symbolic links are followed. */
bool IsFile(const std::string &path);
bool IsDir(const std::string &path);

/* Copies the regular file `source` to `destination` (either may be a file
 * URL) and gives the number of bytes copied. The copy is written to a
 * temporary file beside the destination, synced and renamed into place,
 * so the destination is either the old file or the whole copy. Refused
 * (73) when the destination is the source itself (same device and inode,
 * also through a hard or symbolic link) and when the source is not a
 * regular file. An existing destination keeps its permission bits; a new
 * one gets 0666 less the process's mask. */
Result<int64_t> CopyFile(std::string_view source, std::string_view destination);

/* --- Event throttle ---------------------------------------------------------------------- */

/* A debounce: the handler runs once, `delay` after the last event of a
 * burst, on the throttle's timer thread and never while its lock is held
 * (so the handler may add events itself). With a delay of zero or less the
 * handler runs at once on the thread that adds the event.
 * Destroying the throttle drops a pending run and joins the timer thread;
 * it must not be destroyed from its own handler. */
class EventThrottle {
 public:
  EventThrottle(std::chrono::nanoseconds delay, std::function<void()> handler);
  ~EventThrottle();
  EventThrottle(const EventThrottle &) = delete;
  EventThrottle &operator=(const EventThrottle &) = delete;

  /* Reports one event: the handler becomes due `delay` from now. */
  void AddEvent();

 private:
  void timerLoop();

  const std::chrono::nanoseconds delay_;
  const std::function<void()> handler_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point handleAt_{};
  bool isRetrying_ = false;  // a run is due at handleAt_
  bool quit_ = false;
  std::thread timer_;  // started with the first delayed event
};

/* A new throttle; see EventThrottle. */
std::unique_ptr<EventThrottle> GetEventThrottle(std::chrono::nanoseconds delay, std::function<void()> handler);

/* --- Processes and the desktop ------------------------------------------------------------- */

struct RunResult {
  std::string out;  // standard output without white space at its ends (vu::trimmed)
  std::string err;  // standard error, trimmed the same way
  Error error;      // failure to start, a signal, or an exit status other than 0
};

/* Runs `command` (looked up in PATH when it has no "/") with `arguments`,
 * without a shell, its standard input /dev/null, and captures both outputs
 * in full while waiting for it to end. */
RunResult Run(const std::string &command, const std::vector<std::string> &arguments);

/* The bytes of a strictly hexadecimal text (an even count of digits in
 * either case and nothing else); none for any other text. */
std::optional<std::string> HexBytes(std::string_view hex);

/* The running program's absolute path (/proc/self/exe; a " (deleted)" the
 * kernel adds for a replaced file left off); empty when it cannot be read. */
std::string ExecutablePath();

/* The system's version: VERSION_ID of /etc/os-release (or
 * /usr/lib/os-release), else its PRETTY_NAME, else empty text. */
std::string GetOSVersion();
/* The same, read from the text of an os-release file. */
std::string OSVersionFromRelease(std::string_view osRelease);

/* Opens `target` with the desktop's default application: a text with a URI
 * scheme ("https://...") as that URI, anything else as a local path (made
 * absolute) through its file URI, so that a name beginning with "-" never
 * reaches a command line as an option. True when a program took it; false
 * (traced) where none could be started, for example when the desktop has
 * no program for the file's type. */
bool Open(const std::string &target);

/* The maker's prefix of the autostart entry's label. */
inline constexpr std::string_view kAutostartLabelPrefix = "net.koravel.";

/* The autostart entry of `programName`: $XDG_CONFIG_HOME/autostart (or
 * ~/.config/autostart) / <prefix><name, blanks and "/" as "_">.desktop. */
std::string AutostartPath(std::string_view programName);

/* Adds the per-user autostart entry that starts this program (its path
 * from /proc/self/exe) with `arguments` at login, when there is no entry
 * yet; an existing entry is never rewritten. Failures are traced. */
void AutostartEnable(std::string_view programName, const std::vector<std::string> &arguments);
/* The same for the program at `programPath`. */
void AutostartEnableFor(const std::string &programPath, std::string_view programName,
                        const std::vector<std::string> &arguments);

/* The Exec value of a desktop entry that runs `argv` exactly: each
 * argument double-quoted with ", `, $ and \ escaped, then escaped as a
 * desktop-entry string, "%" doubled. */
std::string DesktopExec(const std::vector<std::string> &argv);

}  // namespace vx::utils

#endif
