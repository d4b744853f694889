/*
 * The shared poll: it ends as soon as the awaited state holds, asks once
 * more at the deadline, and a failure says how long it waited.
 */
#include "eventually.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Eventually, EndsSoonAfterAnotherThreadBringsTheStateAbout) {
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(30ms);
    set = true;
  });
  const auto start = Clock::now();
  EXPECT_TRUE(vxtest::Eventually([&] { return set.load(); }, 30s));
  EXPECT_LT(Clock::now() - start, 5s) << "not the whole limit";
  setter.join();
}

TEST(Eventually, FailureSaysHowLongItWaitedAndAsksOnceMoreAtTheDeadline) {
  int calls = 0;
  const auto start = Clock::now();
  const ::testing::AssertionResult result = vxtest::Eventually([&] { return ++calls < 0; }, 120ms);
  EXPECT_GE(Clock::now() - start, 120ms);
  EXPECT_FALSE(result);
  const std::string message = result.message();
  EXPECT_NE(message.find("limit 120 ms"), std::string::npos) << message;
  EXPECT_NE(message.find("asked " + std::to_string(calls) + " times"), std::string::npos) << message;
  EXPECT_GE(calls, 3) << "polled, not asked once";

  /* True only at the last look, after the deadline has passed. */
  const auto deadline = Clock::now() + 50ms;
  EXPECT_TRUE(vxtest::Eventually([&] { return Clock::now() >= deadline; }, 50ms));
}

}  // namespace
