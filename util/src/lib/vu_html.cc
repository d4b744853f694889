/*
 * HTML sanitiser and HTML-to-text on HTML Tidy.
 *
 * Sanitising takes two Tidy passes. The first parses and repairs the input
 * and walks its tree, writing it back as HTML text without the dropped
 * elements and attributes and without comments, processing instructions,
 * CDATA and server sections; the second parses that text, which Tidy
 * repairs once more (the writer closes every non-empty element and leaves
 * the layout to Tidy), and serialises it as XHTML. That serialisation is
 * what the caller gets. The input itself comes back only when it is byte for
 * byte the same text: a browser reads some texts differently from Tidy (it
 * ends a comment at "<!-->", it merges the attributes of a misplaced "body"
 * into the real one), so "Tidy dropped nothing" does not make the input
 * safe. The plain text is built from the second tree's body.
 *
 * Tidy recurses once per nesting level and takes time growing with the
 * square of the depth, so a cheap scan bounds the nesting before Tidy sees
 * the text, and input nested deeper comes back with its mark-up escaped.
 * The walks over Tidy's trees keep their own stacks.
 *
 * The built-in name sets, the entity map and the encoder's cleaner are made
 * once, on first use, and only read afterwards.
 */
#include "vu_html.h"

#include <tidy/tidy.h>
#include <tidy/tidybuffio.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "vu_cleaner.h"
#include "vu_log.h"
#include "vu_status.h"
#include "vu_string.h"
#include "vu_type.h"
#include "vu_unicode.h"

