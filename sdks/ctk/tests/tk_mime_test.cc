/*
 * Tests the MIME writer from single header words up to whole messages. Messages are built through
 * the mime* calls, closed by mimeEncode, and then checked twice: as raw text for the exact bytes
 * and folds, and through a Python script that reads them back as a mail client would. The script's
 * findings return as key and hex value pairs in a multimap, which one() and all() query. The
 * lower-level encoders add2047 and addQp are also called directly where line lengths and split
 * points matter.
 */
#include "tk_mime.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "python_reader.h"
#include "tk_misc.h"
#include "vu_memory.h"

namespace {

// Owns the message and frees it when the test ends, also after a failed ASSERT. A null message is
// allowed, since mimeFree accepts it. text() copies by size and is meant for use after mimeEncode
// has filled the buffer.
struct Msg {
  mimeCtx *m;
  explicit Msg(mimeCtx *msg) : m(msg) {}
  ~Msg() { mimeFree(m); }
  std::string text() const { return std::string(m->buf, m->size); }
};

// What Python's email package (policy "default") reads in a message: one
// "key hex(utf-8 value)" line per finding, in order.
constexpr const char kReadMessage[] = R"(
import email, email.utils, sys
from email import policy
m = email.message_from_bytes(open(sys.argv[1], "rb").read(), policy=policy.default)
def out(k, v):
    if isinstance(v, bytes): print(k, v.hex())
    else: print(k, str(v).encode("utf-8").hex())
for d in m.defects: out("defect", type(d).__name__)
for k in m.keys():
    for d in getattr(m[k], "defects", ()): out("defect", k + ":" + type(d).__name__)
out("subject", m["subject"])
for h in ("from", "to", "cc"):
    if m[h] is not None:
        for a in m[h].addresses:
            out(h + ".name", a.display_name); out(h + ".addr", a.addr_spec)
out("bcc", m["bcc"] is not None)
out("date", int(email.utils.parsedate_to_datetime(m["date"]).timestamp()))
out("mailer", m["x-mailer"] or "")
for p in m.walk():
    out("part", p.get_content_type())
    for d in p.defects: out("defect", type(d).__name__)
    if p.get_content_maintype() == "multipart": continue
    if p.get_content_disposition() == "attachment":
        out("att.name", p.get_filename()); out("att.type", p.get_content_type())
        out("att.data", p.get_content())
    else:
        out(p.get_content_type(), p.get_content())
)";

// Turns two digits at a time into a byte, "c3a4" into the two bytes of one umlaut. A single
// character left over at the end is ignored.
std::string unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

using Findings = std::multimap<std::string, std::string>;

// Values travel as hex so that line breaks or 8-bit bytes in a subject or attachment cannot
// disturb the one-line-per-finding format.
Findings readWithPython(const std::string &message) {
  testpy::Scratch s;
  const auto r = testpy::run(s, kReadMessage, {s.write("mail.eml", message)});
  EXPECT_EQ(r.status, 0) << r.out;
  Findings f;
  std::istringstream lines(r.out);
  std::string key, hex;
  while (lines >> key) {
    std::getline(lines, hex);
    // The rest of the line still begins with the blank after the key. For an empty value only that
    // blank is left, so the search finds nothing and the start becomes the length of the string,
    // which gives "" instead of an exception.
    f.emplace(key, unhex(hex.substr(hex.find_first_not_of(' ') == std::string::npos ? hex.size()
                                                                                   : hex.find_first_not_of(' '))));
  }
  return f;
}

// A multimap keeps equal keys in the order they were inserted, so the values come back in message
// order and can be compared with an ordered list.
std::vector<std::string> all(const Findings &f, const std::string &key) {
  std::vector<std::string> v;
  for (auto [it, end] = f.equal_range(key); it != end; ++it) v.push_back(it->second);
  return v;
}

