/*
 * The record methods of the binding: boxes, invitations, files, versions,
 * members, activities, lists and REST requests. Each one follows the call
 * pattern of koravel.h: a trace line before the engine call where the method
 * traces, the engine called on the calling thread with the arguments'
 * NUL-terminated texts, the code of that same call turned into an error
 * value with the method's message, and every engine object held by an RAII
 * owner from the moment it arrives, so that no path leaks it. Lists the
 * page scripts read come back as the engine's JSON text; the host's own box
 * list as BoxInfo records.
 */
#include <stdlib.h>

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "koravel.h"
#include "kx_api_boxes.h"
#include "kx_api_files.h"
#include "kx_api_users.h"
#include "kx_boxlife.h"
#include "kx_history.h"
#include "kx_json.h"
#include "vu_list.h"
#include "vu_memory.h"
#include "vxec.h"

namespace vx::koravel {
namespace {

using vu::UniqueText;

/* Owns a record or text the engine allocated for the caller. */
template <class T>
using KxPtr = std::unique_ptr<T, KxFree>;

/* The value of a box info field that may appear in a trace line: secret
 * fields (the access code) are replaced. */
const char *traceableBoxValue(BoxInfoField field, const std::string &value) {
  // The result borrows either the literal or the buffer of `value`, so it is good only while
  // `value` lives; SetBoxInfo uses it within the one trace statement.
  return field == BoxInfoAccessCode ? "<hidden>" : value.c_str();
}

const char *boolWord(bool on) { return on ? "true" : "false"; }

/* The JSON text of a list or record. On failure, the code of kxJsonFrom
 * (0 when it handed back no text). */
struct Json {
  // Success is told by `text`, not by this code: 0 together with no text is still a failure.
  // Callers therefore test `text` first and use the code only to fill the error.
  int32_t rc = VXEC_OK;
  std::optional<std::string> text;
};

// Turns an engine list or record into JSON text without taking ownership of `obj`, which the
// caller's RAII owner keeps. The result holds text only when the engine both returned VXEC_OK and
// handed text back.
Json jsonOf(const void *obj) {
  char *out = nullptr;
  Json json;
  json.rc = kxJsonFrom(obj, &out, nullptr);
  // The text is taken before the code is looked at, so that text handed back along with a failure
  // code has an owner too; the next line then drops it.
  json.text = vu::takeText(out);
  if (json.rc != VXEC_OK) json.text.reset();
  return json;
}

/* A lent text copied; empty for none. */
std::string copied(const char *text) { return text == nullptr ? std::string() : std::string(text); }

/* The error of a validation: the thread's error JSON, read right after the
 * failing call, as the message. */
vx::Error validationError(int32_t rc) {
  // The lent JSON is copied before the trace line below, so that nothing done while logging can
  // replace it. A missing JSON becomes an empty message, and the code alone then tells the
  // failure.
  const std::string details = copied(kxErrorJson());
  Log()->Verbf("got %d - %s", rc, details);
  return vxerror::New(rc, details);
}

/* Reads one box info record into `out`; false (traced) at the first field
 * that cannot be read. */
bool convertBoxInfo(boxinfo bi, BoxInfo *out) {
  // The status out-parameter shared by the three lambdas below. Each read hands it to the engine
  // and `failed` looks at it straight away, so a failure is traced with the code of the field that
  // caused it.
  int32_t status = VXEC_OK;
  auto failed = [&](BoxInfoField field) {
    if (status == VXEC_OK) return false;
    Log()->Verbf("Get error: %d getting field %u", status, static_cast<unsigned>(field));
    return true;
  };
  // The number is stored before the status is checked. That is harmless to the caller because the
  // targets are locals of convertBoxInfo, which are thrown away on failure.
  auto num = [&](BoxInfoField field, int64_t *value) {
    *value = kxBoxInfoNum(bi, static_cast<kxbBoxInfoField>(field), &status);
    return !failed(field);
  };
  // Here the status is checked before the lent text is touched; a field that reads well but has no
  // text becomes an empty string, not a failure.
  auto str = [&](BoxInfoField field, std::string *value) {
    const char *text = kxBoxInfoStr(bi, static_cast<kxbBoxInfoField>(field), &status);
    if (failed(field)) return false;
    *value = copied(text);
    return true;
  };
  // The fields are gathered in a local record and moved to `out` at the very end, so a record that
  // fails halfway leaves `out` as it was.
  BoxInfo info;
  int64_t perms = 0, role = 0, localOn = 0;
  // The || chain stops at the first read that returns false. No later read can then overwrite the
  // status, and one unreadable record gives one trace line instead of a run of them.
  if (!num(BoxInfoId, &info.Id) || !num(BoxInfoMicroTime, &info.MicroTime) || !num(BoxInfoSubscriberPerms, &perms) ||
      !num(BoxInfoSubscriberRoleId, &role) || !num(BoxInfoLocalOn, &localOn)) {
    return false;
  }
  // The engine hands numbers out as 64 bits; permissions and role keep the low 32. A value of
  // 4294967297 (2^32 + 1) would thus be stored as 1.
  info.SubscriberPerms = static_cast<uint32_t>(perms);
  info.SubscriberRoleId = static_cast<RoleId>(static_cast<uint32_t>(role));
  info.LocalOn = localOn != 0;
  if (!str(BoxInfoProviderUrl, &info.ProviderUrl) || !str(BoxInfoProviderVersion, &info.ProviderVersion) ||
      !str(BoxInfoUid, &info.Uid) || !str(BoxInfoName, &info.Name) || !str(BoxInfoDesc, &info.Desc) ||
      !str(BoxInfoSubscriberName, &info.SubscriberName) || !str(BoxInfoSubscriberEmail, &info.SubscriberEmail) ||
      !str(BoxInfoSubscriberMeta, &info.SubscriberMeta) || !str(BoxInfoOwnerEmail, &info.OwnerEmail) ||
      !str(BoxInfoAccessCode, &info.AccessCode)) {
    return false;
  }
  *out = std::move(info);
  return true;
}

}  // namespace

// Strict parse of a whole decimal text, with 0 for whatever does not fit: "42" gives 42 and "-7"
// gives -7, while "", "+5", " 5", "12a" and "9223372036854775808" (one above the int64_t maximum)
// give 0. A caller cannot tell a bad text from a real "0".
int64_t ParseDecimal(const std::string &text) {
  int64_t value = 0;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // from_chars stops quietly at the first character that is not a digit, so "12a" would pass as 12
  // without the check that `ptr` reached the end. An empty or overflowing text is caught by `ec`.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

/* --- Boxes ------------------------------------------------------------------------------------ */

vx::Error Koravel::ValidateNewBox(const std::string &name) {
  Log()->Verbf("name: %s", name);
  const int32_t rc = kxValidateNewBox(Ctx(), name.c_str());
  // The refusal's details live in the engine's error JSON for this thread, so no other engine call
  // may come between the check and validationError.
  if (rc != VXEC_OK) return validationError(rc);
  return std::nullopt;
}

vx::Result<std::string> Koravel::AddBox(const std::string &name, const std::string &desc) {
  Log()->Verbf("name: %s", name);
  char *uid = nullptr;
  const int32_t rc = kxAddBox(Ctx(), name.c_str(), desc.c_str(), &uid);
  // Owned before the code is checked, so a uid handed back with a failure is released as well. On
  // success without a uid, `copied` turns the null pointer into the empty text that callers take
  // as "not posted yet".
  KxPtr<char> owned(uid);
  if (rc != VXEC_OK) return {{}, vxerror::Newf(rc, "Failed adding box %s.", name.c_str())};
  return {copied(owned.get()), std::nullopt};
}

vx::Error Koravel::SubscribeBox(const std::string &uid, bool localOn, const std::string &name) {
  Log()->Verbf("uid: %s as name: %s", uid, name);
  char *msg = nullptr;
  const int32_t rc = kxSubscribeBox(Ctx(), uid.c_str(), localOn, name.c_str(), &msg);
  UniqueText owned(msg);
  // The message is copied into the error while `owned` still holds it; the engine's text is
  // released when the function returns. Without a message the error has the code and an empty
  // text.
  if (rc != VXEC_OK) return vxerror::New(rc, copied(owned.get()));
  return std::nullopt;
}

vx::Error Koravel::UnsubscribeBox(const std::string &uid, bool keepLocal) {
  Log()->Verbf("uid: %s", uid);
  const int32_t rc = kxUnsubscribeBox(Ctx(), uid.c_str(), keepLocal);
  if (rc != VXEC_OK) return vxerror::Newf(rc, "Failed unsubscribing box %s.", uid.c_str());
  return std::nullopt;
}

vx::Error Koravel::DeleteBox(const std::string &uid, bool keepLocal) {
  Log()->Verbf("uid: %s", uid);
  const int32_t rc = kxDeleteBox(Ctx(), uid.c_str(), nullptr, keepLocal);
  if (rc != VXEC_OK) return vxerror::Newf(rc, "Failed deleting box %s.", uid.c_str());
  return std::nullopt;
}

// Answers in two ways: with a uid or a name it looks up one box and fails when the engine does;
// with neither it walks the engine's whole list. In both, a record that convertBoxInfo cannot read
// is dropped without an error, so a lookup can succeed with an empty vector.
vx::Result<std::vector<BoxInfo>> Koravel::GetBoxInfoList(const std::string &uid, const std::string &name) {
  std::vector<BoxInfo> boxes;
  if (!uid.empty() || !name.empty()) {
    Log()->Verbf("uid: '%s' name: '%s'", uid, name);
    boxinfo bi = nullptr;
    const int32_t rc = kxGetBoxInfo(Ctx(), uid.c_str(), name.c_str(), &bi);
    KxPtr<boxCreds> owned(bi);
    // The text is the same for every failure code, so the code, not the wording, tells the cause.
    if (rc != VXEC_OK) return {{}, vxerror::Newf(rc, "Can't get boxinfo box %s. It's not installed", uid.c_str())};
    BoxInfo info;
    if (convertBoxInfo(owned.get(), &info)) boxes.push_back(std::move(info));
    return {std::move(boxes), std::nullopt};
  }
  vuList list = nullptr;
  const int32_t rc = kxBoxInfoList(Ctx(), &list);
  ListPtr owned(list);
  if (rc != VXEC_OK) return {{}, vxerror::New(rc, "Can't get boxinfo list")};
  vuListElmt el = vuListHead(owned.get(), nullptr);
  // The end is told by `el`, not by `item`: the call is made first, and its data counts only while
  // `el` is still set afterwards. VuList::Next uses the same test. The records belong to the list,
  // so they are read here and not released one by one.
  for (void *item = vuListNextData(&el, nullptr); el != nullptr; item = vuListNextData(&el, nullptr)) {
    BoxInfo info;
    if (convertBoxInfo(static_cast<boxinfo>(item), &info)) boxes.push_back(std::move(info));
  }
  return {std::move(boxes), std::nullopt};
}

vx::Result<std::string> Koravel::GetBoxInfo(const std::string &uid, const std::string &name) {
  Log()->Verbf("uid: '%s' name: '%s'", uid, name);
  boxinfo bi = nullptr;
  const int32_t rc = kxGetBoxInfo(Ctx(), uid.c_str(), name.c_str(), &bi);
  KxPtr<boxCreds> owned(bi);
  // The record itself is tested besides the code, because jsonOf needs an object to print.
  if (rc != VXEC_OK || owned == nullptr) return {{}, vxerror::New(rc, "Can't get boxinfo.")};
  Json json = jsonOf(owned.get());
  if (!json.text) return {{}, vxerror::New(json.rc, "Can't get boxinfo.")};
  return {std::move(*json.text), std::nullopt};
}

// Prints the engine's list as one JSON text. Unlike GetBoxInfoList it does not go through
// convertBoxInfo, so no record is left out on this side.
vx::Result<std::string> Koravel::GetBoxInfos() {
  vuList list = nullptr;
  const int32_t rc = kxBoxInfoList(Ctx(), &list);
  ListPtr owned(list);
  if (rc != VXEC_OK || owned == nullptr) return {{}, vxerror::New(rc, "Can't get boxinfo.")};
  Json json = jsonOf(owned.get());
  if (!json.text) return {{}, vxerror::New(json.rc, "Can't get boxinfo.")};
  return {std::move(*json.text), std::nullopt};
}

vx::Error Koravel::SetBoxInfo(const std::string &uid, BoxInfoField field, const std::string &value) {
  // The value goes through traceableBoxValue so that an access code shows as "<hidden>". The error
  // text below names the field and the uid but leaves the value out for every field.
  Log()->Verbf("uid: %s field: %u value: %s", uid, static_cast<unsigned>(field), traceableBoxValue(field, value));
  const int32_t rc = kxBoxInfoSet(Ctx(), uid.c_str(), static_cast<kxbBoxInfoField>(field), value.c_str());
  if (rc != VXEC_OK) {
    return vxerror::Newf(rc, "Failed setting field %u of box uid %s.", static_cast<unsigned>(field), uid.c_str());
  }
  return std::nullopt;
}

/* --- Invitations ------------------------------------------------------------------------------ */

vx::Result<std::vector<uint8_t>> Koravel::GetInvites(const std::string &uid, const std::string &query) {
  Log()->Verbf("uid: %s query: %s", uid, query);
  char *json = nullptr;
  const int32_t rc = kxGetInvites(Ctx(), uid.c_str(), query.c_str(), &json);
  KxPtr<char> owned(json);
  if (rc != VXEC_OK) return {{}, vxerror::New(rc, "GetInvites failed")};
  // The reply is treated as NUL-terminated text, and the bytes returned do not include the
  // terminator. A success without a reply gives an empty vector.
  const std::string text = copied(owned.get());
  return {std::vector<uint8_t>(text.begin(), text.end()), std::nullopt};
}

vx::Result<Invite> Koravel::ReadBoxInvite(const std::string &content, const std::string &path) {
  boxinvite inv = nullptr;
  const int32_t rc = kxInviteRead(Ctx(), content.c_str(), path.c_str(), &inv);
  KxPtr<tkMessage> owned(inv);
  if (rc != VXEC_OK) return {{}, vxerror::Newf(rc, "Failed reading box invite %s.", content.c_str())};
  // Ownership moves from `owned` to the Invite here, on the success path alone. The Invite also
  // gets this instance, whose Ctx() Validate and Install use later, so the Koravel must outlive
  // it.
  return {Invite(owned.release(), this), std::nullopt};
}

// Reads one field as text whatever its kind: two fields go through the engine's number reader and
// are printed in decimal, the others are copied from lent text. Both branches report through the
// same `status`, checked once after them.
vx::Result<std::string> Invite::Get(InviteField field) const {
  int32_t status = VXEC_OK;
  std::string value;
  if (field == InvitePerms || field == InviteIsInvite) {
    const int64_t number = kxInviteNum(ctx_.get(), static_cast<kxbInviteField>(field), &status);
    // The double cast keeps the low 32 bits and reads them as signed, so a number of 4294967295 is
    // printed as "-1" and 1 as "1".
    value = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(number)));
  } else {
    value = copied(kxInviteStr(ctx_.get(), static_cast<kxbInviteField>(field), &status));
  }
  if (status != VXEC_OK) {
    return {{}, vxerror::Newf(status, "Failed reading box invite field %u.", static_cast<unsigned>(field))};
  }
  return {std::move(value), std::nullopt};
}

