/*
 * Boxes and box credentials: lookups by id, uid and name over a small set of
 * boxes in every state that matters, the changes of a box row and the
 * corrupted mark with its event, the provider's on-line reports (and why
 * when its certificate fails), failures on this machine told as such, the
 * typed record checks and the release of credentials.
 *
 * Events are read from the instance's queue before kxStart, so what a
 * function queued is seen exactly, without the dispatch thread.
 */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "kx_boxes.h"
#include "kx_clock.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "small_fs.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_room.h"
#include "no_descriptor_left.h"
#include "tk_misc.h"
#include "vu_cleaner.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

using kxtest::Instance;
using kxtest::TempDir;
using Text = vu::UniqueText;

namespace {

// The closing slash is part of the value that the uid is hashed from, and it comes back unchanged
// as urlSl and as the text of the provider events.
constexpr const char kUrl[] = "https://p.example/";

/* Five boxes: "alpha" (owned, local on), "beta" (write member), "leaving"
 * (being removed), "orphan" (no owner row) and "blank" (empty access code). */
class KxBoxes : public ::testing::Test {
 protected:
  // Writes the rows straight into the database, so no provider is needed. The states are 0x10 for
  // local on and 0x40 for being removed; the other boxes have 0.
  void SetUp() override {
    ASSERT_EQ(inst_.rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_.get(), nullptr);
    ASSERT_NE(ctx_, nullptr);
    struct Row {
      int id;
      const char *name;
      const char *accessCode;
      int state;
    } rows[] = {{1, "alpha", "code1", 0x10}, {2, "beta", "code2", 0}, {3, "leaving", "code3", 0x40},
                {4, "orphan", "code4", 0},   {5, "blank", "", 0}};
    std::vector<std::string> sql;
    for (const Row &row : rows) {
      // Pushed in id order from 1, so box n is at uids_[n - 1]. The server id in the statement, id
      // + 16, must be the one uidOf() hashes, or stored uid and computed uid would differ.
      uids_.push_back(uidOf(row.id));
      sql.push_back("insert into boxes (id, providerUrl, providerVersion, serverId, uid, name, description, boxKey, "
                    "email, accessCode, state) values (" +
                    std::to_string(row.id) + ", '" + kUrl + "', '5.1', " + std::to_string(row.id + 16) + ", '" +
                    uids_.back() + "', '" + row.name + "', 'about " + row.name + "', 'key" + std::to_string(row.id) +
                    "', 'me@x.example', '" + row.accessCode + "', " + std::to_string(row.state) + ")");
    }
    // Role 5 is the owner and 4 a writing member. Box 2 has the local user as a member beside a
    // different owner, and box 4 has a member but no owner, which makes it unfindable for the
    // credential lookup.
    sql.insert(sql.end(), {
                              "insert into users (boxId, roleId, email, name, meta) values (1, 5, 'me@x.example', "
                              "'Me', 'm1')",
                              "insert into users (boxId, roleId, email, name) values (2, 4, 'me@x.example', 'Me2')",
                              "insert into users (boxId, roleId, email) values (2, 5, 'owner@x.example')",
                              "insert into users (boxId, roleId, email) values (3, 5, 'me@x.example')",
                              "insert into users (boxId, roleId, email) values (4, 4, 'me@x.example')",
                              "insert into users (boxId, roleId, email) values (5, 5, 'me@x.example')",
                          });
    kx::dbExec(kx::threadDb(ctx_), sql);
  }

  std::string uidOf(int id) {
    // The last argument chooses the form of the result: 21 gives the 32 characters of the uid, 20
    // the hash in hexadecimal. The returned text is owned by the caller, here by Text.
    Text uid(kx::getUid(ctx_, id + 16, kUrl, 21));
    return uid != nullptr ? uid.get() : "";
  }

  /* Takes the events queued so far. */
  std::vector<kx::AppEvent> takeEvents() {
    // Copying and clearing happen under one hold of the queue's mutex, so an event queued by
    // another thread is either in the result or still waiting, never lost between the two steps.
    std::lock_guard lock(ctx_->e->evMux);
    std::vector<kx::AppEvent> taken(ctx_->e->appEvs.begin(), ctx_->e->appEvs.end());
    ctx_->e->appEvs.clear();
    return taken;
  }

