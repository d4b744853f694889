/*
 * Box creation, member invitations, invitation containers, the provider's
 * invitation list and the box quota.
 *
 * The session-channel operations each hold a registration of the provider
 * session for their request only (SessionHold). A step of postBox that
 * fails leaves its state bit set and ends the call, so that the next call
 * resumes with the steps still open; nothing a step wrote is undone.
 */
#include "kx_boxops.h"

#include <string.h>

#include "kx_args.h"
#include "kx_db.h"
#include "kx_emails.h"
#include "kx_events.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_events.h"
#include "kx_members.h"
#include "kx_proto.h"
#include "kx_pullproc.h"
#include "kx_reply.h"
#include "kx_settings.h"
#include "kx_strings.h"
#include "tk_container.h"
#include "tk_login.h"
#include "tk_mail.h"
#include "tk_mime.h"
#include "tk_misc.h"
#include "tk_pool.h"
#include "tk_proto.h"
#include "tk_smtp.h"
#include "vu_file.h"
#include "vu_html.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vxec.h"

namespace kx {

namespace {

using Text = vu::UniqueText;

// The MIME type sendKxb gives the container when it attaches it to the invitee's mail.
constexpr const char kContainerType[] = "application/vnd.koravel";
// These two select the spelling getUid gives a uid. kUpperHex also goes to tkRandom for a member's
// access code, so changing it alters the codes as well as the uids.
constexpr int kZBase32 = 21;
constexpr int kUpperHex = 20;

/* The reason the last toolkit call left, for the error event that carries
 * it even where that call answered 0 without a reply. */
std::string reasonLeft(int32_t rc) { return failureFromLastError(rc == VXEC_OK ? VXEC_PROTOCOL_ERROR : rc).reason; }

/* One registration of the provider session for the length of a request. */
class SessionHold {
 public:
  // The call is made in the constructor's body, after the in-class initializers have run, so the
  // values it leaves in registered_ and rc_ are not overwritten.
  explicit SessionHold(settings *ctx) : ctx_(ctx) { rc_ = tkGetSession(&ctx_->tk, &registered_); }
  // The release depends on registered_, not on rc_: what was registered is given back even when
  // tkGetSession also returned an error, and nothing is released that was never registered.
  ~SessionHold() {
    if (registered_) tkReleaseSession(&ctx_->tk);
  }
  // A copy would release the same registration a second time.
  SessionHold(const SessionHold &) = delete;
  SessionHold &operator=(const SessionHold &) = delete;
  int32_t rc() const { return rc_; }

 private:
  settings *ctx_;
  bool registered_ = false;
  int32_t rc_ = VXEC_OK;
};

/* Owners of toolkit records. */
struct MsgFree {
  // The deleters in this group run only for non-null pointers, so an owner may be built from
  // whatever a toolkit call left in its output, before the call's code is checked.
  void operator()(tkMessage *msg) const { freeMsg(msg); }
};
using MsgPtr = std::unique_ptr<tkMessage, MsgFree>;
struct AttachmentFree {
  void operator()(tkAttachment *a) const { freeAttachment(a); }
};
struct MimeFree {
  void operator()(mimeCtx *m) const { mimeFree(m); }
};
struct ListFree {
  void operator()(struct List *l) const { vuListFree(l); }
};

/* The masking of an invitee's access code while postUser runs. */
class MaskedCode {
 public:
  // Keeps its own copy of the code, because cleanerDel finds the entry by its text and must be
  // given the same text that cleanerAdd got.
  MaskedCode(settings *ctx, const std::string &code, const std::string &label) : ctx_(ctx), code_(code) {
    cleanerAdd(&ctx_->tk, code_.c_str(), label.c_str());
  }
  ~MaskedCode() { cleanerDel(&ctx_->tk, code_.c_str()); }
  MaskedCode(const MaskedCode &) = delete;
  MaskedCode &operator=(const MaskedCode &) = delete;

