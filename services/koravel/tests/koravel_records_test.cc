/*
 * The binding's record methods on a real engine instance with the provider
 * emulator: a seeded box "alpha" (on the emulator and in the database, with
 * a small tree, a trashed file, versions, members and history), read as
 * records and as JSON; boxes made, changed and removed through the
 * provider; invitations read, changed and checked; the activity list
 * iterated field by field; REST requests against a loopback HTTP server;
 * the code and message of every method's failure; and the log, read back
 * from its file, free of the secrets handed to the methods.
 */
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "koravel.h"
#include "koravel_fixture.h"
#include "kx_boxes.h"
#include "kx_boxops.h"
#include "kx_db.h"
#include "kx_post.h"
#include "kx_records.h"
#include "peer.h"
#include "vu_json.h"
#include "vu_memory.h"
#include "vxec.h"

namespace {

using namespace vx::koravel;
using koraveltest::FileLog;
using koraveltest::KoravelTest;

constexpr const char kBoxKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
// The emulator's box and each database row carry this same code, and the log test searches the
// file for it.
constexpr const char kAccessCode[] = "AC-5ecret-7781";
// Counted in microseconds, this is the same moment as the modDate text of the version rows. The
// seeded rows add small offsets to it, which fixes their order in time.
constexpr int64_t kOld = 1600000000000000;  // rows well before the history's 10 s margin

// vuJson is itself a pointer type, hence the remove_pointer_t in the alias below. unique_ptr does
// not call the deleter for null, so a failed parse needs no special care.
struct JsonFree {
  void operator()(vuJson json) const { vuJsonFree(json); }
};
using JsonPtr = std::unique_ptr<std::remove_pointer_t<vuJson>, JsonFree>;

/* The number of elements of a JSON array text; -1 when it is none. */
int64_t arrayLength(const std::string &text) {
  // One status serves both calls, and the length counts only if it is still VXEC_OK afterwards. So
  // "[]" gives 0, while text that does not parse gives -1.
  int32_t st = VXEC_OK;
  JsonPtr json(vuJsonParse(text.c_str(), &st));
  if (json == nullptr) return -1;
  const vusize n = vuJsonArrayLen(json.get(), &st);
  return st == VXEC_OK ? static_cast<int64_t>(n) : -1;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Finds a loopback port on which nothing listens, for the test of a failed transfer.
int closedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero here, which lets the system choose a free one; getsockname then
  // reads the choice back.
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  // The socket never listened and is closed before the port is returned, so a connection to it
  // finds no server.
  close(fd);
  return ntohs(addr.sin_port);
}

/* Box "alpha" on the emulator and in the instance's database, owned by the
 * user, with member bob, a folder "docs" holding "a.txt" (three versions),
 * a trashed "gone.txt" and a rename in the history. */
class KoravelRecords : public KoravelTest {
 protected:
  // Builds the rows in the order in which they refer to each other: box and members, folders,
  // files, versions, then the history. Tests rely on the fixed ids, such as file 3 for "a.txt" and
  // file 4 for the trashed one.
  void SetUp() override {
    KoravelTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // seeding would go on with an instance or context that may be null.
    if (HasFatalFailure()) return;
    // Two raw strings are joined around the address, which becomes the key of the account's entry
    // in the JSON.
    emu_->Configure(R"({"accounts": {")" + email_ + R"(": {"memberInfo": "private+share+koravel"}}})");
    root_ = tmp_ / "Boxes";
    // The box root and the box's own folder are made on disk before the root is handed to the
    // configuration.
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/alpha").c_str(), 0755), 0);
    auto [dirty, err] = k_->SetConfig(ConfigBoxRoot, root_);
    ASSERT_FALSE(err) << err->Error();
    // Must be set before the first addBox call, which derives the uid from it and stores it as the
    // row's provider URL.
    urlSl_ = emu_->url() + "/";
    // The emulator makes its box first, and the server id it returns goes into the row and the
    // uid, so both sides mean the same box. Role 5 makes the user its owner.
    uid_ = addBox(1, "alpha", emu_->AddBox(email_, kAccessCode, "alpha"), 5);
    exec(kx::format("insert into users (id, microTime, boxId, roleId, email, name) values (2, %lld, 1, 4, "
                    "'bob@vxpeers.test', 'Bob')",
                    static_cast<long long>(kOld + 2)));
    // folderId links the tree: row 1 is the root with an empty name, and row 2, "docs", names 1 as
    // its folder.
    exec("insert into files (id, folderId, boxId, serverId, name, perms, objectName) values "
         "(1, 0, 1, 20, '', 16384, 'o:root'), (2, 1, 1, 21, 'docs', 16384, 'o:docs')");
    // A file's name is stored as its path from the box's root, not as its last part; the history
    // test relies on this when it expects both "a.txt" and "docs/a.txt".
    exec(kx::format("insert into files (id, folderId, microTime, boxId, serverId, name, perms, objectName) values "
                    "(3, 2, %lld, 1, 30, 'docs/a.txt', 8192, 'o:a'), (4, 2, %lld, 1, 31, 'docs/gone.txt', %d, 'o:g')",
                    static_cast<long long>(kOld + 3), static_cast<long long>(kOld + 4), PermFile | PermDeleted));
    // Each version names the object of the one before as its parent. For v = 2 the row has id 102,
    // server id 42, size 20, parent 'v1' and object 'v2'; v = 1 has id 101 and an empty parent.
    // The formatted parent text lives until the whole statement ends, so its c_str() stays valid
    // for the call.
    for (int v = 1; v <= 3; ++v) {
      exec(kx::format("insert into versions (id, fileId, microTime, serverId, size, modDate, chkSum, userId, parent, "
                      "objectName) values (%d, 3, %lld, %d, %d, '2020-09-13 12:26:40', 'sum', 1, '%s', 'v%d')",
                      100 + v, static_cast<long long>(kOld + 10 + v), 40 + v, v * 10,
                      v == 1 ? "" : kx::format("v%d", v - 1).c_str(), v));
    }
    // The trashed file gets one version of its own, with an id clear of the 101 to 103 used above.
    exec(kx::format("insert into versions (id, fileId, microTime, serverId, size, modDate, chkSum, userId, parent, "
                    "objectName) values (110, 4, %lld, 50, 5, '2020-09-13 12:26:40', 'sum', 1, '', 'g1')",
                    static_cast<long long>(kOld + 20)));
    // Points each file at its newest version, so "a.txt" gets 103. It has to follow the version
    // inserts, since the maximum over no rows is null. Folders are left out by the perms test.
    exec("update files set versionId = (select max(v.id) from versions v where v.fileId = files.id) "
         "where perms & 8192");
    // The first event is about the trashed file, the second is the rename of "a.txt", whose former
    // name stands in detail1. They are one microsecond apart, so their order is fixed.
    exec(kx::format("insert into events (microTime, boxId, serverId, type, userId, subjectId, detail1, detail2) "
                    "values (%lld, 1, 60, 1, 1, 4, '', ''), (%lld, 1, 61, 2, 1, 3, 'old.txt', '')",
                    static_cast<long long>(kOld + 30), static_cast<long long>(kOld + 31)));
  }

