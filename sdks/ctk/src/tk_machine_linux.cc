/*
 * The machine's identity texts on Linux, in place of the platform registry.
 */
#include "tk_machine.h"

#include <fstream>
#include <mutex>

#include "tk_misc.h"
#include "vu_string.h"

namespace {

// Serves the machine's UUID and serial texts, also under the registry property names that callers
// pass in. Test overrides win over the platform's sources and are guarded by the mutex; changing
// them drops the cached machine code afterwards, once the lock is released.
std::mutex g_sourceMux;
std::optional<std::string> g_uuidOverride;
std::optional<std::string> g_serialOverride;

// A file that cannot be opened leaves the line empty, and the caller takes that as the sign to try
// the next path.
std::string firstLineOf(const char *path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

}  // namespace

/* Defined with the machine code, which it forgets. */
void tkForgetMachineCode();

std::string tkMachineUuid() {
  {
    std::lock_guard lock(g_sourceMux);
    if (g_uuidOverride) return *g_uuidOverride;
  }
  for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = firstLineOf(path);
    if (!id.empty()) return id;
  }
  return {};
}

std::string tkMachineSerial() {
  std::lock_guard lock(g_sourceMux);
  return g_serialOverride.value_or("");
}

void tkSetMachineSourceForTest(std::optional<std::string> uuid, std::optional<std::string> serial) {
  {
    std::lock_guard lock(g_sourceMux);
    g_uuidOverride = std::move(uuid);
    g_serialOverride = std::move(serial);
  }
  tkForgetMachineCode();
}

alloc_chars getMacRegistryEntry(trans_chars property) {
  if (property == nullptr) return nullptr;
  const std::string name(property);
  std::string value;
  if (name == "IOPlatformUUID") value = tkMachineUuid();
  else if (name == "IOPlatformSerialNumber") value = tkMachineSerial();
  else return nullptr;
  // NULL is returned above for a missing or unknown property; an unreadable id arrives here as an
  // empty text.
  return vuStrNDup(value.c_str(), 255);
}
