/*
 * Members across engines: alice's box with bob invited by file as a writer
 * and carol as a reader, each an engine_host process on the provider
 * emulator. Both show as activated at the owner once their engines have the
 * box. Content follows between writers both ways; the reader gets it
 * but her own changes never leave her machine (warning 314, no request
 * posted) and a newer version replaces her local edit; a writer made a
 * reader is held to the same; a revoked member's
 * engine drops the box on the provider's refusal (warning 319), keeps its
 * files, and the others go on; also when the provider refuses with 11
 * instead of 10, once the refusals have lasted.
 */
#include <sqlite3.h>

#include "e2e_harness.h"

namespace {

using e2e::Side;
using e2e::World;

constexpr int kDeleted = 231;
constexpr int kWarning = 234;
constexpr int kBoxLeft = 241;
constexpr int kReadOnly = 314;
constexpr int kBoxCredentialsRefused = 319;

class MembersE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = &world_.side("alice");
    bob_ = &world_.side("bob");
    carol_ = &world_.side("carol");
    uid_ = world_.makeBox(*alice_, kBox);
    ASSERT_FALSE(uid_.empty());
    world_.bringIn(*alice_, uid_, kBox, *bob_, 4);
    world_.bringIn(*alice_, uid_, kBox, *carol_, 3);
  }

  /* `from` writes `rel`; every side of `to` gets it. */
  void writeAndSee(Side &from, const std::vector<Side *> &to, const std::string &rel, const std::string &text) {
    e2e::putFile(from.path(kBox, rel), text, 1700000000);
    for (Side *side : to) ASSERT_TRUE(world_.waitSha1(*side, side->path(kBox, rel), e2e::sha1Of(text)));
  }

  /* The box requests `side`'s engine sent, of `op` when given. */
  std::vector<vxpeers::BoxRequestRecord> requestsOf(const Side &side, const std::string &op = "") {
    std::vector<vxpeers::BoxRequestRecord> out;
    for (const auto &rec : world_.requests(op)) {
      if (rec.data.find("\"email\":\"" + side.email() + "\"") != std::string::npos) out.push_back(rec);
    }
    return out;
  }

  /* The role `side`'s engine holds for its own user in the box ("" when none). */
  static std::string ownRole(const Side &side) {
    sqlite3 *db = nullptr;
    std::string role;
    if (sqlite3_open_v2((side.conf() + "/koravel.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt *st = nullptr;
      const std::string sql = "select u.roleId from users u join boxes b on b.id = u.boxId and b.email = u.email "
                              "where b.name = '" + std::string(kBox) + "'";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
        role = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return role;
  }

  bool waitWarning(Side &side, int code, const std::string &textPart) {
    return vxtest::Eventually(
        [&] {
          for (const e2e::HostEvent &ev : side.events()) {
            if (ev.type == kWarning && ev.stuff == code && ev.text.find(textPart) != std::string::npos) return true;
          }
          return false;
        },
        e2e::kConverge);
  }

  void expectNoLeftovers() {
    for (Side *side : {alice_, bob_, carol_}) e2e::expectNoLeftovers(*side);
  }

  static constexpr const char kBox[] = "team";
  World world_;
  Side *alice_ = nullptr;
  Side *bob_ = nullptr;
  Side *carol_ = nullptr;
  std::string uid_;
};

TEST_F(MembersE2e, WritersShareBothWaysAndTheReaderOnlyReceives) {
  writeAndSee(*alice_, {bob_, carol_}, "plan.txt", "alice's plan\n");
  writeAndSee(*bob_, {alice_, carol_}, "notes/bob.txt", "bob's notes\n");
  e2e::expectSameFile({alice_, bob_, carol_}, kBox, "plan.txt", e2e::sha1Of("alice's plan\n"));

  /* Both members installed the box: the owner's engine lists them as
   * activated (the owner's own row is not). */
  const auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  std::string members;
  EXPECT_TRUE(vxtest::Eventually(
      [&] {
        members = alice_->command("users " + uid_).value_or("");
        return count(members, "\"Activated\":1") == 2 && count(members, "\"Activated\":0") == 1;
      },
      e2e::kConverge))
      << members;

  /* Carol's new file and her edit of alice's: warned, never posted. */
  e2e::putFile(carol_->path(kBox, "carol.txt"), "carol's own\n");
  e2e::putFile(carol_->path(kBox, "plan.txt"), "carol's edit\n");
  ASSERT_TRUE(waitWarning(*carol_, kReadOnly, "carol.txt"));
  ASSERT_TRUE(waitWarning(*carol_, kReadOnly, "plan.txt"));
  EXPECT_TRUE(requestsOf(*carol_, "push").empty());

  /* Alice's next version reaches everyone and replaces carol's edit; her
   * own file stays hers alone. */
  writeAndSee(*alice_, {bob_, carol_}, "plan.txt", "alice's plan, second\n");
  e2e::expectSameFile({alice_, bob_, carol_}, kBox, "plan.txt", e2e::sha1Of("alice's plan, second\n"));
  EXPECT_EQ(e2e::fileSha1(carol_->path(kBox, "carol.txt")), e2e::sha1Of("carol's own\n"));
  for (Side *side : {alice_, bob_}) {
    EXPECT_FALSE(std::filesystem::exists(side->path(kBox, "carol.txt"))) << side->name();
  }
  EXPECT_TRUE(requestsOf(*carol_, "push").empty());

  /* Bob made a reader: once his engine has the role change, his edits stay
   * his as carol's do. */
  const size_t before = requestsOf(*bob_, "push").size();
  alice_->must("userset " + uid_ + " " + bob_->email() + " 807 3");
  ASSERT_TRUE(vxtest::Eventually([&] { return ownRole(*bob_) == "3"; }, e2e::kConverge));
  e2e::putFile(bob_->path(kBox, "notes/bob.txt"), "bob's notes, read only\n");
  ASSERT_TRUE(waitWarning(*bob_, kReadOnly, "bob.txt"));
  EXPECT_EQ(requestsOf(*bob_, "push").size(), before);
  expectNoLeftovers();
}

TEST_F(MembersE2e, RevokedMemberStopsSyncingKeepsItsFilesAndTheOthersGoOn) {
  writeAndSee(*alice_, {bob_, carol_}, "plan.txt", "alice's plan\n");
  writeAndSee(*bob_, {alice_, carol_}, "bob.txt", "bob's part\n");

  alice_->must("userset " + uid_ + " " + bob_->email() + " 809");
  /* Bob's engine learns it from the provider's refusal and drops the box. */
  ASSERT_TRUE(waitWarning(*bob_, kBoxCredentialsRefused, kBox));
  const auto refused = requestsOf(*bob_);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().code, 10);
  /* His files stay where they were, and his host heard just that: the box
   * left this machine, its folder was not deleted. */
  EXPECT_EQ(e2e::fileSha1(bob_->path(kBox, "plan.txt")), e2e::sha1Of("alice's plan\n"));
  EXPECT_EQ(e2e::fileSha1(bob_->path(kBox, "bob.txt")), e2e::sha1Of("bob's part\n"));
  const std::string boxText = std::string("\"") + kBox + "/\"";
  ASSERT_TRUE(vxtest::Eventually([&] { return bob_->hasEvent(kBoxLeft, boxText, 0x4000); }, e2e::kConverge));
  EXPECT_FALSE(bob_->hasEvent(kDeleted, boxText)) << "the box folder is still there";

  /* Alice and carol go on; nothing reaches bob, nothing of his reaches them. */
  e2e::putFile(bob_->path(kBox, "late.txt"), "after the end\n");
  writeAndSee(*alice_, {carol_}, "plan.txt", "alice's plan, second\n");
  EXPECT_EQ(e2e::fileSha1(bob_->path(kBox, "plan.txt")), e2e::sha1Of("alice's plan\n"));
  EXPECT_FALSE(std::filesystem::exists(alice_->path(kBox, "late.txt")));
  /* From alice's revoke event on, the provider took nothing from bob. */
  int revokedAt = -1;
  for (const auto &rec : requestsOf(*alice_, "push")) {
    if (rec.data_type == "event" && rec.data.find("\"type\":256") != std::string::npos) revokedAt = rec.index;
  }
  ASSERT_GE(revokedAt, 0);
  for (const auto &rec : requestsOf(*bob_)) {
    if (rec.index > revokedAt) {
      EXPECT_NE(rec.answer, "OK") << rec.data;
    }
  }
  expectNoLeftovers();
}

/* A provider that refuses a revoked member with 11 (bad credentials for the
 * box) instead of 10. */
class RevokedWith11E2e : public e2e::SharedBoxTest {};

TEST_F(RevokedWith11E2e, TheMembersEngineDropsTheBoxOnceTheRefusalsLast) {
  world_.emu().SetBoxFaults(R"({"box_revoked_code": 11})");
  e2e::putFile(alice_->path(kBox, "plan.txt"), "alice's plan\n", 1700000000);
  expectAlike(*bob_, "plan.txt", "alice's plan\n");

  alice_->must("userset " + uid_ + " " + bob_->email() + " 809");
  ASSERT_TRUE(vxtest::Eventually(
      [&] { return bob_->hasEvent(kWarning, kBox, kBoxCredentialsRefused); },
      e2e::kConverge));
  /* Not at the first refusal: only after several, every one of them 11. */
  int refusals = 0;
  for (const auto &rec : world_.requests()) {
    if (rec.data.find("\"email\":\"" + bob_->email() + "\"") == std::string::npos || rec.answer != "ERROR") continue;
    EXPECT_EQ(rec.code, 11) << rec.data;
    ++refusals;
  }
  EXPECT_GE(refusals, 3);
  /* The box has left bob's engine; his files stay. */
  const auto boxes = bob_->command("boxes");
  ASSERT_EQ(e2e::replyRc(boxes), 0);
  EXPECT_EQ(boxes->find(uid_), std::string::npos) << *boxes;
  EXPECT_EQ(e2e::fileSha1(bob_->path(kBox, "plan.txt")), e2e::sha1Of("alice's plan\n"));
  expectNoLeftovers();
}

}  // namespace
