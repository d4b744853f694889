/*
 * Checks attachments from creation to a round trip through a ZIP archive in memory. The plain
 * tests cover the names that are accepted, the base name of a path and the freeing of chains. The
 * fixture test packs binary content, unpacks it under a path with folder parts and reads the
 * captured log for the warning about them. Ownership follows the last argument of newAttachment:
 * the tests pass true with heap copies and false with local buffers.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "tk_attachment.h"
#include "tk_net_fixture.h"
#include "vu_string.h"

namespace {

TEST(AttachmentTest, NamesHoldNoFolderPart) {
  tkAttachment *att = nullptr;
  char name[] = "dir/file.txt";
  EXPECT_EQ(newAttachment(&att, name, nullptr, 0, nullptr, false), VXEC_INVALID_PARAMETER);
  char back[] = "dir\\file.txt";
  EXPECT_EQ(newAttachment(&att, back, nullptr, 0, nullptr, false), VXEC_INVALID_PARAMETER);
  EXPECT_EQ(att, nullptr);
  EXPECT_EQ(newAttachment(nullptr, nullptr, nullptr, 0, nullptr, false), VXEC_PARAMETER_NOT_SET);

  // Both slash kinds separate, and the last one of either kind counts: "a/b\\c" gives "c". A path
  // that ends in a separator has an empty base name.
  struct Case {
    const char *path;
    const char *base;
  } cases[] = {{"a/b/c.txt", "c.txt"}, {"a\\b\\c.txt", "c.txt"}, {"a/b\\c", "c"}, {"plain", "plain"},
               {"folder/", ""},        {"", ""}};
  for (const Case &c : cases) EXPECT_STREQ(attachmentBasename(c.path), c.base) << c.path;
  EXPECT_EQ(attachmentBasename(nullptr), nullptr);
}

TEST(AttachmentTest, ChainsAreFreedWhole) {
  tkAttachment *first = nullptr;
  tkAttachment *second = nullptr;
  // The strings are heap copies handed over with the final true, so the test does not free them
  // itself.
  ASSERT_EQ(newAttachment(&first, vuStrDup("a"), reinterpret_cast<uint8_t *>(vuStrDup("xy")), 2, nullptr, true),
            VXEC_OK);
  ASSERT_EQ(newAttachment(&second, vuStrDup("b"), reinterpret_cast<uint8_t *>(vuStrDup("z")), 1, vuStrDup("h"), true),
            VXEC_OK);
  // Linked by hand; freeing `first` has to take `second` along.
  first->next = second;
  EXPECT_EQ(getYtkAttachment(first), first);
  // An address this low cannot be a record, so the check has to refuse it without reading from it.
  EXPECT_EQ(getYtkAttachment(reinterpret_cast<void *>(0x10)), nullptr);
  EXPECT_EQ(freeAttachment(first), VXEC_OK);  // the sanitiser reports anything left
  EXPECT_EQ(freeAttachment(nullptr), VXEC_PARAMETER_NOT_SET);
}

class AttachmentZipTest : public tknet::NetTest {};

TEST_F(AttachmentZipTest, PackedAttachmentUnpacksUnchangedUnderItsLastNameComponent) {
  std::string content(5000, 'k');
  // Every seventh byte is replaced by the low byte of its index, starting with a zero byte at 0.
  // Code that treated the contents as text would cut them short.
  for (size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>(i);
  tkAttachment *att = nullptr;
  char name[] = "invite.kxbx";
  ASSERT_EQ(newAttachment(&att, name, reinterpret_cast<uint8_t *>(content.data()), content.size(), nullptr, false),
            VXEC_OK);
  uint8_t *zip = nullptr;
  vusize zipLen = 0;
  ASSERT_EQ(compressAttachment(att, &zip, &zipLen), VXEC_OK);
  // `zip` is a buffer of its own and stays valid; the name and content are locals that the
  // attachment did not own.
  freeAttachment(att);

  captureLog();
  tkAttachment *back = nullptr;
  ASSERT_EQ(decompressAttachment(zip, zipLen, "../../etc/invite.kxbx", &back), VXEC_OK);
  const std::string log = logged();
  EXPECT_NE(log.find("Using 'invite.kxbx' after stripping dangerous path component from attachment path"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  EXPECT_STREQ(back->filename, "invite.kxbx");
  ASSERT_EQ(back->length, content.size());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(back->data), back->length), content);
  EXPECT_EQ(back->data[back->length], 0);
  freeAttachment(back);

  back = nullptr;
  ASSERT_EQ(decompressAttachment(zip, zipLen, nullptr, &back), VXEC_OK);
  EXPECT_EQ(back->filename, nullptr);
  freeAttachment(back);

  // The directory of a ZIP archive sits at its end, so the first half alone cannot be opened.
  EXPECT_EQ(decompressAttachment(zip, zipLen / 2, "x", &back), VXEC_GENERAL);
  free(zip);

  tkAttachment empty = {TK_TYPE_ATTACHMENT, name, nullptr, 0, nullptr, false, nullptr};
  EXPECT_EQ(compressAttachment(&empty, &zip, &zipLen), VXEC_PARAMETER_NOT_SET);
  EXPECT_EQ(decompressAttachment(nullptr, 3, "x", &back), VXEC_PARAMETER_NOT_SET);
}

}  // namespace
