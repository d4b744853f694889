/*
 * Change notifications against the provider emulator's websocket endpoint:
 * the steps of the "ws" thread driven one by one on the test's thread (a
 * NotifyState of the test's own, the engine clock set by hand), and a
 * started engine whose threads register its box and react to a push by
 * another member and to a close that asks for a new subscription, and
 * whose I/O thread, idle, sleeps in poll(2) with no tick and still answers
 * the server, sends what is queued, gives up a silent connection at its
 * ping deadline and ends when the engine stops.
 */
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_clock.h"
#include "kx_events.h"
#include "kx_notify.h"
#include "kx_proto_fixture.h"
#include "kx_pull.h"
#include "kx_settings.h"
#include "kx_ws.h"
#include "kx_wsio.h"
#include "vu_time.h"

namespace {

using vxtest::Eventually;

constexpr int64_t kT0 = 1800000000000;  /* ms */
constexpr const char kBob[] = "bob@vxpeers.test";
constexpr const char kBobCode[] = "BOB-code-5521";
constexpr const char kRecipe[] = "cbc-aes-256|00112233445566778899AABBCCDDEEFF";

/* One line of GET /__control/kxws?format=tsv. */
struct KxwsEvent {
  int conn = 0;
  std::string kind;
  std::string payload;
};

class KxNotifyTest : public kxtest::BoxEndpointTest {
 protected:
  void SetUp() override {
    BoxEndpointTest::SetUp();
    emu_->AddBoxMember(serverId_, kBob, kBobCode, 4);
    emu_->Control("POST", "/__control/kxws", R"({"reset": true})");
    ns_.ctx = ctx_;
    ns_.db = kx::threadDb(ctx_);
  }
  void TearDown() override {
    ns_.providerMap.clear();
    ns_.boxMap.clear();
    /* A test that stopped the engine itself left no instance. */
    if (inst_->get() != nullptr) {
      std::lock_guard lock(ctx_->e->notifyMux);
      ctx_->e->wsioQueue.clear();
    }
    if (started_) inst_->stop();
    started_ = false;
    emu_->SetFaults(R"({"kxws_refuse": null, "kxws_ping_between_fragments": null})");
    BoxEndpointTest::TearDown();
  }

  void at(int64_t seconds) { kx::setTestClock(ctx_, kT0 + seconds * 1000); }

  std::vector<KxwsEvent> wsEvents() {
    std::vector<KxwsEvent> out;
    std::istringstream in(emu_->Control("GET", "/__control/kxws?format=tsv").body);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream cols(line);
      std::string col;
      while (std::getline(cols, col, '\t')) f.push_back(col);
      if (f.size() < 7 || f[0] != "event") continue;
      std::string bytes;
      for (size_t i = 0; f[6] != "-" && i + 1 < f[6].size(); i += 2) {
        bytes += static_cast<char>(std::stoi(f[6].substr(i, 2), nullptr, 16));
      }
      out.push_back({std::stoi(f[1]), f[2], bytes});
    }
    return out;
  }
  /* The connections on which a register message for box `box` (alpha
   * unless told) arrived. */
  std::vector<int> registrations(int64_t box = 1) {
    std::vector<int> conns;
    for (const KxwsEvent &ev : wsEvents()) {
      if (ev.kind == "message" && ev.payload.find("\"register\"") != std::string::npos &&
          ev.payload.find(uids_[box]) != std::string::npos) {
        conns.push_back(ev.conn);
      }
    }
    return conns;
  }

  /* Bob pushes a file record to box alpha through box.php. */
  void bobPushes() {
    const std::string data = "{\"op\": \"push\", \"clientOs\": \"osx\", \"clientVersion\": \"9.1.0\", \"boxId\": " +
                             std::to_string(serverId_) + ", \"email\": \"" + kBob + "\", \"accessCode\": \"" +
                             kBobCode + "\", \"dataType\": \"newFile\", \"name\": \"\", \"cipher\": \"" + kRecipe +
                             "\", \"perms\": 33188, \"folderNodeId\": 0, \"folderId\": 0}";
    vxpeers::FormBody form = vxpeers::BoxForm(data);
    vxpeers::FetchOptions o;
    o.method = "POST";
    o.body = form.body;
    o.content_type = form.content_type;
    vxpeers::Reply reply = vxpeers::Fetch(emu_->boxUrl(), o);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_NE(reply.body.find("\"OK\""), std::string::npos) << reply.body;
  }

