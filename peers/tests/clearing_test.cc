// The emulator's clearing service, driven by the protocol client: a
// registered transaction hands its container key back in a box to the
// requester's one-time key, under a nonce that answers the request's one.
// The box is opened and the nonce checked here by a separate Python snippet
// with its own z-base-32 decoder and nacl, not by the emulator's modules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider.h"

namespace vxpeers {
namespace {

// argv: key pair text, request text, answer text, clearing public key,
// expected plaintext. Prints "ok", or what is wrong and exits 1.
constexpr const char* kOpenAnswerPy = R"(
import sys
from nacl.public import Box, PrivateKey, PublicKey
ALPHA = "ybndrfg8ejkmcpqxot1uwisza345h769"
def zb(text):
    assert all(c in ALPHA for c in text), "alphabet"
    bits = "".join(format(ALPHA.index(c), "05b") for c in text)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - 7, 8))
def pieces(msg):
    assert msg[52] == "-" and msg[92] == "-", "delimiters"
    return zb(msg[:52]), zb(msg[53:92]), zb(msg[93:])
pair, request, answer, service, expected = sys.argv[1:6]
assert pair[52] == "-" and len(pair) == 105, "key pair text"
mine = PrivateKey(zb(pair[53:]))
assert bytes(mine.public_key) == zb(pair[:52]), "key pair halves"
assert request[:52] == pair[:52], "request not sent from the one-time key"
assert answer[:52] == service, "answer not from the clearing key"
_, asked, _ = pieces(request)
sender, nonce, payload = pieces(answer)
assert len(nonce) == 24 and nonce[:18] == asked[:18], "prefix"
assert int.from_bytes(nonce[18:24], "big") > int.from_bytes(asked[18:24], "big"), "stamp"
service_side = 1 if sender < bytes(mine.public_key) else 2
assert nonce[23] % 2 == service_side % 2, "parity"
assert asked[23] % 2 != service_side % 2, "request parity"
assert payload[:16] == bytes(16), "leading zero bytes"
plain = Box(mine, PublicKey(sender)).decrypt(payload[16:], nonce)
assert plain == expected.encode() + b"\0", "plaintext %r" % plain
print("ok")
)";

// Runs the snippet on the five texts and returns its standard output followed by its standard
// error. A failed assert leaves a traceback there, so comparing with "ok\n" covers success and
// puts the reason into the test's message.
std::string OpenAnswer(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kOpenAnswerPy};
  // With -c, Python puts the words after the script into sys.argv from index 1 on, which is where
  // the snippet's argv[1:6] starts. Fewer than five of them break its unpacking.
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  return r.out + r.err;
}

// The text of a string member in a line written by Python's json module.
std::string JsonString(const std::string& text, const std::string& member) {
  // The marker has the blank that json.dumps writes after a colon by default; compact JSON would
  // not match. Its closing quote keeps "tid" from matching "tids", and a member whose value is not
  // a string is not found.
  std::string marker = "\"" + member + "\": \"";
  auto at = text.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // The value ends at the next quote and escapes are not decoded, so this suits ids, hashes, keys
  // and message texts without quotes or backslashes.
  return text.substr(at, text.find('"', at) - at);
}

// The first output line ("<step> <result>") that begins with `start`.
std::string StepLine(const std::string& out, const std::string& start) {
  // Walks the output line by line. A last line without a line end is still looked at: end becomes
  // out.size(), and the step past it ends the loop.
  for (size_t at = 0; at < out.size();) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    // Only the start of the line is compared, so "requestkey" finds the step with or without
    // arguments, while "requestkey:" needs the colon.
    if (out.compare(at, start.size(), start) == 0) return out.substr(at, end - at);
    at = end + 1;
  }
  // With no such line the result is empty; JsonString then returns an empty text and searches in
  // it find nothing, so the expectations fail instead of crashing.
  return {};
}

// The address the client asks under: recipients that include it get the key, while a list with
// only bob's is refused as requestKey_not_recipient.
const std::string kAlice = "alice@vxpeers.test";
const std::string kHashA(64, 'A');

