/*
 * The error value and the page-script names of the result codes. The names
 * are made from the code list's own macro names at compile time:
 * VXEC_OK becomes "Ok", VXEC_INVALID_SESSION "ErrorInvalidSession" (the
 * words after VXEC_ capitalised and joined behind "Error"), and a name that
 * already begins with ERROR_ keeps a single "Error" (VXEC_ERROR_NOT_DEFINED
 * is "ErrorNotDefined").
 */
#include "vxerror.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>
#include <array>

#include "vxec.h"

namespace vx {

std::string VxError::Error() const {
  if (ret_ == 0) return msg_;
  return msg_ + ": " + std::to_string(ret_);
}

std::string VxError::Explained() const {
  if (reason_.empty()) return Error();
  return Error() + " (" + reason_ + ")";
}

namespace vxerror {

Error Newf(int64_t code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string message;
  if (length > 0) {
    message.resize(static_cast<size_t>(length) + 1);
    vsnprintf(message.data(), message.size(), format, again);
    message.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return VxError(code, std::move(message));
}

namespace {

constexpr size_t kNameMax = 48;

/* A name built at compile time in a fixed buffer. */
struct BuiltName {
  int64_t code;
  std::array<char, kNameMax> text{};
  size_t length = 0;
};

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr BuiltName scriptName(int64_t code, std::string_view macro) {
  BuiltName out{code};
  auto put = [&out](char c) {
    if (out.length + 1 >= kNameMax) throw "page-script name too long";
    out.text[out.length++] = c;
  };
  std::string_view words = macro.substr(std::string_view("VXEC_").size());
  if (words == "OK") {
    put('O');
    put('k');
    return out;
  }
  for (char c : std::string_view("Error")) put(c);
  if (words.starts_with("ERROR_")) words.remove_prefix(std::string_view("ERROR_").size());
  bool start = true;
  for (char c : words) {
    if (c == '_') {
      start = true;
      continue;
    }
    put(start ? upper(c) : lower(c));
    start = false;
  }
  return out;
}

#define VXERROR_NAME_(name, number) scriptName(number, #name),
constexpr BuiltName kBuilt[] = {VXEC_CODE_LIST(VXERROR_NAME_)};
#undef VXERROR_NAME_

constexpr size_t kCount = std::size(kBuilt);

/* The built names as views, with ErrorCustomMessage last. */
constexpr std::array<CodeName, kCount + 1> makeTable() {
  std::array<CodeName, kCount + 1> table{};
  for (size_t i = 0; i < kCount; i++) table[i] = {kBuilt[i].code, std::string_view(kBuilt[i].text.data(), kBuilt[i].length)};
  table[kCount] = {ErrorCustomMessage, "ErrorCustomMessage"};
  return table;
}

constexpr std::array<CodeName, kCount + 1> kTable = makeTable();

static_assert(kTable.front().name == "Ok" && kTable.front().code == 0);
static_assert(kTable[kCount - 1].name == "ErrorNotDefined" && kTable[kCount - 1].code == 999);

}  // namespace

std::span<const CodeName> CodeNames() { return kTable; }

std::string_view NameOf(int64_t code) {
  auto hit = std::find_if(kTable.begin(), kTable.end(), [code](const CodeName &c) { return c.code == code; });
  return hit == kTable.end() ? std::string_view() : hit->name;
}

std::optional<int64_t> CodeOf(std::string_view name) {
  auto hit = std::find_if(kTable.begin(), kTable.end(), [name](const CodeName &c) { return c.name == name; });
  if (hit == kTable.end()) return std::nullopt;
  return hit->code;
}

}  // namespace vxerror
}  // namespace vx
