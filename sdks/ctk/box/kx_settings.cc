/*
 * The option table, the instance's values and the settings file.
 *
 * Order of a change: validate (setConfig), write the file (storeSet), and
 * only then apply the value to the instance's fields, so that a value the
 * file refused leaves memory, file and fields as they were.
 */
#include "kx_settings.h"

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "errors.h"
#include "kx_api_instance.h"
#include "kx_emails.h"
#include "kx_failure.h"
#include "kx_inst.h"
#include "kx_inst_config.h"
#include "kx_life.h"
#include "tk_config.h"
#include "tk_misc.h"
#include "tk_proxy.h"
#include "vu_file.h"
#include "vu_handle.h"
#include "vu_ini.h"
#include "vu_kvstore.h"
#include "vu_list.h"
#include "vu_log.h"
#include "vu_map.h"
#include "vu_memory.h"
#include "vu_string.h"
#include "vu_time.h"
#include "vxec.h"

namespace kx {

// loadSettings keeps this sentence encrypted under "keyTest", and runKeyTest decrypts it to learn
// whether the machine key still fits. Changing the text would make existing files fail that test,
// and their stored secrets would then be blanked.
const char kKeyTestSentence[] = "boxes bound to machine";
// 22 characters plus the terminating NUL make 23.
static_assert(sizeof(kKeyTestSentence) == 23, "the key-test sentence has 22 characters");

namespace {

// Two store keys that are not options. The first stands for a file of its own (configFile), the
// second is refused by storeSet and storeGetApi alike.
constexpr const char kConfigJsonKey[] = "configuration.json";
constexpr const char kIdentityKey[] = "identity.wdq";
constexpr const char kLegacyCipher[] = "ecb-tf-256";
constexpr int kMaxFolderThreads = 50;

using Text = vu::UniqueText;

// byKey points into the nodes of byId. A std::map does not move its nodes, so those pointers hold
// as long as byId keeps its entries.
struct Table {
  std::map<int32_t, configField> byId;
  std::map<std::string, const configField *> byKey;
};

std::string systemLocale() {
  Text lang(vuGetLanguage());
  return textLocaleOf(lang.get());
}

// Built by the first caller; C++ makes other threads wait for the initialisation of a local
// static. The table is not freed, so configField pointers and key texts taken from it stay valid
// for the life of the process, and reading it needs no lock.
const Table &table() {
  static const Table *built = [] {
    auto *t = new Table();  // process-wide, read-only once built
    constexpr int32_t S = kOptString, I = kOptInteger, B = kOptBoolean, X = kOptSecret, C = kOptComputed,
                      P = kOptPls, E = kOptExported, R = kOptReadOnly, A = kOptPath;
    struct Row {
      int32_t id;
      const char *key;
      const char *def;
      int32_t flags;
    };
    // A NULL default is not the same as "": it clears hasDefault, and zapSettings then passes NULL
    // on, which removes the value, where "" would store an empty one. The order of the rows has no
    // effect, since byId sorts them by id and the loops over the table follow that order.
    const Row rows[] = {
        {kOptKeyTest, "keyTest", "", S | X},
        {KXB_conf_NeedsConfig, "needsConfig", "0", B | C | E | R},
        {KXB_conf_NewHardware, "newHardware", "0", B | C | E | R},
        {KXB_conf_BoxRoot, "boxRoot", "", S | E | A},
        {KXB_conf_ChkSum, "chkSum", "0", B | C | E},
        {KXB_conf_MaxFolderThreads, "maxFolderThreads", "5", I | E},
        {KXB_conf_Email, "email", "", S | P | E | R},
        {KXB_conf_Emails, "emails", "", S | E | R},
        {KXB_conf_Locale, "locale", nullptr, S | E},
        {KXB_conf_Name, "name", "", S | E | R},
        {KXB_conf_NetworkMode, "networkMode", "239", I | E},
        {KXB_conf_InviteTemplate, "inviteTemplate", "", S | C | E | R},
        {KXB_conf_ProviderLogo, "Logo.png", nullptr, C | E | R},
        {KXB_conf_ProviderHomepage, "providerHomepage", "", S | C | E | R},
        {KXB_conf_ProviderName, "providerName", "", S | C | E | R},
        {KXB_conf_ProviderUrl, "providerUrl", "", S | P | E},
        {KXB_conf_ProviderVersion, "providerVersion", "0", S | E | R},
        {KXB_conf_ProxyServer, "proxyServer", "", S | E},
        {KXB_conf_ProxyPacFile, "proxyPacFile", "", S | E},
        {KXB_conf_ProxyUser, "proxyUser", "", S | E},
        {KXB_conf_ProxyPass, "proxyPass", "", S | X | E},
        {KXB_conf_VexanoUser, "vexanoUser", "", S | P | E},
        {KXB_conf_VexanoPass, "vexanoPass", "", S | X | P | E},
        {KXB_conf_ReplyTo, "replyTo", "", S | E},
        {KXB_conf_SmtpCopyMe, "smtpCopyMe", "0", B | E},
        {KXB_conf_SmtpIgnoreSslError, "smtpIgnoreSslError", "0", B | E},
        {KXB_conf_SmtpPass, "smtpPass", "", S | X | E},
        {KXB_conf_SmtpPort, "smtpPort", "25", I | E},
        {KXB_conf_SmtpSender, "smtpSender", "", S | E},
        {KXB_conf_SmtpServer, "smtpServer", "", S | E},
        {KXB_conf_SmtpTlsUse, "smtpTlsUse", "0", I | E},
        {KXB_conf_SmtpUser, "smtpUser", "", S | E},
        {KXB_conf_SpeedDownload, "speedDownload", "0", I | E},
        {KXB_conf_SpeedUpload, "speedUpload", "0", I | E},
        {KXB_conf_ConnectTimeout, "connectTimeout", "8", I | E},
    };
    for (const Row &row : rows) {
      configField field{row.id, row.key, row.flags, row.def != nullptr, row.def == nullptr ? "" : row.def};
      // The locale's default depends on the machine, so it is worked out here instead of standing
      // in the row.
      if (row.id == KXB_conf_Locale) {
        field.hasDefault = true;
        field.def = systemLocale();
      }
      t->byId.emplace(row.id, std::move(field));
    }
    // Runs after byId is complete and takes the address of the stored field, not of the loop's
    // temporary, which has been moved from.
    for (const auto &[id, field] : t->byId) t->byKey.emplace(field.key, &field);
    return t;
  }();
  return *built;
}

bool has(const configField *fld, int32_t flag) { return (fld->flags & flag) != 0; }

/* The settings part of `ctx`; NULL for a missing instance. */
EngineConfig *configOrNull(settings *ctx) { return ctx == nullptr || ctx->e == nullptr ? nullptr : &configOf(ctx); }

/* The text shown for a computed option, kept alive until the instance is
 * freed: an unchanged text is handed out again, a changed one replaces it
 * and the old one is retired. Under confMux. */
const char *show(EngineConfig *e, int32_t id, const std::string &text) {
  // Example: a box root shown as "/a" and then changed to "/b" moves the string "/a" to `retired`,
  // so a caller still holding the first pointer keeps reading "/a". Growing `retired` moves the
  // unique_ptrs and not the strings they own.
  std::unique_ptr<std::string> &slot = e->shown[id];
  if (slot != nullptr && *slot == text) return slot->c_str();
  if (slot != nullptr) e->retired.push_back(std::move(slot));
  slot = std::make_unique<std::string>(text);
  return slot->c_str();
}

/* The current conf value (NULL when none), under confMux. */
const std::string *confValue(EngineConfig *e, int32_t id) {
  const auto found = e->conf.find(id);
  return found == e->conf.end() ? nullptr : found->second.get();
}

// The old string is retired and not destroyed, because getConfig hands out its characters and
// returns after releasing confMux. A NULL value leaves the option without an entry, which
// getConfig reports as VXEC_FILE_NOT_FOUND; "" leaves an entry with empty text.
void putConf(EngineConfig *e, int32_t id, const char *value) {
  auto found = e->conf.find(id);
  if (found != e->conf.end()) {
    e->retired.push_back(std::move(found->second));
    e->conf.erase(found);
  }
  if (value != nullptr) e->conf.emplace(id, std::make_unique<std::string>(value));
}

/* Writes the document; on failure the document's key goes back to what it
 * held, so memory and file agree. Under confMux. */
int32_t writeIni(EngineConfig *e, const char *key, const char *oldValue, bool hadOld) {
  /* A new file is made private (it holds secrets); a replaced one keeps
   * its bits. */
  const int32_t rc = vuIniWrite(e->cf, e->iniFile.c_str());
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_CRIT, "failed writing '%s' ec: %d %s", e->iniFile.c_str(), rc, vuLastError());
    // A key that was not there before is removed again, so it does not stay behind as an empty
    // one; needPls tells those two apart. migrateLegacyKeys passes a NULL key because it changes
    // several keys at once and has no single old value to put back.
    if (key != nullptr) vuIniSet(e->cf, nullptr, key, hadOld ? oldValue : nullptr);
  }
  return rc;
}