// For a key that must occur exactly once. Otherwise the result is a text such as "<2 values>",
// which fails the caller's comparison and shows the count in the test output.
std::string one(const Findings &f, const std::string &key) {
  const auto v = all(f, key);
  return v.size() == 1 ? v[0] : std::string("<").append(std::to_string(v.size())).append(" values>");
}

// The header block of an encoded message, unfolded lines kept as they are.
std::string headers(const std::string &text) { return text.substr(0, text.find("\r\n\r\n") + 2); }

// Splits at CR LF only. What follows the last one is returned too, even when empty, so a text
// ending in CR LF yields a final empty line.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> v;
  size_t start = 0;
  for (size_t nl; (nl = text.find("\r\n", start)) != std::string::npos; start = nl + 2) {
    v.push_back(text.substr(start, nl - start));
  }
  v.push_back(text.substr(start));
  return v;
}

// Every line of the text, headers and body, is at most 76 characters.
void expectShortLines(const std::string &text) {
  for (const auto &l : lines(text)) EXPECT_LE(l.size(), 76u) << l;
}

// The smallest message that can be encoded: one recipient and the plain body "body". Tests that
// need another body replace it or clear it first.
mimeCtx *simple(const char *subject) {
  mimeCtx *m = mimeNew("sender@example.org", nullptr, subject, nullptr, false);
  mimeAddTo(m, "to@example.org", nullptr);
  mimeSetBody(m, "body", false);
  return m;
}

// --- Header words -----------------------------------------------------------------

TEST(MimeWords, SubjectsAsWritten) {
  // Too long for one line after "Subject: ". The first line takes 9 characters of header name, 10
  // of word opening, 54 letters and 2 of closing, 75 in all. The other 21 letters go into a second
  // word on a folded line.
  const std::string long75(75, 'x');
  struct Case {
    std::string subject;
    std::string header;  // the Subject line as written, folds included
  } cases[] = {
      {"Invitation to box", "Subject: Invitation to box"},
      {"\xc3\xa4", "Subject: =?UTF-8?Q?=c3=a4?="},
      {"Caf\xc3\xa9 time", "Subject: =?UTF-8?Q?Caf=c3=a9_time?="},
      {"a_b=c?d.e", "Subject: a_b=c?d.e"},  // plain ASCII needs nothing
      {long75, "Subject: =?UTF-8?Q?" + std::string(54, 'x') + "?=\r\n =?UTF-8?Q?" + std::string(21, 'x') + "?="},
      {"", "Subject: "},
  };
  for (const auto &c : cases) {
    Msg msg(simple(c.subject.c_str()));
    ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
    const std::string h = headers(msg.text());
    const size_t at = h.find("Subject: ");
    // The value ends where the next header begins, which is X-Mailer or, without one,
    // MIME-Version. Searching for a plain CR LF would cut a folded subject at its first fold.
    const size_t end = h.find("\r\nX-Mailer", at) != std::string::npos ? h.find("\r\nX-Mailer", at)
                                                                      : h.find("\r\nMIME-Version", at);
    EXPECT_EQ(h.substr(at, end - at), c.header) << c.subject;
  }
}

TEST(MimeWords, LongTextsBecomeWordsThatNeverSplitACharacter) {
  // Spaces and dots of a long ASCII text: "_" and "=2e".
  std::string out;
  const std::string dotted = "Please join the box. It holds the plans. " + std::string(40, 'z');
  // The 9 is the column where the text starts, the length of "Subject: ", so the first line has
  // that much less room.
  tk::mime::add2047(out, dotted, 9);
  EXPECT_EQ(out.rfind("=?UTF-8?Q?Please_join_the_box=2e_It_holds", 0), 0u) << out;

  // Three-byte characters: every word holds whole characters only.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "\xe2\x82\xac";  // euro signs
  out.clear();
  const int column = tk::mime::add2047(out, text, 9);
  const auto ls = lines(out);
  ASSERT_GT(ls.size(), 2u);
  for (size_t i = 0; i < ls.size(); ++i) {
    // Lines after the first begin with the blank of the fold, which is not part of the encoded
    // word.
    const std::string word = i == 0 ? ls[i] : ls[i].substr(1);
    EXPECT_EQ(word.rfind("=?UTF-8?Q?", 0), 0u) << word;
    EXPECT_EQ(word.substr(word.size() - 2), "?=") << word;
    EXPECT_EQ((word.size() - 12) % 9, 0u) << word;  // "=e2=82=ac" units only
    EXPECT_LE(ls[i].size() + (i == 0 ? 9 : 0), 75u) << ls[i];
  }
  // The returned column includes the fold's blank, so a caller can go on writing on the same line.
  EXPECT_EQ(column, static_cast<int>(ls.back().size()));
}