  /* A box row with the user in role `roleId` (and an owner besides); its
   * uid. */
  std::string addBox(int64_t id, const std::string &name, int64_t serverId, int roleId) {
    // The engine's own function makes the uid from server id and URL, so lookups by uid meet the
    // form the engine uses.
    vu::UniqueText uid(kx::getUid(ctx_, serverId, urlSl_.c_str(), 21));
    exec(kx::format("insert into boxes (id, microTime, providerUrl, serverId, uid, name, boxKey, email, accessCode, "
                    "state) values (%lld, %lld, '%s', %lld, '%s', '%s', '%s', '%s', '%s', 0)",
                    static_cast<long long>(id), static_cast<long long>(kOld), urlSl_.c_str(),
                    static_cast<long long>(serverId), uid.get(), name.c_str(), kBoxKey, email_.c_str(), kAccessCode));
    // Role 0 leaves the user without a row, which makes a box that exists in the database but is
    // not the user's.
    if (roleId != 0) {
      exec(kx::format("insert into users (microTime, boxId, roleId, email, name) values (%lld, %lld, %d, '%s', 'Me')",
                      static_cast<long long>(kOld + 1), static_cast<long long>(id), roleId, email_.c_str()));
    }
    // A box always ends up with an owner: role 5 gives one user row, role 3 gives two, and role 0
    // gives only the row of the other owner.
    if (roleId != 5) {
      exec(kx::format("insert into users (boxId, roleId, email) values (%lld, 5, 'owner@vxpeers.test')",
                      static_cast<long long>(id)));
    }
    // The text is copied into the returned string before the owner of the uid releases it.
    return uid.get();
  }

  // Uses the database of the fixture's own engine context, so the binding's methods find the rows
  // that are written here.
  void exec(const std::string &sql) { kx::dbExec(kx::threadDb(ctx_), {sql}); }

  /* An invitation container of box 1 addressed to the user. */
  std::string container() {
    // The call fills a raw pointer that the caller has to release, so it goes to an owner right
    // after. The checks are EXPECT because ASSERT can't be used in a function that returns a
    // value.
    boxCreds *box = nullptr;
    EXPECT_EQ(kx::getBoxCredential(ctx_, &box, 1, nullptr, nullptr), VXEC_OK);
    kx::BoxCredsPtr owned(box);
    std::string text;
    // The user is the recipient and 0x7 the permissions; the invitation test reads them back as
    // the address and as "7".
    EXPECT_EQ(
        kx::composeKoravel(ctx_, owned.get(), email_.c_str(), "0011223344556677", 0x7, "Join", &text, nullptr).code,
        VXEC_OK);
    return text;
  }

