/*
 * The pull queue and the "pull" thread. Boxes whose content changed on their
 * provider are queued here (by the change notifications, and by the test
 * host's "pull" command); the thread takes one box at a time, oldest first,
 * skipping providers that back off after a failure, runs the pull of
 * kx_pullproc.h for it (again at once while the provider says there is
 * more) and then drops the box from the queue or backs its provider off
 * (1, 2, 4 ... 256 s). Between boxes it checks the free space of the box
 * root and marks concurrent versions of one parent as conflicts.
 *
 * The queue and the last server id pulled per box, table kind and node live
 * in the in-memory database "pulldb" (the instance's pulldb), which any
 * thread may use: its connection serialises the statements.
 *
 * Also here: the pull lock, by which a pulled change to a folder waits until
 * neither a folder thread nor the download thread works in it, and the one
 * check every pulled path passes before anything touches the disk (a name
 * it refuses is told to the user once, by warning 234 with 304).
 */
#ifndef KX_PULL_H
#define KX_PULL_H

#include <stdint.h>

#include <string>
#include <string_view>

struct ccDecryptor;
struct settings;

namespace kx {

/* Table kinds of the last pulled ids (pullData.tbl). */
enum PullTable : int32_t {
  kPullUsers = 0,
  kPullFiles = 1,
  kPullVersions = 2,
  kPullEvents = 3,
};

/* The longest back-off of a provider whose pulls fail, in seconds. */
inline constexpr int64_t kPullMaxBackOff = 256;

/* --- The work database ------------------------------------------------------------------ */

/* Creates the instance's pulldb with its tables and seeds the last pulled
 * ids from the main database (boxes being removed left out), on the calling
 * thread's connection. kxStart, before the threads. */
void makePullData(settings *ctx);
/* Empties the last pulled ids (kxStop). */
void freePullData(settings *ctx);
/* The last server id pulled for box `boxId` (local id), table kind `tbl`
 * and node `node`; 0 when none. */
int64_t getPullId(settings *ctx, int64_t boxId, int32_t tbl, int64_t node);
/* Stores `id` as the last pulled id (replacing the stored one, also by a
 * lower one); a version id also stamps the instance's lastVersion. */
void setPullId(settings *ctx, int64_t boxId, int32_t tbl, int64_t node, int64_t id);
/* Drops every last pulled id of box `boxId` (a box gone or removed). Does
 * nothing before makePullData. */
void deactivateStat(settings *ctx, int64_t boxId);

/* --- The queue -------------------------------------------------------------------------- */

/* Queues box `uid` for a pull, grouped for back-off under `url` (the
 * notification connection's URL, or the provider URL): the provider's row
 * is added when missing, the box's row added or set waiting again, then the
 * instance's pullQueue raised and the sleeping pull thread woken. Any
 * thread; nothing before makePullData. */
void queuePull(settings *ctx, const char *url, const char *uid);
/* queuePull for the box with local id `boxId`, grouped under its provider
 * URL (the test host's "pull" command). 0; 48 when no usable box has the id;
 * 325 before the instance started. Uses the caller's connection. */
int32_t queueBoxPull(settings *ctx, int64_t boxId);
/* Drops box `uid` from the queue when it is being pulled, ends the back-off
 * of `url` and recomputes pullQueue. */
void unqueuePull(settings *ctx, const char *url, const char *uid);

/* True when a pull of box `uid` that began at or after `sinceMs` (system
 * time in ms, vuTimeMs) went through to the provider's last record: a post
 * whose answer was lost before then is in the database if the provider
 * took it. Any thread. */
bool pulledSince(settings *ctx, const std::string &uid, int64_t sinceMs);

/* Requests whose effect is unknown: `key` names what one posts (a file
 * record by box and path, a rename by file id); noteUnanswered keeps the
 * time it left, forgetUnanswered drops it once it is settled. */
void noteUnanswered(settings *ctx, const std::string &key, int64_t sentAtMs);
void forgetUnanswered(settings *ctx, const std::string &key);
/* After request `key` failed on this thread: forgotten when the provider
 * answered it (a refusal took nothing), else a pull of box `uid` (at `url`)
 * is queued, which shows whether the provider took it. */
void settleFailedPost(settings *ctx, const std::string &key, const char *url, const char *uid);
/* True when a change of box `uid` that may have been posted without an
 * answer (`key`, or anything before this engine started) can be posted
 * now: a pull that began after it went through, so the database shows
 * whether the provider took it. Otherwise a pull is queued (for `url`). */
bool answersSettled(settings *ctx, const char *url, const char *uid, const std::string &key);

/* --- The pull lock ---------------------------------------------------------------------- */

/* Takes the pull lock on the live folder `filePart` (path in box `boxId`,
 * "" for the box's top folder): marks it in the activity queue
 * (kActPullLock | kActQuiet | kActSettle) and sleeps until no folder thread
 * holds it (kActFolderLock) and the download thread does not work in it
 * (checkDownloadLock, kx_download.h), woken when either lets go of the
 * folder; with `folder`, the folder is then marked changed
 * (kActFolderChange) and the change noted (notePulledChange). The activity
 * id to hand to clearPullLock; 0 when the folder has no row, and 0 when the
 * instance quit while waiting (the mark is then withdrawn, so a caller that
 * sees quit must not touch the folder).
 * Without `settle` the marking takes the lock alone (kActPullLock |
 * kActQuiet): a caller that may change nothing on disk marks the folder
 * itself for what it did. */
int64_t setPullLock(settings *ctx, int64_t boxId, const char *filePart, bool folder, bool settle = true);
/* Releases the pull lock of activity `actId`; 0 does nothing. Always 0. */
int32_t clearPullLock(settings *ctx, int64_t actId);
/* Notes, while the pull lock of activity `actId` is held, that the pull
 * changes the folder's entries (on disk or in their rows) under it; 0 does
 * nothing. setPullLock notes it itself for `folder`. A folder run that read
 * the folder's rows before compares stale rows and runs again
 * (pulledChanges); a pull that only looked (this engine's own records
 * coming back, records whose content comes with their download) lets the
 * run go on. */
void notePulledChange(settings *ctx, int64_t actId);
/* A count that moves with every change noted for folder `folderId`. */
uint64_t pulledChanges(settings *ctx, int64_t folderId);

/* --- Pulled paths ----------------------------------------------------------------------- */

/* Decrypts one encrypted field of a pulled record: `hex` (the ciphertext in
 * hexadecimal) with the box key `boxKey` and the IV part of `recipe`
 * ("cbc-aes-256|<IV>"). The plain bytes without their zero padding, an
 * inner NUL byte kept (checkPulledPath refuses it). 0; 64 for a missing key
 * or output; 77 for a recipe without "|" or ciphertext that is no
 * hexadecimal of whole blocks; the cryptography library's code
 * (99, 77, ...) for ciphertext that does not decrypt. An empty `hex`
 * decrypts to the empty text. */
int32_t decryptPulledField(const char *boxKey, std::string_view recipe, std::string_view hex, std::string *out);

/* decryptPulledField for the many fields of one pull: the cipher is keyed
 * once per algorithm a recipe names and kept (its key wiped when it goes),
 * each field bringing only its IV. An algorithm the keyed cipher does not
 * take is decrypted field by field as decryptPulledField does. One thread
 * at a time. */
class PulledFieldDecryptor {
 public:
  explicit PulledFieldDecryptor(std::string boxKey);
  ~PulledFieldDecryptor();
  PulledFieldDecryptor(const PulledFieldDecryptor &) = delete;
  PulledFieldDecryptor &operator=(const PulledFieldDecryptor &) = delete;