  int64_t stateOf(int64_t id) {
    static const char *const sql = "select state from boxes where id = ?";
    kx::Stmt *st = dbPrepare(kx::threadDb(ctx_), &sql);
    kx::dbBindInt(st, 1, id);
    // A missing row gives -1, which is none of the states used here, so it cannot be taken for a
    // box with state 0. Parameters count from 1 and result columns from 0.
    const int64_t state = dbNextRow(st) == SQLITE_ROW ? kx::dbColInt64(st, 0) : -1;
    kx::dbFinish(st);
    return state;
  }

  // tmp_ has to stand before inst_: the instance's initializer uses the path, and on destruction
  // the instance is closed before its folder is removed.
  TempDir tmp_;
  Instance inst_{tmp_ / "conf"};
  settings *ctx_ = nullptr;
  std::vector<std::string> uids_; /* by box id - 1 */
};

// The 160 bits of a SHA-1 give 32 groups of 5. The hash starts with 295A4F, whose first groups are
// 5, 5, 13 and 4; in the z-base-32 alphabet these are f, f, p and r, the start of the expected
// uid.
TEST_F(KxBoxes, UidIsZBase32OfTheSha1OfUrlColonServerId) {
  /* Computed independently: SHA-1 of "https://p.example/:17", 5-bit groups
   * from the most significant bit, z-base-32 alphabet. */
  EXPECT_EQ(uids_[0], "ffpr9x6co85m49mhqo1d76xht4t7sods");
  Text hex(kx::getUid(ctx_, 17, kUrl, 20));
  EXPECT_STREQ(hex.get(), "295A4FBFCC81F6BD7D7C74243EF9FC8EA3DB4076");
}

// The keys are tried in the order id, uid, name. A uid of the wrong length is not an error but
// counts as not given: "short" with a name finds the box by name, and without one the answer is
// VXEC_PARAMETER_NOT_SET.
TEST_F(KxBoxes, CredentialsByIdUidAndName) {
  const struct {
    const char *what;
    int64_t id;
    std::string uid;
    const char *name;
    int32_t rc;
    const char *found;
  } cases[] = {
      {"id", 1, "", nullptr, VXEC_OK, "alpha"},
      {"uid", 0, uids_[1], nullptr, VXEC_OK, "beta"},
      {"name", 0, "", "beta", VXEC_OK, "beta"},
      {"id wins over uid and name", 2, uids_[0], "alpha", VXEC_OK, "beta"},
      {"a short uid falls back to the name", 0, "short", "alpha", VXEC_OK, "alpha"},
      {"being removed, by id", 3, "", nullptr, VXEC_BOX_NOT_FOUND, nullptr},
      {"being removed, by uid", 0, uids_[2], nullptr, VXEC_BOX_NOT_FOUND, nullptr},
      {"no owner row", 4, "", nullptr, VXEC_BOX_NOT_FOUND, nullptr},
      {"unknown name", 0, "", "nope", VXEC_BOX_NOT_FOUND, nullptr},
      {"unknown id", 99, "", nullptr, VXEC_BOX_NOT_FOUND, nullptr},
      {"a short uid and no name", 0, "short", nullptr, VXEC_PARAMETER_NOT_SET, nullptr},
      {"no key", 0, "", nullptr, VXEC_PARAMETER_NOT_SET, nullptr},
  };
  for (const auto &c : cases) {
    // A non-null start value, so that the null expected for the failing rows must have been
    // written by the call. The free at the end of the round is then given that null and has to
    // accept it.
    boxCreds *box = reinterpret_cast<boxCreds *>(0x1);
    const int32_t rc = kx::getBoxCredential(ctx_, &box, c.id, c.uid.empty() ? nullptr : c.uid.c_str(), c.name);
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.found == nullptr) {
      EXPECT_EQ(box, nullptr) << c.what;
    } else if (box != nullptr) {
      EXPECT_STREQ(box->name, c.found) << c.what;
    }
    kx::freeBoxCredentials(box);
  }
  EXPECT_EQ(kx::getBoxCredential(ctx_, nullptr, 1, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
}

// A credential record is put together from the box row, the owner's user row and the local user's
// own row. In alpha the last two are the same person; beta keeps them apart and so shows which
// field comes from which.
TEST_F(KxBoxes, CredentialRecordCarriesTheJoinedRows) {
  boxCreds *alpha = nullptr, *beta = nullptr;
  ASSERT_EQ(kx::getBoxCredential(ctx_, &alpha, 1, nullptr, nullptr), VXEC_OK);
  ASSERT_EQ(kx::getBoxCredential(ctx_, &beta, 2, nullptr, nullptr), VXEC_OK);
  EXPECT_EQ(alpha->type, KX_TYPE_BOX_CREDS);
  EXPECT_STREQ(alpha->urlSl, kUrl);
  EXPECT_STREQ(alpha->version, "5.1");
  EXPECT_EQ(alpha->serverId, 17);
  EXPECT_EQ(alpha->uid, uids_[0]);
  EXPECT_STREQ(alpha->desc, "about alpha");
  EXPECT_STREQ(alpha->boxKey, "key1");
  EXPECT_STREQ(alpha->accessCode, "code1");
  EXPECT_STREQ(alpha->ownerEmail, "me@x.example");
  EXPECT_TRUE(alpha->localOn);
  EXPECT_FALSE(alpha->corrupted);
  EXPECT_EQ(alpha->userRoleId, 5);
  // Permissions follow from the role: role 5 gives the full mask 0xffffff and role 4 gives 0x3.
  EXPECT_EQ(alpha->userPerms, 0xffffffu);
  EXPECT_STREQ(alpha->userName, "Me");
  EXPECT_STREQ(alpha->userMeta, "m1");

  EXPECT_STREQ(beta->ownerEmail, "owner@x.example") << "the owner is another member";
  EXPECT_EQ(beta->userRoleId, 4);
  EXPECT_EQ(beta->userPerms, 0x3u) << "the local user's role, not the owner's";
  EXPECT_STREQ(beta->userName, "Me2");
  EXPECT_FALSE(beta->localOn);
  EXPECT_GT(beta->userId, 0);

  EXPECT_EQ(kxFree(alpha), nullptr) << "kxFree releases box credentials";
  EXPECT_EQ(kx::freeBoxCredentials(beta), nullptr);
  EXPECT_TRUE(takeEvents().empty()) << "sound boxes raise nothing";
}

// The lookups differ on a box being removed: its name and uid can still be found from its id, and
// its id from its uid, but not its id from its name.
TEST_F(KxBoxes, SmallLookups) {
  Text name(kx::getBoxNameFromBoxId(ctx_, 3));
  EXPECT_STREQ(name.get(), "leaving");
  EXPECT_EQ(Text(kx::getBoxNameFromBoxId(ctx_, 99)), nullptr);
  Text uid(kx::getUidFromBoxId(ctx_, 2));
  EXPECT_EQ(uid.get(), uids_[1]);
  Text owner(kx::getBoxOwner(ctx_, 2));
  EXPECT_STREQ(owner.get(), "owner@x.example");
  EXPECT_EQ(Text(kx::getBoxOwner(ctx_, 4)), nullptr);

  EXPECT_EQ(kx::getBoxIdFromName(ctx_, "beta"), 2);
  EXPECT_EQ(kx::getBoxIdFromName(ctx_, "leaving"), 0) << "a box being removed has no name";
  EXPECT_EQ(kx::getBoxIdFromName(ctx_, nullptr), 0);
  EXPECT_EQ(kx::getBoxIdFromUid(ctx_, uids_[2].c_str()), 3) << "a box being removed keeps its uid";
  EXPECT_EQ(kx::getBoxIdFromUid(ctx_, nullptr), 0);

  int64_t id = 0;
  char *found = nullptr;
  EXPECT_EQ(kx::getBoxInfoFromUid(ctx_, uids_[0].c_str(), &id, &found), VXEC_OK);
  EXPECT_EQ(id, 1);
  EXPECT_STREQ(found, "alpha");
  free(found);
  id = 0;
  EXPECT_EQ(kx::getBoxInfoFromUid(ctx_, uids_[1].c_str(), &id, nullptr), VXEC_OK);
  EXPECT_EQ(id, 2);
  // Cutting one character leaves 31, which is a malformed uid; 32 times 'y' has the right length
  // and is merely unknown. The two cases must give different codes.
  EXPECT_EQ(kx::getBoxInfoFromUid(ctx_, uids_[0].substr(1).c_str(), &id, nullptr), VXEC_INVALID_UID);
  EXPECT_EQ(kx::getBoxInfoFromUid(ctx_, std::string(32, 'y').c_str(), &id, nullptr), VXEC_BOX_NOT_FOUND);
  EXPECT_EQ(kx::getBoxInfoFromUid(ctx_, uids_[0].c_str(), nullptr, nullptr), VXEC_PARAMETER_NOT_SET);

  // The result runs against the name: a box being removed gives false, while a sound box and an id
  // without a row both give true.
  EXPECT_TRUE(kx::boxGone(ctx_, 1));
  EXPECT_FALSE(kx::boxGone(ctx_, 3)) << "a box being removed aborts the pull";
  EXPECT_TRUE(kx::boxGone(ctx_, 99));
}

TEST_F(KxBoxes, UpdateAndRename) {
  kx::updateBox(ctx_, 1, "new words", false);
  boxCreds *box = nullptr;
  ASSERT_EQ(kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr), VXEC_OK);
  EXPECT_STREQ(box->desc, "new words");
  EXPECT_FALSE(box->localOn);
  kx::freeBoxCredentials(box);
  // The flag given to updateBox ends up as bit 0x10 of the state, and an empty description is
  // accepted.
  kx::updateBox(ctx_, 1, "", true);
  EXPECT_EQ(stateOf(1), 0x10);

  EXPECT_EQ(kx::renameBox(ctx_, 2, "beta", "gamma"), VXEC_OK);
  EXPECT_EQ(kx::getBoxIdFromName(ctx_, "gamma"), 2);
  std::vector<kx::AppEvent> events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  // A rename queues one event of type 240, whose text is the new name with a slash after it.
  EXPECT_EQ(events[0].type, 240);
  EXPECT_EQ(events[0].stuff, 0x4000);
  EXPECT_EQ(events[0].text, "gamma/");

  const struct {
    int64_t id;
    const char *oldName, *newName;
    int32_t rc;
  } refused[] = {
      {2, "gamma", "", VXEC_PARAMETER_NOT_SET},
      {2, "gamma", nullptr, VXEC_PARAMETER_NOT_SET},
      {2, nullptr, "delta", VXEC_PARAMETER_NOT_SET},
      {0, "gamma", "delta", VXEC_PARAMETER_NOT_SET},
      {99, "gamma", "delta", VXEC_BOX_NOT_FOUND},
  };
  for (const auto &c : refused) {
    // The row with id 99 shows that a rename of a missing box is reported and not silently
    // accepted; the others lack an id, an old name or a new one.
    EXPECT_EQ(kx::renameBox(ctx_, c.id, c.oldName, c.newName), c.rc) << (c.newName ? c.newName : "(null)");
  }
  EXPECT_EQ(kx::getBoxIdFromName(ctx_, "gamma"), 2) << "refused renames change nothing";
  EXPECT_TRUE(takeEvents().empty());
}

TEST_F(KxBoxes, MarkCorruptedRaisesOneErrorAndKeepsTheBoxLoadable) {
  // The formatted reason does not reach the event: its text has the box name alone, and the code
  // is in stuff. In the row the mark is bit 0x1 of the state.
  kx::markCorruptedBox(ctx_, 2, "duplicate row %s id %d", "a/b", 7);
  EXPECT_EQ(stateOf(2), 0x1);
  std::vector<kx::AppEvent> events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 233);
  EXPECT_EQ(events[0].stuff, VXEC_BOX_CORRUPTED);
  EXPECT_EQ(events[0].text, R"({"boxname":"beta"})");

