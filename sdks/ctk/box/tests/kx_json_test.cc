/*
 * JSON forms of the public records: the exact text of a box info record and
 * of each kind of list, field lists that select and rename keys, the nested
 * form of a recursive file list, and the refusals (records that are not in
 * a list, mixed lists, text that is not UTF-8). Records are made by hand;
 * box infos and invitations hold borrowed texts and are never released.
 */
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_boxes.h"
#include "kx_entries.h"
#include "kx_json.h"
#include "kx_records.h"
#include "tk_message.h"
#include "vu_json.h"
#include "vu_list.h"
#include "vxec.h"

using kx::PermDeleted;
using kx::PermExec;
using kx::PermFile;
using kx::PermFolder;
using kx::PermNixSet;

namespace {

// Deleter that lets a unique_ptr release a list through vuListFree, so a list goes away even when
// an ASSERT leaves the test early. Lists of records on the stack are made with vuListNew(nullptr);
// lists of heap entries come from the kx::new...EntryList functions.
struct ListFree {
  void operator()(vuList list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<struct List, ListFree>;

// Casts const away so that a literal fits the records' char * fields. Such a text must be neither
// written to nor freed, so a record built with it may not go into a list that releases its
// records.
char *txt(const char *s) { return const_cast<char *>(s); }

/* kxJsonFrom's text, or "rc=<code>" when it fails (then *result must stay
 * untouched). */
std::string jsonOf(const void *obj, vuList fields = nullptr) {
  // Starts as null so that the failure branch can tell whether the call wrote to it.
  char *out = nullptr;
  const int32_t rc = kxJsonFrom(obj, &out, fields);
  if (rc != VXEC_OK) {
    EXPECT_EQ(out, nullptr);
    return "rc=" + std::to_string(rc);
  }
  // A success without text becomes "(null)", which fails the comparison in the test; building a
  // std::string from a null pointer would be undefined.
  std::string text = out != nullptr ? out : "(null)";
  // The text of kxJsonFrom belongs to the caller, who frees it once it is copied.
  free(out);
  return text;
}

// The values match kBoxInfoAlpha when the name is "alpha". The type, the id 7 and the box key are
// set although the expected text has no key for them, so writing one of them would break the exact
// comparisons. The description stays null to show how an absent text is written.
boxCreds boxInfo(const char *name) {
  boxCreds b{};
  b.type = KX_TYPE_BOX_CREDS;
  b.id = 7;
  b.microTime = 1700000000123456;
  b.urlSl = txt("https://p.example/box/");
  b.version = txt("5.1");
  b.uid = txt("ybndrfg8ejkmcpqxot1uwisza345h769");
  b.name = txt(name);
  b.desc = nullptr;
  b.ownerEmail = txt("o@x.example");
  b.boxKey = txt("secret-key");
  b.email = txt("me@x.example");
  b.accessCode = txt("code1");
  b.localOn = true;
  b.userRoleId = 5;
  b.userPerms = 0xFFFFFF;
  b.userName = txt("Me");
  b.userMeta = txt("m1");
  return b;
}

// Expected object for boxInfo("alpha"). The comparison is on the whole text, so the order of the
// keys counts as well as the values: 0xFFFFFF is written as 16777215, the flags as 1 and 0, and
// the missing description as null.
const char kBoxInfoAlpha[] =
    "{\"MicroTime\":1700000000123456,\"ProviderUrl\":\"https://p.example/box/\",\"ProviderVersion\":\"5.1\","
    "\"Uid\":\"ybndrfg8ejkmcpqxot1uwisza345h769\",\"Name\":\"alpha\",\"Desc\":null,\"SubscriberRoleId\":5,"
    "\"SubscriberPerms\":16777215,\"SubscriberEmail\":\"me@x.example\",\"SubscriberName\":\"Me\","
    "\"SubscriberMeta\":\"m1\",\"OwnerEmail\":\"o@x.example\",\"AccessCode\":\"code1\",\"LocalOn\":1,"
    "\"Corrupted\":0}";

// The quotes in the box description make the writer escape them, and the null content must still
// appear as a key with the value null.
tkMessage invitation() {
  tkMessage m{};
  m.type = TK_TYPE_MESSAGE;
  m.recip1 = "r@x.example";
  m.sender = txt("s@x.example");
  m.senderName = txt("Sam");
  m.perms = 3;
  m.boxName = txt("shared");
  m.boxDesc = txt("about \"it\"");
  m.boxUrl = txt("https://p.example/");
  m.uid = txt("ybndrfg8ejkmcpqxot1uwisza345h769");
  m.owner = txt("o@x.example");
  m.date = txt("2024-01-02 03:04:05");
  m.kxbContent = nullptr;
  return m;
}

/* A file entry as kxFileList makes it: filePart and fileName point into
 * boxPath. */
fileEntry *addFile(vuList list, const std::string &path, int64_t fileId, int64_t folderId, uint32_t perms,
                   bool recursive) {
  fileEntry *f = kx::newFileEntry();
  f->boxUid = strdup("U");
  f->boxName = strdup("box");
  f->boxPath = strdup(path.empty() ? "box" : ("box/" + path).c_str());
  // "box" has three characters, so for the root +3 points at the terminating zero and gives an
  // empty part, while +4 skips "box/" for all other paths. Path "a/x.txt" gives boxPath
  // "box/a/x.txt" and filePart "a/x.txt". Neither filePart nor fileName is an allocation of its
  // own, so they must not be freed.
  f->filePart = path.empty() ? f->boxPath + 3 : f->boxPath + 4;
  // The name is what follows the last slash, "x.txt" for "box/a/x.txt"; the root has no slash and
  // takes the whole "box" as its name.
  const char *slash = strrchr(f->boxPath, '/');
  f->fileName = slash != nullptr ? slash + 1 : f->boxPath;
  f->fileId = fileId;
  f->folderId = folderId;
  f->perms = perms;
  f->recursive = recursive;
  // The entry now goes with the list. The returned pointer only serves to set more fields and is
  // not for the caller to free.
  vuListAppendPtr(list, f);
  return f;
}

// The start of an entry's object, deliberately left without its closing brace: the caller appends
// "}" for a flat folder, a "Files" array for a nested one, or the version fields for a file.
std::string fileHead(const std::string &path, int64_t fileId, int64_t folderId) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so "a.txt" is taken whole.
  const std::string name = path.empty() ? "box" : path.substr(path.rfind('/') + 1);
  return "{\"FileId\":" + std::to_string(fileId) + ",\"FolderId\":" + std::to_string(folderId) +
         ",\"BoxName\":\"box\",\"BoxUid\":\"U\",\"FilePart\":\"" + path + "\",\"BoxPath\":\"box" +
         (path.empty() ? "" : "/" + path) + "\",\"FileName\":\"" + name + "\"";
}

/* The object of a plain file without dates, size or status. */
std::string plainFile(const std::string &path, int64_t fileId, int64_t folderId) {
  // Dates that were not set are expected as empty strings here, unlike in version lists, where
  // they are null. There is no "Executable" or "DeleteTime" key, since those depend on permission
  // bits a plain file does not have.
  return fileHead(path, fileId, folderId) +
         ",\"VersionId\":0,\"ModDate\":\"\",\"UtcModDate\":\"\",\"Size\":0,\"VersionTime\":0,\"Status\":0}";
}

TEST(KxJson, BoxInfoRecordAndListWriteEveryKeyInOrderWithNullForAbsentText) {
  boxCreds alpha = boxInfo("alpha");
  EXPECT_EQ(jsonOf(&alpha), kBoxInfoAlpha);

  boxCreds beta = boxInfo("b\xc3\xa9ta");
  beta.localOn = false;
  beta.corrupted = true;
  ListPtr list(vuListNew(nullptr));
  vuListAppendPtr(list.get(), &alpha);
  vuListAppendPtr(list.get(), &beta);
  std::string second = kBoxInfoAlpha;
  // The first "alpha" in the text is the value of "Name", and 5 is its length.
  second.replace(second.find("alpha"), 5, "b\xc3\xa9ta");
  // 25 is the length of the replaced text, 11 characters for LocalOn with its value, a comma and
  // 13 for Corrupted. Swapping both flags shows that each key reads its own field.
  second.replace(second.find("\"LocalOn\":1,\"Corrupted\":0"), 25, "\"LocalOn\":0,\"Corrupted\":1");
  EXPECT_EQ(jsonOf(list.get()), std::string("[") + kBoxInfoAlpha + "," + second + "]");
}

TEST(KxJson, FieldListSelectsAndRenamesKeysInItsOrder) {
  boxCreds alpha = boxInfo("alpha");
  ListPtr boxes(vuListNew(nullptr));
  vuListAppendPtr(boxes.get(), &alpha);

  // The first call finds a null pointer and makes the list. The second must append to that same
  // list, because the unique_ptr already owns it; a changed pointer would leave the owner with the
  // wrong list.
  vuList raw = nullptr;
  ASSERT_EQ(kxJsonAddBoxInfoField(KXB_bi_Uid, &raw, nullptr), VXEC_OK);
  ListPtr fields(raw);
  ASSERT_EQ(kxJsonAddBoxInfoField(KXB_bi_Name, &raw, "boxName"), VXEC_OK);
  ASSERT_EQ(raw, fields.get());
  EXPECT_EQ(jsonOf(boxes.get(), fields.get()),
            "[{\"Uid\":\"ybndrfg8ejkmcpqxot1uwisza345h769\",\"boxName\":\"alpha\"}]");

  /* Every width of field, an empty name keeping the default key, and the
   * record alone (not in a list) takes the list too. */
  vuList more = nullptr;
  // The order differs from that of the full record, so the output shows that the field list
  // decides it.
  for (int32_t id : {KXB_bi_LocalOn, KXB_bi_SubscriberPerms, KXB_bi_MicroTime, KXB_bi_Desc}) {
    ASSERT_EQ(kxJsonAddBoxInfoField(id, &more, ""), VXEC_OK);
  }
  ListPtr widths(more);
  alpha.corrupted = true; /* the byte after localOn must not leak into it */
  EXPECT_EQ(jsonOf(&alpha, widths.get()),
            "{\"LocalOn\":1,\"SubscriberPerms\":16777215,\"MicroTime\":1700000000123456,\"Desc\":null}");

  tkMessage invite = invitation();
  ListPtr invites(vuListNew(nullptr));
  vuListAppendPtr(invites.get(), &invite);
  vuList inv = nullptr;
  ASSERT_EQ(kxJsonAddInviteField(KXB_in_Perms, &inv, "p"), VXEC_OK);
  ListPtr invFields(inv);
  ASSERT_EQ(kxJsonAddInviteField(KXB_in_RecipEmail, &inv, nullptr), VXEC_OK);
  ASSERT_EQ(kxJsonAddInviteField(KXB_in_KxbxData, &inv, nullptr), VXEC_OK);
  // The renamed key and the two default keys stand in the order they were added, and a selected
  // field without a value is still written as null.
  EXPECT_EQ(jsonOf(invites.get(), invFields.get()), "[{\"p\":3,\"RecipientEmail\":\"r@x.example\",\"KxbxData\":null}]");
}

// Each id is tried twice: on a null list pointer, which must stay null, and on a list that already
// holds one valid field, which must keep its address and its size of 1. Among the cases, each
// function is given an id that belongs to the other.
TEST(KxJson, FieldsThatCannotBeSelectedAreRefusedAndAppendNothing) {
  struct Case {
    bool boxInfo;
    int32_t field;
  } cases[] = {{true, KXB_bi_Id},          {true, 399},           {true, 416},
               {true, KXB_in_Uid},         {false, KXB_in_IsInvite}, {false, KXB_in_IsSubscribed},
               {false, 499},               {false, 513},          {false, KXB_bi_Uid}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.field);
    // Both functions have the same signature, so one pointer serves for either kind of record.
    auto add = c.boxInfo ? kxJsonAddBoxInfoField : kxJsonAddInviteField;
    vuList none = nullptr;
    EXPECT_EQ(add(c.field, &none, "x"), VXEC_INVALID_PARAMETER);
    EXPECT_EQ(none, nullptr);

    vuList raw = nullptr;
    // The braces turn both ids into int32_t, which gives the two branches one common type.
    ASSERT_EQ(add(c.boxInfo ? int32_t{KXB_bi_Uid} : int32_t{KXB_in_Uid}, &raw, nullptr), VXEC_OK);
    ListPtr list(raw);
    EXPECT_EQ(add(c.field, &raw, nullptr), VXEC_INVALID_PARAMETER);
    EXPECT_EQ(raw, list.get());
    EXPECT_EQ(vuListSize(list.get(), nullptr), 1u);
  }
  EXPECT_EQ(kxJsonAddBoxInfoField(KXB_bi_Uid, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxJsonAddInviteField(KXB_in_Uid, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
}

TEST(KxJson, InvitationListWritesEveryKeyInOrder) {
  tkMessage invite = invitation();
  ListPtr invites(vuListNew(nullptr));
  vuListAppendPtr(invites.get(), &invite);
  EXPECT_EQ(jsonOf(invites.get()),
            "[{\"RecipientEmail\":\"r@x.example\",\"SenderEmail\":\"s@x.example\",\"SenderName\":\"Sam\","
            "\"Permissions\":3,\"BoxName\":\"shared\",\"BoxDescription\":\"about \\\"it\\\"\","
            "\"BoxUrl\":\"https://p.example/\",\"Uid\":\"ybndrfg8ejkmcpqxot1uwisza345h769\","
            "\"OwnerEmail\":\"o@x.example\",\"InviteDate\":\"2024-01-02 03:04:05\",\"KxbxData\":null}]");
}

TEST(KxJson, VersionUserAndActivityListsWriteEveryKeyInOrder) {
  ListPtr versions(kx::newVersionEntryList());
  // Version 2 is appended before version 1, and the output must keep that order. The numbers
  // follow from n: for 2 the id is 12, the time 2000, the parent 1 and the size 10.
  for (int n : {2, 1}) {
    versionEntry *v = kx::newVersionEntry();
    v->boxPath = strdup("box/a/x.txt");
    v->versionId = 10 + n;
    v->fileId = 3;
    v->microTime = 1000 * n;
    v->version = n;
    v->parentVersion = n - 1;
    v->size = 5 * n;
    v->email = strdup("me@x.example");
    // Version 1 has no dates and must show null for both keys.
    v->date = n == 2 ? strdup("2024-01-02 04:04:05") : nullptr;
    v->utcDate = n == 2 ? strdup("2024-01-02 03:04:05") : nullptr;
    v->state = n == 2 ? VersionStateCurrent : VersionStateNonLocal;
    vuListAppendPtr(versions.get(), v);
  }
  EXPECT_EQ(jsonOf(versions.get()),
            "[{\"BoxPath\":\"box/a/x.txt\",\"Id\":12,\"FileId\":3,\"MicroTime\":2000,\"Version\":2,"
            "\"ParentVersion\":1,\"Size\":10,\"Email\":\"me@x.example\",\"ModDate\":\"2024-01-02 04:04:05\","
            "\"UtcModDate\":\"2024-01-02 03:04:05\",\"State\":2},"
            "{\"BoxPath\":\"box/a/x.txt\",\"Id\":11,\"FileId\":3,\"MicroTime\":1000,\"Version\":1,"
            "\"ParentVersion\":0,\"Size\":5,\"Email\":\"me@x.example\",\"ModDate\":null,\"UtcModDate\":null,"
            "\"State\":1}]");

  ListPtr users(kx::newUserEntryList());
  userEntry *u = kx::newUserEntry();
  u->id = 4;
  u->microTime = 99;
  u->boxUid = strdup("U");
  u->email = strdup("a@x.example");
  u->name = strdup("Ann");
  u->notes = nullptr;
  // The meta text is itself JSON but is written as a string with its quotes escaped, not as a
  // nested object.
  u->meta = strdup("{\"k\":1}");
  u->roleId = KXB_roleId_Write;
  u->activated = true;
  vuListAppendPtr(users.get(), u);
  EXPECT_EQ(jsonOf(users.get()),
            "[{\"Id\":4,\"MicroTime\":99,\"BoxUid\":\"U\",\"Email\":\"a@x.example\",\"Name\":\"Ann\","
            "\"Notes\":null,\"Meta\":\"{\\\"k\\\":1}\",\"RoleId\":4,\"Activated\":1}]");

  ListPtr acts(kx::newActEntryList());
  actEntry *a = kx::newActEntry();
  // Written in decimal: 0x4000000 becomes 67108864, and the subject type 0x2000 below becomes
  // 8192.
  a->event = 0x4000000;
  a->microTime = 1234567;
  a->actor = strdup("a@x.example");
  a->boxName = strdup("box");
  a->detail = strdup("d1");
  a->detail2 = nullptr;
  a->subjectLong = strdup("box/a/x.txt");
  // Points into subjectLong just behind "box/", so it shares that allocation and has none of its
  // own.
  a->subject = a->subjectLong + 4;
  a->subType = 0x2000;
  a->uid = strdup("U");
  vuListAppendPtr(acts.get(), a);
  EXPECT_EQ(jsonOf(acts.get()),
            "[{\"ActivityType\":67108864,\"MicroTime\":1234567,\"Actor\":\"a@x.example\",\"BoxName\":\"box\","
            "\"Detail\":\"d1\",\"Detail2\":null,\"Subject\":\"a/x.txt\",\"SubjectLong\":\"box/a/x.txt\","
            "\"SubjectType\":8192,\"Uid\":\"U\"}]");
}

TEST(KxJson, FileListWritesFilesAndFlatFolders) {
  ListPtr list(kx::newFileEntryList());
  // With recursive off, a folder's object ends right after its name, with neither a "Files" array
  // nor version fields.
  addFile(list.get(), "a", 2, 1, PermFolder, false);
  // "Executable" is written only when PermNixSet is present, and PermExec then decides its value:
  // 1 here, 0 for b.txt, and no key at all for c.txt.
  fileEntry *dated = addFile(list.get(), "a.txt", 3, 1, PermFile | PermNixSet | PermExec, false);
  dated->versionId = 30;
  dated->modDate = strdup("2024-01-02 04:04:05");
  dated->utcModDate = strdup("2024-01-02 03:04:05");
  dated->size = 12;
  dated->versionTime = 555;
  dated->status = FileStatusCurrent;
  fileEntry *trashed = addFile(list.get(), "b.txt", 4, 1, PermFile | PermNixSet | PermDeleted, false);
  // The time shows up between "VersionTime" and "Status", in the object of the one entry that has
  // PermDeleted.
  trashed->deleteTime = 777;
  addFile(list.get(), "c.txt", 5, 1, PermFile, false);

  EXPECT_EQ(jsonOf(list.get()),
            std::string("[").append(fileHead("a", 2, 1)) + "}," + fileHead("a.txt", 3, 1) +
                ",\"VersionId\":30,\"ModDate\":\"2024-01-02 04:04:05\",\"UtcModDate\":\"2024-01-02 03:04:05\","
                "\"Size\":12,\"VersionTime\":555,\"Status\":32,\"Executable\":1}," +
                fileHead("b.txt", 4, 1) +
                ",\"VersionId\":0,\"ModDate\":\"\",\"UtcModDate\":\"\",\"Size\":0,\"VersionTime\":0,"
                "\"DeleteTime\":777,\"Status\":0,\"Executable\":0}," +
                plainFile("c.txt", 5, 1) + "]");
}

TEST(KxJson, RecursiveFileListNestsEveryEntryInItsFolder) {
  /* The order kxFileList gives: every folder directly before its contents. */
  ListPtr list(kx::newFileEntryList());
  addFile(list.get(), "", 1, 0, PermFolder, true);
  addFile(list.get(), "a", 2, 1, PermFolder, true);
  addFile(list.get(), "a/x.txt", 3, 2, PermFile, true);
  // Its folder id 1 is the root, not the folder "a" with id 2 that is still open, so "a" must be
  // closed before this file is written.
  addFile(list.get(), "b.txt", 4, 1, PermFile, true);
  const std::string tree = std::string("[").append(fileHead("", 1, 0)) + ",\"Files\":[" + fileHead("a", 2, 1) + ",\"Files\":[" +
                           plainFile("a/x.txt", 3, 2) + "]}," + plainFile("b.txt", 4, 1) + "]}]";
  EXPECT_EQ(jsonOf(list.get()), tree);

  /* Two levels closed at once, an empty folder, and folders still open at
   * the end. */
  ListPtr deep(kx::newFileEntryList());
  addFile(deep.get(), "", 1, 0, PermFolder, true);
  addFile(deep.get(), "a", 2, 1, PermFolder, true);
  addFile(deep.get(), "a/s", 3, 2, PermFolder, true);
  addFile(deep.get(), "a/s/y.txt", 4, 3, PermFile, true);
  // Folder 1 is its parent while 3 and 2 are still open inside it, so both close first, which
  // gives "]}]}" in the text. The next entry, "c", has the same parent, so "b" closes with an
  // empty array.
  addFile(deep.get(), "b", 5, 1, PermFolder, true);
  addFile(deep.get(), "c", 6, 1, PermFolder, true);
  addFile(deep.get(), "c/z.txt", 7, 6, PermFile, true);
  EXPECT_EQ(jsonOf(deep.get()), std::string("[").append(fileHead("", 1, 0)) + ",\"Files\":[" + fileHead("a", 2, 1) + ",\"Files\":[" +
                                    fileHead("a/s", 3, 2) + ",\"Files\":[" + plainFile("a/s/y.txt", 4, 3) + "]}]}," +
                                    fileHead("b", 5, 1) + ",\"Files\":[]}," + fileHead("c", 6, 1) +
                                    ",\"Files\":[" + plainFile("c/z.txt", 7, 6) + "]}]}]");

  /* A subtree listed on its own starts below a folder that is not in it;
   * an entry whose folder is not open lands at the top, never closing what
   * the writing did not open. */
  ListPtr sub(kx::newFileEntryList());
  addFile(sub.get(), "a/s", 3, 2, PermFolder, true);
  addFile(sub.get(), "a/s/y.txt", 4, 3, PermFile, true);
  // Folder 8 is not in the list, so folder 3 is closed and the file stands beside it in the outer
  // array.
  addFile(sub.get(), "q.txt", 9, 8, PermFile, true);
  EXPECT_EQ(jsonOf(sub.get()), std::string("[").append(fileHead("a/s", 3, 2)) + ",\"Files\":[" + plainFile("a/s/y.txt", 4, 3) + "]}," +
                                   plainFile("q.txt", 9, 8) + "]");

  /* Into the caller's open array: the same tree without the outer brackets. */
  vu::UniqueJson jo(vuJsonStart(false));
  ASSERT_EQ(kxJsonAdd(jo.get(), list.get(), nullptr), VXEC_OK);
  perm_chars text = nullptr;
  ASSERT_EQ(vuJsonWrite(jo.get(), &text), VXEC_OK);
  EXPECT_EQ(text, tree);
}

// The empty list is added first and again between two records, where a stray comma or bracket
// would spoil the text. Separate calls may put different kinds of record into one array, though a
// single list may not mix them.
TEST(KxJson, EmptyListIsAnEmptyArrayAloneAndNothingInTheCallersArray) {
  ListPtr empty(kx::newFileEntryList());
  EXPECT_EQ(jsonOf(empty.get()), "[]");

  boxCreds alpha = boxInfo("alpha");
  ListPtr users(kx::newUserEntryList());
  userEntry *u = kx::newUserEntry();
  // Only the email is set, so the remaining texts are expected as null and the numbers as 0.
  u->email = strdup("a@x.example");
  vuListAppendPtr(users.get(), u);
  vu::UniqueJson jo(vuJsonStart(false));
  ASSERT_EQ(kxJsonAdd(jo.get(), empty.get(), nullptr), VXEC_OK);
  ASSERT_EQ(kxJsonAdd(jo.get(), &alpha, nullptr), VXEC_OK);
  ASSERT_EQ(kxJsonAdd(jo.get(), empty.get(), nullptr), VXEC_OK);
  ASSERT_EQ(kxJsonAdd(jo.get(), users.get(), nullptr), VXEC_OK);
  perm_chars text = nullptr;
  ASSERT_EQ(vuJsonWrite(jo.get(), &text), VXEC_OK);
  EXPECT_EQ(text, std::string("[") + kBoxInfoAlpha +
                      ",{\"Id\":0,\"MicroTime\":0,\"BoxUid\":null,\"Email\":\"a@x.example\",\"Name\":null,"
                      "\"Notes\":null,\"Meta\":null,\"RoleId\":0,\"Activated\":0}]");
}

TEST(KxJson, RecordsNotInAListMixedListsAndBadTextAreRefused) {
  tkMessage invite = invitation();
  boxCreds alpha = boxInfo("alpha");
  ListPtr files(kx::newFileEntryList());
  fileEntry *f = addFile(files.get(), "a.txt", 3, 1, PermFile, false);
  ListPtr users(kx::newUserEntryList());
  userEntry *u = kx::newUserEntry();
  vuListAppendPtr(users.get(), u);
  actEntry *act = kx::newActEntry();
  ListPtr acts(kx::newActEntryList());
  vuListAppendPtr(acts.get(), act);

  ListPtr mixed(vuListNew(nullptr));
  // The first record is valid by itself, so the empty array checked below proves that nothing is
  // written before the whole list is accepted.
  vuListAppendPtr(mixed.get(), &alpha);
  vuListAppendPtr(mixed.get(), &invite);
  // A record whose leading type number is none the converter accepts. The zeroed padding keeps the
  // memory behind the number valid if more of it is read.
  struct Other {
    vu_uint type;
    char pad[256];
  } other{4242, {}};
  ListPtr foreign(vuListNew(nullptr));
  vuListAppendPtr(foreign.get(), &other);

  struct Case {
    const char *what;
    const void *obj;
  } cases[] = {{"invitation alone", &invite}, {"file entry alone", f},      {"user entry alone", u},
               {"activity alone", act},       {"mixed list", mixed.get()}, {"foreign records", foreign.get()},
               {"small integer", reinterpret_cast<const void *>(uintptr_t{42})}};
  // Every object goes through both entry points, since each has to refuse it. The integer 42 must
  // be turned away without being read as an address, which would crash the test.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(jsonOf(c.obj), "rc=77");
    vu::UniqueJson jo(vuJsonStart(false));
    EXPECT_EQ(kxJsonAdd(jo.get(), c.obj, nullptr), VXEC_INVALID_PARAMETER);
    perm_chars text = nullptr;
    ASSERT_EQ(vuJsonWrite(jo.get(), &text), VXEC_OK);
    EXPECT_STREQ(text, "[]"); /* a refused object writes nothing */
  }

  char *out = nullptr;
  EXPECT_EQ(kxJsonFrom(nullptr, &out, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxJsonFrom(&alpha, nullptr, nullptr), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(kxJsonAdd(nullptr, &alpha, nullptr), VXEC_PARAMETER_NOT_SET);
  vu::UniqueJson jo(vuJsonStart(false));
  EXPECT_EQ(kxJsonAdd(jo.get(), nullptr, nullptr), VXEC_PARAMETER_NOT_SET);

  /* Text that is not UTF-8 is refused by the writer, and so is the call. */
  u->name = strdup("bad \xff name");
  EXPECT_EQ(jsonOf(users.get()), "rc=77");
  // A lead byte that announces a second byte, but the text ends there. The record alone is refused
  // just like the list.
  alpha.desc = txt("\xc3");
  EXPECT_EQ(jsonOf(&alpha), "rc=77");
}

}  // namespace
