/*
 * The binding's typed values and host records. The typed enumerations carry
 * every field, flag, role and mode number that passes between the host and
 * the engine (the configuration options and event codes stand in koravel.h,
 * beside the methods that use them). Where the engine's public code headers
 * name a value (kxb_options.h, kxb_fields.h) the constant is taken from
 * there, so the two never drift apart; the kinds of activity (ActivityType)
 * are the code header's enumeration itself. Only the engine's public interface
 * is read (kx_engine.h and the code headers).
 *
 * Single values are plain enumerations; bit sets (FileStatus, FileQueryFlag,
 * FilePerm, VersionState, UserPerm, ActivityType) are enumerations of bits
 * and masks, combined as uint32_t by the methods that take them.
 *
 * The host records hold what the record methods of Koravel hand out: a box
 * info copied into host memory (BoxInfo), an open invitation (Invite) and a
 * REST request (Rest), each owning its engine object until Free or its
 * destruction, an iterator over an activity list (VuList), and one activity
 * field (Value). An Invite, a Rest and a VuList serve one thread at a time.
 */
#ifndef VX_SERVICES_KORAVEL_KORAVEL_TYPES_H
#define VX_SERVICES_KORAVEL_KORAVEL_TYPES_H

#include <stdint.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <vector>

#include "kx_api_boxes.h"
#include "kx_api_users.h"
#include "kx_engine.h"
#include "kxb_fields.h"
#include "kxb_options.h"
#include "vu_list.h"
#include "vxerror.h"

