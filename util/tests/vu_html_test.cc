/*
 * Checks the recognition of HTML, its sanitising into a cleaned copy and a plain text, the
 * decoding of character references, the encoding of text and the measure of nesting depth.
 * Sanitised output is searched for known strings, and for hostile input it is also read again by a
 * small tokenizer in this test, which works the way a browser does and lists what should have been
 * dropped. The sanitiser hands back a pointer to either its input or a new copy; the copy and the
 * plain text belong to the caller, and a small holder frees them. Several tests feed a cleaned
 * copy back in and expect the very same pointer, so the first holder must outlive the second call.
 */
#include "vu_html.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vu_map.h"
#include "vu_type.h"

namespace {

/* The outputs of one sanitising call, freed at the end of the test. */
struct Sanitized {
  // Borrowed, so the destructor leaves it alone: it points at the input or at `copy`, and freeing
  // it too would release the copy twice.
  perm_chars result = nullptr;
  alloc_chars copy = nullptr;
  alloc_chars text = nullptr;
  ~Sanitized() {
    std::free(copy);
    std::free(text);
  }
  // A missing text is shown as "(null)", which keeps it apart from an empty one and avoids
  // building a string from a null pointer.
  std::string plain() const { return text != nullptr ? text : "(null)"; }
};

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast matters because tolower is undefined for negative values, which is what bytes above
  // 0x7f are where char is signed.
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/* What a browser reads from an attribute value: character references decoded
 * (numeric ones also without ";"), then the characters it drops from an
 * address before its scheme. */
std::string addressAsBrowserReadsIt(std::string_view value) {
  // Numeric references are decoded here first, because decodeCharRefs leaves those without ";" or
  // with a capital X as they are, while a browser accepts them. "&#x6A&#x61vascript" thus becomes
  // "javascript". Named ones are left to decodeCharRefs below.
  std::string numeric;
  for (size_t i = 0; i < value.size();) {
    if (value.compare(i, 2, "&#") == 0) {
      const bool hex = i + 2 < value.size() && (value[i + 2] == 'x' || value[i + 2] == 'X');
      size_t j = i + (hex ? 3 : 2);
      unsigned long n = 0;
      const size_t first = j;
      while (j < value.size() && (hex ? std::isxdigit(static_cast<unsigned char>(value[j]))
                                      : std::isdigit(static_cast<unsigned char>(value[j])))) {
        // Capping the value one past the last code point keeps a long row of digits from
        // overflowing. Base 16 reads a single decimal digit just as well.
        n = std::min(n * (hex ? 16 : 10) + std::stoul(std::string(1, value[j]), nullptr, 16), 0x110000ul);
        ++j;
      }
      if (j > first) {
        // The schemes looked for are plain ASCII, so any other character may become "?" without
        // hiding a match.
        numeric += n < 0x80 ? static_cast<char>(n) : '?';
        i = j < value.size() && value[j] == ';' ? j + 1 : j;
        continue;
      }
    }
    numeric += value[i++];
  }
  std::string address;
  // Spaces and control characters go wherever they stand, not only at the front: "JaVa\nScRiPt:"
  // comes out as "javascript:".
  for (const char c : vu::html::decodeCharRefs(numeric))
    if (static_cast<unsigned char>(c) > 0x20 && c != 0x7f) address += static_cast<char>(std::tolower(c));
  return address;
}

/* Reads HTML the way a browser's tokenizer does, far enough to list what the
 * sanitiser must never let through. Gives one line per finding. */
std::vector<std::string> forbiddenIn(std::string_view html) {
  static const char *const kElements[] = {"script", "applet", "object", "embed", "iframe", "frame", "frameset",
                                          "noframes", "noscript", "base", "svg", "math"};
  // After the start tag of one of these, a browser takes everything up to the matching end tag as
  // text. Elements such as "title" are on this list alone: they may appear, but tags inside them
  // are not tags.
  static const char *const kRawText[] = {"style", "xmp", "iframe", "noembed", "noframes", "noscript",
                                         "script", "textarea", "title"};
  static const char *const kAddresses[] = {"href", "src", "action", "formaction", "xlink:href", "srcset",
                                           "background", "poster", "data"};
  std::vector<std::string> found;
  auto isOneOf = [](const std::string &name, const auto &names) {
    return std::any_of(std::begin(names), std::end(names), [&](const char *n) { return name == n; });
  };
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    // A comment is taken to end at the first ">", so in "<!--><script>" the script is still looked
    // at. Only a doctype, nine characters with its "<!", passes without a finding.
    if (html.compare(i, 4, "<!--") == 0 || html.compare(i, 2, "<?") == 0 || html.compare(i, 2, "<!") == 0) {
      if (lower(html.substr(i, 9)) != "<!doctype") found.push_back("comment or declaration at " + std::to_string(i));
      i = html.find('>', i + 2);
      if (i == std::string_view::npos) break;
      continue;
    }
    const bool end = i + 1 < html.size() && html[i + 1] == '/';
    size_t j = i + (end ? 2 : 1);
    // A "<" without a letter behind it is text. Moving on by one character lets the search find a
    // real tag right after it.
    if (j >= html.size() || !std::isalpha(static_cast<unsigned char>(html[j]))) {
      ++i;
      continue;
    }
    size_t k = j;
    while (k < html.size() && !std::isspace(static_cast<unsigned char>(html[k])) && html[k] != '/' && html[k] != '>')
      ++k;
    const std::string name = lower(html.substr(j, k - j));
    if (!end && isOneOf(name, kElements)) found.push_back("element " + name);
    /* Attributes: name [= value], the value quoted or not. */
    while (k < html.size() && html[k] != '>') {
      // A slash separates attributes as a space does, which is how the handler in "<a/onclick=..."
      // is found.
      if (std::isspace(static_cast<unsigned char>(html[k])) || html[k] == '/') {
        ++k;
        continue;
      }
      // Starting one past k makes sure that the loop moves on even where an attribute begins with
      // "=".
      size_t n = k + 1;
      while (n < html.size() && !std::isspace(static_cast<unsigned char>(html[n])) && html[n] != '/' &&
             html[n] != '>' && html[n] != '=')
        ++n;
      const std::string attr = lower(html.substr(k, n - k));
      std::string value;
      while (n < html.size() && std::isspace(static_cast<unsigned char>(html[n]))) ++n;
      if (n < html.size() && html[n] == '=') {
        ++n;
        while (n < html.size() && std::isspace(static_cast<unsigned char>(html[n]))) ++n;
        if (n < html.size() && (html[n] == '"' || html[n] == '\'')) {
          // A quote that is not closed takes the rest of the text as its value, so the scan ends
          // there instead of guessing at tags inside it.
          const size_t close = html.find(html[n], n + 1);
          value = html.substr(n + 1, (close == std::string_view::npos ? html.size() : close) - n - 1);
          n = close == std::string_view::npos ? html.size() : close + 1;
        } else {
          const size_t from = n;
          while (n < html.size() && !std::isspace(static_cast<unsigned char>(html[n])) && html[n] != '>') ++n;
          // An unquoted value ends at a space or ">" but not at "/", so the slashes of an address
          // stay part of it.
          value = html.substr(from, n - from);
        }
      }
      k = n;
      // The prefix catches any event handler, including ones nobody listed, such as
      // "onanimationstart".
      if (attr.compare(0, 2, "on") == 0 || attr == "http-equiv") found.push_back("attribute " + attr);
      if (isOneOf(attr, kAddresses)) {
        // The scheme is searched in the whole value, not just at its start, because a srcset holds
        // several addresses: in "a.png 1x, javascript:alert(1) 2x" the second is the bad one.
        const std::string address = addressAsBrowserReadsIt(value);
        for (const char *scheme : {"javascript:", "vbscript:", "data:text", "data:image/svg"})
          if (address.find(scheme) != std::string::npos) found.push_back(attr + "=" + value);
      }
    }
    i = k;
    if (!end && isOneOf(name, kRawText)) {
      // Jumps to the element's own end tag; without one the rest of the document is text and there
      // is nothing more to find.
      const size_t close = lower(html.substr(i)).find("</" + name);
      if (close == std::string::npos) break;
      i += close;
    }
  }
  return found;
}

