/*
 * The settings: a fixed table of options (ids 101 to 134 and the internal
 * key test, 23), each with an INI key, a default, a kind and flags; the
 * current values of an instance, validated when set, applied to the
 * instance's fields and written through to the settings file "koravel.ini"
 * on every change, secrets encrypted with the toolkit's machine-bound
 * encryption. The same code is the key-value store through which the
 * provider toolkit keeps its own settings.
 *
 * The settings file is replaced whole and atomically on every write; a new
 * one is made 0600, since it holds secrets. Values handed out borrowed stay
 * valid until the instance is freed.
 */
#ifndef KX_SETTINGS_H
#define KX_SETTINGS_H

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>

#include "kxb_options.h"
#include "vu_base.h"

struct KvStore;
struct settings;

/* One option's descriptor. */
struct configField {
  int32_t id;
  std::string key;
  int32_t flags;
  bool hasDefault;
  std::string def;
};

namespace kx {

/* Flag bits of configField::flags. */
enum : int32_t {
  kOptString = 0x1,
  kOptInteger = 0x2,
  kOptBoolean = 0x4,
  kOptSecret = 0x8,
  kOptComputed = 0x20,
  kOptPls = 0x40,
  kOptExported = 0x80,
  kOptReadOnly = 0x100,
  kOptPath = 0x200,
};

/* The internal option that holds the machine-binding test. */
inline constexpr int32_t kOptKeyTest = 23;

/* The toolkit's own keys in the store and the options they name. They are
 * spelled as those options' INI keys; the store looks a key up here first. */
struct TkKeyOption {
  const char *tkKey;
  int32_t option;
};
inline constexpr TkKeyOption tkToKxb[] = {
    {"providerUrl", KXB_conf_ProviderUrl},
    {"vexanoUser", KXB_conf_VexanoUser},
    {"vexanoPass", KXB_conf_VexanoPass},
};

/* Builds the option table (once per process; later calls do nothing). */
void readDefaultConfig();
/* The descriptor of an id or INI key, or NULL. */
const configField *confField(int32_t id);
const configField *confFieldByKey(const char *key);
/* Calls `visit` for every option of the table, the internal ones too, in
 * the order of their ids. */
void forEachConfField(const std::function<void(const configField &)> &visit);
const char *confKey(int32_t id);

/* The option's current value, borrowed; NULL with *code 60 when it has none,
 * 77 for an unknown or internal option. */
const char *getConfig(settings *ctx, int32_t param, int32_t *code);
/* The value read as a decimal 64-bit integer; `def` when it has none or
 * characters follow the number; an empty value reads as 0. */
int64_t getConfigNum(settings *ctx, int32_t param, int32_t def);
/* Validates, normalises and applies a value; 77 (nothing changed) for a
 * value of the wrong kind or out of range. *dirty (optional) tells whether
 * it changed. */
int32_t setConfig(settings *ctx, const configField *fld, const char *value, bool *dirty);
/* Applies a value without validation and stores it; the store's code. */
int32_t settingToStruct(settings *ctx, const configField *fld, const char *value);
/* The in-memory value of an option set to "1", the file untouched. */
void setConf(settings *ctx, int32_t option);
/* The option's in-memory value as a new text that the caller frees, into
 * *val; NULL when it has none (or the instance is invalid). The file is not
 * read. */
void getConf(settings *ctx, int32_t option, char **val);

/* Setting and getting through the store (the toolkit's path). */
int32_t storeSet(settings *ctx, const char *key, const char *value);
int32_t storeGetApi(KvStore *kvs, const char *key, char **val, vusize *len);
int32_t storeSetApi(KvStore *kvs, const char *key, const char *val, vusize len);
int32_t storeList(KvStore *kvs, const char *key, struct List **list);

/* True when one of the provider-lookup keys is missing from the file. */
bool needPls(settings *ctx);
/* Reads the settings file (migrating legacy keys and re-encrypting legacy
 * secrets) and applies every option. A torn or unreadable file keeps its
 * contents on disk aside and starts from defaults: 0. The box root's
 * creation code or a regular expression's code otherwise. */
int32_t loadSettings(settings *ctx);
/* Resets the options (all but the box root; with keepLocal only the
 * provider-lookup ones) and the toolkit's settings; without keepLocal the
 * settings file is deleted. Boxes are not removed here. */
int32_t zapSettings(settings *ctx, bool keepLocal);

/* The fixed 22-character sentence of the machine-binding test. */
extern const char kKeyTestSentence[];

}  // namespace kx

#endif
