/*
 * The public member and REST functions: members invited by invitation file
 * against the provider emulator, listed with exact filters, changed and
 * revoked; REST requests against a real loopback HTTP server (form and file
 * fields, headers, body, status, transfer failures) and the handle and
 * argument checks of every entry point.
 */
#include "kx_api_users.h"

#include <dirent.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_boxops.h"
#include "kx_entries.h"
#include "kx_members.h"
#include "kx_proto_fixture.h"
#include "peer.h"
#include "tk_container.h"
#include "tk_pool.h"
#include "vu_json.h"
#include "vu_list.h"

namespace {

using kxtest::BoxEndpointTest;

constexpr const char kBob[] = "bob@vxpeers.test";
constexpr const char kBobPassword[] = "bob's password";

// vuList is itself a pointer type, so ListPtr strips the pointer to get unique_ptr's element type.
// The userEntry pointers that the tests read come out of the list, so the ListPtr has to outlive
// them.
struct ListFree {
  void operator()(vuList list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<std::remove_pointer_t<vuList>, ListFree>;

// A REST context has no release function of its own in these tests; it goes back through the
// general kxFree, which the box tests also use for box credentials.
struct RestFree {
  void operator()(restctx rc) const { kxFree(rc); }
};
using RestPtr = std::unique_ptr<restCtx, RestFree>;

struct MsgFree {
  void operator()(tkMessage *msg) const { freeMsg(msg); }
};
using MsgPtr = std::unique_ptr<tkMessage, MsgFree>;

/* The entries of a user list, in order. */
std::vector<const userEntry *> entries(vuList list) {
  std::vector<const userEntry *> out;
  // vuListNextData hands out the item of the current element and moves e along. The loop therefore
  // tests e after the call and not the item: a null e means that the end was passed.
  vuListElmt e = vuListHead(list, nullptr);
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    out.push_back(static_cast<const userEntry *>(item));
  }
  return out;
}

std::vector<std::string> fileNames(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, the same as an empty folder, so a caller
  // that expects names fails its comparison instead of crashing.
  if (d == nullptr) return names;
  while (dirent *ent = readdir(d)) {
    const std::string name = ent->d_name;
    // Just the two directory links are dropped. Other names with a leading dot stay in, so a
    // hidden temporary file would show up in the result.
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  return names;
}

// Adds bob's provider account to the box and emulator that BoxEndpointTest sets up, so that a test
// can act as the inviting owner through inst() and as the invitee through bobInstance().
class KxApiUsers : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    emu_->Configure(std::string(R"({"accounts": {")") + kBob + R"(": {"password": ")" + kBobPassword +
                    R"(", "realName": "Bob"}}})");
  }

  kxbCtx inst() const { return inst_->get(); }
  // The pointer belongs to the string kept in uids_, so it holds only while that string stays
  // unchanged.
  const char *uid(int64_t boxId = 1) { return uids_[boxId].c_str(); }

  /* The addresses listed for the filters, in list order. */
  std::vector<std::string> listed(const char *uid, const char *email) {
    vuList raw = nullptr;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns one. The addresses are copied into std::string before the ListPtr
    // frees the list on return.
    EXPECT_EQ(kxUserList(inst(), uid, email, &raw), VXEC_OK);
    ListPtr list(raw);
    std::vector<std::string> emails;
    for (const userEntry *ue : entries(list.get())) emails.push_back(kxUserStr(ue, KXB_ul_Email, nullptr));
    return emails;
  }

  /* A second instance logged in as bob. */
  settings *bobInstance() { return secondInstance(kBob, kBobPassword); }

};

/* Every entry point checks the instance first, and the user entry readers
 * their entry and field. */
