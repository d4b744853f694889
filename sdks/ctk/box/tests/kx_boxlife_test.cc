/*
 * Creating and removing boxes against the provider emulator: a new box's
 * row, owner, provider box, invitation entry and folder; refused names;
 * unsubscribe and delete with the local files kept or removed; a remote
 * deletion that fails and is finished by the push thread; and box creation
 * cut short after each of postBox's three steps (the test host ended right
 * after the step's write) and resumed by the next run's push thread.
 */
#include "kx_boxlife.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host_process.h"
#include "kx_activity.h"
#include "kx_boxops.h"
#include "kx_proto_fixture.h"
#include "kx_push.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "tk_container.h"

namespace {

using kxtest::BoxEndpointTest;

/* One value of a query on an SQLite file the test does not own (the
 * emulator's store, a host's database): "<none>" without a row. */
std::string fileQuery(const std::string &path, const std::string &sql) {
  sqlite3 *db = nullptr;
  std::string value = "<none>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    // The emulator or a host process may be writing the same file, so a locked database is retried
    // for up to 5 s before the query counts as failed.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        value = text == nullptr ? "" : text;
      } else if (rc == SQLITE_DONE && sqlite3_column_count(st) == 0) {
        value = "";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return value;
}

class KxBoxLife : public BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    emu_->Configure(R"({"accounts": {")" + email_ + R"(": {"memberInfo": "private+share+koravel"}}})");
    // The folder has to exist before boxes are added, since the product does not make a missing
    // root: AddBoxReportsAFolderItCannotMake removes it to provoke the failure.
    root_ = tmp_ / "Boxes";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root_.c_str(), nullptr), VXEC_OK);
  }

  // The base fixture already holds one box, "alpha" with id 1, so an unchanged installation counts
  // 1, not 0.
  int boxCount() { return std::stoi(dbText("select count(*) from boxes")); }
  // Takes a whole SQL statement, not a uid, and runs it on the emulator's store. It can therefore
  // also insert entries.
  std::string invites(const std::string &what) { return fileQuery(emu_->boxDbPath(), what); }

  std::string root_;
};

TEST_F(KxBoxLife, AddBoxPostsTheBoxItsOwnerInvitationAndFolder) {
  char *uid = nullptr;
  ASSERT_EQ(kxAddBox(inst_->get(), "beta", "the beta box", &uid), VXEC_OK);
  ASSERT_NE(uid, nullptr);
  // The string is copied first because kxFree releases the library's buffer, and the uid is needed
  // in the queries below.
  const std::string boxUid = uid;
  kxFree(uid);
  EXPECT_EQ(boxUid.size(), 32u);
  EXPECT_TRUE(vuIsDir((root_ + "/beta").c_str()));

  const std::string id = dbText("select id from boxes where uid = '" + boxUid + "'");
  // State 16 is 0x10: the 0x100 and 0x200 bits that postBox's later steps clear are both gone. The
  // empty third field is invTemplate, which the last step blanks once the invitation is posted.
  EXPECT_EQ(dbText("select state || '|' || (serverId > 0) || '|' || invTemplate || '|' || description from boxes "
                   "where id = " + id),
            "16|1||the beta box");
  EXPECT_EQ(dbText("select roleId || '|' || serverId || '|' || email from users where boxId = " + id),
            "5|-1|" + email_);
  // With no matching entry, owner would be NULL and so would the whole concatenation, which
  // fileQuery turns into "", so a missing entry fails here as well.
  EXPECT_EQ(invites("select count(*) || '|' || owner from invites where uid = '" + boxUid + "'"), "1|1");
  EXPECT_EQ(emu_->Counter("createBox_ok"), 1);
  /* The activity thread posts the root folder next. */
  EXPECT_TRUE(ctx_->e->doPostBoxFolder.load());
  EXPECT_TRUE(ctx_->e->updateRequest.load());
  sec_t due = 0, backoff = 1;
  // Running the folder step directly on the test's thread lets its results be checked at once,
  // without waiting for a background thread. The two variables stand in for the timing values its
  // caller passes in.
  kx::postBoxFolders(ctx_, &due, &backoff);
  // The minimum is 1 only if no row has an empty objectName, so "1|1" means exactly one folder row
  // and that it has its object name.
  EXPECT_EQ(dbText("select count(*) || '|' || min(objectName != '') from files where boxId = " + id), "1|1");
  const std::string records = emu_->BoxRecords(std::stoll(dbText("select serverId from boxes where id = " + id)));
  EXPECT_NE(records.find(dbText("select objectName from files where boxId = " + id)), std::string::npos) << records;
  /* The new box's secrets are masked in the log. */
  boxCreds *box = nullptr;
  ASSERT_EQ(kx::getBoxCredential(ctx_, &box, std::stoll(id), nullptr, nullptr), VXEC_OK);
  kx::BoxCredsPtr owned(box);
  // The capture has to exist before the line is logged. The expected text shows that each secret
  // is replaced by a label built from the box name, which also proves that adding the box
  // registered both secrets.
  kxtest::LogCapture log(VU_LOG_DBUG, true);
  VU_LOG(VU_LOG_INFO, "key %s code %s", box->boxKey, box->accessCode);
  EXPECT_TRUE(log.has("key ^^^beta-KEY^^^ code ^^^beta-CODE^^^")) << log.text();
}