namespace {

/* One list level of the plain text. */
constexpr char INDENT[] = "  ";
/* The plain text indents at most this many list levels; deeper lists line
 * up with the last of them. */
constexpr int kMaxIndentLevels = 8;

/* The nesting the scan before Tidy lets through. */
constexpr size_t kMaxDepth = 256;
/* Tidy adds elements of its own (a table's body and row, a list around a
 * stray item), so its tree may be a few times deeper than the scan counted;
 * a tree deeper than this is refused all the same. */
constexpr size_t kMaxTreeDepth = 4 * kMaxDepth;

constexpr const char *kDroppedTags[] = {"applet", "script", "object", "iframe", "noframes", "noscript"};
constexpr const char *kDroppedAttrs[] = {
    "onabort",   "onblur",      "onchange",    "onclick",    "ondblclick", "onerror",   "onfocus",   "onkeydown",
    "onkeypress", "onkeyup",    "onload",      "onmousedown", "onmousemove", "onmouseout", "onmouseover", "onmouseup",
    "onreset",   "onselect",    "onsubmit",    "onunload",   "javascript", "eval",      "script"};
/* Dropped as well with the built-in lists: plug-ins and frames that load
 * other documents, "base" that moves every relative address elsewhere, and
 * the foreign content of SVG and MathML, inside which a browser reads
 * "style" and CDATA as mark-up where Tidy keeps them as text. */
constexpr const char *kAlsoDroppedTags[] = {"embed", "frame", "frameset", "base", "svg", "math"};
/* A refresh or cookie set by a "meta" element. */
constexpr const char *kAlsoDroppedAttrs[] = {"http-equiv"};
/* Attributes whose value a browser loads or follows as an address. */
constexpr const char *kAddressAttrs[] = {"href",     "src",    "action", "formaction", "xlink:href", "srcset",
                                         "background", "poster", "data",   "cite",       "longdesc",   "lowsrc",
                                         "dynsrc",   "codebase", "usemap", "manifest",   "ping",       "profile"};
/* Elements without content or end tag. Tidy reads a stray "</br>" as one
 * more line break, so the writer leaves their end tags out. */
constexpr const char *kVoidElements[] = {"area", "base",  "basefont", "bgsound", "br",     "col",   "embed",
                                         "frame", "hr",   "img",      "input",   "keygen", "link",  "meta",
                                         "param", "source", "track",  "wbr"};
constexpr const char *kLineBreakers[] = {"br", "div", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "ol", "p", "tr", "ul"};

/* The nesting scan. The end tag of a block closes the elements of
 * kClosedByBlockEnd left open inside it, in Tidy as in browsers; other end
 * tags close only the innermost open element (Tidy opens the formatting
 * elements that an inline end tag crossed again after it, and opens "font"
 * again inside the next block, so neither is in the list). */
constexpr const char *kBlockEnds[] = {"address", "blockquote", "body", "center", "dd", "div",   "dl",    "dt",
                                      "form",    "h1",         "h2",   "h3",     "h4", "h5",    "h6",    "html",
                                      "li",      "ol",         "option", "p",    "pre", "select", "table", "tbody",
                                      "td",      "tfoot",      "th",   "thead",  "tr", "ul"};
constexpr const char *kClosedByBlockEnd[] = {
    "a",    "abbr",  "b",     "big",  "cite",  "code",     "dd",     "dfn",  "dt",     "em",    "i",
    "kbd",  "label", "li",    "mark", "nobr",  "optgroup", "option", "p",    "q",      "s",     "samp",
    "small", "span", "strike", "strong", "sub", "sup",     "tbody",  "td",   "tfoot",  "th",    "thead",
    "tr",   "tt",    "u",     "var"};
/* Start tags that close the open elements named beside them while one of
 * those is innermost, as often as it is. */
struct ImpliedEnd {
  const char *start;
  const char *closes[7];
};
constexpr ImpliedEnd kImpliedEnds[] = {
    {"p", {"p"}},
    {"li", {"li"}},
    {"dt", {"dt", "dd"}},
    {"dd", {"dt", "dd"}},
    {"td", {"td", "th"}},
    {"th", {"td", "th"}},
    {"tr", {"td", "th", "tr"}},
    {"option", {"option"}},
    {"a", {"a"}},
    {"thead", {"td", "th", "tr", "thead", "tbody", "tfoot"}},
    {"tbody", {"td", "th", "tr", "thead", "tbody", "tfoot"}},
    {"tfoot", {"td", "th", "tr", "thead", "tbody", "tfoot"}},
};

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

/* The built-in lists with the additions above, for names in lower case. */
vuSet builtInTags() {
  static vuSet set = [] {
    vuSet s = makeSet(kDroppedTags);
    for (const char *name : kAlsoDroppedTags) vuSetPutItem(s, name);
    return s;
  }();
  return set;
}

vuSet builtInAttrs() {
  static vuSet set = [] {
    vuSet s = makeSet(kDroppedAttrs);
    for (const char *name : kAlsoDroppedAttrs) vuSetPutItem(s, name);
    return s;
  }();
  return set;
}

vuSet addressAttrs() {
  static vuSet set = makeSet(kAddressAttrs);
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

std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool startsWithIgnoringCase(std::string_view text, size_t at, std::string_view prefix) {
  return at <= text.size() && text.size() - at >= prefix.size() &&
         equalsIgnoringCase(text.substr(at, prefix.size()), prefix);
}

template <size_t N>
bool oneOf(std::string_view name, const char *const (&names)[N]) {
  return std::any_of(std::begin(names), std::end(names), [name](const char *n) { return equalsIgnoringCase(name, n); });
}

/* --- Nesting scan ------------------------------------------------------------ */

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/* Counts the nesting of a text cheaply and from above: whatever Tidy may read
 * as mark-up opens a level, and only what it surely reads as an end tag closes
 * one. Where Tidy may see text instead of mark-up (quoted values, processing
 * instructions, declarations, CDATA and server sections), start tags
 * still count and never close, and end tags do not count; these stretches
 * are read to their latest possible end. Comments are the exception: Tidy
 * ends them at the first "-->" and at nothing else, and their content is
 * skipped. An end tag closes the innermost open element of its name only when
 * everything inside that one is closed by the end tag as well; elsewhere Tidy
 * may ignore it (a "</div>" inside a table) and so does the scan. */
class NestingScan {
 public:
  NestingScan(std::string_view html, size_t limit) : html_(html), limit_(limit) {}

  /* The deepest nesting found, or the first count above the limit. */
  size_t run() {
    size_t at = 0;
    while (at < html_.size() && deepest_ <= limit_) at = step(at);
    return deepest_;
  }

 private:
  /* Reads from `at` past the next mark-up; gives where to go on. */
  size_t step(size_t at) {
    const size_t lt = html_.find('<', at);
    if (lt == std::string_view::npos || lt + 1 >= html_.size()) return html_.size();
    const char c = html_[lt + 1];
    if (html_.compare(lt, 4, "<!--") == 0) {
      const size_t end = html_.find("-->", lt + 4);
      return end == std::string_view::npos ? html_.size() : end + 3;
    }
    if (startsWithIgnoringCase(html_, lt, "<![cdata[")) return hiddenUntil(lt + 9, "]]>");
    if (startsWithIgnoringCase(html_, lt, "<?php")) return hiddenUntil(lt + 5, "?>");
    if (c == '!' || c == '?') return hiddenUntil(lt + 2, ">");
    if (c == '%') return hiddenUntil(lt + 2, "%>");
    if (c == '#') return hiddenUntil(lt + 2, "#>");
    if (c == '/' && lt + 2 < html_.size() && isAsciiLetter(html_[lt + 2])) return endTag(lt + 2);
    if (isAsciiLetter(c)) return startTag(lt + 1);
    return lt + 1;
  }

  size_t nameEnd(size_t at) const {
    while (at < html_.size() && !isHtmlSpace(html_[at]) && html_[at] != '/' && html_[at] != '>' && html_[at] != '<')
      ++at;
    return at;
  }

  /* A stretch that Tidy may read as text up to `terminator`, quoted runs
   * inside it included. */
  size_t hiddenUntil(size_t at, std::string_view terminator) {
    while (at < html_.size()) {
      const char c = html_[at];
      if (c == '"' || c == '\'') {
        at = quoted(at);
        continue;
      }
      if (html_.compare(at, terminator.size(), terminator) == 0) return at + terminator.size();
      countHiddenStart(at);
      ++at;
    }
    return at;
  }

  /* A quoted run from its opening quote; gives the position after it. */
  size_t quoted(size_t open) {
    const size_t close = html_.find(html_[open], open + 1);
    const size_t end = close == std::string_view::npos ? html_.size() : close;
    for (size_t at = open + 1; at < end; ++at) countHiddenStart(at);
    return close == std::string_view::npos ? html_.size() : close + 1;
  }

  void countHiddenStart(size_t at) {
    if (html_[at] != '<' || at + 1 >= html_.size() || !isAsciiLetter(html_[at + 1])) return;
    hidden_ += 1 + fonts_ + hiddenFonts_;
    if (startsWithIgnoringCase(html_, at + 1, "font")) ++hiddenFonts_;
    note();
  }

  size_t endTag(size_t nameAt) {
    const std::string_view name = html_.substr(nameAt, nameEnd(nameAt) - nameAt);
    /* Tidy ends an end tag at the first ">", quotes or not. */
    const size_t gt = html_.find('>', nameAt);
    const size_t end = gt == std::string_view::npos ? html_.size() : gt;
    for (size_t at = nameAt; at < end; ++at) countHiddenStart(at);
    const bool block = oneOf(name, kBlockEnds);
    for (size_t k = open_.size(); k-- > 0;) {
      if (equalsIgnoringCase(open_[k].name, name)) {
        while (open_.size() > k) pop();
        break;
      }
      if (!block || !oneOf(open_[k].name, kClosedByBlockEnd)) break;
    }
    return gt == std::string_view::npos ? html_.size() : gt + 1;
  }

  size_t startTag(size_t nameAt) {
    const size_t afterName = nameEnd(nameAt);
    const std::string_view name = html_.substr(nameAt, afterName - nameAt);
    /* The attributes up to the closing ">". A quote anywhere starts a quoted
     * run, also where Tidy and browsers would take it as a character of an
     * unquoted value: the run can only hide end tags, never start tags. */
    enum class At { Attribute, ValueStart, Unquoted } state = At::Attribute;
    bool sawLessThan = false;
    /* "/>" closes the element only after the name, a space or a quoted
     * value; "<u y/>" is an attribute "y/" to Tidy. */
    bool slashCloses = true;
    bool afterSeparator = true;
    size_t at = afterName;
    while (at < html_.size() && html_[at] != '>') {
      const char c = html_[at];
      if (c == '"' || c == '\'') {
        at = quoted(at);
        state = At::Attribute;
        afterSeparator = true;
        continue;
      }
      if (c == '/') slashCloses = afterSeparator && state != At::Unquoted;
      afterSeparator = isHtmlSpace(c);
      if (isHtmlSpace(c)) {
        if (state == At::Unquoted) state = At::Attribute;
      } else if (c == '=' && state == At::Attribute) {
        state = At::ValueStart;
      } else if (state == At::ValueStart) {
        state = At::Unquoted;
      }
      sawLessThan = sawLessThan || c == '<';
      countHiddenStart(at);
      ++at;
    }
    /* Tidy ends a tag at a "<" between its attributes, before any "/>". */
    const bool selfClosed = at < html_.size() && at > afterName && html_[at - 1] == '/' && slashCloses && !sawLessThan;
    if (!selfClosed && !inSet(voidElements(), asciiLower(name).c_str())) {
      while (!open_.empty() && closedBy(open_.back().name, name)) pop();
      push(name);
    }
    return at < html_.size() ? at + 1 : at;
  }

  static bool closedBy(std::string_view open, std::string_view start) {
    for (const ImpliedEnd &end : kImpliedEnds) {
      if (!equalsIgnoringCase(start, end.start)) continue;
      for (const char *name : end.closes)
        if (name != nullptr && equalsIgnoringCase(open, name)) return true;
      return false;
    }
    return false;
  }

  /* Tidy opens every "font" left open again inside each element that starts
   * within it, so a run of unclosed fonts with blocks between them nests with
   * the square of its length: an element counts once more for each open font
   * below it. */
  void push(std::string_view name) {
    const bool font = equalsIgnoringCase(name, "font");
    const size_t weight = font ? 1 : 1 + fonts_ + hiddenFonts_;
    open_.push_back({name, weight});
    depth_ += weight;
    if (font) ++fonts_;
    note();
  }

  void pop() {
    depth_ -= open_.back().weight;
    if (equalsIgnoringCase(open_.back().name, "font")) --fonts_;
    open_.pop_back();
  }

  void note() { deepest_ = std::max(deepest_, depth_ + hidden_); }

  std::string_view html_;
  size_t limit_;
  struct Open {
    std::string_view name;
    size_t weight;
  };
  std::vector<Open> open_;
  size_t depth_ = 0;   /* the weights of open_ */
  size_t fonts_ = 0;   /* the fonts in open_ */
  size_t hiddenFonts_ = 0;
  size_t hidden_ = 0;  /* start tags in stretches that may be text, weighted; never closed */
  size_t deepest_ = 0;
};

/* --- Attribute values that are addresses --------------------------------------- */

/* Numeric character references with or without their ";", as browsers read
 * them in attribute values; other text unchanged. */
std::string decodeNumericRefs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&' || i + 2 >= text.size() || text[i + 1] != '#') {
      out += text[i++];
      continue;
    }
    const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
    size_t j = i + (hex ? 3 : 2);
    const size_t digits = j;
    unsigned long number = 0;
    while (j < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[j]))
                                   : std::isdigit(static_cast<unsigned char>(text[j])))) {
      const char c = text[j++];
      const unsigned d = std::isdigit(static_cast<unsigned char>(c)) ? unsigned(c - '0')
                                                                       : unsigned(std::tolower(c) - 'a' + 10);
      number = std::min(number * (hex ? 16 : 10) + d, 0x110000ul);
    }
    if (j == digits) {
      out += text[i++];
      continue;
    }
    if (j < text.size() && text[j] == ';') ++j;
    /* Only the ASCII that a scheme is made of matters here. */
    out += number < 0x80 ? static_cast<char>(number) : '?';
    i = j;
  }
  return out;
}

