/*
 * The typed enumerations of the binding: every field, option, event, role,
 * flag and mode number that passes between the host and the engine is a
 * value of one of these unsigned 32-bit types. Where the engine's public
 * code headers name a value (kxb_options.h, kxb_fields.h) the constant is
 * taken from there, so the two can never drift apart; the few sets the
 * public headers do not carry (event codes, file permission bits, activity
 * kinds) are written out here and checked against the engine's own
 * constants by the binding's tests. The page scripts' generated tables carry
 * the same numbers.
 *
 * Single values (fields, options, roles, modes) are plain enumerations; bit
 * sets (FileStatus, FileQueryFlag, FilePerm, VersionState, UserPerm,
 * ActivityType) are enumerations of single bits and masks, combined as
 * uint32_t by the methods that take them.
 */
#ifndef VX_SERVICES_KORAVEL_KORAVEL_TYPES_H
#define VX_SERVICES_KORAVEL_KORAVEL_TYPES_H

#include <stdint.h>

#include "kxb_fields.h"
#include "kxb_options.h"

namespace vx::koravel {

/* The engine's configuration options. */
enum ConfigField : uint32_t {
  ConfigNeedsConfig = KXB_conf_NeedsConfig,
  ConfigNewHardware = KXB_conf_NewHardware,
  ConfigBoxRoot = KXB_conf_BoxRoot,
  ConfigChkSum = KXB_conf_ChkSum,
  ConfigMaxFolderThreads = KXB_conf_MaxFolderThreads,
  ConfigEmail = KXB_conf_Email,
  ConfigEmails = KXB_conf_Emails,
  ConfigLocale = KXB_conf_Locale,
  ConfigName = KXB_conf_Name,
  ConfigNetworkMode = KXB_conf_NetworkMode,
  ConfigInviteTemplate = KXB_conf_InviteTemplate,
  ConfigProviderLogo = KXB_conf_ProviderLogo,
  ConfigProviderHomepage = KXB_conf_ProviderHomepage,
  ConfigProviderName = KXB_conf_ProviderName,
  ConfigProviderUrl = KXB_conf_ProviderUrl,
  ConfigProviderVersion = KXB_conf_ProviderVersion,
  ConfigProxyServer = KXB_conf_ProxyServer,
  ConfigProxyPacFile = KXB_conf_ProxyPacFile,
  ConfigProxyUser = KXB_conf_ProxyUser,
  ConfigProxyPass = KXB_conf_ProxyPass,
  ConfigVexanoUser = KXB_conf_VexanoUser,
  ConfigVexanoPass = KXB_conf_VexanoPass,
  ConfigReplyTo = KXB_conf_ReplyTo,
  ConfigSmtpCopyMe = KXB_conf_SmtpCopyMe,
  ConfigSmtpIgnoreSslError = KXB_conf_SmtpIgnoreSslError,
  ConfigSmtpPass = KXB_conf_SmtpPass,
  ConfigSmtpPort = KXB_conf_SmtpPort,
  ConfigSmtpSender = KXB_conf_SmtpSender,
  ConfigSmtpServer = KXB_conf_SmtpServer,
  ConfigSmtpTlsUse = KXB_conf_SmtpTlsUse,
  ConfigSmtpUser = KXB_conf_SmtpUser,
  ConfigSpeedDownload = KXB_conf_SpeedDownload,
  ConfigSpeedUpload = KXB_conf_SpeedUpload,
  ConfigConnectTimeout = KXB_conf_ConnectTimeout,
};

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

/* The event codes the instance's handler receives. */
enum EventField : uint32_t {
  EventCreated = 230,
  EventDeleted = 231,
  EventModified = 232,
  EventError = 233,
  EventWarning = 234,
  EventUpdateStatus = 235,
  EventFileRestored = 236,
  EventFileBlocked = 237,
  EventTransferring = 238,
  EventInvite = 239,
  EventBoxRename = 240,
  EventUnsubscribe = 241,
  EventCheckPass = 242,
  EventSaveTo = 243,
  EventBoxGone = 244,
  EventShutdown = 245,
  EventBug2686 = 246,
  EventStarted = 247,
  EventOpenReq = 248,
  EventVersionChanged = 249,
  EventWsFailure = 250,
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
  PermExec = 0x100,
  PermFile = 0x2000,
  PermFolder = 0x4000,
  PermDeleted = 0x800000,
  PermNixSet = 0x2000000,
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

/* Kinds of activity, as bits of the history query's filter. */
enum ActivityType : uint32_t {
  ActivityFileDeleted = 0x1,
  ActivityFileName = 0x2,
  ActivityFilePerms = 0x4,
  ActivityFilePurged = 0x8,
  ActivityUserRole = 0x10,
  ActivityUserName = 0x20,
  ActivityUserNotes = 0x40,
  ActivityUserRevoke = 0x100,
  ActivityUserActive = 0x400,
  ActivityUserMeta = 0x800,
  ActivityFolderInfo = 0x1000,
  ActivityNewBox = 0x1000000,
  ActivityNewUser = 0x2000000,
  ActivityNewFile = 0x4000000,
  ActivityNewVersion = 0x8000000,
  ActivitySkipOwn = 0x10000000,
  /* New box, new file, new version and the four file kinds. */
  ActivityFileTypes = 0xD00000F,
  /* New member and the six member kinds. */
  ActivityUserTypes = 0x2000D70,
};

}  // namespace vx::koravel

#endif