// Comparing the joined findings with "" makes a failing check print all of them at once.
std::string joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "; ";
  return text;
}

TEST(HtmlTestFor, LooksForTheHtmlTagsNearBothEnds) {
  struct Case {
    std::string content;
    bool html;
  };
  const std::string page = "<html><body>x</body></html>";
  // The start tag has to lie within the first 200 bytes: 195 spaces and the five of "<html" just
  // fit. At the other end "</html>" has seven bytes, so 13 line breaks keep it within the last 20,
  // and a 14th pushes it out.
  const Case cases[] = {
      {"<HTML><body>x</body></HTML>", true},
      {std::string(195, ' ') + page, true},  /* "<html" ends at byte 200 */
      {std::string(200, ' ') + page, false}, /* starts at byte 200 */
      {page + std::string(13, '\n'), true},
      {page + std::string(14, '\n'), false},
      {"Dear friend,\nsee you.", false},
      {"<html> without an end", false},
  };
  // The size is printed instead of the content, which is mostly blanks.
  for (const Case &c : cases) EXPECT_EQ(vuHtmlTestFor(c.content.c_str()), c.html) << c.content.size();
  EXPECT_FALSE(vuHtmlTestFor(nullptr));
}

TEST(HtmlSanitize, DropsScriptsAndEventHandlersAndGivesThePlainText) {
  const char *html = "<html><body onload=\"x()\"><p onclick=\"y()\" class=\"c\">Hi</p>"
                     "<script>a()</script><noscript>no</noscript></body></html>";
  Sanitized s;
  s.result = vuHtmlSanitize(html, &s.copy, &s.text);
  // A null copy must stop the test here, since a string is built from it next.
  ASSERT_NE(s.copy, nullptr);
  EXPECT_EQ(s.result, s.copy);
  const std::string copy = s.copy;
  for (const char *gone : {"script", "a()", "onload", "onclick", "noscript"})
    EXPECT_EQ(copy.find(gone), std::string::npos) << gone << " in " << copy;
  EXPECT_NE(copy.find("class=\"c\""), std::string::npos) << copy;
  EXPECT_NE(copy.find("<p"), std::string::npos);
  // The end of the paragraph gives the line break. Neither the script's code nor the text of
  // "noscript" may show up in the plain text.
  EXPECT_EQ(s.plain(), "Hi\n");

  /* The cleaned copy has nothing left to drop: it comes back as it is. */
  Sanitized again;
  // Feeding the result back tests that sanitising is stable: the same pointer comes back and no
  // copy is made.
  again.result = vuHtmlSanitize(s.copy, &again.copy, &again.text);
  EXPECT_EQ(again.result, s.copy);
  EXPECT_EQ(again.copy, nullptr);
}

