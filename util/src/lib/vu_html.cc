/*
 * HTML sanitiser and HTML-to-text on HTML Tidy.
 *
 * Sanitising takes two Tidy passes. The first parses and repairs the input
 * and walks its tree, writing it back as HTML text without the dropped
 * elements and attributes; the second parses that text, which Tidy repairs
 * once more (the writer closes every element, "br" included, and leaves the
 * layout to Tidy), and serialises it as XHTML. The plain text is built from
 * the second tree's body.
 *
 * The built-in name sets, the entity map and the encoder's cleaner are made
 * once, on first use, and only read afterwards.
 */
#include "vu_html.h"

#include <tidy/tidy.h>
#include <tidy/tidybuffio.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vu_cleaner.h"
#include "vu_log.h"
#include "vu_string.h"
#include "vu_type.h"
#include "vu_unicode.h"

namespace {

/* One list level of the plain text. */
constexpr char INDENT[] = "  ";

constexpr const char *kDroppedTags[] = {"applet", "script", "object", "iframe", "noframes", "noscript"};
constexpr const char *kDroppedAttrs[] = {
    "onabort",   "onblur",      "onchange",    "onclick",    "ondblclick", "onerror",   "onfocus",   "onkeydown",
    "onkeypress", "onkeyup",    "onload",      "onmousedown", "onmousemove", "onmouseout", "onmouseover", "onmouseup",
    "onreset",   "onselect",    "onsubmit",    "onunload",   "javascript", "eval",      "script"};
/* Elements without content or end tag. Tidy reads a stray "</br>" as one
 * more line break, so the writer leaves their end tags out. */
constexpr const char *kVoidElements[] = {"area", "base", "br",    "col",   "embed", "hr",    "img",
                                         "input", "link", "meta", "param", "source", "track", "wbr"};
constexpr const char *kLineBreakers[] = {"br", "div", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "ol", "p", "tr", "ul"};

struct EntityName {
  const char *name;
  const char *text;
};
constexpr EntityName kEntities[] = {
#include "vu_html_entities.inc"
};

/* The longest entity name; a reference is looked up for at most this many
 * characters after its "&". */
constexpr size_t kMaxEntityName = 31;

template <size_t N>
vuSet makeSet(const char *const (&names)[N]) {
  vuSet set = vuSetNew(vuTypeStrRef());
  for (const char *name : names) vuSetPutItem(set, name);
  return set;
}

vuSet droppedTags() {
  static vuSet set = makeSet(kDroppedTags);
  return set;
}

vuSet droppedAttrs() {
  static vuSet set = makeSet(kDroppedAttrs);
  return set;
}

vuSet voidElements() {
  static vuSet set = makeSet(kVoidElements);
  return set;
}

vuSet lineBreakers() {
  static vuSet set = makeSet(kLineBreakers);
  return set;
}

vuMap getEntityMap() {
  static vuMap map = [] {
    vuMap m = vuMapNew(vuTypeStrRef(), vuTypeStrRef());
    for (const EntityName &e : kEntities) vuMapPutData(m, e.name, e.text, nullptr);
    return m;
  }();
  return map;
}

bool inSet(vuSet set, const char *name) { return name != nullptr && vuSetHasItem(set, name, nullptr); }

struct TidyDocDeleter {
  void operator()(TidyDoc doc) const { tidyRelease(doc); }
};
using TidyDocPtr = std::unique_ptr<std::remove_pointer_t<TidyDoc>, TidyDocDeleter>;

/* A Tidy buffer freed at the end of its scope. */
struct Buffer {
  TidyBuffer buf;
  Buffer() { tidyBufInit(&buf); }
  ~Buffer() { tidyBufFree(&buf); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  void append(const char *text, size_t len) {
    if (len > 0) tidyBufAppend(&buf, const_cast<char *>(text), static_cast<uint>(len));
  }
  void append(const char *text) { append(text, std::strlen(text)); }
  void append(const TidyBuffer &other) { append(reinterpret_cast<const char *>(other.bp), other.size); }
  const char *data() const { return reinterpret_cast<const char *>(buf.bp); }
  size_t size() const { return buf.size; }
};

/* The working record of one sanitising call. */
struct parseCtx {
  TidyDoc doc = nullptr;
  Buffer pass1;
  Buffer txt;
  vuSet excludeTags = nullptr;
  vuSet excludeAttrs = nullptr;
  bool didExclude = false;
  bool lineStarted = false;
  int indent = -1;
};

bool isElement(TidyNodeType type) {
  return type == TidyNode_Start || type == TidyNode_End || type == TidyNode_StartEnd;
}

/* An attribute value between double quotes: Tidy hands values out decoded,
 * so the characters that would end the value or start markup are escaped. */
void appendAttrValue(Buffer &out, const char *value) {
  const char *run = value;
  for (const char *p = value; *p != '\0'; ++p) {
    const char *ref = *p == '"' ? "&quot;" : *p == '&' ? "&amp;" : *p == '<' ? "&lt;" : nullptr;
    if (ref == nullptr) continue;
    out.append(run, static_cast<size_t>(p - run));
    out.append(ref);
    run = p + 1;
  }
  out.append(run);
}

void filterTags(parseCtx &ctx, TidyNode node) {
  for (TidyNode child = tidyGetChild(node); child != nullptr; child = tidyGetNext(child)) {
    const TidyNodeType type = tidyNodeGetType(child);
    if (type == TidyNode_DocType) {
      ctx.pass1.append("<!DOCTYPE html>\n");
      filterTags(ctx, child);
      continue;
    }
    if (isElement(type)) {
      const char *name = tidyNodeGetName(child);
      if (name == nullptr) name = "";
      if (inSet(ctx.excludeTags, name)) {
        ctx.didExclude = true;
        VU_LOG(VU_LOG_DBUG, "excluding '%s' tag", name);
        continue;
      }
      ctx.pass1.append("<");
      ctx.pass1.append(name);
      for (TidyAttr attr = tidyAttrFirst(child); attr != nullptr; attr = tidyAttrNext(attr)) {
        const char *attrName = tidyAttrName(attr);
        if (attrName == nullptr || *attrName == '\0') continue;
        if (inSet(ctx.excludeAttrs, attrName)) {
          ctx.didExclude = true;
          VU_LOG(VU_LOG_DBUG, "excluding '%s' attribute", attrName);
          continue;
        }
        ctx.pass1.append(" ");
        ctx.pass1.append(attrName);
        if (const char *value = tidyAttrValue(attr); value != nullptr) {
          ctx.pass1.append("=\"");
          appendAttrValue(ctx.pass1, value);
          ctx.pass1.append("\"");
        }
      }
      ctx.pass1.append(">\n");
      if (std::strcmp(name, "head") == 0) ctx.pass1.append("<meta charset=\"utf-8\" />\n");
      filterTags(ctx, child);
      if (inSet(voidElements(), name)) continue;
      ctx.pass1.append("</");
      ctx.pass1.append(name);
      ctx.pass1.append(">\n");
      continue;
    }
    if (tidyNodeHasText(ctx.doc, child)) {
      Buffer text;
      if (tidyNodeGetText(ctx.doc, child, &text.buf)) ctx.pass1.append(text.buf);
    }
    filterTags(ctx, child);
  }
}

void writeIndent(parseCtx &ctx) {
  for (int level = 0; level < ctx.indent; ++level) ctx.txt.append(INDENT);
}

void endLine(parseCtx &ctx) {
  if (ctx.lineStarted) ctx.txt.append("\n");
  ctx.lineStarted = false;
}

void filterText(parseCtx &ctx, TidyNode node) {
  for (TidyNode child = tidyGetChild(node); child != nullptr; child = tidyGetNext(child)) {
    const TidyNodeType type = tidyNodeGetType(child);
    if (isElement(type)) {
      const char *name = tidyNodeGetName(child);
      if (inSet(lineBreakers(), name)) {
        const bool list = std::strcmp(name, "ul") == 0 || std::strcmp(name, "ol") == 0;
        endLine(ctx);
        if (list) ++ctx.indent;
        filterText(ctx, child);
        endLine(ctx);
        if (list) --ctx.indent;
      } else if (name != nullptr && std::strcmp(name, "li") == 0) {
        if (!ctx.lineStarted) {
          ctx.lineStarted = true;
          writeIndent(ctx);
        }
        ctx.txt.append("*");
        filterText(ctx, child);
        endLine(ctx);
      } else {
        filterText(ctx, child);
      }
      continue;
    }
    if (type != TidyNode_Comment && tidyNodeHasText(ctx.doc, child)) {
      Buffer raw;
      if (tidyNodeGetText(ctx.doc, child, &raw.buf) && raw.size() > 0) {
        vusize len = 0;
        const char *start = vuStrTrimBounds(raw.data(), raw.size(), &len);
        const std::string text = start != nullptr ? vu::html::decodeCharRefs({start, len}) : std::string();
        if (!text.empty()) {
          if (ctx.lineStarted) {
            ctx.txt.append(" ");
          } else {
            ctx.lineStarted = true;
            writeIndent(ctx);
          }
          ctx.txt.append(text.data(), text.size());
        }
      }
      continue;
    }
    filterText(ctx, child);
  }
}

alloc_chars copyOut(const char *data, size_t size) {
  auto *out = static_cast<char *>(vuMallocSize(size + 1, 1));
  if (size > 0) std::memcpy(out, data, size);
  return out;
}

TidyDocPtr newDoc(TidyBuffer *errors) {
  /* Without a language of its own, every new Tidy document sets the process
   * locale from the environment (setlocale is neither thread-safe nor
   * harmless to number formatting elsewhere). Its messages are discarded, so
   * English is set once, before the first document. */
  static const bool languageSet = tidySetLanguage("en");
  (void)languageSet;
  TidyDocPtr doc(tidyCreate());
  tidyOptSetBool(doc.get(), TidyForceOutput, yes);
  tidyOptSetBool(doc.get(), TidyXhtmlOut, yes);
  tidyOptSetInt(doc.get(), TidyWrapLen, 255);
  tidySetErrorBuffer(doc.get(), errors);
  return doc;
}

/* Parses, repairs and diagnoses; false when one of them failed badly. */
bool parse(TidyDoc doc, const char *html, size_t len) {
  TidyBuffer in;
  tidyBufInit(&in);
  tidyBufAttach(&in, reinterpret_cast<byte *>(const_cast<char *>(html)), static_cast<uint>(len));
  const bool ok = tidyParseBuffer(doc, &in) >= 0 && tidyCleanAndRepair(doc) >= 0 && tidyRunDiagnostics(doc) >= 0;
  tidyBufDetach(&in);
  return ok;
}

}  // namespace

namespace vu::html {

std::string decodeCharRefs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const vuMap entities = getEntityMap();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '#') {
      const bool hex = i + 2 < text.size() && text[i + 2] == 'x';
      size_t j = i + (hex ? 3 : 2);
      const size_t digits = j;
      uint32_t number = 0;
      bool tooBig = false;
      while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                                     : std::isdigit(static_cast<unsigned char>(text[j])))) {
        const char c = text[j];
        const uint32_t d = std::isdigit(static_cast<unsigned char>(c)) ? uint32_t(c - '0')
                                                                         : uint32_t(std::tolower(c) - 'a' + 10);
        number = number * (hex ? 16 : 10) + d;
        if (number > 0xFFFD) tooBig = true, number = 0x10000; /* stays out of range */
        ++j;
      }
      if (j > digits && j < text.size() && text[j] == ';' && !tooBig) {
        const char16_t unit[1] = {static_cast<char16_t>(number)};
        if (char *utf8 = vuStrFromNUtf16(unit, sizeof unit); utf8 != nullptr) {
          out += utf8;
          std::free(utf8);
          i = j + 1;
          continue;
        }
      }
      out += "&#";
      i += 2;
      continue;
    }
    bool found = false;
    char name[kMaxEntityName + 1];
    for (size_t len = 1; len <= kMaxEntityName && i + 1 + len < text.size(); ++len) {
      if (text[i + 1 + len] != ';') continue;
      std::memcpy(name, text.data() + i + 1, len);
      name[len] = '\0';
      const char *value = nullptr;
      if (vuMapGetValue(entities, name, &value) == VXEC_OK && value != nullptr) {
        out += value;
        i += len + 2;
        found = true;
        break;
      }
    }
    if (!found) out += text[i++];
  }
  return out;
}

}  // namespace vu::html

