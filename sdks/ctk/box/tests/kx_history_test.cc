/*
 * Tests of the activity history: every kind in time order, the filters
 * (exact uid and actor, "contains" subject with its patterns, quotes as
 * plain text), the kinds selected by type bits, the paging key across calls
 * and across runs of equal times, and the field readers.
 */
#include "kx_history.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kx_db.h"
#include "kx_entries.h"
#include "kx_clock.h"
#include "kx_fixture.h"
#include "kx_post.h"
#include "vu_list.h"
#include "vxec.h"

namespace {

using kx::dbExec;
using kx::format;

// Base of the test times. The int64_t type keeps the product with kSec from overflowing: at(1) is
// 1700000001 * 1000000 = 1700000001000000.
constexpr int64_t kT0 = 1700000000;  // seconds
constexpr int64_t kSec = 1000000;
const std::string kUid(32, 'a');

/* A time in µs, `s` seconds after kT0. */
int64_t at(int64_t s, int64_t us = 0) { return (kT0 + s) * kSec + us; }

// The part of an actEntry that the list tests compare. Two versions of one file by the same user
// at the same time give equal Rows, because the object name is not kept here.
struct Row {
  int64_t time;
  int32_t event;
  std::string subject;
  std::string actor;
  bool operator==(const Row &o) const {
    return time == o.time && event == o.event && subject == o.subject && actor == o.actor;
  }
};

// Lets gtest print readable rows when a comparison fails. The kind is shown in hex because kinds
// are bits that can be combined; std::dec then restores the stream for whatever is printed next.
std::ostream &operator<<(std::ostream &out, const Row &r) {
  return out << "{" << r.time << " 0x" << std::hex << r.event << std::dec << " '" << r.subject << "' '" << r.actor
             << "'}";
}

class HistoryTest : public kxtest::BoxRootTest {
 protected:
  // A fatal assertion in the base SetUp returns only from that function, so the failure is checked
  // here before ctx_ is used. With the clock at 100 s the history ends at at(90), well after the
  // seeded rows at 1 to 9 s.
  void SetUp() override {
    BoxRootTest::SetUp();
    if (HasFatalFailure()) return;
    clock(100);
  }
  void TearDown() override { kx::setTestClock(ctx_, 0); }

  /* The engine clock at `s` seconds after kT0: the history reaches 10 s
   * before it. */
  void clock(int64_t s) { kx::setTestClock(ctx_, (kT0 + s) * 1000); }

  void exec(const std::string &sql) { dbExec(kx::threadDb(ctx_), {sql}); }

  /* One box with its owner (id 1) and member bob (id 2), a folder (id 1),
   * a file in it (id 2) with two versions, a rename and an activation. */
  void seedBox() {
    // The seeded times run from at(1) to at(9) without a repeat, so the expected order of the rows
    // is unambiguous. A new row needs a time of its own or the constants below no longer fix one
    // order.
    exec(format("insert into boxes (id, microTime, providerUrl, uid, name, description, boxKey, email, accessCode) "
                "values (1, %lld, 'https://p', '%s', 'Alpha', 'desc', 'k', 'owner@x', 'c')",
                (long long)at(1), kUid.c_str()));
    exec(format("insert into users (id, microTime, boxId, roleId, email, name) values (1, %lld, 1, 5, 'owner@x', "
                "'Owner'), (2, %lld, 1, 4, 'bob@x', 'Bob')",
                (long long)at(2), (long long)at(3)));
    // The name passes through two layers of escaping: format turns %% into %, and SQL turns the
    // doubled quote into one. What is stored is docs/it's 100% done.txt, which holds both
    // characters the subject filter has to cope with.
    exec(format("insert into files (id, folderId, microTime, boxId, name, perms, objectName) values (1, 0, %lld, 1, "
                "'docs', 16384, 'of'), (2, 1, %lld, 1, 'docs/it''s 100%% done.txt', 8192, 'ox')",
                (long long)at(4), (long long)at(5)));
    // The first version is by bob (2) and the second by the owner (1). The files insert names no
    // user, and kFile expects bob as its actor, the user of the file's first version.
    exec(format("insert into versions (microTime, fileId, size, modDate, chkSum, userId, parent, objectName) values "
                "(%lld, 2, 1, 0, '', 2, '', 'o1'), (%lld, 2, 1, 0, '', 1, 'o1', 'o2')",
                (long long)at(6), (long long)at(7)));
    // subjectId depends on the type: in the first row 2 is the file, in the second it is the user
    // bob. The first row's detail1 is what the field test reads back as KXB_act_Detail.
    exec(format("insert into events (microTime, boxId, type, userId, subjectId, detail1, detail2) values "
                "(%lld, 1, 2, 1, 2, 'old name', ''), (%lld, 1, 1024, 2, 2, 'x', 'y')",
                (long long)at(8), (long long)at(9)));
  }

