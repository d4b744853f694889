/*
 * The pull reply and its records. Input: a reply text, as the box endpoint
 * would answer a pull. It is walked the way the pull reads it (the head
 * apart, each record placed on its text) and applied to box "alpha" of the
 * engine fixture through the pull's own processing.
 *
 * Properties:
 *  - the walk takes exactly what the tree reader takes as one object, and
 *    agrees with the tree on the records (how many, where each one is, and
 *    the members the pull orders them by);
 *  - the reply is applied (0) when it reads and refused (59) when not;
 *  - nothing is written beside the box root, nor into it but into the box's
 *    folder;
 *  - no stored pull id falls below where it stood.
 */
#include <string.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "fuzz_input.h"
#include "kx_proto.h"
#include "kx_pull.h"
#include "kx_pullproc.h"
#include "kx_reply.h"
#include "vu_json.h"

namespace {

const std::vector<std::string> kKeys = {"table", "nodeId", "id", "microTime"};

/* The walk against the tree reader on a text without NUL (the tree reader
 * reads up to the first). */
void compareWithTree(const std::string &text) {
  std::string head;
  std::vector<std::pair<size_t, size_t>> places;
  std::vector<std::vector<kx::NotedValue>> values;
  size_t count = 0;
  const int32_t walked = kx::walkReply(
      text, "records", &head, SIZE_MAX, kKeys,
      [&](const kx::ReplyElement &el) {
        places.emplace_back(el.offset, el.length);
        values.push_back(*el.values);
      },
      &count);
  int32_t rc = 0;
  vu::UniqueJson tree(vuJsonParse(text.c_str(), &rc));
  vuList keys = tree == nullptr ? nullptr : vuJsonKeys(tree.get(), &rc);
  const bool object = keys != nullptr;
  vuListFree(keys);
  FUZZ_CHECK((walked == 0) == object, "walk " + std::to_string(walked) + ", tree reader " +
                                          (tree == nullptr ? "refuses" : object ? "an object" : "no object"));
  if (walked != 0) {
    FUZZ_CHECK(head.empty(), "a refused walk leaves a head");
    return;
  }
  vu::UniqueJson headTree(vuJsonParse(head.c_str(), &rc));
  FUZZ_CHECK(headTree != nullptr, "the head does not read: " + fuzz::shown(head));
  FUZZ_CHECK(count == places.size());
  vuJson records = vuJsonKeyArray(tree.get(), "records", &rc);
  vuJson headRecords = vuJsonKeyArray(headTree.get(), "records", &rc);
  FUZZ_CHECK((records == nullptr) == (headRecords == nullptr), "the head lost or gained the records");
  if (headRecords != nullptr) FUZZ_CHECK(vuJsonArrayLen(headRecords, &rc) == 0, "records left in the head");
  const vusize length = records == nullptr ? 0 : vuJsonArrayLen(records, &rc);
  FUZZ_CHECK(length == count, std::to_string(length) + " records in the tree, " + std::to_string(count) + " walked");
  for (vusize i = 0; i < length; ++i) {
    vuJson record = vuJsonIdxMap(records, i, &rc);
    FUZZ_CHECK((record != nullptr) == (places[i].second > 0), "record " + std::to_string(i) + " placed wrongly");
    if (record == nullptr) continue;
    int32_t parsed = 0;
    vu::UniqueJson alone = kx::parseElement(text, places[i].first, places[i].second, SIZE_MAX, &parsed);
    FUZZ_CHECK(alone != nullptr, "record " + std::to_string(i) + " does not read alone: " +
                                     fuzz::shown(text.substr(places[i].first, places[i].second)));
    for (size_t k = 0; k < kKeys.size(); ++k) {
      int32_t status = 0;
      if (k == 0) {
        const char *table = vuJsonKeyStr(record, "table", &status);
        const std::string expected = status == 0 && table != nullptr ? table : "";
        FUZZ_CHECK(kx::notedText(values[i][k]) == expected, "table of record " + std::to_string(i));
        table = vuJsonKeyStr(alone.get(), "table", &status);
        FUZZ_CHECK((status == 0 && table != nullptr ? table : "") == expected, "the record alone reads otherwise");
      } else {
        int64_t expected = vuJsonKeyParseInt(record, kKeys[k].c_str(), &status);
        if (status != 0) expected = 0;
        FUZZ_CHECK(kx::notedInt(values[i][k]) == expected, kKeys[k] + " of record " + std::to_string(i));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  if (memchr(text.data(), 0, text.size()) == nullptr) compareWithTree(text);

  fuzz::EngineFixture &f = fuzz::engine();
  fuzz::resetBox(f);
  bool more = false;
  int32_t rc = 0;
  fuzz::runBounded(f, std::chrono::milliseconds(500),
                   [&] { rc = kx::applyPullReply(f.ctx, f.uid.c_str(), text, &more); });
  FUZZ_CHECK(rc == 0 || rc == 59, "applied with " + std::to_string(rc));
  std::string found;
  FUZZ_CHECK(fuzz::outsideUntouched(f, &found), "written outside the box folder: " + found);
  for (int32_t table = 0; table < 4; ++table) {
    const int64_t id = kx::getPullId(f.ctx, 1, table, 1);
    FUZZ_CHECK(id >= fuzz::kStartPullId, "pull id of table " + std::to_string(table) + " fell to " +
                                              std::to_string(id));
  }
  return 0;
}