// One emulator serves the whole suite and is reset before each test. Tests that go through a table
// reset it again for each row, because they expect exact counts.
class ClearingServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new ProviderEmulator(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  // Without this, transactions, counters and switches of the test before would still be there, and
  // counts such as "one transaction" would depend on the test order.
  void SetUp() override { emulator_->Reset(); }

  // Puts the three opening steps before the test's own. A test that lists "connect" and a login
  // itself therefore connects and logs in a second time. The list is taken by value, so the
  // caller's is left alone.
  static CommandResult Run(std::vector<std::string> steps) {
    steps.insert(steps.begin(), {"config", "connect", "login"});
    return ProviderClient(*emulator_, steps);
  }

  static ProviderEmulator* emulator_;
};

ProviderEmulator* ClearingServiceTest::emulator_ = nullptr;

TEST_F(ClearingServiceTest, TransactionThenKeyRequestReturnsTheContainerKeyInABox) {
  const auto& e = *emulator_;
  // Each clearing key id goes with the install setting that holds its public key. OpenAnswer
  // compares that key with the sender of the answer, so an answer made with the other id's key
  // would fail.
  for (auto [key_id, setting] : {std::pair{7, "clearingKeyProduction"},
                                 std::pair{6, "clearingKeyDevelopment"}}) {
    SCOPED_TRACE(key_id);
    e.Reset();
    std::string id = std::to_string(key_id);
    auto r = Run({R"(transaction:{"recipients": ["bob@vxpeers.test", ")" + kAlice +
                      R"("], "keyId": )" + id + "}",
                  R"(requestkey:{"keyId": )" + id + "}"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    std::string registered = StepLine(r.out, "transaction:");
    std::string answered = StepLine(r.out, "requestkey:");
    std::string key = JsonString(registered, "containerKey");
    std::string hash = JsonString(registered, "containerHash");
    // This has to be an ASSERT: if the member were missing, the key would be empty and the
    // comparison below could pass with two empty texts.
    ASSERT_EQ(key.size(), 64u) << r.out;
    EXPECT_EQ(JsonString(answered, "containerKey"), key);
    std::string tid = JsonString(answered, "tid");
    EXPECT_FALSE(tid.empty());
    // The searched text includes both brackets, so it also proves that the transaction got exactly
    // one id, the one the key request was answered with.
    EXPECT_NE(registered.find("\"tids\": [\"" + tid + "\"]"), std::string::npos) << registered;

    // The order is that of the snippet's argv. The key goes in without the zero byte that ends the
    // plaintext, since the snippet adds it before comparing.
    EXPECT_EQ(OpenAnswer({JsonString(answered, "keyPair"), JsonString(answered, "request"),
                          JsonString(answered, "messageKey"), e.InstallSetting(setting), key}),
              "ok\n");

    // The same exchange as the emulator recorded it, which shows that the values the client
    // printed are those the service keeps.
    auto view = e.Clearing();
    ASSERT_EQ(view.transactions.size(), 1u);
    const auto& t = view.transactions[0];
    EXPECT_EQ(t.tids, std::vector<std::string>{tid});
    EXPECT_EQ(t.container_key, key);
    EXPECT_EQ(t.container_hash, hash);
    EXPECT_EQ(t.identity_hash, "");
    EXPECT_EQ(t.recipients, (std::vector<std::string>{"bob@vxpeers.test", kAlice}));
    EXPECT_EQ(t.clearing_key_id, key_id);
    ASSERT_EQ(view.key_requests.size(), 1u);
    EXPECT_TRUE(view.key_requests[0].ok);
    EXPECT_EQ(view.key_requests[0].tid, tid);
    EXPECT_EQ(view.key_requests[0].container_hash, hash);
    EXPECT_EQ(e.Counter("newTransaction_ok"), 1);
    EXPECT_EQ(e.Counter("requestKey_ok"), 1);
  }
}

