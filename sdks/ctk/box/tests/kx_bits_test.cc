/*
 * The bit vocabulary: the names that module headers keep for their callers
 * are kx_bits.h's, and sqlBits writes a SQL text exactly as format() does
 * with the same pattern and values.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kx_bits.h"
#include "kx_boxes.h"
#include "kx_boxlife.h"
#include "kx_boxops.h"
#include "kx_db.h"
#include "kx_events.h"
#include "kx_members.h"
#include "kx_post.h"
#include "kx_upload.h"

namespace kx {
namespace {

/* Second names of the same bits, kept for their callers. */
static_assert(KX_BOX_CORRUPTED == kBoxCorrupted);
static_assert(KX_BOX_FIRST_PULL == kBoxFirstPull);
static_assert(KX_BOX_LOCAL_ON == kBoxLocalOn);
static_assert(KX_BOX_REMOVED == kBoxRemoving);
static_assert(KX_BOX_MAKE_INVITE == kBoxMakeInvite);
static_assert(KX_BOX_POST_INVITE == kBoxPostInvite);
static_assert(KX_BOX_POSTING_DUE == (kBoxMakeInvite | kBoxPostInvite));
static_assert(KX_BOX_DELETE_DUE == kBoxDeleteDue);
static_assert(KX_BOX_BEING_CREATED == kBoxBeingCreated);
static_assert(kBoxStateGone == kBoxGoneRemote);
static_assert(KX_PERM_MANAGE_USERS == kRoleManageMembers);
static_assert(KX_PERM_DELETE_FILES == kRoleDeleteFiles);
static_assert(KX_PERMS_OWNER == kRolePermsOwner);

/* The public names of engine bits. */
static_assert(PermNixSet == 0x2000000 && uint32_t{PermNixSet} == KXB_perm_NixSet);
static_assert(KXB_ev_FileUnpublished == 0x200 && kObsoleteEventTypeB == KXB_ev_FileUnpublished);
static_assert((KXB_ev_FileUnpublished & (kFileEventTypes | kMemberEventTypes)) == 0, "no type of today");

/* The event-type masks are unions of ActivityType bits. */
static_assert(kFileEventTypes == (ActivityFileDeleted | ActivityFileName | ActivityFilePerms | ActivityFilePurged));
static_assert(kMemberEventTypes == (ActivityUserRole | ActivityUserName | ActivityUserNotes | ActivityUserRevoke |
                                    ActivityUserActive | ActivityUserMeta));

/* The states a posted entry is written with, spelled in bits. */
static_assert(kNewFileState == (kFileFromUs | kFileOwn | kFileOriginated | kFileSubscribed));
static_assert(kNewVersionState == (kVersionFromUs | kVersionOwn | kVersionOriginated | kVersionDownloaded));
static_assert(kVersionAgainState == (kVersionOwn | kVersionDownloaded));

/* Composite masks written into SQL texts. */
static_assert(kPermDeletedOrFolder == 0x804000);
static_assert((kVersionOriginated | kVersionSubscribed | kVersionDownloaded) == 0x100028);

/* Built at compile time: a wrong text does not compile. */
static_assert(std::string_view(sqlBits<"perms & 0x%x = 0", kPermDeletedOrFolder>) == "perms & 0x804000 = 0");

TEST(KxBits, SqlBitsWritesWhatFormatWrites) {
  const std::string same[] = {
      sqlBits<"select id from files where perms & 0x%x = 0 and boxId = ?", PermDeleted>,
      format("select id from files where perms & 0x%x = 0 and boxId = ?", 0x800000u),
  };
  EXPECT_EQ(same[0], same[1]);

  struct Case {
    std::string built, expected;
  };
  const Case cases[] = {
      {sqlBits<"state & ~ 0x%x", kVersionOriginated | kVersionDownloaded>, format("state & ~ 0x%x", 0x100008u)},
      {sqlBits<"0x%x", 0>, format("0x%x", 0u)},
      {sqlBits<"0x%x|0x%x", kRolePermsOwner, kFileDuplicate>, format("0x%x|0x%x", 0xFFFFFFu, 0x8000u)},
      {sqlBits<"name like '%%/%%' and 0x%x", kBoxGoneRemote>, format("name like '%%/%%' and 0x%x", 0x20000u)},
      {sqlBits<"no bits">, "no bits"},
      {sqlBits<"0x%x", 0x123456789abcdefULL>, "0x123456789abcdef"},
  };
  for (const Case &c : cases) EXPECT_EQ(c.built, c.expected);
}

}  // namespace
}  // namespace kx