 private:
  settings *ctx_;
  std::string code_;
};

std::string configText(settings *ctx, int32_t option) {
  // The code of getConfig is dropped here: an option that is not set and one that cannot be read
  // both give an empty string.
  int32_t rc = VXEC_OK;
  const char *value = getConfig(ctx, option, &rc);
  return value == nullptr ? std::string() : std::string(value);
}

// When the conversion gives nothing the text comes back unchanged, so callers always have
// something to send or compare.
std::string lower(const std::string &text) {
  Text low(vuUtf8ToLower(text.c_str()));
  return low == nullptr ? text : std::string(low.get());
}

/* Sends a session-channel request: `json` is the whole request when it goes
 * unencrypted, the parameters of `op` when it is encrypted. */
int32_t sessionRequest(settings *ctx, const char *op, const std::string &json, bool encode, bool decode,
                       vu::UniqueJson *reply, std::string *text) {
  // Both outputs pass to owners right after the call, so they are freed on failure too. The raw
  // text is asked for only when the caller wants it.
  vuJson tree = nullptr;
  char *raw = nullptr;
  const int32_t rc =
      getEncodedResponse(&ctx->tk, json.c_str(), op, encode, decode, &tree, text == nullptr ? nullptr : &raw, nullptr);
  vu::UniqueJson ownedTree(tree);
  Text ownedRaw(raw);
  if (text != nullptr && raw != nullptr) *text = raw;
  // Assigned whatever the code is, so a caller can get a tree along with an error, or success with
  // a null tree. Callers test both.
  if (reply != nullptr) *reply = std::move(ownedTree);
  return rc;
}

// Ends a chain of building steps: `rc` is the chain's result, and after a failure nothing is
// written and *out stays as it was. The text is copied because callers drop the tree while they
// still need the request.
int32_t written(vuJson json, int32_t rc, std::string *out) {
  const char *text = nullptr;
  if (rc == VXEC_OK) rc = vuJsonWrite(json, &text);
  if (rc == VXEC_OK) *out = text;
  return rc;
}

/* The box row postBox works on. */
struct BoxRow {
  // The row owns its texts because postBoxSteps points a boxCreds into them.
  std::string providerUrl, uid, name, description, boxKey, email, accessCode, invTemplate;
  int64_t serverId = 0, state = 0;
};

// The column numbers below follow the order of the select list, so a column added in the middle
// shifts all those after it. False means that no row has the id.
bool readBoxRow(settings *ctx, int64_t boxId, BoxRow *row) {
  static const char *const sql =
      "select providerUrl, serverId, uid, name, description, boxKey, email, accessCode, state, invTemplate from boxes "
      "where id = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(boxId);
  if (!q.row()) return false;
  row->providerUrl = q.text(0);
  row->serverId = q.int64(1);
  row->uid = q.text(2);
  row->name = q.text(3);
  row->description = q.text(4);
  row->boxKey = q.text(5);
  row->email = q.text(6);
  row->accessCode = q.text(7);
  row->state = q.int64(8);
  row->invTemplate = q.text(9);
  return true;
}

/* Step one of postBox: "createBox". */
vu::Status doCreateBox(settings *ctx, int64_t boxId, BoxRow *row) {
  // Asks the provider for a new box and stores the id it answers with. The user's name is
  // encrypted with the box key and this iv, and the matching recipe travels beside it as "cipher".
  // Once the uid is in the row, a later postBox skips this step.
  std::string iv;
  const std::string recipe = getBoxCipher(&iv);
  if (recipe.empty()) return failureFromLastError(VXEC_GENERAL);
  std::string userName;
  int32_t rc = encryptField(row->boxKey.c_str(), iv, configText(ctx, KXB_conf_Name).c_str(), &userName);
  if (rc != VXEC_OK) return failureFromLastError(rc);

  SessionHold session(ctx);
  if (session.rc() != VXEC_OK) return failureFromLastError(session.rc());
  // A failed refresh is only logged; the request goes out all the same.
  if (getUserEmails(ctx) != VXEC_OK) VU_LOG(VU_LOG_VERB, "could not refresh the user's addresses");
  std::string request;
  {
    vu::UniqueJson json(vuJsonStart(true));
    rc = vuJsonSetKeyStr(json.get(), "userEmail", configText(ctx, KXB_conf_Email).c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userName", userName.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userNotes", "");
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userCode", row->accessCode.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "cipher", recipe.c_str());
    rc = written(json.get(), rc, &request);
  }
  if (rc != VXEC_OK) return failureFromLastError(rc);
  vu::UniqueJson reply;
  rc = sessionRequest(ctx, "createBox", request, true, true, &reply, nullptr);
  vu::Status status = failureFromLastError(rc);
  if (rc == VXEC_OK && reply != nullptr) {
    // The two values are judged separately: without a "boxId" above 0 the reply is refused, while
    // a missing "microTime" is stored as 0.
    int32_t idRc = VXEC_OK, timeRc = VXEC_OK;
    const int64_t serverId = vuJsonKeyParseInt(reply.get(), "boxId", &idRc);
    const int64_t microTime = vuJsonKeyParseInt(reply.get(), "microTime", &timeRc);
    if (idRc != VXEC_OK || serverId <= 0) {
      status = vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN, "createBox answered without a box id");
    } else {
      // The uid is computed here from the provider's id and is not read from the reply.
      Text uid(getUid(ctx, serverId, nullptr, kZBase32));
      if (uid == nullptr) {
        return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "no uid for box %lld", static_cast<long long>(serverId));
      }
      // Id and uid go into the row in one statement. A filled uid is what postBoxSteps takes as
      // the sign that this step is done, so neither may be stored without the other.
      static const char *const sql = "update boxes set serverId = ?, microTime = ?, uid = ? where id = ?";
      Query(threadDb(ctx), &sql).bind(serverId, timeRc == VXEC_OK ? microTime : 0, uid.get(), boxId).step();
      // The caller's copy is brought up to date too, since the credentials for the container are
      // built from it without reading the row again.
      row->serverId = serverId;
      row->uid = uid.get();
      return {};
    }
  } else if (rc == VXEC_OK) {
    status = vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN, "createBox answered nothing");
  }
  // With this status the row is dropped, but the condition on serverId keeps any box that already
  // has a provider id. The flag asks for the clean-up of what else belonged to the box.
  if (lastStatus == 1) {
    static const char *const sql = "delete from boxes where serverId = 0 and id = ?";
    Query(threadDb(ctx), &sql).bind(boxId).step();
    eventsOf(ctx).cleanBoxLeftOvers.store(true);
  }
  // Being offline raises no error event. The status goes back to the caller in either case.
  if (status.code != VXEC_KORAVEL_OFFLINE) aevPushText(ctx, kEventError, status.code, status.reason.c_str());
  return status;
}

/* Fills a message field the container writer reads. */
void setField(char **field, const char *value) {
  // The old text is freed before the new one is copied, so `value` must not point into the field
  // being set. NULL is stored as an empty string.
  free(*field);
  *field = vuStrDup(orEmpty(value));
}

