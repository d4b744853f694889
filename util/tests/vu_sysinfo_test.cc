/*
 * Checks two functions that gather data from the system and the command line: the list of the
 * machine's IP addresses and the map of parsed options. Address results are copied into vectors by
 * texts and searched with contains, as their number and order depend on the machine.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vu_base.h"
#include "vu_list.h"
#include "vu_map.h"

namespace {

// Only copies the items; the caller still has to free the list.
std::vector<std::string> texts(vuList list) {
  std::vector<std::string> out;
  vuListElmt e = vuListHead(list, nullptr);
  for (void *item = vuListNextData(&e, nullptr); e != nullptr; item = vuListNextData(&e, nullptr)) {
    out.emplace_back(static_cast<const char *>(item));
  }
  return out;
}

bool contains(const std::vector<std::string> &all, const std::string &one) {
  for (const auto &s : all) {
    if (s == one) return true;
  }
  return false;
}

TEST(IpAddrs, FilterSelectsTheFamilies) {
  // The filter is a set of bits: 1 for IPv4, 2 for IPv6, 3 for both. With none set there is no
  // list at all, not an empty one.
  EXPECT_EQ(vuIpAddrs(0), nullptr);

  vuList v4 = vuIpAddrs(1);
  ASSERT_NE(v4, nullptr);
  const auto ipv4 = texts(v4);
  EXPECT_TRUE(contains(ipv4, "127.0.0.1"));
  // A colon occurs in every IPv6 address and in no dotted IPv4 one, so it tells the families
  // apart.
  for (const auto &a : ipv4) EXPECT_EQ(a.find(':'), std::string::npos) << a;
  vuListFree(v4);

  vuList both = vuIpAddrs(3);
  ASSERT_NE(both, nullptr);
  const auto all = texts(both);
  EXPECT_GE(all.size(), ipv4.size());
  for (const auto &a : ipv4) EXPECT_TRUE(contains(all, a)) << a;
  vuListFree(both);

  vuList v6 = vuIpAddrs(2);  // may be NULL on a machine without IPv6
  for (const auto &a : texts(v6)) EXPECT_NE(a.find(':'), std::string::npos) << a;
  vuListFree(v6);
}

TEST(GetOptMap, ParsesOptionsIntoAMap) {
  char prog[] = "prog", a[] = "-a", b[] = "-b", val[] = "value", file[] = "file", z[] = "-z";
  // The count passed below is 5 and leaves out the closing NULL. "file" is no option and does not
  // enter the map, which ends up with two entries.
  char *args[] = {prog, b, val, a, file, nullptr};  // -a after an option with argument
  vuMap options = nullptr;
  ASSERT_EQ(vuGetOptMap(&options, "ab:c", 5, args), VXEC_OK);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(vuMapSize(options, nullptr), 2u);
  const char *value = "unset";
  EXPECT_EQ(vuMapGetValue(options, "a", &value), VXEC_OK);
  // An option without an argument is present with a NULL value, so value must have been
  // overwritten; only the key shows that it was given.
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(vuMapGetValue(options, "b", &value), VXEC_OK);
  EXPECT_STREQ(value, "value");
  EXPECT_FALSE(vuMapHasKey(options, "c", nullptr));
  vuMapFree(options);

  struct Case {
    std::vector<char *> args;
    int32_t expected;
  } cases[] = {
      {{prog, z}, VXEC_INVALID_PARAMETER},         // unknown option
      {{prog, b}, VXEC_INVALID_PARAMETER},         // missing argument
      {{prog, file, a}, VXEC_FILE_NOT_FOUND},      // stops at the first non-option
      {{prog}, VXEC_FILE_NOT_FOUND},
  };
  for (auto &c : cases) {
    vuMap map = nullptr;
    // Ends the arguments with NULL, as main's are; the count passed on is one less than the size
    // for that reason.
    c.args.push_back(nullptr);
    EXPECT_EQ(vuGetOptMap(&map, "ab:", static_cast<int32_t>(c.args.size() - 1), c.args.data()), c.expected);
    // No map may be left behind on failure, as nobody here would free it.
    EXPECT_EQ(map, nullptr);
  }
  vuMap map = nullptr;
  EXPECT_EQ(vuGetOptMap(nullptr, "a", 2, args), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuGetOptMap(&map, nullptr, 2, args), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuGetOptMap(&map, "a", 0, args), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(vuGetOptMap(&map, "a", 2, nullptr), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
