/*
 * The result objects, the three natives' argument rules, resource URL
 * mapping, JSON escaping, version fields and dates.
 */
#include "utils.h"

#include <stdlib.h>
#include <time.h>

#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

namespace {

using namespace vx::utils;
using vx::VxError;

/* A module logger at `level` whose lines the test reads. */
struct CapturedLog {
  // The sink captures this object, so a CapturedLog must stay at its address while its logger is
  // installed.
  explicit CapturedLog(vx::logger::LogLevel level = vx::logger::LogVerb) {
    SetLogger(vx::logger::New(level, "", [this](vx::logger::LogLevel, const std::string &line) {
      // A line can arrive from whichever thread logs, so the sink and Lines() share this mutex.
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    }));
  }
  // A null logger makes SetLogger install a default one, so the module drops its reference to the
  // sink before the vector that sink writes to is gone.
  ~CapturedLog() { SetLogger(nullptr); }
  // Hands out a copy taken under the lock, so callers such as Has() can walk it while new lines
  // still arrive.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
  bool Has(std::string_view part) {
    for (const auto &l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(UiResult, OkKeepsValuesInOrderAndErrorCarriesCodeAndMessage) {
  // The value of "data" is itself JSON text, yet it has to come out as one quoted string with its
  // inner quotes escaped, not as a nested object.
  const UiResult ok = UiOk({{"data", R"({"a":[1]})"}, {"dirty", true}, {"n", 7}, {"f", 0.5}});
  EXPECT_TRUE(ok.IsOk());
  EXPECT_EQ(ok.ToJson(), R"({"status":"OK","data":"{\"a\":[1]}","dirty":true,"n":7,"f":0.5})");

  // The capture has to exist before the error result is built, because the trace line is written
  // during that call.
  CapturedLog log;
  const UiResult err = SciterError(VxError(64, "x"));
  EXPECT_FALSE(err.IsOk());
  EXPECT_EQ(err.ToJson(), R"({"status":"ERROR","ec":64,"desc":"x"})");
  EXPECT_TRUE(log.Has("VERB: ") && log.Has("x: 64"));

  // Text of the page or the provider stays a string value, whatever it holds.
  EXPECT_EQ(UiError(VxError(0, "</script>\"\n")).ToJson(),
            R"({"status":"ERROR","ec":0,"desc":"\u003c/script\u003e\"\n"})");
  // JSON has no infinity, so a non-finite double is written as null.
  EXPECT_EQ(ToJson(UiValue(1.0 / 0.0)), "null");
}

TEST(Natives, LogTakesExactlyOneArgumentAndPassesItsTextToTheSinkUnchanged) {
  CapturedLog log;
  // Zero, two and three arguments all parse as arrays, so the refusal comes from NativeLog and not
  // from the splitter.
  for (const char *args : {"[]", R"(["a","b"])", "[1,2,3]"}) {
    const auto parsed = SplitJsonArray(args);
    ASSERT_TRUE(parsed) << args;
    const auto answer = NativeLog(*parsed);
    ASSERT_TRUE(std::holds_alternative<UiResult>(answer)) << args;
    EXPECT_EQ(std::get<UiResult>(answer).ToJson(),
              R"({"status":"ERROR","ec":77,"desc":"log takes exactly one parameter"})");
  }
  // Each refusal above logged a line of its own through UiError, so the count for the accepted
  // calls starts here.
  const size_t before = log.Lines().size();

  const struct {
    const char *args;
    const char *line;
  } cases[] = {
      {"[42]", "42\n"},
      {"[-1.5e3]", "-1.5e3\n"},
      {R"(["2026-12-13 [1]:[SCRIPT]: VERB: page \"x\"\ttab \u00e9"])", "2026-12-13 [1]:[SCRIPT]: VERB: page \"x\"\ttab \xc3\xa9\n"},
      {R"([{"k":[1,2]}])", "{\"k\":[1,2]}\n"},
  };
  // A string argument is logged decoded, while a number or an object is logged as its JSON text:
  // -1.5e3 stays -1.5e3 and is not reformatted.
  for (const auto &c : cases) {
    // The optional is dereferenced unchecked, so each text in the table must be a well-formed
    // array.
    const auto answer = NativeLog(*SplitJsonArray(c.args));
    ASSERT_TRUE(std::holds_alternative<UiValue>(answer)) << c.args;
    EXPECT_EQ(ToJson(std::get<UiValue>(answer)), "0");
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back(), c.line) << c.args;
  }
  // One line per accepted call: neither a lost line nor an additional trace would pass.
  EXPECT_EQ(log.Lines().size(), before + std::size(cases));
}