perm_chars vuHtmlSanitize(perm_chars html, alloc_chars *htmlCopy, alloc_chars *plainTxt) {
  return vuHtmlSanitizeCustom(html, htmlCopy, plainTxt, nullptr, nullptr);
}

perm_chars vuHtmlSanitizeCustom(perm_chars html, alloc_chars *htmlCopy, alloc_chars *plainTxt, vuSet excludeTags,
                                vuSet excludeAttrs) {
  if (html == nullptr) {
    VU_LOG(VU_LOG_DBUG, "No input no need to clean");
    return nullptr;
  }
  if (htmlCopy == nullptr && plainTxt == nullptr) {
    VU_LOG(VU_LOG_DBUG, "No output references no need to clean");
    return html;
  }
  parseCtx ctx;
  ctx.excludeTags = excludeTags != nullptr ? excludeTags : droppedTags();
  ctx.excludeAttrs = excludeAttrs != nullptr ? excludeAttrs : droppedAttrs();

  {
    Buffer errors; /* Tidy's messages, not wanted */
    TidyDocPtr first = newDoc(&errors.buf);
    tidyOptSetBool(first.get(), TidyMuteShow, yes);
    if (!parse(first.get(), html, std::strlen(html))) return html;
    ctx.doc = first.get();
    filterTags(ctx, tidyGetRoot(first.get()));
    ctx.doc = nullptr;
  }
  if (!ctx.didExclude && plainTxt == nullptr) {
    VU_LOG(VU_LOG_DBUG, "return unchanged");
    return html;
  }

  Buffer errors;
  TidyDocPtr second = newDoc(&errors.buf);
  tidyOptSetInt(second.get(), TidyIndentContent, TidyAutoState);
  if (!parse(second.get(), ctx.pass1.data() != nullptr ? ctx.pass1.data() : "", ctx.pass1.size())) return html;
  ctx.doc = second.get();

  if (plainTxt != nullptr) {
    VU_LOG(VU_LOG_DBUG, "providing plain text");
    ctx.lineStarted = false;
    ctx.indent = -1;
    if (TidyNode body = tidyGetBody(second.get()); body != nullptr) filterText(ctx, body);
    *plainTxt = ctx.txt.size() > 0 ? copyOut(ctx.txt.data(), ctx.txt.size()) : nullptr;
  }

  if (htmlCopy != nullptr && ctx.didExclude) {
    Buffer out;
    const int rc = tidySaveBuffer(second.get(), &out.buf);
    if (rc < 0) {
      VU_LOG(VU_LOG_CRIT, "Failed saving output: %d", rc);
      return html;
    }
    *htmlCopy = copyOut(out.data(), out.size());
    VU_LOG(VU_LOG_DBUG, "return cleaned html");
    return *htmlCopy;
  }
  VU_LOG(VU_LOG_DBUG, "return unchanged");
  return html;
}

