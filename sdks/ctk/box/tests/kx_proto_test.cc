/*
 * The box protocol client against the provider emulator's box endpoint:
 * the common fields, the reply checks (first byte, JSON, provider version,
 * status), the effect of each failure code on the box and the host, the
 * provider version map and its table, and the recipe.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "errors.h"
#include "kx_boxerrors.h"
#include "kx_boxops.h"
#include "kx_clock.h"
#include "kx_events.h"
#include "kx_proto.h"
#include "kx_proto_fixture.h"
#include "kx_reply.h"
#include "kx_services.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "tk_misc.h"
#include "vu_file.h"

using kxtest::BoxEndpointTest;
using kxtest::kAccessCode;
using kxtest::kBoxKey;

namespace {

// Adds to the endpoint fixture what its tests share: they set a fault on the emulator, send
// eventRequest() through post(), then compare the result code, the queued warnings and the
// database rows of box 1. A test that needs another box or another URL calls kx::postToBox itself.
class KxProto : public BoxEndpointTest {
 protected:
  /* A request the endpoint accepts: an event about subject 1. */
  std::string eventRequest(int64_t id = 1) {
    auto box = creds(id);
    vu::UniqueJson json(vuJsonStart(true));
    // getPostObj comes first because it writes the common fields; the event's own fields follow
    // them in the text.
    EXPECT_EQ(kx::getPostObj(ctx_, json.get(), box.get(), "push"), VXEC_OK);
    vuJsonSetKeyStr(json.get(), "dataType", "event");
    vuJsonSetKeyInt(json.get(), "type", 4);
    vuJsonSetKeyInt(json.get(), "subjectNodeId", 1);
    vuJsonSetKeyInt(json.get(), "subjectId", 1);
    vuJsonSetKeyStr(json.get(), "detail1", "");
    vuJsonSetKeyStr(json.get(), "detail2", "256");
    const char *text = nullptr;
    EXPECT_EQ(vuJsonWrite(json.get(), &text), VXEC_OK);
    // The std::string is made from the text while json is still alive, so the result does not
    // depend on the object's lifetime.
    return text;
  }
  // Posts as box 1 with role 5, the owner's role in the tables below, where 4 is a member's. The
  // result is null when the reply is refused, and the reason then comes back only through code.
  vu::UniqueJson post(int32_t *code) {
    return kx::postToBox(ctx_, uids_[1].c_str(), 1, 5, urlSl_.c_str(), eventRequest().c_str(), nullptr, code);
  }
  /* The warnings (234) queued, as code and text. */
  std::vector<std::pair<int64_t, std::string>> warnings() {
    // Reading takes the events off the queue, so a second call shows only what was queued since.
    // The test of held boxes relies on this to prove that a warning is not repeated.
    std::vector<std::pair<int64_t, std::string>> found;
    for (const kx::AppEvent &ev : takeEvents(kx::kEventWarning)) found.emplace_back(ev.stuff, ev.text);
    return found;
  }
};

TEST_F(KxProto, RecipesAreFreshAndEncryptedFieldsDecryptWithTheBoxKey) {
  std::string iv;
  const std::string recipe = kx::getBoxCipher(&iv);
  ASSERT_EQ(recipe.size(), kx::kBoxCipherLength);
  // The recipe is the cipher's name, a "|" and the IV. The name has 11 characters, so with the
  // separator the IV starts at offset 12.
  EXPECT_EQ(recipe.substr(0, 12), "cbc-aes-256|");
  EXPECT_EQ(recipe.substr(12), iv);
  EXPECT_EQ(iv.find_first_not_of("0123456789ABCDEF"), std::string::npos) << iv;
  EXPECT_NE(kx::getBoxCipher(), recipe) << "every request makes a new one";

  std::string cipher;
  // The text has characters of more than one byte, so the round trip also shows that UTF-8 comes
  // back byte for byte.
  ASSERT_EQ(kx::encryptField(kBoxKey, iv, "docs/Straße ü.txt", &cipher), VXEC_OK);
  char *plain = nullptr;
  // The decrypted text is allocated for the caller, who releases it with free; each decryption
  // here has its own.
  ASSERT_EQ(tkDecryptString("cbc-aes-256", cipher.c_str(), kBoxKey, iv.c_str(), &plain), VXEC_OK);
  EXPECT_STREQ(plain, "docs/Straße ü.txt");
  free(plain);
  // cipher still holds the previous result here, so the comparison below also proves that an empty
  // field overwrites the output instead of leaving it alone.
  ASSERT_EQ(kx::encryptField(kBoxKey, iv, "", &cipher), VXEC_OK);
  EXPECT_EQ(cipher, "") << "an empty field is sent empty, not encrypted";
  ASSERT_EQ(kx::encryptField(kBoxKey, iv, " ", &cipher), VXEC_OK);
  ASSERT_EQ(tkDecryptString("cbc-aes-256", cipher.c_str(), kBoxKey, iv.c_str(), &plain), VXEC_OK);
  EXPECT_STREQ(plain, " ") << "a blank is a value";
  free(plain);
}

