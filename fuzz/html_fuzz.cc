/*
 * The HTML sanitiser. Input: HTML text. Whatever the sanitiser returns, read
 * the way a browser reads mark-up, must hold none of the dropped elements
 * (script, applet, object, iframe, noframes, noscript, embed), no event
 * handler attribute ("on..."), and no javascript:, vbscript: or non-image
 * data: URL in href, src or action. The text encoder's output must hold no
 * mark-up but its line breaks.
 */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "vu_html.h"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool droppedElement(const std::string &name) {
  for (const char *bad : {"script", "applet", "object", "iframe", "noframes", "noscript", "embed"}) {
    if (name == bad) return true;
  }
  return false;
}

/* A URL as a browser sees it: references decoded, blanks and control
 * characters removed, lower case. */
bool dangerousUrl(std::string_view value) {
  std::string url;
  for (const char c : vu::html::decodeCharRefs(value)) {
    if (static_cast<unsigned char>(c) > 0x20) url += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  if (url.rfind("javascript:", 0) == 0 || url.rfind("vbscript:", 0) == 0) return true;
  return url.rfind("data:", 0) == 0 && url.rfind("data:image/", 0) != 0;
}

/* The first thing a browser would run or load in `html`, or "". The scan
 * follows the HTML tokeniser closely enough for this purpose: comments end
 * at "-->", "--!>", or right away at "<!-->" and "<!--->"; other "<!" and
 * "<?" run to ">"; end tags are skipped; the content of raw text elements is
 * text. */
std::string firstDanger(const std::string &html) {
  const std::string s = lower(html);
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (s[i] != '<' || i + 1 >= n) {
      ++i;
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      size_t j = i + 4;
      if (s.compare(j, 1, ">") == 0) {
        i = j + 1;
        continue;
      }
      if (s.compare(j, 2, "->") == 0) {
        i = j + 2;
        continue;
      }
      const size_t a = s.find("-->", j);
      const size_t b = s.find("--!>", j);
      const size_t end = std::min(a == std::string::npos ? n : a + 3, b == std::string::npos ? n : b + 4);
      i = end;
      continue;
    }
    if (s[i + 1] == '!' || s[i + 1] == '?' || s[i + 1] == '/') {
      const size_t end = s.find('>', i);
      i = end == std::string::npos ? n : end + 1;
      continue;
    }
    if (!isalpha(static_cast<unsigned char>(s[i + 1]))) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < n && !isSpace(s[j]) && s[j] != '/' && s[j] != '>') ++j;
    const std::string name = s.substr(i + 1, j - i - 1);
    if (droppedElement(name)) return "element <" + name + ">";
    /* Attributes up to the tag's end. */
    while (j < n && s[j] != '>') {
      while (j < n && (isSpace(s[j]) || s[j] == '/')) ++j;
      if (j >= n || s[j] == '>') break;
      const size_t nameStart = j;
      ++j;  // an attribute name may begin with "="
      while (j < n && !isSpace(s[j]) && s[j] != '/' && s[j] != '>' && s[j] != '=') ++j;
      const std::string attr = s.substr(nameStart, j - nameStart);
      while (j < n && isSpace(s[j])) ++j;
      std::string value;
      if (j < n && s[j] == '=') {
        ++j;
        while (j < n && isSpace(s[j])) ++j;
        if (j < n && (s[j] == '"' || s[j] == '\'')) {
          const char quote = s[j];
          const size_t end = s.find(quote, j + 1);
          value = html.substr(j + 1, (end == std::string::npos ? n : end) - j - 1);
          j = end == std::string::npos ? n : end + 1;
        } else {
          const size_t start = j;
          while (j < n && !isSpace(s[j]) && s[j] != '>') ++j;
          value = html.substr(start, j - start);
        }
      }
      if (attr.rfind("on", 0) == 0) return "attribute " + attr + " of <" + name + ">";
      if ((attr == "href" || attr == "src" || attr == "action") && dangerousUrl(value)) {
        return "URL " + attr + "=\"" + value + "\" of <" + name + ">";
      }
    }
    i = j < n ? j + 1 : n;
    /* Raw text: no mark-up until the element's end tag. */
    for (const char *raw : {"style", "textarea", "title", "xmp", "noembed", "plaintext"}) {
      if (name == raw) {
        const size_t end = s.find("</" + name, i);
        i = end == std::string::npos ? n : end;
        break;
      }
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  const char *html = input.c_str();
  char *copy = nullptr;
  char *plain = nullptr;
  const char *result = vuHtmlSanitize(html, &copy, &plain);
  FUZZ_CHECK(result != nullptr, "no result for a text");
  FUZZ_CHECK(copy == nullptr || result == copy, "the result is neither the input nor the copy");
  const std::string out = result;
  free(copy);
  free(plain);
  const std::string danger = firstDanger(out);
  FUZZ_CHECK(danger.empty(), "sanitised HTML keeps " + danger + ": " + fuzz::shown(out.substr(0, 2000)));

  (void)vuHtmlTestFor(html);
  char *encoded = vuHtmlEncodeText(html);
  if (encoded == nullptr) fuzz::fail("vuHtmlEncodeText gave NULL");
  std::string rest = encoded;
  free(encoded);
  for (size_t at = rest.find("<br/>"); at != std::string::npos; at = rest.find("<br/>", at)) rest.erase(at, 5);
  FUZZ_CHECK(rest.find_first_of("<>") == std::string::npos, "encoded text keeps mark-up");
  return 0;
}