/* storeIni: sets one key of the document and writes the file when the value
 * differs; a missing key reads as empty, so empty values of a first start
 * are not written (and the provider-lookup keys stay missing). Under
 * confMux. */
int32_t storeIni(EngineConfig *e, const char *key, const char *value) {
  const char *current = nullptr;
  const bool hadOld = vuIniGet(e->cf, nullptr, key, &current) == VXEC_OK;
  if (value != nullptr && strcmp(current == nullptr ? "" : current, value) == 0) return VXEC_OK;
  // Removing a key that is not in the document changes nothing, so the file is not rewritten.
  if (!hadOld && value == nullptr) return VXEC_OK;
  // Copied now because writeIni needs the old text after vuIniSet has replaced it in the document.
  const std::string old = current == nullptr ? "" : current;
  VU_LOG(VU_LOG_VERB, "Updating ini '%s' from '%s' -> '%s'", key, old.c_str(), value == nullptr ? "" : value);
  const int32_t rc = vuIniSet(e->cf, nullptr, key, value);
  if (rc != VXEC_OK) return rc;
  return writeIni(e, key, old.c_str(), hadOld);
}

int32_t removeIniKey(EngineConfig *e, const char *key) { return storeIni(e, key, nullptr); }

// NULL for a missing key. Where it matters whether a key is present at all, whatever its text,
// iniHas is the one to ask. Both expect the caller to hold confMux.
const char *iniValue(EngineConfig *e, const char *key) {
  const char *value = nullptr;
  return vuIniGet(e->cf, nullptr, key, &value) == VXEC_OK ? value : nullptr;
}

bool iniHas(EngineConfig *e, const char *key) {
  const char *value = nullptr;
  return vuIniGet(e->cf, nullptr, key, &value) == VXEC_OK;
}

/* Reads a value as a 64-bit integer (the whole text). */
bool readInt64(const char *text, int64_t *out) {
  // Empty text and text with anything after the digits are refused: "25" gives 25, "25x" gives
  // false. On failure *out is not written, so a caller can preset it with the value it wants for
  // unreadable text, as applyToFields does with 8 seconds for the connect timeout.
  if (text == nullptr || *text == '\0') return false;
  const char *end = nullptr;
  int64_t number = 0;
  if (vuStrParseInt64(text, &end, 10, &number) != VXEC_OK || end == nullptr || *end != '\0') return false;
  *out = number;
  return true;
}

// Blank text becomes NULL, so a set toolkit field is one that is not NULL. The old text is freed
// first, so `value` must not point into *field.
void replaceTkText(char **field, const char *value) {
  free(*field);
  *field = vuStrEmpty(value) ? nullptr : vuStrDup(value);
}