/* The search text of an invitation entry: box name, owner and sender, then
 * the sender's name and the description when there are any, lower-cased. */
std::string searchText(const tkMessage *invite) {
  // Tabs separate the parts. A box "Plans" with owner "O" and sender "S" gives "plans", "o" and
  // "s" joined by two tabs. Without a sender name the description moves up to fourth place, so a
  // part's position does not tell which of the two it is.
  std::string text = std::string(orEmpty(invite->boxName)) + "\t" + orEmpty(invite->owner) + "\t" +
                     orEmpty(invite->sender);
  if (!vuStrEmpty(invite->senderName)) text += std::string("\t") + invite->senderName;
  if (!vuStrEmpty(invite->boxDesc)) text += std::string("\t") + invite->boxDesc;
  return lower(text);
}

/* sendKxb: the container to the file, or to the invitee by mail. */
vu::Status sendKxb(settings *ctx, const boxCreds *box, const char *email, const char *name, const char *subject,
                   const char *body, const char *kxbPath, const std::string &container, const std::string &fileName) {
  // A path wins over mail: the container is written there, and email, name, subject and body are
  // not used.
  if (!vuStrEmpty(kxbPath)) {
    const int32_t rc = vuFileSetContents(kxbPath, container.c_str(), container.size());
    if (rc != VXEC_OK) return vu::failure(rc, VU_LOG_WARN, "cannot write the invitation to '%s'", kxbPath);
    return {};
  }
  const std::string realName = configText(ctx, KXB_conf_Name);
  std::unique_ptr<mimeCtx, MimeFree> mime(mimeNew(box->email, realName.c_str(), subject, ctx->tk.appName, true));
  if (mime == nullptr) return vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "no mail for the invitation");
  int32_t rc = VXEC_OK;
  const char *text = orEmpty(body);
  // An HTML body goes in twice, sanitized as HTML and as the plain text derived from it; any other
  // body is set as plain text only. The two owners must live until both mimeSetBody calls are
  // done.
  if (vuHtmlTestFor(text)) {
    char *htmlCopy = nullptr, *plain = nullptr;
    const char *html = vuHtmlSanitize(text, &htmlCopy, &plain);
    Text ownedHtml(htmlCopy), ownedPlain(plain);
    rc = mimeSetBody(mime.get(), html, true);
    if (rc == VXEC_OK) rc = mimeSetBody(mime.get(), orEmpty(plain), false);
  } else {
    rc = mimeSetBody(mime.get(), text, false);
  }
  if (rc == VXEC_OK) rc = mimeAddTo(mime.get(), email, name);
  if (rc == VXEC_OK) {
    rc = mimeAttachData(mime.get(), fileName.c_str(), kContainerType, container.data(),
                        static_cast<int64_t>(container.size()));
  }
  // Encoding comes after the body, recipient and attachment are set and before either way of
  // sending; the provider route below reads the finished mail from mime->buf.
  if (rc == VXEC_OK) rc = mimeEncode(mime.get());
  if (rc != VXEC_OK) return failureFromLastError(rc, "cannot make the invitation's mail");
  // Without an SMTP server in the configuration the provider sends the mail. Otherwise it goes
  // through the user's own server, and only that route raises the event below.
  if (configText(ctx, KXB_conf_SmtpServer).empty()) {
    std::unique_ptr<struct List, ListFree> recipients(vuListNew(vuTypeStrDup()));
    vuListAppendPtr(recipients.get(), email);
    return failureFromLastError(tkSendEmail(&ctx->tk, box->email, recipients.get(), mime->buf));
  }
  // The result of sendSmtp is turned into a status, reason included, before the item is cleared.
  curlPoolItem item{};
  cpPopulateSmtpItem(&item, &ctx->tk);
  vu::Status sent = failureFromLastError(sendSmtp(&item, mime.get()));
  cpClearItem(&item);
  if (!sent.ok()) {
    /* The user is told why the mail server refused; the caller settles. */
    eJsnNew();
    // The event carries VXEC_SMTP_ERROR whatever the cause, with the server's reason as "error".
    // The returned status keeps the code sendSmtp gave.
    eJsnStr(ctx, "error", sent.reason.c_str());
    aevPushText(ctx, kEventError, VXEC_SMTP_ERROR, eJsnOut());
    eJsnFree();
  }
  return sent;
}

}  // namespace