TEST_F(KxBoxLife, BadBoxNamesAreRefusedAndNothingIsInstalled) {
  ASSERT_EQ(mkdir((root_ + "/folder").c_str(), 0755), 0);
  kxtest::writeFile(root_ + "/file", "x");
  // Root and name together use up kMaxBoxPathLength exactly, so this name is the last one
  // accepted, and the same name with one more "n" is refused.
  const std::string longest(kx::kMaxBoxPathLength - root_.size(), 'n');
  // Key is the member the error JSON must contain, or null to skip that check. Among the names,
  // \x7f is the DEL control character, \xc2\x85 is U+0085, a control character encoded as valid
  // UTF-8, and \xff can never occur in UTF-8, so control characters are covered in both one-byte
  // and two-byte form.
  struct Case {
    std::string name;
    int32_t code;
    const char *key;
  } cases[] = {
      {"", VXEC_INVALID_BOX_NAME, "file"},
      {"a/b", VXEC_INVALID_BOX_NAME, "file"},
      {"..", VXEC_INVALID_BOX_NAME, "file"},
      {"../up", VXEC_INVALID_BOX_NAME, "file"},
      {"tab\there", VXEC_INVALID_BOX_NAME, "file"},
      {"del\x7f", VXEC_INVALID_BOX_NAME, "file"},
      {"c1\xc2\x85", VXEC_INVALID_BOX_NAME, "file"},
      {"bad\xff", VXEC_INVALID_BOX_NAME, "file"},
      {longest + "n", VXEC_INVALID_BOX_NAME, "file"},
      {"alpha", VXEC_BOX_EXISTS, "boxname"},
      {"folder", VXEC_BOX_FOLDER_EXISTS, "name"},
      {"file", VXEC_FILE_EXISTS, "file"},
      {longest, VXEC_OK, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kxValidateNewBox(inst_->get(), c.name.c_str()), c.code);
    // Read before kxAddBox is called, so that the JSON belongs to the validation just made.
    const char *json = kxErrorJson();
    if (c.key != nullptr) {
      ASSERT_NE(json, nullptr);
      EXPECT_NE(std::string(json).find(std::string("\"") + c.key + "\""), std::string::npos) << json;
    }
    // The acceptable name and the one with an existing folder are only validated, never added.
    // That keeps the box count checked after the loop at 1.
    if (c.code == VXEC_OK || c.code == VXEC_BOX_FOLDER_EXISTS) continue;
    char *uid = nullptr;
    EXPECT_EQ(kxAddBox(inst_->get(), c.name.c_str(), nullptr, &uid), c.code);
    EXPECT_EQ(uid, nullptr);
  }
  EXPECT_EQ(boxCount(), 1);
  EXPECT_EQ(emu_->Counter("createBox_ok"), 0);
  // "../up" joined to the root would resolve to a folder beside Boxes, directly in the temporary
  // directory, so that is where an escape would show.
  EXPECT_FALSE(vuFileExists((tmp_.path() + "/up").c_str()));
}