  // The box root on disk, the emulator's URL with a closing slash, and the uid of "alpha".
  std::string root_, urlSl_, uid_;
};

/* The host's box list: the boxes the user holds a role in, in the engine's
 * order, with all their fields; one box by uid or by name; the JSON
 * forms. */
TEST_F(KoravelRecords, BoxInfosAsRecordsAndAsJson) {
  // Role 3 gives read access only, so "beta" also gets a separate owner row, and the checks on
  // owner and write permission below depend on it.
  const std::string uid2 = addBox(2, "beta", 9002, 3);
  const std::string uid3 = addBox(3, "gamma", 9003, 0);  // no row for the user

  // Two empty arguments ask for the whole list. Three boxes are in the database but only two are
  // expected, since "gamma" has no row for the user.
  auto [all, err] = k_->GetBoxInfoList("", "");
  ASSERT_FALSE(err) << err->Error();
  std::vector<std::string> names;
  for (const BoxInfo &b : all) names.push_back(b.Name);
  auto [json, jsonErr] = k_->GetBoxInfos();
  ASSERT_FALSE(jsonErr) << jsonErr->Error();
  EXPECT_EQ(arrayLength(json), 2) << json;
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));

  const BoxInfo &alpha = all.at(0);
  EXPECT_EQ(alpha.Uid, uid_);
  EXPECT_EQ(alpha.ProviderUrl, urlSl_);
  EXPECT_EQ(alpha.MicroTime, kOld);
  EXPECT_GT(alpha.Id, 0);
  EXPECT_EQ(alpha.SubscriberRoleId, RoleIdOwner);
  EXPECT_EQ(alpha.SubscriberEmail, email_);
  EXPECT_EQ(alpha.SubscriberName, "Me");
  EXPECT_EQ(alpha.AccessCode, kAccessCode);
  // "beta" shows the case where subscriber and owner differ: the role is the user's, the owner's
  // address comes from the other row.
  EXPECT_EQ(all.at(1).SubscriberRoleId, RoleIdRead);
  EXPECT_EQ(all.at(1).OwnerEmail, "owner@vxpeers.test");
  EXPECT_EQ(all.at(1).SubscriberPerms & vx::koravel::UserPermWrite, 0u);

  struct Case {
    std::string uid, name, wantName;
  };
  // The third case gives the uid of "alpha" together with the name "beta" and expects "alpha":
  // when both are given, the uid decides.
  for (const Case &c : std::vector<Case>{{uid2, "", "beta"}, {"", "beta", "beta"}, {uid_, "beta", "alpha"}}) {
    auto [one, oneErr] = k_->GetBoxInfoList(c.uid, c.name);
    ASSERT_FALSE(oneErr) << oneErr->Error();
    ASSERT_EQ(one.size(), 1u) << c.uid << c.name;
    EXPECT_EQ(one[0].Name, c.wantName);
    auto [text, textErr] = k_->GetBoxInfo(c.uid, c.name);
    ASSERT_FALSE(textErr) << textErr->Error();
    // The quotes are part of the search, so the name must stand in the JSON as a whole string.
    EXPECT_TRUE(has(text, "\"" + c.wantName + "\"")) << text;
  }
  // The row of "gamma" is there, yet the answer is the same as for a box that is not installed.
  // The list form names the uid in its message; the JSON form below does not.
  auto [none, noneErr] = k_->GetBoxInfoList(uid3, "");
  ASSERT_TRUE(noneErr);
  EXPECT_EQ(noneErr->Code(), VXEC_BOX_NOT_FOUND);
  EXPECT_EQ(noneErr->Description(), "Can't get boxinfo box " + uid3 + ". It's not installed");
  EXPECT_TRUE(none.empty());
  auto [noJson, noJsonErr] = k_->GetBoxInfo("", "gamma");
  ASSERT_TRUE(noJsonErr);
  EXPECT_EQ(noJsonErr->Description(), "Can't get boxinfo.");
  EXPECT_EQ(noJson, "");
}

/* A box made through the provider, changed, refused as a duplicate name
 * with the engine's error JSON, and removed again. */
TEST_F(KoravelRecords, BoxesAreMadeChangedAndRemoved) {
  // An error that tests false means success, so a free name passes here without a box being made.
  EXPECT_FALSE(k_->ValidateNewBox("beta"));
  vx::Error dup = k_->ValidateNewBox("alpha");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->Code(), VXEC_BOX_EXISTS);
  // The description is the engine's JSON and not a sentence of the binding, so a caller can read
  // the refused name from it.
  EXPECT_EQ(dup->Description(), "{\"boxname\":\"alpha\"}");

  auto [uid, err] = k_->AddBox("beta", "first words");
  ASSERT_FALSE(err) << err->Error();
  // 32 characters is also the length of the made-up uid in the refusal test, which gets as far as
  // the box lookup.
  ASSERT_EQ(uid.size(), 32u);
  // Replaces the words given when the box was made; the list read next must show the new ones.
  EXPECT_FALSE(k_->SetBoxInfo(uid, BoxInfoDesc, "second words"));
  auto [boxes, listErr] = k_->GetBoxInfoList(uid, "");
  ASSERT_FALSE(listErr) << listErr->Error();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Name, "beta");
  EXPECT_EQ(boxes[0].Desc, "second words");
  EXPECT_EQ(boxes[0].SubscriberRoleId, RoleIdOwner);

  // Afterwards the uid is unknown to the list again, with the same code and message as for a box
  // the user never held.
  EXPECT_FALSE(k_->UnsubscribeBox(uid, true));
  auto [gone, goneErr] = k_->GetBoxInfoList(uid, "");
  ASSERT_TRUE(goneErr);
  EXPECT_EQ(goneErr->Code(), VXEC_BOX_NOT_FOUND);
  EXPECT_EQ(goneErr->Description(), "Can't get boxinfo box " + uid + ". It's not installed");
  EXPECT_TRUE(gone.empty());
}