bool vuHtmlTestFor(trans_chars content) {
  if (content == nullptr) return false;
  const size_t len = std::strlen(content);
  const size_t tail = len > 20 ? len - 20 : 0;
  const bool html = vuStrCaseStrLen(content, "<html", 200) != nullptr &&
                    vuStrCaseStrLen(content + tail, "</html>", 0) != nullptr;
  VU_LOG(VU_LOG_VERB, html ? "content looks like HTML" : "content looks like plain text");
  return html;
}

alloc_chars vuHtmlEncodeText(trans_chars text) {
  if (text == nullptr) return nullptr;
  static vuCleaner encoder = [] {
    vuCleaner c = vuCleanNew(0);
    vuCleanAdd(c, "&", "&amp;");
    vuCleanAdd(c, "<", "&lt;");
    vuCleanAdd(c, ">", "&gt;");
    vuCleanAdd(c, "  ", "&nbsp;&nbsp;");
    vuCleanAdd(c, "\r\n", "<br/>\n");
    vuCleanAdd(c, "\n", "<br/>\n");
    vuCleanAdd(c, "\r", "<br/>\n");
    return c;
  }();
  vuString out = nullptr;
  if (vuCleanToString(encoder, text, 0, &out) != VXEC_OK || out == nullptr) return nullptr;
  char *result = const_cast<char *>(vuStringGetCString(out));
  vuStringFree(out, true);
  return result;
}