// The fields written as numbers are not the ones Get reads as numbers: InvitePerms is written as
// text here although Get reads it as a number. Check both lists when adding a field.
vx::Error Invite::Set(InviteField field, const std::string &value) {
  int32_t rc = VXEC_OK;
  if (field == InviteIsInvite || field == InviteIsSubscribed) {
    // Flags are expected in digits: "1" sets 1, while a word such as "true" is not a number for
    // ParseDecimal and sets 0.
    rc = kxInviteSetNum(ctx_.get(), static_cast<kxbInviteField>(field), ParseDecimal(value));
  } else {
    rc = kxInviteSet(ctx_.get(), static_cast<kxbInviteField>(field), value.c_str());
  }
  if (rc != VXEC_OK) return vxerror::Newf(rc, "Failed reading box invite field %u.", static_cast<unsigned>(field));
  return std::nullopt;
}

vx::Error Invite::Validate() {
  char *msg = nullptr;
  const int32_t rc = kxValidateAccept(box_ == nullptr ? nullptr : box_->Ctx(), ctx_.get(), &msg);
  // The engine's message is held just to be released. The error is built from the thread's error
  // JSON instead, so that it has the same form as that of ValidateNewBox.
  KxPtr<char> owned(msg);
  if (rc != VXEC_OK) return validationError(rc);
  return std::nullopt;
}

