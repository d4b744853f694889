/*
 * Replies read in parts: the head keeps every member but the records, each
 * record is placed exactly on its text, and the members noted on the way
 * read as the tree's getters read them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_reply.h"
#include "vu_json.h"
#include "vu_memory.h"
#include "vxec.h"

namespace {

// Checks the streaming reply reader against known texts and against the tree parser vuJsonParse.
// Most tests go through walk(), which runs kx::walkReply over a text and gathers the head, the
// element count, and the text and noted values of the elements. The same element is then read
// again by kx::noteElement, kx::parseElement or the tree getters, and the results must agree. The
// order of kKeys fixes the order of the noted values, so values[i][0] is "table" and values[i][1]
// is "id".
const std::vector<std::string> kKeys = {"table", "id"};

// What one walk gave. The two vectors run in step, entry i of both belonging to element i, and rc
// starts at -1 so that a result never filled in does not pass for VXEC_OK.
struct Walked {
  int32_t rc = -1;
  std::string head;
  size_t count = 0;
  std::vector<std::string> elements; /* each element's text, "" for one that is no object */
  std::vector<std::vector<kx::NotedValue>> values;
};

// The default head limit of 1 MiB is far above what these texts need; only the test of the limit
// passes a smaller one.
Walked walk(const std::string &text, size_t maxHead = 1 << 20) {
  Walked w;
  w.rc = kx::walkReply(text, "records", &w.head, maxHead, kKeys,
                       [&](const kx::ReplyElement &el) {
                         // Elements must come in order, numbered from 0 without gaps: before the
                         // push the size of the list is the index that is due.
                         EXPECT_EQ(el.index, w.elements.size());
                         w.elements.push_back(text.substr(el.offset, el.length));
                         // The values are reached through a pointer, so a copy is kept for use
                         // after the callback has returned.
                         w.values.push_back(*el.values);
                       },
                       &w.count);
  return w;
}

TEST(KxReply, RecordsArePlacedOnTheirTextAndCutFromTheHead) {
  struct Case {
    const char *text;
    const char *head;
    std::vector<std::string> elements;
  } cases[] = {
      {R"({"version":"5.2.0","records":[{"table":"users","id":3},{"table":"files"}],"hasMore":1})",
       R"({"version":"5.2.0","records":[],"hasMore":1})",
       {R"({"table":"users","id":3})", R"({"table":"files"})"}},
      /* White space, comments, elements that are no object. */
      {" { \"records\" : [ {\"a\" : [1, {\"b\":2}]} /* c */ , 7 , [1], null, \"s\" ] } // end\n",
       " { \"records\" : [] } // end\n",
       {R"({"a" : [1, {"b":2}]})", "", "", "", ""}},
      /* The first member of the name counts; every array of it leaves the head. */
      {R"({"records":"x","records":[{"a":1}]})", R"({"records":"x","records":[]})", {}},
      {R"({"records":[{"a":1}],"records":[{"b":2}]})", R"({"records":[],"records":[]})", {R"({"a":1})"}},
      {R"({"records":{"a":[1]}})", R"({"records":{"a":[1]}})", {}},
      /* Only a member of the reply itself. */
      {R"({"x":{"records":[{"a":1}]},"y":[{"records":[2]}]})", R"({"x":{"records":[{"a":1}]},"y":[{"records":[2]}]})",
       {}},
      /* Escaped names and strings that hold brackets. */
      {R"({"rec\u006frds":[{"s":"}]\"{["}],"t":"]"})", R"({"rec\u006frds":[],"t":"]"})", {R"({"s":"}]\"{["})"}},
      {R"({"records":[]})", R"({"records":[]})", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const Walked w = walk(c.text);
    ASSERT_EQ(w.rc, VXEC_OK);
    EXPECT_EQ(w.head, c.head);
    // Elements that are no object are counted too: the second case has one object among five
    // elements and a count of 5.
    EXPECT_EQ(w.count, c.elements.size());
    EXPECT_EQ(w.elements, c.elements);
    int32_t rc = VXEC_OK;
    vu::UniqueJson head(vuJsonParse(w.head.c_str(), &rc));
    EXPECT_NE(head, nullptr) << "the head reads on its own";
    for (const std::string &element : w.elements) {
      if (!element.empty()) {
        EXPECT_NE(vu::UniqueJson(vuJsonParse(element.c_str(), &rc)), nullptr) << element;
      }
    }
  }
}

