/*
 * The waits of the threads that sleep until there is work: the real time
 * until an engine-clock deadline under a stopped, a real and a sped-up
 * clock, and the wait on quitCv, which ends when its predicate holds after
 * a wake, when a test moves the clock and when the instance quits.
 */
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "kx_clock.h"
#include "kx_fixture.h"
#include "kx_life.h"
#include "kx_record.h"
#include "kx_wait.h"
#include "vxec.h"

namespace {

using kxtest::Instance;
using kxtest::TempDir;

constexpr msec_t kT0 = 1'800'000'000'000;

class KxWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(inst_.rc(), VXEC_OK);
    ctx_ = kx::settingsGet(inst_.get(), nullptr);
  }

  TempDir dir_;
  Instance inst_{dir_.path()};
  settings *ctx_ = nullptr;
};

TEST_F(KxWait, RealTimeUntilADeadlineOnAStoppedClock) {
  kx::setTestClock(ctx_, kT0);
  struct Case {
    msec_t deadline;
    int64_t cap, expected;
  } cases[] = {
      {kT0 + 5000, 1000, 1000},  /* a test moves the clock: the cap */
      {kT0 + 5000, 30000, 30000}, /* never the time on the stopped clock */
      {kT0, 1000, 0},             /* due now */
      {kT0 - 1, 1000, 0},         /* passed, also under a stopped clock */
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kx::realMsUntil(ctx_, c.deadline, c.cap), c.expected) << c.deadline - kT0 << " / " << c.cap;
  }
}

TEST_F(KxWait, RealTimeUntilADeadlineOnARunningClockShrinksWithTheTimeScale) {
  const msec_t far = kx::engineNowMs(ctx_) + 10'000'000;
  EXPECT_EQ(kx::realMsUntil(ctx_, far, 1000), 1000) << "capped";
  EXPECT_EQ(kx::realMsUntil(ctx_, kx::engineNowMs(ctx_) - 1, 1000), 0);
  kx::setTimeScale(ctx_, 100);
  const msec_t deadline = kx::engineNowMs(ctx_) + 10'000'000;
  const int64_t real = kx::realMsUntil(ctx_, deadline, 1'000'000'000);
  /* 10,000 s of engine time are 100 s of real time at 100 times. */
  EXPECT_LE(real, 100'000);
  EXPECT_GT(real, 90'000);
}

TEST_F(KxWait, AWaitEndsOnAWakeWithItsWorkOnAMovedClockAndOnQuit) {
  kx::setTestClock(ctx_, kT0);
  std::atomic<bool> work{false};
  auto waiter = [&] {
    return std::async(std::launch::async,
                      [&] { return kx::waitWake(ctx_, kx::Waiter::pull, 600'000, [&] { return work.load(); }); });
  };
  auto waitsOn = [](std::future<bool> &f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout; };

  /* Work handed over with a wake. */
  std::future<bool> first = waiter();
  work.store(true);
  kx::wakeWaiters(ctx_, kx::Waiter::pull);
  ASSERT_TRUE(vxtest::Eventually([&] { return !waitsOn(first); }));
  EXPECT_TRUE(first.get());

  /* The clock moved: the wait ends without work. */
  work.store(false);
  std::future<bool> second = waiter();
  /* The waiter reads the clock before it waits; a move before that is not
   * one it could see, so the clock moves until the wait ends. */
  msec_t now = kT0;
  ASSERT_TRUE(vxtest::Eventually([&] {
    kx::setTestClock(ctx_, now += 1000);
    return !waitsOn(second);
  }));
  EXPECT_FALSE(second.get());

  /* Quit. */
  std::future<bool> third = waiter();
  kx::requestQuit(ctx_);
  ASSERT_TRUE(vxtest::Eventually([&] { return !waitsOn(third); }));
  EXPECT_FALSE(third.get());
}

/* Every kind of waiter ends on a moved clock and on quit: a kind these
 * miss would keep its thread asleep past a test's clock or kxStop. */
TEST_F(KxWait, EveryKindOfWaiterEndsOnAMovedClockAndOnQuit) {
  kx::setTestClock(ctx_, kT0);
  auto waitsOn = [](std::future<bool> &f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout; };
  auto waiters = [&] {
    std::vector<std::future<bool>> all;
    for (size_t kind = 0; kind < kx::kWaiterKinds; ++kind) {
      all.push_back(std::async(std::launch::async, [&, kind] {
        return kx::waitWake(ctx_, static_cast<kx::Waiter>(kind), 600'000, [] { return false; });
      }));
    }
    return all;
  };
  auto allEnd = [&](std::vector<std::future<bool>> &all, auto &&poke) {
    return vxtest::Eventually([&] {
      poke();
      return std::none_of(all.begin(), all.end(), waitsOn);
    });
  };

  std::vector<std::future<bool>> moved = waiters();
  msec_t now = kT0;
  ASSERT_TRUE(allEnd(moved, [&] { kx::setTestClock(ctx_, now += 1000); }));

  std::vector<std::future<bool>> quitting = waiters();
  kx::requestQuit(ctx_);
  ASSERT_TRUE(allEnd(quitting, [] {}));
  for (std::future<bool> &f : quitting) EXPECT_FALSE(f.get());
}

}  // namespace
