/*
 * The engine binding: the only way by which the host side (the desktop shell
 * and the update check) reaches the box engine. One Koravel wraps one engine
 * instance; its methods take host text and numbers, call the engine on the
 * calling thread, copy what it hands back into host values, release every
 * engine object they receive, and report failures as error values with the
 * engine's code and an English message.
 *
 * Call convention, kept by every method:
 *   - A method that only succeeds or fails returns vx::Error (empty on
 *     success). A method with a result returns vx::Result<T>: `value` and
 *     `err`, the value being T's default whenever err is set. Use a
 *     structured binding:  auto [text, err] = k.GetConfig(ConfigEmail);
 *   - Trace lines go to the binding's logger (Log()) at level 4 before the
 *     engine call; secret values never appear in a trace or an error text.
 *   - Text arguments reach the engine as NUL-terminated copies owned by the
 *     call. The code is that of the same call (the return value, or the
 *     status out-parameter of the field readers); kxErrorJson is read on the
 *     same thread right after the failing call.
 *   - Engine objects are held by RAII owners from the moment they are
 *     received: kxFree for records and text the engine allocates for the
 *     caller, free() for kxJsonFrom's text, vuListFree for lists. Lent text
 *     and bytes are copied, never released.
 *   - No lock of the binding's own is held around engine calls: methods run
 *     at once on the main thread, worker threads and inside the event
 *     handler on the engine's "dispatch" thread.
 *
 * Life cycle: NewInstance, then configuration reads and writes and
 * SetEventCallback, then Start; record methods while it runs; Stop once at
 * the end. After Stop every method fails with the engine's code for a
 * missing instance (64). A Koravel destroyed without Stop stops its engine.
 *
 * Events: the engine calls one native callback (cEvCb) with a registry key
 * as its user data; the key leads to the host handler filed under it. A key
 * that is no longer filed finds nothing, so events that arrive after Stop or
 * after a new SetEventCallback are traced and dropped.
 *
 * Logging: SetLogger makes a logger the binding's and starts, switches or
 * stops the native logger that writes its lines; LogClean is the sink of the
 * host's loggers; LogClose ends logging.
 */
#ifndef VX_SERVICES_KORAVEL_H
#define VX_SERVICES_KORAVEL_H

#include <stdint.h>

#include <any>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kx_engine.h"
#include "koravel_types.h"
#include "logger.h"
#include "vxerror.h"

namespace vx::koravel {

/* --- Typed enumerations ---------------------------------------------------------------------- */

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

/* True for the options whose values are secrets (120, 122, 126): never
 * traced, never in an error text. */
bool IsSecretConfig(ConfigField key);

/* The locale option's (108) value where none is stored: the system's
 * language when the program has it ("zh" as "cn"), else "en". Needs no
 * instance: the windows before the engine exists take it too. */
std::string DefaultLocale();

/* The engine's event codes. */
enum EventField : uint32_t {
  EventCreated = KXB_evt_Created,
  EventDeleted = KXB_evt_Deleted,
  EventModified = KXB_evt_Modified,
  EventError = KXB_evt_Error,
  EventWarning = KXB_evt_Warning,
  EventUpdateStatus = KXB_evt_UpdateStatus,
  EventFileRestored = KXB_evt_FileRestored,
  EventFileBlocked = KXB_evt_FileBlocked,
  EventTransferring = KXB_evt_Transferring,
  EventInvite = KXB_evt_Invite,
  EventBoxRename = KXB_evt_BoxRename,
  EventUnsubscribe = KXB_evt_Unsubscribe,
  EventCheckPass = KXB_evt_CheckPass,
  EventSaveTo = KXB_evt_SaveTo,
  EventBoxGone = KXB_evt_BoxGone,
  EventShutdown = KXB_evt_Shutdown,
  EventBug2686 = KXB_evt_Bug2686,
  EventStarted = KXB_evt_Started,
  EventOpenReq = KXB_evt_OpenReq,
  EventVersionChanged = KXB_evt_VersionChanged,
  EventWsFailure = KXB_evt_WsFailure,
};

/* --- Events ---------------------------------------------------------------------------------- */

/* The host's event handler: the event code, its number, its text (a copy;
 * empty for none) and the user data given at registration, unchanged. It
 * runs on the engine's "dispatch" thread, one event at a time, and may call
 * the binding. */
using EventHandler = std::function<void(EventField code, int64_t number, const std::string &text, const std::any &userData)>;

/* The box usage that GetMetrics reports. */
struct Metrics {
  float current = 0;
  float max = 0;
};

/* --- The instance ---------------------------------------------------------------------------- */

class Koravel {
 public:
  ~Koravel();
  Koravel(const Koravel &) = delete;
  Koravel &operator=(const Koravel &) = delete;