/* An invitation read from its container: fields as text (numbers in
 * decimal), changed, refused for a box already held with the engine's
 * error JSON, and unusable once freed. */
TEST_F(KoravelRecords, InvitationsAreReadChangedAndChecked) {
  // The container is made from the seeded box and read back by the same instance, so the expected
  // values below are those of SetUp.
  auto [invite, err] = k_->ReadBoxInvite(container(), "");
  ASSERT_FALSE(err) << err->Error();
  struct Case {
    InviteField field;
    std::string want;
  };
  for (const Case &c : std::vector<Case>{{InviteBoxName, "alpha"},
                                         {InviteUid, uid_},
                                         {InviteRecipEmail, email_},
                                         {InvitePerms, "7"},
                                         {InviteIsInvite, "0"}}) {
    auto [value, getErr] = invite.Get(c.field);
    ASSERT_FALSE(getErr) << c.field << ": " << getErr->Error();
    EXPECT_EQ(value, c.want) << c.field;
  }
  // A field is written as text too, and the read on the next line shows that the change is kept in
  // the invitation itself.
  EXPECT_FALSE(invite.Set(InviteIsInvite, "1"));
  EXPECT_EQ(invite.Get(InviteIsInvite).value, "1");
  EXPECT_FALSE(invite.Set(InviteIsSubscribed, "x"));  // not a number: 0
  EXPECT_FALSE(invite.Set(InviteBoxName, "renamed"));
  EXPECT_EQ(invite.Get(InviteBoxName).value, "renamed");
  // The sender's name can be read but not set. The message gives the field by number, 502 here and
  // 504 for the box name further down.
  vx::Error wrong = invite.Set(InviteSenderName, "x");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->Description(), "Failed reading box invite field 502.");

  // The name was changed to "renamed" above, which no box here bears, but the uid is still that of
  // "alpha", so the refusal does not hang on the name.
  vx::Error held = invite.Validate();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Code(), VXEC_BOX_EXISTS);
  EXPECT_TRUE(has(held->Description(), "\"boxname\"")) << held->Description();

  // The object itself stays usable after Free: Get and Install report an error on it.
  invite.Free();
  auto [none, freedErr] = invite.Get(InviteBoxName);
  ASSERT_TRUE(freedErr);
  EXPECT_EQ(freedErr->Code(), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(freedErr->Description(), "Failed reading box invite field 504.");
  EXPECT_TRUE(invite.Install());

  auto [json, invitesErr] = k_->GetInvites("", "");
  ASSERT_FALSE(invitesErr) << invitesErr->Error();
  // The reply comes as bytes, so it is turned into a string before its first character is checked
  // for a JSON object.
  const std::string reply(json.begin(), json.end());
  EXPECT_FALSE(reply.empty());
  EXPECT_EQ(reply.front(), '{') << reply;
}

/* Files, trash, versions and members as the engine's JSON; a member
 * changed; the history as a list read field by field and as JSON, its mark
 * moved on. */