TEST_F(KxBoxLife, AddBoxReportsAFolderItCannotMake) {
  // With the parent gone, making "beta" inside it must fail. The exact code is not fixed here,
  // only that the call and the error event report the same one.
  ASSERT_EQ(rmdir(root_.c_str()), 0);
  char *uid = nullptr;
  const int32_t rc = kxAddBox(inst_->get(), "beta", nullptr, &uid);
  // An error does not mean that no box was made: the row exists and is posted, as the last check
  // shows, yet the caller gets no uid for it.
  EXPECT_NE(rc, VXEC_OK);
  EXPECT_EQ(uid, nullptr);
  const auto errors = takeEvents(kx::kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].stuff, rc);
  EXPECT_NE(errors[0].text.find(root_ + "/beta"), std::string::npos) << errors[0].text;
  /* The box itself is made and left for the folder threads to give a
   * folder once the root is back. */
  EXPECT_EQ(dbText("select state from boxes where name = 'beta'"), "16");
}

TEST_F(KxBoxLife, UnsubscribeKeepsOrRemovesTheLocalFolder) {
  const std::string alphaUid = uids_[1];
  ASSERT_EQ(mkdir((root_ + "/alpha").c_str(), 0755), 0);
  kxtest::writeFile(root_ + "/alpha/notes.txt", "mine");
  // Rows in files and events are added so that the empty tables below prove that the box's
  // dependent rows go with it, not just the box row.
  kx::dbExec(kx::threadDb(ctx_), {"insert into files (boxId, folderId, name, perms, serverId) values (1, 0, 'notes.txt', 0, 7)",
                                  "insert into events (boxId, userId, subjectId, type) values (1, 1, 1, 2)"});

  // This uid has 31 characters and is refused as malformed; the next has the full 32 and is merely
  // unknown, hence the different code.
  EXPECT_EQ(kxUnsubscribeBox(inst_->get(), "0123456789012345678901234567890", true), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(kxUnsubscribeBox(inst_->get(), "01234567890123456789012345678901", true), VXEC_BOX_NOT_FOUND);
  ASSERT_EQ(kxUnsubscribeBox(inst_->get(), alphaUid.c_str(), true), VXEC_OK);
  EXPECT_EQ(kxtest::readFile(root_ + "/alpha/notes.txt"), "mine");
  for (const char *table : {"boxes", "users", "files", "events"}) {
    EXPECT_EQ(dbText(std::string("select count(*) from ") + table), "0") << table;
  }
  /* The host hears that the box left, not that its folder went. */
  std::vector<kx::AppEvent> left;
  for (const kx::AppEvent &ev : takeEvents()) {
    EXPECT_NE(ev.type, kx::kEventDeleted) << ev.text;
    if (ev.type == kx::kEventUnsubscribe) left.push_back(ev);
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].stuff, 0x4000);
  EXPECT_EQ(left[0].text, "alpha/");
  /* Its secrets leave the log cleaner only after their grace. */
  {
    // cleanTable is shared state guarded by cleanMux. The braces release the lock before the test
    // goes on to its next calls.
    std::lock_guard lock(ctx_->e->cleanMux);
    EXPECT_EQ(ctx_->e->cleanTable.count(kxtest::kBoxKey), 1u);
    EXPECT_EQ(ctx_->e->cleanTable.count(kxtest::kAccessCode), 1u);
  }

  const long long gammaServer = emu_->AddBox(email_, kxtest::kAccessCode, "gamma");
  addBox(2, "gamma", urlSl_, gammaServer, 4);
  ASSERT_EQ(mkdir((root_ + "/gamma").c_str(), 0755), 0);
  // This file has no row in the files table, yet it must go too: removing the folder takes
  // whatever is in it.
  kxtest::writeFile(root_ + "/gamma/theirs.txt", "x");
  ASSERT_EQ(kxUnsubscribeBox(inst_->get(), uids_[2].c_str(), false), VXEC_OK);
  EXPECT_FALSE(vuFileExists((root_ + "/gamma").c_str()));
  std::vector<kx::AppEvent> deleted;
  // The earlier loop has to have drained alpha's events, or its unsubscribe event would fail the
  // check here. Removing the folder is announced as a deletion instead of an unsubscribe, never as
  // both.
  for (const kx::AppEvent &ev : takeEvents()) {
    EXPECT_NE(ev.type, kx::kEventUnsubscribe) << ev.text;
    if (ev.type == kx::kEventDeleted) deleted.push_back(ev);
  }
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].text, "gamma/");
}