  /* Starts the engine's threads. Code 317 (VXEC_CCA_SHUTDOWN): another
   * instance of the program runs on the folder; 70 (VXEC_CANT_WRITE): its
   * disk has no room for the start. The error carries the engine's reason
   * (Reason()). */
  vx::Error Start();
  /* Removes the event handler's key, then stops and frees the engine. The
   * instance is not used again, whatever the result. */
  vx::Error Stop();

  /* Packs the diagnostics package with the host's log `logPath` (empty for
   * none); its path, empty when the engine names none. */
  vx::Result<std::string> Diagnostics(const std::string &logPath);
  /* The provider's box usage and maximum (both 0 on failure). */
  vx::Result<Metrics> GetMetrics();

  /* The option's current value. */
  vx::Result<std::string> GetConfig(ConfigField key);
  /* Sets the option; the value is the instance's dirty flag: set by the
   * first change and kept until a successful CheckConfig. */
  vx::Result<bool> SetConfig(ConfigField key, const std::string &value);
  /* Removes every box and resets the options (keeping local files and the
   * box root as `keepLocal` says). */
  vx::Error ResetConfig(bool keepLocal);
  /* Tries a login with the candidate password; success clears the dirty
   * flag. */
  vx::Error CheckConfig(const std::string &password);
  /* The bytes of a named resource: only "Logo.png" (the provider's logo);
   * any other name fails with code 60. */
  vx::Result<std::vector<uint8_t>> GetResource(const std::string &name);

  /* Files `handler` with `userData` under a fresh registry key (removing
   * the instance's earlier key) and registers the native callback with the
   * engine. On failure the new key stays filed. */
  vx::Error SetEventCallback(EventHandler handler, std::any userData);

  /* The dirty flag (see SetConfig). */
  bool Dirty() const { return dirty_.load(); }
  /* The key of the instance's handler in the registry, 0 for none. */
  uint32_t CbKey() const { return cbKey_.load(); }
  /* The engine instance; NULL after Stop. For the binding's own modules. */
  kxbCtx Ctx() const { return ctx_.load(); }

  /* Test-only: the engine clock runs `scale` times as fast as the system
   * clock from now on (1 or less: real time). Call it before Start. */
  void SetTimeScale(int64_t scale);

  /* --- Boxes, invitations, files, versions, users, activities, lists and REST (koravel_records.cc) --- */

  /* Boxes. Text arguments that are empty count as absent. */

  /* Checks `name` as a new box's name; a refusal's message is the engine's
   * error JSON (e.g. {"boxname": name} with code 301), unchanged. */
  vx::Error ValidateNewBox(const std::string &name);
  /* Creates box `name`; its uid, empty while the box waits to be posted. */
  vx::Result<std::string> AddBox(const std::string &name, const std::string &desc);
  /* Subscribes to box `uid` from the user's pending invitation, as `name`
   * when given; a failure's message is the engine's text (empty for none). */
  vx::Error SubscribeBox(const std::string &uid, bool localOn, const std::string &name);
  /* Removes box `uid` from this machine (keeping its files with
   * `keepLocal`); DeleteBox also deletes its invitation entry. */
  vx::Error UnsubscribeBox(const std::string &uid, bool keepLocal);
  vx::Error DeleteBox(const std::string &uid, bool keepLocal);
  /* The box `uid` (else the one named `name`) as a one-record list, or
   * with neither every box in the engine's order; records that cannot be
   * read are left out. */
  vx::Result<std::vector<BoxInfo>> GetBoxInfoList(const std::string &uid, const std::string &name);
  /* JSON of box `uid` (else `name`), and of every box. */
  vx::Result<std::string> GetBoxInfo(const std::string &uid, const std::string &name);
  vx::Result<std::string> GetBoxInfos();
  /* Changes field `field` (403 name, 404 description, 411 local on) of box
   * `uid`. Secret fields' values are never traced. */
  vx::Error SetBoxInfo(const std::string &uid, BoxInfoField field, const std::string &value);

  /* Invitations. */

  /* The provider's invitations (of box `uid`, else matching `query`, else
   * all) as its JSON reply. */
  vx::Result<std::vector<uint8_t>> GetInvites(const std::string &uid, const std::string &query);
  /* Reads an invitation from the file `path` when given, else from
   * `content`. */
  vx::Result<Invite> ReadBoxInvite(const std::string &content, const std::string &path);

  /* Files and versions: list queries answer with the engine's JSON text. */

