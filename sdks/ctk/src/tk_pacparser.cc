/*
 * Loading pacparser with the dynamic loader.
 */
#include "tk_pacparser.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "vu_log.h"
#include "vxec.h"

// Opens the evaluator library and publishes its entry points through global function pointers.
// loadParser does the look-up under a mutex and stores the outcome, which later calls and
// pacParserState read back. After an attempt the pointers are either all set or all null. The
// mutex is private to this code and does not cover calls made through the pointers, so they are
// usable only once loadParser has returned VXEC_OK.
int (*parser_init)(void) = nullptr;
void (*parser_cleanup)(void) = nullptr;
int (*parser_parse)(const char *) = nullptr;
void (*parser_myip)(const char *) = nullptr;
char *(*parser_find)(const char *, const char *) = nullptr;

namespace {

std::mutex g_loadMux;
int32_t g_pacStat = VXEC_PARAMETER_NOT_SET;  // not looked for yet
std::string g_library = TK_PACPARSER_LIBRARY;

const char *loaderError() {
  const char *text = dlerror();
  return text == nullptr ? "" : text;
}

void clearSlots() {
  parser_init = nullptr;
  parser_cleanup = nullptr;
  parser_parse = nullptr;
  parser_myip = nullptr;
  parser_find = nullptr;
}

/* Looks up one call; false (logged) when the library lacks it. */
template <typename Fn>
bool lookUp(void *library, const char *name, Fn *slot) {
  // Discards an error left by an earlier loader call, so that the message logged below belongs to
  // this symbol.
  dlerror();
  void *address = dlsym(library, name);
  if (address == nullptr) {
    VU_LOG(VU_LOG_WARN, "failed loading method '%s' - '%s'", name, loaderError());
    return false;
  }
  *slot = reinterpret_cast<Fn>(address);
  return true;
}

int32_t loadLocked() {
  void *library = dlopen(g_library.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (library == nullptr) {
    VU_LOG(VU_LOG_WARN, "failed loading pac parser lib '%s' - '%s'", g_library.c_str(), loaderError());
    clearSlots();
    return VXEC_FEATURE_NOT_SUPPORTED;
  }
  const bool complete = lookUp(library, "pacparser_init", &parser_init) &&
                        lookUp(library, "pacparser_cleanup", &parser_cleanup) &&
                        lookUp(library, "pacparser_parse_pac_string", &parser_parse) &&
                        lookUp(library, "pacparser_setmyip", &parser_myip) &&
                        lookUp(library, "pacparser_find_proxy", &parser_find);
  if (!complete) {
    dlclose(library);
    // The chain above stops at the first missing call; slots filled before it point into the
    // library just closed and must be emptied too.
    clearSlots();
    return VXEC_FEATURE_NOT_SUPPORTED;
  }
  /* The library stays open for the life of the process. */
  VU_LOG(VU_LOG_VERB, "successfully loaded pac parser lib '%s'", g_library.c_str());
  return VXEC_OK;
}

}  // namespace

int32_t loadParser(void) {
  std::lock_guard lock(g_loadMux);
  // A failure is stored as well, so a missing library is not searched for again until the state is
  // reset.
  if (g_pacStat == VXEC_PARAMETER_NOT_SET) g_pacStat = loadLocked();
  return g_pacStat;
}

int32_t pacParserState(void) {
  std::lock_guard lock(g_loadMux);
  return g_pacStat;
}

void pacParserTestLibrary(trans_chars library) {
  std::lock_guard lock(g_loadMux);
  g_library = library == nullptr ? TK_PACPARSER_LIBRARY : library;
  g_pacStat = VXEC_PARAMETER_NOT_SET;
  clearSlots();
}