namespace vx::koravel {

/* Values of ConfigNetworkMode. */
enum NetMode : uint32_t {
  NetModeNone = KXB_nm_None,
  NetModeLazy = KXB_nm_Lazy,
  NetModeStandard = KXB_nm_Standard,
  NetModeAggressive = KXB_nm_Aggressive,
};

/* Values of ConfigSmtpTlsUse. */
enum TlsUse : uint32_t {
  TlsUseDefault = KXB_tls_Default,
  TlsUseNone = KXB_tls_None,
  TlsUseTls = KXB_tls_Tls,
  TlsUseStartTls = KXB_tls_StartTls,
};

/* Parameters of a REST request. */
enum RestField : uint32_t {
  RestPost = KXB_rest_Post,
  RestPostFile = KXB_rest_PostFile,
  RestHeader = KXB_rest_Header,
  RestBody = KXB_rest_Body,
  RestClearCache = KXB_rest_ClearCache,
  RestResponseCode = KXB_rest_ResponseCode,
};

/* Fields of a box info record. */
enum BoxInfoField : uint32_t {
  BoxInfoMicroTime = KXB_bi_MicroTime,
  BoxInfoProviderUrl = KXB_bi_ProviderUrl,
  BoxInfoUid = KXB_bi_Uid,
  BoxInfoName = KXB_bi_Name,
  BoxInfoDesc = KXB_bi_Desc,
  BoxInfoSubscriberName = KXB_bi_SubscriberName,
  BoxInfoSubscriberEmail = KXB_bi_SubscriberEmail,
  BoxInfoSubscriberRoleId = KXB_bi_SubscriberRoleId,
  BoxInfoSubscriberPerms = KXB_bi_SubscriberPerms,
  BoxInfoSubscriberMeta = KXB_bi_SubscriberMeta,
  BoxInfoOwnerEmail = KXB_bi_OwnerEmail,
  BoxInfoLocalOn = KXB_bi_LocalOn,
  BoxInfoAccessCode = KXB_bi_AccessCode,
  BoxInfoId = KXB_bi_Id,
  BoxInfoProviderVersion = KXB_bi_ProviderVersion,
  BoxInfoCorrupted = KXB_bi_Corrupted,
};

/* Fields of an invitation. */
enum InviteField : uint32_t {
  InviteRecipEmail = KXB_in_RecipEmail,
  InviteSenderEmail = KXB_in_SenderEmail,
  InviteSenderName = KXB_in_SenderName,
  InvitePerms = KXB_in_Perms,
  InviteBoxName = KXB_in_BoxName,
  InviteBoxDesc = KXB_in_BoxDesc,
  InviteBoxUrl = KXB_in_BoxUrl,
  InviteUid = KXB_in_Uid,
  InviteIsInvite = KXB_in_IsInvite,
  InviteIsSubscribed = KXB_in_IsSubscribed,
  InviteOwnerEmail = KXB_in_OwnerEmail,
  InviteInviteDate = KXB_in_InviteDate,
  InviteKxbxData = KXB_in_KxbxData,
};

/* Member roles. */
enum RoleId : uint32_t {
  RoleIdAdmin = KXB_roleId_Admin,
  RoleIdRead = KXB_roleId_Read,
  RoleIdWrite = KXB_roleId_Write,
  RoleIdOwner = KXB_roleId_Owner,
};

/* Fields of a file entry. */
enum FileListField : uint32_t {
  FileListBoxName = KXB_fl_BoxName,
  FileListBoxUid = KXB_fl_BoxUid,
  FileListFilePart = KXB_fl_FilePart,
  FileListSize = KXB_fl_Size,
  FileListPerms = KXB_fl_Perms,
  FileListVersionTime = KXB_fl_VersionTime,
  FileListDeleteTime = KXB_fl_DeleteTime,
  FileListFileId = KXB_fl_FileId,
  FileListModDate = KXB_fl_ModDate,
  FileListUtcModDate = KXB_fl_UtcModDate,
  FileListStatus = KXB_fl_Status,
  FileListBoxPath = KXB_fl_BoxPath,
  FileListFileName = KXB_fl_FileName,
  FileListVersionId = KXB_fl_VersionId,
};

/* Status bits of a file entry. */
enum FileStatus : uint32_t {
  FileStatusLocalOff = ::FileStatusLocalOff,
  FileStatusCurrent = ::FileStatusCurrent,
  FileStatusUploading = ::FileStatusUploading,
  FileStatusDownloading = ::FileStatusDownloading,
  FileStatusSubscribed = ::FileStatusSubscribed,
  FileStatusUnposted = ::FileStatusUnposted,
  FileStatusUnacked = ::FileStatusUnacked,
};

/* The flags of a file list query. */
enum FileQueryFlag : uint32_t {
  FileQueryNoFiles = ::FileQueryNoFiles,
  FileQueryRecursive = ::FileQueryRecursive,
  FileQueryFilePartWithBoxName = ::FileQueryFilePartWithBoxName,
  FileQuerySortFoldersOnTop = ::FileQuerySortFoldersOnTop,
};

/* Permission bits of a file or folder. */
enum FilePerm : uint32_t {
  PermExec = KXB_perm_Exec,
  PermFile = KXB_perm_File,
  PermFolder = KXB_perm_Folder,
  PermDeleted = KXB_perm_Deleted,
  PermNixSet = KXB_perm_NixSet,
};

/* Fields of a version entry. */
enum VersionListField : uint32_t {
  VersionListId = KXB_ver_Id,
  VersionListEmail = KXB_ver_Email,
  VersionListMicroTime = KXB_ver_MicroTime,
  VersionListSize = KXB_ver_Size,
  VersionListVersion = KXB_ver_Version,
  VersionListParentVersion = KXB_ver_ParentVersion,
  VersionListUtcModDate = KXB_ver_UtcModDate,
  VersionListModDate = KXB_ver_ModDate,
  VersionListState = KXB_ver_State,
};

/* State bits of a version entry. */
enum VersionState : uint32_t {
  VersionStateNonLocal = ::VersionStateNonLocal,
  VersionStateCurrent = ::VersionStateCurrent,
  VersionStateLocalOn = ::VersionStateLocalOn,
  VersionStateConflict = ::VersionStateConflict,
  VersionStateDownloading = ::VersionStateDownloading,
  VersionStateSubscribed = ::VersionStateSubscribed,
  VersionStateUnposted = ::VersionStateUnposted,
  VersionStateUnacked = ::VersionStateUnacked,
};

/* Fields of a user (member) entry. */
enum UserListField : uint32_t {
  UserListId = KXB_ul_Id,
  UserListMicroTime = KXB_ul_MicroTime,
  UserListBoxUid = KXB_ul_BoxUid,
  UserListEmail = KXB_ul_Email,
  UserListName = KXB_ul_Name,
  UserListNotes = KXB_ul_Notes,
  UserListRoleId = KXB_ul_RoleId,
  UserListActivated = KXB_ul_Activated,
  UserListRevoke = KXB_ul_Revoke,
  UserListMeta = KXB_ul_Meta,
};

/* Permission bits of a member's role. */
enum UserPerm : uint32_t {
  UserPermRead = ::UserPermRead,
  UserPermWrite = ::UserPermWrite,
  UserPermManage = ::UserPermManage,
  UserPermDelete = ::UserPermDelete,
  UserPermMaskAdmin = ::UserPermMaskAdmin,
  UserPermBoxDelete = ::UserPermBoxDelete,
  UserPermMaskOwner = ::UserPermMaskOwner,
};

/* Fields of an activity entry. */
enum ActivityListField : uint32_t {
  ActivityMicroTime = KXB_act_MicroTime,
  ActivityBoxName = KXB_act_BoxName,
  ActivityActor = KXB_act_Actor,
  ActivityActivity = KXB_act_Activity,
  ActivitySubjectType = KXB_act_SubjectType,
  ActivitySubject = KXB_act_Subject,
  ActivityDetail = KXB_act_Detail,
  ActivityDetail2 = KXB_act_Detail2,
  ActivitySubjectLong = KXB_act_SubjectLong,
  ActivityUid = KXB_act_Uid,
};

/* Kinds of activity, as bits of the history query's filter: the engine's
 * own enumeration (kxb_fields.h ActivityType), named in this namespace. */
using ActivityType = ::ActivityType;
using enum ::ActivityType;
static_assert(std::is_same_v<std::underlying_type_t<ActivityType>, uint32_t>, "ActivityType is 32 bits unsigned");


/* --- Host records ---------------------------------------------------------------------------- */

class Koravel;

/* Releases an engine list and its elements. */
struct ListFree {
  void operator()(vuList list) const { vuListFree(list); }
};
using ListPtr = std::unique_ptr<std::remove_pointer_t<vuList>, ListFree>;

/* Releases a record or text the engine allocated for the caller. */
struct KxFree {
  void operator()(void *obj) const { kxFree(obj); }
};

/* One box as the host keeps it. The corrupted flag (field 415) has no
 * member. */
struct BoxInfo {
  int64_t Id = 0;        /* the provider's box id */
  int64_t MicroTime = 0; /* microseconds since 1970 */
  std::string ProviderUrl;
  std::string ProviderVersion;
  std::string Uid;
  std::string Name;
  std::string Desc;
  std::string SubscriberName;
  std::string SubscriberEmail;
  std::string SubscriberMeta;
  uint32_t SubscriberPerms = 0; /* UserPerm bits */
  RoleId SubscriberRoleId{};
  std::string AccessCode;
  std::string OwnerEmail;
  bool LocalOn = false;
};

/* An open invitation, read by Koravel::ReadBoxInvite. It owns the engine's
 * invitation record until Free or its destruction and keeps the instance
 * that read it (which must outlive it). Key and Name belong to the shell,
 * which files invitations in a table of its own. */
class Invite {
 public:
  Invite() = default;
  Invite(Invite &&) noexcept = default;
  Invite &operator=(Invite &&) noexcept = default;