  /* As decryptPulledField with the key given at construction. */
  int32_t decrypt(std::string_view recipe, std::string_view hex, std::string *out);

 private:
  std::string boxKey_;
  std::string alg_; /* the algorithm of keyed_ */
  ::ccDecryptor *keyed_ = nullptr; /* none when alg_ cannot be keyed */
  bool tried_ = false;             /* keyed_ was asked for alg_ */
};

/* `name` (bytes a record brought: a path, perhaps no UTF-8) made safe to
 * show in a log line or an event: a byte of a sequence that is no UTF-8
 * becomes "\xNN", a control character (C0, NUL and DEL "\xNN", C1 and the
 * separators and direction marks that change how the text around them
 * reads "\uNNNN"); everything else stays as it is. */
std::string shownName(std::string_view name);

/* True when one component `name` of a path (UTF-8 without NUL) is refused by
 * the engine's invalid-name rule (Engine::invalidFileFindRx, whose pattern it
 * follows to the byte without a regular expression): a control character
 * (U+0001 to U+001F) or one of / ? < > \ : * | " anywhere; a leading blank;
 * a trailing "." or blank; a device name (con, nul, prn, lpt1-9, com1-9, any
 * case) as the whole name. "Trailing" and "whole" also hold before one final
 * U+0085, U+2028 or U+2029, where the pattern's "$" matches as well. */
bool refusedNamePart(std::string_view name);

/* True when one component `name` of a path (UTF-8 without NUL) is left out by
 * the engine's ignore rule (Engine::ignoreMatchRx, whose pattern it follows
 * without a regular expression): a name that starts or ends with "~" or "."
 * where the rest holds no line end (U+000A to U+000D, U+0085, U+2028,
 * U+2029, which the pattern's "." does not match), or the whole name
 * "desktop.ini" or "thumbs.db" in any case, the Kelvin sign counting as a
 * "k" and the long s as an "s" as the pattern's case folding has them. */
bool ignoredNamePart(std::string_view name);

/* The one check every pulled path (relative to the box) passes before it
 * reaches the disk or a row. `decrypted` false: the name did not decrypt.
 * Refused, with one warning line naming `what` and the box id: an
 * undecryptable name; the empty path unless `mayBeRoot` (only a folder
 * record may stand for the box's own folder); an absolute path; a path with
 * an empty, "." or ".." component (so also a trailing "/"); a NUL byte; a
 * component the engine's invalid-name rule refuses; text that is not
 * UTF-8 (what a name decrypted with the wrong key gives). A refused name
 * that decrypted is also told to the user: warning 234 with 304 and
 * {"file": "<box name>/<path as shownName gives it>"}, once per name for the
 * life of the instance (warnFileOnce), however often the name comes back.
 * Log line and warning never carry the name's raw bytes. 0 when the path
 * may be used; 304 when refused (the record is skipped, never applied as
 * the box root). */
int32_t checkPulledPath(settings *ctx, int64_t boxId, std::string_view path, bool decrypted, bool mayBeRoot,
                        const char *what);

/* --- The thread ------------------------------------------------------------------------- */

/* Body of the thread "pull". */
void pullThread(settings *ctx);

/* One step of the thread, for tests: when a box is due, dequeues it, pulls
 * it (again while there is more) and acts on the result; true when a box
 * was pulled. */
bool pullNextBox(settings *ctx);
/* The conflict check (marks sibling versions 0x8000, warns 234/313 for the
 * user's own); false when it stopped at its time limit. */
bool checkConflicts(settings *ctx);

}  // namespace kx

#endif