TEST_F(KoravelRecords, ListsComeAsJsonAndTheHistoryAsAnIteratedList) {
  // The recursive query starts at the root and has to go down into "docs" to find the file. The
  // trashed one must stay out, as it belongs to GetTrash.
  auto [files, err] = k_->GetFiles(uid_, "", vx::koravel::FileQueryRecursive);
  ASSERT_FALSE(err) << err->Error();
  EXPECT_TRUE(has(files, "a.txt") && has(files, "\"Files\"")) << files;
  EXPECT_FALSE(has(files, "gone.txt")) << files;
  auto [folders, folderErr] = k_->GetFiles(uid_, "", vx::koravel::FileQueryNoFiles);
  ASSERT_FALSE(folderErr);
  // With files left out, "docs" is the only entry beneath the root.
  EXPECT_EQ(arrayLength(folders), 1) << folders;
  auto [trash, trashErr] = k_->GetTrash(uid_);
  ASSERT_FALSE(trashErr) << trashErr->Error();
  EXPECT_EQ(arrayLength(trash), 1) << trash;
  EXPECT_TRUE(has(trash, "gone.txt")) << trash;
  auto [versions, versionErr] = k_->GetVersions(3);
  ASSERT_FALSE(versionErr) << versionErr->Error();
  EXPECT_EQ(arrayLength(versions), 3) << versions;

  // The two members are the user, added by addBox, and the one that SetUp adds.
  auto [users, userErr] = k_->GetUsers(uid_, "");
  ASSERT_FALSE(userErr) << userErr->Error();
  EXPECT_EQ(arrayLength(users), 2) << users;
  // The flag tells whether the stored value changed, not whether the call worked: the same notes a
  // second time give no error but false.
  auto [changed, setErr] = k_->SetUser(uid_, "bob@vxpeers.test", UserListNotes, "met at the fair");
  ASSERT_FALSE(setErr) << setErr->Error();
  EXPECT_TRUE(changed);
  auto [again, againErr] = k_->SetUser(uid_, "bob@vxpeers.test", UserListNotes, "met at the fair");
  ASSERT_FALSE(againErr);
  EXPECT_FALSE(again);
  // An address as the second argument narrows the list to that member, and the notes show that the
  // change was stored.
  auto [bob, bobErr] = k_->GetUsers(uid_, "bob@vxpeers.test");
  ASSERT_FALSE(bobErr);
  EXPECT_EQ(arrayLength(bob), 1);
  EXPECT_TRUE(has(bob, "met at the fair")) << bob;

  auto [page, listErr] = k_->GetActivityList(uid_, "", "", 0, 0, 0);
  ASSERT_FALSE(listErr) << listErr->Error();
  // The mark lies beyond the seeded times and is used at the end of the test to ask for what came
  // later.
  EXPECT_GT(page.Mark, kOld);
  // The list is moved into the iterator, so page keeps only its mark for later use.
  VuList it = NewVuList(std::move(page.List));
  std::vector<int64_t> kinds;
  std::vector<std::string> subjects, paths;
  // Active ends the loop, not the pointer. First sets it, and each Next moves on until it turns
  // false.
  for (const void *data = it.First(); it.Active; data = it.Next()) {
    auto [kind, kindErr] = ActivityGet(data, ActivityActivity);
    ASSERT_FALSE(kindErr);
    // A Value holds its content in one of several optional members; the kind must come as a number
    // and the subject as text, not merely be convertible to it.
    ASSERT_TRUE(kind.Number.has_value());
    kinds.push_back(kind.Int());
    auto [subject, subjectErr] = ActivityGet(data, ActivitySubject);
    ASSERT_FALSE(subjectErr);
    ASSERT_TRUE(subject.Text.has_value());
    subjects.push_back(subject.String());
    auto [path, pathErr] = ActivityGet(data, ActivitySubjectLong);
    ASSERT_FALSE(pathErr);
    paths.push_back(path.String());
    auto [uid, uidErr] = ActivityGet(data, ActivityUid);
    EXPECT_EQ(uid.String(), uid_);
  }
  EXPECT_FALSE(it.Active);
  // Calling Next again after the end is allowed and gives null.
  EXPECT_EQ(it.Next(), nullptr);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), ActivityNewBox);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), ActivityFileName), kinds.end());
  EXPECT_NE(std::find(subjects.begin(), subjects.end(), "a.txt"), subjects.end());
  // The subject is the file's name, its path tells the folder it is in.
  EXPECT_NE(std::find(paths.begin(), paths.end(), "docs/a.txt"), paths.end());
  // A null item yields an error with a message, so a caller gets a result even without an entry.
  auto [bad, badErr] = ActivityGet(nullptr, ActivityActor);
  ASSERT_TRUE(badErr);
  EXPECT_EQ(badErr->Description(), "Failed getting activity field.");

  auto [json, jsonErr] = k_->GetActivities(uid_, "", "", 0, 0, 0);
  ASSERT_FALSE(jsonErr) << jsonErr->Error();
  // The same query as JSON must have as many entries as the iteration found, which ties the two
  // forms together.
  EXPECT_EQ(arrayLength(json), static_cast<int64_t>(kinds.size())) << json;
  // Asking from the mark onward gives an empty array, not an error, when nothing has happened
  // since.
  auto [later, laterErr] = k_->GetActivities(uid_, "", "", page.Mark, 0, 0);
  ASSERT_FALSE(laterErr);
  EXPECT_EQ(later, "[]");
}

/* File requests that the engine accepts, and every refusal with the code
 * and the message that names what was asked for. */