TEST(MimeWords, SubjectsDecodedByPython) {
  std::string euros;
  for (int i = 0; i < 30; ++i) euros += "\xe2\x82\xac ";
  const std::vector<std::string> subjects = {
      "Invitation to box",
      "\xc3\xa4",
      "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x80\x94 Box \"Pl\xc3\xa4ne\"",
      std::string(75, 'x'),
      "Please join the box. It holds the plans for the next quarter, and more. Thanks.",
      euros,
      "Emoji \xf0\x9f\x93\xa6 and tab\tand = ? _ signs",
      "\xe4\xb8\xad\xe6\x96\x87\xe4\xb8\xbb\xe9\xa2\x98\xe8\xa1\x8c\xe6\xb5\x8b\xe8\xaf\x95" + euros,
  };
  for (const auto &subject : subjects) {
    Msg msg(simple(subject.c_str()));
    ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
    expectShortLines(headers(msg.text()));
    const Findings f = readWithPython(msg.text());
    // A text that fits no longer after "Subject: " starts on the next line;
    // Python keeps the fold's blank in front of it.
    std::string decoded = one(f, "subject");
    if (!decoded.empty() && decoded[0] == ' ' && subject[0] != ' ') decoded.erase(0, 1);
    EXPECT_EQ(decoded, subject);
    EXPECT_TRUE(all(f, "defect").empty()) << all(f, "defect")[0];
  }
}

// --- Addresses --------------------------------------------------------------------

TEST(MimeAddresses, WrittenAndReadBack) {
  Msg msg(mimeNew("anna@example.org", "Anna M\xc3\xbcller", "Hi", "VxBox", false));
  ASSERT_NE(msg.m, nullptr);
  // The three forms of a display name: null gives the bare address, "Carl" a quoted name, and an
  // empty string, used for Cc below, an empty pair of quotes.
  EXPECT_EQ(mimeAddTo(msg.m, "bob@example.org", nullptr), VXEC_OK);
  EXPECT_EQ(mimeAddTo(msg.m, "carl@example.org", "Carl"), VXEC_OK);
  EXPECT_EQ(mimeAddCc(msg.m, "dora@example.org", ""), VXEC_OK);
  EXPECT_EQ(mimeAddBcc(msg.m, "hidden@example.org"), VXEC_OK);
  EXPECT_EQ(mimeSetBody(msg.m, "body", false), VXEC_OK);
  ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
  const std::string h = headers(msg.text());
  EXPECT_NE(h.find("\r\nTo: bob@example.org,\"Carl\" <carl@example.org>\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\r\nCc: \"\" <dora@example.org>\r\n"), std::string::npos) << h;
  // Searching backwards from position 0 can match only at the start, so this also requires From to
  // be the very first header.
  EXPECT_EQ(h.rfind("From: \"=?UTF-8?Q?Anna_M=c3=bcller?=\" <anna@example.org>\r\n", 0), 0u) << h;
  EXPECT_NE(h.find("\r\nX-Mailer: VxBox_SMTPAgent\r\n"), std::string::npos);
  EXPECT_EQ(msg.text().find("hidden"), std::string::npos);  // Bcc only travels in the envelope

  const Findings f = readWithPython(msg.text());
  EXPECT_EQ(one(f, "from.name"), "Anna M\xc3\xbcller");
  EXPECT_EQ(one(f, "from.addr"), "anna@example.org");
  EXPECT_EQ(all(f, "to.addr"), (std::vector<std::string>{"bob@example.org", "carl@example.org"}));
  EXPECT_EQ(all(f, "to.name"), (std::vector<std::string>{"", "Carl"}));
  EXPECT_EQ(one(f, "cc.addr"), "dora@example.org");
  // The script prints whether a Bcc header exists, so this is Python's False written as text.
  EXPECT_EQ(one(f, "bcc"), "False");
  EXPECT_EQ(one(f, "mailer"), "VxBox_SMTPAgent");
}