TEST_F(ClearingServiceTest, KeyRequestsAreRefusedWithTheClearingCodes) {
  const auto& e = *emulator_;
  const std::string other_identity(64, 'C');
  // One refusal: the switches to set, the arguments of both steps, and what must come of it. The
  // counter is needed besides the code because several causes share a code.
  struct Case {
    const char* name;
    std::string faults;
    std::string transaction;  // JSON of the transaction step
    std::string request;      // JSON of the requestkey step
    const char* failure;
    const char* counter;
  };
  // "{}" leaves a step or the switches at their defaults. Both code 25 rows differ only in their
  // counter. The code 23 rows go through the three ways identities can disagree: given but not
  // registered, registered but not given, and two different ones.
  const std::vector<Case> cases = {
      {"unknown container", "{}", "{}", R"({"containerHash": ")" + kHashA + "\"}",
       "code 20:", "requestKey_unknown"},
      {"recipient not in the hash list", "{}", "{}", R"({"recipients": ["bob@vxpeers.test"]})",
       "code 25:", "requestKey_not_in_hash_list"},
      {"requester not a recipient", "{}", R"({"recipients": ["bob@vxpeers.test"]})", "{}",
       "code 25:", "requestKey_not_recipient"},
      {"identity given, none registered", "{}", "{}",
       R"({"identityHash": ")" + other_identity + "\"}", "code 23:",
       "requestKey_identity_mismatch"},
      {"identity registered, none given", R"({"clearing_sender_identity": ")" + other_identity +
                                              "\"}",
       "{}", "{}", "code 23:", "requestKey_identity_mismatch"},
      {"another identity given", R"({"clearing_sender_identity": ")" + std::string(64, 'D') + "\"}",
       "{}", R"({"identityHash": ")" + other_identity + "\"}", "code 23:",
       "requestKey_identity_mismatch"},
      {"switched refusal", R"({"clearing_refuse": 57})", "{}", "{}", "code 57:",
       "requestKey_refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to come before SetFaults, because it also turns off the switches of the row
    // before.
    e.Reset();
    e.SetFaults(c.faults);
    auto r = Run({"transaction:" + c.transaction, "requestkey:" + c.request});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    std::string line = StepLine(r.out, "requestkey:");
    // The colon at the end of the expected text closes the number, so "code 20:" cannot be met by
    // a longer code that begins with 20.
    EXPECT_NE(line.find("FAILED ClientError: status ERROR " + std::string(c.failure)),
              std::string::npos)
        << r.out;
    EXPECT_EQ(e.Counter(c.counter), 1);
    EXPECT_EQ(e.Counter("requestKey_ok"), 0);
  }

  // Requests the service cannot read.
  struct Bad {
    std::string step;
    const char* failure;
    // May be nullptr, and then no counter is checked for the row.
    const char* counter;
  };
  // An "encoded:" step names the request and gives its JSON directly. The second row's "x" is no
  // box either, yet it gets 77 under key id 5; with id 7, which the first test uses, the service
  // gets as far as the box and answers 59.
  const std::vector<Bad> bad = {
      {R"(encoded:newTransaction:{"protocol": "X"})", "code 77:", nullptr},
      {R"(encoded:requestKey:{"clearingKeyId": 5, "cKeyAndHash": "x", "recipientsHash": [], )"
       R"("protocol": ""})",
       "code 77:", nullptr},
      {R"(encoded:requestKey:{"clearingKeyId": 7, "cKeyAndHash": "not a box", )"
       R"("recipientsHash": [], "protocol": ""})",
       "code 59:", "requestKey_bad_box"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.step);
    e.Reset();
    auto r = Run({c.step});
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_NE(StepLine(r.out, "encoded:").find(c.failure), std::string::npos) << r.out;
    if (c.counter) {
      EXPECT_EQ(e.Counter(c.counter), 1);
    }
  }

  // The identity that was registered opens the container.
  e.Reset();
  // The switch is the one from the "identity registered, none given" row. Here the request brings
  // the matching hash, so the same registration is answered.
  e.SetFaults(R"({"clearing_sender_identity": ")" + other_identity + "\"}");
  auto r = Run({"transaction", R"(requestkey:{"identityHash": ")" + other_identity + "\"}"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // The tab before and the line end after the hash mean that it must stand as the last column of a
  // row.
  auto view = e.Control("GET", "/__control/clearing?format=tsv").body;
  EXPECT_NE(view.find("\t" + other_identity + "\n"), std::string::npos) << view;
}