TEST_F(KxProto, CommonFieldsAreWrittenFirstInOrder) {
  auto box = creds();
  vu::UniqueJson json(vuJsonStart(true));
  ASSERT_EQ(kx::getPostObj(ctx_, json.get(), box.get(), "requestFile"), VXEC_OK);
  const char *text = nullptr;
  ASSERT_EQ(vuJsonWrite(json.get(), &text), VXEC_OK);
  // The whole text is compared, so a moved, added or missing field fails. The boxId is the
  // provider's id of the box, not the local id 1.
  EXPECT_EQ(std::string(text), std::string(R"({"op":"requestFile","clientOs":"osx","clientVersion":")") +
                                   ctx_->tk.appVersion + R"(","boxId":)" + std::to_string(serverId_) +
                                   R"(,"email":")" + email_ + R"(","accessCode":")" + kAccessCode + R"("})");
}

/* Every reply passes the same checks; a refused reply keeps the box and its
 * data, and no log line carries the access code. */
TEST_F(KxProto, RepliesAreCheckedInOrder) {
  // Each row gives the fault to set, the code expected from the post and the warning expected with
  // it. Versions compare by number, part by part: 5.10.0 passes because 10 is above 2, although as
  // text it sorts before 5.2.0, while 5.1.9 fails on 1 below 2.
  const struct {
    const char *what;
    const char *faults;
    int32_t rc;
    int64_t warning; /* code of the 234 raised, 0 for none */
  } cases[] = {
      {"5.2.0 answers OK", R"({"box_version": "5.2.0"})", VXEC_OK, 0},
      {"5.10.0 is above 5.2.0", R"({"box_version": "5.10.0"})", VXEC_OK, 0},
      {"5.1.9 is too old even with OK", R"({"box_version": "5.1.9"})", VXEC_PROVIDER_OUTDATED, 320},
      {"no version at all", R"({"box_version": false})", VXEC_PROVIDER_OUTDATED, 320},
      {"white space before the object", R"({"box_reply_prefix": " "})", VXEC_PROTOCOL_ERROR, 0},
      {"not JSON", R"({"box_fail": {"body": "{not json"}})", VXEC_PROTOCOL_ERROR, 0},
      {"no JSON object", R"({"box_fail": {"body": "[1]"}})", VXEC_PROTOCOL_ERROR, 0},
      {"ERROR without a code", R"({"box_fail": {"code": null}})", VXEC_PROTOCOL_ERROR, 0},
      {"an unknown code", R"({"box_fail": 334})", 334, 0},
      {"another unknown code", R"({"box_fail": 335})", 335, 0},
      {"not found", R"({"box_fail": 60})", VXEC_FILE_NOT_FOUND, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The reset and the emptied event queue keep a case from seeing the faults or warnings of the
    // one before it.
    emu_->Reset();
    emu_->SetBoxFaults(c.faults);
    takeEvents();
    kxtest::LogCapture log(VU_LOG_VERB);
    // No case expects -1, so a post that never sets its code fails the comparison.
    int32_t rc = -1;
    vu::UniqueJson reply = post(&rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(reply != nullptr, c.rc == VXEC_OK);
    const auto warned = warnings();
    if (c.warning == 0) {
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].first, c.warning);
      EXPECT_NE(warned[0].second.find(R"("boxname":"alpha")"), std::string::npos) << warned[0].second;
      EXPECT_NE(warned[0].second.find(R"("minProviderVersion":"5.2.0")"), std::string::npos);
      EXPECT_NE(warned[0].second.find(R"("providerUrl":")" + urlSl_ + "\""), std::string::npos);
    }
    EXPECT_FALSE(log.has(kAccessCode)) << "the request is logged without its access code";
    // Selects the protocol errors whose description lacks the word "code": the white space, the
    // broken JSON and the array. "ERROR without a code" is left out by its wording, so rewording a
    // description can change what is checked.
    if (c.rc == VXEC_PROTOCOL_ERROR && strstr(c.what, "code") == nullptr) {
      EXPECT_TRUE(log.has(R"("accessCode":"***")")) << "the unusable reply is logged with its request";
    }
    EXPECT_EQ(dbText("select state from boxes where id = 1"), "0") << "the box is kept as it was";
  }
}

