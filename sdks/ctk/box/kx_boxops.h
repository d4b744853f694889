/*
 * Box creation, member invitations, the provider's invitation list and the
 * box quota. Creating a box and the invitation list travel over the
 * toolkit's session channel (they need the user's login); inviting a member
 * is a request to the box endpoint about one existing box (kx_proto.h).
 *
 * An invitation travels as an invitation container, the toolkit's secure
 * message of type 6 (member) or 7 (owner), tk_container.h: composeKoravel
 * fills and writes one, readKoravel parses one from a file or a text, and
 * checkInvitation decrypts it and makes sure it belongs to our provider.
 *
 * A box reaches the provider in up to three resumable steps (postBox):
 * create it (skipped once the row has a uid), make the owner's own
 * container (state bit 0x100), post that container to the invitation list
 * (0x200, the container waiting in boxes.invTemplate). A failed step keeps
 * its bit, so the next call (the push thread's) resumes there.
 *
 * Every function runs on the caller's thread and its database connection;
 * each acquires and releases the provider session itself.
 *
 * Failures take the engine's one path (kx_failure.h): the functions below
 * log none; those that answer a vu::Status carry the reason to the exported
 * function that settles it, those that answer a code (for the engine's
 * threads and other modules) leave the reason in the thread's error text.
 */
#ifndef KX_BOXOPS_H
#define KX_BOXOPS_H

#include <stdint.h>

#include <string>

#include "kx_boxes.h"
#include "vu_status.h"
#include "vu_json.h"

struct settings;
struct tkMessage;

namespace kx {

/* Box state bits of the posting steps and of a box's life (kx_boxlife.h):
 * kx_bits.h's, under the names their callers know. */
enum : int64_t {
  KX_BOX_MAKE_INVITE = kBoxMakeInvite,     /* the owner's container is still to be made */
  KX_BOX_POST_INVITE = kBoxPostInvite,     /* and still to be posted to the invitation list */
  KX_BOX_POSTING_DUE = kBoxPostingDue,     /* both steps */
  KX_BOX_FIRST_PULL = kBoxFirstPull,       /* installed, its first pull still to come */
  KX_BOX_DELETE_DUE = kBoxDeleteDue,       /* the provider-side deletion still to be posted */
  KX_BOX_BEING_CREATED = kBoxBeingCreated, /* newBox has not finished with it */
};

/* Creates box `boxId` on the provider in the steps above (only those still
 * open). 0, and the box uid in *uid when given; 48 for an unknown box row;
 * the session's, the request's, the container's or the invitation post's
 * code (event 233 as each step says). A creation refused with an INVALID
 * status deletes the unposted row and raises cleanBoxLeftOvers. */
int32_t postBox(settings *ctx, int64_t boxId, std::string *uid);

/* Whether the provider holds the member a failed postUser was about. */
enum class MemberPosted {
  kNo,    /* no: the post was refused or never left, or it got no answer and
           * the provider holds no such member */
  kMaybe, /* not known: the post got no answer and a look at what the
           * provider holds did not tell */
  kYes,   /* yes: the provider made (or changed) the member; what failed came
           * after, with the invitation itself */
};

/* Invites `email` to the box of `box` with role `roleId`: posts "boxInvite"
 * with a fresh access code for the invitee and the encrypted name, notes
 * and meta (an empty value as " "), makes the invitee's container and
 * writes it to `kxbPath` (replaced whole) or mails it (through the user's
 * SMTP server when one is configured, else through the provider). The
 * access code is masked in the log while the call runs.
 *
 * A "boxInvite" that got no answer (the connection closed or reset after
 * the request went) may have been carried out: a pull request, whose
 * records are only read, shows whether the provider holds a member record
 * of `email` carrying this post's recipe (each post draws its own). When it
 * does, the invitation goes on as if the answer had come.
 *
 * 0; else the box endpoint's code; 99 for an unknown role; 72 for an
 * invitee that is no e-mail address; the container's, the file write's or
 * the mail's code; the reason in the thread's error text. *posted
 * (optional) says what a failure left at the provider. *memberId
 * (optional) is the provider's id of the member once it made it (from its
 * answer, or the record the look found), else 0. */
int32_t postUser(settings *ctx, const boxCreds *box, int64_t roleId, const char *email, const char *name,
                 const char *notes, const char *meta, const char *subject, const char *body, const char *kxbPath,
                 MemberPosted *posted = nullptr, int64_t *memberId = nullptr);

/* Makes the invitation container of the box of `box` for `recipient` with
 * `accessCode` and permission bits `perms` (0xFFFFFF: the owner's, type 7)
 * and the mail `subject` (may be NULL). 0 with the container text in
 * *container and its file name in *fileName (optional); the toolkit's code. */
vu::Status composeKoravel(settings *ctx, const boxCreds *box, const char *recipient, const char *accessCode,
                          uint32_t perms, const char *subject, std::string *container, std::string *fileName);

/* Parses an invitation container from the file `path` (carriage returns
 * dropped) or from `text`. The record (the caller frees it with freeMsg,
 * or kxFree) with its text as kxbContent, or NULL with the code in *code
 * (the reason in the thread's error text): 64 for neither input, the read's
 * code, the parser's code (62, 59, 332, ...). */
tkMessage *readKoravel(settings *ctx, const char *path, const char *text, int32_t *code);

/* Decrypts a container parsed by readKoravel (the clearing service hands
 * its key only for the unaltered file and to a recipient) and checks that it
 * names our provider and that its uids are those of its box id there: 0;
 * the decryption's code (20 altered, 25 not ours, ...); 332 for another
 * provider or uids that do not match. An invitation already decrypted is
 * only checked. */
vu::Status checkInvitation(settings *ctx, tkMessage *invite);

/* Enters the container `invite` (read by readKoravel) in the user's
 * invitation list on the provider ("addBoxInvite"). Its code; event 233 on
 * failure. */
vu::Status postInvite(settings *ctx, const tkMessage *invite);

/* Lists the user's invitation entries: those of box `uid` when given, else
 * those matching `search` (lower-cased) when given, else all. The decrypted
 * reply ("invites": container texts, "hasMore") in *reply and its text in
 * *text (both optional). The session's or the request's code. */
vu::Status postGetInvites(settings *ctx, const char *uid, const char *search, vu::UniqueJson *reply,
                          std::string *text);

/* Deletes the invitation entry of box `uid` on the provider. Its code;
 * event 233 on failure. */
vu::Status postInviteDelete(settings *ctx, const char *uid);

/* The provider's box quota: current use and maximum (each 0 when the reply
 * lacks it; both outputs optional). The session's or the request's code. */
vu::Status postGetMetrics(settings *ctx, double *current, int32_t *max);

/* The invitation deleter of kx_proto.h's box-error handling: deletes the
 * invitation entry of `box` on the provider. */
int32_t deleteBoxInviteOf(settings *ctx, const boxCreds *box);

}  // namespace kx

#endif
