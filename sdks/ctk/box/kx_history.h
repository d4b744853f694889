/*
 * The activity history: what happened in the user's boxes (boxes created,
 * members added, files and folders created, new versions, and the change
 * events), newest last. There is no history table: each call builds one
 * union over the boxes, users, files, versions and events tables with the
 * caller's filters and hands back a list of activity entries (kx_entries.h).
 *
 * Paging. A call returns the rows with a time after *minMicroTime (0: from
 * the start) and at most 10 seconds before now (rows still being written
 * are left to the next call), ordered by time. *minMicroTime then receives
 * the key of the next call:
 *  - when the page was not full (fewer rows than `limit`, or no limit), the
 *    end time of this call (now, whole seconds, minus 10 s, in µs);
 *  - when it was full, the time of its last row. A page never ends inside a
 *    run of rows with the same time: all rows of the last row's time are
 *    returned, so such a page may hold more than `limit` rows, and the next
 *    call, which takes rows strictly after that time, neither loses nor
 *    repeats a row.
 *
 * Filters are bound as parameters: quotes and other SQL characters in them
 * are plain text. The box uid and the actor (an e-mail address) match
 * exactly; the subject matches when it contains the given text, where "%"
 * stands for any run of characters and "_" for any one character (the
 * search is a LIKE, ASCII letters without regard to case).
 */
#ifndef KX_HISTORY_H
#define KX_HISTORY_H

#include <stdint.h>

typedef struct settings *kxbCtx; /* as in kx_api_instance.h */
#include "kxb_fields.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct List *vuList;
typedef struct actEntry actEntry;

/* The activity history of box `uid` (NULL or "": every box), by member
 * `actor` (NULL or "": anyone; with an actor, folders, which have none, are
 * left out) and with `subject` in the subject (NULL or "": any).
 * `activityType`: 0 for every kind, else a set of ActivityType bits (the
 * event types 0x1fff, new box 0x1000000, new member 0x2000000, new file or
 * folder 0x4000000, new version 0x8000000) with ActivitySkipOwn 0x10000000
 * to leave out the user's own rows where they are marked (and new boxes
 * altogether). `limit`: the page size, 0 for no limit. *minMicroTime: in
 * and out, the paging key (see above). 0 and the list in *oActivityList
 * (possibly empty; released with vuListFree, which releases the entries);
 * 64 without minMicroTime or oActivityList. */
int32_t kxActivityList(kxbCtx instance, int64_t *minMicroTime, const char *uid, const char *actor,
                       const char *subject, uint32_t activityType, uint32_t limit, vuList *oActivityList);

/* Text fields of an activity entry: 902 box name, 903 actor, 906 subject
 * (the base name for file activities), 907 and 908 details, 909 the whole
 * subject (its path for file activities), 910 box uid.
 * `status` (optional): 64 for NULL, 77 for another record or field, else 0;
 * NULL on failure. Borrowed from the entry. */
const char *kxActivityStr(const actEntry *entry, kxbActField field, int32_t *status);
/* Number fields: 901 time (µs), 904 activity type bit, 905 subject type
 * (perms of a file, role of a member, 0 for a box). -1 on failure. */
int64_t kxActivityNum(const actEntry *entry, kxbActField field, int32_t *status);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>

struct settings;

namespace kx {

/* The history query on the caller's connection: `uid`, `actor` and
 * `subject` empty for none, `type` and `limit` as for kxActivityList. 0
 * with a new list in *hist and the next key in *minTime. */
int32_t getActivity(settings *ctx, int64_t *minTime, const std::string &uid, uint32_t type, const std::string &actor,
                    const std::string &subject, uint32_t limit, vuList *hist);

}  // namespace kx
#endif

#endif
