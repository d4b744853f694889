/*
 * The event entry and the handler registry over a started engine instance:
 * events reach the handler with their text and the registration's user
 * data; events without a key or a handler are traced and dropped;
 * re-registration and Stop retire keys; exceptions stay inside the entry;
 * handlers come and go while several threads raise events.
 */
#include <stdio.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "koravel_fixture.h"
#include "kx_events.h"
#include "vxec.h"

namespace koraveltest {
namespace {

using namespace vx::koravel;

void *asUserData(uint32_t key) { return reinterpret_cast<void *>(static_cast<uintptr_t>(key)); }

/* What one handler saw. */
struct Seen {
  std::mutex mux;
  std::vector<std::tuple<EventField, int64_t, std::string, std::string>> events;  // code, number, text, user data
  void add(EventField code, int64_t number, const std::string &text, const std::any &user) {
    std::lock_guard lock(mux);
    events.emplace_back(code, number, text, std::any_cast<std::string>(user));
  }
  size_t size() {
    std::lock_guard lock(mux);
    return events.size();
  }
  size_t count(int64_t number) {
    std::lock_guard lock(mux);
    return numbered(number, number).size();
  }
  /* The events numbered from `low` to `high`, in order; under `mux`. */
  std::vector<std::tuple<EventField, int64_t, std::string, std::string>> numbered(int64_t low, int64_t high) {
    std::vector<std::tuple<EventField, int64_t, std::string, std::string>> hits;
    for (const auto &ev : events) {
      if (std::get<1>(ev) >= low && std::get<1>(ev) <= high) hits.push_back(ev);
    }
    return hits;
  }
};

class KoravelEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [instance, err] = NewInstance(tmp_ / "conf");
    ASSERT_FALSE(err) << err->Error();
    k_ = std::move(instance);
    ctx_ = kx::settingsGet(k_->Ctx(), nullptr);
  }
  EventHandler recordTo(Seen &seen) {
    return [&seen](EventField code, int64_t number, const std::string &text, const std::any &user) {
      seen.add(code, number, text, user);
    };
  }

  kxtest::TempDir tmp_;
  std::unique_ptr<Koravel> k_;
  settings *ctx_ = nullptr;
};

TEST_F(KoravelEvents, HandlerGetsTheTextAndItsUserDataAndANewRegistrationRetiresTheOldKey) {
  Seen first, second;
  ASSERT_FALSE(k_->SetEventCallback(recordTo(first), std::string("first")));
  const uint32_t oldKey = k_->CbKey();
  ASSERT_NE(oldKey, 0u);
  ASSERT_FALSE(k_->Start());

  // The engine raises events of its own as it starts; ours carry numbers
  // it never uses.
  kx::aevPushText(ctx_, kx::kEventModified, 9001, "Grüße/日本語 ✓.txt");
  kx::aevPushText(ctx_, kx::kEventWsFailure, 9002, nullptr);
  ASSERT_TRUE(vxtest::Eventually([&] { return first.count(9002) == 1; }));
  {
    std::lock_guard lock(first.mux);
    const auto mine = first.numbered(9001, 9002);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0], std::make_tuple(EventModified, int64_t{9001}, std::string("Grüße/日本語 ✓.txt"),
                                       std::string("first")));
    EXPECT_EQ(mine[1], std::make_tuple(EventWsFailure, int64_t{9002}, std::string(), std::string("first")));
  }

  ASSERT_FALSE(k_->SetEventCallback(recordTo(second), std::string("second")));
  EXPECT_NE(k_->CbKey(), oldKey);
  EXPECT_EQ(getCbPtr(oldKey), nullptr) << "the old key is no longer filed";
  ASSERT_NE(getCbPtr(k_->CbKey()), nullptr);
  cEvCb(kx::kEventModified, 9003, "old key", asUserData(oldKey));
  kx::aevPushText(ctx_, kx::kEventModified, 9004, "new key");
  ASSERT_TRUE(vxtest::Eventually([&] { return second.count(9004) == 1; }));
  EXPECT_EQ(first.count(9003) + first.count(9004), 0u) << "events of the old key are dropped";
  std::lock_guard lock(second.mux);
  const auto mine = second.numbered(9003, 9004);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(std::get<2>(mine[0]), "new key");
  EXPECT_EQ(std::get<3>(mine[0]), "second");
}

/* Events without a key, or whose key has no handler, are traced once and
 * dropped; the key is written in lower-case hexadecimal. */
