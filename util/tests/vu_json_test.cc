/*
 * Exercises a C-style JSON interface from both ends: a writer that builds text step by step, and a
 * reader that parses text into a tree and answers typed questions about it. Writer tests start a
 * handle, push keys, values and containers, then fetch the finished text with vuJsonWrite and
 * compare it literally. Reader tests parse a text, ask by key or index, and check the returned
 * value together with the status code, since a 0, false or null alone does not tell a failure from
 * a real value. Nodes found inside a parsed tree are borrowed from it, so a test frees the root
 * only, after its last use of them. The final test also installs a log callback, which has to be
 * stopped before the buffer it fills goes away.
 */
#include "vu_json.h"

#include <gtest/gtest.h>

#include <math.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vu_list.h"
#include "vu_log.h"
#include "vu_string.h"

namespace {

/* The text of a writer, or "<code N>" when vuJsonWrite refuses. */
std::string written(vuJson w) {
  // The text is copied into the returned string, so a comparison does not depend on the writer's
  // buffer. A successful vuJsonWrite works once per writer, so call this once on a finished
  // document; a refused call, as with an inner array still open, does not use up that chance.
  perm_chars out = nullptr;
  const int32_t rc = vuJsonWrite(w, &out);
  if (rc != VXEC_OK) return "<code " + std::to_string(rc) + ">";
  return out;
}

TEST(JsonWriter, CompactTextOfAMapWithNestedArray) {
  // Passing true opens the outer map, and vuJsonWrite closes it, which is why no vuJsonEndMap
  // follows. Only containers opened by the test, here the array "l", must be closed by hand.
  vuJson w = vuJsonStart(true);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(vuJsonSetKeyStr(w, "a", "x/y"), VXEC_OK);
  EXPECT_EQ(vuJsonSetKeyInt(w, "n", -5), VXEC_OK);
  EXPECT_EQ(vuJsonStartKeyArray(w, "l"), VXEC_OK);
  EXPECT_EQ(vuJsonSetInt(w, 1), VXEC_OK);
  EXPECT_EQ(vuJsonEndArray(w), VXEC_OK);
  EXPECT_EQ(written(w), R"({"a":"x/y","n":-5,"l":[1]})");
  vuJsonFree(w);

  // vuJsonNew opens nothing, so this outer map needs its own start and end. The flag turns "x/y"
  // into "x\/y", and a null string value is written as null rather than refused.
  w = vuJsonNew(VU_JSON_ESCAPE_SOLIDUS, nullptr);
  EXPECT_EQ(vuJsonStartMap(w), VXEC_OK);
  EXPECT_EQ(vuJsonSetKeyStr(w, "a", "x/y"), VXEC_OK);
  EXPECT_EQ(vuJsonSetKeyStr(w, "z", nullptr), VXEC_OK);
  EXPECT_EQ(vuJsonStartKeyMap(w, "m"), VXEC_OK);
  EXPECT_EQ(vuJsonEndMap(w), VXEC_OK);
  EXPECT_EQ(vuJsonEndMap(w), VXEC_OK);
  EXPECT_EQ(written(w), R"({"a":"x\/y","z":null,"m":{}})");
  vuJsonFree(w);
}

TEST(JsonWriter, EscapesControlBytesQuotesAndBackslashes) {
  // Passing false opens an outer array, so each vuJsonSetStr below appends one element.
  vuJson w = vuJsonStart(false);
  EXPECT_EQ(vuJsonSetStr(w, "\x01\n"), VXEC_OK);
  EXPECT_EQ(vuJsonSetStr(w, "q\"b\\\b\t\f\r\x1f"), VXEC_OK);
  EXPECT_EQ(vuJsonSetStr(w, "gr\xc3\xbc\xc3\x9f"), VXEC_OK);
  EXPECT_EQ(vuJsonSetStr(w, nullptr), VXEC_OK);
  EXPECT_EQ(written(w), "[\"\\u0001\\n\",\"q\\\"b\\\\\\b\\t\\f\\r\\u001F\",\"gr\xc3\xbc\xc3\x9f\",null]");
  vuJsonFree(w);
}

TEST(JsonWriter, QuotedTextReadsBackAsTheSameText) {
  for (const std::string &text : {std::string(), std::string("plain"), std::string("q\"b\\ /\b\t\f\r\n\x1f\x7f"),
                                 std::string("gr\xc3\xbc\xc3\x9f \xe2\x80\xa8"), std::string("</script>")}) {
    // JsonQuoted returns the surrounding quotes too, so only brackets are missing to make an array
    // that the index getter can read.
    const std::string quoted = vu::JsonQuoted(text);
    int32_t status = VXEC_OK;
    // The joined text is a temporary that is gone after this statement, while the tree is still
    // read below; the parsed document must therefore not lean on its input buffer.
    vu::UniqueJson doc(vuJsonParse(("[" + quoted + "]").c_str(), &status));
    ASSERT_NE(doc, nullptr) << quoted;
    EXPECT_EQ(vuJsonIdxStr(doc.get(), 0, &status), text);
  }
}

TEST(JsonWriter, QuotedForAPageAlsoEscapesMarkupLineSeparatorsAndInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Each row holds the input, the default quoting and the Page quoting. By default invalid UTF-8
  // is passed on as it is; for a page it is replaced by U+FFFD: the bytes C0 AF give two
  // replacements, the cut-off sequence E2 82 gives one. The literals are split before "b" because
  // a hex escape would otherwise swallow that letter as a further digit.
  const struct {
    std::string in, text, page;
  } cases[] = {
      {"a\"\\\n\x01 \xc3\xbc", "\"a\\\"\\\\\\n\\u0001 \xc3\xbc\"", "\"a\\\"\\\\\\n\\u0001 \xc3\xbc\""},
      {"</script>&", "\"</script>&\"", "\"\\u003c/script\\u003e\\u0026\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\"", "\"\\u2028\\u2029\""},
      {"a\xC0\xAF" "b\xE2\x82", "\"a\xC0\xAF" "b\xE2\x82\"", "\"a" + fffd + fffd + "b" + fffd + "\""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(vu::JsonQuoted(c.in), c.text) << c.in;
    EXPECT_EQ(vu::JsonQuoted(c.in, vu::JsonQuoting::Page), c.page) << c.in;
  }
}

TEST(JsonWriter, DoublesAndIntegers) {
  vuJson w = vuJsonStart(false);
  // Whole doubles keep a ".0", so 1.0 does not turn into an integer when read back. 0.1 is written
  // with 20 significant digits, more than the 17 needed to restore the same double.
  for (double d : {1.0, 0.1, -2.5, 1e21}) EXPECT_EQ(vuJsonSetDouble(w, d), VXEC_OK);
  EXPECT_EQ(vuJsonSetInt(w, INT64_MIN), VXEC_OK);
  // JSON has no notation for NaN or infinity. The refused calls must leave no trace, not even a
  // comma, as the expected array shows.
  EXPECT_EQ(vuJsonSetDouble(w, NAN), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonSetDouble(w, INFINITY), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(written(w), "[1.0,0.10000000000000000555,-2.5,1e+21,-9223372036854775808]");
  vuJsonFree(w);
}

TEST(JsonWriter, BeautifiedOutput) {
  // A null indent selects four spaces per level. Beautified text also ends in a newline, which
  // compact text does not have.
  vuJson w = vuJsonNew(VU_JSON_BEAUTIFY, nullptr);
  vuJsonStartMap(w);
  vuJsonSetKeyInt(w, "a", 1);
  vuJsonEndMap(w);
  EXPECT_EQ(written(w), "{\n    \"a\": 1\n}\n");
  vuJsonFree(w);

  // The given indent is repeated once per level, so the 2 inside the array inside the map stands
  // behind two tabs.
  w = vuJsonNew(VU_JSON_BEAUTIFY, "\t");
  vuJsonStartMap(w);
  vuJsonSetKeyInt(w, "a", 1);
  vuJsonStartKeyArray(w, "b");
  vuJsonSetInt(w, 2);
  vuJsonEndArray(w);
  vuJsonEndMap(w);
  EXPECT_EQ(written(w), "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t2\n\t]\n}\n");
  vuJsonFree(w);

  // An unusable indent is refused when the writer is created, so there is no handle to free here.
  EXPECT_EQ(vuJsonNew(VU_JSON_BEAUTIFY, "--"), nullptr);
  /* Without beautifying the indent is not looked at. */
  w = vuJsonNew(0, "--");
  EXPECT_NE(w, nullptr);
  vuJsonFree(w);
}

TEST(JsonWriter, RefusedStepsWriteNothingAndKeepTheWriterUsable) {
  // Runs refused and accepted steps in turn on one writer. The proof that a refusal changes
  // nothing is the final text, which holds just the three accepted entries "n", "l" and
  // "dangling".
  vuJson w = vuJsonStart(true);
  EXPECT_EQ(vuJsonSetInt(w, 7), VXEC_INVALID_PARAMETER);                    /* a key is due */
  EXPECT_EQ(vuJsonSetKeyStr(w, nullptr, "v"), VXEC_PARAMETER_NOT_SET);       /* no key */
  EXPECT_EQ(vuJsonSetKeyStr(w, "bad", "\xc3("), VXEC_INVALID_PARAMETER);    /* not UTF-8 */
  EXPECT_EQ(vuJsonSetKeyStr(w, "\xff", "v"), VXEC_INVALID_PARAMETER);       /* key not UTF-8 */
  EXPECT_EQ(vuJsonSetKeyDouble(w, "nan", NAN), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonEndArray(w), VXEC_INVALID_PARAMETER);                     /* a map is open */
  EXPECT_EQ(vuJsonSetKeyInt(w, "n", 1), VXEC_OK);
  EXPECT_EQ(vuJsonStartKeyArray(w, "l"), VXEC_OK);
  EXPECT_EQ(vuJsonSetKeyInt(w, "k", 2), VXEC_INVALID_PARAMETER);            /* key inside an array */
  EXPECT_EQ(vuJsonEndMap(w), VXEC_INVALID_PARAMETER);                       /* an array is open */
  EXPECT_EQ(written(w), "<code 77>");                                       /* the array is open */
  EXPECT_EQ(vuJsonEndArray(w), VXEC_OK);
  // In a map that waits for a key, a plain string step supplies the key. The map then refuses to
  // close until a value has followed, which the integer 3 does.
  EXPECT_EQ(vuJsonSetStr(w, "dangling"), VXEC_OK);                          /* stands as a key */
  EXPECT_EQ(vuJsonEndMap(w), VXEC_INVALID_PARAMETER);                       /* its value is due */
  EXPECT_EQ(vuJsonSetInt(w, 3), VXEC_OK);
  perm_chars first = nullptr;
  // This write closes the outer map and completes the document. The pointer refers to text that
  // must stay intact through the refused calls below, until the writer is freed.
  ASSERT_EQ(vuJsonWrite(w, &first), VXEC_OK);
  EXPECT_STREQ(first, R"({"n":1,"l":[],"dangling":3})");

  // A preset value shows that a refused write leaves the caller's pointer alone.
  perm_chars second = "untouched";
  EXPECT_EQ(vuJsonWrite(w, &second), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(second, "untouched");
  EXPECT_EQ(vuJsonSetKeyInt(w, "late", 1), VXEC_INVALID_PARAMETER);  /* the document is complete */
  EXPECT_EQ(vuJsonSetInt(w, 1), VXEC_INVALID_PARAMETER);
  EXPECT_STREQ(first, R"({"n":1,"l":[],"dangling":3})");
  vuJsonFree(w);

  /* Nothing open on a plain writer: closing is refused, not taken as a close. */
  w = vuJsonNew(0, nullptr);
  // Without an outer container a key is refused as well, but a single value is a whole document of
  // its own, so the 5 alone can be written out.
  EXPECT_EQ(vuJsonEndMap(w), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonEndArray(w), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonSetKeyInt(w, "k", 1), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonSetInt(w, 5), VXEC_OK);
  EXPECT_EQ(written(w), "5");
  vuJsonFree(w);
}

TEST(JsonWriter, NestingStopsAt127Containers) {
  vuJson w = vuJsonNew(0, nullptr);
  // vuJsonNew adds no container of its own, so the loop reaches the limit exactly: 127 opens
  // succeed and the 128th fails, for an array as for a map. A plain value does not count as a
  // level and still fits at the bottom.
  for (int i = 0; i < 127; ++i) ASSERT_EQ(vuJsonStartArray(w), VXEC_OK) << i;
  EXPECT_EQ(vuJsonStartArray(w), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonStartMap(w), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonSetInt(w, 1), VXEC_OK);
  for (int i = 0; i < 127; ++i) ASSERT_EQ(vuJsonEndArray(w), VXEC_OK) << i;
  EXPECT_EQ(written(w), std::string(127, '[') + "1" + std::string(127, ']'));
  vuJsonFree(w);
}

TEST(JsonWriter, HandleChecks) {
  perm_chars out = nullptr;
  // A null handle and a pointer that is no writer get different codes. The second is tried with a
  // bare number and with a live object of another kind.
  EXPECT_EQ(vuJsonSetInt(nullptr, 1), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuJsonSetInt(reinterpret_cast<vuJson>(1), 1), VXEC_INVALID_PARAMETER);
  vuString other = vuStringNew("x");
  EXPECT_EQ(vuJsonSetInt(reinterpret_cast<vuJson>(other), 1), VXEC_INVALID_PARAMETER);
  // Freeing a foreign object through vuJsonFree must leave it alone, because it is released by its
  // own function right after.
  EXPECT_EQ(vuJsonFree(reinterpret_cast<vuJson>(other)), nullptr);
  vuStringFree(other, false);

  // A parsed document and a writer share the handle type vuJson, but not their operations: writer
  // steps and vuJsonWrite refuse a parsed one.
  vuJson parsed = vuJsonParse("{}", nullptr);
  EXPECT_EQ(vuJsonSetKeyInt(parsed, "a", 1), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonWrite(parsed, &out), VXEC_INVALID_PARAMETER);
  vuJsonFree(parsed);

  vuJson w = vuJsonStart(true);
  EXPECT_EQ(vuJsonWrite(w, nullptr), VXEC_PARAMETER_NOT_SET);
  // The return value is null, on a real handle as on a null one. A writer may be freed with its
  // outer map open and its text never fetched.
  EXPECT_EQ(vuJsonFree(w), nullptr);
  EXPECT_EQ(vuJsonFree(nullptr), nullptr);
}

TEST(JsonReader, ParseErrorsAndScalarDocuments) {
  // The status starts at -1, so a call that forgets to set it does not pass by accident.
  int32_t status = -1;
  EXPECT_EQ(vuJsonParse(nullptr, &status), nullptr);
  EXPECT_EQ(status, VXEC_PARAMETER_NOT_SET);
  // An empty text is a parse error, unlike the null text above, which counts as a parameter that
  // was not given.
  for (const char *bad : {"", "{\"a\": ", "[1,]x", "{'a':1}"}) {
    status = -1;
    EXPECT_EQ(vuJsonParse(bad, &status), nullptr) << bad;
    EXPECT_EQ(status, VXEC_INVALID_PARAMETER) << bad;
    // rfind with position 0 tests for a prefix. The message starts with the error kind and further
    // on quotes the rejected text in full.
    EXPECT_EQ(std::string(vuLastError()).rfind("parse_error: '", 0), 0u) << vuLastError();
    EXPECT_NE(std::string(vuLastError()).find(std::string("Content: '") + bad + "'"), std::string::npos);
  }

  // A bare scalar is a valid document, and a successful parse clears the error text left by the
  // failures above.
  vuJson doc = vuJsonParse("12", &status);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(status, VXEC_OK);
  EXPECT_EQ(vuLastError(), std::string());
  EXPECT_EQ(vuJsonInt(doc, &status), 12);
  // A value of another type is reported with the same code as a missing one, and so is asking a
  // number for a key.
  EXPECT_EQ(vuJsonStr(doc, &status), nullptr);
  EXPECT_EQ(status, VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuJsonKeyInt(doc, "a", &status), 0);
  EXPECT_EQ(status, VXEC_FILE_NOT_FOUND);
  vuJsonFree(doc);

  // Comments in the text are skipped, and the string keeps its blanks. vuJsonParseBool ignores
  // those blanks and the letter case, while vuJsonBool accepts real booleans only.
  doc = vuJsonParse("/* note */ \" TRUE \"", &status);
  ASSERT_NE(doc, nullptr);
  EXPECT_STREQ(vuJsonStr(doc, &status), " TRUE ");
  EXPECT_TRUE(vuJsonParseBool(doc, &status));
  EXPECT_EQ(status, VXEC_OK);
  EXPECT_FALSE(vuJsonBool(doc, &status));
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  // Text without leading digits parses to 0 with an OK status, so the status does not tell it from
  // a written "0".
  EXPECT_EQ(vuJsonParseInt(doc, &status), 0);
  EXPECT_EQ(status, VXEC_OK);
  vuJsonFree(doc);
}

// The document for the getter tests. It holds "b" twice, 12 and then 99, and lookups must find the
// first. "big" lies beyond INT64_MAX, so it can be read as a double but not as an integer.
constexpr const char *kDoc =
    R"({"a":"12","b":12,"c":1.5,"d":"true","e":[1,"x"],"f":null,"g":false,"t":true,)"
    R"("h":" FALSE ","i":1,"j":2,"k":{"x":1},"m":"12abc","big":12345678901234567890,"b":99})";

// These helpers turn getter results into strings, so that one table can hold the expectations for
// all result types. A null pointer becomes "NULL", which keeps it apart from an empty string.
std::string text(perm_chars p) { return p == nullptr ? "NULL" : std::string(p); }
// Takes over a string allocated for the caller and frees it after copying; free accepts the null
// that a failed getter returns.
std::string owned(alloc_chars p) {
  std::string s = text(p);
  free(p);
  return s;
}
std::string number(double d) {
  char buf[64];
  // %g keeps six significant digits, so 12345678901234567890 appears as 1.23457e+19.
  snprintf(buf, sizeof buf, "%g", d);
  return buf;
}
std::string flag(bool b) { return b ? "true" : "false"; }
std::string node(vuJson n) { return n == nullptr ? "NULL" : "node"; }

// One expectation: the getter's name for failure messages, the key to ask for, the call itself,
// and the value and status it must give.
struct GetterCase {
  const char *getter;
  const char *key;
  std::function<std::string(vuJson, const char *, int32_t *)> get;
  std::string value;
  int32_t status;
};

TEST(JsonReader, KeyGetterMatrix) {
  using S = int32_t *;
  // The lambdas bring getters with different return types to one signature. The owning ones free
  // their result even where the test ignores the string.
  auto str = [](vuJson r, const char *k, S s) { return text(vuJsonKeyStr(r, k, s)); };
  auto dup = [](vuJson r, const char *k, S s) { return owned(vuJsonKeyStrDup(r, k, s)); };
  auto toStr = [](vuJson r, const char *k, S s) { return owned(vuJsonKeyToStr(r, k, s)); };
  auto integer = [](vuJson r, const char *k, S s) { return std::to_string(vuJsonKeyInt(r, k, s)); };
  auto parseInt = [](vuJson r, const char *k, S s) { return std::to_string(vuJsonKeyParseInt(r, k, s)); };
  auto dbl = [](vuJson r, const char *k, S s) { return number(vuJsonKeyDouble(r, k, s)); };
  auto boolean = [](vuJson r, const char *k, S s) { return flag(vuJsonKeyBool(r, k, s)); };
  auto parseBool = [](vuJson r, const char *k, S s) { return flag(vuJsonKeyParseBool(r, k, s)); };
  auto map = [](vuJson r, const char *k, S s) { return node(vuJsonKeyMap(r, k, s)); };
  auto array = [](vuJson r, const char *k, S s) { return node(vuJsonKeyArray(r, k, s)); };
  constexpr int32_t ok = VXEC_OK, absent = VXEC_FILE_NOT_FOUND, invalid = VXEC_INVALID_PARAMETER;

  // The strict string, integer, double, map and array getters report a value of the wrong type as
  // absent. KeyBool calls it invalid, as KeyInt does for a number that is no 64-bit integer, such
  // as 1.5. The parsing getters also read text: "12abc" gives 12 and "true" gives the integer 0,
  // both with OK. KeyParseBool takes the number 1 as true but reports 2 as absent. KeyToStr gives
  // null with OK for a JSON null, yet null with an error for a container.
  const GetterCase cases[] = {
      {"KeyStr", "a", str, "12", ok},
      {"KeyStr", "b", str, "NULL", absent},  // a number; the first "b" counts
      {"KeyStr", "z", str, "NULL", absent},
      {"KeyStrDup", "a", dup, "12", ok},
      {"KeyStrDup", "g", dup, "NULL", absent},
      {"KeyToStr", "a", toStr, "12", ok},
      {"KeyToStr", "b", toStr, "12", ok},
      {"KeyToStr", "c", toStr, "1.500000", ok},
      {"KeyToStr", "g", toStr, "false", ok},
      {"KeyToStr", "t", toStr, "true", ok},
      {"KeyToStr", "f", toStr, "NULL", ok},
      {"KeyToStr", "e", toStr, "NULL", invalid},
      {"KeyToStr", "k", toStr, "NULL", invalid},
      {"KeyToStr", "z", toStr, "NULL", absent},
      {"KeyInt", "a", integer, "0", absent},
      {"KeyInt", "b", integer, "12", ok},
      {"KeyInt", "c", integer, "0", invalid},
      {"KeyInt", "big", integer, "0", invalid},
      {"KeyParseInt", "a", parseInt, "12", ok},
      {"KeyParseInt", "m", parseInt, "12", ok},
      {"KeyParseInt", "d", parseInt, "0", ok},
      {"KeyParseInt", "b", parseInt, "12", ok},
      {"KeyParseInt", "c", parseInt, "0", invalid},  // a fraction has no integer reading
      {"KeyParseInt", "big", parseInt, "0", invalid},
      {"KeyParseInt", "g", parseInt, "0", absent},
      {"KeyParseInt", "e", parseInt, "0", absent},
      {"KeyDouble", "c", dbl, "1.5", ok},
      {"KeyDouble", "b", dbl, "12", ok},
      {"KeyDouble", "big", dbl, "1.23457e+19", ok},
      {"KeyDouble", "a", dbl, "0", absent},
      {"KeyBool", "t", boolean, "true", ok},
      {"KeyBool", "g", boolean, "false", ok},
      {"KeyBool", "d", boolean, "false", invalid},
      {"KeyBool", "i", boolean, "false", invalid},
      {"KeyBool", "z", boolean, "false", absent},
      {"KeyParseBool", "d", parseBool, "true", ok},
      {"KeyParseBool", "h", parseBool, "false", ok},
      {"KeyParseBool", "t", parseBool, "true", ok},
      {"KeyParseBool", "i", parseBool, "true", ok},
      {"KeyParseBool", "j", parseBool, "false", absent},
      {"KeyParseBool", "c", parseBool, "false", absent},
      {"KeyParseBool", "a", parseBool, "false", absent},
      {"KeyParseBool", "f", parseBool, "false", absent},
      {"KeyMap", "k", map, "node", ok},
      {"KeyMap", "e", map, "NULL", absent},
      {"KeyArray", "e", array, "node", ok},
      {"KeyArray", "k", array, "NULL", absent},
  };

  int32_t status = -1;
  vuJson doc = vuJsonParse(kDoc, &status);
  ASSERT_NE(doc, nullptr) << vuLastError();
  for (const GetterCase &c : cases) {
    status = -1;
    EXPECT_EQ(c.get(doc, c.key, &status), c.value) << c.getter << " of " << c.key;
    EXPECT_EQ(status, c.status) << c.getter << " of " << c.key;
    /* The status is optional. */
    EXPECT_EQ(c.get(doc, c.key, nullptr), c.value) << c.getter << " of " << c.key;
    // Bad arguments are tried on the getter of each row: a null key, a null document, and a number
    // that is no handle. The returned value is not checked here, only the status.
    status = -1;
    c.get(doc, nullptr, &status);
    EXPECT_EQ(status, VXEC_PARAMETER_NOT_SET) << c.getter;
    c.get(nullptr, c.key, &status);
    EXPECT_EQ(status, VXEC_PARAMETER_NOT_SET) << c.getter;
    c.get(reinterpret_cast<vuJson>(0xFFFE), c.key, &status);
    EXPECT_EQ(status, VXEC_INVALID_PARAMETER) << c.getter;
  }
  vuJsonFree(doc);
}

TEST(JsonReader, IndexGettersOnABorrowedNode) {
  int32_t status = -1;
  vuJson doc = vuJsonParse(kDoc, &status);
  vuJson e = vuJsonKeyArray(doc, "e", &status);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(vuJsonKeyArray(doc, "e", &status), e);  // the same node every time
  EXPECT_EQ(vuJsonArrayLen(e, &status), 2u);
  // A map has no array length. The 0 equals that of an empty array, so only the status tells the
  // two apart.
  EXPECT_EQ(vuJsonArrayLen(doc, &status), 0u);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);

  EXPECT_STREQ(vuJsonIdxStr(e, 1, &status), "x");
  EXPECT_EQ(status, VXEC_OK);
  // Three failures with three codes: element 0 exists but is no string, index 2 lies past the end
  // of two elements, and the document itself is a map, not an array.
  EXPECT_EQ(vuJsonIdxStr(e, 0, &status), nullptr);
  EXPECT_EQ(status, VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuJsonIdxStr(e, 2, &status), nullptr);
  EXPECT_EQ(status, VXEC_WRONG_PARAMETER_LENGTH);
  EXPECT_EQ(vuJsonIdxStr(doc, 0, &status), nullptr);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(owned(vuJsonIdxStrDup(e, 1, &status)), "x");
  EXPECT_EQ(vuJsonIdxInt(e, 0, &status), 1);
  EXPECT_EQ(vuJsonIdxInt(e, 1, &status), 0);
  EXPECT_EQ(status, VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(vuJsonIdxParseInt(e, 1, &status), 0);
  EXPECT_EQ(status, VXEC_OK);
  EXPECT_EQ(vuJsonIdxDouble(e, 0, &status), 1.0);
  // The number 1 is no boolean for the strict getter, while the parsing one reads it as true.
  EXPECT_FALSE(vuJsonIdxBool(e, 0, &status));
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  EXPECT_TRUE(vuJsonIdxParseBool(e, 0, &status));
  EXPECT_EQ(status, VXEC_OK);
  EXPECT_EQ(vuJsonIdxMap(e, 0, &status), nullptr);
  EXPECT_EQ(status, VXEC_FILE_NOT_FOUND);

  // Walks down one level per call: the outer array, the inner array, the map, then the array under
  // "x". Each step takes the node returned by the step before.
  vuJson nested = vuJsonParse(R"([[{"x":[true]}]])", &status);
  vuJson inner = vuJsonIdxArray(nested, 0, &status);
  vuJson map = vuJsonIdxMap(inner, 0, &status);
  vuJson leaf = vuJsonKeyArray(map, "x", &status);
  ASSERT_NE(leaf, nullptr);
  EXPECT_TRUE(vuJsonIdxBool(leaf, 0, &status));

  /* A node is borrowed: freeing it does nothing, a writer step refuses it. */
  EXPECT_EQ(vuJsonFree(leaf), nullptr);
  EXPECT_EQ(vuJsonSetInt(leaf, 1), VXEC_INVALID_PARAMETER);
  EXPECT_TRUE(vuJsonIdxBool(leaf, 0, &status));
  // Ends the life of inner, map and leaf as well, since they belong to this tree.
  vuJsonFree(nested);
  vuJsonFree(doc);
}

TEST(JsonReader, KeysInDocumentOrderAndWriterReferences) {
  int32_t status = -1;
  vuJson doc = vuJsonParse(R"({"b":1,"a":2,"b":3})", &status);
  vuList keys = vuJsonKeys(doc, &status);
  ASSERT_NE(keys, nullptr);
  // Duplicate keys are listed as often as they occur, here b, a, b. The list is the caller's to
  // free, and the document stays usable afterwards.
  ASSERT_EQ(vuListSize(keys, nullptr), 3u);
  EXPECT_STREQ(static_cast<const char *>(vuListIdxData(keys, 0, nullptr)), "b");
  EXPECT_STREQ(static_cast<const char *>(vuListIdxData(keys, 1, nullptr)), "a");
  vuListFree(keys);
  EXPECT_EQ(vuJsonKeyInt(doc, "b", &status), 1);

  vuJson arr = vuJsonParse("[1]", &status);
  EXPECT_EQ(vuJsonKeys(arr, &status), nullptr);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  vuJsonFree(arr);

  // A writer cannot be read, not even for its keys. The getters refuse it as invalid instead of
  // reporting the key as absent.
  vuJson w = vuJsonStart(true);
  EXPECT_EQ(vuJsonKeyStr(w, "a", &status), nullptr);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonKeys(w, &status), nullptr);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  vuJsonFree(w);
  vuJsonFree(doc);
}

TEST(JsonReader, WhatTheWriterWritesReadsBack) {
  vuJson w = vuJsonStart(true);
  // The values sit at the edges: a string with quotes, a control byte and UTF-8, a double without
  // an exact binary form, and the largest 64-bit integer. The double is compared for equality
  // because the written digits restore it exactly.
  vuJsonSetKeyStr(w, "s", "a\"\\/\n\x01\xc3\xa9");
  vuJsonSetKeyDouble(w, "d", 0.1);
  vuJsonSetKeyInt(w, "i", INT64_MAX);
  perm_chars out = nullptr;
  ASSERT_EQ(vuJsonWrite(w, &out), VXEC_OK);
  int32_t status = -1;
  vuJson doc = vuJsonParse(out, &status);
  ASSERT_NE(doc, nullptr) << vuLastError();
  EXPECT_STREQ(vuJsonKeyStr(doc, "s", &status), "a\"\\/\n\x01\xc3\xa9");
  EXPECT_EQ(vuJsonKeyDouble(doc, "d", &status), 0.1);
  EXPECT_EQ(vuJsonKeyInt(doc, "i", &status), INT64_MAX);
  vuJsonFree(doc);
  vuJsonFree(w);
}

/* n containers opened, then closed again when `closed`: arrays, with a map
 * at every third level. */
std::string nested(size_t n, bool closed) {
  std::string open, close;
  open.reserve(3 * n);
  // Closers are collected in opening order and reversed at the end, which works because each is a
  // single character. For n = 3 the openers are [[{"k": and the closers ]]} turn into }]], giving
  // [[{"k":1}]]. The reserve covers the openers, 7 characters per three levels.
  for (size_t i = 0; i < n; ++i) {
    const bool map = i % 3 == 2;
    open += map ? "{\"k\":" : "[";
    close += map ? "}" : "]";
  }
  if (!closed) return open;
  return open + "1" + std::string(close.rbegin(), close.rend());
}

TEST(JsonReader, NestingDeeperThanTheLimitIsAParseError) {
  struct Case {
    size_t depth;
    bool closed;
    bool parsed;
  };
  /* 300,000 levels used to overflow the stack when yajl freed the tree. */
  const Case cases[] = {{VU_JSON_MAX_DEPTH, true, true},
                        {VU_JSON_MAX_DEPTH + 1, true, false},
                        {300000, true, false},
                        {300000, false, false}};
  // The limit itself parses and one level more does not. The unclosed text must fail with the
  // nesting message too, so the depth is noticed before the missing end is.
  for (const Case &c : cases) {
    int32_t status = -1;
    vu::UniqueJson doc(vuJsonParse(nested(c.depth, c.closed).c_str(), &status));
    EXPECT_EQ(doc != nullptr, c.parsed) << c.depth;
    EXPECT_EQ(status, c.parsed ? VXEC_OK : VXEC_INVALID_PARAMETER) << c.depth;
    if (!c.parsed) {
      EXPECT_EQ(std::string(vuLastError()).rfind("parse_error: 'containers nested deeper than 512'", 0), 0u)
          << vuLastError();
    }
  }
  /* The deepest document allowed is read to its innermost value. */
  int32_t status = -1;
  vu::UniqueJson doc(vuJsonParse(nested(VU_JSON_MAX_DEPTH, true).c_str(), &status));
  ASSERT_NE(doc, nullptr);
  vuJson ref = doc.get();
  // ref is the container at level i, counted from 0. A level with i % 3 == 2 is a map and is left
  // by key; otherwise the index getter depends on whether the next level is a map. The loop stops
  // at the innermost container, which must be an array for the read below: with 512 levels it is
  // level 511, and 511 % 3 is 1.
  for (size_t i = 0; i + 1 < VU_JSON_MAX_DEPTH; ++i) {
    ref = i % 3 == 2 ? vuJsonKeyArray(ref, "k", &status) : (i % 3 == 1 ? vuJsonIdxMap(ref, 0, &status)
                                                                       : vuJsonIdxArray(ref, 0, &status));
    ASSERT_NE(ref, nullptr) << i;
  }
  EXPECT_EQ(vuJsonIdxInt(ref, 0, &status), 1);
  /* Brackets inside strings and comments are no nesting. */
  const std::string quoted = "[\"" + std::string(1000, '[') + "\" /* " + std::string(1000, '{') + " */]";
  // Resetting frees the deep tree, so ref must not be used from here on.
  doc.reset(vuJsonParse(quoted.c_str(), &status));
  EXPECT_NE(doc, nullptr) << vuLastError();
}

TEST(JsonReader, TextsLongerThanTheCallersLimitAreRefused) {
  const std::string text = R"({"a":[1,2,3]})";
  int32_t status = -1;
  // The limit is inclusive: the text has 13 bytes and passes with a limit of 13, but is refused
  // with 12.
  vu::UniqueJson doc(vuJsonParseLimited(text.c_str(), text.size(), &status));
  EXPECT_NE(doc, nullptr);
  EXPECT_EQ(status, VXEC_OK);
  doc.reset(vuJsonParseLimited(text.c_str(), text.size() - 1, &status));
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(status, VXEC_LIMIT_REACHED_OR_EXCEEDED);
  // The message names the limit and does not quote the text, unlike the one for a parse error.
  EXPECT_EQ(vuLastError(), "JSON text of more than " + std::to_string(text.size() - 1) + " bytes refused");
  doc.reset(vuJsonParseLimited(nullptr, 10, &status));
  EXPECT_EQ(status, VXEC_PARAMETER_NOT_SET);

  /* The reader looks one byte past the limit and no further: this text has
   * no end within its buffer (the sanitizer would see a read beyond it). */
  std::vector<char> unended(text.begin(), text.end());
  doc.reset(vuJsonParseLimited(unended.data(), unended.size() - 1, &status));
  EXPECT_EQ(status, VXEC_LIMIT_REACHED_OR_EXCEEDED);
}

// Receives the log lines. The callback and the final check both hold mux while they touch lines.
struct LogCapture {
  std::mutex mux;
  std::vector<std::string> lines;
};

// The logger hands back the pointer given to vuSetLogger as userData, here the LogCapture of the
// test. It has to outlive the logging.
void captureLine(ptr userData, uint32_t, trans_chars text) {
  auto *capture = static_cast<LogCapture *>(userData);
  std::lock_guard lock(capture->mux);
  if (text != nullptr) capture->lines.emplace_back(text);
}

/* Secrets parsed from a reply reach the caller, never the log: every getter
 * and a refused writer step log at most keys, kinds and sizes. */
TEST(JsonReader, ValuesNeverReachTheLog) {
  const std::string secret = "s3cr3t-Pa55";
  const std::string number = "918273645";
  LogCapture capture;
  // Declared after capture and so destroyed before it. Even when a failed ASSERT leaves the test
  // early, the logger is stopped while its buffer still exists.
  struct StopLogger {
    ~StopLogger() { vuStopLogger(); }
  } stopLogger;
  vuSetLogger(captureLine, VU_LOG_DBUG, &capture, false, false);
  const std::string text = R"({"password":")" + secret + R"(","pin":)" + number + R"(,"flag":")" + secret +
                           R"(","list":[")" + secret + R"(",)" + number + "]}";
  int32_t status = -1;
  vu::UniqueJson doc(vuJsonParse(text.c_str(), &status));
  ASSERT_NE(doc, nullptr);
  vuJson d = doc.get();
  // The calls below cover successful reads as well as failing conversions, because either could
  // put the value into a message. Their results do not matter here, but the allocated strings
  // still have to be freed.
  EXPECT_EQ(vuJsonKeyStr(d, "password", &status), secret);
  free(vuJsonKeyStrDup(d, "password", &status));
  free(vuJsonKeyToStr(d, "password", &status));
  free(vuJsonKeyToStr(d, "pin", &status));
  vuJsonKeyParseInt(d, "password", &status);
  vuJsonKeyParseInt(d, "pin", &status);
  vuJsonKeyInt(d, "pin", &status);
  vuJsonKeyDouble(d, "pin", &status);
  vuJsonKeyParseBool(d, "flag", &status);
  vuJsonKeyParseBool(d, "pin", &status);
  vuJsonKeyBool(d, "flag", &status);
  vuJson list = vuJsonKeyArray(d, "list", &status);
  vuJsonIdxStr(list, 0, &status);
  free(vuJsonIdxStrDup(list, 0, &status));
  vuJsonIdxParseInt(list, 0, &status);
  vuJsonIdxParseBool(list, 0, &status);
  vuJsonIdxParseBool(list, 1, &status);
  vuJsonIdxInt(list, 1, &status);

  vu::UniqueJson w(vuJsonStart(true));
  // The trailing 0xff makes the text invalid UTF-8, so both steps are refused while holding the
  // secret: first as a value, then as a key, since the map is still waiting for one.
  const std::string badUtf8 = secret + "\xff";
  EXPECT_EQ(vuJsonSetKeyStr(w.get(), "password", badUtf8.c_str()), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(vuJsonSetStr(w.get(), badUtf8.c_str()), VXEC_INVALID_PARAMETER);
  // Stopped before the lines are examined, so that nothing is added during the check. The guard
  // object calls it once more at the end of the test.
  vuStopLogger();

  std::lock_guard lock(capture.mux);
  // Without this flag the loop would also pass on an empty log. At least one line must name the
  // key to show that logging was active.
  bool namedTheKey = false;
  for (const std::string &line : capture.lines) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(number), std::string::npos) << line;
    namedTheKey = namedTheKey || line.find("key 'password'") != std::string::npos;
  }
  EXPECT_TRUE(namedTheKey) << "the getters still say what they did";
  /* One line per getter call, one per refused step. */
  EXPECT_EQ(capture.lines.size(), 20u);
}

}  // namespace