  /* Field `field` as text: 503 and 508 as the decimal number (the low 32
   * bits taken as signed), every other field copied. */
  vx::Result<std::string> Get(InviteField field) const;
  /* Changes field `field`: 508 and 509 from the value read as a decimal
   * number (0 when it is none), the others as text. */
  vx::Error Set(InviteField field, const std::string &value);
  /* Checks that the invitation may be accepted; a refusal's message is the
   * engine's error JSON, unchanged. */
  vx::Error Validate();
  /* Installs the invitation's box. */
  vx::Error Install();
  /* Releases the engine's record; the invitation is empty afterwards. */
  void Free() { ctx_.reset(); }
  /* False once freed (or for an invitation never read). */
  bool Valid() const { return ctx_ != nullptr; }

  uint32_t Key = 0; /* the shell's key, 0 until filed */
  std::string Name; /* set by the shell */

 private:
  friend class Koravel;
  Invite(boxinvite inv, Koravel *box) : ctx_(inv), box_(box) {}

  std::unique_ptr<tkMessage, KxFree> ctx_;
  Koravel *box_ = nullptr;
};

/* A REST request over the engine's HTTP client. A Rest without a context
 * (default-made or freed) accepts Post and PostFile without effect. */
class Rest {
 public:
  Rest() = default;
  Rest(Rest &&) noexcept = default;
  Rest &operator=(Rest &&) noexcept = default;