TEST(HtmlSanitize, InputComesBackOnlyWhenItIsItsOwnSanitisedText) {
  /* Nothing to drop, but Tidy writes a whole document: the caller gets that. */
  const char *html = "<p>a &amp; b</p>";
  Sanitized s;
  s.result = vuHtmlSanitize(html, &s.copy, &s.text);
  ASSERT_NE(s.copy, nullptr);
  EXPECT_EQ(s.result, s.copy);
  EXPECT_NE(std::string(s.copy).find("<p>a &amp; b</p>"), std::string::npos) << s.copy;
  EXPECT_EQ(s.plain(), "a & b\n");

  /* The sanitised text is its own sanitised text: it comes back as it is. */
  Sanitized again;
  again.result = vuHtmlSanitize(s.copy, &again.copy, &again.text);
  EXPECT_EQ(again.result, s.copy);
  EXPECT_EQ(again.copy, nullptr);
  EXPECT_EQ(again.plain(), "a & b\n");

  /* Without a place for the copy there is nothing safe to return. */
  vuClearError();
  // The error was cleared just before, so the message that is checked next must come from this
  // call.
  EXPECT_EQ(vuHtmlSanitize(html, nullptr, nullptr), nullptr);
  EXPECT_STRNE(vuLastError(), "");
  // Input that is already in its final form needs no copy, so it is returned even without a place
  // for one.
  EXPECT_EQ(vuHtmlSanitize(s.copy, nullptr, nullptr), s.copy);

  Sanitized noText;
  // Asking for the text alone works independently of the copy. Here both are null for different
  // reasons: nothing is left to give as text, and the changed document has nowhere to go.
  noText.result = vuHtmlSanitize("<html><body><script>x()</script></body></html>", nullptr, &noText.text);
  EXPECT_EQ(noText.text, nullptr) << "a body without text gives no plain text";
  EXPECT_EQ(noText.result, nullptr);

  EXPECT_EQ(vuHtmlSanitize(nullptr, &s.copy, &s.text), nullptr);
}

