/*
 * The module's logger, the result objects, the three natives, resource URL
 * mapping, JSON escaping, version fields and dates: the parts of the page
 * utilities that need nothing of the system beyond the C library.
 */
#include "utils.h"

#include <math.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <atomic>

#include "vu_json.h"
#include "vu_string.h"
#include "vxec.h"

namespace vx::utils {

namespace {

// Protects the pointer only. Logger() hands out a shared copy, so the logging itself runs outside
// this lock.
std::mutex g_loggerMu;
std::shared_ptr<const logger::Conf> g_logger;  // guarded by g_loggerMu
std::atomic<bool> g_inspect{false};

// The caller must pass a code point up to 0x10FFFF that is no surrogate; ReadJsonString replaces
// lone surrogates before it calls.
void appendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: the top 4 bits go into the lead byte and two groups
    // of 6 bits follow.
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Keys and string values both go through the page quoting, so markup in them cannot close a script
// element that the JSON is embedded in.
void appendJsonString(std::string &out, std::string_view text) { out += vu::JsonQuoted(text, vu::JsonQuoting::Page); }

void appendJsonValue(std::string &out, const UiValue &value) {
  if (const auto *s = std::get_if<std::string>(&value)) {
    appendJsonString(out, *s);
  } else if (const auto *i = std::get_if<int64_t>(&value)) {
    out += std::to_string(*i);
  } else if (const auto *b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else {
    // What is left must be a double: std::get throws otherwise, so a new alternative in UiValue
    // needs its own branch above.
    const double d = std::get<double>(value);
    if (!isfinite(d)) {
      out += "null";
      return;
    }
    char buf[40];
    // 17 significant digits bring back the same double when parsed, at the price of forms like
    // 0.10000000000000001 for 0.1. The longest result has 24 characters and fits the buffer.
    snprintf(buf, sizeof buf, "%.17g", d);
    out += buf;
  }
}

}  // namespace

/* --- JSON string and integer texts ------------------------------------------------ */

std::optional<std::string> ReadJsonString(std::string_view json, size_t &at) {
  // The position must stand on the opening quote. It is written only when the closing quote is
  // found, so a failure leaves it unchanged.
  if (at >= json.size() || json[at] != '"') return std::nullopt;
  // Gives -1 when fewer than four characters are left or one is no hex digit, so callers can pass
  // an index near or past the end.
  auto hex4 = [&](size_t from) -> int32_t {
    if (from + 4 > json.size()) return -1;
    int32_t v = 0;
    for (size_t k = 0; k < 4; k++) {
      const int h = vu::hexValue(json[from + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  };
  std::string out;
  for (size_t i = at + 1; i < json.size(); i++) {
    const char c = json[i];
    if (c == '"') {
      at = i + 1;
      return out;
    }
    if (c != '\\') {
      // Bytes outside escapes are copied as they are; neither control characters nor invalid UTF-8
      // are refused here.
      out += c;
      continue;
    }
    if (++i >= json.size()) return std::nullopt;
    switch (json[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t cp = hex4(i + 1);
        if (cp < 0) return std::nullopt;
        // Leaves i on the last hex digit, and the loop's own increment steps past it.
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < json.size() && json[i + 1] == '\\' && json[i + 2] == 'u') {
          const int32_t low = hex4(i + 3);
          // A failed hex4 gives -1 and misses this range too. The first half then stands alone,
          // and the text after it is read on its own.
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // Skips the second escape, a backslash, the u and four digits.
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
        appendUtf8(out, uint32_t(cp));
        break;
      }
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> JsonStringValue(std::string_view json) {
  size_t at = 0;
  auto text = ReadJsonString(json, at);
  // Requires the string to end exactly at the end of the text, so trailing blanks or further items
  // are refused.
  if (!text || at != json.size()) return std::nullopt;
  return text;
}

std::optional<int64_t> JsonIntValue(std::string_view json, size_t maxDigits) {
  if (json.empty()) return std::nullopt;
  size_t i = json[0] == '-' ? 1 : 0;
  // Eighteen digits always fit an int64_t, so the loop below cannot overflow, whatever limit the
  // caller gives. A lone minus sign fails the first test. Leading zeros are accepted but count as
  // digits.
  if (i >= json.size() || json.size() - i > std::min<size_t>(maxDigits, 18)) return std::nullopt;
  int64_t v = 0;
  for (; i < json.size(); ++i) {
    if (json[i] < '0' || json[i] > '9') return std::nullopt;
    v = v * 10 + (json[i] - '0');
  }
  return json[0] == '-' ? -v : v;
}

/* --- Logger and inspector flag ------------------------------------------------------ */

void SetLogger(std::shared_ptr<const logger::Conf> conf) {
  // Null stands for a default logger, so Logger() never returns null and its callers need no
  // check.
  if (!conf) conf = std::make_shared<const logger::Conf>();
  std::lock_guard<std::mutex> lock(g_loggerMu);
  // The replaced logger may be destroyed here with the mutex held, so nothing its sink owns may
  // call Logger() while being destroyed.
  g_logger = std::move(conf);
}

std::shared_ptr<const logger::Conf> Logger() {
  std::lock_guard<std::mutex> lock(g_loggerMu);
  // Covers logging before the first SetLogger.
  if (!g_logger) g_logger = std::make_shared<const logger::Conf>();
  // The copy keeps this logger alive for the caller even if SetLogger swaps it meanwhile.
  return g_logger;
}

void SetInspect(bool on) { g_inspect.store(on); }
bool Inspect() { return g_inspect.load(); }

/* --- Result objects ---------------------------------------------------------------- */

void UiResult::Set(std::string name, UiValue value) {
  // An existing name gets its new value in its old place; a new one goes to the end. The order of
  // first setting is thus the order in the JSON.
  for (auto &m : members_) {
    if (m.K == name) {
      m.V = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::move(name), std::move(value));
}

const UiValue *UiResult::Get(std::string_view name) const {
  for (const auto &m : members_) {
    // Points into the member list, so the pointer holds only until the next Set, which may move
    // the list's storage.
    if (m.K == name) return &m.V;
  }
  return nullptr;
}

bool UiResult::IsOk() const {
  const UiValue *status = Get("status");
  return status && std::holds_alternative<std::string>(*status) && std::get<std::string>(*status) == "OK";
}

std::string UiResult::ToJson() const {
  std::string out = "{";
  bool first = true;
  for (const auto &m : members_) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, m.K);
    out += ':';
    appendJsonValue(out, m.V);
  }
  out += '}';
  return out;
}

// The vector is spelled out to reach the other overload; a braced list would select this one
// again.
UiResult UiOk(std::initializer_list<Kv> values) { return UiOk(std::vector<Kv>(values)); }

UiResult UiOk(const std::vector<Kv> &values) {
  UiResult r;
  // Set first so that it leads the JSON. A passed value named "status" would replace it in place.
  r.Set("status", std::string("OK"));
  for (const auto &kv : values) r.Set(kv.K, kv.V);
  return r;
}

UiResult UiError(const VxError &error) {
  // Every error answer is traced here, so callers of UiError need not log the error again.
  Logger()->Verb(error.Error());
  UiResult r;
  r.Set("status", std::string("ERROR"));
  r.Set("ec", error.Code());
  r.Set("desc", error.Description());
  return r;
}

std::string ToJson(const UiValue &value) {
  std::string out;
  appendJsonValue(out, value);
  return out;
}

std::optional<std::vector<JsonArg>> SplitJsonArray(std::string_view json) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!json.empty() && space(json.front())) json.remove_prefix(1);
  while (!json.empty() && space(json.back())) json.remove_suffix(1);
  if (json.size() < 2 || json.front() != '[' || json.back() != ']') return std::nullopt;
  const std::string_view body = json.substr(1, json.size() - 2);
  std::vector<JsonArg> items;
  // Square and curly brackets share one counter. Items are only separated here, not validated, so
  // whoever reads an item must check its form.
  int depth = 0;
  bool inString = false;
  size_t start = 0;
  auto take = [&](size_t end) {
    std::string_view item = body.substr(start, end - start);
    while (!item.empty() && space(item.front())) item.remove_prefix(1);
    while (!item.empty() && space(item.back())) item.remove_suffix(1);
    items.emplace_back(item);
  };
  for (size_t i = 0; i < body.size(); i++) {
    const char c = body[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      depth++;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && depth == 0) {
      take(i);
      // Nothing stood before this comma, as in "[,1]".
      if (items.back().empty()) return std::nullopt;
      start = i + 1;
    }
  }
  if (inString || depth != 0) return std::nullopt;
  take(body.size());
  // The final take adds an item even for an empty body, so a single empty one means no arguments,
  // while an empty one after others means a trailing comma as in "[1,]".
  if (items.size() == 1 && items[0].empty()) items.clear();  // "[]"
  else if (items.back().empty()) return std::nullopt;
  return items;
}

/* --- Natives --------------------------------------------------------------------- */

UiValue NativeInspect() {
  // Read once, so the traced value and the answer agree even if the flag changes in between.
  const bool on = Inspect();
  Logger()->Verbf("inspect: %s", on ? "true" : "false");
  return on;
}

UiValue NativeLogging() {
  // One logger is held for the whole call, so the trace and the answer describe the same one.
  const auto log = Logger();
  log->Verbf("logging: %s", log->IsVerb() ? "true" : "false");
  return log->IsVerb();
}

std::variant<UiValue, UiResult> NativeLog(const std::vector<JsonArg> &args) {
  if (args.size() != 1) return UiError(VxError(VXEC_INVALID_PARAMETER, "log takes exactly one parameter"));
  std::optional<std::string> text = JsonStringValue(args[0]);
  // A string argument is logged decoded; anything else is logged as the JSON text it arrived in.
  Logger()->LogRaw(logger::LogVerb, (text ? *text : args[0]) + "\n");
  return UiValue(int64_t{0});
}

/* --- Resource URLs --------------------------------------------------------------- */

std::pair<std::string, bool> SnipScheme(std::string_view uri, std::string_view scheme, bool absolute) {
  // The size check leaves room for the scheme and ":/", so "file:" alone does not match. The
  // comparison is case-sensitive.
  if (uri.size() < scheme.size() + 2 || uri.substr(0, scheme.size()) != scheme ||
      uri.substr(scheme.size(), 2) != ":/") {
    return {std::string(uri), false};
  }
  // Only the scheme and the colon are skipped, so the slash just matched counts as the first of
  // the three removed below.
  std::string_view rest = uri.substr(scheme.size() + 1);
  for (int k = 0; k < 3 && !rest.empty() && rest.front() == '/'; k++) rest.remove_prefix(1);
  return {absolute ? std::string("/").append(rest) : std::string(rest), true};
}

std::optional<ResourceRef> ResourceOf(std::string_view uri) {
  auto [rest, matched] = SnipScheme(uri, kAppScheme, false);
  if (!matched) return std::nullopt;
  // Cut before the slash is searched, so a slash inside a query cannot pass as the end of the box
  // name. With neither character present the whole text stays.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  // Both a box name and a path are required: "utils" and "utils/" name no file. Only the first
  // slash divides, so "utils/vxerror/vxerror.html" gives the path "vxerror/vxerror.html".
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) return std::nullopt;
  return ResourceRef{rest.substr(0, slash), rest.substr(slash + 1)};
}

std::optional<std::string> LoadResource(std::string_view uri, const BoxGetter &getter) {
  const std::optional<ResourceRef> ref = ResourceOf(uri);
  if (!ref) return std::nullopt;
  // An empty getter is treated like an unknown box and ends in the same trace line.
  const std::optional<BoxReader> box = getter ? getter(ref->box) : std::nullopt;
  if (!box || !*box) {
    Logger()->Verb("failed loading box:" + ref->box + "/" + ref->path);
    return std::nullopt;
  }
  std::optional<std::string> bytes = (*box)(ref->path);
  if (!bytes) Logger()->Verb("failed loading:" + ref->path);
  return bytes;
}

/* --- JSON, versions, fields, dates --------------------------------------------------- */

std::string JSONEscape(std::string_view text) {
  const std::string quoted = vu::JsonQuoted(text, vu::JsonQuoting::Page);
  // Drops the quotes that JsonQuoted puts around the text, which leaves an empty string for empty
  // input.
  return quoted.substr(1, quoted.size() - 2);
}

std::string StringField(std::string_view text, int index, std::string_view separator) {
  if (index < 1) return {};
  if (separator.empty()) return index == 1 ? std::string(text) : std::string();
  for (int field = 1;; field++) {
    const size_t at = text.find(separator);
    // Tested before the missing separator below, since the last field has none after it; substr
    // then takes everything to the end.
    if (field == index) return std::string(text.substr(0, at));
    if (at == std::string_view::npos) return {};
    text.remove_prefix(at + separator.size());
  }
}

int CompareVersion(std::string_view a, std::string_view b) {
  auto normal = [](std::string_view v) {
    std::string s;
    for (char c : v) {
      // Drops the letter wherever it stands, not only in front.
      if (c == 'V' || c == 'v') continue;
      s += (c == '-' || c == '_') ? '.' : c;
    }
    return s;
  };
  // A field as a number of any length: its digits without leading zeros,
  // or "" (zero) when it is not all digits.
  auto number = [](const std::string &field) {
    const std::string f(vu::trimmed(field, " \t"));
    if (f.empty() || f.find_first_not_of("0123456789") != std::string::npos) return std::string();
    // Zeros alone become "" as well, so "0", "000", a missing field and a non-numeric one compare
    // equal.
    const size_t first = f.find_first_not_of('0');
    return first == std::string::npos ? std::string() : f.substr(first);
  };
  const std::string na = normal(a), nb = normal(b);
  // Runs over the longer version. Fields the shorter one lacks read as zero, so "10.15" equals
  // "10.15.0".
  const size_t fields = std::max(std::count(na.begin(), na.end(), '.'), std::count(nb.begin(), nb.end(), '.')) + 1;
  for (size_t i = 1; i <= fields; i++) {
    const std::string x = number(StringField(na, int(i), ".")), y = number(StringField(nb, int(i), "."));
    // Without leading zeros the longer number is the greater one, so 2 sorts before 10. At equal
    // length the text order below is the numeric order.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (const int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

std::string DateFromMicroTime(int64_t microseconds, std::string_view layout) {
  int64_t seconds = microseconds / 1000000;
  // Division rounds toward zero, so -1 microsecond gives second 0 with remainder -1 and has to
  // move to second -1.
  if (microseconds % 1000000 < 0) seconds--;  // whole seconds toward the past
  const time_t t = time_t(seconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return {};
  const std::string format = layout.empty() ? std::string("%Y-%m-%d %H:%M:%S") : std::string(layout);
  std::string out(64 + format.size() * 4, '\0');
  // strftime returns 0 when the text does not fit the buffer, so an expansion that is too long
  // gives an empty string and not a cut one.
  const size_t n = strftime(out.data(), out.size(), format.c_str(), &local);
  out.resize(n);
  return out;
}

}  // namespace vx::utils