  /* A version of file 2 by bob at `time`. */
  void addVersion(int64_t time, const std::string &objectName) {
    exec(format("insert into versions (microTime, fileId, size, modDate, chkSum, userId, parent, objectName) values "
                "(%lld, 2, 1, 0, '', 2, 'o1', '%s')",
                (long long)time, objectName.c_str()));
  }

  /* One call; the rows in order. */
  std::vector<Row> list(int64_t *key, const char *uid, const char *actor, const char *subject, uint32_t type,
                        uint32_t limit = 0) {
    // EXPECT is used since gtest's ASSERT macros need a function returning void, and this one
    // returns the rows.
    vuList out = nullptr;
    EXPECT_EQ(kxActivityList(inst_.get(), key, uid, actor, subject, type, limit, &out), VXEC_OK);
    std::vector<Row> rows;
    vuListElmt el = vuListHead(out, nullptr);
    // The loop ends on el, which each call updates through its pointer, and not on item.
    for (void *item = vuListNextData(&el, nullptr); el != nullptr; item = vuListNextData(&el, nullptr)) {
      const auto *e = static_cast<const actEntry *>(item);
      // Row holds std::string copies, so the rows outlive the list, which is freed right after the
      // loop.
      rows.push_back({e->microTime, e->event, e->subject, e->actor});
    }
    vuListFree(out);
    return rows;
  }
};

// Expected rows for seedBox, one for each seeded record; a change there must be repeated here.
// Subjects of files show only the last part of the path, without the folder.
const Row kBox{at(1), kx::ActivityNewBox, "Alpha", "owner@x"};
const Row kOwner{at(2), kx::ActivityNewUser, "owner@x", "owner@x"};
const Row kBob{at(3), kx::ActivityNewUser, "bob@x", "bob@x"};
// A folder has an empty actor, which is why a filter on any actor leaves it out.
const Row kFolder{at(4), kx::ActivityNewFile, "docs", ""};
const Row kFile{at(5), kx::ActivityNewFile, "it's 100% done.txt", "bob@x"};
const Row kV1{at(6), kx::ActivityNewVersion, "it's 100% done.txt", "bob@x"};
const Row kV2{at(7), kx::ActivityNewVersion, "it's 100% done.txt", "owner@x"};
const Row kRename{at(8), kx::ActivityFileName, "it's 100% done.txt", "owner@x"};
const Row kActivated{at(9), kx::ActivityUserActive, "bob@x", "bob@x"};

TEST_F(HistoryTest, FiltersAndKindsSelectTheirRowsInTimeOrder) {
  seedBox();
  // Pasted unescaped between SQL quotes, this text would make the condition true for every row.
  // The case expects no rows, so the value has to be compared as plain text.
  const std::string quoteUid = "a' or '1'='1";
  const std::string otherUid(32, 'b');
  struct Case {
    const char *name;
    const char *uid, *actor, *subject;
    uint32_t type;
    std::vector<Row> want;
  };
  // A type of 0 selects every kind. In the pattern cases the subject s%done is not literally in
  // any name: it matches because % stands for the text between the s of it's and done. Likewise _
  // stands for the l of Alpha.
  const std::vector<Case> cases = {
      {"everything", nullptr, nullptr, nullptr, 0, {kBox, kOwner, kBob, kFolder, kFile, kV1, kV2, kRename, kActivated}},
      {"empty texts are none", "", "", "", 0, {kBox, kOwner, kBob, kFolder, kFile, kV1, kV2, kRename, kActivated}},
      {"the box by uid", kUid.c_str(), nullptr, nullptr, 0,
       {kBox, kOwner, kBob, kFolder, kFile, kV1, kV2, kRename, kActivated}},
      {"another uid", otherUid.c_str(), nullptr, nullptr, 0, {}},
      {"a quoted uid is text", quoteUid.c_str(), nullptr, nullptr, 0, {}},
      {"actor drops folders", nullptr, "bob@x", nullptr, 0, {kBob, kFile, kV1, kActivated}},
      {"actor matches exactly", nullptr, "bob@", nullptr, 0, {}},
      {"subject with a quote", nullptr, nullptr, "it's", 0, {kFile, kV1, kV2, kRename}},
      {"subject: % is a pattern", nullptr, nullptr, "s%done", 0, {kFile, kV1, kV2, kRename}},
      {"subject: _ is a pattern", nullptr, nullptr, "A_pha", 0, {kBox}},
      {"new boxes", nullptr, nullptr, nullptr, kx::ActivityNewBox, {kBox}},
      {"new members", nullptr, nullptr, nullptr, kx::ActivityNewUser, {kOwner, kBob}},
      {"new files and folders", nullptr, nullptr, nullptr, kx::ActivityNewFile, {kFolder, kFile}},
      {"new versions", nullptr, nullptr, nullptr, kx::ActivityNewVersion, {kV1, kV2}},
      {"file events", nullptr, nullptr, nullptr, kx::ActivityFileName | kx::ActivityFileDeleted, {kRename}},
      {"activations by address", nullptr, nullptr, nullptr, kx::ActivityUserActive, {kActivated}},
      {"skip-own keeps a member's activation", nullptr, nullptr, nullptr,
       kx::ActivityUserActive | kx::ActivitySkipOwn, {kActivated}},
      {"new boxes with skip-own select nothing", nullptr, nullptr, nullptr, 0x11000000, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from 0. The call moves the key to at(90), past every seeded row, so a
    // key carried over would leave the next case empty.
    int64_t key = 0;
    EXPECT_EQ(list(&key, c.uid, c.actor, c.subject, c.type), c.want);
    // 100 s less the 10 s margin. The key reaches the end time even for cases that match nothing.
    EXPECT_EQ(key, at(90));
  }
}

TEST_F(HistoryTest, SkipOwnLeavesOutTheOwnersActivation) {
  seedBox();
  // User 1 activates here, and that user's address is also the box's email. Bob's seeded
  // activation differs in just this respect, so the second call must drop this row and keep his.
  exec(format("insert into events (microTime, boxId, type, userId, subjectId) values (%lld, 1, 1024, 1, 1)",
              (long long)at(20)));
  const Row ownerActivated{at(20), kx::ActivityUserActive, "owner@x", "owner@x"};
  int64_t key = 0;
  EXPECT_EQ(list(&key, nullptr, nullptr, nullptr, kx::ActivityUserActive),
            (std::vector<Row>{kActivated, ownerActivated}));
  key = 0;
  EXPECT_EQ(list(&key, nullptr, nullptr, nullptr, kx::ActivityUserActive | kx::ActivitySkipOwn),
            (std::vector<Row>{kActivated}));
}

TEST_F(HistoryTest, EntriesCarryTheirFieldsAndReadersCheckThem) {
  seedBox();
  int64_t key = 0;
  vuList out = nullptr;
  // The file name kind matches one seeded row, the rename at at(8). Both checks are fatal because
  // e is dereferenced below.
  ASSERT_EQ(kxActivityList(inst_.get(), &key, nullptr, nullptr, nullptr, kx::ActivityFileName, 0, &out), VXEC_OK);
  ASSERT_EQ(vuListSize(out, nullptr), 1u);
  const auto *e = static_cast<const actEntry *>(vuListIdxData(out, 0, nullptr));
  int32_t status = -1;
  EXPECT_STREQ(kxActivityStr(e, KXB_act_BoxName, &status), "Alpha");
  EXPECT_EQ(status, VXEC_OK);
  EXPECT_STREQ(kxActivityStr(e, KXB_act_Subject, nullptr), "it's 100% done.txt");
  EXPECT_STREQ(kxActivityStr(e, KXB_act_SubjectLong, nullptr), "docs/it's 100% done.txt");
  EXPECT_STREQ(kxActivityStr(e, KXB_act_Detail, nullptr), "old name");
  EXPECT_STREQ(kxActivityStr(e, KXB_act_Uid, nullptr), kUid.c_str());
  EXPECT_EQ(kxActivityNum(e, KXB_act_SubjectType, nullptr), 8192);
  EXPECT_EQ(kxActivityNum(e, KXB_act_Activity, nullptr), kx::ActivityFileName);
  EXPECT_EQ(kxActivityNum(e, KXB_act_MicroTime, nullptr), at(8));
  EXPECT_EQ(std::string(e->createTime).size(), 19u);

  // Asking for a number as a string gives nullptr, and asking for a string as a number gives -1,
  // both with an invalid parameter status. A null entry is reported differently, as a parameter
  // not set.
  EXPECT_EQ(kxActivityStr(e, KXB_act_MicroTime, &status), nullptr);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kxActivityNum(e, KXB_act_Actor, &status), -1);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kxActivityStr(nullptr, KXB_act_Actor, &status), nullptr);
  EXPECT_EQ(status, VXEC_PARAMETER_NOT_SET);
  // An entry of another type behind the cast pointer must be refused, so the reader has to
  // recognise the entry's type before it reads a field.
  userEntry *other = kx::newUserEntry();
  EXPECT_EQ(kxActivityNum(reinterpret_cast<const actEntry *>(other), KXB_act_MicroTime, &status), -1);
  EXPECT_EQ(status, VXEC_INVALID_PARAMETER);
  kx::freeUserEntry(other);
  // e points into this list, so it must not be used from here on.
  vuListFree(out);