  kx::markCorruptedBox(ctx_, 2, "again");
  kx::markCorruptedBox(ctx_, 3, "being removed");
  kx::markCorruptedBox(ctx_, 99, "no such box");
  EXPECT_TRUE(takeEvents().empty()) << "already corrupted, being removed or missing: no event";
  // The state stays 0x40 and does not become 0x41: a box being removed is not marked at all, which
  // is more than just leaving out the event.
  EXPECT_EQ(stateOf(3), 0x40);

  boxCreds *box = nullptr;
  ASSERT_EQ(kx::getBoxCredential(ctx_, &box, 2, nullptr, nullptr), VXEC_OK);
  EXPECT_TRUE(box->corrupted);
  kx::freeBoxCredentials(box);
  EXPECT_EQ(kx::getBoxIdFromName(ctx_, "beta"), 0) << "name lookups skip a corrupted box";

  /* A box without a name is named by its id. */
  kx::dbExec(kx::threadDb(ctx_), {"update boxes set name = '' where id = 1"});
  // The format may be null. With an empty name in the row the event falls back to "boxId: 1".
  kx::markCorruptedBox(ctx_, 1, nullptr);
  events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, R"({"boxname":"boxId: 1"})");
}

// Loading the credentials has a side effect here: the empty access code is noticed while the list
// is built, the box is marked in the database, and the event is queued.
TEST_F(KxBoxes, EmptyAccessCodeMarksOnlyThatBoxCorrupted) {
  vuList list = nullptr;
  ASSERT_EQ(kx::getBoxCredentials(ctx_, &list), VXEC_OK);
  std::vector<std::string> names;
  bool blankCorrupted = false;
  for (int32_t i = 0; i < static_cast<int32_t>(vuListSize(list, nullptr)); ++i) {
    auto *box = static_cast<boxCreds *>(vuListIdxData(list, i, nullptr));
    names.push_back(box->name);
    if (strcmp(box->name, "blank") == 0) blankCorrupted = box->corrupted;
    else EXPECT_FALSE(box->corrupted) << box->name;
  }
  vuListFree(list);
  // "leaving" is missing because it is being removed and "orphan" because it has no owner row; a
  // corrupted box is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "blank"}));
  EXPECT_TRUE(blankCorrupted) << "kept in the list, marked";
  EXPECT_EQ(stateOf(5), 0x1) << "the row stays, marked corrupted";

  std::vector<kx::AppEvent> events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 233);
  EXPECT_EQ(events[0].stuff, VXEC_BOX_CORRUPTED);
  EXPECT_EQ(events[0].text, R"({"boxname":"blank"})");

  boxCreds *box = nullptr;
  // A credential lookup by name still finds the corrupted box, whereas getBoxIdFromName skips one,
  // as the test before this shows for "beta".
  ASSERT_EQ(kx::getBoxCredential(ctx_, &box, 0, nullptr, "blank"), VXEC_OK);
  EXPECT_TRUE(box->corrupted);
  kx::freeBoxCredentials(box);
  ASSERT_EQ(kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr), VXEC_OK);
  EXPECT_FALSE(box->corrupted) << "the other boxes keep working";
  kx::freeBoxCredentials(box);
  EXPECT_TRUE(takeEvents().empty()) << "the mark is raised once";

  EXPECT_EQ(kx::getBoxCredentials(ctx_, nullptr), VXEC_PARAMETER_NOT_SET);
}