TEST(Natives, InspectAndLoggingAnswerTheFlagAndTheLoggersLevel) {
  {
    // The block ends this capture before the next one starts, since both work on the module's
    // single logger and each destructor resets it.
    CapturedLog verbose(vx::logger::LogVerb);
    SetInspect(true);
    EXPECT_EQ(ToJson(NativeInspect()), "true");
    EXPECT_EQ(ToJson(NativeLogging()), "true");
    EXPECT_TRUE(verbose.Has("inspect: true"));
    EXPECT_TRUE(verbose.Has("logging: true"));
  }
  // At the warning level the trace lines of both natives are dropped, which is why this capture
  // must stay empty.
  CapturedLog quiet(vx::logger::LogWarn);
  SetInspect(false);
  EXPECT_EQ(ToJson(NativeInspect()), "false");
  EXPECT_EQ(ToJson(NativeLogging()), "false");
  EXPECT_TRUE(quiet.Lines().empty());
}

TEST(Natives, JsonArraysSplitAtTopLevelCommasOnly) {
  // The last row puts an escaped quote, a bracket and a comma inside a string, and a comma inside
  // nested brackets; none of them may split an item.
  const std::map<std::string, std::vector<std::string>> good = {
      {"[]", {}},
      {" [ 1 , \"a,b\" ] ", {"1", "\"a,b\""}},
      {R"(["q\"],[", {"x":[1,{"y":2}]}, null])", {R"("q\"],[")", R"({"x":[1,{"y":2}]})", "null"}},
  };
  for (const auto &[text, items] : good) {
    const auto got = SplitJsonArray(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, items) << text;
  }
  // The first three lack the outer brackets. "[1,]" and "[,1]" leave an empty item, "[\"a]" ends
  // inside a string, "[[1]" ends one level deep, and "[1]]" drops below level zero.
  for (const char *bad : {"", "1", "{}", "[1,]", "[,1]", "[\"a]", "[[1]", "[1]]"}) {
    EXPECT_FALSE(SplitJsonArray(bad)) << bad;
  }
}

TEST(Natives, JsonStringAndIntegerArgumentsDecodeOnlyWellFormedTexts) {
  const std::map<std::string, std::string> strings = {
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},                 // a surrogate pair
      {R"("\ud83dx\ude00")", "\xef\xbf\xbdx\xef\xbf\xbd"},      // lone halves
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto &[text, content] : strings) {
    EXPECT_EQ(JsonStringValue(text), content) << text;
  }
  // The whole text must be the string, so even a blank before or after it is refused. In the last
  // entry the backslash escapes the final quote and leaves the string open.
  for (const char *bad : {"", "\"", "a", "5", "\"a", "\"a\"b\"", "\"a\" ", " \"a\"", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"",
                          "\"a\\\""}) {
    EXPECT_FALSE(JsonStringValue(bad)) << bad;
  }
  // Read in place: the position moves behind the closing quote only.
  size_t at = 2;
  EXPECT_EQ(ReadJsonString(R"([,"x\"y",1])", at), "x\"y");
  // The string starts at index 2 and its closing quote is at index 7, so reading goes on at the
  // comma at 8. The escaped quote at 5 does not end it.
  EXPECT_EQ(at, 8u);
  at = 0;
  EXPECT_FALSE(ReadJsonString(R"(x"y")", at));
  // A failed read leaves the position where it was, so a caller can report it or try something
  // else there.
  EXPECT_EQ(at, 0u);

  const struct {
    const char *text;
    // The limit counts digits without the sign, so -999999999 fits into 9. Limits above 18 act as
    // 18, which the row with 30 passes through.
    size_t maxDigits;
    std::optional<int64_t> value;
  } ints[] = {
      {"0", 18, 0},         {"-42", 18, -42},     {"999999999999999999", 18, 999999999999999999},
      {"-999999999", 9, -999999999}, {"1000000000", 9, std::nullopt}, {"1234567890123456789", 18, std::nullopt},
      {"", 18, std::nullopt}, {"-", 18, std::nullopt}, {"1.5", 18, std::nullopt}, {"+1", 18, std::nullopt},
      {" 1", 18, std::nullopt}, {"\"1\"", 18, std::nullopt}, {"99", 30, 99},
  };
  for (const auto &c : ints) {
    EXPECT_EQ(JsonIntValue(c.text, c.maxDigits), c.value) << c.text << " / " << c.maxDigits;
  }
}

