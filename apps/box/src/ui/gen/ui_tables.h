/*
 * The engine identifiers the page scripts read under readable names: twelve
 * tables of (member, value) pairs taken straight from the binding's typed
 * enumerations (koravel.h, koravel_types.h, which take theirs from the
 * engine's code headers) and from the shell's page events (events.h). Each
 * member is written once, as the enumerator's name without its group
 * prefix; the macro builds the enumerator from it, so a misspelt member does
 * not compile and a value can never drift from the engine.
 *
 * ts_gen prints the tables as the script modules of the resource box "ts";
 * the window tests load those modules in a page and compare them with these
 * same lists. Table order is kept: pages list roles and network modes in it.
 */
#ifndef VX_APPS_UI_GEN_UI_TABLES_H
#define VX_APPS_UI_GEN_UI_TABLES_H

#include <cstdint>
#include <span>

#include "events.h"
#include "koravel.h"
#include "koravel_types.h"

namespace uitables {

struct Member {
  const char *name;
  uint32_t value;
};

struct Table {
  const char *file;  // module name in the box, without ".js"
  const char *name;  // the exported object
  bool hex;          // bit sets are written in hexadecimal
  std::span<const Member> members;
};

#define VX_UI_K(prefix, name) Member{#name, static_cast<uint32_t>(vx::koravel::prefix##name)}
#define VX_UI_S(name) Member{#name, static_cast<uint32_t>(shell::Event##name)}

inline constexpr Member kActivityType[] = {
    VX_UI_K(Activity, FileDeleted), VX_UI_K(Activity, FileName),   VX_UI_K(Activity, FilePerms),
    VX_UI_K(Activity, FilePurged),  VX_UI_K(Activity, UserRole),   VX_UI_K(Activity, UserName),
    VX_UI_K(Activity, UserNotes),   VX_UI_K(Activity, UserRevoke), VX_UI_K(Activity, UserActive),
    VX_UI_K(Activity, UserMeta),    VX_UI_K(Activity, FolderInfo), VX_UI_K(Activity, NewBox),
    VX_UI_K(Activity, NewUser),     VX_UI_K(Activity, NewFile),    VX_UI_K(Activity, NewVersion),
    VX_UI_K(Activity, SkipOwn),     VX_UI_K(Activity, FileTypes),  VX_UI_K(Activity, UserTypes),
};

inline constexpr Member kBoxInfo[] = {
    VX_UI_K(BoxInfo, MicroTime),       VX_UI_K(BoxInfo, ProviderUrl),      VX_UI_K(BoxInfo, Uid),
    VX_UI_K(BoxInfo, Name),            VX_UI_K(BoxInfo, Desc),             VX_UI_K(BoxInfo, SubscriberName),
    VX_UI_K(BoxInfo, SubscriberEmail), VX_UI_K(BoxInfo, SubscriberRoleId), VX_UI_K(BoxInfo, SubscriberPerms),
    VX_UI_K(BoxInfo, SubscriberMeta),  VX_UI_K(BoxInfo, OwnerEmail),       VX_UI_K(BoxInfo, LocalOn),
    VX_UI_K(BoxInfo, AccessCode),      VX_UI_K(BoxInfo, Id),               VX_UI_K(BoxInfo, ProviderVersion),
    VX_UI_K(BoxInfo, Corrupted),
};

inline constexpr Member kConfigField[] = {
    VX_UI_K(Config, NeedsConfig),     VX_UI_K(Config, NewHardware),      VX_UI_K(Config, BoxRoot),
    VX_UI_K(Config, ChkSum),          VX_UI_K(Config, MaxFolderThreads), VX_UI_K(Config, Email),
    VX_UI_K(Config, Emails),          VX_UI_K(Config, Locale),           VX_UI_K(Config, Name),
    VX_UI_K(Config, NetworkMode),     VX_UI_K(Config, InviteTemplate),   VX_UI_K(Config, ProviderLogo),
    VX_UI_K(Config, ProviderHomepage), VX_UI_K(Config, ProviderName),    VX_UI_K(Config, ProviderUrl),
    VX_UI_K(Config, ProviderVersion), VX_UI_K(Config, ProxyServer),      VX_UI_K(Config, ProxyPacFile),
    VX_UI_K(Config, ProxyUser),       VX_UI_K(Config, ProxyPass),        VX_UI_K(Config, VexanoUser),
    VX_UI_K(Config, VexanoPass),      VX_UI_K(Config, ReplyTo),          VX_UI_K(Config, SmtpCopyMe),
    VX_UI_K(Config, SmtpIgnoreSslError), VX_UI_K(Config, SmtpPass),      VX_UI_K(Config, SmtpPort),
    VX_UI_K(Config, SmtpSender),      VX_UI_K(Config, SmtpServer),       VX_UI_K(Config, SmtpTlsUse),
    VX_UI_K(Config, SmtpUser),        VX_UI_K(Config, SpeedDownload),    VX_UI_K(Config, SpeedUpload),
    VX_UI_K(Config, ConnectTimeout),
};

inline constexpr Member kEventTypes[] = {
    VX_UI_K(Event, Created),     VX_UI_K(Event, Deleted),        VX_UI_K(Event, Modified),
    VX_UI_K(Event, Error),       VX_UI_K(Event, Warning),        VX_UI_K(Event, UpdateStatus),
    VX_UI_K(Event, FileRestored), VX_UI_K(Event, FileBlocked),   VX_UI_K(Event, Transferring),
    VX_UI_K(Event, Invite),      VX_UI_K(Event, BoxRename),      VX_UI_K(Event, Unsubscribe),
    VX_UI_K(Event, CheckPass),   VX_UI_K(Event, SaveTo),         VX_UI_K(Event, BoxGone),
    VX_UI_K(Event, Shutdown),    VX_UI_K(Event, Bug2686),        VX_UI_K(Event, Started),
    VX_UI_K(Event, OpenReq),     VX_UI_K(Event, VersionChanged), VX_UI_K(Event, WsFailure),
    VX_UI_S(NewConfig),          VX_UI_S(NewHardware),           VX_UI_S(FullRedraw),
    VX_UI_S(Diagnostics),        VX_UI_S(Notification),          VX_UI_S(LogLevel),
    VX_UI_S(Logging),            VX_UI_S(ProcessId),
};

inline constexpr Member kFilePerms[] = {
    VX_UI_K(Perm, Deleted), VX_UI_K(Perm, Folder), VX_UI_K(Perm, File), VX_UI_K(Perm, NixSet), VX_UI_K(Perm, Exec),
};

inline constexpr Member kFileStatus[] = {
    VX_UI_K(FileStatus, LocalOff),    VX_UI_K(FileStatus, Current),    VX_UI_K(FileStatus, Uploading),
    VX_UI_K(FileStatus, Downloading), VX_UI_K(FileStatus, Subscribed), VX_UI_K(FileStatus, Unposted),
    VX_UI_K(FileStatus, Unacked),
};

inline constexpr Member kInvites[] = {
    VX_UI_K(Invite, RecipEmail), VX_UI_K(Invite, SenderEmail),  VX_UI_K(Invite, SenderName),
    VX_UI_K(Invite, Perms),      VX_UI_K(Invite, BoxName),      VX_UI_K(Invite, BoxDesc),
    VX_UI_K(Invite, BoxUrl),     VX_UI_K(Invite, Uid),          VX_UI_K(Invite, IsInvite),
    VX_UI_K(Invite, IsSubscribed), VX_UI_K(Invite, OwnerEmail), VX_UI_K(Invite, InviteDate),
    VX_UI_K(Invite, KxbxData),
};

inline constexpr Member kNetMode[] = {
    VX_UI_K(NetMode, None), VX_UI_K(NetMode, Lazy), VX_UI_K(NetMode, Standard), VX_UI_K(NetMode, Aggressive),
};

inline constexpr Member kRoles[] = {
    VX_UI_K(RoleId, Admin), VX_UI_K(RoleId, Read), VX_UI_K(RoleId, Write), VX_UI_K(RoleId, Owner),
};

inline constexpr Member kUserField[] = {
    VX_UI_K(UserList, Id),    VX_UI_K(UserList, MicroTime), VX_UI_K(UserList, BoxUid),    VX_UI_K(UserList, Email),
    VX_UI_K(UserList, Name),  VX_UI_K(UserList, Notes),     VX_UI_K(UserList, RoleId),    VX_UI_K(UserList, Activated),
    VX_UI_K(UserList, Revoke), VX_UI_K(UserList, Meta),
};

inline constexpr Member kUserPerm[] = {
    VX_UI_K(UserPerm, Read),      VX_UI_K(UserPerm, Write),     VX_UI_K(UserPerm, Manage),
    VX_UI_K(UserPerm, Delete),    VX_UI_K(UserPerm, MaskAdmin), VX_UI_K(UserPerm, BoxDelete),
    VX_UI_K(UserPerm, MaskOwner),
};

inline constexpr Member kVersionState[] = {
    VX_UI_K(VersionState, NonLocal),    VX_UI_K(VersionState, Current),    VX_UI_K(VersionState, LocalOn),
    VX_UI_K(VersionState, Conflict),    VX_UI_K(VersionState, Downloading), VX_UI_K(VersionState, Subscribed),
    VX_UI_K(VersionState, Unposted),    VX_UI_K(VersionState, Unacked),
};

#undef VX_UI_K
#undef VX_UI_S

inline constexpr Table kTables[] = {
    {"activityTypes", "ActivityType", true, kActivityType},
    {"boxInfo", "BoxInfo", false, kBoxInfo},
    {"configFields", "ConfigField", false, kConfigField},
    {"eventTypes", "EventTypes", false, kEventTypes},
    {"filePerms", "FilePerms", true, kFilePerms},
    {"fileStatus", "FileStatus", true, kFileStatus},
    {"invites", "Invites", false, kInvites},
    {"netMode", "NetMode", false, kNetMode},
    {"roles", "Roles", false, kRoles},
    {"userField", "UserField", false, kUserField},
    {"userPerms", "UserPerm", true, kUserPerm},
    {"versionState", "VersionState", true, kVersionState},
};

}  // namespace uitables

#endif
