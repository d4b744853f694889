/*
 * Field ids and bit sets of the records the box engine's public interface
 * hands out: box infos, invitations, file, version, user and activity
 * entries, REST requests, member roles, and the codes of the events the
 * host receives. The binding and the page scripts use the same names and
 * numbers; the engine takes its own constants from here.
 */
#ifndef KXB_FIELDS_H
#define KXB_FIELDS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Fields of a box info record (kxBoxInfoStr, kxBoxInfoNum, kxBoxInfoSet). */
typedef enum kxbBoxInfoField {
  KXB_bi_MicroTime = 400,
  KXB_bi_ProviderUrl = 401,
  KXB_bi_Uid = 402,
  KXB_bi_Name = 403,
  KXB_bi_Desc = 404,
  KXB_bi_SubscriberName = 405,
  KXB_bi_SubscriberEmail = 406,
  KXB_bi_SubscriberRoleId = 407,
  KXB_bi_SubscriberPerms = 408,
  KXB_bi_SubscriberMeta = 409,
  KXB_bi_OwnerEmail = 410,
  KXB_bi_LocalOn = 411,
  KXB_bi_AccessCode = 412,
  KXB_bi_Id = 413,
  KXB_bi_ProviderVersion = 414,
  KXB_bi_Corrupted = 415,
} kxbBoxInfoField;

/* REST request parameters (kxRestParam). */
typedef enum kxbRest {
  KXB_rest_Post = 431,
  KXB_rest_PostFile = 432,
  KXB_rest_Header = 433,
  KXB_rest_Body = 434,
  KXB_rest_ClearCache = 435,
  KXB_rest_ResponseCode = 436,
} kxbRest;

/* Fields of an invitation (kxInviteStr, kxInviteNum, kxInviteSet, kxInviteSetNum). */
typedef enum kxbInviteField {
  KXB_in_RecipEmail = 500,
  KXB_in_SenderEmail = 501,
  KXB_in_SenderName = 502,
  KXB_in_Perms = 503,
  KXB_in_BoxName = 504,
  KXB_in_BoxDesc = 505,
  KXB_in_BoxUrl = 506,
  KXB_in_Uid = 507,
  KXB_in_IsInvite = 508,
  KXB_in_IsSubscribed = 509,
  KXB_in_OwnerEmail = 510,
  KXB_in_InviteDate = 511,
  KXB_in_KxbxData = 512,
} kxbInviteField;

/* Fields of a file entry (kxFileStr, kxFileNum). */
typedef enum kxbFileField {
  KXB_fl_BoxName = 601,
  KXB_fl_BoxUid = 602,
  KXB_fl_FilePart = 603,
  KXB_fl_Size = 604,
  KXB_fl_Perms = 605,
  KXB_fl_VersionTime = 606,
  KXB_fl_DeleteTime = 607,
  KXB_fl_FileId = 608,
  KXB_fl_ModDate = 609,
  KXB_fl_UtcModDate = 610,
  KXB_fl_Status = 611,
  KXB_fl_BoxPath = 612,
  KXB_fl_FileName = 613,
  KXB_fl_VersionId = 614,
} kxbFileField;

/* Fields of a version entry (kxVersionStr, kxVersionNum). */
typedef enum kxbVersionField {
  KXB_ver_Id = 700,
  KXB_ver_Email = 701,
  KXB_ver_MicroTime = 702,
  KXB_ver_Size = 703,
  KXB_ver_Version = 704,
  KXB_ver_ParentVersion = 705,
  KXB_ver_UtcModDate = 706,
  KXB_ver_ModDate = 707,
  KXB_ver_State = 708,
} kxbVersionField;

/* Fields of a user entry (kxUserStr, kxUserNum, kxUserSet). */
typedef enum kxbUserField {
  KXB_ul_Id = 801,
  KXB_ul_MicroTime = 802,
  KXB_ul_BoxUid = 803,
  KXB_ul_Email = 804,
  KXB_ul_Name = 805,
  KXB_ul_Notes = 806,
  KXB_ul_RoleId = 807,
  KXB_ul_Activated = 808,
  KXB_ul_Revoke = 809,
  KXB_ul_Meta = 810,
} kxbUserField;

