#include "vu_html.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vu_map.h"
#include "vu_type.h"

namespace {

/* The outputs of one sanitising call, freed at the end of the test. */
struct Sanitized {
  perm_chars result = nullptr;
  alloc_chars copy = nullptr;
  alloc_chars text = nullptr;
  ~Sanitized() {
    std::free(copy);
    std::free(text);
  }
  std::string plain() const { return text != nullptr ? text : "(null)"; }
};

TEST(HtmlTestFor, LooksForTheHtmlTagsNearBothEnds) {
  struct Case {
    std::string content;
    bool html;
  };
  const std::string page = "<html><body>x</body></html>";
  const Case cases[] = {
      {"<HTML><body>x</body></HTML>", true},
      {std::string(195, ' ') + page, true},  /* "<html" ends at byte 200 */
      {std::string(200, ' ') + page, false}, /* starts at byte 200 */
      {page + std::string(13, '\n'), true},
      {page + std::string(14, '\n'), false},
      {"Dear friend,\nsee you.", false},
      {"<html> without an end", false},
  };
  for (const Case &c : cases) EXPECT_EQ(vuHtmlTestFor(c.content.c_str()), c.html) << c.content.size();
  EXPECT_FALSE(vuHtmlTestFor(nullptr));
}

TEST(HtmlSanitize, DropsScriptsAndEventHandlersAndGivesThePlainText) {
  const char *html = "<html><body onload=\"x()\"><p onclick=\"y()\" class=\"c\">Hi</p>"
                     "<script>a()</script><noscript>no</noscript></body></html>";
  Sanitized s;
  s.result = vuHtmlSanitize(html, &s.copy, &s.text);
  ASSERT_NE(s.copy, nullptr);
  EXPECT_EQ(s.result, s.copy);
  const std::string copy = s.copy;
  for (const char *gone : {"script", "a()", "onload", "onclick", "noscript"})
    EXPECT_EQ(copy.find(gone), std::string::npos) << gone << " in " << copy;
  EXPECT_NE(copy.find("class=\"c\""), std::string::npos) << copy;
  EXPECT_NE(copy.find("<p"), std::string::npos);
  EXPECT_EQ(s.plain(), "Hi\n");

  /* The cleaned copy has nothing left to drop: it comes back as it is. */
  Sanitized again;
  again.result = vuHtmlSanitize(s.copy, &again.copy, &again.text);
  EXPECT_EQ(again.result, s.copy);
  EXPECT_EQ(again.copy, nullptr);
}

TEST(HtmlSanitize, NothingDroppedReturnsTheSamePointer) {
  const char *html = "<p>a &amp; b</p>";
  Sanitized s;
  s.result = vuHtmlSanitize(html, &s.copy, &s.text);
  EXPECT_EQ(s.result, html);
  EXPECT_EQ(s.copy, nullptr);
  EXPECT_EQ(s.plain(), "a & b\n");

  Sanitized noText;
  noText.result = vuHtmlSanitize("<html><body><script>x()</script></body></html>", nullptr, &noText.text);
  EXPECT_EQ(noText.text, nullptr) << "a body without text gives no plain text";

  EXPECT_EQ(vuHtmlSanitize(nullptr, &s.copy, &s.text), nullptr);
  EXPECT_EQ(vuHtmlSanitize(html, nullptr, nullptr), html);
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
  EXPECT_EQ(copy.find("onclick=\""), std::string::npos) << copy;

  Sanitized again;
  again.result = vuHtmlSanitize(s.copy, &again.copy, &again.text);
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
    s.result = vuHtmlSanitize(html.c_str(), nullptr, &s.text);
    EXPECT_EQ(s.plain(), c.text) << c.body;
  }
}

TEST(HtmlSanitize, OwnListsReplaceTheBuiltInOnes) {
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
  const std::string before = std::setlocale(LC_ALL, nullptr);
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
  for (const std::string &text : texts) EXPECT_EQ(text, "* \xC3\xA9\na&lt;b");
}

}  // namespace