vx::Error Invite::Install() {
  // An Invite without an instance passes a null context, as in Validate, and leaves the answer to
  // the engine.
  const int32_t rc = kxInstallBox(box_ == nullptr ? nullptr : box_->Ctx(), ctx_.get());
  if (rc != VXEC_OK) return vxerror::New(rc, "Failed installing box.");
  return std::nullopt;
}

/* --- Files and versions ----------------------------------------------------------------------- */

vx::Result<std::string> Koravel::GetFiles(const std::string &uid, const std::string &filePart, uint32_t flags) {
  Log()->Verbf("Start uid:'%s' filePart:'%s' flags: %u", uid, filePart, flags);
  vuList list = nullptr;
  const int32_t rc = kxFileList(Ctx(), uid.c_str(), filePart.c_str(), flags, &list);
  ListPtr owned(list);
  // A missing list is a failure even when the code is VXEC_OK. An empty result is expected as a
  // list without elements, which jsonOf can still print.
  if (rc != VXEC_OK || owned == nullptr) {
    return {{},
            vxerror::Newf(rc, "Failed getting file list from box uid '%s' filePart '%s'.", uid.c_str(),
                          filePart.c_str())};
  }
  Json json = jsonOf(owned.get());
  // A failure to print the list is reported as VXEC_PROTOCOL_ERROR and json.rc is dropped, as in
  // GetTrash. json.rc can be 0 when no text came back, so the fixed code keeps the error from
  // carrying a success code.
  if (!json.text) {
    return {{},
            vxerror::Newf(VXEC_PROTOCOL_ERROR, "Failed getting JSON from box uid '%s' filePart '%s'.", uid.c_str(),
                          filePart.c_str())};
  }
  return {std::move(*json.text), std::nullopt};
}

