// The provider emulator answers the way the client's side of the protocol
// expects: lookup replies per host and in the order tried, a configuration
// whose provider key is signed by a lookup service key, a connect reply signed
// with that provider key, and a whole session driven by the protocol client.
// Signatures are checked here by a separate Python snippet that reads the key
// texts on its own, not by the emulator's key module.
#include "provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vxpeers {
namespace {

// Verifies argv[3] (hexadecimal PKCS#1 v1.5 SHA-1 signature) over the bytes
// of argv[2] (hexadecimal) with the RSA key text argv[1]: a SEQUENCE with a
// two-byte length holding unsigned INTEGERs n and e.
constexpr const char* kVerifyPy = R"(
import sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
b = bytes.fromhex(sys.argv[1])
assert b[0] == 0x30 and b[1] == 0x82
i, ints = 4, []
while i < len(b):
    assert b[i] == 2
    n = b[i + 1]
    i += 2
    if n & 0x80:
        size = n & 0x7F
        n = int.from_bytes(b[i:i + size], "big")
        i += size
    ints.append(int.from_bytes(b[i:i + n], "big"))
    i += n
assert len(ints) == 2
rsa.RSAPublicNumbers(ints[1], ints[0]).public_key().verify(
    bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[2]), padding.PKCS1v15(), hashes.SHA1())
print("valid")
)";

// Hashes the argument's text, not the bytes it may spell in hexadecimal, and prints upper-case
// digits. The case matters because one digest's text goes into the next hash and into string
// comparisons.
constexpr const char* kSha256Py =
    "import hashlib, sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest().upper())";
constexpr const char* kSha1Py =
    "import hashlib, sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest().upper())";

// Runs `code` in a new interpreter with `args` as sys.argv[1] onwards and returns its standard
// output. Trailing line ends are cut so that a digest can go straight into a JSON text or an
// EXPECT_EQ. A failing script shows only in `status`; callers that leave it null just get whatever
// was printed.
std::string Python(const char* code, const std::vector<std::string>& args, int* status = nullptr) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", code};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCommand(argv);
  if (status) *status = r.exit_status;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// The snippet raises when a signature does not match, so the interpreter's exit status is the
// verdict. Malformed hexadecimal, a key of another shape or a missing cryptography package also
// end non-zero: a false result proves a bad signature only beside a check of the same format that
// succeeds.
bool Verifies(const std::string& key, const std::string& message, const std::string& sig) {
  int status = -1;
  Python(kVerifyPy, {key, message, sig}, &status);
  return status == 0;
}

// The text of a string member in a reply written by Python's json module.
std::string JsonString(const std::string& body, const std::string& member) {
  // The marker has the one space json.dumps puts after a colon, then the opening quote. A member
  // that is a number, null or an object therefore gives an empty string, as an absent one does.
  std::string marker = "\"" + member + "\": \"";
  auto at = body.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  // Reads up to the next quote without undoing escapes, which suits the hexadecimal texts, URLs
  // and status words looked up here.
  return body.substr(at, body.find('"', at) - at);
}

// Matches the name whatever the type of its value, which JsonString cannot do; needed for "code",
// which is a number.
bool HasMember(const std::string& body, const std::string& member) {
  return body.find("\"" + member + "\":") != std::string::npos;
}

// Posts `text` as the protocol's form. A broken connection shows in the reply's curl_code, an HTTP
// refusal in its status, so tests check the one they mean.
Reply PostData(const std::string& url, const std::string& text) {
  FormBody form = DataForm(text);
  FetchOptions o;
  o.method = "POST";
  o.body = form.body;
  o.content_type = form.content_type;
  return Fetch(url, o);
}

// The password goes out as SHA-256 of "<salt>:<SHA-1 of the password>", with the inner digest as
// upper-case text; the e-mail address is hashed without the salt. The uneven spacing in the JSON
// is part of the text the emulator has to accept.
std::string LookupRequest(const std::string& user, const std::string& password,
                          const std::string& salt) {
  std::string pass_hash = Python(kSha256Py, {salt + ":" + Python(kSha1Py, {password})});
  return "{ \"op\" : \"lookupProvider\",         \"emailHash\" : \"" + Python(kSha256Py, {user}) +
         "\",         \"passHashSalt\" : \"" + salt + "\",         \"passHashHash\":\"" +
         pass_hash + "\"}";
}