TEST_F(ClearingServiceTest, SenderWithAnIssuedIdentityRegistersItsHash) {
  const auto& e = *emulator_;
  // The sender logs in with its own identity: a request without that
  // identity's hash is refused, one with it is answered.
  auto r = Run({"identity:ABCD-EFGH-IJKL-MNOP", "connect", "login:identity", "transaction",
                "requestkey"});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  EXPECT_NE(StepLine(r.out, "requestkey").find("FAILED ClientError: status ERROR code 23:"),
            std::string::npos)
      << r.out;
  // Taken from the first run's output because the second run has no transaction step and must name
  // the container itself.
  std::string hash = JsonString(StepLine(r.out, "transaction"), "containerHash");
  // There is no reset between the runs: the emulator must still know the transaction registered by
  // the first one.
  r = Run({"identity:ABCD-EFGH-IJKL-MNOP",
           R"(requestkey:{"senderIdentity": true, "containerHash": ")" + hash + "\"}"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  std::string sent = JsonString(StepLine(r.out, "requestkey:"), "identityHash");
  // Checked before it serves as the expected value below, so that two empty texts cannot count as
  // a match.
  EXPECT_EQ(sent.size(), 64u) << r.out;

  auto view = e.Clearing();
  ASSERT_EQ(view.transactions.size(), 1u);
  EXPECT_EQ(view.transactions[0].identity_hash, sent);
  // The refused request is recorded too, ahead of the answered one.
  ASSERT_EQ(view.key_requests.size(), 2u);
  EXPECT_FALSE(view.key_requests[0].ok);
  EXPECT_EQ(view.key_requests[0].code, 23);
  EXPECT_TRUE(view.key_requests[1].ok);
  EXPECT_EQ(view.key_requests[1].identity_hash, sent);
}

TEST_F(ClearingServiceTest, AnswerSwitches) {
  const auto& e = *emulator_;
  struct Case {
    const char* faults;
    const char* failure;  // in the requestkey line; nullptr: the step succeeds
  };
  // Each row spoils one thing about the answer, and the client itself must notice. clearing_omit
  // is given once as a text and once as a list. The last row changes the nonce in a way the client
  // still accepts.
  const std::vector<Case> cases = {
      {R"({"clearing_replay": true})", "nonce mismatch"},
      {R"({"clearing_flip_byte": true})", "failed to decrypt cipher buffer"},
      {R"({"clearing_flip_byte": 40})", "failed to decrypt cipher buffer"},
      {R"({"clearing_omit": "tid"})", "no tid"},
      {R"({"clearing_omit": ["messageKey"]})", "no messageKey"},
      {R"({"clearing_nonce": "same"})", "nonce TS not bigger"},
      {R"({"clearing_nonce": "prefix"})", "nonce mismatch"},
      {R"({"clearing_nonce": "parity"})", "nonce TS not the right modulus"},
      {R"({"clearing_nonce": "count"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    // Clears the switch of the row before; the first run below has to succeed without any.
    e.Reset();
    // A first answer for the replay to repeat, then the switched one.
    auto first = Run({"transaction", "requestkey"});
    ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
    // Set between the two runs, so that only the second answer is affected.
    e.SetFaults(c.faults);
    auto r = Run({"transaction", "requestkey"});
    std::string line = StepLine(r.out, "requestkey");
    if (c.failure == nullptr) {
      ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
      // The client's acceptance alone would not show that the nonce is right, so the separate
      // snippet checks its prefix, stamp and parity as well.
      EXPECT_EQ(OpenAnswer({JsonString(line, "keyPair"), JsonString(line, "request"),
                            JsonString(line, "messageKey"),
                            e.InstallSetting("clearingKeyProduction"),
                            JsonString(line, "containerKey")}),
                "ok\n");
    } else {
      EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
      EXPECT_NE(line.find(c.failure), std::string::npos) << r.out;
    }
  }
  // Each round begins with a reset, so this counts the last row only: its first run and its
  // switched one. A row added after it may change the number.
  EXPECT_EQ(e.Counter("requestKey_ok"), 2);
}

TEST_F(ClearingServiceTest, TransactionIdsFollowTheSwitch) {
  const auto& e = *emulator_;
  // A list gives the ids word for word, and the key request is answered with the first of them.
  e.SetFaults(R"({"clearing_tids": ["t-1", "t-2"]})");
  auto r = Run({"transaction", "requestkey"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"tids\": [\"t-1\", \"t-2\"]"), std::string::npos) << r.out;
  EXPECT_EQ(JsonString(StepLine(r.out, "requestkey"), "tid"), "t-1");

  // An empty list still lets the transaction be registered; it is the key request that then fails
  // for want of an id.
  e.SetFaults(R"({"clearing_tids": []})");
  r = Run({"transaction", "requestkey"});
  EXPECT_NE(r.out.find("\"tids\": []"), std::string::npos) << r.out;
  EXPECT_NE(StepLine(r.out, "requestkey").find("FAILED ClientError: no tid"), std::string::npos)
      << r.out;

  // A number asks for that many generated ids instead of given ones.
  e.SetFaults(R"({"clearing_tids": 3})");
  r = Run({"transaction"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // The 3 counts transactions, one for each run since the reset in SetUp, and not the three ids
  // asked for. Counting ids would give 2 + 0 + 3 = 5.
  EXPECT_EQ(e.Counter("newTransaction_ok"), 3);
  EXPECT_NE(r.out.find("\"tids\": [\"tx0001"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\", \"tx0003"), std::string::npos) << r.out;
}

TEST_F(ClearingServiceTest, StoredContainersAreServedByteForByte) {
  const auto& e = *emulator_;
  // Holds a bare LF, a CRLF and a two-byte UTF-8 letter, 36 bytes for 35 characters. Translating
  // line ends or counting characters would change the length or the hash.
  const std::string container = "Type=koravel\nBoxName=caf\xc3\xa9\r\nBoxId=7\n";
  e.StoreContainer("inv-1", container);
  // The second id was never stored. Its failure sets the exit status to 1, while the line of the
  // first step can still be checked.
  auto r = Run({"getvxn:inv-1", "getvxn:inv-2"});
  EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
  std::string line = StepLine(r.out, "getvxn:inv-1");
  EXPECT_NE(line.find("\"length\": " + std::to_string(container.size())), std::string::npos)
      << r.out;
  // Python decodes its arguments to text; encoding with surrogateescape gives back the original
  // bytes even where they could not be decoded. The digest is put in upper case like the client's.
  auto sha = RunCommand({"/usr/bin/python3", "-c",
                         "import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode('utf-8', "
                         "'surrogateescape')).hexdigest().upper())",
                         container});
  // print ends the digest with a line end, which is added to the client's value here.
  EXPECT_EQ(JsonString(line, "sha256") + "\n", sha.out);
  EXPECT_NE(StepLine(r.out, "getvxn:inv-2").find("status ERROR code 48:"), std::string::npos)
      << r.out;
  EXPECT_EQ(e.Counter("getVxn_ok"), 1);
  EXPECT_EQ(e.Counter("getVxn_unknown"), 1);

  EXPECT_EQ(e.Clearing().containers, std::vector<std::string>{"inv-1"});
  // A removed container must be answered just like one that was never there, with code 48.
  e.RemoveContainer("inv-1");
  r = Run({"getvxn:inv-1"});
  EXPECT_NE(r.out.find("code 48:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vxpeers