vx::Result<std::string> Koravel::GetTrash(const std::string &uid) {
  vuList list = nullptr;
  const int32_t rc = kxTrashList(Ctx(), uid.c_str(), &list);
  ListPtr owned(list);
  if (rc != VXEC_OK || owned == nullptr) {
    return {{}, vxerror::Newf(rc, "Failed getting trash list from box uid '%s'.", uid.c_str())};
  }
  Json json = jsonOf(owned.get());
  if (!json.text) {
    return {{}, vxerror::Newf(VXEC_PROTOCOL_ERROR, "Failed getting trash JSON from box uid '%s'.", uid.c_str())};
  }
  return {std::move(*json.text), std::nullopt};
}

vx::Error Koravel::SetLocalOn(const std::string &uid, const std::string &filePart, bool on) {
  Log()->Verbf("uid: %s filePart: %s on: %d", uid, filePart, on ? 1 : 0);
  const int32_t rc = kxSetLocalOn(Ctx(), uid.c_str(), filePart.c_str(), on);
  if (rc != VXEC_OK) {
    return vxerror::Newf(rc, "Failed setting localon for uid [%s] filepart [%s] to [%s]. ret: [%d]", uid.c_str(),
                         filePart.c_str(), boolWord(on), rc);
  }
  return std::nullopt;
}