/* True when a browser would run the address or load a document from it:
 * "javascript:", "vbscript:" and "livescript:" addresses, and "data:" other
 * than raster images. Browsers drop spaces and control characters around an
 * address and tabs and line feeds inside it, and read the scheme in any case;
 * every one of those characters is dropped before the comparison. */
bool unsafeAddress(std::string_view address) {
  std::string scheme;
  for (const char c : address) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) continue;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme.size() >= 16) break;
  }
  auto starts = [&scheme](std::string_view prefix) { return scheme.compare(0, prefix.size(), prefix) == 0; };
  if (starts("javascript:") || starts("vbscript:") || starts("livescript:")) return true;
  return starts("data:") && !(starts("data:image/") && !starts("data:image/svg"));
}

/* The value as Tidy hands it out and decoded once more, each address of a
 * candidate list ("srcset") on its own. */
bool unsafeAddressValue(std::string_view value, bool candidateList) {
  const std::string decoded = vu::html::decodeCharRefs(decodeNumericRefs(value));
  for (const std::string_view text : {value, std::string_view(decoded)}) {
    if (!candidateList) {
      if (unsafeAddress(text)) return true;
      continue;
    }
    size_t from = 0;
    while (from <= text.size()) {
      const size_t comma = std::min(text.find(',', from), text.size());
      if (unsafeAddress(text.substr(from, comma - from))) return true;
      from = comma + 1;
    }
  }
  return false;
}