/* Applies a value to the instance's fields (no storing). */
void applyToFields(settings *ctx, const configField *fld, const char *value) {
  EngineConfig *e = &configOf(ctx);
  tkctx *tk = &ctx->tk;
  const char *text = value == nullptr ? "" : value;
  switch (fld->id) {
    case KXB_conf_BoxRoot: {
      // Trailing separators of both kinds are dropped, so "/home/a/boxes//" is kept as
      // "/home/a/boxes" and a name can be appended with one separator.
      std::string root = text;
      while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
      std::lock_guard lock(e->confMux);
      e->boxRoot = root;
      break;
    }
    case KXB_conf_Email: replaceTkText(&tk->mainEmail, text); break;
    case KXB_conf_Name: replaceTkText(&tk->userRealname, text); break;
    case KXB_conf_ProxyUser: replaceTkText(&tk->proxyUser, text); break;
    case KXB_conf_ProxyPass: replaceTkText(&tk->proxyPass, text); break;
    case KXB_conf_VexanoPass: {
      // replaceTkText frees the old text before it sets the new one. Holding amux keeps a thread
      // that takes the same mutex from seeing the pointer in between; the user name below is
      // replaced in the same way.
      std::lock_guard lock(*tk->amux);
      replaceTkText(&tk->password, text);
      break;
    }
    case KXB_conf_VexanoUser: {
      // The user name is lower-cased in the toolkit's field alone; the settings file and `conf`
      // keep the spelling that was given.
      Text lower(vuUtf8ToLower(text));
      {
        std::lock_guard lock(*tk->amux);
        replaceTkText(&tk->username, lower.get());
      }
      // The user name stands in as the main e-mail address while none is set. An address that is
      // already there is left alone.
      if (vuStrEmpty(tk->mainEmail)) replaceTkText(&tk->mainEmail, lower.get());
      break;
    }
    case KXB_conf_SpeedDownload:
    case KXB_conf_SpeedUpload: {
      // The option counts KiB and the toolkit's limit counts bytes: "100" becomes 102400. Text
      // that is not a number leaves 0 here, and a negative number is set to 0 as well.
      int64_t kib = 0;
      readInt64(text, &kib);
      const bool down = fld->id == KXB_conf_SpeedDownload;
      if (kib < 0) {
        VU_LOG(VU_LOG_WARN, down ? "ignoring bogus negative download limit '%lld'" : "ignoring bogus negative upload limit '%lld'",
               static_cast<long long>(kib));
        kib = 0;
      }
      (down ? tk->downloadLimit : tk->uploadLimit) = static_cast<long>(kib * 1024);
      break;
    }
    case KXB_conf_ConnectTimeout: {
      // 8 is also the table's default for this option. It stays in force for unreadable text and
      // is put back for a negative number, while 0 is passed on as it is.
      int64_t seconds = 8;
      readInt64(text, &seconds);
      if (seconds < 0) {
        VU_LOG(VU_LOG_WARN, "ignoring bogus negative connect timeout limit '%lld'", static_cast<long long>(seconds));
        seconds = 8;
      }
      tk->curlTimeout = seconds;
      break;
    }
    default: break;
  }
  // Worked out again after any option applied here, since a new user name or password can complete
  // or break the pair. Both have to be non-empty for 2; one alone gives 0.
  const tkAccount account = tkAccountCopy(tk);
  tk->hasAuth = !account.username.empty() && !account.password.empty() ? 2 : 0;
}

/* The legacy pass of the machine-binding test. */
enum class KeyTest { kPassed, kLegacy, kFailed, kFirst };

// Tries the current cipher first and the legacy one second. No stored text is kFirst, a new file;
// text that neither cipher turns back into the sentence is kFailed. loadSettings picks the way to
// decrypt the other secrets by this one result.
KeyTest runKeyTest(settings *ctx, const char *stored) {
  if (vuStrEmpty(stored)) return KeyTest::kFirst;
  char *plain = nullptr;
  if (machineDecrypt(&ctx->tk, stored, &plain) == VXEC_OK) {
    Text owned(plain);
    // A decryption that reports success is not enough; the text has to be the sentence itself,
    // otherwise the legacy cipher gets its turn.
    if (vuStrEquals(plain, kKeyTestSentence)) return KeyTest::kPassed;
  }
  // `owned` has freed the first text at the end of its block, so the pointer is cleared before it
  // is used as an output again.
  plain = nullptr;
  if (tkDecryptString(kLegacyCipher, stored, getMaschineCode(), nullptr, &plain) == VXEC_OK) {
    Text owned(plain);
    if (vuStrEquals(plain, kKeyTestSentence)) {
      VU_LOG(VU_LOG_INFO, "we have twofish encrypted secrets, migrating to aes");
      return KeyTest::kLegacy;
    }
  }
  VU_LOG(VU_LOG_WARN, "failed to decrypt keytest machine hardware seems changed");
  return KeyTest::kFailed;
}

/* Encrypts `plain` with the machine key and writes it under `key` at once. */
int32_t reencrypt(settings *ctx, const char *key, const char *plain) {
  char *cipher = nullptr;
  int32_t rc = machineEncrypt(&ctx->tk, plain, &cipher);
  // Takes ownership before the result is checked, so a text set by a failing call is freed too.
  Text owned(cipher);
  if (rc != VXEC_OK) {
    const std::string what = std::string("failed to encrypt '") + key + "'";
    return leaveReason(failureFromLastError(rc, what.c_str(), VU_LOG_CRIT));
  }
  VU_LOG(VU_LOG_VERB, "Reencrypt old %s setting with aes", key);
  EngineConfig *e = &configOf(ctx);
  std::lock_guard lock(e->confMux);
  // Changes the document and the file only. The plain text reaches `conf` later, when loadSettings
  // passes it to setConfig.
  return storeIni(e, key, cipher);
}

/* The legacy keys: proxySelection and smtpUseTls. */
int32_t migrateLegacyKeys(settings *ctx) {
  // Runs after the file was read and before loadSettings walks the options, so that the loop
  // already sees the new keys. Each legacy key is converted in the document first and then written
  // with a single writeIni, which puts its removal and its replacement in the file together.
  EngineConfig *e = &configOf(ctx);
  std::lock_guard lock(e->confMux);
  int32_t rc = VXEC_OK;
  // The key's presence decides, not its text: a key without a value is treated as an empty
  // selection, which changes neither proxy setting but is still removed.
  if (const char *selection = iniValue(e, "proxySelection"); iniHas(e, "proxySelection")) {
    const std::string value = selection == nullptr ? "" : selection;
    VU_LOG(VU_LOG_DBUG, "old %s = '%s'", "proxySelection", value.c_str());
    // The old selection said which proxy setting counted, and the one that did not is dropped: "0"
    // removes both, "1" keeps the server, "2" keeps the PAC file. With another value both stay.
    if (value == "0") {
      VU_LOG(VU_LOG_VERB, "Unsetting proxy server and PAC file");
      vuIniSet(e->cf, nullptr, "proxyServer", nullptr);
      vuIniSet(e->cf, nullptr, "proxyPacFile", nullptr);
    } else if (value == "1") {
      VU_LOG(VU_LOG_VERB, "Unsetting proxy PAC file");
      vuIniSet(e->cf, nullptr, "proxyPacFile", nullptr);
    } else if (value == "2") {
      VU_LOG(VU_LOG_VERB, "Unsetting proxy server");
      vuIniSet(e->cf, nullptr, "proxyServer", nullptr);
    }
    VU_LOG(VU_LOG_VERB, "Removing old proxySelection setting");
    vuIniSet(e->cf, nullptr, "proxySelection", nullptr);
    rc = writeIni(e, nullptr, nullptr, false);
    if (rc != VXEC_OK) return rc;
  }
  if (iniHas(e, "smtpUseTls")) {
    // A smtpTlsUse that is already in the file wins, and the old key is merely removed.
    if (!iniHas(e, "smtpTlsUse")) {
      // Example: smtpUseTls=1, smtpServer=mail and smtpPort=25 give "3"; the same with
      // smtpPort=465 gives "0".
      const bool useTls = vuStrEquals(iniValue(e, "smtpUseTls"), "1");
      const bool server = !vuStrEmpty(iniValue(e, "smtpServer"));
      const bool port25 = vuStrEquals(iniValue(e, "smtpPort"), "25");
      const char *value = "0";
      if (useTls && server && port25) {
        VU_LOG(VU_LOG_VERB, "Switch to STARTTLS since TLS and server:25 are set");
        value = "3";
      }
      VU_LOG(VU_LOG_VERB, "Migrating obsolete %s to %s = %s", "smtpUseTls", "smtpTlsUse", value);
      vuIniSet(e->cf, nullptr, "smtpTlsUse", value);
    } else {
      VU_LOG(VU_LOG_VERB, "Just removing obsolete %s", "smtpUseTls");
    }
    vuIniSet(e->cf, nullptr, "smtpUseTls", nullptr);
    rc = writeIni(e, nullptr, nullptr, false);
  }
  return rc;
}

