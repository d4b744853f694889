/*
 * The listing commands of engine_host: a box written into an instance's
 * database, then a started host on that folder answering boxes, files (flat
 * and nested), versions, users and activities with the lists' JSON text as
 * a JSON value of the reply, and the failure of a refused listing.
 */
#include <string>
#include <vector>

#include "host_process.h"
#include "kx_db.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_settings.h"
#include "vu_file.h"
#include "vu_json.h"
#include "vxec.h"

using kxtest::HostProcess;
using kxtest::TempDir;

namespace {

constexpr const char kUid[] = "ybndrfg8ejkmcpqxot1uwisza345h769";

/* Writes box "box" into the database of `conf`: its root, folder a with
 * a/x.txt (two versions), b.txt, the owner and a writer; the box and its
 * files are not kept locally, so a started engine leaves them alone. */
void makeBox(const std::string &conf, const std::string &root) {
  kxtest::Instance inst(conf);
  ASSERT_EQ(inst.rc(), VXEC_OK);
  settings *ctx = kx::settingsGet(inst.get(), nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(kx::setConfig(ctx, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr), VXEC_OK);
  ASSERT_EQ(vuMkdir((root + "/box/a").c_str(), 0755, true), VXEC_OK);
  kx::dbExec(kx::threadDb(ctx),
             {std::string("insert into boxes (id, microTime, providerUrl, serverId, uid, name, description, boxKey, "
                          "email, accessCode, state) values (1, 5, 'http://127.0.0.1:9/', 17, '") +
                  kUid + "', 'box', 'about', 'key', 'me@x.example', 'code', 0)",
              "insert into users (id, boxId, serverId, roleId, email, name) values (7, 1, 60, 5, 'me@x.example', "
              "'Me')",
              "insert into users (id, boxId, serverId, roleId, email, name, state) values (8, 1, 61, 4, 'w@x.example', "
              "'Wes', 0x80000)",
              "insert into files (id, folderId, boxId, serverId, name, perms, objectName) values (1, 0, 1, 20, '', 0x4000, 'f1')",
              "insert into files (id, folderId, boxId, serverId, name, perms, objectName) values (2, 1, 1, 21, 'a', 0x4000, 'f2')",
              "insert into files (id, folderId, boxId, serverId, name, perms, versionId, objectName) values "
              "(3, 2, 1, 22, 'a/x.txt', 0x2000, 31, 'f3')",
              "insert into files (id, folderId, boxId, serverId, name, perms, versionId, objectName) values "
              "(4, 1, 1, 23, 'b.txt', 0x2000, 40, 'f4')",
              "insert into versions (id, microTime, fileId, serverId, size, modDate, chkSum, userId, objectName) "
              "values (30, 1000, 3, 50, 5, 0, '', 7, 'o30')",
              "insert into versions (id, microTime, fileId, serverId, size, modDate, chkSum, userId, parent, "
              "objectName) values (31, 2000, 3, 51, 6, 0, '', 8, 'o30', 'o31')",
              "insert into versions (id, microTime, fileId, serverId, size, modDate, chkSum, userId, objectName) "
              "values (40, 3000, 4, 52, 7, 0, '', 7, 'o40')"});
  ASSERT_EQ(inst.stop(), VXEC_OK);
}

/* The reply to `command` parsed, with its "rc" checked; nullptr on failure. */
vu::UniqueJson ask(HostProcess &host, const std::string &command, int32_t rc = VXEC_OK) {
  const auto line = host.command(command);
  EXPECT_TRUE(line) << command;
  if (!line) return nullptr;
  int32_t status = 0;
  vu::UniqueJson reply(vuJsonParse(line->c_str(), &status));
  EXPECT_EQ(status, VXEC_OK) << *line;
  if (!reply) return nullptr;
  EXPECT_EQ(vuJsonKeyInt(reply.get(), "rc", nullptr), rc) << *line;
  return reply;
}

/* The "key" texts of the objects of an array, in order. */
std::vector<std::string> column(vuJson array, const char *key) {
  std::vector<std::string> out;
  const vusize n = vuJsonArrayLen(array, nullptr);
  for (vusize i = 0; i < n; ++i) {
    const char *text = vuJsonKeyStr(vuJsonIdxMap(array, i, nullptr), key, nullptr);
    out.push_back(text != nullptr ? text : "(none)");
  }
  return out;
}

using Names = std::vector<std::string>;

TEST(KxHostList, StartedHostAnswersEveryListingWithItsJson) {
  TempDir tmp;
  makeBox(tmp / "conf", tmp / "boxes");
  if (HasFatalFailure()) return;
  HostProcess host({tmp / "conf"});
  ASSERT_TRUE(host.lineWith("{\"reply\":\"new\",\"rc\":0}"));
  ASSERT_TRUE(ask(host, "start"));

  vu::UniqueJson boxes = ask(host, "boxes");
  ASSERT_TRUE(boxes);
  vuJson list = vuJsonKeyArray(boxes.get(), "json", nullptr);
  EXPECT_EQ(column(list, "Uid"), Names{kUid});
  EXPECT_EQ(column(list, "Name"), Names{"box"});
  EXPECT_EQ(column(list, "OwnerEmail"), Names{"me@x.example"});

  /* Flat: the top level only. */
  vu::UniqueJson flat = ask(host, std::string("files ") + kUid + " 0");
  ASSERT_TRUE(flat);
  EXPECT_EQ(column(vuJsonKeyArray(flat.get(), "json", nullptr), "FileName"), (Names{"a", "b.txt"}));

  /* Recursive: the root holds a (holding x.txt) and b.txt. */
  vu::UniqueJson tree = ask(host, std::string("files ") + kUid + " 2");
  ASSERT_TRUE(tree);
  vuJson top = vuJsonKeyArray(tree.get(), "json", nullptr);
  ASSERT_EQ(column(top, "FileName"), Names{"box"});
  vuJson inRoot = vuJsonKeyArray(vuJsonIdxMap(top, 0, nullptr), "Files", nullptr);
  EXPECT_EQ(column(inRoot, "FilePart"), (Names{"a", "b.txt"}));
  vuJson inA = vuJsonKeyArray(vuJsonIdxMap(inRoot, 0, nullptr), "Files", nullptr);
  EXPECT_EQ(column(inA, "BoxPath"), Names{"box/a/x.txt"});
  EXPECT_EQ(vuJsonKeyInt(vuJsonIdxMap(inA, 0, nullptr), "VersionId", nullptr), 31);

  /* A subtree by box name and path. */
  vu::UniqueJson sub = ask(host, "files - 6 box/a");
  ASSERT_TRUE(sub);
  EXPECT_EQ(column(vuJsonKeyArray(sub.get(), "json", nullptr), "FilePart"), Names{"a/x.txt"});

  vu::UniqueJson versions = ask(host, "versions 3 0");
  ASSERT_TRUE(versions);
  vuJson vers = vuJsonKeyArray(versions.get(), "json", nullptr);
  EXPECT_EQ(column(vers, "Email"), (Names{"w@x.example", "me@x.example"}));
  EXPECT_EQ(vuJsonKeyInt(vuJsonIdxMap(vers, 0, nullptr), "Version", nullptr), 2);
  EXPECT_EQ(vuJsonKeyInt(vuJsonIdxMap(vers, 0, nullptr), "ParentVersion", nullptr), 1);

  vu::UniqueJson users = ask(host, std::string("users ") + kUid);
  ASSERT_TRUE(users);
  vuJson members = vuJsonKeyArray(users.get(), "json", nullptr);
  EXPECT_EQ(column(members, "Name"), (Names{"Me", "Wes"}));
  EXPECT_EQ(vuJsonKeyInt(vuJsonIdxMap(members, 1, nullptr), "Activated", nullptr), 1);

  vu::UniqueJson acts = ask(host, "activities 0 0 0");
  ASSERT_TRUE(acts);
  EXPECT_GT(vuJsonArrayLen(vuJsonKeyArray(acts.get(), "json", nullptr), nullptr), 0u);
  EXPECT_GT(vuJsonKeyInt(acts.get(), "minMicroTime", nullptr), 3000);

  /* A refused listing answers its code and null. */
  vu::UniqueJson refused = ask(host, "versions 0 0", VXEC_PARAMETER_NOT_SET);
  ASSERT_TRUE(refused);
  EXPECT_EQ(vuJsonKeyToStr(refused.get(), "json", nullptr), nullptr);
  int32_t status = -1;
  vuJsonKeyToStr(refused.get(), "json", &status);
  EXPECT_EQ(status, VXEC_OK) << "json is there, as null";

  EXPECT_TRUE(ask(host, "stop"));
  EXPECT_EQ(host.waitExit(), 0);
}

}  // namespace