namespace {

// Runs the open steps in order: create the box, make the owner's container, post it. If the post
// fails after the container was made, the row already holds the container in invTemplate with
// KX_BOX_MAKE_INVITE cleared, so the next call goes straight to posting that same container.
vu::Status postBoxSteps(settings *ctx, int64_t boxId, std::string *uidOut) {
  BoxRow row;
  if (!readBoxRow(ctx, boxId, &row)) {
    return vu::failure(VXEC_BOX_NOT_FOUND, VU_LOG_VERB, "no box %lld", static_cast<long long>(boxId));
  }
  // The state as read at the start decides both later steps. The updates below change the row
  // only, and the make step does not touch the bit the post step tests.
  const int64_t state = row.state;
  // An empty uid means the provider has not yet given the box an id. After a success `row` holds
  // the id and uid the following steps need.
  if (row.uid.empty()) {
    if (vu::Status created = doCreateBox(ctx, boxId, &row); !created.ok()) return created;
  }
  /* The owner's own container is made from the row: the owner's member row
   * is written only after the box is posted. */
  std::string urlSl = row.providerUrl.empty() ? tkAccountCopy(&ctx->tk).providerUrlSl : row.providerUrl;
  // The credentials own nothing: their texts point into `row` and `urlSl`, which must stay alive
  // and unchanged while `creds` is in use. `id` is the local row and `serverId` the provider's
  // box.
  boxCreds creds{};
  creds.type = KX_TYPE_BOX_CREDS;
  creds.id = boxId;
  creds.serverId = row.serverId;
  creds.urlSl = urlSl.data();
  creds.uid = row.uid.data();
  creds.name = row.name.data();
  creds.desc = row.description.data();
  creds.ownerEmail = row.email.data();
  creds.boxKey = row.boxKey.data();
  creds.email = row.email.data();
  creds.accessCode = row.accessCode.data();
  // Starts with the container an earlier call may have stored, for the case that only the post is
  // still open.
  std::string container = row.invTemplate;
  if ((state & KX_BOX_MAKE_INVITE) != 0) {
    vu::Status made = composeKoravel(ctx, &creds, row.email.c_str(), row.accessCode.c_str(), KX_PERMS_OWNER, nullptr,
                                     &container, nullptr);
    if (!made.ok()) return made;
    static std::atomic<const char *> sql{nullptr};
    // The mask is formatted into the statement once and the text reused. Clearing the bit inside
    // the database, rather than writing `state` back, keeps other bits that were changed since the
    // row was read.
    sqlOnce(ctx, sql, [] {
      return format("update boxes set state = state & ~0x%x, invTemplate = ? where id = ?",
                    static_cast<unsigned>(KX_BOX_MAKE_INVITE));
    });
    Query(threadDb(ctx), &sql).bind(container, boxId).step();
  }
  if ((state & KX_BOX_POST_INVITE) != 0 && !container.empty()) {
    int32_t rc = VXEC_OK;
    // Read back from its text because postInvite needs a parsed message with uid, permissions and
    // names, as well as the raw text in kxbContent.
    MsgPtr invite(readKoravel(ctx, nullptr, container.c_str(), &rc));
    if (invite == nullptr) return failureFromLastError(rc);
    if (vu::Status posted = postInvite(ctx, invite.get()); !posted.ok()) return posted;
    static std::atomic<const char *> sql{nullptr};
    // One statement clears the bit and empties the stored container, so the two cannot disagree
    // after an interruption.
    sqlOnce(ctx, sql, [] {
      return format("update boxes set state = state & ~0x%x, invTemplate = '' where id = ?",
                    static_cast<unsigned>(KX_BOX_POST_INVITE));
    });
    Query(threadDb(ctx), &sql).bind(boxId).step();
  }
  // Set only when no step failed, so a caller that finds it filled knows the whole sequence went
  // through.
  if (uidOut != nullptr) *uidOut = row.uid;
  return {};
}

/* The provider's id of member `email` of box `boxId` as the database has
 * it: above 0 once a pull brought the member's record. */
int64_t memberServerId(settings *ctx, int64_t boxId, const char *email) {
  // Gives 0 both for a member without a row and for a row that has no provider id yet; callers
  // only ask whether the value is above 0.
  static const char *const sql = "select serverId from users where boxId = ? and email = ?";
  Query q(threadDb(ctx), &sql);
  q.bind(boxId, email);
  return q.row() ? q.int64(0) : 0;
}

/* After a "boxInvite" of `email` that got no answer: whether the provider
 * carried it out all the same. The records a pull of the box brings now
 * are read, not applied (the pull thread applies them in its turn): a
 * member record of `email` carrying `recipe`, the one this post drew, is
 * the post carried out. A reply that holds every record without one, while
 * the database still knows no provider id for the member (the pull thread
 * may have applied the record before this request left), says it was not.
 * A member the database knew before (`known`) is changed in place, which a
 * pull does not bring again: not known, as when the pull fails or more
 * records wait. The id of the record found goes to *memberId. */
MemberPosted lookForMember(settings *ctx, const boxCreds *box, const char *email, const std::string &recipe,
                           bool known, int64_t *memberId) {
  if (known) return MemberPosted::kMaybe;
  int32_t rc = VXEC_OK;
  const std::string request = pullRequestJson(ctx, box->id, 1, box->accessCode, box->email, box->serverId, &rc);
  if (rc != VXEC_OK || request.empty()) return MemberPosted::kMaybe;
  // Positions in `keys`, and so in the values noted for each record; the two lists must keep the
  // same order.
  enum { kTable, kEmail, kCipher, kRole, kId };
  static const std::vector<std::string> keys = {"table", "email", "cipher", "roleId", "id"};
  const std::string address = lower(email);
  bool found = false;
  BulkReply reply;
  rc = postToBoxBulk(ctx, box->uid, box->id, box->userRoleId, box->urlSl, request.c_str(), "records", &reply, keys,
                     [&](const ReplyElement &record) {
                       if (record.values == nullptr) return;
                       const std::vector<NotedValue> &v = *record.values;
                       // The first match is kept and later records are passed over. The recipe
                       // ties the record to this very post, since an address alone could come from
                       // someone else's invitation. Addresses are compared trimmed and
                       // lower-cased, and a record with role 0 does not count.
                       if (found || notedText(v[kTable]) != "users" || notedInt(v[kRole]) == 0 ||
                           notedText(v[kCipher]) != recipe ||
                           lower(std::string(vu::trimmed(notedText(v[kEmail])))) != address) {
                         return;
                       }
                       found = true;
                       *memberId = notedInt(v[kId]);
                     });
  // The pull's code is checked before `found`: a match seen in a pull that then failed still gives
  // kMaybe.
  if (rc != VXEC_OK) return MemberPosted::kMaybe;
  if (found) return MemberPosted::kYes;
  // Anything but 0 means the record could be among those still waiting, so its absence proves
  // nothing.
  int32_t moreRc = VXEC_OK;
  if (vuJsonKeyParseInt(reply.head.get(), "hasMore", &moreRc) != 0) return MemberPosted::kMaybe;
  // With no matching record, `hasMore` 0 and no provider id in the database, the answer is kNo.
  // With an id above 0 it is kYes, and *memberId is left as it was.
  return memberServerId(ctx, box->id, email) > 0 ? MemberPosted::kYes : MemberPosted::kNo;
}

// *posted tells about the member and the returned status about the whole call. Once the provider
// has the member, *posted is kYes, and a later failure with the role, the container or the mail
// returns an error beside it. A caller must look at both before it invites again.
vu::Status postUserSteps(settings *ctx, const boxCreds *box, int64_t roleId, const char *email, const char *name,
                         const char *notes, const char *meta, const char *subject, const char *body,
                         const char *kxbPath, MemberPosted *posted, int64_t *memberId) {
  *posted = MemberPosted::kNo;
  int32_t rc = VXEC_OK;
  if (vuStrEmpty(email) || !isValidEmail(email, &rc)) {
    return vu::failure(VXEC_INVALID_EMAIL, VU_LOG_VERB, "'%s' is no e-mail address", orEmpty(email));
  }
  Text code(tkRandom(8, kUpperHex));
  if (code == nullptr) return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "no access code");
  // Masked before the code enters any request, and until this function returns. The name "Guest"
  // gives the label "Guest-CODE".
  const MaskedCode masked(ctx, code.get(), std::string(orEmpty(name)) + "-CODE");
  // The recipe is drawn anew for each post. It goes out as "cipher" and later lets lookForMember
  // recognise the record this post made.
  std::string iv;
  const std::string recipe = getBoxCipher(&iv);
  if (recipe.empty()) return failureFromLastError(VXEC_GENERAL);