TEST(Resources, SnipSchemeStripsTheSchemeAndUpToThreeSlashes) {
  const struct {
    const char *uri, *scheme;
    bool absolute;
    const char *rest;
    bool matched;
  } cases[] = {
      {"file:///utils/utils.js", "file", false, "utils/utils.js", true},
      {"file:///utils/utils.js", "file", true, "/utils/utils.js", true},
      {"file:/a", "file", false, "a", true},
      {"file://a/b", "file", true, "/a/b", true},
      {"file:////etc", "file", false, "/etc", true},
      {"app://utils/vxerror/vxerror.html", "app", false, "utils/vxerror/vxerror.html", true},
      {"https://example.org/x", "file", false, "https://example.org/x", false},
      {"/home/u/file", "file", true, "/home/u/file", false},
      {"file:", "file", false, "file:", false},
      {"filex:/a", "file", false, "filex:/a", false},
  };
  for (const auto &c : cases) {
    const auto [rest, matched] = SnipScheme(c.uri, c.scheme, c.absolute);
    EXPECT_EQ(rest, c.rest) << c.uri;
    EXPECT_EQ(matched, c.matched) << c.uri;
  }
}

TEST(Resources, AppUrlsMapToBoxFilesAndNothingElse) {
  CapturedLog log;
  // Box name first, then the path inside the box, then the content.
  const std::map<std::string, std::map<std::string, std::string>> boxes = {
      {"utils", {{"vxerror/vxerror.html", "<html>err</html>"}, {"utils.js", "js"}}},
  };
  const BoxGetter getter = [&](std::string_view name) -> std::optional<BoxReader> {
    const auto box = boxes.find(std::string(name));
    if (box == boxes.end()) return std::nullopt;
    // The reader keeps a pointer into boxes, which is declared first and so outlives it.
    return BoxReader([files = &box->second](std::string_view path) -> std::optional<std::string> {
      const auto f = files->find(std::string(path));
      if (f == files->end()) return std::nullopt;
      return f->second;
    });
  };

  EXPECT_EQ(LoadResource("app://utils/vxerror/vxerror.html", getter), "<html>err</html>");
  // Query and fragment are cut off before the lookup, and a third slash after the scheme makes no
  // difference.
  EXPECT_EQ(LoadResource("app:///utils/utils.js?v=2#top", getter), "js");

  EXPECT_FALSE(LoadResource("app://nobox/a/b.js", getter));
  EXPECT_TRUE(log.Has("failed loading box:nobox/a/b.js"));
  EXPECT_FALSE(LoadResource("app://utils/missing.js", getter));
  EXPECT_TRUE(log.Has("failed loading:missing.js"));

  // Addresses that name no box file are turned down before a box is looked up, so unlike the two
  // failures above they leave no trace line.
  const size_t traced = log.Lines().size();
  for (const char *unserved : {"app://utils", "app://utils/", "app:///", "file:///utils/utils.js", "file:///etc/hostname",
                               "https://utils/utils.js"}) {
    EXPECT_FALSE(LoadResource(unserved, getter)) << unserved;
  }
  EXPECT_EQ(log.Lines().size(), traced);
}