/* Fields of an activity entry (kxActivityStr, kxActivityNum). */
typedef enum kxbActField {
  KXB_act_MicroTime = 901,
  KXB_act_BoxName = 902,
  KXB_act_Actor = 903,
  KXB_act_Activity = 904,
  KXB_act_SubjectType = 905,
  KXB_act_Subject = 906,
  KXB_act_Detail = 907,
  KXB_act_Detail2 = 908,
  KXB_act_SubjectLong = 909,
  KXB_act_Uid = 910,
} kxbActField;

/* Member roles; their permission bits are the roles table's. */
typedef enum kxbRole {
  KXB_roleId_Admin = 1,
  KXB_roleId_Read = 3,
  KXB_roleId_Write = 4,
  KXB_roleId_Owner = 5,
} kxbRole;

/* Permission bits of a file entry (KXB_fl_Perms, and the number of events
 * 230 and 231). KXB_perm_NixSet tells that the entry's Unix permission bits
 * are known: the executable bit means something only with it. */
enum kxbFilePerm {
  KXB_perm_Exec = 0x100,
  KXB_perm_File = 0x2000,
  KXB_perm_Folder = 0x4000,
  KXB_perm_Deleted = 0x800000, /* in the trash */
  KXB_perm_NixSet = 0x2000000,
};

/* Kinds of activity: an activity entry's KXB_act_Activity, and as a mask
 * the filter of kxActivityList. The engine and the binding use this
 * enumeration itself, under these names. */
enum ActivityType {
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

/* The codes of the events the host's callback receives (kxSetEventCallback). */
enum kxbEventCode {
  KXB_evt_Created = 230,
  KXB_evt_Deleted = 231,
  KXB_evt_Modified = 232,
  KXB_evt_Error = 233,
  KXB_evt_Warning = 234,
  KXB_evt_UpdateStatus = 235,
  KXB_evt_FileRestored = 236,
  KXB_evt_FileBlocked = 237,
  KXB_evt_Transferring = 238,
  KXB_evt_Invite = 239,
  KXB_evt_BoxRename = 240,
  KXB_evt_Unsubscribe = 241,
  KXB_evt_CheckPass = 242,
  KXB_evt_SaveTo = 243,
  KXB_evt_BoxGone = 244,
  KXB_evt_Shutdown = 245,
  KXB_evt_Bug2686 = 246,
  KXB_evt_Started = 247,
  KXB_evt_OpenReq = 248,
  KXB_evt_VersionChanged = 249,
  KXB_evt_WsFailure = 250,
};

/* Status bits of a file entry; its higher bits also filter kxFileList. */
enum FileStatus {
  FileStatusLocalOff = 0x10,
  FileStatusCurrent = 0x20,
  FileStatusUploading = 0x40,
  FileStatusDownloading = 0x80,
  FileStatusSubscribed = 0x100,
  FileStatusUnposted = 0x200,
  FileStatusUnacked = 0x400,
};

/* The low bits of kxFileList's flags. */
enum FileQueryFlag {
  FileQueryNoFiles = 1,
  FileQueryRecursive = 2,
  FileQueryFilePartWithBoxName = 4,
  FileQuerySortFoldersOnTop = 8,
};

/* State bits of a version entry; kxVersionList filters by the same bits. */
enum VersionState {
  VersionStateNonLocal = 1,
  VersionStateCurrent = 2,
  VersionStateLocalOn = 4,
  VersionStateConflict = 8,
  VersionStateDownloading = 0x10,
  VersionStateSubscribed = 0x20,
  VersionStateUnposted = 0x40,
  VersionStateUnacked = 0x80,
};

/* Permission bits of a member's role. */
enum UserPerm {
  UserPermRead = 1,
  UserPermWrite = 2,
  UserPermManage = 4,
  UserPermDelete = 0x20,
  UserPermMaskAdmin = 0xFFFF,
  UserPermBoxDelete = 0x10000,
  UserPermMaskOwner = 0xFFFFFF,
};

#ifdef __cplusplus
}
#endif

#endif