/* A failure on this machine (68, 69, 70, 85) is none of the provider's: with
 * a sound configuration folder and descriptors to spare it has no lasting
 * cause either, and nothing at all is queued. */
TEST_F(KxBoxes, ProviderStatusFromRequestResults) {
  const struct {
    int32_t ret;
    int64_t reported; /* 0: nothing queued */
  } cases[] = {{4, VXEC_OFFLINE}, {53, VXEC_OFFLINE}, {56, VXEC_OFFLINE}, {58, VXEC_OFFLINE},
               {59, VXEC_OFFLINE}, {0, VXEC_ONLINE},  {48, 0},            {98, 0},
               {68, 0},            {69, 0},           {70, 0},            {85, 0}};
  for (const auto &c : cases) {
    // The queue is emptied after every call, so an event can be matched to the result that caused
    // it.
    kx::updateProviderStatus(ctx_, c.ret, kUrl);
    std::vector<kx::AppEvent> events = takeEvents();
    if (c.reported == 0) {
      EXPECT_TRUE(events.empty()) << c.ret;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.ret;
    EXPECT_EQ(events[0].type, 235);
    EXPECT_EQ(events[0].stuff, c.reported) << c.ret;
    EXPECT_EQ(events[0].text, kUrl);
  }
}

/* A certificate that does not verify shows the provider off-line, as any
 * outage does, and says why once per outage: at the first 52 since the
 * provider last answered, per provider. */
TEST_F(KxBoxes, CertificateFailureIsToldOncePerOutage) {
  constexpr const char kOther[] = "https://q.example/";
  auto reported = [&](int32_t ret, const char *url) {
    kx::updateProviderStatus(ctx_, ret, url);
    std::vector<std::string> seen;
    for (const kx::AppEvent &ev : takeEvents()) {
      seen.push_back(std::to_string(ev.type) + "/" + std::to_string(ev.stuff) + " " + ev.text);
    }
    return seen;
  };
  const std::string offline = "235/312 " + std::string(kUrl);
  const std::string why = "234/52 {\"provider\":\"" + std::string(kUrl) + "\"}";
  using Seen = std::vector<std::string>;
  // These calls form one sequence and cannot be reordered. 52 tells the reason, the next 52 and
  // the 58 do not end the outage, and the 0 does, after which the reason is told again. The second
  // provider has its own outage, which the first one's recovery leaves untouched.
  EXPECT_EQ(reported(52, kUrl), (Seen{offline, why}));
  EXPECT_EQ(reported(52, kUrl), (Seen{offline})) << "told once while it lasts";
  EXPECT_EQ(reported(58, kUrl), (Seen{offline}));
  EXPECT_EQ(reported(52, kUrl), (Seen{offline})) << "another failure between does not end the outage";
  EXPECT_EQ(reported(52, kOther), (Seen{"235/312 " + std::string(kOther), "234/52 {\"provider\":\"" +
                                                                             std::string(kOther) + "\"}"}));
  EXPECT_EQ(reported(0, kUrl), (Seen{"235/311 " + std::string(kUrl)}));
  EXPECT_EQ(reported(52, kUrl), (Seen{offline, why})) << "the next outage is told again";
  EXPECT_EQ(reported(52, kOther), (Seen{"235/312 " + std::string(kOther)})) << "the other outage goes on";
}

using vxtest::NoDescriptorLeft;

/* A chunk that cannot be written for want of a descriptor (the download
 * answers 70 or 69) is told as that (233 with 69 and the system's text),
 * once while it lasts, never as the provider off-line; a cause that stayed
 * away for the quiet time is told again when it returns. */
TEST_F(KxBoxes, NoDescriptorLeftIsToldOncePerCauseNotAsTheProviderOffline) {
  const msec_t start = kx::engineNowMs(ctx_);
  // Time stands at a chosen value from here on, so the quiet time can be passed without waiting.
  kx::setTestClock(ctx_, start);
  auto underExhaustion = [&](int32_t ret) {
    // Descriptors are used up just for the length of this one call. They are free again when the
    // lambda returns, before the events are read and compared.
    NoDescriptorLeft none;
    kx::updateProviderStatus(ctx_, ret, kUrl);
  };
  underExhaustion(VXEC_CANT_WRITE);
  std::vector<kx::AppEvent> events = takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kx::kEventError);
  // The call was given VXEC_CANT_WRITE, but the event carries VXEC_CANT_OPEN_FILE: what is told is
  // the cause found on the machine and not the code passed in. That is why both codes count as one
  // cause below.
  EXPECT_EQ(events[0].stuff, VXEC_CANT_OPEN_FILE);
  EXPECT_EQ(events[0].text, "{\"error\":\"" + std::string(strerror(EMFILE)) + "\"}");

  kx::setTestClock(ctx_, start + (kx::kLocalFailureQuietSeconds - 1) * 1000);
  underExhaustion(VXEC_CANT_OPEN_FILE);
  underExhaustion(VXEC_CANT_WRITE);
  EXPECT_TRUE(takeEvents().empty()) << "one cause, told once";

  // With a quiet time of Q seconds the last failure was at Q - 1 and this one is at 2Q + 1. That
  // is Q + 2 seconds without the cause, longer than the quiet time, so it is told again.
  kx::setTestClock(ctx_, start + (2 * kx::kLocalFailureQuietSeconds + 1) * 1000);
  underExhaustion(VXEC_CANT_WRITE);
  events = takeEvents();
  ASSERT_EQ(events.size(), 1u) << "back after the quiet time";
  EXPECT_EQ(events[0].stuff, VXEC_CANT_OPEN_FILE);
  kx::setTestClock(ctx_, 0);
}