TEST_F(KoravelRecords, FileRequestsAndTheirRefusals) {
  // These three must succeed on the seeded rows: the folder "docs", the trashed file 4 and the
  // file that has past versions to remove.
  EXPECT_FALSE(k_->SetLocalOn(uid_, "docs", true));
  EXPECT_FALSE(k_->RestoreFile(4));
  EXPECT_FALSE(k_->ZapPast(uid_, "docs/a.txt"));

  // The first is refused for its form; the second has the length of a uid but belongs to no box,
  // so it gets as far as the lookup and fails there.
  const std::string bad = "short";
  const std::string unknown(32, 'u');
  // The calls are stored as functions and run in the loop, so each refusal can be tied to its
  // label. The expected message is compared whole.
  struct Case {
    const char *what;
    std::function<vx::Error()> call;
    int64_t code;
    std::string message;
  };
  // Where a message ends in "ret:", the number is the error's code as well. Two entries tell
  // similar causes apart: version 101 exists, so GetPastVersion fails there for the event asked
  // for, while 999 fails because there is no such version.
  const std::vector<Case> cases = {
      {"SetLocalOn", [&] { return k_->SetLocalOn(bad, "docs", false); }, VXEC_INVALID_UID,
       "Failed setting localon for uid [short] filepart [docs] to [false]. ret: [326]"},
      {"ZapPast", [&] { return k_->ZapPast(uid_, "docs"); }, VXEC_PATH_IS_FOLDER,
       "Failed zapping past versions for uid [" + uid_ + "] filepart [docs]. ret: [327]"},
      {"PurgeFile", [&] { return k_->PurgeFile(unknown, 4); }, VXEC_BOX_NOT_FOUND,
       "Failed purging file id 4 in box " + unknown + "."},
      {"RestoreFile", [&] { return k_->RestoreFile(0); }, VXEC_INVALID_PARAMETER,
       "Failed triggering restore of file id 0."},
      {"RecoverVersion", [&] { return k_->RecoverVersion(0, true); }, VXEC_INVALID_PARAMETER,
       "Failed triggering recovery of version id 0."},
      {"GetPastVersion", [&] { return k_->GetPastVersion(101, EventCreated); }, VXEC_INVALID_PARAMETER,
       "Failed getting past version for versionId [101] to [230]. ret: [77]"},
      {"GetPastVersion unknown", [&] { return k_->GetPastVersion(999, EventOpenReq); }, VXEC_FILE_NOT_FOUND,
       "Failed getting past version for versionId [999] to [248]. ret: [60]"},
      {"DeleteBox", [&] { return k_->DeleteBox(bad, true); }, VXEC_INVALID_PARAMETER, "Failed deleting box short."},
      {"UnsubscribeBox", [&] { return k_->UnsubscribeBox("", true); }, VXEC_INVALID_PARAMETER,
       "Failed unsubscribing box ."},
      {"SetBoxInfo", [&] { return k_->SetBoxInfo(unknown, BoxInfoDesc, "d"); }, VXEC_BOX_NOT_FOUND,
       "Failed setting field 404 of box uid " + unknown + "."},
      {"NewUser", [&] { return k_->NewUser(uid_, RoleIdWrite, "no-address", "", "", "", "s", "b"); },
       VXEC_INVALID_EMAIL, "Failed adding user no-address."},
      {"SetUser", [&] { return k_->SetUser(uid_, "nobody@vxpeers.test", UserListName, "N").err; },
       VXEC_FILE_NOT_FOUND, "Failed setting user field of nobody@vxpeers.test to value 'N'."},
      {"GetVersions", [&] { return k_->GetVersions(0).err; }, VXEC_PARAMETER_NOT_SET,
       "Failed getting versions list for file id 0."},
      {"GetTrash", [&] { return k_->GetTrash("").err; }, VXEC_PARAMETER_NOT_SET,
       "Failed getting trash list from box uid ''."},
      {"ReadBoxInvite", [&] { return k_->ReadBoxInvite("not a container", "").err; }, -2,
       "Failed reading box invite not a container."},
  };
  for (const Case &c : cases) {
    vx::Error e = c.call();
    // Has to be an ASSERT, since the next lines go through the error and there is nothing behind
    // it on success.
    ASSERT_TRUE(e) << c.what;
    // -2 in the table means that only the message is checked, as for the unreadable container.
    if (c.code != -2) {
      EXPECT_EQ(e->Code(), c.code) << c.what << ": " << e->Error();
    }
    EXPECT_EQ(e->Description(), c.message) << c.what;
  }
}

/* An invitation that failed, whose member stays listed without its mail,
 * or that waits to be sent (its post unanswered and the check failing too)
 * describes itself as the engine's details: the address and the reason,
 * for the invitation dialog. */
TEST_F(KoravelRecords, AnInvitationThatDidNotGoNamesTheMemberAndTheReason) {
  // faults is JSON for the emulator, and reason only a part of the expected text, as the details
  // may hold more around it.
  struct Case {
    const char *email, *faults;
    int64_t code;
    const char *reason;
  } const cases[] = {
      {"carol@vxpeers.test",
       R"({"reply_sendEmail": {"status": "ERROR", "code": 59, )"
       R"("desc": "the mail server did not take the mail: 550 no such user"}})",
       VXEC_INVITE_NOT_SENT, "550 no such user"},
      {"dave@vxpeers.test", R"({"box_fail_boxInvite": {"code": 59, "desc": "no members of that kind"}})",
       VXEC_INVITE_FAILED, "no members of that kind"},
      {"erin@vxpeers.test", R"({"box_fail_boxInvite": {"drop": "close"}, "box_fail_pull": {"drop": "close"}})",
       VXEC_INVITE_WAITING, "is not known"},
  };
  for (const Case &c : cases) {
    // The first case lets the invitation through and fails the mail, the second refuses the
    // invitation itself, and the third drops both the invitation and the pull, so the outcome
    // stays open.
    emu_->SetFaults(c.faults);
    vx::Error e = k_->NewUser(uid_, RoleIdWrite, c.email, "Carol", "", "", "Join", "Hello");
    ASSERT_TRUE(e) << c.email;
    EXPECT_EQ(e->Code(), c.code) << c.email;
    int32_t st = VXEC_OK;
    // The description has to parse as JSON here; the address and the reason are then read from it
    // by key.
    JsonPtr details(vuJsonParse(e->Description().c_str(), &st));
    ASSERT_NE(details, nullptr) << e->Description();
    EXPECT_STREQ(vuJsonKeyStr(details.get(), "email", &st), c.email);
    const char *reason = vuJsonKeyStr(details.get(), "details", &st);
    ASSERT_NE(reason, nullptr) << e->Description();
    EXPECT_TRUE(has(reason, c.reason)) << reason;
    // Null takes a fault back. All three are cleared whichever case ran, so the next one starts
    // from an emulator that answers normally.
    emu_->SetFaults(R"({"reply_sendEmail": null, "box_fail_boxInvite": null, "box_fail_pull": null})");
  }
}