/* Reads the settings file. Missing: a new document. Present but empty,
 * torn (our writer ends every file with a line break) or no INI: 318 and
 * the file left as it is. */
int32_t readSettingsFile(EngineConfig *e) {
  if (!vuFileExists(e->iniFile.c_str())) {
    VU_LOG(VU_LOG_VERB, "creating new settings object");
    e->cf = vuIniNew();
    return VXEC_OK;
  }
  char *raw = nullptr;
  vusize length = 0;
  int32_t rc = vuFileGetContents(e->iniFile.c_str(), &raw, &length);
  Text contents(raw);
  if (rc != VXEC_OK) {
    return leaveReason(vu::failure(rc, VU_LOG_CRIT, "cannot read settings file '%s' ec: %d %s", e->iniFile.c_str(), rc,
                                   vuLastError()));
  }
  // Checked on the raw bytes, because a file cut off in the middle can still parse and would then
  // merely seem to lack its last keys. The test for zero comes first so that length - 1 cannot
  // wrap around.
  if (length == 0 || contents.get()[length - 1] != '\n') {
    return leaveReason(vu::failure(VXEC_FILE_CORRUPT, VU_LOG_CRIT, "settings file '%s' is %s; left as it is",
                                   e->iniFile.c_str(), length == 0 ? "empty" : "torn"));
  }
  rc = vuIniRead(e->iniFile.c_str(), &e->cf);
  // A read that reports success without a document counts as corrupt too, so `cf` is set whenever
  // this function returns VXEC_OK.
  if (rc != VXEC_OK || e->cf == nullptr) {
    return leaveReason(vu::failure(VXEC_FILE_CORRUPT, VU_LOG_CRIT,
                                   "settings file '%s' is no INI file (ec: %d %s); left as it is", e->iniFile.c_str(),
                                   rc, vuLastError()));
  }
  return VXEC_OK;
}

// Finds the instance behind a store handle. `code` must not be NULL; on a NULL result it holds
// what the store function returns to its caller.
settings *storeContext(KvStore *kvs, int32_t *code) {
  if (kvs == nullptr) {
    *code = VXEC_PARAMETER_NOT_SET;
    return nullptr;
  }
  *code = vuValidStore(kvs);
  if (*code != VXEC_OK) return nullptr;
  return settingsGet(kvs->ctx, code);
}

}  // namespace

/* --- The table ------------------------------------------------------------------------ */

void readDefaultConfig() { (void)table(); }

const configField *confField(int32_t id) {
  const auto &byId = table().byId;
  const auto found = byId.find(id);
  return found == byId.end() ? nullptr : &found->second;
}

void forEachConfField(const std::function<void(const configField &)> &visit) {
  for (const auto &[id, field] : table().byId) visit(field);
}

const configField *confFieldByKey(const char *key) {
  if (key == nullptr) return nullptr;
  const auto &byKey = table().byKey;
  const auto found = byKey.find(key);
  return found == byKey.end() ? nullptr : found->second;
}

namespace {

/* The option a key of the store names: the toolkit's keys through
 * tkToKxb, the others by their INI key. */
const configField *storeField(const char *key) {
  // The toolkit's own names go first, so where a name occurs in both tables the toolkit's meaning
  // counts.
  for (const TkKeyOption &entry : tkToKxb) {
    if (strcmp(entry.tkKey, key) == 0) return confField(entry.option);
  }
  return confFieldByKey(key);
}

}  // namespace

const char *confKey(int32_t id) {
  const configField *fld = confField(id);
  return fld == nullptr ? nullptr : fld->key.c_str();
}

/* --- Reading ------------------------------------------------------------------------ */

