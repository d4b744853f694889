/*
 * The event throttle: a burst runs the handler once, the handler may add
 * events itself, a zero delay runs at once, and destruction drops a
 * pending run. Counts are asserted, never times.
 */
#include "utils.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"

namespace {

using namespace std::chrono_literals;
using vx::utils::GetEventThrottle;

TEST(EventThrottle, ABurstRunsTheHandlerOnceOnAnotherThread) {
  std::atomic<int> runs{0};
  std::atomic<bool> onCaller{false};
  const auto caller = std::this_thread::get_id();
  auto throttle = GetEventThrottle(300ms, [&] {
    if (std::this_thread::get_id() == caller) onCaller = true;
    runs++;
  });
  // Three events from three threads, the last one from here.
  std::thread a([&] { throttle->AddEvent(); });
  std::thread b([&] { throttle->AddEvent(); });
  a.join();
  b.join();
  throttle->AddEvent();
  ASSERT_TRUE(vxtest::Eventually([&] { return runs.load() >= 1; }, 20s));

  // A second burst runs it exactly once more; a stray second run of the
  // first burst would come first on the one timer thread and show here.
  throttle->AddEvent();
  throttle->AddEvent();
  ASSERT_TRUE(vxtest::Eventually([&] { return runs.load() >= 2; }, 20s));
  throttle.reset();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_FALSE(onCaller.load());
}

TEST(EventThrottle, TheHandlerMayAddEventsItself) {
  std::atomic<int> runs{0};
  std::unique_ptr<vx::utils::EventThrottle> throttle;
  throttle = GetEventThrottle(10ms, [&] {
    if (++runs < 3) throttle->AddEvent();  // would deadlock if run under the lock
  });
  throttle->AddEvent();
  ASSERT_TRUE(vxtest::Eventually([&] { return runs.load() >= 3; }, 20s));
  throttle.reset();
  EXPECT_EQ(runs.load(), 3);
}

TEST(EventThrottle, ZeroDelayRunsAtOnceAndDestructionDropsAPendingRun) {
  int now = 0;
  auto immediate = GetEventThrottle(0ns, [&] { now++; });
  immediate->AddEvent();
  immediate->AddEvent();
  EXPECT_EQ(now, 2);

  std::atomic<int> runs{0};
  auto pending = GetEventThrottle(1h, [&] { runs++; });
  pending->AddEvent();
  pending.reset();  // returns at once, never waits out the hour
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
