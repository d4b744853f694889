/*
 * The error value's texts and the page-script names of the result codes.
 */
#include "vxerror.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vxec.h"

namespace {

using vx::VxError;

// The code is appended as ": " plus the number for any value but 0, so -1 gives "shown as given:
// -1" and an empty message with 317 still gives ": 317". Description() stays the bare message
// throughout.
TEST(VxError, ErrorTextCarriesTheCodeUnlessItIsZero) {
  const struct {
    int64_t code;
    const char *message;
    const char *text;
  } cases[] = {
      {0, "Failed getting metrics.", "Failed getting metrics."},
      {58, "Failed getting metrics.", "Failed getting metrics.: 58"},
      {-1, "shown as given", "shown as given: -1"},
      {317, "", ": 317"},
  };
  for (const auto &c : cases) {
    const VxError err(c.code, c.message);
    EXPECT_EQ(err.Error(), c.text) << c.code;
    EXPECT_EQ(err.Code(), c.code);
    EXPECT_EQ(err.Description(), c.message);
    EXPECT_EQ(err.Reason(), "");
    EXPECT_EQ(err.Explained(), c.text) << "no reason: the text alone";
  }
  // A reason shows only in Explained(), in parentheses after the text; Error() stays "New instance
  // failed: 70".
  const VxError told(70, "New instance failed", "no room on the disk of '/c'");
  EXPECT_EQ(told.Error(), "New instance failed: 70");
  EXPECT_EQ(told.Reason(), "no room on the disk of '/c'");
  EXPECT_EQ(told.Explained(), "New instance failed: 70 (no room on the disk of '/c')");
}

TEST(VxError, NewfFormatsAndAFailureWithCodeZeroIsStillAFailure) {
  const vx::Error err = vx::vxerror::Newf(60, "Failed getting resource %s.", "logo.png");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Description(), "Failed getting resource logo.png.");
  EXPECT_EQ(err->Code(), 60);
  // Failure is told by has_value(), not by the code: an error with code 0 still counts as one.
  const vx::Error zero = vx::vxerror::New(0, "no list");
  EXPECT_TRUE(zero.has_value());
  EXPECT_EQ(zero->Error(), "no list");
  // 5000 characters must come back whole, so formatting into a fixed, shorter buffer would fail
  // here.
  const std::string longText(5000, 'x');
  EXPECT_EQ(vx::vxerror::Newf(1, "%s", longText.c_str())->Description(), longText);
}

/* Every code of the list is named once, in list order, with the custom
 * message last; the names read as the page scripts spell them. */
TEST(VxErrorNames, EveryCodeOfTheListIsNamedOnce) {
// Keeps just the number of each list entry, followed by a comma, so the list expands into the
// initializer in its own order.
#define CODE_(name, number) number,
  const std::vector<int64_t> listed = {VXEC_CODE_LIST(CODE_)};
#undef CODE_
  const auto names = vx::vxerror::CodeNames();
  // Adding or removing a code means changing this count. Both size checks are ASSERTs because the
  // loop indexes names by positions of listed.
  ASSERT_EQ(listed.size(), 117u);
  ASSERT_EQ(names.size(), listed.size() + 1);
  std::set<std::string_view> seen;
  for (size_t i = 0; i < listed.size(); i++) {
    EXPECT_EQ(names[i].code, listed[i]);
    EXPECT_TRUE(seen.insert(names[i].name).second) << names[i].name;
    EXPECT_EQ(vx::vxerror::CodeOf(names[i].name), listed[i]);
    EXPECT_EQ(vx::vxerror::NameOf(listed[i]), names[i].name);
  }
  EXPECT_EQ(names.back().code, vx::vxerror::ErrorCustomMessage);
  EXPECT_EQ(names.back().name, "ErrorCustomMessage");

  // Literal spellings pin what the loop above cannot, since it compares the table only with
  // itself.
  const struct {
    int64_t code;
    const char *name;
  } spelled[] = {
      {0, "Ok"},
      {1, "ErrorInvalidSession"},
      {7, "ErrorMissing2faAuth"},
      {54, "ErrorPwresetCountExeeded"},
      {317, "ErrorCcaShutdown"},
      {323, "ErrorNoPort465"},
      {999, "ErrorNotDefined"},
      {-1, "ErrorCustomMessage"},
  };
  for (const auto &s : spelled) {
    EXPECT_EQ(vx::vxerror::NameOf(s.code), s.name);
    EXPECT_EQ(vx::vxerror::CodeOf(s.name), s.code);
  }
  // An unlisted number gives empty text. An unknown name gives no value rather than 0, which is
  // the code of "Ok"; lookup is case-sensitive.
  EXPECT_EQ(vx::vxerror::NameOf(8), "");
  EXPECT_FALSE(vx::vxerror::CodeOf("ok").has_value());
  EXPECT_FALSE(vx::vxerror::CodeOf("ErrorErrorNotDefined").has_value());
}

}  // namespace