const char *getConfig(settings *ctx, int32_t param, int32_t *code) {
  // The text returned belongs to the instance and stays readable after later changes, because show
  // and putConf retire old strings. NULL comes with an error in *code; callers not interested in
  // it may pass NULL for `code`.
  int32_t ignored = VXEC_OK;
  if (code == nullptr) code = &ignored;
  EngineConfig *e = configOrNull(ctx);
  if (e == nullptr) {
    *code = VXEC_PARAMETER_NOT_SET;
    return nullptr;
  }
  VU_LOG(VU_LOG_DBUG, "trying to get config setting %d", param);
  *code = VXEC_OK;
  // Answered from the settings file at the time of the call, not from `conf`. It stands before any
  // locking here because needPls takes confMux itself.
  if (param == KXB_conf_NeedsConfig) return needPls(ctx) ? "1" : "0";
  const configField *fld = confField(param);
  if (fld == nullptr) {
    *code = leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to get non found config setting %d", param));
    return nullptr;
  }
  // Keeps internal options such as keyTest from being read through this function; getConf has no
  // such check.
  if (!has(fld, kOptExported)) {
    *code = leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to get non exported config setting %s",
                                    fld->key.c_str()));
    return nullptr;
  }
  tkctx *tk = &ctx->tk;
  switch (param) {
    case KXB_conf_InviteTemplate:
    case KXB_conf_ProviderHomepage:
    case KXB_conf_ProviderName:
    case KXB_conf_ProviderVersion: {
      // The provider's configuration is fetched when it is first asked for. confMux is taken after
      // that, so the call does not run under the lock.
      if (tk->provider == nullptr) {
        *code = getConfiguration(tk);
        if (*code != VXEC_OK) return nullptr;
      }
      const tkProviderConfig *provider = tk->provider;
      std::lock_guard lock(e->confMux);
      // show keeps a copy of its own, so the pointer returned does not depend on the provider
      // record staying as it is.
      if (param == KXB_conf_ProviderHomepage) return show(e, param, provider->homePage == nullptr ? "" : provider->homePage);
      if (param == KXB_conf_ProviderName) return show(e, param, provider->name == nullptr ? "" : provider->name);
      if (param == KXB_conf_ProviderVersion) return show(e, param, provider->version == nullptr ? "" : provider->version);
      // The invitation is looked up by the locale option: "de" takes the entry "de" of boxInvites,
      // and an unset or empty locale takes "en". There is no second try with "en" when the chosen
      // language has no entry.
      const std::string *locale = confValue(e, KXB_conf_Locale);
      std::string lang = locale == nullptr ? "" : *locale;
      if (lang.empty()) {
        VU_LOG(VU_LOG_WARN, "failed to get locale, falling back to en");
        lang = "en";
      }
      const char *templ = nullptr;
      *code = provider->boxInvites == nullptr ? VXEC_FILE_NOT_FOUND
                                              : vuMapGetValue(provider->boxInvites, lang.c_str(), &templ);
      // Whatever the lookup's own error was, the caller sees VXEC_FILE_NOT_FOUND, the same as for
      // a provider without templates.
      if (*code != VXEC_OK) {
        *code = VXEC_FILE_NOT_FOUND;
        return nullptr;
      }
      return show(e, param, templ == nullptr ? "" : templ);
    }
    case KXB_conf_BoxRoot: {
      std::lock_guard lock(e->confMux);
      return show(e, param, e->boxRoot);
    }
    case KXB_conf_Emails: {
      // The list is gathered before confMux is taken; the lock covers just the handing out of the
      // text.
      std::string joined;
      *code = userEmailsText(ctx, &joined);
      if (*code != VXEC_OK) return nullptr;
      std::lock_guard lock(e->confMux);
      return show(e, param, joined);
    }
    default: break;
  }
  std::lock_guard lock(e->confMux);
  const std::string *value = confValue(e, param);
  if (value == nullptr) {
    *code = VXEC_FILE_NOT_FOUND;
    return nullptr;
  }
  return value->c_str();
}

// A missing option and text that is no number give `def`, but an empty value gives 0. With def =
// 7: no entry is 7, "" is 0, "25" is 25 and "abc" is 7.
int64_t getConfigNum(settings *ctx, int32_t param, int32_t def) {
  EngineConfig *e = configOrNull(ctx);
  if (e == nullptr) return def;
  std::lock_guard lock(e->confMux);
  const std::string *value = confValue(e, param);
  if (value == nullptr) return def;
  if (value->empty()) return 0;
  int64_t number = 0;
  return readInt64(value->c_str(), &number) ? number : def;
}

// Sets "1" in memory only, with no validation and no write to the file, so the value is gone at
// the next start. loadSettings uses it to raise newHardware.
void setConf(settings *ctx, int32_t option) {
  EngineConfig *e = configOrNull(ctx);
  if (e == nullptr) return;
  std::lock_guard lock(e->confMux);
  putConf(e, option, "1");
}

// Hands out a copy that the caller has to free, or NULL when the option has no entry. Unlike
// getConfig it reads `conf` directly, so values worked out at the time of a call are not found
// here.
void getConf(settings *ctx, int32_t option, char **val) {
  if (val == nullptr) return;
  *val = nullptr;
  EngineConfig *e = configOrNull(ctx);
  if (e == nullptr) return;
  std::lock_guard lock(e->confMux);
  const std::string *value = confValue(e, option);
  if (value != nullptr) *val = vuStrDup(value->c_str());
}

/* --- Changing ------------------------------------------------------------------------ */

int32_t storeSet(settings *ctx, const char *key, const char *value) {
  EngineConfig *e = configOrNull(ctx);
  if (e == nullptr || vuStrEmpty(key)) return VXEC_PARAMETER_NOT_SET;
  if (strcmp(key, kConfigJsonKey) == 0) {
    // A NULL value deletes the file. A failed deletion is logged and still answered with VXEC_OK.
    if (value == nullptr) {
      const int32_t rc = vuFileRemove(e->configFile.c_str());
      if (rc != VXEC_OK) {
        VU_LOG(VU_LOG_WARN, "failed deleting '%s' errno: %d - %s", e->configFile.c_str(), rc, vuLastError());
      }
      return VXEC_OK;
    }
    const int32_t rc = vuFileSetContents(e->configFile.c_str(), value, static_cast<vusize>(-1));
    if (rc != VXEC_OK) {
      return leaveReason(vu::failure(rc, VU_LOG_CRIT, "failed writing value into '%s' error: %d",
                                     e->configFile.c_str(), rc));
    }
    return VXEC_OK;
  }
  if (strcmp(key, kIdentityKey) == 0) return VXEC_INVALID_PARAMETER;
  const configField *fld = storeField(key);
  if (fld == nullptr) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to set non found config setting '%s'", key));
  }
  // Held from reading the old value to the possible roll-back, so no reader under the lock sees a
  // value that the file then refuses. Callers must not hold confMux themselves.
  std::lock_guard lock(e->confMux);
  const std::string *current = confValue(e, fld->id);
  const bool hadOld = current != nullptr;
  const std::string old = hadOld ? *current : "";
  putConf(e, fld->id, value);
  // Computed options live in memory alone, so there is nothing to write and nothing that could
  // fail.
  if (has(fld, kOptComputed)) return VXEC_OK;
  int32_t rc = VXEC_OK;
  // A blank secret is written as blank text and not encrypted. loadSettings relies on this: it
  // decrypts only values that are not empty.
  if (!has(fld, kOptSecret) || vuStrEmpty(value)) {
    rc = storeIni(e, key, value);
  } else {
    // `conf` holds the plain text and the file the encrypted one. That is why loadSettings
    // decrypts before it passes a value to setConfig.
    char *cipher = nullptr;
    rc = machineEncrypt(&ctx->tk, value, &cipher);
    Text owned(cipher);
    if (rc != VXEC_OK) {
      const std::string what = std::string("failed to encrypt '") + key + "'";
      leaveReason(failureFromLastError(rc, what.c_str(), VU_LOG_CRIT));
    } else {
      rc = storeIni(e, key, cipher);
    }
  }
  /* storeIni answers 0 for a written value and the lookup's 0 for one that
   * was already there; anything else left the file as it was. */
  if (rc != VXEC_OK) putConf(e, fld->id, hadOld ? old.c_str() : nullptr);
  return rc;
}