  std::string request;
  {
    std::string encName, encNotes, encMeta;
    // An empty or missing value is encrypted as a single blank, so these three fields always carry
    // an encrypted text.
    auto blankIfEmpty = [](const char *value) { return vuStrEmpty(value) ? " " : value; };
    rc = encryptField(box->boxKey, iv, blankIfEmpty(name), &encName);
    if (rc == VXEC_OK) rc = encryptField(box->boxKey, iv, blankIfEmpty(notes), &encNotes);
    if (rc == VXEC_OK) rc = encryptField(box->boxKey, iv, blankIfEmpty(meta), &encMeta);
    vu::UniqueJson json(vuJsonStart(true));
    if (rc == VXEC_OK) rc = getPostObj(ctx, json.get(), box, "boxInvite");
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "userRoleNodeId", 0);
    if (rc == VXEC_OK) rc = vuJsonSetKeyInt(json.get(), "userRole", roleId);
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userEmail", email);
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userName", encName.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userNotes", encNotes.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userMeta", encMeta.c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "userCode", code.get());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "cipher", recipe.c_str());
    rc = written(json.get(), rc, &request);
  }
  if (rc != VXEC_OK) return failureFromLastError(rc);
  // Must be read before the post. Afterwards the pull thread may store the new member's id, and a
  // member made by this post would look like one known before.
  const bool knownMember = memberServerId(ctx, box->id, email) > 0;
  bool answered = false;
  vu::UniqueJson reply =
      postToBox(ctx, box->uid, box->id, box->userRoleId, box->urlSl, request.c_str(), nullptr, &rc, &answered);
  if (rc != VXEC_OK) {
    vu::Status failed = failureFromLastError(rc, (std::string("inviting ") + email).c_str());
    // An answer with an error is the provider's refusal, so kNo stands. Only when no answer came
    // is it open whether the member was made.
    if (answered) return failed;
    *posted = lookForMember(ctx, box, email, recipe, knownMember, memberId);
    if (*posted == MemberPosted::kNo) {
      failed.reason += "; the provider did not make the member";
      return failed;
    }
    if (*posted == MemberPosted::kMaybe) {
      failed.reason += "; whether the provider made the member is not known";
      return failed;
    }
    // The call goes on as after a normal answer: the member was made with the code and recipe of
    // this request, so a container with the same code fits.
    VU_LOG(VU_LOG_INFO, "the provider made member %s before the answer to its invitation was lost", email);
  } else if (reply == nullptr) {
    return vu::failure(VXEC_PROTOCOL_ERROR, VU_LOG_WARN, "inviting %s: no answer", email);
  } else {
    int32_t idRc = VXEC_OK;
    // A reply without an "id" still counts as posted; *memberId then keeps its earlier value.
    const int64_t id = vuJsonKeyParseInt(reply.get(), "id", &idRc);
    if (idRc == VXEC_OK) *memberId = id;
  }
  *posted = MemberPosted::kYes;

  // The container carries the role's permission bits, not the role id, so the role must be in the
  // local database.
  static const char *const permSql = "select perms from roles where id = ?";
  bool known = false;
  uint32_t perms = 0;
  {
    // The block ends the query before the container is made and sent, so the statement is not held
    // open during network calls.
    Query q(threadDb(ctx), &permSql);
    q.bind(roleId);
    known = q.row();
    if (known) perms = static_cast<uint32_t>(q.int64(0));
  }
  if (!known) {
    return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "no permissions for role %d", static_cast<int>(roleId));
  }
  std::string container, fileName;
  vu::Status made = composeKoravel(ctx, box, email, code.get(), perms, subject, &container, &fileName);
  if (!made.ok()) return made;
  return sendKxb(ctx, box, email, name, subject, body, kxbPath, container, fileName);
}

}  // namespace

