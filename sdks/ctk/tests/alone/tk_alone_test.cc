/*
 * The toolkit library on its own: this program links the toolkit and what
 * it stands on, and no stand-in of the engine beyond the table that a test
 * hands to its context. A context without a table is the toolkit alone.
 */
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "engine_services.h"
#include "tk_context.h"
#include "tk_misc.h"
#include "vu_cleaner.h"
#include "vu_string.h"
#include "vxec.h"

/* The engine's option descriptor, as far as this table knows it. */
struct configField {
  int32_t id;
  const char *key;
};

namespace {

// The one option that the table describes. The tests ask a context without a table for the same
// number, 109, and expect no answer there.
constexpr configField kName{109, "name"};

/* What the table below saw, for the assertions. */
struct Seen {
  std::map<int32_t, std::string> options;
  std::vector<std::string> events;
  std::map<std::string, sec_t> scheduled;
  std::vector<std::string> versions;
};
// Global because the functions of the table are plain function pointers and leave nowhere else to
// keep what they saw.
Seen g_seen;
std::atomic<int32_t> g_delay{0};

// The pointer returned leads into g_seen.options and holds until that option is set again or SetUp
// replaces g_seen. An option that is not set still gives VXEC_OK, with nullptr as its value.
perm_chars optGet(tkctx *, int32_t param, int32_t *code) {
  if (code != nullptr) *code = VXEC_OK;
  const auto it = g_seen.options.find(param);
  return it == g_seen.options.end() ? nullptr : it->second.c_str();
}
// 42 differs from the defaults the tests pass, so it shows that the answer came from this table.
int64_t optNum(tkctx *, int32_t param, int32_t def) { return g_seen.options.count(param) ? 42 : def; }
const configField *fieldOf(int32_t id) { return id == kName.id ? &kName : nullptr; }
perm_chars keyOf(int32_t id) { return id == kName.id ? kName.key : nullptr; }
int32_t optSet(tkctx *, const configField *fld, trans_chars value, bool *changed) {
  if (fld == nullptr) return VXEC_PARAMETER_NOT_SET;
  g_seen.options[fld->id] = value == nullptr ? "" : value;
  if (changed != nullptr) *changed = true;
  return VXEC_OK;
}
void eventPush(tkctx *, int32_t code, int64_t number, const char *format, va_list args) {
  char text[256];
  vsnprintf(text, sizeof text, format, args);
  // Joins code, number and formatted text with slashes, so that one string comparison checks the
  // three together.
  g_seen.events.push_back(std::to_string(code) + "/" + std::to_string(number) + "/" + text);
}
void versionNote(tkctx *, trans_chars url, trans_chars version) {
  g_seen.versions.push_back(std::string(url) + "=" + version);
}
bool cleanLater(tkctx *, trans_chars secret, sec_t expiry) {
  g_seen.scheduled[secret] = expiry;
  return true;
}
void cleanCancel(tkctx *, trans_chars secret) { g_seen.scheduled.erase(secret); }
int32_t delayOf(const tkctx *) { return g_delay.load(); }

// Filled by position: the order has to follow the members of tkEngineServices.
constexpr tkEngineServices kTable = {optGet,    optNum,      fieldOf,    keyOf,       optSet, eventPush,
                                     versionNote, cleanLater, cleanCancel, delayOf};

/* Whether the process cleaner masks `secret` in a line now. */
bool masked(const char *secret) {
  // Runs the secret itself through the cleaner and calls it masked if the text comes back changed.
  // A cleaner error counts as not masked.
  vuString out = nullptr;
  if (vuCleanToString(vuGetCleaner(), secret, 0, &out) != VXEC_OK || out == nullptr) return false;
  const bool hidden = std::string(vuStringGetCString(out)) != secret;
  vuStringFree(out, false);
  return hidden;
}

class ToolkitAlone : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops what the previous test recorded. The context created next has no table until a test
    // sets one.
    g_seen = {};
    ASSERT_EQ(newContext(&ctx_, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
  }
  void TearDown() override { freeContext(ctx_); }
  tkctx *ctx_ = nullptr;
};

TEST_F(ToolkitAlone, ContextWithoutTableReadsNoOptionsAndDropsEvents) {
  // Starts at -1 so that the VXEC_OK expected below proves the code was written.
  int32_t code = -1;
  EXPECT_EQ(getConfig(ctx_, 109, &code), nullptr);
  EXPECT_EQ(code, VXEC_OK);
  EXPECT_EQ(getConfigNum(ctx_, 127, 25), 25);
  EXPECT_EQ(tkConfField(ctx_, 109), nullptr);
  EXPECT_EQ(tkConfKey(ctx_, 109), nullptr);
  // Starts as true for the same reason: the refused setConfig has to reset it.
  bool changed = true;
  EXPECT_EQ(setConfig(ctx_, &kName, "x", &changed), VXEC_PARAMETER_NOT_SET);
  EXPECT_FALSE(changed);
  aevPush(ctx_, 245, 307, "dropped %d", 1);
  noteProviderVersion(ctx_, "https://p.example/", "2.0");
  // The refusal matters for cleanerDel below, which then unmasks the secret itself.
  EXPECT_FALSE(registerToClean(ctx_, "s", 1));
  EXPECT_EQ(tkDeathDelay(ctx_), 0);
  EXPECT_TRUE(g_seen.events.empty() && g_seen.versions.empty());

  /* Without the engine's table of secrets a secret given up is unmasked at
   * once instead of being scheduled. */
  cleanerAdd(ctx_, "alone-secret-1", "pw");
  EXPECT_TRUE(masked("alone-secret-1"));
  cleanerDel(ctx_, "alone-secret-1");
  EXPECT_FALSE(masked("alone-secret-1"));
}

// Walks through the services with a table set: options, events, provider versions, the delay and
// the scheduling of secrets. It ends by checking that the table belongs to one context and can be
// taken away again.
TEST_F(ToolkitAlone, EveryServiceGoesThroughTheContextsTable) {
  tkSetEngineServices(ctx_, &kTable);
  EXPECT_EQ(tkConfField(ctx_, 109), &kName);
  EXPECT_STREQ(tkConfKey(ctx_, 109), "name");
  EXPECT_EQ(confField(109), &kName) << "the context-free form answers from the table handed over";
  EXPECT_STREQ(confKey(109), "name");
  ASSERT_EQ(setConfig(ctx_, tkConfField(ctx_, 109), "Rita", nullptr), VXEC_OK);
  EXPECT_STREQ(getConfig(ctx_, 109, nullptr), "Rita");
  // The 7 passed as the default would come back if the table were bypassed.
  EXPECT_EQ(getConfigNum(ctx_, 109, 7), 42);
  aevPush(ctx_, 245, 307, "broken %s %d", "count", -1);
  EXPECT_EQ(g_seen.events, std::vector<std::string>{"245/307/broken count -1"});
  noteProviderVersion(ctx_, "https://p.example/", "2.5.0");
  EXPECT_EQ(g_seen.versions, std::vector<std::string>{"https://p.example/=2.5.0"});
  g_delay = 1234;
  EXPECT_EQ(tkDeathDelay(ctx_), 1234);

  cleanerAdd(ctx_, "alone-secret-2", "pw");
  cleanerDel(ctx_, "alone-secret-2");
  EXPECT_EQ(g_seen.scheduled.count("alone-secret-2"), 1u) << "removal scheduled by the engine";
  EXPECT_TRUE(masked("alone-secret-2")) << "still masked until the engine removes it";
  cleanerAdd(ctx_, "alone-secret-2", "pw");
  EXPECT_EQ(g_seen.scheduled.count("alone-secret-2"), 0u) << "taken up again: the removal is cancelled";
  // The cleaner belongs to the process and outlives the context, so the secret that was taken up
  // again is removed by hand.
  vuCleanRemove(vuGetCleaner(), "alone-secret-2");

  /* Another context without a table stays alone. */
  tkctx *other = nullptr;
  ASSERT_EQ(newContext(&other, nullptr, nullptr, nullptr, nullptr), VXEC_OK);
  EXPECT_EQ(getConfig(other, 109, nullptr), nullptr);
  freeContext(other);
  // Detaches the table: the option set above is still in g_seen, yet the context no longer finds
  // it.
  tkSetEngineServices(ctx_, nullptr);
  EXPECT_EQ(getConfig(ctx_, 109, nullptr), nullptr);
}

}  // namespace