TEST(HtmlSanitize, AnAttributeValueCannotBringBackADroppedAttribute) {
  /* Single quotes hold a value with double quotes in it; written back between
   * double quotes unescaped it would become an onclick attribute. */
  const char *html = "<html><body><p title='x\" onclick=\"f()' alt=\"a &amp; b &lt;c\">t</p>"
                     "<script>s()</script></body></html>";
  Sanitized s;
  s.result = vuHtmlSanitize(html, &s.copy, nullptr);
  ASSERT_NE(s.copy, nullptr);
  const std::string copy = s.copy;
  // The search includes a real quote. The words "onclick=" may well survive inside the title
  // value, as long as the quote after them is written as a reference.
  EXPECT_EQ(copy.find("onclick=\""), std::string::npos) << copy;

  Sanitized again;
  again.result = vuHtmlSanitize(s.copy, &again.copy, &again.text);
  // If the value had broken out of its quotes, the second pass would see a real onclick, drop it
  // and return a new copy instead of its input.
  EXPECT_EQ(again.result, s.copy) << "something was dropped from " << copy;
  EXPECT_EQ(again.plain(), "t\n");
}

TEST(HtmlSanitize, EmptyElementsStayEmpty) {
  /* Written back with an end tag, a line break would come out twice. */
  const char *html = "<html><body><p>a<br>b<img src=\"i.png\" alt=\"\"><hr></p><iframe src=\"x\"></iframe>"
                     "</body></html>";
  Sanitized s;
  s.result = vuHtmlSanitize(html, &s.copy, nullptr);
  ASSERT_NE(s.copy, nullptr);
  const std::string copy = s.copy;
  size_t breaks = 0;
  // Counts by prefix, so that "<br>" and "<br />" are both found; an end tag written for it would
  // be read by browsers as a second break.
  for (size_t at = copy.find("<br"); at != std::string::npos; at = copy.find("<br", at + 1)) ++breaks;
  EXPECT_EQ(breaks, 1u) << copy;
  EXPECT_NE(copy.find("<img src=\"i.png\""), std::string::npos) << copy;
  EXPECT_EQ(copy.find("iframe"), std::string::npos) << copy;
}

TEST(HtmlSanitize, PlainTextLaysOutLinesAndLists) {
  struct Case {
    const char *body;
    const char *text;
  };
  // A list item gets two spaces for each list around its own, so "c" in the third list has four.
  // Cells of a row are joined by one space, a block or row ends its line, and inline elements such
  // as "b" change nothing. A non-breaking space is kept as its own two bytes.
  const Case cases[] = {
      {"<ul><li>one</li><li>two</li></ul><p>x</p>", "* one\n* two\nx\n"},
      {"<ul><li>a</li></ul><p>x</p><ol><li>b</li></ol>", "* a\nx\n* b\n"},
      {"<ul><li>a<ul><li>b<ul><li>c</li></ul></li></ul></li></ul>", "* a\n  * b\n    * c\n"},
      {"<h1>Title</h1>one<br>two <b>bold</b>", "Title\none\ntwo bold"}, /* no block ends the last line */
      {"<p>caf&eacute; &lt;3 &nbsp;</p><!-- hidden -->", "caf\xC3\xA9 <3 \xC2\xA0\n"},
      {"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>", "a b\nc\n"},
  };
  for (const Case &c : cases) {
    const std::string html = std::string("<html><body>") + c.body + "</body></html>";
    Sanitized s;
    // The copy is not asked for, so the result may be null; the plain text must come all the same.
    s.result = vuHtmlSanitize(html.c_str(), nullptr, &s.text);
    EXPECT_EQ(s.plain(), c.text) << c.body;
  }
}