// Clears the thread's error text first, so that the reason left at the end comes from this call
// and not from an earlier one.
int32_t postBox(settings *ctx, int64_t boxId, std::string *uidOut) {
  if (ctx == nullptr) return VXEC_PARAMETER_NOT_SET;
  tkClearError();
  return leaveReason(postBoxSteps(ctx, boxId, uidOut));
}

int32_t postUser(settings *ctx, const boxCreds *box, int64_t roleId, const char *email, const char *name,
                 const char *notes, const char *meta, const char *subject, const char *body, const char *kxbPath,
                 MemberPosted *posted, int64_t *memberId) {
  // Outputs the caller does not want are replaced by locals, so the steps can write without
  // checks. Both are reset before the parameters are tested, so even a refused call leaves kNo and
  // 0.
  MemberPosted ignored = MemberPosted::kNo;
  MemberPosted &made = posted == nullptr ? ignored : *posted;
  made = MemberPosted::kNo;
  int64_t unused = 0;
  int64_t &id = memberId == nullptr ? unused : *memberId;
  id = 0;
  if (ctx == nullptr || box == nullptr) return VXEC_PARAMETER_NOT_SET;
  tkClearError();
  return leaveReason(
      postUserSteps(ctx, box, roleId, email, name, notes, meta, subject, body, kxbPath, &made, &id));
}

vu::Status composeKoravel(settings *ctx, const boxCreds *box, const char *recipient, const char *accessCode,
                          uint32_t perms, const char *subject, std::string *container, std::string *fileName) {
  if (ctx == nullptr || box == nullptr || container == nullptr) return {VXEC_PARAMETER_NOT_SET};
  tkClearError();
  /* The login names the user, whose name the container carries. */
  SessionHold session(ctx);
  if (session.rc() != VXEC_OK) return failureFromLastError(session.rc());
  tkMessage *made = nullptr;
  // Permissions equal to KX_PERMS_OWNER select the owner's container type; any other value gives
  // an ordinary invitation.
  int32_t rc = newMsg(&ctx->tk, &made, perms == KX_PERMS_OWNER ? YTK_KORAVEL_OWNER : YTK_KORAVEL);
  MsgPtr msg(made);
  if (rc != VXEC_OK) return failureFromLastError(rc);
  const std::string url = vuStrEmpty(box->urlSl) ? tkAccountCopy(&ctx->tk).providerUrlSl : std::string(box->urlSl);
  // The same id and address give both spellings of the uid. checkInvitation computes them again in
  // the same way, so the id and the address written below must be the ones used here.
  Text uid(getUid(ctx, box->serverId, url.c_str(), kZBase32));
  Text hexUid(getUid(ctx, box->serverId, url.c_str(), kUpperHex));
  if (uid == nullptr || hexUid == nullptr) return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "no uid for the container");
  // The sender is stored in lower case, while the owner below keeps the spelling of the
  // credentials.
  setField(&msg->sender, lower(orEmpty(box->email)).c_str());
  if (subject != nullptr) setField(&msg->subject, subject);
  rc = tkMsgSet(msg.get(), YTK_RECIPIENT, recipient);
  if (rc != VXEC_OK) return failureFromLastError(rc);
  setField(&msg->senderName, configText(ctx, KXB_conf_Name).c_str());
  setField(&msg->owner, box->email);
  // The container names the box by the provider's id. The local row id means nothing on the
  // recipient's machine.
  msg->boxId = box->serverId;
  msg->perms = static_cast<int32_t>(perms);
  setField(&msg->boxName, box->name);
  setField(&msg->boxDesc, box->desc);
  setField(&msg->boxUrl, url.c_str());
  setField(&msg->accessCode, accessCode);
  setField(&msg->boxKey, box->boxKey);
  // Ownership passes to the message, whose fields are freed with it.
  msg->uid = uid.release();
  msg->hexUid = hexUid.release();
  tkAttachment *out = nullptr;
  rc = tkEncrypt(msg.get(), &out);
  std::unique_ptr<tkAttachment, AttachmentFree> attachment(out);
  if (rc != VXEC_OK) return failureFromLastError(rc);
  if (attachment == nullptr || attachment->data == nullptr) {
    return vu::failure(VXEC_GENERAL, VU_LOG_WARN, "the container was not written");
  }
  // Copied by length, since the attachment is freed when this function returns.
  container->assign(reinterpret_cast<const char *>(attachment->data), attachment->length);
  if (fileName != nullptr) *fileName = orEmpty(attachment->filename);
  return {};
}