int64_t Koravel::DownloadReceiving(int64_t fileId) {
  int64_t downloading = 0, bytes = 0;
  // The engine names the file it is receiving, and the count is passed on only when that is the
  // file asked for. If it reports file 7 with 4096 bytes, asking for 7 gives 4096 and asking for 8
  // gives 0. A failed call gives 0 too, so 0 is no proof that the download is idle.
  if (kxDownloadReceiving(Ctx(), &downloading, &bytes) != VXEC_OK || downloading != fileId) return 0;
  return bytes;
}

int64_t Koravel::UploadSending(int64_t fileId) {
  int64_t bytes = 0;
  // Unlike DownloadReceiving, the engine is asked about this very file, so there is no id to
  // compare. A failure reads as 0 here as well.
  return kxUploadSending(Ctx(), fileId, &bytes) == VXEC_OK ? bytes : 0;
}

vx::Result<std::string> Koravel::GetVersions(uint64_t fileId) {
  Log()->Verbf("fileId: %llu", static_cast<unsigned long long>(fileId));
  vuList list = nullptr;
  // The id is unsigned in this method and signed in the engine and the other file methods; ids up
  // to 9223372036854775807 pass through the cast unchanged.
  const int32_t rc = kxVersionList(Ctx(), static_cast<int64_t>(fileId), 0, &list);
  ListPtr owned(list);
  if (rc != VXEC_OK || owned == nullptr) {
    return {{},
            vxerror::Newf(rc, "Failed getting versions list for file id %llu.", static_cast<unsigned long long>(fileId))};
  }
  Json json = jsonOf(owned.get());
  if (!json.text) {
    return {{},
            vxerror::Newf(json.rc, "Failed getting versions list JSON for file id %llu.",
                          static_cast<unsigned long long>(fileId))};
  }
  return {std::move(*json.text), std::nullopt};
}