  EXPECT_EQ(kxActivityList(inst_.get(), &key, nullptr, nullptr, nullptr, 0, 0, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxActivityList(inst_.get(), nullptr, nullptr, nullptr, nullptr, 0, 0, &out), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxActivityList(nullptr, &key, nullptr, nullptr, nullptr, 0, 0, &out), VXEC_PARAMETER_NOT_SET);
}

TEST_F(HistoryTest, NextCallTakesRowsAfterTheKeyUpToTenSecondsBeforeNow) {
  seedBox();
  // The first call ends at at(90) and the second at at(190), so 95 belongs to the second call
  // alone and 195 to neither.
  addVersion(at(95), "late");    // after the first call's end
  addVersion(at(195), "recent");  // within 10 s of the second call
  int64_t key = 0;
  EXPECT_EQ(list(&key, nullptr, nullptr, nullptr, kx::ActivityNewVersion), (std::vector<Row>{kV1, kV2}));
  EXPECT_EQ(key, at(90));
  clock(200);
  const Row late{at(95), kx::ActivityNewVersion, "it's 100% done.txt", "bob@x"};
  EXPECT_EQ(list(&key, nullptr, nullptr, nullptr, kx::ActivityNewVersion), (std::vector<Row>{late}));
  EXPECT_EQ(key, at(190));
}

TEST_F(HistoryTest, PagesNeitherLoseNorRepeatRowsAcrossEqualTimes) {
  seedBox();
  /* Runs of equal times at the page boundaries: 6, 7 (the seeded ones),
   * then 10 x3, 11, 12 x2, 13. */
  int n = 0;
  // With the two seeded versions this makes nine, at 6, 7, 10, 10, 10, 11, 12, 12 and 13 s.
  for (int64_t t : {at(10), at(10), at(10), at(11), at(12), at(12), at(13)}) addVersion(t, std::string("p").append(std::to_string(n++)));
  int64_t key = 0;
  // A limit of 0 returns all rows in one call, which serves as the reference for every paged run.
  const std::vector<Row> whole = list(&key, nullptr, nullptr, nullptr, kx::ActivityNewVersion);
  ASSERT_EQ(whole.size(), 9u);
  // Limits 3 and 4 would cut the run at 10 s; 9 fits the rows exactly and 10 exceeds them. As the
  // key is only a time, a page must finish the run it has begun: limit 3 gives 6, 7, 10, 10, 10,
  // then 11, 12, 12, then 13.
  for (uint32_t limit : {1u, 2u, 3u, 4u, 8u, 9u, 10u}) {
    SCOPED_TRACE(limit);
    std::vector<Row> paged;
    key = 0;
    // The bound stops a key that fails to advance from looping forever. Limit 1 needs the most
    // pages, seven: one for each distinct time and an empty one.
    for (int page = 0; page < 20; ++page) {
      const int64_t before = key;
      const std::vector<Row> rows = list(&key, nullptr, nullptr, nullptr, kx::ActivityNewVersion, limit);
      paged.insert(paged.end(), rows.begin(), rows.end());
      if (rows.empty()) {
        EXPECT_EQ(key, at(90));  // the end reached: the key is the call's end time
        break;
      }
      EXPECT_GT(key, before);
      // A page that reached its limit leaves the key at its last row's time, since more may
      // follow. A shorter page has exhausted the range, so the key jumps to the end time and the
      // next call is empty.
      EXPECT_EQ(key, rows.size() >= limit ? rows.back().time : at(90));
    }
    EXPECT_EQ(paged, whole);
  }
}

}  // namespace