/* What one sanitising call drops: own sets of names compared exactly, or the
 * built-in lists, compared in any case, with every "on..." attribute and the
 * unsafe addresses besides. */
struct Policy {
  vuSet tags = nullptr;
  vuSet attrs = nullptr;

  bool dropsTag(const char *name) const {
    if (tags != nullptr) return inSet(tags, name);
    return inSet(builtInTags(), asciiLower(name).c_str());
  }

  bool dropsAttr(const char *name, const char *value) const {
    if (attrs != nullptr) return inSet(attrs, name);
    const std::string lower = asciiLower(name);
    if (lower.compare(0, 2, "on") == 0 || inSet(builtInAttrs(), lower.c_str())) return true;
    return value != nullptr && inSet(addressAttrs(), lower.c_str()) && unsafeAddressValue(value, lower == "srcset");
  }
};

/* --- Tidy ---------------------------------------------------------------------- */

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
  std::string_view view() const { return size() > 0 ? std::string_view(data(), size()) : std::string_view(); }
};

/* The working record of one sanitising call. */
struct parseCtx {
  TidyDoc doc = nullptr;
  Buffer pass1;
  Buffer txt;
  const Policy *policy = nullptr;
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
    const char *ref = *p == '"'   ? "&quot;"
                      : *p == '&' ? "&amp;"
                      : *p == '<' ? "&lt;"
                      : *p == '>' ? "&gt;"
                                  : nullptr;
    if (ref == nullptr) continue;
    out.append(run, static_cast<size_t>(p - run));
    out.append(ref);
    run = p + 1;
  }
  out.append(run);
}

