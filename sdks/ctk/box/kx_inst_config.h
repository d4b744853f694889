/*
 * The instance's paths and settings (a part of the engine instance,
 * kx_record.h): the working folders and files fixed at creation, the
 * settings file in memory with the current values (kx_settings.h), the box
 * root and the two name rules built from the settings.
 */
#ifndef KX_INST_CONFIG_H
#define KX_INST_CONFIG_H

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vu_ini.h"
#include "vu_log.h"
#include "vu_regex.h"

namespace kx {

struct EngineConfig {
  /* Paths, fixed at creation. */
  std::string configDir, caseDir, tmpDir, postDir, upDir, downDir, critLog, diagFindFile, diagZip, restoreDir,
      cacheDir, iniFile, configFile, dbFile;

  /* The warning sink on critLog while the warning log is in use. */
  vuSinkCtx wsc = nullptr;

  /* Settings: the file in memory and the current values (guarded by
   * confMux). A value handed out by getConfig stays valid until the
   * instance is freed: replaced values move to retired. */
  std::recursive_mutex confMux;
  vuIni cf = nullptr;
  std::map<int32_t, std::unique_ptr<std::string>> conf;
  std::vector<std::unique_ptr<std::string>> retired;
  std::map<int32_t, std::unique_ptr<std::string>> shown; /* computed values handed out */
  std::string boxRoot;
  vuRegex ignoreMatchRx = nullptr;
  vuRegex invalidFileFindRx = nullptr;

  bool fsHasCase = true;
};

}  // namespace kx

#endif