vx::Error Koravel::PurgeFile(const std::string &uid, int64_t fileId) {
  Log()->Verbf("uid: %s fileId: %lld", uid, static_cast<long long>(fileId));
  const int32_t rc = kxPurgeFile(Ctx(), uid.c_str(), fileId);
  if (rc != VXEC_OK) {
    return vxerror::Newf(rc, "Failed purging file id %lld in box %s.", static_cast<long long>(fileId), uid.c_str());
  }
  return std::nullopt;
}

vx::Error Koravel::RestoreFile(int64_t fileId) {
  const int32_t rc = kxRestoreFile(Ctx(), fileId);
  if (rc != VXEC_OK) {
    return vxerror::Newf(rc, "Failed triggering restore of file id %lld.", static_cast<long long>(fileId));
  }
  return std::nullopt;
}

vx::Error Koravel::RecoverVersion(int64_t versionId, bool saveAs) {
  Log()->Verbf("versionId: %lld", static_cast<long long>(versionId));
  const int32_t rc = kxRecoverVersion(Ctx(), versionId, saveAs);
  if (rc != VXEC_OK) {
    return vxerror::Newf(rc, "Failed triggering recovery of version id %lld.", static_cast<long long>(versionId));
  }
  return std::nullopt;
}

vx::Error Koravel::GetPastVersion(int64_t versionId, EventField action) {
  // The action travels as a plain number. EventField has a fixed underlying type, so 0, which is
  // none of its enumerators, is still a valid value to pass.
  const int32_t rc = kxGetPastVersion(Ctx(), versionId, static_cast<int32_t>(action));
  if (rc != VXEC_OK) {
    return vxerror::Newf(rc, "Failed getting past version for versionId [%lld] to [%u]. ret: [%d]",
                         static_cast<long long>(versionId), static_cast<unsigned>(action), rc);
  }
  return std::nullopt;
}

vx::Error Koravel::ZapPast(const std::string &uid, const std::string &filePart) {
  const int32_t rc = kxZapPast(Ctx(), uid.c_str(), filePart.c_str());
  if (rc != VXEC_OK) {
    return vxerror::Newf(rc, "Failed zapping past versions for uid [%s] filepart [%s]. ret: [%d]", uid.c_str(),
                         filePart.c_str(), rc);
  }
  return std::nullopt;
}

/* --- Members ---------------------------------------------------------------------------------- */

vx::Result<std::string> Koravel::GetUsers(const std::string &uid, const std::string &email) {
  Log()->Verbf("uid: %s email: %s", uid, email);
  vuList list = nullptr;
  const int32_t rc = kxUserList(Ctx(), uid.c_str(), email.c_str(), &list);
  ListPtr owned(list);
  if (rc != VXEC_OK || owned == nullptr) {
    return {{}, vxerror::Newf(rc, "Failed getting user list from box %s.", uid.c_str())};
  }
  Json json = jsonOf(owned.get());
  if (!json.text) return {{}, vxerror::Newf(json.rc, "Failed getting user list from box %s.", uid.c_str())};
  return {std::move(*json.text), std::nullopt};
}

vx::Error Koravel::NewUser(const std::string &uid, RoleId role, const std::string &email, const std::string &name,
                           const std::string &notes, const std::string &meta, const std::string &subject,
                           const std::string &body) {
  const int32_t rc = kxNewUser(Ctx(), uid.c_str(), static_cast<kxbRole>(role), email.c_str(), name.c_str(),
                               notes.c_str(), meta.c_str(), subject.c_str(), body.c_str(), nullptr);
  /* An invitation that failed, whose member stays listed without it, or
   * that waits to be sent leaves the member's address and the reason
   * ({"email", "details"}) for the invitation dialog. */
  if (rc == VXEC_INVITE_FAILED || rc == VXEC_INVITE_NOT_SENT || rc == VXEC_INVITE_WAITING) return validationError(rc);
  // This must stay after the test for the three invitation codes: they differ from VXEC_OK too,
  // and this general message would replace the address and reason that the dialog needs.
  if (rc != VXEC_OK) return vxerror::Newf(rc, "Failed adding user %s.", email.c_str());
  return std::nullopt;
}