void writeStartTag(parseCtx &ctx, TidyNode node, const char *name) {
  ctx.pass1.append("<");
  ctx.pass1.append(name);
  for (TidyAttr attr = tidyAttrFirst(node); attr != nullptr; attr = tidyAttrNext(attr)) {
    const char *attrName = tidyAttrName(attr);
    if (attrName == nullptr || *attrName == '\0') continue;
    const char *value = tidyAttrValue(attr);
    if (ctx.policy->dropsAttr(attrName, value)) {
      ctx.didExclude = true;
      VU_LOG(VU_LOG_DBUG, "excluding '%s' attribute", attrName);
      continue;
    }
    ctx.pass1.append(" ");
    ctx.pass1.append(attrName);
    if (value != nullptr) {
      ctx.pass1.append("=\"");
      appendAttrValue(ctx.pass1, value);
      ctx.pass1.append("\"");
    }
  }
  ctx.pass1.append(">\n");
  if (std::strcmp(name, "head") == 0) ctx.pass1.append("<meta charset=\"utf-8\" />\n");
}

/* Writes the tree below `root` into pass1 without what the policy drops.
 * Only elements, text and the document type are written: comments,
 * processing instructions, CDATA and server sections are read differently by
 * Tidy and by browsers, and are left out with whatever they hold. */