TEST(HtmlSanitize, OwnListsReplaceTheBuiltInOnes) {
  // These sets take the place of the built-in lists instead of adding to them: with only "img" and
  // "style" named, the script and the onclick stay in the output. The test frees both sets after
  // the call, so they must not be kept by it.
  vuSet tags = vuSetNew(vuTypeStrRef());
  vuSetPutItem(tags, "img");
  vuSet attrs = vuSetNew(vuTypeStrRef());
  vuSetPutItem(attrs, "style");
  const char *html = "<html><body><p style=\"x\" onclick=\"f()\">a<img src=\"a\"></p><script>s()</script>"
                     "</body></html>";
  Sanitized s;
  s.result = vuHtmlSanitizeCustom(html, &s.copy, nullptr, tags, attrs);
  ASSERT_NE(s.copy, nullptr);
  const std::string copy = s.copy;
  EXPECT_EQ(copy.find("<img"), std::string::npos) << copy;
  EXPECT_EQ(copy.find("style"), std::string::npos) << copy;
  EXPECT_NE(copy.find("<script"), std::string::npos) << copy;
  EXPECT_NE(copy.find("onclick"), std::string::npos) << copy;
  vuSetFree(tags);
  vuSetFree(attrs);
}

TEST(HtmlCharRefs, DecodesNumbersAndHtml5Names) {
  struct Case {
    const char *in;
    const char *out;
  };
  // What does not decode is left exactly as written: unknown names, a missing ";", a capital X, no
  // digits, or a number above 65535. Some names stand for two characters, as "&NotEqualTilde;"
  // shows. That expected text is split into two literals because the "f" would otherwise be read
  // as part of the hex escape before it.
  const Case cases[] = {
      {"&#65;&#x42;&lt;&foo;", "AB<&foo;"},
      {"&NotEqualTilde;&fjlig;&AMP;&amp;", "\xE2\x89\x82\xCC\xB8" "fj&&"},
      {"&amp &amp", "&amp &amp"},                 /* no ";" */
      {"&#X41; &#65536; &#x; &#;", "&#X41; &#65536; &#x; &#;"},
      {"&#65533;&#233;", "\xEF\xBF\xBD\xC3\xA9"},
      {"&CounterClockwiseContourIntegral;", "\xE2\x88\xB3"}, /* the longest name */
      {"&ampx; a&b;c", "&ampx; a&b;c"},
      {"&", "&"},
      {"tail &#6", "tail &#6"},
  };
  for (const Case &c : cases) EXPECT_EQ(vu::html::decodeCharRefs(c.in), c.out) << c.in;
}

TEST(HtmlEncodeText, EscapesMarkupSpacesAndLineBreaks) {
  struct Case {
    const char *in;
    const char *out;
  };
  // A single space stays, two in a row become two "&nbsp;", and of three the last stays a space.
  // Each line end makes one break whether it is "\n", "\r" or "\r\n": "1\n2\r3\r\n\n" has four
  // ends and gives four.
  const Case cases[] = {
      {"a<b  c\r\n", "a&lt;b&nbsp;&nbsp;c<br/>\n"},
      {"x & y > z", "x &amp; y &gt; z"},
      {"1\n2\r3\r\n\n", "1<br/>\n2<br/>\n3<br/>\n<br/>\n"},
      {"   ", "&nbsp;&nbsp; "},
      {"", ""},
  };
  for (const Case &c : cases) {
    char *out = vuHtmlEncodeText(c.in);
    ASSERT_NE(out, nullptr) << c.in;
    EXPECT_STREQ(out, c.out);
    std::free(out);
  }
  EXPECT_EQ(vuHtmlEncodeText(nullptr), nullptr);
}