/* After Stop the instance is gone: every record method reports the
 * engine's code for a missing instance with its own message. */
TEST_F(KoravelRecords, EveryRecordMethodFailsWithItsMessageAfterStop) {
  // Only the engine behind the binding is stopped; k_ still exists, so its methods can be called
  // and must report the loss themselves.
  ASSERT_FALSE(k_->Stop());
  const std::string u = uid_;
  struct Case {
    const char *what;
    std::function<vx::Error()> call;
    std::string message;
  };
  // SubscribeBox is the exception in this table: it carries the code but an empty description.
  const std::vector<Case> cases = {
      {"AddBox", [&] { return k_->AddBox("n", "").err; }, "Failed adding box n."},
      {"SubscribeBox", [&] { return k_->SubscribeBox(u, true, ""); }, ""},
      {"GetBoxInfoList", [&] { return k_->GetBoxInfoList("", "").err; }, "Can't get boxinfo list"},
      {"GetBoxInfo", [&] { return k_->GetBoxInfo(u, "").err; }, "Can't get boxinfo."},
      {"GetBoxInfos", [&] { return k_->GetBoxInfos().err; }, "Can't get boxinfo."},
      {"GetInvites", [&] { return k_->GetInvites(u, "").err; }, "GetInvites failed"},
      {"GetFiles", [&] { return k_->GetFiles(u, "docs", 0).err; },
       "Failed getting file list from box uid '" + u + "' filePart 'docs'."},
      {"GetUsers", [&] { return k_->GetUsers(u, "").err; }, "Failed getting user list from box " + u + "."},
      {"GetActivityList", [&] { return k_->GetActivityList(u, "", "", 0, 0, 0).err; },
       "Failed getting activity list from box " + u + "."},
      {"GetActivities", [&] { return k_->GetActivities(u, "", "", 0, 0, 0).err; },
       "Failed getting activity list from box " + u + "."},
  };
  for (const Case &c : cases) {
    vx::Error e = c.call();
    ASSERT_TRUE(e) << c.what;
    // The code is the same for every entry, so a caller can tell a stopped instance by it
    // whichever method was used.
    EXPECT_EQ(e->Code(), VXEC_PARAMETER_NOT_SET) << c.what;
    EXPECT_EQ(e->Description(), c.message) << c.what;
  }
}

/* Trace lines name what was asked for, but the access code handed to
 * SetBoxInfo never reaches the log file. */
TEST_F(KoravelRecords, TheAccessCodeNeverReachesTheLog) {
  // The level is verbose so that the trace lines are written at all; at a higher threshold the
  // search for the secret would prove nothing. The instance is passed along so that its logging is
  // closed with the file.
  FileLog log(tmp_ / "host.log", vx::logger::LogVerb, k_.get());
  const std::string secret = "Zq9-never-logged-4471";
  // The call is meant to fail, which covers the error's text as well as the trace line.
  vx::Error e = k_->SetBoxInfo(uid_, BoxInfoAccessCode, secret);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code(), VXEC_INVALID_PARAMETER);
  EXPECT_FALSE(has(e->Error(), secret));
  // The counterpart: an ordinary field is logged with its value, which shows that lines of this
  // method do reach the file.
  EXPECT_FALSE(k_->SetBoxInfo(uid_, BoxInfoDesc, "plain words"));
  // text() closes logging, so it has to come after the last call whose lines are wanted.
  const std::string text = log.text();
  // 412 is the access code's field: the line names the field that was set, while the two checks at
  // the end make sure that neither the new code nor the one stored with the box follows it.
  EXPECT_TRUE(has(text, "field: 412")) << text;
  EXPECT_TRUE(has(text, "field: 404 value: plain words")) << text;
  EXPECT_FALSE(has(text, secret)) << text;
  EXPECT_FALSE(has(text, kAccessCode)) << text;
}