vu::Status filterTags(parseCtx &ctx, TidyNode root) {
  struct Level {
    TidyNode next;       /* the next child to write */
    const char *endTag;  /* the element's name, to close it; NULL: nothing */
  };
  std::vector<Level> levels{{tidyGetChild(root), nullptr}};
  while (!levels.empty()) {
    const TidyNode child = levels.back().next;
    if (child == nullptr) {
      if (const char *name = levels.back().endTag; name != nullptr) {
        ctx.pass1.append("</");
        ctx.pass1.append(name);
        ctx.pass1.append(">\n");
      }
      levels.pop_back();
      continue;
    }
    levels.back().next = tidyGetNext(child);
    const TidyNodeType type = tidyNodeGetType(child);
    if (type == TidyNode_DocType) {
      ctx.pass1.append("<!DOCTYPE html>\n");
    } else if (isElement(type)) {
      const char *name = tidyNodeGetName(child);
      if (name == nullptr) name = "";
      if (ctx.policy->dropsTag(name)) {
        ctx.didExclude = true;
        VU_LOG(VU_LOG_DBUG, "excluding '%s' tag", name);
        continue;
      }
      writeStartTag(ctx, child, name);
      levels.push_back({tidyGetChild(child), inSet(voidElements(), name) ? nullptr : name});
      if (levels.size() > kMaxTreeDepth)
        return vu::failure(VXEC_LIMIT_REACHED_OR_EXCEEDED, VU_LOG_WARN, "HTML nested deeper than %zu levels",
                       kMaxTreeDepth);
    } else if (type == TidyNode_Text) {
      Buffer text;
      if (tidyNodeGetText(ctx.doc, child, &text.buf)) ctx.pass1.append(text.buf);
    } else {
      ctx.didExclude = true;
    }
  }
  return {};
}

void writeIndent(parseCtx &ctx) {
  for (int level = 0; level < std::min(ctx.indent, kMaxIndentLevels); ++level) ctx.txt.append(INDENT);
}

void endLine(parseCtx &ctx) {
  if (ctx.lineStarted) ctx.txt.append("\n");
  ctx.lineStarted = false;
}

/* Appends the plain text of the tree below `body`. */
void filterText(parseCtx &ctx, TidyNode body) {
  enum class Leaving { Nothing, Block, List, Item };
  struct Level {
    TidyNode next;
    Leaving leaving; /* what ends with the element */
  };
  std::vector<Level> levels{{tidyGetChild(body), Leaving::Nothing}};
  while (!levels.empty()) {
    const TidyNode child = levels.back().next;
    if (child == nullptr) {
      const Leaving leaving = levels.back().leaving;
      levels.pop_back();
      if (leaving != Leaving::Nothing) endLine(ctx);
      if (leaving == Leaving::List) --ctx.indent;
      continue;
    }
    levels.back().next = tidyGetNext(child);
    const TidyNodeType type = tidyNodeGetType(child);
    if (isElement(type)) {
      const char *name = tidyNodeGetName(child);
      Leaving leaving = Leaving::Nothing;
      if (inSet(lineBreakers(), name)) {
        const bool list = std::strcmp(name, "ul") == 0 || std::strcmp(name, "ol") == 0;
        endLine(ctx);
        if (list) ++ctx.indent;
        leaving = list ? Leaving::List : Leaving::Block;
      } else if (name != nullptr && std::strcmp(name, "li") == 0) {
        if (!ctx.lineStarted) {
          ctx.lineStarted = true;
          writeIndent(ctx);
        }
        ctx.txt.append("*");
        leaving = Leaving::Item;
      }
      levels.push_back({tidyGetChild(child), leaving});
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
    }
    levels.push_back({tidyGetChild(child), Leaving::Nothing});
  }
}