/* The events the instance queued for the host since the last call, taken
 * off the queue. */
std::vector<kx::AppEvent> takeEvents(settings *ctx) {
  std::lock_guard lock(ctx->e->evMux);
  std::vector<kx::AppEvent> taken(ctx->e->appEvs.begin(), ctx->e->appEvs.end());
  ctx->e->appEvs.clear();
  return taken;
}

/* A configuration folder on a file system without room: the failing write
 * (70) is told with that folder and "no space", once; a folder the caller
 * names is told as its own cause, and a read-only one as read-only. Needs
 * small file systems of their own, which only root may mount. */
TEST(KxBoxesLocal, FolderThatCannotBeWrittenIsToldWithItsCause) {
  TempDir tmp;
  const std::string conf = tmp / "conf";
  const std::string other = tmp / "other";
  const std::string readOnly = tmp / "read-only";
  vxtest::SmallFileSystem confFs(conf, "16m");
  // Without the right to mount, the test is skipped with the reason. Once the first mount has
  // worked, the other two are required.
  if (!confFs.mounted()) GTEST_SKIP() << confFs.why();
  vxtest::SmallFileSystem otherFs(other, "1m"), readOnlyFs(readOnly, "64m", MS_RDONLY);
  ASSERT_TRUE(otherFs.mounted() && readOnlyFs.mounted()) << otherFs.why() << readOnlyFs.why();
  {
    Instance inst(conf);
    ASSERT_EQ(inst.rc(), VXEC_OK);
    settings *ctx = kx::settingsGet(inst.get(), nullptr);
    auto take = [ctx] { return takeEvents(ctx); };
    // Throws away what starting the instance has queued, so that the count below covers the four
    // reports alone.
    take();
    /* Filled up to 2 MiB, and the other one to the last byte. */
    struct statvfs fs {};
    // Measured after the instance was started, so the files it has made are already counted as
    // used. The filler then takes the free space less 2 MiB; the folder is reported as without
    // room although that much is left.
    ASSERT_EQ(statvfs(conf.c_str(), &fs), 0);
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    ASSERT_GT(room, 2u << 20);
    kxtest::writeFile(conf + "/filler", std::string(room - (2u << 20), 'x'));
    std::ofstream(other + "/filler") << std::string(1u << 20, 'x');

    // Two identical failures of the configuration folder, then one for each of the other folders:
    // four calls, three causes, three events. The table below has them in the same order.
    kx::updateProviderStatus(ctx, VXEC_CANT_WRITE, kUrl);
    kx::updateProviderStatus(ctx, VXEC_CANT_WRITE, kUrl);
    kx::reportLocalFailure(ctx, VXEC_CANT_WRITE, other.c_str());
    kx::reportLocalFailure(ctx, VXEC_CANT_WRITE, readOnly.c_str());
    const struct {
      std::string folder;
      int err;
    } told[] = {{conf, ENOSPC}, {other, ENOSPC}, {readOnly, EROFS}};
    std::vector<kx::AppEvent> events = take();
    ASSERT_EQ(events.size(), std::size(told)) << "no 235, one 233 per cause";
    for (size_t i = 0; i < std::size(told); ++i) {
      EXPECT_EQ(events[i].type, kx::kEventError);
      EXPECT_EQ(events[i].stuff, VXEC_CANT_WRITE);
      EXPECT_EQ(events[i].text,
                "{\"path\":\"" + told[i].folder + "\",\"error\":\"" + strerror(told[i].err) + "\"}");
    }
  }
}