TEST_F(KxApiUsers, HandlesAndFieldsAreChecked) {
  // A record starts with a type word, and this one names a file entry. The address is real memory,
  // so the refusal must come from comparing the word, unlike the small integer 5, which cannot be
  // read at all.
  int32_t wrongWord[4] = {KX_TYPE_FILE_ENTRY, 0, 0, 0};
  const struct {
    const char *what;
    kxbCtx handle;
    int32_t rc;
  } handles[] = {
      {"missing", nullptr, VXEC_PARAMETER_NOT_SET},
      {"small integer", reinterpret_cast<kxbCtx>(uintptr_t{5}), VXEC_INVALID_PARAMETER},
      {"another record", reinterpret_cast<kxbCtx>(wrongWord), VXEC_INVALID_PARAMETER},
  };
  for (const auto &h : handles) {
    vuList list = nullptr;
    // Starts as true so that the EXPECT_FALSE below proves that kxUserSet writes its result even
    // when it refuses the handle.
    bool changed = true;
    EXPECT_EQ(kxNewUser(h.handle, uid(), KXB_roleId_Write, kBob, "", "", "", nullptr, nullptr, (tmp_ / "x").c_str()),
              h.rc)
        << h.what;
    EXPECT_EQ(kxValidateInvitee(h.handle, uid(), kBob, KXB_roleId_Write), h.rc) << h.what;
    EXPECT_EQ(kxUserList(h.handle, nullptr, nullptr, &list), h.rc) << h.what;
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(kxUserSet(h.handle, uid(), email_.c_str(), KXB_ul_Name, "x", &changed), h.rc) << h.what;
    EXPECT_FALSE(changed);
  }
  EXPECT_EQ(kxUserList(inst(), nullptr, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);

  /* Each reader knows its own fields only. */
  kx::insertUser(ctx_, 1700000000000001, 1, 1, 501, 4, kBob, "Bob", "n", "m");
  // The row inserted above carries the time 1700000000000001 and role 4; both numbers are read
  // back at the end of this test.
  vuList raw = nullptr;
  ASSERT_EQ(kxUserList(inst(), uid(), kBob, &raw), VXEC_OK);
  ListPtr list(raw);
  ASSERT_EQ(entries(list.get()).size(), 1u);
  // entries() returns a temporary vector, but the pointer taken from it refers to the record in
  // the list, so it stays good as long as the ListPtr does.
  const userEntry *bob = entries(list.get())[0];
  // The two sets have no field in common. A field in one of them must be refused by the other
  // reader, and a number in neither, such as 0 or 1023, must be refused by both.
  const std::set<int> texts = {KXB_ul_BoxUid, KXB_ul_Email, KXB_ul_Name, KXB_ul_Notes, KXB_ul_Meta};
  const std::set<int> numbers = {KXB_ul_Id, KXB_ul_MicroTime, KXB_ul_RoleId, KXB_ul_Activated};
  for (int field : {0, 800, 801, 802, 803, 804, 805, 806, 807, 808, 809, 810, 811, 1023}) {
    const auto f = static_cast<kxbUserField>(field);
    int32_t status = -1;
    const char *text = kxUserStr(bob, f, &status);
    EXPECT_EQ(status, texts.count(field) ? VXEC_OK : VXEC_INVALID_PARAMETER) << field;
    EXPECT_EQ(text != nullptr, texts.count(field) == 1) << field;
    const int64_t number = kxUserNum(bob, f, &status);
    EXPECT_EQ(status, numbers.count(field) ? VXEC_OK : VXEC_INVALID_PARAMETER) << field;
    // For a refused field -1 is the stated answer. Values of accepted fields are not compared in
    // this loop; two of them, time and role, follow at the end.
    if (!numbers.count(field)) {
      EXPECT_EQ(number, -1) << field;
    }
  }
  // A genuine record of another type, to go with the null and the small integer: the user entry
  // readers must tell it from a userEntry by its type word and leave it intact for freeFileEntry.
  fileEntry *file = kx::newFileEntry();
  for (const auto &[entry, rc] : {std::pair<const userEntry *, int32_t>{nullptr, VXEC_PARAMETER_NOT_SET},
                                  {reinterpret_cast<const userEntry *>(file), VXEC_INVALID_PARAMETER},
                                  {reinterpret_cast<const userEntry *>(uintptr_t{7}), VXEC_INVALID_PARAMETER}}) {
    // Set to VXEC_OK before the calls, so a reader that returned its failure value without writing
    // the status would be noticed.
    int32_t status = VXEC_OK;
    EXPECT_EQ(kxUserStr(entry, KXB_ul_Email, &status), nullptr);
    EXPECT_EQ(status, rc);
    EXPECT_EQ(kxUserNum(entry, KXB_ul_Id, &status), -1);
    EXPECT_EQ(status, rc);
  }
  kx::freeFileEntry(file);
  // The status pointer is optional in both readers; from here on the values alone are compared.
  EXPECT_EQ(kxUserStr(bob, KXB_ul_Name, nullptr), std::string("Bob"));
  EXPECT_EQ(kxUserNum(bob, KXB_ul_MicroTime, nullptr), 1700000000000001);
  EXPECT_EQ(kxUserNum(bob, KXB_ul_RoleId, nullptr), 4);
}

/* An invitation by file: the container replaces the file whole, the
 * provider has the member, the invitee can read it and file it in the
 * invitation list, and the member is listed. */
TEST_F(KxApiUsers, AnInvitationFileIsWrittenAndTheMemberListed) {
  // A folder of its own, so that fileNames() shows exactly what kxNewUser leaves there.
  const std::string dir = tmp_ / "out";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/bob.kxbx";
  // The old file has to vanish as a whole. Its text is searched for afterwards, so a new
  // invitation appended to it, or written over just a part of it, would fail the test.
  kxtest::writeFile(file, "an older invitation that is longer than nothing at all");
  // Address and name are given untidily on purpose of the checks below: the address must come out
  // trimmed and in lower case, the name as "Bob" without its spaces.
  ASSERT_EQ(kxNewUser(inst(), uid(), KXB_roleId_Write, "Bob@VXPeers.Test  ", " Bob ", "the notes", "{\"k\":1}", nullptr,
                      nullptr, file.c_str()),
            VXEC_OK);
  EXPECT_EQ(fileNames(dir), std::vector<std::string>{"bob.kxbx"}) << "no temporary left beside it";
  const std::string text = kxtest::readFile(file);
  EXPECT_EQ(text.find("an older invitation"), std::string::npos);
  EXPECT_NE(text.find("BoxName=alpha\n"), std::string::npos);
  // Looks at the emulator's own record of the box, which shows that the member reached the
  // provider in the tidied spelling and not just the local database.
  EXPECT_NE(emu_->BoxRecords(serverId_).find("\"email\": \"bob@vxpeers.test\""), std::string::npos);

  settings *bob = bobInstance();
  int32_t rc = VXEC_OK;
  // Read with bob's instance, not the owner's: the file must be usable by the person invited. rc
  // is printed if no message comes back.
  MsgPtr invite(kx::readKoravel(bob, file.c_str(), nullptr, &rc));
  ASSERT_NE(invite, nullptr) << rc;
  EXPECT_EQ(invite->perms, 0x3u);
  // The invitation has to be posted before the list is fetched. The list must then hold one text,
  // identical byte for byte to the invitation file.
  ASSERT_EQ(kx::postInvite(bob, invite.get()).code, VXEC_OK);
  vu::UniqueJson reply;
  ASSERT_EQ(kx::postGetInvites(bob, uid(), nullptr, &reply, nullptr).code, VXEC_OK);
  int32_t st = VXEC_OK;
  vuJson invites = vuJsonKeyArray(reply.get(), "invites", &st);
  ASSERT_EQ(vuJsonArrayLen(invites, &st), 1u);
  EXPECT_EQ(std::string(vuJsonIdxStr(invites, 0, &st)), text);

  vuList raw = nullptr;
  // Back to the inviter's instance. It lists two members, since the owner counts as a member of
  // the box too, and bob comes first because of the order by name.
  ASSERT_EQ(kxUserList(inst(), uid(), nullptr, &raw), VXEC_OK);
  ListPtr list(raw);
  const auto members = entries(list.get());
  ASSERT_EQ(members.size(), 2u);
  EXPECT_STREQ(kxUserStr(members[0], KXB_ul_Name, nullptr), "Bob") << "sorted by name";
  EXPECT_STREQ(kxUserStr(members[0], KXB_ul_Email, nullptr), kBob);
  EXPECT_STREQ(kxUserStr(members[0], KXB_ul_Notes, nullptr), "the notes");
  EXPECT_STREQ(kxUserStr(members[0], KXB_ul_Meta, nullptr), "{\"k\":1}");
  EXPECT_STREQ(kxUserStr(members[0], KXB_ul_BoxUid, nullptr), uid());
  EXPECT_EQ(kxUserNum(members[0], KXB_ul_RoleId, nullptr), KXB_roleId_Write);
  // Bob has filed the invitation but done nothing more with it, so the inviter still sees him as
  // not activated.
  EXPECT_EQ(kxUserNum(members[0], KXB_ul_Activated, nullptr), 0);
  EXPECT_STREQ(kxUserStr(members[1], KXB_ul_Email, nullptr), email_.c_str());
  EXPECT_EQ(kxUserNum(members[1], KXB_ul_RoleId, nullptr), KXB_roleId_Owner);
}

/* Refused invitations write nothing and post nothing. */
TEST_F(KxApiUsers, RefusedInvitationsLeaveNoTrace) {
  // A box uid has 32 characters. With 31 the form is wrong and the answer is VXEC_INVALID_UID; the
  // 32 characters of unknownUid pass that check and fail at the lookup with VXEC_BOX_NOT_FOUND.
  const std::string shortUid(31, 'y');
  const std::string unknownUid(32, 'y');
  const struct {
    const char *uid;
    // A plain int, so that the table can hold 2, which is refused as a role; it is cast to kxbRole
    // at the call.
    int role;
    const char *email;
    int32_t rc;
  } cases[] = {
      {uid(), KXB_roleId_Write, "not an address", VXEC_INVALID_EMAIL},
      {uid(), KXB_roleId_Write, nullptr, VXEC_INVALID_EMAIL},
      {uid(), KXB_roleId_Owner, kBob, VXEC_INVALID_ROLE},
      {uid(), 2, kBob, VXEC_INVALID_ROLE},
      {uid(), KXB_roleId_Read, email_.c_str(), VXEC_IS_BOX_OWNER},
      {shortUid.c_str(), KXB_roleId_Read, kBob, VXEC_INVALID_UID},
      {unknownUid.c_str(), KXB_roleId_Read, kBob, VXEC_BOX_NOT_FOUND},
      {nullptr, KXB_roleId_Read, kBob, VXEC_INVALID_UID},
  };
  const std::string file = tmp_ / "refused.kxbx";
  for (const auto &c : cases) {
    const auto role = static_cast<kxbRole>(c.role);
    EXPECT_EQ(kxNewUser(inst(), c.uid, role, c.email, "Bob", "", "", nullptr, nullptr, file.c_str()), c.rc)
        << (c.email ? c.email : "NULL") << " " << c.role;
    // For address, role and owner refusals, kxValidateInvitee must give the same code as
    // kxNewUser. The rows that fail on the uid are left out of this comparison.
    if (c.rc != VXEC_INVALID_UID && c.rc != VXEC_BOX_NOT_FOUND) {
      EXPECT_EQ(kxValidateInvitee(inst(), c.uid, c.email, role), c.rc);
    }
  }
  // One invitee that passes, to show that the check does not simply refuse. It is a check alone,
  // so the counts below must still find no trace of it.
  EXPECT_EQ(kxValidateInvitee(inst(), uid(), kBob, KXB_roleId_Admin), VXEC_OK);
  // The one row is the owner's. Together with the empty request list and the absent file this
  // covers the three places an invitation could have left something: database, provider and disk.
  EXPECT_EQ(dbText("select count(*) from users"), "1");
  EXPECT_TRUE(emu_->BoxRequests().empty());
  EXPECT_FALSE(vuFileExists(file.c_str()));
}

/* Filters are values, never patterns: wildcards and quotes select only
 * what they name; revoked members are not listed. */
TEST_F(KxApiUsers, FiltersSelectExactlyWhatTheyName) {
  addBox(2, "beta", urlSl_, emu_->AddBox(email_, kxtest::kAccessCode, "beta"), 5);
  for (const char *email : {"a_b@x.test", "axb@x.test", "o'neil@x.test", "100%@x.test", "1000@x.test"}) {
    kx::insertUser(ctx_, 0, 1, 0, 501, 3, email, email, "", "");
  }
  kx::insertUser(ctx_, 0, 2, 0, 502, 4, "a_b@x.test", "in beta", "", "");
  kx::insertUser(ctx_, 0, 1, 0, 503, 0, "gone@x.test", "revoked", "", "");
  // The first 31 characters of the uid of box 1 and an underscore: it has the right length of 32
  // and would match box 1 as a LIKE pattern, yet must select nothing.
  const std::string uidPattern = std::string(uid()).substr(0, 31) + "_";
  const struct {
    const char *uid;
    const char *email;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, "a_b@x.test", {"a_b@x.test", "a_b@x.test"}},
      {uid(), "a_b@x.test", {"a_b@x.test"}},
      {uid(2), "a_b@x.test", {"a_b@x.test"}},
      {nullptr, "o'neil@x.test", {"o'neil@x.test"}},
      {nullptr, "100%@x.test", {"100%@x.test"}},
      {nullptr, "%", {}},
      {"%", nullptr, {}},
      {uidPattern.c_str(), nullptr, {}},
      {uid(), "' or 1=1 --", {}},
      {nullptr, "gone@x.test", {}},
      {uid(2), "", {email_, "a_b@x.test"}},
  };
  for (const auto &c : cases) {
    std::vector<std::string> got = listed(c.uid, c.email);
    std::vector<std::string> want = c.expected;
    // Both sides are sorted because the order of the list is not the subject here.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << (c.uid ? c.uid : "NULL") << " / " << (c.email ? c.email : "NULL");
  }
  EXPECT_EQ(listed(uid(), nullptr).size(), 6u);
  EXPECT_EQ(listed(nullptr, nullptr).size(), 8u);

  /* The activated bit of the member state. */
  kx::dbExec(kx::threadDb(ctx_), {"update users set state = 0x80000 where email = 'axb@x.test'"});
  vuList raw = nullptr;
  ASSERT_EQ(kxUserList(inst(), uid(), nullptr, &raw), VXEC_OK);
  ListPtr list(raw);
  for (const userEntry *ue : entries(list.get())) {
    EXPECT_EQ(kxUserNum(ue, KXB_ul_Activated, nullptr), std::string(ue->email) == "axb@x.test" ? 1 : 0) << ue->email;
  }
}