vx::Result<bool> Koravel::SetUser(const std::string &uid, const std::string &email, UserListField field,
                                  const std::string &value) {
  Log()->Verbf("uid: %s email: %s field: %u value: %s", uid, email, static_cast<unsigned>(field), value);
  bool changed = false;
  const int32_t rc =
      kxUserSet(Ctx(), uid.c_str(), email.c_str(), static_cast<kxbUserField>(field), value.c_str(), &changed);
  if (rc != VXEC_OK) {
    return {false, vxerror::Newf(rc, "Failed setting user field of %s to value '%s'.", email.c_str(), value.c_str())};
  }
  // A success with `false` means that the engine took the value but reports no change; callers
  // must look at the error first, as a failure gives `false` as well.
  return {changed, std::nullopt};
}

/* --- Activities ------------------------------------------------------------------------------- */

vx::Result<ActivityList> Koravel::GetActivityList(const std::string &uid, const std::string &actor,
                                                  const std::string &subject, int64_t since, uint32_t types,
                                                  uint32_t limit) {
  Log()->Verbf("Start uid:'%s' actor:'%s' subject:'%s'", uid, actor, subject);
  // In and out: the engine starts after this mark and may move it. What it holds after the call
  // goes back with the list, to be given as `since` when asking for the next page.
  int64_t mark = since;
  vuList list = nullptr;
  const int32_t rc = kxActivityList(Ctx(), &mark, uid.c_str(), actor.c_str(), subject.c_str(), types, limit, &list);
  ListPtr owned(list);
  // Only the code decides here. A success without a list is passed on with a null List, which
  // users of the page must allow for, as GetActivities does.
  if (rc != VXEC_OK) return {{}, vxerror::Newf(rc, "Failed getting activity list from box %s.", uid.c_str())};
  return {ActivityList{std::move(owned), mark}, std::nullopt};
}

vx::Result<std::string> Koravel::GetActivities(const std::string &uid, const std::string &actor,
                                               const std::string &subject, int64_t since, uint32_t types,
                                               uint32_t limit) {
  // Shares the query and its error with GetActivityList and adds the JSON step. The page's mark is
  // not returned, so a host caller that wants to page on needs GetActivityList.
  auto [page, err] = GetActivityList(uid, actor, subject, since, types, limit);
  if (err) return {{}, std::move(err)};
  // Checked before jsonOf so that a query without a list ends as empty text and no error.
  if (page.List == nullptr) return {{}, std::nullopt};
  Json json = jsonOf(page.List.get());
  if (!json.text) return {{}, vxerror::Newf(json.rc, "Failed getting activity list from box %s.", uid.c_str())};
  return {std::move(*json.text), std::nullopt};
}

// `data` must point to an activity entry, such as an element that VuList hands out for the list of
// GetActivityList; the cast from void is not checked. Three fields fill Value's Number and the
// rest fill Text, so exactly one of the two is set on success.
vx::Result<Value> ActivityGet(const void *data, ActivityListField field) {
  const auto *entry = static_cast<const actEntry *>(data);
  int32_t status = VXEC_OK;
  Value value;
  if (field == ActivityMicroTime || field == ActivityActivity || field == ActivitySubjectType) {
    value.Number = kxActivityNum(entry, static_cast<kxbActField>(field), &status);
  } else {
    // The text is copied, so the Value stays good after the list that holds the entry has been
    // released.
    value.Text = copied(kxActivityStr(entry, static_cast<kxbActField>(field), &status));
  }
  if (status != VXEC_OK) return {{}, vxerror::New(status, "Failed getting activity field.")};
  return {std::move(value), std::nullopt};
}

// Prefers the number and parses the text only without one: a Text of "12" gives 12, while "abc" or
// an empty Value gives 0.
int64_t Value::Int() const {
  if (Number) return *Number;
  if (Text) return ParseDecimal(*Text);
  return 0;
}