// Reads from `path` when it is given, else from `text`. A null result always comes with the
// reason's code in *code, when the caller passed one. The message returned belongs to the caller,
// who frees it with freeMsg.
tkMessage *readKoravel(settings *ctx, const char *path, const char *text, int32_t *code) {
  int32_t ignored = VXEC_OK;
  int32_t &rc = code == nullptr ? ignored : *code;
  rc = VXEC_OK;
  if (ctx == nullptr || (path == nullptr && text == nullptr)) {
    rc = VXEC_PARAMETER_NOT_SET;
    return nullptr;
  }
  std::string content;
  if (path != nullptr) {
    char *read = nullptr;
    vusize length = 0;
    rc = vuFileGetContents(path, &read, &length);
    Text owned(read);
    if (rc != VXEC_OK) {
      tkSetErrorText("cannot read the invitation '%s'", path);
      return nullptr;
    }
    content.reserve(length);
    // Carriage returns are dropped from a file only: the four bytes "a", CR, LF, "b" become three.
    // Content handed in as `text` is parsed as it is.
    for (vusize i = 0; i < length; ++i) {
      if (read[i] != '\r') content.push_back(read[i]);
    }
  } else {
    content = text;
  }
  // An empty file ends here with the same code as a missing argument.
  if (content.empty()) {
    rc = VXEC_PARAMETER_NOT_SET;
    return nullptr;
  }
  tkMessage *parsed = nullptr;
  rc = tkParse(&ctx->tk, reinterpret_cast<trans_bytes>(content.data()), content.size(), &parsed);
  MsgPtr msg(parsed);
  if (rc != VXEC_OK) return nullptr;
  // Keeps exactly the bytes that were parsed, for a file without its carriage returns. postInvite
  // sends this text and refuses a message without it.
  msg->kxbContent = vuStrNDup(content.data(), content.size());
  VU_LOG(VU_LOG_VERB, "Successfully read box invitation from %s for box id: %lld name: %s", orEmpty(msg->sender),
         static_cast<long long>(msg->boxId), orEmpty(msg->boxName));
  return msg.release();
}

vu::Status checkInvitation(settings *ctx, tkMessage *invite) {
  if (ctx == nullptr || invite == nullptr) return {VXEC_PARAMETER_NOT_SET};
  // A message decrypted earlier is not decrypted again, so the check may be repeated on the same
  // invitation.
  if (invite->cr == nullptr || !invite->cr->decrypted) {
    tkClearError();
    const int32_t rc = tkDecrypt(invite);
    if (rc != VXEC_OK) {
      const std::string what = std::string("the invitation for box '") + orEmpty(invite->boxName) + "' does not decrypt";
      return failureFromLastError(rc, what.c_str());
    }
  }
  // Adds the closing slash when it is missing, so an address that differs from the account's only
  // in that slash still matches. The comparison itself is exact, and an empty address is refused.
  std::string boxUrl = orEmpty(invite->boxUrl);
  if (!boxUrl.empty() && boxUrl.back() != '/') boxUrl += "/";
  const std::string ours = tkAccountCopy(&ctx->tk).providerUrlSl;
  if (boxUrl.empty() || boxUrl != ours) {
    return vu::failure(VXEC_INVALID_INVITATION, VU_LOG_WARN,
                       "the invitation names another provider ('%s' for box '%s')", boxUrl.c_str(),
                       orEmpty(invite->boxName));
  }
  // Computes the uid from the invitation's own box id and address, so a uid that belongs to
  // another box is refused. `uid` must be present and equal; `hexUid` is compared only when
  // present, ignoring case.
  Text uid(getUid(ctx, invite->boxId, boxUrl.c_str(), kZBase32));
  Text hexUid(getUid(ctx, invite->boxId, boxUrl.c_str(), kUpperHex));
  if (uid == nullptr || hexUid == nullptr || !vuStrEquals(uid.get(), invite->uid) ||
      (invite->hexUid != nullptr && strcasecmp(hexUid.get(), invite->hexUid) != 0)) {
    return vu::failure(VXEC_INVALID_INVITATION, VU_LOG_WARN, "the invitation's uid does not match its box ('%s')",
                       orEmpty(invite->boxName));
  }
  return {};
}

vu::Status postInvite(settings *ctx, const tkMessage *invite) {
  if (ctx == nullptr || invite == nullptr || invite->kxbContent == nullptr) return {VXEC_PARAMETER_NOT_SET};
  tkClearError();
  std::string request;
  int32_t rc = VXEC_OK;
  {
    vu::UniqueJson json(vuJsonStart(true));
    rc = vuJsonSetKeyStr(json.get(), "uid", orEmpty(invite->uid));
    // The "owner" key is sent only for a container with owner permissions; for others it is left
    // out rather than set to 0.
    if (rc == VXEC_OK && static_cast<uint32_t>(invite->perms) == KX_PERMS_OWNER) {
      rc = vuJsonSetKeyInt(json.get(), "owner", 1);
    }
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "search", searchText(invite).c_str());
    if (rc == VXEC_OK) rc = vuJsonSetKeyStr(json.get(), "invite", invite->kxbContent);
    rc = written(json.get(), rc, &request);
  }
  if (rc != VXEC_OK) return failureFromLastError(rc);
  vu::UniqueJson reply;
  {
    // The hold ends with this block, so the session is released before the reply is judged and an
    // event is raised.
    SessionHold session(ctx);
    if (session.rc() != VXEC_OK) return failureFromLastError(session.rc());
    rc = sessionRequest(ctx, "addBoxInvite", request, true, false, &reply, nullptr);
  }
  // When there is a reply, its status alone decides and replaces the code of the request.
  if (reply != nullptr) {
    rc = parseStatus(reply.get());
    if (rc != VXEC_OK) {
      vu::Status refused = failureFromLastError(rc);
      aevPushText(ctx, kEventError, rc, refused.reason.c_str());
      return refused;
    }
    return {};
  }
  // Success without a reply is turned into a protocol error, so the caller does not take the
  // invitation for stored.
  if (rc == VXEC_OK) rc = VXEC_PROTOCOL_ERROR;
  aevPushText(ctx, kEventError, rc, nullptr);
  return failureFromLastError(rc);
}