/* kxUserSet changes name, notes, role and meta data, revokes, and says
 * whether the member changed; other fields are refused untouched. */
TEST_F(KxApiUsers, SetChangesAndRevokesTheMember) {
  kx::insertUser(ctx_, 1700000000000000, 1, 1, 501, 4, kBob, "Bob", "", "");
  // The order of the rows matters, because each call works on what the earlier ones left. " Robert
  // " is stored trimmed and is a change; "Robert" after it is equal to the stored name and is
  // none. Role "1" behaves the same way the second time.
  const struct {
    int field;
    const char *value;
    int32_t rc;
    bool changed;
  } cases[] = {
      {KXB_ul_Name, " Robert ", VXEC_OK, true},
      {KXB_ul_Name, "Robert", VXEC_OK, false},
      {KXB_ul_Notes, "met at the fair", VXEC_OK, true},
      {KXB_ul_Meta, "{\"team\":\"b\"}", VXEC_OK, true},
      {KXB_ul_RoleId, "1", VXEC_OK, true},
      {KXB_ul_RoleId, "1", VXEC_OK, false},
      {KXB_ul_RoleId, "5", VXEC_PROTOCOL_ERROR, false},
      {KXB_ul_RoleId, "2", VXEC_INVALID_PARAMETER, false},
      {KXB_ul_Activated, "1", VXEC_INVALID_PARAMETER, false},
      {KXB_ul_Id, "9", VXEC_INVALID_PARAMETER, false},
      {KXB_ul_Email, "eve@x.test", VXEC_INVALID_PARAMETER, false},
      {KXB_ul_BoxUid, "x", VXEC_INVALID_PARAMETER, false},
      {811, "x", VXEC_INVALID_PARAMETER, false},
  };
  for (const auto &c : cases) {
    // Starts as the opposite of the expected answer, so a call that does not write it fails,
    // whichever way the row goes.
    bool changed = !c.changed;
    EXPECT_EQ(kxUserSet(inst(), uid(), kBob, static_cast<kxbUserField>(c.field), c.value, &changed), c.rc)
        << c.field << " " << c.value;
    EXPECT_EQ(changed, c.changed) << c.field << " " << c.value;
  }
  vuList raw = nullptr;
  ASSERT_EQ(kxUserList(inst(), uid(), kBob, &raw), VXEC_OK);
  ListPtr list(raw);
  ASSERT_EQ(entries(list.get()).size(), 1u);
  const userEntry *bob = entries(list.get())[0];
  EXPECT_STREQ(kxUserStr(bob, KXB_ul_Name, nullptr), "Robert");
  EXPECT_STREQ(kxUserStr(bob, KXB_ul_Notes, nullptr), "met at the fair");
  EXPECT_STREQ(kxUserStr(bob, KXB_ul_Meta, nullptr), "{\"team\":\"b\"}");
  EXPECT_EQ(kxUserNum(bob, KXB_ul_RoleId, nullptr), KXB_roleId_Admin);
  // One event per call that changed something, in call order: 32 for the name, 64 for the notes,
  // 2048 for the meta data and 16 for the role. The repeated and the refused calls add none.
  EXPECT_EQ(dbText("select group_concat(type, ' ') from (select type from events order by id)"), "32 64 2048 16");

  bool changed = false;
  // The owner cannot be revoked, and an unknown address is answered with VXEC_FILE_NOT_FOUND.
  // KXB_ul_Revoke takes no value, so null is passed.
  EXPECT_EQ(kxUserSet(inst(), uid(), email_.c_str(), KXB_ul_Revoke, nullptr, &changed), VXEC_IS_BOX_OWNER);
  EXPECT_FALSE(changed);
  EXPECT_EQ(kxUserSet(inst(), uid(), "nobody@x.test", KXB_ul_Revoke, nullptr, &changed), VXEC_FILE_NOT_FOUND);
  EXPECT_EQ(kxUserSet(inst(), uid(), kBob, KXB_ul_Revoke, nullptr, &changed), VXEC_OK);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(listed(uid(), kBob).empty());
  EXPECT_EQ(listed(uid(), nullptr), std::vector<std::string>{email_});
  EXPECT_TRUE(ctx_->e->pushRequest.load());
}