// Quotes and backslashes in a name or file name would end or escape the
// quoted text they stand in: they travel encoded.
TEST(MimeAddresses, QuotesInNamesAndFileNames) {
  Msg msg(mimeNew("a@example.org", "Robert \"Bob\" Smith", "s", nullptr, false));
  // The comma also separates addresses. Were it taken as a separator, the reader would find more
  // than one name and one() would not return the text.
  mimeAddTo(msg.m, "b@example.org", "back\\slash, Team");
  mimeSetBody(msg.m, "b", false);
  mimeAttachData(msg.m, "say \"hi\".txt", nullptr, "x", 1);
  ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
  EXPECT_NE(msg.text().find("From: \"=?UTF-8?Q?Robert_=22Bob=22_Smith?=\" <a@example.org>"), std::string::npos);
  const Findings f = readWithPython(msg.text());
  EXPECT_EQ(one(f, "from.name"), "Robert \"Bob\" Smith");
  EXPECT_EQ(one(f, "from.addr"), "a@example.org");
  EXPECT_EQ(one(f, "to.name"), "back\\slash, Team");
  EXPECT_EQ(one(f, "att.name"), "say \"hi\".txt");
}

TEST(MimeAddresses, LongListsFoldBetweenAddresses) {
  Msg msg(mimeNew("a@example.org", nullptr, "s", nullptr, false));
  std::vector<std::string> addrs;
  // With its name each entry is 54 characters long, so two never fit into 76 and the list must
  // fold between them.
  for (int i = 0; i < 8; ++i) addrs.push_back("recipient.number." + std::to_string(i) + "@example.org");
  for (const auto &a : addrs) ASSERT_EQ(mimeAddTo(msg.m, a.c_str(), "Some Recipient Name"), VXEC_OK);
  mimeSetBody(msg.m, "b", false);
  ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
  expectShortLines(headers(msg.text()));
  const Findings f = readWithPython(msg.text());
  EXPECT_EQ(all(f, "to.addr"), addrs);
}

