/*
 * Installation settings, read once from their INI file.
 */
#include "tk_install.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vu_ini.h"
#include "vu_list.h"
#include "vu_log.h"

namespace {

// The only INI section load() reads; keys placed in other sections stay unseen.
constexpr const char kSection[] = "toolkit";

std::mutex g_mux;
/* Values stay put once read: callers keep borrowed pointers into them, so a
 * reload keeps the old table alive beside the new one. */
std::vector<std::unique_ptr<std::map<std::string, std::string>>> g_tables;

// The caller must hold g_mux. A table is appended even when the file can't be read, so a missing
// file yields an empty table that is kept, and lookups give NULL until a reload.
const std::map<std::string, std::string> &load() {
  auto table = std::make_unique<std::map<std::string, std::string>>();
  const char *env = vuGetenv(TK_INSTALL_SETTINGS_ENV);
  // An environment variable that is set but empty counts as unset.
  const char *path = env != nullptr && *env != '\0' ? env : TK_INSTALL_SETTINGS_PATH;
  vuIni ini = nullptr;
  const int32_t rc = vuIniRead(path, &ini);
  if (rc != VXEC_OK) {
    VU_LOG(VU_LOG_WARN, "no installation settings in '%s' ec: %d", path, rc);
  } else {
    vuList keys = nullptr;
    if (vuIniKeys(ini, kSection, &keys) == VXEC_OK && keys != nullptr) {
      vuListElmt at = vuListHead(keys, nullptr);
      while (at != nullptr) {
        auto *key = static_cast<const char *>(vuListNextData(&at, nullptr));
        const char *value = nullptr;
        if (key != nullptr && vuIniGet(ini, kSection, key, &value) == VXEC_OK && value != nullptr) {
          (*table)[key] = value;
        }
      }
      // The table holds its own copies of keys and values, so the key list and the INI tree can
      // go.
      vuListFree(keys);
    }
    vuIniFree(ini);
  }
  g_tables.push_back(std::move(table));
  return *g_tables.back();
}

}  // namespace

perm_chars tkInstallSetting(trans_chars key) {
  if (key == nullptr) return nullptr;
  std::lock_guard lock(g_mux);
  // The first lookup reads the file; later ones use the newest table.
  const auto &table = g_tables.empty() ? load() : *g_tables.back();
  const auto it = table.find(key);
  return it == table.end() ? nullptr : it->second.c_str();
}

void tkReloadInstallSettings(void) {
  std::lock_guard lock(g_mux);
  load();
}
