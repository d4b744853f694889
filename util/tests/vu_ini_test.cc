/*
 * Exercises the vuIni settings documents and the text parser iniParseString, mostly through real
 * files in a temporary directory. Reading tests write a text to disk, load it into a handle and
 * turn lookups into strings that tell an absent key, a key without value and an empty value apart.
 * Writing tests go the other way: they build a document with vuIniSet, write it, and compare
 * either the bytes or what a second read returns. Failures are checked by return code and, for
 * parse errors, by the message in vuLastError. Handles and lists belong to the test that obtained
 * them; the fixture cleans up files, not documents.
 */
#include "vu_ini.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "vu_list.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own directory, so fixed names such as doc.ini cannot collide between tests and
// the number of directory entries can be asserted exactly.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, because mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/vu_ini_test.XXXXXX";
    // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise build
    // paths such as /doc.ini from an empty root_.
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(const std::string &rel) const { return root_ + "/" + rel; }
  void write(const std::string &rel, const std::string &text) const {
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before a reader opens it. Existing content is replaced.
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  // Returns the raw bytes, so line endings can be compared exactly. A file that cannot be opened
  // gives an empty string rather than an error.
  std::string read(const std::string &rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  /* Reads `text` as a file; NULL with the code when refused. */
  vuIni readText(const std::string &text, int32_t *code = nullptr) const {
    write("doc.ini", text);
    // Starts as a non-null marker: when a test then sees nullptr after a refused read, vuIniRead
    // must have cleared the output itself. On success the caller has to free the returned
    // document.
    vuIni doc = reinterpret_cast<vuIni>(1);
    const int32_t rc = vuIniRead(path("doc.ini").c_str(), &doc);
    if (code != nullptr) *code = rc;
    return doc;
  }

  std::string root_;
};

/* A lookup result: the value, "<none>" for a key without value, or
 * "<absent>". */
std::string lookup(vuIni doc, const char *section, const char *key) {
  // The marker makes "<absent>" strict. If vuIniGet reported VXEC_GENERAL but left the output
  // alone, the result would be "<code ...>" instead, and the comparison would fail.
  perm_chars value = "untouched";
  const int32_t rc = vuIniGet(doc, section, key, &value);
  if (rc == VXEC_GENERAL && value == nullptr) return "<absent>";
  if (rc != VXEC_OK) return "<code " + std::to_string(rc) + ">";
  return value == nullptr ? "<none>" : value;
}

// One input text and one lookup in it. A null section means the keys before the first header,
// which differs from the section named "" that a "[]" header opens.
struct SyntaxCase {
  const char *what;
  std::string text;
  const char *section;
  const char *key;
  std::string expected;
};

// A semicolon starts a comment at the beginning of a line or after white space, so "a;b" stays
// whole while "value ; note" is cut to "value". Indentation is decided before headers: after "k =
// 1", the line "  [s]" extends k to "1[s]" instead of opening a section. Joined pieces get no
// separator, hence "firstsecond".
TEST_F(IniTest, SyntaxOfTheSettingsFile) {
  // Repeated keys are joined like continuations, so 1 and 2 give "12". Two empty values merge into
  // a key without value, while a single empty value stays "", and the empty key keeps "" even when
  // repeated.
  const SyntaxCase cases[] = {
      {"byte-order mark", "\xEF\xBB\xBFkey = v\n", nullptr, "key", "v"},
      {"inline comment", "key = value ; note\n", nullptr, "key", "value"},
      {"inline comment after a tab", "key = value\t;note\n", nullptr, "key", "value"},
      {"semicolon inside a value", "key = a;b\n", nullptr, "key", "a;b"},
      {"hash inside a value", "key=#x\n", nullptr, "key", "#x"},
      {"hash comment line", "# key = v\n", nullptr, "key", "<absent>"},
      {"semicolon comment line", "  ; key = v\n", nullptr, "key", "<absent>"},
      {"colon separates", "url: a:b\n", nullptr, "url", "a:b"},
      {"equals inside a value", "k = a=b\n", nullptr, "k", "a=b"},
      {"trimmed key and value", "  spaced key \t=   spaced value   \r\n", nullptr, "spaced key", "spaced value"},
      {"empty value", "k =\n", nullptr, "k", ""},
      {"continuation", "name = first\n    second\n", nullptr, "name", "firstsecond"},
      {"continuation with comment", "name = first\n    second ; note\n\tthird\n", nullptr, "name",
       "firstsecondthird"},
      {"indented line after a header", "k = 1\n[s]\n  x = 2\n", "s", "x", "2"},
      {"indented header continues a key", "k = 1\n  [s]\n", nullptr, "k", "1[s]"},
      {"duplicate keys merge", "a = 1\na = 2\n", nullptr, "a", "12"},
      {"duplicate after a bare key", "a\na = 2\n", nullptr, "a", "2"},
      {"duplicate empty values", "a =\na =\n", nullptr, "a", "<none>"},
      {"duplicate empty key", "=\n=\n", nullptr, "", ""},
      {"duplicate empty key in a section", "[s]\n=\n:\n", "s", "", ""},
      {"bare key", "flag\n", nullptr, "flag", "<none>"},
      {"bare key with comment", "key ; note = x\n", nullptr, "key", "<none>"},
      {"bare key continued", "flag\n  more\n", nullptr, "flag", "more"},
      {"section name kept exactly", "[ Net ]\nk = v\n", " Net ", "k", "v"},
      {"text after the header", "[s] ignored\nk = v\n", "s", "k", "v"},
      {"empty section name", "[]\nk = v\n", "", "k", "v"},
      {"keys before any section", "k = top\n[s]\nk = sec\n", nullptr, "k", "top"},
      {"keys of a section", "k = top\n[s]\nk = sec\n", "s", "k", "sec"},
      {"case matters", "K = 1\n", nullptr, "k", "<absent>"},
      {"no final line feed", "a = 1\nb = 2", nullptr, "b", "2"},
  };
  for (const SyntaxCase &c : cases) {
    int32_t code = -1;
    vuIni doc = readText(c.text, &code);
    // Fatal, because the lookup below needs a document; c.what tells which row broke.
    ASSERT_EQ(code, VXEC_OK) << c.what << ": " << vuLastError();
    EXPECT_EQ(lookup(doc, c.section, c.key), c.expected) << c.what;
    vuIniFree(doc);
  }
}

TEST_F(IniTest, BadSectionHeaderFailsTheWholeRead) {
  const struct {
    std::string text;
    int line;
  } cases[] = {
      {"[Net\nk = v\n", 1},
      {"k = v\n[a ;b]\n", 2},
      {"ok = 1\n[bad\n[worse\nk = v\n", 2},
      {"k = v\n[en\rgine]\nx = 1\n", 2},
  };
  for (const auto &c : cases) {
    int32_t code = -1;
    EXPECT_EQ(readText(c.text, &code), nullptr) << c.text;
    EXPECT_EQ(code, VXEC_GENERAL);
    EXPECT_EQ(vuLastError(), "Failed parsing ini file '" + path("doc.ini") + "' error on line " +
                                 std::to_string(c.line));
  }

  // The marker again: a missing file must also leave the output null, not just return its own
  // code.
  vuIni doc = reinterpret_cast<vuIni>(1);
  EXPECT_EQ(vuIniRead(path("missing.ini").c_str(), &doc), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(vuIniRead(nullptr, &doc), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuIniRead(path("doc.ini").c_str(), nullptr), VXEC_PARAMETER_NOT_SET);
}

TEST_F(IniTest, LongLinesAreReadWhole) {
  /* A line of 10,000 bytes used to be cut into two lines at 8,191. */
  const std::string value(9996, 'a');
  const std::string text = "k = " + value + "\n[bad\n";
  int32_t code = -1;
  EXPECT_EQ(readText(text, &code), nullptr);
  EXPECT_EQ(vuLastError(), "Failed parsing ini file '" + path("doc.ini") + "' error on line 2");

  // Cuts off the 5 bytes of "[bad" and its line feed, which leaves the long line as a valid
  // document.
  vuIni doc = readText(text.substr(0, text.size() - 5), &code);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(lookup(doc, nullptr, "k"), value);
  vuList keys = nullptr;
  ASSERT_EQ(vuIniKeys(doc, nullptr, &keys), VXEC_OK);
  // A single key shows that no tail of the long value was taken for a line of its own.
  EXPECT_EQ(vuListSize(keys, nullptr), 1u);
  vuListFree(keys);
  vuIniFree(doc);

  /* 100 KB through write and read, and through the parser of texts. */
  const std::string big(100 * 1024, 'v');
  doc = vuIniNew();
  ASSERT_EQ(vuIniSet(doc, "s", "big", big.c_str()), VXEC_OK);
  ASSERT_EQ(vuIniWrite(doc, path("big.ini").c_str()), VXEC_OK);
  vuIniFree(doc);
  doc = nullptr;
  ASSERT_EQ(vuIniRead(path("big.ini").c_str(), &doc), VXEC_OK);
  EXPECT_EQ(lookup(doc, "s", "big"), big);
  vuIniFree(doc);
  std::string parsed;
  // The lambda captures nothing, so it converts to a plain function pointer, and the result
  // travels through the user pointer. The header "[s]" arrives as a call with a null key and is
  // skipped, as assigning its null value to a string would be undefined.
  auto keep = [](ptr user, const char *, const char *key, const char *v, int) {
    if (key != nullptr) *static_cast<std::string *>(user) = v;
    return true;
  };
  ASSERT_EQ(iniParseString(read("big.ini").c_str(), keep, &parsed), VXEC_OK);
  EXPECT_EQ(parsed, big);
}

// A default replaces a missing key, an empty value and a bare key alike. Without a default the
// code keeps them apart: a missing key gives null with VXEC_GENERAL, a bare key null with VXEC_OK,
// and an empty value "".
TEST_F(IniTest, GetWithDefault) {
  vuIni doc = readText("k = v\nempty =\nflag\n[s]\nin = 1\n");
  ASSERT_NE(doc, nullptr);
  const struct {
    const char *section;
    const char *key;
    const char *def;
    const char *value;
    int32_t code;
  } cases[] = {
      {nullptr, "k", "d", "v", VXEC_OK},
      {nullptr, "k", nullptr, "v", VXEC_OK},
      {nullptr, "missing", "d", "d", VXEC_OK},
      {nullptr, "missing", nullptr, nullptr, VXEC_GENERAL},
      {nullptr, "empty", "d", "d", VXEC_OK},
      {nullptr, "empty", nullptr, "", VXEC_OK},
      {nullptr, "flag", "d", "d", VXEC_OK},
      {nullptr, "flag", nullptr, nullptr, VXEC_OK},
      {"s", "in", "d", "1", VXEC_OK},
      {"s", "k", "d", "d", VXEC_OK},  // the key exists, but not in that section
      {"nosection", "k", "x", "x", VXEC_OK},
      {"nosection", "k", nullptr, nullptr, VXEC_GENERAL},
      {nullptr, nullptr, "d", nullptr, VXEC_PARAMETER_NOT_SET},
  };
  for (const auto &c : cases) {
    int32_t code = -1;
    perm_chars value = vuIniGetDef(doc, c.section, c.key, c.def, &code);
    // Null is mapped to "<null>" on both sides, since a std::string must not be built from a null
    // pointer.
    EXPECT_EQ(value == nullptr ? "<null>" : value, std::string(c.value == nullptr ? "<null>" : c.value))
        << (c.section ? c.section : "-") << "/" << (c.key ? c.key : "-") << " def " << (c.def ? c.def : "-");
    EXPECT_EQ(code, c.code) << (c.section ? c.section : "-") << "/" << (c.key ? c.key : "-");
  }
  /* The missing section was not created by looking. */
  vuList sections = nullptr;
  ASSERT_EQ(vuIniSections(doc, &sections), VXEC_OK);
  EXPECT_EQ(vuListSize(sections, nullptr), 1u);
  vuListFree(sections);

  int32_t code = -1;
  // With an unusable handle the default is not handed out either: the result is null and the code
  // tells a null handle from an invalid one.
  EXPECT_EQ(vuIniGetDef(nullptr, nullptr, "k", "d", &code), nullptr);
  EXPECT_EQ(code, VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuIniGetDef(reinterpret_cast<vuIni>(2), nullptr, "k", "d", &code), nullptr);
  EXPECT_EQ(code, VXEC_INVALID_PARAMETER);
  vuIniFree(doc);
}

TEST_F(IniTest, SetRemoveAndRefusedLineBreaks) {
  vuIni doc = vuIniNew();
  EXPECT_EQ(vuIniSet(doc, nullptr, "a", "1"), VXEC_OK);
  // Setting a key again replaces its value, unlike a repeated key in a file, where the values are
  // joined.
  EXPECT_EQ(vuIniSet(doc, nullptr, "a", "2"), VXEC_OK);
  EXPECT_EQ(lookup(doc, nullptr, "a"), "2");
  // A null value means removal, so a key that does not exist is reported as VXEC_GENERAL.
  EXPECT_EQ(vuIniSet(doc, nullptr, "missing", nullptr), VXEC_GENERAL);
  EXPECT_EQ(vuIniSet(doc, nullptr, "a", nullptr), VXEC_OK);
  EXPECT_EQ(lookup(doc, nullptr, "a"), "<absent>");
  EXPECT_EQ(vuIniSet(doc, nullptr, nullptr, "v"), VXEC_PARAMETER_NOT_SET);
  // With both key and value null, the call creates an empty section.
  EXPECT_EQ(vuIniSet(doc, "empty", nullptr, nullptr), VXEC_OK);

  // Written out as it is, this value would put "password = stolen" on a line of its own, and the
  // next read would see a second key. Keys and section names are held to the same rule below.
  EXPECT_EQ(vuIniSet(doc, nullptr, "secret", "x\npassword = stolen"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuIniSet(doc, nullptr, "secret", "x\r"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuIniSet(doc, nullptr, "k\n[s]", "v"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuIniSet(doc, "s]\nk", "k", "v"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(lookup(doc, nullptr, "secret"), "<absent>");

  vuList keys = nullptr;
  // Listing the keys of an unknown section creates it, in contrast to vuIniGetDef, which leaves
  // the document unchanged. The count of 2 below depends on this, and also shows that the refused
  // section name left nothing behind.
  EXPECT_EQ(vuIniKeys(doc, "new", &keys), VXEC_OK);
  EXPECT_EQ(vuListSize(keys, nullptr), 0u);
  vuListFree(keys);
  vuList sections = nullptr;
  EXPECT_EQ(vuIniSections(doc, &sections), VXEC_OK);
  EXPECT_EQ(vuListSize(sections, nullptr), 2u);  // "empty" and "new"
  vuListFree(sections);
  EXPECT_EQ(vuIniKeys(doc, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);

  EXPECT_EQ(vuIniSet(reinterpret_cast<vuIni>(1), nullptr, "a", "1"), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuIniSet(nullptr, nullptr, "a", "1"), VXEC_PARAMETER_NOT_SET);
  // vuIniFree returns null, even for a handle it does not know, so its result can be assigned back
  // to the handle variable.
  EXPECT_EQ(vuIniFree(doc), nullptr);
  EXPECT_EQ(vuIniFree(reinterpret_cast<vuIni>(1)), nullptr);
}

TEST_F(IniTest, WrittenForm) {
  vuIni doc = vuIniNew();
  vuIniSet(doc, nullptr, "a", "1");
  vuIniSet(doc, "s", "b", "2");
  ASSERT_EQ(vuIniWrite(doc, path("out.ini").c_str()), VXEC_OK);
  EXPECT_EQ(read("out.ini"), "a = 1\n\n[s]\nb = 2\n");
  /* Rewriting keeps narrowed permissions. */
  fs::permissions(path("out.ini"), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(vuIniWrite(doc, path("out.ini").c_str()), VXEC_OK);
  EXPECT_EQ(fs::status(path("out.ini")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  vuIniSet(doc, "s", "b", nullptr);
  vuIniSet(doc, nullptr, "a", nullptr);
  vuIniSet(doc, nullptr, "flag", "");
  vuIniFree(doc);

  doc = readText("flag\n[e]\n");
  ASSERT_EQ(vuIniWrite(doc, path("out.ini").c_str()), VXEC_OK);
  // A key without value is written without a separator, so it does not turn into an empty value on
  // the next read.
  EXPECT_EQ(read("out.ini"), "flag\n\n[e]\n");
  vuIniFree(doc);

  /* Empty sections alone: no blank line between their headers. */
  doc = vuIniNew();
  vuIniSet(doc, "x", nullptr, nullptr);
  vuIniSet(doc, "y", nullptr, nullptr);
  ASSERT_EQ(vuIniWrite(doc, path("out.ini").c_str()), VXEC_OK);
  const std::string text = read("out.ini");
  // Both orders are accepted, so code that uses the written file must not count on the order of
  // sections.
  EXPECT_TRUE(text == "[x]\n[y]\n" || text == "[y]\n[x]\n") << text;
  EXPECT_EQ(vuIniWrite(doc, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuIniWrite(nullptr, path("out.ini").c_str()), VXEC_PARAMETER_NOT_SET);
  vuIniFree(doc);
}

TEST_F(IniTest, WriteThenReadRoundTrip) {
  vuIni doc = vuIniNew();
  // Rows hold section, key and value. The values contain characters the format uses itself, such
  // as ":", "=", ";" and "#", in places where they must stay literal. The last word of the
  // accented text is split into two literals because the "c" after \xbc would otherwise be read as
  // another hex digit.
  const std::vector<std::vector<const char *>> entries = {
      {nullptr, "providerUrl", "https://host.example:8443/api/"},
      {nullptr, "vexanoUser", "user@example.org"},
      {nullptr, "vexanoPass", "enc:AbC/+==;x#y"},
      {nullptr, "locale", "de"},
      {nullptr, "bare", nullptr},
      {nullptr, "empty", ""},
      {"box one", "name", "Caf\xc3\xa9 = K\xc3\xbc" "che"},
      {"box one", "path", "/home/u/Boxes/a;b"},
      {"other", "n", "42"},
  };
  for (const auto &e : entries) {
    // A null value would ask vuIniSet to remove the key, so the bare key is added to the file by
    // hand further down.
    if (e[2] != nullptr) {
      ASSERT_EQ(vuIniSet(doc, e[0], e[1], e[2]), VXEC_OK);
    }
  }
  ASSERT_EQ(vuIniWrite(doc, path("settings.ini").c_str()), VXEC_OK);
  /* A key without value only comes from a file. */
  write("settings.ini", "bare\n" + read("settings.ini"));

  vuIni back = nullptr;
  ASSERT_EQ(vuIniRead(path("settings.ini").c_str(), &back), VXEC_OK) << vuLastError();
  for (const auto &e : entries) {
    const std::string expected = e[2] == nullptr ? "<none>" : e[2];
    EXPECT_EQ(lookup(back, e[0], e[1]), expected) << e[1];
  }
  /* Written again, the document reads back the same once more. */
  ASSERT_EQ(vuIniWrite(back, path("again.ini").c_str()), VXEC_OK);
  vuIni again = nullptr;
  ASSERT_EQ(vuIniRead(path("again.ini").c_str(), &again), VXEC_OK);
  for (const auto &e : entries) EXPECT_EQ(lookup(again, e[0], e[1]), lookup(back, e[0], e[1])) << e[1];
  EXPECT_TRUE(fs::is_regular_file(path("settings.ini")));
  // The two entries are settings.ini and again.ini.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);  // no temporaries left
  vuIniFree(again);
  vuIniFree(back);
  vuIniFree(doc);
}

/* Whatever the reader takes the writer puts down, and reading that back gives
 * the same keys and values; a second write is the first one again. */
TEST_F(IniTest, WhatTheReaderTakesTheWriterWritesBack) {
  const struct {
    const char *what;
    const char *text;
    const char *section;
    const char *key;
  } cases[] = {
      {"empty key twice", "=\n=\n", nullptr, ""},
      {"empty key twice in a section", "[s]\n=\n:\n", "s", ""},
      {"empty key and a value", "=\n= v\n", nullptr, ""},
      {"empty values merged", "a =\na =\n", nullptr, "a"},
      {"bare key", "flag\n", nullptr, "flag"},
      {"bare key and an empty value", "flag\nflag =\n", nullptr, "flag"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    int32_t code = -1;
    vuIni doc = readText(c.text, &code);
    ASSERT_EQ(code, VXEC_OK) << vuLastError();
    const std::string value = lookup(doc, c.section, c.key);
    ASSERT_EQ(vuIniWrite(doc, path("rt.ini").c_str()), VXEC_OK) << vuLastError();
    const std::string written = read("rt.ini");
    vuIni back = nullptr;
    ASSERT_EQ(vuIniRead(path("rt.ini").c_str(), &back), VXEC_OK) << written;
    EXPECT_EQ(lookup(back, c.section, c.key), value) << written;
    ASSERT_EQ(vuIniWrite(back, path("rt.ini").c_str()), VXEC_OK);
    // Compares bytes, not just lookups: writing the reread document must reproduce the file
    // exactly.
    EXPECT_EQ(read("rt.ini"), written);
    vuIniFree(back);
    vuIniFree(doc);
  }
}

TEST_F(IniTest, FailedWriteKeepsTheOldFile) {
  write("settings.ini", "vexanoUser = me\nvexanoPass = secret\n");
  vuIni doc = vuIniNew();
  vuIniSet(doc, nullptr, "vexanoUser", "me");
  // With 4,096 bytes of padding the document cannot fit under the limit of 1,024 set below.
  vuIniSet(doc, nullptr, "padding", std::string(4096, 'p').c_str());

  /* A file-size limit makes the write fail as a full disk would. */
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limited = old;
  // Lowers the soft limit and leaves the hard one alone, so the old value can be restored without
  // privileges.
  limited.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int32_t code = vuIniWrite(doc, path("settings.ini").c_str());
  // The limit applies to the whole process, so it is lifted before the checks, which may write
  // output themselves.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(code, VXEC_CANT_WRITE);
  EXPECT_EQ(read("settings.ini"), "vexanoUser = me\nvexanoPass = secret\n");
  // One entry means that the failed attempt left no partial file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  // A missing folder has its own code, distinct from the VXEC_CANT_WRITE of a write that breaks
  // off.
  EXPECT_EQ(vuIniWrite(doc, path("no/such/folder.ini").c_str()), VXEC_FILE_NOT_FOUND);
  vuIniFree(doc);
}

TEST_F(IniTest, NewFileIsPrivate) {
  // Under this mask a file created with the usual mode 0666 would end up as 0644, readable by
  // others. Finding owner access alone therefore shows that the writer narrows the mode itself.
  const mode_t old = umask(022);
  vuIni doc = vuIniNew();
  vuIniSet(doc, nullptr, "vexanoPass", "secret");
  const int32_t code = vuIniWrite(doc, path("settings.ini").c_str());
  // Restored before the assertions, because a failing ASSERT_EQ leaves the function and the mask
  // would stay changed for later tests.
  umask(old);
  vuIniFree(doc);
  ASSERT_EQ(code, VXEC_OK);
  EXPECT_EQ(fs::status(path("settings.ini")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

/* Every key and value that vuIniSet takes reads back exactly; what the format
 * cannot carry is refused when set. */
TEST_F(IniTest, AwkwardKeysAndValuesRoundTripOrAreRefused) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string key;
    std::string value;
    bool accepted;
  } cases[] = {
      {bom + "k", "v", true},          // a byte-order mark is skipped only at the start of the file
      {bom, bom, true},
      {"", "v", true},                 // " = v" would continue the key before it
      {"", "", true},
      {"", ";v", true},
      {"k", ";v", true},               // " = ;v" would be a comment
      {"k", ";", true},
      {"k", "a;b", true},
      {"k", "#x", true},
      {"k", "=x:y", true},
      {"k", "[x]", true},
      {"k", "", true},
      {"k;", "v", true},
      {"a b", "c d", true},
      {"k", "a\tb", true},
      {"k", "a ;b", false},            // the reader would cut it at the comment
      {"k", "a\t;b", false},
      {"k", " v", false},              // the reader trims values
      {"k", "v ", false},
      {"k", "v\t", false},
      {"k", "\fv", false},
      {" k", "v", false},              // ... and keys
      {"k ", "v", false},
      {"a=b", "v", false},
      {"a:b", "v", false},
      {"[k]", "v", false},
      {";k", "v", false},
      {"#k", "v", false},
      {"a ;b", "v", false},
      {"k", "a\nb", false},
  };
  // The cast is needed because the element type of the list cannot be deduced from a bare nullptr
  // next to a string literal.
  for (const char *section : {static_cast<const char *>(nullptr), "s"}) {
    for (const auto &c : cases) {
      const std::string what = std::string(section ? "[s] " : "") + "'" + c.key + "' = '" + c.value + "'";
      vuIni doc = vuIniNew();
      // A key ahead of the tested one exposes lines that start with white space: if an empty key
      // were written as " = v", the reader would append it to "before" instead of seeing a new
      // key.
      ASSERT_EQ(vuIniSet(doc, nullptr, "before", "1"), VXEC_OK);
      const int32_t code = vuIniSet(doc, section, c.key.c_str(), c.value.c_str());
      if (!c.accepted) {
        EXPECT_EQ(code, VXEC_INVALID_PARAMETER) << what;
        // A refused call must not leave the key behind with some shortened value.
        EXPECT_EQ(lookup(doc, section, c.key.c_str()), "<absent>") << what;
        vuIniFree(doc);
        continue;
      }
      ASSERT_EQ(code, VXEC_OK) << what;
      /* Alone in the file too, where a byte-order mark would be skipped. */
      vuIni alone = vuIniNew();
      ASSERT_EQ(vuIniSet(alone, section, c.key.c_str(), c.value.c_str()), VXEC_OK);
      for (vuIni written : {doc, alone}) {
        ASSERT_EQ(vuIniWrite(written, path("rt.ini").c_str()), VXEC_OK) << what;
        vuIni back = nullptr;
        ASSERT_EQ(vuIniRead(path("rt.ini").c_str(), &back), VXEC_OK) << what << ": " << read("rt.ini");
        EXPECT_EQ(lookup(back, section, c.key.c_str()), c.value) << what << ": " << read("rt.ini");
        vuList keys = nullptr;
        ASSERT_EQ(vuIniKeys(back, section, &keys), VXEC_OK);
        // Two keys are expected when "before" shares the top level with the tested key. In section
        // "s", or in the document that holds the tested key alone, there is one.
        EXPECT_EQ(vuListSize(keys, nullptr), written == doc && section == nullptr ? 2u : 1u) << what;
        vuListFree(keys);
        if (written == doc) {
          EXPECT_EQ(lookup(back, nullptr, "before"), "1") << what;
        }
        vuIniFree(back);
      }
      vuIniFree(alone);
      vuIniFree(doc);
    }
  }

  /* Section names: the header ends at the first "]". */
  const struct {
    const char *name;
    bool accepted;
  } sections[] = {{" Net ", true}, {"", true}, {"[a", true}, {";x", true}, {"a;b", true},
                  {"a]b", false},  {"a ;b", false}};
  for (const auto &c : sections) {
    vuIni doc = vuIniNew();
    const int32_t code = vuIniSet(doc, c.name, "k", "v");
    vuList keys = nullptr;
    // vuIniKeys has to apply the same name check as vuIniSet, since it too creates a section it
    // does not find.
    EXPECT_EQ(vuIniKeys(doc, c.name, &keys), c.accepted ? VXEC_OK : VXEC_INVALID_PARAMETER) << c.name;
    vuListFree(keys);
    if (!c.accepted) {
      EXPECT_EQ(code, VXEC_INVALID_PARAMETER) << c.name;
      vuList names = nullptr;
      ASSERT_EQ(vuIniSections(doc, &names), VXEC_OK);
      EXPECT_EQ(vuListSize(names, nullptr), 0u) << c.name;
      vuListFree(names);
    } else {
      ASSERT_EQ(code, VXEC_OK) << c.name;
      ASSERT_EQ(vuIniWrite(doc, path("rt.ini").c_str()), VXEC_OK);
      vuIni back = nullptr;
      ASSERT_EQ(vuIniRead(path("rt.ini").c_str(), &back), VXEC_OK) << c.name;
      EXPECT_EQ(lookup(back, c.name, "k"), "v") << c.name;
      vuIniFree(back);
    }
    vuIniFree(doc);
  }
}

// One recorded handler call. Null pointers are stored as "<null>", which keeps them apart from
// empty strings, and the defaulted comparison lets whole vectors be compared.
struct Call {
  std::string section, key, value;
  int line;
  bool operator==(const Call &) const = default;
};

TEST(IniParseString, CallsTheHandlerForHeadersAndValues) {
  std::vector<Call> calls;
  auto record = [](ptr user, const char *section, const char *key, const char *value, int line) {
    auto *out = static_cast<std::vector<Call> *>(user);
    out->push_back({section ? section : "<null>", key ? key : "<null>", value ? value : "<null>", line});
    // Returning false refuses the entry, here for any key named "refuse"; the parser treats this
    // as an error on that line.
    return !(key != nullptr && strcmp(key, "refuse") == 0);
  };
  const char *text = "\xEF\xBB\xBF; comment\ntop = 1\n  more\n[s]\nflag\nk: v ; c\n";
  ASSERT_EQ(iniParseString(text, record, &calls), VXEC_OK);
  const std::vector<Call> expected = {
      {"<null>", "top", "1", 2}, {"<null>", "top", "more", 3}, {"s", "<null>", "<null>", 4},
      {"s", "flag", "<null>", 5}, {"s", "k", "v", 6},
  };
  EXPECT_EQ(calls, expected);

  calls.clear();
  EXPECT_EQ(iniParseString("a = 1\nrefuse = 2\nrefuse = 3\n[bad\n", record, &calls), VXEC_GENERAL);
  EXPECT_STREQ(vuLastError(), "Failed parsing ini file content, error on line 2");
  // The calls are "a" and "refuse" twice; the bad header does not reach the handler.
  EXPECT_EQ(calls.size(), 3u);  // the whole text is read

  calls.clear();
  EXPECT_EQ(iniParseString("", record, &calls), VXEC_OK);
  // The previous parse left a message, so an empty one here shows that a successful call clears
  // it.
  EXPECT_STREQ(vuLastError(), "");
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(iniParseString(nullptr, record, &calls), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