// The tree getters set what is expected for numbers in strings, fractions, exponents, values
// beyond 64 bits, repeated members, escaped names and members of a nested object.
TEST(KxReply, NotedMembersReadAsTheTreeReadsThem) {
  /* Each record is also read through the tree and noted alone
   * (noteElement), and the three readings agree. */
  const char *records[] = {
      R"({"table":"users","id":12})",
      R"({"id":"42abc","table":7})",
      R"({"id":1.0,"table":["users"]})",
      R"({"id":1e2})",
      R"({"id":9223372036854775807})",
      R"({"id":9223372036854775808})",
      R"({"id":-9223372036854775808})",
      R"({"id":-17})",
      R"({"id":"-5"})",
      R"({"id":{"id":3},"table":null})",
      R"({"id":5,"id":6,"table":"files","table":"users"})",
      R"({"id":[5],"id":6})",
      R"({"\u0069d":8,"t\u0061ble":"v\u0065rsions"})",
      R"({"id\u0000x":9,"table":"ev\u0000ents"})",
      R"({"nested":{"id":4}})",
  };
  std::string text = R"({"records":[)";
  // The last record gets no comma. It is found by its pointer at index 14, so a record added to
  // the list needs this index moved along.
  for (const char *record : records) text += std::string(record) + (record == records[14] ? "" : ",");
  text += "]}";
  const Walked w = walk(text);
  ASSERT_EQ(w.rc, VXEC_OK);
  ASSERT_EQ(w.elements.size(), std::size(records));
  for (size_t i = 0; i < w.elements.size(); ++i) {
    SCOPED_TRACE(records[i]);
    int32_t rc = VXEC_OK;
    vu::UniqueJson tree(vuJsonParse(w.elements[i].c_str(), &rc));
    ASSERT_NE(tree, nullptr);
    int32_t status = VXEC_OK;
    const int64_t id = vuJsonKeyParseInt(tree.get(), "id", &status);
    // A value the tree cannot give as an integer must come out of notedInt as 0, and below, one it
    // cannot give as text must come out of notedText as "".
    EXPECT_EQ(kx::notedInt(w.values[i][1]), status == VXEC_OK ? id : 0);
    const char *table = vuJsonKeyStr(tree.get(), "table", &status);
    EXPECT_EQ(kx::notedText(w.values[i][0]), status == VXEC_OK && table != nullptr ? table : "");
    vu::UniqueText scalar(vuJsonKeyToStr(tree.get(), "table", &status));
    // A null text together with an OK status is how the tree reader tells a JSON null from a
    // failed read, and only that may be noted as kNull.
    const bool isNull = status == VXEC_OK && scalar == nullptr;
    EXPECT_EQ(w.values[i][0].kind == kx::NotedValue::kNull, isNull);

    std::vector<kx::NotedValue> alone;
    ASSERT_EQ(kx::noteElement(w.elements[i], 0, w.elements[i].size(), 1024, kKeys, &alone), VXEC_OK);
    ASSERT_EQ(alone.size(), kKeys.size());
    for (size_t k = 0; k < kKeys.size(); ++k) {
      EXPECT_EQ(alone[k].kind, w.values[i][k].kind) << kKeys[k];
      EXPECT_EQ(alone[k].text, w.values[i][k].text) << kKeys[k];
    }
  }
  // Fixed values as well, since the comparisons above would also hold if both readers were wrong
  // in the same way.
  EXPECT_EQ(kx::notedInt(w.values[0][1]), 12);
  EXPECT_EQ(kx::notedInt(w.values[4][1]), INT64_MAX);
  EXPECT_EQ(kx::notedText(w.values[12][0]), "versions");
}

TEST(KxReply, WhatIsNoSingleObjectIsRefused) {
  /* Containers nested `levels` deep, the reply and its records included. */
  auto nested = [](int levels) {
    // The reply object and its records array are two of the levels, so nested(4) gives
    // {"records":[[[]]]}. Fewer than 2 levels would make the string length negative.
    return R"({"records":[)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "]}";
  };
  const std::string deep = nested(VU_JSON_MAX_DEPTH + 1);
  const std::string refused[] = {
      "", " ", "[1]", "\"x\"", "7", R"({"a":1} x)", R"({"a":1}{})", R"({"records":[{"a":1})", R"({"a":})",
      "{\"a\":\"\x01\"}", "{\"a\":\"\xC3\"}", deep,
  };
  for (const std::string &text : refused) {
    SCOPED_TRACE(text.substr(0, 40));
    // Filled beforehand, so that the check below shows a refused reply clears the head rather than
    // leaving it alone.
    std::string head = "old";
    EXPECT_EQ(kx::walkReply(text, "records", &head, 1 << 20, kKeys, nullptr), VXEC_INVALID_PARAMETER);
    EXPECT_EQ(head, "");
  }
  /* One level less deep is taken, as by the tree reader. */
  int32_t rc = VXEC_OK;
  EXPECT_NE(vu::UniqueJson(vuJsonParse(nested(VU_JSON_MAX_DEPTH).c_str(), &rc)), nullptr);
  EXPECT_EQ(vu::UniqueJson(vuJsonParse(deep.c_str(), &rc)), nullptr);
  EXPECT_EQ(walk(nested(VU_JSON_MAX_DEPTH)).rc, VXEC_OK);
}