TEST(JsonEscape, EscapesWhatBreaksAStringOrAPageAndRepairsInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    // These are std::string because one row holds a NUL, which needs the explicit length 4. The
    // literal before "b" is split because b is a hex digit and would join the escape.
    std::string in, out;
  } cases[] = {
      {"plain é 中 😀", "plain é 中 😀"},
      {"a\"b\\c/d", "a\\\"b\\\\c/d"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"<script>&amp;</script>", "\\u003cscript\\u003e\\u0026amp;\\u003c/script\\u003e"},
      {"line\xE2\x80\xA8par\xE2\x80\xA9", "line\\u2028par\\u2029"},
      {"\xFF", fffd},
      {"a\xC0\xAF" "b", "a" + fffd + fffd + "b"},             // overlong "/": neither byte starts a sequence
      {"\xE2\x82", fffd},                                       // cut short: one maximal subpart
      {"\xE2\x82x", fffd + "x"},
      {"\xED\xA0\x80", fffd + fffd + fffd},                     // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},          // above U+10FFFF
      {"\xF0\x9F\x98", fffd},
      {"\x80\x80", fffd + fffd},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(JSONEscape(c.in), c.out) << c.in;
}

TEST(Versions, CompareVersionAndStringFieldTable) {
  // Empty, missing and non-numeric fields all count as zero, so "1.x.5" equals "1.0.5". The very
  // long fields would overflow any integer type and have to be compared as digits.
  const struct {
    const char *a, *b;
    int result;
  } versions[] = {
      {"3.0.1-18440", "3.0.1_18440", 0},
      {"3.0.2", "3.0.10", -1},
      {"V3.1", "3.0.9", 1},
      {"10.15", "10.15.0", 0},
      {"11", "10.15.7", 1},
      {"v1.2.3", "1.2.3", 0},
      {"1.x.5", "1.0.5", 0},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"1..3", "1..2", 1},
      {"007", "7", 0},
      {"99999999999999999999999", "1", 1},
      {"1.99999999999999999999999", "1.100000000000000000000000", -1},
  };
  for (const auto &v : versions) {
    EXPECT_EQ(CompareVersion(v.a, v.b), v.result) << v.a << " vs " << v.b;
    // Swapping the arguments must flip the sign, which also covers the opposite branch of each
    // row.
    EXPECT_EQ(CompareVersion(v.b, v.a), -v.result) << v.b << " vs " << v.a;
  }

  // Fields count from 1; zero, negative and too large indexes give an empty field. An empty
  // separator never splits, so the whole text is field 1.
  const struct {
    const char *text;
    int index;
    const char *separator, *field;
  } fields[] = {
      {"a.b", 1, ".", "a"}, {"a.b", 2, ".", "b"}, {"a.b", 3, ".", ""},  {"a.b", 0, ".", ""},
      {"a.b", -1, ".", ""}, {"a..b", 2, ".", ""}, {"a..b", 3, ".", "b"}, {"x::y::z", 3, "::", "z"},
      {"", 1, ".", ""},     {"ab", 1, "", "ab"},  {"ab", 2, "", ""},
  };
  for (const auto &f : fields) {
    EXPECT_EQ(StringField(f.text, f.index, f.separator), f.field) << f.text << " " << f.index;
  }
}

TEST(Dates, DateFromMicroTimeDropsTheFractionInLocalTime) {
  const char *oldTz = getenv("TZ");
  // Copied now, because the setenv below may invalidate the pointer; after that oldTz only tells
  // whether TZ was set.
  const std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not read TZ again by itself, so each change of the variable is followed by
  // tzset.
  tzset();
  EXPECT_EQ(DateFromMicroTime(1797112730999999, ""), "2026-12-12 21:58:50");
  EXPECT_EQ(DateFromMicroTime(0, "%d.%m.%Y"), "01.01.1970");
  // One microsecond before the epoch belongs to the second before it, so the result is 23:59:59
  // and not 00:00:00.
  EXPECT_EQ(DateFromMicroTime(-1, ""), "1969-12-31 23:59:59");
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Berlin is one hour ahead of UTC in December, so the same second reads 22:58:50.
  EXPECT_EQ(DateFromMicroTime(1797112730000000, ""), "2026-12-12 22:58:50");
  // The checks above are EXPECT and not ASSERT, so a failure still gets here and later tests see
  // the old zone. An unset TZ is removed again, since an empty one is a different setting.
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