TEST_F(KxBoxLife, UnpostedBoxIsNotUnsubscribed) {
  // 0x210 is 0x200 plus 0x10. The 0x200 bit is cleared by postBox's last step, so this box looks
  // like one whose creation is still under way. The refusal must leave its state untouched for
  // that work to continue.
  kx::dbExec(kx::threadDb(ctx_), {"update boxes set state = 0x210 where id = 1"});
  EXPECT_EQ(kxUnsubscribeBox(inst_->get(), uids_[1].c_str(), true), VXEC_BOX_NOT_POSTED);
  EXPECT_EQ(dbText("select state from boxes where id = 1"), std::to_string(0x210));
}

TEST_F(KxBoxLife, DeleteRemovesTheInvitationAndAFailedOneIsFinishedByThePushThread) {
  const std::string alphaUid = uids_[1];
  // Kept as a string because it runs twice: once for the held box, and again after the box is
  // gone.
  const std::string entry = "insert into invites (user, uid, owner, search, invite) values ('" + email_ + "', '" +
                            alphaUid + "', 1, 'alpha', 'text')";
  /* The emulator makes its invitation table on the first request. */
  ASSERT_EQ(kx::postGetInvites(ctx_, nullptr, nullptr, nullptr, nullptr).code, VXEC_OK);
  ASSERT_EQ(invites(entry), "");
  ASSERT_EQ(mkdir((root_ + "/alpha").c_str(), 0755), 0);

  /* The provider cannot be reached: the box is marked for the push
   * thread, its folder already gone. */
  emu_->SetFaults(R"({"reply_deleteBoxInvite": {"status": "ERROR", "code": 56, "desc": "maintenance"}})");
  // The emulator's code 56 surfaces as the maintenance error. The local folder goes even so, while
  // the box row stays, as it is the only record that the invitation still has to be deleted.
  EXPECT_EQ(kxDeleteBox(inst_->get(), alphaUid.c_str(), nullptr, false), VXEC_PROVIDER_MAINTENANCE_MODE);
  EXPECT_EQ(dbText("select state from boxes where id = 1"), std::to_string(0x440));
  EXPECT_FALSE(vuFileExists((root_ + "/alpha").c_str()));
  EXPECT_EQ(invites("select count(*) from invites where uid = '" + alphaUid + "'"), "1");

  emu_->SetFaults(R"({"reply_deleteBoxInvite": null})");
  // One push cycle, run directly, must find the marked box, delete its invitation at the provider
  // and then leave no local row.
  kx::pushCycle(ctx_);
  EXPECT_EQ(boxCount(), 0);
  EXPECT_EQ(invites("select count(*) from invites where uid = '" + alphaUid + "'"), "0");

  /* A box no longer held: only its invitation goes. */
  ASSERT_EQ(invites(entry), "");
  EXPECT_EQ(kxDeleteBox(inst_->get(), alphaUid.c_str(), nullptr, true), VXEC_OK);
  EXPECT_EQ(invites("select count(*) from invites where uid = '" + alphaUid + "'"), "0");
}

/* --- Invitations ------------------------------------------------------------------------------- */

struct MsgFree {
  void operator()(tkMessage *msg) const { freeMsg(msg); }
};
using MsgPtr = std::unique_ptr<tkMessage, MsgFree>;