/* A box request that gets no answer is logged once, where the provider's
 * state is decided, with the transport's reason, which also stays for the
 * caller; the plain post (the migration's) only leaves that reason. */
TEST_F(KxProto, ARequestWithoutAnAnswerIsLoggedOnceWithItsReason) {
  /* A loopback port nobody listens on. */
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  // The zeroed address has port 0, which lets the system choose a free port at bind. getsockname
  // reads the chosen number back, and after the close a connection to it finds no listener.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  close(sock);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  const std::string request = eventRequest();
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "postToBox");
    kxtest::LogCapture log(VU_LOG_WARN);
    tkClearError();
    int32_t rc = -1;
    if (plain) {
      rc = kx::postToBoxPlain(ctx_, dead.c_str(), request.c_str(), nullptr);
    } else {
      kx::postToBox(ctx_, uids_[1].c_str(), 1, 5, dead.c_str(), request.c_str(), nullptr, &rc);
    }
    EXPECT_EQ(rc, VXEC_NO_INTERNET);
    // Copied at once, since a later call on this thread may replace the error text, and the log
    // line is compared with it below.
    const std::string reason = ytkLastError();
    EXPECT_FALSE(reason.empty());
    int lines = 0;
    for (const std::string &line : log.lines()) {
      // Only lines that name the dead address count, so an unrelated warning captured meanwhile
      // does not disturb the number.
      if (line.find(dead) == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find("failed to get response from " + dead + "box.php. Ec: 58: " + reason), std::string::npos)
          << line;
    }
    EXPECT_EQ(lines, plain ? 0 : 1) << log.text();
  }
}

/* The plain post (the migration's) decides nothing itself: a provider too
 * old is answered with its reason in the thread's error text, no line. */
