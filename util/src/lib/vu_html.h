/*
 * HTML sanitiser and HTML-to-text: makes HTML mail bodies safe and readable.
 *
 * The sanitiser parses HTML with HTML Tidy, writes the tree back without
 * dangerous elements (script, applet, object, embed, iframe, frames, noframes,
 * noscript, base, svg, math, and everything inside them), event-handler
 * attributes (every "on..."), "http-equiv", addresses that run script or load
 * documents ("javascript:", "vbscript:", "data:" other than images), comments
 * and processing instructions, and lets Tidy repair the result into XHTML.
 * The same parse gives a plain text version of the body: block elements break
 * lines, list items start with "*" and nested lists are indented (up to eight
 * levels), character references are decoded. The mail builder takes the
 * plain-text alternative of an HTML mail from here; the engine tests a mail
 * body with vuHtmlTestFor first. Sanitised HTML is shown in pages that can
 * call native functions: the input itself is never handed back unless it is
 * exactly the sanitised text.
 *
 * When Tidy fails, or the input is nested deeper than 256 levels, the input
 * comes back with all its mark-up escaped, the last error says why, and the
 * plain text is not made. Any thread may call at any time.
 */
#ifndef VU_HTML_H
#define VU_HTML_H

#include <stdbool.h>

#include "vu_base.h"
#include "vu_map.h"

#ifdef __cplusplus
extern "C" {
#endif

/* vuHtmlSanitizeCustom with the built-in lists of dropped elements and
 * attributes. */
perm_chars vuHtmlSanitize(perm_chars html, alloc_chars *htmlCopy, alloc_chars *plainTxt);

/* Sanitises `html` with the element names of `excludeTags` and the attribute
 * names of `excludeAttrs` (sets of texts, compared exactly; NULL takes the
 * built-in list with the additions above, compared in any case).
 *  - Returns `html` itself when it is byte for byte its own sanitised text;
 *    otherwise the sanitised text, which is stored in *htmlCopy and belongs
 *    to the caller (free()), or NULL when htmlCopy is NULL (the last error
 *    says so).
 *  - *plainTxt (when given) receives new plain text of the body, NULL when
 *    the body has no text.
 *  - When Tidy fails or the nesting is too deep: the input with its mark-up
 *    escaped in *htmlCopy (NULL without htmlCopy), *plainTxt untouched, the
 *    reason in the last error.
 * NULL html gives NULL. Attribute values are written back escaped, so a value
 * can never close its quotes and open an attribute of its own. */
perm_chars vuHtmlSanitizeCustom(perm_chars html, alloc_chars *htmlCopy, alloc_chars *plainTxt, vuSet excludeTags,
                                vuSet excludeAttrs);

/* True when `content` looks like an HTML document: "<html" (any case) within
 * its first 200 bytes and "</html>" (any case) within its last 20. NULL is
 * false. */
bool vuHtmlTestFor(trans_chars content);

/* The text made safe for HTML, in new memory: "&", "<" and ">" become
 * references, two spaces become "&nbsp;&nbsp;", and each line break (CR LF,
 * LF or CR) becomes "<br/>" and a line feed. NULL gives NULL. */
alloc_chars vuHtmlEncodeText(trans_chars text);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

namespace vu::html {

/* Decodes the character references of a text piece: "&#" decimal ";" and
 * "&#x" hex ";" up to 65533 as one UTF-16 unit, and the named references of
 * HTML5 that end in ";". Anything else is copied unchanged. */
std::string decodeCharRefs(std::string_view text);

/* How deep `html` nests, counted from above without parsing: what Tidy could
 * read as a start tag opens a level, only a sure end tag closes one. Stops
 * counting once the depth passes `limit` and gives that count. */
size_t nestingDepth(std::string_view html, size_t limit);

}  // namespace vu::html
#endif

#endif