// Stores and applies a value without validating it. The provider URL and the proxy options go to
// the toolkit, which writes them back through storeSet; the others are stored here and then
// applied to the fields. storeSet takes confMux, so this must be called without it.
int32_t settingToStruct(settings *ctx, const configField *fld, const char *value) {
  VU_LOG(VU_LOG_DBUG, "key: '%s' val: '%s'", fld->key.c_str(), has(fld, kOptSecret) ? "SECRET" : (value == nullptr ? "" : value));
  tkctx *tk = &ctx->tk;
  switch (fld->id) {
    /* The toolkit stores what it accepts through the store itself. */
    case KXB_conf_ProviderUrl:
      /* The toolkit drops the setting for a blank URL; a blank that was
       * blank already stays in the file as it is. */
      if (vuStrEmpty(value) && tkAccountCopy(tk).providerUrl.empty()) return storeSet(ctx, fld->key.c_str(), "");
      setProvider(tk, value, true);
      return VXEC_OK;
    case KXB_conf_ProxyServer: {
      const int32_t rc = setProxy(tk->prx, value == nullptr ? "" : value);
      // VXEC_FILE_EXISTS counts as success here, and likewise for the PAC URL below.
      return rc == VXEC_FILE_EXISTS ? VXEC_OK : rc;
    }
    case KXB_conf_ProxyPacFile: {
      const int32_t rc = setPacUrl(tk->prx, value == nullptr ? "" : value);
      /* Without the evaluator the URL is kept all the same; the resolver
       * reports the missing evaluator when it is used. */
      if (rc != VXEC_OK && rc != VXEC_FILE_EXISTS) storeSet(ctx, fld->key.c_str(), value);
      return VXEC_OK;
    }
    default: break;
  }
  const int32_t rc = storeSet(ctx, fld->key.c_str(), value);
  if (rc != VXEC_OK) return rc;
  applyToFields(ctx, fld, value);
  return VXEC_OK;
}

// Checks the text in its final form, then compares it with the current value, and only then
// changes anything. A refused or unchanged value leaves *dirty false, so VXEC_OK alone does not
// mean that something was written.
int32_t setConfig(settings *ctx, const configField *fld, const char *value, bool *dirty) {
  if (dirty != nullptr) *dirty = false;
  EngineConfig *e = configOrNull(ctx);
  if (e == nullptr || fld == nullptr) return VXEC_PARAMETER_NOT_SET;
  // Spaces around the text are dropped for all options, passwords included: " 25 " is checked and
  // stored as "25".
  std::string text(vu::trimmed(value == nullptr ? "" : value));
  const char *key = fld->key.c_str();
  // A path is made absolute before it is compared and stored. If it cannot be resolved, the text
  // is kept as given; an empty path stays empty.
  if (has(fld, kOptPath)) {
    if (!text.empty()) {
      Text full(vuFullPath(text.c_str()));
      if (full != nullptr) text = full.get();
      VU_LOG(VU_LOG_VERB, "setting '%s' to '%s'", key, text.c_str());
    } else {
      VU_LOG(VU_LOG_VERB, "leaving '%s' blank", key);
    }
  }
  int64_t number = 0;
  const bool numeric = readInt64(text.c_str(), &number);
  // Text that is no number is outside any range. For maxFolderThreads, with 1 to 50, "50" passes
  // while "51", "0" and "" are refused.
  auto outside = [&](int64_t low, int64_t high) { return !numeric || number < low || number > high; };
  if (has(fld, kOptInteger) && !numeric) {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN,
                                   "trying to set integer config setting %s to non numeric %s", key, text.c_str()));
  }
  if (has(fld, kOptBoolean) && !vuIsBool(text.c_str(), nullptr)) {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN,
                                   "trying to set boolean config setting %s to non boolean %s", key, text.c_str()));
  }
  if (fld->id == KXB_conf_NetworkMode && outside(KXB_nm_None, KXB_nm_Aggressive)) {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN,
                                   "trying to set network mode %s to an invalid value %s", key, text.c_str()));
  }
  if (fld->id == KXB_conf_SmtpTlsUse && outside(KXB_tls_Default, KXB_tls_StartTls)) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to set %s to an invalid value %s", key, text.c_str()));
  }
  if (fld->id == KXB_conf_MaxFolderThreads && outside(1, kMaxFolderThreads)) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "%s must be between 1 and %d", key, kMaxFolderThreads));
  }
  // The comparison is exact, so "DE" is refused. When this happens on loading, loadSettings goes
  // back to the default locale.
  if (fld->id == KXB_conf_Locale && text != "en" && text != "de" && text != "fr" && text != "cn") {
    return leaveReason(vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN,
                                   "trying to set locale %s to an invalid value %s", key, text.c_str()));
  }
  std::string old;
  {
    std::lock_guard lock(e->confMux);
    const std::string *current = confValue(e, fld->id);
    // An option without an entry counts as changed even when the new text is empty. On the first
    // load this lets the defaults through to settingToStruct, which gives them their entries and
    // sets the fields.
    if (current != nullptr && *current == text) return VXEC_OK;
    old = current == nullptr ? "" : *current;
  }
  const bool secret = has(fld, kOptSecret);
  if (secret) {
    // Registered with the log cleaner before the value is stored, so that the new secret is
    // already covered by whatever is logged on the way.
    if (!text.empty()) cleanerAdd(&ctx->tk, text.c_str(), key);
  }
  VU_LOG(VU_LOG_VERB, "changing '%s' to '%s'", key, secret ? "" : text.c_str());
  const int32_t rc = settingToStruct(ctx, fld, text.c_str());
  if (rc != VXEC_OK) {
    // The value was not taken over, so the new secret leaves the cleaner again and the old one
    // stays in it.
    if (secret && !text.empty()) cleanerDel(&ctx->tk, text.c_str());
    return rc;
  }
  // The old secret is dropped after the change has succeeded; until then it is still the one in
  // use.
  if (secret && !old.empty()) cleanerDel(&ctx->tk, old.c_str());
  if (dirty != nullptr) *dirty = true;
  return VXEC_OK;
}

/* --- The store ------------------------------------------------------------------------ */

int32_t storeSetApi(KvStore *kvs, const char *key, const char *val, vusize) {
  int32_t rc = VXEC_OK;
  if (vuStrEmpty(key)) return VXEC_PARAMETER_NOT_SET;
  settings *ctx = storeContext(kvs, &rc);
  if (ctx == nullptr) return rc;
  return storeSet(ctx, key, val);
}