TEST_F(KxProto, ThePlainPostLeavesTheReasonOfAnOldProviderUnlogged) {
  emu_->SetBoxFaults(R"({"box_version": "5.1.9"})");
  kxtest::LogCapture log(VU_LOG_WARN);
  // Cleared first, so that the reason found afterwards can only come from this post.
  tkClearError();
  EXPECT_EQ(kx::postToBoxPlain(ctx_, urlSl_.c_str(), eventRequest().c_str(), nullptr), VXEC_PROVIDER_OUTDATED);
  EXPECT_NE(std::string(ytkLastError()).find("reports version '5.1.9', below 5.2.0"), std::string::npos)
      << ytkLastError();
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(KxProto, TheReportedVersionIsNotedForTheProviderAndItsBoxes) {
  // Box 2 shares the provider's URL with box 1 and box 3 has another. Only box 1 posts, so the
  // version in the row of box 2 shows that it is noted by URL, and the empty one of box 3 that it
  // goes no further.
  addBox(2, "beta", urlSl_, serverId_ + 1000, 4);
  addBox(3, "elsewhere", "https://other.example/", 5, 5);
  emu_->SetBoxFaults(R"({"box_version": "5.3.1"})");
  int32_t rc = -1;
  post(&rc);
  ASSERT_EQ(rc, VXEC_OK);
  EXPECT_EQ(dbText("select group_concat(providerVersion) from boxes where providerUrl = '" + urlSl_ + "'"),
            "5.3.1,5.3.1");
  EXPECT_EQ(dbText("select providerVersion from boxes where id = 3"), "");
  EXPECT_EQ(kx::getProviderVersion(ctx_, urlSl_), "5.3.1");

  /* An empty version forgets the map's entry only; the table answers then. */
  kx::noteProviderVersion(ctx_, urlSl_.c_str(), "");
  kx::dbExec(kx::threadDb(ctx_), {"update boxes set providerVersion = '5.4' where id = 2"});
  EXPECT_EQ(dbText("select providerVersion from boxes where id = 1"), "5.3.1");
  // The rows of boxes 1 and 2 now differ for the same URL, 5.3.1 against 5.4. Which row answers is
  // not fixed, so both values are accepted; an empty result would mean that the table was not
  // asked.
  const std::string fromTable = kx::getProviderVersion(ctx_, urlSl_);
  EXPECT_TRUE(fromTable == "5.3.1" || fromTable == "5.4") << fromTable;
  EXPECT_EQ(kx::getProviderVersion(ctx_, "https://unknown.example/"), "");
}

/* The effect of each failure code a box request can get. */
TEST_F(KxProto, FailureCodesHaveTheirEffects) {
  // code is what the provider answers and rc what the caller gets. They differ only for
  // VXEC_KORAVEL_FULL: the post counts as done, the reply is handed over although its status is
  // ERROR, and the user is warned.
  const struct {
    int32_t code;
    int32_t rc;
    int64_t warning;
    bool reply;
  } cases[] = {
      {VXEC_OUTDATED_CLIENT, VXEC_OUTDATED_CLIENT, VXEC_OUTDATED_CLIENT, false},
      {VXEC_KORAVEL_FULL, VXEC_OK, VXEC_KORAVEL_FULL, true},
      {334, 334, 0, false},
      {335, 335, 0, false},
      {VXEC_FILE_NOT_FOUND, VXEC_FILE_NOT_FOUND, 0, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    emu_->Reset();
    emu_->SetBoxFaults(R"({"box_fail": )" + std::to_string(c.code) + "}");
    takeEvents();
    int32_t rc = -1;
    vu::UniqueJson reply = post(&rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(reply != nullptr, c.reply);
    if (reply != nullptr) {
      int32_t status = VXEC_OK;
      EXPECT_STREQ(vuJsonKeyStr(reply.get(), "status", &status), "ERROR") << "47 hands over the failed reply";
    }
    const auto warned = warnings();
    // Asserted rather than expected, because the checks below read warned[0].
    ASSERT_EQ(warned.size(), c.warning == 0 ? 0u : 1u);
    if (c.warning == VXEC_KORAVEL_FULL) {
      EXPECT_EQ(warned[0].second, R"({"boxname":"alpha"})");
    }
    if (c.warning == VXEC_OUTDATED_CLIENT) {
      /* The message and description of 4 from the English table. */
      ASSERT_NE(errorMsg_en(4), nullptr);
      ASSERT_NE(errorDesc_en(4), nullptr);
      ASSERT_STRNE(errorMsg_en(4), "");
      EXPECT_EQ(warned[0].second, std::string(errorMsg_en(4)) + "\n\n" + errorDesc_en(4));
    }
    // One query covers both ways a box could be harmed: a removed row and a changed state would
    // each give 0.
    EXPECT_EQ(dbText("select count(*) from boxes where id = 1 and state = 0"), "1");
  }
}

// The box gets something of each kind first: a user's file in its folder, a row in files and a
// cache directory. After the refusal the rows and the cache must be gone and the user's file
// unchanged.
TEST_F(KxProto, RefusedCredentialsRemoveTheBoxButKeepTheUsersFiles) {
  const std::string folder = ctx_->e->boxRoot.empty() ? tmp_ / "root/alpha" : ctx_->e->boxRoot + "/alpha";
  ASSERT_EQ(vuMkdir(folder.c_str(), 0755, true), VXEC_OK);
  kxtest::writeFile(folder + "/unposted.txt", "work in progress");
  kx::dbExec(kx::threadDb(ctx_), {"insert into files (folderId, boxId, name, perms) values (0, 1, 'x', 0)"});
  const std::string cache = ctx_->e->cacheDir + "/" + uids_[1];
  ASSERT_EQ(vuMkdir(cache.c_str(), 0755, true), VXEC_OK);

  emu_->SetBoxFaults(R"({"box_fail": 10})");
  int32_t rc = -1;
  EXPECT_EQ(post(&rc), nullptr);
  EXPECT_EQ(rc, VXEC_INVALID_CREDENTIALS);
  EXPECT_EQ(kxtest::readFile(folder + "/unposted.txt"), "work in progress");
  EXPECT_EQ(dbText("select count(*) from boxes"), "0");
  EXPECT_EQ(dbText("select count(*) from files where boxId = 1"), "0");
  EXPECT_FALSE(vuIsDir(cache.c_str())) << "the cache is the engine's, not the user's";
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 1u);
  // The two codes differ on purpose of the check: the caller gets VXEC_INVALID_CREDENTIALS, while
  // the warning carries VXEC_INVALID_BOX_CREDENTIALS with the box's name.
  EXPECT_EQ(warned[0].first, VXEC_INVALID_BOX_CREDENTIALS);
  EXPECT_EQ(warned[0].second, R"({"boxname":"alpha"})");
}

/* Code 11 refuses a box's credentials, as some providers refuse a revoked
 * member: a member's box goes as with 10 (files kept, warning 319, the
 * invitation entry kept) once its refusals in a row have lasted, never for
 * a run cut by another answer, too short or too brief, or broken by a long
 * silence; at once when its own record was revoked already. */
TEST_F(KxProto, LastingRefusalsOfAMembersCredentialsRemoveItsBox) {
  // Static because the lambda below captures nothing and so could not reach a local vector. It
  // outlives the test, hence the clear before use.
  static std::vector<std::string> dropped;
  dropped.clear();
  kx::setBoxInviteDeleter([](settings *, const boxCreds *box) {
    dropped.emplace_back(box->name);
    return int32_t{VXEC_OK};
  });
  const std::string root = tmp_ / "root";
  ASSERT_EQ(vuMkdir(root.c_str(), 0755, true), VXEC_OK);
  ASSERT_EQ(kx::setConfig(ctx_, kx::confField(KXB_conf_BoxRoot), root.c_str(), nullptr), VXEC_OK);
  constexpr int kLost = -1; /* the connection closes unanswered (the retry too) */
  // No step index reaches this value, so for a kept box both comparisons with removedAt below stay
  // false at every step.
  constexpr size_t kKept = SIZE_MAX;
  struct Step {
    sec_t at;     /* engine seconds into the case */
    int32_t code; /* the provider's refusal, 0: the request goes through */
  };
  // Removal takes at least three refusals in one run that lasts 120 seconds: 0, 60, 120 removes at
  // step 2, while five refusals up to 119 and two that are 300 apart do not. After the success at
  // 90 the run restarts at 120 and spans only 80 by 200. The silence from 60 to 700 also starts a
  // new run. The lost answer at 60 neither counts nor breaks the run, so 0, 100, 130 removes at
  // step 3.
  const struct {
    const char *what;
    bool ownRevoked;
    std::vector<Step> steps;
    size_t removedAt; /* the step that removes the box */
  } cases[] = {
      {"one refusal", false, {{0, 11}}, kKept},
      {"many, but within the span", false, {{0, 11}, {30, 11}, {60, 11}, {90, 11}, {119, 11}}, kKept},
      {"two over the span", false, {{0, 11}, {300, 11}}, kKept},
      {"three over the span", false, {{0, 11}, {60, 11}, {120, 11}}, 2},
      {"a success ends the run", false, {{0, 11}, {60, 11}, {90, 0}, {120, 11}, {200, 11}}, kKept},
      {"another answer ends the run", false, {{0, 11}, {60, 11}, {90, 60}, {120, 11}, {200, 11}}, kKept},
      {"a long silence begins a new run", false, {{0, 11}, {60, 11}, {700, 11}, {760, 11}}, kKept},
      {"a lost answer is no answer", false, {{0, 11}, {60, kLost}, {100, 11}, {130, 11}}, 3},
      {"its own record revoked already", true, {{0, 11}}, 0},
  };
  int64_t id = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ++id;
    const std::string name = "member" + std::to_string(id);
    // The emulator's AddBox returns the provider's id, which the local row stores; role 4 makes
    // the user a member.
    addBox(id, name, urlSl_, emu_->AddBox(email_, kAccessCode, name), 4);
    const std::string folder = root + "/" + name;
    ASSERT_EQ(vuMkdir(folder.c_str(), 0755, true), VXEC_OK);
    kxtest::writeFile(folder + "/mine.txt", "my work");
    // Built once before the steps, so that posting does not depend on a row that a step may
    // remove.
    const std::string request = eventRequest(id);
    // Role 0 in the user's own record marks it as revoked; the first refusal is then enough.
    if (c.ownRevoked) {
      kx::dbExec(kx::threadDb(ctx_), {"update users set roleId = 0 where boxId = " + std::to_string(id) +
                                      " and email = '" + email_ + "'"});
    }
    takeEvents();
    /* Far from every other case: their runs are over. */
    const msec_t base = (1'800'000'000 + id * 100'000) * 1000LL;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step &step = c.steps[i];
      // The clock takes milliseconds. For id 11 the step at 60 seconds is 1,801,100,060,000; the
      // next id starts 100,000 seconds after this one's start, far beyond the silence that ends a
      // run.
      kx::setTestClock(ctx_, base + step.at * 1000);
      emu_->SetBoxFaults(step.code == 0       ? R"({"box_fail": null})"
                         : step.code == kLost ? R"({"box_fail": {"drop": "close", "count": 2}})"
                                              : R"({"box_fail": )" + std::to_string(step.code) + "}");
      int32_t rc = -1;
      kx::postToBox(ctx_, uids_[id].c_str(), id, 4, urlSl_.c_str(), request.c_str(), nullptr, &rc);
      if (step.code == kLost) {
        EXPECT_NE(rc, VXEC_OK) << "the answer was lost";
      } else if (step.code == 11) {
        // The caller sees the provider's 11 as long as the box is kept, and
        // VXEC_INVALID_CREDENTIALS at the step that removes it.
        EXPECT_EQ(rc, i == c.removedAt ? VXEC_INVALID_CREDENTIALS : 11);
      }
      // Checked after each step, so a box removed too early fails at that step and not just at the
      // end.
      EXPECT_EQ(dbText("select count(*) from boxes where id = " + std::to_string(id)), i >= c.removedAt ? "0" : "1");
    }
    const auto warned = warnings();
    if (c.removedAt == kKept) {
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].first, VXEC_INVALID_BOX_CREDENTIALS);
      EXPECT_EQ(warned[0].second, R"({"boxname":")" + name + "\"}");
    }
    EXPECT_EQ(kxtest::readFile(folder + "/mine.txt"), "my work");
  }
  kx::setBoxInviteDeleter(kx::deleteBoxInviteOf);
  EXPECT_TRUE(dropped.empty()) << "the invitation entry stays for a subscription later";
  EXPECT_EQ(dbText("select count(*) from boxes where id = 1"), "1") << "the other box is untouched";
}