  void start() {
    std::string root = tmp_ / "root";
    ASSERT_EQ(vuMkdir((root + "/alpha").c_str(), 0755, true), VXEC_OK);
    ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr), VXEC_OK);
    ASSERT_EQ(kxStart(inst_->get()), VXEC_OK);
    started_ = true;
  }

  /* Plays "wsio" letting go of every connection it was handed. */
  void dropHandedConnections() {
    std::lock_guard lock(ctx_->e->notifyMux);
    for (auto &pc : ctx_->e->wsioQueue) {
      kx::wsClose(pc->con, 0);
      pc->connectedAt.store(0);
      pc->refCnt.fetch_sub(1);
    }
    ctx_->e->wsioQueue.clear();
  }

  std::shared_ptr<kx::providerCon> onlyPc() {
    EXPECT_EQ(ns_.providerMap.size(), 1u);
    return ns_.providerMap.empty() ? nullptr : ns_.providerMap.begin()->second;
  }

  kx::NotifyState ns_;
  bool started_ = false;
};

TEST_F(KxNotifyTest, ARefusedWebsocketPollsTheBoxEveryThreeSecondsAndBacksOff) {
  kx::makePullData(ctx_);
  emu_->SetFaults(R"({"kxws_refuse": true})");
  at(0);
  kx::updateSubs(ns_);
  auto pc = onlyPc();
  ASSERT_NE(pc, nullptr);
  EXPECT_TRUE(pc->hasWsIssues.load());
  EXPECT_EQ(pc->backOff.load(), 1);
  EXPECT_EQ(pc->nextAttempt.load(), kT0 / 1000 + 60);
  EXPECT_EQ(pc->connectedAt.load(), 0);

  auto polled = kx::box2Poll(ns_, *pc);
  ASSERT_NE(polled, nullptr);
  EXPECT_EQ(polled->uid, uids_[1]);
  at(2);
  EXPECT_EQ(kx::box2Poll(ns_, *pc), nullptr);
  at(3);
  EXPECT_NE(kx::box2Poll(ns_, *pc), nullptr);

  /* The poll queues a pull; a second one waits while the box is queued. */
  kx::pullBox(ns_, *polled);
  EXPECT_TRUE(polled->pullQueued);
  kx::pushBoxEvent(ctx_, uids_[1].c_str(), kx::kBoxEvDequeued, 1);
  kx::checkBoxQueue(ns_);
  EXPECT_FALSE(polled->pullQueued);

  /* Each failed reconnection moves the back-off on: 1, 2, 5, 10, 10 minutes. */
  sec_t t = 0;
  for (int32_t want : {2, 5, 10, 10}) {
    t = pc->nextAttempt.load() - kT0 / 1000;
    at(t - 1);
    ctx_->e->updateRequest.store(false);
    kx::box2Poll(ns_, *pc);
    EXPECT_FALSE(ctx_->e->updateRequest.load());
    at(t);
    kx::box2Poll(ns_, *pc);
    EXPECT_TRUE(ctx_->e->updateRequest.load()) << "a reconnection is due while polling";
    kx::updateSubs(ns_);
    EXPECT_EQ(pc->backOff.load(), want);
    EXPECT_EQ(pc->nextAttempt.load(), kT0 / 1000 + t + want * 60);
  }
  /* A successful open ends the back-off and the polling. */
  emu_->SetFaults(R"({"kxws_refuse": null})");
  at(pc->nextAttempt.load() - kT0 / 1000);
  kx::updateSubs(ns_);
  EXPECT_NE(pc->connectedAt.load(), 0);
  EXPECT_EQ(pc->nextAttempt.load(), 0);
  EXPECT_FALSE(pc->hasWsIssues.load());
  dropHandedConnections();
}

TEST_F(KxNotifyTest, EventTwoFiftyComesOnlyAfterFourOpensWithinAnHour) {
  at(0);
  auto reopen = [&](sec_t when) {
    dropHandedConnections();
    at(when);
    kx::updateSubs(ns_);
  };
  kx::updateSubs(ns_);
  auto pc = onlyPc();
  ASSERT_NE(pc, nullptr);
  reopen(10);
  reopen(20);
  EXPECT_EQ(pc->conList.size(), 3u);
  emu_->SetFaults(R"({"kxws_refuse": true})");
  reopen(30);
  EXPECT_TRUE(pc->hasWsIssues.load());
  EXPECT_TRUE(takeEvents(kx::kEventWsFailure).empty()) << "three opens";

  emu_->SetFaults(R"({"kxws_refuse": null})");
  reopen(30 + 60);
  EXPECT_EQ(pc->conList.size(), 4u);
  emu_->SetFaults(R"({"kxws_refuse": true})");
  reopen(100);
  std::vector<kx::AppEvent> events = takeEvents(kx::kEventWsFailure);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, urlSl_ + "kxws");

  /* An hour after the first opens they no longer count. */
  reopen(100 + 3600 + 60);
  EXPECT_TRUE(takeEvents(kx::kEventWsFailure).empty());
}