// Hands out a copy that the caller frees. For options the rules of getConfig hold, so one that is
// not exported is refused and one without an entry gives NULL with VXEC_FILE_NOT_FOUND.
int32_t storeGetApi(KvStore *kvs, const char *key, char **val, vusize *) {
  if (vuStrEmpty(key) || val == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  settings *ctx = storeContext(kvs, &rc);
  if (ctx == nullptr) return rc;
  if (strcmp(key, kConfigJsonKey) == 0) return vuFileGetContents(configOf(ctx).configFile.c_str(), val, nullptr);
  if (strcmp(key, kIdentityKey) == 0) return VXEC_INVALID_PARAMETER;
  const configField *fld = storeField(key);
  if (fld == nullptr) {
    return leaveReason(
        vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to set non found config setting '%s'", key));
  }
  const char *value = getConfig(ctx, fld->id, &rc);
  *val = value == nullptr ? nullptr : vuStrDup(value);
  return rc;
}

// Checks the store and then reports an empty list, NULL, whatever the key.
int32_t storeList(KvStore *kvs, const char *key, struct List **list) {
  if (key == nullptr || list == nullptr) return VXEC_PARAMETER_NOT_SET;
  int32_t rc = VXEC_OK;
  if (storeContext(kvs, &rc) == nullptr) return rc;
  *list = nullptr;
  return VXEC_OK;
}

/* --- Loading, testing, resetting ------------------------------------------------------- */

bool needPls(settings *ctx) {
  // Asks whether the keys marked kOptPls are in the file, not whether they hold text: "email="
  // counts as set, a missing email does not. storeIni supports this by not writing empty values
  // for missing keys. Without an instance or a document the answer is true.
  EngineConfig *e = configOrNull(ctx);
  if (e == nullptr) return true;
  std::lock_guard lock(e->confMux);
  for (const auto &[id, field] : table().byId) {
    if (!has(&field, kOptPls)) continue;
    if (e->cf == nullptr || !iniHas(e, field.key.c_str())) {
      VU_LOG(VU_LOG_INFO, "need PLS because %s isn't set", field.key.c_str());
      return true;
    }
  }
  VU_LOG(VU_LOG_INFO, "no PLS needed");
  return false;
}

// The order matters: read the file, test the machine key, convert legacy keys, then take over the
// options one by one, which needs the result of the test. An error on the way ends the load with
// that code, and the changes already written to the file stay there.
int32_t loadSettings(settings *ctx) {
  EngineConfig *e = &configOf(ctx);
  int32_t rc = readSettingsFile(e);
  if (rc != VXEC_OK) return rc;

  std::string stored;
  {
    std::lock_guard lock(e->confMux);
    const char *keyTest = iniValue(e, "keyTest");
    stored = keyTest == nullptr ? "" : keyTest;
  }
  const KeyTest test = runKeyTest(ctx, stored.c_str());
  // A fresh sentence is encrypted with the present machine key, so the next start passes the test.
  // `test` keeps its old result, which still decides below that the other secrets cannot be read
  // and that newHardware is raised.
  if (test == KeyTest::kFirst || test == KeyTest::kFailed) {
    VU_LOG(VU_LOG_VERB, "Storing proper crypto test field");
    rc = storeSet(ctx, "keyTest", kKeyTestSentence);
    if (rc != VXEC_OK) return rc;
  }
  rc = migrateLegacyKeys(ctx);
  if (rc != VXEC_OK) return rc;

  for (const auto &[id, field] : table().byId) {
    const configField *fld = &field;
    const char *key = fld->key.c_str();
    // Handled apart because setConfig is not meant for it. For kLegacy the sentence is written
    // again with the current cipher; in the other cases the file already holds the right text.
    if (id == kOptKeyTest) {
      if (test == KeyTest::kLegacy) {
        rc = reencrypt(ctx, key, kKeyTestSentence);
        if (rc != VXEC_OK) return rc;
      }
      continue;
    }
    std::string value;
    // Computed options start from the table's default; a key of that name in the file is not
    // looked at.
    if (has(fld, kOptComputed)) {
      value = fld->def;
      VU_LOG(VU_LOG_DBUG, "non config: %s = '%s'", key, value.c_str());
    } else {
      std::lock_guard lock(e->confMux);
      const char *fileValue = iniValue(e, key);
      // A key that is present but blank counts as missing here, so "smtpPort=" loads as 25.
      value = vuStrEmpty(fileValue) ? fld->def : fileValue;
      if (has(fld, kOptSecret)) {
        VU_LOG(VU_LOG_DBUG, "config: %s = SECRET", key);
      } else {
        VU_LOG(VU_LOG_DBUG, "config: %s = '%s'", key, value.c_str());
      }
    }
    if (has(fld, kOptSecret) && !value.empty()) {
      char *plain = nullptr;
      // Stays an error when the test was kFirst or kFailed, as no key fits then; the secret takes
      // the blanking branch below without an attempt to decrypt it.
      int32_t drc = VXEC_GENERAL;
      if (test == KeyTest::kLegacy) {
        drc = tkDecryptString(kLegacyCipher, value.c_str(), getMaschineCode(), nullptr, &plain);
      } else if (test == KeyTest::kPassed) {
        drc = machineDecrypt(&ctx->tk, value.c_str(), &plain);
      }
      Text clear(plain);
      if (drc == VXEC_OK && clear != nullptr) {
        cleanerAdd(&ctx->tk, clear.get(), key);
        if (test == KeyTest::kLegacy) {
          // Written at once with the current cipher, because setConfig below would not do it for a
          // value that equals the one already held.
          rc = reencrypt(ctx, key, clear.get());
          if (rc != VXEC_OK) return rc;
        }
        value = clear.get();
      } else {
        VU_LOG(VU_LOG_VERB, "blanking %s", key);
        // The default also replaces the unreadable text in the file, so the next start does not
        // meet it again.
        value = fld->def;
        std::lock_guard lock(e->confMux);
        rc = storeIni(e, key, value.empty() ? "" : value.c_str());
        if (rc != VXEC_OK) return rc;
      }
    }
    // The old switch matters only while the mode is not already "239". enableNetworkMode=0 turns
    // the mode into "239"; with 1, or text that is no boolean, `enabled` stays true and the mode
    // is kept. In each of these cases the old key is removed.
    if (id == KXB_conf_NetworkMode && value != "239") {
      std::lock_guard lock(e->confMux);
      if (iniHas(e, "enableNetworkMode")) {
        const char *legacy = iniValue(e, "enableNetworkMode");
        VU_LOG(VU_LOG_DBUG, "old enableNetworkMode = '%s'", legacy == nullptr ? "" : legacy);
        bool enabled = true;
        if (vuIsBool(legacy, &enabled) && !enabled) {
          VU_LOG(VU_LOG_VERB, "Migrating old enableNetworkMode=0 setting to KXB_nm_None");
          value = "239";
        }
        VU_LOG(VU_LOG_VERB, "Removing old enableNetworkMode setting");
        rc = removeIniKey(e, "enableNetworkMode");
        if (rc != VXEC_OK) return rc;
      }
    }
    rc = setConfig(ctx, fld, value.c_str(), nullptr);
    // A stored value that no longer passes the checks does not stop the start. For example,
    // maxFolderThreads=99 is refused by setConfig, and settingToStruct then stores and applies the
    // default 5. Other errors, such as a failed write, do end the load.
    if (rc == VXEC_INVALID_PARAMETER) {
      VU_LOG(VU_LOG_WARN, "Resetting invalid %s from %s to %s", key, value.c_str(), fld->def.c_str());
      rc = settingToStruct(ctx, fld, fld->hasDefault ? fld->def.c_str() : nullptr);
    }
    if (rc != VXEC_OK) return rc;
  }

  std::string root;
  {
    std::lock_guard lock(e->confMux);
    root = e->boxRoot;
  }
  // A blank box root is allowed and creates nothing; a root that is set but is not a directory yet
  // is created now.
  if (!root.empty() && !vuIsDir(root.c_str())) {
    rc = vuMkdir(root.c_str(), 0755, true);
    if (rc != VXEC_OK) {
      return leaveReason(vu::failure(rc, VU_LOG_CRIT, "failed creating box root '%s' ec: %d", root.c_str(), rc));
    }
  }
  // Covers names such as "~doc", "doc~", ".hidden", "doc." and, because case is ignored,
  // "Thumbs.db".
  e->ignoreMatchRx = vuRegexNew("(~.*|.*~|\\..*|.*\\.|desktop\\.ini|thumbs\\.db)", VUREGEX_CASE_INSENSITIVE, &rc);
  if (rc != VXEC_OK) return rc;
  // Finds names that Windows does not accept: one of the listed characters or a control character
  // from 1 to 31, a trailing dot or space, or a leading space. The device names are anchored at
  // both ends, so "con" and "LPT1" are found but "console" is not.
  e->invalidFileFindRx = vuRegexNew(
      "([/?<>\\\\:*|\"\\x{01}-\\x{1F}]|^(lpt[1-9]|com[1-9]|con|nul|prn)$|[. ]$|^ )", VUREGEX_CASE_INSENSITIVE, &rc);
  if (rc != VXEC_OK) return rc;
  // Has to come after the loop, which sets newHardware to its default "0" and would overwrite an
  // earlier "1".
  if (test == KeyTest::kFailed) setConf(ctx, KXB_conf_NewHardware);
  // Worked out once more because the options that settingToStruct passes to the toolkit do not go
  // through applyToFields.
  const tkAccount account = tkAccountCopy(&ctx->tk);
  ctx->tk.hasAuth = !account.username.empty() && !account.password.empty() ? 2 : 0;
  return VXEC_OK;
}

// With keepLocal only the options marked kOptPls go back to their defaults and the settings file
// stays. Without it the other options are reset too, and the file is deleted at the end. The three
// working folders are emptied in both cases.
int32_t zapSettings(settings *ctx, bool keepLocal) {
  EngineConfig *e = &configOf(ctx);
  for (const std::string *dir : {&e->cacheDir, &e->upDir, &e->downDir}) {
    vuFolderRemove(dir->c_str());
    vuMkdir(dir->c_str(), 0755, true);
  }
  for (const auto &[id, field] : table().byId) {
    // The box root and the machine-key sentence keep their values in memory in both modes.
    if (id == KXB_conf_BoxRoot || id == kOptKeyTest) continue;
    if (keepLocal && !has(&field, kOptPls)) continue;
    // settingToStruct does not touch the log cleaner, as setConfig would, so the old secret is
    // taken out here. It is copied under the lock, which is released again before settingToStruct
    // needs it.
    if (has(&field, kOptSecret)) {
      std::string current;
      {
        std::lock_guard lock(e->confMux);
        const std::string *value = confValue(e, id);
        current = value == nullptr ? "" : *value;
      }
      if (!current.empty()) cleanerDel(&ctx->tk, current.c_str());
    }
    settingToStruct(ctx, &field, field.hasDefault ? field.def.c_str() : nullptr);
  }
  zapTkSettings(&ctx->tk, !keepLocal);
  if (keepLocal) return VXEC_OK;
  // Deleted last, because the resets above write to this file and would create it anew.
  return vuFileRemove(e->iniFile.c_str());
}

}  // namespace kx

/* --- Public ------------------------------------------------------------------------ */

namespace {

// Translates an INI key into the public option id and tells whether its value is a number. On
// failure neither *opt nor *numeric is written; `numeric` may be NULL.
vu::Status optionOf(const char *iniKey, kxbCtxOpt *opt, bool *numeric) {
  if (opt == nullptr) return {VXEC_PARAMETER_NOT_SET, {}, VU_LOG_VERB};
  kx::readDefaultConfig();
  const configField *fld = kx::confFieldByKey(iniKey);
  if (fld == nullptr || vuStrEmpty(iniKey)) {
    return vu::failure(VXEC_FILE_NOT_FOUND, VU_LOG_WARN, "trying to set non found config setting '%s'",
                       iniKey == nullptr ? "" : iniKey);
  }
  if ((fld->flags & kx::kOptExported) == 0) {
    return vu::failure(VXEC_INVALID_PARAMETER, VU_LOG_WARN, "trying to get non exported config setting %s", iniKey);
  }
  *opt = static_cast<kxbCtxOpt>(fld->id);
  // Integers and booleans both count as numeric: true for smtpPort and smtpCopyMe, false for
  // locale. The flags decide and not the text, so providerVersion is not numeric although its
  // default is "0".
  const bool isNumeric = (fld->flags & (kx::kOptInteger | kx::kOptBoolean)) != 0;
  if (numeric != nullptr) *numeric = isNumeric;
  VU_LOG(VU_LOG_DBUG, "returning id: %d numeric: %d", fld->id, isNumeric ? 1 : 0);
  return {};
}

}  // namespace

int32_t kxConfigOptFrom(const char *iniKey, kxbCtxOpt *opt, bool *numeric) {
  // Cleared first, so that a reason left by an earlier call is not taken for the outcome of this
  // one.
  kx::clearReason();
  return KX_SETTLE(optionOf(iniKey, opt, numeric), "reading the option id");
}