const std::string kSalt = "00112233445566778899AABBCCDDEEFF";

// One emulator serves the whole suite, and Reset before each test clears the counters, records and
// switches the previous one left. Tests may thus expect exact counts, but within a test everything
// adds up until it calls Reset itself.
class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new ProviderEmulator(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override { emulator_->Reset(); }

  static ProviderEmulator* emulator_;
};

ProviderEmulator* ProviderTest::emulator_ = nullptr;

TEST_F(ProviderTest, InstallationSettingsHoldPublicPartsAndTheLookupPattern) {
  const auto& e = *emulator_;
  EXPECT_EQ(e.InstallSetting("plsHostPattern"), e.lookupUrlPattern());
  EXPECT_EQ(e.lookupUrlPattern(), e.url() + "/pls/%d/");
  for (int i = 1; i <= 4; ++i) {
    std::string key = e.InstallSetting("plsKey" + std::to_string(i));
    // 271 bytes in hexadecimal: 4 for the SEQUENCE header, 4 + 256 for n (unsigned, so no leading
    // zero byte) and 7 for e.
    EXPECT_EQ(key.size(), 542u) << i;  // 2048-bit keys, two-byte INTEGER lengths
    // The last 7 bytes are the INTEGER e: tag 02, length 82 0003, value 010001, which is 65537.
    EXPECT_EQ(key.substr(key.size() - 14), "02820003010001") << i;
  }
  EXPECT_EQ(e.InstallSetting("clearingKeyProduction").size(), 52u);
  EXPECT_EQ(e.InstallSetting("clearingKeyDevelopment").size(), 52u);
  EXPECT_FALSE(e.InstallSetting("messageIdDomain").empty());
  std::string identity = e.InstallSetting("defaultIdentity");
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(identity.rfind("UserID=1\n", 0), 0u);
  EXPECT_NE(identity.find("\nKeyLength=1024\n"), std::string::npos);
  EXPECT_NE(identity.find("\nPrivateKey=3082"), std::string::npos);
  // Twelve lines, no VAT number.
  EXPECT_EQ(std::count(identity.begin(), identity.end(), '\n'), 11);
  EXPECT_EQ(identity.find("VATNumber"), std::string::npos);
}

TEST_F(ProviderTest, LookupAnswersTheAccountsProviderAndRecordsHostsInOrder) {
  const auto& e = *emulator_;
  const auto& o = e.options();
  // The hosts are asked in the order 2, 3, 1, so that a record sorted by number would not pass for
  // one in the order of arrival.
  Reply ok = PostData(e.lookupUrl(2), LookupRequest(o.user, o.password, kSalt));
  ASSERT_EQ(ok.curl_code, 0) << ok.error;
  EXPECT_EQ(JsonString(ok.body, "status"), "OK") << ok.body;
  EXPECT_EQ(JsonString(ok.body, "providerUrl"), e.url());

  Reply wrong = PostData(e.lookupUrl(3), LookupRequest(o.user, "not the password", kSalt));
  EXPECT_EQ(JsonString(wrong.body, "status"), "INVALID") << wrong.body;
  EXPECT_NE(wrong.body.find("\"code\": 10"), std::string::npos) << wrong.body;

  Reply unknown = PostData(e.lookupUrl(1), LookupRequest("nobody@vxpeers.test", "x", kSalt));
  EXPECT_EQ(JsonString(unknown.body, "status"), "INVALID");

  auto view = e.View();
  EXPECT_EQ(view.LookupHosts(), (std::vector<int>{2, 3, 1}));
  ASSERT_EQ(view.lookups.size(), 3u);
  EXPECT_EQ(view.lookups[0].status, "OK");
  EXPECT_EQ(view.lookups[0].salt, kSalt);
  EXPECT_EQ(view.lookups[0].email_hash, Python(kSha256Py, {o.user}));
  EXPECT_EQ(e.Counter("lookup_host_2"), 1);
  EXPECT_EQ(e.Counter("lookup_ok"), 1);
  // The wrong password and the unknown user count alike: a client cannot tell the two apart by
  // status.
  EXPECT_EQ(e.Counter("lookup_invalid"), 2);
}