/* --- REST ---------------------------------------------------------------------------------------- */

/* A loopback port that nothing listens on. */
int closedPort() {
  // The address structure is zeroed, so the port is 0 and bind picks a free one. getsockname reads
  // which it was. The socket never listens and is closed, so a connection to that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One HTTP server is shared by the tests of this suite, as starting it belongs to no single test,
// while folder and instance are made anew for each.
class KxRest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<vxpeers::HttpServer>(); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    // Clears what the previous test left on the shared server, such as pending faults and counts;
    // the exact PathCount and connection numbers below depend on it.
    server_->Control("POST", "/__control/reset");
    inst_ = std::make_unique<kxtest::Instance>(tmp_ / "conf");
    ASSERT_EQ(inst_->rc(), VXEC_OK);
  }

  RestPtr rest(const std::string &url, kxbCtx instance) {
    // A refused URL leaves this null and the caller gets an empty RestPtr, which is why tests that
    // go on to use the result assert that it is not null.
    restctx rc = nullptr;
    EXPECT_EQ(kxRestNew(instance, url.c_str(), &rc), VXEC_OK) << url;
    return RestPtr(rc);
  }
  std::string body(restctx rc) {
    const char *data = nullptr;
    size_t length = 0;
    EXPECT_EQ(kxRestParam(rc, KXB_rest_Body, &data, &length), VXEC_OK);
    // The body is copied by pointer and length, since it may contain NUL bytes, and the copy stays
    // valid when the context is used for another request. A null pointer, the answer when there is
    // no body, becomes an empty string.
    return data == nullptr ? std::string() : std::string(data, length);
  }
  int32_t status(restctx rc) {
    int32_t code = -1;
    EXPECT_EQ(kxRestParam(rc, KXB_rest_ResponseCode, &code, nullptr), VXEC_OK);
    return code;
  }

  static inline std::unique_ptr<vxpeers::HttpServer> server_;
  // Declared before inst_ and therefore destroyed after it, so the instance is closed before its
  // configuration folder is removed.
  kxtest::TempDir tmp_;
  std::unique_ptr<kxtest::Instance> inst_;
};