/* Value: the number or the text read as a whole decimal number. */
TEST(KoravelValue, IntAndStringOfEachMember) {
  /* The text as a plain pointer (nullptr: none), made a Value in the loop. */
  struct Case {
    // Null and the empty text are different cases: the first leaves Text unset, the second sets it
    // to nothing.
    const char *text;
    std::optional<int64_t> number;
    std::optional<bool> flag;
    int64_t wantInt;
    const char *wantString;
  };
  // Int takes only text that is a number as a whole and fits: "12a" gives 0, not 12, the lowest
  // 64-bit value is still read, and twenty nines are too large and give 0. String returns the text
  // unchanged in each case. The number 65 becomes "65", not a character, and a flag alone gives 0
  // and an empty text.
  const Case cases[] = {
      {"123", std::nullopt, std::nullopt, 123, "123"},
      {"12a", std::nullopt, std::nullopt, 0, "12a"},
      {"-9223372036854775808", std::nullopt, std::nullopt, INT64_MIN, "-9223372036854775808"},
      {"99999999999999999999", std::nullopt, std::nullopt, 0, "99999999999999999999"},
      {"", std::nullopt, std::nullopt, 0, ""},
      {nullptr, 65, std::nullopt, 65, "65"},
      {nullptr, std::nullopt, true, 0, ""},
      {nullptr, std::nullopt, std::nullopt, 0, ""},
  };
  for (const Case &c : cases) {
    Value value;
    // A string can't be made from a null pointer, so the member stays unset in that case.
    if (c.text != nullptr) value.Text = c.text;
    value.Number = c.number;
    value.Flag = c.flag;
    EXPECT_EQ(value.Int(), c.wantInt) << c.wantString;
    EXPECT_EQ(value.String(), c.wantString);
  }
}

// Adds one HTTP server for the whole suite to the emulator of the base fixture.
class KoravelRest : public KoravelTest {
 protected:
  // This hides the base's function of the same name, and only the one found in the fixture is
  // called. Without the explicit call there would be no emulator for SetUp to use.
  static void SetUpTestSuite() {
    KoravelTest::SetUpTestSuite();
    server_ = std::make_unique<vxpeers::HttpServer>();
  }
  // Takes things down in the reverse order of their making, the server first.
  static void TearDownTestSuite() {
    server_.reset();
    KoravelTest::TearDownTestSuite();
  }
  static inline std::unique_ptr<vxpeers::HttpServer> server_;
};

/* Form and file fields posted through the instance and directly; the
 * status and body read back; a transfer failure carries the engine's text;
 * a request without a context takes fields without effect. */
TEST_F(KoravelRest, RequestsArePostedAndAnswered) {
  const std::string upload = tmp_ / "upload.bin";
  // The length is given because the content has a NUL inside: 5 + 1 + 10 = 16 bytes. Without it
  // the string would end after "bytes".
  kxtest::writeFile(upload, std::string("bytes\0with a NUL", 16));
  // The same exchange must work with an instance and with none. The cast gives both list elements
  // the same type, which the loop needs.
  for (Koravel *through : {k_.get(), static_cast<Koravel *>(nullptr)}) {
    auto [rest, err] = NewRest(through, server_->url("/echo/form"));
    ASSERT_FALSE(err) << err->Error();
    ASSERT_FALSE(rest.Post("greeting", "hello & more"));
    ASSERT_FALSE(rest.PostFile("doc", upload));
    // The fields are added first, since Send carries out the request; status and body can be read
    // only from then on.
    ASSERT_FALSE(rest.Send());
    auto [status, codeErr] = rest.Code();
    ASSERT_FALSE(codeErr);
    EXPECT_EQ(status, 200);
    auto [body, bodyErr] = rest.Body();
    ASSERT_FALSE(bodyErr);
    const std::string echoed(body.begin(), body.end());
    int32_t st = VXEC_OK;
    JsonPtr json(vuJsonParse(echoed.c_str(), &st));
    ASSERT_NE(json, nullptr) << echoed;
    EXPECT_STREQ(vuJsonKeyStr(json.get(), "method", &st), "POST");
    // The file field is recognised by the name of the uploaded file, without the folder it lay in.
    EXPECT_TRUE(has(echoed, "hello & more") && has(echoed, "upload.bin")) << echoed;
  }

  // Nothing is contacted when the request is made, so this succeeds and the failure shows only in
  // Send. The text comes from the transfer, so the test asks only that there is one.
  auto [closed, closedErr] = NewRest(k_.get(), "http://127.0.0.1:" + std::to_string(closedPort()) + "/x");
  ASSERT_FALSE(closedErr);
  vx::Error sent = closed.Send();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Code(), VXEC_NO_INTERNET);
  EXPECT_FALSE(sent->Description().empty());

  // An unsupported scheme, by contrast, is refused when the request is made, before anything is
  // sent.
  auto [refused, refusedErr] = NewRest(nullptr, "ftp://127.0.0.1/x");
  ASSERT_TRUE(refusedErr);
  EXPECT_EQ(refusedErr->Code(), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(refusedErr->Description(), "New rest failed");

  // A default-made request has no context behind it: adding fields reports no error, and only
  // asking for a result does.
  Rest none;
  EXPECT_FALSE(none.Post("a", "b"));
  EXPECT_FALSE(none.PostFile("f", upload));
  auto [noBody, noBodyErr] = none.Body();
  ASSERT_TRUE(noBodyErr);
  EXPECT_EQ(noBodyErr->Description(), "Failed getting response body.");
  // Free brings a used request to the same state: Post is accepted without effect, and Send fails.
  closed.Free();
  EXPECT_FALSE(closed.Post("a", "b"));
  EXPECT_TRUE(closed.Send());
}

}  // namespace
