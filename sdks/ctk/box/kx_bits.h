/*
 * The engine's bit vocabulary: the meaning of every bit stored in the
 * database's bit columns (files.perms, files.state, versions.state,
 * boxes.state, users.state, roles.perms, events.state), of the event-type
 * masks and of the activity queue's marking flags, in one place (the public
 * bits named in kxb_fields.h taken from there), and
 * sqlBits, which writes these names into SQL texts at compile time so that
 * a statement reads "perms & 0x%x" with a name instead of a bare number and
 * still keeps a static text (the cache key of its statement stays the
 * address of its own variable).
 *
 * Other headers name a few of these bits a second time, as aliases of the
 * names here (box bits KX_BOX_* in kx_boxes.h and kx_boxops.h,
 * kBoxStateGone in kx_events.h, role bits KX_PERM_* and member event bits
 * KX_EVENT_* in kx_members.h), so that their callers keep the names they
 * know. The bits that travel through the public interface are the public
 * header's: file and role permissions by value, the activity kinds as its
 * enumeration itself. This header includes nothing of the engine (only the
 * public field codes): any header may include it.
 */
#ifndef KX_BITS_H
#define KX_BITS_H

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "kxb_fields.h"

namespace kx {

/* --- files.perms ------------------------------------------------------------------------- */

/* Permission bits of a file or folder (files.perms and the events that
 * carry them). */
enum FilePerm : uint32_t {
  PermExec = KXB_perm_Exec, /* executable; meaningful only with PermNixSet */
  PermFile = KXB_perm_File,
  PermFolder = KXB_perm_Folder,
  PermDeleted = KXB_perm_Deleted, /* in the trash */
  PermNixSet = KXB_perm_NixSet,   /* the Unix permission bits are known */
};

/* A folder or a trashed entry: what "a live file" excludes. */
inline constexpr uint32_t kPermDeletedOrFolder = PermDeleted | PermFolder;

/* --- files.state ------------------------------------------------------------------------- */

inline constexpr int32_t kFileFolderPresent = 0x8;      /* a folder: it exists in the box folder */
inline constexpr int32_t kFileSubscribed = 0x10;        /* kept locally */
/* A trashed entry left out of the trash list. No code here sets it; the
 * trash list reads it. */
inline constexpr int32_t kFileTrashHidden = 0x4000;
inline constexpr int32_t kFileDuplicate = 0x8000;       /* pulled under a name a live file has */
inline constexpr int32_t kFileOriginated = 0x100000;    /* posted from this machine, not yet pulled back */
inline constexpr int32_t kFileZapRequested = 0x400000;  /* removal of past versions (or purge) requested */
inline constexpr int32_t kFileOwn = 0x800000;           /* own entry, posted from here */
inline constexpr int32_t kFileFromUs = 0x1000000;       /* the pulled record came from this engine */
inline constexpr int32_t kFilePulledNew = 0x2000000;    /* the row was made by a pull */

/* --- versions.state ---------------------------------------------------------------------- */

inline constexpr int32_t kVersionDownloaded = 0x8;       /* a local copy is present */
/* Being downloaded, as the version list's "downloading" filter reads it.
 * No code here sets it: the download in progress is the instance's
 * file and version pair (EngineRemote::downloading), which the version
 * records show. */
inline constexpr int32_t kVersionDownloading = 0x10;
inline constexpr int32_t kVersionSubscribed = 0x20;      /* kept locally */
inline constexpr int32_t kVersionFetch = 0x1000;         /* fetch of this past version requested */
inline constexpr int32_t kVersionSaveAs = 0x2000;        /* the fetch is for saving elsewhere */
inline constexpr int32_t kVersionConflictChecked = 0x8000; /* marked as a conflicting sibling */
/* With kVersionConflictChecked: the sibling is not listed as a conflict.
 * No code here sets it; the version list reads it. */
inline constexpr int32_t kVersionConflictCleared = 0x10000;
inline constexpr int32_t kVersionOriginated = 0x100000;  /* posted from this machine */
inline constexpr int32_t kVersionRestore = 0x200000;     /* restore into the box requested */
inline constexpr int32_t kVersionOwn = 0x800000;         /* own version, posted from here */
inline constexpr int32_t kVersionFromUs = 0x1000000;     /* the pulled record came from this engine */
inline constexpr int32_t kVersionPulledNew = 0x2000000;   /* the row was made by a pull */

/* --- boxes.state ------------------------------------------------------------------------- */

inline constexpr int64_t kBoxCorrupted = 0x1;       /* the box's records are damaged */
inline constexpr int64_t kBoxFirstPull = 0x2;       /* installed from an invitation, first pull still due */
inline constexpr int64_t kBoxLocalOn = 0x10;        /* kept in step locally */
inline constexpr int64_t kBoxRemoving = 0x40;       /* unsubscribed, being removed */
inline constexpr int64_t kBoxMakeInvite = 0x100;    /* the own invitation container is still to be made */
inline constexpr int64_t kBoxPostInvite = 0x200;    /* still to be entered in the provider's box list */
inline constexpr int64_t kBoxDeleteDue = 0x400;     /* the provider-side removal is still to be posted */
inline constexpr int64_t kBoxBeingCreated = 0x800;  /* newBox has not finished with it */
inline constexpr int64_t kBoxGoneRemote = 0x20000;  /* gone on the provider */
/* The own-row bit as the history's "skip own" filter reads it on a box row
 * (no code here sets it on one). */
inline constexpr int64_t kBoxOwn = 0x800000;
/* Both invitation steps of the box's creation (kx_boxops.h). */
inline constexpr int64_t kBoxPostingDue = kBoxMakeInvite | kBoxPostInvite;

/* --- users.state and roles.perms ---------------------------------------------------------- */

inline constexpr int64_t kMemberActivated = 0x80000; /* users.state: the member activated the membership */

inline constexpr uint32_t kRoleRead = 0x1;
inline constexpr uint32_t kRoleWrite = 0x2;
inline constexpr uint32_t kRoleManageMembers = 0x4;
inline constexpr uint32_t kRoleDeleteFiles = 0x20;
inline constexpr uint32_t kRoleDeleteBox = 0x10000;
inline constexpr uint32_t kRolePermsAdmin = 0xFFFF;    /* every bit of the admin role */
inline constexpr uint32_t kRolePermsOwner = 0xFFFFFF;  /* every bit of the owner role */
/* The public permission bits of a role (kxb_fields.h) are these. */
static_assert(kRoleRead == UserPermRead && kRoleWrite == UserPermWrite && kRoleManageMembers == UserPermManage &&
              kRoleDeleteFiles == UserPermDelete && kRoleDeleteBox == UserPermBoxDelete &&
              kRolePermsAdmin == UserPermMaskAdmin && kRolePermsOwner == UserPermMaskOwner);

/* --- events.state ------------------------------------------------------------------------ */

inline constexpr int64_t kEventOwn = 0x800000; /* the event was made here */

/* --- events.type ------------------------------------------------------------------------- */

/* Event types (bit values) a box event carries: the public kinds of
 * activity (kxb_fields.h ActivityType), named in this namespace too. */
using enum ::ActivityType;
static_assert(ActivityFileTypes == (ActivityFileDeleted | ActivityFileName | ActivityFilePerms | ActivityFilePurged |
                                    ActivityNewBox | ActivityNewFile | ActivityNewVersion));
static_assert(ActivityUserTypes == (ActivityUserRole | ActivityUserName | ActivityUserNotes | ActivityUserRevoke |
                                    ActivityUserActive | ActivityUserMeta | ActivityNewUser));
/* The event types of files and of members. */
inline constexpr int64_t kFileEventTypes =
    ActivityFileDeleted | ActivityFileName | ActivityFilePerms | ActivityFilePurged;
inline constexpr int64_t kMemberEventTypes = ActivityUserRole | ActivityUserName | ActivityUserNotes |
                                             ActivityUserRevoke | ActivityUserActive | ActivityUserMeta;
/* The types that carry no details (deleted, revoked, activated): their echoes
 * are found without comparing details. */
inline constexpr int64_t kEchoWithoutDetails = ActivityFileDeleted | ActivityUserRevoke | ActivityUserActive;
/* The former "file unpublished" event: posted only by the migration step
 * that retires publishing. */
inline constexpr int32_t KXB_ev_FileUnpublished = 0x200;
/* Former types, stored and otherwise ignored. */
inline constexpr int64_t kObsoleteEventTypeA = 0x80;
inline constexpr int64_t kObsoleteEventTypeB = KXB_ev_FileUnpublished;

/* --- The activity queue (kx_activity.h) ---------------------------------------------------- */

/* The flags of a marking (the `state` argument of setActivity) and the bits
 * of an `activity` row's state. */
inline constexpr int32_t kActQuiet = 0x1;        /* marking: keep a running thread going */
inline constexpr int32_t kActSettle = 0x2;       /* marking: the change must settle; row: continue flag */
inline constexpr int32_t kActFolderChange = 0x4; /* marking: the folder's entries changed; row: saved folder change */
inline constexpr int32_t kActDue = 0x8;          /* marking: due now, without a quiet time (what it waited for has come) */
inline constexpr int32_t kActStarted = 0x10;     /* row: a folder thread runs on it */
inline constexpr int32_t kActFolderLock = 0x100; /* marking and row: a folder thread works in the folder */
inline constexpr int32_t kActPullLock = 0x200;   /* marking and row: the pull changes the folder */

/* --- SQL texts with named bits ---------------------------------------------------------- */

namespace bits_detail {

/* A string literal as a template argument. */
template <size_t N>
struct SqlPattern {
  char text[N];
  constexpr SqlPattern(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

constexpr size_t hexLength(uint64_t v) {
  size_t n = 1;
  while ((v >>= 4) != 0) ++n;
  return n;
}

/* The text of P with each "%x" replaced by the next value in lower-case hex
 * (as printf writes it) and "%%" by "%"; any other "%" does not compile. */
template <SqlPattern P, uint64_t... V>
struct SqlText {
  static constexpr uint64_t values[sizeof...(V) + 1] = {V..., 0};

  /* Walks the pattern; with `out`, writes the text. Answers its length. */
  static constexpr size_t expand(char *out) {
    size_t len = 0, next = 0;
    for (size_t i = 0; P.text[i] != '\0'; ++i) {
      if (P.text[i] != '%') {
        if (out != nullptr) out[len] = P.text[i];
        ++len;
        continue;
      }
      ++i;
      if (P.text[i] == '%') {
        if (out != nullptr) out[len] = '%';
        ++len;
      } else if (P.text[i] == 'x' && next < sizeof...(V)) {
        const uint64_t v = values[next++];
        const size_t digits = hexLength(v);
        for (size_t d = 0; d < digits; ++d) {
          if (out != nullptr) out[len + d] = "0123456789abcdef"[(v >> (4 * (digits - 1 - d))) & 0xF];
        }
        len += digits;
      } else {
        throw "sqlBits: only %x (one per value) and %% are allowed";
      }
    }
    if (next != sizeof...(V)) throw "sqlBits: more values than %x";
    return len;
  }

  static constexpr std::array<char, expand(nullptr) + 1> make() {
    std::array<char, expand(nullptr) + 1> text{};
    expand(text.data());
    return text;
  }

  static constexpr auto text = make();
};

}  // namespace bits_detail

/* The SQL text P with the bit values V written in, built at compile time:
 *
 *   static const char *const sql =
 *       sqlBits<"select id from files where perms & 0x%x = 0 and boxId = ?", kPermDeletedOrFolder>;
 *
 * gives the same text as format() with the same pattern and values, as a
 * static text: the variable stays the statement's cache key. */
template <bits_detail::SqlPattern P, uint64_t... V>
inline constexpr const char *sqlBits = bits_detail::SqlText<P, V...>::text.data();

}  // namespace kx

#endif