// Two invitations are written by the fixture's user, and a second instance with its own database
// and box root plays Bob. The separate root matters because both sides hold a box named "alpha".
TEST_F(KxBoxLife, InvitationFileIsInstalledOnceAndOnlyByItsRecipient) {
  constexpr const char kBob[] = "bob@vxpeers.test";
  emu_->Configure(std::string(R"({"accounts": {")") + kBob + R"(": {"password": "bob pw", "realName": "Bob"}}})");
  const std::string forBob = tmp_ / "bob.kxbx", forCarol = tmp_ / "carol.kxbx";
  ASSERT_EQ(kx::postUser(ctx_, creds().get(), 4, kBob, "Bob", "", "", "Join", nullptr, forBob.c_str()), VXEC_OK);
  ASSERT_EQ(kx::postUser(ctx_, creds().get(), 4, "carol@vxpeers.test", "Carol", "", "", "Join", nullptr,
                         forCarol.c_str()),
            VXEC_OK);

  settings *bob = secondInstance(kBob, "bob pw");
  ASSERT_NE(bob, nullptr);
  const std::string bobRoot = tmp_ / "BobBoxes";
  ASSERT_EQ(mkdir(bobRoot.c_str(), 0755), 0);
  ASSERT_EQ(kx::setConfig(bob, kx::confField(KXB_conf_BoxRoot), bobRoot.c_str(), nullptr), VXEC_OK);
  // EXPECT is used because a fatal assertion cannot return from a lambda that yields a value;
  // callers assert on the pointer themselves before using it.
  auto read = [&](const std::string &path) {
    int32_t rc = VXEC_OK;
    MsgPtr invite(kx::readKoravel(bob, path.c_str(), nullptr, &rc));
    EXPECT_NE(invite, nullptr) << rc;
    return invite;
  };
  auto bobText = [&](const std::string &sql) { return dbTextOf(bob, sql); };

  /* Someone else's invitation: refused, nothing written. */
  MsgPtr carols = read(forCarol);
  ASSERT_NE(carols, nullptr);
  EXPECT_EQ(kxInstallBox(bob, carols.get()), VXEC_DUBIOUS_RECIPIENT);
  // The inner function is called directly to show that it refuses a foreign recipient by itself,
  // with its own code, and does not depend on the outer check.
  EXPECT_EQ(kx::installBox(bob, carols.get()), VXEC_INVALID_COMM_ADDRESS);
  EXPECT_EQ(bobText("select count(*) from boxes"), "0");

  MsgPtr bobs = read(forBob);
  ASSERT_NE(bobs, nullptr);
  ASSERT_EQ(kxInstallBox(bob, bobs.get()), VXEC_OK);
  EXPECT_EQ(bobText("select uid || '|' || name || '|' || email || '|' || (state & 0x2) || '|' || serverId from boxes"),
            uids_[1] + "|alpha|" + kBob + "|2|" + std::to_string(serverId_));
  EXPECT_TRUE(bob->e->updateRequest.load());

  /* Accepting it again, also under another name: held already. */
  MsgPtr again = read(forBob);
  ASSERT_NE(again, nullptr);
  // The message owns its strings and freeMsg releases them later, so the old name is freed and the
  // new one must be a heap copy, not a literal.
  free(again->boxName);
  again->boxName = vuStrDup("renamed");
  char *held = nullptr;
  EXPECT_EQ(kxValidateAccept(bob, again.get(), &held), VXEC_BOX_EXISTS);
  ASSERT_NE(held, nullptr);
  // The uid still matches although the name differs, so the box is recognised by uid, and the
  // caller is told the name it is held under, not the one in the message.
  EXPECT_STREQ(held, "alpha");
  kxFree(held);
  // The message is still owned by the test after kxInstallBox and can be passed again. The inner
  // function refuses the duplicate too, with only the general code.
  EXPECT_EQ(kx::installBox(bob, bobs.get()), VXEC_GENERAL);
  EXPECT_EQ(bobText("select count(*) from boxes"), "1");
}

/* --- postBox cut short -------------------------------------------------------------------------- */

class KxBoxLifeHost : public KxBoxLife, public ::testing::WithParamInterface<const char *> {};

TEST_P(KxBoxLifeHost, BoxCreationCutShortResumesAtTheOpenStep) {
  const std::string conf = tmp_ / "host";
  const std::string dbFile = conf + "/koravel.sqlite";
  auto configure = [&](kxtest::HostProcess &host) {
    for (const std::string &line :
         {"set providerUrl " + emu_->url(), "set vexanoUser " + email_, "set vexanoPass " + emu_->options().password,
          "set boxRoot " + root_}) {
      const auto reply = host.command(line);
      ASSERT_TRUE(reply.has_value());
      ASSERT_NE(reply->find("\"rc\":0"), std::string::npos) << line << ": " << *reply;
    }
  };
  {
    // The parameter is the SQL text of the write after which the host ends. The enclosing block
    // makes sure this host is gone before the second one opens the same folder.
    kxtest::HostProcess host({conf, "--exit-after", GetParam()});
    ASSERT_TRUE(host.lineWith("\"reply\":\"new\"").has_value());
    configure(host);
    // Sent without waiting for a reply, since the process is expected to end in the middle of the
    // command. Exit code 9 tells that planned end from a crash or a normal exit.
    host.send("addbox beta");
    ASSERT_EQ(host.waitExit(), 9) << host.stderrText();
  }
  ASSERT_EQ(emu_->Counter("createBox_ok"), 1);
  // Empty after a cut at the first step, which does not write it, and after the third, which
  // blanks it; filled only after the second. The comparison near the end therefore applies to that
  // case alone.
  const std::string template_ = fileQuery(dbFile, "select invTemplate from boxes where name = 'beta'");

  /* The ended process's claim on the folder lapses after 3 s; age it now. */
  ASSERT_EQ(fileQuery(dbFile, "update settings set value = 0 where section = 'CCA'"), "");
  // No settings are sent this time: the second host has to find the provider, account and root in
  // the folder the first one left.
  kxtest::HostProcess host({conf});
  const auto made = host.lineWith("\"reply\":\"new\"");
  ASSERT_TRUE(made.has_value());
  ASSERT_NE(made->find("\"rc\":0"), std::string::npos) << *made;
  const auto started = host.command("start");
  ASSERT_TRUE(started.has_value()) << host.stderrText();
  ASSERT_NE(started->find("\"rc\":0"), std::string::npos) << *started;
  std::string uid;
  ASSERT_TRUE(vxtest::Eventually(
      [&] {
        uid = fileQuery(dbFile, "select uid from boxes where name = 'beta' and state & 0xB00 = 0");
        return uid.size() == 32 && invites("select count(*) from invites where uid = '" + uid + "'") == "1";
      },
      std::chrono::seconds(20)));
  // Still 1 across both runs: the resumed creation must continue with the provider box recorded by
  // the first step instead of making a second one.
  EXPECT_EQ(emu_->Counter("createBox_ok"), 1);
  EXPECT_EQ(fileQuery(dbFile, "select roleId from users u join boxes b on b.id = u.boxId and u.email = b.email"),
            "5");
  /* A container made before the cut is the one posted. */
  if (!template_.empty()) {
    EXPECT_EQ(invites("select invite from invites where uid = '" + uid + "'"), template_);
  }
  /* The folder threads give the box its folder. */
  EXPECT_TRUE(vxtest::Eventually([&] { return vuIsDir((root_ + "/beta").c_str()); }, std::chrono::seconds(20)));
  const auto stopped = host.command("stop");
  ASSERT_TRUE(stopped.has_value());
}

// These texts must stay equal to postBox's own statements, in step order. One that no longer
// matches would never end the host, and the check for exit code 9 would fail.
INSTANTIATE_TEST_SUITE_P(AfterEachStep, KxBoxLifeHost,
                         ::testing::Values("update boxes set serverId = ?, microTime = ?, uid = ? where id = ?",
                                           "update boxes set state = state & ~0x100, invTemplate = ? where id = ?",
                                           "update boxes set state = state & ~0x200, invTemplate = '' where id = ?"));

}  // namespace