TEST(HtmlSanitize, LeavesTheProcessLocaleAlone) {
  // Copied into a string because a later setlocale call may overwrite the buffer that the pointer
  // refers to.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // With this in the environment, a library that sets its locale from there has something to
  // change, and the comparison below would show it.
  setenv("LC_MESSAGES", "C.UTF-8", 1);
  Sanitized s;
  s.result = vuHtmlSanitize("<p>x</p>", nullptr, &s.text);
  EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST(HtmlSanitize, ConcurrentFirstCallsAgree) {
  /* The name sets, the entity map and the encoder are made on first use. */
  std::vector<std::string> texts(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i) {
    // The vector has its full size before the threads start, and each thread assigns only its own
    // element, so no lock is needed.
    threads.emplace_back([&texts, i] {
      Sanitized s;
      s.result = vuHtmlSanitize("<html><body><ul><li>&eacute;</li></ul><script>x</script></body></html>", &s.copy,
                                &s.text);
      char *encoded = vuHtmlEncodeText("a<b");
      texts[i] = s.plain() + (encoded != nullptr ? encoded : "");
      std::free(encoded);
    });
  }
  for (std::thread &t : threads) t.join();
  // Threads report by value and are judged only after the join, so a half-built table in any of
  // them shows up as a different text.
  for (const std::string &text : texts) EXPECT_EQ(text, "* \xC3\xA9\na&lt;b");
}

TEST(HtmlSanitize, TextsThatBrowsersReadDifferentlyNeverComeBack) {
  /* Tidy reads a comment on to the next "-->" where a browser ends it at
   * "<!-->", and drops a misplaced body or html element whose attributes a
   * browser merges into the real one. */
  const char *inputs[] = {
      "<p>x</p><!--><script>alert(1)</script>",
      "x<body onload=\"alert(1)\">",
      "a<html onload=\"x()\">",
  };
  for (const char *html : inputs) {
    Sanitized s;
    s.result = vuHtmlSanitize(html, &s.copy, &s.text);
    // The copy must exist: had the input come back itself, a browser would read it differently
    // from the parser that approved it.
    ASSERT_NE(s.copy, nullptr) << html;
    EXPECT_EQ(s.result, s.copy);
    const std::string copy = s.copy;
    EXPECT_EQ(copy.find("alert"), std::string::npos) << copy;
    EXPECT_EQ(copy.find("x()"), std::string::npos) << copy;
    // The searches above look for known pieces; this one reads the copy as a browser would and
    // also reports leftover comments.
    EXPECT_EQ(joined(forbiddenIn(copy)), "") << copy;
  }
}

TEST(HtmlSanitize, OutputHoldsNoneOfTheDroppedElementsOrAttributes) {
  // The entries vary the way to the same end: case, control characters and references inside a
  // scheme, slashes between attributes, less common address attributes, and raw-text elements
  // whose end tag hides in an attribute value. A new trick belongs here as one more entry.
  const std::string hostile[] = {
      "<a href=\"javascript:alert(1)\">a</a>",
      "<a href=\" \x01\tJaVa\nScRiPt:alert(1)\">a</a>",
      "<a href=\"&#106;avascript:alert(1)\">a</a><a href=\"&#x6A&#x61vascript:1\">b</a>",
      "<a href=\"javascript&colon;alert(1)\">a</a><a href=\"jav&Tab;ascript:1\">b</a>",
      "<a href='vbscript:msgbox(1)'>a</a><form action=\"javascript:x()\"><button formaction=\"javascript:y()\">b"
      "</button></form>",
      "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">a</a>",
      "<img src=\"data:image/svg+xml,<svg onload=alert(1)>\"><img srcset=\"a.png 1x, javascript:alert(1) 2x\">",
      "<p ONCLICK=\"a()\" OnMouseEnter=\"b()\" onpointerdown=\"c()\" onanimationstart=\"d()\">x</p>",
      "<img src=x onerror=alert(1)//><a/onclick=\"x()\">w</a>",
      "<embed src=\"x.swf\"><object data=\"x\"></object><applet code=\"x\"></applet><iframe src=\"x\"></iframe>",
      "<frameset><frame src=\"javascript:1\"></frameset><base href=\"https://evil.example/\">",
      "<svg><a xlink:href=\"javascript:1\"><text>x</text></a><animate attributeName=\"href\" to=\"javascript:1\"/>"
      "</svg><math><mi href=\"javascript:1\">m</mi></math>",
      "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.example/\"><p>x</p>",
      "<![CDATA[ x ><script>alert(1)</script> ]]><?php <script>b()</script> ?><% <script>c()</script> %>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></p></noscript>",
      "<svg><style>]]><img src=x onerror=alert(1)></style></svg>",
      "<noembed><img title=\"</noembed><img src=x onerror=alert(1)>\"></noembed>",
      "<p title='x\" onclick=\"f()'>t</p><!-- --!><script>s()</script> -->",
      "<table><tr><td background=\"javascript:1\" onclick=\"x()\">c</td></tr></table><video poster=\"javascript:1\">"
      "</video>",
  };
  for (const std::string &html : hostile) {
    Sanitized s;
    s.result = vuHtmlSanitize(html.c_str(), &s.copy, &s.text);
    // The result is checked, not the copy, because that is the pointer a caller goes on to use,
    // whichever of the two it is.
    ASSERT_NE(s.result, nullptr) << html;
    EXPECT_EQ(joined(forbiddenIn(s.result)), "") << html << "\n gave \n" << s.result;
  }

  /* What is harmless stays. */
  Sanitized kept;
  // These are near neighbours of what is dropped: a data address with a PNG against those with
  // HTML or SVG, and a style attribute. The "&amp;" must come back once, not escaped a second
  // time.
  kept.result = vuHtmlSanitize("<p><a href=\"https://example.com/a?b=1&amp;c=2\" title=\"t\">l</a>"
                               "<a href=\"mailto:a@example.com\">m</a><img src=\"data:image/png;base64,iVBORw0K\" "
                               "alt=\"i\"><span style=\"color:red\" class=\"one\">s</span></p>",
                               &kept.copy, nullptr);
  ASSERT_NE(kept.result, nullptr);
  const std::string copy = kept.result;
  for (const char *part : {"href=\"https://example.com/a?b=1&amp;c=2\"", "href=\"mailto:a@example.com\"",
                           "src=\"data:image/png;base64,iVBORw0K\"", "style=\"color:red\"", "class=\"one\""})
    EXPECT_NE(copy.find(part), std::string::npos) << part << " in " << copy;
}

TEST(HtmlSanitize, DeepNestingComesBackEscapedWithoutReachingTidy) {
  auto repeat = [](const std::string &unit, size_t times) {
    std::string text;
    text.reserve(unit.size() * times);
    for (size_t i = 0; i < times; ++i) text += unit;
    return text;
  };
  // Depth is meant to be judged before the parser runs, so the entries also cover end tags hidden
  // in comments, values and processing instructions: they close nothing, and 300 repeats really
  // nest 300 deep.
  const std::string deep[] = {
      repeat("<div>", 30000) + "<script>alert(1)</script>",
      repeat("<div>", 100000),
      repeat("<b>", 100000),
      repeat("<ul><li>", 6000) + "x",
      /* End tags Tidy never sees close nothing. */
      repeat("<div><!--</div>-->", 300),
      repeat("<div title=\"</div>\">", 300),
      repeat("<div><?x </div>?>", 300),
      repeat("<u y/>", 300),
      /* Tidy opens unclosed fonts again in every block inside them. */
      repeat("<font>y<map>", 40),
  };
  for (const std::string &html : deep) {
    Sanitized s;
    // Cleared in every round, so that the "nested deeper" message found below belongs to this
    // input and not to the one before.
    vuClearError();
    s.result = vuHtmlSanitize(html.c_str(), &s.copy, &s.text);
    ASSERT_NE(s.copy, nullptr) << html.substr(0, 40);
    EXPECT_EQ(s.result, s.copy);
    // The fallback is the whole input as text: no "<" is left, the first one appears as "&lt;",
    // and the result is longer than the input because each such character grows.
    EXPECT_EQ(std::string(s.copy).find('<'), std::string::npos) << "mark-up left in " << html.substr(0, 40);
    EXPECT_EQ(std::string(s.copy).compare(0, 4, "&lt;"), 0) << html.substr(0, 40);
    EXPECT_GT(std::strlen(s.copy), html.size()) << "the text, every character of mark-up a reference";
    EXPECT_EQ(s.text, nullptr) << html.substr(0, 40);
    EXPECT_NE(std::string(vuLastError()).find("nested deeper"), std::string::npos) << vuLastError();
    // The escaped text needs a copy too, so without a place for it the answer is null.
    EXPECT_EQ(vuHtmlSanitize(html.c_str(), nullptr, nullptr), nullptr);
  }

  /* A deep but ordinary layout is sanitised as usual. */
  const std::string layout = repeat("<table><tr><td>", 40) + "cell" + repeat("</td></tr></table>", 40) +
                             repeat("<div>", 100) + "<script>x()</script>deep" + repeat("</div>", 100);
  Sanitized s;
  // The tables nest 40 times three elements, 120 levels, and are closed before the 100 div begin.
  // The deepest point counts, not the sum, so this is still parsed normally.
  s.result = vuHtmlSanitize(layout.c_str(), &s.copy, &s.text);
  ASSERT_NE(s.copy, nullptr);
  EXPECT_EQ(std::string(s.copy).find("script"), std::string::npos);
  EXPECT_NE(std::string(s.copy).find("<td>cell</td>"), std::string::npos);
  EXPECT_EQ(s.plain(), "cell\ndeep\n");
}

TEST(HtmlSanitize, PlainTextIndentStopsGrowing) {
  std::string html;
  // Nothing is closed, so the lists nest 200 elements deep. That is still below the limit, as the
  // plain text is expected to exist.
  for (int i = 0; i < 100; ++i) html += "<ul><li>x";
  Sanitized s;
  s.result = vuHtmlSanitize(html.c_str(), nullptr, &s.text);
  ASSERT_NE(s.text, nullptr);
  const std::string text = s.text;
  size_t lines = 0, widest = 0;
  // The last line may lack its line break; it is counted and measured up to the end of the text.
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find('\n', from);
    widest = std::max(widest, (end == std::string::npos ? text.size() : end) - from);
    ++lines;
    from = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(lines, 100u);
  // The first level has no indent and each further one adds two spaces, up to 16. From the ninth
  // level on, lines keep the width of 16 and the three characters of "* x", 19 in all.
  EXPECT_EQ(widest, std::string("                * x").size()) << "eight levels of two spaces, then the item";
}

TEST(HtmlNestingDepth, CountsFromAboveWhatTidyMayNest) {
  struct Case {
    std::string html;
    size_t depth;
  };
  // Void elements such as "br" do not count, and a new "li", "dd", "td" or "p" closes the open
  // one. Fonts count again inside a block: three of them around a "p" give 3 + 1 + 3 = 7. Where
  // the parser's reading is uncertain, as with tags inside a value, the count errs upwards.
  const Case cases[] = {
      {"<div><p>a</p><br><img src=x/><hr/></div>", 2},
      {"<ul><li>a<li>b<li>c</ul><p>x<p>y<p>z", 2},
      {"<dl><dt>a<dd>b<dt>c<dd>d</dl>", 2},
      {"<table><tr><td>a<td>b<tr><td>c</table>", 3},
      {"<div><!-- </div> <div> --></div>", 1},
      {"<DIV><Span>x</SPAN></div><div/>", 2},
      {"<div><b>x</div></div>", 2},                /* a block's end closes an open "b" too */
      {"<div><table>x</div></table></div>", 2},    /* Tidy ignores the "</div>" inside a table */
      {"<b><div>x</b></div>", 2},                  /* an inline end tag does not close a block */
      {"<div title=\"</div>\"><div title='</div>'>", 2},
      {"<div><![CDATA[</div>]]><div><% </div> %>", 2},
      {"<a b=\"<i><i>\">", 3},                     /* start tags in a value count, and stay */
      {"<u y/><u y=1/><u y=\"1\"/><u />", 2},      /* "y/" and "1/" are not "/>" */
      {"<font>a<p>b</p><p>c</p></font>", 3},         /* Tidy opens the font again inside "p" */
      {"<font><font><font><p>", 7},
      {"<!-- never closed <div><div>", 0},
      {"", 0},
  };
  // A limit of 1000 is far above these depths, so the exact count is compared.
  for (const Case &c : cases) EXPECT_EQ(vu::html::nestingDepth(c.html, 1000), c.depth) << c.html;
  // With a limit of 2 the third div gives 3, which is all a caller needs to know. The 5000 "<"
  // open nothing, since no letter follows them, apart from none of their own being a tag.
  EXPECT_EQ(vu::html::nestingDepth(std::string(10000, 'x') + std::string(5000, '<') + "<div><div><div>", 2), 3u)
      << "counting stops past the limit";
}

}  // namespace
