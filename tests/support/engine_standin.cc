/*
 * The box engine's services as the toolkit's tests need them, handed to the
 * tests' contexts as one table.
 */
#include "engine_standin.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

#include "vu_string.h"

// Keeps the options, events, secrets and provider versions that engine calls read and write
// through the kServices table in process-wide containers under g_mux. A test seeds that state with
// standinReset and standinSetOption, hands the table from standinServices to its context, and then
// reads back what was recorded. The reading functions return copies, so a test can walk them while
// other threads go on recording. deathDelay is an atomic outside the lock, and standinReset leaves
// it as it is.
std::atomic<int32_t> deathDelay{1000};

namespace {

struct Field {
  int32_t id;
  std::string key;
};

std::mutex g_mux;
std::map<int32_t, std::string> g_options;
std::vector<StandinEvent> g_events;
std::map<std::string, sec_t> g_secrets;
std::map<std::string, std::string> g_versions;
bool g_secretsTable = true;

const std::map<int32_t, Field> &fields() {
  static const std::map<int32_t, Field> table = {
      {104, {104, "chkSum"}}, {106, {106, "email"}},         {108, {108, "locale"}},
      {109, {109, "name"}},           {115, {115, "providerUrl"}},   {121, {121, "vexanoUser"}},
      {122, {122, "vexanoPass"}},     {125, {125, "smtpIgnoreSslError"}}, {126, {126, "smtpPass"}},
      {127, {127, "smtpPort"}},       {129, {129, "smtpServer"}},    {130, {130, "smtpTlsUse"}},
      {131, {131, "smtpUser"}},
  };
  return table;
}

}  // namespace

struct configField : Field {};

void standinReset(bool secretsTable) {
  std::lock_guard lock(g_mux);
  g_options.clear();
  g_events.clear();
  g_secrets.clear();
  g_versions.clear();
  g_secretsTable = secretsTable;
}

// No value erases the option, so a numeric read gives the caller's default; an empty text stays
// stored and reads as 0.
void standinSetOption(int32_t id, std::optional<std::string> value) {
  std::lock_guard lock(g_mux);
  if (value) {
    g_options[id] = *value;
  } else {
    g_options.erase(id);
  }
}

std::vector<StandinEvent> standinEvents() {
  std::lock_guard lock(g_mux);
  return g_events;
}

std::map<std::string, sec_t> standinSecrets() {
  std::lock_guard lock(g_mux);
  return g_secrets;
}

std::map<std::string, std::string> standinProviderVersions() {
  std::lock_guard lock(g_mux);
  return g_versions;
}

namespace {

// An unset option gives null, still with VXEC_OK. The text belongs to g_options, so the pointer
// lasts only until that option is changed or erased.
perm_chars standinGetConfig(tkctx *, int32_t param, int32_t *code) {
  std::lock_guard lock(g_mux);
  const auto it = g_options.find(param);
  if (code != nullptr) *code = VXEC_OK;
  return it == g_options.end() ? nullptr : it->second.c_str();
}

int64_t standinGetConfigNum(tkctx *ctx, int32_t param, int32_t def) {
  const char *value = standinGetConfig(ctx, param, nullptr);
  if (value == nullptr) return def;
  if (*value == '\0') return 0;
  const char *end = nullptr;
  int64_t number = 0;
  // The whole text must be a number: anything left after the digits gives def, not the part
  // already parsed.
  if (vuStrParseInt64(value, &end, 10, &number) != VXEC_OK || *end != '\0') return def;
  return number;
}

const configField *standinConfField(int32_t id) {
  const auto it = fields().find(id);
  return it == fields().end() ? nullptr : static_cast<const configField *>(&it->second);
}

perm_chars standinConfKey(int32_t id) {
  const configField *field = standinConfField(id);
  return field == nullptr ? nullptr : field->key.c_str();
}

int32_t standinSetConfig(tkctx *, const configField *fld, trans_chars value, bool *changed) {
  if (fld == nullptr) return VXEC_PARAMETER_NOT_SET;
  std::lock_guard lock(g_mux);
  const std::string next = value == nullptr ? "" : value;
  // The lookup creates a missing entry as empty text, so setting "" on an unset option reports no
  // change, yet the option then counts as set.
  const bool differs = g_options[fld->id] != next;
  g_options[fld->id] = next;
  if (changed != nullptr) *changed = differs;
  return VXEC_OK;
}

void standinAevPush(tkctx *, int32_t code, int64_t number, const char *format, va_list args) {
  // Formatted before the lock is taken; a message beyond 4095 characters is cut.
  char text[4096];
  vsnprintf(text, sizeof text, format, args);
  std::lock_guard lock(g_mux);
  g_events.push_back({code, number, text});
}

void standinNoteProviderVersion(tkctx *, trans_chars providerUrl, trans_chars version) {
  std::lock_guard lock(g_mux);
  if (version == nullptr || *version == '\0') {
    g_versions.erase(providerUrl);
  } else {
    g_versions[providerUrl] = version;
  }
}

bool standinRegisterToClean(tkctx *, trans_chars secret, sec_t expiry) {
  std::lock_guard lock(g_mux);
  if (!g_secretsTable) return false;
  // Registering the same secret again replaces its expiry.
  g_secrets[secret] = expiry;
  return true;
}

void standinUnCleaner(tkctx *, trans_chars secret) {
  std::lock_guard lock(g_mux);
  g_secrets.erase(secret);
}

int32_t standinDeathDelay(const tkctx *) { return deathDelay.load(); }

// The entries are matched by position, so their order must follow the members of tkEngineServices.
constexpr tkEngineServices kServices = {
    standinGetConfig,    standinGetConfigNum,           standinConfField,
    standinConfKey,      standinSetConfig,              standinAevPush,
    standinNoteProviderVersion, standinRegisterToClean, standinUnCleaner,
    standinDeathDelay,
};

}  // namespace

const tkEngineServices *standinServices() { return &kServices; }