/* A lasting run of refusals that is no revocation keeps the box: the
 * owner's (an owner is never revoked), or boxes of one provider refused
 * together. The user is warned once per box; its requests stay home but
 * for one an hour, until one goes through and the box works again. */
TEST_F(KxProto, LastingRefusalsOfAnOwnerOrOfSeveralBoxesHoldThem) {
  const struct {
    const char *what;
    std::vector<int64_t> roles; /* of the boxes refused together */
  } cases[] = {
      {"the owner's box", {5}},
      {"two members' boxes", {4, 4}},
  };
  int64_t id = 10;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::map<int64_t, std::string> requests, names;
    for (const int64_t role : c.roles) {
      ++id;
      names[id] = "held" + std::to_string(id);
      addBox(id, names[id], urlSl_, emu_->AddBox(email_, kAccessCode, names[id]), static_cast<int>(role));
      requests[id] = eventRequest(id);
    }
    takeEvents();
    const msec_t base = (1'800'000'000 + id * 100'000) * 1000LL;
    // Posts once for each box at the given second and returns the number of requests the emulator
    // has received so far. The difference between two calls tells how many were really sent, which
    // the result code alone cannot show.
    auto postAll = [&](sec_t at, int32_t want) {
      kx::setTestClock(ctx_, base + at * 1000);
      for (const auto &[box, request] : requests) {
        int32_t rc = -1;
        kx::postToBox(ctx_, uids_[box].c_str(), box, 4, urlSl_.c_str(), request.c_str(), nullptr, &rc);
        EXPECT_EQ(rc, want) << names[box] << " at " << at;
      }
      return static_cast<int>(emu_->BoxRequests().size());
    };
    emu_->Reset();
    // The count of -1 keeps the refusal in force for the following requests, until the fault is
    // set to null further down.
    emu_->SetBoxFaults(R"({"box_fail": {"code": 11, "count": -1}})");
    postAll(0, 11);
    postAll(60, 11);
    // The third refusal completes the span and turns the result from 11 into
    // VXEC_INVALID_CREDENTIALS. With two boxes the first is decided before the third refusal of
    // the second has come, so the earlier refusals of the other box must be enough to hold it.
    const int sent = postAll(kx::kRefusalSpanSeconds, VXEC_INVALID_CREDENTIALS);
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), names.size());
    for (const auto &[box, name] : names) {
      // Counted by value, so the order in which the boxes were warned of does not matter.
      EXPECT_EQ(std::count(warned.begin(), warned.end(),
                           std::make_pair(int64_t{VXEC_INVALID_BOX_CREDENTIALS}, R"({"boxname":")" + name + "\"}")),
                1);
      EXPECT_EQ(dbText("select count(*) from boxes where id = " + std::to_string(box)), "1");
    }

    // The code is the same as for a real refusal; that the emulator's count stays at sent is what
    // proves the pause.
    EXPECT_EQ(postAll(kx::kRefusalSpanSeconds + 1, VXEC_INVALID_CREDENTIALS), sent) << "paused: nothing sent";
    EXPECT_TRUE(kx::boxAnswered()) << "a request never sent took no effect";
    const sec_t probe = kx::kRefusalSpanSeconds + kx::kRefusalProbeSeconds;
    EXPECT_EQ(postAll(probe, VXEC_INVALID_CREDENTIALS), sent + static_cast<int>(names.size())) << "one probe each";
    // One second after the probe the pause holds again, so a refused probe starts a new wait
    // instead of ending the hold.
    EXPECT_EQ(postAll(probe + 1, VXEC_INVALID_CREDENTIALS), sent + static_cast<int>(names.size()));
    emu_->SetBoxFaults(R"({"box_fail": null})");
    // The fault is gone, but the boxes learn of it only with their next probe, another
    // kRefusalProbeSeconds later. The requests one second after that go out at once, which shows
    // that the hold has ended and not merely that a probe was due.
    const int probed = postAll(probe + kx::kRefusalProbeSeconds, VXEC_OK);
    EXPECT_EQ(postAll(probe + kx::kRefusalProbeSeconds + 1, VXEC_OK), probed + static_cast<int>(names.size()))
        << "accepted again: requests go out";
    EXPECT_TRUE(warnings().empty()) << "warned once";
  }
}