TEST_F(KxBoxes, TypedRecordChecks) {
  boxCreds *box = nullptr;
  ASSERT_EQ(kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr), VXEC_OK);
  // A single type word stands in for a whole record. fileEntryGet accepts it, so these checks look
  // at the first word and at nothing behind it.
  vu_uint otherWord = KX_TYPE_FILE_ENTRY;
  int32_t rc = -1;
  EXPECT_EQ(kx::boxCredsGet(box, &rc), box);
  EXPECT_EQ(rc, VXEC_OK);
  EXPECT_EQ(kx::boxCredsGet(nullptr, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_PARAMETER_NOT_SET);
  // An address this small cannot belong to a record. It has to be refused by its value, since
  // reading a type word there would crash.
  EXPECT_EQ(kx::boxCredsGet(reinterpret_cast<void *>(0xFFFE), &rc), nullptr);
  EXPECT_EQ(rc, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kx::boxCredsGet(&otherWord, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kx::fileEntryGet(&otherWord, &rc), &otherWord);
  EXPECT_EQ(kx::userEntryGet(&otherWord, &rc), nullptr);
  EXPECT_EQ(kx::boxInviteGet(box, &rc), nullptr);
  EXPECT_EQ(rc, VXEC_INVALID_PARAMETER);

  // The release checks the type word before it touches anything. The word is a local variable
  // here, so an attempt to free it would be an error in the heap.
  EXPECT_EQ(kx::freeBoxCredentials(reinterpret_cast<boxCreds *>(&otherWord)), nullptr);
  EXPECT_EQ(otherWord, KX_TYPE_FILE_ENTRY) << "a foreign record is left alone";
  // Clearing empties the members but does not give back the record itself; freeBoxCredentials must
  // still follow.
  kx::clearBoxCredential(box);
  EXPECT_EQ(box->name, nullptr);
  EXPECT_EQ(kx::freeBoxCredentials(box), nullptr) << "a cleared record is still released";
}

// The secrets are written directly into the database by the first instance. The second, started on
// the same folder, has to read them there and register them with the process-wide log cleaner.
TEST(KxBoxesStart, BoxSecretsReachTheLogCleaner) {
  TempDir tmp;
  {
    Instance first(tmp / "conf");
    ASSERT_EQ(first.rc(), VXEC_OK);
    settings *ctx = kx::settingsGet(first.get(), nullptr);
    kx::dbExec(kx::threadDb(ctx),
               {"insert into boxes (providerUrl, name, boxKey, email, accessCode) values ('u/', 'kept', "
                "'secretKey9', 'e', 'secretCode9')",
                "insert into boxes (providerUrl, name, boxKey, email, accessCode, state) values ('u/', 'going', "
                "'goneKey9', 'e', 'goneCode9', 64)"});
  }
  Instance second(tmp / "conf");
  ASSERT_EQ(second.rc(), VXEC_OK);
  const std::string line = "k secretKey9 c secretCode9 g goneKey9";
  vuString out = nullptr;
  ASSERT_EQ(vuCleanToString(vuGetCleaner(), line.c_str(), line.size(), &out), VXEC_OK);
  // Copied before the vuString is released, because the C string belongs to it.
  const std::string cleaned = vuStringGetCString(out);
  vuStringFree(out, false);
  EXPECT_EQ(cleaned.find("secretKey9"), std::string::npos) << cleaned;
  EXPECT_EQ(cleaned.find("secretCode9"), std::string::npos) << cleaned;
  // A key is replaced by a mark made from the box name, so a log line still shows which box it
  // concerned. The box "going" has state 64, which is 0x40, so its key passes through unchanged.
  EXPECT_NE(cleaned.find("^^^kept-KEY^^^"), std::string::npos) << cleaned;
  EXPECT_NE(cleaned.find("goneKey9"), std::string::npos) << "boxes being removed are left out: " << cleaned;
}

}  // namespace