// A uid takes precedence over a search text; with neither, the request is an empty object.
vu::Status postGetInvites(settings *ctx, const char *uid, const char *search, vu::UniqueJson *reply,
                          std::string *text) {
  if (ctx == nullptr) return {VXEC_PARAMETER_NOT_SET};
  tkClearError();
  std::string request;
  int32_t rc = VXEC_OK;
  {
    vu::UniqueJson json(vuJsonStart(true));
    if (uid != nullptr) {
      rc = vuJsonSetKeyStr(json.get(), "uid", uid);
    } else if (search != nullptr) {
      // Lower-cased because the search text stored with an invitation is lower-cased too.
      rc = vuJsonSetKeyStr(json.get(), "query", lower(search).c_str());
    }
    rc = written(json.get(), rc, &request);
  }
  if (rc != VXEC_OK) return failureFromLastError(rc);
  SessionHold session(ctx);
  if (session.rc() != VXEC_OK) return failureFromLastError(session.rc());
  if (getUserEmails(ctx) != VXEC_OK) VU_LOG(VU_LOG_VERB, "could not refresh the user's addresses");
  vu::UniqueJson tree;
  // Cleared again because the address refresh may have left an error, which would otherwise be
  // reported as the reason of this request.
  tkClearError();
  rc = sessionRequest(ctx, "getBoxInvites", request, true, true, &tree, text);
  // An answer without a tree raises an event but still returns success, with *reply set to null.
  // Callers must test the reply before reading it.
  if (rc == VXEC_OK && tree == nullptr) aevPushText(ctx, kEventError, VXEC_OK, reasonLeft(rc).c_str());
  if (reply != nullptr) *reply = std::move(tree);
  return failureFromLastError(rc);
}

vu::Status postInviteDelete(settings *ctx, const char *uid) {
  if (ctx == nullptr || uid == nullptr) return {VXEC_PARAMETER_NOT_SET};
  tkClearError();
  std::string request;
  int32_t rc = VXEC_OK;
  {
    vu::UniqueJson json(vuJsonStart(true));
    // The result of setting the key goes straight to written(), which writes nothing if that
    // failed.
    rc = written(json.get(), vuJsonSetKeyStr(json.get(), "uid", uid), &request);
  }
  if (rc != VXEC_OK) return failureFromLastError(rc);
  SessionHold session(ctx);
  if (session.rc() != VXEC_OK) return failureFromLastError(session.rc());
  vu::UniqueJson reply;
  rc = sessionRequest(ctx, "deleteBoxInvite", request, true, false, &reply, nullptr);
  // The reply's own status replaces the code only when the request itself succeeded.
  if (rc == VXEC_OK && reply != nullptr) rc = parseStatus(reply.get());
  // Taken before the event is raised, so the returned reason is the one this request left. A
  // success without a reply also raises the event, yet stays a success for the caller.
  const vu::Status deleted = failureFromLastError(rc);
  if (rc != VXEC_OK || reply == nullptr) aevPushText(ctx, kEventError, rc, reasonLeft(rc).c_str());
  VU_LOG(VU_LOG_VERB, "returning: %d", rc);
  return deleted;
}

vu::Status postGetMetrics(settings *ctx, double *current, int32_t *max) {
  if (ctx == nullptr) return {VXEC_PARAMETER_NOT_SET};
  tkClearError();
  SessionHold session(ctx);
  if (session.rc() != VXEC_OK) return failureFromLastError(session.rc());
  vu::UniqueJson reply;
  // Sent unencrypted, so the JSON must name the operation itself.
  const int32_t rc = sessionRequest(ctx, "getMetrics", "{\"op\": \"getMetrics\"}", false, true, &reply, nullptr);
  vu::Status status = failureFromLastError(rc);
  // VXEC_INVALID_PARAMETER is left to the returned status and raises no event.
  if (reply == nullptr && rc != VXEC_INVALID_PARAMETER) aevPushText(ctx, kEventError, rc, status.reason.c_str());
  int32_t ignored = VXEC_OK;
  // Without a reply both numbers become 0, so they mean something only when the status is a
  // success.
  if (current != nullptr) *current = reply == nullptr ? 0 : vuJsonKeyDouble(reply.get(), "boxCurrent", &ignored);
  if (max != nullptr) {
    *max = reply == nullptr ? 0 : static_cast<int32_t>(vuJsonKeyInt(reply.get(), "boxMax", &ignored));
  }
  return status;
}

// Gives the result as a code, with the reason left in the thread's error text. Credentials without
// a uid are refused by postInviteDelete before anything is sent.
int32_t deleteBoxInviteOf(settings *ctx, const boxCreds *box) {
  if (ctx == nullptr || box == nullptr) return VXEC_PARAMETER_NOT_SET;
  return leaveReason(postInviteDelete(ctx, box->uid));
}

}  // namespace kx