TEST_F(KoravelEvents, EventsWithoutKeyOrHandlerAreTracedAndDropped) {
  Seen seen;
  ASSERT_FALSE(k_->SetEventCallback(recordTo(seen), std::string("mine")));
  const uint32_t key = k_->CbKey();
  const uint32_t empty = addCbPtr(std::make_shared<const Cb>());
  FileLog log(tmp_ / "host.log");
  cEvCb(kx::kEventModified, 5, "no key", nullptr);
  cEvCb(kx::kEventDeleted, -3, nullptr, asUserData(empty));
  ASSERT_FALSE(k_->Stop());
  cEvCb(kx::kEventModified, 7, "after stop", asUserData(key));
  const std::string text = log.text();
  delCbPtr(empty);

  EXPECT_EQ(seen.size(), 0u);
  char hex[16];
  snprintf(hex, sizeof hex, "%x", key);
  char emptyHex[16];
  snprintf(emptyHex, sizeof emptyHex, "%x", empty);
  for (const std::string &line : {std::string("no key for type:232 stuff:5 gStr:no key\n"),
                                  "no callback for type:231 stuff:-3 gStr: key:" + std::string(emptyHex) + "\n",
                                  "no callback for type:232 stuff:7 gStr:after stop key:" + std::string(hex) + "\n"}) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) count++;
    EXPECT_EQ(count, 1u) << line << "\n" << text;
  }
}

TEST(KoravelRegistry, KeysAreNeverZeroAndNeverOneInUse) {
  std::set<uint32_t> keys;
  for (int i = 0; i < 20000; i++) {
    const uint32_t key = addCbPtr(std::make_shared<const Cb>());
    EXPECT_NE(key, 0u);
    EXPECT_TRUE(keys.insert(key).second) << key;
  }
  for (uint32_t key : keys) {
    EXPECT_NE(getCbPtr(key), nullptr);
    delCbPtr(key);
    EXPECT_EQ(getCbPtr(key), nullptr);
  }
  delCbPtr(0);
}

/* A handler that throws leaves the entry normally; the failure is logged
 * and the next event is delivered. */
TEST_F(KoravelEvents, AnExceptionOfAHandlerStaysInsideTheEntry) {
  std::atomic<int> calls{0};
  ASSERT_FALSE(k_->SetEventCallback(
      [&](EventField, int64_t number, const std::string &, const std::any &) {
        calls++;
        if (number == 1) throw std::runtime_error("handler broke");
        if (number == 2) throw 42;
      },
      {}));
  FileLog log(tmp_ / "host.log");
  EXPECT_NO_THROW(cEvCb(kx::kEventError, 1, "direct", asUserData(k_->CbKey())));
  ASSERT_FALSE(k_->Start());
  kx::aevPushText(ctx_, kx::kEventModified, 2, "through the engine");
  kx::aevPushText(ctx_, kx::kEventModified, 3, "after");
  ASSERT_TRUE(vxtest::Eventually([&] { return calls.load() >= 3; }));
  ASSERT_FALSE(k_->Stop());
  const std::string text = log.text();
  EXPECT_NE(text.find("CRIT: koravel::koravelEvCb(events.cc:"), std::string::npos) << text;
  EXPECT_NE(text.find("event handler failed for type:233 stuff:1: handler broke"), std::string::npos) << text;
  EXPECT_NE(text.find("event handler failed for type:232 stuff:2: unknown exception"), std::string::npos) << text;
}

/* Several threads raise events while the main thread files new handlers
 * and another thread churns the registry. Each handler sees only its own
 * user data, handlers may call into the binding, the last handler gets the
 * last event, and nothing is delivered once Stop has returned. */
TEST_F(KoravelEvents, HandlersComeAndGoWhileEventsArriveFromSeveralThreads) {
  std::atomic<int> delivered{0}, mismatched{0};
  std::atomic<int64_t> lastSeenBy{-1};
  auto handlerFor = [&](int generation) {
    return [&, generation](EventField, int64_t number, const std::string &text, const std::any &user) {
      if (std::any_cast<int>(user) != generation) mismatched++;
      if (number < 0) lastSeenBy.store(generation);
      if (number % 50 == 0) k_->GetConfig(ConfigChkSum);  // calls back into the binding
      if (text.starts_with("box/") || text == "last" || text == "while stopping") delivered++;
    };
  };
  ASSERT_FALSE(k_->SetEventCallback(handlerFor(0), 0));
  ASSERT_FALSE(k_->Start());

  constexpr int kProducers = 4, kEach = 300, kGenerations = 40;
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    while (churning.load()) delCbPtr(addCbPtr(std::make_shared<const Cb>()));
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; t++) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) kx::aevPush(ctx_, kx::kEventModified, t * kEach + i, "box/%d", i);
    });
  }
  for (int g = 1; g <= kGenerations; g++) ASSERT_FALSE(k_->SetEventCallback(handlerFor(g), g));
  for (std::thread &p : producers) p.join();
  churning.store(false);
  churn.join();

  kx::aevPush(ctx_, kx::kEventModified, -1, "last");
  ASSERT_TRUE(vxtest::Eventually([&] { return lastSeenBy.load() >= 0; }));
  EXPECT_EQ(lastSeenBy.load(), kGenerations) << "the last event reaches the current handler";
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_LE(delivered.load(), kProducers * kEach + 1);

  for (int i = 0; i < 200; i++) kx::aevPush(ctx_, kx::kEventModified, i + 1, "while stopping");
  ASSERT_FALSE(k_->Stop());
  const int atStop = delivered.load();
  cEvCb(kx::kEventModified, 1, "late", asUserData(static_cast<uint32_t>(kGenerations)));
  EXPECT_EQ(delivered.load(), atStop) << "nothing is delivered after Stop";
}

}  // namespace
}  // namespace koraveltest