/* The invitation of a member (not of the owner) goes on the provider too. */
TEST_F(KxProto, RefusedCredentialsDropTheInvitationOfAMemberOnly) {
  static std::vector<std::string> dropped;
  dropped.clear();
  kx::setBoxInviteDeleter([](settings *, const boxCreds *box) {
    dropped.emplace_back(box->name);
    return int32_t{VXEC_OK};
  });
  addBox(2, "beta", urlSl_, emu_->AddBox(email_, kAccessCode, "beta"), 4);
  for (int64_t id : {1, 2}) {
    // The error handler is called directly, without a post, so only the role passed in tells the
    // owner's box 1 (5) from the member's box 2 (4). Both rows go, but only the name of box 2
    // reaches the deleter.
    EXPECT_EQ(kx::handleBoxError(ctx_, id, uids_[id].c_str(), id == 1 ? 5 : 4, VXEC_INVALID_CREDENTIALS, "refused"),
              VXEC_INVALID_CREDENTIALS);
  }
  kx::setBoxInviteDeleter(nullptr);
  EXPECT_EQ(dropped, std::vector<std::string>{"beta"});
  EXPECT_EQ(dbText("select count(*) from boxes"), "0");
}

TEST_F(KxProto, AGoneBoxIsMarkedEachTimeAndReportedOnce) {
  // The fault lasts for two replies, one for each round.
  emu_->SetBoxFaults(R"({"box_fail": {"code": 48, "count": 2}})");
  for (int round = 0; round < 2; ++round) {
    int32_t rc = -1;
    EXPECT_EQ(post(&rc), nullptr);
    EXPECT_EQ(rc, VXEC_BOX_NOT_FOUND);
    // The column is read as decimal text, so 0x20040 is compared as "131136".
    EXPECT_EQ(dbText("select state from boxes where id = 1"), std::to_string(0x20040));
    // Puts the state back, so that the second round proves the mark is written again and is not
    // left over from the first. The event, in contrast, must not come a second time.
    kx::dbExec(kx::threadDb(ctx_), {"update boxes set state = 0 where id = 1"});
  }
  const auto gone = takeEvents(kx::kEventBoxGone);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].text, uids_[1]);
}