alloc_chars copyOut(std::string_view text) {
  auto *out = static_cast<char *>(vuMallocSize(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out;
}

/* The text with every character of mark-up replaced by its reference. */
std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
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
bool parse(TidyDoc doc, std::string_view html) {
  TidyBuffer in;
  tidyBufInit(&in);
  tidyBufAttach(&in, reinterpret_cast<byte *>(const_cast<char *>(html.data())), static_cast<uint>(html.size()));
  const bool ok = tidyParseBuffer(doc, &in) >= 0 && tidyCleanAndRepair(doc) >= 0 && tidyRunDiagnostics(doc) >= 0;
  tidyBufDetach(&in);
  return ok;
}

/* The sanitised serialisation of `html` into `out` and, when `text` is given,
 * the plain text of its body. */
vu::Status sanitise(std::string_view html, const Policy &policy, std::string &out, std::string *text) {
  if (html.size() >= UINT_MAX)
    return vu::failure(VXEC_LIMIT_REACHED_OR_EXCEEDED, VU_LOG_WARN, "HTML of %zu bytes is too long", html.size());
  if (vu::html::nestingDepth(html, kMaxDepth) > kMaxDepth)
    return vu::failure(VXEC_LIMIT_REACHED_OR_EXCEEDED, VU_LOG_WARN, "HTML nested deeper than %zu levels", kMaxDepth);
  parseCtx ctx;
  ctx.policy = &policy;
  {
    Buffer errors; /* Tidy's messages, not wanted */
    TidyDocPtr first = newDoc(&errors.buf);
    tidyOptSetBool(first.get(), TidyMuteShow, yes);
    if (!parse(first.get(), html)) return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "Tidy could not parse the HTML");
    ctx.doc = first.get();
    if (vu::Status status = filterTags(ctx, tidyGetRoot(first.get())); !status.ok()) return status;
    ctx.doc = nullptr;
  }

  Buffer errors;
  TidyDocPtr second = newDoc(&errors.buf);
  tidyOptSetInt(second.get(), TidyIndentContent, TidyAutoState);
  if (!parse(second.get(), ctx.pass1.view()))
    return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "Tidy could not parse the cleaned HTML");
  ctx.doc = second.get();

  if (text != nullptr) {
    VU_LOG(VU_LOG_DBUG, "providing plain text");
    ctx.lineStarted = false;
    ctx.indent = -1;
    if (TidyNode body = tidyGetBody(second.get()); body != nullptr) filterText(ctx, body);
    text->assign(ctx.txt.view());
  }

  Buffer saved;
  if (const int rc = tidySaveBuffer(second.get(), &saved.buf); rc < 0)
    return vu::failure(VXEC_GENERAL, VU_LOG_CRIT, "Failed saving output: %d", rc);
  out.assign(saved.view());
  return {};
}

}  // namespace

namespace vu::html {

size_t nestingDepth(std::string_view html, size_t limit) { return NestingScan(html, limit).run(); }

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
  const Policy policy{excludeTags, excludeAttrs};
  const std::string_view input(html);
  std::string cleaned;
  std::string text;
  const vu::Status status = sanitise(input, policy, cleaned, plainTxt != nullptr ? &text : nullptr);
  if (!status.ok()) {
    /* Never the input itself: it may hold what a browser runs. */
    vuSetError("%s", status.reason.c_str());
    VU_LOG(status.level, "%s: the HTML is given back escaped", status.reason.c_str());
    if (htmlCopy == nullptr) return nullptr;
    *htmlCopy = copyOut(escapeMarkup(input));
    return *htmlCopy;
  }
  if (plainTxt != nullptr) *plainTxt = text.empty() ? nullptr : copyOut(text);
  if (cleaned == input) {
    VU_LOG(VU_LOG_DBUG, "return unchanged");
    return html;
  }
  if (htmlCopy == nullptr) {
    vuSetError("The sanitised HTML differs from the input and no copy was asked for");
    VU_LOG(VU_LOG_DBUG, "no place for the cleaned html");
    return nullptr;
  }
  *htmlCopy = copyOut(cleaned);
  VU_LOG(VU_LOG_DBUG, "return cleaned html");
  return *htmlCopy;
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