  /* Files of box `uid` at or below `filePart`; `flags` FileQueryFlag bits
   * (FileStatus bits above them filter by status). */
  vx::Result<std::string> GetFiles(const std::string &uid, const std::string &filePart, uint32_t flags);
  vx::Result<std::string> GetTrash(const std::string &uid);
  vx::Error SetLocalOn(const std::string &uid, const std::string &filePart, bool on);
  /* The bytes the chunk fetches of file `fileId`'s download have received
   * so far, when that file is being downloaded; 0 otherwise. */
  int64_t DownloadReceiving(int64_t fileId);
  /* The bytes the chunk posts under way of file `fileId`'s upload have
   * sent so far; 0 when none is under way. */
  int64_t UploadSending(int64_t fileId);
  vx::Result<std::string> GetVersions(uint64_t fileId);
  vx::Error PurgeFile(const std::string &uid, int64_t fileId);
  vx::Error RestoreFile(int64_t fileId);
  vx::Error RecoverVersion(int64_t versionId, bool saveAs);
  /* `action`: EventOpenReq (open), EventSaveTo (save elsewhere) or 0 (drop
   * the local copy). */
  vx::Error GetPastVersion(int64_t versionId, EventField action);
  vx::Error ZapPast(const std::string &uid, const std::string &filePart);

  /* Members. */

  vx::Result<std::string> GetUsers(const std::string &uid, const std::string &email);
  /* Invites `email` to box `uid` with `role`, by mail with `subject` and
   * `body`. */
  vx::Error NewUser(const std::string &uid, RoleId role, const std::string &email, const std::string &name,
                    const std::string &notes, const std::string &meta, const std::string &subject,
                    const std::string &body);
  /* Changes one field of a member; the value tells whether it changed. */
  vx::Result<bool> SetUser(const std::string &uid, const std::string &email, UserListField field,
                           const std::string &value);

  /* Activities. */

  /* The history after `since` (microseconds; 0 from the start) of box
   * `uid`, by `actor`, with `subject` in the subject, of the ActivityType
   * bits `types` (0 all), at most about `limit` rows (0 no limit); the
   * list with the mark of the next page. */
  vx::Result<ActivityList> GetActivityList(const std::string &uid, const std::string &actor,
                                           const std::string &subject, int64_t since, uint32_t types,
                                           uint32_t limit);
  /* The same page as JSON text; empty text when the engine gives no list. */
  vx::Result<std::string> GetActivities(const std::string &uid, const std::string &actor, const std::string &subject,
                                        int64_t since, uint32_t types, uint32_t limit);

  /* --- end of the records section --- */

 private:
  friend vx::Result<std::unique_ptr<Koravel>> NewInstance(const std::string &folder);
  explicit Koravel(kxbCtx ctx) : ctx_(ctx) {}

  std::atomic<kxbCtx> ctx_;
  std::atomic<bool> dirty_{false};
  std::atomic<uint32_t> cbKey_{0};
};

/* A new instance on the configuration folder (made when missing). A live
 * other instance on it does not prevent this; Start refuses then. A
 * failure carries the engine's reason (Reason()), which for code 70
 * (VXEC_CANT_WRITE) names the folder that cannot be made or written or
 * whose disk has no room. */
vx::Result<std::unique_ptr<Koravel>> NewInstance(const std::string &folder);

/* Names the calling thread in the engine's log lines. */
void SetThreadName(const std::string &name);

/* --- Logging --------------------------------------------------------------------------------- */

/* The binding's current logger (the silent one until SetLogger). Every
 * module of the binding logs through it: Log()->Verbf("uid: %s", uid). */
std::shared_ptr<const logger::Conf> Log();

/* Makes `conf` the binding's logger (nullptr: the silent one) and sets the
 * native logger up to match: no path or level 0 routes the engine's
 * warnings to its own warning log when `instance` is given, else stops the
 * native logger; otherwise the native logger writes the path at the level,
 * cleaned of secrets, on its own thread, switching files when the path
 * changes. */
void SetLogger(std::shared_ptr<const logger::Conf> conf, Koravel *instance);
/* The sink of the host's loggers: the finished line to the native logger,
 * which drops it above its own level and cleans it of secrets. */
void LogClean(logger::LogLevel level, const std::string &line);
/* Stops the native logger (writing what is queued) and releases the
 * binding's file sink. */
void LogClose(Koravel *instance);

/* --- Event entry and handler registry (process-wide by design) ------------------------------- */

/* One registry entry. */
struct Cb {
  EventHandler callBack;
  std::any userData;
};

/* Files `entry` under a fresh random key (never 0, never one in use). */
uint32_t addCbPtr(std::shared_ptr<const Cb> entry);
/* The entry under `key`, or nullptr. */
std::shared_ptr<const Cb> getCbPtr(uint32_t key);
/* Removes `key` (nothing when it is not filed). */
void delCbPtr(uint32_t key);

/* The binding's event entry: finds the handler for the key in the low 32
 * bits of `userData` and calls it, outside the registry's lock. Events
 * without a key or handler are traced and dropped. Nothing thrown by a
 * handler leaves it: the exception is logged. */
void koravelEvCb(int32_t code, int64_t number, const char *text, void *userData) noexcept;

}  // namespace vx::koravel

extern "C" {
/* The native callback registered with the engine; forwards to koravelEvCb. */
void cEvCb(int32_t code, int64_t number, const char *text, void *userData);
}

#endif
