/*
 * The push thread and the secrets cleaner: the timing of cycles on the
 * engine's test clock, one requested box deletion per cycle, members and
 * events posted against the provider emulator, folder information kept
 * while the provider is unavailable, and the 120 s grace of a released
 * secret in the log cleaner.
 */
#include "kx_clock.h"
#include "kx_push.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kx_members.h"
#include "kx_proto_fixture.h"
#include "tk_misc.h"
#include "vu_cleaner.h"
#include "vu_string.h"
#include "vu_time.h"

namespace {

using kxtest::BoxEndpointTest;

class KxPush : public BoxEndpointTest {
 protected:
  /* The local user's row as the pull leaves it, and a file to talk about. */
  void acknowledgeUser() {
    kx::dbExec(kx::threadDb(ctx_), {"update users set serverId = 11, nodeId = 11 where boxId = 1",
                                    "insert into files (id, boxId, folderId, name, perms, nodeId, serverId) values (5, 1, "
                                    "0, 'a.txt', 0, 5, 5)"});
  }
};

/* --- Cycles ---------------------------------------------------------------------------------------- */

std::atomic<int> cycles{0};

/* The first cycle gets a request raised while it runs. */
void countCycle(settings *ctx) {
  if (cycles.fetch_add(1) == 0) kx::requestPush(ctx);
}

TEST_F(KxPush, RequestRaisedDuringACycleStartsTheNextAtOnce) {
  cycles.store(0);
  kx::setTestClock(ctx_, 1'000'000'000);
  ctx_->e->pushCycleHook.store(countCycle);
  std::thread push([this] {
    kx::pushThread(ctx_);
    kx::freeThreadCtx(ctx_);
  });
  /* The clock stands still: only the request can start cycle two. */
  EXPECT_TRUE(vxtest::Eventually([] { return cycles.load() >= 2; }));
  EXPECT_EQ(cycles.load(), 2);
  /* A request between cycles wakes the waiting thread. */
  kx::requestPush(ctx_);
  EXPECT_TRUE(vxtest::Eventually([] { return cycles.load() >= 3; }));
  /* The timed cycle follows 60 s after the last one started. */
  kx::setTestClock(ctx_, 1'000'000'000 + kx::kPushCycleMs - 1);
  EXPECT_FALSE(vxtest::Eventually([] { return cycles.load() >= 4; }, std::chrono::milliseconds(600)));
  kx::setTestClock(ctx_, 1'000'000'000 + kx::kPushCycleMs);
  EXPECT_TRUE(vxtest::Eventually([] { return cycles.load() >= 4; }));
  kx::requestQuit(ctx_);
  push.join();
  ctx_->e->pushCycleHook.store(nullptr);
}

TEST_F(KxPush, OneRequestedDeletionPerCycle) {
  const long long gamma = emu_->AddBox(email_, kxtest::kAccessCode, "gamma");
  addBox(2, "gamma", urlSl_, gamma, 5);
  kx::dbExec(kx::threadDb(ctx_), {"update boxes set state = 0x440"});
  kx::pushCycle(ctx_);
  EXPECT_EQ(dbText("select count(*) from boxes"), "1");
  kx::pushCycle(ctx_);
  EXPECT_EQ(dbText("select count(*) from boxes"), "0");
}

TEST_F(KxPush, WaitingMemberIsInvitedAndEventsArePosted) {
  acknowledgeUser();
  const std::string file = tmp_ / "carol.kxbx";
  const std::string packed = kx::doNoteHack("her notes", file, "", "");
  kx::dbExec(kx::threadDb(ctx_),
             {"insert into users (boxId, roleId, email, name, notes, serverId) values (1, 4, 'carol@vxpeers.test', "
              "'Carol', '" + packed + "', 0)",
              /* a rename of the file, an event whose subject row is gone, an event
               * by the member not yet acknowledged */
              "insert into events (id, boxId, userId, subjectId, type, detail1, detail2) values (1, 1, 1, 5, 2, "
              "'a.txt', 'b.txt')",
              "insert into events (id, boxId, userId, subjectId, type) values (2, 1, 1, 99, 1)",
              "insert into events (id, boxId, userId, subjectId, type) values (3, 1, (select id from users where "
              "email = 'carol@vxpeers.test'), 5, 1)"});
  kx::pushCycle(ctx_);
  EXPECT_EQ(dbText("select serverId || '|' || notes from users where email = 'carol@vxpeers.test'"), "-1|" + packed);
  EXPECT_FALSE(kxtest::readFile(file).empty());
  EXPECT_EQ(dbText("select group_concat(id || ':' || serverId) from events"), "1:-1,3:0");
  const std::string records = emu_->BoxRecords(serverId_);
  EXPECT_NE(records.find("carol@vxpeers.test"), std::string::npos) << records;
}

TEST_F(KxPush, DamagedPackedInvitationIsDroppedAndReported) {
  acknowledgeUser();
  kx::dbExec(kx::threadDb(ctx_), {"insert into users (boxId, roleId, email, notes, serverId) values (1, 4, "
                                  "'dave@vxpeers.test', '99,5:short', 0)",
                                  "insert into events (id, boxId, userId, subjectId, type, detail1, detail2) values "
                                  "(1, 1, 1, 5, 2, 'a.txt', 'b.txt')"});
  kx::pushCycle(ctx_);
  EXPECT_EQ(dbText("select count(*) from users where email = 'dave@vxpeers.test'"), "0");
  const auto errors = takeEvents(kx::kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].stuff, VXEC_INVITE_FAILED);
  EXPECT_NE(errors[0].text.find("dave@vxpeers.test"), std::string::npos);
  /* The events behind it are not held back. */
  EXPECT_EQ(dbText("select serverId from events where id = 1"), "-1");
}

TEST_F(KxPush, FolderInformationWaitsForAnAvailableProvider) {
  acknowledgeUser();
  kx::addMigration(ctx_, 1, 5, 5, 3, 3);
  kx::addMigration(ctx_, 42, 5, 5, 3, 3); /* no such box: thrown away */
  emu_->SetBoxFaults(R"({"box_fail_push_event": {"code": 53, "count": 1}})");
  kx::pushCycle(ctx_);
  {
    std::lock_guard lock(ctx_->e->migrationMux);
    ASSERT_EQ(ctx_->e->migrations.size(), 1u);
    EXPECT_EQ(ctx_->e->migrations.front().boxId, 1);
  }
  kx::pushCycle(ctx_);
  std::lock_guard lock(ctx_->e->migrationMux);
  EXPECT_TRUE(ctx_->e->migrations.empty());
}

/* --- Secrets cleaner ---------------------------------------------------------------------------------- */

/* True when `secret` is masked in a log line. */
bool masked(const char *secret) {
  vuString out = nullptr;
  vuCleanToString(vuGetCleaner(), secret, strlen(secret), &out);
  const bool hidden = out != nullptr && std::string(vuStringGetCString(out)).find(secret) == std::string::npos;
  vuStringFree(out, false);
  return hidden;
}

TEST_F(KxPush, ReleasedSecretStaysMaskedFor120Seconds) {
  tkctx *tk = &ctx_->tk;
  const sec_t now = vuTimeSec();
  auto at = [&](sec_t second) {
    kx::setTestClock(ctx_, second * 1000);
    kx::pruneCleaner(ctx_, false);
  };
  /* Released once: masked until 120 s have passed (the toolkit's clock
   * may tick once between `now` and the release). */
  cleanerAdd(tk, "Secret-One-1234", "one");
  cleanerDel(tk, "Secret-One-1234");
  at(now + 119);
  EXPECT_TRUE(masked("Secret-One-1234"));
  at(now + 122);
  EXPECT_FALSE(masked("Secret-One-1234"));

  /* Released twice: the later release counts. */
  cleanerAdd(tk, "Secret-Two-1234", "two");
  cleanerDel(tk, "Secret-Two-1234");
  {
    std::lock_guard lock(ctx_->e->cleanMux);
    ctx_->e->cleanTable["Secret-Two-1234"] = now + 60;
  }
  cleanerDel(tk, "Secret-Two-1234");
  at(now + 119);
  EXPECT_TRUE(masked("Secret-Two-1234"));

  /* Released and registered again: it stays. */
  cleanerAdd(tk, "Secret-Three-12", "three");
  cleanerDel(tk, "Secret-Three-12");
  cleanerAdd(tk, "Secret-Three-12", "three");
  at(now + 400);
  EXPECT_TRUE(masked("Secret-Three-12"));
  EXPECT_FALSE(masked("Secret-Two-1234"));

  /* The stop releases everything pending. */
  cleanerDel(tk, "Secret-Three-12");
  kx::pruneCleaner(ctx_, true);
  EXPECT_FALSE(masked("Secret-Three-12"));
  kx::setTestClock(ctx_, 0);
}

}  // namespace
