/*
 * The notification message parser on texts, and the I/O thread's frame
 * callback on frame sequences (no network: the frames are handed in as the
 * websocket client would deliver them).
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx_notify.h"
#include "kx_ws.h"
#include "kx_wsio.h"

namespace {

/* An object as the end-of-object handler saw it. */
struct Seen {
  std::string uid;
  int type;
  int status;
  std::vector<int64_t> events, files, users, versions;
  bool hasEvents, hasVersions;
};

std::vector<Seen> parse(const std::string &text) {
  std::vector<Seen> seen;
  const int handed = kx::parseWsJson(nullptr, text, [&](const kx::wsResponse &r) {
    seen.push_back(Seen{r.uid, r.type, r.status, r.events.value_or(std::vector<int64_t>{}),
                        r.files.value_or(std::vector<int64_t>{}), r.users.value_or(std::vector<int64_t>{}),
                        r.versions.value_or(std::vector<int64_t>{}), r.events.has_value(), r.versions.has_value()});
  });
  EXPECT_EQ(handed, static_cast<int>(seen.size()));
  return seen;
}

TEST(KxWsParser, ObjectsOfOneTextStartEmpty) {
  /* The second object names neither uid nor lists: nothing of the first
   * carries over to it. */
  auto seen = parse(R"({"uid":"a","events":[5,6],"versions":[9]} {"files":[3]})");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uid, "a");
  EXPECT_EQ(seen[0].events, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(seen[0].type, kx::rtUpdate);
  EXPECT_EQ(seen[1].uid, "");
  EXPECT_FALSE(seen[1].hasEvents);
  EXPECT_FALSE(seen[1].hasVersions);
  EXPECT_EQ(seen[1].files, (std::vector<int64_t>{3}));

  seen = parse(R"({"uid":"a","status":"ok"}{"uid":"b","users":[]})");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, kx::rtStatus);
  EXPECT_EQ(seen[0].status, kx::rsOk);
  EXPECT_EQ(seen[1].type, kx::rtUpdate); /* the type does not carry over either */
  EXPECT_EQ(seen[1].status, kx::rsNone);

  seen = parse(R"({"uid":"c","status":"invalid"} {"uid":"d","status":"what"})");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, kx::rsInvalid);
  EXPECT_EQ(seen[1].status, kx::rsError);
}

TEST(KxWsParser, InvalidObjectsAndWhatFollowsAreIgnored) {
  const struct {
    const char *text;
    size_t handed;
  } cases[] = {
      {R"({"uid":"u","status":"ok","events":[1]})", 0},  /* status and update mixed */
      {R"({"uid":"u","other":1} {"uid":"v"})", 0},         /* a key outside the protocol */
      {R"({"uid":"v"} {"uid":"u","x":[1]} {"uid":"w"})", 1}, /* the first stays */
      {R"({"uid":"u","events":[[1]]})", 0},
      {R"({"uid":"u","events":[1.5]})", 0},
      {R"({"uid":"u","events":["1"]})", 0},
      {R"({"uid":"u","events":{"a":1}})", 0},
      {R"({"uid":7})", 0},
      {R"({"uid":"u","events":[1])", 0}, /* cut short */
      {"not json", 0},
      /* JSON that is not an object */
      {"[1,2]", 0},
      {R"([{"uid":"u"}])", 0},
      {R"("text")", 0},
      {"42", 0},
      {"", 0},
      /* null, booleans and fractions outside the lists are ignored */
      {R"({"uid":"u","users":[1],"status2":null})", 0},
      {R"(5 {"uid":"u","files":[2]})", 1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(parse(c.text).size(), c.handed) << c.text;
  }
  /* Invalid UTF-8 in a string is a parse error. */
  EXPECT_TRUE(parse(std::string("{\"uid\":\"\xff\xfe\"}")).empty());
}

/* A connection state that is not connected to anything; frames are handed
 * to wsioCb directly. */
class KxWsioFrames : public ::testing::Test {
 protected:
  void SetUp() override { pc_.connectedAt.store(100); }
  void frame(const std::string &payload, int opcode, bool fin) {
    kx::wsioCb(payload.data(), payload.size(), opcode, fin, &pc_);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(pc_.qMux);
    return {pc_.wsin.begin(), pc_.wsin.end()};
  }
  kx::providerCon pc_;
};

TEST_F(KxWsioFrames, APingBetweenFragmentsIsNoPartOfTheMessage) {
  frame(R"({"uid":"u",)", kx::kWsText, false);
  frame("between", kx::kWsPing, true);
  frame(R"("files":)", kx::kWsContinuation, false);
  frame("", kx::kWsPong, true);
  EXPECT_TRUE(messages().empty());
  frame("[4]}", kx::kWsContinuation, true);
  ASSERT_EQ(messages(), (std::vector<std::string>{R"({"uid":"u","files":[4]})"}));
  EXPECT_EQ(pc_.frameNo.load(), 0);
  /* ... so the message parses. */
  EXPECT_EQ(parse(messages()[0]).size(), 1u);
  /* A ping on its own queues nothing. */
  frame("x", kx::kWsPing, true);
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(KxWsioFrames, ACloseWhileAssemblingQueuesThePartAndEndsTheConnection) {
  frame("one", kx::kWsText, true);
  frame("tw", kx::kWsText, false);
  frame("o", kx::kWsContinuation, false);
  frame("", kx::kWsClose, true);
  EXPECT_EQ(messages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(pc_.connectedAt.load(), 0);
  EXPECT_EQ(pc_.frameNo.load(), 0);
  /* A broken connection is reported as a close without data. */
  pc_.connectedAt.store(200);
  kx::wsioCb(nullptr, 0, kx::kWsClose, true, &pc_);
  EXPECT_EQ(pc_.connectedAt.load(), 0);
}

}  // namespace