/* A reply whose records may be long is checked on its head alone: the
 * records neither count against the limit of a parsed text nor escape the
 * version and status checks. Other replies are parsed whole, up to that
 * limit. */
TEST_F(KxProto, ALongReplyIsCheckedOnItsHeadWithItsRecordsLeftAsText) {
  /* 2 MiB of records: twice the longest text parsed whole. */
  std::string records;
  for (int i = 1; records.size() < 2 * kx::kMaxBoxReplyBytes; ++i) {
    records += std::string(records.empty() ? "" : ",") + R"({"table":"users","nodeId":1,"id":)" +
               std::to_string(i) + R"(,"name":")" + std::string(200, 'a') + "\"}";
  }
  // One character over the limit, so this head is too long even though its records are empty.
  const std::string longText(kx::kMaxBoxReplyBytes + 1, 'x');
  // bulk and whole differ where only the records are long: cut out, they leave a short head whose
  // version and status can be judged, while the whole text is refused before either is read. The
  // expected warning therefore belongs to the bulk post alone.
  const struct {
    const char *what;
    std::string body;
    int32_t bulk, whole; /* postToBoxBulk's and postToBox's result */
    int64_t warning;
  } cases[] = {
      {"records of 2 MiB", R"({"status":"OK","version":"5.2.0","records":[)" + records + "]}", VXEC_OK,
       VXEC_PROTOCOL_ERROR, 0},
      {"records from a provider too old", R"({"status":"OK","version":"5.1.9","records":[)" + records + "]}",
       VXEC_PROVIDER_OUTDATED, VXEC_PROTOCOL_ERROR, 320},
      {"records with a failure status", R"({"status":"ERROR","code":334,"version":"5.2.0","records":[)" + records +
       "]}", 334, VXEC_PROTOCOL_ERROR, 0},
      {"a head longer than the limit", R"({"status":"OK","version":"5.2.0","records":[],"x":")" + longText + "\"}",
       VXEC_PROTOCOL_ERROR, VXEC_PROTOCOL_ERROR, 0},
      {"records that do not end", R"({"status":"OK","version":"5.2.0","records":[)" + records, VXEC_PROTOCOL_ERROR,
       VXEC_PROTOCOL_ERROR, 0},
      {"a short reply", R"({"status":"OK","version":"5.2.0","records":[{"id":1}],"hasMore":1})", VXEC_OK, VXEC_OK, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The body is served twice, first to postToBoxBulk and then to post(). It is quoted because it
    // travels as a JSON string inside the fault.
    emu_->SetBoxFaults(R"({"box_fail": {"count": 2, "body": )" + vu::JsonQuoted(c.body) + "}}");
    takeEvents();
    kx::BulkReply reply;
    /* The ids of the records as the walk that cuts the head hands them over. */
    std::vector<int64_t> handed, walked;
    // The returned function keeps the pointer to the vector, which must outlive the walk. The only
    // field asked for is "id", so it is the first of the element's values.
    auto idsInto = [](std::vector<int64_t> *ids) {
      return [ids](const kx::ReplyElement &el) { ids->push_back(kx::notedInt((*el.values)[0])); };
    };
    EXPECT_EQ(kx::postToBoxBulk(ctx_, uids_[1].c_str(), 1, 5, urlSl_.c_str(), eventRequest().c_str(), "records",
                                &reply, {"id"}, idsInto(&handed)),
              c.bulk);
    if (c.bulk == VXEC_OK) {
      EXPECT_EQ(reply.text(), c.body) << "the text is kept whole";
      // A second walk over the known body gives the ids to expect; the bulk post must have handed
      // over the same ones in the same order.
      ASSERT_EQ(kx::walkReply(c.body, "records", nullptr, 0, {"id"}, idsInto(&walked)), VXEC_OK);
      EXPECT_FALSE(walked.empty());
      EXPECT_EQ(handed, walked);
      int32_t rc = VXEC_OK;
      ASSERT_NE(reply.head, nullptr);
      // In the head the records remain as an empty array, so code that looks for the key still
      // finds it, but the elements have to be taken from the text.
      EXPECT_EQ(vuJsonArrayLen(vuJsonKeyArray(reply.head.get(), "records", &rc), &rc), 0u);
    } else {
      EXPECT_EQ(reply.head, nullptr);
      EXPECT_EQ(reply.length, 0u);
    }
    // Read before the second post, whose own warnings would otherwise be counted too.
    const auto warned = warnings();
    ASSERT_EQ(warned.size(), c.warning == 0 ? 0u : 1u);
    if (c.warning != 0) {
      EXPECT_EQ(warned[0].first, c.warning);
    }
    int32_t rc = -1;
    EXPECT_EQ(post(&rc) != nullptr, c.whole == VXEC_OK);
    EXPECT_EQ(rc, c.whole);
  }
}

TEST_F(KxProto, ResultsReportTheProviderOnOrOffLine) {
  int32_t rc = -1;
  post(&rc);
  emu_->SetBoxFaults(R"({"box_reply_prefix": " "})");
  post(&rc);
  // The prefix is set to null together with the new failure, so this reply is well formed and only
  // its code 334 is at work.
  emu_->SetBoxFaults(R"({"box_reply_prefix": null, "box_fail": 334})");
  post(&rc);
  std::vector<int64_t> states;
  for (const kx::AppEvent &ev : takeEvents(kx::kEventUpdateStatus)) {
    EXPECT_EQ(ev.text, urlSl_);
    states.push_back(ev.stuff);
  }
  // Three posts give two events in order: the accepted reply reports the provider on line and the
  // unusable one off line.
  EXPECT_EQ(states, (std::vector<int64_t>{VXEC_ONLINE, VXEC_OFFLINE})) << "334 reports nothing";
}

}  // namespace