  /* Adds a form field. */
  vx::Error Post(const std::string &name, const std::string &value);
  /* Adds a file field: the file at `path` is posted under `name`. */
  vx::Error PostFile(const std::string &name, const std::string &path);
  /* Sends the request (a GET without fields, else a multipart POST). An
   * HTTP error status is an answer, not a failure; a transfer failure's
   * message is the engine's error text. */
  vx::Error Send();
  /* The HTTP status of the last answer. */
  vx::Result<int32_t> Code() const;
  /* The body of the last answer, copied. */
  vx::Result<std::vector<uint8_t>> Body() const;
  /* Releases the engine's context. */
  void Free() { rc_.reset(); }

 private:
  friend vx::Result<Rest> NewRest(Koravel *instance, const std::string &url);
  explicit Rest(restctx rc) : rc_(rc) {}
  vx::Error set(kxbRest param, const std::string &name, const std::string &value);

  std::unique_ptr<restCtx, KxFree> rc_;
};

/* A new REST request for the http or https `url`, through `instance`'s
 * proxy, or directly when `instance` is nullptr. */
vx::Result<Rest> NewRest(Koravel *instance, const std::string &url);

/* An iterator over an engine list; it owns the list. */
class VuList {
 public:
  VuList() = default;
  explicit VuList(ListPtr list) : lst_(std::move(list)) {}

  /* Places the cursor on the list's head and returns the first element's
   * data (nullptr for an empty list). */
  const void *First();
  /* Advances to the next element and returns its data, nullptr at the end;
   * Active tells whether an element was reached. */
  const void *Next();
  /* The current element's data, nullptr when not Active. */
  const void *Data() const { return dat_; }
  /* The list itself, still owned by the iterator. */
  vuList List() const { return lst_.get(); }

  bool Active = false;

 private:
  ListPtr lst_;
  vuListElmt itr_ = nullptr;
  const void *dat_ = nullptr;
};

/* An iterator over `list` with no current element. */
VuList NewVuList(ListPtr list);

/* A page of the activity history: the list and the time mark to pass as
 * `since` for the next page. */
struct ActivityList {
  ListPtr List;
  int64_t Mark = 0;
};

/* One field of an activity: ActivityGet sets exactly one of text or
 * number. */
struct Value {
  std::optional<std::string> Text;
  std::optional<int64_t> Number;
  std::optional<bool> Flag;

  /* The number; else the text read as a decimal signed number (0 when it is
   * not one); else 0. */
  int64_t Int() const;
  /* The text; else the number in decimal; else empty text. */
  std::string String() const;
};

/* Field `field` of the activity entry `data` (an element's data of an
 * activity list): 901, 904 and 905 as numbers, the others as text; 909
 * (the subject's path in its box, which the engine's own reader leaves to
 * the JSON form) too. */
vx::Result<Value> ActivityGet(const void *data, ActivityListField field);

/* `text` as a whole read as a decimal signed 64-bit number; 0 when it is
 * not one. */
int64_t ParseDecimal(const std::string &text);

}  // namespace vx::koravel

#endif