TEST_F(ProviderTest, LookupStatusSwitchesPerHost) {
  const auto& e = *emulator_;
  const auto& o = e.options();
  // `has_code` tells whether the reply carries a "code" member. Rows four and five share their
  // switches: the one named for host 3 wins there, while host 2 falls back to the general one.
  struct Case {
    const char* faults;
    int host;
    const char* status;
    bool has_code;
  } cases[] = {
      {R"({"lookup_status": "ERROR"})", 1, "ERROR", true},
      {R"({"lookup_status": "ERROR_NO_CODE"})", 2, "ERROR", false},
      {R"({"lookup_status": "INVALID"})", 3, "INVALID", true},
      {R"({"lookup_status_3": "ERROR", "lookup_status": "INVALID"})", 3, "ERROR", true},
      {R"({"lookup_status_3": "ERROR", "lookup_status": "INVALID"})", 2, "INVALID", true},
      {R"({"lookup_status_1": {"status": "OK", "providerUrl": "http://x.test/"}})", 1, "OK", false},
  };
  for (const auto& c : cases) {
    // Without this a row would also run under the switches of the rows before it.
    e.Reset();
    e.SetFaults(c.faults);
    Reply r = PostData(e.lookupUrl(c.host), LookupRequest(o.user, o.password, kSalt));
    EXPECT_EQ(JsonString(r.body, "status"), c.status) << c.faults << " host " << c.host;
    EXPECT_EQ(HasMember(r.body, "code"), c.has_code) << c.faults << " host " << c.host;
  }
  // The last row's switch still holds, as nothing was reset after the loop. A status given as an
  // object is the whole reply, so even a request without hashes gets it.
  EXPECT_EQ(JsonString(PostData(e.lookupUrl(1), "{}").body, "providerUrl"), "http://x.test/");
  // Only hosts 1 to 3 exist.
  EXPECT_EQ(PostData(e.lookupUrl(4), LookupRequest(o.user, o.password, kSalt)).status, 404);
  EXPECT_EQ(PostData(e.lookupUrl(0), LookupRequest(o.user, o.password, kSalt)).status, 404);

  e.Reset();
  e.SetFaults(R"({"drop_lookup_2": 1})");
  Reply dropped = PostData(e.lookupUrl(2), LookupRequest(o.user, o.password, kSalt));
  // A drop closes the connection without an answer, so curl reports an error and there is no
  // status to compare. The count of 1 is used up by this request, and the next one is served.
  EXPECT_NE(dropped.curl_code, 0);
  Reply again = PostData(e.lookupUrl(2), LookupRequest(o.user, o.password, kSalt));
  EXPECT_EQ(JsonString(again.body, "status"), "OK");
  auto view = e.View();
  // The dropped request is on record too, so a test can see that a host was tried although the
  // client got nothing.
  ASSERT_EQ(view.lookups.size(), 2u);
  EXPECT_EQ(view.lookups[0].status, "dropped");
}

TEST_F(ProviderTest, ConfigurationCarriesAProviderKeySignedByALookupKey) {
  const auto& e = *emulator_;
  Reply r = PostData(e.protoUrl(), R"({"op": "getConfiguration"})");
  ASSERT_EQ(r.status, 200) << r.error;
  for (const char* member : {"confChkSum", "providerName", "providerHomepage", "providerLogo",
                             "boxInviteEN", "boxInviteDE", "boxInviteFR", "boxInviteCN"})
    EXPECT_FALSE(JsonString(r.body, member).empty()) << member;
  std::string data = JsonString(r.body, "providerData");
  // providerData is "<key index>|<signature>|<provider key>". In "2|AB|CD" the bars are at 1 and
  // 4, and the signature is the 4 - 1 - 1 = 2 characters from position 2.
  auto bar1 = data.find('|'), bar2 = data.find('|', bar1 + 1);
  ASSERT_NE(bar2, std::string::npos) << data;
  EXPECT_EQ(data.find('|', bar2 + 1), std::string::npos);
  EXPECT_EQ(data.substr(0, bar1), "2");
  std::string sig = data.substr(bar1 + 1, bar2 - bar1 - 1);
  std::string provider_key = data.substr(bar2 + 1);
  EXPECT_TRUE(Verifies(e.InstallSetting("plsKey2"), provider_key, sig));
  // The same key and signature fail under another lookup key, which shows that the index names the
  // signing key.
  EXPECT_FALSE(Verifies(e.InstallSetting("plsKey3"), provider_key, sig));

  // Switches: another key index (signed by that key when it exists), a
  // spoilt signature, members removed or changed, an error without a code.
  e.SetFaults(R"({"config_key_index": 4})");
  data = JsonString(PostData(e.protoUrl(), R"({"op": "getConfiguration"})").body, "providerData");
  bar1 = data.find('|');
  bar2 = data.find('|', bar1 + 1);
  EXPECT_EQ(data.substr(0, bar1), "4");
  EXPECT_TRUE(Verifies(e.InstallSetting("plsKey4"), data.substr(bar2 + 1),
                       data.substr(bar1 + 1, bar2 - bar1 - 1)));

  // The installation settings are checked for keys 1 to 4, so there is no key to verify index 5
  // with and just the prefix is compared.
  e.SetFaults(R"({"config_key_index": 5})");
  data = JsonString(PostData(e.protoUrl(), R"({"op": "getConfiguration"})").body, "providerData");
  EXPECT_EQ(data.substr(0, 2), "5|");

  // Switches from earlier calls stay set; null takes one back. The index returns to 2 here, so
  // that the signature is tested against the key it claims.
  e.SetFaults(R"({"config_key_index": null, "config_bad_signature": true})");
  data = JsonString(PostData(e.protoUrl(), R"({"op": "getConfiguration"})").body, "providerData");
  bar1 = data.find('|');
  bar2 = data.find('|', bar1 + 1);
  EXPECT_FALSE(Verifies(e.InstallSetting("plsKey2"), data.substr(bar2 + 1),
                        data.substr(bar1 + 1, bar2 - bar1 - 1)));

  // Inside an override null removes the member from the reply, while any other value replaces it.
  e.SetFaults(R"({"config_override": {"boxInviteDE": null, "confChkSum": "CHK-9"}})");
  r = PostData(e.protoUrl(), R"({"op": "getConfiguration"})");
  EXPECT_FALSE(HasMember(r.body, "boxInviteDE"));
  EXPECT_EQ(JsonString(r.body, "confChkSum"), "CHK-9");

  // Unlike config_override this replaces the whole reply, so none of the usual members are left.
  e.SetFaults(R"({"reply_getConfiguration": {"status": "ERROR"}})");
  r = PostData(e.protoUrl(), R"({"op": "getConfiguration"})");
  EXPECT_EQ(JsonString(r.body, "status"), "ERROR");
  EXPECT_FALSE(HasMember(r.body, "code"));
  EXPECT_FALSE(HasMember(r.body, "confChkSum"));

  e.SetFaults(R"({"reply_getConfiguration": null, "drop_getConfiguration": 1})");
  EXPECT_NE(PostData(e.protoUrl(), R"({"op": "getConfiguration"})").curl_code, 0);
  // Seven requests reached the emulator: the plain one, index 4, index 5, the spoilt signature,
  // the override, the replaced reply and the dropped one. The last two did not serve a
  // configuration, which leaves 5 below.
  EXPECT_EQ(e.Counter("op_getConfiguration"), 7);
  EXPECT_EQ(e.Counter("config_served"), 5);
}

std::string ConnectRequest(const std::string& salt) {
  return "{ \"op\": \"connect\", \"salt\": \"" + salt +
         "\", \"os\": \"linux\", \"appName\": \"t\", \"appVersion\": \"1\", \"deviceName\": "
         "\"d\", \"deviceHash\": \"h\", \"cipherList\": [1], \"protoVersion\": 1}";
}

TEST_F(ProviderTest, ConnectReplyIsSignedWithTheProviderKey) {
  const auto& e = *emulator_;
  std::string config = PostData(e.protoUrl(), R"({"op": "getConfiguration"})").body;
  std::string data = JsonString(config, "providerData");
  // The key is fetched once, before the loop; it has to stay the same across the Reset of each row
  // for the signatures to verify.
  std::string provider_key = data.substr(data.rfind('|') + 1);

  struct Case {
    const char* faults;
    bool verifies;
    const char* cipher;
  } cases[] = {
      {"{}", true, "1"},
      {R"({"connect_sign_salt": true})", false, "1"},
      {R"({"connect_cipher": 2})", true, "2"},
  };
  for (const auto& c : cases) {
    e.Reset();
    e.SetFaults(c.faults);
    Reply r = PostData(e.protoUrl(), ConnectRequest(kSalt));
    ASSERT_EQ(JsonString(r.body, "status"), "OK") << r.body;
    std::string remainder = JsonString(r.body, "remainder");
    EXPECT_GE(remainder.size(), 500u);
    EXPECT_EQ(remainder.size() % 2, 0u);
    EXPECT_FALSE(JsonString(r.body, "webSessionId").empty());
    EXPECT_FALSE(JsonString(r.body, "providerVersion").empty());
    auto at = r.body.find("\"chosenCipher\": ");
    ASSERT_NE(at, std::string::npos);
    // 16 is the length of the marker `"chosenCipher": ` with its quotes, colon and space; the
    // cipher is a single digit after it.
    EXPECT_EQ(r.body.substr(at + 16, 1), c.cipher) << c.faults;
    // The signed message is the 32 bytes of SHA-256 over "<cipher>:1:<salt>:<remainder>", all as
    // text; Verifies turns the digits back into bytes. The third row verifies with "2:1:...", so
    // the signature covers the cipher the reply names, even one the request did not offer.
    std::string digest =
        Python(kSha256Py, {std::string(c.cipher) + ":1:" + kSalt + ":" + remainder});
    EXPECT_EQ(Verifies(provider_key, digest, JsonString(r.body, "providerSig")), c.verifies)
        << c.faults;
    EXPECT_EQ(e.View().sessions.size(), 1u);
  }
}

TEST_F(ProviderTest, RequestsOnAnUnknownSessionAreInvalidWithCodeOne) {
  const auto& e = *emulator_;
  Reply r = PostData(e.protoUrl() + "?nosuchsession", R"({"op": "getuserdata"})");
  EXPECT_EQ(JsonString(r.body, "status"), "INVALID");
  // The comma keeps code 10 from matching as code 1.
  EXPECT_NE(r.body.find("\"code\": 1,"), std::string::npos) << r.body;
  e.SetFaults(R"({"error_without_code": true})");
  r = PostData(e.protoUrl() + "?nosuchsession", R"({"op": "getuserdata"})");
  EXPECT_FALSE(HasMember(r.body, "code")) << r.body;
  EXPECT_EQ(e.Counter("session_invalid"), 2);
}

TEST_F(ProviderTest, ProtocolClientRunsAWholeSession) {
  const auto& e = *emulator_;
  // The steps run in order in one client, each printing its own text followed by its result, so
  // the checks below search for a step's name and the start of its JSON.
  auto r = ProviderClient(
      e, {"config", "connect", "login", "userdata", "metrics", "vxnlist",
          R"(encoded:getMetrics:{"x": 1})", "identity:ABCD EFGH-IJKL/MNOP", "disconnect"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("login {"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"confChkSum\": \"CHK-1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("userdata {\"emails\": [\"" + e.options().user + "\"]"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("identity:ABCD EFGH-IJKL/MNOP {\"OwnerName\""), std::string::npos) << r.out;
  EXPECT_EQ(e.Counter("login_ok"), 1);
  EXPECT_EQ(e.Counter("disconnect"), 1);
  auto view = e.View();
  ASSERT_TRUE(view.has_login);
  EXPECT_EQ(view.login_key_id, 1);
  EXPECT_EQ(view.login_identity_hash, "");
  EXPECT_EQ(view.login_user, e.options().user);
  // The disconnect removed the session, while the record of the login outlives it.
  EXPECT_TRUE(view.sessions.empty());
}

TEST_F(ProviderTest, SessionFaultSwitches) {
  const auto& e = *emulator_;
  // A null `failure` means that every step must succeed. `counter` names what the emulator must
  // have counted once, which can be a success on its side: with cipher 0 it answers the connect,
  // and the client is the one to refuse.
  struct Case {
    const char* faults;
    std::vector<std::string> steps;
    const char* failure;  // in the failing step's line
    const char* counter;
  } cases[] = {
      {R"({"kill_session_next": 1})",
       {"config", "connect", "login", "userdata"},
       "userdata FAILED ClientError: status INVALID code 1",
       "sessions_killed"},
      {R"({"reply_signature": "lower"})",
       {"config", "connect", "login", "metrics"},
       "metrics FAILED ClientError: reply signature mismatch",
       "login_ok"},
      {R"({"connect_cipher": 0})",
       {"config", "connect"},
       "connect FAILED ClientError: chosenCipher 0",
       "connect_ok"},
      {R"({"login_conf_checksum": "CHK-2"})",
       {"config", "connect", "login", "userdata"},
       nullptr,
       "login_ok"},
      {R"({"drop_login": 1})", {"config", "connect", "login"}, "login FAILED", "op_login"},
      {"{}",
       {"config", "connect", "login", "badsig:getMetrics"},
       "badsig:getMetrics FAILED ClientError: status ERROR code 82",
       "request_bad_signature"},
  };
  for (const auto& c : cases) {
    e.Reset();
    e.SetFaults(c.faults);
    auto r = ProviderClient(e, c.steps);
    if (c.failure) {
      EXPECT_EQ(r.exit_status, 1) << c.faults << r.out << r.err;
      EXPECT_NE(r.out.find(c.failure), std::string::npos) << c.faults << r.out;
    } else {
      EXPECT_EQ(r.exit_status, 0) << c.faults << r.out << r.err;
    }
    EXPECT_EQ(e.Counter(c.counter), 1) << c.faults;
  }
  // A changed configuration checksum is served by both; the login's own
  // checksum switch changes only what the login reply reports.
  struct Checksums {
    const char* faults;
    const char* config;
    const char* login;
  } checksums[] = {
      {R"({"config_checksum": "CHK-7"})", "CHK-7", "CHK-7"},
      {R"({"login_conf_checksum": "CHK-2"})", "CHK-1", "CHK-2"},
  };
  for (const auto& c : checksums) {
    e.Reset();
    e.SetFaults(c.faults);
    auto r = ProviderClient(e, {"config", "connect", "login"});
    // The brace right before the member ties the checksum to this step's line, since config and
    // login both report a confChkSum.
    EXPECT_NE(r.out.find("config {\"confChkSum\": \"" + std::string(c.config) + "\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("login {\"confChkSum\": \"" + std::string(c.login) + "\""),
              std::string::npos)
        << r.out;
  }
}

TEST_F(ProviderTest, LoginChecksCredentialsAndAccountsChangeAtRunTime) {
  const auto& e = *emulator_;
  auto r = ProviderClient(e, {"config", "connect", "login"}, e.options().user, "wrong");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("login FAILED ClientError: status INVALID code 10"), std::string::npos)
      << r.out;
  EXPECT_EQ(e.Counter("login_bad_credentials"), 1);

  e.Configure(R"({"accounts": {"bob@vxpeers.test": {"password": "pw", "realName": "Bob"}}})");
  r = ProviderClient(e, {"config", "connect", "login"}, "bob@vxpeers.test", "pw");
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"userRealName\": \"Bob\""), std::string::npos) << r.out;
  // Null removes the account, so the credentials that just logged in must now fail.
  e.Configure(R"({"accounts": {"bob@vxpeers.test": null}})");
  r = ProviderClient(e, {"config", "connect", "login"}, "bob@vxpeers.test", "pw");
  EXPECT_EQ(r.exit_status, 1) << r.out;
}

}  // namespace
}  // namespace vxpeers