/* Form fields and a file field arrive as a multipart POST, in order; the
 * answer's status, body and headers are read back. */
TEST_F(KxRest, PostsFieldsAndAFileAndReadsTheAnswer) {
  const std::string upload = tmp_ / "upload.bin";
  // The length is given because a C string would end at the inner NUL. The 24 bytes are 6 for
  // "binary", the NUL, 4 for "data", the 0xff, 11 for the rest and the closing NUL of the literal.
  const std::string content("binary\0data\xff with a NUL", 24);
  kxtest::writeFile(upload, content);
  // The same request once with an instance and once without: unlike the member functions,
  // kxRestNew accepts a null instance. The two rounds are the 2 in the path count at the end.
  for (kxbCtx instance : {inst_->get(), kxbCtx{nullptr}}) {
    RestPtr rc = rest(server_->url("/echo/form"), instance);
    ASSERT_NE(rc, nullptr);
    char name1[] = "greeting", value1[] = "hello, world & more", name2[] = "empty", value2[] = "";
    char fileField[] = "doc";
    ASSERT_EQ(kxRestParam(rc.get(), KXB_rest_Post, name1, value1), VXEC_OK);
    // Added between the two text fields, so that the order check below also shows that files and
    // texts share one sequence.
    ASSERT_EQ(kxRestParam(rc.get(), KXB_rest_PostFile, fileField, const_cast<char *>(upload.c_str())), VXEC_OK);
    ASSERT_EQ(kxRestParam(rc.get(), KXB_rest_Post, name2, value2), VXEC_OK);
    // A value that is not null, so the check after the call proves that a successful request
    // clears the pointer.
    char *errors = reinterpret_cast<char *>(1);
    ASSERT_EQ(kxRestPerform(rc.get(), &errors), VXEC_OK);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(status(rc.get()), 200);
    const std::string echoed = body(rc.get());
    vu::UniqueJson json(vuJsonParse(echoed.c_str(), nullptr));
    ASSERT_NE(json, nullptr) << echoed;
    int32_t st = VXEC_OK;
    EXPECT_STREQ(vuJsonKeyStr(json.get(), "method", &st), "POST");
    vuJson form = vuJsonKeyArray(json.get(), "form", &st);
    ASSERT_EQ(vuJsonArrayLen(form, &st), 3u) << echoed;
    const char *names[] = {"greeting", "doc", "empty"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_STREQ(vuJsonKeyStr(vuJsonIdxMap(form, i, &st), "name", &st), names[i]);
    }
    EXPECT_STREQ(vuJsonKeyStr(vuJsonIdxMap(form, 0, &st), "value", &st), "hello, world & more");
    // The server is told the last part of the path alone, not the folder. The length of 24 on the
    // next check shows that the upload did not stop at the NUL in the content.
    EXPECT_STREQ(vuJsonKeyStr(vuJsonIdxMap(form, 1, &st), "filename", &st), "upload.bin");
    EXPECT_EQ(vuJsonKeyInt(vuJsonIdxMap(form, 1, &st), "length", &st), 24);
    EXPECT_STREQ(vuJsonKeyStr(vuJsonIdxMap(form, 2, &st), "value", &st), "");

    const char *value = nullptr;
    // Header names are compared without regard to case. For an absent header the call must also
    // set value back to null, since it still holds the pointer of the lookup before.
    char header[] = "CONTENT-type", missing[] = "X-Not-There";
    EXPECT_EQ(kxRestParam(rc.get(), KXB_rest_Header, header, &value), VXEC_OK);
    EXPECT_NE(std::string(value == nullptr ? "" : value).find("json"), std::string::npos);
    EXPECT_EQ(kxRestParam(rc.get(), KXB_rest_Header, missing, &value), VXEC_HEADER_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
  }
  EXPECT_EQ(server_->GetStats().PathCount("/echo/form"), 2);
}

/* Without fields the request is a GET; statuses, headers and bodies of
 * answers, each replacing the one before on the same context. */
TEST_F(KxRest, EachAnswerReplacesTheOneBefore) {
  // The second row sends a header twice and expects the first value. The row with 300 bytes leaves
  // its body empty because that content is checked by its pattern further down.
  const struct {
    std::string path;
    int32_t status;
    std::string body;
    const char *header;
    const char *value;
  } cases[] = {
      {"/status/404?body=gone%20away", 404, "gone away", "X-Custom", nullptr},
      {"/headers?X-Custom=first&X-Custom=second", 200, "headers\n", "x-custom", "first"},
      {"/bytes/300", 200, std::string(), "X-Custom", nullptr},
      {"/status/503?body=x", 503, "x", "Content-Length", "1"},
  };
  for (const auto &c : cases) {
    RestPtr rc = rest(server_->url(c.path), inst_->get());
    ASSERT_NE(rc, nullptr);
    // The fault applies to one request, so the first perform gets the 500 with "first try" and the
    // second, on the same context, gets the answer of the table. Nothing of the first may remain
    // in status, body or headers.
    server_->SetFaults(R"({"fail_next": 1, "fail_status": 500, "fail_body": "first try"})");
    ASSERT_EQ(kxRestPerform(rc.get(), nullptr), VXEC_OK);
    EXPECT_EQ(status(rc.get()), 500);
    EXPECT_EQ(body(rc.get()), "first try");
    ASSERT_EQ(kxRestPerform(rc.get(), nullptr), VXEC_OK);

    EXPECT_EQ(status(rc.get()), c.status) << c.path;
    const std::string got = body(rc.get());
    if (c.path.rfind("/bytes/", 0) == 0) {
      ASSERT_EQ(got.size(), 300u);
      // The server's bytes count up and start again at 251: byte 250 is 250, byte 251 is 0 and
      // byte 299 is 48. The cast is needed because a plain char may be signed and values above 127
      // would compare as negative.
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(got[i]), i % 251) << i;
    } else {
      EXPECT_EQ(got, c.body) << c.path;
    }
    const char *value = nullptr;
    std::string name = c.header;
    EXPECT_EQ(kxRestParam(rc.get(), KXB_rest_Header, name.data(), &value),
              c.value == nullptr ? VXEC_HEADER_NOT_FOUND : VXEC_OK)
        << c.path;
    if (c.value != nullptr) {
      EXPECT_STREQ(value, c.value) << c.path;
    }
  }
}