TEST(MimeAddresses, ControlAndEightBitCharactersAreRefused) {
  EXPECT_EQ(mimeNew(nullptr, nullptr, nullptr, nullptr, false), nullptr);
  // mimeNew has no way to return a code, so a refused sender shows as a null message. The line
  // break here would otherwise begin a header of its own.
  EXPECT_EQ(mimeNew("a@example.org\r\nBcc: x@example.org", nullptr, "s", nullptr, false), nullptr);
  EXPECT_EQ(mimeNew("a@example.org", "Anna\nBcc: x@example.org", "s", nullptr, false), nullptr);
  Msg msg(simple("s"));
  // The add functions return a code instead, and the message stays usable after a refusal.
  EXPECT_EQ(mimeAddTo(msg.m, "b@example.org>\r\nRCPT TO:<x@example.org", nullptr), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(mimeAddCc(msg.m, "c@example.org", "C\x01"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(mimeAddBcc(msg.m, "d@example.org\n"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(mimeAttachData(msg.m, "f", "text/plain\r\nX-Evil: 1", "x", 1), VXEC_INVALID_PARAMETER);
  // Addresses and content types cannot be encoded words: 8-bit bytes would go out raw.
  EXPECT_EQ(mimeNew("alice@e\x89\x9Emple.org", nullptr, "s", nullptr, false), nullptr);
  EXPECT_EQ(mimeAddTo(msg.m, "b\xC3\xBC@example.org", nullptr), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(mimeAttachData(msg.m, "f", "report \xC3\xBC.pdf", "x", 1), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(mimeAddTo(msg.m, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(mimeAddTo(nullptr, "a@example.org", nullptr), VXEC_PARAMETER_NOT_SET);
  // Refused calls leave no trace: the only recipient is the one from simple(), and the Cc list was
  // not even created.
  EXPECT_EQ(vuListSize(msg.m->recips, nullptr), 1u);
  EXPECT_EQ(msg.m->ccRecips, nullptr);
  // A subject or file name with control characters is encoded, never raw.
  Msg ctl(simple("a\r\nBcc: x@example.org"));
  // Here the line break ends up as "=0d=0a" inside one encoded word, so the Bcc text stays part of
  // the subject.
  ASSERT_EQ(mimeEncode(ctl.m), VXEC_OK);
  EXPECT_NE(ctl.text().find("Subject: =?UTF-8?Q?a=0d=0aBcc:_x@example=2eorg?=\r\n"), std::string::npos);
}

// --- Bodies ---------------------------------------------------------------------------

TEST(MimeBodies, QuotedPrintableEscapesAndLineLengths) {
  // A line holds at most 74 characters of content and the "=" of the soft break. 71 letters and
  // "=3d" make 74 and stay together, while 72 letters would make 75, so the escape moves to the
  // next line. The bytes of one character move together too: 65 letters and the 9 of a euro sign
  // fit, 66 do not. Line ends in the text are escaped like other control characters.
  struct Case {
    std::string text;
    std::string qp;
  } cases[] = {
      {"a=b", "a=3db"},
      {"line\r\nnext", "line=0d=0anext"},
      {"tab\there", "tab=09here"},
      {"\xc3\xa4", "=c3=a4"},
      {std::string(74, 'x') + "y", std::string(74, 'x') + "=\r\ny"},
      {std::string(73, 'x') + "=", std::string(73, 'x') + "=\r\n=3d"},
      {std::string(72, 'x') + "=", std::string(72, 'x') + "=\r\n=3d"},
      {std::string(71, 'x') + "=", std::string(71, 'x') + "=3d"},
      {std::string(66, 'x') + "\xe2\x82\xac", std::string(66, 'x') + "=\r\n=e2=82=ac"},
      {std::string(65, 'x') + "\xe2\x82\xac", std::string(65, 'x') + "=e2=82=ac"},
  };
  for (const auto &c : cases) {
    std::string out;
    tk::mime::addQp(out, c.text);
    EXPECT_EQ(out, c.qp) << c.text;
  }
  // Long mixed bodies: every encoded line holds at most 75 characters with
  // its soft break, lines end only in soft breaks, and Python's decoder
  // gives the text back.
  std::string body;
  // Mixes escapes, line ends, a tab, a four-byte character and plain text with blanks. The
  // shifting pattern brings the line limit down on different kinds of units.
  for (int i = 0; i < 300; ++i) body += (i % 7 == 0 ? "=\xc3\xa4\r\n" : i % 5 == 0 ? "\t\xf0\x9f\x93\xa6" : "ab c");
  std::string out;
  tk::mime::addQp(out, body);
  const auto ls = lines(out);
  for (size_t i = 0; i < ls.size(); ++i) {
    EXPECT_LE(ls[i].size(), 75u) << ls[i];
    // The last line has nothing to continue, so it carries no soft break.
    if (i + 1 < ls.size()) {
      EXPECT_EQ(ls[i].back(), '=') << ls[i];
    }
  }
  testpy::Scratch s;
  const auto r = testpy::run(s, "import quopri,sys\nsys.stdout.write(quopri.decodestring(open(sys.argv[1],'rb').read()).hex())",
                             {s.write("qp", out)});
  EXPECT_EQ(unhex(r.out), body);
}

TEST(MimeBodies, PlainOnlyHasNoAlternative) {
  Msg msg(simple("s"));
  mimeSetBody(msg.m, "Hello a=b\r\nSecond line \xc3\xa4", false);
  ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
  expectShortLines(msg.text());
  const Findings f = readWithPython(msg.text());
  // Even a single plain body is wrapped in multipart/mixed; what is missing without HTML is the
  // multipart/alternative level.
  EXPECT_EQ(all(f, "part"), (std::vector<std::string>{"multipart/mixed", "text/plain"}));
  // The body is followed by two line ends before the closing boundary.
  EXPECT_EQ(one(f, "text/plain"), "Hello a=b\r\nSecond line \xc3\xa4\r\n\r\n");
  EXPECT_TRUE(all(f, "defect").empty());
}

TEST(MimeBodies, HtmlOnlyGetsADerivedPlainPart) {
  Msg msg(simple("s"));
  // Clears the plain body that simple() set. Left in place, it would be sent as it is and no text
  // would be derived from the HTML.
  mimeSetBody(msg.m, nullptr, false);
  const std::string html =
      "<html><body><p>Hello <b>Anna</b>,</p><script>alert(1)</script>"
      "<p>you are invited to &quot;Plans&quot;.</p></body></html>";
  ASSERT_EQ(mimeSetBody(msg.m, html.c_str(), true), VXEC_OK);
  ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
  const Findings f = readWithPython(msg.text());
  EXPECT_EQ(all(f, "part"),
            (std::vector<std::string>{"multipart/mixed", "multipart/alternative", "text/plain", "text/html"}));
  const std::string plain = one(f, "text/plain");
  // The derived text loses its tags, so "Hello <b>Anna</b>" reads "Hello Anna". Entities are
  // decoded, and the script's content is dropped along with its tag.
  EXPECT_NE(plain.find("Hello Anna"), std::string::npos) << plain;
  EXPECT_NE(plain.find("you are invited to \"Plans\"."), std::string::npos) << plain;
  EXPECT_EQ(plain.find('<'), std::string::npos) << plain;
  EXPECT_EQ(plain.find("alert"), std::string::npos) << plain;
  EXPECT_EQ(one(f, "text/html"), html + "\r\n");

  // Both bodies given: both travel as they are.
  Msg both(simple("s"));
  mimeSetBody(both.m, "<p>x</p>", true);
  ASSERT_EQ(mimeEncode(both.m), VXEC_OK);
  const Findings g = readWithPython(both.text());
  // The plain part is the one from simple(), not a text derived from "<p>x</p>".
  EXPECT_EQ(one(g, "text/plain"), "body\r\n");
}

// --- Attachments ---------------------------------------------------------------------

TEST(MimeAttachments, DataFilesAndNames) {
  testpy::Scratch s;
  std::string bin;
  // Stepping by 7 and keeping the low byte passes through all 256 byte values within the first 256
  // steps, since 7 and 256 have no common factor. Zero bytes and line ends are therefore included.
  for (int i = 0; i < 1000; ++i) bin += static_cast<char>(i * 7);
  const std::string path = s.write("plans.pdf", bin);
  const char *text = "text attachment\n";

  Msg msg(simple("s"));
  // A size of -1 means the data is a zero-terminated text and its length is measured.
  EXPECT_EQ(mimeAttachData(msg.m, "invite.vxn", "application/vnd.koravel", text, -1), VXEC_OK);
  // Without a name and type the defaults "Attachment" and "application/octet-stream" appear below.
  // The size counts, not the terminator: 2 of "abc" gives "ab".
  EXPECT_EQ(mimeAttachData(msg.m, nullptr, nullptr, "abc", 2), VXEC_OK);
  // Null data makes the name a path to read from, and only its last part, "plans.pdf", goes into
  // the message.
  EXPECT_EQ(mimeAttachData(msg.m, path.c_str(), "application/pdf", nullptr, 0), VXEC_OK);
  // Data that is empty but not null is a real attachment of zero bytes, so the name is not looked
  // up as a file. The long name with umlauts also has to fold within the line limit.
  EXPECT_EQ(mimeAttachData(msg.m, "Pl\xc3\xa4ne f\xc3\xbcr das n\xc3\xa4" "chste Quartal mit langem Namen.txt", nullptr,
                           "", 0),
            VXEC_OK);
  // The file is read when it is attached, so a missing one is reported here, and the count below
  // shows that no part was added for it.
  EXPECT_EQ(mimeAttachData(msg.m, s.path("missing.bin").c_str(), nullptr, nullptr, 0), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuListSize(msg.m->parts, nullptr), 4u);
  ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
  expectShortLines(msg.text());

  const Findings f = readWithPython(msg.text());
  EXPECT_TRUE(all(f, "defect").empty()) << all(f, "defect")[0];
  EXPECT_EQ(all(f, "att.name"),
            (std::vector<std::string>{"invite.vxn", "Attachment", "plans.pdf",
                                      "Pl\xc3\xa4ne f\xc3\xbcr das n\xc3\xa4" "chste Quartal mit langem Namen.txt"}));
  EXPECT_EQ(all(f, "att.type"), (std::vector<std::string>{"application/vnd.koravel", "application/octet-stream",
                                                          "application/pdf", "application/octet-stream"}));
  EXPECT_EQ(all(f, "att.data"), (std::vector<std::string>{text, "ab", bin, ""}));
  EXPECT_NE(msg.text().find(" size=1000\r\n"), std::string::npos);
}

// --- Life of a message -----------------------------------------------------------------

TEST(MimeMessage, ClosedAfterEncoding) {
  Msg empty(mimeNew("a@example.org", nullptr, nullptr, nullptr, true));
  // A failed encode does not close the message: the recipient and then the body can still be
  // added, and the encode after that succeeds.
  EXPECT_EQ(mimeEncode(empty.m), VXEC_PARAMETER_NOT_SET);  // no To
  mimeAddTo(empty.m, "b@example.org", nullptr);
  EXPECT_EQ(mimeEncode(empty.m), VXEC_PARAMETER_NOT_SET);  // no body
  EXPECT_EQ(mimeSetBody(empty.m, "now", false), VXEC_OK);
  ASSERT_EQ(mimeEncode(empty.m), VXEC_OK);
  // Once encoded, the message is closed, and a second encode or any of the changes tried below is
  // refused.
  EXPECT_EQ(mimeEncode(empty.m), VXEC_INVALID_STATE);
  EXPECT_EQ(mimeAddTo(empty.m, "c@example.org", nullptr), VXEC_INVALID_STATE);
  EXPECT_EQ(mimeSetBody(empty.m, "x", true), VXEC_INVALID_STATE);
  EXPECT_EQ(mimeAttachData(empty.m, "f", nullptr, "x", 1), VXEC_INVALID_STATE);
  EXPECT_EQ(mimeEncode(nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(mimeSetBody(nullptr, "x", false), VXEC_PARAMETER_NOT_SET);

  // The error text, empty here, is handed to the caller, who has to free it. A second call
  // therefore returns null.
  vu::UniqueText errors(mimeErrors(empty.m));
  ASSERT_NE(errors, nullptr);
  EXPECT_EQ(errors.get()[0], '\0');
  EXPECT_EQ(mimeErrors(empty.m), nullptr);
  EXPECT_EQ(mimeErrors(nullptr), nullptr);
  EXPECT_EQ(mimeFree(nullptr), nullptr);

  // Two messages get different boundaries and message ids.
  Msg other(simple("s"));
  ASSERT_EQ(mimeEncode(other.m), VXEC_OK);
  // Takes the line from the header name up to its line feed, so the comparison covers the whole
  // id.
  auto msgId = [](const std::string &t) {
    const size_t at = t.find("Message-Id: <");
    return t.substr(at, t.find('\n', at) - at);
  };
  EXPECT_NE(msgId(empty.text()), msgId(other.text()));
  EXPECT_NE(msgId(other.text()).find("<vxn-"), std::string::npos);
}

TEST(MimeMessage, ReaderHandsOutTheTextInPieces) {
  Msg msg(simple("s"));
  ASSERT_EQ(mimeEncode(msg.m), VXEC_OK);
  std::vector<float> progress;
  // The callback's lambda captures nothing, so it reaches the vector through this static pointer.
  static std::vector<float> *seen;
  seen = &progress;
  msg.m->progCb = [](float done, ptr) { seen->push_back(done); };
  std::string got;
  // Smaller than the message, so the reader has to keep its position between calls.
  char piece[7];
  for (size_t n; (n = mimeReader(piece, 1, sizeof piece, msg.m)) > 0;) got.append(piece, n);
  EXPECT_EQ(got, msg.text());
  ASSERT_FALSE(progress.empty());
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  // The reader does not start over after the end, so the same message cannot be read a second
  // time.
  EXPECT_EQ(mimeReader(piece, 1, sizeof piece, msg.m), 0u);  // sent once
  EXPECT_EQ(mimeReader(piece, 1, sizeof piece, nullptr), 0u);
}

// The Date header is English and RFC 5322 shaped whatever the locale: a
// German locale is built for the test into a private folder.
TEST(MimeMessage, DateHeaderIgnoresTheProcessLocale) {
  testpy::Scratch s;
  const std::string cmd = "localedef -i de_DE -f UTF-8 " + testpy::quote(s.path("de_DE.UTF-8")) + " >/dev/null 2>&1";
  // localedef can exit with an error code over mere warnings and still write the locale, so an
  // existing LC_TIME file also counts as success.
  if (system(cmd.c_str()) != 0 && !std::filesystem::exists(s.path("de_DE.UTF-8/LC_TIME"))) {
    GTEST_SKIP() << "localedef cannot build de_DE";
  }
  // The search path must be in place before setlocale looks for the locale.
  setenv("LOCPATH", s.dir.c_str(), 1);
  // Copied into a string because later setlocale calls may overwrite the text it returned.
  const std::string old = setlocale(LC_ALL, nullptr);
  if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
    unsetenv("LOCPATH");
    GTEST_SKIP() << "de_DE not usable";
  }
  Msg msg(simple("s"));
  msg.m->dateStamp = 1772611500;  // a Wednesday in March
  const int32_t rc = mimeEncode(msg.m);
  // Formatted while the German locale is still active. Without this proof the test would also pass
  // if the switch had no effect.
  char german[64] = {};
  struct tm tm{};
  const time_t t = 1772611500;
  localtime_r(&t, &tm);
  strftime(german, sizeof german, "%a %b", &tm);
  // The locale and LOCPATH are put back before the first ASSERT, which would leave the test early
  // and let German settings leak into later ones.
  setlocale(LC_ALL, old.c_str());
  unsetenv("LOCPATH");
  ASSERT_EQ(rc, VXEC_OK);
  EXPECT_STREQ(german, "Mi M\xc3\xa4r");  // the locale was in force
  const std::string h = headers(msg.text());
  const size_t at = h.find("Date: ");
  EXPECT_EQ(h.substr(at + 6, 4), "Wed,") << h;
  EXPECT_NE(h.substr(at, 40).find(" Mar 2026 "), std::string::npos) << h;
  const Findings f = readWithPython(msg.text());
  // Python turns the header back into seconds, so the time and the zone offset must be right as
  // well as the names.
  EXPECT_EQ(one(f, "date"), "1772611500");
}

}  // namespace