// Takes the two members in the opposite order to Int, so a Value holding both would answer each
// method from its own kind.
std::string Value::String() const {
  if (Text) return *Text;
  if (Number) return std::to_string(*Number);
  return {};
}

/* --- Lists ------------------------------------------------------------------------------------ */

VuList NewVuList(ListPtr list) { return VuList(std::move(list)); }

// Sets the position back to the head, so a second call starts the walk again. Call it before the
// first Next, and go on while Active is true.
const void *VuList::First() {
  itr_ = vuListHead(lst_.get(), nullptr);
  return Next();
}

const void *VuList::Next() {
  // Once the end is reached `itr_` stays null, so further calls skip the engine and return null
  // again until First restarts the walk.
  dat_ = itr_ == nullptr ? nullptr : vuListNextData(&itr_, nullptr);
  // Active, not the returned pointer, tells whether there is an element. The data is cleared at
  // the end so that nothing stale is handed out. The pointer belongs to the list in `lst_` and
  // must not be released by the caller.
  Active = itr_ != nullptr;
  if (!Active) dat_ = nullptr;
  return dat_;
}

/* --- REST ------------------------------------------------------------------------------------- */

vx::Result<Rest> NewRest(Koravel *instance, const std::string &url) {
  // Here `rc` is the request context and `code` the result, unlike the other methods, where `rc`
  // is the code.
  restctx rc = nullptr;
  const int32_t code = kxRestNew(instance == nullptr ? nullptr : instance->Ctx(), url.c_str(), &rc);
  KxPtr<restCtx> owned(rc);
  if (code != VXEC_OK) return {{}, vxerror::New(code, "New rest failed")};
  // The context passes to the Rest on success; on the failure path above it is still held by
  // `owned` and is released there.
  return {Rest(owned.release()), std::nullopt};
}

vx::Error Rest::set(kxbRest param, const std::string &name, const std::string &value) {
  if (rc_ == nullptr) return std::nullopt;
  /* The engine only reads the two texts; its interface takes them untyped. */
  const int32_t code =
      kxRestParam(rc_.get(), param, const_cast<char *>(name.c_str()), const_cast<char *>(value.c_str()));
  if (code != VXEC_OK) return vxerror::New(code, "Failed setting parameter");
  return std::nullopt;
}

vx::Error Rest::Post(const std::string &name, const std::string &value) { return set(KXB_rest_Post, name, value); }

vx::Error Rest::PostFile(const std::string &name, const std::string &path) {
  return set(KXB_rest_PostFile, name, path);
}

vx::Error Rest::Send() {
  char *errors = nullptr;
  const int32_t code = kxRestPerform(rc_.get(), &errors);
  UniqueText owned(errors);
  // The error's message is the engine's own text, copied before `owned` releases it, and is empty
  // when the engine gave none.
  if (code != VXEC_OK) return vxerror::New(code, copied(owned.get()));
  return std::nullopt;
}

vx::Result<int32_t> Rest::Code() const {
  int32_t status = 0;
  // The same untyped call that sets parameters also reads results. What the pointers must point to
  // depends on the parameter, an int32_t here and a text pointer with a size_t in Body, and the
  // compiler cannot check it.
  const int32_t code = kxRestParam(rc_.get(), KXB_rest_ResponseCode, &status, nullptr);
  if (code != VXEC_OK) return {0, vxerror::New(code, "Failed setting parameter")};
  return {status, std::nullopt};
}

vx::Result<std::vector<uint8_t>> Rest::Body() const {
  const char *start = nullptr;
  size_t length = 0;
  const int32_t code = kxRestParam(rc_.get(), KXB_rest_Body, &start, &length);
  if (code != VXEC_OK) return {{}, vxerror::New(code, "Failed getting response body.")};
  // No body is an empty result, not an error. Returning here also keeps a null pointer out of the
  // range built below.
  if (start == nullptr) return {{}, std::nullopt};
  const auto *bytes = reinterpret_cast<const uint8_t *>(start);
  // Copied by length rather than as text, so a body with NUL bytes stays whole, and the bytes
  // remain good after the Rest is gone.
  return {std::vector<uint8_t>(bytes, bytes + length), std::nullopt};
}

}  // namespace vx::koravel