/* A transfer that fails gives its code and a text, and leaves no part of
 * an earlier answer behind. */
TEST_F(KxRest, TransferFailuresAreReportedWithAText) {
  RestPtr closed = rest("http://127.0.0.1:" + std::to_string(closedPort()) + "/x", inst_->get());
  char *errors = nullptr;
  EXPECT_EQ(kxRestPerform(closed.get(), &errors), VXEC_NO_INTERNET);
  ASSERT_NE(errors, nullptr);
  EXPECT_NE(std::string(errors), "");
  // The error text belongs to the caller and is released with free(). Passing null for it, as the
  // next call does, is allowed and does not change the return code.
  free(errors);
  EXPECT_EQ(kxRestPerform(closed.get(), nullptr), VXEC_NO_INTERNET);
  EXPECT_EQ(status(closed.get()), 0);
  EXPECT_EQ(body(closed.get()), "");

  RestPtr rc = rest(server_->url("/headers?X-Once=1"), inst_->get());
  ASSERT_EQ(kxRestPerform(rc.get(), nullptr), VXEC_OK);
  EXPECT_EQ(status(rc.get()), 200);
  // The context already holds a good answer with status 200 and the X-Once header. The failing
  // transfer must wipe both, so that a caller cannot take the old answer for a new one.
  server_->SetFaults(R"({"drop_next": 4})");
  errors = nullptr;
  EXPECT_NE(kxRestPerform(rc.get(), &errors), VXEC_OK);
  ASSERT_NE(errors, nullptr);
  free(errors);
  EXPECT_EQ(status(rc.get()), 0);
  const char *value = nullptr;
  char name[] = "X-Once";
  EXPECT_EQ(kxRestParam(rc.get(), KXB_rest_Header, name, &value), VXEC_HEADER_NOT_FOUND);

  /* A file field whose file is missing fails the request, not the call
   * that named it. */
  RestPtr noFile = rest(server_->url("/echo"), inst_->get());
  char field[] = "doc";
  std::string path = tmp_ / "missing.bin";
  // Naming the file succeeds although it does not exist; the failure comes from kxRestPerform. The
  // path count of 0 then shows that no request without the file reached the server.
  ASSERT_EQ(kxRestParam(noFile.get(), KXB_rest_PostFile, field, path.data()), VXEC_OK);
  errors = nullptr;
  EXPECT_NE(kxRestPerform(noFile.get(), &errors), VXEC_OK);
  free(errors);
  EXPECT_EQ(server_->GetStats().PathCount("/echo"), 0);
}