TEST(KxReply, AHeadLongerThanItsLimitIsRefused) {
  const std::string text = R"({"records":[{"a":")" + std::string(5000, 'x') + R"("}],"pad":")" +
                           std::string(100, 'y') + "\"}";
  // The head is 123 characters long: 21 around the emptied array and up to the pad, 100 of pad and
  // 2 to close. It fits 200 but not 100, while the record cut out of it is over 5000.
  EXPECT_EQ(walk(text, 200).rc, VXEC_OK) << "the records do not count";
  EXPECT_EQ(walk(text, 100).rc, VXEC_LIMIT_REACHED_OR_EXCEEDED);
}

TEST(KxReply, AnElementIsParsedAloneWithinItsLimit) {
  const std::string text = R"({"records":[{"a":"xyz"},{"b":1}]})";
  std::vector<std::pair<size_t, size_t>> places;
  // With no head asked for, a limit of 0 does not refuse the reply, and without keys the walk only
  // places the elements.
  ASSERT_EQ(kx::walkReply(text, "records", nullptr, 0, {},
                          [&](const kx::ReplyElement &el) { places.emplace_back(el.offset, el.length); }),
            VXEC_OK);
  ASSERT_EQ(places.size(), 2u);
  int32_t rc = VXEC_OK;
  vu::UniqueJson first = kx::parseElement(text, places[0].first, places[0].second, 64, &rc);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(vuJsonKeyStr(first.get(), "a", &rc), "xyz");
  // The first element is 11 characters long, so a limit of 10 is just too small.
  EXPECT_EQ(kx::parseElement(text, places[0].first, places[0].second, places[0].second - 1, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_LIMIT_REACHED_OR_EXCEEDED);
  // Five characters from two before the end would run three past the text, which is a wrong
  // parameter and not a reached limit.
  EXPECT_EQ(kx::parseElement(text, text.size() - 2, 5, 64, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_INVALID_PARAMETER);

  /* Noted alone, under the same limit. */
  std::vector<kx::NotedValue> noted;
  EXPECT_EQ(kx::noteElement(text, places[0].first, places[0].second, 64, {"a"}, &noted), VXEC_OK);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(kx::notedText(noted[0]), "xyz");
  EXPECT_EQ(kx::noteElement(text, places[0].first, places[0].second, places[0].second - 1, {"a"}, &noted),
            VXEC_LIMIT_REACHED_OR_EXCEEDED);
  EXPECT_EQ(kx::noteElement(text, text.size() - 2, 5, 64, {"a"}, &noted), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kx::noteElement(R"([1,2])", 0, 5, 64, {"a"}, &noted), VXEC_INVALID_PARAMETER) << "no object";
}

/* One parser noting texts in turn reads each as a parser of its own does,
 * also the text after one it refused or left inside a value. */
TEST(KxReply, OneParserNotesTextAfterTextAsFreshOnesDo) {
  // The order matters: a refused or unfinished text is followed by another that state left over
  // would spoil. After {"id":1 comes 2}, which a parser still inside the number would join into a
  // valid {"id":12}.
  const std::string texts[] = {
      R"({"table":"files","id":1})", R"({"id":12})",  R"({"id":3} 4)",  R"({"id":5})",
      R"({"id":6}{"id":7})",         R"({"id":8})",   R"({"id":)",      R"({"id":9})",
      R"({"id":10)",                 R"({"id":11})",  R"({"id":1)",     "2}",
      R"({"id":13}/* c */ )",        "[1]",           R"({"id":"14"})", "\"x\"",
      R"({"id":15.5,"table":null})", "",              R"({"id":16})",
  };
  kx::ElementNotes notes;
  for (const std::string &text : texts) {
    SCOPED_TRACE(text);
    std::vector<kx::NotedValue> fresh, reused;
    // The code is compared even when it is a refusal, so the reused parser must refuse the same
    // texts for the same reason.
    const int32_t want = kx::noteElement(text, 0, text.size(), 64, kKeys, &fresh);
    EXPECT_EQ(notes.note(text, 0, text.size(), 64, kKeys, &reused), want);
    ASSERT_EQ(reused.size(), fresh.size());
    for (size_t k = 0; k < fresh.size(); ++k) {
      EXPECT_EQ(reused[k].kind, fresh[k].kind) << kKeys[k];
      EXPECT_EQ(reused[k].text, fresh[k].text) << kKeys[k];
    }
  }
  std::vector<kx::NotedValue> last;
  ASSERT_EQ(notes.note(R"({"id":20})", 0, 9, 64, kKeys, &last), VXEC_OK);
  EXPECT_EQ(kx::notedInt(last[1]), 20);
}

}  // namespace
