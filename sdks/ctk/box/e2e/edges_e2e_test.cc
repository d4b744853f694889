/*
 * Two engines at the edges of the file system: names as long as the disk
 * allows, modification times at and before 1970, two names that are one
 * in NFC, and the working files a kill leaves in a box folder.
 */
#include <sys/stat.h>

#include <string>

#include "e2e_harness.h"
#include "vxec.h"

namespace {

using e2e::Side;

class EdgesE2e : public e2e::SharedBoxTest {
 protected:
  void put(Side &from, const std::string &rel, const std::string &text, int64_t mtime) {
    e2e::putFile(from.path(kBox, rel), text, mtime);
  }
};

/* The placing's working files sit beside the target: they must fit beside
 * a name of any length the disk takes, for a new file and for an edit. */
TEST_F(EdgesE2e, NamesAsLongAsTheDiskAllowsArriveAndTheirEditsToo) {
  const std::string longest(255, 'L');
  const std::string edited = std::string(247, 'e') + ".txt";
  put(*alice_, longest, "the longest name\n", 1700000000);
  put(*alice_, edited, "first\n", 1700000000);
  expectAlike(*bob_, longest, "the longest name\n");
  expectAlike(*bob_, edited, "first\n");
  put(*alice_, edited, "second\n", 1700000100);
  expectAlike(*bob_, edited, "second\n");
  expectNoLeftovers();
}

/* A time at or before 1970 is a time like any other: it travels as it is
 * and is not replaced by the time of placing. */
TEST_F(EdgesE2e, ModificationTimesAtAndBefore1970ArriveAsTheyAre) {
  const struct {
    const char *rel;
    int64_t mtime;
  } cases[] = {{"epoch.txt", 0}, {"before.txt", -86400LL * 365 * 10 - 3661}};
  for (const auto &c : cases) put(*alice_, c.rel, std::string("written at ") + c.rel + "\n", c.mtime);
  for (const auto &c : cases) {
    expectAlike(*bob_, c.rel, std::string("written at ") + c.rel + "\n");
    EXPECT_EQ(e2e::fileMtime(bob_->path(kBox, c.rel)), c.mtime) << c.rel;
    EXPECT_EQ(e2e::fileMtime(alice_->path(kBox, c.rel)), c.mtime) << c.rel;
  }
}

/* Two files of one folder whose names are one in NFC: the one named in
 * NFC is posted with its own content, the other stays as it is and its
 * user is told; neither content travels under the other's name. */
TEST_F(EdgesE2e, TwoNamesThatAreOneInNfcPostTheNfcOneAndTellOfTheOther) {
  const std::string nfc = "clash \xC3\xA9t\xC3\xA9.txt", nfd = "clash e\xCC\x81te\xCC\x81.txt";
  put(*alice_, nfd, "written under the NFD name\n", 1700000000);
  put(*alice_, nfc, "written under the NFC name\n", 1700000000);
  expectAlike(*bob_, nfc, "written under the NFC name\n");
  EXPECT_EQ(kxtest::readFile(alice_->path(kBox, nfd)), "written under the NFD name\n");
  EXPECT_TRUE(e2e::waitUntil([&] {
    for (const e2e::HostEvent &ev : alice_->events()) {
      if (ev.type == 234 && ev.stuff == VXEC_FILE_EXISTS && ev.text.find("clash e") != std::string::npos) return true;
    }
    return false;
  }));
}

}  // namespace