/* The arguments of kxRestNew, kxRestParam and kxRestPerform. */
TEST_F(KxRest, ArgumentsAreChecked) {
  restctx made = reinterpret_cast<restctx>(1);
  int32_t wrongWord[4] = {KX_TYPE_USER_ENTRY, 0, 0, 0};
  // http and https are the schemes accepted here, in either case. "httpx" must be refused although
  // it begins with "http", and so must a path without any scheme.
  const struct {
    kxbCtx instance;
    const char *url;
    int32_t rc;
  } news[] = {
      {inst_->get(), nullptr, VXEC_PARAMETER_NOT_SET},
      {inst_->get(), "", VXEC_PARAMETER_NOT_SET},
      {inst_->get(), "file:///etc/passwd", VXEC_INVALID_PARAMETER},
      {inst_->get(), "FILE:///etc/passwd", VXEC_INVALID_PARAMETER},
      {inst_->get(), "ftp://127.0.0.1/x", VXEC_INVALID_PARAMETER},
      {inst_->get(), "/relative/path", VXEC_INVALID_PARAMETER},
      {inst_->get(), "httpx://127.0.0.1/", VXEC_INVALID_PARAMETER},
      {reinterpret_cast<kxbCtx>(uintptr_t{9}), "http://127.0.0.1/", VXEC_INVALID_PARAMETER},
      {reinterpret_cast<kxbCtx>(wrongWord), "http://127.0.0.1/", VXEC_INVALID_PARAMETER},
  };
  for (const auto &n : news) {
    // Set to a non-null value again for every row, so that the null after the call is known to
    // come from kxRestNew.
    made = reinterpret_cast<restctx>(1);
    EXPECT_EQ(kxRestNew(n.instance, n.url, &made), n.rc) << (n.url ? n.url : "NULL");
    EXPECT_EQ(made, nullptr);
  }
  EXPECT_EQ(kxRestNew(inst_->get(), "http://127.0.0.1/", nullptr), VXEC_PARAMETER_NOT_SET);
  RestPtr upper = rest("HTTPS://127.0.0.1/", nullptr);
  EXPECT_NE(upper, nullptr);

  RestPtr rc = rest(server_->url("/echo"), inst_->get());
  char name[] = "n", value[] = "v";
  const char *text = nullptr;
  size_t length = 0;
  int32_t code = 0;
  // These rows run before the context has made a request, so a header is not found, the body is
  // null with length 0 and the response code is 0. The pointers in v1 and v2 are inputs for fields
  // and headers, but v1 is an output for body and status.
  const struct {
    int param;
    void *v1, *v2;
    int32_t rc;
  } params[] = {
      {KXB_rest_Post, name, nullptr, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_Post, nullptr, value, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_PostFile, name, nullptr, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_PostFile, nullptr, value, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_Header, name, nullptr, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_Header, nullptr, &text, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_Header, name, &text, VXEC_HEADER_NOT_FOUND},
      {KXB_rest_Body, &text, nullptr, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_Body, nullptr, &length, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_Body, &text, &length, VXEC_OK},
      {KXB_rest_ResponseCode, nullptr, nullptr, VXEC_PARAMETER_NOT_SET},
      {KXB_rest_ResponseCode, &code, nullptr, VXEC_OK},
      {KXB_rest_ClearCache, nullptr, nullptr, VXEC_OK},
      {430, name, value, VXEC_INVALID_PARAMETER},
      {437, name, value, VXEC_INVALID_PARAMETER},
      {0, name, value, VXEC_INVALID_PARAMETER},
  };
  for (const auto &p : params) {
    EXPECT_EQ(kxRestParam(rc.get(), static_cast<kxbRest>(p.param), p.v1, p.v2), p.rc) << p.param;
  }
  EXPECT_EQ(text, nullptr) << "no body before a request";
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(kxRestPerform(rc.get(), nullptr), VXEC_OK);
  // With any field kept from the refused rows the request would have gone out as a POST. The GET
  // shows that a refused call leaves the context as it was.
  EXPECT_NE(body(rc.get()).find("\"method\": \"GET\""), std::string::npos) << "the refused fields were not added";

  // The last handle is a live instance: a valid record of this library, but of the wrong type. The
  // error text pointer must be cleared even when the handle is refused.
  for (const auto &[handle, want] : {std::pair<restctx, int32_t>{nullptr, VXEC_PARAMETER_NOT_SET},
                                     {reinterpret_cast<restctx>(uintptr_t{3}), VXEC_INVALID_PARAMETER},
                                     {reinterpret_cast<restctx>(wrongWord), VXEC_INVALID_PARAMETER},
                                     {reinterpret_cast<restctx>(inst_->get()), VXEC_INVALID_PARAMETER}}) {
    char *errors = reinterpret_cast<char *>(1);
    EXPECT_EQ(kxRestPerform(handle, &errors), want);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(kxRestParam(handle, KXB_rest_ResponseCode, &code, nullptr), want);
  }
}

/* 435 empties the toolkit's connection pool. */
TEST_F(KxRest, ClearCacheEmptiesTheConnectionPool) {
  RestPtr rc = rest(server_->url("/echo"), inst_->get());
  ASSERT_EQ(kxRestPerform(rc.get(), nullptr), VXEC_OK);
  // The finished request leaves its connection in the pool. Without this check an empty pool after
  // the clearing would prove nothing.
  EXPECT_GE(cpPoolSize(), 1u);
  EXPECT_EQ(kxRestParam(rc.get(), KXB_rest_ClearCache, nullptr, nullptr), VXEC_OK);
  EXPECT_EQ(cpPoolSize(), 0u);
  ASSERT_EQ(kxRestPerform(rc.get(), nullptr), VXEC_OK);
  EXPECT_EQ(server_->GetStats().connections, 2) << "the second request opened a new connection";
}

}  // namespace
