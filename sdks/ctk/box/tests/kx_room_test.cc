/*
 * The room on the disks the engine writes to: the reserve its own writes
 * leave free, a writer short of room that waits and goes on by itself once
 * room returns, each pause told once, and the database log kept small
 * while paused. The writes short of room need small file systems of their
 * own, which only root may mount; elsewhere they are skipped.
 *
 * Events are read from the instance's queue before kxStart, so what a
 * function queued is seen exactly, without the dispatch thread.
 */
#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kx_db.h"
#include "kx_events.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_room.h"
#include "vxec.h"

using kxtest::takeEvents;

namespace {

/* The reserve the engine's writes leave free: 1 % of the file system,
 * never below 1 MiB and never above 100 MiB. */
TEST(KxRoom, ReserveIsOnePercentBetweenOneAndAHundredMiB) {
  const struct {
    uint64_t total, reserve;
  } cases[] = {{20u << 20, 1u << 20},           {100u << 20, 1u << 20},          {200u << 20, 2u << 20},
               {1ull << 30, (1ull << 30) / 100}, {10000ull << 20, 100u << 20},    {1ull << 40, 100u << 20}};
  for (const auto &c : cases) EXPECT_EQ(kx::roomReserve(c.total), c.reserve) << c.total;
}

/* An engine instance on a small file system of its own, for the writes
 * short of room. */
class KxRoomShortOfRoom : public kxtest::ShortOfRoomTest {};

/* A writer on a file system filled into its reserve waits, the user told
 * once (233/70 with the folder, the cause and the room left) however often
 * it looks, and goes on by itself once room returns; a wait ends when the
 * instance quits. Needs a small file system of its own (root). */
TEST_F(KxRoomShortOfRoom, AWriterShortOfRoomWaitsToldOnceAndGoesOnWhenRoomReturns) {
  const std::string &conf = conf_;
  settings *ctx = ctx_;
  {
    auto take = [ctx] { return takeEvents(ctx); };
    take();
    const std::string downloads = ctx->e->downDir;
    EXPECT_TRUE(kx::roomFor(ctx, downloads, 5u << 20)) << "an empty file system has room";
    /* 1.5 MiB left: above the reserve (1 MiB), below it with a chunk. */
    struct statvfs fs {};
    ASSERT_EQ(statvfs(conf.c_str(), &fs), 0);
    const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    kxtest::writeFile(conf + "/filler", std::string(room - (3u << 19), 'x'));
    EXPECT_TRUE(kx::roomFor(ctx, downloads, 0));
    EXPECT_FALSE(kx::roomFor(ctx, downloads, 1u << 20));
    EXPECT_FALSE(kx::roomFor(ctx, downloads, 5u << 20));
    std::vector<kx::AppEvent> events = take();
    ASSERT_EQ(events.size(), 1u) << "told once";
    EXPECT_EQ(events[0].type, kx::kEventError);
    EXPECT_EQ(events[0].stuff, VXEC_CANT_WRITE);
    ASSERT_EQ(statvfs(conf.c_str(), &fs), 0);
    const std::string left = std::to_string(static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
    EXPECT_EQ(events[0].text,
              "{\"path\":\"" + conf + "\",\"error\":\"" + strerror(ENOSPC) + "\",\"room\":\"" + left + "\"}");

    std::atomic<int> ended{0};
    std::thread writer([&] { ended = kx::waitForRoom(ctx, downloads, 1u << 20) ? 1 : 2; });
    EXPECT_FALSE(vxtest::Eventually([&] { return ended.load() != 0; }, std::chrono::milliseconds(1500)))
        << "went on without room";
    std::filesystem::remove(conf + "/filler");
    EXPECT_TRUE(vxtest::Eventually([&] { return ended.load() == 1; }, std::chrono::seconds(10)))
        << "did not go on once room returned";
    writer.join();
    EXPECT_TRUE(take().empty()) << "told once, not once per look";

    kxtest::writeFile(conf + "/filler", std::string(room - (3u << 19), 'x'));
    ended = 0;
    std::thread stopped([&] { ended = kx::waitForRoom(ctx, downloads, 1u << 20) ? 1 : 2; });
    kx::requestQuit(ctx);
    EXPECT_TRUE(vxtest::Eventually([&] { return ended.load() == 2; }, std::chrono::seconds(5)))
        << "the wait outlived quit";
    stopped.join();
  }
}

/* Each pause for room is told once, and its notice ends when its room
 * returns: a second pause soon after is told again. While paused, the
 * database log of the paused thread is checkpointed to nothing, so that
 * the engine does not eat the reserve its own writes need. */
TEST_F(KxRoomShortOfRoom, EachPauseIsToldOnceAndTheDatabaseLogIsKeptSmall) {
  const std::string &conf = conf_;
  settings *ctx = ctx_;
  {
    auto take = [ctx] { return takeEvents(ctx); };
    const std::string downloads = ctx->e->downDir;
    const std::string log = ctx->e->dbFile + "-wal";
    kx::DbCon *db = kx::threadDb(ctx);
    kx::dbExec(db, {"create table grown (content)", "begin immediate"});
    for (int i = 0; i < 8; ++i) {
      static const char *const sql = "insert into grown values(?)";
      kx::Query(db, &sql).bind(std::string(256u << 10, static_cast<char>('a' + i))).step();
    }
    /* Copied into the database as the engine's own checkpoints do: the log
     * keeps its size, to be written over again. */
    kx::dbExec(db, {"commit", "PRAGMA wal_checkpoint(PASSIVE)"});
    ASSERT_GT(std::filesystem::file_size(log), 2u << 20) << "the log did not grow";
    take();
    auto fillTo = [&](uint64_t left) {
      struct statvfs fs {};
      ASSERT_EQ(statvfs(conf.c_str(), &fs), 0);
      const uint64_t room = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
      ASSERT_GT(room, left);
      kxtest::writeFile(conf + "/filler", std::string(room - left, 'x'));
    };
    for (int pause = 1; pause <= 2; ++pause) {
      SCOPED_TRACE(pause);
      ASSERT_NO_FATAL_FAILURE(fillTo(3u << 19));
      /* The log's room comes free meanwhile: still too little for this. */
      EXPECT_FALSE(kx::roomFor(ctx, downloads, 4u << 20));
      EXPECT_FALSE(kx::roomFor(ctx, downloads, 4u << 20));
      const std::vector<kx::AppEvent> events = take();
      ASSERT_EQ(events.size(), 1u) << "each pause told once";
      EXPECT_EQ(events[0].type, kx::kEventError);
      EXPECT_EQ(events[0].stuff, VXEC_CANT_WRITE);
      EXPECT_EQ(std::filesystem::file_size(log), 0u) << "the log was not checkpointed small while paused";
      std::filesystem::remove(conf + "/filler");
      EXPECT_TRUE(kx::roomFor(ctx, downloads, 1u << 20)) << "room returned";
      EXPECT_TRUE(take().empty());
    }
  }
}

}  // namespace