TEST_F(KxNotifyTest, AnUpdateQueuesAPullOnlyAboveTheLastPulledIds) {
  kx::makePullData(ctx_);
  at(0);
  kx::updateSubs(ns_);
  auto pc = onlyPc();
  ASSERT_NE(pc, nullptr);
  auto bs = ns_.boxMap.at(uids_[1]);
  kx::setPullId(ctx_, 1, kx::kPullEvents, 1, 5);
  auto update = [&](const std::string &text) {
    return kx::parseWsJson(pc.get(), text, [&](const kx::wsResponse &r) { kx::parseTraffic(ns_, r); });
  };
  const std::string u = "\"" + uids_[1] + "\"";
  /* The answer to the register confirms the box on this open. */
  bs->lastRequest.store(kx::kWmRegister);
  EXPECT_EQ(update("{\"uid\":" + u + ",\"events\":[5]}"), 1);
  EXPECT_FALSE(bs->pullQueued);
  EXPECT_TRUE(kx::isSubscribed(*bs));
  EXPECT_EQ(bs->lastPullCompleted, kT0 / 1000);
  /* Mend: the list of the first object is not read again with the second. */
  EXPECT_EQ(update("{\"uid\":" + u + ",\"events\":[5]}{\"uid\":" + u + ",\"files\":[]}"), 2);
  EXPECT_FALSE(bs->pullQueued);
  EXPECT_EQ(update("{\"uid\":" + u + ",\"events\":[6]}"), 1);
  EXPECT_TRUE(bs->pullQueued);
  /* An update for a box this engine does not have changes nothing. */
  EXPECT_EQ(update(R"({"uid":"ybndrfg8ejkmcpqxot1uwisza345h769","events":[99]})"), 1);

  /* A status answering a register refuses the box: invalid, pulled. */
  kx::pushBoxEvent(ctx_, uids_[1].c_str(), kx::kBoxEvDequeued, 1);
  bs->lastRequest.store(kx::kWmRegister);
  EXPECT_EQ(update("{\"uid\":" + u + ",\"status\":\"ok\"}"), 1);
  EXPECT_TRUE(bs->isInvalid);
  EXPECT_TRUE(bs->pullQueued);
  dropHandedConnections();
}

TEST_F(KxNotifyTest, AStartedEngineRegistersAndAPushByAnotherMemberQueuesAPull) {
  /* Every notification arrives in two fragments with a ping between them. */
  emu_->SetFaults(R"({"kxws_ping_between_fragments": "between"})");
  kxtest::LogCapture log(VU_LOG_VERB);
  start();
  ASSERT_TRUE(Eventually([&] { return !registrations().empty(); })) << "no register message";
  const std::string queued = "queuing uid: " + uids_[1];
  const std::string parsed = "start uid: " + uids_[1];
  ASSERT_TRUE(Eventually([&] { return log.has(parsed); })) << "the registration's update was not read";
  auto count = [&](const std::string &part) {
    size_t n = 0;
    for (const std::string &line : log.lines()) n += line.find(part) != std::string::npos;
    return n;
  };
  const size_t before = count(parsed);
  const size_t queuedBefore = count(queued);
  /* The pull thread took the box (a stand-in when it has not yet). */
  kx::pushBoxEvent(ctx_, uids_[1].c_str(), kx::kBoxEvDequeued, 1);
  const int64_t pushed = static_cast<int64_t>(vuTimeMs());
  bobPushes();
  ASSERT_TRUE(Eventually([&] { return count(parsed) > before; })) << "no update after the push";
  /* A pull that began after the push (the start's own, on a slow machine)
   * has the record already: the update then rightly queues nothing. */
  EXPECT_TRUE(Eventually([&] { return count(queued) > queuedBefore || kx::pulledSince(ctx_, uids_[1], pushed); }))
      << "no pull queued";
  EXPECT_FALSE(log.has(kxtest::kAccessCode)) << "the register message reached the log";
}

