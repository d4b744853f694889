#include "tk_pls.h"

#include <gtest/gtest.h>

#include <string>

#include "tk_net_fixture.h"
#include "tk_proto.h"

namespace {

TEST(ParsePlsLookup, RepliesAndRetryDecision) {
  struct Case {
    const char *reply;
    int32_t code;
    bool retry;
    const char *url;
  } cases[] = {
      {R"({"status":"OK","providerUrl":"https://p.example/"})", VXEC_OK, false, "https://p.example/"},
      {R"({"status":"OK","code":3,"providerUrl":"https://p.example"})", VXEC_OK, false, "https://p.example"},
      {R"({"status":"OK"})", VXEC_PROTOCOL_ERROR, false, nullptr},
      {R"({"status":"INVALID","code":10})", VXEC_INVALID_CREDENTIALS, false, nullptr},
      {R"({"status":"INVALID","code":2})", VXEC_INVALID_CREDENTIALS, false, nullptr},
      {R"({"status":"ERROR","code":58})", VXEC_INVALID_CREDENTIALS, true, nullptr},
      {R"({"status":"ERROR"})", VXEC_INVALID_CREDENTIALS, true, nullptr},
      {R"({"desc":"no status"})", VXEC_INVALID_CREDENTIALS, true, nullptr},
      {"502 Bad Gateway", VXEC_PROTOCOL_ERROR, false, nullptr},
  };
  for (const auto &c : cases) {
    char *url = nullptr;
    bool retry = !c.retry;
    EXPECT_EQ(parsePlsLookup(c.reply, &url, &retry), c.code) << c.reply;
    EXPECT_EQ(retry, c.retry) << c.reply;
    EXPECT_EQ(tknet::take(url), c.url == nullptr ? std::nullopt : std::optional<std::string>(c.url)) << c.reply;
  }
}

TEST(ParsePlsLookup, ErrorAfterAnInvalidReplyStillRetries) {
  char *url = nullptr;
  bool retry = true;
  ASSERT_EQ(parsePlsLookup(R"({"status":"INVALID","code":10})", &url, &retry), VXEC_INVALID_CREDENTIALS);
  EXPECT_FALSE(retry);
  ASSERT_EQ(lastStatus, 1);
  ASSERT_EQ(parsePlsLookup(R"({"status":"ERROR","code":99})", &url, &retry), VXEC_INVALID_CREDENTIALS);
  EXPECT_TRUE(retry) << "decided by this reply, not by the status an earlier reply left";
  EXPECT_EQ(lastStatus, 1);
}

TEST(ParsePlsLookup, MissingArguments) {
  char *url = nullptr;
  bool retry = false;
  EXPECT_EQ(parsePlsLookup(nullptr, &url, &retry), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(parsePlsLookup("{}", nullptr, &retry), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(parsePlsLookup("{}", &url, nullptr), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