TEST_F(KxNotifyTest, ACloseAskingForANewSubscriptionReRegistersWithoutBackOff) {
  /* The engine clock stands still: a back-off would never end. */
  at(0);
  start();
  ASSERT_TRUE(Eventually([&] { return !registrations().empty(); }));
  const int first = registrations().front();
  emu_->Control("POST", "/__control/kxws",
                "{\"connection\": " + std::to_string(first) +
                    R"(, "close": {"code": 1000, "reason": "{\"status\":\"invalid\"}"}})");
  EXPECT_TRUE(Eventually([&] {
    for (int conn : registrations()) {
      if (conn != first) return true;
    }
    return false;
  })) << "no registration on a new connection";
}

/* The system call the engine thread named `name` is in, with its third
 * argument (for poll(2) the time-out in ms), from /proc; none when no such
 * thread runs. */
struct ThreadCall {
  long number = -1;
  long long third = 0;
};
std::optional<ThreadCall> threadCall(const std::string &name) {
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) return std::nullopt;
  std::optional<ThreadCall> found;
  while (dirent *entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string at = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(at + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream in(at + "/syscall");
    std::string number, first, second, third;
    if (!(in >> number >> first >> second >> third) || number == "running") continue;
    found = ThreadCall{std::stol(number), static_cast<long long>(std::stoull(third, nullptr, 16))};
  }
  closedir(dir);
  return found;
}

/* "wsio" waits in poll(2) (system call 7) with no time-out or one longer
 * than any tick. */
bool wsioSleeps() {
  const std::optional<ThreadCall> call = threadCall("wsio");
  if (!call || call->number != 7) return false;
  const int timeoutMs = static_cast<int>(call->third);
  return timeoutMs < 0 || timeoutMs > 1000;
}

TEST_F(KxNotifyTest, AnIdleIoThreadSleepsWithoutATickAndWakesForTheServerAQueuedMessageAndQuit) {
  /* The engine clock stands still: only a wake ends the I/O thread's wait. */
  at(0);
  kxtest::LogCapture log(VU_LOG_WARN);
  start();
  ASSERT_TRUE(Eventually([&] { return !registrations().empty(); })) << "no register message";
  const int conn = registrations().front();
  EXPECT_TRUE(Eventually(wsioSleeps)) << "the idle I/O thread does not sleep in poll";

  /* A ping of the server is answered. */
  emu_->Control("POST", "/__control/kxws",
                "{\"connection\": " + std::to_string(conn) + R"(, "send": [{"op": "ping", "text": "abc"}]})");
  EXPECT_TRUE(Eventually([&] {
    for (const KxwsEvent &ev : wsEvents()) {
      if (ev.conn == conn && ev.kind == "pong" && ev.payload == "abc") return true;
    }
    return false;
  })) << "no pong";

  /* A box added meanwhile is registered on the open connection. */
  ASSERT_TRUE(Eventually(wsioSleeps));
  addBox(2, "beta", urlSl_, emu_->AddBox(email_, kxtest::kAccessCode, "beta"), 5);
  kx::requestSubscriptionUpdate(ctx_);
  EXPECT_TRUE(Eventually([&] { return registrations(2) == std::vector<int>{conn}; }))
      << "the queued register message was not sent";

  ASSERT_TRUE(Eventually(wsioSleeps));
  inst_->stop();
  started_ = false;
  EXPECT_FALSE(log.has("thread timed out")) << log.text();
}

TEST_F(KxNotifyTest, UnderTheTimeScaleASilentConnectionIsGivenUpAtItsPingDeadline) {
  /* 250 engine seconds without a frame (the emulator never pings by itself)
   * pass in a quarter of a second; the back-off's minute in 60 ms. The
   * first connection also carries the notice of the box root folder's post,
   * which wakes the I/O thread by itself; after the second open's answer
   * nothing comes, and only the deadline can end the wait. */
  kx::setTimeScale(ctx_, 1000);
  start();
  EXPECT_TRUE(Eventually([&] {
    std::vector<int> conns = registrations();
    std::sort(conns.begin(), conns.end());
    return std::unique(conns.begin(), conns.end()) - conns.begin() >= 3;
  })) << "a silent connection was not given up at its ping deadline and reopened";
}

}  // namespace
